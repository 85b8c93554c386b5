/*
 * Global transaction blocks and their two lists (transaction_blocks.h).
 *
 * Every list routine first repairs its list from the anchor's repair words,
 * so a change a dead process left half done is finished or undone before
 * the next one starts: an interrupted insert ends with the element off the
 * list, an interrupted removal with the element off and its neighbours
 * joined. Locks as the header gives them; only create and destroy take the
 * TM mutex here.
 */
#include "lqm/coordinator/transaction_blocks.h"

#include <cstring>

#include "crash_points.h"
#include "dates.h"
#include "ffst.h"
#include "lqm/coordinator/coordinator_anchors.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// Indexed by the tmiCALL_* numbers: entry 3 is "xa_start" and tmiCALL_START is 3. A new call
// number needs its text at the same position and a higher bound in tmiCallName.
constexpr const char *kCallNames[] = {"no call",   "xa_open",   "xa_close",  "xa_start",   "xa_end",
                                      "xa_rollback", "xa_prepare", "xa_commit", "xa_recover", "xa_forget",
                                      "xa_complete", "ax_reg",     "ax_unreg"};

// Probe 90 here and 91 for a failed cell address are shared by the routines of this file and lie
// apart from the low probe numbers each routine uses for its own failures.
ReturnCode not_started(FunctionId fid) { return kqiUnexpected(fid, 90, xecC_E_NOT_INIT); }

// A code of the cell and tag services as this subsystem passes it (no storage 0x20800817, no
// room to grow 0x20800836, the stop codes; others 0x20800893), each failure reported.
ReturnCode storage(FunctionId fid, uint32_t probe, ReturnCode rc) { return kqiStorageResult(fid, probe, rc); }

ReturnCode cell_address(FunctionId fid, HQC cell, void **address) {
  return lcsCellAddress(fid, 91, cell, address);
}

ReturnCode repaired(FunctionId fid, KernelListHeader *list) { return kqiListRepair(fid, list); }

// Appends the block to one of the anchor's lists or removes it, after the list's repair.
ReturnCode change(FunctionId fid, KernelListHeader TMAnchorBlock::*which, TransactionBlock *block, bool append) {
  xtrFNC_ENTRY(fid);
  TMAnchorBlock *anchor = tmiAnchor();
  // The member pointer selects the list, so one body serves both lists. The link offset that tells
  // them apart was stored in the list header by tmiInitTransactionLists.
  KernelListHeader *list = anchor != nullptr ? &(anchor->*which) : nullptr;
  ReturnCode rc = list == nullptr ? not_started(fid) : repaired(fid, list);
  // The list works on the cell handle, so Self must already be set. The caller's function id is
  // passed on, which lets traces, reports and crash points name the public routine instead of this
  // helper.
  if (rc == 0) rc = append ? kqiListAppend(fid, list, block->Self) : kqiListRemove(fid, list, block->Self);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

template <typename Match>
ReturnCode search(FunctionId fid, KernelListHeader *list, Match match, TransactionBlock **block) {
  *block = nullptr;
  ReturnCode rc = repaired(fid, list);
  if (rc == 0) {
    // The callback returns true to go on and false to stop, so the first match in list order is
    // the result.
    rc = kqiListWalk(fid, list, [&](HQC, void *cell) {
      auto *b = static_cast<TransactionBlock *>(cell);
      if (!match(b)) return true;
      *block = b;
      return false;
    });
  }
  // Only a walk that ended without error and without a match becomes the not-found warning.
  // Callers can therefore tell an absent transaction from a list that could not be read.
  if (rc == 0 && *block == nullptr) rc = trcW_TRAN_NOT_FOUND;
  return rc;
}

}  // namespace

extern "C" const char *tmiCallName(int32_t call) noexcept {
  // Both ends are checked: 12 gives "ax_unreg", while 13 and -1 give "unknown" without touching
  // the table.
  return call >= 0 && call <= tmiCALL_AX_UNREG ? kCallNames[call] : "unknown";
}

