/*
 * zxcCreateECResources, zxcCreateLQMAnchors and zxcCleanUp (ec_resources.h).
 *
 * Records: the session anchor set "zutSESSANC" of the main subpool with the
 * SessionAnchor and in it the ECAnchor; three 2-byte blocks of that set whose
 * own mutexes are ConnMutex, AgentMutex and FastPathMutex; the controller's
 * ProcessAnchor; the IPC subpool "<directory>/@ipcc" with the IPC sets
 * "IPCCSet" and "IPCCPSet" and the controller's server link ECLink; PLUGSET
 * (installable_services.cpp). ResourceFlags records each as it is made.
 *
 * Locks: the session anchor's status mutex is held from the set's creation
 * until the ECAnchor has its first fields and its three mutexes, so that a
 * process that looks meanwhile (the start command polls the status) finds a
 * complete anchor. Nothing else is locked: the resources are made before any
 * other process of the queue manager exists and removed after they have gone
 * (the clean-up waits, bounded, for "IPCCPSet" to go idle).
 *
 * A controller that dies half-way leaves what it made in its two subpools,
 * which the common services remove with the subpools. A failure part-way
 * leaves what was made for zxcCleanUp, guided by ResourceFlags.
 */
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "auxiliary_processes.h"
#include "child_processes.h"
#include "common_services.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "ec_resources.h"
#include "ec_signals.h"
#include "execution_controller.h"
#include "failure_reports.h"
#include "installable_services.h"
#include "ipc_sets.h"
#include "mutex_semaphores.h"
#include "platform_wrappers.h"
#include "private_storage.h"
#include "processes.h"
#include "session_anchors.h"
#include "shared_memory_sets.h"
#include "shared_subpools.h"
#include "signals.h"
#include "threads.h"
#include "trace.h"
#include "tuning_limits.h"
#include "user_ipc_sets.h"

namespace {

constexpr std::chrono::milliseconds kEndLookInterval{10};

// Waits while busy says so, at most the given seconds, looking every few milliseconds.
template <typename Busy>
void wait_while(int32_t seconds, Busy &&busy) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kEndLookInterval);
}

// Whether a live process other than this one is registered with the subpool.
bool others_in(SubpoolHandle subpool) {
  uint32_t self = 0;
  uint16_t length = sizeof self;
  SubpoolProcessList *list = nullptr;
  if (xcsQueryValueForSubpool(subpool, xcsQV_PROCESS_ID, &self, &length) != 0 ||
      xcsGetProcessListForSubpool(subpool, &list) != 0)
    list = nullptr;
  bool others = false;
  while (list != nullptr) {
    SubpoolProcessList *next = list->Next;
    others = others || list->Pid != self;
    xcsFreeMem(24, list);
    list = next;
  }
  return others;
}

constexpr uint32_t kQMIniMode = 1;  // the execution controller's reading of qm.ini
constexpr uint16_t kCreateSubpool = 16;
constexpr uint16_t kIpcSubpoolAttributes = 0x4108;
constexpr const char *kIpcSubpoolSuffix = "/@ipcc";
constexpr uint32_t kIpcSemaphores = 1;
constexpr uint32_t kIpcSetOptions = zcpIPC_PREBUILT_LINK;  // a fixed size: the sets do not grow
// The controller's sets carry only short requests and replies, whatever the
// agents' tuned packet sizes are.
constexpr uint32_t kIpcPacketSize = 8192;
constexpr uint32_t kMutexBlockSize = 2;

struct MutexBlock {
  HMTX ECAnchor::*mutex;
  HSHMEMB ECAnchor::*block;
  uint32_t flag;
};
// Made in this order; freed at the end of the clean-up.
constexpr MutexBlock kMutexBlocks[] = {
    {&ECAnchor::ConnMutex, &ECAnchor::ConnMutexBlock, zxcRES_CONN_MUTEX},
    {&ECAnchor::AgentMutex, &ECAnchor::AgentMutexBlock, zxcRES_AGENT_MUTEX},
    {&ECAnchor::FastPathMutex, &ECAnchor::FastPathMutexBlock, zxcRES_FAST_PATH_MUTEX},
};

SessionAnchor *anchor_of(ECAnchor *ec) {
  return reinterpret_cast<SessionAnchor *>(reinterpret_cast<char *>(ec) - offsetof(SessionAnchor, EC));
}

void copy_name(char *to, size_t size, const char *from) {
  std::memset(to, 0, size);
  if (from != nullptr) std::memcpy(to, from, strnlen(from, size));
}

