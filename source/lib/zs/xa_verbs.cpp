/*
 * The XA verbs and dynamic registration (xa_verbs.h).
 *
 * Records: none of its own. The branch verbs find the connection through the
 * context's PerConnData pointer, which the connect sets and the disconnect
 * and abnormal end clear; registration verifies the handle it is given
 * against the connection table. Nothing is locked across a call out.
 */
#include "xa_verbs.h"

#include "persistence_interface.h"
#include "trace.h"
#include "transaction_interface.h"

#include "call_check_helpers.h"

using namespace zsqcc;

namespace {

// The stop-code exit for a verb without CompCode and Reason.
void stop_exit(int32_t result) {
  if (xcsIsStopCode(static_cast<uint32_t>(result))) {
    int32_t compCode = 0, reason = 0;
    zutAlors(static_cast<uint32_t>(result), &compCode, &reason);
  }
}

// The branch verbs (verb fid): one sync-point action of the kernel on the context's connection.
int32_t branch(FunctionId fid, DapContext *context, XID *xid, int32_t rmid, int32_t flags, int32_t action) {
  xtrFNC_ENTRY(fid);
  PerConnData *pcd = context != nullptr ? context->PerConnData : nullptr;
  int32_t compCode = 0, reason = 0;
  int32_t result = kpiSyncPoint(context, pcd != nullptr ? &pcd->KernelConnection : nullptr, xid, rmid, flags, action,
                                &compCode, &reason);
  stop_exit(result);
  xtrFNC_EXIT(fid, result);
  return result;
}

// Open and close (verb fid) through the persistence interface, whose codes the XA caller gets as XA codes.
int32_t resource_manager(FunctionId fid, ReturnCode (*verb)(DapContext *, char *, int32_t, int32_t),
                         DapContext *context, char *text, int32_t rmid, int32_t flags) {
  xtrFNC_ENTRY(fid);
  const ReturnCode rc = verb(context, text, rmid, flags);
  stop_exit(static_cast<int32_t>(rc));
  const int32_t result = tmiXACodeOf(rc);
  xtrFNC_EXIT(fid, result);
  return result;
}

}  // namespace

// The persistence interface answers the open and close with the store's own
// codes; the transaction manager that called expects an XA code.
extern "C" int32_t zsqXAOpen(DapContext *context, char *openString, int32_t rmid, int32_t flags) noexcept {
  return resource_manager(KJFN_zsqXAOpen, apiOpenRMI, context, openString, rmid, flags);
}

extern "C" int32_t zsqXAClose(DapContext *context, char *closeString, int32_t rmid, int32_t flags) noexcept {
  return resource_manager(KJFN_zsqXAClose, apiCloseRMI, context, closeString, rmid, flags);
}

extern "C" int32_t zsqXAStart(DapContext *context, XID *xid, int32_t rmid, int32_t flags) noexcept {
  return branch(KJFN_zsqXAStart, context, xid, rmid, flags, kpiSYNC_START);
}

extern "C" int32_t zsqXAEnd(DapContext *context, XID *xid, int32_t rmid, int32_t flags) noexcept {
  return branch(KJFN_zsqXAEnd, context, xid, rmid, flags, kpiSYNC_END);
}

extern "C" int32_t zsqXAPrepare(DapContext *context, XID *xid, int32_t rmid, int32_t flags) noexcept {
  return branch(KJFN_zsqXAPrepare, context, xid, rmid, flags, kpiSYNC_PREPARE);
}

extern "C" int32_t zsqXACommit(DapContext *context, XID *xid, int32_t rmid, int32_t flags) noexcept {
  return branch(KJFN_zsqXACommit, context, xid, rmid, flags, kpiSYNC_COMMIT);
}

extern "C" int32_t zsqXARollback(DapContext *context, XID *xid, int32_t rmid, int32_t flags) noexcept {
  return branch(KJFN_zsqXARollback, context, xid, rmid, flags, kpiSYNC_ROLLBACK);
}

extern "C" int32_t zsqXARecover(DapContext *context, void *tranids, int32_t length, int32_t /*rmid*/,
                                int32_t options, int32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_zsqXARecover);
  int32_t compCode = 0, reason = 0;
  // The options are the store's listing options as the application's library chose them (the
  // XTranids of prepared XA transactions, the scan started and ended as its caller asked).
  const ReturnCode rc = kpiEnquireTransactions(context, 0, length, options, tranids, count, &compCode, &reason);
  stop_exit(static_cast<int32_t>(rc));
  const int32_t result = rc == lrcW_S_END_OF_LIST ? 0 : tmiXACodeOf(rc);
  xtrFNC_EXIT(KJFN_zsqXARecover, result);
  return result;
}

extern "C" int32_t zsqAXReg(DapContext *context, uint32_t hconn, int32_t rmid, int32_t flags, XID *xid) noexcept {
  xtrFNC_ENTRY(KJFN_zsqAXReg);
  int32_t result = 0;
  PerConnData *pcd = nullptr;
  if (!own_connection(context, hconn, &pcd)) {
    result = static_cast<int32_t>(trcE_TMER_TMERR);
  } else {
    // Bit 0 of the connect value: the application opens the resource managers itself.
    result = static_cast<int32_t>(tmxRegisterRM(context, rmid, flags, xid, pcd->ConnectValue & 1u));
    stop_exit(result);
  }
  xtrFNC_EXIT(KJFN_zsqAXReg, result);
  return result;
}

extern "C" int32_t zsqAXUnreg(DapContext *context, int32_t rmid, int32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_zsqAXUnreg);
  int32_t result = static_cast<int32_t>(tmxUnregisterRM(context, rmid, flags));
  stop_exit(result);
  xtrFNC_EXIT(KJFN_zsqAXUnreg, result);
  return result;
}
