/*
 * The fast path's connection life (fast_path.h): the module's entry point,
 * the identity check, the attachment of the process to the queue manager
 * (main subpool, session anchor set, ProcessAnchor with its thread mutex,
 * workload-manager set, name and authorization services), the registration
 * of each connection in the controller's list of fast-path applications,
 * the kernel's start for the connection, disconnect, the forced-end check
 * every verb makes, the break and the clear-up.
 *
 * Records: the process-wide counters and flags below and, per connection,
 * the sets attached for it in thread storage (a connection belongs to one
 * thread). In shared memory: one FastPathApplication entry per connection in
 * the session anchor set, on the ECAnchor's FastPathList.
 *
 * Locks, in order: the library's local-threads lock (held by the library
 * around connect, disconnect and thread end; taken here by the break), then
 * the ECAnchor's FastPathMutex, held only to push or unlink an entry. The
 * connect verb drops the local-threads lock around the kernel's start and
 * the server-side connect, which take the queue manager's robust mutexes.
 *
 * A crash of the process (a SIGKILL in a put or a commit, say) leaves its
 * entries on FastPathList and its kernel connections: the controller's
 * supervision finds the process gone by its start time, unlinks the entries
 * and ends its connections (kpiEndDeadConnections), whose units of work the
 * queue manager backs out or finishes as for a killed agent. Every mutex a
 * verb can hold is a robust one, handed to the next taker with its repair.
 */
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common_services.h"
#include "control_blocks.h"
#include "fast_path.h"
#include "ffst.h"
#include "kjm_rc.h"
#include "lqm/admin/attribute_records.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/kernel/kernel_anchor.h"
#include "local_threads.h"
#include "mutex_semaphores.h"
#include "persistence_interface.h"
#include "plug_services.h"
#include "queue_manager_status.h"
#include "shared_memory_sets.h"
#include "agent_blocks.h"
#include "session_anchor.h"
#include "thread_mutexes.h"
#include "trace.h"
#include "zs/call_checks.h"
#include "zs/connection_tables.h"
#include "zst/zst_internal.h"
#include "ztm/thread_associations.h"

