/*
 * The supervision of the processes that depend on the controller
 * (zxcProcessChildren), the removal of a dead agent and of one connection's
 * share of an agent, the end of the kernel connections a dead agent or
 * fast-path application served, and the forced end of the agents after a
 * preemptive end (execution_controller.h).
 *
 * Records: the ConnData list (controller memory) under ConnMutex; the agent
 * chains of the ECAnchor and the AgentAnchor / AgentConnectionData blocks of
 * the session anchor set (agent_blocks.h) under AgentMutex and each anchor's
 * Mutex; the fast-path list under FastPathMutex; the child-process slots of
 * the session anchor.
 *
 * Lock order: ConnMutex, then each agent's Mutex in turn; AgentMutex, then
 * (removing a dead agent) that agent's Mutex; FastPathMutex alone. ConnMutex
 * and AgentMutex are never held together. A mutex taken over from a dead
 * owner counts as taken: what it guards is re-examined by this very pass.
 *
 * A process is taken for gone only by its identity: an agent's recorded
 * start time, a slot's recorded start time, the repository manager's pidfd;
 * a process later given the same id is never mistaken for the one recorded.
 * A controller that dies part-way leaves the blocks in the session set,
 * which goes with the queue manager.
 */
#include <signal.h>

#include <chrono>
#include <thread>

#include "auxiliary_processes.h"
#include "child_processes.h"
#include "conn_data.h"
#include "ec_resources.h"
#include "execution_controller.h"
#include "failure_reports.h"
#include "ffst.h"
#include "ipc_packets.h"
#include "lqm/kernel/dead_connections.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "platform_wrappers.h"
#include "private_storage.h"
#include "processes.h"
#include "queue_manager_status.h"
#include "shared_memory_sets.h"
#include "trace.h"
#include "tuning_limits.h"
#include "user_ipc_sets.h"

namespace {

constexpr uint32_t kComponent = 34;
constexpr uint32_t kFastPathRecords = 1024;
constexpr std::chrono::milliseconds kEndLookInterval{10};

bool is_null(const HSHMEMB &b) { return b.Set.Valid == 0; }
bool same_block(const HSHMEMB &a, const HSHMEMB &b) {
  return (is_null(a) && is_null(b)) || (a.Offset == b.Offset && a.Shmid == b.Shmid);
}

// A taken-over mutex counts as taken.
ReturnCode take(HMTX mutex) {
  const ReturnCode rc = xcsRequestMutexSem(mutex, -1);
  return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
}

void report_cs(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (!zxcIsPassThrough(rc)) zutDoFFSTOnCSError(rc, kComponent, xtrFID_INDEX(fid), probe, nullptr);
}

// Whether the process lives: by its start time when one was recorded.
bool lives(pid_t pid, uint64_t start) {
  if (pid <= 0) return false;
  return start != 0 ? xcsCheckProcessIdentity(pid, start) == 0 : xcsCheckProcess(pid) == 0;
}

DumpTripletList *agent_dumps(ECAnchor *ec, const AgentAnchor *a) {
  return xcsDumpList({{"ECAnchor", ec, zxcEC_ANCHOR_SIZE}, {"AgentAnchor", a, zxaANCHOR_SIZE}});
}

/*
 * A process that served connections has been found gone this pass, or the
 * clean-up of such a process's connections is still owed: the pass then
 * ends them (end_dead_connections).
 */
bool deathSeen = false;

void report_dead_agent(ECAnchor *ec, AgentAnchor *a, uint32_t probe) {
  deathSeen = true;
  xcsFFST(kComponent, xtrFID_INDEX(KJFN_zxcProcessChildren), probe, zrcX_AGENT_DEAD,
          xcsInserts(static_cast<uint32_t>(a->Pid)), agent_dumps(ec, a), 0, 0);
}

// AKJ5008 and its report, for a process the queue manager depends on.
void report_missing(ECAnchor *ec, uint32_t probe, pid_t pid) {
  xcsFFST(kComponent, xtrFID_INDEX(KJFN_zxcProcessChildren), probe, zrcX_PROCESS_MISSING,
          xcsInserts(static_cast<uint32_t>(pid)), xcsDumpList({{"ECAnchor", ec, zxcEC_ANCHOR_SIZE}}), 0, 0);
  const MessageInserts inserts = xcsInserts(static_cast<uint32_t>(pid));
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, zrcX_PROCESS_MISSING, inserts, xcsDEST_STDERR);
  xcsDisplayMessageForSubpool(zxcECContext(ec).Subpool, zrcX_PROCESS_MISSING, inserts, xcsDEST_ERRLOG_10);
}

