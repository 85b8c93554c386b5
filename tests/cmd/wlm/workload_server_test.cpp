// The cluster-workload exit in safe mode: this process plays the controller
// (it makes the queue manager's IPC subpool, WLMset and the cluster cache,
// starts the server and starts a new one after a death, as the controller's
// check of its children does) and the putting process; akjzlwa0 runs as a real
// process with the test exit. The exit sees the destinations through the
// server's own mapping and may change the choice; answers -1 and -5; the user
// area from call to call; the waits with their messages (time-scaled); reuse
// and growth of the request blocks; calls that overlap; and a server that dies
// in a call or cannot load the exit.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_internal.h"
#include "cache/workload_choice.h"
#include "cluster_cache_records.h"
#include "common_services.h"
#include "configuration_files.h"
#include "directory_tree.h"
#include "event_semaphores.h"
#include "kjm_test.h"
#include "mutex_semaphores.h"
#include "shared_memory_sets.h"
#include "status/channel_status_table.h"
#include "workload_set.h"

extern char **environ;

namespace kjmtest {
namespace {

using std::chrono::seconds;

using cachetest::Name;

constexpr const char *kQM = "QM1";
constexpr uint16_t kMainAttributes = 0x2203;
constexpr uint16_t kIpcAttributes = 0x4108;

size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const std::string kGoodExit = std::string(KJM_TEST_WLM_EXIT) + "(WorkloadExit)";

// Never called here: in safe mode the entry point only says that an exit is configured.
extern "C" void NotCalledHere(KJWXP *) { std::abort(); }

class SafeMode : public KjmTest {
 protected:
  void SetUp() override {
    setenv("KJM_CHANNEL_TIME_SCALE", "0.01", 1);
    KjmTest::SetUp();
    if (HasFatalFailure()) return;
    // The queue manager known to kjs.ini, its main and IPC subpools, as the controller makes them.
    ASSERT_EQ(zutCreateQMDirs(kQM, root().c_str()), 0u);
    ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, kMainAttributes, kQM, root().c_str(), &main_), 0u);
    ASSERT_EQ(zutCreateQMStanza(main_, kQM, root().c_str(), kQM), 0u);
    ASSERT_EQ(
        xcsInitialize(xcsINIT_CREATE, kIpcAttributes, (std::string(kQM) + "/@ipcc").c_str(), root().c_str(), &ipc_),
        0u);
    ipcUp_ = true;
    MakeWorkloadSet(ExitName());
    // The cache in the IPC subpool, where the server looks for it.
    rrxInitWorkArea(&wa_, kQM);
    wa_.Subpool = ipc_;
    ASSERT_EQ(rfiCreateCacheSet(&wa_, 256 * 1024, &h_), 0u);
    rfi::set_flag(h_->Header, rfxHF_READY);
    for (const char *m : {"A", "B"}) {
      rfxCLUSTER_Q_MGR q = cachetest::QMgr(m, std::string("TO.") + m, rfxQMF_INUSE);
      q.Wdr.ChannelState = rfxCHANNEL_RUNNING;
      ClusterRecord r = cachetest::Record("C1");
      rfxCLUSTER_Q_MGR *cached = nullptr;
      ASSERT_EQ(rfxAddCLQMGR(&wa_, h_, 0, &q, &r, &cached), 0u);
      rfxCLUSTER_Q u = cachetest::Queue("APP.Q", m);
      rfxCLUSTER_Q *queue = nullptr;
      ASSERT_EQ(rfxAddCLQ(&wa_, h_, 0, &u, &r, &queue), 0u);
    }
    std::memset(userArea_, 0, sizeof userArea_);
    call_ = {{'Z', 'L', 'W', 'H'}, NotCalledHere, set_, h_, userArea_};
    Script(0, -1, 0, 0);
    if (ExitName() == kGoodExit) StartServer();
  }
  virtual std::string ExitName() const { return kGoodExit; }
  void TearDown() override {
    if (set_ != nullptr) {
      // The controller's stop: the stop bit and the server's event, under the chain mutex.
      EXPECT_EQ(xcsRequestMutexSem(set_->ChainMutex, -1), 0u);
      set_->Flags |= zlwFLAG_NO_EXIT;
      EXPECT_EQ(xcsPostEventSem(set_->ServerEvent), 0u);
      EXPECT_EQ(xcsReleaseMutexSem(set_->ChainMutex), 0u);
    }
    for (pid_t pid : started_) Reap(pid);
    if (h_ != nullptr) {
      EXPECT_EQ(rfxDestroyCache(&wa_, h_), 0u);
    }
    if (set_ != nullptr) {
      EXPECT_EQ(xcsCloseEventSem(set_->ServerEvent), 0u);
      xcsDisconnectSharedMem(wlm_);
      EXPECT_EQ(xcsDestroySharedMemSet(wlm_, xcsDESTROY_ALWAYS), 0u);
    }
    if (ipcUp_) xcsTerminate(ipc_, xcsTERM_DESTROY);
    xcsTerminate(main_, xcsTERM_DESTROY);
    KjmTest::TearDown();
  }
  // WLMset in the IPC subpool with its header, as the controller's set-up fills it for safe mode.
  void MakeWorkloadSet(const std::string &exit) {
    HSHMEMB control = NULL_HSHMEMB, initBlock = NULL_HSHMEMB;
    HMTX chain = NULL_HMTX, init = NULL_HMTX;
    ASSERT_EQ(xcsCreateSharedMemSet(ipc_, zlwSET_NAME, 0, 100 * (100 + zlwREQUEST_OVERHEAD) + zlwHEADER_OVERHEAD,
                                    zlwHEADER_SIZE, xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX, &wlm_, &control, &chain),
              0u);
    ASSERT_EQ(xcsAllocateMemBlock(wlm_, 2, xcsMEM_BLOCK_MUTEX, &initBlock, &init), 0u);
    void *address = nullptr;
    ASSERT_EQ(xcsHSHMEMBtoPTRFn(&control, &address), 0u);
    set_ = static_cast<WLMSetHeader *>(address);
    std::memset(set_, 0, sizeof *set_);
    std::memcpy(set_->StrucId, zlwHEADER_EYE, 4);
    set_->ChainMutex = chain;
    set_->InitMutex = init;
    set_->InitMutexBlock = initBlock;
    set_->FirstRequest = NULL_HSHMEMB;
    set_->RequestSubpool = ipc_;
    set_->RequestSet = wlm_;
    ASSERT_LT(exit.size(), sizeof set_->ExitName);
    std::snprintf(set_->ExitName, sizeof set_->ExitName, "%s", exit.c_str());
    ASSERT_EQ(xcsCreateTypedEventSem(ipc_, xcsEVENT_DEFAULT_3, 0, &set_->ServerEvent), 0u);
  }
  // Starts the server, "akjzlwa0 -m QM1", and records its pid as the controller does.
  pid_t Spawn() {
    const std::string program = std::string(KJM_STAGE_DIR) + "/bin/akjzlwa0";
    char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>("-m"), const_cast<char *>(kQM), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    started_.push_back(pid);
    set_->ServerPid = pid;
    return pid;
  }
  // Starts (or, after a death, restarts) the server and waits until it can call the exit.
  void StartServer() {
    set_->Flags &= ~zlwFLAG_EXIT_CALLABLE;  // a killed server leaves it set
    Spawn();
    ASSERT_TRUE(Eventually([&] { return (set_->Flags & zlwFLAG_EXIT_CALLABLE) != 0; }, seconds(20))) << ErrorLog();
  }
  static void Reap(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) return;
      usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  void Script(long delayMs, long chosen, long response, long crash) {
    WriteFile(path("wlmexit.script"), std::to_string(delayMs) + " " + std::to_string(chosen) + " " +
                                          std::to_string(response) + " " + std::to_string(crash) + "\n");
  }
  std::vector<std::string> ExitLog() const {
    std::vector<std::string> lines;
    const std::string text = ReadFile(path("wlmexit.log"));
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  static KJWXP Parms() { return cachetest::WorkloadParms(); }
  // One choice of APP.Q through the server: the chosen queue manager's name, or "" on failure.
  std::string Choose(ReturnCode expected = 0, KJWXP *given = nullptr) {
    KJWXP p = given != nullptr ? *given : Parms();
    rfxCLUSTER_Q_MGR *m = nullptr;
    rfxCLUSTER_Q *q = nullptr;
    int32_t s1 = 0, s2 = 0;
    EXPECT_EQ(rfxChooseQ(&wa_, h_, Name("APP.Q").c_str(), &call_, &p, &m, &q, 0, &s1, &s2), expected);
    (void)rfxDeregister(&wa_, h_, -1, &s1);
    (void)rfxDeregister(&wa_, h_, -1, &s2);
    return m != nullptr ? std::string(m->Wdr.QMgrName, 1) : "";
  }
  std::vector<WLMRequest *> Chain() const {
    // Read as the server changes it: under the chain mutex.
    std::vector<WLMRequest *> blocks;
    EXPECT_EQ(xcsRequestMutexSem(set_->ChainMutex, -1), 0u);
    for (HSHMEMB b = set_->FirstRequest; b.Set.Valid != 0; b = blocks.back()->Next) {
      WLMRequest *r = rfw::request_of(b);
      if (r == nullptr) break;
      blocks.push_back(r);
    }
    EXPECT_EQ(xcsReleaseMutexSem(set_->ChainMutex), 0u);
    return blocks;
  }
  std::string ErrorLog() const { return ReadFile(path(std::string("qmgrs/") + kQM + "/errors/AKJERR01.LOG")); }

  SubpoolHandle main_{}, ipc_{};
  bool ipcUp_ = false;
  HSHMEMS wlm_ = NULL_HSHMEMS;
  WLMSetHeader *set_ = nullptr;
  ChannelWorkArea wa_{};
  CacheHandle *h_ = nullptr;
  WLMCallHeader call_{};
  uint8_t userArea_[16];
  std::vector<pid_t> started_;
};

TEST_F(SafeMode, TheServerShowsTheExitBothArraysAndTheExitsAnswerIsTaken) {
  EXPECT_EQ(Choose(), "A") << "the cache's choice stands without an answer";
  Script(0, 1, 0, 0);
  EXPECT_EQ(Choose(), "A") << "A again, against the rotation";
  Script(0, 2, 0, 0);
  EXPECT_EQ(Choose(), "B");
  const std::vector<std::string> log = ExitLog();
  ASSERT_EQ(log.size(), 4u) << ReadFile(path("wlmexit.log"));
  EXPECT_EQ(log[0], "reason=11 count=0 user=0") << "initialised once, with no destinations";
  EXPECT_EQ(log[1], "reason=0 count=2 user=0 qm=A qm=B q=APP.Q q=APP.Q");
  EXPECT_EQ(log[2], "reason=0 count=2 user=1 qm=A qm=B q=APP.Q q=APP.Q") << "the user area came back";
  EXPECT_EQ(userArea_[0], 3);
  EXPECT_NE(set_->Flags & zlwFLAG_EXIT_INITIALISED, 0u);
}

TEST_F(SafeMode, MinusOneFailsTheChoiceAndMinusFiveSwitchesTheExitOffForGood) {
  Script(0, -1, rfxWXP_RESPONSE_FAILED, 0);
  EXPECT_EQ(Choose(rrcW_SUPPRESS_FUNCTION), "");
  Script(0, 2, rfxWXP_RESPONSE_SUPPRESS, 0);
  EXPECT_EQ(Choose(), "B");
  EXPECT_NE(set_->Flags & zlwFLAG_SUPPRESSED, 0u);
  const size_t calls = ExitLog().size();
  Script(0, 2, 0, 0);
  EXPECT_EQ(Choose(), "A") << "the cache chooses alone";
  EXPECT_EQ(ExitLog().size(), calls) << "no further call";
}

TEST_F(SafeMode, ALongCallIsReportedAfterThirtySecondsAndAgainAfterNinety) {
  struct Case {
    long seconds;
    size_t messages;
  } const cases[] = {{70, 1}, {100, 2}};
  (void)Choose();  // the initialisation out of the way
  for (const Case &k : cases) {
    SCOPED_TRACE(k.seconds);
    unlink(path(std::string("qmgrs/") + kQM + "/errors/AKJERR01.LOG").c_str());
    Script(k.seconds * 1000, -1, 0, 0);
    (void)Choose();
    const std::string log = ErrorLog();
    EXPECT_EQ(Count(log, "AKJ7211"), k.messages) << log;
    EXPECT_EQ(Count(log, "waited 30 seconds"), 1u) << log;
    EXPECT_EQ(Count(log, "waited 90 seconds"), k.messages - 1) << log;
  }
}

TEST_F(SafeMode, AFreedBlockIsReusedAndALargerRequestAppendsOne) {
  (void)Choose();
  (void)Choose();
  std::vector<WLMRequest *> chain = Chain();
  ASSERT_EQ(chain.size(), 1u) << "the second call of the same size took the first block again";
  EXPECT_EQ(chain[0]->State, rfxWLM_FREE);
  EXPECT_EQ(chain[0]->Size % 256, 0u);
  // Message data makes the request larger than every free block.
  std::string data(1000, 'D');
  data.replace(0, 4, "MSG1");
  KJWXP p = Parms();
  p.MsgPtr = data.data();
  p.MsgLength = p.MsgBufferLength = static_cast<int32_t>(data.size());
  (void)Choose(0, &p);
  chain = Chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_GE(chain[1]->Size, rfxWLMRequestSize(2, 1000));
  EXPECT_EQ(chain[1]->State, rfxWLM_FREE) << "kept for reuse";
  EXPECT_EQ(ExitLog().back(), "reason=0 count=2 user=2 qm=A qm=B q=APP.Q q=APP.Q data=MSG1");
  // One larger than the keeping limit goes back to the set at the server's next scan.
  std::string big(3000, 'E');
  p.MsgPtr = big.data();
  p.MsgLength = p.MsgBufferLength = static_cast<int32_t>(big.size());
  (void)Choose(0, &p);
  // The server may release it as soon as the call is answered: either it is still there, marked, or
  // already gone; it is never kept free.
  chain = Chain();
  ASSERT_TRUE(chain.size() == 3u || chain.size() == 2u) << chain.size();
  if (chain.size() == 3u) {
    EXPECT_EQ(chain[2]->State, rfxWLM_RELEASE);
  }
  // The server's scan after the next call reaches it (the one that picks that call may stop before it).
  (void)Choose();
  EXPECT_TRUE(Eventually([&] { return Chain().size() == 2u; }, seconds(10)));
  for (WLMRequest *r : Chain()) {
    EXPECT_EQ(r->State, rfxWLM_FREE) << "the two kept blocks are free again";
  }
  EXPECT_GE(Chain()[1]->Size, rfxWLMRequestSize(2, 1000)) << "the block that went is the large one";
}

// The controller starts a new server at its next check of its children; until then nobody waits.
TEST_F(SafeMode, AServerThatDiesInACallEndsItAndTheRestartedServerServesTheNext) {
  (void)Choose();
  const pid_t first = set_->ServerPid;
  Script(0, 2, 0, 1);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Choose(lrcW_CLUSTER_EXIT_ERROR), "");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(20)) << "the caller does not wait for ever";
  Reap(first);
  // Dead while idle, before the controller noticed: the next caller does not wait either.
  EXPECT_EQ(Choose(lrcW_CLUSTER_EXIT_ERROR), "");
  Script(0, 2, 0, 0);
  StartServer();
  EXPECT_NE(set_->ServerPid, first);
  EXPECT_EQ(Choose(), "B");
  for (WLMRequest *r : Chain()) EXPECT_EQ(r->State, rfxWLM_FREE);
}

