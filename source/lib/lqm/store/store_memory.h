/*
 * The queue message store's shared memory: the store's global anchor
 * (GlobalHeap), one QControl per accessed queue, the store's section of each
 * QHandle (StoreQueueSection), the per-queue heap (QueueBuffer, space table of
 * Spc descriptors, allocation map, chunk-full map, message detail table), the
 * browse cursors and their ring, and the per-connection and per-call areas
 * (StoreThreadArea, StoreOpContext).
 *
 * All of it lives in the QueueSet (the persistence layer's queue memory set)
 * unless a queue is given a set of its own; blocks name each other by handle.
 *
 * GlobalHeap ("AQMG", 156 bytes; handle in the session area, address in aqipGData):
 *   offset size
 *        0    4  "AQMG"; first byte '?' at release
 *        4    4  lowest priority (0)         8  4  highest priority (9)
 *       12   44  HMTX of the block            56 28  HSHMEMS of the queue set
 *       84   36  HQCB of the BrowseCursor pool (300-byte cells, 64 per extent)
 *      120   36  HQCB of a second pool, null until made
 *
 * QControl ("AQSC", 1428 bytes; one per accessed queue, in the queue set):
 *        0    4  "AQSC"
 *        4    8  opLSN               12  8  opPrevLSN
 *       20   36  opTran (HSHMEMB)
 *       56    4  pendingOffset       60  4  pendingValue (-1 none)
 *       64   24  depth snapshot: depth, trigger-eligible, high depth,
 *                uncommitted, put count, get count
 *       88    4  operation word      92  4  working word
 *       96    2  Spc flags of the operation (0x8000: a put's link is owed)
 *       98    2  second flags (0x8000: a get's link is owed)
 *      100   36  transaction block of the operation in progress
 *      136    8  LSN of its log record  144  4  its soft-log entry
 *      148    8  next QSEQN (high word first)
 *      156  140  repair record of the browse ring (LinkRecord: stage, link
 *                offset, previous, next, cell)
 *      296    4  link offset inside a BrowseCursor (24)
 *      300   44  HQC of the ring's anchor cell
 *      344   16  file region {base 2048, end, first unit, end unit}
 *      360   16  buffer region {base 1024, end, first unit, end unit}
 *      376  816  image of the attribute record as last written (depth at 740)
 *     1192    4  depth for the QHandle after an attribute update
 *     1196    4  file length of the last buffer unload
 *     1200    4  known queue-file length (2147483647 until the header is read)
 *     1204   24  storage block: version, granularity, shared-set flag,
 *                message cache size, maximum file size, buffer size
 *     1228  200  ten PriorityChain entries, priority 0 first
 *
 * StoreQueueSection (716 bytes at QHandle offset 1832):
 *        0    4  flags (aqsF_*)         4  4  opWord   8  4  recoveryBits
 *       12   28  HSHMEMS of the heap's set (the queue set with flag 0x10000)
 *       40   36  QControl     76 36 QueueBuffer (pad array)  112 36 space directory
 *      148   36  detail table 184 36 allocation-map directory 220 36 chunk-full map
 *      256   28  set of the Spc blocks 284 28 set of the allocation-map chunks
 *      312   36  reserved
 *      348  324  ObjectFileHandle of the queue file (its HQC at 628)
 *      672   44  HQC of the first group cell
 *
 * Spc (32 bytes): flags; detail slot (2); units (2); first unit; newer; older;
 *   next extent; MsgId hash (2); GroupId hash (2); CorrelId hash (1); expiry (3).
 * BrowseCursor ("AQHB", 300-byte cell):
 *        0    4  "AQHB"; '?' while linked or after release
 *        4    4  flags: 0x1 positioned, 0x2 holds the browse lock of that
 *                message, 0x20 logical state valid, 0x40 group start known
 *                by index, 0x80 started, 0x100 logical order, 0x400 holds a
 *                logical-message lock
 *        8    2  priority of the group start   10 1  locked report type
 *       12    2  priority of the position (resume priority; the highest at first)
 *       16    4  message flags of the locked logical message
 *       24    4  link state (2 linked, 1 anchor, 0 unlinked); 28 next; 72 previous
 *      116   44  own HQC         160 36  owning QHandle
 *      196   12  position: unit index, QSEQN
 *      208   12  group start: unit index, QSEQN
 *      220   40  logical state (aqtGRPSEGSTATE): GroupId, its hash, report
 *                type, next MsgSeqNumber, next Offset, state
 *      260   24  GroupId of the locked logical message
 *      284    4  its MsgSeqNumber   288 4  its Offset
 *
 * Locks: none of the store's own. A queue's control, heap, ring and Spc
 * entries are changed only by the holder of the queue's object lock; the
 * cursor pool is serialised by the quick-cell routines.
 *
 * Crash: opWord, recoveryBits and the ring's repair record are written before
 * a change and cleared after it; a non-zero opWord seen by the next caller
 * means a process died inside the queue, and the operation guard
 * (operation_guard.h) completes or undoes the step. Every handle is nulled
 * before its block is freed, so a repeated release skips what is gone.
 */
