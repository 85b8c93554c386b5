/*
 * The workload-manager set "WLMset" and the start, restart, stop, kill and
 * removal of the workload-manager server (auxiliary_processes.h).
 *
 * Records: WLMset in the controller's IPC subpool with its WLMSetHeader
 * (workload_set.h), named from the session anchor (WLMSet, WLMHeader); the
 * server's process record in the controller's memory (child_processes.h).
 *
 * Locks: ChainMutex, the set's mutex, shared with the requesters and the
 * server; the controller holds it only while it sets the stop bit and posts
 * the server's event. ServerPid is written by the controller's start and by
 * the server itself and read without the mutex; LastWarning is the
 * controller's alone.
 *
 * A failure part-way through the set's creation removes what it made, so
 * that a start-up that fails leaves no set behind. A controller that dies
 * leaves the set in its IPC subpool, which goes with the subpool.
 */
#include <cstdlib>
#include <cstring>

#include "auxiliary_processes.h"
#include "child_processes.h"
#include "dates.h"
#include "ec_resources.h"
#include "event_semaphores.h"
#include "failure_reports.h"
#include "ffst.h"
#include "lqm/catalogue/qhandles.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "processes.h"
#include "shared_memory_sets.h"
#include "paths.h"
#include "trace.h"
#include "tuning_limits.h"
#include "workload_set.h"

namespace {

constexpr uint32_t kSetClass = 0;
constexpr MemBlockOptions kSetOptions = xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX;
constexpr uint32_t kInitMutexBlockSize = 2;
constexpr uint64_t kWarningTenths = 6000;  // AKJ5010 at most once in 600 seconds

// The server the controller started or adopted; its pid is also ServerPid.
zxcChild server;

WLMSetHeader *header_of(ECAnchor *ec) {
  SessionAnchor *a = zxcSessionAnchorOf(ec);
  return a->WLMSet.Valid != 0 ? zxcAddressOf<WLMSetHeader>(a->WLMHeader) : nullptr;
}

void report(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (!zxcIsPassThrough(rc)) zutDoFFSTOnCSError(rc, 34, xtrFID_INDEX(fid), probe, nullptr);
}

// The exit's name as the header keeps it: the first 128 characters of the
// attribute, cut at the first blank (one that begins with a blank is none).
void exit_name(const char (&attribute)[zlwEXIT_NAME_LENGTH], char (&name)[zlwEXIT_NAME_LENGTH + 1]) {
  std::memcpy(name, attribute, zlwEXIT_NAME_LENGTH);
  name[zlwEXIT_NAME_LENGTH] = '\0';
  if (char *blank = std::strchr(name, ' '); blank != nullptr) *blank = '\0';
}

// The server's record; ServerPid may name a process the server wrote there itself.
const zxcChild &server_record(const WLMSetHeader *h) { return zxcChildRecord(h->ServerPid, &server); }

bool server_registered(void *header) { return static_cast<WLMSetHeader *>(header)->ServerPid != 0; }

// A dead server is forgotten; its first death, and one in ten minutes after, is told.
void forget_dead_server(WLMSetHeader *h, SubpoolHandle errorLog) {
  uint32_t words[2];
  if (xcsQueryTime(words) == 0) {
    const uint64_t now = (static_cast<uint64_t>(words[0]) << 32) | words[1];
    const uint64_t last = (static_cast<uint64_t>(h->LastWarningHigh) << 32) | h->LastWarningLow;
    const uint64_t elapsed = now > last ? now - last : 0;
    if (elapsed / 100 > kWarningTenths) {
      const MessageInserts inserts = xcsInserts(static_cast<uint32_t>(h->ServerPid));
      xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, zrcX_RESTARTING_WLMSERVER, inserts, xcsDEST_STDERR);
      xcsDisplayMessageForSubpool(errorLog, zrcX_RESTARTING_WLMSERVER, inserts, xcsDEST_ERRLOG_10);
      h->LastWarningHigh = words[0];
      h->LastWarningLow = words[1];
    }
  }
  h->ServerPid = 0;
  h->ServerIdHandle = 0;
  zxcForgetChild(&server);
}

}  // namespace

