/*
 * Soft logs (soft_logs.h): their sizes, the next entry of a transaction,
 * and the duplicate, release and swap of the second copy.
 *
 * Records: the primary and secondary blocks, the TCB's soft-log words, the
 * session data's words of a duplication. Locks: the next entry runs under
 * the transaction's data mutex; duplicate, release and swap under the table
 * mutex (and the commit mutex), from the log-head reduction and the repair.
 *
 * Crash: a secondary block is chained only once its header is written, and
 * unchained before it is freed; a primary is unhooked from the TCB before
 * it is freed. The swap records 0xA00 first and every one of its steps gives
 * the same result when run again, so the repair simply runs it again.
 */
#include "lqm/transactions/soft_logs.h"

#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "lqm/kernel/connections.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

struct Settle {
  uint32_t word, unset, multiple, lowest, highest;
};
constexpr Settle kPrimary = {atmTUNE_PRIMARY_ELEMENTS, 128, 32, 32, 1024};
constexpr Settle kSecondary = {atmTUNE_SECONDARY_ELEMENTS, 1024, 128, 128, 4096};

uint32_t settled(uint32_t value, const Settle &r) {
  uint32_t v = value == zutTUNING_NOT_GIVEN ? r.unset : value - value % r.multiple;
  if (v < r.lowest) v = r.lowest;
  if (v > r.highest) v = r.highest;
  return v;
}

// The word as a start settles it; settling is idempotent, so a settled word reads unchanged.
uint32_t tuning(const Settle &r) {
  return settled(labpSessionAnchor != nullptr ? labpSessionAnchor->Tuning.Word[r.word] : zutTUNING_NOT_GIVEN, r);
}

template <typename T>
T *block_at(const HSHMEMB &h) {
  void *p = nullptr;
  if (h.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&h, &p) != 0) return nullptr;
  return static_cast<T *>(p);
}

SLE *entries(SoftLogPrimary *p) { return reinterpret_cast<SLE *>(reinterpret_cast<char *>(p) + sizeof *p); }
SLE *entries(SoftLogSecondary *s) { return reinterpret_cast<SLE *>(reinterpret_cast<char *>(s) + sizeof *s); }

HSHMEMS transaction_set() {
  const DapSessionData *d = aocSessionData();
  return d != nullptr ? d->TransactionSet : NULL_HSHMEMS;
}

ReturnCode inconsistent(FunctionId fid, uint32_t probe, const TCB *tcb) {
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(fid), probe, lrcE_UNEXPECTED_ERROR, xcsInserts(),
          tcb != nullptr ? xcsDumpList({{"TCB", tcb, sizeof *tcb}}) : nullptr, 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// A secondary block of capacity entries for owner, its header written, chained nowhere yet.
ReturnCode alloc_secondary(FunctionId fid, uint32_t probe, HSHMEMB owner, uint32_t capacity, HSHMEMB *block,
                           SoftLogSecondary **out) {
  void *address = nullptr;
  const uint32_t size = static_cast<uint32_t>(sizeof(SoftLogSecondary) + uint64_t{capacity} * sizeof(SLE));
  ReturnCode rc = aocAllocBlock(fid, probe, transaction_set(), size, 0, block, nullptr, &address);
  if (rc == 0) {
    auto *s = static_cast<SoftLogSecondary *>(address);
    std::memcpy(s->StrucId, atmSOFTLOG_SECONDARY_EYE, 4);
    s->Version = atmSOFTLOG_VERSION;
    s->HeaderLength = sizeof *s;
    s->Capacity = capacity;
    s->Owner = owner;
    s->Next = NULL_HSHMEMB;
    *out = s;
  }
  return rc;
}

// Frees the primary block of a copy once the TCB no longer names it.
void free_copy(TCB *tcb, uint32_t copy) {
  if (tcb->SoftLog[copy].Set.Valid == 0) return;
  attFreeSecondaries(tcb->SoftLog[copy]);
  const HSHMEMB primary = tcb->SoftLog[copy];
  tcb->SoftLog[copy] = NULL_HSHMEMB;
  lcsStoreFence();
  if (SoftLogPrimary *p = block_at<SoftLogPrimary>(primary)) p->StrucId[0] = '?';
  const ReturnCode rc = xcsFreeMemBlock(transaction_set(), primary);
  if (rc != 0 && !xcsIsStopCode(rc)) xcsFFSTUnexpectedRC(KJFN_attReleaseSoftLog, 1, rc);
}

}  // namespace

extern "C" void atmSettleSoftLogTuning(TuningParameters *t) noexcept {
  // In this order: a start reads the primary size first.
  t->Word[kPrimary.word] = settled(t->Word[kPrimary.word], kPrimary);
  t->Word[kSecondary.word] = settled(t->Word[kSecondary.word], kSecondary);
}

extern "C" uint32_t atmPrimaryCapacity(uint32_t softLogLimit) noexcept {
  // Widened: a limit near 2^32 must not wrap to a tiny block.
  const uint64_t wanted = uint64_t{softLogLimit} + 10;
  const uint32_t most = tuning(kPrimary);
  return wanted < most ? static_cast<uint32_t>(wanted) : most;
}

