/*
 * Fakes of the catalogue's neighbours in the store and the transaction
 * manager (catalogue_fakes.h).
 */
#include "catalogue_fakes.h"

#include <algorithm>
#include <cstring>

#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/object_files.h"
#include "lqm/transactions/transaction_neighbours.h"

namespace kjmtest {

CatalogueFakes &CatalogueNeighbours() {
  static CatalogueFakes fakes;
  return fakes;
}

size_t CatalogueFakes::Count(const std::string &name) const {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), name));
}

}  // namespace kjmtest

using kjmtest::CatalogueNeighbours;

namespace {
ReturnCode record(const char *name, ReturnCode result) {
  CatalogueNeighbours().calls.push_back(name);
  return result;
}
}  // namespace

extern "C" ReturnCode aqmCreateQueue(DapContext *, QHandle *, const void *, const ObjectFileHandle *,
                                     uint32_t) noexcept {
  return record("aqmCreateQueue", CatalogueNeighbours().createQueue);
}
extern "C" ReturnCode aqmDestroyQueue(DapContext *, QHandle *, uint32_t) noexcept {
  return record("aqmDestroyQueue", CatalogueNeighbours().destroyQueue);
}
extern "C" ReturnCode aqmUpdateQAttrs(DapContext *, QHandle *qh, const void *attributes) noexcept {
  if (CatalogueNeighbours().updateQAttrs == 0 && attributes != qh->Attributes.Bytes)
    std::memcpy(qh->Attributes.Bytes, attributes, qh->AttributesLength);
  return record("aqmUpdateQAttrs", CatalogueNeighbours().updateQAttrs);
}
extern "C" ReturnCode aqmCreateScratchPad(DapContext *, QHandle *, const void *, const ObjectFileHandle *,
                                          uint32_t) noexcept {
  return record("aqmCreateScratchPad", 0);
}
extern "C" ReturnCode aqmDoAccessScratchPad(DapContext *, QHandle *qh) noexcept {
  qh->Store.Flags |= aqsF_ACCESSED;
  return record("aqmDoAccessScratchPad", 0);
}
extern "C" ReturnCode aqmDestroyScratchPad(DapContext *, QHandle *) noexcept { return record("aqmDestroyScratchPad", 0); }
extern "C" ReturnCode aqmInitialise(DapContext *) noexcept {
  return record("aqmInitialise", CatalogueNeighbours().storeInitialise);
}
extern "C" ReturnCode aqmTerminate(DapContext *) noexcept { return record("aqmTerminate", 0); }
extern "C" ReturnCode aqmDoRecoverQueue(DapContext *, QHandle *qh) noexcept {
  if (CatalogueNeighbours().recoverQueue == 0) qh->Store.OpWord = 0;
  return record("aqmDoRecoverQueue", CatalogueNeighbours().recoverQueue);
}

extern "C" ReturnCode atmInitialise(DapContext *) noexcept { return record("atmInitialise", 0); }
extern "C" ReturnCode atmTerminate(DapContext *) noexcept { return record("atmTerminate", 0); }
extern "C" ReturnCode atmTherapy(DapContext *) noexcept {
  if (CatalogueNeighbours().therapyClears && CatalogueNeighbours().therapyQueue != nullptr)
    CatalogueNeighbours().therapyQueue->TranLockWord = 0;
  return record("atmTherapy", CatalogueNeighbours().therapy);
}
extern "C" ReturnCode atmQueryActive(DapContext *) noexcept {
  return record("atmQueryActive", CatalogueNeighbours().queryActive);
}
extern "C" ReturnCode atmSyncPoint(DapContext *, XTranid *, int32_t, int32_t, int32_t) noexcept {
  return record("atmSyncPoint", CatalogueNeighbours().syncPoint);
}
extern "C" ReturnCode atmSyncPointCheck(DapContext *) noexcept {
  return record("atmSyncPointCheck", CatalogueNeighbours().syncPointCheck);
}
extern "C" ReturnCode atmQuerySyncFree(DapContext *) noexcept { return record("atmQuerySyncFree", 0); }
extern "C" ReturnCode atmRollbackAssociations(DapContext *) noexcept { return record("atmRollbackAssociations", 0); }
extern "C" ReturnCode atmMarkForRollback(DapContext *) noexcept { return record("atmMarkForRollback", 0); }
extern "C" ReturnCode kpiDeletePublicQueue(DapContext *, HSHMEMB, uint32_t) noexcept {
  return record("kpiDeletePublicQueue", 0);
}
