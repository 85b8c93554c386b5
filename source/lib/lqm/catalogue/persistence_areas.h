/*
 * The persistence layer's contexts: its section of the session anchor
 * (DapSessionData), of each process anchor (DapProcessData), the thread
 * anchor of each connection (DapThreadAnchor) and its words of the caller's
 * DapContext; the state bits of the layer (DapState); and the set-level part
 * of starting the layer and of attaching and detaching a connection.
 *
 * DapSessionData overlays the session anchor's DapSessionArea (2048 bytes
 * from anchor byte 4). Offsets are the session anchor's:
 *   offset size
 *        8    4  "ASAB"
 *       12    4  DapState (aocSTATE_*)
 *       16   28  CatalogueSet: QHandles, the catalogue table, the catalogue
 *                index; 76-byte control block and the catalogue mutex
 *       44   28  QueueSet: thread anchors, the store's heaps, the file layer's
 *                global block; no control block, no mutex
 *       72   28  TransactionSet: transaction table and soft logs; 4-byte
 *                control block and the media mutex
 *      100  129  QueueLocation (data directory)
 *      229  131  ProcessLocation (process-definition files)
 *      360  140  the catalogue table's list-change record (LinkRecord)
 *      500    4  CatalogueUpdateInProgress
 *      504   36  QHandle of the object being updated
 *      540   36  QHandle of the queue-manager object
 *      576  324  catalogue index control
 *      900   36  the store's GlobalHeap      936 36  the file layer's global block
 *      972   36  the log manager's block    1008 648 the transaction manager's data
 *     1656    8  NullLSN (the null LSN, all zero)
 *     1664  148  NullXTranid                1812  8  NULL_QID
 *     1820    8  the store's next QSEQN (high word first; zero at store start)
 *     1828    4  time of the last catalogue load
 *     1836    8  the catalogue's media LSN  1844  8  the authority object's media LSN
 *     1852   44  CatalogueSpaceHdl
 *     1896   36  the log manager's LogStanzaValues block (log_stanzas.h): made
 *                by the create command or the first stanza read, before the
 *                layer starts, so no start or stop clears it
 *     1932    4  LogFileBytes: pages per log file x 4096 of the running log
 *     1936   36  the combined commits' queue block (combined_commits.h), made
 *                by the transaction manager's start and freed by its stop
 *
 * DapProcessData overlays the process anchor's DapProcessArea (512 bytes from
 * anchor byte 16; the anchor keeps its status-section address as two words,
 * so the area starts 4 bytes later than on a 32-bit layout):
 *        0    4  "APAB"
 *        4   44  the catalogue mutex (CatalogueSet's): catalogue and commit lock
 *       48   44  the media mutex (TransactionSet's)
 *       92    8  this process's address of the 47 catalogue buckets
 *      100    8  this process's address of the CatalogueSet control block;
 *                null: persistence is not attached in this process
 *      108    4  AttachCount
 *      112    8  the kernel's anchor (the kernel's)
 * The addresses are valid only in the process whose anchor holds them.
 *
 * DapThreadAnchor ("ATAB", 16932 bytes, one per connection, a block of the
 * QueueSet):
 *        0    4  "ATAB"        4 4  LockFlags (aocLOCK_*)   8 4  ObjectLockCount
 *       12    4  ReplayFlags  16 116 StoreThreadArea      132 8  log manager words
 *      140 16004 FileLayerArea                          16144 788 transaction manager's area
 *
 * CatalogueSetControl (the CatalogueSet's 76-byte control block):
 *        0    4  0
 *        4   36  HSHMEMB of the bucket block
 *       40   36  HQCB of the table-cell pool
 *
 * Locks: the catalogue mutex serialises AttachCount and the process area's
 * rebuild; nothing else here locks. A process that dies attached leaves its
 * AttachCount and connections behind; its process anchor dies with it.
 */
#ifndef LQM_CATALOGUE_PERSISTENCE_AREAS_H
#define LQM_CATALOGUE_PERSISTENCE_AREAS_H

#include "lqm/catalogue/cell_links.h"
#include "lqm/catalogue/object_files.h"
#include "lqm/catalogue/object_identifiers.h"
#include "lqm/store/store_memory.h"
#include "session_anchor.h"

KJM_BEGIN_C