extern "C" ReturnCode zxcSetupWLMServer(ECAnchor *ec, uint32_t wlmMode) noexcept {
  xtrFNC_ENTRY(KJFN_zxcSetupWLMServer);
  ReturnCode rc = 0;
  SessionAnchor *a = zxcSessionAnchorOf(ec);
  const QHandle *qmgr = zxcAddressOf<QHandle>(a->Dap.QMgrObject);
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX chain = NULL_HMTX;
  WLMSetHeader *h = nullptr;
  if (qmgr == nullptr) {
    // The persistence layer's start loads the queue manager object before this.
    zutFFSTOnZError(34, xtrFID_INDEX(KJFN_zxcSetupWLMServer), 1, nullptr);
    rc = zapE_UNEXPECTED_ERROR;
  } else {
    const int32_t length = qmgr->Attributes.QMgr.WorkloadLength;
    const uint64_t calls = static_cast<uint64_t>(zxcTuningValue(&a->Tuning, zutTUNING_CLWL_MAX_CALLS));
    const uint64_t size =
        calls * (static_cast<uint64_t>(length > 0 ? length : 0) + zlwREQUEST_OVERHEAD) + zlwHEADER_OVERHEAD;
    rc = size > UINT32_MAX ? static_cast<ReturnCode>(lrcE_STORAGE_NOT_AVAILABLE)
                           : xcsCreateSharedMemSet(ec->IPCSubpool, zlwSET_NAME, kSetClass, static_cast<uint32_t>(size),
                                                   zlwHEADER_SIZE, kSetOptions, &set, &control, &chain);
    if (rc == 0) {
      a->WLMSet = set;
      a->WLMHeader = control;
      HSHMEMB initBlock = NULL_HSHMEMB;
      HMTX initMutex = NULL_HMTX;
      rc = xcsAllocateMemBlock(set, kInitMutexBlockSize, xcsMEM_BLOCK_MUTEX, &initBlock, &initMutex);
      if (rc == 0 && (h = zxcAddressOf<WLMSetHeader>(control)) == nullptr) rc = xecS_E_MEM_NOT_ALLOC;
      if (rc == 0) {
        std::memset(h, 0, sizeof *h);
        std::memcpy(h->StrucId, zlwHEADER_EYE, 4);
        h->ChainMutex = chain;
        h->InitMutex = initMutex;
        h->InitMutexBlock = initBlock;
        h->ServerEvent = NULL_HEV;
        h->FirstRequest = NULL_HSHMEMB;
        h->RequestSubpool = ec->IPCSubpool;
        h->RequestSet = set;
        h->Flags = wlmMode == 1 ? zlwFLAG_EXIT_CALLABLE | zlwFLAG_FAST_MODE : 0;
        exit_name(qmgr->Attributes.QMgr.WorkloadExit, h->ExitName);
        if (h->ExitName[0] == '\0') h->Flags |= zlwFLAG_NO_EXIT;
        rc = xcsCreateTypedEventSem(ec->IPCSubpool, xcsEVENT_DEFAULT_3, 0, &h->ServerEvent);
      }
    }
  }
  if (rc != 0 && set.Valid != 0) {
    // Nothing of a half-made set may outlive a failed start.
    a->WLMSet = NULL_HSHMEMS;
    a->WLMHeader = NULL_HSHMEMB;
    xcsDisconnectSharedMem(set);
    xcsDestroySharedMemSet(set, xcsDESTROY_ALWAYS);
  }
  if (h != nullptr && rc == 0) xtrPARMS(KJFN_zxcSetupWLMServer, 0, "Flags 0x%x exit '%s'", h->Flags, h->ExitName);
  xtrFNC_EXIT(KJFN_zxcSetupWLMServer, rc);
  return rc;
}