// The start times of the fast-path applications, as the passes first saw
// them alive: their entries carry none, and a kill must reach only them.
struct FastPathRecord {
  HSHMEMB Block;
  pid_t Pid;
  uint64_t Start;
};
FastPathRecord fastPathRecords[kFastPathRecords];

uint64_t fast_path_start(const HSHMEMB &block, pid_t pid, bool record) {
  FastPathRecord *free = nullptr;
  for (FastPathRecord &r : fastPathRecords) {
    if (r.Pid == pid && same_block(r.Block, block)) return r.Start;
    if (r.Pid == 0 && free == nullptr) free = &r;
  }
  uint64_t start = 0;
  if (record && free != nullptr && xcsQueryProcessStartTime(pid, &start) == 0) *free = {block, pid, start};
  return start;
}

void forget_fast_path(const HSHMEMB &block) {
  for (FastPathRecord &r : fastPathRecords)
    if (r.Pid != 0 && same_block(r.Block, block)) r = FastPathRecord{};
}

// Step 2 of the pass: the connections. 0, or the code that ended it.
ReturnCode check_connections(ECAnchor *ec) {
  ReturnCode rc = take(ec->ConnMutex);
  if (rc != 0) return rc;
  ConnData *previous = nullptr;
  for (ConnData *cd = zxcConnDataList(ec); cd != nullptr;) {
    ConnData *next = cd->Next;
    bool remove = false;
    if ((cd->Flags & zxcCD_ANSWERED) == 0) {
      previous = cd;
      cd = next;
      continue;
    }
    if (is_null(cd->ConnBlock)) {
      remove = true;
    } else {
      void *ap = nullptr;
      if (xcsHSHMEMBtoPTRFn(&cd->AnchorBlock, &ap) != 0) break;
      auto *anchor = static_cast<AgentAnchor *>(ap);
      auto *acd = zxcAddressOf<AgentConnectionData>(cd->ConnBlock);
      if (anchor == nullptr || acd == nullptr) {
        previous = cd;
        cd = next;
        continue;
      }
      if ((rc = take(anchor->Mutex)) != 0) {
        xcsFFST(kComponent, xtrFID_INDEX(KJFN_zxcProcessChildren), 14, xecF_E_UNEXPECTED_RC, xcsInserts(rc),
                xcsDumpList({{"ECAnchor", ec, zxcEC_ANCHOR_SIZE},
                             {"ConnData", cd, sizeof *cd},
                             {"ACD", acd, zxaCONN_DATA_SIZE},
                             {"AgentAnchor", anchor, zxaANCHOR_SIZE}}),
                0, 0);
        xcsReleaseMutexSem(ec->ConnMutex);
        return rc;
      }
      xtrPARMS(KJFN_zxcProcessChildren, 0, "ProcessChild( %ld)", static_cast<long>(anchor->Pid));
      const bool agentGone = !lives(cd->AgentPid, cd->AgentPid == anchor->Pid ? zxaPidStart(anchor) : 0);
      if (agentGone) {
        if ((anchor->StateWord & (zxaSTATE_DEAD | zxaSTATE_STOP)) == 0) report_dead_agent(ec, anchor, 15);
        anchor->StateWord |= zxaSTATE_DEAD;
      }
      if ((cd->Flags & zxcCD_ENDED) == 0 &&
          ((acd->State & zxaACD_FINISHED_WITHOUT_END) != 0 || (anchor->StateWord & zxaSTATE_DEAD) != 0)) {
        // An application that lives and still holds its links keeps its entry:
        // it may be inside a call on them, and deleting them under it would leave
        // it waiting on freed semaphores. The controller made those links but
        // counts on none of them, so every count left is another process's.
        const bool inUse = lives(cd->ApplPid, 0) && zcpCheckIPCActive(cd->ConnectIpc, 0) != 0;
        if (!inUse) cd->Flags |= zxcCD_ENDED;
      }
      if ((cd->Flags & zxcCD_ENDED) != 0 && ((acd->State & zxaACD_THREAD_FINISHED) != 0 || agentGone)) {
        zxcDeleteAgentConnData(ec, anchor, acd);
        remove = true;
      }
      if (ReturnCode released = xcsReleaseMutexSem(anchor->Mutex); released != 0) {
        report_cs(KJFN_zxcProcessChildren, 16, released);
        xcsReleaseMutexSem(ec->ConnMutex);
        return released;
      }
    }
    if (remove) {
      if (cd->Class < zxcAGENT_CLASSES && ec->ConnCount[cd->Class] > 0) --ec->ConnCount[cd->Class];
      if (previous == nullptr)
        zxcSetConnDataList(ec, next);
      else
        previous->Next = next;
      xcsFreeMem(kComponent, cd);
    } else {
      previous = cd;
    }
    cd = next;
  }
  xcsReleaseMutexSem(ec->ConnMutex);
  return 0;
}

