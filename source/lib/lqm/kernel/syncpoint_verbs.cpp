/*
 * The kernel's sync-point verb (kernel_interface.h, kpiSyncPoint): commit,
 * back-out and prepare of a connection's unit of work, and the XA verbs of
 * an external transaction manager, handed to the XA coordinator for a
 * global unit of work begun with KJBEGIN and to the store's transaction
 * manager (through the persistence interface) for every other; then the
 * kernel's own work that depends on the outcome: the cluster-cache
 * registrations of the connection's start list, and the message-group state
 * of its object handles, put back after a back-out or a failed commit. Beside
 * it the verbs that hand their arguments on: KJBEGIN and the failure of
 * external participants to the coordinator, the listing and resolution of
 * local transactions to the store, and the coordinator's resource-manager
 * and in-doubt inquiries, re-drive and delivered outcomes.
 *
 * Records: the connection's start list and handle list (with its intent),
 * each handle's saved group states. Locks: none; the lists belong to the
 * connection's thread, and the handle list is repaired before it is walked,
 * so a thread that died in the middle of an update leaves no half-linked
 * element behind.
 */
#include <cstring>

#include "ffst.h"
#include "quick_cells.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/get_group_state.h"
#include "lqm/kernel/kernel_anchor.h"
#include "lqm/kernel/kernel_lists.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/cluster_channel_start.h"
#include "lqm/kernel/cluster_resolution.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/put_group_state.h"
#include "trace.h"

namespace {

constexpr uint32_t kContextGlobalUnitOfWork = 0x40u;
constexpr uint32_t kXidType = 2u;

bool outcome_action(int32_t action) { return action == kpiSYNC_COMMIT || action == kpiSYNC_ROLLBACK; }

// The store's identifier of an XA branch: version 2, type 2, the XID's words and data.
XTranid tranid_of(const XID &xid) {
  XTranid id{};
  id.Version = 2;
  id.TranType = kXidType;
  std::memcpy(id.Data, &xid.FormatId, 4);
  std::memcpy(id.Data + 4, &xid.GtridLength, 4);
  std::memcpy(id.Data + 8, &xid.BqualLength, 4);
  std::memcpy(id.Data + 12, xid.Data, sizeof xid.Data);
  return id;
}

/*
 * The XA return code an external transaction manager gets: the internal
 * forms of errors (0x759A plus the code), warnings (0x7500 plus) and
 * rollback outcomes (0x74BC plus) unwrapped; the stop codes as they are,
 * for the caller's stop exit; anything else a resource-manager error.
 */
int32_t xa_code(ReturnCode rc) {
  const int32_t low = static_cast<int32_t>(rc & 0xFFFFu);
  if (rc == 0) return 0;
  if (xcsIsStopCode(rc)) return static_cast<int32_t>(rc);
  if (rc == (0x20800000u | static_cast<uint32_t>(low)) && low >= 0x7591 && low <= 0x7598) return low - 0x759A;
  if (rc == (0x10800000u | static_cast<uint32_t>(low)) && low >= 0x7503 && low <= 0x7504) return low - 0x7500;
  if (rc == (0x00800000u | static_cast<uint32_t>(low)) && low >= 0x7520 && low <= 0x7526) return low - 0x74BC;
  return -3;
}

// At the unit's end the channels of the queue managers it chose start (after a commit) or not
// (after a back-out or a failed end); the list's registrations go either way.
void settle_start_list(DapContext *context, KernelConnection *c, int32_t action, ReturnCode ended) {
  if (c->StartListCount == 0 || !outcome_action(action)) return;
  if (action == kpiSYNC_COMMIT && ended == 0) {
    const ReturnCode rc = kqiFastnetStartChannels(context, c);
    if (!kqiIsCommonCode(rc) && rc != lrcW_CHANNEL_NOT_ACTIVATED) xcsFFSTUnexpectedRC(KJFN_kpiSyncPoint, 6, rc);
  } else {
    kqiFastnetDropChannels(context, c);
  }
}

void restore_group_states(ObjectHandle *h, bool restore) {
  PutGroupState &p = h->Put;
  GetGroupState &g = h->Get;
  if (restore && (g.SavedFlags & kqiGS_BACKUP_VALID) != 0) {
    std::memcpy(g.GroupId, g.SavedGroupId, sizeof g.GroupId);
    g.NextSequence = g.SavedNextSequence;
    g.NextOffset = g.SavedNextOffset;
    g.State = g.SavedState;
    g.ReportClass = g.SavedReportClass;
  }
  if (restore && (p.SavedFlags & kqiPS_COPY_HELD) != 0) {
    std::memcpy(p.GroupId, p.SavedGroupId, sizeof p.GroupId);
    p.NextSequence = p.SavedNextSequence;
    p.NextOffset = p.SavedNextOffset;
    p.State = p.SavedState;
  }
  g.SavedFlags = 0;
  p.SavedFlags = 0;
}

// After a commit or back-out: every handle's saved group state is put back (back-out, failed commit) or dropped.
void settle_handles(const zsqKernelHandle &hconn, bool restore) {
  const HQC handle = kqiHQCOf(hconn);
  void *address = nullptr;
  if (xstIsNullHQC(handle) || xcsHQCtoPTRFn(handle, &address) != 0 || address == nullptr) {
    xcsFFST(kqiCOMPONENT, xtrFID_INDEX(KJFN_kpiSyncPoint), 1, xecF_W_FFST, xcsInserts(), nullptr, 0, 0);
    return;
  }
  auto *c = static_cast<KernelConnection *>(address);
  if (std::memcmp(c->StrucId, "KCON", 4) != 0) {
    xcsFFST(kqiCOMPONENT, xtrFID_INDEX(KJFN_kpiSyncPoint), 2, xecF_W_FFST, xcsInserts(),
            xcsDumpList({{"KernelConnection", c, 4}}), 0, 0);
    return;
  }
  if (kqiListRepair(KJFN_kpiSyncPoint, &c->Handles) != 0) return;
  HQC at = c->Handles.Sentinel;
  for (uint32_t n = 0; n < 1000000u; ++n) {
    HQC next = NULL_HQC;
    void *cell = nullptr;
    if (kqiListNext(KJFN_kpiSyncPoint, &c->Handles, at, &next, &cell) != 0 || cell == nullptr) break;
    auto *h = static_cast<ObjectHandle *>(cell);
    if (std::memcmp(h->StrucId, "KHOB", 4) != 0) {
      xcsFFST(kqiCOMPONENT, xtrFID_INDEX(KJFN_kpiSyncPoint), 3, xecF_W_FFST, xcsInserts(),
              xcsDumpList({{"ObjectHandle", h, 4}}), 0, 0);
      break;
    }
    restore_group_states(h, restore);
    at = next;
  }
}

}  // namespace

