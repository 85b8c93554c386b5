// Stand-in for mutex semaphores: none can be created; the others accept any handle.
#include "mutex_semaphores.h"

extern "C" ReturnCode xclCSCreateMutex(SubpoolControlBlock *, uint32_t, HMTX *phmtx,
                                       uint32_t) noexcept {
  *phmtx = NULL_HMTX;
  return xecSTOP;
}
extern "C" ReturnCode xcsRequestMutexSem(HMTX, int32_t) noexcept { return 0; }
extern "C" ReturnCode xcsReleaseMutexSem(HMTX) noexcept { return 0; }
extern "C" ReturnCode xcsQueryMutexSem(HMTX, uint32_t *owned) noexcept {
  *owned = 0;
  return 0;
}
extern "C" ReturnCode xclDeleteMutexMem(HMTX) noexcept { return 0; }
