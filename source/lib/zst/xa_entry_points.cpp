/*
 * The library's XA entry points and registration services
 * (xa_entry_points.h).
 *
 * Records: the process's syncpoint models (syncpoint_models.h) and the
 * calling thread's connection blocks; nothing of its own.
 *
 * Locks: the local-threads lock, taken by xa_open and xa_close for their
 * whole run and by the branch verbs around their look-up; it is recursive,
 * so the implicit open of a branch verb takes it again under its own.
 *
 * Crash: a process that dies in the middle leaves its agent connection to
 * the queue manager, which finds the dead application and rolls back a
 * branch it had not prepared; a prepared branch waits for the transaction
 * manager's recovery.
 */
#include "xa_entry_points.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common_services.h"
#include "control_blocks.h"
#include "kjmc.h"
#include "local_threads.h"
#include "lqm/coordinator/xa_xids.h"
#include "queue_manager_names.h"
#include "syncpoint_models.h"
#include "threads.h"
#include "trace.h"
#include "zi/ipc_client.h"
#include "zi/xa_bodies.h"
#include "zst_internal.h"
#include "ztm/unit_of_work_begin.h"

namespace {

constexpr long kStartFlags = TMJOIN | TMRESUME | TMNOWAIT;
constexpr long kEndFlags = TMSUSPEND | TMSUCCESS | TMFAIL;
constexpr long kCommitFlags = TMONEPHASE | TMNOWAIT;
constexpr long kRecoverFlags = TMSTARTRSCAN | TMENDRSCAN;
constexpr long kCompleteFlags = TMMULTIPLE | TMNOWAIT;
constexpr ReturnCode kStatusProto = 0x20807594u;
constexpr ReturnCode kStatusRmfail = 0x20807593u;
constexpr ReturnCode kTmInval = 0x20807618u;
constexpr ReturnCode kTmProto = 0x20807619u;

// The probes of a refusal's trace record (message 0x5203).
enum Probe : uint32_t {
  kFlags = 1,
  kModel = 2,
  kName = 3,
  kRmid = 4,
  kOtherQM = 5,
  kNoConnection = 6,
  kInCall = 7
};

int refuse(FunctionId fid, Probe probe, long value, int xa) {
  xtrPARMS(fid, 1, "0x5203 refused: probe(%u) value(0x%lx) xa(%d)", static_cast<unsigned>(probe), value, xa);
  return xa;
}

// The frame of every entry point: the application's signal actions saved and restored, the
// environment checked, the exit traced with the XA result.
class XAFrame {
 public:
  explicit XAFrame(FunctionId fid) noexcept : frame_(fid, &compCode_, &reason_) {}
  bool environment_ok() const noexcept { return !frame_.failed(); }
  uint32_t *signals_saved() noexcept { return &frame_.SignalsSaved; }
  int Finish(int xa) noexcept {
    compCode_ = 0;
    reason_ = xa;
    frame_.Finish();
    return xa;
  }

