/*
 * The coordinator's global units of work: one TransactionBlock per unit of
 * work, a quick cell of the coordinator's set, copied from a pro-forma block
 * built once the resource-manager list is final; the transaction list (every
 * block from creation to destruction, in creation order, or in key order at
 * restart) and the in-doubt list (blocks whose outcome a participant has not
 * yet had).
 *
 * TransactionBlock ("TXTB"; 540 bytes and one ParticipantEntry per entry of
 * the resource-manager list):
 *   offset size
 *        0    4  "TXTB"
 *        4   92  TranLink: link of the transaction list (CellLinks: word 1 on
 *                a head, 2 on a member, 0 off the list; next; previous)
 *       96    8  Number: the TranNum of the store's branch, high word first
 *      104   92  IndoubtLink: link of the in-doubt list
 *      196   44  Self: the block's own cell; null in the pro-forma
 *      240    4  State (tmiTRAN_*)
 *      244    4  Flags (tmiTRANF_*)
 *      248  140  Xid: the queue manager's own (xa_xids.h)
 *      388  148  Tranid: version 2, type 2, the XID; the store runs its branch
 *                under it
 *      536    4  ParticipantCount
 *      540 56*n  Participants, entry i for rmid i (0: the store's own branch)
 *
 * ParticipantEntry ("TXPR", 56 bytes): Rmid; State (tmiPART_*); Flags
 * (0x1 listed by the resource manager's last recovery scan); Heuristic (the
 * last XA_HEUR* code); HistoryIndex (the last used pair, 0..3; 3 in a new
 * block, so the first call lands in pair 0); History: 4 x {XA return code,
 * call number (tmiCALL_*)}.
 *
 * Both lists are circular through a head cell of the pool and repaired
 * before every operation from their anchor's repair words (kernel_lists.h:
 * the same protocol, with the crash points "kernel-list-insert-linked-NNN"
 * and "kernel-list-remove-unlinked-NNN", NNN the function index of the
 * coordinator's routine). Locks: the transaction list under the TM mutex, the
 * in-doubt list under the in-doubt mutex (in-doubt first when both); create
 * and destroy take the TM mutex themselves, every other routine expects the
 * caller to hold the list's mutex (restart replay runs alone). A block a
 * dead process was inserting ends off the list; its cell is not reclaimed.
 */
#ifndef LQM_COORDINATOR_TRANSACTION_BLOCKS_H
#define LQM_COORDINATOR_TRANSACTION_BLOCKS_H

#include "lqm/catalogue/cell_links.h"
#include "lqm/coordinator/xa_xids.h"
#include "lqm/log/alm_records.h"
#include "lqm/transactions/transaction_identifiers.h"
#include "session_anchor.h"

KJM_BEGIN_C

#define tmiTRAN_EYE "TXTB"
#define tmiPARTICIPANT_EYE "TXPR"
#define tmiTRAN_CELLS_PER_EXTENT 50u
#define tmiTRAN_LINK_OFFSET 4u
#define tmiINDOUBT_LINK_OFFSET 104u
#define tmiHISTORY_PAIRS 4

/* TransactionBlock.State */
#define tmiTRAN_NEW 0
#define tmiTRAN_ACTIVE 1
#define tmiTRAN_PREPARED 2
#define tmiTRAN_ROLLING_BACK 3
#define tmiTRAN_ENDING 4

/* TransactionBlock.Flags */
#define tmiTRANF_OUTCOME_PENDING 0x1u
#define tmiTRANF_ONE_PHASE 0x2u
#define tmiTRANF_MIXED 0x4u
#define tmiTRANF_UNEXPECTED 0x8u

/* ParticipantEntry.State */
#define tmiPART_IDLE 0
#define tmiPART_ACTIVE 1
#define tmiPART_PREPARED 2
#define tmiPART_COMMITTED 3
#define tmiPART_ROLLED_BACK 4
#define tmiPART_HEURISTIC 5

/* Call numbers of the call history (and the texts of messages about a call). */
#define tmiCALL_NONE 0
#define tmiCALL_OPEN 1
#define tmiCALL_CLOSE 2
#define tmiCALL_START 3
#define tmiCALL_END 4
#define tmiCALL_ROLLBACK 5
#define tmiCALL_PREPARE 6
#define tmiCALL_COMMIT 7
#define tmiCALL_RECOVER 8
#define tmiCALL_FORGET 9
#define tmiCALL_COMPLETE 10
#define tmiCALL_AX_REG 11
#define tmiCALL_AX_UNREG 12

/* tmiSearchIndoubtList key kinds */
#define tmiKEY_XID 1
#define tmiKEY_TRANNUM 2

