/*
 * Dynamic registration (transaction_interface.h): the coordinator's side of
 * ax_reg and ax_unreg, through which a resource manager whose switch asks
 * for it joins the connection's current global unit of work, or marks that
 * it works outside one (which keeps KJBEGIN from beginning one on the
 * connection until it unregisters).
 *
 * Records: the connection's TMThreadAnchor slot (flag 0x4), the current
 * block's participant and its call history. Runs on the connection's
 * thread and takes no lock.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/coordinator/coordinator_anchors.h"
#include "lqm/coordinator/resource_manager_open.h"
#include "lqm/coordinator/store_branch.h"
#include "lqm/coordinator/xa_call_layer.h"
#include "lqm/coordinator/xa_interface.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "trace.h"
#include "transaction_interface.h"

namespace {

// The ax_reg and ax_unreg value a result stands for, as the call history keeps it.
int32_t tm_value(ReturnCode rc) {
  return rc == 0 ? TM_OK : rc == trcE_TMER_INVAL ? TMER_INVAL : rc == trcE_TMER_PROTO ? TMER_PROTO : TMER_TMERR;
}

ReturnCode refuse(FunctionId fid, uint32_t probe, ReturnCode rc, DapContext *context, int32_t rmid,
                  const RMConfigEntry *entry) {
  const TMThreadAnchor *ta = context->CoordinatorThread;
  const TransactionBlock *b = ta != nullptr ? ta->CurrentTransaction : nullptr;
  const TMAnchorBlock *anchor = tmiAnchor();
  RMConfigEntry masked{};
  if (entry != nullptr) tmiMaskedEntry(entry, &masked);
  xcsFFST(tmiCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_INVALID_PARAMETER_VALUE,
          xcsInserts(1, static_cast<uint32_t>(rmid)),
          xcsDumpList({{"TM Thread Anchor", ta, ta != nullptr ? ta->Length : 0u},
                       {"RMCL Entry", &masked, entry != nullptr ? uint32_t{sizeof masked} : 0u},
                       {"Transaction Block", b, b != nullptr && anchor != nullptr ? anchor->TranBlockSize : 0u}}),
          0, 0);
  return rc;
}

// The checks both calls make: a configured external rmid that registers dynamically.
ReturnCode check(FunctionId fid, DapContext *context, int32_t rmid, const RMConfigEntry **entry) {
  const TMAnchorBlock *anchor = tmiAnchor();
  const RMConfigEntry *list = tmiRMConfigList();
  const TMThreadAnchor *ta = context->CoordinatorThread;
  *entry = nullptr;
  if (anchor == nullptr || list == nullptr || ta == nullptr || rmid < 1 || rmid > anchor->HighestRmid ||
      static_cast<uint32_t>(rmid) >= ta->SlotCount)
    return refuse(fid, 1, trcE_TMER_INVAL, context, rmid, nullptr);
  *entry = &list[rmid];
  if (((*entry)->Flags & tmiRM_DYNAMIC) == 0) return refuse(fid, 2, trcE_TMER_TMERR, context, rmid, *entry);
  return 0;
}

// A resource manager that registers from inside one of its own XA calls would change the
// unit of work in the middle of that call: refused, and not reported, as the caller can retry
// once its call is over.
bool nested(FunctionId fid) { return tmiNestedRefusal(fid) != 0; }

}  // namespace

extern "C" ReturnCode tmxRegisterRM(DapContext *context, int32_t rmid, int32_t, XID *xid, uint32_t appOpens) noexcept {
  xtrFNC_ENTRY(KJFN_tmxRegisterRM);
  const RMConfigEntry *entry = nullptr;
  ReturnCode rc = nested(KJFN_tmxRegisterRM) ? trcE_TMER_PROTO : check(KJFN_tmxRegisterRM, context, rmid, &entry);
  TMThreadAnchor *ta = context->CoordinatorThread;
  TransactionBlock *b = rc == 0 ? ta->CurrentTransaction : nullptr;
  if (rc == 0) {
    TMSlot &slot = ta->Slots[rmid];
    if ((slot.StateFlags & tmiSLOT_REGISTERED) != 0) {
      rc = refuse(KJFN_tmxRegisterRM, 3, trcE_TMER_PROTO, context, rmid, entry);
    } else if (b == nullptr) {
      // Outside a global unit of work the resource manager works on its own: the null XID.
      std::memset(xid, 0, sizeof *xid);
      xid->FormatId = -1;
      slot.StateFlags |= tmiSLOT_REGISTERED;
    } else if (b->Participants[rmid].State != tmiPART_IDLE || b->State != tmiTRAN_ACTIVE) {
      rc = refuse(KJFN_tmxRegisterRM, 4, trcE_TMER_PROTO, context, rmid, entry);
    } else if ((slot.StateFlags & tmiSLOT_OPEN) == 0 &&
               tmiOpenResourceMgr(context, rmid, static_cast<int32_t>(appOpens & 0x1u)) != 0) {
      rc = refuse(KJFN_tmxRegisterRM, 5, trcE_TMER_TMERR, context, rmid, entry);
    } else {
      b->Participants[rmid].State = tmiPART_ACTIVE;
      std::memcpy(xid, &b->Xid, sizeof *xid);
    }
  }
  if (ta != nullptr && ta->CurrentTransaction != nullptr && entry != nullptr)
    tmiRecordCall(ta->CurrentTransaction, rmid, tm_value(rc), tmiCALL_AX_REG);
  xtrFNC_EXIT(KJFN_tmxRegisterRM, rc);
  return rc;
}

extern "C" ReturnCode tmxUnregisterRM(DapContext *context, int32_t rmid, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_tmxUnregisterRM);
  const RMConfigEntry *entry = nullptr;
  ReturnCode rc = nested(KJFN_tmxUnregisterRM) ? trcE_TMER_PROTO : check(KJFN_tmxUnregisterRM, context, rmid, &entry);
  TMThreadAnchor *ta = context->CoordinatorThread;
  if (rc == 0) {
    TMSlot &slot = ta->Slots[rmid];
    if ((slot.StateFlags & tmiSLOT_REGISTERED) == 0)
      rc = refuse(KJFN_tmxUnregisterRM, 3, trcE_TMER_PROTO, context, rmid, entry);
    else if (ta->CurrentTransaction != nullptr)
      rc = refuse(KJFN_tmxUnregisterRM, 4, trcE_TMER_TMERR, context, rmid, entry);
    else
      slot.StateFlags &= ~tmiSLOT_REGISTERED;
  }
  if (ta != nullptr && ta->CurrentTransaction != nullptr && entry != nullptr)
    tmiRecordCall(ta->CurrentTransaction, rmid, tm_value(rc), tmiCALL_AX_UNREG);
  xtrFNC_EXIT(KJFN_tmxUnregisterRM, rc);
  return rc;
}