 private:
  int32_t compCode_ = 0, reason_ = 0;
  zstCallFrame frame_;
};

// One parameter of the interface trace: its name and the bytes traced on entry.
struct Parm {
  const char *name;
  const void *address;
  uint32_t length;
};

void trace_call(const char *verb, bool after, std::initializer_list<Parm> parms, const int *result) {
  if (!zstApiTraceOn()) return;
  char line[64];
  zstTraceText("__________");
  std::snprintf(line, sizeof line, "%s %s", verb, after ? "<<" : ">>");
  zstTraceText(line);
  for (const Parm &p : parms) {
    if (after) {
      std::snprintf(line, sizeof line, "%-14s: Input  Parm", p.name);
      zstTraceText(line);
    } else {
      std::snprintf(line, sizeof line, "%s:", p.name);
      zstTraceArea(line, p.address, p.length);
    }
  }
  if (after) zstTraceArea("Return value:", result, sizeof *result);
}

uint32_t string_length(const char *s) { return s != nullptr ? static_cast<uint32_t>(strnlen(s, 256)) : 0u; }

int32_t flags32(long flags) { return static_cast<int32_t>(static_cast<uint32_t>(flags)); }

// The flags test of every entry point: TMASYNC gives XAER_ASYNC where async names it, any flag
// outside allowed XAER_INVAL.
int check_flags(FunctionId fid, long flags, long allowed, bool async) {
  if (async && (flags & TMASYNC) != 0) return refuse(fid, kFlags, flags, XAER_ASYNC);
  if ((flags & ~allowed) != 0) return refuse(fid, kFlags, flags, XAER_INVAL);
  return XA_OK;
}

// The caller's identifier as the requests carry it; a null one stays null. False when its lengths
// lie outside 0..64: no byte of it beyond the lengths' reach is read.
bool take_xid(const struct xid_t *from, XID *to, XID **given) {
  *given = nullptr;
  if (from == nullptr) return true;
  if (tmiXIDFromPlatform(from, to) != 0) return false;
  *given = to;
  return true;
}

/*
 * The calling thread's connection opened for rmid. When only another thread
 * of the process has the rmid open, implicit asks for an open of the calling
 * thread's own (with the other connection's queue manager and registration
 * function), else the call is refused. *pcd is null when there is none:
 * XA_OK then means "none at all", for the status check to refuse.
 */
int find_connection(FunctionId fid, int rmid, bool implicit, PCD **pcd) {
  *pcd = nullptr;
  uint32_t held = 0;
  if (zutLockLocalThreads(&held) != 0) return XAER_RMERR;
  PCD *p = nullptr;
  int xa = XA_OK;
  if (zstGetPcdByRmid(CLIASAnchorBlock.First, rmid, &p, &CLIASAnchorBlock) != 0 && p != nullptr) {
    PCD *other = p;
    p = nullptr;
    if (implicit) {
      char name[zstQM_NAME_LENGTH + 1];
      std::memcpy(name, other->QMName, zstQM_NAME_LENGTH);
      name[zstQM_NAME_LENGTH] = '\0';
      if (zstXAOpen(name, rmid, TMNOFLAGS, zstAgentModel, other->OnePhaseCallback, 0) == XA_OK &&
          zstGetPcdByRmid(CLIASAnchorBlock.First, rmid, &p, &CLIASAnchorBlock) != 0)
        p = nullptr;
    }
    if (p == nullptr) xa = refuse(fid, kNoConnection, rmid, XAER_PROTO);
  }
  if (held != 0) zutUnlockLocalThreads();
  *pcd = p;
  return xa;
}

// The look-up and the status check of a verb on a connection: XA_OK with *pcd usable, or the refusal.
int usable_connection(FunctionId fid, int rmid, bool implicit, PCD **pcd) {
  int xa = find_connection(fid, rmid, implicit, pcd);
  if (xa == XA_OK) xa = zstXAUpdateStatus(nullptr, zstXACheckStatus(*pcd, rmid, fid));
  return xa;
}

// The agent connection and the block of a connection go, without a word to the queue manager.
void clear_up(PCD *pcd) {
  PCD *p = pcd;
  pcd->Functions->ClearUpAgent(&p, &CLIASAnchorBlock);
  zstDeletePCD(pcd, &CLIASAnchorBlock);
}

// The 48-character blank-padded queue manager name an open string gives.
void open_string_name(const char *openString, char name[zstQM_NAME_LENGTH]) {
  uint32_t n = 0;
  for (; n < zstQM_NAME_LENGTH && openString[n] != '\0'; ++n) name[n] = openString[n];
  std::memset(name + n, ' ', zstQM_NAME_LENGTH - n);
}

/*
 * Steps 5 to 13 of the open, under the local-threads lock: the queue manager,
 * the calling thread's connection (or a new one), the XAOpen slot. A block
 * this open made is removed again when the open fails.
 */
int open_connection(char *openString, int rmid, long flags, int32_t agentModel, zstRegistrationFn registration,
                    int32_t traceFlags, uint32_t *signalsSaved) {
  const FunctionId fid = KJFN_zstXAOpen;
  char qmName[zstQM_NAME_LENGTH];
  open_string_name(openString, qmName);
  char prefix[zstPREFIX_ROOM] = "", directory[zstDIRECTORY_ROOM] = "";
  bool usedCache = false, nameFromCache = false;
  if (zstResolveQMName(qmName, prefix, directory, &usedCache, &nameFromCache) != 0)
    return refuse(fid, kName, 0, XAER_INVAL);
  PCD *existing = nullptr;
  zstGetPcdByTid(CLIASAnchorBlock.First, &existing, &CLIASAnchorBlock);
  PCD *pcd = nullptr;
  bool created = false;
  if (existing != nullptr) {
    const uint32_t s = existing->State;
    if ((s & zstSTATE_BROKEN) != 0) {
      zstDiscardBrokenPCD(existing, &CLIASAnchorBlock);
      return refuse(fid, kNoConnection, 0, XAER_RMFAIL);
    }
    if (std::memcmp(existing->QMName, qmName, zstQM_NAME_LENGTH) != 0) return refuse(fid, kOtherQM, 0, XAER_INVAL);
    if ((s & zstSTATE_XA_OPEN) != 0)
      return existing->RMId == static_cast<uint32_t>(rmid) ? XA_OK : refuse(fid, kRmid, rmid, XAER_INVAL);
    if ((s & zstSTATE_IN_TRANSACTION) != 0) return refuse(fid, kModel, static_cast<long>(s), XAER_PROTO);
    pcd = existing;
  } else {
    if (ThreadControlBlock *t = CSCtrl != nullptr ? xihQueryThreadEntry() : nullptr)
      zutCvtKJName2Str(qmName, t->QMName, zstQM_NAME_LENGTH);
    SubpoolHandle subpool = xcsIC_NULL_SUBPOOL;
    const ReturnCode r = zstInitCS(directory, prefix, &subpool, &CLIASAnchorBlock);
    if (r != 0 && r != xecI_I_ALREADY_INIT) {
      if (r == xecX_E_NOT_AUTH) xtrPARMS(fid, 1, "zstXAOpen returned KJRC_NOT_AUTH");
      return XAER_RMERR;
    }
    uint32_t handle = 0;
    if (zstInsertPCD2(qmName, &pcd, subpool, &CLIASAnchorBlock, &handle) != 0) {
      if (r == 0) xcsTerminate(subpool, xcsTERM_DISCONNECT);
      return XAER_RMERR;
    }
    created = true;
    pcd->Subpool = subpool;
    pcd->OwnsSubpool = r == 0 ? 1 : 0;
    if (zstRegisterThreadRoutine(pcd) != 0) {
      zstReleaseSubpool(pcd);
      zstDeletePCD(pcd, &CLIASAnchorBlock);
      return XAER_RMERR;
    }
  }
  if (IPCCFunctionArray.ConnectToAgent == nullptr) ziiInitialise(&IPCCFunctionArray);
  zstAgentModel = agentModel;
  const ReturnCode r =
      IPCCFunctionArray.XAOpen(openString, rmid, flags32(flags), static_cast<uint32_t>(agentModel),
                               reinterpret_cast<void *>(registration), traceFlags, qmName, prefix, directory,
                               &CLIASAnchorBlock, pcd, signalsSaved);
  if (r == 0) {
    pcd->Functions = &IPCCFunctionArray;
    pcd->RMId = static_cast<uint32_t>(rmid);
    pcd->OnePhaseCallback = registration;
    pcd->State |= zstSTATE_XA_OPEN;
  } else if (created) {
    // The slot cleared up an agent connection it made; the block and its subpool go too.
    zstReleaseSubpool(pcd);
    zstDeletePCD(pcd, &CLIASAnchorBlock);
    pcd = nullptr;
  }
  return zstXAUpdateStatus(pcd, r);
}

/*
 * The branch verbs: the frame, the flags and the identifier, the connection
 * (opened implicitly for the calling thread when another thread has the
 * rmid), the status check and the slot.
 */
template <typename Slot>
int branch_verb(FunctionId fid, const char *verb, struct xid_t *xid, int rmid, long flags, long allowed,
                bool traced, Slot slot) {
  XAFrame frame(fid);
  const uint32_t xidLength = xid != nullptr ? static_cast<uint32_t>(sizeof *xid) : 0u;
  if (traced) trace_call(verb, false, {{"Xid", xid, xidLength}, {"Rmid", &rmid, 4}, {"Flags", &flags, 8}}, nullptr);
  int xa = check_flags(fid, flags, allowed, true);
  if (xa == XA_OK && !frame.environment_ok()) xa = refuse(fid, kModel, 0, XAER_PROTO);
  XID x{};
  XID *given = nullptr;
  if (xa == XA_OK && !take_xid(xid, &x, &given)) xa = refuse(fid, kFlags, 0, XAER_INVAL);
  PCD *pcd = nullptr;
  if (xa == XA_OK) xa = slot(&pcd, given);
  if (traced) trace_call(verb, true, {{"Xid"}, {"Rmid"}, {"Flags"}}, &xa);
  return frame.Finish(xa);
}

}  // namespace