namespace {

constexpr uint16_t kMainSubpoolAttributes = 0x2203;
constexpr uint32_t kRepositoryConnect = 0x8000;
constexpr const char kProductUser[12] = {'k', 'j', 'm', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// Process-wide: changed only under the local-threads lock.
uint32_t ThreadCount_global = 0;
bool CreatedProcessAnchor_global = false;
HSHMEMS hsmsProcessAnchor_global = NULL_HSHMEMS;
bool CreatedPCDMutex_global = false;
CLIASAnchor *pCLIASAnchor = nullptr;
HSHMEMS servicesSet = NULL_HSHMEMS;
// The identity the process was admitted with, read by every verb.
zifIdentity admitted{};

// Per connection, on its own thread.
// Whether this thread's ids can no longer change since it was admitted: its verbs then need not look.
thread_local bool identityFixed = false;
thread_local HSHMEMS sessionSet = NULL_HSHMEMS;
thread_local HSHMEMS workloadSet = NULL_HSHMEMS;
thread_local bool ownsQMSubpool = false;

bool is_null(const HSHMEMB &b) { return b.Set.Valid == 0; }
bool is_null(const SubpoolHandle &s) { return s.Kind == xcsSUBPOOL_KIND_NULL; }

template <typename T>
T *address_of(const HSHMEMB &block) {
  void *address = nullptr;
  if (is_null(block) || xcsHSHMEMBtoPTRFn(&block, &address) != 0) return nullptr;
  return static_cast<T *>(address);
}

void report(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (!zifPassedCode(rc)) xcsFFSTUnexpectedRC(fid, probe, rc);
}

void fail(int32_t *compCode, int32_t *reason, int32_t r) {
  *compCode = KJCC_FAILED;
  *reason = r;
}

ReturnCode take(HMTX mutex) {
  const ReturnCode rc = xcsRequestMutexSem(mutex, -1);
  return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
}

// The status word: read in place while the queue manager runs, else through its mutex.
ReturnCode read_status(uint32_t *status) {
  *status = __atomic_load_n(&labpSessionAnchor->Status.Status, __ATOMIC_ACQUIRE);
  return *status == zapSTATUS_RUNNING ? 0 : zapInquireStatus(status);
}

ReturnCode start_services(SubpoolHandle subpool) {
  xtrFNC_ENTRY(KJFN_zifStartAllPlugServices);
  const ReturnCode rc = zfpStartProcessServices(subpool, &servicesSet);
  xtrFNC_EXIT(KJFN_zifStartAllPlugServices, rc);
  return rc;
}

// The services end with the process's last counted connection.
ReturnCode stop_services() {
  xtrFNC_ENTRY(KJFN_zifStopAllPlugServices);
  ReturnCode stop = 0, detach = 0;
  if (ThreadCount_global == 0 && servicesSet.Valid != 0) {
    const char *name = labpSessionAnchor != nullptr ? labpSessionAnchor->QMName : "";
    if (zfpPlugProcess.UserIdentifierService != nullptr)
      stop = zfp_ss_delete_service_process(name, &zfpPlugProcess.UserIdentifierService);
    if (stop == 0 && zfpPlugProcess.NameService != nullptr)
      stop = zfp_ss_delete_service_process(name, &zfpPlugProcess.NameService);
    if (stop == 0 && zfpPlugProcess.AuthorizationService != nullptr)
      stop = zfp_ss_delete_service_process(name, &zfpPlugProcess.AuthorizationService);
    detach = xcsDisconnectSharedMem(servicesSet);
    if (detach == xecS_E_NOT_CONNECTED || detach == xecS_I_NO_OTHER_CONNS) detach = 0;
    servicesSet = NULL_HSHMEMS;
  }
  const ReturnCode rc = stop == xecSTOP_ALL || detach == xecSTOP_ALL ? static_cast<ReturnCode>(xecSTOP_ALL)
                        : xecRC_CLASS(detach) > xecRC_CLASS(stop)    ? detach
                                                                     : stop;
  xtrFNC_EXIT(KJFN_zifStopAllPlugServices, rc);
  return rc;
}

// Pushes the connection's entry on the controller's list. 0 or 0x40406109.
ReturnCode register_connection(PCD *pcd) {
  ECAnchor *ec = &labpSessionAnchor->EC;
  HSHMEMB block = NULL_HSHMEMB;
  ReturnCode rc = xcsAllocateMemBlock(ec->SessionSet, zxaFAST_PATH_APP_SIZE, 1, &block, nullptr);
  auto *app = rc == 0 ? address_of<FastPathApplication>(block) : nullptr;
  if (app == nullptr) {
    report(KJFN_zifConnectToAgent, 211, rc != 0 ? rc : xecS_E_INVALID_HSMB);
    return xecSTOP;
  }
  app->Pid = static_cast<int32_t>(getpid());
  app->Tid = zutQueryThreadId();
  app->Next = NULL_HSHMEMB;
  if ((rc = take(ec->FastPathMutex)) != 0) {
    report(KJFN_zifConnectToAgent, 212, rc);
    xcsFreeMemBlock(ec->SessionSet, block);
    return xecSTOP;
  }
  app->Next = ec->FastPathList;
  ec->FastPathList = block;
  ++ec->FastPathCount;
  pcd->State |= zifSTATE_REGISTERED;
  if ((rc = xcsReleaseMutexSem(ec->FastPathMutex)) != 0) {
    report(KJFN_zifConnectToAgent, 213, rc);
    return xecSTOP;
  }
  return 0;
}

// Unlinks the entry of this process and thread. Whether the list could be changed.
bool unregister_connection() {
  ECAnchor *ec = &labpSessionAnchor->EC;
  const int32_t pid = static_cast<int32_t>(getpid());
  const uint32_t tid = zutQueryThreadId();
  if (ReturnCode rc = take(ec->FastPathMutex); rc != 0) {
    report(KJFN_zifClearUpAgent, 200, rc);
    return false;
  }
  bool ok = true;
  for (HSHMEMB *link = &ec->FastPathList; !is_null(*link);) {
    auto *app = address_of<FastPathApplication>(*link);
    if (app == nullptr) break;
    if (app->Pid != pid || app->Tid != tid) {
      link = &app->Next;
      continue;
    }
    const HSHMEMB block = *link;
    *link = app->Next;
    if (ec->FastPathCount == 0) {
      xcsFFST(zifCOMPONENT, xtrFID_INDEX(KJFN_zifClearUpAgent), 1, xecSTOP, xcsInserts(static_cast<uint32_t>(pid), tid),
              xcsDumpList({{"ECAnchor", ec, zxcEC_ANCHOR_SIZE}, {"zxcFASTPATHAPP", app, zxaFAST_PATH_APP_SIZE},
                           {"CSCtrl", CSCtrl, 3792}}),
              0, 0);
      ok = false;
    } else {
      --ec->FastPathCount;
      xcsFreeMemBlock(ec->SessionSet, block);
    }
    break;
  }
  if (ReturnCode rc = xcsReleaseMutexSem(ec->FastPathMutex); rc != 0) {
    report(KJFN_zifClearUpAgent, 201, rc);
    ok = false;
  }
  return ok;
}

// What the kernel's connect gives an application besides its handle.
void queue_manager_values(int32_t *ccsid, int32_t *maxMsgLength) {
  void *qhandle = nullptr;
  const SessionAnchor *s = labpSessionAnchor;
  if (xcsHSHMEMBtoPTRFn(&s->Dap.QMgrObject, &qhandle) != 0 || qhandle == nullptr) return;
  const char *attrs = static_cast<const char *>(qhandle) + apiQHANDLE_ATTRIBUTES_OFFSET;
  std::memcpy(ccsid, attrs + offsetof(QMgrAttrs, QMgrCCSID), sizeof *ccsid);
  std::memcpy(maxMsgLength, attrs + offsetof(QMgrAttrs, MaxMessageLength), sizeof *maxMsgLength);
}

/*
 * A process that leaves by exit with a fast-path connection of its exiting
 * thread still open (an agent's application would simply go) has that
 * connection ended as its thread's end would end it: its unit of work backed
 * out, its entry off the controller's list. A connection of another thread
 * still running then, like one of a killed process, is the controller's.
 */
void clear_up_at_exit() {
  uint32_t taken = 0;
  if (zutLockLocalThreads(&taken) != 0) return;
  PCD *own = nullptr;
  zstGetPcdByTid(CLIASAnchorBlock.First, &own, &CLIASAnchorBlock);
  if (own != nullptr && own->Functions == &FastFunctionArray && (own->State & zstSTATE_BROKEN) == 0) {
    PCD *p = own;
    zifClearUpAgent(&p, &CLIASAnchorBlock);
    own->State |= zstSTATE_BROKEN;
  }
  if (taken != 0) zutUnlockLocalThreads();
}

enum SubpoolRelease { ReleaseSubpools, KeepSubpools };

/*
 * Undoes what the connection's State bits record. A break (KeepSubpools)
 * leaves the block's two subpools and its thread-end routine to the block's
 * own thread, which discards the block at its disconnect, its next connect or
 * its end (zstDiscardBrokenPCD runs this again, to release them): the caller
 * of the verb that broke the connection may still hold blocks of sets in
 * those subpools (a channel its status entry, say), which ending the
 * subpools would unmap under it, and ending them could end the process's
 * common services with the thread registry whose ids the block's verify
 * compares. Every step is guarded by its bit, so a second run does only
 * what the first left.
 */
void clear_up(PCD *pcd, SubpoolRelease subpools) {
  if (pcd != nullptr && !is_null(pcd->Subpool)) {
    xtrPARMS(KJFN_zifClearUpAgent, 2, "pPCD->State(%x)", pcd->State);
    // 1: the kernel, with the server-side connection it served.
    if ((pcd->State & zifSTATE_KERNEL) != 0) {
      pcd->State &= ~zifSTATE_KERNEL;
      zsqKernelHandle hconn = zsqNULL_KERNEL_HANDLE;
      PerConnData *server = nullptr;
      if ((pcd->State & zstSTATE_CONNECTED) != 0 && zsqVerifyPCD(pcd->ServerHconn, &server) == 0 && server != nullptr)
        hconn = server->KernelConnection;
      int32_t cc = 0, rs = 0;
      kpiTerminate(&pcd->KernelContext, &hconn, &cc, &rs);
      if ((pcd->State & zstSTATE_CONNECTED) != 0) zsqTerminate(&pcd->ServerHconn);
      pcd->ServerHconn = 0xFFFFFFFFu;
    }
    // 2 to 4.
    if ((pcd->State & zifSTATE_WLM_SET) != 0) {
      pcd->State &= ~zifSTATE_WLM_SET;
      xcsDisconnectSharedMem(workloadSet);
      workloadSet = NULL_HSHMEMS;
    }
    if ((pcd->State & zifSTATE_COUNTED) != 0) {
      pcd->State &= ~zifSTATE_COUNTED;
      if (ThreadCount_global > 0) --ThreadCount_global;
    }
    if (ReturnCode r = stop_services(); r != 0) report(KJFN_zifClearUpAgent, 1, r);
    // 5: the controller's entry, and with the last connection what the process made.
    bool ok = true;
    if (!is_null(pcd->QMSubpool) && labpSessionAnchor != nullptr) {
      if ((pcd->State & zifSTATE_REGISTERED) != 0) {
        pcd->State &= ~zifSTATE_REGISTERED;
        ok = unregister_connection();
      }
      if (ok && ThreadCount_global == 0) {
        if (CreatedPCDMutex_global && labpProcessAnchor != nullptr) {
          ThreadMutex tables = zutProcessMutex(labpProcessAnchor);
          (void)zsqInitialise(nullptr);
          if (ReturnCode r = xcsDestroyThreadMutexSem(&tables); r != 0) report(KJFN_zifClearUpAgent, 204, r);
          labpProcessAnchor->ProcessMutex = zutToLocalAddress(nullptr);
          CreatedPCDMutex_global = false;
        }
        if (CreatedProcessAnchor_global) {
          CreatedProcessAnchor_global = false;
          if (ReturnCode r = zutDestroyProcessAnchor(hsmsProcessAnchor_global); r != 0)
            report(KJFN_zifClearUpAgent, 205, r);
          hsmsProcessAnchor_global = NULL_HSHMEMS;
          labpProcessAnchor = nullptr;
        }
      }
      pcd->State &= ~zifSTATE_PROCESS_ANCHOR;
      if (ok && (pcd->State & zifSTATE_SESSION_SET) != 0) {
        pcd->State &= ~zifSTATE_SESSION_SET;
        const ReturnCode r = xcsDisconnectSharedMem(sessionSet);
        sessionSet = NULL_HSHMEMS;
        if (r == xecS_I_NO_OTHER_CONNS) labpSessionAnchor = nullptr;
        else if (r != 0)
          report(KJFN_zifClearUpAgent, 206, r);
      }
      if (ok && ThreadCount_global == 0) labpSessionAnchor = nullptr;
    }
    // 6 and 7: the thread-end routine and the subpools.
    if (ok && subpools == ReleaseSubpools) {
      zstReleaseSubpool(pcd);
      if (!is_null(pcd->QMSubpool)) {
        if (ownsQMSubpool) {
          if (ReturnCode r = xcsTerminate(pcd->QMSubpool, xcsTERM_DISCONNECT); r != 0)
            report(KJFN_zifClearUpAgent, 203, r);
        }
        ownsQMSubpool = false;
        pcd->QMSubpool = xcsIC_NULL_SUBPOOL;
      }
    }
  }
}

ReturnCode thread_cleanup(PCD *, CLIASAnchor *) noexcept {
  xtrFNC_ENTRY(KJFN_zifThreadCleanup);
  xtrFNC_EXIT(KJFN_zifThreadCleanup, 0);
  return 0;
}

ReturnCode connect_verb(const char *qmName, uint32_t *lockHeld, uint32_t *, CLIASAnchor *anchor, PCD *pcd,
                        const char *qmDirectory, const char *prefix, int32_t *qmCCSID, uint32_t *agentHconn,
                        int32_t *maxMsgLength, uint32_t agentModel, int32_t connectionClass, int32_t *connectionTag,
                        int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zifKJCONN);
  *compCode = *reason = 0;
  pCLIASAnchor = anchor;
  ReturnCode rc = 0;
  if (!zifAdmit()) {
    fail(compCode, reason, KJRC_ENVIRONMENT_ERROR);
    rc = lpiRC_USER_NOT_AUTHORISED;
  }
  if (rc == 0) rc = zifConnectToAgent(qmName, qmDirectory, prefix, anchor, pcd, connectionClass, compCode, reason);
  if (rc == 0) {
    pcd->KernelContext.Options = agentModel;
    if ((rc = start_services(pcd->Subpool)) != 0) {
      report(KJFN_zifKJCONN, 1, rc);
      fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
    }
  }
  if (rc == 0) {
    // The kernel's start and the server-side connect take the queue
    // manager's own mutexes: not under the process-wide lock.
    if (*lockHeld != 0) {
      zutUnlockLocalThreads();
      *lockHeld = 0;
    }
    int32_t cc = 0, rs = 0;
    kpiInitialise(&pcd->KernelContext, &cc, &rs);
    if (cc != 0) {
      if (rs != 0 && !zifPassedCode(static_cast<ReturnCode>(rs))) {
        xcsFFST(zifCOMPONENT, xtrFID_INDEX(KJFN_zifKJCONN), 1, xecF_E_UNEXPECTED_RC,
                xcsInserts(static_cast<uint32_t>(rs)), nullptr, 0, 0);
        rs = KJRC_UNEXPECTED_ERROR;
      }
      fail(compCode, reason, rs != 0 ? rs : KJRC_UNEXPECTED_ERROR);
      rc = xecSTOP;
    } else {
      pcd->State |= zifSTATE_KERNEL;
    }
  }
  if (rc == 0 && pcd->ThreadAssociations == nullptr) {
    void *records = nullptr;
    uint32_t length = 0;
    if (tmxSetRMConfiguration(&records, &length) == 0 && records != nullptr && length != 0)
      (void)ztmProcessRMConfig(records, length, &pcd->ThreadAssociations);
  }
  if (rc == 0) {
    pcd->IdentityHandles[2] = NULL_IDHDL;
    // The user is the one the kernel says the process runs as.
    char user[12];
    std::memcpy(user, kProductUser, sizeof user);
    uint32_t hconn = 0, tag = 0;
    const int32_t result =
        zsqKJCONN(&pcd->KernelContext, zsqCONN_KIND_IN_PROCESS, user, static_cast<uint32_t>(getuid()), pcd->ProgramName,
                  pcd->UserToken, static_cast<int32_t>(getpid()), static_cast<int32_t>(zutQueryThreadId()), labpSessionAnchor->QMName,
                  pcd->InternalOptions, pcd->ConnectionType, &hconn, &tag, compCode, reason);
    rc = static_cast<ReturnCode>(result);
    if (*compCode != KJCC_FAILED) {
      *agentHconn = hconn;
      pcd->ServerHconn = hconn;
      *connectionTag = static_cast<int32_t>(tag);
      queue_manager_values(qmCCSID, maxMsgLength);
      (void)zifShutdownOnForce(pcd);
    }
  }
  if (*lockHeld == 0 && zutLockLocalThreads(lockHeld) != 0) *lockHeld = 0;
  xtrFNC_EXIT(KJFN_zifKJCONN, rc);
  return rc;
}

ReturnCode disconnect_verb(PCD *pcd, uint32_t commit, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zifKJDISC);
  const ReturnCode rc = static_cast<ReturnCode>(
      zsqKJDISC(&pcd->KernelContext, &pcd->ServerHconn, static_cast<int32_t>(commit), compCode, reason));
  if (*compCode != KJCC_FAILED) {
    pcd->State &= ~zifSTATE_KERNEL;
    zsqKernelHandle none = zsqNULL_KERNEL_HANDLE;
    int32_t cc = 0, rs = 0;
    kpiTerminate(&pcd->KernelContext, &none, &cc, &rs);
    if (cc != 0 && rs != 0 && !zifPassedCode(static_cast<ReturnCode>(rs))) {
      xcsFFST(zifCOMPONENT, xtrFID_INDEX(KJFN_zifKJDISC), 2, xecF_E_UNEXPECTED_RC,
              xcsInserts(static_cast<uint32_t>(rs)), nullptr, 0, 0);
      *compCode = KJCC_FAILED;
      *reason = KJRC_UNEXPECTED_ERROR;
    }
    pcd->ServerHconn = 0xFFFFFFFFu;
    pcd->State &= ~zstSTATE_CONNECTED;
  }
  xtrFNC_EXIT(KJFN_zifKJDISC, rc);
  return rc;
}

}  // namespace