extern "C" uint32_t atmSecondaryCapacity(void) noexcept { return tuning(kSecondary); }

extern "C" ReturnCode attAllocSoftLogPrimary(FunctionId fid, uint32_t probe, HSHMEMB owner, uint32_t capacity,
                                             uint32_t secondaryCapacity, HSHMEMB *block, HMTX *mutex) noexcept {
  void *address = nullptr;
  const uint32_t size = static_cast<uint32_t>(sizeof(SoftLogPrimary) + uint64_t{capacity} * sizeof(SLE));
  ReturnCode rc = aocAllocBlock(fid, probe, transaction_set(), size, xcsMEM_BLOCK_MUTEX | xcsMEM_MUTEX_KIND_3, block,
                                mutex, &address);
  if (rc == 0) {
    auto *p = static_cast<SoftLogPrimary *>(address);
    std::memcpy(p->StrucId, atmSOFTLOG_PRIMARY_EYE, 4);
    p->Version = atmSOFTLOG_VERSION;
    p->HeaderLength = sizeof *p;
    p->Capacity = p->CapacityCopy = capacity;
    p->Owner = owner;
    p->SecondaryCapacity = secondaryCapacity;
    p->FirstSecondary = NULL_HSHMEMB;
  }
  return rc;
}

extern "C" void attFreeSecondaries(HSHMEMB primary) noexcept {
  SoftLogPrimary *p = block_at<SoftLogPrimary>(primary);
  while (p != nullptr && p->FirstSecondary.Set.Valid != 0) {
    const HSHMEMB first = p->FirstSecondary;
    SoftLogSecondary *s = block_at<SoftLogSecondary>(first);
    if (s == nullptr) {
      inconsistent(KJFN_attReleaseSoftLog, 2, nullptr);
      break;
    }
    p->FirstSecondary = s->Next;
    lcsStoreFence();
    s->StrucId[0] = '?';
    const ReturnCode rc = xcsFreeMemBlock(transaction_set(), first);
    if (rc != 0 && !xcsIsStopCode(rc)) xcsFFSTUnexpectedRC(KJFN_attReleaseSoftLog, 3, rc);
  }
}

extern "C" SLE *atmSoftLogEntry(const TCB *tcb, uint32_t k) noexcept {
  SoftLogPrimary *p = block_at<SoftLogPrimary>(tcb->SoftLog[tcb->CurrentCopy & 1u]);
  if (p == nullptr) return nullptr;
  if (k < p->Capacity) return entries(p) + k;
  if (p->SecondaryCapacity == 0) return nullptr;
  const uint32_t rel = k - p->Capacity;
  HSHMEMB at = p->FirstSecondary;
  for (uint32_t n = rel / p->SecondaryCapacity; n > 0; --n) {
    SoftLogSecondary *s = block_at<SoftLogSecondary>(at);
    if (s == nullptr) return nullptr;
    at = s->Next;
  }
  SoftLogSecondary *s = block_at<SoftLogSecondary>(at);
  return s != nullptr ? entries(s) + rel % p->SecondaryCapacity : nullptr;
}

extern "C" ReturnCode atmAllocNewSLE(DapContext *context, HSHMEMB h, uint32_t allowance, SLE **entry) noexcept {
  xtrFNC_ENTRY(KJFN_atmAllocNewSLE);
  ReturnCode rc = 0;
  TCB *tcb = attTCBAddress(h);
  SoftLogPrimary *p = tcb != nullptr ? block_at<SoftLogPrimary>(tcb->SoftLog[tcb->CurrentCopy & 1u]) : nullptr;
  *entry = nullptr;
  if (p == nullptr) {
    rc = inconsistent(KJFN_atmAllocNewSLE, 1, tcb);
  } else if ((tcb->TranState & attF_ROLLBACK_ONLY) != 0) {
    rc = lrcE_BACKED_OUT;
  } else if (uint64_t{tcb->SLECount} >= uint64_t{tcb->SoftLogLimit} + allowance) {
    int32_t bound = 0;
    kpiRunawayActive(context, &bound);
    if (bound != 0) rc = lrcE_SYNCPOINT_LIMIT_REACHED;
  }
  const uint32_t k = tcb != nullptr ? tcb->SLECount : 0;
  SLE *e = nullptr;
  if (rc == 0 && k < p->Capacity) {
    e = entries(p) + k;
  } else if (rc == 0) {
    const uint32_t capacity = p->SecondaryCapacity;
    const uint32_t block = capacity != 0 ? (k - p->Capacity) / capacity : 0;
    HSHMEMB *link = &p->FirstSecondary;
    SoftLogSecondary *s = nullptr;
    if (capacity == 0) rc = inconsistent(KJFN_atmAllocNewSLE, 2, tcb);
    for (uint32_t i = 0; rc == 0; ++i) {
      if (link->Set.Valid == 0) {
        // Entries are taken one by one, so only the block right after the chain can be missing.
        if (i != block) {
          rc = inconsistent(KJFN_atmAllocNewSLE, 3, tcb);
          break;
        }
        HSHMEMB added = NULL_HSHMEMB;
        rc = alloc_secondary(KJFN_atmAllocNewSLE, 4, h, capacity, &added, &s);
        if (rc != 0) break;
        lcsStoreFence();
        *link = added;
      } else if ((s = block_at<SoftLogSecondary>(*link)) == nullptr) {
        rc = inconsistent(KJFN_atmAllocNewSLE, 5, tcb);
        break;
      }
      if (i == block) break;
      link = &s->Next;
    }
    if (rc == 0) e = entries(s) + (k - p->Capacity) % capacity;
  }
  if (e != nullptr) {
    // A reused block still holds an earlier transaction's entry here.
    std::memset(e, 0, sizeof *e);
    e->Queue = NULL_HSHMEMB;
    e->Index = k;
    *entry = e;
  }
  xtrFNC_EXIT(KJFN_atmAllocNewSLE, rc);
  return rc;
}