typedef struct ParticipantCall {
  int32_t ReturnCode;
  int32_t CallNumber;
} ParticipantCall;

typedef struct ParticipantEntry {
  char StrucId[4];
  int32_t Rmid;
  int32_t State;
  uint32_t Flags;
  int32_t Heuristic;
  int32_t HistoryIndex;
  ParticipantCall History[tmiHISTORY_PAIRS];
} ParticipantEntry;

typedef struct TransactionBlock {
  char StrucId[4];
  CellLinks TranLink;
  TranNum Number;
  CellLinks IndoubtLink;
  HQC Self;
  int32_t State;
  uint32_t Flags;
  XID Xid;
  XTranid Tranid;
  int32_t ParticipantCount;
  ParticipantEntry Participants[1]; /* ParticipantCount of them */
} TransactionBlock;

#define tmiTRAN_FIXED_LENGTH ((uint32_t)offsetof(TransactionBlock, Participants))

/* The text of a call number ("no call", "xa_open" ...; "unknown" outside 0..12). */
KJM_EXPORT const char *tmiCallName(int32_t call) KJM_NOEXCEPT;
/* The XTranid of a global unit of work: all zero, version 2, type 2, the XID. */
KJM_EXPORT void tmiBuildXTranid(const XID *xid, XTranid *tranid) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode tmiInitTransactionState(DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiCreateProformaXATB(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiInitTransactionLists(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiAllocateTransaction(TransactionBlock **block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiDeallocateTransaction(TransactionBlock *block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiIdentifyTransaction(DapContext *context, TransactionBlock *block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiCreateTransaction(DapContext *context, TransactionBlock **block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiRecreateTransaction(DapContext *context, const XID *xid,
                                             TransactionBlock **block) KJM_NOEXCEPT;
/* Refused (0x20800893) while the block has outcome-pending or unexpected-error; the caller's
   pointer is cleared once the block is gone. */
KJM_EXPORT ReturnCode tmiDestroyTransaction(DapContext *context, TransactionBlock **block,
                                            int32_t writeForget) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode tmiAddTransaction(TransactionBlock *block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiInsertTransaction(TransactionBlock *block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiRemoveTransaction(TransactionBlock *block) KJM_NOEXCEPT;
/* 0 with the block, or 0x10807614 when no block has that XID. */
KJM_EXPORT ReturnCode tmiSearchTranList(const XID *xid, TransactionBlock **block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiAddToIndoubtList(TransactionBlock *block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiRemoveFromIndoubtList(TransactionBlock *block) KJM_NOEXCEPT;
/* Key kind 1 an XID, 2 a TranNum: 0 with the block, 0x10807614 none, 0x20800893 another kind. */
KJM_EXPORT ReturnCode tmiSearchIndoubtList(int32_t keyKind, const void *key, TransactionBlock **block) KJM_NOEXCEPT;

/* Writes the forget record of the block (the coordinator's log records). */
KJM_EXPORT ReturnCode tmiLogForget(DapContext *context, TransactionBlock *block) KJM_NOEXCEPT;

/* Of the persistence interface, for the store's branch of a global unit of work: a new
   TranNum, and the TranNum of the store's transaction with that XTranid (0x20807596 none). */
KJM_EXPORT ReturnCode apiAllocateTranNum(DapContext *context, TranNum *number) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode apiTranNumFromXTranid(DapContext *context, const XTranid *tranid,
                                            TranNum *number) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <type_traits>
static_assert(sizeof(ParticipantEntry) == 56 && offsetof(ParticipantEntry, HistoryIndex) == 20 &&
                  offsetof(ParticipantEntry, History) == 24,
              "ParticipantEntry layout");
static_assert(offsetof(TransactionBlock, TranLink) == tmiTRAN_LINK_OFFSET && offsetof(TransactionBlock, Number) == 96 &&
                  offsetof(TransactionBlock, IndoubtLink) == tmiINDOUBT_LINK_OFFSET &&
                  offsetof(TransactionBlock, Self) == 196 && offsetof(TransactionBlock, State) == 240 &&
                  offsetof(TransactionBlock, Flags) == 244 && offsetof(TransactionBlock, Xid) == 248 &&
                  offsetof(TransactionBlock, Tranid) == 388 && offsetof(TransactionBlock, ParticipantCount) == 536 &&
                  offsetof(TransactionBlock, Participants) == 540,
              "TransactionBlock layout");
static_assert(std::is_standard_layout_v<TransactionBlock> && alignof(TransactionBlock) == 4,
              "a block is a plain record of words");
#endif

#endif