// Step 3: the agents of each class. The result of the removals.
ReturnCode check_agents(ECAnchor *ec) {
  ReturnCode rc = take(ec->AgentMutex);
  if (rc != 0) {
    report_cs(KJFN_zxcProcessChildren, 17, rc);
    return rc;
  }
  ReturnCode result = 0;
  for (uint32_t c = 0; c < zxcAGENT_CLASSES && !xcsIsStopCode(result); ++c) {
    uint32_t live = 0;
    for (HSHMEMB block = ec->AgentChain[c]; !is_null(block);) {
      auto *a = zxcAddressOf<AgentAnchor>(block);
      if (a == nullptr) break;
      block = a->NextBlock;
      // An agent without a process id is still being started.
      const bool alive = (a->Pid == 0 && (a->StateWord & zxaSTATE_DEAD) == 0) || zxcAgentLives(a);
      if (alive) {
        ++live;
      } else {
        if ((a->StateWord & (zxaSTATE_DEAD | zxaSTATE_STOP)) == 0) report_dead_agent(ec, a, 18);
        a->StateWord |= zxaSTATE_DEAD;
      }
      xtrPARMS(KJFN_zxcProcessChildren, 0, "Checking Agent Anchor 0x%x 0x%x", a->ConnList.Offset, a->StateWord);
      if (is_null(a->ConnList) && (a->StateWord & zxaSTATE_DEAD) != 0 && !alive) {
        result = zxcCleanUpAgent(ec, a);
        if (xcsIsStopCode(result)) break;
      }
    }
    xtrPARMS(KJFN_zxcProcessChildren, 0, "AgentClass[%u] StartAgentCount(%ld)", c, static_cast<long>(live));
    ec->AgentCount[c] = live;
  }
  if (ReturnCode released = xcsReleaseMutexSem(ec->AgentMutex); released != 0) {
    report_cs(KJFN_zxcProcessChildren, 19, released);
    return released;
  }
  return result;
}

