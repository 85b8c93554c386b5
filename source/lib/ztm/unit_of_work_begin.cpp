/*
 * The application's side of KJBEGIN (unit_of_work_begin.h).
 *
 * Records: the connection's ThreadAssocList (its per-unit flags and XID are
 * reset at each begin); ztmAnchor's switch-load list and module flag.
 *
 * Locks: ztmAnchor's mutex, taken by the switch loader around the process's
 * list and here around the load of the dynamic-registration module; nothing
 * else. A crash in the middle leaves branches that the resource managers roll
 * back when the process's sessions end, and a global unit of work that the
 * queue manager abandons when it finds the application gone.
 */
#include "unit_of_work_begin.h"

#include <cstring>

#include "ffst.h"
#include "kjmc.h"
#include "lqm/coordinator/switch_loading.h"
#include "lqm/coordinator/xa_xids.h"
#include "module_loading.h"
#include "trace.h"
#include "unit_of_work_ends.h"
#include "xa_calls.h"

namespace {

// The entry flags that describe one unit of work. The begin clears them and leaves
// ztmENTRY_LOADED, ztmENTRY_OPEN and ztmENTRY_DYNAMIC, so a switch loaded and opened for one unit
// serves the next without being loaded or opened again.
constexpr uint32_t kPerUnitFlags = ztmENTRY_ASSOCIATED | ztmENTRY_START_FAILED | ztmENTRY_ROLLBACK | ztmENTRY_ENDED;
constexpr ReturnCode kTmProto = 0x20807619u;

// Accepts a null list, which ztmCheckRMidIsOpen relies on as it passes the connection's list
// unchecked. If two entries had the same rmid, the first would be found.
ThreadAssocEntry *entry_of(ThreadAssocList *list, int32_t rmid) {
  if (list == nullptr) return nullptr;
  for (int32_t i = 0; i < list->Count; ++i)
    if (list->Entries[i].RMId == rmid) return &list->Entries[i];
  return nullptr;
}

// Reports and hands back ztmE_INCONSISTENT, so a caller sets its rc in the same statement; the
// probe tells the callers' reports apart.
ReturnCode inconsistent(FunctionId fid, uint32_t probe, uint32_t insert, DumpTripletList *dumps) {
  xcsFFST(ztmCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(1, insert), dumps, 0, 0);
  return ztmE_INCONSISTENT;
}

// The list must not be null: Length, set when the list was built, covers the header and the
// entries.
DumpTripletList *list_dump(const ThreadAssocList *list) {
  return xcsDumpList({{"Thread Assoc List", list, list->Length}});
}

void fail(int32_t *compCode, int32_t *reason, int32_t r) {
  *compCode = KJCC_FAILED;
  *reason = r;
}

}  // namespace

// Needs ztmInitialise to have created the anchor's mutex; without it, or when the mutex cannot be
// taken, the answer is ztmE_INCONSISTENT and nothing is loaded.
extern "C" ReturnCode ztmLoadAXSupport(PCD *pcd) noexcept {
  xtrFNC_ENTRY(KJFN_ztmLoadAXSupport);
  ReturnCode rc = 0;
  if (ztmAnchor.Mutex == nullptr || xcsRequestThreadMutexSem(ztmAnchor.Mutex, 1) != 0) {
    rc = ztmE_INCONSISTENT;
  } else {
    // Tested under the mutex, so of two threads arriving together the second finds the flag set
    // and does not load the module again. After a failed load the flag stays 0 and a later call
    // tries again.
    if (ztmAnchor.AXSupportLoaded == 0) {
      // The entry point is not called: the module's ax_reg and ax_unreg become visible to the
      // resource managers the process loads, and it stays for the life of the process.
      ModuleEntryPoint entry = nullptr;
      const ReturnCode loaded = xcsLoadFunction(ztmAX_SUPPORT_MODULE, pcd->Subpool, &entry, nullptr, xcsLOAD_TYPE_4);
      if (loaded == 0) {
        ztmAnchor.AXSupportLoaded = 1;
      } else {
        xcsFFST(ztmCOMPONENT, xtrFID_INDEX(KJFN_ztmLoadAXSupport), 1, ztmE_AX_LOAD_ERROR,
                xcsInserts(loaded, 0, ztmAX_SUPPORT_MODULE), nullptr, 0, 0);
        rc = ztmE_AX_LOAD_ERROR;
      }
    }
    (void)xcsReleaseThreadMutexSem(ztmAnchor.Mutex);
  }
  xtrFNC_EXIT(KJFN_ztmLoadAXSupport, rc);
  return rc;
}

