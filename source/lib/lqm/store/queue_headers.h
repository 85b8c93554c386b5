/*
 * The queue file header (queue_file_layouts.h): creating it, reading,
 * migrating and validating it, destroying it, and the file-level rewrites of
 * its attribute area, its depth word and its chain heads (attribute update,
 * depth reset, purge).
 *
 * Every routine takes the StoreOpContext and the queue's QHandle first and
 * runs under the queue's object lock. A header fault is 0x20800835, which the
 * caller turns into marking the queue damaged; nothing is repaired in place
 * apart from the migrations of older layouts, which are logged before the
 * new header is written so that redo reproduces them.
 */
#ifndef LQM_STORE_QUEUE_HEADERS_H
#define LQM_STORE_QUEUE_HEADERS_H

#include "lqm/store/queue_file_layouts.h"

KJM_BEGIN_C

struct QHandle;

/* Sub-codes of aqqValidateQHeader's reports (the probe of function 122). */
#define aqqV_HEAD_RANGE 1u
#define aqqV_RECORD_KIND 2u
#define aqqV_QUEUE_TYPE 3u
#define aqqV_HARDEN_WORD 4u
#define aqqV_DELIVERY_SEQUENCE 5u
#define aqqV_DEFINITION_TYPE 6u
#define aqqV_MAX_DEPTH 7u
#define aqqV_MAX_LENGTH 8u
#define aqqV_STORAGE_VERSION 12u
#define aqqV_CACHE_SIZE 13u
#define aqqV_SHARED_SET 14u
#define aqqV_GRANULARITY 15u
#define aqqV_HEAD_WORDS 16u

/* Probes of aqqAccessQHeader's reports (function 135): the failing step. */
#define aqqP_EYE_OR_VERSION 0u
#define aqqP_V1_LENGTH 1u
#define aqqP_READ_HEADER 2u
#define aqqP_VALIDATE 3u
#define aqqP_LOG_MIGRATION 4u
#define aqqP_WRITE_MIGRATED 5u
#define aqqP_LENGTH 7u
#define aqqP_READ_PREFIX 8u

/*
 * Writes a new header and the attribute record and forces the file; logs the
 * creation (264) when the queue is logged and log is set. The caller's record
 * gets its creation and alteration stamps (and the word at 140 set to 1 when
 * 0). 0, 0x20800893 (no date), the file and log codes.
 */
KJM_EXPORT ReturnCode aqqCreateQueue(StoreOpContext *op, struct QHandle *qh, void *attributes,
                                     uint32_t log) KJM_NOEXCEPT;
/* Reads, migrates and validates the header; fills the QHandle's record and the QControl. */
KJM_EXPORT ReturnCode aqqAccessQueue(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
/* Reads the header into header (956 bytes), migrating an older layout (logged, 267). */
KJM_EXPORT ReturnCode aqqAccessQHeader(StoreOpContext *op, struct QHandle *qh, QHeader *header) KJM_NOEXCEPT;
/* Checks a version 3 header: 0 or 0x20800835 after a report with the sub-code. */
KJM_EXPORT ReturnCode aqqValidateQHeader(StoreOpContext *op, struct QHandle *qh, QHeader *header) KJM_NOEXCEPT;
/* Voids the eye-catcher and truncates the file to the header (not for a damaged queue). */
KJM_EXPORT ReturnCode aqqDestroyQueue(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
/* Records the new attributes in the QControl and rewrites them (aqqSetQAttrs). */
KJM_EXPORT ReturnCode aqqUpdateQAttrs(StoreOpContext *op, struct QHandle *qh, const void *attributes) KJM_NOEXCEPT;
/* Writes the attribute record at 116 without forcing. */
KJM_EXPORT ReturnCode aqqInitQAttrs(StoreOpContext *op, struct QHandle *qh, const void *attributes) KJM_NOEXCEPT;
/* Writes the current-depth word (480), logging it (261) first when the queue is logged after restart. */
KJM_EXPORT ReturnCode aqqResetQDepth(StoreOpContext *op, struct QHandle *qh, int32_t depth) KJM_NOEXCEPT;
/* Empties the chain heads (logged, 262), voids the depth word and truncates the file. */
KJM_EXPORT ReturnCode aqqPurgeQueue(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;

/* The coded character set of the queue manager's attribute record; 0 while it is not loaded. */
KJM_EXPORT uint32_t aqqQMgrCodedCharSetId(void) KJM_NOEXCEPT;

/*
 * Of the neighbouring layers, called here and defined with them: the depth
 * recount of a loaded queue (mode 0 the live counters, 1 the file's word) and
 * the media image of an object.
 */
KJM_EXPORT ReturnCode aqhReCalculateDepth(StoreOpContext *op, struct QHandle *qh, uint32_t mode) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aomRecordMediaImage(DapContext *context, struct QHandle *qh, uint32_t objectType,
                                          uint32_t imageSize) KJM_NOEXCEPT;

KJM_END_C

#endif
