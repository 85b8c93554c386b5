/*
 * The kernel's sync-point verb (kernel_interface.h, kpiSyncPoint): commit,
 * back-out and prepare of a connection's unit of work, and the XA verbs of
 * an external transaction manager, handed to the XA coordinator for a
 * global unit of work begun with KJBEGIN and to the store's transaction
 * manager (through the persistence interface) for every other; then the
 * kernel's own work that depends on the outcome: the cluster-cache
 * registrations of the connection's start list, and the message-group state
 * of its object handles, put back after a back-out or a failed commit.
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
#include "lqm/kernel/message_standins.h"
#include "lqm/kernel/neighbour_standins.h"
#include "lqm/kernel/object_handles.h"
#include "trace.h"

namespace {

constexpr uint32_t kContextGlobalUnitOfWork = 0x40u;
constexpr uint32_t kPutCopyHeld = 0x4u;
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

// The cluster-cache registrations held for the unit of work go; at its end the list is emptied.
void settle_start_list(DapContext *context, KernelConnection *c, int32_t action) {
  auto *entries = static_cast<StartListEntry *>(zutFromLocalAddress(c->StartList));
  if (entries == nullptr || c->StartListCount == 0) return;
  // The channels to the queue managers chosen in the unit of work start only once it is committed.
  if (action == kpiSYNC_COMMIT) {
    for (uint32_t i = 0; i < c->StartListCount; ++i) {
      if ((entries[i].Flags & 0x1u) == 0) continue;
      const ReturnCode rc = kqiFastnetStartChannel(context, c, zutFromLocalAddress(entries[i].QMgrRecord));
      if (!kqiIsCommonCode(rc)) xcsFFSTUnexpectedRC(KJFN_kpiSyncPoint, 6, rc);
    }
  }
  if (action != kpiSYNC_END && action != kpiSYNC_PREPARE) {
    for (uint32_t i = 0; i < c->StartListCount; ++i) {
      ChannelWorkArea area;
      kqiBuildChannelWorkArea(context, &area);
      const ReturnCode rc = rfxDeregister(&area, zutFromLocalAddress(c->CacheHandle), -1,
                                          zutFromLocalAddress(entries[i].Registration));
      if (!kqiIsCommonCode(rc)) xcsFFSTUnexpectedRC(KJFN_kpiSyncPoint, 4, rc);
    }
  }
  if (outcome_action(action)) {
    std::memset(entries, 0, sizeof *entries * c->StartListCount);
    c->StartListCount = 0;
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
  if (restore && (p.SavedFlags & kPutCopyHeld) != 0) {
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
  if (rc == 0 && c != nullptr) settle_start_list(context, c, action);
  kqiCompleteVerb(KJFN_kpiSyncPoint, 5, xid != nullptr ? 0u : rc, pCompCode, pReason);
  // The handles' group state follows the outcome, whatever the result.
  if (pHconn != nullptr && outcome_action(action)) settle_handles(*pHconn, action == kpiSYNC_ROLLBACK || rc != 0);
  const int32_t result = xid != nullptr ? xa_code(rc) : static_cast<int32_t>(rc);
  xtrFNC_EXIT(KJFN_kpiSyncPoint, rc);
  return result;
}