bool zifPassedCode(ReturnCode rc) noexcept {
  return rc == xecSTOP || rc == xecSTOP_ALL || rc == lrcE_STORAGE_NOT_AVAILABLE || rc == lrcE_RESOURCE_PROBLEM ||
         rc == zapE_UNEXPECTED_ERROR;
}

bool zifAdmit() noexcept {
  // From what the kernel says of the process, never from the block.
  const zifIdentity identity = zifProcessIdentity();
  identityFixed = false;
  if (!zifIsProductIdentity(identity)) return false;
  admitted = identity;
  identityFixed = !zifIdentityCanChange(identity);
  return true;
}

ReturnCode zifShutdownOnForce(PCD *pcd) noexcept {
  xtrFNC_ENTRY(KJFN_zifShutdownOnForce);
  ReturnCode rc = 0;
  uint32_t status = 0;
  if (pcd == nullptr || (pcd->State & zstSTATE_BROKEN) != 0 || labpSessionAnchor == nullptr) {
    rc = KJRC_CONNECTION_BROKEN;
  } else if ((rc = read_status(&status)) != 0) {
    if (!zifPassedCode(rc)) {
      xcsFFSTUnexpectedRC(KJFN_zifShutdownOnForce, 1, rc);
      rc = zapE_UNEXPECTED_ERROR;
    }
  } else if (status == zapSTATUS_RUNNING || status == zapSTATUS_ENDING_CONTROLLED) {
    rc = 0;
  } else if (status == zapSTATUS_ENDING_IMMEDIATELY || status == zapSTATUS_ENDING_PREEMPTIVELY) {
    const ReturnCode broken = zifBreakConnection(pcd);
    rc = broken != 0 ? broken : static_cast<ReturnCode>(KJRC_Q_MGR_STOPPING);
  } else {
    xcsFFST(zifCOMPONENT, xtrFID_INDEX(KJFN_zifShutdownOnForce), 2, xecSTOP, xcsInserts(status),
            xcsDumpList({{"Per Connection Data", pcd, sizeof *pcd}}), 0, 0);
    rc = xecSTOP;
  }
  xtrFNC_EXIT(KJFN_zifShutdownOnForce, rc);
  return rc;
}

