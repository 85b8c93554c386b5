// The cluster cache in a running queue manager: the controller makes it at
// start and the end removes it; deleting a cluster queue
// manager whose channel another live queue manager still uses tells the
// channel's agent through SYSTEM.CLUSTER.TRANSMIT.QUEUE; the last user's
// delete removes the channel itself, or marks it to be deleted when that fails.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "application.h"
#include "cache/cluster_cache.h"
#include "cluster_cache_records.h"
#include "exit_status.h"
#include "kjm_rc.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

// The work area of the cache's calls on an application's connection to the queue manager.
ChannelWorkArea WorkArea(const Application &app) {
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, kjmtest::kQM);
  wa.Hconn = static_cast<int32_t>(app.hconn);
  return wa;
}

// Two queue managers behind one channel; each is deleted in turn. Exit codes name the step that failed.
KJM_CHILD(shared_channel) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = WorkArea(app);
  CacheHandle *h = nullptr;
  if (rfiCreateCacheSet(&wa, 1024 * 1024, &h) != 0) return 11;
  rfxCLUSTER_Q_MGR a = kjmtest::CacheQMgr("QM.A", "TO.SHARED"), b = kjmtest::CacheQMgr("QM.B", "TO.SHARED");
  rfxCLUSTER_Q_MGR *cachedA = nullptr, *cachedB = nullptr;
  if (rfxAddCLQMGR(&wa, h, 0, &a, nullptr, &cachedA) != 0 || rfxAddCLQMGR(&wa, h, 0, &b, nullptr, &cachedB) != 0)
    return 12;
  if (rfxDeleteCLQMGR(&wa, h, rfxDEL_BY_CONTENT, &a, nullptr, nullptr) != 0) return 13;
  if (cachedA->State != rfxSTATE_DELETED || (cachedA->Wdr.QMgrFlags & rfxQMF_TBD) != 0) return 14;

  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Padded("SYSTEM.CLUSTER.TRANSMIT.QUEUE", 48).data(), 48);
  KJHOBJ queue = -1;
  int32_t cc = 0, reason = 0;
  KJOPEN(app.hconn, &od, KJOO_INPUT_SHARED, &queue, &cc, &reason);
  if (cc != KJCC_OK) return 15;
  KJMD md = KJMD_DEFAULT;
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Options = KJGMO_NO_SYNCPOINT;
  int32_t words[16] = {}, length = 0;
  KJGET(app.hconn, queue, &md, &gmo, sizeof words, words, &length, &cc, &reason);
  if (cc != KJCC_OK) return 16;
  if (std::memcmp(md.CorrelId, Padded("TO.SHARED", 24).data(), 24) != 0) return 17;
  if (std::memcmp(md.Format, "KJADMIN ", 8) != 0 || md.MsgType != KJMT_DATAGRAM || md.Priority != 1 ||
      md.Persistence != KJPER_NOT_PERSISTENT)
    return 18;
  // The structured command: type 1, length 36, version 1, command 24, sequence 1, last, no parameters.
  const int32_t expected[9] = {1, 36, 1, 24, 1, 1, 0, 0, 0};
  if (length != 36 || std::memcmp(words, expected, sizeof expected) != 0) return 19;

  // The last user: the channel goes with it. No definition file holds an automatically defined
  // one, which leaves only its status to remove: the queue manager is deleted, not left marked.
  if (rfxDeleteCLQMGR(&wa, h, rfxDEL_BY_CONTENT, &b, nullptr, nullptr) != 0) return 20;
  if (cachedB->State != rfxSTATE_DELETED || (cachedB->Wdr.QMgrFlags & rfxQMF_TBD) != 0) return 21;
  md = KJMD_DEFAULT;
  gmo = KJGMO_DEFAULT;
  gmo.Options = KJGMO_NO_SYNCPOINT;
  KJGET(app.hconn, queue, &md, &gmo, sizeof words, words, &length, &cc, &reason);
  if (reason != KJRC_NO_MSG_AVAILABLE) return 22;
  KJCLOSE(app.hconn, &queue, 0, &cc, &reason);
  if (rfxDestroyCache(&wa, h) != 0) return 23;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// Puts 1.5 MiB of records on the repository queue, then makes the controller's set from it
// again (the one the controller made at start, from an empty queue, goes first).
KJM_CHILD(sized_shell) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = WorkArea(app);
  CacheHandle *started = nullptr;
  if (rfxConnectCache(&wa, &started, 1) != 0 || started->Header->Size != 2u * 1024 * 1024) return 20;
  if (rfxDestroyCache(&wa, started) != 0) return 21;
  std::string record(512 * 1024, 'r');
  for (int i = 0; i < 3; ++i) {
    KJOD od = KJOD_DEFAULT;
    std::memcpy(od.ObjectName, Padded("SYSTEM.CLUSTER.REPOSITORY.QUEUE", 48).data(), 48);
    KJMD md = KJMD_DEFAULT;
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Options = KJPMO_NO_SYNCPOINT;
    int32_t cc = 0, reason = 0;
    KJPUT1(app.hconn, &od, &md, &pmo, static_cast<int32_t>(record.size()), record.data(), &cc, &reason);
    if (cc != KJCC_OK) return 11;
  }
  CacheHandle *h = nullptr;
  if (zxcCreateCacheShell(&wa, &h) != 0) return 12;
  const ClusterCacheHeader *c = h->Header;
  if (c->Size != 3u * 1024 * 1024) return 13;
  for (int t = 0; t < rfxTABLES; ++t)
    if (c->BucketCount[t] != rfxBUCKETS || c->FirstBucket[t] != rfxBUCKETS * static_cast<uint32_t>(t)) return 14;
  if (rfxDestroyCache(&wa, h) != 0) return 15;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// The set the controller made at start, as any process of the queue manager finds it.