#ifndef LQM_STORE_STORE_MEMORY_H
#define LQM_STORE_STORE_MEMORY_H

#include "configuration_files.h"
#include "logger/log_sequence_numbers.h"
#include "lqm/catalogue/cell_links.h"
#include "lqm/catalogue/object_files.h"
#include "session_anchor.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

struct QHandle;

#define aqsGLOBAL_HEAP_EYE "AQMG"
#define aqsQCONTROL_EYE "AQSC"
#define aqsQUEUE_BUFFER_EYE "AQQB"
#define aqsCURSOR_EYE "AQHB"
#define aqsPRIORITIES 10u
#define aqsCURSOR_CELL_SIZE 300u
#define aqsCURSORS_PER_EXTENT 64u
#define aqsCURSOR_LINK_OFFSET 24u
#define aqsFILE_BASE 2048u
#define aqsBUFFER_BASE 1024u
#define aqsUNKNOWN_FILE_LENGTH 2147483647u
#define aqsDETAIL_ENTRY_SIZE 116u
#define aqsPAD_ELEMENT_SIZE 2092u   /* flags, transaction block, the pad's 2052 file bytes */
#define aqsPAD_FILE_BYTES 2052u
#define aqsPAD_FILE_OFFSET 664u
#define aqsPAD_DATA_IN_ELEMENT 40u
#define aqsMAP_CHUNK_UNITS 8192u
#define aqsSPC_PER_BLOCK 512u
#define aqsBLOCKS_PER_PAGE 256u
#define aqsINDEXES_PER_PAGE 131072u

/* StoreQueueSection flags */
#define aqsF_LOCAL_QUEUE 0x1u
#define aqsF_NOT_TEMPORARY 0x2u
#define aqsF_LOGGED 0x4u
#define aqsF_QCTL_BUILT 0x8u
#define aqsF_HEAP_BUILT 0x10u
#define aqsF_LOADED 0x20u
#define aqsF_KERNEL_LOADED 0x40u
#define aqsF_UNFORCED 0x80u
#define aqsF_ACCESSED 0x100u
#define aqsF_SYNC_PENDING 0x200u
#define aqsF_UNLOAD_PENDING 0x400u
#define aqsF_BUFFER_APPENDED 0x800u
#define aqsF_KEEP_OPEN 0x1000u
#define aqsF_DEFERRED_LINKS 0x2000u
#define aqsF_DESTROYING 0x4000u
#define aqsF_NOT_ATTACHED 0x8000u
#define aqsF_QUEUE_SET_HEAP 0x10000u
#define aqsF_SCRATCH_PAD 0x20000u
#define aqsF_PAD_UNCOMMITTED 0x40000u

/* opWord */
#define aqsOP_IDLE 0u
#define aqsOP_COMPLETING 1u
#define aqsOP_CHANGING 2u