#define aocSESSION_EYE "ASAB"
#define aocPROCESS_EYE "APAB"
#define aocTHREAD_ANCHOR_EYE "ATAB"
#define aocQUEUE_LOCATION_LENGTH 129
#define aocPROCESS_LOCATION_LENGTH 131

/* DapState */
#define aocSTATE_LOG_UP 0x1u
#define aocSTATE_REDO_DONE 0x2u
#define aocSTATE_TRANSACTIONS_UP 0x4u
#define aocSTATE_CATALOGUE_LOADED 0x8u
#define aocSTATE_LINEAR_LOG 0x10u
#define aocSTATE_CREATING 0x20u
#define aocSTATE_DELETING 0x40u
#define aocSTATE_STARTING 0x80u
#define aocSTATE_STOPPING 0x100u
#define aocSTATE_RECOVERY_PASSES_DONE 0x200u

/* LockFlags of a thread anchor */
#define aocLOCK_OBJECT 0x1u
#define aocLOCK_CATALOGUE 0x2u
#define aocLOCK_COMMIT 0x4u
#define aocLOCK_TRANSACTION_TABLE 0x8u

typedef struct DapSessionData {
  uint8_t Spare[4];
  char StrucId[4];
  uint32_t State;
  HSHMEMS CatalogueSet;
  HSHMEMS QueueSet;
  HSHMEMS TransactionSet;
  char QueueLocation[aocQUEUE_LOCATION_LENGTH];
  char ProcessLocation[aocPROCESS_LOCATION_LENGTH];
  LinkRecord ChainUpdate;
  uint32_t CatalogueUpdateInProgress;
  HSHMEMB UpdateObject;
  HSHMEMB QMgrObject;
  uint8_t CatalogueIndexControl[324];
  HSHMEMB GlobalHeap;
  HSHMEMB FileLayerGlobal;
  HSHMEMB LogManagerControl;
  uint8_t TransactionData[648];
  LSN NullLSN;
  uint8_t NullXTranid[148];
  QID NullQid;
  uint32_t NextQSeqn[2]; /* the store's next queue sequence number, high word first */
  uint32_t CatalogueLoadTime;
  uint8_t Reserved2[4];
  LSN CatalogueMediaLSN; /* media images (media_images.h) */
  LSN AuthorityMediaLSN;
  HQC CatalogueSpaceHdl;
  HSHMEMB LogStanzaValues;
  uint32_t LogFileBytes;
  HSHMEMB CombinedCommits;
  uint8_t Reserved3[80];
} DapSessionData;

typedef struct DapProcessData {
  char StrucId[4];
  HMTX CatalogueMutex;
  HMTX MediaMutex;
  zutLocalAddress HashBuckets;
  zutLocalAddress CatalogueSetControl;
  uint32_t AttachCount;
  zutLocalAddress KernelAnchor;
  uint8_t Reserved[392];
} DapProcessData;

typedef struct DapThreadAnchor {
  char StrucId[4];
  uint32_t LockFlags;
  uint32_t ObjectLockCount;
  uint32_t ReplayFlags;
  StoreThreadArea Store;
  uint8_t LogManager[8];
  FileLayerArea Files;
  uint8_t Transactions[788];
} DapThreadAnchor;

typedef struct CatalogueSetControl {
  uint32_t Reserved;
  HSHMEMB Buckets;
  HQCB CellPool;
} CatalogueSetControl;

/*
 * The persistence layer's words of the caller's DapContext (its 160 bytes
 * from byte 104): addresses of this process, so they live with the caller.
 */
typedef struct DapContextFields {
  struct QHandle *AttachedQueue; /* the queue whose own memory set this connection attached */
  /* The directory of a queue's files while the kernel checks authority on it (model,
     transmission or dynamic queue), for the authorization service; empty otherwise. */
  char AuthorityPath[129];
  uint8_t Reserved[23];
} DapContextFields;

#define aocTHREAD_ANCHOR_LENGTH 16932u
#define aocCATALOGUE_CONTROL_LENGTH 76u
#define aocTRANSACTION_CONTROL_LENGTH 4u

/* Set sizes of the three persistence sets: words of the TuningParameters. */
#define aocTUNE_CATALOGUE_SET_SIZE 1
#define aocTUNE_QUEUE_SET_SIZE 2
#define aocTUNE_TRANSACTION_SET_SIZE 3