extern "C" ReturnCode zxcStartWLMServer(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcStartWLMServer);
  ReturnCode rc = 0;
  WLMSetHeader *h = header_of(ec);
  if (h != nullptr && (h->Flags & zlwFLAG_NO_EXIT) == 0 && !(h->ServerPid != 0 && zxcChildAlive(server_record(h)))) {
    if (h->ServerPid != 0) forget_dead_server(h, zxcECContext(ec).Subpool);
    char path[XCS_MAX_PATH];
    char name[zutQM_NAME_LENGTH + 1];
    std::memcpy(name, zxcSessionAnchorOf(ec)->QMNameString, sizeof name);
    name[zutQM_NAME_LENGTH] = '\0';
    const char *argv[] = {path, "-m", name, nullptr};
    if (!zxcProgramPath(ec->IPCSubpool, zxcWLM_SERVER_PROGRAM, path, sizeof path)) {
      rc = zapE_UNEXPECTED_ERROR;
    } else if (!zxcProgramInstalled(path)) {
      // Nothing to start: the queue manager runs without a workload-manager server.
    } else if (const zxcDebugStartKind hook = zxcDebugHook("AKJ_DEBUG_WLMSERVER", "debug.wlm");
               hook != zxcDebugStartKind::None) {
      // The server writes its own process id into the header once it runs.
      const zxcDebugStart start = {hook, std::getenv("AKJ_DEBUG_WLMSERVER"), "Start WLM Server under debugger ( %s )\n",
                                   true, server_registered, h};
      rc = zxcRunDebugStart(start, path, argv);
      if (rc == 0) server_record(h);
    } else {
      rc = zxcSpawnProgram(path, argv, &server);
      if (rc == 0) h->ServerPid = server.Pid;
    }
  }
  xtrFNC_EXIT(KJFN_zxcStartWLMServer, rc);
  return rc;
}

extern "C" ReturnCode zxcStopWLMServer(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcStopWLMServer);
  ReturnCode rc = 0;
  WLMSetHeader *h = labpSessionAnchor != nullptr ? header_of(ec) : nullptr;
  // The exit's termination call is due only once its initialisation call
  // was made (Flags 0x2), which the cluster cache's callers of the exit do.
  if (h != nullptr) {
    ReturnCode taken = xcsRequestMutexSem(h->ChainMutex, -1);
    if (taken == xecL_W_SEM_OWNER_DIED) taken = 0;
    if (taken != 0) {
      report(KJFN_zxcStopWLMServer, 3, taken);
      rc = xecSTOP;
    } else {
      h->Flags |= zlwFLAG_NO_EXIT;
      if (ReturnCode posted = xcsPostEventSem(h->ServerEvent); posted != 0 && posted != xecL_I_ALREADY_POSTED) {
        report(KJFN_zxcStopWLMServer, 4, posted);
        rc = xecSTOP;
      }
      if (ReturnCode released = xcsReleaseMutexSem(h->ChainMutex); released != 0) {
        report(KJFN_zxcStopWLMServer, 5, released);
        rc = xecSTOP;
      }
    }
  }
  xtrFNC_EXIT(KJFN_zxcStopWLMServer, rc);
  return rc;
}

extern "C" ReturnCode zxcKillWLMServer(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcKillWLMServer);
  if (WLMSetHeader *h = labpSessionAnchor != nullptr ? header_of(ec) : nullptr; h != nullptr && h->ServerPid != 0) {
    const zxcChild &s = server_record(h);
    if (zxcChildAlive(s)) zxcKillChild(s);
  }
  xtrFNC_EXIT(KJFN_zxcKillWLMServer, 0);
  return 0;
}

extern "C" ReturnCode zxcCleanupWLMServer(ECAnchor *ec) noexcept {
  xtrFNC_ENTRY(KJFN_zxcCleanupWLMServer);
  ReturnCode rc = 0;
  SessionAnchor *a = zxcSessionAnchorOf(ec);
  WLMSetHeader *h = header_of(ec);
  if (h != nullptr) rc = xcsCloseEventSem(h->ServerEvent);
  if (rc == 0 && a->WLMSet.Valid != 0) {
    const HSHMEMS set = a->WLMSet;
    rc = xcsDisconnectSharedMem(set);
    if (rc == xecS_I_NO_OTHER_CONNS) {
      a->WLMHeader = NULL_HSHMEMB;
      rc = xcsDestroySharedMemSet(set, xcsDESTROY_ALWAYS);
      if (rc != 0) {
        if (!zxcIsPassThrough(rc)) zutDoFFSTOnCSError(rc, 34, xtrFID_INDEX(KJFN_zxcCleanupWLMServer), 8, nullptr);
      }
      a->WLMSet = NULL_HSHMEMS;
    } else if (rc == 0) {
      // A requester or the server is still attached: the set stays for them.
      rc = xecSTOP;
    } else if (!zxcIsPassThrough(rc)) {
      zutDoFFSTOnCSError(rc, 34, xtrFID_INDEX(KJFN_zxcCleanupWLMServer), 7, nullptr);
    }
  }
  zxcForgetChild(&server);
  xtrFNC_EXIT(KJFN_zxcCleanupWLMServer, rc);
  return rc;
}