/* recoveryBits */
#define aqsR_HEAP 0x1u
#define aqsR_QCTL 0x2u
#define aqsR_RING 0x4u
#define aqsR_PURGE 0x8u
#define aqsR_PURGED 0x10u
#define aqsR_LOAD 0x20u
#define aqsR_ATTRS 0x40u
#define aqsR_PLACING 0x80u         /* a message is being placed: QControl's placed index */
#define aqsR_REMOVING 0x100u       /* a message is being removed: QControl's removed index */
#define aqsR_LINK 0x200u
#define aqsR_PLACED_LINKED 0x400u  /* the placed message is in its chain */
#define aqsR_REMOVED_UNLINKED 0x800u /* the removed message is out of its chain */
#define aqsR_LINK_LOGGED 0x1000u
#define aqsR_SOFT_LOG 0x2000u      /* a soft-log entry was taken for the operation */
#define aqsR_RECORD_LSN 0x4000u    /* the operation's LSN is to go into the transaction */
#define aqsR_CLEAR_COMPLETE 0x8000u /* the sync point clears the entry's complete bit */
#define aqsR_PENDING_LSN 0x10000u  /* queue and transaction hold the pending-LSN cross-link */
#define aqsR_LAST_LSN 0x20000u     /* the transaction's last LSN was read for the operation */
#define aqsR_DEFERRED 0x40000u
#define aqsR_PAD_UPDATE 0x80000u
#define aqsR_GROUP_CELL 0x200000u  /* a group cell was added */
#define aqsR_IN_MEMORY (aqsR_PLACING | aqsR_REMOVING | aqsR_LAST_LSN | aqsR_PAD_UPDATE)

typedef struct StoreThreadArea {
  uint32_t State;        /* 1 once the store is initialised for the connection */
  uint32_t InUnitOfWork; /* selects forced or unforced logging */
  uint32_t Logged;       /* set by every store log write */
  uint32_t RestartMode;  /* 1 during restart: damage is marked and work goes on */
  LSN LastLSN;
  LSN UndoNextLSN;
  HSHMEMB TranBlock;
  HQC SpaceHdl;
  /*
   * 1 while a queue's own memory set is attached for the connection. Which
   * queue it is lives in the connection's DapContext (aqsAttachedQueue): an
   * address is meaningful only in this process, and this area is shared.
   */
  uint32_t Attached;
} StoreThreadArea;

typedef struct PriorityChain {
  int32_t FirstPersistent;   /* file offset of the persistent chain's first record, -1 none */
  int32_t FirstBufferWritten; /* first record of the written-out non-persistent chain, -1 none */
  uint32_t Oldest;           /* unit index of the oldest in-memory message, 0 none */
  uint32_t Newest;
  uint32_t ScanHint;
} PriorityChain;

typedef struct StoreRegion {
  uint32_t Base;
  uint32_t End;
  uint32_t FirstUnit;
  uint32_t EndUnit; /* exclusive */
} StoreRegion;

typedef struct StorageBlock {
  uint32_t Version;
  uint32_t Granularity;
  uint32_t SharedSet;
  uint32_t MsgCacheSize;
  uint32_t MaxFileSize;
  uint32_t BufferSize;
} StorageBlock;

typedef struct QControl {
  char StrucId[4];
  LSN OpLSN;
  LSN OpPrevLSN;
  HSHMEMB OpTran;
  uint32_t PendingOffset;
  int32_t PendingValue;
  int32_t DepthSnapshot[6];
  uint32_t OperationWord;
  uint32_t WorkingWord;
  uint16_t SpcFlags;
  uint16_t SecondFlags;
  HSHMEMB OpTransaction;
  LSN OpLogLSN;
  uint32_t SoftLogIndex;
  uint32_t NextQSeqn[2];
  LinkRecord Repair;
  uint32_t CursorLinkOffset;
  HQC CursorAnchor;
  StoreRegion FileRegion;
  StoreRegion BufferRegion;
  uint8_t AttributesImage[816];
  int32_t PendingDepth;
  uint32_t BufferAppendLength;
  uint32_t KnownFileLength;
  StorageBlock Storage;
  PriorityChain Chains[aqsPRIORITIES];
} QControl;