// Step 4: the slot processes. 0x40406110 when one has died.
ReturnCode check_slots(ECAnchor *ec) {
  SessionAnchor *a = zxcSessionAnchorOf(ec);
  ReturnCode rc = 0;
  for (uint32_t i = 0; i < zllASYNC_SLOTS; ++i) {
    AsyncProcessSlot &slot = a->Slots[i];
    if (slot.Active != 1) continue;
    const uint64_t start = (static_cast<uint64_t>(a->SlotStarts[i].High) << 32) | a->SlotStarts[i].Low;
    if (lives(slot.Pid, start)) continue;
    report_missing(ec, 20, slot.Pid);
    slot.Active = 0;
    rc = xecSTOP_ALL;
  }
  return rc;
}

// Step 5: the fast-path applications.
ReturnCode check_fast_path(ECAnchor *ec) {
  ReturnCode rc = take(ec->FastPathMutex);
  if (rc != 0) {
    report_cs(KJFN_zxcProcessChildren, 21, rc);
    return xecSTOP;
  }
  HSHMEMB *link = &ec->FastPathList;
  while (!is_null(*link)) {
    const HSHMEMB block = *link;
    auto *app = zxcAddressOf<FastPathApplication>(block);
    if (app == nullptr) break;
    const uint64_t start = fast_path_start(block, app->Pid, true);
    if (lives(app->Pid, start)) {
      link = &app->Next;
      continue;
    }
    DumpTripletList *dumps = xcsDumpList({{"ECAnchor", ec, zxcEC_ANCHOR_SIZE}, {"zxcFASTPATHAPP", app, zxaFAST_PATH_APP_SIZE}});
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_zxcProcessChildren), 22, lrcW_S_FAST_PATH_APP_DEAD,
            xcsInserts(static_cast<uint32_t>(app->Pid), app->Tid), dumps, 0, 0);
    *link = app->Next;
    forget_fast_path(block);
    deathSeen = true;
    if (ec->FastPathCount == 0) {
      xcsFFST(kComponent, xtrFID_INDEX(KJFN_zxcProcessChildren), 23, xecSTOP,
              xcsInserts(static_cast<uint32_t>(app->Pid), app->Tid),
              xcsDumpList({{"ECAnchor", ec, zxcEC_ANCHOR_SIZE}, {"zxcFASTPATHAPP", app, zxaFAST_PATH_APP_SIZE}}), 0,
              0);
      rc = xecSTOP;
      break;
    }
    --ec->FastPathCount;
    xcsFreeMemBlock(ec->SessionSet, block);
  }
  if (ReturnCode released = xcsReleaseMutexSem(ec->FastPathMutex); released != 0) {
    report_cs(KJFN_zxcProcessChildren, 24, released);
    rc = xecSTOP;
  }
  return rc;
}

// Step 6: a repository manager found gone is told of once; it is not restarted.
void check_repository(ECAnchor *ec) {
  if ((ec->ResourceFlags & zxcRES_REPOSITORY) == 0 || (ec->ResourceFlags & zxcRES_REPOSITORY_STOPPING) != 0) return;
  const ReturnCode finished = zxcRepositoryFinished(ec);
  xtrPARMS(KJFN_zxcProcessChildren, 0, "CheckRepositoryPID( %ld) = %ld", static_cast<long>(ec->RepositoryPid),
           static_cast<long>(finished));
  if (finished == 0) return;
  ec->ResourceFlags |= zxcRES_REPOSITORY_STOPPING;
  report_missing(ec, 25, ec->RepositoryPid);
}

/*
 * Step 7: the kernel connections of the processes found gone. A killed agent
 * or fast-path application ends none of the connections it served: their
 * units of work, open handles and waiters would stay until a restart. They
 * are ended here, as the disconnect of each would have ended them (backed
 * out, prepared units kept in doubt), in this process and with its context,
 * with none of the controller's mutexes held. Only while the kernel runs and
 * the queue manager is not ending preemptively; a clean-up that fails is
 * tried again at the next pass.
 */