extern "C" int32_t kpiSyncPoint(DapContext *context, zsqKernelHandle *pHconn, XID *xid, int32_t rmid, int32_t flags,
                                int32_t action, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiSyncPoint);
  ReturnCode rc = 0;
  XTranid id{};
  if (xid != nullptr) id = tranid_of(*xid);
  if ((context->Options & kContextGlobalUnitOfWork) != 0)
    rc = tmxSyncPoint(context, action);
  else
    rc = apiSyncPoint(context, xid != nullptr ? &id : nullptr, rmid, flags, action);
  KernelConnection *c = pHconn != nullptr ? kqiConnectionAddress(kqiHQCOf(*pHconn)) : nullptr;
  if (c != nullptr) settle_start_list(context, c, action, rc);
  kqiCompleteVerb(KJFN_kpiSyncPoint, 5, xid != nullptr ? 0u : rc, pCompCode, pReason);
  // The handles' group state follows the outcome, whatever the result.
  if (pHconn != nullptr && outcome_action(action)) settle_handles(*pHconn, action == kpiSYNC_ROLLBACK || rc != 0);
  const int32_t result = xid != nullptr ? xa_code(rc) : static_cast<int32_t>(rc);
  xtrFNC_EXIT(KJFN_kpiSyncPoint, rc);
  return result;
}

/*
 * The transaction verbs that only hand their arguments on: to the
 * coordinator (global units of work, resource managers, in-doubt work) or to
 * the store (local transactions), each completed as a verb completes.
 */