/* Indexes of QControl's depth snapshot. */
#define aqsSNAP_DEPTH 0
#define aqsSNAP_TRIGGER_ELIGIBLE 1
#define aqsSNAP_HIGH_DEPTH 2
#define aqsSNAP_UNCOMMITTED 3
#define aqsSNAP_PUTS 4
#define aqsSNAP_GETS 5

typedef struct StoreQueueSection {
  uint32_t Flags;
  uint32_t OpWord;
  uint32_t RecoveryBits;
  HSHMEMS HeapSet;
  HSHMEMB QControlBlock;
  HSHMEMB QueueBuffer;
  HSHMEMB SpaceDirectory;
  HSHMEMB DetailTable;
  HSHMEMB AllocMapDirectory;
  HSHMEMB ChunkFullMap;
  HSHMEMS SpcSet;
  HSHMEMS AllocMapSet;
  uint8_t Reserved[36];
  ObjectFileHandle FileHandle;
  HQC GroupCell;
} StoreQueueSection;

/* The built mark of the section's file handle (its version word). */
#define aqsFILE_HANDLE_BUILT 8u

typedef struct GlobalHeap {
  char StrucId[4];
  uint32_t LowestPriority;
  uint32_t HighestPriority;
  HMTX Mutex;
  HSHMEMS QueueSet;
  HQCB CursorPool;
  HQCB SecondPool;
} GlobalHeap;

typedef struct QueueBufferHeader {
  char StrucId[4];
  uint32_t Version;
} QueueBufferHeader;

typedef struct Spc {
  uint32_t Flags;
  uint16_t Slot;
  uint16_t Units;
  uint32_t FirstUnit;
  uint32_t Newer;
  uint32_t Older;
  uint32_t NextExtent;
  uint16_t MsgIdHash;
  uint16_t GroupIdHash;
  uint8_t CorrelIdHash;
  uint8_t Expiry[3];
} Spc;

/* A place in a queue: a message's first unit and its QSEQN (high word first). */
typedef struct BrowsePlace {
  uint32_t Index;
  uint32_t Seqn[2];
} BrowsePlace;

/* aqtGRPSEGSTATE: where a browse or get in logical order stands in a group or segmented message. */
typedef struct aqtGRPSEGSTATE {
  uint8_t GroupId[24];
  uint16_t GroupIdHash;
  uint8_t ReportType;
  uint8_t Spare;
  int32_t MsgSeqNumber; /* the next one expected */
  int32_t Offset;       /* the next one expected */
  uint32_t State;       /* 0x2 inside a segmented message, 0x8 inside a group */
} aqtGRPSEGSTATE;

typedef struct BrowseCursor {
  char StrucId[4];
  uint32_t Flags;               /* aqhBC_* */
  int16_t GroupStartPriority;
  uint8_t LockedReportType;
  uint8_t Spare1;
  uint16_t ResumePriority;      /* the priority of the position */
  uint16_t Spare2;
  uint32_t LockedMsgFlags;
  uint32_t Spare3;
  CellLinks Links;
  HQC Self;
  HSHMEMB Owner;
  BrowsePlace Position;
  BrowsePlace GroupStart;
  aqtGRPSEGSTATE Logical;
  uint8_t LockedGroupId[24];
  int32_t LockedMsgSeqNumber;
  int32_t LockedOffset;
  uint8_t Spare4[8];
} BrowseCursor;

/* The per-call context of every store routine (on the caller's stack). */
typedef struct StoreOpContext {
  DapContext *Dap;
  StoreThreadArea *Thread;
  MessageInserts Inserts;
  struct QHandle *QHandle;
  StoreQueueSection *Section;
  QControl *Control;
  void *DetailTable;
  void *QueueBuffer; /* of a scratch-pad object: its pad array */
  HSHMEMB *SpaceDirectory;
  HSHMEMB *AllocMapDirectory;
  uint8_t *ChunkFullMap;
} StoreOpContext;