extern "C" int32_t zstXAUpdateStatus(PCD *pcd, ReturnCode rc) noexcept {
  if (rc == 0) return XA_OK;
  const auto asInt = static_cast<int32_t>(rc);
  if (xcsIsStopCode(rc) || asInt == KJRC_UNEXPECTED_ERROR || asInt == KJRC_CONNECTION_BROKEN ||
      asInt == KJRC_Q_MGR_STOPPING) {
    if (pcd != nullptr && pcd->Functions != nullptr && pcd->Functions->BreakConnection != nullptr)
      pcd->Functions->BreakConnection(pcd);
    return XAER_RMFAIL;
  }
  const int32_t low = static_cast<int32_t>(rc & 0xFFFFu);
  if (low >= 0x7500 && low <= 0x759A) {
    if ((rc & 0x10000000u) != 0) return low - 0x7500;
    if ((rc & 0x20000000u) != 0) return low - 0x759A;
    return low - 0x74BC;
  }
  // The queue manager's XA verbs answer in the standard values themselves.
  if ((asInt >= XAER_OUTSIDE && asInt <= XAER_ASYNC) || (asInt >= XA_RDONLY && asInt <= XA_NOMIGRATE) ||
      (asInt >= XA_RBBASE && asInt <= XA_RBEND))
    return asInt;
  return XAER_RMERR;
}

