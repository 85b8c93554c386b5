/*
 * In-memory repair and the shutdown routines of a queue (in_memory_queue.h):
 * completing or undoing the operation opWord and the recovery bits record,
 * reading a message's details back into the detail table, emptying a
 * queue's image, recounting its depth, truncating its file and the media
 * image of an empty queue at shutdown.
 *
 * Records: the section's opWord and recoveryBits; QControl's placed index
 * (OperationWord), removed index (WorkingWord), set-flags word (SpcFlags),
 * kept-message flags (SecondFlags) and depth snapshot; the chains, the Spc
 * descriptors, the allocation map, the detail table and the cursors.
 *
 * Locks: none of its own; the caller holds the queue's object lock.
 *
 * Crash: each recovery bit is cleared only once its step is done and every
 * step can be done again, so a completion or undo that is itself cut short is
 * resumed by the next operation on the queue. The removal of a message's
 * group entry is made repeatable by clearing the message's record-present
 * flag (completion) or the group-cell bit (undo) right after it.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/store/joined_work.h"
#include "lqm/store/message_groups.h"
#include "lqm/store/operation_guard.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/queue_headers.h"
#include "lqm/store/scratch_pads.h"
#include "lqm/store/store_helpers.h"
#include "lqm/store/sync_point.h"
#include "trace.h"

namespace {

// The completion words replace the five transactional bits of a message's flags.
void give_flags(Spc *m, uint16_t flags) { m->Flags = (m->Flags & ~aqsSPC_COMPLETION_BITS) | flags; }

/*
 * The bit only a scratch-pad update sets: pads are updated by their own
 * layer, which this build does not have, so finding it means the words are
 * not to be trusted. (A joined operation's bits and the sync point's own
 * step, aqsR_CLEAR_COMPLETE, are repaired here.)
 */
constexpr uint32_t kForeignBits = aqsR_PAD_UPDATE;

ReturnCode foreign_steps(StoreOpContext *op, QHandle *qh) {
  const uint32_t bits = op->Section->RecoveryBits & kForeignBits;
  if (bits == 0) return 0;
  xcsFFST(4, xtrFID_INDEX(KJFN_aqhRecoverQueue), 1, lrcE_OBJECT_DAMAGED, xcsInserts(bits),
          xcsDumpList({{"QHandle", qh, sizeof *qh}}), 0, 0);
  return lrcE_OBJECT_DAMAGED;
}

// Deletes the group entry of a message whose details are present.
ReturnCode delete_group_cell(StoreOpContext *op, Spc *m) {
  adtQMSGD *d = nullptr;
  ReturnCode rc = aqhLoadMsgDetails(op, m, &d, nullptr);
  if (rc == 0) rc = aqhDeleteGroupCell(op, d);
  return rc;
}

ReturnCode complete(StoreOpContext *op, QHandle *qh) {
  StoreQueueSection *s = op->Section;
  QControl *c = op->Control;
  uint32_t &bits = s->RecoveryBits;
  // The file-level change reached its end with the operation.
  bits &= ~(aqsR_LINK | aqsR_LINK_LOGGED);
  aqqCompletePadUpdate(op, qh);
  ReturnCode rc = foreign_steps(op, qh);
  if (rc == 0 && (bits & aqsR_PLACING) != 0) {
    if (Spc *m = aqs::SpcOf(op, c->OperationWord)) give_flags(m, c->SpcFlags);
    lcsStoreFence();
    bits &= ~(aqsR_PLACING | aqsR_PLACED_LINKED);
  }
  if (rc == 0 && (bits & aqsR_REMOVING) != 0) {
    Spc *m = aqs::SpcOf(op, c->WorkingWord);
    if (m == nullptr) {
      // Nothing to finish.
    } else if ((bits & aqsR_REMOVED_UNLINKED) != 0) {
      rc = aqhMoveBcid(op, qh, m->FirstUnit);
      if (rc == 0 && (m->Flags & aqsSPC_PRESENT) != 0 && (m->Flags & aqsSPC_GROUP_BITS) != 0)
        rc = delete_group_cell(op, m);
      if (rc == 0) {
        m->Flags &= ~aqsSPC_PRESENT;
        aqhFreeDetailSlot(op, m);
        aqhReleaseSpace(op, qh, m->FirstUnit);
        lcsStoreFence();
        bits &= ~aqsR_REMOVED_UNLINKED;
      }
    } else {
      // A get inside a unit of work keeps the message, marked as got.
      give_flags(m, c->SecondFlags);
    }
    if (rc == 0) {
      lcsStoreFence();
      bits &= ~aqsR_REMOVING;
    }
  }
  // A joined operation's entry is complete and its LSN goes to the transaction.
  if (rc == 0) rc = aqhCompleteJoinedWork(op);
  // A sync point's step is done: its soft-log entry is not to be applied again.
  if (rc == 0 && (bits & aqsR_CLEAR_COMPLETE) != 0) aqsClearEntryComplete(op);
  return rc;
}