extern "C" void tmiBuildXTranid(const XID *xid, XTranid *tranid) noexcept {
  std::memset(tranid, 0, sizeof *tranid);
  tranid->Version = atmXTRANID_VERSION;
  tranid->TranType = atmTRAN_XA;
  // Copies the XID header and only the bytes in use: with a 20-byte global part and an 8-byte
  // branch part, 12 + 28 = 40 bytes. The rest stays zero, so bytes left over in an XID do not make
  // equal identifiers differ. Invalid lengths copy nothing, which keeps the read within the XID.
  if (tmiXIDLengthsValid(xid) != 0)
    std::memcpy(tranid->Data, xid, offsetof(XID, Data) + static_cast<size_t>(xid->GtridLength + xid->BqualLength));
}

// Builds the block that tmiAllocateTransaction copies for each new unit of work. TranPool and
// TranBlockSize must be set first, as tmiInitTransactionState does.
extern "C" ReturnCode tmiCreateProformaXATB(void) noexcept {
  xtrFNC_ENTRY(KJFN_tmiCreateProformaXATB);
  TMAnchorBlock *anchor = tmiAnchor();
  const RMConfigEntry *list = tmiRMConfigList();
  const SessionAnchor *session = labpSessionAnchor;
  ReturnCode rc = 0;
  void *address = nullptr;
  if (anchor == nullptr || list == nullptr || session == nullptr) {
    rc = not_started(KJFN_tmiCreateProformaXATB);
  } else if ((rc = xcsAllocateQuickCell(anchor->TranPool, &anchor->Proforma)) != 0) {
    anchor->Proforma = NULL_HQC;
    rc = storage(KJFN_tmiCreateProformaXATB, 1, rc);
  } else if ((rc = cell_address(KJFN_tmiCreateProformaXATB, anchor->Proforma, &address)) == 0) {
    auto *b = static_cast<TransactionBlock *>(address);
    // Clears the whole cell, not just sizeof(TransactionBlock), because the participants run past
    // the one that is declared. Zero is also the starting value of the states: tmiTRAN_NEW for the
    // block and tmiPART_IDLE for each participant.
    std::memset(b, 0, anchor->TranBlockSize);
    std::memcpy(b->StrucId, tmiTRAN_EYE, 4);
    b->Self = NULL_HQC;
    b->TranLink.Next = b->TranLink.Prev = b->IndoubtLink.Next = b->IndoubtLink.Prev = NULL_HQC;
    b->ParticipantCount = anchor->EntryCount;
    // The limit of 48 covers a name that fills its field and has no terminator.
    tmiBuildOwnXID(&b->Xid, session->QMNameString, static_cast<uint32_t>(strnlen(session->QMNameString, 48)));
    tmiBuildXTranid(&b->Xid, &b->Tranid);
    for (int32_t i = 0; i < anchor->EntryCount && rc == 0; ++i) {
      // Participants are indexed by rmid, so the list position must equal Rmid. A mismatch stops
      // the start-up here, before any block could record one manager's outcome under another.
      if (list[i].Rmid != i) {
        RMConfigEntry masked;
        tmiMaskedEntry(&list[i], &masked);
        xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmiCreateProformaXATB), 2, xecF_E_INVALID_PARAMETER_VALUE,
                xcsInserts(1, static_cast<uint32_t>(i)), xcsDumpList({{"RMCL Entry", &masked, sizeof masked}}), 0, 0);
        rc = xecSTOP_ALL;
        break;
      }
      ParticipantEntry &p = b->Participants[i];
      std::memcpy(p.StrucId, tmiPARTICIPANT_EYE, 4);
      p.Rmid = i;
      p.HistoryIndex = tmiHISTORY_PAIRS - 1;
    }
  }
  xtrFNC_EXIT(KJFN_tmiCreateProformaXATB, rc);
  return rc;
}

