/*
 * Connections (connections.h): connect, disconnect, the system-interface
 * options, adopt user, the uncommitted-message-limit query and kpiStrip.
 *
 * Records: KernelConnection cells of the anchor's connection pool, their
 * handle lists' sentinels from the object-handle pool, the anchor's
 * connection list and tag counter.
 *
 * Locks: the anchor mutex, only around the tag counter and the connection
 * list; it is never held while a queue lock is requested. A process that dies
 * while it links or unlinks a connection leaves the list's intent at state 2:
 * the next connect or disconnect undoes the insertion (the connection is not
 * on the list; its cells are lost with the process) or completes the removal.
 */
#include "lqm/kernel/connections.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>

#include "connection_tables.h"
#include "ffst.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/kernel/authority_checks.h"
#include "lqm/kernel/close_objects.h"
#include "lqm/kernel/events.h"
#include "lqm/kernel/kernel_anchor.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/cluster_resolution.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/put_message_checks.h"
#include "event_semaphores.h"
#include "private_storage.h"
#include "processes.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr int32_t kSyncCommit = 4;
constexpr int32_t kSyncBackOut = 5;
constexpr uint32_t kContextLeaveUnitOfWork = 0x8u;
constexpr uint32_t kContextGlobalUnitOfWork = 0x40u;

// A request that arrives through the server side's checks carries its connection block; only a
// connection the server made for itself is trusted with the internal option bits. The queue
// manager's own code calls without one.
bool trusted_caller(const DapContext *context) {
  const PerConnData *pcd = context->PerConnData;
  return pcd == nullptr || zsqIsTrustedCaller(pcd) != 0;
}

UserContext blank_identity() {
  UserContext u;
  std::memset(u.UserIdentifier, ' ', sizeof u.UserIdentifier);
  std::memset(u.Further, 0, sizeof u.Further);
  return u;
}

void free_cells(KernelAnchor *anchor, HQC connection, HQC sentinel) {
  if (!xstIsNullHQC(sentinel)) xcsFreeQuickCell(anchor->HandlePool, sentinel);
  if (!xstIsNullHQC(connection)) xcsFreeQuickCell(anchor->ConnectionPool, connection);
}

void fill(KernelConnection *c, HQC self, HQC sentinel, void *sentinelCell, const char userIdentifier[12],
          const char applName[28], const uint8_t accountingToken[32], int32_t processId, uint32_t callerValue,
          int32_t maxMsgLength) {
  std::memset(c, 0, sizeof *c);
  std::memcpy(c->StrucId, kqiCONNECTION_EYE, 4);
  c->Waiter = NULL_HQC;
  c->Event = NULL_HEV;
  std::memset(sentinelCell, 0, sizeof(ObjectHandle));
  kqiListInit(&c->Handles, sentinel, sentinelCell, kqiHANDLE_LINK_OFFSET);
  c->Self = self;
  // Only the 12-character identifier comes with a connect; the security identity starts empty.
  std::memcpy(c->Identity.UserIdentifier, userIdentifier, sizeof c->Identity.UserIdentifier);
  std::memcpy(c->ApplName, applName, sizeof c->ApplName);
  std::memcpy(c->AccountingToken, accountingToken, sizeof c->AccountingToken);
  c->ProcessId = processId;
  c->ApplType = kqiAPPL_TYPE_AT_CONNECT;
  c->MaxMsgLength = maxMsgLength;
  c->CallerValue = callerValue;
  c->Options = 0;
  c->SavedIdentity = c->Identity;
  std::memcpy(c->SavedApplName, c->ApplName, sizeof c->ApplName);
  c->SavedApplType = c->ApplType;
  std::memcpy(c->SavedAccountingToken, c->AccountingToken, sizeof c->AccountingToken);
}

/*
 * The process that serves the connection, by its identity: a later process
 * given the same id is never taken for it. The start time is read once per
 * process (again in a child that forked).
 */
