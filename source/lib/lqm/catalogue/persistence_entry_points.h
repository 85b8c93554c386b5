/*
 * Entry points of the persistence interface beside those the kernel declares
 * in persistence_interface.h: the log write of the XA coordinator and the
 * redo dispatch of the log manager's restart and media recovery.
 */
#ifndef LQM_CATALOGUE_PERSISTENCE_ENTRY_POINTS_H
#define LQM_CATALOGUE_PERSISTENCE_ENTRY_POINTS_H

#include "kernel_interface.h"
#include "lqm/log/alm_records.h"
#include "persistence_interface.h"

KJM_BEGIN_C

/*
 * One log record of the coordinator (owner 0x600): the header gets the
 * transaction identifier built from xid (the session's null one without),
 * flags keep only 0x1 (forced) and 0x2 (counted), no space is reserved.
 * The log manager's code unchanged.
 */
KJM_EXPORT ReturnCode apiWriteLogRecord(DapContext *context, uint32_t owner, uint32_t type, const XID *xid,
                                        uint32_t flags, uint32_t pieces, const void *const *addresses,
                                        const uint32_t *lengths) KJM_NOEXCEPT;

/* Empties the locked queue: 0, 0x20800807 while uncommitted messages stay, 0x20800808. */
KJM_EXPORT ReturnCode apiPurgeQueue(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;

/*
 * The replaceable put and get: apiPutMessage and apiGetMessage call through
 * these words, which hold apiPutMessageFn and apiGetMessageFn unless a
 * program that loads the library puts its own entry point there.
 */
typedef ReturnCode apiPutMessageEntry(DapContext *context, HSHMEMB qhandle, uint32_t putFlags,
                                      struct MessageHeader *header, uint32_t headerLength, uint32_t areaCount,
                                      const void *const *areas, const uint32_t *lengths,
                                      int32_t reportLength) KJM_NOEXCEPT;
typedef ReturnCode apiGetMessageEntry(DapContext *context, HSHMEMB qhandle, HQC cursor, int32_t bufferLength,
                                      uint32_t getOptions, uint32_t matchOptions, int32_t temporaryUnit,
                                      struct MessageHeader *header, void *buffer, int32_t *dataLength,
                                      void **fullCopy, int32_t *fullLength) KJM_NOEXCEPT;
KJM_EXPORT extern apiPutMessageEntry *apiPutMessageAddr;
KJM_EXPORT extern apiGetMessageEntry *apiGetMessageAddr;
KJM_EXPORT apiPutMessageEntry apiPutMessageFn;
KJM_EXPORT apiGetMessageEntry apiGetMessageFn;

/*
 * Media images, with a linear log only (else 0x20007044) and never of a
 * temporary dynamic queue (0x20007087). The handle is null for the catalogue
 * and the authority object. Recording sizes the image by the object's kind;
 * rebuilding answers 0x10007082 for an object that is not damaged. The media
 * code's result is returned as it is.
 */
KJM_EXPORT ReturnCode apiRecordMediaImage(DapContext *context, HSHMEMB qhandle, uint32_t objectType) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiRebuildObject(DapContext *context, HSHMEMB qhandle, uint32_t objectType) KJM_NOEXCEPT;

/*
 * Replays one log record (its ALRH and data) by its owner: the store's on the
 * queue its QID names (0 when that queue was deleted later; a damaged queue
 * only during a media recovery), the catalogue's, the transaction manager's,
 * and the media records during a media recovery only. A queue found damaged is
 * marked and the result is 0; before the end of the redo pass a record of a
 * transaction becomes the transaction's replay and last LSN. Any other failure
 * is reported with the record and returned.
 */
KJM_EXPORT ReturnCode apiReplayLogRecord(DapContext *context, const ALRH *record) KJM_NOEXCEPT;

/*
 * A scratch pad's query and update (request block and options in
 * lqm/store/scratch_pads.h), on the object the caller holds locked; load and
 * unload of its pad array. 0x208007D5 comes back with the size needed.
 */
KJM_EXPORT ReturnCode apiQueryScratchPad(DapContext *context, HSHMEMB qhandle, uint32_t options, uint32_t *size,
                                         void *request) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiUpdateScratchPad(DapContext *context, HSHMEMB qhandle, uint32_t options, uint32_t size,
                                          void *request) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiLoadScratchPad(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiUnloadScratchPad(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;

KJM_END_C

#endif