extern "C" ReturnCode tmiInitTransactionLists(void) noexcept {
  xtrFNC_ENTRY(KJFN_tmiInitTransactionLists);
  TMAnchorBlock *anchor = tmiAnchor();
  ReturnCode rc = anchor == nullptr ? not_started(KJFN_tmiInitTransactionLists) : 0;
  struct List {
    KernelListHeader *list;
    uint32_t offset;
  };
  if (rc == 0) {
    // Each list gets its own head cell from the block pool. The links lie at offsets 4 and 104 of
    // a block, so one block can be on both lists at once.
    for (const List &l : {List{&anchor->TranList, tmiTRAN_LINK_OFFSET}, List{&anchor->IndoubtList, tmiINDOUBT_LINK_OFFSET}}) {
      HQC head = NULL_HQC;
      void *cell = nullptr;
      if ((rc = xcsAllocateQuickCell(anchor->TranPool, &head)) != 0) {
        rc = storage(KJFN_tmiInitTransactionLists, 1, rc);
        break;
      }
      if ((rc = cell_address(KJFN_tmiInitTransactionLists, head, &cell)) != 0) break;
      // A head cell is a full pool cell with no eye-catcher and no XID. It serves only as the
      // fixed point of the circle and must not be treated as a transaction.
      std::memset(cell, 0, anchor->TranBlockSize);
      kqiListInit(l.list, head, cell, l.offset);
    }
  }
  xtrFNC_EXIT(KJFN_tmiInitTransactionLists, rc);
  return rc;
}

// Runs once, between the completion of the manager list and the first transaction. The state check
// enforces this: a call before the list is complete, or after the state has moved on, is dumped
// and refused.
extern "C" ReturnCode tmiInitTransactionState(DapContext *) noexcept {
  xtrFNC_ENTRY(KJFN_tmiInitTransactionState);
  TMAnchorBlock *anchor = tmiAnchor();
  SessionAnchor *session = labpSessionAnchor;
  ReturnCode rc = 0;
  if (anchor == nullptr || session == nullptr) {
    rc = not_started(KJFN_tmiInitTransactionState);
  } else if (anchor->State != tmiSTATE_PARTICIPANTS_COMPLETE) {
    xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmiInitTransactionState), 1, xecF_E_INVALID_PARAMETER_VALUE,
            xcsInserts(1, anchor->State), xcsDumpList({{"TM Anchor Block", anchor, sizeof *anchor}}), 0, 0);
    rc = xecSTOP_ALL;
  } else {
    // With 3 entries a block takes 540 + 3 * 56 = 708 bytes. The size is fixed from here on and
    // used for every clear and copy, so the entry count has to be final by now.
    anchor->TranBlockSize =
        tmiTRAN_FIXED_LENGTH + static_cast<uint32_t>(anchor->EntryCount) * static_cast<uint32_t>(sizeof(ParticipantEntry));
    rc = xcsAllocateQuickCellBlock(session->CoordinatorSet, anchor->TranBlockSize, tmiTRAN_CELLS_PER_EXTENT,
                                   &anchor->TranPool);
    if (rc != 0) {
      // A failed allocation leaves a null handle in the shared anchor, not whatever the call may
      // have written there. The mutex handles below are treated the same way.
      anchor->TranPool = NULL_HQCB;
      rc = storage(KJFN_tmiInitTransactionState, 2, rc);
    }
    if (rc == 0) rc = tmiCreateProformaXATB();
    if (rc == 0) {
      rc = xcsAllocateMemBlock(session->CoordinatorSet, 2, xcsMEM_BLOCK_MUTEX, &anchor->IndoubtMutexBlock,
                               &anchor->IndoubtMutex);
      if (rc != 0) {
        anchor->IndoubtMutexBlock = NULL_HSHMEMB;
        anchor->IndoubtMutex = NULL_HMTX;
        rc = storage(KJFN_tmiInitTransactionState, 3, rc);
      }
    }
    if (rc == 0) rc = tmiInitTransactionLists();
    // Set as the last step. tmiAllocateTransaction refuses to work before this state, so no block
    // can come from a pool, pro-forma or list that is only partly built.
    if (rc == 0) anchor->State = tmiSTATE_TRANSACTIONS_BUILT;
  }
  xtrFNC_EXIT(KJFN_tmiInitTransactionState, rc);
  return rc;
}