void record_server(KernelConnection *c, const DapContext *context) {
  static std::atomic<int32_t> knownPid{0};
  static std::atomic<uint64_t> knownStart{0};
  const int32_t pid = static_cast<int32_t>(getpid());
  uint64_t start = knownPid.load(std::memory_order_acquire) == pid ? knownStart.load(std::memory_order_acquire) : 0;
  if (start == 0 && xcsQueryProcessStartTime(pid, &start) == 0) {
    knownStart.store(start, std::memory_order_release);
    knownPid.store(pid, std::memory_order_release);
  }
  c->ServerPid = pid;
  c->ServerStartLow = static_cast<uint32_t>(start);
  c->ServerStartHigh = static_cast<uint32_t>(start >> 32);
  c->ThreadAnchor = context->ThreadAnchorBlock;
}

// Releases the cluster-cache registrations of the start list and empties it.
void release_start_list(DapContext *context, KernelConnection *c) {
  StartListEntry *entries = static_cast<StartListEntry *>(zutFromLocalAddress(c->StartList));
  for (uint32_t i = 0; entries != nullptr && i < c->StartListCount; ++i)
    kqiReleaseRegistration(context, zutFromLocalAddress(c->CacheHandle), &entries[i].Registration, KJFN_kpiKJDISC, 3);
  c->StartListCount = 0;
}

}  // namespace

extern "C" void kqiReleaseConnectionCache(DapContext *context, KernelConnection *c) noexcept {
  release_start_list(context, c);
  if (auto *cache = static_cast<CacheHandle *>(zutFromLocalAddress(c->CacheHandle))) {
    // Handles still open keep their registrations in this handle's area; a set number kept past
    // the disconnect would name some other registration once the connection connects again.
    (void)kqiListWalk(KJFN_kpiKJDISC, &c->Handles, [&](HQC, void *cell) {
      for (auto *m = static_cast<ObjectHandle *>(cell); m != nullptr;
           m = static_cast<ObjectHandle *>(zutFromLocalAddress(m->NextInList))) {
        if ((m->ListFlags & kqiHF_COPY) != 0) continue;
        kqiReleaseRegistration(context, cache, &m->Cluster.QMgrRegistration, KJFN_kpiKJDISC, 8);
        kqiReleaseRegistration(context, cache, &m->Cluster.QueueRegistration, KJFN_kpiKJDISC, 8);
      }
      return true;
    });
    ChannelWorkArea area;
    kqiBuildChannelWorkArea(context, &area);
    (void)rfxDisconnectCache(&area, cache);
    c->CacheHandle = zutToLocalAddress(nullptr);
  }
}

namespace {

// Ends the connection's unit of work as disconnect asks: the held code.
ReturnCode end_unit_of_work(DapContext *context, int32_t commit) {
  const int32_t action = commit != 0 ? kSyncCommit : kSyncBackOut;
  if ((context->Options & kContextGlobalUnitOfWork) != 0)
    return kqiExpect(KJFN_kpiKJDISC, 1, tmxSyncPoint(context, action), {lrcW_BACKED_OUT});
  ReturnCode rc = kqiExpect(KJFN_kpiKJDISC, 1, apiQueryActive(context), {lrcE_S_STILL_ACTIVE});
  if (rc == lrcE_S_STILL_ACTIVE)
    rc = kqiExpect(KJFN_kpiKJDISC, 2, apiSyncPoint(context, nullptr, kpiALL_RESOURCE_MANAGERS, 0, action),
                   {lrcW_BACKED_OUT});
  return rc;
}

}  // namespace