ReturnCode undo(StoreOpContext *op, QHandle *qh) {
  StoreQueueSection *s = op->Section;
  QControl *c = op->Control;
  uint32_t &bits = s->RecoveryBits;
  ReturnCode rc = 0;
  if ((bits & aqsR_LINK) != 0) rc = aqqRecoverQueue(op, qh);
  // A pad update undone: its old selector is back in the file and memory never switched.
  if (rc == 0 && qh->ObjectType == apiOT_SCRATCH_PAD) bits &= ~aqsR_PAD_UPDATE;
  if (rc == 0) rc = foreign_steps(op, qh);
  if (rc == 0) rc = aqhUndoJoinedWork(op);
  // A sync point's step places no message: the one it commits was in its chain before.
  if (rc == 0 && (bits & aqsR_CLEAR_COMPLETE) != 0) bits &= ~(aqsR_PLACING | aqsR_PLACED_LINKED);
  if (rc == 0 && (bits & aqsR_PLACING) != 0) {
    Spc *m = aqs::SpcOf(op, c->OperationWord);
    if (m != nullptr && (bits & aqsR_PLACED_LINKED) != 0) {
      aqhUnlinkMsg(op, m);
      lcsStoreFence();
      bits &= ~aqsR_PLACED_LINKED;
    }
    if (m != nullptr) {
      if ((bits & aqsR_GROUP_CELL) != 0 && (rc = delete_group_cell(op, m)) == 0) bits &= ~aqsR_GROUP_CELL;
      if (rc == 0) {
        aqhFreeDetailSlot(op, m);
        m->Flags &= ~aqsSPC_PRESENT;
        aqhReleaseSpace(op, qh, m->FirstUnit);
      }
    }
    if (rc == 0) {
      lcsStoreFence();
      bits &= ~aqsR_PLACING;
    }
  }
  if (rc == 0 && (bits & aqsR_REMOVING) != 0) {
    if ((bits & aqsR_REMOVED_UNLINKED) != 0) {
      if (Spc *m = aqs::SpcOf(op, c->WorkingWord)) aqhRelinkMsg(op, m);
      lcsStoreFence();
      bits &= ~aqsR_REMOVED_UNLINKED;
    }
    bits &= ~aqsR_REMOVING;
  }
  if (rc == 0 && (bits & aqsR_LOAD) != 0) {
    aqs::RestoreDepthSnapshot(c, qh);
    lcsStoreFence();
    bits &= ~aqsR_LOAD;
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode aqhRecoverQueue(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqhRecoverQueue);
  ReturnCode rc = 0;
  StoreQueueSection *s = &qh->Store;
  if (op->Control != nullptr && op->Section != nullptr) {
    rc = s->OpWord == aqsOP_COMPLETING ? complete(op, qh) : undo(op, qh);
    if (rc != 0 && rc != lrcE_OBJECT_DAMAGED && !xcsIsStopCode(rc)) {
      xcsFFST(4, xtrFID_INDEX(KJFN_aqhRecoverQueue), 0, rc, xcsInserts(rc), xcsDumpList({{"QHandle", qh, sizeof *qh}}),
              0, 0);
      rc = lrcE_OBJECT_DAMAGED;
    }
  }
  s->RecoveryBits &= ~(aqsR_SOFT_LOG | aqsR_RECORD_LSN | aqsR_CLEAR_COMPLETE | aqsR_GROUP_CELL);
  xtrFNC_EXIT(KJFN_aqhRecoverQueue, rc);
  return rc;
}

extern "C" ReturnCode aqhLoadMsgDetails(StoreOpContext *op, Spc *spc, adtQMSGD **detail, uint32_t extra[4]) noexcept {
  xtrFNC_ENTRY(KJFN_aqhLoadMsgDetails);
  ReturnCode rc = 0;
  *detail = nullptr;
  if (spc == nullptr || (spc->Flags & aqsSPC_PRESENT) == 0 || op->DetailTable == nullptr) {
    // Nothing to read: a caller asked for the details of a unit that holds no record.
    QHandle *qh = op->QHandle;
    xcsFFST(4, xtrFID_INDEX(KJFN_aqhLoadMsgDetails), 0, xecSTOP_ALL, xcsInserts(),
            xcsDumpList({{"QHandle", qh, qh != nullptr ? uint32_t{sizeof *qh} : 0u},
                         {"Spc", spc, spc != nullptr ? uint32_t{sizeof *spc} : 0u}}),
            0, 0);
    rc = xecSTOP_ALL;
  } else if ((spc->Flags & aqsSPC_DETAILS_CACHED) != 0) {
    *detail = aqhDetailEntry(op, spc->Slot);
    if (extra != nullptr) rc = aqqLoadMsgDtl(op, op->QHandle, spc, *detail, extra);
  } else {
    adtQMSGD *e = aqhTakeDetailSlot(op, spc);
    rc = aqqLoadMsgDtl(op, op->QHandle, spc, e, extra);
    if (rc == 0) {
      *detail = e;
    } else {
      // A slot whose read failed holds nothing.
      aqhFreeDetailSlot(op, spc);
    }
  }
  xtrFNC_EXIT(KJFN_aqhLoadMsgDetails, rc);
  return rc;
}

extern "C" ReturnCode aqhResetQueue(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqhResetQueue);
  ReturnCode rc = 0;
  StoreQueueSection *s = &qh->Store;
  QControl *c = op->Control;
  if ((s->Flags & aqsF_HEAP_BUILT) != 0 && c != nullptr) {
    const aqsHeapSizes z = aqsComputeHeapSizes(&c->Storage);
    aqsFreeSpaceTable(s, &z);
    Spc *zero = nullptr;
    rc = aqtIdxToNewSpcFn(op, 0, &zero);
    aqsFreeMapChunks(s, &z);
    if (op->ChunkFullMap != nullptr) std::memset(op->ChunkFullMap, 0, z.ChunkFullMapBytes);
    const uint16_t highest = static_cast<uint16_t>(aqipGData != nullptr ? aqipGData->HighestPriority : 9);
    if (rc == 0)
      rc = aqs::ForEachCursor(op, [highest](BrowseCursor *cursor) {
        cursor->ResumePriority = highest;
        cursor->Position.Seqn[0] = cursor->Position.Seqn[1] = 0;
        cursor->Flags &= ~(aqhBC_POSITIONED | aqhBC_LOCKED);
        return ReturnCode{0};
      });
    if (op->DetailTable != nullptr) {
      auto *head = static_cast<uint16_t *>(op->DetailTable);
      const uint32_t slots = uint32_t{head[0]} + 1;
      head[1] = 0;
      for (uint32_t i = 0; i < slots; ++i) aqhDetailEntry(op, i)->SpaceIndex = 0;
    }
  }
  if (c != nullptr)
    for (PriorityChain &chain : c->Chains) {
      chain.ScanHint = chain.Oldest = chain.Newest = 0;
      chain.FirstPersistent = chain.FirstBufferWritten = -1;
    }
  s->Flags &= ~aqsF_DEFERRED_LINKS;
  s->RecoveryBits &= ~aqsR_PURGED;
  xtrFNC_EXIT(KJFN_aqhResetQueue, rc);
  return rc;
}

