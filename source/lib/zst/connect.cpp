/*
 * Connect and disconnect of the call interface: the front ends zstKJCONN,
 * zstKJCONNX and zstKJConnect, the start of the common services for the
 * queue manager's IPC subpool (zstInitCS), disconnect (zstKJDISC) and the
 * routine that clears up a connection whose thread ends without disconnecting.
 *
 * Records: the process's caches of the default queue manager's name and of
 * the kjs.ini entry read last, and the two templates of the internal connect
 * options; all guarded by the local-threads lock (local_threads.h), which a
 * connect holds from its look-up by thread until the connect slot releases it
 * or the call ends, and a disconnect and the thread-end routine around their
 * clear-up.
 *
 * One connection per thread: a second connect to the same queue manager
 * answers 2002 with the existing handle, to another one 2103.
 *
 * A broken connection keeps its subpool, and so the process's common
 * services, until its own thread disconnects, reconnects or ends: each of
 * these discards the block (zstDiscardBrokenPCD) and only then ends the
 * subpool.
 *
 * Every failed connect leaves no block and no subpool of its own behind.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common_services.h"
#include "configuration_files.h"
#include "connection_blocks.h"
#include "control_blocks.h"
#include "failure_reports.h"
#include "ffst.h"
#include "handle_index.h"
#include "zi/ipc_client.h"
#include "local_threads.h"
#include "messages.h"
#include "module_loading.h"
#include "platform_wrappers.h"
#include "queue_manager_names.h"
#include "syncpoint_models.h"
#include "ztm/unit_of_work_ends.h"
#include "threads.h"
#include "trace.h"
#include "zst_internal.h"

namespace {

constexpr uint32_t kNameStrLength = zstQM_NAME_LENGTH + 1;
constexpr uint16_t kIpcSubpoolAttributes = 0x4108;
constexpr uint16_t kDestructorId = 1;
static_assert(sizeof(KJHCONN) == sizeof(uint32_t), "a connection handle is a handle-index word");

char DefaultQMName[zstQM_NAME_LENGTH];
char DefaultQMNameStr[kNameStrLength];
char LastQMNameStr[kNameStrLength];
char szLastPrefix[zstPREFIX_ROOM];
char szLastQMDirectory[zstDIRECTORY_ROOM];

constexpr InternalConnectOptions kTemplate = {{'L', 'C', 'N', 'O'}, zstLCNO_VERSION_1, zstOPT_INTERNAL, 0, -1,
                                              {}, {}, 0, 0, 0};
InternalConnectOptions ConnTemplate = kTemplate;
InternalConnectOptions ConnXTemplate = kTemplate;

// The caller's name: at most 48 characters, up to a NUL, blank-padded.
void copy_name(const char *from, char to[zstQM_NAME_LENGTH]) {
  uint32_t n = 0;
  while (n < zstQM_NAME_LENGTH && from[n] != '\0') {
    to[n] = from[n];
    ++n;
  }
  std::memset(to + n, ' ', zstQM_NAME_LENGTH - n);
}

void trace_state(FunctionId fid, const char *what, const PCD *pcd) {
  xtrPARMS(fid, 2, "%s: pPCD->State(%x)", what, pcd->State);
}

// Connect options as the trace shows them: 20 bytes, or the version-1 length.
uint32_t cno_trace_length(const KJCNO *cno) {
  return cno->Version >= KJCNO_VERSION_2 ? 20u : static_cast<uint32_t>(KJCNO_LENGTH_1);
}

void trace_connect(bool after, const char *name, const KJHCONN *hconn, const KJCNO *cno,
                   const int32_t *compCode, const int32_t *reason) {
  if (!zstApiTraceOn()) return;
  zstTraceText("__________");
  zstTraceText(after ? "KJCONN(X) <<" : "KJCONN(X) >>");
  if (after) zstTraceText("Name          : Input  Parm");
  else
    zstTraceArea("Name:", name, zstQM_NAME_LENGTH);
  if (after) zstTraceArea("Hconn:", hconn, sizeof *hconn);
  zstTraceArea("ConnectOpts:", cno, cno != nullptr ? cno_trace_length(cno) : 0);
  if (after) {
    zstTraceCodes(compCode, reason);
  } else {
    zstTraceText("Hconn         : Output Parm");
    zstTraceText("Compcode      : Output Parm");
    zstTraceText("Reason        : Output Parm");
  }
}

// The fast path's table, from the module akjzif. 0 or 2195.
int32_t load_fast_path(PCD *pcd) {
  if (FastFunctionArray.ConnectToAgent != nullptr) return 0;
  ModuleEntryPoint entry = nullptr;
  ReturnCode rc = xcsLoadFunction("akjzif", pcd->Subpool, &entry, nullptr, xcsLOAD_TYPE_4);
  if (rc != 0 || entry == nullptr) {
    xcsFFST(zstCOMPONENT, xtrFID_INDEX(KJFN_zstKJConnect), 2, zrcF_BAD_MODULE,
            xcsInserts(rc, 0, "Veltrane KJI bindings", "Trusted FastPath TightBound app", "akjzif"), nullptr, 0, 0);
    return KJRC_UNEXPECTED_ERROR;
  }
  // The module's entry point fills the table it is given.
  auto fill = reinterpret_cast<ReturnCode (*)(FunctionArray *)>(reinterpret_cast<void (*)()>(entry));
  if (fill(&FastFunctionArray) != 0 || FastFunctionArray.ConnectToAgent == nullptr) return KJRC_UNEXPECTED_ERROR;
  return 0;
}

// Whether the process runs the common services with their thread registry.
bool thread_support() { return CSCtrl != nullptr && CSCtrl->Initialised != 0 && CSCtrl->ThreadsSupported != 0; }

void clear_caches(bool *nameFromCache, char name[zstQM_NAME_LENGTH]) {
  DefaultQMNameStr[0] = '\0';
  LastQMNameStr[0] = '\0';
  if (*nameFromCache) {
    std::memset(name, ' ', zstQM_NAME_LENGTH);
    *nameFromCache = false;
  }
}

// Clears up a block through its table, when it has one, and deletes it; the
// caller holds the local-threads lock.
void clear_up_and_delete(PCD *pcd) {
  PCD *p = pcd;
  if (pcd->Functions != nullptr && pcd->Functions->ClearUpAgent != nullptr)
    pcd->Functions->ClearUpAgent(&p, &CLIASAnchorBlock);
  zstDeletePCD(pcd, &CLIASAnchorBlock);
}

}  // namespace

int32_t zstResolveQMName(char qmName[zstQM_NAME_LENGTH], char prefix[zstPREFIX_ROOM],
                         char directory[zstDIRECTORY_ROOM], bool *usedCache, bool *nameFromCache) noexcept {
  // A blank name is the default queue manager.
  if (zutIsItBlank(qmName)) {
    if (DefaultQMNameStr[0] == '\0') {
      if (zutObtainDefaultQMName(DefaultQMName) != 0) return KJRC_Q_MGR_NOT_AVAILABLE;
      zutCvtKJName2Str(DefaultQMName, DefaultQMNameStr, zstQM_NAME_LENGTH);
    } else {
      *usedCache = true;
    }
    *nameFromCache = true;
    std::memcpy(qmName, DefaultQMName, zstQM_NAME_LENGTH);
  }
  int32_t checkCC = 0, checkReason = 0;
  zutCheckQMName(qmName, &checkCC, &checkReason);
  if (checkReason != 0 || zutIsItBlank(qmName)) return KJRC_Q_MGR_NAME_ERROR;
  char nameStr[kNameStrLength];
  zutCvtKJName2Str(qmName, nameStr, zstQM_NAME_LENGTH);
  if (LastQMNameStr[0] != '\0' && std::strcmp(nameStr, LastQMNameStr) == 0) {
    *usedCache = true;
  } else {
    char p[zutPREFIX_LENGTH + 1] = "", d[zutQM_NAME_LENGTH + 1] = "";
    ReturnCode r = zutPreReadMachineIniFile(2, nameStr, p, d, nullptr, nullptr);
    if (r != 0 || p[0] == '\0' || d[0] == '\0') {
      LastQMNameStr[0] = '\0';
      return KJRC_Q_MGR_NAME_ERROR;
    }
    std::strcpy(szLastPrefix, p);
    std::strcpy(szLastQMDirectory, d);
    std::strcpy(LastQMNameStr, nameStr);
  }
  std::strcpy(prefix, szLastPrefix);
  std::strcpy(directory, szLastQMDirectory);
  return 0;
}

extern "C" ReturnCode zstInitCS(const char *qmDirectory, const char *prefix, SubpoolHandle *subpool,
                                CLIASAnchor *anchor) noexcept {
  xtrFNC_ENTRY(KJFN_zstInitCS);
  char name[zstQM_NAME_LENGTH + 8];
  std::snprintf(name, sizeof name, "%s/@ipcc", qmDirectory);
  ReturnCode rc = xcsInitialize(xcsINIT_CONNECT, kIpcSubpoolAttributes, name, prefix, subpool);
  if (rc == 0 || rc == xecI_I_ALREADY_INIT) {
    ReturnCode r = 0;
    if (anchor->ListMutex == nullptr) {
      ThreadMutex m = nullptr;
      r = xcsCreateThreadMutexSem(&m, 0);
      if (r == 0) anchor->ListMutex = m;
    }
    if (r == 0 && anchor->HandleIndex == 0) r = zutInitHandleIdx(&anchor->HandleIndex);
    if (r != 0) {
      zstMutexFailure(r, KJFN_zstInitCS, 1);
      // A subpool this call joined is not kept for a connect that cannot use it.
      if (rc == 0) xcsTerminate(*subpool, xcsTERM_DISCONNECT);
      rc = xecSTOP;
    }
  }
  xtrFNC_EXIT(KJFN_zstInitCS, rc);
  return rc;
}

void zstKJCONN(const char *name, KJHCONN *hconn, int32_t *compCode, int32_t *reason, uint32_t internal) noexcept {
  xtrFNC_ENTRY(KJFN_zstKJCONN);
  InternalConnectOptions options = ConnTemplate;
  if (internal == 0) options.Options &= ~zstOPT_INTERNAL;
  zstKJConnect(name, &options, nullptr, hconn, compCode, reason);
  xtrFNC_EXIT(KJFN_zstKJCONN, *reason);
}

void zstKJCONNX(const char *name, KJCNO *cno, KJHCONN *hconn, int32_t *compCode, int32_t *reason,
                uint32_t internal) noexcept {
  xtrFNC_ENTRY(KJFN_zstKJCONNX);
  if (cno == nullptr) {
    *compCode = KJCC_FAILED;
    *reason = KJRC_CNO_ERROR;
  } else {
    InternalConnectOptions options = ConnXTemplate;
    if (internal == 0) options.Options &= ~zstOPT_INTERNAL;
    zstKJConnect(name, &options, cno, hconn, compCode, reason);
  }
  xtrFNC_EXIT(KJFN_zstKJCONNX, *reason);
}

extern "C" void zstKJConnect(const char *name, InternalConnectOptions *internalOptions, KJCNO *cno,
                             KJHCONN *hconn, int32_t *compCode, int32_t *reason) noexcept {
  int32_t cc = 0, rs = 0;
  zstCallFrame frame(KJFN_zstKJConnect, &cc, &rs);
  char qmName[zstQM_NAME_LENGTH];
  std::memset(qmName, ' ', sizeof qmName);
  uint32_t lockHeld = 0;
  PCD *pcd = nullptr;          // the connection this call makes or takes over
  bool created = false;        // ... made by this call
  FunctionArray *table = nullptr;
  SubpoolHandle subpool = xcsIC_NULL_SUBPOOL;
  bool ownsSubpool = false;
  bool subpoolInBlock = false;
  uint32_t handle = zutHANDLE_NONE;
  int32_t connectionClass = 0;

  // The connect options: the identifier, the version and the options.
  if (!frame.failed() && cno != nullptr) {
    if (xcsCheckPointer(cno, KJCNO_LENGTH_1, 1) != 0 || std::memcmp(cno->StrucId, KJCNO_STRUC_ID, 4) != 0 ||
        cno->Version < KJCNO_VERSION_1 || cno->Version > KJCNO_VERSION_2 ||
        (cno->Version >= KJCNO_VERSION_2 && xcsCheckPointer(cno, KJCNO_LENGTH_2, 1) != 0))
      frame.Fail(KJRC_CNO_ERROR);
    else if (cno->Options != KJCNO_STANDARD_BINDING && cno->Options != KJCNO_FASTPATH_BINDING)
      frame.Fail(KJRC_OPTIONS_ERROR);
  }
  if (!frame.failed()) {
    if (name == nullptr) frame.Fail(KJRC_Q_MGR_NAME_ERROR);
    else
      copy_name(name, qmName);
  }
  trace_connect(false, qmName, hconn, frame.failed() ? nullptr : cno, &cc, &rs);
  if (!frame.failed()) {
    ReturnCode r = zutLockLocalThreads(&lockHeld);
    if (r != 0) frame.Fail(static_cast<int32_t>(r));
  }

  char prefix[zstPREFIX_ROOM] = "";
  char directory[zstDIRECTORY_ROOM] = "";
  bool takeover = false;
  bool nameFromCache = false;
  for (bool retried = false; !frame.failed();) {
    bool usedCache = false;
    if (const int32_t r = zstResolveQMName(qmName, prefix, directory, &usedCache, &nameFromCache); r != 0) {
      frame.Fail(r);
      break;
    }
    char nameStr[kNameStrLength];
    zutCvtKJName2Str(qmName, nameStr, zstQM_NAME_LENGTH);

    // One connection per thread.
    PCD *existing = nullptr;
    zstGetPcdByTid(CLIASAnchorBlock.First, &existing, &CLIASAnchorBlock);
    if (existing != nullptr && (existing->State & zstSTATE_BROKEN) != 0) {
      zstDiscardBrokenPCD(existing, &CLIASAnchorBlock);
      existing = nullptr;
    }
    if (existing != nullptr) {
      const uint32_t s = existing->State;
      if (std::memcmp(existing->QMName, qmName, zstQM_NAME_LENGTH) == 0) {
        if (existing->InConversion == 1) {
          frame.Fail(KJRC_CALL_IN_PROGRESS);
        } else if ((s & zstSTATE_CONNECTED) != 0 || (s & (zstSTATE_XA_OPEN | zstSTATE_IN_TRANSACTION)) == 0) {
          cc = KJCC_WARNING;
          rs = KJRC_ALREADY_CONNECTED;
          handle = zstPCDToHandle(existing);
        } else {
          pcd = existing; // prepared by xa_open or a global transaction: taken over
          takeover = true;
        }
        break;
      }
      if ((s & (zstSTATE_CONNECTED | zstSTATE_XA_OPEN | zstSTATE_IN_TRANSACTION)) != 0) {
        frame.Fail(KJRC_ANOTHER_Q_MGR_CONNECTED);
        break;
      }
      clear_up_and_delete(existing);
    }

    if (ThreadControlBlock *t = CSCtrl != nullptr ? xihQueryThreadEntry() : nullptr) {
      std::memcpy(t->QMName, nameStr, sizeof nameStr);
    }
    ReturnCode r = zstInitCS(directory, prefix, &subpool, &CLIASAnchorBlock);
    if (r == 0) {
      ownsSubpool = true;
    } else if (r != xecI_I_ALREADY_INIT) {
      frame.Fail(r == xecS_E_NO_MEM || r == xecS_E_NONE ? KJRC_STORAGE_NOT_AVAILABLE
                 : r == xecX_E_NOT_AUTH                 ? KJRC_NOT_AUTHORIZED
                                                        : KJRC_Q_MGR_NOT_AVAILABLE);
    }
    // Values from the caches may have gone stale: one more try with fresh ones.
    if ((rs == KJRC_Q_MGR_NAME_ERROR || rs == KJRC_Q_MGR_NOT_AVAILABLE) && usedCache && !retried) {
      clear_caches(&nameFromCache, qmName);
      cc = rs = 0;
      retried = true;
      continue;
    }
    break;
  }

  // The block.
  if (!frame.failed() && rs == 0 && !takeover) {
    if (ztmInitialise() != 0) {
      frame.Fail(KJRC_UNEXPECTED_ERROR);
    } else {
      ReturnCode r = zstInsertPCD2(qmName, &pcd, subpool, &CLIASAnchorBlock, &handle);
      if (r == 1) frame.Fail(KJRC_STORAGE_NOT_AVAILABLE);
      else if (r != 0)
        frame.Fail(KJRC_UNEXPECTED_ERROR);
    }
    if (pcd != nullptr) {
      created = true;
      pcd->Subpool = subpool;
      pcd->OwnsSubpool = ownsSubpool ? 1 : 0;
      subpoolInBlock = true;
    }
  }
  if (!frame.failed() && pcd != nullptr) frame.FailIf(zstRegisterThreadRoutine(pcd));
  if (takeover && handle == zutHANDLE_NONE && pcd != nullptr) handle = zstPCDToHandle(pcd);

  // The internal options and the agent model.
  uint32_t agentModel = 0;
  if (!frame.failed() && pcd != nullptr) {
    if (std::memcmp(internalOptions->StrucId, "LCNO", 4) != 0 || internalOptions->Version != zstLCNO_VERSION_1) {
      frame.Fail(KJRC_UNEXPECTED_ERROR);
    } else {
      pcd->InternalOptions = internalOptions->Options;
      connectionClass = static_cast<int32_t>(internalOptions->ConnectionClass);
      agentModel = static_cast<uint32_t>(zstAgentModel);
      if ((internalOptions->Options & zstOPT_AGENT_MODEL_8) != 0) agentModel |= 0x8u;
    }
  }

  // The table: the fast path when asked for and allowed, else IPC.
  if (!frame.failed() && pcd != nullptr) {
    const char *type = std::getenv("KJ_CONNECT_TYPE");
    const bool fast = cno != nullptr && (cno->Options & KJCNO_FASTPATH_BINDING) != 0 &&
                      (pcd->ConnectionType & zstCONNECTION_FASTPATH) == 0 &&
                      (type == nullptr || std::strcmp(type, "STANDARD") != 0);
    if (fast) {
      pcd->ConnectionType |= zstCONNECTION_FASTPATH;
      if (!thread_support()) {
        xcsDisplayMessageForSubpool(pcd->Subpool, zrcW_BAD_THREAD_ENVIRONMENT, xcsInserts(), 0xF0000010u);
        xcsDisplayMessageForSubpool(pcd->Subpool, zrcW_BAD_THREAD_ENVIRONMENT, xcsInserts(), 32);
        frame.Fail(KJRC_ENVIRONMENT_ERROR);
      } else if (int32_t r = load_fast_path(pcd); r != 0) {
        frame.Fail(r);
      } else {
        table = &FastFunctionArray;
      }
    } else {
      if (IPCCFunctionArray.ConnectToAgent == nullptr) ziiInitialise(&IPCCFunctionArray);
      table = &IPCCFunctionArray;
      if (table->KJCONN == nullptr) frame.Fail(KJRC_UNEXPECTED_ERROR);
    }
  }

  // The connect slot.
  if (!frame.failed() && table != nullptr) {
    trace_state(KJFN_zstKJConnect, "Func", pcd);
    int32_t qmCCSID = 0, maxMsgLength = 0;
    uint32_t agentHconn = 0xFFFFFFFFu;
    ReturnCode r = table->KJCONN(qmName, &lockHeld, &frame.SignalsSaved, &CLIASAnchorBlock, pcd, directory, prefix,
                                 &qmCCSID, &agentHconn, &maxMsgLength, agentModel, connectionClass,
                                 &internalOptions->ConnectionTag, &cc, &rs);
    if (r != 0 || cc == KJCC_FAILED) {
      if (cc != KJCC_FAILED) {
        cc = KJCC_FAILED;
        rs = static_cast<int32_t>(r);
      }
      handle = zutHANDLE_NONE;
    } else {
      pcd->Functions = table;
      pcd->QMCCSID = static_cast<uint32_t>(qmCCSID);
      pcd->ServerHconn = agentHconn;
      pcd->MaxMsgLength = maxMsgLength;
      pcd->State |= zstSTATE_CONNECTED;
      if (b1PHASEModel == 1) {
        pcd->State |= zstSTATE_ONE_PHASE;
        pcd->OnePhaseCallback = zstCallBackFn;
      }
      if (bTRAXModel == 1 && zstTRAXCallBackFn != nullptr) zstTRAXCallBackFn(static_cast<int32_t>(handle));
    }
  }

  // Exit: a failed connect leaves nothing behind.
  zstMapStopCode(&rs);
  if (cc == KJCC_FAILED) {
    handle = zutHANDLE_NONE;
    if (pcd != nullptr) {
      if (!lockHeld && zutLockLocalThreads(&lockHeld) != 0) lockHeld = 0;
      trace_state(KJFN_zstKJConnect, "ClearUp", pcd);
      PCD *p = pcd;
      if (table != nullptr && table->ClearUpAgent != nullptr) table->ClearUpAgent(&p, &CLIASAnchorBlock);
      else if (created)
        ziiClearUpAgent(&p, &CLIASAnchorBlock);
      if (created) zstDeletePCD(pcd, &CLIASAnchorBlock);
    }
    if (ownsSubpool && !subpoolInBlock) xcsTerminate(subpool, xcsTERM_DISCONNECT);
  }
  if (lockHeld) zutUnlockLocalThreads();
  if (hconn != nullptr && xcsCheckPointer(hconn, sizeof *hconn, xcsCHECK_WRITE) == 0)
    *hconn = static_cast<KJHCONN>(handle);
  trace_connect(true, qmName, hconn, cno, &cc, &rs);
  frame.Finish();
  *compCode = cc;
  *reason = rs;
}

void zstKJDISC(KJHCONN *hconn, int32_t *compCode, int32_t *reason) noexcept {
  int32_t cc = 0, rs = 0;
  zstCallFrame frame(KJFN_zstKJDISC, &cc, &rs);
  PCD *pcd = nullptr;
  bool setInCall = false;
  if (!frame.failed()) {
    if (hconn == nullptr || xcsCheckPointer(hconn, sizeof *hconn, xcsCHECK_WRITE) != 0) frame.Fail(KJRC_HCONN_ERROR);
    else
      pcd = zstHandleToPCD(static_cast<uint32_t>(*hconn));
  }
  if (zstApiTraceOn()) {
    zstTraceText("__________");
    zstTraceText("KJDISC >>");
    zstTraceArea("Hconn:", hconn, sizeof(KJHCONN));
    zstTraceText("Compcode      : Output Parm");
    zstTraceText("Reason        : Output Parm");
  }
  // Without common services only a broken connection is left to discard (one
  // whose connect found the subpool started may outlive them), and its
  // disconnect succeeds. Like any other it must be the calling thread's, and
  // the block is read only once verified: another thread may be freeing it.
  const bool servicesUp = CSCtrl != nullptr && CSCtrl->Initialised != 0;
  if (!frame.failed()) {
    ReturnCode v = zstVerifyPCD2(pcd, &CLIASAnchorBlock);
    if (v != 0) {
      pcd = nullptr;
      frame.Fail(v == 2 ? KJRC_HCONN_ERROR : static_cast<int32_t>(v));
    } else if (!servicesUp && (pcd->State & zstSTATE_BROKEN) == 0) {
      pcd = nullptr;
      frame.Fail(KJRC_HCONN_ERROR);
    } else if (pcd->InConversion == 1 || pcd->InCall == 1) {
      frame.Fail(KJRC_CALL_IN_PROGRESS);
    } else {
      pcd->InCall = 1;
      setInCall = true;
    }
  }
  uint32_t lockHeld = 0;
  if (!frame.failed() && (pcd->State & zstSTATE_BROKEN) != 0) {
    // A broken connection only goes: nothing is left to tell the agent.
    zutLockLocalThreads(&lockHeld);
    zstDiscardBrokenPCD(pcd, &CLIASAnchorBlock);
    if (lockHeld) zutUnlockLocalThreads();
    pcd = nullptr;
    *hconn = KJHC_UNUSABLE_HCONN;
  } else if (!frame.failed()) {
    // A unit of work begun by KJBEGIN has the external branches this process
    // started ended first; the queue manager commits unless the unit may only
    // roll back or a branch could not be ended.
    const ThreadAssocList *list = pcd->ThreadAssociations;
    uint32_t commit = 1;
    bool branchesEnded = false;
    if ((pcd->State & zstSTATE_BEGUN) != 0) {
      commit = list != nullptr && (list->Flags & ztmLIST_ROLLBACK_ONLY) != 0 ? 0 : 1;
      const ReturnCode ended = ztmDissociateParticipants(pcd, commit == 0 ? 1 : 0);
      branchesEnded = ended != ztmW_NO_LIST;
      if (ended != 0 && ended != ztmW_NO_LIST) commit = 0;
    }
    FunctionArray *table = pcd->Functions;
    table->KJDISC(pcd, commit, &cc, &rs);
    *hconn = KJHC_UNUSABLE_HCONN;
    if ((cc != KJCC_FAILED || rs == KJRC_Q_MGR_STOPPING) && pcd->ThreadAssociations != nullptr) {
      if (rs == KJRC_Q_MGR_STOPPING && branchesEnded) ztmMarkTranForLocalRollback(pcd);
      (void)ztmTidyUpXASessions(pcd);
    }
    const bool keep = (pcd->State & zstSTATE_XA_OPEN) != 0 ||
                      (pcd->State & (zstSTATE_ONE_PHASE | zstSTATE_IN_TRANSACTION)) ==
                          (zstSTATE_ONE_PHASE | zstSTATE_IN_TRANSACTION);
    const bool keptReason = rs == KJRC_ENVIRONMENT_ERROR || rs == KJRC_HCONN_ERROR || rs == KJRC_CALL_IN_PROGRESS;
    if (!keep || (cc == KJCC_FAILED && !keptReason)) {
      zutLockLocalThreads(&lockHeld);
      PCD *p = pcd;
      table->ClearUpAgent(&p, &CLIASAnchorBlock);
      zstDeletePCD(pcd, &CLIASAnchorBlock);
      if (lockHeld) zutUnlockLocalThreads();
      pcd = nullptr;
    }
  }
  if (setInCall && pcd != nullptr) pcd->InCall = 0;
  if (zstApiTraceOn()) {
    zstTraceText("__________");
    zstTraceText("KJDISC <<");
    zstTraceArea("Hconn:", hconn, sizeof(KJHCONN));
    zstTraceCodes(&cc, &rs);
  }
  frame.Finish();
  *compCode = cc;
  *reason = rs;
}

extern "C" void zstReleaseSubpool(PCD *pcd) noexcept {
  // The routine goes first: the end of the thread's last connection to the
  // common services runs the thread's routines, which would clear up the
  // block a second time.
  if ((pcd->State & zstSTATE_DESTRUCTOR) != 0) {
    xcsUnregisterDestructor(zstKJThreadDestructor, kDestructorId, pcd, 0);
    pcd->State &= ~zstSTATE_DESTRUCTOR;
  }
  if (pcd->Subpool.Kind != xcsSUBPOOL_KIND_NULL) {
    if (ThreadControlBlock *t = xihPeekThreadEntry()) std::memset(t->QMName, 0, sizeof t->QMName);
    if (pcd->OwnsSubpool != 0) xcsTerminate(pcd->Subpool, xcsTERM_DISCONNECT);
    pcd->Subpool = xcsIC_NULL_SUBPOOL;
    pcd->OwnsSubpool = 0;
  }
}

extern "C" int32_t zstRegisterThreadRoutine(PCD *pcd) noexcept {
  if ((pcd->State & zstSTATE_DESTRUCTOR) != 0) return 0;
  if (xcsRegisterDestructor(zstKJThreadDestructor, kDestructorId, pcd, nullptr) != 0) return KJRC_UNEXPECTED_ERROR;
  pcd->State |= zstSTATE_DESTRUCTOR;
  return 0;
}

extern "C" ReturnCode zstDiscardBrokenPCD(PCD *pcd, CLIASAnchor *anchor) noexcept {
  // The fast path's break left the queue manager's subpool with the block as well: its own
  // clear-up lets both go.
  if (pcd->QMSubpool.Kind != xcsSUBPOOL_KIND_NULL && pcd->Functions != nullptr && pcd->Functions->ClearUpAgent != nullptr) {
    PCD *p = pcd;
    pcd->Functions->ClearUpAgent(&p, anchor);
  }
  zstReleaseSubpool(pcd);
  return zstDeletePCD(pcd, anchor);
}

extern "C" void zstKJThreadDestructor(uint16_t, void *arg) noexcept {
  xtrFNC_ENTRY(KJFN_zstThreadCleanup);
  auto *pcd = static_cast<PCD *>(arg);
  uint32_t lockHeld = 0;
  if (zutLockLocalThreads(&lockHeld) == 0) {
    // The block may have gone with its connection since the routine was registered.
    PCD *p = nullptr;
    for (p = CLIASAnchorBlock.First; p != nullptr && p != pcd; p = p->Next) {
    }
    if (p != nullptr && p->Functions != nullptr) {
      // The common services run this routine once and have forgotten it already.
      p->State &= ~zstSTATE_DESTRUCTOR;
      if ((p->State & zstSTATE_BROKEN) != 0) {
        zstDiscardBrokenPCD(p, &CLIASAnchorBlock); // the break told nobody, nor does its end
      } else {
        PCD *q = p;
        p->Functions->ClearUpAgent(&q, &CLIASAnchorBlock);
        zstDeletePCD(p, &CLIASAnchorBlock);
      }
    }
    if (lockHeld) zutUnlockLocalThreads();
  }
  xtrFNC_EXIT(KJFN_zstThreadCleanup, 0);
}
