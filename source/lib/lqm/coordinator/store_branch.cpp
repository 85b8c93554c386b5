/*
 * The store's branch of a global unit of work (store_branch.h), the
 * participants' call history and the XA code of a store code.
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
#include "lqm/coordinator/xa_xids.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/transactions/unit_of_work.h"
#include "lqm/transactions/xa_verbs.h"
#include "trace.h"

static_assert(tmiCONTEXT_DECISION_LOGGED == atxCONTEXT_DECISION_LOGGED, "the store reads the coordinator's bit");
static_assert(tmiCONTEXT_COMMIT_FORCE_LEFT == atmCONTEXT_COMMIT_FORCE_LEFT, "the store reads the coordinator's bit");
static_assert((tmiCONTEXT_GLOBAL_OPTIONS & atxCONTEXT_UNFORCED_PREPARE) != 0, "a global unit's store prepare is unforced");

namespace {

constexpr uint32_t kWarningBit = 0x10000000u;
constexpr uint32_t kErrorBit = 0x20000000u;
// The store's listing options of a recover: XID field only (0x10), no length words (0x2), XA
// transactions only (0x80), no header (0x40000); a new scan and the end of one.
constexpr uint32_t kRecoverListing = 0x40092u;
constexpr uint32_t kListNewScan = 0x10000u;
constexpr uint32_t kListEndScan = 0x20000u;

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
  // A two-phase commit comes only after the decision's record, so the branch's commit record
  // follows it in the log: the branch commits as a local unit does, its record's force shared
  // with other connections' commits (or, with tmiCONTEXT_COMMIT_FORCE_LEFT, left to the caller).
  if ((static_cast<uint32_t>(flags) & static_cast<uint32_t>(TMONEPHASE)) != 0)
    return branch_action(context, tranid, flags, atmACTION_COMMIT);
  const bool had = (context->Options & tmiCONTEXT_DECISION_LOGGED) != 0;
  context->Options |= tmiCONTEXT_DECISION_LOGGED;
  const int32_t xa = branch_action(context, tranid, flags, atmACTION_COMMIT);
  if (!had) context->Options &= ~tmiCONTEXT_DECISION_LOGGED;
  return xa;
}
extern "C" int32_t tmiStoreFinishCommit(DapContext *context) noexcept {
  TransactionBlock *b = current(context);
  XTranid none{};
  const ReturnCode rc = apiSyncPoint(context, b != nullptr ? &b->Tranid : &none, 0, 0, atmACTION_FINISH_COMMIT);
  if (rc != 0) record_if_current(context, 0, rc, tmiCALL_COMMIT);
  return tmiXACodeOf(rc);
}
extern "C" int32_t tmiDAPXARollback(DapContext *context, XTranid *tranid, int32_t, int32_t flags) noexcept {
  return branch_action(context, tranid, flags, atmACTION_ROLLBACK);
}

extern "C" int32_t tmiDAPXAForget(DapContext *context, XTranid *, int32_t, int32_t) noexcept {
  // The store's branch never ends heuristically: there is nothing of it to forget.
  const TMThreadAnchor *ta = context->CoordinatorThread;
  const TransactionBlock *b = current(context);
  const TMAnchorBlock *anchor = tmiAnchor();
  xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmiDAPXAForget), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
          xcsDumpList({{"TM Thread Anchor", ta, ta != nullptr ? ta->Length : 0u},
                       {"Transaction Block", b, b != nullptr && anchor != nullptr ? anchor->TranBlockSize : 0u}}),
          0, 0);
  return XAER_NOTA;
}

extern "C" int32_t tmiDAPXARecover(DapContext *context, XID *xids, int32_t count, int32_t, int32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_tmiDAPXARecover);
  // The XID fields alone, packed, of the prepared XA transactions, without a header.
  uint32_t options = kRecoverListing;
  if ((static_cast<uint32_t>(flags) & static_cast<uint32_t>(TMSTARTRSCAN)) != 0) options |= kListNewScan;
  if ((static_cast<uint32_t>(flags) & static_cast<uint32_t>(TMENDRSCAN)) != 0) options |= kListEndScan;
  int32_t delivered = 0;
  const uint32_t length = count > 0 ? static_cast<uint32_t>(count) * static_cast<uint32_t>(sizeof(XID)) : 0u;
  (void)apiEnquireTransactions(context, 0, length, options, xids, &delivered);
  // Whatever the enquiry answered, only what it delivered counts, and never more than asked.
  int32_t result = delivered < 0 ? 0 : delivered > count ? count : delivered;
  for (int32_t i = 0; i < result; ++i)
    if (tmiXIDLengthsValid(&xids[i]) == 0) xids[i].GtridLength = xids[i].BqualLength = -1;
  xtrFNC_EXIT(KJFN_tmiDAPXARecover, static_cast<ReturnCode>(result));
  return result;
}