extern "C" ReturnCode aqhReCalculateDepth(StoreOpContext *op, QHandle *qh, uint32_t mode) noexcept {
  xtrFNC_ENTRY(KJFN_aqhReCalculateDepth);
  ReturnCode rc = 0;
  QControl *c = op->Control;
  if ((qh->Store.Flags & aqsF_LOADED) != 0 && c != nullptr) {
    LocalQAttrs &a = qh->Attributes.Local;
    if (mode == 0) a.CurrentDepth = a.TriggerEligibleCount = -1;
    int32_t depth = 0, eligible = 0;
    const uint64_t limit = uint64_t{c->FileRegion.EndUnit} + c->BufferRegion.EndUnit;
    for (uint32_t p = 0; p < aqsPRIORITIES; ++p) {
      uint64_t steps = 0;
      for (Spc *m = aqs::SpcOf(op, c->Chains[p].Oldest); m != nullptr && ++steps <= limit; m = aqs::SpcOf(op, m->Newer)) {
        // A message got inside an open unit of work is no longer in the depth.
        if ((m->Flags & aqsSPC_GOT_UNCOMMITTED) != 0) continue;
        if (mode == 1 && (m->Flags & aqsSPC_PERSISTENT) == 0) continue;
        ++depth;
        if (static_cast<int32_t>(p) >= a.TriggerMessagePriority) ++eligible;
      }
    }
    if (mode == 1) {
      rc = aqqResetQDepth(op, qh, depth);
    } else {
      a.CurrentDepth = depth;
      a.TriggerEligibleCount = eligible;
      if (a.HighDepth < depth) a.HighDepth = depth;
    }
  }
  xtrFNC_EXIT(KJFN_aqhReCalculateDepth, rc);
  return rc;
}