// Step 3 of disconnect: everything the connection holds, then the cell itself.
extern "C" ReturnCode kqiFreeConnection(DapContext *context, KernelAnchor *anchor, KernelConnection *c,
                                        zsqKernelHandle *pHconn) noexcept {
  ReturnCode rc = 0;
  release_start_list(context, c);
  kqiUnloadWorkloadExit(c);

  rc = kqiListRepair(KJFN_kpiKJDISC, &c->Handles);
  HQC last = NULL_HQC;
  while (rc == 0) {
    HQC next = NULL_HQC;
    void *cell = nullptr;
    rc = kqiListNext(KJFN_kpiKJDISC, &c->Handles, c->Handles.Sentinel, &next, &cell);
    if (rc != 0 || cell == nullptr) break;
    if (!xstIsNullHQC(last) && xstEqualHQC(next, last)) {
      // The handle just given back is still first: the list is inconsistent.
      xcsFFST(kqiCOMPONENT, xtrFID_INDEX(KJFN_kpiKJDISC), 4, xecF_W_FFST, xcsInserts(),
              xcsDumpList({{"KernelConnection", c, sizeof *c}}), 0, 0);
      rc = xecSTOP_ALL;
      break;
    }
    // Closed as an application's close with no options would: dynamic queues go, triggers fire.
    HQC closing = next;
    int32_t count = 0;
    const ReturnCode closed = kqiCloseIt(context, c, &closing, 0, &count);
    if (xcsIsStopCode(closed)) rc = closed;
    last = next;
  }

  // The first list is object administration's, which keeps its name beside it; the second the trigger walk's.
  rc = kqiCombineCodes(rc, kqiDropObjectList(context, c));
  if (auto *objectList = static_cast<ObjectList *>(zutFromLocalAddress(c->ObjectLists[1]))) {
    ReturnCode deleted = kqiExpect(KJFN_kpiKJDISC, 5, apiDeleteObjectList(context, objectList));
    rc = kqiCombineCodes(rc, deleted);
    c->ObjectLists[1] = zutToLocalAddress(nullptr);
  }
  if (!xstIsNullHQC(c->Event)) {
    xcsCloseEventSem(c->Event);
    c->Event = NULL_HEV;
  }
  if (!xstIsNullHQC(c->Waiter)) {
    xcsFreeQuickCell(anchor->WaiterPool, c->Waiter);
    c->Waiter = NULL_HQC;
  }
  if (void *array = zutFromLocalAddress(c->StartList)) {
    xcsFreeMem(kqiCOMPONENT, array);
    c->StartList = zutToLocalAddress(nullptr);
    c->StartListCapacity = 0;
  }
  kqiReleaseConnectionCache(context, c);

  *pHconn = kqiKernelHandleOf(NULL_HQC);
  std::memcpy(c->StrucId, kqiCONNECTION_FREED_EYE, 4);
  const HQC self = c->Self;
  xcsFreeQuickCell(anchor->HandlePool, c->Handles.Sentinel);

  ReturnCode locked = kqiLockAnchor(KJFN_kpiKJDISC, 6, anchor);
  if (locked == 0) {
    locked = kqiListRepair(KJFN_kpiKJDISC, &anchor->Connections);
    if (locked == 0 && c->Link.Kind == kqiLINK_MEMBER)
      locked = kqiListRemove(KJFN_kpiKJDISC, &anchor->Connections, self);
    locked = kqiCombineCodes(locked, kqiUnlockAnchor(KJFN_kpiKJDISC, 7, anchor));
    if (locked == 0) xcsFreeQuickCell(anchor->ConnectionPool, self);
  }
  return kqiCombineCodes(rc, locked);
}

extern "C" KernelConnection *kqiConnectionAddress(HQC handle) noexcept {
  void *address = nullptr;
  if (xstIsNullHQC(handle) || xcsHQCtoPTRFn(handle, &address) != 0 || address == nullptr) return nullptr;
  KernelConnection *c = static_cast<KernelConnection *>(address);
  return std::memcmp(c->StrucId, kqiCONNECTION_EYE, 4) == 0 ? c : nullptr;
}

