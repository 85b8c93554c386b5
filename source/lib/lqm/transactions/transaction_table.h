/*
 * The store's transaction table: one shared table of the units of work that
 * touch the queue store, found by identifier through 17 hash chains and in
 * the order of their numbers through one ordered list, each entry a TCB with
 * its soft log (soft_logs.h); the transaction manager's words of the session
 * anchor (atmpSessionData) and of each connection (atmpThreadData); and the
 * crash-safe adding, moving and removing of entries.
 *
 * TCB ("ATXN", one block of the TransactionSet per transaction, allocated
 * with a mutex of its own, the association mutex; dump label "TCB"):
 *   offset size
 *        0    4  "ATXN"                    4   4  version 1
 *        8  148  XTranid: the key of the hash chains
 *      156   36  own block handle, so that a listing can hand it out
 *      192    8  TranNum: current number, the ordered list's key; renumbered by every move
 *      200    8  first TranNum: given at allocation, never changed; what commands see
 *      208    4  TranState: low 16 bits the state (attSTATE_*), upper bits flags (attF_*)
 *      212    8  FirstLSN: the oldest log record of the transaction still needed
 *      220    8  LastLSN: its latest record, the head of its backward chain
 *      228    8  ReplayLSN: the new LastLSN during its update; during redo the last replayed
 *      236   72  the two soft-log copies (HSHMEMB each, either may be null)
 *      308    4  the copy in force (0 or 1)  312 4  SLECount: entries in use
 *      316    4  SoftLogLimit (MAXUMSGS at allocation)   320 4  Rebuilt (1: rebuilt from the log)
 *      324   44  association mutex (the block's own)
 *      368   44  data mutex: the mutex of the soft-log copy in force
 *      412   44  the entry's TranTableCell
 *      456   36  the queue the store works on for this transaction
 *      492    4  queue-operation mark (1 while that operation is in progress)
 *      496    4  association rmid           500 44  log-space handle, null when none
 *
 * TranTableCell ("ATTS", 228 bytes, one quick cell per entry from the table's
 * pool; the 18 list anchors come from the same pool):
 *        0    4  "ATTS"        4 4  hash of the identifier
 *        8   92  chain link (CellLinks: role, next, previous; role 1 anchor, 2 member, 0 none)
 *      100   92  order link
 *      192   36  the TCB's block handle
 *
 * TranTable (one block with its own mutex, the transaction-table mutex):
 * 18 slots of {link offset u32, anchor HQC}: slots 0 to 16 the hash chains
 * (link offset of the chain link), slot 17 the ordered list (the order
 * link). The ordered list holds every entry in the order it was added or
 * last moved, newest at the tail, so numbers ascend along it except where an
 * entry took its number from the XA coordinator.
 *
 * atmpSessionData (648 bytes, the session anchor's transaction data at
 * anchor byte 1008; dump label "SessionData"):
 *        0    4  started (1)
 *        4   36  table block (null: no table)     40 36  cell pool
 *       76   44  transaction-table mutex          120 44  reserved (null)
 *      164  140  chain operation record (LinkRecord, cell_links.h)
 *      304  140  order operation record
 *      444    8  next TranNum (high, low)         452  4  rmid counter
 *      456   36  association cell pool
 *      492   52  commit recovery record: RecFlags, transaction, record LSN, remove flag
 *      544    4  RecFlags of the table (dump label "RecFlags")
 *      548   36  entry in work
 *      584    8  first LSN of a soft-log image   592  8  LSN of the record that closes it
 *      600   44  mutex of the new soft-log copy  644  4  its copy index
 * An operation record's state is the LinkRecord stage: 2 while linking (its
 * undo unlinks the cell), 1 while unlinking (its undo links it back), 0 idle.
 *
 * RecFlags: low 16 bits operation x 256 + step (attREC_*); 0x10000 a repair
 * is running; 0x20000 the table is broken until the queue manager restarts.
 *
 * atmpThreadData (788 bytes, the thread anchor's transaction area at byte
 * 16144): state, open word, rmid, flags, current transaction, the local
 * identifier, this process's addresses of the table and of its ordered list,
 * the association list's words, and the spares: a TCB with its association
 * mutex, a primary soft-log block with its SoftLogLimit and mutex, a cell;
 * at 656 the listing scan's cursor (8 bytes) and at 664 its flags word.
 *
 * Locks, in this order: the commit mutex, the transaction-table mutex, an
 * entry's data mutex (transaction_mutexes.h). Every table, list, cell,
 * counter and RecFlags change happens under the table mutex; the att
 * operations expect the caller to hold it, and allocate and move check.
 *
 * Crash: every multi-step change writes RecFlags first and each operation
 * record before it touches a list, so a process that dies anywhere leaves
 * either the table as it was or a state that attRecoverTranTable, run by the
 * next holder of the table mutex, finishes or undoes (table_repair.cpp).
 */
