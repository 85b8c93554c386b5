// The controller's supervision pass over the blocks its agents, their
// connections, the fast-path applications and the slot processes leave in
// the session anchor set, with real processes that are killed: what is
// released, what is reported once, what ends the queue manager; and the
// forced end of agents that do not go by themselves.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "agent_blocks.h"
#include "async_process_slots.h"
#include "conn_data.h"
#include "controller_fixture.h"
#include "execution_controller.h"
#include "ipc_packets.h"
#include "private_storage.h"
#include "processes.h"
#include "shared_memory_sets.h"

namespace kjmtest {
namespace {

// A process that only waits to be killed.
pid_t Idler() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

template <typename T>
T *At(const HSHMEMB &block) {
  void *address = nullptr;
  return xcsHSHMEMBtoPTRFn(&block, &address) == 0 ? static_cast<T *>(address) : nullptr;
}

class Supervision : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    WriteQmIni("", "");
    ASSERT_EQ(Create(), 0u);
  }
  void TearDown() override {
    for (pid_t pid : processes_) KillAndReap(pid);
    ControllerTest::TearDown();
  }
  pid_t Process() {
    processes_.push_back(Idler());
    return processes_.back();
  }

  // An agent of class 0 with its own IPC set, at the head of the chain.
  AgentAnchor *Agent(pid_t pid, uint32_t state = zxaSTATE_READY | zxaSTATE_SERVING) {
    HSHMEMB block = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    EXPECT_EQ(xcsAllocateMemBlock(ec_->SessionSet, zxaANCHOR_SIZE, xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX, &block,
                                  &mutex),
              0u);
    auto *a = At<AgentAnchor>(block);
    std::memset(a, 0, sizeof *a);
    std::memcpy(a->StrucId, zxaANCHOR_EYE, 4);
    a->Pid = pid;
    uint64_t start = 0;
    if (pid > 0 && xcsQueryProcessStartTime(pid, &start) == 0) {
      a->PidStartLow = static_cast<uint32_t>(start);
      a->PidStartHigh = static_cast<uint32_t>(start >> 32);
    }
    a->StateWord = state;
    a->Mutex = mutex;
    a->OwnSet = ec_->SessionSet;
    a->OwnBlock = block;
    a->ConnList = NULL_HSHMEMB;
    EXPECT_EQ(zcpCreateIPC(ec_->IPCSubpool, nullptr, ec_->IpccSet, 1, &a->AgentIpc, 64u << 10, 0, 0, 8192, 8192, 10),
              0u);
    a->NextSet = ec_->AgentChainSet[0];
    a->NextBlock = ec_->AgentChain[0];
    ec_->AgentChainSet[0] = ec_->SessionSet;
    ec_->AgentChain[0] = block;
    ++ec_->AgentCount[0];
    return a;
  }
  // One answered connection of an application process to the agent.
  ConnData *Connection(AgentAnchor *a, pid_t application) {
    HSHMEMB block = NULL_HSHMEMB;
    EXPECT_EQ(xcsAllocateMemBlock(a->OwnSet, zxaCONN_DATA_SIZE, xcsMEM_ZERO_FILL, &block, nullptr), 0u);
    auto *acd = At<AgentConnectionData>(block);
    std::memcpy(acd->StrucId, zxaCONN_DATA_EYE, 4);
    acd->OwnBlock = block;
    acd->Next = a->ConnList;
    acd->ConnectIpc = a->AgentIpc;
    acd->ApplPid = application;
    acd->State = zxaACD_RUNNING;
    EXPECT_EQ(zcpCreateClientLink(a->AgentIpc, &acd->OwnLink, 10, 0), 0u);
    acd->AgentLink = NULL_HSHMEMB;
    a->ConnList = block;
    ++a->ConnCount;
    void *memory = nullptr;
    EXPECT_EQ(xcsGetMem(34, 8, sizeof(ConnData), 0, &memory), 0u);
    auto *cd = static_cast<ConnData *>(memory);
    std::memset(cd, 0, sizeof *cd);
    std::memcpy(cd->StrucId, zxcCONN_DATA_EYE, 4);
    cd->Version = zxcCONN_DATA_VERSION;
    cd->Flags = zxcCD_ANSWERED;
    cd->AnchorSet = a->OwnSet;
    cd->AnchorBlock = a->OwnBlock;
    cd->AgentPid = a->Pid;
    cd->ApplPid = application;
    cd->AgentIpc = cd->ConnectIpc = a->AgentIpc;
    cd->ConnBlock = block;
    cd->Next = zxcConnDataList(ec_);
    zxcSetConnDataList(ec_, cd);
    ++ec_->ConnCount[0];
    return cd;
  }
  bool ChainEmpty() const { return ec_->AgentChain[0].Set.Valid == 0; }

  std::vector<pid_t> processes_;
};

