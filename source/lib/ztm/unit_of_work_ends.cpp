/*
 * Ending a KJBEGIN unit of work's external branches, and the tidy-up of a
 * connection's resource managers (unit_of_work_ends.h).
 *
 * Records: the connection's ThreadAssocList, read and marked here; its
 * entries' switches are the resource managers' own. No locks but the switch
 * loader's (ztmAnchor's mutex, at the unload): the list is the connection's
 * thread's alone. A crash in the middle leaves branches that the resource
 * managers roll back themselves when their process ends.
 */
#include <cstdlib>
#include <cstring>

#include "ffst.h"
#include "kjmc.h"
#include "lqm/coordinator/switch_loading.h"
#include "lqm/coordinator/xa_interface.h"
#include "trace.h"
#include "unit_of_work_ends.h"
#include "xa_calls.h"

// Moves a connection's external branches through their states by flag bits on the list's entries.
// An entry goes from associated to ended here; ztmRollbackAssociations and
// ztmMarkTranForLocalRollback add a rollback mark, which the second pass of the former consumes
// with xa_rollback. ztmTidyUpXASessions runs that rollback first, then closes and unloads,
// clearing the open and loaded bits. The list's rollback-only flag is set when a branch does not
// end cleanly, and these functions do not clear it.
extern "C" ReturnCode ztmDissociateParticipants(PCD *pcd, int32_t fail) noexcept {
  xtrFNC_ENTRY(KJFN_ztmDissociateParticipants);
  ReturnCode rc = 0;
  ThreadAssocList *list = pcd->ThreadAssociations;
  if (list == nullptr) {
    rc = ztmW_NO_LIST;
  } else {
    // The variable's presence is enough: getenv returns a non-null pointer even when its value is
    // empty.
    const int32_t flag = fail != 0 || std::getenv("AKJ_MOD_TQLXA") != nullptr ? static_cast<int32_t>(TMFAIL)
                                                                                 : static_cast<int32_t>(TMSUCCESS);
    for (int32_t i = 0; i < list->Count; ++i) {
      ThreadAssocEntry &e = list->Entries[i];
      if ((e.Flags & ztmENTRY_ASSOCIATED) == 0) continue;
      const int32_t xa = ztmXAEnd(pcd, &e, flag);
      if (xa == XA_OK) {
        e.Flags = (e.Flags & ~ztmENTRY_ASSOCIATED) | ztmENTRY_ENDED;
      } else if (xa == XAER_RMFAIL) {
        e.Flags &= ~ztmENTRY_OPEN; // still associated: the tidy-up rolls it back
        list->Flags |= ztmLIST_ROLLBACK_ONLY;
        // A warning never replaces an earlier code, while an unexpected result replaces a warning:
        // XAER_RMFAIL followed by XAER_PROTO gives 0x20805355, and so does the reverse order.
        if (rc == 0) rc = ztmW_BRANCH_FAILED;
      } else if (xa >= XA_RBBASE && xa <= XA_RBEND) {
        // The resource manager has given the branch up, so the ended bit is not set and
        // ztmMarkTranForLocalRollback will pass over it.
        e.Flags &= ~ztmENTRY_ASSOCIATED;
        list->Flags |= ztmLIST_ROLLBACK_ONLY;
        if (rc == 0) rc = ztmW_BRANCH_FAILED;
      } else {
        ztmReportUnexpected(KJFN_ztmDissociateParticipants, 1, pcd, &e, xa, "xa_end");
        list->Flags |= ztmLIST_ROLLBACK_ONLY;
        rc = ztmE_XA_UNEXPECTED;
      }
    }
  }
  xtrFNC_EXIT(KJFN_ztmDissociateParticipants, rc);
  return rc;
}