#ifndef LQM_TRANSACTIONS_TRANSACTION_TABLE_H
#define LQM_TRANSACTIONS_TRANSACTION_TABLE_H

#include "lqm/catalogue/cell_links.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/transactions/transaction_identifiers.h"

KJM_BEGIN_C

#define attTCB_EYE "ATXN"
#define attCELL_EYE "ATTS"
#define attTCB_VERSION 1u

/* TranState: the state (low 16 bits, exactly one set) */
#define attSTATE_MASK 0xFFFFu
#define attSTATE_ACTIVE 0x1u
#define attSTATE_PREPARED 0x2u
#define attSTATE_ROLLING_BACK 0x4u
#define attSTATE_COMMITTING 0x8u
/* TranState: flags */
#define attF_LASTLSN_UPDATE 0x80000u
#define attF_ASSOCIATED 0x100000u
#define attF_LOGGED 0x200000u
#define attF_ROLLBACK_ONLY 0x400000u
#define attF_ENDED 0x800000u
#define attF_MARKED_FOR_ROLLBACK 0x1000000u
/* A committing entry whose commit record is written, not yet forced, before its store work (xa_verbs.h). */
#define attF_COMMIT_FORCE_OWED 0x2000000u
/* A committing entry listed by a checkpoint: its store work ends with a second commit record (xa_verbs.h). */
#define attF_COMMIT_LISTED 0x4000000u
/* A prepared entry whose prepare record was written unforced and whose queue files are untouched
   since: its owed links are written by its commit, once the log holds its records (xa_verbs.h). */
#define attF_PREPARE_UNFORCED 0x8000000u

/* RecFlags of the table */
#define attREC_LOW_MASK 0xFFFFu
#define attREC_OPERATION_MASK 0xFF00u
#define attREC_DEALLOCATE 0x100u
#define attREC_ADD 0x200u
#define attREC_ADD_LINKED 0x201u
#define attREC_REMOVE 0x300u
#define attREC_REMOVE_UNLINKED 0x301u
#define attREC_START 0x400u
#define attREC_START_WRITTEN 0x401u
#define attREC_MOVE 0x900u
#define attREC_MOVE_UNLINKED 0x901u
#define attREC_MOVE_LINK 0x902u
#define attREC_MOVE_LINKED 0x903u
#define attREC_MOVE_RENUMBER 0x904u
#define attREC_SWAP 0xA00u
#define attREC_REPAIRING 0x10000u
#define attREC_BROKEN 0x20000u

/* The table's slots: the hash chains, then the ordered list. */
#define attORDER_SLOT 17u
#define attSLOTS 18u
/* Cells per extent of the table's cell pool. */
#define attCELLS_PER_EXTENT 17u

/* DapContext option: the store is called by the queue manager's own XA coordinator. */
#define atmOPTION_COORDINATOR 0x80u

typedef struct TCB {
  char StrucId[4];
  uint32_t Version;
  XTranid Tranid;
  HSHMEMB Self;
  TranNum Number;
  TranNum FirstNumber;
  uint32_t TranState;
  LSN FirstLSN;
  LSN LastLSN;
  LSN ReplayLSN;
  HSHMEMB SoftLog[2];
  uint32_t CurrentCopy;
  uint32_t SLECount;
  uint32_t SoftLogLimit;
  uint32_t Rebuilt;
  HMTX AssociationMutex;
  HMTX DataMutex;
  HQC TableCell;
  HSHMEMB QueueInOperation;
  uint32_t QueueOperationMark;
  uint32_t AssociationRmid;
  HQC SpaceHandle;
} TCB;