extern "C" ReturnCode zstXACheckStatus(PCD *pcd, int32_t rmid, FunctionId fid) noexcept {
  if (pcd == nullptr) {
    refuse(fid, kNoConnection, rmid, XAER_PROTO);
    return kStatusProto;
  }
  return (pcd->State & zstSTATE_BROKEN) != 0 ? kStatusRmfail : 0;
}

extern "C" int zstXAOpen(char *openString, int rmid, long flags, int32_t agentModel, zstRegistrationFn registration,
                         int32_t traceFlags) noexcept {
  const FunctionId fid = KJFN_zstXAOpen;
  XAFrame frame(fid);
  const bool traced = (traceFlags & 1) != 0;
  if (traced)
    trace_call("xa_open", false,
               {{"Xa_info", openString, string_length(openString)}, {"Rmid", &rmid, 4}, {"Flags", &flags, 8}},
               nullptr);
  int xa = check_flags(fid, flags, 0, true);
  if (xa == XA_OK && !frame.environment_ok()) xa = refuse(fid, kModel, 0, XAER_PROTO);
  if (xa == XA_OK && (bKJModel != 0 || b1PHASEModel != 0)) xa = refuse(fid, kModel, 0, XAER_PROTO);
  if (xa == XA_OK) {
    bXAModel = 1;
    if (openString == nullptr) xa = refuse(fid, kName, 0, XAER_INVAL);
  }
  if (xa == XA_OK) {
    uint32_t held = 0;
    if (zutLockLocalThreads(&held) != 0) {
      xa = XAER_RMERR;
    } else {
      xa = open_connection(openString, rmid, flags, agentModel, registration, traceFlags, frame.signals_saved());
      if (held != 0) zutUnlockLocalThreads();
    }
  }
  if (traced) trace_call("xa_open", true, {{"Xa_info"}, {"Rmid"}, {"Flags"}}, &xa);
  return frame.Finish(xa);
}