TEST_F(SafeMode, AServerKilledAtAnyPointOfACallNeverLeavesItsCallerWaiting) {
  // A kill may land while the server holds the chain's mutex: the next taker reports the takeover.
  for (const char *takeover : {"XC027042", "XC027048", "XC027049"}) AllowFfst(takeover);
  (void)Choose();
  std::srand(static_cast<unsigned>(getpid()));
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    Script(std::rand() % 1500, -1, 0, 0);  // up to 15 ms of real time in the exit
    ReturnCode rc = 1;
    const auto begin = std::chrono::steady_clock::now();
    std::thread caller([&] {
      KJWXP p = Parms();
      rfxCLUSTER_Q_MGR *m = nullptr;
      rfxCLUSTER_Q *q = nullptr;
      int32_t s1 = 0, s2 = 0;
      rc = rfxChooseQ(&wa_, h_, Name("APP.Q").c_str(), &call_, &p, &m, &q, 0, &s1, &s2);
      (void)rfxDeregister(&wa_, h_, -1, &s1);
      (void)rfxDeregister(&wa_, h_, -1, &s2);
    });
    usleep(static_cast<useconds_t>(std::rand() % 20000));
    const pid_t server = set_->ServerPid;
    kill(server, SIGKILL);
    caller.join();
    EXPECT_TRUE(rc == 0 || rc == lrcW_CLUSTER_EXIT_ERROR) << std::hex << rc;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(20));
    Reap(server);
    Script(0, -1, 0, 0);
    StartServer();
    EXPECT_NE(Choose(), "") << "the new server serves the next call";
    for (WLMRequest *r : Chain()) EXPECT_EQ(r->State, rfxWLM_FREE);
  }
  EXPECT_LE(Chain().size(), 2u) << "blocks are reused, not leaked";
}