extern "C" ReturnCode aqhTruncateQueue(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqhTruncateQueue);
  uint32_t length = 0;
  if ((qh->Store.Flags & (aqsF_LOCAL_QUEUE | aqsF_LOADED)) == (aqsF_LOCAL_QUEUE | aqsF_LOADED))
    aqhImageSize(op, qh, aqhIMAGE_FILE, &length);
  const ReturnCode rc = aqpCheckPointQ(op, qh, length);
  xtrFNC_EXIT(KJFN_aqhTruncateQueue, rc);
  return rc;
}

extern "C" ReturnCode aqhShutdownQueue(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqhShutdownQueue);
  ReturnCode rc = 0;
  const DapSessionData *session = aocSessionData();
  if (session != nullptr && (session->State & aocSTATE_LINEAR_LOG) != 0) {
    if (qh->ObjectType == apiOT_LOCAL_QUEUE) {
      const LocalQAttrs &a = qh->Attributes.Local;
      if ((qh->Store.Flags & aqsF_LOADED) != 0 && a.CurrentDepth == 0 && a.StoreWord1 == 0)
        rc = aomRecordMediaImage(op->Dap, qh, qh->ObjectType, aqqHEADER_LENGTH);
    } else {
      const uint32_t size = qh->ObjectType == apiOT_SCRATCH_PAD ? aqsPAD_FILE_OFFSET + aqsPAD_FILE_BYTES : aqqHEADER_LENGTH;
      rc = aomRecordMediaImage(op->Dap, qh, qh->ObjectType, size);
    }
  }
  xtrFNC_EXIT(KJFN_aqhShutdownQueue, rc);
  return rc;
}
