/*
 * Unique tags: the 8-byte values {epoch, counter} inside message, correlation,
 * group and transaction identifiers.
 *
 * Records: a subpool's run (epoch, shared counter and the spin lock guarding
 * both, in its SubpoolControlBlock, shared by every process of the subpool);
 * the mini subpool's run (the same three fields in the ProcessControlBlock);
 * each thread's block (epoch, last counter handed out and the subpool it came
 * from, in its ThreadControlBlock).
 *
 * A reservation moves the subpool counter by 4096 and gives the thread the 256
 * values above the new base, 16 apart; the low four bits of every value are the
 * subpool number. A run ends when the counter reaches 0xFFFFF000; the next one
 * starts at the subpool number under a later epoch second than the last, even
 * when the clock has gone back, so a run never repeats a tag of an earlier one.
 * A subpool's first run takes the second of its start as epoch and starts in
 * the lower half of the run at the fraction of that second that has passed, so
 * a subpool made again within the same second (a queue manager restarted
 * after a crash) goes on above the tags of the one before.
 *
 * A thread's block is tied to the subpool it was reserved from: a thread that
 * alternates between two subpools of the same number takes a block of each in
 * turn rather than handing out one subpool's values for the other, where that
 * subpool's own counter would issue them again.
 *
 * The mini subpool shares nothing: its run belongs to the process, so its tags
 * are unique within the process only. Its number is 0, so each block holds one
 * tag and every mini tag takes the process's tag lock; the mini subpool serves
 * commands, never the put path of a queue manager.
 *
 * Locks: only the tag spin lock of the subpool (or the process's, for the mini
 * subpool), held for the few stores of one reservation; nothing is called under
 * it but the clock. The thread's own block needs no lock: 255 of every 256 tags
 * of a subpool numbered 1 to 15 touch no shared state.
 *
 * Crash: a holder that dies under the lock leaves the counter either before or
 * after its step, or a new run half-started. The epoch is stored before the
 * counter, so a half-started run has a counter at or above the end of a run, or
 * (for a first run) one without the subpool number in its low bits, and the
 * next holder, which takes the lock over, starts the run again.
 */
#include <time.h>

#include "connection_lists.h"
#include "control_blocks.h"
#include "dates.h"
#include "subpool_control_block.h"
#include "threads.h"
#include "trace.h"

namespace {

constexpr uint32_t kTagStep = 16;       // between two tags of one block
constexpr uint32_t kBlockSpan = 4096;   // one reservation: 256 steps
constexpr uint32_t kBlockMask = kBlockSpan - 1;
constexpr uint32_t kRunEnd = 0xFFFFF000u;
constexpr uint64_t kFirstRunSpan = 0x80000000u;  // where a first run may start: its lower half
constexpr uint32_t kNumberMask = 0xFu;
constexpr uint32_t kMiniNumber = 0;
constexpr int32_t kWaitForever = -1;

// The run a reservation draws from.
struct TagRun {
  uint32_t *Epoch;
  uint32_t *Counter;
  SpinLock *Lock;
  uint32_t Number;
};

bool same_subpool(const SubpoolHandle &a, const SubpoolHandle &b) {
  return a.Kind == b.Kind && a.Shmid == b.Shmid;
}

// The run of the subpool the handle names; false when it names none this
// process can reach (the null handle, a subpool it is not connected to).
bool run_of(SubpoolHandle subpool, TagRun *run) {
  if (subpool.Kind == xcsSUBPOOL_KIND_MINI) {
    *run = TagRun{&CSCtrl->MiniTagEpoch, &CSCtrl->MiniTagCounter, &CSCtrl->MiniTagLock, kMiniNumber};
    return true;
  }
  SubpoolControlBlock *block = nullptr;
  xihHANDLEtoSUBPOOLFn(subpool, &block);
  if (block == nullptr) return false;
  *run = TagRun{&block->TagEpoch, &block->TagCounter, &block->TagLock, block->Number & kNumberMask};
  return true;
}

// Moves the run on by one block, or starts a new run; the caller holds the lock.
ReturnCode advance_run(const TagRun &run) {
  const uint32_t epoch = *run.Epoch;
  const uint32_t counter = *run.Counter;
  if (epoch != 0 && counter < kRunEnd && (counter & kNumberMask) == run.Number) {
    __atomic_store_n(run.Counter, counter + kBlockSpan, __ATOMIC_RELAXED);
    return 0;
  }
  struct timespec now {};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return xecU_E_TIME_ERROR;
  uint32_t next = static_cast<uint32_t>(now.tv_sec);
  if (epoch != 0 && next <= epoch) next = epoch + 1;
  // The first run of a subpool starts as far into its run as the second has gone: a queue
  // manager started again within the second of its last start (after a crash) then goes on
  // above the tags its last run gave, instead of repeating them from the bottom (a transaction
  // identifier of the coordinator must never come twice).
  uint32_t start = run.Number;
  if (epoch == 0)
    start |= static_cast<uint32_t>(static_cast<uint64_t>(now.tv_nsec) * kFirstRunSpan / 1000000000u) & ~kBlockMask;
  __atomic_store_n(run.Epoch, next, __ATOMIC_RELAXED);
  // Release: the epoch is in memory before the counter restarts.
  __atomic_store_n(run.Counter, start, __ATOMIC_RELEASE);
  return 0;
}

// Reserves a block of the subpool's run for the thread: its epoch and the
// first counter value of the block. *reserved is set once the block is the
// thread's, which a failing release does not undo.
ReturnCode reserve_block(SubpoolHandle subpool, uint32_t *epoch, uint32_t *counter,
                         bool *reserved) {
  TagRun run;
  if (!run_of(subpool, &run)) return xecI_E_NO_SUCH_SUBPOOL;
  ReturnCode rc = xllSpinLockRequest(run.Lock, kWaitForever);
  if (rc != 0) return rc;
  rc = advance_run(run);
  if (rc == 0) {
    *epoch = *run.Epoch;
    *counter = *run.Counter + kTagStep;
    *reserved = true;
  }
  ReturnCode released = xllSpinLockRelease(run.Lock);
  return rc != 0 ? rc : released;
}

}  // namespace

extern "C" ReturnCode xcsGetUniqueTag(UniqueTag *tag, SubpoolHandle subpool) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGetUniqueTag);
  ReturnCode rc = 0;
  // A thread the registry cannot adopt still gets a tag: the first of a block
  // of its own, the rest of which is never used.
  uint32_t ownEpoch = 0, ownCounter = 0;
  uint32_t *epoch = &ownEpoch, *counter = &ownCounter;
  bool produced = false;

  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else {
    ThreadControlBlock *t = xihQueryThreadEntry();
    if (t != nullptr) {
      epoch = &t->TagEpoch;
      counter = &t->TagCounter;
    }
    if (t != nullptr && same_subpool(t->TagSubpool, subpool) && (*counter & kBlockMask) > kTagStep) {
      *counter += kTagStep;
      produced = true;
    } else {
      uint32_t e = 0, c = 0;
      rc = reserve_block(subpool, &e, &c, &produced);
      if (produced) {
        *epoch = e;
        *counter = c;
        if (t != nullptr) t->TagSubpool = subpool;
      }
    }
  }

  if (produced) {
    tag->Epoch = *epoch;
    tag->Counter = *counter;
    xtrPARMS(KJFN_xcsGetUniqueTag, 0, "T0-3:%lx T4-7:%lx", static_cast<unsigned long>(tag->Epoch),
             static_cast<unsigned long>(tag->Counter));
  }
  xtrCEI_EXIT(KJFN_xcsGetUniqueTag, rc);
  return rc;
}
