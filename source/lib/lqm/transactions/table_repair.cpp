/*
 * The repair of the transaction table (attRecoverTranTable): the next holder
 * of the table mutex finishes or undoes the change that RecFlags records.
 *
 * Records: the table's RecFlags, entry in work and operation records in
 * atmpSessionData. Locks: the caller holds the table mutex.
 *
 * Which list step to undo follows from the step RecFlags names, not from the
 * operation records alone: a record stays set for a moment after the step
 * value that says its list change is complete (0x201, 0x301, 0x901, 0x903),
 * and undoing it then would unlink an entry that is in the table (or link
 * one that has left it) before the operation runs on from the later step.
 * At those steps the record is only cleared; it is undone only at the steps
 * during which its change may be half made. So a repair may stop anywhere
 * and the next one, resuming from the recorded step, gives the same table.
 *
 * A repair that dies itself leaves 0x10000 (repair running); the next one
 * does not try again and the table is marked broken (0x20000): every later
 * lock of the table fails with 0x40406110 until the queue manager restarts.
 * A fault inside the repair is trapped and does the same.
 */
#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "lqm/transactions/repair_traps.h"
#include "lqm/transactions/soft_logs.h"
#include "lqm/transactions/transaction_neighbours.h"
#include "trace.h"

namespace {

ReturnCode stop_all(uint32_t probe, atmpSessionData *s, ReturnCode reason = xecSTOP_ALL) {
  xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_attRecoverTranTable), probe, reason, xcsInserts(s->RecFlags),
          xcsDumpList({{"RecFlags", &s->RecFlags, sizeof s->RecFlags}, {"SessionData", s, sizeof *s}}), 0, 0);
  return xecSTOP_ALL;
}

// Undoes the record's list change when the step says it may be half made; else only clears it.
ReturnCode settle_record(LinkRecord *record, bool mayBeHalfMade) {
  if (mayBeHalfMade) return lcsLinkRecover(record);
  lcsLinkComplete(record);
  return 0;
}

ReturnCode run_operation(attTableContext *c, atmpSessionData *s, uint32_t operation) {
  const uint32_t step = s->RecFlags & 0xFFu;
  const HSHMEMB entry = s->EntryInWork;
  ReturnCode rc = 0;
  switch (operation) {
    case attREC_DEALLOCATE:
      rc = attDeallocateTransaction(c, entry);
      break;
    case attREC_ADD:
    case attREC_REMOVE:
      // Steps 0 link or unlink; step 1 names both lists done.
      rc = settle_record(&s->ChainOperation, step == 0);
      if (rc == 0) rc = settle_record(&s->OrderOperation, step == 0);
      if (rc == 0) rc = operation == attREC_ADD ? attAddTransaction(c, entry) : attRemoveTransaction(c, entry);
      break;
    case attREC_START: {
      const TCB *tcb = attTCBAddress(entry);
      rc = tcb != nullptr ? atxPerformStart(c->Dap, &tcb->Tranid, c->Thread->Rmid, 0) : stop_all(5, s);
      break;
    }
    case attREC_MOVE:
      // Step 0 unlinks and step 2 links; 1, 3 and 4 follow a finished list change.
      rc = settle_record(&s->OrderOperation, step == 0 || step == 2);
      if (rc == 0) rc = attMoveTransaction(c, entry);
      break;
    case attREC_SWAP:
      rc = attSwapSoftLog(c, entry);
      break;
    case 0:
      break;
    default:
      rc = stop_all(6, s);
      break;
  }
  return rc;
}

ReturnCode repair(attTableContext *c, atmpSessionData *s) {
  if ((s->RecFlags & attREC_REPAIRING) != 0) return stop_all(1, s);
  s->RecFlags |= attREC_REPAIRING;
  lcsStoreFence();
  KJM_CRASH_POINT("att-repair-running");
  if ((s->RecFlags & attREC_OPERATION_MASK) != 0) {
    xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_attRecoverTranTable), 2, arcE_OPERATION_FAILED, xcsInserts(s->RecFlags),
            xcsDumpList({{"RecFlags", &s->RecFlags, sizeof s->RecFlags}}), 0, 0);
  }
  ReturnCode rc = 0;
  for (;;) {
    const uint32_t operation = s->RecFlags & attREC_OPERATION_MASK;
    rc = run_operation(c, s, operation);
    if (rc != 0) break;
    const uint32_t now = s->RecFlags & attREC_OPERATION_MASK;
    if (now == operation) {
      rc = stop_all(3, s);
      break;
    }
    // A start that did not finish rolls on into its removal and deallocation.
    if (now != attREC_DEALLOCATE && now != attREC_ADD && now != attREC_REMOVE) break;
  }
  s->RecFlags &= ~attREC_REPAIRING;
  return rc;
}

struct Repair {
  attTableContext *c;
  atmpSessionData *s;
};

ReturnCode trapped_repair(attTableContext *c, atmpSessionData *s) {
  Repair r{c, s};
  return atmRunTrapped([](void *a) { return repair(static_cast<Repair *>(a)->c, static_cast<Repair *>(a)->s); }, &r,
                       [](void *a, atmTrapFailure why, ReturnCode reason) {
                         atmpSessionData *session = static_cast<Repair *>(a)->s;
                         if (why == atmTRAP_FAULT) session->RecFlags |= attREC_BROKEN;
                         return stop_all(why == atmTRAP_FAULT ? 4 : why == atmTRAP_PUSH ? 7 : 8, session, reason);
                       });
}

}  // namespace

extern "C" ReturnCode attRecoverTranTable(attTableContext *c) noexcept {
  xtrFNC_ENTRY(KJFN_attRecoverTranTable);
  atmpSessionData *s = atmSessionData();
  ReturnCode rc = 0;
  if (s == nullptr || c->Thread == nullptr) {
    xcsFFST(atmCOMPONENT, xtrFID_INDEX(KJFN_attRecoverTranTable), 9, arcE_NOT_STARTED, xcsInserts(), nullptr, 0, 0);
    rc = xecSTOP_ALL;
  } else {
    rc = trapped_repair(c, s);
  }
  xtrFNC_EXIT(KJFN_attRecoverTranTable, rc);
  return rc;
}
