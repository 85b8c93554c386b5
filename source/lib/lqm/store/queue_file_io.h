/*
 * Queue file input and output: every byte the store reads or writes goes
 * through these routines, which hide whether the bytes lie in the queue file
 * or in the queue's QueueBuffer, open the file through the connection's
 * file-control cache, grow it in steps of 16384 bytes, force it on request and
 * map the file layer's failures onto the store's codes.
 *
 * Flags: aqpFILE (1) the queue file; aqpBUFFER (2) the QueueBuffer (offsets
 * inside the buffer block); aqpFORCE (4) force the file after the write.
 *
 * Results of the data routines: 0, 0x20800808 (writes), 0x20800817,
 * 0x20800836, 0x20800893, the stop codes; 0x20800835 when the file is
 * unusable (missing, unreadable, past its end on a read), reported unless the
 * connection is in restart mode.
 */
#ifndef LQM_STORE_QUEUE_FILE_IO_H
#define LQM_STORE_QUEUE_FILE_IO_H

#include "lqm/store/store_memory.h"

KJM_BEGIN_C

#define aqpFILE 0x1u
#define aqpBUFFER 0x2u
#define aqpFORCE 0x4u
#define aqpGROWTH_STEP 16384u

KJM_EXPORT ReturnCode aqpReadData(StoreOpContext *op, struct QHandle *qh, uint32_t flags, void *buffer,
                                  uint32_t offset, uint32_t length) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqpWriteData(StoreOpContext *op, struct QHandle *qh, uint32_t flags, const void *buffer,
                                   uint32_t offset, uint32_t length) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqpWriteDataBuffers(StoreOpContext *op, struct QHandle *qh, uint32_t flags, uint32_t offset,
                                          uint32_t count, const void *const *buffers,
                                          const uint32_t *lengths) KJM_NOEXCEPT;
/* Everything placed in the log so far on disk, before a queue-file write that relies on it; 0 without a log. */
KJM_EXPORT ReturnCode aqpForceLogFirst(StoreOpContext *op) KJM_NOEXCEPT;
/* Sets the file's length when newLength is not 0, then forces the file. */
KJM_EXPORT ReturnCode aqpCheckPointQ(StoreOpContext *op, struct QHandle *qh, uint32_t newLength) KJM_NOEXCEPT;
/* Builds the section's file handle when needed and opens the file into the connection's cache. */
KJM_EXPORT ReturnCode aqpDoOpen(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
/* Closes the queue file in this connection's cache when its handle is built. */
KJM_EXPORT ReturnCode aqpClose(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;

KJM_END_C

#endif
