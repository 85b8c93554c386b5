/*
 * The coordinator's participants (store_branch.h): the store's branch of a
 * global unit of work, the participants' call history, and the open and
 * close of resource managers for a connection.
 *
 * The store's branch runs through the store's transaction manager: its
 * open and close replace the connection's implicit local open (the context
 * bit 0x20 tells it so) and, once open, the context's options say the
 * connection works in a global unit of work until the close restores them.
 * A process that dies with the branch open leaves a store transaction that
 * the store's dead-process repair ends like any other of that connection.
 */
#include "lqm/coordinator/store_branch.h"

#include "ffst.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/coordinator/xa_interface.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/transactions/unit_of_work.h"
#include "trace.h"

namespace {

constexpr uint32_t kWarningBit = 0x10000000u;
constexpr uint32_t kErrorBit = 0x20000000u;

TMSlot *slot_of(DapContext *context, int32_t rmid) {
  TMThreadAnchor *ta = context->CoordinatorThread;
  if (ta == nullptr || rmid < 0 || static_cast<uint32_t>(rmid) >= ta->SlotCount) return nullptr;
  return &ta->Slots[rmid];
}

TransactionBlock *current(DapContext *context) {
  return context->CoordinatorThread != nullptr ? context->CoordinatorThread->CurrentTransaction : nullptr;
}

void record_if_current(DapContext *context, int32_t rmid, ReturnCode rc, int32_t call) {
  if (TransactionBlock *b = current(context)) tmiRecordCall(b, rmid, tmiXACodeOf(rc), call);
}

bool is_rollback_code(int32_t xa) { return xa >= XA_RBBASE && xa <= XA_RBEND; }

// The store's branch under the current block's XTranid: the XA code of its sync-point action.
int32_t branch_action(DapContext *context, XTranid *tranid, int32_t flags, int32_t action) {
  return tmiXACodeOf(apiSyncPoint(context, tranid, 0, flags, action));
}

template <typename Branch>
int32_t participant_call(FunctionId fid, DapContext *context, int32_t rmid, int32_t call,
                         Branch branch) {
  xtrFNC_ENTRY(fid);
  TransactionBlock *b = current(context);
  const TMSlot *s = slot_of(context, rmid);
  int32_t xa = XAER_RMERR;
  if (b == nullptr || s == nullptr) {
    xcsFFST(tmiCOMPONENT, xtrFID_INDEX(fid), 1, xecF_E_INVALID_PARAMETER_VALUE,
            xcsInserts(1, static_cast<uint32_t>(rmid)), nullptr, 0, 0);
  } else if ((s->StateFlags & tmiSLOT_OPEN) == 0) {
    xa = XAER_RMFAIL;
  } else {
    xa = rmid == 0 ? branch(&b->Tranid) : XAER_RMFAIL;
    tmiRecordCall(b, rmid, xa, call);
  }
  xtrFNC_EXIT(fid, static_cast<ReturnCode>(xa));
  return xa;
}

const RMConfigEntry *entry_of(int32_t rmid) {
  const TMAnchorBlock *anchor = tmiAnchor();
  const RMConfigEntry *list = tmiRMConfigList();
  if (anchor == nullptr || list == nullptr || rmid < 0 || rmid >= anchor->EntryCount) return nullptr;
  return &list[rmid];
}

}  // namespace

extern "C" int32_t tmiXACodeOf(ReturnCode rc) noexcept {
  if (rc == 0) return XA_OK;
  const int32_t low = static_cast<int32_t>(rc & 0xFFFFu);
  if (low < 0x7500 || low > 0x759A) return XAER_RMERR;
  if ((rc & kWarningBit) != 0) return low - 0x7500;
  if ((rc & kErrorBit) != 0) return low - 0x759A;
  return low - 0x74BC;
}

extern "C" void tmiRecordCall(TransactionBlock *block, int32_t rmid, int32_t xa, int32_t call) noexcept {
  if (block == nullptr || rmid < 0 || rmid >= block->ParticipantCount) return;
  ParticipantEntry &p = block->Participants[rmid];
  p.HistoryIndex = (p.HistoryIndex + 1) % tmiHISTORY_PAIRS;
  p.History[p.HistoryIndex] = ParticipantCall{xa, call};
}