extern "C" char *kpiStrip(char *text) noexcept {
  xtrFNC_ENTRY(KJFN_kpiStrip);
  char *start = text;
  while (*start != '\0' && std::isspace(static_cast<unsigned char>(*start))) ++start;
  size_t length = std::strlen(start);
  while (length > 0 && std::isspace(static_cast<unsigned char>(start[length - 1]))) --length;
  std::memmove(text, start, length);
  text[length] = '\0';
  xtrFNC_EXIT(KJFN_kpiStrip, 0);
  return text;
}

extern "C" ReturnCode kqiSPIConnectOptions(DapContext *context, KernelConnection *connection,
                                           uint32_t options) noexcept {
  xtrFNC_ENTRY(KJFN_kqiSPIConnectOptions);
  ReturnCode rc = 0;
  if ((options & ~kqiSPI_VALID_OPTIONS) != 0) {
    rc = kqiUnexpected(KJFN_kqiSPIConnectOptions, 1, options);
  } else if ((options & kqiSPI_INTERNAL_OPTIONS) != 0 && !trusted_caller(context)) {
    // These bits change routing and skip checks: an application's request never sets them.
    rc = kqiUnexpected(KJFN_kqiSPIConnectOptions, 2, options);
  } else if ((options & kqiSPI_PRIVILEGED) != 0) {
    const UserContext blank = blank_identity();
    rc = kqiAuthorityChecks(context, &connection->SavedIdentity, 0, labpSessionAnchor->QMName,
                            kqiOT_Q_MGR, &blank, kqiAUTH_SET, 0);
    if (rc != 0) xcsFFSTUnexpectedRC(KJFN_kqiSPIConnectOptions, 3, rc);
  }
  if (rc == 0) connection->Options = options;
  xtrFNC_EXIT(KJFN_kqiSPIConnectOptions, rc);
  return rc;
}