void end_dead_connections(ECAnchor *ec) {
  if (!deathSeen || (ec->ResourceFlags & zxcRES_KERNEL) == 0) return;
  uint32_t status = 0;
  if (zapInquireStatus(&status) != 0 ||
      (status != zapSTATUS_STARTING && status != zapSTATUS_RUNNING && status != zapSTATUS_ENDING_CONTROLLED &&
       status != zapSTATUS_ENDING_IMMEDIATELY))
    return;
  DapContext context = zxcECContext(ec);
  uint32_t ended = 0;
  const ReturnCode rc = kpiEndDeadConnections(&context, &ended);
  zxcSetECContext(ec, context);
  xtrPARMS(KJFN_zxcProcessChildren, 0, "Connections of dead processes ended(%lu) rc(0x%x)", static_cast<unsigned long>(ended),
           rc);
  deathSeen = rc != 0;
}

}  // namespace

bool zxcAgentLives(const AgentAnchor *a) noexcept { return lives(a->Pid, zxaPidStart(a)); }

extern "C" ReturnCode zxcProcessChildren(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcProcessChildren);
  zxciReapOneChild();
  ReturnCode rc = check_connections(ec);
  if (rc == 0) rc = check_agents(ec);
  bool slotsAlive = true;
  if (!xcsIsStopCode(rc)) {
    if (ReturnCode slots = check_slots(ec); slots != 0) {
      rc = slots;
      slotsAlive = false;
    }
  }
  if (!xcsIsStopCode(rc)) {
    if (ReturnCode fast = check_fast_path(ec); fast != 0) rc = fast;
  }
  if (slotsAlive) check_repository(ec);
  if (!xcsIsStopCode(rc)) end_dead_connections(ec);
  xcsCheckExtendMemory(ec->IPCSubpool);
  xtrFNC_EXIT(KJFN_zxcProcessChildren, rc);
  return rc;
}

extern "C" ReturnCode zxcCleanUpAgent(ECAnchor *ec, AgentAnchor *anchor) noexcept {
  xtrFNC_ENTRY(KJFN_zxcCleanupAgent);
  ReturnCode rc = 0;
  const uint32_t c = anchor->Class < zxcAGENT_CLASSES ? anchor->Class : 0;
  AgentAnchor *previous = nullptr;
  bool found = false;
  for (HSHMEMB block = ec->AgentChain[c]; !is_null(block);) {
    auto *a = zxcAddressOf<AgentAnchor>(block);
    if (a == nullptr) break;
    if (a == anchor) {
      found = true;
      break;
    }
    previous = a;
    block = a->NextBlock;
  }
  if (found && is_null(anchor->ConnList) && (anchor->StateWord & zxaSTATE_DEAD) != 0 && !zxcAgentLives(anchor)) {
    if (previous == nullptr) {
      ec->AgentChainSet[c] = anchor->NextSet;
      ec->AgentChain[c] = anchor->NextBlock;
    } else {
      previous->NextSet = anchor->NextSet;
      previous->NextBlock = anchor->NextBlock;
    }
    xtrPARMS(KJFN_zxcCleanupAgent, 0, "AgentPid(%ld)", static_cast<long>(anchor->Pid));
    xtr_data_detail(kComponent, xtrFID_INDEX(KJFN_zxcCleanupAgent), 2, anchor, zxaANCHOR_SIZE);
    if ((rc = take(anchor->Mutex)) != 0) {
      xcsFFST(kComponent, xtrFID_INDEX(KJFN_zxcCleanupAgent), 26, rc, xcsInserts(), agent_dumps(ec, anchor), 0, 0);
    } else {
      anchor->StateWord |= zxaSTATE_REMOVING;
      uint32_t waiting = 0;
      zcpShutdownIPC(anchor->AgentIpc, &waiting);
      zcpDeleteIPC(anchor->AgentIpc, 0);
      // The anchor is off its chain: its user's set goes when no other agent's lies in it.
      zxcForgetUnusedUserIpcSet(ec, anchor->AgentIpc);
      // The dead agent held its ProcessAnchor's mutex for as long as it lived. Any
      // process that makes its own anchor frees dead processes' anchors too, at this
      // very moment perhaps: the anchor is claimed as they claim one, and freed only
      // by whichever claim wins.
      if ((anchor->ResourceWord & zxaRESOURCE_PROCESS_ANCHOR) != 0)
        (void)zutReclaimProcessAnchorOf(anchor->ProcessAnchorSet, anchor->ProcessAnchorBlock, anchor->Pid);
      anchor->ResourceWord &= ~zxaRESOURCE_PROCESS_ANCHOR;
      xcsReleaseMutexSem(anchor->Mutex);
      const HSHMEMS set = anchor->OwnSet;
      const HSHMEMB own = anchor->OwnBlock;
      xcsFreeMemBlock(set, own);
      if (ec->AgentCount[c] > 0) --ec->AgentCount[c];
    }
  }
  xtrFNC_EXIT(KJFN_zxcCleanupAgent, rc);
  return rc;
}

