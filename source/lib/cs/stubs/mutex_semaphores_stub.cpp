// Stand-in for mutex semaphores: creation gives a handle that is not null
// (its set part is the subpool's own set) but names no cell, so nothing is
// made that could be held or left behind, and a translation of it fails; the
// others accept any handle.
#include "mutex_semaphores.h"
#include "subpool_control_block.h"

extern "C" ReturnCode xclCSCreateMutex(SubpoolControlBlock *subpool, uint32_t, HMTX *phmtx,
                                       uint32_t kind) noexcept {
  *phmtx = NULL_HMTX;
  if (subpool == nullptr || kind > 3) return xecSTOP;
  phmtx->Block = HSHMEMB{0xFFFFFFFFu, -1, subpool->Self.Set};
  return 0;
}
extern "C" ReturnCode xcsRequestMutexSem(HMTX, int32_t) noexcept { return 0; }
extern "C" ReturnCode xcsReleaseMutexSem(HMTX) noexcept { return 0; }
extern "C" ReturnCode xcsQueryMutexSem(HMTX, uint32_t *owned) noexcept {
  *owned = 0;
  return 0;
}
extern "C" ReturnCode xclDeleteMutexMem(HMTX) noexcept { return 0; }
