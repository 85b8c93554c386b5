/*
 * Fakes of the catalogue's neighbours in the store and the transaction
 * manager (catalogue_fakes.h).
 */
#include "catalogue_fakes.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/object_files.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/queue_checkpoint.h"
#include "lqm/store/store_log_records.h"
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

extern "C" ReturnCode aqmCreateQueue(DapContext *, QHandle *, void *, const void *, uint32_t) noexcept {
  return record("aqmCreateQueue", CatalogueNeighbours().createQueue);
}
extern "C" ReturnCode aqmDestroyQueue(DapContext *, QHandle *, uint32_t) noexcept {
  return record("aqmDestroyQueue", CatalogueNeighbours().destroyQueue);
}
extern "C" ReturnCode aqmReleaseQueue(DapContext *, QHandle *qh) noexcept {
  qh->Store.Flags &= ~aqsF_ACCESSED;
  return record("aqmReleaseQueue", 0);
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

namespace {
uint64_t value_of(const LSN *lsn) {
  uint64_t v = 0;
  for (uint8_t b : lsn->Bytes) v = v << 8 | b;
  return v;
}
}  // namespace

extern "C" ReturnCode aqmReplayLog(DapContext *, QHandle *, const ALRH *) noexcept {
  return record("aqmReplayLog", CatalogueNeighbours().replayStore);
}
extern "C" ReturnCode aocReplayLogRecord(DapContext *context, const ALRH *r) noexcept {
  if (CatalogueNeighbours().realCatalogueReplay) {
    record("aocReplayLogRecord", 0);
    using Fn = ReturnCode (*)(DapContext *, const ALRH *);
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "aocReplayLogRecord"))(context, r);
  }
  return record("aocReplayLogRecord", CatalogueNeighbours().replayCatalogue);
}
namespace {
std::string name_of(const QHandle *qh) {
  std::string n(qh->Name, sizeof qh->Name);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\0')) n.pop_back();
  return n;
}
}  // namespace
extern "C" ReturnCode aqmCheckPointQueue(DapContext *, QHandle *qh) noexcept {
  CatalogueNeighbours().checkpointed.push_back(name_of(qh));
  if (CatalogueNeighbours().checkpointQueue == 0) qh->Store.Flags &= ~aqsF_UNFORCED;
  return record("aqmCheckPointQueue", CatalogueNeighbours().checkpointQueue);
}
extern "C" ReturnCode aqmShutdownQueue(DapContext *, QHandle *qh, uint32_t force) noexcept {
  CatalogueNeighbours().shutDown.push_back(name_of(qh));
  CatalogueNeighbours().shutdownForce.push_back(force);
  return record("aqmShutdownQueue", CatalogueNeighbours().shutdownQueue);
}
extern "C" ReturnCode atmReplayLogRecord(DapContext *, const ALRH *) noexcept {
  return record("atmReplayLogRecord", CatalogueNeighbours().replayTransactions);
}
extern "C" ReturnCode aomReplayLogRecord(DapContext *, const ALRH *) noexcept {
  return record("aomReplayLogRecord", CatalogueNeighbours().replayMedia);
}
extern "C" ReturnCode atmLocateTransaction(DapContext *, const XTranid *, HSHMEMB *tcb) noexcept {
  *tcb = NULL_HSHMEMB;
  tcb->Set.Valid = 1;
  return record("atmLocateTransaction", CatalogueNeighbours().locateTransaction);
}
extern "C" ReturnCode atmUpdateTranReplayLSN(DapContext *, HSHMEMB, const LSN *lsn) noexcept {
  CatalogueNeighbours().replayLSNs.push_back(value_of(lsn));
  return record("atmUpdateTranReplayLSN", CatalogueNeighbours().updateTransaction);
}
extern "C" ReturnCode atmUpdateTranLastLSN(DapContext *, HSHMEMB, const LSN *lsn) noexcept {
  CatalogueNeighbours().lastLSNs.push_back(value_of(lsn));
  return record("atmUpdateTranLastLSN", 0);
}
extern "C" ReturnCode aqmLoadQueue(DapContext *, QHandle *) noexcept {
  return record("aqmLoadQueue", CatalogueNeighbours().storeCall);
}
extern "C" ReturnCode aqmUnloadQueue(DapContext *, QHandle *) noexcept {
  return record("aqmUnloadQueue", CatalogueNeighbours().storeCall);
}
extern "C" ReturnCode aqmPurgeQueue(DapContext *, QHandle *) noexcept {
  return record("aqmPurgeQueue", CatalogueNeighbours().storeCall);
}
extern "C" ReturnCode aqmCloseQueue(DapContext *, QHandle *) noexcept {
  return record("aqmCloseQueue", CatalogueNeighbours().storeCall);
}
extern "C" ReturnCode aqmBrowseCreate(DapContext *, QHandle *, HQC *) noexcept {
  return record("aqmBrowseCreate", CatalogueNeighbours().storeCall);
}
extern "C" ReturnCode aqmBrowseDestroy(DapContext *, QHandle *, HQC) noexcept {
  return record("aqmBrowseDestroy", CatalogueNeighbours().storeCall);
}
extern "C" ReturnCode aqmBrowseUnlock(DapContext *, QHandle *, HQC) noexcept {
  return record("aqmBrowseUnlock", CatalogueNeighbours().storeCall);
}
extern "C" ReturnCode aqmPutMessage(DapContext *, QHandle *, uint32_t, MessageHeader *, uint32_t, uint32_t,
                                    const void *const *, const uint32_t *, uint32_t) noexcept {
  return record("aqmPutMessage", CatalogueNeighbours().storeCall);
}
extern "C" ReturnCode aqmGetMessage(DapContext *, QHandle *, HQC, uint32_t bufferLength, uint32_t, uint32_t, uint32_t,
                                    MessageHeader *, void *, uint32_t *, void **, uint32_t *) noexcept {
  CatalogueNeighbours().getBufferLength = bufferLength;
  return record("aqmGetMessage", CatalogueNeighbours().storeCall);
}
extern "C" ReturnCode aqmImageSize(DapContext *, QHandle *, uint32_t *size) noexcept {
  *size = CatalogueNeighbours().queueImage;
  return record("aqmImageSize", CatalogueNeighbours().imageSize);
}
extern "C" ReturnCode aomRebuildObject(DapContext *, QHandle *, uint32_t) noexcept {
  return record("aomRebuildObject", 0);
}
extern "C" ReturnCode kpiDeletePublicQueue(DapContext *, HSHMEMB, uint32_t) noexcept {
  return record("kpiDeletePublicQueue", 0);
}
