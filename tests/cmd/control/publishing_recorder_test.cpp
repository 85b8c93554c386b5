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
    ctx_.CurrentRequest = 1000;
    return rrmCheckRecipient(&wa_, &ctx_, &common);
  }
  ChannelWorkArea wa_{};
  RepositoryContext ctx_{};
};

TEST_F(PublishingRecorder, EachCallKeepsWhatItWasGiven) {
  rfxCLUSTER_Q_MGR qmgr{};
  std::memcpy(qmgr.Wdr.QMgrName, Pad("QM3", 48).data(), 48);
  std::memcpy(qmgr.Wdr.QMgrIdentifier, Pad("QM3_UUID", 48).data(), 48);
  EXPECT_EQ(Check("QM1_UUID"), 0u);
  EXPECT_EQ(rrmQuiesceChannel(&wa_, &ctx_, &qmgr, Pad("BETA", 48).c_str()), 0u);
  EXPECT_EQ(rrmQuiesceChannel(&wa_, &ctx_, nullptr, Pad("BETA", 48).c_str()), 0u);
  struct Want {
    const char *function;
    int32_t code;
    const char *name, *identifier, *cluster, *target;
  } want[] = {
      {"rrmCheckRecipient", 1000, "", "QM2_UUID", "ALPHA", "QM1_UUID"},
      {"rrmQuiesceChannel", 0, "QM3", "QM3_UUID", "BETA", ""},
      {"rrmQuiesceChannel", 0, "", "", "BETA", ""},
  };
  ASSERT_EQ(rrmRecordedCount(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].function);
    const rrmRecordedCall *c = rrmRecordedCallAt(i);
    EXPECT_STREQ(c->Function, want[i].function);
    EXPECT_EQ(c->Code, want[i].code);
    EXPECT_EQ(Field(c->Name, 48), want[i].name);
    EXPECT_EQ(Field(c->Identifier, 48), want[i].identifier);
    EXPECT_EQ(Field(c->Cluster, 48), want[i].cluster);
    EXPECT_EQ(Field(c->Target, 48), want[i].target);
  }
  EXPECT_EQ(rrmRecordedCallAt(3), nullptr);
}

TEST_F(PublishingRecorder, TheFileIsWrittenOnlyWhenAskedFor) {
  (void)mkdir(path("qmgrs").c_str(), 0770);
  ASSERT_EQ(mkdir(path("qmgrs/QM1").c_str(), 0770), 0);
  rrmOpenRecorder("QM1");
  (void)rrmQuiesceChannel(&wa_, &ctx_, nullptr, Pad("ALPHA", 48).c_str());
  struct stat st;
  EXPECT_NE(stat(path("qmgrs/QM1/publishing.rec").c_str(), &st), 0) << "written without being asked";
  setenv("AKJ_RECORD_PUBLISHING", "1", 1);
  rrmOpenRecorder("QM1");
  (void)Check("QM1_UUID");
  (void)rrmQuiesceChannel(&wa_, &ctx_, nullptr, Pad("ALPHA", 48).c_str());
  EXPECT_EQ(kjmtest::ReadFile(path("qmgrs/QM1/publishing.rec")),
            "rrmCheckRecipient code=1000 name= id=QM2_UUID cluster=ALPHA target=QM1_UUID\n"
            "rrmQuiesceChannel code=0 name= id= cluster=ALPHA target=\n");
}

}  // namespace
