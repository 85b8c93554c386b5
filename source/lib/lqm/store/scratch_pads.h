/*
 * Scratch pads: an object (ObjectType 512) of fixed-size pads that programs
 * read and update. Each pad has two halves and a selector naming the current
 * one; an update writes the other half and then flips the selector, so a pad
 * is never half written on disk.
 *
 * Scratch-pad file (one per object in the "scratch" directory, little-endian):
 *   offset           size
 *        0              4  "AQQP"; first byte '?' while being created or destroyed
 *        4              4  version 1
 *        8              4  header length 2716 (header and first pad: what an access reads)
 *       12              4  coded character set identifier of the queue manager
 *       16              4  numeric encoding 546
 *       20              4  offset of the first pad, 664
 *       24              4  offset of the attribute record, 28
 *       28          <=636  the object's attribute record (56 pad length <= 1024, 60 pads)
 *   664 + 2052p         4  pad p's selector: 0 half 0 current, 1 half 1 current
 *   668 + 2052p      1024  pad p, half 0
 *  1692 + 2052p      1024  pad p, half 1
 * The file is 664 + 2052 x pads bytes long.
 *
 * Pad array (while loaded, the section's QueueBuffer block in the queue set),
 * one 2092-byte element per pad: flags (0x1 an uncommitted update, 0x2 the
 * selector owed to the file), the holding transaction's block handle, then the
 * pad's 2052 file bytes.
 *
 * Request block (the caller's storage): pad index, offset, length (i32 each),
 * a 20-byte result area ("LIBR", 38, three words of a holding transaction: its
 * first TranNum and its state, the listing record the in-doubt resolution takes;
 * all 0 without one), then the data.
 *
 * Locks: the caller holds the object's lock; every entry but the creation
 * (and the destruction of an object not accessed) runs in the operation guard.
 *
 * Crash: an update announces the selector rewrite (recoveryBits 0x200, the
 * old selector) and the in-memory switch (0x80000) before it writes: a
 * process that dies before opWord 1 has the old selector written back
 * (logged as a compensation when the object is logged), one that dies after
 * has the new half made current in memory by the in-memory completion.
 */
#ifndef LQM_STORE_SCRATCH_PADS_H
#define LQM_STORE_SCRATCH_PADS_H

#include "lqm/catalogue/object_files.h"
#include "lqm/store/store_memory.h"

KJM_BEGIN_C

#define aqqPAD_EYE "AQQP"
#define aqqPAD_VERSION 1u
#define aqqPAD_HEADER_LENGTH 2716u
#define aqqPAD_ENCODING 546u
#define aqqPAD_ATTRIBUTES_OFFSET 28u
#define aqqPAD_ATTRIBUTES_MAX 636u
#define aqqPAD_HALF_LENGTH 1024u

/* Options of query and update. */
#define aqqPAD_CURRENT 0x1u     /* return the current contents */
#define aqqPAD_UNCOMMITTED 0x2u /* also the uncommitted contents of a pad a unit of work holds */
#define aqqPAD_IN_UNIT 0x4u     /* update inside the caller's unit of work */
#define aqqPAD_MARK 0x8u        /* recorded in the update's log record and soft-log entry */

/* Pad element flags. */
#define aqqPAD_HELD 0x1u
#define aqqPAD_SELECTOR_OWED 0x2u

typedef struct ScratchPadFileHeader {
  char StrucId[4];
  uint32_t Version;
  uint32_t HeaderLength;
  uint32_t CodedCharSetId;
  uint32_t Encoding;
  uint32_t FirstPad;
  uint32_t AttributesOffset;
} ScratchPadFileHeader;

typedef struct ScratchPadElement {
  uint32_t Flags;
  HSHMEMB Holder;
  int32_t Selector;
  uint8_t Half[2][aqqPAD_HALF_LENGTH];
} ScratchPadElement;

typedef struct ScratchPadRequest {
  int32_t Pad;
  int32_t Offset;
  int32_t Length;
  char ResultEye[4];
  uint32_t ResultValue;
  uint32_t HolderWords[3];
  /* the data follows */
} ScratchPadRequest;

#define aqqPAD_REQUEST_LENGTH 32u
#define aqqPAD_RESULT_EYE "LIBR"
#define aqqPAD_RESULT_VALUE 38u

/* ---- entry points of the persistence interface (0x20807404 while the store is not started) ---- */