// Brings the entries to the loaded and open state, going on past a resource manager that is merely
// unavailable and stopping at an unexpected error. With three entries, one already open, one
// opened now and one whose switch does not load, openCount is 2 and the result
// ztmW_RM_NOT_AVAILABLE.
extern "C" ReturnCode ztmBeginInitialise(PCD *pcd, int32_t *openCount) noexcept {
  xtrFNC_ENTRY(KJFN_ztmBeginInitialise);
  ReturnCode rc = 0;
  *openCount = 0;
  ThreadAssocList *list = pcd->ThreadAssociations;
  bool unavailable = false;
  if (list == nullptr) {
    rc = ztmW_NO_LIST;
  } else {
    for (int32_t i = 0; i < list->Count && rc == 0; ++i) {
      ThreadAssocEntry &e = list->Entries[i];
      // The module has to come before the switch load and xa_open below, so that ax_reg can
      // already be resolved when the resource manager's own code arrives.
      if ((e.Flags & ztmENTRY_DYNAMIC) != 0 && ztmAnchor.AXSupportLoaded == 0 && (rc = ztmLoadAXSupport(pcd)) != 0)
        break;
      if ((e.Flags & ztmENTRY_LOADED) == 0) {
        xa_switch_t *sw = tmsLoadXASwitch(pcd->Subpool, e.SwitchFile, reinterpret_cast<SwitchLoadEntry **>(
                                                                          &ztmAnchor.SwitchLoadList),
                                          ztmAnchor.Mutex);
        // The entry stays without ztmENTRY_LOADED, so the next begin tries the load again.
        if (sw == nullptr) {
          unavailable = true;
          continue;
        }
        e.Switch = sw;
        e.Flags |= ztmENTRY_LOADED;
      }
      if ((e.Flags & ztmENTRY_OPEN) != 0) continue;
      const int32_t xa = ztmXAOpen(pcd, &e, TMNOFLAGS);
      if (xa == XA_OK) {
        e.Flags |= ztmENTRY_OPEN;
      } else if (xa == XAER_RMERR) {
        unavailable = true;
      } else {
        ztmReportUnexpected(KJFN_ztmBeginInitialise, 1, pcd, &e, xa, "xa_open");
        rc = ztmE_XA_UNEXPECTED;
      }
    }
    // Counts entries opened by earlier begins too, and runs even after an error ended the loop
    // above.
    for (int32_t i = 0; i < list->Count; ++i)
      if ((list->Entries[i].Flags & ztmENTRY_OPEN) != 0) ++*openCount;
    if (rc == 0 && unavailable) rc = ztmW_RM_NOT_AVAILABLE;
  }
  xtrFNC_EXIT(KJFN_ztmBeginInitialise, rc);
  return rc;
}