extern "C" int zstXAClose(char *closeString, int rmid, long flags) noexcept {
  const FunctionId fid = KJFN_zstXAClose;
  XAFrame frame(fid);
  trace_call("xa_close", false,
             {{"Xa_info", closeString, string_length(closeString)}, {"Rmid", &rmid, 4}, {"Flags", &flags, 8}},
             nullptr);
  int xa = check_flags(fid, flags, 0, true);
  uint32_t held = 0;
  if (xa == XA_OK && zutLockLocalThreads(&held) != 0) xa = XAER_RMERR;
  else if (xa == XA_OK) {
    PCD *pcd = nullptr;
    // Only the calling thread's own connection is closed; without one there is nothing to do.
    if (zstGetPcdByRmid(CLIASAnchorBlock.First, rmid, &pcd, &CLIASAnchorBlock) == 0 && pcd != nullptr) {
      const ReturnCode r = pcd->Functions->XAClose(pcd, closeString, rmid, flags32(flags), &CLIASAnchorBlock);
      if (r == 0) pcd->State &= ~zstSTATE_XA_OPEN;
      xa = zstXAUpdateStatus(pcd, r);
      // A connection KJCONN also made stays for its KJDISC.
      if (xa == XA_OK && (pcd->State & zstSTATE_CONNECTED) == 0) clear_up(pcd);
    }
    if (held != 0) zutUnlockLocalThreads();
  }
  trace_call("xa_close", true, {{"Xa_info"}, {"Rmid"}, {"Flags"}}, &xa);
  return frame.Finish(xa);
}

extern "C" int zstXAStart(struct xid_t *xid, int rmid, long flags, int32_t traceFlags) noexcept {
  const FunctionId fid = KJFN_zstXAStart;
  return branch_verb(fid, "xa_start", xid, rmid, flags, kStartFlags, (traceFlags & 1) != 0, [&](PCD **pcd, XID *x) {
    int xa = usable_connection(fid, rmid, true, pcd);
    if (xa != XA_OK) return xa;
    xa = zstXAUpdateStatus(*pcd, (*pcd)->Functions->XAStart(*pcd, x, rmid, flags32(flags), traceFlags));
    if (xa == XA_OK) (*pcd)->State |= zstSTATE_IN_TRANSACTION;
    return xa;
  });
}

extern "C" int zstXAEnd(struct xid_t *xid, int rmid, long flags) noexcept {
  const FunctionId fid = KJFN_zstXAEnd;
  return branch_verb(fid, "xa_end", xid, rmid, flags, kEndFlags, true, [&](PCD **pcd, XID *x) {
    // An end from inside a call of the same connection, before any implicit open.
    int xa = find_connection(fid, rmid, false, pcd);
    if (xa == XA_OK && *pcd != nullptr && ((*pcd)->InConversion != 0 || (*pcd)->InCall != 0))
      return refuse(fid, kInCall, rmid, XAER_PROTO);
    xa = usable_connection(fid, rmid, true, pcd);
    if (xa != XA_OK) return xa;
    xa = zstXAUpdateStatus(*pcd, (*pcd)->Functions->XAEnd(*pcd, x, rmid, flags32(flags)));
    if (xa == XA_OK || xa == XA_RBROLLBACK || xa == XA_RBTIMEOUT) (*pcd)->State &= ~zstSTATE_IN_TRANSACTION;
    return xa;
  });
}

extern "C" int zstXAPrepare(struct xid_t *xid, int rmid, long flags) noexcept {
  const FunctionId fid = KJFN_zstXAPrepare;
  return branch_verb(fid, "xa_prepare", xid, rmid, flags, 0, true, [&](PCD **pcd, XID *x) {
    const int xa = usable_connection(fid, rmid, true, pcd);
    return xa != XA_OK ? xa : zstXAUpdateStatus(*pcd, (*pcd)->Functions->XAPrepare(*pcd, x, rmid, flags32(flags)));
  });
}