ReturnCode zifVerbStart(PCD *pcd) noexcept {
  // A process whose ids changed since it was admitted is no longer the one
  // the queue manager trusted: its connection goes. Looked at only on a
  // thread that could have taken other ids (two calls into the kernel a verb).
  if (pcd != nullptr && (pcd->State & zstSTATE_BROKEN) == 0 && !identityFixed &&
      !zifSameIdentity(zifProcessIdentity(), admitted)) {
    zifBreakConnection(pcd);
    return KJRC_NOT_AUTHORIZED;
  }
  return zifShutdownOnForce(pcd);
}

ReturnCode zifConnectToAgent(const char *qmName, const char *qmDirectory, const char *prefix, CLIASAnchor *anchor,
                             PCD *pcd, int32_t, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zifConnectToAgent);
  ReturnCode rc = 0;
  // 1: one queue manager at a time in a process.
  if (labpSessionAnchor != nullptr && std::memcmp(labpSessionAnchor->QMName, qmName, zstQM_NAME_LENGTH) != 0) {
    xtrPARMS(KJFN_zifConnectToAgent, 0, "ThreadCount_global = %lu", static_cast<unsigned long>(ThreadCount_global));
    xtrPARMS(KJFN_zifConnectToAgent, 0, "pSessionAnchor->QMName = \"%.48s\"", labpSessionAnchor->QMName);
    xtrPARMS(KJFN_zifConnectToAgent, 0, "QueueMgrName = \"%.48s\"", qmName);
    fail(compCode, reason, KJRC_Q_MGR_NOT_AVAILABLE);
    rc = KJRC_Q_MGR_NOT_AVAILABLE;
  }
  // 2: the queue manager's main subpool.
  if (rc == 0) {
    SubpoolHandle subpool = xcsIC_NULL_SUBPOOL;
    ReturnCode r = xcsInitialize(xcsINIT_CONNECT, kMainSubpoolAttributes, qmDirectory, prefix, &subpool);
    if (r == 0 || r == xecI_I_ALREADY_INIT) {
      pcd->QMSubpool = subpool;
      ownsQMSubpool = r == 0;
    } else {
      const int32_t why = r == xecS_E_NO_MEM || r == xecS_E_NONE ? KJRC_STORAGE_NOT_AVAILABLE
                          : r == xecX_E_NOT_AUTH                 ? KJRC_NOT_AUTHORIZED
                          : r == xecI_S_FAIL                     ? KJRC_Q_MGR_NOT_AVAILABLE
                                                                 : KJRC_UNEXPECTED_ERROR;
      if (why == KJRC_UNEXPECTED_ERROR && !zifPassedCode(r)) {
        xcsFFSTUnexpectedRC(KJFN_zifConnectToAgent, 207, r);
        r = zapE_UNEXPECTED_ERROR;
      }
      fail(compCode, reason, why);
      rc = why == KJRC_UNEXPECTED_ERROR ? r : static_cast<ReturnCode>(why);
    }
  }
  // 3: the session anchor set: without it there is no queue manager to reach.
  if (rc == 0) {
    HSHMEMS set = NULL_HSHMEMS;
    HSHMEMB control = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    ReturnCode r = xcsConnectSharedMem(pcd->QMSubpool, zslSESSION_SET_NAME, zslSESSION_SET_CLASS, &set, &control, &mutex);
    auto *session = r == 0 || r == xecS_W_ALREADY_CONNECTED ? address_of<SessionAnchor>(control) : nullptr;
    if (r == 0 || r == xecS_W_ALREADY_CONNECTED) {
      sessionSet = set;
      pcd->State |= zifSTATE_SESSION_SET;
    }
    if (session == nullptr || std::memcmp(session->StrucId, zslSESSION_ANCHOR_EYE, 4) != 0) {
      fail(compCode, reason, KJRC_ENVIRONMENT_ERROR);
      rc = KJRC_ENVIRONMENT_ERROR;
    } else if (labpSessionAnchor == nullptr) {
      labpSessionAnchor = session;
      xtrPARMS(KJFN_zifConnectToAgent, 0, "labpSessionAnchor:%p", static_cast<void *>(session));
    } else if (labpSessionAnchor != session) {
      xcsFFST(zifCOMPONENT, xtrFID_INDEX(KJFN_zifConnectToAgent), 216, KJRC_UNEXPECTED_ERROR,
              xcsInserts(static_cast<uint32_t>(KJRC_UNEXPECTED_ERROR)), nullptr, 0, 0);
      fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
      rc = zapE_UNEXPECTED_ERROR;
    }
  }
  // 4: the process's anchor, made once.
  if (rc == 0) {
    if (labpProcessAnchor != nullptr) {
      pcd->State |= zifSTATE_PROCESS_ANCHOR;
    } else if (ReturnCode r = zutCreateProcessAnchor(pcd->QMSubpool, &hsmsProcessAnchor_global); r != 0) {
      report(KJFN_zifConnectToAgent, 209, r);
      fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
      rc = zifPassedCode(r) ? r : zapE_UNEXPECTED_ERROR;
    } else {
      pcd->State |= zifSTATE_PROCESS_ANCHOR;
      CreatedProcessAnchor_global = true;
      DapContext context{};
      context.Subpool = pcd->QMSubpool;
      context.ThreadAnchorBlock = NULL_HSHMEMB;
      context.Options = zslDAP_CONTEXT_OPTIONS;
      context.Subpool2 = xcsIC_NULL_SUBPOOL;
      std::memcpy(labpProcessAnchor->Context, &context, sizeof context);
    }
  }
  // 5: the status.
  if (rc == 0) {
    uint32_t status = 0;
    if (ReturnCode r = read_status(&status); r != 0) {
      if (!zifPassedCode(r)) {
        xcsFFSTUnexpectedRC(KJFN_zifConnectToAgent, 1, r);
        r = zapE_UNEXPECTED_ERROR;
      }
      rc = r;
    } else if (status != zapSTATUS_RUNNING) {
      const int32_t why = status == zapSTATUS_ENDING_CONTROLLED ? KJRC_Q_MGR_QUIESCING
                          : status == zapSTATUS_ENDING_IMMEDIATELY || status == zapSTATUS_ENDING_PREEMPTIVELY
                              ? KJRC_Q_MGR_STOPPING
                              : KJRC_Q_MGR_NOT_AVAILABLE;
      fail(compCode, reason, why);
      rc = static_cast<ReturnCode>(why);
    }
  }
  // 6: the workload-manager set, when the queue manager has one.
  if (rc == 0 && labpSessionAnchor->WLMSet.Valid != 0) {
    HSHMEMS wlm = labpSessionAnchor->WLMSet;
    HSHMEMB header = labpSessionAnchor->WLMHeader;
    HMTX mutex = NULL_HMTX;
    ReturnCode r = xcsConnectSharedMem(pcd->Subpool, nullptr, 0, &wlm, &header, &mutex);
    if (r == 0 || r == xecS_W_ALREADY_CONNECTED) {
      workloadSet = wlm;
      pcd->State |= zifSTATE_WLM_SET;
    } else {
      report(KJFN_zifConnectToAgent, 217, r);
      fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
      rc = zifPassedCode(r) ? r : zapE_UNEXPECTED_ERROR;
    }
  }
  // 7: the repository gate, as for a connect through the controller.
  if (rc == 0) {
    const ECAnchor *ec = &labpSessionAnchor->EC;
    if (ec->CreateMode == 0 && (ec->ResourceFlags & zxcRES_REPOSITORY_CONNECTED) == 0 &&
        (pcd->InternalOptions & kRepositoryConnect) == 0) {
      xtrPARMS(KJFN_zifConnectToAgent, 0, "%s",
               "Bouncing KJCONN from non-repository application because the repository has not yet connected");
      fail(compCode, reason, KJRC_Q_MGR_NOT_AVAILABLE);
      rc = KJRC_Q_MGR_NOT_AVAILABLE;
    }
  }
  // 8 and 9: counted, and its kernel context.
  if (rc == 0) {
    ++ThreadCount_global;
    pcd->State |= zifSTATE_COUNTED;
    DapContext context{};
    context.Subpool = pcd->QMSubpool;
    context.ThreadAnchorBlock = NULL_HSHMEMB;
    context.Options = zslDAP_CONTEXT_OPTIONS;
    context.Subpool2 = pcd->Subpool;
    pcd->KernelContext = context;
  }
  // 10: the server-side connection table's mutex, made once for the process.
  if (rc == 0 && zutProcessMutex(labpProcessAnchor) == nullptr) {
    ThreadMutex tables = nullptr;
    ReturnCode r = xcsCreateThreadMutexSem(&tables, 0);
    if (r == 0) {
      labpProcessAnchor->ProcessMutex = zutToLocalAddress(tables);
      CreatedPCDMutex_global = true;
      r = zsqInitialise(tables);
    }
    if (r != 0) {
      report(KJFN_zifConnectToAgent, 210, r);
      fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
      rc = zifPassedCode(r) ? r : zapE_UNEXPECTED_ERROR;
    }
  }
  // 11 and 12: the controller's entry for the connection.
  if (rc == 0 && (rc = register_connection(pcd)) != 0) fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
  if (rc == 0) {
    static bool exitRegistered = false;
    if (!exitRegistered) exitRegistered = std::atexit(clear_up_at_exit) == 0;
  }
  if (rc != 0) {
    PCD *p = pcd;
    zifClearUpAgent(&p, anchor);
  }
  xtrFNC_EXIT(KJFN_zifConnectToAgent, rc);
  return rc;
}