TEST_F(SafeMode, CallsQueuedWhileTheExitRunsAreAllServed) {
  (void)Choose();
  Script(3000, -1, 0, 0);  // each call takes 3 s of nominal time, so the three overlap
  constexpr int kCallers = 3;
  std::vector<std::thread> callers;
  ReturnCode results[kCallers] = {1, 1, 1};
  uint8_t areas[kCallers][16] = {};
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      WLMCallHeader call = {{'Z', 'L', 'W', 'H'}, NotCalledHere, set_, h_, areas[i]};
      KJWXP p = Parms();
      results[i] = rfxCallWLM(&call, &p, 0, 0, nullptr, nullptr);
    });
  for (std::thread &t : callers) t.join();
  for (ReturnCode rc : results) EXPECT_EQ(rc, 0u);
  for (const auto &a : areas) EXPECT_EQ(a[0], 1) << "each caller got its own block back";
  EXPECT_EQ(ExitLog().size(), 2u + kCallers);
  EXPECT_EQ(Chain().size(), static_cast<size_t>(kCallers)) << "one block each while they overlapped";
  for (WLMRequest *r : Chain()) EXPECT_EQ(r->State, rfxWLM_FREE);
}

// An exit module that cannot be loaded: the server says so and ends, and no one waits for it after.
class SafeModeWithoutTheModule : public SafeMode {
 protected:
  std::string ExitName() const override { return path("no/such/module(WorkloadExit)"); }
};