namespace {

template <typename Call>
ReturnCode pass_on(FunctionId fid, uint32_t probe, int32_t *pCompCode, int32_t *pReason, Call call) {
  xtrFNC_ENTRY(fid);
  const ReturnCode rc = call();
  kqiCompleteVerb(fid, probe, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

}  // namespace

extern "C" ReturnCode kpiKJBEGIN(DapContext *context, zsqKernelHandle hconn, int32_t count, const int32_t *rmids,
                                 XID *xid, int32_t *startedCount, int32_t *startedRmids, int32_t *pCompCode,
                                 int32_t *pReason) noexcept {
  return pass_on(KJFN_kpiKJBEGIN, 1, pCompCode, pReason, [&]() -> ReturnCode {
    const KernelConnection *c = kqiConnectionAddress(kqiHQCOf(hconn));
    if (c == nullptr) return kqiUnexpected(KJFN_kpiKJBEGIN, 1, xecS_E_INVALID_HQC);
    // The warnings that no external resource manager takes part leave the unit of work begun.
    return tmxBeginTransaction(context, count, rmids, xid, startedCount, startedRmids,
                               static_cast<int32_t>(c->CallerValue & 0x1u));
  });
}

extern "C" ReturnCode kpiXAParticipantFailure(DapContext *context, zsqKernelHandle, int32_t abandon, int32_t count,
                                              const int32_t *rmids, int32_t *pCompCode, int32_t *pReason) noexcept {
  return pass_on(KJFN_kpiXAParticipantFailure, 1, pCompCode, pReason, [&] {
    return abandon != 0 ? tmxAbandonTransaction(context) : tmxRemoveParticipants(context, count, rmids);
  });
}

extern "C" ReturnCode kpiEnquireTransactions(DapContext *context, int32_t zero, int32_t bufferLength,
                                             int32_t options, void *buffer, int32_t *pDataLength, int32_t *pCompCode,
                                             int32_t *pReason) noexcept {
  return pass_on(KJFN_kpiEnquireTransactions, 1, pCompCode, pReason, [&] {
    return apiEnquireTransactions(context, static_cast<uint32_t>(zero), static_cast<uint32_t>(bufferLength),
                                  static_cast<uint32_t>(options), buffer, pDataLength);
  });
}

extern "C" ReturnCode kpiResolveTransaction(DapContext *context, zsqKernelHandle hconn, void *transaction,
                                            int32_t action, int32_t *pCompCode, int32_t *pReason) noexcept {
  return pass_on(KJFN_kpiResolveTransaction, 1, pCompCode, pReason, [&]() -> ReturnCode {
    if (kqiConnectionAddress(kqiHQCOf(hconn)) == nullptr)
      return kqiUnexpected(KJFN_kpiResolveTransaction, 1, xecS_E_INVALID_HQC);
    return apiResolveTransaction(context, transaction, action);
  });
}

extern "C" ReturnCode kpiInquireResourceMgrs(DapContext *, int32_t bufferLength, void *buffer, int32_t *pDataLength,
                                             int32_t *pRequiredLength, int32_t *pCompCode, int32_t *pReason) noexcept {
  return pass_on(KJFN_kpiInquireResourceMgrs, 1, pCompCode, pReason, [&] {
    uint32_t count = 0, required = 0;
    const ReturnCode rc = tmxInquireResourceMgrs(nullptr, bufferLength > 0 ? static_cast<uint32_t>(bufferLength) : 0u,
                                                 buffer, &count, &required);
    *pDataLength = static_cast<int32_t>(count);
    *pRequiredLength = static_cast<int32_t>(required);
    return rc;
  });
}

extern "C" ReturnCode kpiInquireXATransactions(DapContext *context, int32_t bufferLength, void *buffer, int32_t options,
                                               int32_t *pDataLength, int32_t *pSecond, int32_t *pCompCode,
                                               int32_t *pReason) noexcept {
  return pass_on(KJFN_kpiInquireXATransactions, 1, pCompCode, pReason, [&] {
    uint32_t rms = 0, records = 0;
    const ReturnCode rc =
        tmxInquireXATransactions(context, bufferLength > 0 ? static_cast<uint32_t>(bufferLength) : 0u, buffer,
                                 static_cast<uint32_t>(options), &rms, &records);
    *pDataLength = static_cast<int32_t>(rms);
    *pSecond = static_cast<int32_t>(records);
    return rc;
  });
}

extern "C" ReturnCode kpiDeliverOutcome(DapContext *context, uint32_t tranHigh, uint32_t tranLow, int32_t rmid,
                                        int32_t *pCompCode, int32_t *pReason) noexcept {
  return pass_on(KJFN_kpiDeliverOutcome, 1, pCompCode, pReason, [&] {
    TranNum number{};
    number.High = tranHigh;
    number.Low = tranLow;
    return tmxDeliverOutcome(context, number, rmid);
  });
}

extern "C" ReturnCode kpiResolveXATransactions(DapContext *context, int32_t *pCompCode, int32_t *pReason) noexcept {
  return pass_on(KJFN_kpiResolveXATransactions, 1, pCompCode, pReason,
                 [&] { return tmxResolveXATransactions(context); });
}
