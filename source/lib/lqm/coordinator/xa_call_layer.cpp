/*
 * The XA call layer (xa_call_layer.h): one wrapper per XA verb around the
 * switch of an external resource manager or the store's branch.
 *
 * Locks: the slot's serialisation mutex for a PROCESS resource manager,
 * from before the check of its process-wide open count to after the count
 * is reset on XAER_RMFAIL. The nesting mark is the calling thread's own.
 *
 * Crash: a fault inside a resource manager returns to the trap point here
 * with whatever the resource manager held still held by it; the call counts
 * as failed (XAER_RMERR) and the caller goes on. A process that dies inside
 * a call leaves the resource manager's side to the resource manager.
 */
#include "lqm/coordinator/xa_call_layer.h"

#include <cctype>
#include <cstring>

#include "ffst.h"
#include "lqm/coordinator/store_branch.h"
#include "lqm/coordinator/trapped_calls.h"
#include "lqm/coordinator/xa_interface.h"
#include "lqm/coordinator/xa_xids.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "messages.h"
#include "private_storage.h"
#include "thread_mutexes.h"
#include "trace.h"

namespace {

constexpr const char kRule[] = "__________";
constexpr size_t kVendorChars = 31;

thread_local int insideDepth = 0;

TMSlot *slot_of(DapContext *context, int32_t rmid) {
  TMThreadAnchor *ta = context->CoordinatorThread;
  if (ta == nullptr || rmid < 0 || static_cast<uint32_t>(rmid) >= ta->SlotCount) return nullptr;
  return &ta->Slots[rmid];
}

TransactionBlock *current(DapContext *context) {
  return context->CoordinatorThread != nullptr ? context->CoordinatorThread->CurrentTransaction : nullptr;
}

const RMConfigEntry *entry_of(int32_t rmid) {
  const TMAnchorBlock *anchor = tmiAnchor();
  const RMConfigEntry *list = tmiRMConfigList();
  if (anchor == nullptr || list == nullptr || rmid < 0 || rmid >= anchor->EntryCount) return nullptr;
  return &list[rmid];
}

// ---- API trace ----

bool api_trace() { return xtrTestAKJTrace(xtrREC_TEXT_API, tmiCOMPONENT) != 0; }

void texts(std::initializer_list<const char *> lines) {
  for (const char *l : lines) xtr_text_api(l);
}

void datum(uint32_t index, const void *address, uint32_t length) {
  xtr_data_api(tmiCOMPONENT, index, address, length);
}

// An open or close string as the trace shows it: the strings often hold a password.
const char *masked(const char *text) { return text != nullptr && text[0] != '\0' ? "********" : ""; }

void trace_branch_before(uint32_t index, const char *arrow, const XID *xid, int32_t rmid, int32_t flags) {
  texts({kRule, arrow, "Xid:"});
  datum(index, xid, sizeof *xid);
  xtr_text_api("Rmid:");
  datum(index, &rmid, sizeof rmid);
  xtr_text_api("Flags:");
  datum(index, &flags, sizeof flags);
}

void trace_after(uint32_t index, const char *arrow, const char *first, int32_t xa) {
  texts({kRule, arrow, first, "Rmid          : Input  Parm", "Flags         : Input  Parm", "Return value:"});
  datum(index, &xa, sizeof xa);
}

// ---- the call into the resource manager ----

struct SwitchCall {
  xa_switch_t *sw;
  int32_t call; // tmiCALL_*
  char *info;
  struct xid_t *xid;
  long count;
  int rmid;
  long flags;
};

intptr_t dispatch(void *argument) {
  const auto *c = static_cast<const SwitchCall *>(argument);
  const xa_switch_t *sw = c->sw;
  switch (c->call) {
    case tmiCALL_OPEN: return sw->xa_open_entry(c->info, c->rmid, c->flags);
    case tmiCALL_CLOSE: return sw->xa_close_entry(c->info, c->rmid, c->flags);
    case tmiCALL_PREPARE: return sw->xa_prepare_entry(c->xid, c->rmid, c->flags);
    case tmiCALL_COMMIT: return sw->xa_commit_entry(c->xid, c->rmid, c->flags);
    case tmiCALL_ROLLBACK: return sw->xa_rollback_entry(c->xid, c->rmid, c->flags);
    case tmiCALL_FORGET: return sw->xa_forget_entry(c->xid, c->rmid, c->flags);
    case tmiCALL_RECOVER: return sw->xa_recover_entry(c->xid, c->count, c->rmid, c->flags);
    default: return XAER_RMERR;
  }
}

bool entry_present(const xa_switch_t *sw, int32_t call) {
  switch (call) {
    case tmiCALL_OPEN: return sw->xa_open_entry != nullptr;
    case tmiCALL_CLOSE: return sw->xa_close_entry != nullptr;
    case tmiCALL_PREPARE: return sw->xa_prepare_entry != nullptr;
    case tmiCALL_COMMIT: return sw->xa_commit_entry != nullptr;
    case tmiCALL_ROLLBACK: return sw->xa_rollback_entry != nullptr;
    case tmiCALL_FORGET: return sw->xa_forget_entry != nullptr;
    case tmiCALL_RECOVER: return sw->xa_recover_entry != nullptr;
    default: return false;
  }
}

// The switch's entry under a trap point, with the thread marked as inside the resource
// manager: its XA result, or XAER_RMERR after a fault (AKJ7624) or without the entry.
int32_t call_switch(FunctionId fid, DapContext *context, const RMConfigEntry *e, SwitchCall *c) {
  if (c->sw == nullptr || !entry_present(c->sw, c->call)) {
    xtr_parms("Resource manager %.31s has no %s entry", e->Name, tmiCallName(c->call));
    return XAER_RMERR;
  }
  intptr_t result = XAER_RMERR;
  ReturnCode pushed = 0;
  ++insideDepth;
  const int signal = tmiCallTrapped(dispatch, c, &result, &pushed);
  --insideDepth;
  if (signal == tmiTRAP_NOT_PUSHED) {
    xcsFFSTUnexpectedRC(fid, 10, pushed);
    return XAER_RMERR;
  }
  if (signal != 0) {
    xtr_parms("Signal %d inside %s of resource manager %.31s", signal, tmiCallName(c->call), e->Name);
    (void)xcsDisplayMessageForSubpool(context->Subpool, trcE_MSG_XA_CALL_EXCEPTION,
                                      xcsInserts(static_cast<uint32_t>(c->rmid), 0, e->Name, tmiCallName(c->call)),
                                      xcsDEST_ERRLOG_2);
    return XAER_RMERR;
  }
  // An int result travels in the wider word: anything outside int's range is no XA code.
  if (result < INT32_MIN || result > INT32_MAX) return XAER_RMERR;
  return static_cast<int32_t>(result);
}

// The deviations of three products from the contract, by the vendor mark of the slot; they
// apply to a trapped fault's XAER_RMERR as well.
int32_t vendor_mapping(uint32_t slotFlags, int32_t call, int32_t xa) {
  if ((slotFlags & tmiSLOT_ORACLE) != 0 && call == tmiCALL_PREPARE && xa == XAER_NOTA) {
    xtr_parms("Mapping Oracle XAER_NOTA to XA_RBTIMEOUT for xa_prepare()");
    return XA_RBTIMEOUT;
  }
  if ((slotFlags & tmiSLOT_SYBASE) != 0 && xa == XAER_RMERR && (call == tmiCALL_COMMIT || call == tmiCALL_ROLLBACK)) {
    xtr_parms(call == tmiCALL_COMMIT ? "Mapping Sybase XAER_RMERR to XAER_RMFAIL for xa_commit()"
                                     : "Mapping Sybase XAER_RMERR to XAER_RMFAIL for xa_rollback()");
    return XAER_RMFAIL;
  }
  if ((slotFlags & tmiSLOT_TQL) != 0 && call == tmiCALL_ROLLBACK && xa == XAER_NOTA) {
    xtr_parms("Mapping TQL XAER_NOTA to XAER_OK for xa_rollback()");
    return XA_OK;
  }
  return xa;
}

// The process-wide open count of a PROCESS resource manager, null where there is none.
SerialisationEntry *process_entry(int32_t rmid) {
  SerialisationBlock *sb = tmiSerialisationBlock();
  if (sb == nullptr || rmid < 0 || static_cast<uint32_t>(rmid) >= sb->Count) return nullptr;
  return &sb->Entries[rmid];
}

// Takes the slot's serialisation mutex for a PROCESS resource manager. False, with the result
// the call gives without calling, when the mutex fails or the process has it open nowhere.
bool serialise(FunctionId fid, ThreadMutex mutex, int32_t rmid, int32_t *xa) {
  if (mutex == nullptr) return true;
  if (const ReturnCode rc = xcsRequestThreadMutexSem(mutex, 1); rc != 0) {
    xcsFFSTUnexpectedRC(fid, 11, rc);
    *xa = XAER_RMERR;
    return false;
  }
  const SerialisationEntry *p = process_entry(rmid);
  if (p != nullptr && p->OpenCount == 0) {
    (void)xcsReleaseThreadMutexSem(mutex);
    *xa = XAER_RMFAIL;
    return false;
  }
  return true;
}

// Gives the serialisation mutex back; an XAER_RMFAIL means the process-wide open is lost.
void unserialise(ThreadMutex mutex, int32_t rmid, int32_t xa) {
  if (mutex == nullptr) return;
  if (SerialisationEntry *p = process_entry(rmid); p != nullptr && xa == XAER_RMFAIL) p->OpenCount = 0;
  (void)xcsReleaseThreadMutexSem(mutex);
}

using StoreCall = int32_t (*)(DapContext *, XTranid *, int32_t, int32_t);

// Prepare, commit, rollback and forget: the call of participant rmid of the current block.
int32_t branch_call(FunctionId fid, DapContext *context, int32_t rmid, int32_t flags, int32_t call,
                    const char *before, const char *after, StoreCall store) {
  TransactionBlock *b = current(context);
  const TMSlot *s = slot_of(context, rmid);
  const RMConfigEntry *e = entry_of(rmid);
  const uint32_t index = xtrFID_INDEX(fid);
  int32_t xa = XAER_RMERR;
  if (b == nullptr || s == nullptr || e == nullptr) {
    xcsFFST(tmiCOMPONENT, index, 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(1, static_cast<uint32_t>(rmid)),
            nullptr, 0, 0);
    return xa;
  }
  if ((s->StateFlags & tmiSLOT_OPEN) == 0) return XAER_RMFAIL;
  if (!serialise(fid, s->SerialisationMutex, rmid, &xa)) return xa;
  const bool traced = api_trace();
  if (traced) trace_branch_before(index, before, &b->Xid, rmid, flags);
  if (rmid == 0) {
    xa = store(context, &b->Tranid, 0, flags);
  } else {
    struct xid_t platform;
    (void)tmiXIDToPlatform(&b->Xid, &platform);
    SwitchCall c{s->Switch, call, nullptr, &platform, 0, rmid, flags};
    xa = call_switch(fid, context, e, &c);
  }
  if (traced) trace_after(index, after, "Xid           : Input  Parm", xa);
  xa = vendor_mapping(s->StateFlags, call, xa);
  unserialise(s->SerialisationMutex, rmid, xa);
  tmiRecordCall(b, rmid, xa, call);
  return xa;
}

// Open and close of an external resource manager (the caller serialises a PROCESS one).
int32_t string_call(FunctionId fid, DapContext *context, const char *text, int32_t rmid, int32_t flags, int32_t call) {
  const TMSlot *s = slot_of(context, rmid);
  const RMConfigEntry *e = entry_of(rmid);
  const uint32_t index = xtrFID_INDEX(fid);
  const bool open = call == tmiCALL_OPEN;
  int32_t xa = XAER_RMERR;
  if (s == nullptr || e == nullptr || rmid == 0) {
    xcsFFST(tmiCOMPONENT, index, 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(1, static_cast<uint32_t>(rmid)),
            nullptr, 0, 0);
    return xa;
  }
  // The resource manager may write into the string it is given: it gets a copy.
  char info[tmiRM_STRING_LENGTH] = "";
  if (text != nullptr) std::memcpy(info, text, strnlen(text, tmiRM_STRING_LENGTH - 1));
  const bool traced = api_trace();
  if (traced) {
    texts({kRule, open ? "xa_open >>" : "xa_close >>", "Xa_info:", masked(info), "Rmid:"});
    datum(index, &rmid, sizeof rmid);
    xtr_text_api("Flags:");
    datum(index, &flags, sizeof flags);
  }
  int blocked = -1;
  if (open && s->Switch != nullptr) {
    char upper[kVendorChars + 1] = "";
    for (size_t i = 0; i < kVendorChars && s->Switch->name[i] != '\0'; ++i)
      upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s->Switch->name[i])));
    xtr_parms("Switch name=%.32s (upper case %s)", s->Switch->name, upper);
    // This product's open arms timers of its own that an alarm signal would break.
    if (std::strstr(upper, "SYBASE") != nullptr) blocked = tmsBlockAlarm();
  }
  SwitchCall c{s->Switch, call, info, nullptr, 0, rmid, flags};
  xa = call_switch(fid, context, e, &c);
  if (blocked >= 0) tmsRestoreAlarm(blocked);
  if (traced)
    trace_after(index, open ? "xa_open <<" : "xa_close <<", "Xa_info       : Input  Parm", xa);
  if (TransactionBlock *b = current(context)) tmiRecordCall(b, rmid, xa, call);
  return xa;
}

}  // namespace