extern "C" ReturnCode kpiKJCONN(DapContext *context, const char userIdentifier[12], uint32_t userId,
                                const char applName[28], const uint8_t accountingToken[32], int32_t processId, int32_t,
                                const char qmName[48], uint32_t callerValue, uint32_t options,
                                zsqKernelHandle *pHconn, void *tagOut, int32_t *pCompCode,
                                int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiKJCONN);
  KernelAnchor *anchor = kqiAnchor();
  const QMgrAttrs *qmgr = kqiQMgrAttributes();
  ReturnCode rc = 0;
  HQC cell = NULL_HQC, sentinel = NULL_HQC;
  KernelConnection *c = nullptr;
  if (anchor == nullptr || qmgr == nullptr || labpSessionAnchor == nullptr) {
    rc = kqiUnexpected(KJFN_kpiKJCONN, 1, xecC_E_NOT_INIT);
  } else {
    UserContext identity{};
    std::memcpy(identity.UserIdentifier, userIdentifier, sizeof identity.UserIdentifier);
    const UserContext blank = blank_identity();
    rc = kqiAuthorityChecks(context, &identity, 0, labpSessionAnchor->QMName, kqiOT_Q_MGR, &blank,
                            kqiAUTH_CONNECT, 0);
    if (rc == lrcE_NOT_AUTHORIZED)
      kqiConAuthorityEvent(context, userIdentifier, applName, accountingToken, processId,
                           qmName != nullptr ? qmName : labpSessionAnchor->QMName);
  }
  if (rc == 0) {
    ReturnCode got = xcsAllocateQuickCell(anchor->ConnectionPool, &cell);
    if (got == 0) got = xcsAllocateQuickCell(anchor->HandlePool, &sentinel);
    if (got != 0) {
      free_cells(anchor, cell, sentinel);
      cell = sentinel = NULL_HQC;
      rc = kqiStorageResult(KJFN_kpiKJCONN, 2, got);
    }
  }
  if (rc == 0) {
    void *address = nullptr, *sentinelCell = nullptr;
    rc = lcsCellAddress(KJFN_kpiKJCONN, 3, cell, &address);
    if (rc == 0) rc = lcsCellAddress(KJFN_kpiKJCONN, 4, sentinel, &sentinelCell);
    if (rc == 0) {
      c = static_cast<KernelConnection *>(address);
      fill(c, cell, sentinel, sentinelCell, userIdentifier, applName, accountingToken, processId, callerValue,
           qmgr->MaxMessageLength);
      c->UserId = userId;
      record_server(c, context);
      rc = kqiSPIConnectOptions(context, c, options);
    }
    if (rc == 0) rc = kqiLockAnchor(KJFN_kpiKJCONN, 5, anchor);
    if (rc == 0) {
      anchor->TagCounter += static_cast<uint32_t>(processId);
      c->Tag = anchor->TagCounter;
      rc = kqiListRepair(KJFN_kpiKJCONN, &anchor->Connections);
      if (rc == 0) rc = kqiListAppend(KJFN_kpiKJCONN, &anchor->Connections, cell);
      const ReturnCode released = kqiUnlockAnchor(KJFN_kpiKJCONN, 6, anchor);
      if (rc == 0 && released != 0) {
        // Linked but the mutex is in doubt: the connection stands, the caller sees the failure.
        rc = released;
        c = nullptr;
        cell = sentinel = NULL_HQC;
      }
    }
    if (rc != 0 && c != nullptr) {
      std::memcpy(c->StrucId, kqiCONNECTION_FREED_EYE, 4);
      free_cells(anchor, cell, sentinel);
      c = nullptr;
    }
  }
  if (rc == 0) rc = kqiLoadWorkloadExit(context, c, qmgr->WorkloadExit);
  if (c != nullptr && (rc == 0 || rc == lrcW_CLUSTER_EXIT_LOAD_ERROR)) {
    *pHconn = kqiKernelHandleOf(cell);
    if (tagOut != nullptr) std::memcpy(tagOut, &c->Tag, sizeof c->Tag);
  }
  kqiCompleteVerb(KJFN_kpiKJCONN, 10, rc, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kpiKJCONN, rc);
  return 0;
}

extern "C" ReturnCode kpiKJDISC(DapContext *context, zsqKernelHandle *pHconn, int32_t commit, int32_t *pCompCode,
                                int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiKJDISC);
  ReturnCode held = 0;
  const HQC hconn = kqiHQCOf(*pHconn);
  KernelConnection *c = kqiConnectionAddress(hconn);
  if ((context->Options & kContextLeaveUnitOfWork) == 0) {
    held = end_unit_of_work(context, commit);
    // Channel starts at commit belong to cluster resolution; the registrations go in any case.
    if (held == 0 && c != nullptr && c->StartListCount > 0) release_start_list(context, c);
  }
  ReturnCode outcome = 0;
  if (c != nullptr) {
    KernelAnchor *anchor = kqiAnchor();
    outcome = anchor == nullptr ? kqiUnexpected(KJFN_kpiKJDISC, 8, xecC_E_NOT_INIT)
                                : kqiFreeConnection(context, anchor, c, pHconn);
  } else if (!xstIsNullHQC(hconn)) {
    // A handle that names no connection (freed already, or never one) is a caller's fault, not a success.
    outcome = kqiUnexpected(KJFN_kpiKJDISC, 9, xecS_E_INVALID_HQC);
  }
  held = kqiCombineCodes(held, outcome);
  kqiCompleteVerb(KJFN_kpiKJDISC, 10, held, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kpiKJDISC, held);
  return held;
}

