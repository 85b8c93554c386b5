/*
 * The catalogue table: the shared hash table through which every process
 * finds an object's QHandle by QID or by name, and the catalogue lock.
 *
 * Buckets (one block of 47 x 52 bytes in the CatalogueSet; handle in the set's
 * control block, address in each process area). Bucket b = (QID hash >> 16) mod 47:
 *   offset size
 *        0    4  next counter the bucket's next QID gets (0xFFFFFFFF exhausted)
 *        4    4  link offset inside a table cell: 92
 *        8   44  HQC of the bucket's list head
 *
 * TableCell (184-byte cell of a quick-cell pool of the CatalogueSet, 94 per extent):
 *        0    4  "AOCS" (entry cells; heads have none)
 *        4    8  QID of the object
 *       12   44  the cell's own handle
 *       56   36  HSHMEMB of the object's QHandle
 *       92   92  CellLinks: kind 1 head, 2 linked entry, 0 unlinked; next; previous
 * A bucket's list is circular from its head; entries run in ascending order
 * of QID counter, unique within the bucket.
 *
 * List changes are made under the catalogue lock and described beforehand in
 * the session area's list-change record (LinkRecord; stage 2: an insertion
 * is to be undone, 1: a removal is to be undone). The record stays set after
 * the relink until the caller's whole catalogue change is complete
 * (aotCompleteChange); one left set by a process that died is rolled back by
 * the next catalogue lock, so the table shows the object as it was before
 * the interrupted change.
 *
 * Lock order: the catalogue lock (the CatalogueSet's mutex) first, then the
 * QHandle mutexes.
 */
#ifndef LQM_CATALOGUE_CATALOGUE_TABLE_H
#define LQM_CATALOGUE_CATALOGUE_TABLE_H

#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/qhandles.h"

KJM_BEGIN_C

#define aotCELL_EYE "AOCS"
#define aotCELL_SIZE 184u
#define aotCELLS_PER_EXTENT 94u
#define aotLINK_OFFSET 92u
#define aotCOUNTER_EXHAUSTED 0xFFFFFFFFu
#define aotNAMES_BLOCK_LENGTH kqaNAMES_BUFFER_LENGTH
#define aouNAMES_GROWTH 20u

typedef struct CatalogueBucket {
  uint32_t NextCounter;
  uint32_t LinkOffset;
  HQC Head;
} CatalogueBucket;

typedef struct TableCell {
  char StrucId[4];
  QID Qid;
  HQC Self;
  HSHMEMB QHandleBlock;
  CellLinks Links;
} TableCell;

/* The flag of aotLocateEntryByQid: the first word is a bucket number, not a hash. */
#define aotBY_BUCKET 1u

