/*
 * The guarded calls into a connection's resource managers (xa_calls.h).
 *
 * Records: the entry of the connection's list, read; the list's XID. The
 * trap point lives on the calling thread's recovery stack for the length of
 * one call; a fault leaves the resource manager in whatever state it faulted
 * in, and the entry is treated as a failed call.
 */
#include "xa_calls.h"

#include <cstdio>
#include <cstring>

#include "ffst.h"
#include "lqm/coordinator/switch_loading.h"
#include "lqm/coordinator/trapped_calls.h"
#include "lqm/coordinator/xa_xids.h"
#include "messages.h"
#include "trace.h"
#include "zst/zst_internal.h"

namespace {

// The values index kCallNames and kCallFids, so all three must keep the same order: kEnd is 3,
// which picks "xa_end" and KJFN_ztmXAEnd.
enum Call { kOpen, kClose, kStart, kEnd, kRollback };
constexpr const char *kCallNames[] = {"xa_open", "xa_close", "xa_start", "xa_end", "xa_rollback"};
constexpr FunctionId kCallFids[] = {KJFN_ztmXAOpen, KJFN_ztmXAClose, KJFN_ztmXAStart, KJFN_ztmXAEnd,
                                    KJFN_ztmXARollback};

// Packs one call's arguments behind the single pointer that tmiCallTrapped hands to dispatch. It
// lives on the stack of guarded, and a call uses either info or xid, not both.
struct SwitchCall {
  const xa_switch_t *sw;
  Call call;
  char *info;
  xid_t *xid;
  int rmid;
  long flags;
};

// Runs under the trap point and calls the switch's pointers unchecked, so entry_present has to be
// asked first.
intptr_t dispatch(void *argument) {
  const auto *c = static_cast<SwitchCall *>(argument);
  switch (c->call) {
    case kOpen: return c->sw->xa_open_entry(c->info, c->rmid, c->flags);
    case kClose: return c->sw->xa_close_entry(c->info, c->rmid, c->flags);
    case kStart: return c->sw->xa_start_entry(c->xid, c->rmid, c->flags);
    case kEnd: return c->sw->xa_end_entry(c->xid, c->rmid, c->flags);
    case kRollback: return c->sw->xa_rollback_entry(c->xid, c->rmid, c->flags);
  }
  return XAER_RMERR;
}

bool entry_present(const xa_switch_t *sw, Call call) {
  switch (call) {
    case kOpen: return sw->xa_open_entry != nullptr;
    case kClose: return sw->xa_close_entry != nullptr;
    case kStart: return sw->xa_start_entry != nullptr;
    case kEnd: return sw->xa_end_entry != nullptr;
    case kRollback: return sw->xa_rollback_entry != nullptr;
  }
  return false;
}

// Writes nothing unless the API trace is on. It runs before and after the call, and after a fault
// the value shown is the XAER_RMERR that the caller receives.
void trace_parameters(Call call, bool after, const SwitchCall &c, const XID *xid, int32_t result) {
  if (!zstApiTraceOn()) return;
  char line[64];
  zstTraceText("__________");
  std::snprintf(line, sizeof line, "%s %s", kCallNames[call], after ? "<<" : ">>");
  zstTraceText(line);
  if (call == kOpen || call == kClose) {
    // Open and close strings often carry a password: only their length is traced.
    std::snprintf(line, sizeof line, "Xa_info length: %zu", c.info != nullptr ? strnlen(c.info, 256) : 0u);
    zstTraceText(line);
  } else {
    zstTraceArea("Xid:", xid, sizeof *xid);
  }
  zstTraceArea("Rmid:", &c.rmid, sizeof c.rmid);
  zstTraceArea("Flags:", &c.flags, sizeof c.flags);
  if (after) zstTraceArea("Return value:", &result, sizeof result);
}

/*
 * The call under a trap point: the resource manager's XA result, or
 * XAER_RMERR after a fault (AKJ7624), without the entry, or when no trap
 * point could be set up.
 */
int32_t guarded(PCD *pcd, ThreadAssocEntry *e, Call call, char *info, int32_t flags) {
  const FunctionId fid = kCallFids[call];
  xtrFNC_ENTRY(fid);
  // Stands unless the call returns normally, which covers a null switch, a missing entry, a fault
  // and a trap point that was not set up.
  int32_t result = XAER_RMERR;
  const auto *sw = static_cast<const xa_switch_t *>(e->Switch);
  const ThreadAssocList *list = pcd->ThreadAssociations;
  XID xid{};
  xid_t platform{};
  // Without a list the XID stays all zero; xa_open and xa_close do not use it.
  if (list != nullptr) std::memcpy(&xid, list->Xid, sizeof xid);
  (void)tmiXIDToPlatform(&xid, &platform);
  SwitchCall c{sw, call, info, &platform, e->RMId, flags};
  // xa_open is exempt because it is the call that makes an entry open. For the others this test
  // comes before the switch is looked at, so a closed entry gives XAER_RMFAIL even when its switch
  // is null.
  if (call != kOpen && (e->Flags & ztmENTRY_OPEN) == 0) {
    result = XAER_RMFAIL;
  } else if (sw != nullptr && entry_present(sw, call)) {
    char name[RMNAMESZ];
    std::memcpy(name, sw->name, sizeof name);
    // The name comes from the resource manager's own switch and may fill the field, so a
    // terminator is forced before it is used as a string.
    name[sizeof name - 1] = '\0';
    // -2 means that the alarm was left alone; any other value is what tmsBlockAlarm returned and
    // goes back to tmsRestoreAlarm after the call, also when the call faulted.
    const int alarm = call == kOpen && tmsVendorOf(name) == tmsVENDOR_SYBASE ? tmsBlockAlarm() : -2;
    trace_parameters(call, false, c, &xid, 0);
    intptr_t r = XAER_RMERR;
    ReturnCode pushed = 0;
    const int signal = tmiCallTrapped(dispatch, &c, &r, &pushed);
    // The resource manager was not called in this case, and pushed holds the reason.
    if (signal == tmiTRAP_NOT_PUSHED) {
      xcsFFSTUnexpectedRC(fid, 1, pushed);
    } else if (signal != 0) {
      xtrPARMS(fid, 1, "Signal %d inside %s of resource manager %.31s", signal, kCallNames[call], e->Name);
      (void)xcsDisplayMessageForSubpool(pcd->Subpool, trcE_MSG_XA_CALL_EXCEPTION,
                                        xcsInserts(static_cast<uint32_t>(e->RMId), 0, e->Name, kCallNames[call]),
                                        xcsDEST_ERRLOG_2);
    } else if (r >= INT32_MIN && r <= INT32_MAX) {
      // The trapped result is pointer-sized and is narrowed only when it fits in 32 bits.
      result = static_cast<int32_t>(r);
    }
    trace_parameters(call, true, c, &xid, result);
    if (alarm != -2) tmsRestoreAlarm(alarm);
  }
  xtrFNC_EXIT(fid, static_cast<uint32_t>(result));
  return result;
}

}  // namespace