// Whether the process recorded with its start time still lives.
bool lives(int32_t pid, uint32_t startLow, uint32_t startHigh) {
  const uint64_t start = (static_cast<uint64_t>(startHigh) << 32) | startLow;
  if (pid <= 0) return false;
  return start != 0 ? xcsCheckProcessIdentity(pid, start) == 0 : xcsCheckProcess(pid) == 0;
}

/*
 * The IPC subpool of a controller that was killed stays for as long as any
 * application that was connected still runs. When the controller that made
 * it ("IPCCPSet" names it, or the subpool's own creator when the set was
 * never made) has gone, the new controller destroys it and takes its place:
 * the applications still attached find their connections broken (2009).
 * true when it was destroyed; false when it belongs to a controller that
 * still runs, or cannot be looked at.
 */
bool replace_stale_ipc_subpool(const char *ipcName, const char *prefix) {
  SubpoolHandle old = xcsIC_NULL_SUBPOOL;
  if (xcsInitialize(xcsINIT_CONNECT, kIpcSubpoolAttributes, ipcName, prefix, &old) != 0) return false;
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB header = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  bool stale = false;
  const ReturnCode connected = xcsConnectSharedMem(old, "IPCCPSet", 0, &set, &header, &mutex);
  if (connected == 0 || connected == xecS_W_ALREADY_CONNECTED) {
    void *address = nullptr;
    const auto *h = xcsHSHMEMBtoPTRFn(&header, &address) == 0 ? static_cast<const IpcSetHeader *>(address) : nullptr;
    stale = h != nullptr && !lives(h->CreatorPid, h->CreatorStartLow, h->CreatorStartHigh);
    if (connected == 0) xcsDisconnectSharedMem(set);
  } else {
    SubpoolControlBlock *block = nullptr;
    SubpoolIdentity identity{};
    stale = xihHANDLEtoSUBPOOLFn(old, &block) == 0 && xcsQuerySubpoolIdentity(block, &identity) == 0 &&
            !lives(identity.Creator, 0, 0);
  }
  xtrPARMS(KJFN_zxcCreateECResources, 0, "IPC subpool %s of an earlier controller: %s", ipcName,
           stale ? "its controller has gone, it is replaced" : "kept");
  (void)xcsTerminate(old, stale ? xcsTERM_DESTROY : xcsTERM_DISCONNECT);
  return stale;
}

// Each step returns its code at once; what it made is in ResourceFlags.
ReturnCode create_resources(SubpoolHandle mainSubpool, const char *qmName, const char *prefix, const char *dirName,
                            ECAnchor *ec) {
  SessionAnchor *a = anchor_of(ec);
  ReturnCode rc = zutReadQMIniFile(kQMIniMode, mainSubpool, qmName, &ec->StartChannelInitiator);
  if (rc != 0) return rc;
  (void)zxcApplyTuningLimits(&a->Tuning);
  const TuningParameters &t = a->Tuning;

  HSHMEMS processSet = NULL_HSHMEMS;
  if ((rc = zutCreateProcessAnchor(mainSubpool, &processSet)) != 0) return rc;
  ec->ProcessAnchorSet = processSet;
  ec->ProcessAnchorBlock = labpProcessAnchor->Self;
  ec->ResourceFlags |= zxcRES_PROCESS_ANCHOR;

  if (ThreadControlBlock *thread = xihQueryThreadEntry(); thread != nullptr)
    copy_name(thread->QMName, sizeof thread->QMName, qmName);

  char ipcName[zutQM_NAME_LENGTH + 8];
  std::snprintf(ipcName, sizeof ipcName, "%s%s", dirName, kIpcSubpoolSuffix);
  SubpoolHandle ipc = xcsIC_NULL_SUBPOOL;
  rc = xcsInitialize(kCreateSubpool, kIpcSubpoolAttributes, ipcName, prefix, &ipc);
  if (rc == xecI_S_FAIL && replace_stale_ipc_subpool(ipcName, prefix))
    rc = xcsInitialize(kCreateSubpool, kIpcSubpoolAttributes, ipcName, prefix, &ipc);
  if (rc == xecI_I_ALREADY_INIT) rc = 0;
  if (rc != 0) return rc;
  ec->IPCSubpool = ipc;
  ec->ResourceFlags |= zxcRES_IPC_SUBPOOL;

  // The anchor's creation made the context of the controller's own calls (the
  // main subpool, no thread anchor, the options 7); the IPC subpool comes last.
  DapContext context = zxcECContext(ec);
  context.Subpool2 = ipc;
  zxcSetECContext(ec, context);
  std::memcpy(labpProcessAnchor->Context, &context, sizeof context);

  const int32_t applHeartBeat = static_cast<int32_t>(t.Word[zutTUNING_APPL_HEARTBEAT_LEN]);
  // IPCCSet carries the requests and messages of the queue manager's own user:
  // its segments are that user's and the product group's only. IPCCPSet is
  // every local application's way in and carries no message.
  rc = zcpCreateIPC(ipc, "IPCCSet", zcpNULL_IPC_HANDLE, kIpcSemaphores, &ec->IpccSet,
                    t.Word[zutTUNING_IPCC_EC_SET_SIZE], kIpcSetOptions | zcpIPC_KEPT, 0, kIpcPacketSize,
                    kIpcPacketSize, applHeartBeat);
  if (rc != 0) return rc;
  ec->ResourceFlags |= zxcRES_IPCC_SET;
  if ((rc = xcsGiveSharedMemSet(ec->IpccSet.Set, static_cast<uint32_t>(geteuid()))) != 0) return rc;
  rc = zcpCreateIPC(ipc, "IPCCPSet", zcpNULL_IPC_HANDLE, kIpcSemaphores, &ec->IpccPrimarySet,
                    t.Word[zutTUNING_IPCC_EC_PRIM_SET_SIZE], kIpcSetOptions, 0, kIpcPacketSize, kIpcPacketSize,
                    applHeartBeat);
  if (rc != 0) return rc;
  ec->ResourceFlags |= zxcRES_IPCC_PRIMARY_SET;

  rc = zcpConnectLink(ipc, nullptr, 1, ec->IpccPrimarySet, zcpLINK_SERVER,
                      static_cast<int32_t>(t.Word[zutTUNING_EC_HEARTBEAT_LEN]), &ec->ECLink);
  if (rc != 0) return rc;
  ec->ResourceFlags |= zxcRES_EC_LINK;

  if ((rc = zxcStartAllPlugServices(ipc, prefix, qmName)) != 0) return rc;
  ec->ResourceFlags |= zxcRES_SERVICES;
  ec->DeferredStopMode = zxcSTOP_NONE;
  return 0;
}

