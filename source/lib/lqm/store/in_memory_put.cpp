/*
 * The in-memory put (in_memory_queue.h): a message is placed in its queue's
 * file or buffer space, its record written (and, when persistent, logged and
 * linked into its file chain), and the message linked into its priority
 * chain; aqhRecoverQueue then completes it.
 *
 * Records: the section's opWord and recoveryBits; QControl's depth
 * snapshot, placed index, set-flags word and next QSEQN; the message's Spc
 * and detail entry; the QHandle's counters.
 *
 * Locks: none of its own; the caller holds the queue's object lock.
 *
 * Crash: the put runs under opWord 2 with the bits of each step it has
 * taken (0x20 the snapshot, 0x80 the units, 0x200 the file link, 0x400 the
 * chain); a process that dies before opWord 1 has the next operation undo
 * all of it: the link written back, the chain unlinked, the units freed, the
 * counters restored. Flags that make the message visible as persistent come
 * only at completion.
 */
#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/store/joined_work.h"
#include "lqm/store/message_groups.h"
#include "lqm/store/store_helpers.h"
#include "trace.h"

namespace {

constexpr uint16_t kPersistentFlags = aqsSPC_PERSISTENT | aqsSPC_LINKED;

// The details the put caches and writes with the record.
void fill_details(MessageDetails *d, const KJMD &md, int16_t priority, uint32_t length) {
  std::memset(d, 0, sizeof *d);
  d->Priority = priority;
  d->Persistence = md.Persistence == KJPER_PERSISTENT ? 1 : 0;
  d->DataLength = length;
  std::memcpy(d->MsgId, md.MsgId, sizeof d->MsgId);
  std::memcpy(d->CorrelId, md.CorrelId, sizeof d->CorrelId);
  std::memcpy(d->GroupId, md.GroupId, sizeof d->GroupId);
  d->MsgSeqNumber = md.MsgSeqNumber;
  d->Offset = md.Offset;
  d->OriginalLength = md.OriginalLength;
  d->MsgFlags = md.MsgFlags;
  d->ReportKind = aqhReportKind(&md);
}

}  // namespace

extern "C" void aqhPrepareOperation(StoreOpContext *op) noexcept {
  if (StoreThreadArea *t = op->Thread) {
    t->LastLSN = aqs::NullLSN();
    t->TranBlock = NULL_HSHMEMB;
    t->InUnitOfWork = 0;
    t->Logged = 0;
  }
  op->Control->OpTransaction = NULL_HSHMEMB;
}

extern "C" ReturnCode aqhPutMessage(StoreOpContext *op, QHandle *qh, PutRequest *req) noexcept {
  xtrFNC_ENTRY(KJFN_aqhPutMessage);
  ReturnCode rc = 0;
  StoreQueueSection *s = op->Section;
  QControl *c = op->Control;
  LocalQAttrs &a = qh->Attributes.Local;
  KJMD &md = req->Header->MsgDesc;
  aqhPrepareOperation(op);
  aqs::BeginChange(s);
  if ((req->Flags & KJPMO_SYNCPOINT) != 0) rc = aqhJoinUnitOfWork(op);
  int32_t priority = req->Priority;
  if (a.DeliverySequence == 1) priority = a.Q.DefaultPriority;
  const uint32_t highest = aqipGData != nullptr ? aqipGData->HighestPriority : aqsPRIORITIES - 1;
  if (priority < 0 || priority > static_cast<int32_t>(highest)) priority = static_cast<int32_t>(highest);
  Spc *d = nullptr;
  adtQMSGD *e = nullptr;
  if (rc == 0) {
    aqs::TakeDepthSnapshot(c, qh);
    lcsStoreFence();
    s->RecoveryBits |= aqsR_LOAD;
    rc = aqhLocateSpace(op, qh, md.Persistence != KJPER_PERSISTENT ? 1 : 0, req->DataLength, &d);
  }
  if (rc == 0) {
    e = aqhTakeDetailSlot(op, d);
    md.BackoutCount = 0;
    fill_details(&e->Details, md, static_cast<int16_t>(priority), req->DataLength);
    const auto *prefix = reinterpret_cast<const MessageHeaderPrefix *>(req->Header);
    aqhDescribeMessage(d, &e->Details, prefix->PutTime, md.Expiry);
    d->Flags |= static_cast<uint32_t>(priority);
    c->SpcFlags = e->Details.Persistence == 1 ? kPersistentFlags : 0;
    if ((static_cast<uint32_t>(md.MsgFlags) & 0x1Fu) != 0 && (rc = aqhAddGroupCell(op, e)) == 0)
      s->RecoveryBits |= aqsR_GROUP_CELL;
  }
  // Inside a unit of work the message stays uncommitted until the sync point; its entry names it.
  const bool joined = rc == 0 && op->Thread != nullptr && op->Thread->InUnitOfWork != 0;
  SLE *entry = nullptr;
  if (joined) {
    c->SpcFlags |= aqsSPC_PUT_UNCOMMITTED;
    rc = aqhJoinStep(op, qh, e->Details.Persistence == 1 ? 1u : 0u,
                     (req->Flags & aqmPUT_GENERATED) != 0 ? atmSLE_GENERATED_ALLOWANCE : 0u,
                     aqsSLE_OP_PUT | ((req->Flags & aqmPUT_STAYS_ON_ROLLBACK) != 0 ? aqsSLE_OP_STAYS : 0u),
                     d->FirstUnit, &entry);
  }
  if (rc == 0) {
    aqhAssignSeqn(c->NextQSeqn, e->Details.Seqn);
    rc = aqqWriteMsg(op, qh, &c->Chains[priority], e, req);
  }
  KJM_CRASH_POINT("store-put-written");
  if (rc == 0) rc = aqhAddMsg(op, qh, d, joined ? aqmQOPPUTSYNC : aqmQOPPUT);
  KJM_CRASH_POINT("store-put-chained");
  if (rc == 0 && joined) aqhRecordOperationLSN(op, entry);
  if (rc == 0) {
    lcsStoreFence();
    s->OpWord = aqsOP_COMPLETING;
    lcsStoreFence();
    KJM_CRASH_POINT("store-put-placed");
    rc = aqhRecoverQueue(op, qh);
  }
  xtrFNC_EXIT(KJFN_aqhPutMessage, rc);
  return rc;
}
