/*
 * Combined commits (combined_commits.h): the waiter slots of commits whose
 * records are on disk, and the holder of the commit mutex carrying them out.
 *
 * Records: the atmCombinedCommits block (its handle in the DapSessionData),
 * through the verbs the carried units' TCBs and the commit record.
 *
 * Locks: the commit mutex, which a waiter takes only when no carrier holds
 * it, so that the waiters behind a carrier sleep on their own slots instead
 * of in the mutex's hand-over; the table mutex for
 * the look-up of a unit whose carrier died, and in each carried commit's
 * last step.
 *
 * Crash: see the header; every state a dead process leaves is either a slot
 * that a later holder of the commit mutex settles from the table, or one
 * that the dead connection's clean-up frees.
 */
#include "lqm/transactions/combined_commits.h"

#include <cstdlib>
#include <cstring>

#include "crash_points.h"
#include "event_semaphores.h"
#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/transactions/transaction_mutexes.h"
#include "lqm/transactions/xa_verbs.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// A waiter's sleep between looks: a post or a release of the mutex normally ends it long before.
constexpr int32_t kWaitMs = 5;

// The queue when the queue manager was started with combined commits, else null.
atmCombinedCommits *queue() {
  DapSessionData *d = aocSessionData();
  if (d == nullptr || d->CombinedCommits.Set.Valid == 0) return nullptr;
  HSHMEMB block = d->CombinedCommits;
  void *address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&block, &address) != 0 || address == nullptr) return nullptr;
  auto *q = static_cast<atmCombinedCommits *>(address);
  return std::memcmp(q->StrucId, atmCOMBINED_EYE, 4) == 0 && q->Enabled == 1 ? q : nullptr;
}

uint32_t load(const uint32_t *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
void store(uint32_t *word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

uint32_t index_of(const atmCombinedCommits *q, const atmCommitWaiter *w) {
  return static_cast<uint32_t>(w - q->Slots);
}
void mark_waiting(atmCombinedCommits *q, const atmCommitWaiter *w) {
  const uint32_t k = index_of(q, w);
  __atomic_fetch_or(&q->Waiting[k / 32], 1u << (k % 32), __ATOMIC_SEQ_CST);
}
void clear_waiting(atmCombinedCommits *q, const atmCommitWaiter *w) {
  const uint32_t k = index_of(q, w);
  __atomic_fetch_and(&q->Waiting[k / 32], ~(1u << (k % 32)), __ATOMIC_ACQ_REL);
}

/*
 * A slot is claimed by its rmid word, which the claim turns from 0 into the
 * claimer's rmid: a waiter killed at any moment after its claim leaves a
 * slot that names its connection for the clean-up. Its rmid goes last, once
 * the slot is free again, so that nobody claims a slot still in use and the
 * clean-up never meets the owner in the slot's next life.
 */
void free_slot(atmCombinedCommits *q, atmCommitWaiter *w) {
  clear_waiting(q, w);
  store(&w->State, atmWAITER_FREE);
  __atomic_store_n(&w->Rmid, 0, __ATOMIC_RELEASE);
}

/*
 * The waiters this thread told in its hold, woken once the mutex is given
 * back: a wake-up costs the waker a system call and the kernel's wake of the
 * sleeper, which inside the hold every other commit would wait for. A post
 * that reaches a slot already freed and taken again only wakes its new
 * waiter to look at its state.
 */
thread_local atmCommitWaiter *toPost[atmCOMBINED_SLOTS];
thread_local uint32_t toPostCount = 0;

// Tells the waiter its result: the state under the hold, the wake-up after it (atmPostCarriedCommits).
void post(atmCombinedCommits *q, atmCommitWaiter *w, ReturnCode rc, uint32_t state = atmWAITER_DONE) {
  w->Result = rc;
  store(&w->State, state);
  clear_waiting(q, w);
  if (toPostCount < atmCOMBINED_SLOTS)
    toPost[toPostCount++] = w;
  else
    xcsPostWord(&w->Post);
}

ReturnCode carry(atmCombinedCommits *q, attTableContext *c, atmCommitWaiter *w, bool own) {
  if (!own) KJM_CRASH_POINT("atm-carrying-other-commit");
  const ReturnCode rc = atxFinishCommit(c, w->Transaction);
  post(q, w, rc);
  if (!own) KJM_CRASH_POINT("atm-carried-other-commit");
  return rc;
}

/*
 * What the table says of the unit of a slot whose carrier died, read under
 * the table mutex: *found is the look-up's code, *state the unit's state
 * (0 when the table holds no unit of that identifier in that TCB). False
 * when the table mutex is refused: the waiter is then told the stop.
 */
bool look_up(atmCombinedCommits *q, attTableContext *c, atmCommitWaiter *w, ReturnCode *found, uint32_t *state) {
  HSHMEMB h = NULL_HSHMEMB;
  if (atmLockTTMutex(c->Dap) != 0) {
    post(q, w, xecSTOP_ALL);
    return false;
  }
  *found = attLookupTransaction(c, &w->Tranid, &h);
  const TCB *tcb = *found == 0 && xstEqualHSHMEMB(h, w->Transaction) ? attTCBAddress(h) : nullptr;
  *state = tcb != nullptr ? tcb->TranState : 0u;
  atmUnlockTTMutex(c->Dap, 0);
  return true;
}

// A slot whose unit the table cannot account for: reported (probe), and its waiter told the stop.
ReturnCode unsettled(atmCombinedCommits *q, atmCommitWaiter *w, ReturnCode found, uint32_t probe) {
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atmSyncPoint), probe, xecSTOP_ALL, xcsInserts(found),
          xcsDumpList({{"Waiter", w, sizeof *w}}), 0, 0);
  post(q, w, xecSTOP_ALL);
  return xecSTOP_ALL;
}