// Runs the removal of one resource when its bit is set, and clears the bit.
template <typename Step>
void remove_if_made(ECAnchor *ec, uint32_t flag, Step step) {
  if ((ec->ResourceFlags & flag) != 0) {
    (void)step();
    ec->ResourceFlags &= ~flag;
  }
}

}  // namespace

extern "C" ReturnCode zxcCreateLQMAnchors(SubpoolHandle mainSubpool, const char *qmName, const char *prefix,
                                          const char *dirName, const char *defaultQMName, ECAnchor **out) noexcept {
  xtrFNC_ENTRY(KJFN_zxcCreateLQMAnchors);
  labpSessionAnchor = nullptr;
  labpProcessAnchor = nullptr;
  if (out != nullptr) *out = nullptr;
  SessionAnchor *a = nullptr;
  HMTX setMutex = NULL_HMTX;
  ReturnCode rc = zslBuildSessionAnchor(mainSubpool, prefix, qmName, dirName, zapSTATUS_STARTING,
                                        zslCONTROLLER_ANCHOR_SIZE, zslCONTROLLER_ANCHOR_OPTIONS, &a, &setMutex);
  if (a != nullptr) {
    // The anchor's creation zeroed the ECAnchor and gave it its first fields.
    ECAnchor *ec = &a->EC;
    copy_name(ec->DefaultQMName, sizeof ec->DefaultQMName, defaultQMName);
    for (const MutexBlock &m : kMutexBlocks) {
      if (rc != 0) break;
      HSHMEMB block = NULL_HSHMEMB;
      HMTX mutex = NULL_HMTX;
      rc = xcsAllocateMemBlock(ec->SessionSet, kMutexBlockSize, xcsMEM_BLOCK_MUTEX, &block, &mutex);
      if (rc == 0) {
        ec->*m.block = block;
        ec->*m.mutex = mutex;
        ec->ResourceFlags |= m.flag;
      }
    }
    if (out != nullptr) *out = ec;
    if (ReturnCode mrc = xcsReleaseMutexSem(setMutex); mrc != 0) {
      if (!zxcIsPassThrough(mrc)) zutDoFFSTOnCSError(mrc, 34, xtrFID_INDEX(KJFN_zxcCreateLQMAnchors), 13, nullptr);
      if (rc == 0) rc = mrc;
    }
  }
  xtrFNC_EXIT(KJFN_zxcCreateLQMAnchors, rc);
  return rc;
}

