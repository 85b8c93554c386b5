/*
 * Fakes of the neighbouring layers (neighbour_fakes.h). The reclaim of a
 * left-over object does what the real one does to the table: moves the
 * walk's cursor back, unlinks the object and frees its QHandle.
 */
#include "neighbour_fakes.h"

#include "lqm/catalogue/catalogue_table.h"
#include "lqm/store/store_memory.h"
#include "quick_cells.h"

namespace kjmtest {
NeighbourFakes &Fakes() {
  static NeighbourFakes fakes;
  return fakes;
}
}  // namespace kjmtest

using kjmtest::Fakes;

extern "C" ReturnCode aocDeleteZombie(DapContext *context, QHandle *qh, HQC *, HQC *cursor) noexcept {
  ++Fakes().deleteZombieCalls;
  if (cursor != nullptr) {
    void *cell = nullptr;
    if (xcsHQCtoPTRFn(qh->Cell, &cell) == 0) *cursor = static_cast<TableCell *>(cell)->Links.Prev;
  }
  ReturnCode rc = aotRemoveEntry(context, qh);
  aotCompleteChange(context);
  if (rc == 0) rc = aotDeallocateEntry(context, qh);
  return rc;
}

extern "C" ReturnCode aqmDoAccessQueue(DapContext *, QHandle *qh) noexcept {
  ++Fakes().accessQueueCalls;
  if (Fakes().accessQueueResult == 0) qh->Store.Flags |= aqsF_ACCESSED;
  return Fakes().accessQueueResult;
}

extern "C" ReturnCode kpiTickleOnDamage(DapContext *, HSHMEMB) noexcept {
  ++Fakes().tickleOnDamageCalls;
  return 0;
}

extern "C" ReturnCode aocReaper(DapContext *) noexcept {
  ++Fakes().reaperCalls;
  return 0;
}

extern "C" ReturnCode aqhInitialiseQueue(StoreOpContext *, QHandle *) noexcept {
  ++Fakes().initialiseQueueCalls;
  return 0;
}

extern "C" ReturnCode aqhRecoverQueue(StoreOpContext *, QHandle *qh) noexcept {
  ++Fakes().recoverQueueCalls;
  if (Fakes().recoverQueueResult == 0) qh->Store.RecoveryBits &= ~aqsR_IN_MEMORY;
  return Fakes().recoverQueueResult;
}

extern "C" ReturnCode aqhResetQueue(StoreOpContext *, QHandle *) noexcept { return 0; }
extern "C" ReturnCode aqhFreeAllGroupCells(StoreOpContext *, QHandle *) noexcept { return 0; }
extern "C" ReturnCode aqhUnlockBrowseMsg(StoreOpContext *, QHandle *, BrowseCursor *) noexcept { return 0; }
extern "C" ReturnCode aqsPurgeQueue(StoreOpContext *, QHandle *) noexcept { return 0; }
extern "C" ReturnCode aqqFlushDeferred(StoreOpContext *, QHandle *) noexcept { return 0; }
extern "C" ReturnCode aqqSetQAttrs(StoreOpContext *, QHandle *, uint32_t) noexcept {
  ++Fakes().setQAttrsCalls;
  return 0;
}
