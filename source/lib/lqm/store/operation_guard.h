/*
 * The queue operation guard: every store operation either completes or is
 * undone by the next process that touches the queue.
 *
 * Three parts: the frame around each guarded store entry (aqsRunGuarded), which
 * catches a trap inside the store through the thread's recovery stack; the two
 * words of the queue's StoreQueueSection (opWord, recoveryBits) written before
 * and cleared after each multi-step change; and the recovery that reads those
 * words and completes or undoes the interrupted step (aqsRecoverQOp).
 *
 * recoveryBits and what completes them, in the order of checking:
 *   0x40 attribute rewrite, 0x200 link or selector rewrite  aqqRecoverQueue
 *   0x4  browse ring change                                 finish or undo the ring change
 *   0x80 0x100 0x20000 0x80000 in-memory put, get, compaction, sync point
 *                                                           the in-memory repair
 *   0x40000 forced log write with deferred links            flush the owed links
 *   0x20 queue load                                         with opWord 2, the depth snapshot back
 *   0x8  file purge                                         purge again
 *   0x10 file purge done                                    reset the in-memory queue
 *   0x1  heap build or release                              release the heap
 *   0x2  control build or release                           release the control
 *
 * Locks: the caller holds the queue's object lock, so one process at a time
 * runs an operation or a recovery on a queue. The recovery stack is per thread.
 */
#ifndef LQM_STORE_OPERATION_GUARD_H
#define LQM_STORE_OPERATION_GUARD_H

#include "recovery.h"
#include "lqm/store/store_memory.h"

KJM_BEGIN_C

/* Store entries nested on one thread: the ninth is refused. */
#define aqsMAX_NESTED_OPERATIONS 8

/* Function numbers of the guard frame's two failure points. */
#define aqsFRAME_START_FUNCTION 48
#define aqsFRAME_END_FUNCTION 49

/*
 * Starts an operation: refuses a damaged queue outside restart (0x20800835),
 * pushes frame on the thread's recovery stack (0x20800893 after a report when
 * it cannot: no thread block, or eight already), attaches the queue's memory,
 * derives the context's pointers and repairs an interrupted step. On failure
 * nothing stays pushed.
 */
KJM_EXPORT ReturnCode aqsDoStartQOp(StoreOpContext *op, struct QHandle *qh, xehRecoveryFrame *frame) KJM_NOEXCEPT;
/* Completes or undoes the step opWord and recoveryBits record. 0, 0x20800835 or a stop code. */
KJM_EXPORT ReturnCode aqsRecoverQOp(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
/* The attribute rewrite and the link or selector rewrite of recoveryBits 0x40 and 0x200. */
KJM_EXPORT ReturnCode aqqRecoverQueue(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqsAttachQueue(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
/* qh may be null; the context's derived pointers are cleared in every case. */
KJM_EXPORT ReturnCode aqsDetachQueue(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;

/* The queue whose own memory set the connection has attached, null for none. */
KJM_EXPORT struct QHandle *aqsAttachedQueue(DapContext *context) KJM_NOEXCEPT;

/*
 * Step 2 of a guarded entry: 0x20807404 after a report (function n, the probe)
 * when the store is not started or not initialised for the connection.
 */
KJM_EXPORT ReturnCode aqsCheckStarted(StoreOpContext *op, uint32_t n, uint32_t probe) KJM_NOEXCEPT;

typedef ReturnCode (*aqsGuardedBody)(StoreOpContext *op, struct QHandle *qh, void *argument);
/*
 * Runs body as the operation of the guarded entry n, after the started check
 * and the entry's own preconditions: recovery point, aqsDoStartQOp, the body,
 * and the epilogue (recovery of an unfinished step, the words cleared, the
 * point popped, the codes combined). A trap inside resumes here: report (4, 48),
 * detach, the queue marked damaged, 0x40406110.
 */
KJM_EXPORT ReturnCode aqsRunGuarded(StoreOpContext *op, struct QHandle *qh, uint32_t n, aqsGuardedBody body,
                                    void *argument) KJM_NOEXCEPT;

KJM_END_C

#endif