extern "C" ReturnCode ztmRollbackAssociations(PCD *pcd) noexcept {
  xtrFNC_ENTRY(KJFN_ztmRollbackAssociations);
  ReturnCode rc = 0;
  ThreadAssocList *list = pcd->ThreadAssociations;
  if (list == nullptr) {
    rc = ztmW_NO_LIST;
  } else {
    // The marks must be set before the ends, because a successful xa_end clears the associated bit
    // and the second pass could no longer tell which branches to roll back.
    for (int32_t i = 0; i < list->Count; ++i)
      if ((list->Entries[i].Flags & ztmENTRY_ASSOCIATED) != 0) list->Entries[i].Flags |= ztmENTRY_ROLLBACK;
    list->Flags |= ztmLIST_ROLLBACK_ONLY;
    rc = ztmDissociateParticipants(pcd, 1);
    if (rc == ztmW_BRANCH_FAILED) rc = 0;
    // A failed end stops here; an unexpected rollback does not stop the others'.
    const bool ended = rc == 0;
    for (int32_t i = 0; ended && i < list->Count; ++i) {
      ThreadAssocEntry &e = list->Entries[i];
      if ((e.Flags & ztmENTRY_ROLLBACK) == 0) continue;
      // Cleared before the call, so a repeated tidy-up does not roll the same branch back twice,
      // whatever the answer.
      e.Flags &= ~ztmENTRY_ROLLBACK;
      const int32_t xa = ztmXARollback(pcd, &e, TMNOFLAGS);
      if (xa == XAER_RMFAIL) {
        e.Flags &= ~ztmENTRY_OPEN;
      } else if (xa != XA_OK && (xa < XA_RBBASE || xa > XA_RBEND)) {
        ztmReportUnexpected(KJFN_ztmRollbackAssociations, 1, pcd, &e, xa, "xa_rollback");
        rc = ztmE_XA_UNEXPECTED;
      }
    }
  }
  xtrFNC_EXIT(KJFN_ztmRollbackAssociations, rc);
  return rc;
}

extern "C" ReturnCode ztmTidyUpXASessions(PCD *pcd) noexcept {
  xtrFNC_ENTRY(KJFN_ztmTidyUpXASessions);
  ReturnCode rc = 0;
  // Without a list the result is 0, not ztmW_NO_LIST.
  if (ThreadAssocList *list = pcd->ThreadAssociations; list != nullptr && (rc = ztmRollbackAssociations(pcd)) == 0) {
    for (int32_t i = 0; i < list->Count; ++i) {
      ThreadAssocEntry &e = list->Entries[i];
      if ((e.Flags & ztmENTRY_OPEN) == 0) continue;
      const int32_t xa = ztmXAClose(pcd, &e, TMNOFLAGS);
      // Cleared even after a failed xa_close, so the close is not tried again.
      e.Flags &= ~ztmENTRY_OPEN;
      if (xa != XA_OK) {
        ztmReportUnexpected(KJFN_ztmTidyUpXASessions, 1, pcd, &e, xa, "xa_close");
        rc = ztmE_XA_UNEXPECTED;
      }
    }
    // Unloading waits until the close loop is over and also takes in switches that were loaded but
    // are not open.
    for (int32_t i = 0; i < list->Count; ++i) {
      ThreadAssocEntry &e = list->Entries[i];
      if ((e.Flags & ztmENTRY_LOADED) == 0) continue;
      if (tmsUnloadXASwitch(pcd->Subpool, e.SwitchFile, reinterpret_cast<SwitchLoadEntry **>(&ztmAnchor.SwitchLoadList),
                            ztmAnchor.Mutex) == 0) {
        e.Flags &= ~ztmENTRY_LOADED;
        e.Switch = nullptr;
      } else if (rc == 0) {
        // An earlier xa_close failure keeps its code; each remaining switch is still tried.
        rc = ztmE_INCONSISTENT;
      }
    }
  }
  xtrFNC_EXIT(KJFN_ztmTidyUpXASessions, rc);
  return rc;
}

extern "C" ReturnCode ztmRollbackInstead(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ztmRollbackInstead);
  *compCode = KJCC_OK;
  *reason = KJRC_NONE;
  ReturnCode rc = 0;
  // With no slot to call, the failure shows only in the codes, as rc stays 0.
  if (pcd->Functions == nullptr || pcd->Functions->RollbackInstead == nullptr) {
    *compCode = KJCC_FAILED;
    *reason = KJRC_UNEXPECTED_ERROR;
  } else {
    rc = pcd->Functions->RollbackInstead(pcd, compCode, reason);
  }
  // Both forms of success become 1/2003; after any other outcome the state bits stay set.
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