// Starts a branch of the unit of work xid for the count resource managers in rmids. compCode and
// reason belong to the caller and are written only on a warning or failure; if compCode is already
// KJCC_FAILED on entry, no branch is started.
extern "C" ReturnCode ztmAssociateParticipants(PCD *pcd, const XID *xid, int32_t count, const int32_t *rmids,
                                               int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_ztmAssociateParticipants);
  ReturnCode rc = 0;
  bool tidy = false;
  ThreadAssocList *list = pcd->ThreadAssociations;
  if (list == nullptr) {
    rc = ztmW_NO_LIST;
    // No list and no participants is a normal case: ztmW_NO_LIST is returned and the codes are
    // left alone.
    if (count > 0) {
      rc = inconsistent(KJFN_ztmAssociateParticipants, 1, static_cast<uint32_t>(count),
                        xcsDumpList({{"Participants", rmids, 4u * static_cast<uint32_t>(count)}}));
      fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
      tidy = true;
    }
  } else {
    list->Flags = 0;
    for (int32_t i = 0; i < list->Count; ++i) list->Entries[i].Flags &= ~kPerUnitFlags;
    std::memcpy(list->Xid, xid, sizeof list->Xid);
    // ztmSetAssociated refuses a list without this flag or with another XID, so both are in place
    // before the first xa_start.
    list->Flags |= ztmLIST_BEGUN;
    for (int32_t i = 0; i < count && *compCode != KJCC_FAILED; ++i) {
      ThreadAssocEntry *e = entry_of(list, rmids[i]);
      if (e == nullptr) {
        rc = inconsistent(KJFN_ztmAssociateParticipants, 2, static_cast<uint32_t>(rmids[i]), list_dump(list));
        fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
        tidy = true;
        break;
      }
      const int32_t xa = ztmXAStart(pcd, e, TMNOFLAGS);
      if (xa == XA_OK) {
        e->Flags |= ztmENTRY_ASSOCIATED;
      } else if (xa == XAER_RMFAIL) {
        // Without ztmENTRY_OPEN the next ztmBeginInitialise calls xa_open again for this resource
        // manager.
        e->Flags = (e->Flags & ~ztmENTRY_OPEN) | ztmENTRY_START_FAILED;
        // A warning does not end the loop. If the second of three participants answers
        // XAER_RMFAIL, the third is still started and the caller sees KJCC_WARNING; a further
        // failure of this kind changes neither the codes nor rc.
        if (*compCode == KJCC_OK) {
          *compCode = KJCC_WARNING;
          *reason = KJRC_PARTICIPANT_NOT_AVAILABLE;
          rc = ztmW_RM_NOT_AVAILABLE;
        }
        tidy = true;
      } else if (xa >= XA_RBBASE && xa <= XA_RBEND) {
        // The unit of work can only roll back now; the other branches still start.
        e->Flags |= ztmENTRY_ROLLBACK;
        // The codes, rc and tidy are left as they are, so the rollback-only state is carried by
        // the flags alone.
        list->Flags |= ztmLIST_ROLLBACK_ONLY;
      } else if (xa == XAER_OUTSIDE) {
        fail(compCode, reason, KJRC_UOW_IN_PROGRESS);
        rc = ztmE_RM_UOW_IN_PROGRESS;
        tidy = true;
      } else {
        ztmReportUnexpected(KJFN_ztmAssociateParticipants, 3, pcd, e, xa, "xa_start");
        fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
        rc = ztmE_XA_UNEXPECTED;
        tidy = true;
      }
    }
  }
  // One tidy-up after the loop covers whatever failed in it: abandon is 1 after a failure and 0
  // after a mere warning, which lets the started branches go on. If the tidy-up itself fails, a
  // warning becomes a failure.
  if (tidy && ztmBeginTidyUp(pcd, *compCode == KJCC_FAILED ? 1 : 0) != 0) fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
  xtrFNC_EXIT(KJFN_ztmAssociateParticipants, rc);
  return rc;
}