extern "C" ReturnCode tmiAllocateTransaction(TransactionBlock **block) noexcept {
  xtrFNC_ENTRY(KJFN_tmiAllocateTransaction);
  *block = nullptr;
  const TMAnchorBlock *anchor = tmiAnchor();
  ReturnCode rc = anchor == nullptr || anchor->State != tmiSTATE_TRANSACTIONS_BUILT
                      ? not_started(KJFN_tmiAllocateTransaction)
                      : 0;
  HQC cell = NULL_HQC;
  void *proforma = nullptr, *address = nullptr;
  if (rc == 0) rc = cell_address(KJFN_tmiAllocateTransaction, anchor->Proforma, &proforma);
  if (rc == 0 && (rc = xcsAllocateQuickCell(anchor->TranPool, &cell)) != 0)
    rc = storage(KJFN_tmiAllocateTransaction, 1, rc);
  // The cell is not yet known to any list or caller, so it has to be given back here or it would
  // be lost. The address error is kept as the result.
  if (rc == 0 && (rc = cell_address(KJFN_tmiAllocateTransaction, cell, &address)) != 0)
    (void)xcsFreeQuickCell(anchor->TranPool, cell);
  if (rc == 0) {
    // Copies the participants too, since TranBlockSize includes them. The copy also brings the
    // pro-forma's null Self, which is why the new cell's own handle is stored right after it.
    std::memcpy(address, proforma, anchor->TranBlockSize);
    auto *b = static_cast<TransactionBlock *>(address);
    b->Self = cell;
    *block = b;
  }
  xtrFNC_EXIT(KJFN_tmiAllocateTransaction, rc);
  return rc;
}

// Does not unlink anything: the block must already be off both lists, or its neighbours would
// still point to a cell that can be handed out again.
extern "C" ReturnCode tmiDeallocateTransaction(TransactionBlock *block) noexcept {
  xtrFNC_ENTRY(KJFN_tmiDeallocateTransaction);
  const TMAnchorBlock *anchor = tmiAnchor();
  ReturnCode rc = anchor == nullptr ? not_started(KJFN_tmiDeallocateTransaction) : 0;
  if (rc == 0) {
    // The handle lies inside the cell being freed, so it is read out first. The changed
    // eye-catcher then marks the block as dead for anyone looking at a dump.
    const HQC cell = block->Self;
    block->StrucId[0] = '?';
    rc = storage(KJFN_tmiDeallocateTransaction, 1, xcsFreeQuickCell(anchor->TranPool, cell));
  }
  xtrFNC_EXIT(KJFN_tmiDeallocateTransaction, rc);
  return rc;
}

extern "C" ReturnCode tmiIdentifyTransaction(DapContext *context, TransactionBlock *block) noexcept {
  xtrFNC_ENTRY(KJFN_tmiIdentifyTransaction);
  UniqueTag tag{};
  ReturnCode rc = storage(KJFN_tmiIdentifyTransaction, 1, xcsGetUniqueTag(&tag, context->Subpool));
  if (rc == 0) {
    // The tag is the ordering key, compared bytewise: the more significant word first.
    const uint8_t key[tmiTAG_LENGTH] = {
        static_cast<uint8_t>(tag.Epoch >> 24),   static_cast<uint8_t>(tag.Epoch >> 16),
        static_cast<uint8_t>(tag.Epoch >> 8),    static_cast<uint8_t>(tag.Epoch),
        static_cast<uint8_t>(tag.Counter >> 24), static_cast<uint8_t>(tag.Counter >> 16),
        static_cast<uint8_t>(tag.Counter >> 8),  static_cast<uint8_t>(tag.Counter)};
    // Replaces the first 8 bytes of the XID data and leaves the remaining bytes as the pro-forma
    // had them. Counters 0xFF and 0x100 become 00 00 00 FF and 00 00 01 00, which compare in
    // numeric order. Tranid holds a copy of the XID, so it must be rebuilt after the change.
    std::memcpy(block->Xid.Data, key, tmiTAG_LENGTH);
    tmiBuildXTranid(&block->Xid, &block->Tranid);
  }
  xtrFNC_EXIT(KJFN_tmiIdentifyTransaction, rc);
  return rc;
}

