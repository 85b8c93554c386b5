// The kernel's side of media images and file names where the persistence
// layer's answers cannot be brought about from outside: a queue deleted
// while its image waited for log space, and the inquiry of the object stored
// under two file names, which no application reaches (the server side
// refuses it). The names reach the catalogue ended at their first blank,
// under the catalogue lock alone, and the catalogue's answers become the
// verbs' codes. The catalogue's lookup and the recording are faked to see
// what they are handed.
#include <cstring>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/persistence_entry_points.h"

namespace kjmtest {
namespace {

// What the catalogue's lookup was handed, and what it answers.
struct KJNameLookup {
  std::vector<std::pair<std::string, std::string>> asked;
  ReturnCode answer = 0;
  uint32_t type = 0;
};
KJNameLookup &Lookup() {
  static KJNameLookup lookup;
  return lookup;
}
// The recording's answer, and the lock flags held on the queue while it records.
struct Recording {
  ReturnCode answer = 0;
  std::vector<uint32_t> heldWhileRecording;
};
Recording &Recorder() {
  static Recording recording;
  return recording;
}

}  // namespace
}  // namespace kjmtest

extern "C" ReturnCode apiEnquireKJName(DapContext *, const char *directory, const char *storedName,
                                       char objectName[48], uint32_t *objectType) noexcept {
  using kjmtest::Lookup;
  Lookup().asked.emplace_back(directory, storedName);
  // The catalogue lock is held while the table is read.
  EXPECT_EQ(kjmtest::Admin().held[nullptr], uint32_t{kqaLOCK_CATALOGUE});
  if (Lookup().answer == 0 || Lookup().answer == arcW_OBJECT_WOUNDED) {
    std::memcpy(objectName, kjmtest::Pad("FOUND.Q", 48).data(), 48);
    *objectType = Lookup().type;
  }
  return Lookup().answer;
}

extern "C" ReturnCode apiRecordMediaImage(DapContext *, HSHMEMB block, uint32_t) noexcept {
  kjmtest::Recorder().heldWhileRecording.push_back(kjmtest::Admin().held[kqaQHandleAt(block)]);
  return kjmtest::Recorder().answer;
}

namespace kjmtest {
namespace {

class MediaImage : public AdminTest {};

TEST_F(MediaImage, AQueueDeletedWhileItsImageWaitedEndsWithSuccessAndADamagedOneIsNotRecorded) {
  QHandle *qh = Object("IMAGED.Q", apiOT_LOCAL_QUEUE);
  ASSERT_NE(qh, nullptr);
  struct Case {
    ReturnCode enquire, record;
    int32_t compCode, reason;
    size_t recordings;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 1},
      {0, lrcE_Q_DELETED, 0, 0, 1},             // the queue went away while the image waited for log space
      {arcW_OBJECT_WOUNDED, 0, 2, 2101, 0},     // a damaged queue has no image to give
      {krcE_UNKNOWN_OBJECT_NAME, 0, 2, 2085, 0},
  };
  for (const Case &c : cases) {
    Admin().enquireAnswers = {c.enquire};
    Recorder() = Recording{};
    Recorder().answer = c.record;
    ObjectSelector s = Selector(apiOT_QUEUE, "IMAGED.Q");
    int32_t cc = -1, rs = -1;
    kpiSPIRecordImage(&context_, HandleOf(&connection_), &s, &cc, &rs);
    EXPECT_EQ(cc, c.compCode) << c.enquire << " " << c.record;
    EXPECT_EQ(rs, c.reason) << c.enquire << " " << c.record;
    ASSERT_EQ(Recorder().heldWhileRecording.size(), c.recordings);
    if (c.recordings > 0) {
      EXPECT_EQ(Recorder().heldWhileRecording[0], uint32_t{kqaLOCK_OBJECT}) << "recorded under the object lock";
    }
    EXPECT_EQ(Admin().held[qh], 0u) << "the object lock is given back";
  }
}

class ObjectFileNames : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    Lookup() = KJNameLookup{};
  }
  struct Found {
    int32_t compCode = -1, reason = -1, type = -1;
    std::string name;
  };
  Found Ask(const std::string &first, const std::string &second) {
    Found f;
    char name[48];
    std::memset(name, '?', sizeof name);
    kpiSPIInqKJName(&context_, HandleOf(&connection_), first.data(), static_cast<int32_t>(first.size()),
                    second.data(), static_cast<int32_t>(second.size()), name, &f.type, &f.compCode, &f.reason);
    f.name.assign(name, sizeof name);
    return f;
  }
};

TEST_F(ObjectFileNames, TheNamesEndAtTheirFirstBlankAndTheCataloguesAnswerBecomesTheVerbsCodes) {
  struct Case {
    ReturnCode answer;
    int32_t compCode, reason;
    bool named;
  };
  const Case cases[] = {
      {0, 0, 0, true},
      {arcW_OBJECT_WOUNDED, 2, 2101, true},  // damaged: the object is still named
      {arcE_OBJECT_NOT_FOUND, 2, 2085, false},
  };
  for (const Case &c : cases) {
    Lookup() = KJNameLookup{};
    Lookup().answer = c.answer;
    Lookup().type = apiOT_LOCAL_QUEUE;
    Admin().calls.clear();
    // Fields blank-padded as callers keep them, one also without a blank at all.
    const Found f = Ask("/data/qmgrs/QM1/queues   ", "QQ0000000A");
    EXPECT_EQ(f.compCode, c.compCode) << c.answer;
    EXPECT_EQ(f.reason, c.reason) << c.answer;
    ASSERT_EQ(Lookup().asked.size(), 1u);
    EXPECT_EQ(Lookup().asked[0].first, "/data/qmgrs/QM1/queues");
    EXPECT_EQ(Lookup().asked[0].second, "QQ0000000A");
    if (c.named) {
      EXPECT_EQ(f.name, Pad("FOUND.Q", 48));
      EXPECT_EQ(f.type, static_cast<int32_t>(apiOT_LOCAL_QUEUE));
    } else {
      EXPECT_EQ(f.type, -1) << "no type for an object not found";
    }
    // The catalogue lock alone, given back (the fixture checks nothing stays held).
    std::vector<std::string> locks;
    for (const PersistenceCall &call : Admin().calls) locks.push_back(call.name + " " + std::to_string(call.flags));
    EXPECT_EQ(locks, (std::vector<std::string>{"lock " + std::to_string(kqaLOCK_CATALOGUE),
                                               "unlock " + std::to_string(kqaLOCK_CATALOGUE)}));
  }
}

TEST_F(ObjectFileNames, ARefusedCatalogueLockAsksNothing) {
  Admin().lockAnswers = {krcE_RESOURCE_PROBLEM};
  const Found f = Ask("dir", "file");
  EXPECT_EQ(f.compCode, 2);
  EXPECT_EQ(f.reason, 2102);
  EXPECT_TRUE(Lookup().asked.empty());
}

}  // namespace
}  // namespace kjmtest