extern "C" ReturnCode kpiSPIAdoptUser(DapContext *context, zsqKernelHandle hconn, int32_t choice, UserContext *user,
                                      char *applName, int32_t applType, uint8_t *accountingToken, int32_t tag,
                                      int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiSPIAdoptUser);
  ReturnCode rc = 0;
  KernelConnection *c = kqiConnectionAddress(kqiHQCOf(hconn));
  if (c == nullptr) {
    rc = kqiUnexpected(KJFN_kpiSPIAdoptUser, 1, xecS_E_INVALID_HQC);
  } else if ((choice & kqiADOPT_RESTORE) != 0) {
    if (static_cast<uint32_t>(tag) == c->Tag) {
      c->Identity = c->SavedIdentity;
      std::memcpy(c->ApplName, c->SavedApplName, sizeof c->ApplName);
      std::memcpy(c->AccountingToken, c->SavedAccountingToken, sizeof c->AccountingToken);
      c->ApplType = c->SavedApplType;
    } else {
      // Only the connection's own tag restores its identity: another is the end of its service.
      xcsFFST(kqiCOMPONENT, xtrFID_INDEX(KJFN_kpiSPIAdoptUser), 2, xecSTOP, xcsInserts(static_cast<uint32_t>(tag)),
              xcsDumpList({{"KernelConnection", c, sizeof *c}, {"Tag", &tag, sizeof tag}}), 0, 0);
      rc = xecSTOP;
    }
  } else {
    uint32_t authority = kqiAUTH_ALTERNATE_USER;
    if ((choice & kqiADOPT_IDENTITY) != 0) authority |= kqiAUTH_CONNECT;
    rc = kqiAuthorityChecks(context, &c->Identity, 0, labpSessionAnchor->QMName, kqiOT_Q_MGR, user, authority, 0);
    rc = kqiExpect(KJFN_kpiSPIAdoptUser, 3, rc, {lrcE_NOT_AUTHORIZED, lrcE_SECURITY_ERROR});
    if (rc != 0) {
      xtrPARMS(KJFN_kpiSPIAdoptUser, 0, "UserIdentifier(%.12s)", user->UserIdentifier);
    } else {
      if ((choice & kqiADOPT_IDENTITY) != 0) {
        c->Identity = *user;
        c->IdentityAdopted = 1;
      }
      if ((choice & kqiADOPT_APPL_NAME) != 0) std::memcpy(c->ApplName, applName, sizeof c->ApplName);
      if ((choice & kqiADOPT_ACCOUNTING) != 0) std::memcpy(c->AccountingToken, accountingToken, sizeof c->AccountingToken);
      if ((choice & kqiADOPT_APPL_TYPE) != 0) c->ApplType = applType;
    }
  }
  kqiCompleteVerb(KJFN_kpiSPIAdoptUser, 10, rc, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kpiSPIAdoptUser, rc);
  return 0;
}

extern "C" ReturnCode kpiRunawayActive(DapContext *context, int32_t *bound) noexcept {
  xtrFNC_ENTRY(KJFN_kpiRunawayActive);
  *bound = 0;
  const PerConnData *pcd = context != nullptr ? context->PerConnData : nullptr;
  if (pcd != nullptr && !xstIsNullHQC(kqiHQCOf(pcd->KernelConnection))) {
    const HQC handle = kqiHQCOf(pcd->KernelConnection);
    void *address = nullptr;
    KernelConnection *c = kqiConnectionAddress(handle);
    if (c == nullptr) {
      xcsHQCtoPTRFn(handle, &address);
      xcsFFST(kqiCOMPONENT, xtrFID_INDEX(KJFN_kpiRunawayActive), 1, xecF_E_UNEXPECTED_RC, xcsInserts(),
              xcsDumpList({{"Thread", context, sizeof *context},
                           {"HConn", address, address != nullptr ? static_cast<uint32_t>(sizeof(KernelConnection)) : 0u}}),
              0, 0);
    } else {
      *bound = (c->Options & kqiSPI_PRIVILEGED) != 0 ? 0 : 1;
    }
  }
  xtrFNC_EXIT(KJFN_kpiRunawayActive, *bound);
  return 0;
}