extern "C" ReturnCode tmiCreateTransaction(DapContext *context, TransactionBlock **block) noexcept {
  xtrFNC_ENTRY(KJFN_tmiCreateTransaction);
  TransactionBlock *b = nullptr;
  ReturnCode rc = tmiAllocateTransaction(&b);
  bool locked = false;
  // The number is fetched before the TM mutex is taken, which keeps that call out of the time the
  // list is locked.
  if (rc == 0) rc = kqiExpect(KJFN_tmiCreateTransaction, 1, apiAllocateTranNum(context, &b->Number));
  // The tag is drawn and the block appended under one hold of the mutex. Otherwise a thread with a
  // later tag could append first, and the list would no longer be in key order.
  if (rc == 0) locked = (rc = tmiLockTMMutex()) == 0;
  if (rc == 0) rc = tmiIdentifyTransaction(context, b);
  if (rc == 0) rc = tmiAddTransaction(b);
  if (locked) rc = kqiCombineCodes(rc, tmiUnlockTMMutex());
  if (rc != 0 && b != nullptr) {
    (void)tmiDeallocateTransaction(b);
    b = nullptr;
  }
  *block = b;
  xtrFNC_EXIT(KJFN_tmiCreateTransaction, rc);
  return rc;
}

extern "C" ReturnCode tmiRecreateTransaction(DapContext *context, const XID *xid, TransactionBlock **block) noexcept {
  xtrFNC_ENTRY(KJFN_tmiRecreateTransaction);
  TransactionBlock *b = nullptr;
  // The lengths are checked before anything is allocated, because the XID comes from the caller
  // and its lengths decide how much is copied and compared later.
  ReturnCode rc = tmiXIDLengthsValid(xid) != 0 ? tmiAllocateTransaction(&b)
                                               : kqiUnexpected(KJFN_tmiRecreateTransaction, 1, arcE_XAER_INVAL);
  if (rc == 0) {
    std::memcpy(&b->Xid, xid, sizeof b->Xid);
    tmiBuildXTranid(&b->Xid, &b->Tranid);
    // The store may still have its branch of this unit of work, and then that branch's number is
    // used again. arcE_XAER_NOTA only means that there is none, so a new number is allocated;
    // other errors end the call.
    rc = apiTranNumFromXTranid(context, &b->Tranid, &b->Number);
    if (rc == arcE_XAER_NOTA) rc = apiAllocateTranNum(context, &b->Number);
    rc = kqiExpect(KJFN_tmiRecreateTransaction, 2, rc);
  }
  // Placed by key, because blocks may be recreated in another order than they were first made. No
  // mutex is taken on this path, unlike in tmiCreateTransaction.
  if (rc == 0) rc = tmiInsertTransaction(b);
  if (rc != 0 && b != nullptr) {
    (void)tmiDeallocateTransaction(b);
    b = nullptr;
  }
  *block = b;
  xtrFNC_EXIT(KJFN_tmiRecreateTransaction, rc);
  return rc;
}