extern "C" ReturnCode zxcDeleteAgentConnData(ECAnchor *ec, AgentAnchor *anchor, AgentConnectionData *acd) noexcept {
  (void)ec;
  xtrFNC_ENTRY(KJFN_zxcDeleteAgentConnData);
  ReturnCode rc = 0;
  xtrPARMS(KJFN_zxcDeleteAgentConnData, 0, "Agent(%ld.%ld) Application(%ld.%ld)", static_cast<long>(anchor->Pid),
           static_cast<long>(acd->ThreadId), static_cast<long>(acd->ApplPid), static_cast<long>(acd->ApplTid));
  // Unlinked from the agent's list first: the block is gone for everyone after this.
  AgentConnectionData *previous = nullptr;
  for (HSHMEMB block = anchor->ConnList; !is_null(block);) {
    auto *d = zxcAddressOf<AgentConnectionData>(block);
    if (d == nullptr) break;
    if (same_block(block, acd->OwnBlock)) {
      if (previous == nullptr)
        anchor->ConnList = acd->Next;
      else
        previous->Next = acd->Next;
      break;
    }
    previous = d;
    block = d->Next;
  }
  if (anchor->Threaded != 0) {
    uint32_t waiting = 0;
    const ReturnCode steps[] = {zcpShutdownIPC(acd->ConnectIpc, &waiting), zcpDeleteClientLink(acd->AgentLink),
                                zcpDeleteIPC(acd->ConnectIpc, 0)};
    for (ReturnCode step : steps)
      if (xcsIsStopCode(step) && rc == 0) rc = step;
  }
  if (rc == 0) {
    if (const ReturnCode own = zcpDeleteClientLink(acd->OwnLink); xcsIsStopCode(own)) rc = own;
  }
  if (rc == 0) rc = xcsFreeMemBlock(anchor->OwnSet, acd->OwnBlock);
  xtrFNC_EXIT(KJFN_zxcDeleteAgentConnData, rc);
  return rc;
}

extern "C" void zxcWakeAgents(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcWakeAgents);
  if (take(ec->AgentMutex) == 0) {
    for (uint32_t c = 0; c < zxcAGENT_CLASSES; ++c)
      for (HSHMEMB block = ec->AgentChain[c]; !is_null(block);) {
        auto *a = zxcAddressOf<AgentAnchor>(block);
        if (a == nullptr) break;
        block = a->NextBlock;
        // A main link not made yet belongs to an agent still starting, which reads the status itself.
        if ((a->StateWord & zxaSTATE_DEAD) == 0 && !is_null(a->MainLink)) (void)zcpCancelReceive(a->MainLink);
      }
    xcsReleaseMutexSem(ec->AgentMutex);
  }
  xtrFNC_EXIT(KJFN_zxcWakeAgents, 0);
}

extern "C" void zxcForgetConnData(ECAnchor *ec) noexcept {
  if (take(ec->ConnMutex) == 0) {
    // The entries are the controller's own memory; nothing else refers to them.
    for (ConnData *cd = zxcConnDataList(ec); cd != nullptr;) {
      ConnData *next = cd->Next;
      xcsFreeMem(kComponent, cd);
      cd = next;
    }
    zxcSetConnDataList(ec, nullptr);
    xcsReleaseMutexSem(ec->ConnMutex);
  }
}