namespace {

// Commit and rollback hand the slot the XTranid of the caller's identifier (type 0 for none).
int outcome_verb(FunctionId fid, const char *verb, struct xid_t *xid, int rmid, long flags, long allowed,
                 zstXAXidFn FunctionArray::*slot) {
  return branch_verb(fid, verb, xid, rmid, flags, allowed, true, [&](PCD **pcd, XID *x) {
    XTranid t{};
    t.Version = ziXTRANID_VERSION;
    t.TranType = x != nullptr ? ziTRAN_TYPE_XA : ziTRAN_TYPE_NONE;
    if (x != nullptr) std::memcpy(t.Data, x, sizeof t.Data);
    const int xa = usable_connection(fid, rmid, true, pcd);
    return xa != XA_OK ? xa : zstXAUpdateStatus(*pcd, ((*pcd)->Functions->*slot)(*pcd, &t, rmid, flags32(flags)));
  });
}

}  // namespace

extern "C" int zstXACommit(struct xid_t *xid, int rmid, long flags) noexcept {
  return outcome_verb(KJFN_zstXACommit, "xa_commit", xid, rmid, flags, kCommitFlags, &FunctionArray::XACommit);
}

extern "C" int zstXARollback(struct xid_t *xid, int rmid, long flags) noexcept {
  return outcome_verb(KJFN_zstXARollback, "xa_rollback", xid, rmid, flags, 0, &FunctionArray::XARollback);
}

extern "C" int zstXARecover(struct xid_t *xids, long count, int rmid, long flags) noexcept {
  const FunctionId fid = KJFN_zstXARecover;
  XAFrame frame(fid);
  trace_call("xa_recover", false, {{"Xids", xids, 0}, {"Count", &count, 8}, {"Rmid", &rmid, 4}, {"Flags", &flags, 8}},
             nullptr);
  int xa = check_flags(fid, flags, kRecoverFlags, false);
  if (xa == XA_OK && !frame.environment_ok()) xa = refuse(fid, kModel, 0, XAER_PROTO);
  if (xa == XA_OK && (count < 0 || (xids == nullptr && count > 0))) xa = refuse(fid, kFlags, count, XAER_INVAL);
  PCD *pcd = nullptr;
  if (xa == XA_OK) xa = usable_connection(fid, rmid, true, &pcd);
  if (xa == XA_OK) {
    int32_t returned = 0;
    const auto room = static_cast<int32_t>(count > INT32_MAX ? INT32_MAX : count);
    xa = zstXAUpdateStatus(pcd, pcd->Functions->XARecover(pcd, xids, room, rmid, flags32(flags), &returned));
    if (xa == XA_OK) xa = returned < 0 ? 0 : returned > room ? room : returned;
  }
  trace_call("xa_recover", true, {{"Xids"}, {"Count"}, {"Rmid"}, {"Flags"}}, &xa);
  return frame.Finish(xa);
}

extern "C" int zstXAForget(struct xid_t *xid, int rmid, long flags) noexcept {
  const FunctionId fid = KJFN_zstXAForget;
  return branch_verb(fid, "xa_forget", xid, rmid, flags, 0, true, [&](PCD **pcd, XID *) {
    const int xa = usable_connection(fid, rmid, false, pcd);
    return xa != XA_OK ? xa : XAER_NOTA;
  });
}

extern "C" int zstXAComplete(int *handle, int *retval, int rmid, long flags) noexcept {
  const FunctionId fid = KJFN_zstXAComplete;
  XAFrame frame(fid);
  trace_call("xa_complete", false, {{"Handle", handle, 4}, {"Retval", retval, 4}, {"Rmid", &rmid, 4}, {"Flags", &flags, 8}},
             nullptr);
  int xa = check_flags(fid, flags, kCompleteFlags, false);
  PCD *pcd = nullptr;
  if (xa == XA_OK && !frame.environment_ok()) xa = refuse(fid, kModel, 0, XAER_PROTO);
  if (xa == XA_OK) xa = usable_connection(fid, rmid, false, &pcd);
  // No entry point accepts TMASYNC, so no operation is ever outstanding.
  if (xa == XA_OK) xa = XAER_INVAL;
  trace_call("xa_complete", true, {{"Handle"}, {"Retval"}, {"Rmid"}, {"Flags"}}, &xa);
  return frame.Finish(xa);
}