extern "C" ReturnCode tmiDestroyTransaction(DapContext *context, TransactionBlock **block, int32_t writeForget) noexcept {
  xtrFNC_ENTRY(KJFN_tmiDestroyTransaction);
  TransactionBlock *b = *block;
  ReturnCode rc = 0;
  if ((b->Flags & (tmiTRANF_OUTCOME_PENDING | tmiTRANF_UNEXPECTED)) != 0) {
    // Some participant has not had the outcome: the block is what recovery and the operator work from.
    const TMAnchorBlock *anchor = tmiAnchor();
    // The dump covers the participants when the anchor gives the block size, and otherwise only
    // the fixed 540 bytes. The block stays on its lists and the caller keeps its pointer.
    xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmiDestroyTransaction), 1, xecF_E_INVALID_PARAMETER_VALUE,
            xcsInserts(b->Flags), xcsDumpList({{"Transaction", b, anchor != nullptr ? anchor->TranBlockSize : 540u}}),
            0, 0);
    rc = krcE_UNEXPECTED_ERROR;
  } else if ((rc = tmiLockTMMutex()) == 0) {
    // The forget record comes before the removal. If writing it fails, the block is still listed
    // with its state unchanged, so the transaction has not vanished from memory while the log
    // still knows it.
    if (writeForget != 0) rc = tmiLogForget(context, b);
    if (rc == 0) {
      b->State = tmiTRAN_ENDING;
      rc = tmiRemoveTransaction(b);
    }
    rc = kqiCombineCodes(rc, tmiUnlockTMMutex());
    // The cell is freed only once the block is off the transaction list, so a search under the TM
    // mutex cannot reach it any more. The caller's pointer is cleared only when this has worked
    // too.
    if (rc == 0) rc = tmiDeallocateTransaction(b);
    if (rc == 0) *block = nullptr;
  }
  xtrFNC_EXIT(KJFN_tmiDestroyTransaction, rc);
  return rc;
}

// Appending is enough to keep key order for new transactions, since tmiCreateTransaction draws the
// tag under the same mutex hold. Recreated ones go through tmiInsertTransaction.
extern "C" ReturnCode tmiAddTransaction(TransactionBlock *block) noexcept {
  return change(KJFN_tmiAddTransaction, &TMAnchorBlock::TranList, block, true);
}
extern "C" ReturnCode tmiRemoveTransaction(TransactionBlock *block) noexcept {
  return change(KJFN_tmiRemoveTransaction, &TMAnchorBlock::TranList, block, false);
}
extern "C" ReturnCode tmiAddToIndoubtList(TransactionBlock *block) noexcept {
  return change(KJFN_tmiAddToIndoubtList, &TMAnchorBlock::IndoubtList, block, true);
}
extern "C" ReturnCode tmiRemoveFromIndoubtList(TransactionBlock *block) noexcept {
  return change(KJFN_tmiRemoveFromIndoubtList, &TMAnchorBlock::IndoubtList, block, false);
}

// After the last element whose key is not greater, before the first that is: equal keys keep
// the order they came in.
extern "C" ReturnCode tmiInsertTransaction(TransactionBlock *block) noexcept {
  xtrFNC_ENTRY(KJFN_tmiInsertTransaction);
  TMAnchorBlock *anchor = tmiAnchor();
  KernelListHeader *list = anchor != nullptr ? &anchor->TranList : nullptr;
  ReturnCode rc = list == nullptr ? not_started(KJFN_tmiInsertTransaction) : repaired(KJFN_tmiInsertTransaction, list);
  HQC before = NULL_HQC;
  if (rc == 0) {
    // The head cell is the default place: inserting before it means at the end, which covers both
    // an empty list and a key not below any other. With keys 3, 5, 5, 8 a new 5 stops at 8 and
    // lands after the second 5.
    before = list->Sentinel;
    rc = kqiListWalk(KJFN_tmiInsertTransaction, list, [&](HQC at, void *cell) {
      if (tmiCompareXIDKeys(&static_cast<TransactionBlock *>(cell)->Xid, &block->Xid) > 0) {
        before = at;
        return false;
      }
      return true;
    });
  }
  void *next = nullptr;
  if (rc == 0) rc = cell_address(KJFN_tmiInsertTransaction, before, &next);
  if (rc == 0) {
    // The walk gives only the successor, so the predecessor is read from its back link. For the
    // head cell that is the last element, as the list is circular.
    const HQC after = lcsLinksOf(next, list->LinkOffset)->Prev;
    // The intent names removal as the repair: if the process dies before the insert is completed,
    // the next routine to use the list takes this element off again.
    rc = lcsLinkAdd(&list->Intent, list->LinkOffset, after, before, block->Self, kqiINTENT_REMOVE);
  }
  if (rc == 0) {
    KJM_CRASH_POINT("coordinator-list-ordered-insert-linked");
    // Ends the change by settling the repair words. Until this call the block is linked but still
    // counts as unfinished, and the crash point above tests exactly that gap.
    lcsLinkComplete(&list->Intent);
  }
  xtrFNC_EXIT(KJFN_tmiInsertTransaction, rc);
  return rc;
}

