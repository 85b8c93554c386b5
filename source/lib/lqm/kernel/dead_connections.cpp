/*
 * The end of the connections of a process that died (dead_connections.h).
 * An agent or a fast-path application that is killed ends no connection it
 * serves: its handles stay open (a queue it has open cannot be deleted, its
 * waiters stay on the queues' lists), a message it got under syncpoint stays
 * hidden, its uncommitted puts are counted in the depth. The controller's
 * supervision, which finds the process gone, ends them here in its own
 * process, as the disconnect with back-out of the dead process would have,
 * without a restart of the queue manager.
 *
 * Records: the anchor's connection list and the connections on it (their
 * serving process, their handle lists), the persistence thread anchor each
 * names. A connection's fields that held addresses of the dead process
 * (object lists, start list, cluster-cache handle and registrations, exit,
 * distribution-list links) are cleared unused: that storage went with it.
 *
 * Locks: the anchor mutex only to list the connections and to unlink one
 * (never while a queue lock is requested); the units of work under the
 * transaction manager's mutexes (through the persistence layer), the closes
 * under the queue locks, as any disconnect.
 *
 * Crash: the clean-up works only on what its dead process can no longer
 * touch; one that dies part way leaves each connection either whole (still
 * on the list, found again by the next clean-up) or in the state a
 * disconnect that died there leaves, which the list's intent and the
 * queues' repairs make whole.
 */
#include "lqm/kernel/dead_connections.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "ffst.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_anchor.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/object_handles.h"
#include "processes.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr FunctionId kFid = KJFN_kpiEndDeadConnections;

struct Candidate {
  HQC Cell;
  int32_t Pid;
  uint64_t Start;
  bool Freed;  // "?CON": a disconnect died between freeing it and unlinking it
};

uint64_t start_of(const KernelConnection *c) {
  return (static_cast<uint64_t>(c->ServerStartHigh) << 32) | c->ServerStartLow;
}

bool lives(int32_t pid, uint64_t start) {
  return start != 0 ? xcsCheckProcessIdentity(pid, start) == 0 : xcsCheckProcess(pid) == 0;
}

// The connections of other processes, with their serving process, under the anchor mutex.
ReturnCode list_connections(KernelAnchor *anchor, std::vector<Candidate> *out) {
  ReturnCode rc = kqiLockAnchor(kFid, 1, anchor);
  if (rc != 0) return rc;
  const int32_t self = static_cast<int32_t>(getpid());
  rc = kqiListRepair(kFid, &anchor->Connections);
  if (rc == 0)
    rc = kqiListWalk(kFid, &anchor->Connections, [&](HQC at, void *cell) {
      const auto *c = static_cast<const KernelConnection *>(cell);
      const bool live = std::memcmp(c->StrucId, kqiCONNECTION_EYE, 4) == 0;
      const bool freed = std::memcmp(c->StrucId, kqiCONNECTION_FREED_EYE, 4) == 0;
      if ((live || freed) && c->ServerPid > 0 && c->ServerPid != self)
        out->push_back(Candidate{at, c->ServerPid, start_of(c), freed});
      return true;
    });
  return kqiCombineCodes(rc, kqiUnlockAnchor(kFid, 2, anchor));
}

// The dead process's addresses in the connection and its handles: cleared, never followed.
void forget_addresses(KernelConnection *c) {
  for (zutLocalAddress &list : c->ObjectLists) list = zutToLocalAddress(nullptr);
  c->ClusterXmitHandle = c->StartList = c->CacheHandle = c->ExitModule = c->ExitFunction = zutToLocalAddress(nullptr);
  c->StartListCapacity = c->StartListCount = 0;
  kqiListWalk(kFid, &c->Handles, [&](HQC, void *cell) {
    auto *h = static_cast<ObjectHandle *>(cell);
    h->QueueBlock = h->NextInList = h->NextForSameQueue = zutToLocalAddress(nullptr);
    h->Cluster.QMgrRecord = h->Cluster.QueueRecord = zutToLocalAddress(nullptr);
    h->Cluster.QMgrRegistration = h->Cluster.QueueRegistration = 0;
    // Members of a distribution list are closed each on its own: the copies among them are freed.
    h->ListCount = 0;
    return true;
  });
}

// A cell a dead disconnect freed but left on the list: unlinked and given back.
ReturnCode unlink_freed(KernelAnchor *anchor, const Candidate &k) {
  ReturnCode rc = kqiLockAnchor(kFid, 3, anchor);
  if (rc != 0) return rc;
  void *cell = nullptr;
  const auto *c = xcsHQCtoPTRFn(k.Cell, &cell) == 0 ? static_cast<const KernelConnection *>(cell) : nullptr;
  bool unlinked = false;
  rc = kqiListRepair(kFid, &anchor->Connections);
  if (rc == 0 && c != nullptr && std::memcmp(c->StrucId, kqiCONNECTION_FREED_EYE, 4) == 0 && c->Link.Kind == kqiLINK_MEMBER &&
      c->ServerPid == k.Pid && start_of(c) == k.Start) {
    rc = kqiListRemove(kFid, &anchor->Connections, k.Cell);
    unlinked = rc == 0;
  }
  rc = kqiCombineCodes(rc, kqiUnlockAnchor(kFid, 4, anchor));
  if (unlinked) xcsFreeQuickCell(anchor->ConnectionPool, k.Cell);
  return rc;
}

// One connection of a dead process, as its disconnect with back-out would have ended it.
ReturnCode end_connection(DapContext *context, KernelAnchor *anchor, const Candidate &k) {
  KernelConnection *c = kqiConnectionAddress(k.Cell);
  // Ended already, or the cell is another connection's by now.
  if (c == nullptr || c->ServerPid != k.Pid || start_of(c) != k.Start) return 0;
  ReturnCode rc = kqiExpect(kFid, 5, apiEndDeadConnection(context, c->ThreadAnchor));
  if (rc == 0) {
    c->ThreadAnchor = NULL_HSHMEMB;
    forget_addresses(c);
    zsqKernelHandle h = kqiKernelHandleOf(k.Cell);
    rc = kqiFreeConnection(context, anchor, c, &h);
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode kpiEndDeadConnections(DapContext *context, uint32_t *ended) noexcept {
  xtrFNC_ENTRY(kFid);
  *ended = 0;
  KernelAnchor *anchor = kqiAnchor();
  std::vector<Candidate> candidates;
  ReturnCode rc = anchor == nullptr ? kqiUnexpected(kFid, 6, xecC_E_NOT_INIT) : list_connections(anchor, &candidates);
  // Each serving process is looked at once: there may be many connections of one agent.
  std::map<std::pair<int32_t, uint64_t>, bool> dead;
  for (const Candidate &k : candidates) {
    if (xcsIsStopCode(rc)) break;
    const auto key = std::make_pair(k.Pid, k.Start);
    auto it = dead.find(key);
    if (it == dead.end()) it = dead.emplace(key, !lives(k.Pid, k.Start)).first;
    if (!it->second) continue;
    xtrPARMS(kFid, 0, "Connection of dead process %ld", static_cast<long>(k.Pid));
    const ReturnCode one = k.Freed ? unlink_freed(anchor, k) : end_connection(context, anchor, k);
    if (one == 0 && !k.Freed) ++*ended;
    // The others are still ended; this one stays for the next clean-up.
    if (one != 0) rc = kqiCombineCodes(rc, one);
  }
  xtrFNC_EXIT(kFid, rc);
  return rc;
}