typedef struct TranTableCell {
  char StrucId[4];
  uint32_t Hash;
  CellLinks Chain;
  CellLinks Order;
  HSHMEMB Transaction;
} TranTableCell;

typedef struct TranTableSlot {
  uint32_t LinkOffset;
  HQC Anchor;
} TranTableSlot;

typedef struct TranTable {
  TranTableSlot Slots[attSLOTS];
} TranTable;

/* The commit protocol's recovery record (its operations belong to the verbs of a unit of work). */
typedef struct atmCommitRecord {
  uint32_t RecFlags;
  HSHMEMB Transaction;
  LSN RecordLSN;
  uint32_t RemoveAfterRollback;
} atmCommitRecord;

typedef struct atmpSessionData {
  uint32_t Started;
  HSHMEMB TableBlock;
  HQCB CellPool;
  HMTX TableMutex;
  HMTX ReservedMutex;
  LinkRecord ChainOperation;
  LinkRecord OrderOperation;
  TranNum NextTranNum;
  int32_t RmidCounter;
  HQCB AssociationPool;
  atmCommitRecord Commit;
  uint32_t RecFlags;
  HSHMEMB EntryInWork;
  LSN ImageFirstLSN;
  LSN ImageRecordLSN;
  HMTX NewSoftLogMutex;
  uint32_t NewCopyIndex;
} atmpSessionData;

typedef struct atmpThreadData {
  uint32_t State;
  uint32_t OpenWord;
  int32_t Rmid;
  uint32_t Flags;
  HSHMEMB CurrentTransaction;
  XTranid LocalXTranid;
  zutLocalAddress TableAddress;
  zutLocalAddress OrderedListAddress;
  uint32_t AssociationLinkOffset;
  HQC AssociationAnchor;
  LinkRecord AssociationOperation;
  HQC CurrentAssociation;
  HSHMEMB SpareTCB;
  uint32_t SpareSoftLogLimit;
  HSHMEMB SpareSoftLog;
  HMTX SpareSoftLogMutex;
  HMTX SpareAssociationMutex;
  HQC SpareCell;
  TranNum ScanCursor; /* the listing's cursor while its scan is open (transaction_listing.h) */
  uint32_t ScanFlags; /* 0x40000000 while the listing's scan is open */
  HQC SpareAssociationCell; /* the connection's last association cell, kept for its next (transaction_associations.h) */
  uint8_t Reserved[120 - sizeof(HQC)];
} atmpThreadData;

/* What every att operation works with: the caller's context and its connection's area. */
typedef struct attTableContext {
  DapContext *Dap;
  atmpThreadData *Thread;
} attTableContext;

/* The queue manager's transaction data in this process; null without a session anchor. */
KJM_EXPORT atmpSessionData *atmSessionData(void) KJM_NOEXCEPT;
/* The connection's transaction area; null when the context has no thread anchor. */
KJM_EXPORT atmpThreadData *atmThreadData(const DapContext *context) KJM_NOEXCEPT;
/* The pair the att operations take; 0x20807404 (with a report) when the context has no area. */
KJM_EXPORT ReturnCode attTableContextOf(DapContext *context, attTableContext *out) KJM_NOEXCEPT;
/* An entry's TCB in this process, null for a handle that names none. */
KJM_EXPORT TCB *attTCBAddress(HSHMEMB tcb) KJM_NOEXCEPT;

/*
 * The table's words of the session data as a start finds them: no table, no
 * mutexes, idle operation records, RecFlags 0, no entry in work, the next
 * TranNum high 0 low 1.
 */
KJM_EXPORT void attResetSessionData(atmpSessionData *session) KJM_NOEXCEPT;
/* A connection's spares, all null. */
KJM_EXPORT void attResetSpares(atmpThreadData *thread) KJM_NOEXCEPT;

/*
 * The table's life. Create refuses a second table (0x20800893) and on
 * failure leaves none; delete frees every entry, the table block and the
 * cell pool (0x20800893 without a table).
 */