extern "C" ReturnCode tmiSearchTranList(const XID *xid, TransactionBlock **block) noexcept {
  xtrFNC_ENTRY(KJFN_tmiSearchTranList);
  TMAnchorBlock *anchor = tmiAnchor();
  // The result points into the shared cell, not to a copy. tmiDestroyTransaction unlinks under the
  // TM mutex and then frees the cell, so the caller should hold that mutex while it relies on the
  // pointer.
  ReturnCode rc = anchor == nullptr ? not_started(KJFN_tmiSearchTranList)
                                    : search(KJFN_tmiSearchTranList, &anchor->TranList,
                                             [&](const TransactionBlock *b) { return tmiXIDEqual(&b->Xid, xid) != 0; },
                                             block);
  xtrFNC_EXIT(KJFN_tmiSearchTranList, rc);
  return rc;
}

extern "C" ReturnCode tmiSearchIndoubtList(int32_t keyKind, const void *key, TransactionBlock **block) noexcept {
  xtrFNC_ENTRY(KJFN_tmiSearchIndoubtList);
  TMAnchorBlock *anchor = tmiAnchor();
  ReturnCode rc = 0;
  *block = nullptr;
  if (anchor == nullptr) {
    rc = not_started(KJFN_tmiSearchIndoubtList);
  } else if (keyKind == tmiKEY_XID) {
    // The kind alone decides how the untyped key is read, so a caller must pass a pointer of the
    // matching type; a wrong pairing cannot be noticed here.
    const auto *xid = static_cast<const XID *>(key);
    rc = search(KJFN_tmiSearchIndoubtList, &anchor->IndoubtList,
                [&](const TransactionBlock *b) { return tmiXIDEqual(&b->Xid, xid) != 0; }, block);
  } else if (keyKind == tmiKEY_TRANNUM) {
    const auto *number = static_cast<const TranNum *>(key);
    rc = search(KJFN_tmiSearchIndoubtList, &anchor->IndoubtList,
                [&](const TransactionBlock *b) { return b->Number.High == number->High && b->Number.Low == number->Low; },
                block);
  } else {
    // An unknown kind is reported without looking at the key or the list, and the block stays
    // null.
    xcsFFST(tmiCOMPONENT, xtrFID_INDEX(KJFN_tmiSearchIndoubtList), 1, xecF_E_INVALID_PARAMETER_VALUE,
            xcsInserts(1, static_cast<uint32_t>(keyKind)), nullptr, 0, 0);
    rc = krcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_tmiSearchIndoubtList, rc);
  return rc;
}

extern "C" ReturnCode tmxCurrentTranNum(DapContext *context, TranNum *number) noexcept {
  const TMThreadAnchor *ta = context->CoordinatorThread;
  // Needs a thread anchor with a current unit of work; otherwise the caller's number is left
  // untouched. On success the number is copied out, so it remains valid after the block has been
  // destroyed.
  if (ta == nullptr || ta->CurrentTransaction == nullptr) return kqiUnexpected(KJFN_tmxBeginTransaction, 90, xecC_E_NOT_INIT);
  *number = ta->CurrentTransaction->Number;
  return 0;
}