/* This process's address of the GlobalHeap; null while the store is not started here. */
KJM_EXPORT extern GlobalHeap *aqipGData;

/* ---- tuning values and derived sizes ---- */

/* Words of the TuningParameters read by the store. */
#define aqsTUNE_SET_MSG_CACHE_SIZE 4
#define aqsTUNE_MSG_CACHE_SIZE 5
#define aqsTUNE_Q_BUFFER_SIZE 6
#define aqsTUNE_Q_GRANULARITY 7
#define aqsTUNE_Q_FILE_SIZE 27
#define aqsTUNE_Q_MEM_SET_SIZE 28
#define aqsTUNE_UNLOAD_PHASE1 31
#define aqsTUNE_UNLOAD_PHASE2 32
#define aqsTUNE_GROUP_CELL_COUNT 33

/* Settles the store's tuning words in place: defaults for -1, rounding, limits. */
KJM_EXPORT void aqsSettleTuning(TuningParameters *tuning) KJM_NOEXCEPT;

typedef struct aqsHeapSizes {
  uint32_t FileUnits;
  uint32_t BufferUnits;
  uint32_t SpaceDirectorySlots;
  uint32_t AllocMapSlots;
  uint32_t ChunkFullMapBytes;
  uint32_t DetailTableBytes;
} aqsHeapSizes;
/* The sizes of a queue's heap from its storage block. */
KJM_EXPORT aqsHeapSizes aqsComputeHeapSizes(const StorageBlock *storage) KJM_NOEXCEPT;