/*
 * The commit record of a waiter's unit, written in this hold; its waiter,
 * posted after the force, owes its unit's force (a no-op by then) and
 * store work as a commit that wrote its own record does.
 */
ReturnCode write_record(atmCombinedCommits *q, attTableContext *c, atmCommitWaiter *w, bool own) {
  if (!own) KJM_CRASH_POINT("atm-writing-other-record");
  const ReturnCode rc = atxWriteCommitRecord(c, w->Transaction);
  if (rc == 0) {
    post(q, w, 0, atmWAITER_RECORD_WRITTEN);
  } else {
    post(q, w, rc);
  }
  if (!own) KJM_CRASH_POINT("atm-wrote-other-record");
  return rc;
}

/*
 * A record slot left carried by a holder that died: the mutex's repair
 * finished a commit the record named (the unit gone, committed whole), or
 * the record was written and its step cleared (committing, owing its force),
 * or the holder died before it began (still active): written now.
 */
ReturnCode settle_record(atmCombinedCommits *q, attTableContext *c, atmCommitWaiter *w, bool own) {
  ReturnCode found = 0;
  uint32_t state = 0;
  if (!look_up(q, c, w, &found, &state)) return xecSTOP_ALL;
  if (found == arcE_XAER_NOTA) {
    post(q, w, 0);
    return 0;
  }
  if ((state & attSTATE_MASK) == attSTATE_COMMITTING && (state & attF_COMMIT_FORCE_OWED) != 0) {
    post(q, w, 0, atmWAITER_RECORD_WRITTEN);
    return 0;
  }
  if ((state & attSTATE_MASK) == attSTATE_ACTIVE) return write_record(q, c, w, own);
  return unsettled(q, w, found, 32);
}

/*
 * A slot left carried by a holder that died: the repair the mutex ran on
 * its taking finished whatever step the commit record named, so the table
 * says the outcome. Gone, the unit committed; still committing and owing its
 * force, the dead holder had not begun it.
 */
ReturnCode settle(atmCombinedCommits *q, attTableContext *c, atmCommitWaiter *w, bool own) {
  ReturnCode found = 0;
  uint32_t state = 0;
  if (!look_up(q, c, w, &found, &state)) return xecSTOP_ALL;
  if (found == arcE_XAER_NOTA) {
    post(q, w, 0);
    return 0;
  }
  if ((state & attF_COMMIT_FORCE_OWED) != 0) return carry(q, c, w, own);
  return unsettled(q, w, found, 30);
}

