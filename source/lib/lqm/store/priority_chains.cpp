/*
 * The priority chains and counters of the in-memory queue
 * (in_memory_queue.h): adding a message to its chain, removing it,
 * replacing one copy by another, the queue counters each operation code
 * changes, the message detail table's slots, and the wake-up of waiting
 * getters when a message becomes available.
 *
 * Records: QControl's ten PriorityChain entries, the newer and older links
 * of each message's first Spc, the detail table, the QHandle's counters.
 *
 * Locks: none of its own; the caller holds the queue's object lock.
 *
 * Crash: a message's own links are set, then the recovery bit (0x400 added,
 * 0x800 removed), then its neighbours' links and the chain head; the undo
 * (in_memory_repair.cpp) redoes or reverses the neighbour steps from the
 * message's own links alone, and the counters come back from the depth
 * snapshot the operation took first.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/store/message_groups.h"
#include "lqm/store/store_helpers.h"
#include "trace.h"

namespace {

constexpr uint32_t kDetailTableHead = 4; /* {u16 last slot, u16 next slot} */

struct DetailTableHead {
  uint16_t LastSlot;
  uint16_t NextSlot;
};

uint32_t priority_of(const Spc *s) { return s->Flags & aqsSPC_PRIORITY; }

bool trigger_counted(const QHandle *qh, const Spc *s) {
  return static_cast<int32_t>(priority_of(s)) >= qh->Attributes.Local.TriggerMessagePriority;
}

void depth_up(QHandle *qh, const Spc *s) {
  LocalQAttrs &a = qh->Attributes.Local;
  if (a.CurrentDepth < 0) a.CurrentDepth = 0;
  ++a.CurrentDepth;
  if (trigger_counted(qh, s)) a.TriggerEligibleCount = a.TriggerEligibleCount < 0 ? 1 : a.TriggerEligibleCount + 1;
  if (a.HighDepth < a.CurrentDepth) a.HighDepth = a.CurrentDepth;
}

void depth_down(QHandle *qh, const Spc *s) {
  LocalQAttrs &a = qh->Attributes.Local;
  if (a.CurrentDepth > 0) --a.CurrentDepth;
  if (trigger_counted(qh, s) && a.TriggerEligibleCount > 0) --a.TriggerEligibleCount;
}

void uncommitted(QHandle *qh, int32_t by) {
  int32_t &u = qh->Attributes.Local.StoreWord1;
  u = u + by < 0 ? 0 : u + by;
}

// The neighbour links and chain head that point at the message, from its own links.
void link_neighbours(StoreOpContext *op, PriorityChain &chain, Spc *m) {
  if (Spc *n = aqs::SpcOf(op, m->Newer))
    n->Older = m->FirstUnit;
  else
    chain.Newest = m->FirstUnit;
  if (Spc *o = aqs::SpcOf(op, m->Older))
    o->Newer = m->FirstUnit;
  else
    chain.Oldest = m->FirstUnit;
  if (m->Newer != 0 || m->Older == 0) chain.ScanHint = 0;
}

// The details of the message, cached or read back; null after a failed read (rc set).
adtQMSGD *details_of(StoreOpContext *op, Spc *s, ReturnCode *rc) {
  adtQMSGD *d = nullptr;
  *rc = aqhLoadMsgDetails(op, s, &d, nullptr);
  return *rc == 0 ? d : nullptr;
}

/*
 * The message became available: the waiting getters of the queue are told,
 * with whether its group and logical message are whole.
 */
ReturnCode tickle(StoreOpContext *op, QHandle *qh, Spc *m, uint32_t reason) {
  ReturnCode rc = 0;
  adtQMSGD *d = details_of(op, m, &rc);
  if (d == nullptr) return rc;
  MessageDetails details = d->Details;
  const StoreThreadArea *t = op->Thread;
  const uint32_t inUnitOfWork = t != nullptr ? t->InUnitOfWork : 0;
  const HSHMEMB tran = t != nullptr ? t->TranBlock : NULL_HSHMEMB;
  uint32_t allSegments = 1, allMessages = 1;
  if ((m->Flags & aqsSPC_SEGMENT) != 0)
    rc = aqhChkAllSegmentsAvailable(op, &allSegments, details.GroupId, details.MsgSeqNumber, aqhREPORT_ANY, nullptr,
                                    nullptr, inUnitOfWork, &tran);
  if (rc == 0 && (m->Flags & aqsSPC_IN_GROUP) != 0)
    rc = aqhChkAllMsgsAvailable(op, &allMessages, details.GroupId, nullptr, inUnitOfWork, &tran);
  if (rc == 0)
    rc = kpiTickle(op->Dap, qh->Self, details.MsgId, details.CorrelId, details.GroupId, details.Offset,
                   details.MsgSeqNumber, details.ReportKind, reason, allMessages, allSegments);
  return rc;
}

}  // namespace

