/*
 * The queue message store's entries: every call from outside the store (the
 * persistence interface, the catalogue, the transaction manager) comes in
 * through one of these. Each takes the caller's DapContext first and returns
 * a 32-bit code; the worse of two codes is the one with the stop code
 * 0x40406110, else the higher class, the first on a tie.
 *
 * An entry's function number n (component 4) names its trace and its
 * first-failure reports. The guarded entries run their work inside the
 * operation guard (operation_guard.h); the caller holds the queue's object
 * lock, and the store takes no lock of its own around a queue.
 *
 * aqmCloseQueue and aqmReplayLog are declared with the store's log records.
 */
#ifndef LQM_STORE_STORE_INTERFACE_H
#define LQM_STORE_STORE_INTERFACE_H

#include "kernel_interface.h"
#include "lqm/store/store_memory.h"

KJM_BEGIN_C

struct QHandle;

/* The length of the MessageHeader a put hands over, at least. */
#define aqmHEADER_LENGTH 540u
/* The file handle a create may hand over: an ObjectFileHandle and its quick-cell handle. */
#define aqmFILE_HANDLE_LENGTH 324u

/* ---- the store and its connections (0 to 3) ---- */
KJM_EXPORT ReturnCode aqmStartup(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmShutdown(DapContext *context, uint32_t unused) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmInitialise(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmTerminate(DapContext *context) KJM_NOEXCEPT;

/* ---- a queue's life (4 to 10, 13, 14, 24, 25, 35) ---- */
KJM_EXPORT ReturnCode aqmCreateQueue(DapContext *context, struct QHandle *qh, void *attributes,
                                     const void *fileHandle, uint32_t log) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmDoAccessQueue(DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmDestroyQueue(DapContext *context, struct QHandle *qh, uint32_t releaseControl) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmUpdateQAttrs(DapContext *context, struct QHandle *qh, const void *attributes) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmLoadQueue(DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmUnloadQueue(DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmPurgeQueue(DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmBrowseCreate(DapContext *context, struct QHandle *qh, HQC *cursor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmBrowseDestroy(DapContext *context, struct QHandle *qh, HQC cursor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmBrowseUnlock(DapContext *context, struct QHandle *qh, HQC cursor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmReleaseQueue(DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmInvalidateQDepth(DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;

/* ---- messages (11, 12) ---- */
/*
 * Puts one message on a local queue: the header buffer (at least 540 bytes;
 * what follows the header travels as the first data piece) and 1 to 4 data
 * pieces. 0; 0x10800801 (filed at the highest priority); 0x20807401;
 * 0x20807404; 0x20800805 (queue full); the in-memory put's codes.
 */
KJM_EXPORT ReturnCode aqmPutMessage(DapContext *context, struct QHandle *qh, uint32_t options,
                                    MessageHeader *header, uint32_t headerLength, uint32_t pieceCount,
                                    const void *const *pieces, const uint32_t *lengths,
                                    uint32_t reportLength) KJM_NOEXCEPT;
/* Gets, browses or locks one message; a null cursor handle means no cursor. */
KJM_EXPORT ReturnCode aqmGetMessage(DapContext *context, struct QHandle *qh, HQC cursor, uint32_t bufferLength,
                                    uint32_t options, uint32_t matchOptions, uint32_t getFlags,
                                    MessageHeader *header, void *buffer, uint32_t *dataLength, void **auxBuffer,
                                    uint32_t *auxLength) KJM_NOEXCEPT;

/* The live cursor of this queue that the handle names: 0, or 0x20807401. */
KJM_EXPORT ReturnCode aqsCheckBcid(StoreOpContext *op, struct QHandle *qh, HQC handle,
                                   BrowseCursor **cursor) KJM_NOEXCEPT;

KJM_END_C

#endif