/*
 * Whether the hold may carry one more: not after a stop, nor while the
 * commit recovery record still names an operation (a commit whose last step
 * failed and was kept for the next taker's repair), which the next commit's
 * own recording would overwrite. The rest stay queued for the next taker,
 * whose repair finishes the recorded one first.
 */
bool may_go_on(ReturnCode worst) {
  const atmpSessionData *s = atmSessionData();
  return worst != xecSTOP_ALL && s != nullptr &&
         (__atomic_load_n(&s->Commit.RecFlags, __ATOMIC_ACQUIRE) & attREC_LOW_MASK) == 0;
}

ReturnCode carry_all(DapContext *context, const atmCommitWaiter *mine) {
  atmCombinedCommits *q = queue();
  attTableContext c{context, atmThreadData(context)};
  ReturnCode worst = 0;
  if (q == nullptr) return 0;
  // Until none is left: the commits that queue while others are carried go in the same hold.
  for (uint32_t round = 0; round < atmCOMBINED_SLOTS && may_go_on(worst); ++round) {
    bool any = false;
    for (uint32_t word = 0; word < atmCOMBINED_SLOTS / 32 && may_go_on(worst); ++word) {
      for (uint32_t bits = __atomic_load_n(&q->Waiting[word], __ATOMIC_ACQUIRE); bits != 0 && may_go_on(worst);
           bits &= bits - 1) {
        atmCommitWaiter *w = &q->Slots[word * 32 + static_cast<uint32_t>(__builtin_ctz(bits))];
        uint32_t state = load(&w->State);
        ReturnCode rc = 0;
        if (state == atmWAITER_QUEUED && __atomic_compare_exchange_n(&w->State, &state, atmWAITER_CARRIED, false,
                                                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
          rc = carry(q, &c, w, w == mine);
        } else if (state == atmWAITER_CARRIED) {
          // Carried by nobody now: the mutex is ours.
          rc = settle(q, &c, w, w == mine);
        } else if (state == atmWAITER_RECORD_QUEUED &&
                   __atomic_compare_exchange_n(&w->State, &state, atmWAITER_RECORD_CARRIED, false, __ATOMIC_ACQ_REL,
                                               __ATOMIC_ACQUIRE)) {
          rc = write_record(q, &c, w, w == mine);
        } else if (state == atmWAITER_RECORD_CARRIED) {
          rc = settle_record(q, &c, w, w == mine);
        } else {
          continue;
        }
        any = true;
        worst = aocCombineCodes(worst, rc);
      }
    }
    if (!any) break;
  }
  return worst;
}

// point: the crash point right after the claim (a store-work claim's differs from a record's).
atmCommitWaiter *claim(atmCombinedCommits *q, int32_t rmid, const char *point) {
  const uint32_t count = q->SlotCount < atmCOMBINED_SLOTS ? q->SlotCount : atmCOMBINED_SLOTS;
  const uint32_t first = count != 0 ? static_cast<uint32_t>(rmid) % count : 0u;
  for (uint32_t n = 0; rmid != 0 && n < count; ++n) {
    atmCommitWaiter *w = &q->Slots[(first + n) % count];
    int32_t expected = 0;
    if (__atomic_compare_exchange_n(&w->Rmid, &expected, rmid, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
      KJM_CRASH_POINT(point);
      (void)point;
      store(&w->State, atmWAITER_FILLING);
      return w;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" ReturnCode atmCreateCombinedCommits(DapContext *) noexcept {
  DapSessionData *d = aocSessionData();
  if (d == nullptr) return arcE_NOT_STARTED;
  HSHMEMB block = NULL_HSHMEMB;
  void *address = nullptr;
  const ReturnCode rc = aocAllocBlock(KJFN_atmStartup, 10, d->TransactionSet, sizeof(atmCombinedCommits),
                                      xcsMEM_ZERO_FILL, &block, nullptr, &address);
  if (rc == 0) {
    auto *q = static_cast<atmCombinedCommits *>(address);
    q->SlotCount = atmCOMBINED_SLOTS;
    // Chosen by the starting process for every process of the queue manager (see the header).
    const char *chosen = std::getenv(atmCOMBINED_VARIABLE);
    q->Enabled = chosen != nullptr && std::strcmp(chosen, "1") == 0 ? 1u : 0u;
    lcsStoreFence();
    std::memcpy(q->StrucId, atmCOMBINED_EYE, 4);
    d->CombinedCommits = block;
  }
  return rc;
}

extern "C" void atmDeleteCombinedCommits(void) noexcept {
  DapSessionData *d = aocSessionData();
  if (d == nullptr || d->CombinedCommits.Set.Valid == 0) return;
  const HSHMEMB block = d->CombinedCommits;
  d->CombinedCommits = NULL_HSHMEMB;
  lcsStoreFence();
  xcsFreeMemBlock(d->TransactionSet, block);
}

namespace {

// A claimed slot filled with the unit and queued in state (its bit set last: a holder looks there).
void enqueue(atmCombinedCommits *q, atmCommitWaiter *w, HSHMEMB h, const TCB *tcb, uint32_t state) {
  w->Result = 0;
  w->Transaction = h;
  w->Tranid = tcb->Tranid;
  store(&w->State, state);
  mark_waiting(q, w);
}

/*
 * A queued waiter until its slot is posted (done, or its record written):
 * asleep while a carrier holds the mutex, else the mutex's holder and
 * carrier of the whole queue itself. queuedState is the state it queued in,
 * which it withdraws from when the mutex is refused.
 */
ReturnCode wait_or_carry(DapContext *context, atmCombinedCommits *q, atmCommitWaiter *w, uint32_t queuedState,
                         uint32_t *written) {
  ReturnCode rc = 0;
  bool slept = false;
  for (;;) {
    const uint32_t seen = load(&w->Post);
    const uint32_t state = load(&w->State);
    if (state == atmWAITER_DONE || state == atmWAITER_RECORD_WRITTEN) {
      rc = w->Result;
      *written = state == atmWAITER_RECORD_WRITTEN ? 1u : 0u;
      free_slot(q, w);
      break;
    }
    // A carrier at work carries this slot or wakes it at its release; a sleep nobody ended means
    // the carrier went (or never came): then the mutex, with its repair, is taken here.
    if (!slept && __atomic_load_n(&q->Carrier, __ATOMIC_SEQ_CST) != 0) {
      slept = xcsWaitPostWord(&w->Post, seen, kWaitMs) != 0;
      continue;
    }
    slept = false;
    if ((rc = atmLockCommitMutex(context)) != 0) {
      // The mutex is refused (the queue manager stops): a slot nobody carries yet is withdrawn.
      uint32_t expected = queuedState;
      if (__atomic_compare_exchange_n(&w->State, &expected, atmWAITER_FILLING, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
        free_slot(q, w);
      } else if (expected == atmWAITER_DONE || expected == atmWAITER_RECORD_WRITTEN) {
        // Carried meanwhile: its own outcome, not the refusal, is the answer.
        rc = w->Result;
        *written = expected == atmWAITER_RECORD_WRITTEN ? 1u : 0u;
        free_slot(q, w);
      }
      // Else carried by a holder that died with the mutex broken: the restart settles the unit from the log.
      break;
    }
    atmMarkCarrier(1);
    attDeferSpaceRelease(1);
    const ReturnCode work = carry_all(context, w);
    attDeferSpaceRelease(0);
    atmMarkCarrier(0);
    if (const ReturnCode r = atmUnlockCommitMutex(context, work); r != 0)
      xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_atmSyncPoint), 31, r, xcsInserts(r), nullptr, 0, 0);
    atmPostCarriedCommits();
    attReleaseDeferredSpace(context);
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode atmCommitCombined(DapContext *context, HSHMEMB h, uint32_t *queued) noexcept {
  atmCombinedCommits *q = queue();
  const atmpThreadData *t = atmThreadData(context);
  const TCB *tcb = attTCBAddress(h);
  atmCommitWaiter *w =
      q != nullptr && t != nullptr && tcb != nullptr ? claim(q, t->Rmid, "atm-commit-slot-claimed") : nullptr;
  *queued = w != nullptr ? 1u : 0u;
  if (w == nullptr) return 0;
  enqueue(q, w, h, tcb, atmWAITER_QUEUED);
  KJM_CRASH_POINT("atm-commit-queued");
  uint32_t written = 0;
  return wait_or_carry(context, q, w, atmWAITER_QUEUED, &written);
}

extern "C" ReturnCode atmCommitRecordCombined(DapContext *context, HSHMEMB h, int32_t flags, uint32_t *queued,
                                              uint32_t *owed) noexcept {
  atmCombinedCommits *q = queue();
  atmpThreadData *t = atmThreadData(context);
  const TCB *tcb = attTCBAddress(h);
  atmCommitWaiter *w =
      q != nullptr && t != nullptr && tcb != nullptr ? claim(q, t->Rmid, "atm-commit-record-slot-claimed") : nullptr;
  *queued = w != nullptr ? 1u : 0u;
  *owed = 0;
  if (w == nullptr) return 0;
  /*
   * The association is the connection's own, changed only on its thread:
   * ended here, before the unit is queued, as the record's writer may be
   * any connection. Until its record is written the unit is active and no
   * longer associated, which the clean-up after a dead connection backs out.
   */
  attTableContext c{context, t};
  if (atxIsCurrent(t, h) != 0) {
    const ReturnCode rc = atxEnd(&c, h, t->Rmid, flags);
    if (rc != 0) {
      free_slot(q, w);
      return rc;
    }
  }
  enqueue(q, w, h, tcb, atmWAITER_RECORD_QUEUED);
  KJM_CRASH_POINT("atm-commit-record-queued");
  return wait_or_carry(context, q, w, atmWAITER_RECORD_QUEUED, owed);
}

extern "C" ReturnCode atmCarryCombinedCommits(DapContext *context) noexcept {
  const atmCombinedCommits *q = queue();
  if (q == nullptr) return 0;
  uint32_t any = 0;
  for (const uint32_t &word : q->Waiting) any |= __atomic_load_n(&word, __ATOMIC_ACQUIRE);
  return any != 0 ? carry_all(context, nullptr) : 0u;
}

extern "C" void atmPostCarriedCommits(void) noexcept {
  const uint32_t count = toPostCount;
  toPostCount = 0;
  for (uint32_t k = 0; k < count; ++k) xcsPostWord(&toPost[k]->Post);
}

extern "C" void atmMarkCarrier(uint32_t on) noexcept {
  if (atmCombinedCommits *q = queue()) __atomic_store_n(&q->Carrier, on, __ATOMIC_SEQ_CST);
}

extern "C" void atmWakeCombinedCommit(void) noexcept {
  atmCombinedCommits *q = queue();
  if (q == nullptr) return;
  for (uint32_t word = 0; word < atmCOMBINED_SLOTS / 32; ++word) {
    const uint32_t bits = __atomic_load_n(&q->Waiting[word], __ATOMIC_SEQ_CST);
    if (bits != 0) {
      xcsPostWord(&q->Slots[word * 32 + static_cast<uint32_t>(__builtin_ctz(bits))].Post);
      return;
    }
  }
}

extern "C" void atmCancelCombinedCommits(int32_t rmid) noexcept {
  atmCombinedCommits *q = queue();
  if (q == nullptr || rmid == 0) return;
  for (uint32_t k = 0; k < q->SlotCount && k < atmCOMBINED_SLOTS; ++k) {
    atmCommitWaiter *w = &q->Slots[k];
    if (__atomic_load_n(&w->Rmid, __ATOMIC_ACQUIRE) == rmid) free_slot(q, w);
  }
}