// Passes the entry's open string but leaves the open bit alone; setting it is up to the caller.
extern "C" int32_t ztmXAOpen(PCD *pcd, ThreadAssocEntry *e, int32_t flags) noexcept {
  return guarded(pcd, e, kOpen, e->OpenString, flags);
}

extern "C" int32_t ztmXAClose(PCD *pcd, ThreadAssocEntry *e, int32_t flags) noexcept {
  return guarded(pcd, e, kClose, e->CloseString, flags);
}

// The XID is not a parameter: guarded takes it from the connection's list, so the list must
// already hold the unit's XID.
extern "C" int32_t ztmXAStart(PCD *pcd, ThreadAssocEntry *e, int32_t flags) noexcept {
  return guarded(pcd, e, kStart, nullptr, flags);
}

extern "C" int32_t ztmXAEnd(PCD *pcd, ThreadAssocEntry *e, int32_t flags) noexcept {
  return guarded(pcd, e, kEnd, nullptr, flags);
}

extern "C" int32_t ztmXARollback(PCD *pcd, ThreadAssocEntry *e, int32_t flags) noexcept {
  return guarded(pcd, e, kRollback, nullptr, flags);
}

// Only reports: the entry and list are const, and marking them is left to the caller. Without a
// list the XID text is empty and no dump is attached.
extern "C" void ztmReportUnexpected(FunctionId fid, uint32_t probe, const PCD *pcd, const ThreadAssocEntry *e,
                                    int32_t xa, const char *call) noexcept {
  const ThreadAssocList *list = pcd->ThreadAssociations;
  char hex[tmiXID_HEX_LENGTH] = "";
  if (list != nullptr) {
    XID xid;
    std::memcpy(&xid, list->Xid, sizeof xid);
    tmiXIDHexText(&xid, hex);
  }
  char name[ztmRM_NAME_LENGTH + 1];
  std::memcpy(name, e->Name, ztmRM_NAME_LENGTH);
  // The field is copied at its full length and ended here, so a name without a terminator is still
  // a valid insert.
  name[ztmRM_NAME_LENGTH] = '\0';
  xcsFFST(ztmCOMPONENT, xtrFID_INDEX(fid), probe, trcE_UNEXPECTED_RM_ERROR,
          xcsInserts(static_cast<uint32_t>(xa), static_cast<uint32_t>(e->RMId), name, call, hex),
          list != nullptr ? xcsDumpList({{"Thread Assoc List", list, list->Length}}) : nullptr, 0, 0);
}