extern "C" ReturnCode tmiDAPXAOpen(DapContext *context, const char *openString, int32_t, int32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_tmiDAPXAOpen);
  TMThreadAnchor *ta = context->CoordinatorThread;
  context->Options |= tmiCONTEXT_COORDINATOR_OPEN;
  ReturnCode rc = atmOpenRMI(context, openString != nullptr ? openString : "", 0, flags);
  context->Options &= ~tmiCONTEXT_COORDINATOR_OPEN;
  record_if_current(context, 0, rc, tmiCALL_OPEN);
  if (rc == 0 && ta != nullptr) {
    ta->SavedOptions = context->Options;
    context->Options = tmiCONTEXT_GLOBAL_OPTIONS;
  }
  rc = kqiExpect(KJFN_tmiDAPXAOpen, 1, rc, {lrcE_UOW_IN_PROGRESS});
  xtrFNC_EXIT(KJFN_tmiDAPXAOpen, rc);
  return rc;
}

extern "C" ReturnCode tmiDAPXAClose(DapContext *context, const char *closeString, int32_t, int32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_tmiDAPXAClose);
  TMThreadAnchor *ta = context->CoordinatorThread;
  ReturnCode rc = atmCloseRMI(context, closeString != nullptr ? closeString : "", 0, flags);
  record_if_current(context, 0, rc, tmiCALL_CLOSE);
  if (rc == 0 && ta != nullptr) context->Options = ta->SavedOptions;
  rc = kqiExpect(KJFN_tmiDAPXAClose, 1, rc);
  xtrFNC_EXIT(KJFN_tmiDAPXAClose, rc);
  return rc;
}

extern "C" ReturnCode tmiDAPXAStart(DapContext *context, XTranid *tranid, int32_t, int32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_tmiDAPXAStart);
  ReturnCode rc = apiSyncPoint(context, tranid, 0, flags, atmACTION_START);
  record_if_current(context, 0, rc, tmiCALL_START);
  if (TransactionBlock *b = current(context); rc == 0 && b != nullptr) b->Participants[0].State = tmiPART_ACTIVE;
  rc = kqiExpect(KJFN_tmiDAPXAStart, 1, rc);
  xtrFNC_EXIT(KJFN_tmiDAPXAStart, rc);
  return rc;
}

extern "C" ReturnCode tmiDAPXAEnd(DapContext *context, XTranid *tranid, int32_t, int32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_tmiDAPXAEnd);
  ReturnCode rc = apiSyncPoint(context, tranid, 0, flags, atmACTION_END);
  record_if_current(context, 0, rc, tmiCALL_END);
  if (rc != 0 && is_rollback_code(tmiXACodeOf(rc)))
    rc = trcW_ROLLBACK_TRANSACTION;
  else
    rc = kqiExpect(KJFN_tmiDAPXAEnd, 1, rc);
  xtrFNC_EXIT(KJFN_tmiDAPXAEnd, rc);
  return rc;
}

extern "C" int32_t tmiDAPXAPrepare(DapContext *context, XTranid *tranid, int32_t, int32_t flags) noexcept {
  return branch_action(context, tranid, flags, atmACTION_PREPARE);
}
extern "C" int32_t tmiDAPXACommit(DapContext *context, XTranid *tranid, int32_t, int32_t flags) noexcept {
  return branch_action(context, tranid, flags, atmACTION_COMMIT);
}
extern "C" int32_t tmiDAPXARollback(DapContext *context, XTranid *tranid, int32_t, int32_t flags) noexcept {
  return branch_action(context, tranid, flags, atmACTION_ROLLBACK);
}

