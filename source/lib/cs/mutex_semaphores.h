/*
 * Mutex semaphores shared by the processes of a subpool, named by HMTX (the
 * handle of their SemaphoreControlBlock, semaphore_control_blocks.h). The
 * memory-set code gives blocks their mutexes and deletes them through these;
 * every layer above guards its shared tables with them.
 *
 * A mutex is not recursive, and only its holder may release it. When a
 * holder dies holding it, a later requester finds out and hands it on: the
 * next thread to obtain it gets 0x10806079 (xecL_W_SEM_OWNER_DIED) instead of
 * 0, holds it exactly as after a success, and must check or repair what it
 * guards before using it.
 */
#ifndef MUTEX_SEMAPHORES_H
#define MUTEX_SEMAPHORES_H

#include "shared_memory_handles.h"
#include "shared_subpools.h"

KJM_BEGIN_C
/* Kind selectors of xclCSCreateMutex: 0 to 2 the default kind (process-shared pthread
   objects where the platform has them, else a System V semaphore), 3 a spin lock. */
#define xclMUTEX_DEFAULT 0u
#define xclMUTEX_DEFAULT_1 1u
#define xclMUTEX_DEFAULT_2 2u
#define xclMUTEX_SPIN 3u

/*
 * Creates a mutex in the subpool; owned 1 creates it held by the caller; kind 0..3
 * (0x20806167 above). *phmtx is NULL_HMTX from the moment the kind is accepted and
 * receives the handle once the mutex is listed. 0, 0x20006037, 0x20806010 (the
 * subpool has no semaphores), 0x40406109, 0x40406110.
 */
KJM_EXPORT ReturnCode xclCSCreateMutex(SubpoolControlBlock *subpool, uint32_t owned, HMTX *phmtx,
                                       uint32_t kind) KJM_NOEXCEPT;
/*
 * Obtains the mutex for the calling thread; timeout in milliseconds, 0 do not wait, -1
 * without limit. 0, 0x10806079 (obtained; the previous holder died holding it),
 * 0x10806020, 0x20806010, 0x20006035 (no waiter block), 0x40406109 (also: the caller
 * holds it already), 0x40406110.
 */
KJM_EXPORT ReturnCode xcsRequestMutexSem(HMTX hmtx, int32_t timeout) KJM_NOEXCEPT;
/*
 * A process's line for one mutex: process-local memory (never shared), zero at
 * first, used for that one mutex only.
 */
typedef struct {
  uint32_t Word;
  uint32_t Generation;
} xcsMutexLine;
/*
 * xcsRequestMutexSem without limit, for a mutex that many threads of a process
 * take in turn for short holds: at most two threads of the process wait on the
 * mutex itself, watching it without sleeping, and take it the moment its holder
 * gives it up; the others sleep in the process's line until one of those two
 * has it. The mutex's own hand-over is to a sleeper, first come first served,
 * which costs a wake-up while nobody holds it; here the next holder is already
 * running. Options 0 or xcsLINE_AHEAD. beforeWait (or null) is called with
 * argument once when the mutex is not free, before the caller waits for it.
 * Codes as xcsRequestMutexSem.
 */
KJM_EXPORT ReturnCode xcsRequestMutexSemInLine(HMTX hmtx, xcsMutexLine *line, uint32_t options,
                                              void (*beforeWait)(void *), void *argument) KJM_NOEXCEPT;
/* Option of xcsRequestMutexSemInLine: watch the mutex at once, without a seat of the
   line, and have it first when it comes free while the seated watchers look too: for
   a taker that others wait behind (at most one at a time). */
#define xcsLINE_AHEAD 1u
/* Gives the mutex back: 0, 0x20806013 (the caller does not hold it), 0x20806010, 0x40406109. */
KJM_EXPORT ReturnCode xcsReleaseMutexSem(HMTX hmtx) KJM_NOEXCEPT;
/* Releases every mutex of the subpool the calling thread holds; options must be 0
   (0x20806080). */
KJM_EXPORT ReturnCode xcsRelinquishMutexSems(SubpoolHandle hsp, uint16_t options) KJM_NOEXCEPT;
/* *owned is 1 when the calling thread holds the mutex. */
KJM_EXPORT ReturnCode xcsQueryMutexSem(HMTX hmtx, uint32_t *owned) KJM_NOEXCEPT;
/* How many mutexes the calling thread holds (0 for none); safe in a signal handler. */
KJM_EXPORT uint32_t xcsMutexSemsHeldByThread(void) KJM_NOEXCEPT;
/* Deletes the mutex whatever its state; a handle no longer listed gives 0. */
KJM_EXPORT ReturnCode xclDeleteMutexMem(HMTX hmtx) KJM_NOEXCEPT;
/* The close under xclDeleteMutexMem (the handle already resolved). */
KJM_EXPORT ReturnCode xllCSCloseMutex(HMTX hmtx) KJM_NOEXCEPT;
KJM_END_C

#endif