namespace {

// The TM_ and TMER_ result of a registration slot.
int registration_result(ReturnCode rc) {
  if (rc == 0) return TM_OK;
  if (rc == kTmInval) return TMER_INVAL;
  if (rc == kTmProto) return TMER_PROTO;
  return TMER_TMERR;
}

// Steps 1 to 4 of ax_reg and ax_unreg: TM_OK with the calling thread's connection, or the refusal.
int registration_connection(FunctionId fid, int rmid, long flags, PCD **pcd) {
  *pcd = nullptr;
  if (flags != TMNOFLAGS) return refuse(fid, kFlags, flags, TMER_INVAL);
  uint32_t held = 0;
  if (zutLockLocalThreads(&held) != 0) return TMER_TMERR;
  PCD *p = nullptr;
  zstGetPcdByTid(CLIASAnchorBlock.First, &p, &CLIASAnchorBlock);
  if (held != 0) zutUnlockLocalThreads();
  if (p == nullptr) return refuse(fid, kNoConnection, rmid, TMER_PROTO);
  if ((p->State & zstSTATE_BROKEN) != 0) return refuse(fid, kNoConnection, rmid, TMER_TMERR);
  if (ztmCheckRMidIsOpen(p, rmid) != 0) return refuse(fid, kRmid, rmid, TMER_PROTO);
  if (p->InConversion != 0 || p->InCall != 0) return refuse(fid, kInCall, rmid, TMER_PROTO);
  *pcd = p;
  return TM_OK;
}

}  // namespace

extern "C" int zstAXReg(int rmid, struct xid_t *xid, long flags) noexcept {
  const FunctionId fid = KJFN_zstAXReg;
  XAFrame frame(fid);
  PCD *pcd = nullptr;
  int result = xid == nullptr ? refuse(fid, kFlags, 0, TMER_INVAL) : registration_connection(fid, rmid, flags, &pcd);
  if (result == TM_OK) {
    XID joined{};
    pcd->InCall = 1;
    ReturnCode rc = pcd->Functions->AXReg(pcd, rmid, flags32(flags), &joined);
    pcd->InCall = 0;
    // A resource manager that joined a global unit of work is associated with its branch here.
    if (rc == 0 && joined.FormatId != tmiNULL_FORMAT_ID && ztmSetAssociated(pcd, rmid, &joined) != 0) {
      ztmRemoveParticipant(pcd, rmid);
      rc = 0x20807620u;
    }
    if (rc == 0 && tmiXIDToPlatform(&joined, xid) != 0) rc = 0x20807620u;
    result = registration_result(rc);
  }
  return frame.Finish(result);
}

extern "C" int zstAXUnreg(int rmid, long flags) noexcept {
  const FunctionId fid = KJFN_zstAXUnreg;
  XAFrame frame(fid);
  PCD *pcd = nullptr;
  int result = registration_connection(fid, rmid, flags, &pcd);
  if (result == TM_OK) {
    pcd->InCall = 1;
    const ReturnCode rc = pcd->Functions->AXUnreg(pcd, rmid, flags32(flags));
    pcd->InCall = 0;
    result = registration_result(rc);
  }
  return frame.Finish(result);
}

/*
 * The task models of a transaction server. Its one-phase tasks commit and
 * roll back the calling thread's current unit of work through the XA slots
 * with no identifier, which the queue manager takes as the connection's own
 * unit of work.
 */