ReturnCode zifBreakConnection(PCD *pcd) noexcept {
  xtrFNC_ENTRY(KJFN_zifBreakConnection);
  ReturnCode rc = 0;
  if (pcd != nullptr && std::memcmp(pcd->StrucId, "ZSTP", 4) == 0) {
    pcd->State |= zstSTATE_BROKEN;
    uint32_t taken = 0;
    const ReturnCode locked = zutLockLocalThreads(&taken);
    clear_up(pcd, KeepSubpools);
    if (locked == 0 && taken != 0) rc = zutUnlockLocalThreads();
  }
  xtrFNC_EXIT(KJFN_zifBreakConnection, rc);
  return rc;
}

ReturnCode zifClearUpAgent(PCD **pp, CLIASAnchor *) noexcept {
  xtrFNC_ENTRY(KJFN_zifClearUpAgent);
  clear_up(pp != nullptr ? *pp : nullptr, ReleaseSubpools);
  xtrFNC_EXIT(KJFN_zifClearUpAgent, 0);
  return 0;
}

void zifFillConnectSlots(FunctionArray *t) noexcept {
  t->ConnectToAgent = zifConnectToAgent;
  t->ThreadCleanup = thread_cleanup;
  t->BreakConnection = zifBreakConnection;
  t->ClearUpAgent = zifClearUpAgent;
  t->KJCONN = connect_verb;
  t->KJDISC = disconnect_verb;
}

namespace {

ReturnCode zifInitialise(FunctionArray *table) noexcept {
  xtrFNC_ENTRY(KJFN_zifInitialise);
  zifFillConnectSlots(table);
  zifFillVerbSlots(table);
  xtrFNC_EXIT(KJFN_zifInitialise, 0);
  return 0;
}

}  // namespace

// What the module loader looks up: the routine that fills the library's table.
extern "C" __attribute__((visibility("default"))) void *KJPlugInit(void) {
  return reinterpret_cast<void *>(zifInitialise);
}
