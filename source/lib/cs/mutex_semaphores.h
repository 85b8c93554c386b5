/*
 * Mutex semaphores shared by the processes of a subpool, named by HMTX. The
 * memory-set code gives blocks their mutexes and deletes them through these.
 */
#ifndef MUTEX_SEMAPHORES_H
#define MUTEX_SEMAPHORES_H

#include "shared_memory_handles.h"
#include "shared_subpools.h"

KJM_BEGIN_C
/* Creates a mutex in the subpool; owned 1 creates it held by the caller; kind 0..3. */
KJM_EXPORT ReturnCode xclCSCreateMutex(SubpoolControlBlock *subpool, uint32_t owned, HMTX *phmtx,
                                       uint32_t kind) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsRequestMutexSem(HMTX hmtx, int32_t timeout) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsReleaseMutexSem(HMTX hmtx) KJM_NOEXCEPT;
/* *owned is 1 when the calling thread holds the mutex. */
KJM_EXPORT ReturnCode xcsQueryMutexSem(HMTX hmtx, uint32_t *owned) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xclDeleteMutexMem(HMTX hmtx) KJM_NOEXCEPT;
KJM_END_C

#endif