KJM_EXPORT ReturnCode attCreateTranTable(attTableContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode attDeleteTranTable(attTableContext *context) KJM_NOEXCEPT;

/*
 * Builds a TCB for the identifier (TranType 1 or 2) with its primary soft log
 * and its cell, spares first, numbered from the session's counter (or by the
 * coordinator). RecFlags 0x100, then 0x200 on success; on failure the entry
 * is given back and the code is 0x20800817, 0x20800836 (also when the
 * counter is exhausted, the numbering unchanged), 0x20800893 or a stop code.
 * 0x40406110 at once without the table mutex.
 */
KJM_EXPORT ReturnCode attAllocateTransaction(attTableContext *context, const XTranid *id, uint32_t softLogLimit,
                                             HSHMEMB *tcb) KJM_NOEXCEPT;
/* RecFlags 0x200 or 0x201 to 0x300: the entry is in its chain and at the tail of the ordered list. */
KJM_EXPORT ReturnCode attAddTransaction(attTableContext *context, HSHMEMB tcb) KJM_NOEXCEPT;
/*
 * RecFlags 0x300 or 0x301 to 0x100: the entry leaves both lists and the log's
 * oldest-transaction LSN is brought up to date.
 */
KJM_EXPORT ReturnCode attRemoveTransaction(attTableContext *context, HSHMEMB tcb) KJM_NOEXCEPT;
/*
 * RecFlags 0x900 to 0x904, then the low half cleared: the entry goes to the
 * tail of the ordered list and takes the next TranNum; its first TranNum
 * stays. An exhausted counter leaves its number as it was (0x20800836).
 */
KJM_EXPORT ReturnCode attMoveTransaction(attTableContext *context, HSHMEMB tcb) KJM_NOEXCEPT;
/* Gives the entry's cell, space handle, soft logs and TCB back or keeps them as spares; always 0. */
KJM_EXPORT ReturnCode attDeallocateTransaction(attTableContext *context, HSHMEMB tcb) KJM_NOEXCEPT;
/*
 * While a thread has the deferral on, attDeallocateTransaction hands the
 * entry's log-space handle to the thread instead of giving it back under the
 * table mutex; attReleaseDeferredSpace gives it back once the caller holds
 * neither mutex. The release takes the logger's control lock, which every
 * force takes as well, and a commit's deallocation holds the table mutex
 * under the commit mutex. A hold that carries other connections' commits
 * defers up to 64 handles (more are given back at once). A process that dies
 * in between leaves those handles and their reservations until the queue
 * manager restarts.
 */
KJM_EXPORT void attDeferSpaceRelease(uint32_t on) KJM_NOEXCEPT;
KJM_EXPORT void attReleaseDeferredSpace(DapContext *context) KJM_NOEXCEPT;
/* 0 and the entry of that transaction, or 0x20807596 without a report. */
KJM_EXPORT ReturnCode attLookupTransaction(attTableContext *context, const XTranid *id, HSHMEMB *tcb) KJM_NOEXCEPT;
/* 0 and the entry whose first TranNum is number, or 0x20807596. */
KJM_EXPORT ReturnCode attLookupTranNum(attTableContext *context, TranNum number, HSHMEMB *tcb) KJM_NOEXCEPT;

/*
 * Finishes or undoes the change RecFlags records, under a recovery point: 0,
 * or 0x40406110 (an earlier repair died, a recorded state it cannot
 * complete, a fault inside it) and the codes of the operations it resumes.
 */
KJM_EXPORT ReturnCode attRecoverTranTable(attTableContext *context) KJM_NOEXCEPT;

/*
 * Steps shared by the operations and the repair (internal). Each expects the
 * table mutex held and RecFlags naming its step.
 */
/* Sets the low half of RecFlags, keeping the flag bits. */
KJM_EXPORT void attSetRecFlags(atmpSessionData *session, uint32_t low) KJM_NOEXCEPT;
/*
 * Takes the next number of the session's counter: 0, or 0x20800836 with
 * the counter unchanged when it is exhausted. With atLeast, the counter first
 * jumps to that number when it is below it.
 */
KJM_EXPORT ReturnCode attNextTranNum(atmpSessionData *session, const TranNum *atLeast, TranNum *number) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(TCB) == 544 && offsetof(TCB, Tranid) == 8 && offsetof(TCB, Self) == 156 &&
                  offsetof(TCB, Number) == 192 && offsetof(TCB, FirstNumber) == 200 && offsetof(TCB, TranState) == 208 &&
                  offsetof(TCB, FirstLSN) == 212 && offsetof(TCB, LastLSN) == 220 && offsetof(TCB, ReplayLSN) == 228 &&
                  offsetof(TCB, SoftLog) == 236 && offsetof(TCB, CurrentCopy) == 308 && offsetof(TCB, SLECount) == 312 &&
                  offsetof(TCB, SoftLogLimit) == 316 && offsetof(TCB, Rebuilt) == 320 &&
                  offsetof(TCB, AssociationMutex) == 324 && offsetof(TCB, DataMutex) == 368 &&
                  offsetof(TCB, TableCell) == 412 && offsetof(TCB, QueueInOperation) == 456 &&
                  offsetof(TCB, QueueOperationMark) == 492 && offsetof(TCB, AssociationRmid) == 496 &&
                  offsetof(TCB, SpaceHandle) == 500,
              "TCB layout");
