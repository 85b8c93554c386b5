// The recorders of what publishing and subscriptions are given: the list in the process and the
// file a running repository manager writes when asked to.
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
  // A 1000 for queue APP.Q of QM2 numbered 17, built as a publication is.
  void Build() {
    rfxCLUSTER_Q q{};
    std::memcpy(q.Wqr.QName, Pad("APP.Q", 48).data(), 48);
    std::memcpy(q.Wqr.QMgrIdentifier, Pad("QM2_UUID", 48).data(), 48);
    ClusterRecord r{};
    r.Sequence = 17;
    rrmCOMMON common{};
    ASSERT_EQ(rrmMakePCF(&wa_, &ctx_, 1000, &common, &q, &r, Pad("ALPHA", 48).c_str(), 0), 0u);
  }
  ChannelWorkArea wa_{};
  RepositoryContext ctx_{};
};

TEST_F(PublishingRecorder, EachCallKeepsTheMessageItSendsAndWhereTo) {
  Build();
  rfxCLUSTER_Q_MGR repository{};
  std::memcpy(repository.Wdr.QMgrIdentifier, Pad("FULL_UUID", 48).data(), 48);
  EXPECT_EQ(rrmPubRepos2(&wa_, &ctx_, Pad("ALPHA", 48).c_str(), nullptr, 0, 0, nullptr), 0u);
  EXPECT_EQ(rrmPubRepos1(&wa_, &ctx_, &repository), 0u);
  EXPECT_EQ(rrmSendQ(&wa_, &ctx_, Pad("BETA", 48).c_str(), nullptr, nullptr, nullptr), 0u);
  struct Want {
    const char *function;
    int32_t code;
    const char *name, *identifier, *cluster, *target;
    uint32_t sequence;
  } want[] = {
      {"rrmPubRepos2", 1000, "APP.Q", "QM2_UUID", "ALPHA", "", 17},
      {"rrmPubRepos1", 1000, "APP.Q", "QM2_UUID", "", "FULL_UUID", 17},
      {"rrmSendQ", 1000, "", "", "BETA", "", 0},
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
    EXPECT_EQ(c->Sequence, want[i].sequence);
  }
  EXPECT_EQ(rrmRecordedCallAt(3), nullptr);
}

TEST_F(PublishingRecorder, TheFileIsWrittenOnlyWhenAskedFor) {
  (void)mkdir(path("qmgrs").c_str(), 0770);
  ASSERT_EQ(mkdir(path("qmgrs/QM1").c_str(), 0770), 0);
  rrmOpenRecorder("QM1");
  Build();
  (void)rrmPubReposCon(&wa_, &ctx_, Pad("ALPHA", 48).c_str(), 0, nullptr);
  struct stat st;
  EXPECT_NE(stat(path("qmgrs/QM1/publishing.rec").c_str(), &st), 0) << "written without being asked";
  setenv("AKJ_RECORD_PUBLISHING", "1", 1);
  rrmOpenRecorder("QM1");
  (void)rrmPubReposCon(&wa_, &ctx_, Pad("ALPHA", 48).c_str(), 0, nullptr);
  (void)rrmSendQ(&wa_, &ctx_, Pad("ALPHA", 48).c_str(), nullptr, nullptr, nullptr);
  EXPECT_EQ(kjmtest::ReadFile(path("qmgrs/QM1/publishing.rec")),
            "rrmPubReposCon code=1000 name=APP.Q id=QM2_UUID cluster=ALPHA target= seq=17\n"
            "rrmSendQ code=1000 name= id= cluster=ALPHA target= seq=0\n");
}

}  // namespace