// Calls the connection's BeginTidyUp function, then rolls back the thread's branches if the unit
// is being abandoned or that call failed. A missing function table counts as a failed call, so the
// branches are rolled back then too.
extern "C" ReturnCode ztmBeginTidyUp(PCD *pcd, int32_t abandon) noexcept {
  xtrFNC_ENTRY(KJFN_ztmBeginTidyUp);
  ReturnCode rc = pcd->Functions != nullptr && pcd->Functions->BeginTidyUp != nullptr
                      ? pcd->Functions->BeginTidyUp(pcd, abandon)
                      : static_cast<ReturnCode>(ztmE_INCONSISTENT);
  if (rc != 0 || abandon != 0) {
    const ReturnCode rolled = ztmRollbackAssociations(pcd);
    // The first error is the one returned. ztmW_NO_LIST counts as success here, since without a
    // list there are no associations to roll back.
    if (rc == 0) rc = rolled == ztmW_NO_LIST ? 0u : rolled;
  }
  xtrFNC_EXIT(KJFN_ztmBeginTidyUp, rc);
  return rc;
}

// Gives the same code, kTmProto, for a connection without a list, an unknown rmid and a resource
// manager that is not open.
extern "C" ReturnCode ztmCheckRMidIsOpen(PCD *pcd, int32_t rmid) noexcept {
  xtrFNC_ENTRY(KJFN_ztmCheckRMidIsOpen);
  const ThreadAssocEntry *e = entry_of(pcd->ThreadAssociations, rmid);
  const ReturnCode rc = e != nullptr && (e->Flags & ztmENTRY_OPEN) != 0 ? 0u : kTmProto;
  xtrFNC_EXIT(KJFN_ztmCheckRMidIsOpen, rc);
  return rc;
}

// Marks a resource manager as taking part in the current unit of work. The checks run from the
// list to its begun flag, its XID and the entry, and each has its own probe; a refused call leaves
// the flags unchanged.
extern "C" ReturnCode ztmSetAssociated(PCD *pcd, int32_t rmid, const XID *xid) noexcept {
  xtrFNC_ENTRY(KJFN_ztmSetAssociated);
  ReturnCode rc = 0;
  ThreadAssocList *list = pcd->ThreadAssociations;
  const auto id = static_cast<uint32_t>(rmid);
  XID current{};
  // The list holds the XID as plain bytes, so it is copied into an XID object before tmiXIDEqual
  // compares it.
  if (list != nullptr) std::memcpy(&current, list->Xid, sizeof current);
  if (list == nullptr) {
    rc = inconsistent(KJFN_ztmSetAssociated, 1, id, xcsDumpList({{"XID", xid, sizeof *xid}}));
  } else if ((list->Flags & ztmLIST_BEGUN) == 0) {
    rc = inconsistent(KJFN_ztmSetAssociated, 2, id, list_dump(list));
  } else if (tmiXIDEqual(&current, xid) == 0) {
    rc = inconsistent(KJFN_ztmSetAssociated, 3, id,
                      xcsDumpList({{"Thread Assoc List", list, list->Length}, {"XID", xid, sizeof *xid}}));
  } else if (ThreadAssocEntry *e = entry_of(list, rmid); e == nullptr) {
    rc = inconsistent(KJFN_ztmSetAssociated, 4, id, list_dump(list));
  } else {
    e->Flags |= ztmENTRY_ASSOCIATED;
  }
  xtrFNC_EXIT(KJFN_ztmSetAssociated, rc);
  return rc;
}

// Passes the request through the connection's function table and does not touch the entry's flags
// itself. Without the table or the function it returns ztmE_INCONSISTENT and makes no report.
extern "C" ReturnCode ztmRemoveParticipant(PCD *pcd, int32_t rmid) noexcept {
  xtrFNC_ENTRY(KJFN_ztmRemoveParticipant);
  const ReturnCode rc = pcd->Functions != nullptr && pcd->Functions->RemoveParticipant != nullptr
                            ? pcd->Functions->RemoveParticipant(pcd, rmid)
                            : static_cast<ReturnCode>(ztmE_INCONSISTENT);
  xtrFNC_EXIT(KJFN_ztmRemoveParticipant, rc);
  return rc;
}