extern "C" int tmiInsideXACall(void) noexcept { return insideDepth > 0 ? 1 : 0; }

// The thread holds what the outer call holds (a process thread mutex, perhaps the in-doubt
// mutex) and its unit of work is in the middle of that call: going on could wait for itself
// or change the unit under the call's feet.
extern "C" ReturnCode tmiNestedRefusal(FunctionId fid) noexcept {
  if (insideDepth == 0) return 0;
  xtr_parms("Function %u refused: called from inside an XA call of a resource manager", fid);
  return lrcE_UOW_IN_PROGRESS;
}

extern "C" int32_t tmiXAOpen(DapContext *context, const char *openString, int32_t rmid, int32_t flags) noexcept {
  return string_call(KJFN_tmiXAOpen, context, openString, rmid, flags, tmiCALL_OPEN);
}

extern "C" int32_t tmiXAClose(DapContext *context, const char *closeString, int32_t rmid, int32_t flags) noexcept {
  return string_call(KJFN_tmiXAClose, context, closeString, rmid, flags, tmiCALL_CLOSE);
}

extern "C" int32_t tmiXAPrepare(DapContext *context, int32_t rmid, int32_t flags) noexcept {
  return branch_call(KJFN_tmiXAPrepare, context, rmid, flags, tmiCALL_PREPARE, "xa_prepare >>", "xa_prepare <<",
                     tmiDAPXAPrepare);
}

