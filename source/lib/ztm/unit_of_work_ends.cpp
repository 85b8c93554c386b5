/*
 * Ending a KJBEGIN unit of work's external branches (unit_of_work_ends.h).
 *
 * Records: the connection's ThreadAssocList, read and marked here; its
 * entries' switches are the resource managers' own. No locks: the list is the
 * connection's thread's alone. A crash in the middle leaves branches that the
 * resource managers roll back themselves when their process ends.
 */
#include <cstdlib>
#include <cstring>

#include "ffst.h"
#include "kjmc.h"
#include "lqm/coordinator/xa_interface.h"
#include "trace.h"
#include "unit_of_work_ends.h"

namespace {

// The list's 140-byte identifier in the form the switch takes.
xid_t platform_xid(const ThreadAssocList &list) {
  int32_t words[3];
  std::memcpy(words, list.Xid, sizeof words);
  xid_t x{};
  x.formatID = words[0];
  x.gtrid_length = words[1];
  x.bqual_length = words[2];
  std::memcpy(x.data, list.Xid + sizeof words, sizeof x.data);
  return x;
}

}  // namespace

extern "C" ReturnCode ztmDissociateParticipants(PCD *pcd, int32_t fail) noexcept {
  xtrFNC_ENTRY(KJFN_ztmDissociateParticipants);
  ReturnCode rc = 0;
  ThreadAssocList *list = pcd->ThreadAssociations;
  if (list == nullptr) {
    rc = ztmW_NO_LIST;
  } else {
    const long flag = fail != 0 || std::getenv("AKJ_MOD_TQLXA") != nullptr ? TMFAIL : TMSUCCESS;
    xid_t xid = platform_xid(*list);
    for (int32_t i = 0; i < list->Count; ++i) {
      ThreadAssocEntry &e = list->Entries[i];
      if ((e.Flags & ztmENTRY_ASSOCIATED) == 0) continue;
      const auto *sw = static_cast<const xa_switch_t *>(e.Switch);
      const int xa = (e.Flags & ztmENTRY_OPEN) != 0 && sw != nullptr && sw->xa_end_entry != nullptr
                         ? sw->xa_end_entry(&xid, e.RMId, flag)
                         : XAER_RMFAIL;
      if (xa == XA_OK) {
        e.Flags = (e.Flags & ~ztmENTRY_ASSOCIATED) | ztmENTRY_ENDED;
      } else if (xa == XAER_RMFAIL) {
        e.Flags &= ~ztmENTRY_OPEN; // still associated: the tidy-up rolls it back
        list->Flags |= ztmLIST_ROLLBACK_ONLY;
        if (rc == 0) rc = ztmW_BRANCH_FAILED;
      } else if (xa >= XA_RBBASE && xa <= XA_RBEND) {
        e.Flags &= ~ztmENTRY_ASSOCIATED;
        list->Flags |= ztmLIST_ROLLBACK_ONLY;
        if (rc == 0) rc = ztmW_BRANCH_FAILED;
      } else {
        xcsFFST(ztmCOMPONENT, xtrFID_INDEX(KJFN_ztmDissociateParticipants), 1, xecF_E_UNEXPECTED_RC,
                xcsInserts(static_cast<uint32_t>(xa), static_cast<uint32_t>(e.RMId)), nullptr, 0, 0);
        list->Flags |= ztmLIST_ROLLBACK_ONLY;
        rc = ztmE_XA_UNEXPECTED;
      }
    }
  }
  xtrFNC_EXIT(KJFN_ztmDissociateParticipants, rc);
  return rc;
}

extern "C" ReturnCode ztmRollbackInstead(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ztmRollbackInstead);
  *compCode = KJCC_OK;
  *reason = KJRC_NONE;
  ReturnCode rc = 0;
  if (pcd->Functions == nullptr || pcd->Functions->RollbackInstead == nullptr) {
    *compCode = KJCC_FAILED;
    *reason = KJRC_UNEXPECTED_ERROR;
  } else {
    rc = pcd->Functions->RollbackInstead(pcd, compCode, reason);
  }
  if (*compCode == KJCC_OK || (*compCode == KJCC_WARNING && *reason == KJRC_BACKED_OUT)) {
    pcd->State &= ~(zstSTATE_BEGUN | zstSTATE_IN_TRANSACTION);
    *compCode = KJCC_WARNING;
    *reason = KJRC_BACKED_OUT;
  }
  xtrFNC_EXIT(KJFN_ztmRollbackInstead, static_cast<uint32_t>(*reason));
  return rc;
}

extern "C" ReturnCode ztmMarkTranForLocalRollback(PCD *pcd) noexcept {
  xtrFNC_ENTRY(KJFN_ztmMarkTranForLocalRollback);
  if (ThreadAssocList *list = pcd->ThreadAssociations)
    for (int32_t i = 0; i < list->Count; ++i)
      if ((list->Entries[i].Flags & ztmENTRY_ENDED) != 0) list->Entries[i].Flags |= ztmENTRY_ROLLBACK;
  xtrFNC_EXIT(KJFN_ztmMarkTranForLocalRollback, 0);
  return 0;
}