/* fileHandle: a prepared ObjectFileHandle and its cell (324 bytes), or null. */
KJM_EXPORT ReturnCode aqmCreateScratchPad(DapContext *context, struct QHandle *qh, const void *attributes,
                                          const ObjectFileHandle *fileHandle, uint32_t logFlag) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmDoAccessScratchPad(DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmDestroyScratchPad(DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;
/* *size in: the request's length; out: what was needed (0x208007D5 when it was more). */
KJM_EXPORT ReturnCode aqmQueryScratchPad(DapContext *context, struct QHandle *qh, uint32_t options, uint32_t *size,
                                         void *request) KJM_NOEXCEPT;
/* 0x208007D5 when size is below the length + 32; with 0x4: 0x20800818 without units of work,
   0x208007FA while another unit of work holds the pad. */
KJM_EXPORT ReturnCode aqmSetScratchPad(DapContext *context, struct QHandle *qh, uint32_t options, uint32_t size,
                                       void *request) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmLoadScratchPad(DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmUnloadScratchPad(DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;

/* ---- inner routines ---- */

/* A query under the guard: the request normalised, the size checked (0x208007D5 with the
   size needed), then the read. */
KJM_EXPORT ReturnCode aqhQueryScratchPad(StoreOpContext *op, struct QHandle *qh, uint32_t options, uint32_t *size,
                                         void *request) KJM_NOEXCEPT;
/* An update under the guard: the request normalised and checked, the unit of work joined
   (option 0x4), the write, and the in-memory completion. */
KJM_EXPORT ReturnCode aqhSetScratchPad(StoreOpContext *op, struct QHandle *qh, uint32_t options, uint32_t size,
                                       void *request) KJM_NOEXCEPT;
/* Fills a normalised request's result area and copies the current (0x1) and uncommitted
   (0x2) bytes after it. */
KJM_EXPORT ReturnCode aqqReadScratchPad(StoreOpContext *op, struct QHandle *qh, uint32_t options,
                                        void *request) KJM_NOEXCEPT;
/* Writes the half the selector does not name, logs it (a logged object), and writes the
   selector unless it is owed; *newSelector is the half made current. */
KJM_EXPORT ReturnCode aqqUpdateScratchPad(StoreOpContext *op, struct QHandle *qh, uint32_t options,
                                          const void *request, int32_t *newSelector) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode aqqCreateScratchPad(StoreOpContext *op, struct QHandle *qh, const void *attributes,
                                          uint32_t logFlag) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqqAccessScratchPad(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqqDestroyScratchPad(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
/*
 * The sync point's rollback of an update (word: pad x 16 + the selector the
 * update made current): the other selector is current again in memory and,
 * for a logged object, a compensation record says so.
 */
KJM_EXPORT ReturnCode aqqRollbackScratchPad(StoreOpContext *op, struct QHandle *qh, uint32_t word) KJM_NOEXCEPT;
/*
 * The sync point's prepare, commit or rollback (aqsSYNC_*) of a pad update
 * (word: its soft-log entry's pad x 16 + selector): an owed selector is
 * written at prepare and commit; commit and rollback then release the pad
 * through the in-memory completion. 0x20800893 when the pad is not held.
 */
KJM_EXPORT ReturnCode aqqPadSyncPointAction(StoreOpContext *op, struct QHandle *qh, uint32_t word,
                                            uint32_t action) KJM_NOEXCEPT;
/*
 * The in-memory completion of an update (recoveryBits 0x80000): the pad named
 * by QControl word 88 / 16 takes its low four bits as current half and word
 * 96 as its flags; the section's 0x40000 follows whether any pad is held.
 */
KJM_EXPORT void aqqCompletePadUpdate(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(ScratchPadFileHeader) == aqqPAD_ATTRIBUTES_OFFSET, "the pad file's header words");
static_assert(sizeof(ScratchPadElement) == aqsPAD_ELEMENT_SIZE && offsetof(ScratchPadElement, Holder) == 4 &&
                  offsetof(ScratchPadElement, Selector) == aqsPAD_DATA_IN_ELEMENT &&
                  offsetof(ScratchPadElement, Half) == aqsPAD_DATA_IN_ELEMENT + 4,
              "pad element layout");
static_assert(sizeof(ScratchPadRequest) == aqqPAD_REQUEST_LENGTH && offsetof(ScratchPadRequest, ResultEye) == 12,
              "pad request layout");
static_assert(aqsPAD_FILE_OFFSET + aqsPAD_FILE_BYTES == aqqPAD_HEADER_LENGTH, "an access reads the header and pad 0");
#endif

#endif