extern "C" ReturnCode zxcCreateECResources(SubpoolHandle mainSubpool, const char *qmName, const char *prefix,
                                           const char *dirName, const char *defaultQMName, ECAnchor **out) noexcept {
  xtrFNC_ENTRY(KJFN_zxcCreateECResources);
  ECAnchor *ec = nullptr;
  ReturnCode rc = zxcCreateLQMAnchors(mainSubpool, qmName, prefix, dirName, defaultQMName, &ec);
  if (out != nullptr) *out = ec;
  if (rc == 0) rc = create_resources(mainSubpool, qmName, prefix, dirName, ec);
  if (ec != nullptr) xtrPARMS(KJFN_zxcCreateECResources, 0, "ResourceFlags 0x%x", ec->ResourceFlags);
  xtrFNC_EXIT(KJFN_zxcCreateECResources, rc);
  return rc;
}

extern "C" ReturnCode zxcCleanUp(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcCleanUp);
  if (ec != nullptr) {
    SessionAnchor *a = anchor_of(ec);
    xtrPARMS(KJFN_zxcCleanUp, 0, "ResourceFlags 0x%x", ec->ResourceFlags);
    // Tells the processes still attached that the controller is going.
    if ((ec->ResourceFlags & zxcRES_EC_LINK) != 0) {
      uint32_t waiting = 0;
      (void)zcpShutdownIPC(ec->IpccPrimarySet, &waiting);
    }
    // The slot processes (the checkpoint process first) are the controller's own
    // children. Only the very process recorded is killed, never a later one
    // that was given its id.
    for (uint32_t i = 0; i < zllASYNC_SLOTS; ++i) {
      if (a->Slots[i].Active != 1) continue;
      const uint64_t start = (static_cast<uint64_t>(a->SlotStarts[i].High) << 32) | a->SlotStarts[i].Low;
      (void)xcsKillProcessChecked(a->Slots[i].Pid, start, SIGKILL);
    }
    // The controller's own link does not count as a process still attached.
    if ((ec->ResourceFlags & zxcRES_IPCC_PRIMARY_SET) != 0) {
      const int32_t wait = zxcTuningValue(&a->Tuning, zutTUNING_EC_END_IPCC_WAIT_LEN);
      const uint32_t own = (ec->ResourceFlags & zxcRES_EC_LINK) != 0 ? 1 : 0;
      wait_while(wait, [&] { return zcpCheckIPCActive(ec->IpccPrimarySet, own) != 0; });
    }
    remove_if_made(ec, zxcRES_SERVICES, [&] { return zxcStopAllPlugServices(ec->IPCSubpool); });
    // The pause lets the processes just killed or told to stop (the slot
    // processes, the log writer, the agents) leave the queue manager's subpool
    // before its sets go, which a process still attached would keep; it ends
    // as soon as the last of them has gone.
    const SubpoolHandle main = zxcECContext(ec).Subpool;
    wait_while(zxcTuningValue(&a->Tuning, zutTUNING_EC_END_PAUSE_LEN),
               [&] { return zxcChildrenLeft() || others_in(main); });
    remove_if_made(ec, zxcRES_EC_LINK, [&] { return zcpDisconnectLink(ec->ECLink, 1); });
    zxcRemoveUserIpcSets(ec);
    zxcForgetRMConfiguration(ec);
    remove_if_made(ec, zxcRES_IPCC_SET, [&] { return zcpDeleteIPC(ec->IpccSet, 1); });
    remove_if_made(ec, zxcRES_IPCC_PRIMARY_SET, [&] { return zcpDeleteIPC(ec->IpccPrimarySet, 1); });
    remove_if_made(ec, zxcRES_WLM_SET, [&] { return zxcCleanupWLMServer(ec); });
    remove_if_made(ec, zxcRES_REPOSITORY, [&] { return zxcCleanupRepository(ec); });
    remove_if_made(ec, zxcRES_IPC_SUBPOOL, [&] { return xcsTerminate(ec->IPCSubpool, xcsTERM_DISCONNECT); });
    remove_if_made(ec, zxcRES_PROCESS_ANCHOR, [&] { return zutDestroyProcessAnchor(ec->ProcessAnchorSet); });
    for (const MutexBlock &m : kMutexBlocks)
      remove_if_made(ec, m.flag, [&] { return xcsFreeMemBlock(ec->SessionSet, ec->*m.block); });

    // Last the set itself, and with it the ECAnchor: no pointer into it may
    // outlive it, nor a signal handler still at work in it.
    const HSHMEMS set = ec->SessionSet;
    __atomic_store_n(&labpSessionAnchor, nullptr, __ATOMIC_SEQ_CST);
    labpProcessAnchor = nullptr;
    zxcQuiesceSignalHandlers();
    const ReturnCode drc = xcsDisconnectSharedMem(set);
    if (drc == 0 || drc == xecS_I_NO_OTHER_CONNS) (void)xcsDestroySharedMemSet(set, xcsDESTROY_IF_UNUSED);
  }
  xtrFNC_EXIT(KJFN_zxcCleanUp, 0);
  return 0;
}
