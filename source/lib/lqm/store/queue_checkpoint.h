/*
 * The store's housekeeping entries: a queue made complete on disk at a
 * checkpoint, a queue brought to its final form at the queue manager's stop,
 * the size of a queue's media image, and the soft-log image of a prepared
 * transaction whose old log records are to be let go.
 *
 * The queue entries run in the operation guard under the queue's object
 * lock, which the caller holds, and close the queue at the end (not after a
 * failed started check).
 */
#ifndef LQM_STORE_QUEUE_CHECKPOINT_H
#define LQM_STORE_QUEUE_CHECKPOINT_H

#include "lqm/log/alm_records.h"
#include "lqm/store/store_memory.h"

KJM_BEGIN_C

struct QHandle;

/* The bytes of a scratch-pad object's image: the header and 2052 bytes a pad. */
#define aqmPAD_IMAGE_BASE 664u
#define aqmPAD_IMAGE_BYTES 2052u
/* The image of any object but a local queue or a scratch pad: the queue file header. */
#define aqmHEADER_IMAGE_BYTES 956u

/*
 * Function 17: deferred links logged, the file forced, a pending unload run
 * (flag 0x80 set again while it stays pending). 0 or a failure.
 */
KJM_EXPORT ReturnCode aqmCheckPointQueue(DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;
/*
 * Function 16: a local queue's depth recounted, its deferred links written
 * and its file compacted (non-persistent messages discarded); a scratch pad's
 * deferred flips written; any other object's file cut to its used length;
 * then the control released, also after a failure when force is 1. 0;
 * 0x20800807 for an object that still has uncommitted work (its control kept
 * unless force is 1); or the first failure.
 */
KJM_EXPORT ReturnCode aqmShutdownQueue(DapContext *context, struct QHandle *qh, uint32_t force) KJM_NOEXCEPT;
/*
 * Function 21: the bytes of the file the object's media image must hold,
 * after compaction; a queue this call had to load is unloaded again.
 */
KJM_EXPORT ReturnCode aqmImageSize(DapContext *context, struct QHandle *qh, uint32_t *size) KJM_NOEXCEPT;
/*
 * Function 26: the transaction's soft log written into the log as soft-log
 * image records (266); *first the first image record's LSN (null when
 * nothing was logged), *last the connection's last LSN after them. 0,
 * 0x20807404, or the image writer's codes.
 */
KJM_EXPORT ReturnCode aqmSoftLogImage(DapContext *context, HSHMEMB tcb, LSN *first, LSN *last) KJM_NOEXCEPT;

/* ---- of the scratch pads, called here and defined with them ---- */
KJM_EXPORT ReturnCode aqmLoadScratchPad(DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmDoAccessScratchPad(DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;

/*
 * The soft-log image writer: every entry of the transaction's copy in force
 * copied into its other copy (empty, as large), the logged ones (state 0x8)
 * written as 266 records of up to 987 entries; *first the first record's LSN
 * (null when none was needed), *last the connection's last LSN after them.
 */
KJM_EXPORT ReturnCode aqhCreateSLImage(StoreOpContext *op, HSHMEMB tcb, LSN *first, LSN *last) KJM_NOEXCEPT;
/* Stamps entries first..last of the other copy with the image record just written; previous for the first. */
KJM_EXPORT ReturnCode aqhUpdateSLImage(StoreOpContext *op, HSHMEMB tcb, uint32_t firstEntry, uint32_t lastEntry,
                                       const LSN *previous) KJM_NOEXCEPT;

KJM_END_C

#endif