KJM_CHILD(controller_set) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = WorkArea(app);
  CacheHandle *h = nullptr;
  // Not restored yet: an ordinary reader is refused, the repository manager's connect is not.
  if (rfxConnectCache(&wa, &h, 0) != rrcE_REPOSITORY_ERROR || h != nullptr) return 11;
  if (rfxConnectCache(&wa, &h, 1) != 0) return 12;
  const ClusterCacheHeader *c = h->Header;
  if (c->Size != 2u * 1024 * 1024) return 13;
  for (int t = 0; t < rfxTABLES; ++t)
    if (c->BucketCount[t] != rfxBUCKETS || c->FirstBucket[t] != rfxBUCKETS * static_cast<uint32_t>(t)) return 14;
  // Two registration areas: this process's and, older, the controller's own.
  const auto *mine = rfi::at<RegistrationArea>(const_cast<ClusterCacheHeader *>(c), c->Registrations);
  if (mine != h->Regs || mine->Pid != static_cast<uint32_t>(getpid()) || mine->Next == 0) return 15;
  const auto *controller = rfi::at<RegistrationArea>(const_cast<ClusterCacheHeader *>(c), mine->Next);
  if (controller->Next != 0) return 16;
  std::ifstream comm("/proc/" + std::to_string(controller->Pid) + "/comm");
  std::string program;
  if (!(comm >> program) || program != "akjzxma0") return 18;
  if (rfxDisconnectCache(&wa, h) != 0) return 17;
  int32_t cc = 0, reason = 0;
  KJDISC(&app.hconn, &cc, &reason);
  return 0;
}

// Connects to the controller's set, keeps a queue manager's record registered and waits to be killed.
KJM_CHILD(registered_holder) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = WorkArea(app);
  CacheHandle *h = nullptr;
  if (rfxConnectCache(&wa, &h, 1) != 0) return 11;
  rfxCLUSTER_Q_MGR m = kjmtest::CacheQMgr("QM.HELD", "TO.HELD");
  rfxCLUSTER_Q_MGR *cached = nullptr;
  if (rfxAddCLQMGR(&wa, h, 0, &m, nullptr, &cached) != 0) return 12;
  void *objects[] = {cached};
  int32_t set = 0;
  if (rfxRegister(&wa, h, 1, objects, &set) != 0 || set == 0) return 13;
  kjmtest::ChildSignal("registered");
  for (;;) pause();
}

// A collection on the controller's set: the area of the killed process goes, the controller's stays.
KJM_CHILD(collect_after_kill) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  ChannelWorkArea wa = WorkArea(app);
  CacheHandle *h = nullptr;
  if (rfxConnectCache(&wa, &h, 1) != 0) return 11;
  ClusterCacheHeader *c = h->Header;
  auto areas = [&] {
    int n = 0;
    for (auto *r = rfi::at<RegistrationArea>(c, c->Registrations); r != nullptr; r = rfi::at<RegistrationArea>(c, r->Next))
      ++n;
    return n;
  };
  if (areas() != 3) return 12;  // this process's, the killed one's, the controller's
  if (rfxCheckRegister(&wa, h) != 0) return 13;
  if (areas() != 2) return 14;
  const auto *controller = rfi::at<RegistrationArea>(c, h->Regs->Next);
  std::ifstream comm("/proc/" + std::to_string(controller->Pid) + "/comm");
  std::string program;
  if (!(comm >> program) || program != "akjzxma0") return 15;
  if (rfxDisconnectCache(&wa, h) != 0) return 16;
  return app.Disconnect().compCode;
}

class ClusterCacheChannels : public QueueManagerFixture {};

TEST_F(ClusterCacheChannels, ACollectionOnTheControllersSetFreesTheAreaOfAKilledProcess) {
  Create();
  Start();
  Child holder = Child::Start("registered_holder");
  ASSERT_TRUE(holder.WaitFor("registered"));
  holder.Kill(SIGKILL);
  holder.Wait();
  Child collector = Child::Start("collect_after_kill");
  EXPECT_EQ(kjmtest::ExitCode(collector.Wait()), 0);
  End();
}

TEST_F(ClusterCacheChannels, TheControllerMakesTheCacheAtStartAndTheEndTakesItAway) {
  Create();
  Start();
  Child child = Child::Start("controller_set");
  EXPECT_EQ(kjmtest::ExitCode(child.Wait()), 0);
  End();
  // The harness finds no System V object of the queue manager's left after the test.
}

TEST_F(ClusterCacheChannels, TheControllersSetIsSizedFromTheRecordsOnTheRepositoryQueue) {
  Create();
  Start();
  Child child = Child::Start("sized_shell");
  EXPECT_EQ(kjmtest::ExitCode(child.Wait()), 0);
  End();
}

TEST_F(ClusterCacheChannels, DeletingAQueueManagerWhoseChannelAnotherStillUsesPutsTheDeleteChannelCommand) {
  Create();
  Start();
  Child child = Child::Start("shared_channel");
  EXPECT_EQ(kjmtest::ExitCode(child.Wait()), 0);
  End();
}

}  // namespace