KJM_EXPORT ReturnCode aotCreateHashTable(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aotDeleteHashTable(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aotAllocateEntry(DapContext *context, QHandle **qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aotDeallocateEntry(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
/* Under the catalogue lock; 0x40406110 for a duplicate or exhausted counter. */
KJM_EXPORT ReturnCode aotAddEntry(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aotRemoveEntry(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
/* The caller's catalogue change is complete: its relink is no longer rolled back. */
KJM_EXPORT void aotCompleteChange(DapContext *context) KJM_NOEXCEPT;
/* 0, 0x10007472 (damaged, with the QHandle), 0x20800825, 0x40406110. */
KJM_EXPORT ReturnCode aotLocateEntryByQid(DapContext *context, uint32_t hashOrBucket, uint32_t counter, QHandle **qh,
                                          uint32_t flags) KJM_NOEXCEPT;
/* 0, 0x10007472, 0x20800825, 0x20807401 (type). */
KJM_EXPORT ReturnCode aotLocateEntryByName(DapContext *context, const char *name, uint32_t nameLength,
                                           uint32_t objectType, QHandle **qh) KJM_NOEXCEPT;
/* The next live object of the type whose name begins with the prefix; *qh null starts. 0x20800825 at the end. */
KJM_EXPORT ReturnCode aotLocateNextEntry(DapContext *context, const char *prefix, uint32_t prefixLength,
                                         uint32_t objectType, QHandle **qh) KJM_NOEXCEPT;
/* The first object of bucket b's list (also a damaged or not live one); 0x20800825 when the list is empty. */
KJM_EXPORT ReturnCode aotFirstEntryOfBucket(DapContext *context, uint32_t bucket, QHandle **qh) KJM_NOEXCEPT;
/*
 * Visits every live object of every bucket, in bucket and list order, after
 * reclaiming each deleted object nobody uses any more (other deleted ones are
 * skipped). A visit returns 0 to go on, anything else ends the walk with that
 * code; it may take its own object out of the table.
 */
typedef ReturnCode aotWalkVisit(DapContext *context, QHandle *qh, void *argument);
KJM_EXPORT ReturnCode aotWalkTable(DapContext *context, FunctionId fid, aotWalkVisit *visit,
                                   void *argument) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aotZeroTriggerers(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aotCountTriggerers(DapContext *context) KJM_NOEXCEPT;
/* names (may be null) receives up to *count 48-character names; *count becomes the number found. */
KJM_EXPORT ReturnCode aotScanForTriggerers(DapContext *context, const char *initQName, char *names,
                                           uint32_t *count) KJM_NOEXCEPT;
/* The namelist record's 12288-byte names block (its handle at record offset 152). */
KJM_EXPORT ReturnCode aotAllocateNames(DapContext *context, NamelistInQHandle *record) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aotDeallocateNames(DapContext *context, NamelistInQHandle *record) KJM_NOEXCEPT;

/* The bucket block of this process (null when the table is not reachable). */
KJM_EXPORT CatalogueBucket *aotBuckets(void) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode aouLockObjectCatalogue(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aouUnlockObjectCatalogue(DapContext *context) KJM_NOEXCEPT;
/* 0, 0x10007472, 0x20800817, 0x20800825, 0x20800836, 0x20800893, the stop codes. */
KJM_EXPORT ReturnCode aouLocateEntry(DapContext *context, const char *name, uint32_t nameLength, uint32_t objectType,
                                     QHandle **qh) KJM_NOEXCEPT;
/* Names of the objects matching generic (its last character a wild card); *names is private
   storage of component 3 to free, given only when *count is above 0. */
KJM_EXPORT ReturnCode aouLocateMultipleEntryNames(DapContext *context, const char *generic, uint32_t genericLength,
                                                  uint32_t objectType, char **names, uint32_t *count) KJM_NOEXCEPT;
/* The object's file name (below the data directory); the buffer must be longer than 128 bytes. */
KJM_EXPORT ReturnCode aouObtainRealName(DapContext *context, const char *name, uint32_t nameLength,
                                        uint32_t objectType, uint32_t qidHash, uint32_t qidCounter, char *buffer,
                                        uint32_t bufferLength) KJM_NOEXCEPT;

/* Marks the object damaged (once: message AKJ7472; a local queue's waiters are woken). */
KJM_EXPORT ReturnCode aocMarkDamagedObject(DapContext *context, QHandle *qh) KJM_NOEXCEPT;

/*
 * Of the neighbouring subsystems, called here and defined with them: the
 * repair of an interrupted catalogue update, the reclaim of a left-over object
 * (dynamic queues), the store's first access of
 * a queue, and the kernel's wake-up of the getters of a damaged queue.
 */
KJM_EXPORT ReturnCode aocReaper(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocDeleteZombie(DapContext *context, QHandle *qh, HQC *head, HQC *cursor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqmDoAccessQueue(DapContext *context, QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode kpiTickleOnDamage(DapContext *context, HSHMEMB qhandle) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(CatalogueBucket) == 52 && offsetof(CatalogueBucket, Head) == 8, "CatalogueBucket layout");
static_assert(sizeof(TableCell) == aotCELL_SIZE && offsetof(TableCell, Qid) == 4 && offsetof(TableCell, Self) == 12 &&
                  offsetof(TableCell, QHandleBlock) == 56 && offsetof(TableCell, Links) == aotLINK_OFFSET &&
                  offsetof(TableCell, Links.Next) == 96 && offsetof(TableCell, Links.Prev) == 140,
              "TableCell layout");
#endif

#endif
