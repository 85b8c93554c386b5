// A queue manager created and removed through the kernel's entry points, over
// the real persistence layer: the first record of its queue-manager object,
// the undoing of a failed creation, and the reasons the create and delete
// commands get for the persistence layer's results (played by this test
// where a real failure cannot be arranged).
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "code_pages.h"
#include "common_services.h"
#include "kernel_interface.h"
#include "lqm/admin/attribute_records.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "../queue_manager_fixture.h"
#include "shared_memory_sets.h"

namespace {

struct Script {
  ReturnCode ccsid = 0;       /* xcsGetQMCCSID's answer; 0: the real one */
  ReturnCode configure = 0;   /* apiConfigure's; 0: the real one */
  ReturnCode deconfigure = 0; /* apiDeconfigure's; 0: the real one */
  std::vector<std::string> calls;
};
Script &S() {
  static Script s;
  return s;
}
template <typename Fn>
Fn next(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ReturnCode xcsGetQMCCSID(uint32_t *ccsid) noexcept {
  if (S().ccsid != 0) return S().ccsid;
  static const auto real = next<ReturnCode (*)(uint32_t *)>("xcsGetQMCCSID");
  return real(ccsid);
}
extern "C" ReturnCode apiConfigure(DapContext *context, const void *attrs, const char *queueLocation,
                                   const char *processLocation, const UserContext *creator) noexcept {
  S().calls.push_back("apiConfigure");
  if (S().configure != 0) return S().configure;
  static const auto real =
      next<ReturnCode (*)(DapContext *, const void *, const char *, const char *, const UserContext *)>("apiConfigure");
  return real(context, attrs, queueLocation, processLocation, creator);
}
extern "C" ReturnCode apiDeconfigure(DapContext *context, const char *qmName, const char *queueLocation,
                                     const char *processLocation) noexcept {
  S().calls.push_back("apiDeconfigure " + std::string(qmName, strnlen(qmName, 48)).substr(0, 3));
  if (S().deconfigure != 0) return S().deconfigure;
  static const auto real =
      next<ReturnCode (*)(DapContext *, const char *, const char *, const char *)>("apiDeconfigure");
  return real(context, qmName, queueLocation, processLocation);
}

namespace {

// Longer than the 26 characters of the unique identifier's name part.
const std::string kName = "QM1.WITH.A.NAME.LONGER.THAN.TWENTY.SIX";

class QueueManagerCreateRemove : public kjmtest::QueueManagerTest {
 protected:
  void SetUp() override {
    qmName_ = kName;
    QueueManagerTest::SetUp();
    if (HasFatalFailure()) return;
    S() = Script{};
    kqaSetCharField(name_, 48, kName.c_str());
  }
  // kpiCreateQM as the create command's check calls it: both locations the same.
  std::pair<int32_t, int32_t> Create(const char *deadLetter = "") {
    char description[64], dlq[48], xmitq[48];
    kqaSetCharField(description, 64, "the test's queue manager");
    kqaSetCharField(dlq, 48, deadLetter);
    kqaSetCharField(xmitq, 48, "XMITQ");
    int32_t cc = -1, reason = -1;
    EXPECT_EQ(kpiCreateQM(&context_, &creator_, name_, location_.data(), location_.data(), description, 60000, dlq,
                          xmitq, 256, 10000, &cc, &reason),
              0u);
    return {cc, reason};
  }
  std::pair<int32_t, int32_t> Remove() {
    int32_t cc = -1, reason = -1;
    EXPECT_EQ(kpiRemoveQM(&context_, name_, location_.data(), location_.data(), &cc, &reason), 0u);
    return {cc, reason};
  }
  // The names under a directory, recursively, as "a/b".
  static void Walk(const std::string &dir, const std::string &prefix, std::vector<std::string> *out);
  // The store's files in the data directory (its IPC key files are the subpool's, not the store's).
  std::vector<std::string> StoreFiles() const {
    std::vector<std::string> files;
    for (const char *dir : {"qmanager", "auth", "queues", "procdef", "namelist", "scratch"})
      Walk(location_ + "/" + dir, std::string(dir) + "/", &files);
    if (Exists(location_ + "/akjalchk.fil")) files.push_back("akjalchk.fil");
    return files;
  }

  char name_[48];
};

TEST_F(QueueManagerCreateRemove, ANewQueueManagerHoldsItsFirstRecordAndIsRemovedLeavingNoFile) {
  ASSERT_EQ(Create(), (std::pair<int32_t, int32_t>{0, 0}));
  EXPECT_EQ(S().calls, (std::vector<std::string>{"apiConfigure"})) << "a creation that works is not undone";
  // Started as the kernel starts it, the queue-manager object shows what the creation gave it.
  ASSERT_EQ(tmxStartup1(&context_, ""), 0u);
  ASSERT_EQ(apiStartup(&context_, kName.c_str(), location_.c_str(), location_.c_str()), 0u);
  ASSERT_EQ(apiInitialise(&context_), 0u);
  void *address = nullptr;
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&aocSessionData()->QMgrObject, &address), 0u);
  const QMgrAttrs &q = static_cast<const QHandle *>(address)->Attributes.QMgr;
  uint32_t ccsid = 0;
  ASSERT_EQ(xcsGetQMCCSID(&ccsid), 0u);
  auto text = [](const char *field, size_t n) { return std::string(field, n); };
  const std::string blank48(48, ' ');
  EXPECT_EQ(text(q.EyeCatcher, 4), "LQMA");
  EXPECT_EQ(q.Version, 4u);
  EXPECT_EQ(text(q.ObjectName, 48), kName + std::string(48 - kName.size(), ' '));
  EXPECT_EQ(text(q.Description, 24), "the test's queue manager");
  EXPECT_EQ(q.PlatformCode, 3);
  EXPECT_EQ(q.TriggerIntervalSetting, 60000);
  EXPECT_EQ(text(q.DeadLetterQueueName, 48), blank48) << "a blank dead-letter queue name stays blank";
  EXPECT_EQ(q.HighestPriority, 9);
  EXPECT_EQ(text(q.CommandQueueName, 48), "SYSTEM.ADMIN.COMMAND.QUEUE" + std::string(22, ' '));
  EXPECT_EQ(q.QMgrCCSID, static_cast<int32_t>(ccsid));
  EXPECT_EQ(q.HandleLimit, 256);
  EXPECT_EQ(q.UncommittedLimit, 10000);
  EXPECT_EQ(q.MaxMessageLength, 4194304);
  EXPECT_EQ(q.SyncPointAvailable, 1);
  EXPECT_EQ(text(q.DefaultXmitQueueName, 5), "XMITQ");
  EXPECT_EQ(q.AuthorityEvents | q.InhibitEvents | q.LocalEvents | q.RemoteEvents | q.Reserved2, 0);
  EXPECT_EQ(q.StartStopEvents, 1);
  EXPECT_EQ(q.PerformanceEvents, 0);
  // What the layer adds when it brings the record to its current version at creation.
  EXPECT_EQ(q.DistListCapable, 1);
  EXPECT_EQ(q.ChannelAutoDefine | q.ChannelAutoDefineEvents, 0);
  EXPECT_EQ(text(q.RepositoryName, 48), blank48);
  EXPECT_EQ(q.WorkloadLength, 100);
  EXPECT_EQ(text(q.CreationDate, 10), text(q.AlterationDate, 10));
  EXPECT_EQ(text(q.QMgrUniqueId, 27), kName.substr(0, 26) + "_");
  EXPECT_EQ(text(q.QMgrUniqueId + 27, 10), text(q.CreationDate, 10));
  ASSERT_EQ(apiTerminate(&context_), 0u);
  ASSERT_EQ(apiShutdown(&context_, 1), 0u);
  tmxTerminate(&context_);
  tmxShutdown(&context_, 1);

  ASSERT_EQ(Remove(), (std::pair<int32_t, int32_t>{0, 0}));
  EXPECT_EQ(StoreFiles(), (std::vector<std::string>{})) << "only the directories stay, for the delete command";
  EXPECT_FALSE(Exists(LogDir()));
}

TEST_F(QueueManagerCreateRemove, ACodePageTheServicesRejectCreatesNothing) {
  struct Case {
    ReturnCode ccsid;
    int32_t reason;
    const char *probe;
  } cases[] = {{0x40006107u, 28816, nullptr}, {0x20006111u, 2195, "KN000001"}};
  for (const Case &c : cases) {
    if (c.probe != nullptr) ExpectFfst(c.probe);
    S().ccsid = c.ccsid;
    EXPECT_EQ(Create(), (std::pair<int32_t, int32_t>{2, c.reason}));
  }
  EXPECT_EQ(S().calls, (std::vector<std::string>{})) << "nothing is configured, so nothing is undone";
  EXPECT_FALSE(Exists(location_ + "/qmanager"));
  EXPECT_FALSE(Exists(LogDir()));
}

TEST_F(QueueManagerCreateRemove, EachCreationFailureHasItsReasonAndIsUndone) {
  struct Case {
    ReturnCode result;
    int32_t reason;
    const char *probe;
  } cases[] = {
      {0x20007001u, 28673, nullptr}, {0x20007002u, 28674, nullptr}, {0x20007017u, 28695, nullptr},
      {0x20007064u, 28772, nullptr}, {0x20007065u, 28773, nullptr}, {0x20800808u, 2056, nullptr},
      {0x20800817u, 2071, nullptr},  {0x20800893u, 2195, nullptr},  {0x20807403u, 2195, nullptr},
      {0x20807410u, 2195, nullptr},  {0x40807499u, 2195, nullptr},  {0x40406109u, 2195, nullptr},
      {0x40406110u, 2195, nullptr},  {0x20807401u, 2195, "KN000002"}, {0x20800836u, 2195, "KN000003"},
  };
  S().deconfigure = 0x20807426u;
  for (const Case &c : cases) {
    if (c.probe != nullptr) ExpectFfst(c.probe);
    S().configure = c.result;
    S().calls.clear();
    EXPECT_EQ(Create(), (std::pair<int32_t, int32_t>{2, c.reason})) << std::hex << c.result;
    EXPECT_EQ(S().calls, (std::vector<std::string>{"apiConfigure", "apiDeconfigure QM1"})) << std::hex << c.result;
  }
}

TEST_F(QueueManagerCreateRemove, ARealCreationThatFailsLeavesNothingConfigured) {
  // The log directory holds another file: the location is refused and the creation undone.
  mkdir(LogDir().c_str(), 0770);
  kjmtest::WriteFile(path("log/QM1/other"), "x");
  AllowFfst("HL006005");
  AllowFfst("AD004001");
  AllowFfst("AL007006"); // the undo cannot remove a log directory that holds another's file
  EXPECT_EQ(Create(), (std::pair<int32_t, int32_t>{2, 28772}));
  EXPECT_EQ(S().calls, (std::vector<std::string>{"apiConfigure", "apiDeconfigure QM1"}));
  EXPECT_EQ(StoreFiles(), (std::vector<std::string>{}));
  EXPECT_TRUE(Exists(path("log/QM1/other"))) << "what was not the creation's stays";
}

TEST_F(QueueManagerCreateRemove, EachRemovalResultHasItsReason) {
  struct Case {
    ReturnCode result;
    int32_t cc, reason;
    const char *probe;
  } cases[] = {
      {0x10807470u, 2, 28689, nullptr}, {0x20007001u, 2, 28673, nullptr}, {0x20007002u, 2, 28674, nullptr},
      {0x20007010u, 2, 2058, nullptr},  {0x20007017u, 2, 28695, nullptr}, {0x20007064u, 2, 28772, nullptr},
      {0x20800817u, 2, 2071, nullptr},  {0x20800893u, 2, 2195, nullptr},  {0x20807403u, 2, 2195, nullptr},
      {0x40406109u, 2, 2195, nullptr},  {0x40406110u, 2, 2195, nullptr},  {0x20807401u, 2, 2195, "KN001001"},
      {0x20807426u, 2, 2195, "KN001002"},
  };
  for (const Case &c : cases) {
    if (c.probe != nullptr) ExpectFfst(c.probe);
    S().deconfigure = c.result;
    EXPECT_EQ(Remove(), (std::pair<int32_t, int32_t>{c.cc, c.reason})) << std::hex << c.result;
  }
}

void QueueManagerCreateRemove::Walk(const std::string &dir, const std::string &prefix, std::vector<std::string> *out) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  for (const std::string &n : names) {
    struct stat st;
    if (lstat((dir + "/" + n).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      Walk(dir + "/" + n, prefix + n + "/", out);
    else
      out->push_back(prefix + n);
  }
}

}  // namespace