extern "C" ReturnCode zxcStopAgents(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcStopAgents);
  zxcForgetConnData(ec);
  // No connect can run meanwhile: the chains are walked without AgentMutex.
  auto each_agent = [&](auto &&act) {
    for (uint32_t c = 0; c < zxcAGENT_CLASSES; ++c)
      for (HSHMEMB block = ec->AgentChain[c]; !is_null(block);) {
        auto *a = zxcAddressOf<AgentAnchor>(block);
        if (a == nullptr) break;
        block = a->NextBlock;
        act(a);
      }
  };
  each_agent([&](AgentAnchor *a) {
    a->StateWord |= zxaSTATE_STOP;
    a->ConnList = NULL_HSHMEMB;
    xtrPARMS(KJFN_zxcStopAgents, 0, "Stopping Agent Anchor %p", static_cast<void *>(a));
    xtr_data_detail(kComponent, xtrFID_INDEX(KJFN_zxcStopAgents), 2, a, zxaANCHOR_SIZE);
  });
  // Woken, each agent sees the stop now, not at its next heartbeat.
  each_agent([&](AgentAnchor *a) {
    if (!is_null(a->MainLink)) (void)zcpCancelReceive(a->MainLink);
  });
  // The agents are waited for as long as the tuning's turns allow, but looked at
  // every few milliseconds: the end follows the last agent's exit, not a turn's end.
  const TuningParameters *t = &zxcSessionAnchorOf(ec)->Tuning;
  const int32_t pause = zxcTuningValue(t, zutTUNING_EC_END_PAUSE_LEN);
  const int32_t turns = zxcTuningValue(t, zutTUNING_EC_END_AGENT_WAIT_LEN);
  auto busy = [&] { return ec->AgentCount[0] + ec->AgentCount[1] + ec->AgentCount[2] + ec->FastPathCount != 0; };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(int64_t{pause} * (turns + 1));
  zxcProcessChildren(ec);
  while (busy() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kEndLookInterval);
    zxcProcessChildren(ec);
  }
  each_agent([&](AgentAnchor *a) {
    if (!zxcAgentLives(a)) return;
    xtrPARMS(KJFN_zxcStopAgents, 0, "Killing Agent Anchor %p with PID %d", static_cast<void *>(a),
             static_cast<int>(a->Pid));
    xtr_data_detail(kComponent, xtrFID_INDEX(KJFN_zxcStopAgents), 2, a, zxaANCHOR_SIZE);
    // Only the very process recorded: one given its id since is left alone.
    if (zxaPidStart(a) != 0) xcsKillProcessChecked(a->Pid, zxaPidStart(a), SIGKILL);
  });
  if (ReturnCode taken = take(ec->FastPathMutex); taken != 0) {
    report_cs(KJFN_zxcStopAgents, 27, taken);
  } else {
    for (HSHMEMB block = ec->FastPathList; !is_null(block);) {
      auto *app = zxcAddressOf<FastPathApplication>(block);
      if (app == nullptr) break;
      xtrPARMS(KJFN_zxcStopAgents, 0, "Killing FastPath app (%lu.%lu)\n", static_cast<unsigned long>(app->Pid),
               static_cast<unsigned long>(app->Tid));
      if (const uint64_t start = fast_path_start(block, app->Pid, false); start != 0)
        xcsKillProcessChecked(app->Pid, start, SIGKILL);
      block = app->Next;
    }
    if (ReturnCode released = xcsReleaseMutexSem(ec->FastPathMutex); released != 0)
      report_cs(KJFN_zxcStopAgents, 28, released);
  }
  zxcKillWLMServer(ec);
  zxcKillRepository(ec);
  xtrFNC_EXIT(KJFN_zxcStopAgents, 0);
  return 0;
}
