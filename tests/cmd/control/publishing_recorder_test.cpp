// The recorder of the repository manager's steps that keep their calls: the list in the process
// and the file a running repository manager writes when asked to.
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "kjm_test.h"
#include "pending_publishing.h"

namespace {

std::string Pad(const std::string &text, size_t length) {
  std::string s = text.substr(0, length);
  s.resize(length, ' ');
  return s;
}
// Undoes Pad for comparison. For an all-blank field find_last_not_of returns npos, and adding 1
// wraps to 0, so the result is an empty string.
std::string Field(const char *text, size_t length) {
  std::string s(text, length);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

class PublishingRecorder : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    rrxInitWorkArea(&wa_, "QM1");
    rrmInitContext(&ctx_);
    std::memcpy(ctx_.QMgrId, Pad("QM1_UUID", 48).data(), 48);
    // The list belongs to the process and not to the context, so calls left by an earlier test
    // would upset the counts. TearDown clears it again and removes the environment variable for
    // the same reason.
    rrmClearRecorded();
  }
  void TearDown() override {
    std::free(ctx_.PubBuffer);
    rrmClearRecorded();
    unsetenv("AKJ_RECORD_PUBLISHING");
    KjmTest::TearDown();
  }
  // A recipient check of a request from QM2 in ALPHA addressed to the destination.
  ReturnCode Check(const std::string &destination) {
    rrmCOMMON common{};
    std::memcpy(common.DestQMgrId, Pad(destination, 48).data(), 48);
    std::memcpy(common.OriginQMgrId, Pad("QM2_UUID", 48).data(), 48);
    std::memcpy(common.ClusterName, Pad("ALPHA", 48).data(), 48);
    // The recorded code comes from the context's current request, since rrmCOMMON is given none
    // here.
    ctx_.CurrentRequest = 1000;
    return rrmCheckRecipient(&wa_, &ctx_, &common);
  }
  ChannelWorkArea wa_{};
  RepositoryContext ctx_{};
};

TEST_F(PublishingRecorder, EachCallKeepsWhatItWasGiven) {
  EXPECT_EQ(Check("QM1_UUID"), 0u);
  EXPECT_EQ(Check("SYSTEM.TEMPUUID.HOST"), 0u);
  struct Want {
    const char *function;
    int32_t code;
    const char *name, *identifier, *cluster, *target;
  } want[] = {
      {"rrmCheckRecipient", 1000, "", "QM2_UUID", "ALPHA", "QM1_UUID"},
      {"rrmCheckRecipient", 1000, "", "QM2_UUID", "ALPHA", "SYSTEM.TEMPUUID.HOST"},
  };
  // Must hold before the loop, which dereferences each entry, because an index past the end
  // returns null.
  ASSERT_EQ(rrmRecordedCount(), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].function);
    const rrmRecordedCall *c = rrmRecordedCallAt(i);
    EXPECT_STREQ(c->Function, want[i].function);
    EXPECT_EQ(c->Code, want[i].code);
    EXPECT_EQ(Field(c->Name, 48), want[i].name);
    EXPECT_EQ(Field(c->Identifier, 48), want[i].identifier);
    EXPECT_EQ(Field(c->Cluster, 48), want[i].cluster);
    EXPECT_EQ(Field(c->Target, 48), want[i].target);
  }
  EXPECT_EQ(rrmRecordedCallAt(2), nullptr);
}

TEST_F(PublishingRecorder, TheFileIsWrittenOnlyWhenAskedFor) {
  (void)mkdir(path("qmgrs").c_str(), 0770);
  // The parent directory may already exist, so its result is ignored, but this one must be newly
  // made for the recorder's file to go in.
  ASSERT_EQ(mkdir(path("qmgrs/QM1").c_str(), 0770), 0);
  rrmOpenRecorder("QM1");
  (void)Check("QM1_UUID");
  struct stat st;
  EXPECT_NE(stat(path("qmgrs/QM1/publishing.rec").c_str(), &st), 0) << "written without being asked";
  // The variable is set before the recorder is opened again, so that this opening sees it. Three
  // checks are made in all, but the file holds only the two that follow; the earlier one is not
  // added afterwards.
  setenv("AKJ_RECORD_PUBLISHING", "1", 1);
  rrmOpenRecorder("QM1");
  (void)Check("QM1_UUID");
  (void)Check("SYSTEM.TEMPUUID.HOST");
  EXPECT_EQ(kjmtest::ReadFile(path("qmgrs/QM1/publishing.rec")),
            "rrmCheckRecipient code=1000 name= id=QM2_UUID cluster=ALPHA target=QM1_UUID\n"
            "rrmCheckRecipient code=1000 name= id=QM2_UUID cluster=ALPHA target=SYSTEM.TEMPUUID.HOST\n");
}

}  // namespace