TEST_F(Supervision, AKilledAgentWhoseApplicationHasGoneLosesItsConnectionAndIsRemovedWithOneReport) {
  ExpectFfst("ZX005015");
  const pid_t agent = Process(), application = Process();
  AgentAnchor *a = Agent(agent);
  Connection(a, application);
  EXPECT_EQ(zxcProcessChildren(ec_), 0u) << "the living agent and its connection stay";
  EXPECT_NE(zxcConnDataList(ec_), nullptr);
  EXPECT_EQ(ec_->AgentCount[0], 1u);
  KillAndReap(application);
  KillAndReap(agent);
  processes_.clear();
  EXPECT_EQ(zxcProcessChildren(ec_), 0u);
  EXPECT_EQ(zxcConnDataList(ec_), nullptr) << "the connection is released";
  EXPECT_EQ(ec_->ConnCount[0], 0u);
  EXPECT_TRUE(ChainEmpty()) << "the agent without connections is removed";
  EXPECT_EQ(ec_->AgentCount[0], 0u);
  EXPECT_EQ(zxcProcessChildren(ec_), 0u);
  EXPECT_EQ(FfstProbes(), std::vector<std::string>{"ZX005015"}) << "one report for the agent";
}

TEST_F(Supervision, AgentsToldToStopOrNeverStartedAreRemovedWithoutAReport) {
  const pid_t stopped = Process();
  Agent(stopped, zxaSTATE_STOP);
  Agent(0, zxaSTATE_DEAD);  // its program never started
  Agent(0, 0);              // its program is still being started: alive
  KillAndReap(stopped);
  processes_.clear();
  EXPECT_EQ(zxcProcessChildren(ec_), 0u);
  EXPECT_EQ(ec_->AgentCount[0], 1u);
  auto *left = At<AgentAnchor>(ec_->AgentChain[0]);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->Pid, 0);
  EXPECT_EQ(left->StateWord, 0u);
  EXPECT_EQ(left->NextBlock.Set.Valid, 0u) << "the other two are unlinked";
  EXPECT_TRUE(FfstProbes().empty());
}

TEST_F(Supervision, ADeadSlotProcessGivesAKJ5008AndEndsTheQueueManager) {
  ExpectFfst("ZX005020");
  const pid_t checkpoint = Process();
  ASSERT_EQ(zllRegisterAsyncProcess(zllCHECKPOINT_SLOT, checkpoint), 0u);
  EXPECT_EQ(zxcProcessChildren(ec_), 0u);
  KillAndReap(checkpoint);
  processes_.clear();
  EXPECT_EQ(zxcProcessChildren(ec_), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_EQ(Anchor()->Slots[zllCHECKPOINT_SLOT].Active, 0u);
  const std::string log = ReadFile(QMPath("errors/AKJERR01.LOG"));
  EXPECT_NE(log.find("AKJ5008"), std::string::npos) << log;
  EXPECT_NE(log.find(std::to_string(checkpoint)), std::string::npos) << log;
  EXPECT_EQ(zxcProcessChildren(ec_), 0u) << "told once";
}

TEST_F(Supervision, DeadFastPathApplicationsAreRemovedAndAnInconsistentCountEndsTheQueueManager) {
  ExpectFfst("ZX005022");
  ExpectFfst("ZX005023");
  auto entry = [&](pid_t pid) {
    HSHMEMB block = NULL_HSHMEMB;
    EXPECT_EQ(xcsAllocateMemBlock(ec_->SessionSet, zxaFAST_PATH_APP_SIZE, xcsMEM_ZERO_FILL, &block, nullptr), 0u);
    auto *app = At<FastPathApplication>(block);
    app->Pid = pid;
    app->Tid = 7;
    app->Next = ec_->FastPathList;
    ec_->FastPathList = block;
    ++ec_->FastPathCount;
  };
  const pid_t alive = Process(), dead = Process();
  entry(alive);
  entry(dead);
  KillAndReap(dead);
  processes_.pop_back();
  EXPECT_EQ(zxcProcessChildren(ec_), 0u);
  EXPECT_EQ(ec_->FastPathCount, 1u);
  ASSERT_NE(At<FastPathApplication>(ec_->FastPathList), nullptr);
  EXPECT_EQ(At<FastPathApplication>(ec_->FastPathList)->Pid, alive);
  // One entry more than the count says.
  const pid_t another = Process();
  entry(another);
  ec_->FastPathCount = 0;
  KillAndReap(another);
  processes_.pop_back();
  EXPECT_EQ(zxcProcessChildren(ec_), static_cast<ReturnCode>(xecSTOP));
}

TEST_F(Supervision, AgentsThatDoNotEndAreKilledAfterTheBoundedWaitButNeverAProcessThatTookTheirId) {
  WriteQmIni("   ECEndAgentWaitLen=8\n");
  CleanUp();
  ASSERT_EQ(Create(), 0u);
  const pid_t stubborn = Process(), unrelated = Process();
  Agent(stubborn);
  AgentAnchor *reused = Agent(unrelated);
  ++reused->PidStartLow;  // the id now names a later process than the agent's
  EXPECT_EQ(zxcStopAgents(ec_), 0u);
  int status = 0;
  ASSERT_TRUE(Eventually([&] { return waitpid(stubborn, &status, WNOHANG) == stubborn; }, std::chrono::seconds(10)))
      << "the agent was killed";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  processes_.erase(processes_.begin());
  EXPECT_EQ(waitpid(unrelated, &status, WNOHANG), 0) << "the process with the reused id lives";
  EXPECT_EQ(ec_->AgentCount[0], 1u) << "the agent killed last is still counted until the next pass";
}

}  // namespace
}  // namespace kjmtest
