// Object lists through the persistence interface: builds by generic and
// specific names merged into one sorted list without duplicates, the growth
// of the names block, the enquiry's copies, the build for an initiation
// queue and its refusals, and the deletion that gives the blocks back.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lqm/catalogue/object_lists.h"
#include "object_fixture.h"
#include "shared_memory_sets.h"

namespace {

using kjmtest::ObjectsTest;
using kjmtest::Padded;

// Checks object lists from creation through builds and enquiries to deletion, using local queues
// made through the persistence interface. A test makes its queues first, then a list, and then
// runs builds against that one list, so each expected result depends on the builds before it.
// Names reads the list back after a build, and CatalogueBlocks watches the shared memory behind
// it. The list kept in list_ belongs to the fixture and is deleted at teardown.
class ObjectLists : public ObjectsTest {
 protected:
  // The list is deleted while the connection is still up, before the base class takes the
  // environment down. A test that never called NewList leaves the pointer null and has nothing to
  // give back.
  void TearDown() override {
    if (list_ != nullptr) {
      EXPECT_EQ(apiDeleteObjectList(&context_, list_), 0u);
    }
    ObjectsTest::TearDown();
  }
  // Only one list is remembered for teardown. A test that needs a second one, or deletes its list
  // itself, holds it in a local variable instead.
  ObjectList *NewList(uint32_t type) {
    EXPECT_EQ(apiCreateObjectList(&context_, type, &list_), 0u);
    return list_;
  }
  // A local queue whose initiation queue is initq (blank for none).
  void LocalQueue(const std::string &name, const std::string &initq = "") {
    std::vector<uint8_t> r = Record(apiOT_LOCAL_QUEUE, name);
    if (!initq.empty()) std::memcpy(reinterpret_cast<LocalQAttrs *>(r.data())->InitiationQueueName, Padded(initq).data(), 48);
    HSHMEMB h = NULL_HSHMEMB;
    ASSERT_EQ(apiCreateObject(&context_, r.data(), apiOT_LOCAL_QUEUE, &creator_, &h), 0u) << name;
    // Creation hands the object back locked, so the lock is released here to keep it from being
    // held during later creations and builds.
    ASSERT_EQ(apiUnlockQHandle(&context_, h, apiLOCK_OBJECT), 0u);
  }
  // The list's names, trailing blanks dropped.
  std::vector<std::string> Names() {
    uint32_t type = 0, count = 0;
    // No buffer is passed: the enquiry answers the address of the list's own names. A later build
    // can replace that block, so the names are copied into strings at once.
    char *names = nullptr;
    EXPECT_EQ(apiEnquireObjectList(&context_, list_, nullptr, 0, &type, &count, &names), 0u);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
      std::string n(names + i * 48, 48);
      // Were a name all blanks, the search would answer npos, and npos + 1 wraps to 0, giving an
      // empty string.
      out.push_back(n.substr(0, n.find_last_not_of(' ') + 1));
    }
    return out;
  }
  // The absolute number means little, as the catalogue has blocks of its own. Callers compare it
  // with a count taken earlier.
  uint32_t CatalogueBlocks() {
    std::vector<xcsSetBlock> blocks(4096);
    uint32_t count = 0;
    EXPECT_EQ(xcsListMemBlocks(aocSessionData()->CatalogueSet, blocks.data(), static_cast<uint32_t>(blocks.size()),
                               &count),
              0u);
    return count;
  }

  ObjectList *list_ = nullptr;
};

using NameList = std::vector<std::string>;