TEST_F(SafeModeWithoutTheModule, TheServerEndsWith108008DBAndLaterCallsDoNotWait) {
  const pid_t pid = Spawn();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds(20)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (0x108008DB & 0xFF)) << status;
  EXPECT_NE(set_->Flags & zlwFLAG_NO_EXIT, 0u);
  EXPECT_EQ(Count(ErrorLog(), "AKJ7210"), 1u) << ErrorLog();
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Choose(), "A");
  EXPECT_EQ(Choose(), "B");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(5));
}

TEST(WorkloadRequest, TheFixUpRebasesBothArraysAndASecondFixUpStaysRight) {
  alignas(8) uint8_t block[2048] = {};
  auto *r = reinterpret_cast<WLMRequest *>(block);
  r->Size = sizeof block;
  r->Parms.DestinationCount = 2;
  r->Parms.MsgBufferLength = 4;
  r->HasQueueArray = 1;
  r->HasMsgData = 1;
  r->HasMsgDesc = 1;
  const uint64_t offsets[4] = {0x100, 0x900, 0x200, 0xA00};
  std::memcpy(block + rfxWLM_REQUEST_FIXED, offsets, sizeof offsets);
  alignas(8) static uint8_t mapping1[4096], mapping2[4096];
  CacheHandle h1{}, h2{};
  h1.Header = reinterpret_cast<ClusterCacheHeader *>(mapping1);
  h2.Header = reinterpret_cast<ClusterCacheHeader *>(mapping2);
  for (CacheHandle *h : {&h1, &h2}) {
    ASSERT_EQ(rfxFixupWLMParms(r, h), 0u);
    uint8_t *base = reinterpret_cast<uint8_t *>(h->Header);
    ASSERT_NE(r->Parms.DestinationArrayPtr, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(r->Parms.DestinationArrayPtr[0]), base + 0x100);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(r->Parms.DestinationArrayPtr[1]), base + 0x900);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(r->Parms.QArrayPtr[0]), base + 0x200);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(r->Parms.QArrayPtr[1]), base + 0xA00);
    EXPECT_EQ(static_cast<uint8_t *>(r->Parms.MsgPtr), block + rfxWLM_REQUEST_FIXED + 32);
    EXPECT_EQ(static_cast<uint8_t *>(r->Parms.MsgDescPtr), r->MsgDescCopy);
  }
  // No destinations: no arrays, whatever the indicator says.
  r->Parms.DestinationCount = 0;
  ASSERT_EQ(rfxFixupWLMParms(r, &h1), 0u);
  EXPECT_EQ(r->Parms.DestinationArrayPtr, nullptr);
  EXPECT_EQ(r->Parms.QArrayPtr, nullptr);
}

}  // namespace
}  // namespace kjmtest