static_assert(sizeof(TranTableCell) == 228 && offsetof(TranTableCell, Chain) == 8 && offsetof(TranTableCell, Order) == 100 &&
                  offsetof(TranTableCell, Transaction) == 192,
              "TranTableCell layout");
static_assert(sizeof(TranTableSlot) == 48 && sizeof(TranTable) == 864, "the table's 18 slots");
static_assert(sizeof(atmCommitRecord) == 52, "the commit recovery record");
static_assert(sizeof(atmpSessionData) == sizeof(((DapSessionData *)nullptr)->TransactionData) &&
                  offsetof(atmpSessionData, TableBlock) == 4 && offsetof(atmpSessionData, CellPool) == 40 &&
                  offsetof(atmpSessionData, TableMutex) == 76 && offsetof(atmpSessionData, ChainOperation) == 164 &&
                  offsetof(atmpSessionData, OrderOperation) == 304 && offsetof(atmpSessionData, NextTranNum) == 444 &&
                  offsetof(atmpSessionData, RmidCounter) == 452 && offsetof(atmpSessionData, AssociationPool) == 456 &&
                  offsetof(atmpSessionData, Commit) == 492 && offsetof(atmpSessionData, RecFlags) == 544 &&
                  offsetof(atmpSessionData, EntryInWork) == 548 && offsetof(atmpSessionData, ImageFirstLSN) == 584 &&
                  offsetof(atmpSessionData, ImageRecordLSN) == 592 && offsetof(atmpSessionData, NewSoftLogMutex) == 600 &&
                  offsetof(atmpSessionData, NewCopyIndex) == 644,
              "atmpSessionData fills the session anchor's transaction data");
static_assert(sizeof(atmpThreadData) == sizeof(((DapThreadAnchor *)nullptr)->Transactions) &&
                  offsetof(atmpThreadData, CurrentTransaction) == 16 && offsetof(atmpThreadData, LocalXTranid) == 52 &&
                  offsetof(atmpThreadData, TableAddress) == 200 && offsetof(atmpThreadData, AssociationAnchor) == 220 &&
                  offsetof(atmpThreadData, AssociationOperation) == 264 &&
                  offsetof(atmpThreadData, CurrentAssociation) == 404 && offsetof(atmpThreadData, SpareTCB) == 448 &&
                  offsetof(atmpThreadData, SpareSoftLogLimit) == 484 && offsetof(atmpThreadData, SpareSoftLog) == 488 &&
                  offsetof(atmpThreadData, SpareSoftLogMutex) == 524 &&
                  offsetof(atmpThreadData, SpareAssociationMutex) == 568 && offsetof(atmpThreadData, SpareCell) == 612 &&
                  offsetof(atmpThreadData, ScanCursor) == 656 && offsetof(atmpThreadData, ScanFlags) == 664 &&
                  offsetof(atmpThreadData, SpareAssociationCell) == 668,
              "atmpThreadData fills the thread anchor's transaction area");
static_assert(std::is_standard_layout_v<TCB> && std::is_standard_layout_v<TranTableCell> &&
                  std::is_standard_layout_v<atmpSessionData> && std::is_standard_layout_v<atmpThreadData>,
              "transaction records are plain");
#endif

#endif