extern "C" int32_t tmiXAPrepare(DapContext *context, int32_t rmid, int32_t flags) noexcept {
  return participant_call(KJFN_tmiXAPrepare, context, rmid, tmiCALL_PREPARE,
                          [&](XTranid *t) { return tmiDAPXAPrepare(context, t, 0, flags); });
}
extern "C" int32_t tmiXACommit(DapContext *context, int32_t rmid, int32_t flags) noexcept {
  return participant_call(KJFN_tmiXACommit, context, rmid, tmiCALL_COMMIT,
                          [&](XTranid *t) { return tmiDAPXACommit(context, t, 0, flags); });
}
extern "C" int32_t tmiXARollback(DapContext *context, int32_t rmid, int32_t flags) noexcept {
  return participant_call(KJFN_tmiXARollback, context, rmid, tmiCALL_ROLLBACK,
                          [&](XTranid *t) { return tmiDAPXARollback(context, t, 0, flags); });
}
extern "C" int32_t tmiXAForget(DapContext *context, int32_t rmid, int32_t) noexcept {
  return participant_call(KJFN_tmiXAForget, context, rmid, tmiCALL_FORGET, [&](XTranid *) {
    // The store's branch never ends heuristically: there is nothing of it to forget.
    xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmiDAPXAForget), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
            xcsDumpList({{"TM Thread Anchor", context->CoordinatorThread, context->CoordinatorThread->Length}}), 0,
            0);
    return XAER_NOTA;
  });
}

extern "C" ReturnCode tmiOpenResourceMgr(DapContext *context, int32_t rmid, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_tmiOpenResourceMgr);
  TMSlot *s = slot_of(context, rmid);
  const RMConfigEntry *e = entry_of(rmid);
  ReturnCode rc = 0;
  if (s == nullptr || e == nullptr) {
    rc = kqiUnexpected(KJFN_tmiOpenResourceMgr, 1, xecF_E_INVALID_PARAMETER_VALUE);
  } else if (rmid == 0) {
    rc = tmiDAPXAOpen(context, e->OpenString, 0, TMNOFLAGS);
    if (rc == 0) s->StateFlags |= tmiSLOT_OPEN;
  } else {
    // External resource managers are not opened by this queue manager yet.
    rc = trcW_RM_NOT_AVAILABLE;
  }
  xtrFNC_EXIT(KJFN_tmiOpenResourceMgr, rc);
  return rc;
}

extern "C" ReturnCode tmiCloseResourceMgr(DapContext *context, int32_t rmid, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_tmiCloseResourceMgr);
  TMSlot *s = slot_of(context, rmid);
  const RMConfigEntry *e = entry_of(rmid);
  ReturnCode rc = 0;
  if (s == nullptr || e == nullptr) {
    rc = kqiUnexpected(KJFN_tmiCloseResourceMgr, 1, xecF_E_INVALID_PARAMETER_VALUE);
  } else {
    if (rmid == 0) rc = tmiDAPXAClose(context, e->CloseString, 0, TMNOFLAGS);
    if (rc == 0) s->StateFlags &= ~tmiSLOT_OPEN;
  }
  xtrFNC_EXIT(KJFN_tmiCloseResourceMgr, rc);
  return rc;
}

// Every slot of the connection, in rmid order; the walk goes on past a failure.
template <typename Each>
ReturnCode every_slot(FunctionId fid, DapContext *context, uint32_t wantOpen, Each each) {
  xtrFNC_ENTRY(fid);
  const TMThreadAnchor *ta = context->CoordinatorThread;
  ReturnCode rc = ta == nullptr ? kqiUnexpected(fid, 1, xecC_E_NOT_INIT) : 0;
  for (uint32_t i = 0; ta != nullptr && i < ta->SlotCount; ++i) {
    if ((ta->Slots[i].StateFlags & tmiSLOT_OPEN) != wantOpen) continue;
    ReturnCode r = each(static_cast<int32_t>(i));
    if (r == trcE_SWITCH_LOAD_ERROR) r = trcW_RM_NOT_AVAILABLE;
    if (r != trcW_RM_NOT_AVAILABLE) r = kqiExpect(fid, 2, r);
    rc = kqiCombineCodes(rc, r);
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode tmiOpenAllResourceMgrs(DapContext *context, int32_t openOption) noexcept {
  return every_slot(KJFN_tmiOpenAllResourceMgrs, context, 0,
                    [&](int32_t rmid) { return tmiOpenResourceMgr(context, rmid, openOption); });
}

extern "C" ReturnCode tmiCloseAllResourceMgrs(DapContext *context, int32_t unload) noexcept {
  return every_slot(KJFN_tmiCloseAllResourceMgrs, context, tmiSLOT_OPEN, [&](int32_t rmid) {
    const ReturnCode r = tmiCloseResourceMgr(context, rmid, unload);
    return r == trcW_RM_NOT_AVAILABLE ? 0u : r;
  });
}
