/*
 * The kernel anchor (kernel_anchor.h): the tuning words the kernel settles,
 * the anchor of this process, its mutex, and the copy of the queue list that
 * stop works from.
 *
 * The anchor mutex is requested without limit; one taken over from a holder
 * that died counts as taken, and every caller repairs the intent of the list
 * it is about to use before anything else, which is all a dead holder can
 * have left half done.
 */
#include "lqm/kernel/kernel_anchor.h"

#include "lqm/catalogue/persistence_areas.h"
#include "lqm/kernel/crash_safe_updates.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "trace.h"

namespace {

struct TuningRule {
  int word;
  int32_t unset;
  int32_t multiple;
  int32_t lowest;
  int32_t highest;
  int32_t scale; /* applied after the limits: the heartbeat is kept in milliseconds */
};

constexpr TuningRule kTuningRules[] = {
    {kqiTUNE_KERNEL_SET_SIZE, 262144, 65536, 131072, 1048576, 1},
    {kqiTUNE_MAX_QDEPTH_LIMIT, 640000, 1000, 640000, 2000000, 1},
    {kqiTUNE_GET_HEARTBEAT, 30, 5, 10, 600, 1000},
    {kqiTUNE_FAST_TRANSFER_BUFFER, 4096, 1, 0, 65536, 1},
};

constexpr uint32_t kStopArrayGrowth = 50;

}  // namespace

extern "C" void kqiSettleTuning(TuningParameters *tuning) noexcept {
  for (const TuningRule &r : kTuningRules) {
    uint32_t &word = tuning->Word[r.word];
    int64_t v = static_cast<int32_t>(word);
    if (word == zutTUNING_NOT_GIVEN) {
      v = r.unset;
    } else {
      v -= v % r.multiple;
      if (v < r.lowest) v = r.lowest;
      if (v > r.highest) v = r.highest;
    }
    word = static_cast<uint32_t>(v * r.scale);
  }
}

extern "C" KernelAnchor *kqiAnchor(void) noexcept {
  DapProcessData *process = aocProcessData();
  return process != nullptr ? static_cast<KernelAnchor *>(zutFromLocalAddress(process->KernelAnchor)) : nullptr;
}

extern "C" ReturnCode kqiLockAnchor(FunctionId fid, uint32_t probe, KernelAnchor *anchor) noexcept {
  ReturnCode rc = aocRequestMutex(anchor->Mutex);
  if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
  return kqiExpect(fid, probe, rc);
}

extern "C" ReturnCode kqiUnlockAnchor(FunctionId fid, uint32_t probe, KernelAnchor *anchor) noexcept {
  return kqiExpect(fid, probe, xcsReleaseMutexSem(anchor->Mutex));
}

extern "C" ReturnCode kqiSetupStop(KernelAnchor *anchor, HSHMEMB **array, uint32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_kqiSetupStop);
  *array = nullptr;
  *count = 0;
  HSHMEMB *entries = nullptr;
  uint32_t used = 0, capacity = 0;
  ReturnCode rc = kqiLockAnchor(KJFN_kqiSetupStop, 1, anchor);
  if (rc == 0) {
    rc = kqiListRepair(KJFN_kqiSetupStop, &anchor->Queues);
    if (rc == 0) {
      const ReturnCode walked = kqiListWalk(KJFN_kqiSetupStop, &anchor->Queues, [&](HQC, void *cell) {
        if (used == capacity) {
          void *grown = entries;
          const uint32_t bytes = (capacity + kStopArrayGrowth) * static_cast<uint32_t>(sizeof(HSHMEMB));
          ReturnCode grow = entries == nullptr ? xcsGetMem(kqiCOMPONENT, KJFN_kqiSetupStop, bytes, 0, &grown)
                                               : xcsReallocMem(kqiCOMPONENT, KJFN_kqiSetupStop, bytes, 0, &grown);
          if (grow != 0) {
            rc = kqiStorageResult(KJFN_kqiSetupStop, 2, grow);
            return false;
          }
          entries = static_cast<HSHMEMB *>(grown);
          capacity += kStopArrayGrowth;
        }
        entries[used++] = static_cast<QueueListEntry *>(cell)->Queue;
        return true;
      });
      if (rc == 0) rc = walked;
    }
    rc = kqiCombineCodes(rc, kqiUnlockAnchor(KJFN_kqiSetupStop, 3, anchor));
  }
  if (rc != 0 && entries != nullptr) {
    xcsFreeMem(kqiCOMPONENT, entries);
    entries = nullptr;
    used = 0;
  }
  *array = entries;
  *count = used;
  xtrFNC_EXIT(KJFN_kqiSetupStop, rc);
  return rc;
}