extern "C" adtQMSGD *aqhDetailEntry(const StoreOpContext *op, uint32_t slot) noexcept {
  return reinterpret_cast<adtQMSGD *>(static_cast<uint8_t *>(op->DetailTable) + kDetailTableHead +
                                      slot * aqsDETAIL_ENTRY_SIZE);
}

extern "C" adtQMSGD *aqhTakeDetailSlot(StoreOpContext *op, Spc *spc) noexcept {
  auto *head = static_cast<DetailTableHead *>(op->DetailTable);
  const uint16_t slot = head->NextSlot <= head->LastSlot ? head->NextSlot : 0;
  adtQMSGD *e = aqhDetailEntry(op, slot);
  // The slot's previous owner reads its details back from now on.
  if (Spc *owner = aqs::SpcOf(op, e->SpaceIndex))
    if ((owner->Flags & aqsSPC_DETAILS_CACHED) != 0 && owner->Slot == slot) owner->Flags &= ~aqsSPC_DETAILS_CACHED;
  head->NextSlot = slot >= head->LastSlot ? 0 : static_cast<uint16_t>(slot + 1);
  e->Slot = slot;
  e->SpaceIndex = spc->FirstUnit;
  spc->Slot = slot;
  lcsStoreFence();
  spc->Flags |= aqsSPC_DETAILS_CACHED | aqsSPC_PRESENT;
  return e;
}

extern "C" void aqhFreeDetailSlot(StoreOpContext *op, Spc *spc) noexcept {
  if ((spc->Flags & aqsSPC_DETAILS_CACHED) == 0 || op->DetailTable == nullptr) return;
  adtQMSGD *e = aqhDetailEntry(op, spc->Slot);
  if (e->SpaceIndex == spc->FirstUnit) e->SpaceIndex = 0;
  spc->Flags &= ~aqsSPC_DETAILS_CACHED;
}

extern "C" ReturnCode aqhAddMsg(StoreOpContext *op, QHandle *qh, Spc *m, uint32_t code) noexcept {
  xtrFNC_ENTRY(KJFN_aqhAddMsg);
  ReturnCode rc = 0;
  PriorityChain &chain = op->Control->Chains[priority_of(m)];
  switch (code) {
    case aqmQOPPUT:
    case aqmQOPLOAD:
    case aqmQOPLOADNP: depth_up(qh, m); break;
    case aqmQOPPUTSYNC:
      depth_up(qh, m);
      uncommitted(qh, 1);
      break;
    case aqmQOPPUTCMT: uncommitted(qh, -1); break;
    case aqmQOPGETRBCK:
      depth_up(qh, m);
      uncommitted(qh, -1);
      break;
    case aqmQOPLOADGETSYNC: uncommitted(qh, 1); break;
    default: break;
  }
  if (code == aqmQOPPUT || code == aqmQOPPUTSYNC || code == aqmQOPLOAD) {
    const bool empty = chain.Newest == 0;
    m->Newer = 0;
    m->Older = chain.Newest;
    lcsStoreFence();
    op->Section->RecoveryBits |= aqsR_PLACED_LINKED;
    lcsStoreFence();
    if (Spc *o = aqs::SpcOf(op, m->Older))
      o->Newer = m->FirstUnit;
    else
      chain.Oldest = m->FirstUnit;
    chain.Newest = m->FirstUnit;
    if (empty) chain.ScanHint = 0;
  } else if (code == aqmQOPLOADNP || code == aqmQOPLOADGETSYNC) {
    // In sequence order: after the newest message numbered below it, before an equal one.
    adtQMSGD *d = details_of(op, m, &rc);
    uint32_t seqn[2] = {0, 0};
    if (d != nullptr) std::memcpy(seqn, d->Details.Seqn, sizeof seqn);
    Spc *after = nullptr;
    for (Spc *x = aqs::SpcOf(op, chain.Newest); rc == 0 && x != nullptr; x = aqs::SpcOf(op, x->Older)) {
      adtQMSGD *xd = details_of(op, x, &rc);
      if (xd != nullptr && aqhCompareSeqn(xd->Details.Seqn, seqn) < 0) {
        after = x;
        break;
      }
    }
    if (rc == 0) {
      m->Older = after != nullptr ? after->FirstUnit : 0;
      m->Newer = after != nullptr ? after->Newer : chain.Oldest;
      lcsStoreFence();
      link_neighbours(op, chain, m);
    }
  } else if (code == aqmQOPGETRBCK) {
    if (m->Newer != 0 || m->Older == 0) chain.ScanHint = 0;
  }
  if (rc == 0 && (code == aqmQOPPUT || code == aqmQOPPUTSYNC)) ++qh->Attributes.Local.EnqueueCount;
  if (rc == 0 && (op->Section->Flags & aqsF_KERNEL_LOADED) != 0) {
    const bool wake = code == aqmQOPPUT || code == aqmQOPPUTSYNC ||
                      (code == aqmQOPGETRBCK && (m->Flags & aqsSPC_PUT_UNCOMMITTED) == 0) ||
                      (code == aqmQOPPUTCMT && (m->Flags & aqsSPC_GOT_UNCOMMITTED) == 0);
    if (wake) rc = tickle(op, qh, m, code);
  }
  xtrFNC_EXIT(KJFN_aqhAddMsg, rc);
  return rc;
}