namespace {

// The rmid of a one-phase task's commit and rollback: none that an xa_open could have used.
constexpr int32_t kOnePhaseRmid = 0x7FFFFFFF;

// The calling thread's connection, or null.
PCD *thread_connection() {
  uint32_t held = 0;
  PCD *p = nullptr;
  if (zutLockLocalThreads(&held) != 0) return nullptr;
  zstGetPcdByTid(CLIASAnchorBlock.First, &p, &CLIASAnchorBlock);
  if (held != 0) zutUnlockLocalThreads();
  return p;
}

// The one-phase commit (rollback): the XA code of the slot, or the refusal.
int one_phase(FunctionId fid, zstXAXidFn FunctionArray::*slot, bool rollback) {
  xtrFNC_ENTRY(fid);
  PCD *pcd = thread_connection();
  int xa = XA_OK;
  if (pcd == nullptr) xa = refuse(fid, kNoConnection, 0, XAER_PROTO);
  else if ((pcd->State & zstSTATE_BROKEN) != 0)
    xa = refuse(fid, kNoConnection, 0, XAER_RMFAIL);
  else if ((pcd->State & (zstSTATE_ONE_PHASE | zstSTATE_IN_TRANSACTION)) !=
           (zstSTATE_ONE_PHASE | zstSTATE_IN_TRANSACTION))
    xa = refuse(fid, kModel, static_cast<long>(pcd->State), XAER_PROTO);
  if (pcd != nullptr && xa == XA_OK) {
    XTranid none{};
    none.Version = ziXTRANID_VERSION;
    none.TranType = ziTRAN_TYPE_NONE;
    const ReturnCode rc = (pcd->Functions->*slot)(pcd, &none, kOnePhaseRmid, TMNOFLAGS);
    pcd->State &= ~zstSTATE_IN_TRANSACTION;
    xa = zstXAUpdateStatus(pcd, rc);
    if (rollback && (pcd->State & zstSTATE_ONE_PHASE) != 0 && (pcd->State & zstSTATE_CONNECTED) == 0) {
      uint32_t held = 0;
      if (zutLockLocalThreads(&held) == 0) {
        clear_up(pcd);
        if (held != 0) zutUnlockLocalThreads();
      }
    }
  }
  xtrFNC_EXIT(fid, static_cast<ReturnCode>(xa));
  return xa;
}

// The disconnect of a connection of the calling thread that KJCONN made.
void disconnect_own() {
  PCD *pcd = thread_connection();
  if (pcd == nullptr || (pcd->State & zstSTATE_CONNECTED) == 0) return;
  KJHCONN hconn = static_cast<KJHCONN>(zstPCDToHandle(pcd));
  int32_t cc = 0, rs = 0;
  zstKJDISC(&hconn, &cc, &rs);
}

}  // namespace

extern "C" int32_t zstTRAXInit(void (*callback)(int32_t hconn)) noexcept {
  xtrFNC_ENTRY(KJFN_zstTRAXInit);
  zstTRAXCallBackFn = callback;
  bTRAXModel = 1;
  xtrFNC_EXIT(KJFN_zstTRAXInit, 0);
  return 0;
}

extern "C" int32_t zst1PHASETaskAttach(int32_t agentModel, zstRegistrationFn registration) noexcept {
  xtrFNC_ENTRY(KJFN_zst1PHASETaskAttach);
  // A thread that already has a connection keeps the model it has.
  if (thread_connection() == nullptr) {
    zstAgentModel = agentModel;
    zstCallBackFn = registration;
    b1PHASEModel = 1;
  }
  xtrFNC_EXIT(KJFN_zst1PHASETaskAttach, 0);
  return 0;
}

extern "C" int zst1PHASECommit(void) noexcept {
  return one_phase(KJFN_zst1PHASECommit, &FunctionArray::XACommit, false);
}

extern "C" int zst1PHASERollback(void) noexcept {
  return one_phase(KJFN_zst1PHASERollback, &FunctionArray::XARollback, true);
}

extern "C" int32_t zst1PHASETaskDetach(int32_t action) noexcept {
  xtrFNC_ENTRY(KJFN_zst1PHASETaskDetach);
  if (action == zstTASK_COMMIT) zst1PHASECommit();
  else if (action == zstTASK_ROLLBACK)
    zst1PHASERollback();
  if (action == zstTASK_COMMIT) {
    disconnect_own();
  } else if (PCD *pcd = thread_connection()) {
    uint32_t held = 0;
    if (zutLockLocalThreads(&held) == 0) {
      clear_up(pcd);
      if (held != 0) zutUnlockLocalThreads();
    }
  }
  xtrFNC_EXIT(KJFN_zst1PHASETaskDetach, 0);
  return 0;
}

extern "C" int32_t zst2PHASETaskDetach(void) noexcept {
  xtrFNC_ENTRY(KJFN_zst2PHASETaskDetach);
  disconnect_own();
  xtrFNC_EXIT(KJFN_zst2PHASETaskDetach, 0);
  return 0;
}