TEST_F(ObjectLists, BuildsMergeGenericAndSpecificNamesInAscendingOrderOnce) {
  // The queues are created out of order, so a sorted list cannot be owed to the order of creation.
  for (const char *q : {"ABC1", "ABD", "ABC0", "XYZ", "AB", "B"}) LocalQueue(q);
  Create(apiOT_PROCESS, "ABCPROC");  // another type: never listed
  NewList(apiOT_QUEUE);
  EXPECT_EQ(std::string(list_->StrucId, 4), "AOLH");
  EXPECT_EQ(list_->Capacity, 50u);
  struct Step {
    const char *name;
    ReturnCode rc;
    NameList after;
  };
  // The steps share one list and each result is the union so far: AB* adds AB and ABD to the two
  // names already there without repeating them. A name that matches nothing is no error. A blank
  // inside the name or an asterisk before its end is refused, and the list stays as it was.
  const Step steps[] = {
      {"ABC*", 0, {"ABC0", "ABC1"}},
      {"AB*", 0, {"AB", "ABC0", "ABC1", "ABD"}},
      {"XYZ", 0, {"AB", "ABC0", "ABC1", "ABD", "XYZ"}},
      {"ABD", 0, {"AB", "ABC0", "ABC1", "ABD", "XYZ"}},
      {"NOSUCH", 0, {"AB", "ABC0", "ABC1", "ABD", "XYZ"}},
      {"NO*", 0, {"AB", "ABC0", "ABC1", "ABD", "XYZ"}},
      {"A B", arcE_BAD_PARAMETER, {"AB", "ABC0", "ABC1", "ABD", "XYZ"}},
      {"A*B", arcE_BAD_PARAMETER, {"AB", "ABC0", "ABC1", "ABD", "XYZ"}},
      {"*", 0, {"AB", "ABC0", "ABC1", "ABD", "B", "XYZ"}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.name);
    // Starts from a value no step expects, which shows that the count is answered on the refused
    // builds too.
    uint32_t count = 99;
    EXPECT_EQ(apiBuildObjectList(&context_, list_, Padded(s.name).data(), &count), s.rc);
    EXPECT_EQ(Names(), s.after);
    EXPECT_EQ(count, s.after.size());
  }
  EXPECT_EQ(Anchor()->LockFlags, 0u) << "the catalogue lock is given back";
}

TEST_F(ObjectLists, DamagedObjectIsListedWithoutTheWarning) {
  LocalQueue("HURT");
  QHandle *qh = nullptr;
  ASSERT_EQ(aotLocateEntryByName(&context_, Padded("HURT").data(), 48, apiOT_LOCAL_QUEUE, &qh), 0u);
  qh->Flags |= aocF_DAMAGED;
  NewList(apiOT_LOCAL_QUEUE);
  uint32_t count = 0;
  EXPECT_EQ(apiBuildObjectList(&context_, list_, Padded("HURT").data(), &count), 0u);
  EXPECT_EQ(Names(), NameList{"HURT"});
  // The damage mark was set by hand, so it is taken off again before teardown.
  qh->Flags &= ~aocF_DAMAGED;
}