extern "C" ReturnCode attReleaseSoftLog(attTableContext *, HSHMEMB h) noexcept {
  xtrFNC_ENTRY(KJFN_attReleaseSoftLog);
  if (TCB *tcb = attTCBAddress(h)) free_copy(tcb, 1u - (tcb->CurrentCopy & 1u));
  xtrFNC_EXIT(KJFN_attReleaseSoftLog, 0);
  return 0;
}

extern "C" ReturnCode attDuplicateSoftLog(attTableContext *c, HSHMEMB h) noexcept {
  xtrFNC_ENTRY(KJFN_attDuplicateSoftLog);
  ReturnCode rc = 0;
  atmpSessionData *session = atmSessionData();
  TCB *tcb = attTCBAddress(h);
  SoftLogPrimary *current = tcb != nullptr ? block_at<SoftLogPrimary>(tcb->SoftLog[tcb->CurrentCopy & 1u]) : nullptr;
  if (current == nullptr || session == nullptr) {
    rc = inconsistent(KJFN_attDuplicateSoftLog, 1, tcb);
  } else {
    const uint32_t other = 1u - (tcb->CurrentCopy & 1u);
    if (tcb->SoftLog[other].Set.Valid != 0) attReleaseSoftLog(c, h);
    HSHMEMB primary = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    rc = attAllocSoftLogPrimary(KJFN_attDuplicateSoftLog, 2, h, current->Capacity, current->SecondaryCapacity, &primary,
                                &mutex);
    if (rc == 0) {
      SoftLogPrimary *copy = block_at<SoftLogPrimary>(primary);
      copy->HeaderLength = current->HeaderLength;
      copy->CapacityCopy = current->CapacityCopy;
      tcb->SoftLog[other] = primary;
      session->NewSoftLogMutex = mutex;
      session->NewCopyIndex = other;
      // As many empty secondary blocks, each chained at the end once its header is written.
      HSHMEMB *tail = &copy->FirstSecondary;
      for (HSHMEMB at = current->FirstSecondary; rc == 0 && at.Set.Valid != 0;) {
        const SoftLogSecondary *from = block_at<SoftLogSecondary>(at);
        if (from == nullptr) {
          rc = inconsistent(KJFN_attDuplicateSoftLog, 3, tcb);
          break;
        }
        HSHMEMB added = NULL_HSHMEMB;
        SoftLogSecondary *s = nullptr;
        rc = alloc_secondary(KJFN_attDuplicateSoftLog, 4, h, from->Capacity, &added, &s);
        if (rc == 0) {
          lcsStoreFence();
          *tail = added;
          tail = &s->Next;
          at = from->Next;
        }
      }
      if (rc != 0) attReleaseSoftLog(c, h);
    }
  }
  xtrFNC_EXIT(KJFN_attDuplicateSoftLog, rc);
  return rc;
}

extern "C" ReturnCode attSwapSoftLog(attTableContext *c, HSHMEMB h) noexcept {
  xtrFNC_ENTRY(KJFN_attSwapSoftLog);
  ReturnCode rc = 0;
  atmpSessionData *session = atmSessionData();
  TCB *tcb = attTCBAddress(h);
  const uint32_t copy = session != nullptr ? session->NewCopyIndex : 0;
  if (tcb == nullptr || copy > 1 || tcb->SoftLog[copy].Set.Valid == 0) {
    rc = inconsistent(KJFN_attSwapSoftLog, 1, tcb);
  } else {
    attSetRecFlags(session, attREC_SWAP);
    KJM_CRASH_POINT("att-swap-0xA00");
    tcb->CurrentCopy = copy;
    tcb->DataMutex = session->NewSoftLogMutex;
    lcsStoreFence();
    KJM_CRASH_POINT("att-swap-current");
    attReleaseSoftLog(c, h);
    KJM_CRASH_POINT("att-swap-released");
    tcb->FirstLSN = session->ImageFirstLSN;
    tcb->LastLSN = session->ImageRecordLSN;
    attSetRecFlags(session, attREC_MOVE);
    KJM_CRASH_POINT("att-swap-0x900");
    rc = attMoveTransaction(c, h);
  }
  xtrFNC_EXIT(KJFN_attSwapSoftLog, rc);
  return rc;
}