/* ---- the builders (0, 0x20800817, 0x20800836, 0x20800893, the stop codes) ---- */
KJM_EXPORT ReturnCode aqsInitGlobalHeap(DapContext *context, HSHMEMS queueSet, uint32_t lowest,
                                        uint32_t highest) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqsReleaseGlobalHeap(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqsInitQCtl(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqsReleaseQCtl(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqsInitQHeap(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqsReleaseQHeap(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqsAllocBcid(StoreOpContext *op, struct QHandle *qh, HQC *cursor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqsReleaseBcid(StoreOpContext *op, struct QHandle *qh, HQC cursor) KJM_NOEXCEPT;
/* Completes or undoes an interrupted change of the browse ring (recoveryBits 0x4). */
KJM_EXPORT ReturnCode aqsRepairBrowseRing(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
/* The Spc of a unit index; the page and block must exist. Always 0. */
KJM_EXPORT ReturnCode aqtIdxToSpcFn(StoreOpContext *op, uint32_t index, Spc **spc) KJM_NOEXCEPT;

/*
 * The Spc of a unit index, creating a missing directory page (from the
 * queue's heap set) or descriptor block (from the set for Spc blocks) with
 * every descriptor initialised. 0, 0x20800817, 0x20800836, 0x20800893.
 */
KJM_EXPORT ReturnCode aqtIdxToNewSpcFn(StoreOpContext *op, uint32_t index, Spc **spc) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhAllocSpcBlk(StoreOpContext *op, uint32_t index, Spc **spc) KJM_NOEXCEPT;

/*
 * Frees every allocation-map chunk (nulling the directory's slots), and every
 * descriptor block and page of the space table (nulling theirs); the
 * directories themselves stay.
 */
KJM_EXPORT void aqsFreeMapChunks(StoreQueueSection *section, const aqsHeapSizes *sizes) KJM_NOEXCEPT;
KJM_EXPORT void aqsFreeSpaceTable(StoreQueueSection *section, const aqsHeapSizes *sizes) KJM_NOEXCEPT;

/* Derives the context's heap pointers from the section's handles (all null when not built). */
KJM_EXPORT ReturnCode aqsDeriveHeapPointers(StoreOpContext *op) KJM_NOEXCEPT;
/* The context of a call on qh for the connection (the heap pointers not yet derived). */
KJM_EXPORT void aqsBuildOpContext(StoreOpContext *op, DapContext *context, struct QHandle *qh) KJM_NOEXCEPT;

/* Makes the queue's browse-ring anchor (a cell of the GlobalHeap's pool) unless it exists. */
KJM_EXPORT ReturnCode aqsInitBrowseRing(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
/* Resolves aqipGData from the session area's handle; null when the store is not started. */
KJM_EXPORT GlobalHeap *aqsResolveGlobalHeap(void) KJM_NOEXCEPT;

/*
 * Of the store's other layers, called here and defined with them: the
 * in-memory queue's part of building a heap (regions, chains, detail table;
 * the ring anchor is made by aqsInitQHeap), its repair and reset, the release
 * of its group cells and of a cursor's locked message; the queue file's
 * attribute rewrite, purge and owed links.
 */
KJM_EXPORT ReturnCode aqhInitialiseQueue(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhRecoverQueue(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhResetQueue(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhFreeAllGroupCells(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqhUnlockBrowseMsg(StoreOpContext *op, struct QHandle *qh, BrowseCursor *cursor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqqSetQAttrs(StoreOpContext *op, struct QHandle *qh, uint32_t recount) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqsPurgeQueue(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aqqFlushDeferred(StoreOpContext *op, struct QHandle *qh) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(StoreThreadArea) == 116 && offsetof(StoreThreadArea, LastLSN) == 16 &&
                  offsetof(StoreThreadArea, UndoNextLSN) == 24 && offsetof(StoreThreadArea, TranBlock) == 32 &&
                  offsetof(StoreThreadArea, SpaceHdl) == 68 && offsetof(StoreThreadArea, Attached) == 112,
              "StoreThreadArea layout");
static_assert(sizeof(PriorityChain) == 20 && sizeof(StoreRegion) == 16 && sizeof(StorageBlock) == 24,
              "QControl parts");
static_assert(sizeof(QControl) == 1428 && offsetof(QControl, OpLSN) == 4 && offsetof(QControl, OpPrevLSN) == 12 &&
                  offsetof(QControl, OpTran) == 20 && offsetof(QControl, PendingOffset) == 56 &&
                  offsetof(QControl, PendingValue) == 60 && offsetof(QControl, DepthSnapshot) == 64 &&
                  offsetof(QControl, OperationWord) == 88 && offsetof(QControl, WorkingWord) == 92 &&
                  offsetof(QControl, SpcFlags) == 96 && offsetof(QControl, SecondFlags) == 98 &&
                  offsetof(QControl, OpTransaction) == 100 && offsetof(QControl, OpLogLSN) == 136 &&
                  offsetof(QControl, SoftLogIndex) == 144 && offsetof(QControl, NextQSeqn) == 148 &&
                  offsetof(QControl, Repair) == 156 && offsetof(QControl, Repair.LinkOffset) == 160 &&
                  offsetof(QControl, Repair.Prev) == 164 && offsetof(QControl, Repair.Next) == 208 &&
                  offsetof(QControl, Repair.Cell) == 252 && offsetof(QControl, CursorLinkOffset) == 296 &&
                  offsetof(QControl, CursorAnchor) == 300 && offsetof(QControl, FileRegion) == 344 &&
                  offsetof(QControl, BufferRegion) == 360 && offsetof(QControl, AttributesImage) == 376 &&
                  offsetof(QControl, PendingDepth) == 1192 && offsetof(QControl, BufferAppendLength) == 1196 &&
                  offsetof(QControl, KnownFileLength) == 1200 && offsetof(QControl, Storage) == 1204 &&
                  offsetof(QControl, Storage.Granularity) == 1208 && offsetof(QControl, Storage.BufferSize) == 1224 &&
                  offsetof(QControl, Chains) == 1228,
              "QControl layout");
static_assert(sizeof(StoreQueueSection) == 716 && offsetof(StoreQueueSection, OpWord) == 4 &&
                  offsetof(StoreQueueSection, RecoveryBits) == 8 && offsetof(StoreQueueSection, HeapSet) == 12 &&
                  offsetof(StoreQueueSection, QControlBlock) == 40 && offsetof(StoreQueueSection, QueueBuffer) == 76 &&
                  offsetof(StoreQueueSection, SpaceDirectory) == 112 &&
                  offsetof(StoreQueueSection, DetailTable) == 148 &&
                  offsetof(StoreQueueSection, AllocMapDirectory) == 184 &&
                  offsetof(StoreQueueSection, ChunkFullMap) == 220 && offsetof(StoreQueueSection, SpcSet) == 256 &&
                  offsetof(StoreQueueSection, AllocMapSet) == 284 && offsetof(StoreQueueSection, Reserved) == 312 &&
                  offsetof(StoreQueueSection, FileHandle) == 348 &&
                  offsetof(StoreQueueSection, FileHandle) + offsetof(ObjectFileHandle, Cell) == 628 &&
                  offsetof(StoreQueueSection, GroupCell) == 672,
              "StoreQueueSection layout");
static_assert(sizeof(GlobalHeap) == 156 && offsetof(GlobalHeap, Mutex) == 12 && offsetof(GlobalHeap, QueueSet) == 56 &&
                  offsetof(GlobalHeap, CursorPool) == 84 && offsetof(GlobalHeap, SecondPool) == 120,
              "GlobalHeap layout");
static_assert(sizeof(Spc) == 32 && offsetof(Spc, Slot) == 4 && offsetof(Spc, Units) == 6 &&
                  offsetof(Spc, FirstUnit) == 8 && offsetof(Spc, Newer) == 12 && offsetof(Spc, Older) == 16 &&
                  offsetof(Spc, NextExtent) == 20 && offsetof(Spc, MsgIdHash) == 24 &&
                  offsetof(Spc, GroupIdHash) == 26 && offsetof(Spc, CorrelIdHash) == 28 && offsetof(Spc, Expiry) == 29,
              "Spc layout");
// Read as an Spc from 4 bytes before it, a chain head's oldest and newest are the newer and older fields.
static_assert(offsetof(PriorityChain, Oldest) + 4 == offsetof(Spc, Newer) &&
                  offsetof(PriorityChain, Newest) + 4 == offsetof(Spc, Older),
              "a chain head reads as an Spc");
static_assert(sizeof(BrowsePlace) == 12 && sizeof(aqtGRPSEGSTATE) == 40 && offsetof(aqtGRPSEGSTATE, MsgSeqNumber) == 28,
              "cursor parts");
static_assert(sizeof(BrowseCursor) == aqsCURSOR_CELL_SIZE && offsetof(BrowseCursor, Flags) == 4 &&
                  offsetof(BrowseCursor, GroupStartPriority) == 8 && offsetof(BrowseCursor, ResumePriority) == 12 &&
                  offsetof(BrowseCursor, LockedMsgFlags) == 16 && offsetof(BrowseCursor, Position) == 196 &&
                  offsetof(BrowseCursor, GroupStart) == 208 && offsetof(BrowseCursor, Logical) == 220 &&
                  offsetof(BrowseCursor, LockedGroupId) == 260 && offsetof(BrowseCursor, LockedMsgSeqNumber) == 284 &&
                  offsetof(BrowseCursor, Links) == aqsCURSOR_LINK_OFFSET && offsetof(BrowseCursor, Links.Next) == 28 &&
                  offsetof(BrowseCursor, Links.Prev) == 72 && offsetof(BrowseCursor, Self) == 116 &&
                  offsetof(BrowseCursor, Owner) == 160,
              "BrowseCursor layout");
static_assert(std::is_standard_layout_v<QControl> && std::is_standard_layout_v<StoreQueueSection> &&
                  std::is_standard_layout_v<GlobalHeap> && std::is_standard_layout_v<BrowseCursor> &&
                  std::is_standard_layout_v<StoreThreadArea>,
              "shared store records are plain");
#endif

#endif