TEST_F(ObjectLists, NamesBlockGrowsToExactlyTheMergedCount) {
  // The names run from Q100 to Q152. All have three digits, so the order of the text is also the
  // order of the numbers.
  for (int i = 0; i < 53; ++i) LocalQueue("Q" + std::to_string(100 + i));
  NewList(apiOT_LOCAL_QUEUE);
  uint32_t count = 0;
  ASSERT_EQ(apiBuildObjectList(&context_, list_, Padded("Q10*").data(), &count), 0u);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(list_->Capacity, 50u) << "still fits";
  // Ten of the 53 matches are already listed. They must be merged and not added, or the count
  // would be 63.
  ASSERT_EQ(apiBuildObjectList(&context_, list_, Padded("Q*").data(), &count), 0u);
  EXPECT_EQ(count, 53u);
  EXPECT_EQ(list_->Capacity, 53u) << "not a multiple of 50";
  const NameList names = Names();
  EXPECT_EQ(names.front(), "Q100");
  EXPECT_EQ(names.back(), "Q152");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(ObjectLists, EnquiryCopiesAtMostTheCountAndAlwaysAnswersCountAndAddress) {
  for (const char *q : {"E1", "E2", "E3"}) LocalQueue(q);
  NewList(apiOT_LOCAL_QUEUE);
  uint32_t count = 0;
  ASSERT_EQ(apiBuildObjectList(&context_, list_, Padded("E*").data(), &count), 0u);
  struct Case {
    bool buffer;
    uint32_t max;
    uint32_t copied;
  };
  for (const Case c : {Case{true, 10, 3}, Case{true, 2, 2}, Case{true, 0, 0}, Case{false, 10, 0}}) {
    SCOPED_TRACE(c.max);
    std::string buffer(10 * 48, '#');
    uint32_t type = 0;
    count = 0;
    char *names = nullptr;
    EXPECT_EQ(apiEnquireObjectList(&context_, list_, c.buffer ? buffer.data() : nullptr, c.max, &type, &count, &names),
              0u);
    EXPECT_EQ(type, apiOT_LOCAL_QUEUE);
    EXPECT_EQ(count, 3u);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(std::string(names, 48), Padded("E1"));
    // The buffer starts full of # signs, so the first one left marks where copying stopped: two
    // names copied put it at 96. With nothing copied no other character is found at all.
    EXPECT_EQ(buffer.find_first_not_of('#'), c.copied == 0 ? std::string::npos : 0u);
    EXPECT_EQ(buffer.find('#'), c.buffer ? c.copied * 48 : 0u);
    if (c.copied > 1) {
      EXPECT_EQ(buffer.substr(48, 48), Padded("E2"));
    }
  }
}

TEST_F(ObjectLists, InitiationQueueBuildListsItsTriggerersAndRefusesWrongKinds) {
  LocalQueue("INITQ");
  LocalQueue("IDLEQ");
  Create(apiOT_ALIAS_QUEUE, "ALIASQ");
  LocalQueue("T1", "INITQ");
  LocalQueue("T2", "INITQ");
  LocalQueue("OTHER", "IDLEQ");
  QHandle *initq = nullptr;
  ASSERT_EQ(aotLocateEntryByName(&context_, Padded("INITQ").data(), 48, apiOT_LOCAL_QUEUE, &initq), 0u);
  EXPECT_EQ(initq->TriggererCount, 2u);

  // Triggerers are local queues, so a list made for remote queues cannot take them.
  ObjectList *wrong = nullptr;
  ASSERT_EQ(apiCreateObjectList(&context_, apiOT_REMOTE_QUEUE, &wrong), 0u);
  uint32_t count = 7;
  EXPECT_EQ(apiBuildInitQObjectList(&context_, wrong, Padded("INITQ").data(), &count), arcE_LIST_WRONG_TYPE);
  EXPECT_EQ(apiDeleteObjectList(&context_, wrong), 0u);

  NewList(apiOT_LOCAL_QUEUE);
  struct Step {
    const char *initq;
    ReturnCode rc;
    NameList after;
  };
  // Unlike the build by name, a successful build here replaces the contents: T1 has no triggerers
  // and empties the list, and INITQ then fills it again. The two refused steps leave the earlier
  // contents alone.
  const Step steps[] = {
      {"INITQ", 0, {"T1", "T2"}},
      {"ALIASQ", lrcE_S_Q_WRONG_TYPE, {"T1", "T2"}},
      {"NOSUCH", arcE_OBJECT_NOT_FOUND, {"T1", "T2"}},
      {"T1", 0, {}},  // triggerer count 0: emptied
      {"INITQ", 0, {"T1", "T2"}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.initq);
    NameList after = s.after;
    EXPECT_EQ(apiBuildInitQObjectList(&context_, list_, Padded(s.initq).data(), &count), s.rc);
    NameList got = Names();
    std::sort(got.begin(), got.end());  // the table walk's order
    EXPECT_EQ(got, after);
    EXPECT_EQ(Anchor()->LockFlags, 0u);
  }
  // A drifted count is put right by the scan.
  initq->TriggererCount = 5;
  EXPECT_EQ(apiBuildInitQObjectList(&context_, list_, Padded("INITQ").data(), &count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(initq->TriggererCount, 2u);
}

TEST_F(ObjectLists, DeletionFreesBothBlocksAndGrowthFreesTheOldOne) {
  // One queue more than the 50 names a new list has room for, so the build has to move to a larger
  // block.
  for (int i = 0; i < 51; ++i) LocalQueue("D" + std::to_string(i));
  // Taken after the queues exist, so that blocks used for them do not count towards the list.
  const uint32_t before = CatalogueBlocks();
  ObjectList *list = nullptr;
  ASSERT_EQ(apiCreateObjectList(&context_, apiOT_LOCAL_QUEUE, &list), 0u);
  // One block for the list itself and one for its names.
  EXPECT_EQ(CatalogueBlocks(), before + 2);
  uint32_t count = 0;
  ASSERT_EQ(apiBuildObjectList(&context_, list, Padded("D*").data(), &count), 0u);
  EXPECT_EQ(count, 51u);
  EXPECT_EQ(CatalogueBlocks(), before + 2) << "the old names block is freed when it grows";
  EXPECT_EQ(apiDeleteObjectList(&context_, list), 0u);
  EXPECT_EQ(CatalogueBlocks(), before);
}

}  // namespace
