/*
 * The object catalogue file "qmanager/QKJMOBJCAT": the persistent list of a
 * queue manager's objects, one 128-byte entry per object, read whole into the
 * catalogue table at start and changed entry by entry afterwards; and the
 * assignment of new object identifiers. The log dump tool reads this format,
 * so it is fixed. All integers are little-endian u32.
 *
 * The file is cut into 64 KB areas; area n holds segment n.
 *
 * ObjCatHeader, at offset 0 (200 bytes):
 *   offset size
 *        0    4  "AOIX"
 *        4    4  version, 1
 *        8    4  segment count: segments 0 .. count - 1 exist
 *       12  188  47 counters, one per QID bucket: above every counter ever
 *                catalogued in that bucket
 *
 * ObjCatSegmentMap of segment n, at n * 0x10000 + 512 (512 bytes):
 *        0    4  segment number n
 *        4  508  one status byte per slot: 0 free, "I" in use
 *
 * ObjCatEntry of slot j of segment n, at n * 0x10000 + 1024 + j * 128; its
 * entry index is n * 508 + j. Slots 504 to 507 run into the first 512 bytes
 * of the next area, which nothing else uses (128 bytes):
 *        0    1  type letter: Q queue, P process, M queue manager, S scratch
 *                pad, N namelist
 *        1   48  object name as in the QHandle (zero for the queue manager)
 *       49    3  0
 *       52    4  entry index
 *       56    8  QID
 *       64   60  file name below the data directory, NUL-terminated
 *      124    1  queue kind letter (Q only): L local, T temporary dynamic,
 *                R remote, A alias, M model
 *      125    3  0
 *
 * Locks: every operation runs under the catalogue lock held by the caller;
 * the file has one writer at a time. The file is opened per operation and
 * closed by those that complete a change (add, remove, create, load).
 *
 * Durability: every header, map and entry write is forced at once, whether
 * the log runs or not: the catalogue is not rebuilt from the log after a
 * power cut unless its records are still there, and these writes are rare.
 * An entry is written before its slot is marked used and a slot is freed
 * before anything reuses it, so a crash between the two leaves at worst a
 * written entry in a free slot, which the load ignores.
 */
#ifndef LQM_CATALOGUE_CATALOGUE_FILE_H
#define LQM_CATALOGUE_CATALOGUE_FILE_H

#include "kernel_interface.h"
#include "lqm/catalogue/catalogue_table.h"

KJM_BEGIN_C

#define aoiHEADER_EYE "AOIX"
#define aoiVERSION 1u
#define aoiAREA_SIZE 0x10000u
#define aoiMAP_OFFSET 512u
#define aoiENTRY_OFFSET 1024u
#define aoiSLOTS 508u
#define aoiENTRY_LENGTH 128u
#define aoiENTRY_FILE_LENGTH 60u
#define aoiSLOT_USED 'I'
#define aoiCATALOGUE_DIRECTORY "qmanager"
#define aoiCATALOGUE_FILE "QKJMOBJCAT"
#define aoiCATALOGUE_HASH 0u
#define aoiAUTH_ADMIN_HASH 1u
#define aoiFIXED_COUNTER 0xFFFFFFFFu

typedef struct ObjCatHeader {
  char StrucId[4];
  uint32_t Version;
  uint32_t SegmentCount;
  uint32_t Counters[aotBUCKETS];
} ObjCatHeader;

typedef struct ObjCatSegmentMap {
  uint32_t Segment;
  uint8_t Status[aoiSLOTS];
} ObjCatSegmentMap;

typedef struct ObjCatEntry {
  char Type;
  char Name[kqaNAME_LENGTH];
  uint8_t Zero[3];
  uint32_t Index;
  QID Qid;
  char FileName[aoiENTRY_FILE_LENGTH];
  char Kind;
  uint8_t Zero2[3];
} ObjCatEntry;

/* The byte offsets of segment n's map and of entry e. */
static inline uint32_t aoiMapOffset(uint32_t segment) { return segment * aoiAREA_SIZE + aoiMAP_OFFSET; }
static inline uint32_t aoiEntryOffset(uint32_t index) {
  return (index / aoiSLOTS) * aoiAREA_SIZE + aoiENTRY_OFFSET + (index % aoiSLOTS) * aoiENTRY_LENGTH;
}

/* The catalogue's own file handle, kept in the session area. */
KJM_EXPORT ObjectFileHandle *aoiCatalogueHandle(void) KJM_NOEXCEPT;
KJM_EXPORT void aoiBuildCatalogueHandle(void) KJM_NOEXCEPT;

/* creator: the 12-character user and 40 bytes of security identity. */
KJM_EXPORT ReturnCode aoiCreateIndex(DapContext *context, const UserContext *creator) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aoiDeleteIndex(DapContext *context) KJM_NOEXCEPT;
/* Every used entry into the (empty) catalogue table; 0x20807426 when there is no catalogue. */
KJM_EXPORT ReturnCode aoiLoadIndex(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aoiAddEntry(DapContext *context, const QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aoiRemoveEntry(DapContext *context, const QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aoiQHandleToEntry(DapContext *context, const QHandle *qh, ObjCatEntry *entry) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aoiEntryToQHandle(DapContext *context, const ObjCatEntry *entry, QHandle *qh) KJM_NOEXCEPT;
/* *cursor 1 starts the walk; 0x10807058 at the end. */
KJM_EXPORT ReturnCode aoiGetNextEntry(DapContext *context, uint32_t *cursor, ObjCatEntry *entry) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aoiEnsureEntry(DapContext *context, const ObjCatEntry *entry) KJM_NOEXCEPT;
/* The first free slot's index (the slot is not marked). */
KJM_EXPORT ReturnCode aoiAllocEntry(DapContext *context, uint32_t *index) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aoiCreateSegment(DapContext *context, uint32_t segment) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aoiWriteSegment(DapContext *context, const ObjCatSegmentMap *map) KJM_NOEXCEPT;
/* 0x20807401 without a report for a segment at or past the count. */
KJM_EXPORT ReturnCode aoiLoadSegment(DapContext *context, uint32_t segment, ObjCatSegmentMap *map) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aoiWriteHeader(DapContext *context, const ObjCatHeader *header) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aoiLoadHeader(DapContext *context, ObjCatHeader *header) KJM_NOEXCEPT;

/* A new identifier of the hash's bucket, under the catalogue lock; 0x20807423 when exhausted. */
KJM_EXPORT ReturnCode aouAssignQid(DapContext *context, uint32_t hash, QID *qid) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(ObjCatHeader) == 200 && offsetof(ObjCatHeader, SegmentCount) == 8 &&
                  offsetof(ObjCatHeader, Counters) == 12,
              "ObjCatHeader layout");
static_assert(sizeof(ObjCatSegmentMap) == 512 && offsetof(ObjCatSegmentMap, Status) == 4, "ObjCatSegmentMap layout");
static_assert(sizeof(ObjCatEntry) == aoiENTRY_LENGTH && offsetof(ObjCatEntry, Name) == 1 &&
                  offsetof(ObjCatEntry, Index) == 52 && offsetof(ObjCatEntry, Qid) == 56 &&
                  offsetof(ObjCatEntry, FileName) == 64 && offsetof(ObjCatEntry, Kind) == 124,
              "ObjCatEntry layout");
static_assert(sizeof(ObjectFileHandle) == 324, "the catalogue handle fills the session's index control");
#endif

#endif