extern "C" int32_t tmiXACommit(DapContext *context, int32_t rmid, int32_t flags) noexcept {
  return branch_call(KJFN_tmiXACommit, context, rmid, flags, tmiCALL_COMMIT, "xa_commit >>", "xa_commit <<",
                     tmiDAPXACommit);
}

extern "C" int32_t tmiXARollback(DapContext *context, int32_t rmid, int32_t flags) noexcept {
  return branch_call(KJFN_tmiXARollback, context, rmid, flags, tmiCALL_ROLLBACK, "xa_rollback >>", "xa_rollback <<",
                     tmiDAPXARollback);
}

extern "C" int32_t tmiXAForget(DapContext *context, int32_t rmid, int32_t flags) noexcept {
  return branch_call(KJFN_tmiXAForget, context, rmid, flags, tmiCALL_FORGET, "xa_forget >>", "xa_forget <<",
                     tmiDAPXAForget);
}

extern "C" int32_t tmiXARecover(DapContext *context, XID *xids, int32_t count, int32_t rmid, int32_t flags) noexcept {
  const FunctionId fid = KJFN_tmiXARecover;
  const uint32_t index = xtrFID_INDEX(fid);
  const TMSlot *s = slot_of(context, rmid);
  const RMConfigEntry *e = entry_of(rmid);
  int32_t xa = XAER_RMERR;
  if (s == nullptr || e == nullptr || xids == nullptr || count < 0) {
    xcsFFST(tmiCOMPONENT, index, 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(1, static_cast<uint32_t>(rmid)),
            nullptr, 0, 0);
    return XAER_INVAL;
  }
  if ((s->StateFlags & tmiSLOT_OPEN) == 0) return XAER_RMFAIL;
  if (!serialise(fid, s->SerialisationMutex, rmid, &xa)) return xa;
  const bool traced = api_trace();
  if (traced) {
    texts({kRule, "xa_recover >>", "Xids          : Output Parm", "Count:"});
    datum(index, &count, sizeof count);
    xtr_text_api("Rmid:");
    datum(index, &rmid, sizeof rmid);
    xtr_text_api("Flags:");
    datum(index, &flags, sizeof flags);
  }
  if (rmid == 0) {
    xa = tmiDAPXARecover(context, xids, count, 0, flags);
  } else {
    void *room = nullptr;
    const uint32_t bytes = static_cast<uint32_t>(count > 0 ? count : 1) * sizeof(struct xid_t);
    if (const ReturnCode rc = xcsGetMem(tmiCOMPONENT, fid, bytes, 0, &room); rc != 0) {
      xcsFFSTUnexpectedRC(fid, 2, rc);
    } else {
      auto *platform = static_cast<struct xid_t *>(room);
      std::memset(platform, 0, bytes);
      SwitchCall c{s->Switch, tmiCALL_RECOVER, nullptr, platform, count, rmid, flags};
      xa = call_switch(fid, context, e, &c);
      // What comes back is the resource manager's to say, not to trust: only the XIDs that
      // fit the caller's array are taken, and only those with lengths of 0..64 keep their data.
      const int32_t taken = xa > count ? count : xa;
      bool reported = false;
      for (int32_t i = 0; i < taken; ++i) {
        if (tmiXIDFromPlatform(&platform[i], &xids[i]) == 0) continue;
        xids[i].GtridLength = xids[i].BqualLength = -1;
        if (!reported) {
          xcsFFST(tmiCOMPONENT, index, 3, xecF_E_INVALID_PARAMETER_VALUE,
                  xcsInserts(static_cast<uint32_t>(rmid), static_cast<uint32_t>(i), e->Name), nullptr, 0, 0);
          reported = true;
        }
      }
      (void)xcsFreeMem(tmiCOMPONENT, room);
    }
  }
  if (traced) {
    texts({kRule, "xa_recover <<", "Xids:"});
    if (xa < 1) {
      xtr_text_api("None");
    } else {
      const int32_t shown = xa > count ? count : xa;
      for (int32_t i = 0; i < shown; ++i)
        if (tmiXIDLengthsValid(&xids[i]) != 0) datum(index, &xids[i], sizeof xids[i]);
    }
    texts({"Count         : Input  Parm", "Rmid          : Input  Parm", "Flags         : Input  Parm",
           "Return value:"});
    datum(index, &xa, sizeof xa);
  }
  unserialise(s->SerialisationMutex, rmid, xa);
  if (TransactionBlock *b = current(context)) tmiRecordCall(b, rmid, xa, tmiCALL_RECOVER);
  return xa;
}