extern "C" ReturnCode aqhRemoveMsg(StoreOpContext *op, QHandle *qh, Spc *m, uint32_t code) noexcept {
  xtrFNC_ENTRY(KJFN_aqhRemoveMsg);
  switch (code) {
    case aqmQOPPUTRBCK:
      depth_down(qh, m);
      uncommitted(qh, -1);
      break;
    case aqmQOPGET:
      depth_down(qh, m);
      ++qh->Attributes.Local.DequeueCount;
      break;
    case aqmQOPGETSYNC:
      depth_down(qh, m);
      uncommitted(qh, 1);
      ++qh->Attributes.Local.DequeueCount;
      break;
    case aqmQOPGETCMT: uncommitted(qh, -1); break;
    default: break;
  }
  if (code != aqmQOPGETSYNC) {
    op->Section->RecoveryBits |= aqsR_REMOVED_UNLINKED;
    lcsStoreFence();
    aqhUnlinkMsg(op, m);
  }
  xtrFNC_EXIT(KJFN_aqhRemoveMsg, 0);
  return 0;
}

extern "C" void aqhUnlinkMsg(StoreOpContext *op, Spc *m) noexcept {
  PriorityChain &chain = op->Control->Chains[priority_of(m)];
  if (Spc *n = aqs::SpcOf(op, m->Newer))
    n->Older = m->Older;
  else
    chain.Newest = m->Older;
  if (Spc *o = aqs::SpcOf(op, m->Older))
    o->Newer = m->Newer;
  else
    chain.Oldest = m->Newer;
  if (chain.ScanHint == m->FirstUnit) chain.ScanHint = m->Older;
}

extern "C" void aqhRelinkMsg(StoreOpContext *op, Spc *m) noexcept {
  link_neighbours(op, op->Control->Chains[priority_of(m)], m);
}

extern "C" ReturnCode aqhReplaceMsg(StoreOpContext *op, QHandle *qh, adtQMSGD *oldCopy, adtQMSGD *newCopy) noexcept {
  xtrFNC_ENTRY(KJFN_aqhReplaceMsg);
  (void)qh;
  Spc *o = aqs::SpcOf(op, oldCopy->SpaceIndex);
  Spc *n = aqs::SpcOf(op, newCopy->SpaceIndex);
  ReturnCode rc = 0;
  if (o == nullptr || n == nullptr) {
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    n->Newer = o->Newer;
    n->Older = o->Older;
    lcsStoreFence();
    op->Section->RecoveryBits |= aqsR_PLACED_LINKED | aqsR_REMOVED_UNLINKED;
    lcsStoreFence();
    aqhUnlinkMsg(op, o);
    link_neighbours(op, op->Control->Chains[priority_of(o)], n);
  }
  xtrFNC_EXIT(KJFN_aqhReplaceMsg, rc);
  return rc;
}
