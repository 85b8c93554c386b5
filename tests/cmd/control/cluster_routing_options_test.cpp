// The options that route a connection's puts through the cluster cache (a full repository of a
// cluster, a queue manager by identifier, a cache object) are the repository manager's alone: the
// controller proves that the connecting process is the one it started, and only that connection
// may set them. The repository manager here is a child of the test binary that the queue manager
// starts in its place; like the real one it owns the cache and ends it before its connection.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "application.h"
#include "cache/cache_internal.h"
#include "cache/cluster_cache.h"
#include "cluster_cache_records.h"
#include "kjm_rc.h"
#include "queue_manager_fixture.h"
#include "zst/connection_blocks.h"
#include "zst/queue_manager_services.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

constexpr uint32_t kInternal = 0x80u, kRepository = 0x8000u;
constexpr uint32_t kByIdentifier = 0x5400u;

// One put to the command queue of the queue manager with an identifier nobody has, routed by
// identifier: "cc/reason" of the alteration and of the put.
std::string RoutedPut(KJHCONN hconn) {
  InternalConnectOptions options{};
  std::memcpy(options.StrucId, "LCNO", 4);
  options.Version = zstLCNO_VERSION_1;
  options.ConnectionTag = -1;
  options.Options = kByIdentifier;
  std::memcpy(options.Uuid, Padded("NOBODY_ID", 48).data(), 48);
  int32_t cc = 0, reason = 0;
  lpiSPIAlter(hconn, 1, &options, &cc, &reason);
  std::string out = "alter=" + std::to_string(cc) + "/" + std::to_string(reason);
  KJOD od = Application::Descriptor("SYSTEM.CLUSTER.COMMAND.QUEUE");
  KJMD md = KJMD_DEFAULT;
  std::memcpy(md.Format, KJFMT_ADMIN, 8);
  KJPMO pmo = Application::PutOptions(KJPMO_NO_SYNCPOINT);
  // A request whose parameters the kernel fills for a put by identifier: its header only.
  int32_t header[9] = {1, 36, 1, 1001, 1, 1, 0, 0, 0};
  KJPUT1(hconn, &od, &md, &pmo, sizeof header, header, &cc, &reason);
  out += " put=" + std::to_string(cc) + "/" + std::to_string(reason);
  int32_t c2 = 0, r2 = 0;
  lpiSPIAlter(hconn, 0, &options, &c2, &r2);
  return out;
}

// The queue manager's repository manager: connects as one, makes the routed put, writes the
// outcome into argv[1] and serves until the queue manager ends.
// A connect that says it is the repository manager's; the controller believes it only of the
// process it started.
bool ConnectAsRepository(KJHCONN *hconn) {
  InternalConnectOptions options{};
  std::memcpy(options.StrucId, "LCNO", 4);
  options.Version = zstLCNO_VERSION_1;
  options.Options = kInternal | kRepository;
  options.ConnectionTag = -1;
  int32_t cc = KJCC_FAILED, reason = 0;
  for (int tries = 0; cc == KJCC_FAILED && tries < 300; ++tries) {
    lpiSPIKJConnect(Padded(kjmtest::kQM, 48).c_str(), &options, nullptr, hconn, &cc, &reason);
    if (cc == KJCC_FAILED) usleep(100000);
  }
  return cc != KJCC_FAILED;
}

// Serves the command queue until the queue manager ends (its end request, or its quiescing failing
// the wait), then disconnects: 0, or 11 when the queue cannot be opened.
int ServeUntilEnd(KJHCONN hconn) {
  int32_t cc = 0, reason = 0;
  Application q;
  q.hconn = hconn;
  q.queue = "SYSTEM.CLUSTER.COMMAND.QUEUE";
  if (q.Open(KJOO_INPUT_SHARED | KJOO_FAIL_IF_QUIESCING).compCode != 0) return 11;
  for (;;) {
    std::string request;
    const kjmtest::Outcome o = q.Get(KJGMO_WAIT | KJGMO_FAIL_IF_QUIESCING | KJGMO_NO_SYNCPOINT, &request, 500);
    int32_t command = 0;
    if (o.compCode != KJCC_FAILED && request.size() >= 16) std::memcpy(&command, request.data() + 12, 4);
    if (command == 1022) break;
    if (o.compCode == KJCC_FAILED && o.reason != KJRC_NO_MSG_AVAILABLE && o.reason != KJRC_TRUNCATED_MSG_FAILED) break;
  }
  KJDISC(&hconn, &cc, &reason);
  return 0;
}

KJM_CHILD(repository_stand_in) {
  KJHCONN hconn = 0;
  if (!ConnectAsRepository(&hconn)) return 10;
  // The repository manager owns the cache its routed puts are resolved through, and ends it before
  // its connection ends; the kernel's side of that connection holds the cache until then.
  ChannelWorkArea wa = kjmtest::CacheWorkArea(hconn, kjmtest::kQM);
  CacheHandle *cache = nullptr;
  if (rfiCreateCacheSet(&wa, 2 * 1024 * 1024, &cache) != 0 || rfxOwnCache(&wa, cache) != 0) return 12;
  kjmtest::MarkCacheReady(cache);
  {
    std::ofstream(std::string(argv[1]) + ".tmp") << RoutedPut(hconn) << "\n";
    rename((std::string(argv[1]) + ".tmp").c_str(), argv[1]);
  }
  if (!kjmtest::DropWithoutCheckpoint(&wa, cache)) return 13;
  return ServeUntilEnd(hconn);
}