/* The persistence sections of this process's queue manager; null without one. */
KJM_EXPORT DapSessionData *aocSessionData(void) KJM_NOEXCEPT;
KJM_EXPORT DapProcessData *aocProcessData(void) KJM_NOEXCEPT;
/* The connection's thread anchor, null when the context has none. */
KJM_EXPORT DapThreadAnchor *aocThreadAnchor(const DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT DapContextFields *aocContextFields(DapContext *context) KJM_NOEXCEPT;

/* Settles the three set sizes in the tuning words: defaults, rounding to 64 KB, limits. */
KJM_EXPORT void aocSettleSetSizes(TuningParameters *tuning) KJM_NOEXCEPT;

/*
 * The set part of a start: initialises the session and process areas,
 * settles the set sizes, creates the three persistence sets in the
 * context's subpool and gives the context its thread anchor. On failure
 * nothing is left. 0, 0x20800817, 0x20800836, 0x20800893, the stop codes.
 */
KJM_EXPORT ReturnCode aocCreatePersistenceSets(DapContext *context) KJM_NOEXCEPT;
/* Frees the context's thread anchor and disconnects from (and, when unused, destroys) the sets. Always 0. */
KJM_EXPORT ReturnCode aocDestroyPersistenceSets(DapContext *context) KJM_NOEXCEPT;

/*
 * The set part of a connection's attach: connects the three sets by the
 * session area's handles, (re)builds this process's area, counts the attach
 * and gives the context a thread anchor when it has none. On failure nothing
 * is left attached. The components (file layer, log manager, transactions,
 * store) are attached by the caller afterwards.
 */
KJM_EXPORT ReturnCode aocAttachContext(DapContext *context) KJM_NOEXCEPT;
/* Undoes aocAttachContext: frees the thread anchor, counts the detach, disconnects. */
KJM_EXPORT ReturnCode aocDetachContext(DapContext *context) KJM_NOEXCEPT;

/* Allocates the context's zeroed "ATAB" thread anchor from the QueueSet. */
KJM_EXPORT ReturnCode aocAllocThreadAnchor(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocFreeThreadAnchor(DapContext *context) KJM_NOEXCEPT;

/*
 * A memory routine's code as the persistence layer passes it: the stop codes
 * unchanged; 0x20006035, 0x20006037 and 0x20806036 become 0x20800817;
 * 0x20806073 becomes 0x20800836; anything else 0x20800893. Every non-stop
 * failure is reported (function fid, the probe, reason 0x20006118).
 */
KJM_EXPORT ReturnCode aocStorageResult(FunctionId fid, uint32_t probe, ReturnCode rc) KJM_NOEXCEPT;

/*
 * A block of size bytes from the set with its address in this process (and its
 * mutex when mutex is given): 0, or the code of aocStorageResult for the
 * function and probe, with nothing allocated.
 */
KJM_EXPORT ReturnCode aocAllocBlock(FunctionId fid, uint32_t probe, HSHMEMS set, uint32_t size,
                                    MemBlockOptions options, HSHMEMB *block, HMTX *mutex, void **address) KJM_NOEXCEPT;
/* Waits for a mutex without limit: 0, or 0x10806079 when it was taken over from a holder that died. */
KJM_EXPORT ReturnCode aocRequestMutex(HMTX mutex) KJM_NOEXCEPT;

/*
 * The worse of two codes: 0x40406110 wins, then the higher class; on a tie the
 * first stays.
 */
KJM_EXPORT ReturnCode aocCombineCodes(ReturnCode first, ReturnCode second) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
/* 0 and the codes every entry passes as they are: storage, resource, unexpected, the stop codes. */
inline bool aocAlwaysPassed(ReturnCode rc) noexcept {
  return rc == 0 || rc == lrcE_STORAGE_NOT_AVAILABLE || rc == lrcE_RESOURCE_PROBLEM || rc == lrcE_UNEXPECTED_ERROR ||
         xcsIsStopCode(rc);
}
// Offsets in the session anchor: the area starts at anchor byte 4.
#define AOC_SESSION_OFFSET(field) (offsetof(SessionAnchor, Dap) + offsetof(DapSessionData, field))
static_assert(sizeof(DapSessionData) == sizeof(DapSessionArea), "the persistence section fills its area");
static_assert(AOC_SESSION_OFFSET(StrucId) == 8 && AOC_SESSION_OFFSET(State) == 12 &&
                  AOC_SESSION_OFFSET(CatalogueSet) == 16 && AOC_SESSION_OFFSET(QueueSet) == 44 &&
                  AOC_SESSION_OFFSET(TransactionSet) == 72 && AOC_SESSION_OFFSET(QueueLocation) == 100 &&
                  AOC_SESSION_OFFSET(ProcessLocation) == 229 && AOC_SESSION_OFFSET(ChainUpdate) == 360 &&
                  AOC_SESSION_OFFSET(ChainUpdate.LinkOffset) == 364 &&
                  AOC_SESSION_OFFSET(ChainUpdate.Prev) == 368 && AOC_SESSION_OFFSET(ChainUpdate.Next) == 412 &&
                  AOC_SESSION_OFFSET(ChainUpdate.Cell) == 456 &&
                  AOC_SESSION_OFFSET(CatalogueUpdateInProgress) == 500 && AOC_SESSION_OFFSET(UpdateObject) == 504 &&
                  AOC_SESSION_OFFSET(QMgrObject) == 540 && AOC_SESSION_OFFSET(CatalogueIndexControl) == 576 &&
                  AOC_SESSION_OFFSET(GlobalHeap) == 900 && AOC_SESSION_OFFSET(FileLayerGlobal) == 936 &&
                  AOC_SESSION_OFFSET(LogManagerControl) == 972 && AOC_SESSION_OFFSET(TransactionData) == 1008 &&
                  AOC_SESSION_OFFSET(NullLSN) == 1656 && AOC_SESSION_OFFSET(NullXTranid) == 1664 &&
                  AOC_SESSION_OFFSET(NullQid) == 1812 && AOC_SESSION_OFFSET(NextQSeqn) == 1820 &&
                  AOC_SESSION_OFFSET(CatalogueLoadTime) == 1828 &&
                  AOC_SESSION_OFFSET(CatalogueMediaLSN) == 1836 &&
                  AOC_SESSION_OFFSET(AuthorityMediaLSN) == 1844 && AOC_SESSION_OFFSET(CatalogueSpaceHdl) == 1852 &&
                  AOC_SESSION_OFFSET(LogStanzaValues) == 1896 && AOC_SESSION_OFFSET(LogFileBytes) == 1932,
              "DapSessionData layout");
static_assert(offsetof(DapSessionData, CombinedCommits) == offsetof(DapSessionData, LogFileBytes) + 4, "the combined commits' queue handle");
static_assert(offsetof(DapSessionData, QMgrObject) == offsetof(DapSessionArea, QMgrObject),
              "the server side reads the queue-manager object where this layer writes it");
static_assert(sizeof(DapProcessData) == sizeof(DapProcessArea) && offsetof(DapProcessData, CatalogueMutex) == 4 &&
                  offsetof(DapProcessData, MediaMutex) == 48 && offsetof(DapProcessData, HashBuckets) == 92 &&
                  offsetof(DapProcessData, CatalogueSetControl) == 100 &&
                  offsetof(DapProcessData, AttachCount) == 108 && offsetof(DapProcessData, KernelAnchor) == 112,
              "DapProcessData layout");
static_assert(sizeof(DapThreadAnchor) == aocTHREAD_ANCHOR_LENGTH && offsetof(DapThreadAnchor, LockFlags) == 4 &&
                  offsetof(DapThreadAnchor, ObjectLockCount) == 8 && offsetof(DapThreadAnchor, ReplayFlags) == 12 &&
                  offsetof(DapThreadAnchor, Store) == 16 && offsetof(DapThreadAnchor, LogManager) == 132 &&
                  offsetof(DapThreadAnchor, Files) == 140 && offsetof(DapThreadAnchor, Transactions) == 16144,
              "DapThreadAnchor layout");
static_assert(sizeof(CatalogueSetControl) == aocCATALOGUE_CONTROL_LENGTH &&
                  offsetof(CatalogueSetControl, Buckets) == 4 && offsetof(CatalogueSetControl, CellPool) == 40,
              "CatalogueSetControl layout");
static_assert(sizeof(DapContextFields) == sizeof(((DapContext *)nullptr)->Persistence) &&
                  offsetof(DapContext, Persistence) % alignof(DapContextFields) == 0,
              "the persistence words fit the context");
static_assert(std::is_standard_layout_v<DapSessionData> && std::is_standard_layout_v<DapProcessData> &&
                  std::is_standard_layout_v<DapThreadAnchor>,
              "persistence areas are plain records");
#endif

#endif