// A cache of one cluster queue CQ on QMB, ready for readers; null when it could not be made.
CacheHandle *OwnCacheWithQueue(ChannelWorkArea *wa) {
  CacheHandle *cache = nullptr;
  if (rfiCreateCacheSet(wa, 2 * 1024 * 1024, &cache) != 0 || rfxOwnCache(wa, cache) != 0) return nullptr;
  ClusterRecord r = kjmtest::CacheCluster("CLUS");
  rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr("QMB", "TO.QMB");
  rfxCLUSTER_Q q = kjmtest::CacheQueue("CQ", "QMB");
  q.Wqr.DefBind = 0;  // bound at open: the handle keeps its queue manager and queue registered
  if (rfxAddCLQMGR(wa, cache, 0, &m, &r, nullptr) != 0 || rfxAddCLQ(wa, cache, 0, &q, &r, nullptr) != 0) return nullptr;
  kjmtest::MarkCacheReady(cache);
  return cache;
}

// A repository manager that restarts its cache in place while its connection keeps a cluster queue
// open: the registrations of that handle belong to the cache it gave up, and its close, after the
// connection has resolved through the new cache, must not give back some other registration.
KJM_CHILD(restarting_repository_stand_in) {
  KJHCONN hconn = 0;
  if (!ConnectAsRepository(&hconn)) return 10;
  ChannelWorkArea wa = kjmtest::CacheWorkArea(hconn, kjmtest::kQM);
  CacheHandle *cache = OwnCacheWithQueue(&wa);
  if (cache == nullptr) return 12;
  Application cq;
  cq.hconn = hconn;
  cq.queue = "CQ";
  const kjmtest::Outcome opened = cq.Open(KJOO_OUTPUT);
  if (!kjmtest::DropWithoutCheckpoint(&wa, cache)) return 13;
  cache = OwnCacheWithQueue(&wa);
  if (cache == nullptr) return 14;
  std::string out = "open=" + std::to_string(opened.compCode) + "/" + std::to_string(opened.reason);
  out += " " + RoutedPut(hconn);
  // A second open resolves through the new cache and registers there too.
  Application again;
  again.hconn = hconn;
  again.queue = "CQ";
  const kjmtest::Outcome reopened = again.Open(KJOO_OUTPUT);
  out += " reopen=" + std::to_string(reopened.compCode) + "/" + std::to_string(reopened.reason);
  if (opened.compCode == 0) cq.Close();
  if (reopened.compCode == 0) again.Close();
  if (!kjmtest::DropWithoutCheckpoint(&wa, cache)) return 15;
  {
    std::ofstream(std::string(argv[1]) + ".tmp") << out << "\n";
    rename((std::string(argv[1]) + ".tmp").c_str(), argv[1]);
  }
  return ServeUntilEnd(hconn);
}

KJM_CHILD(application_routed_put) {
  KJHCONN hconn = 0;
  if (!ConnectAsRepository(&hconn)) return 10;
  std::ofstream(argv[1]) << RoutedPut(hconn) << "\n";
  int32_t cc = 0, reason = 0;
  KJDISC(&hconn, &cc, &reason);
  return cc == KJCC_OK ? 0 : 11;
}

class ClusterRoutingOptions : public QueueManagerFixture {
 protected:
  // The queue manager starts this test binary's `child` as its repository manager.
  void InstallRepositoryManager(const std::string &child, const std::string &out) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string script = install_ + "/bin/akjrrmfa";
    ASSERT_EQ(unlink(script.c_str()), 0);
    kjmtest::WriteFile(script, "#!/bin/sh\nexec " + std::string(self) + " --kjm-child " + child + " " + out + "\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  }
};

TEST_F(ClusterRoutingOptions, AConnectionThatOutlivesItsCacheGivesBackOnlyItsOwnRegistrations) {
  Create();
  const std::string repository = path("repository.txt");
  InstallRepositoryManager("restarting_repository_stand_in", repository);
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return !kjmtest::ReadFile(repository).empty(); }));
  EXPECT_EQ(kjmtest::ReadFile(repository), "open=0/0 alter=0/0 put=2/2085 reopen=0/0\n");
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

TEST_F(ClusterRoutingOptions, OnlyTheRepositoryManagerTheControllerStartedMayRouteItsPuts) {
  Create();
  const std::string repository = path("repository.txt");
  InstallRepositoryManager("repository_stand_in", repository);
  ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return !kjmtest::ReadFile(repository).empty(); }));
  // Accepted: the kernel looked for the identifier and found no such queue manager (2085).
  EXPECT_EQ(kjmtest::ReadFile(repository), "alter=0/0 put=2/2085\n");
  // An application asking for the same is refused, and reported, whatever it claims.
  ExpectFfst("KN142002");
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("application_routed_put", {path("application.txt")}).Wait()), 0);
  EXPECT_EQ(kjmtest::ReadFile(path("application.txt")), "alter=0/0 put=2/2195\n");
  EXPECT_EQ(Run({"endkjm", "-w", kjmtest::kQM}), 0);
}

}  // namespace
