/*
 * The entry points of the internal service interface (internal_services.h).
 * Each runs the family's frame: the handle is turned into the caller's own,
 * unbroken connection block, the member's parameter checks run in order,
 * and only then is the member's FunctionArray slot called with the caller's
 * arguments unchanged. A stop code from the slot becomes 2195, and a reason
 * that means the queue manager or the agent is lost (2195, 2009, 2162) breaks
 * the connection, so that the next call fails at once with 2009.
 *
 * The parameter checks probe the caller's areas before anything is sent:
 * a failed check leaves the connection untouched and creates no packet.
 */
#include "internal_services.h"

#include <cstring>

#include "platform_wrappers.h"
#include "syncpoint_models.h"
#include "trace.h"
#include "zst_internal.h"

namespace {

constexpr int32_t kMaxSelectors = 256;
constexpr int32_t kSyncPointUpdate = 0x4; /* Flags of an update made under syncpoint */
constexpr int32_t kPutUnderSyncPoint = 2;
constexpr int32_t kPutOutsideSyncPoint = 4;

bool readable(const void *p, int64_t n) { return p != nullptr && xcsCheckPointer(p, static_cast<size_t>(n), 1) == 0; }
bool writable(const void *p, int64_t n) {
  return p != nullptr && xcsCheckPointer(p, static_cast<size_t>(n), xcsCHECK_WRITE) == 0;
}

// One call of the family: frame, checks, slot, stop codes and the break of a lost connection.
class ServiceCall {
 public:
  ServiceCall(FunctionId fid, KJHCONN hconn, int32_t *compCode, int32_t *reason) noexcept
      : fid_(fid), compCode_(compCode), reason_(reason) {
    xtrFNC_ENTRY(fid_);
    *compCode_ = 0;
    *reason_ = 0;
    PCD *p = zstHandleToPCD(static_cast<uint32_t>(hconn));
    if (zstVerifyPCD2(p, &CLIASAnchorBlock) != 0) {
      Fail(KJRC_HCONN_ERROR);
    } else if ((p->State & zstSTATE_BROKEN) != 0) {
      pcd = p;
      Fail(KJRC_CONNECTION_BROKEN);
    } else {
      pcd = p;
    }
  }
  ServiceCall(const ServiceCall &) = delete;
  ServiceCall &operator=(const ServiceCall &) = delete;

  bool ok() const noexcept { return *compCode_ == 0 && *reason_ == 0; }
  void Fail(int32_t reason) noexcept {
    *compCode_ = KJCC_FAILED;
    *reason_ = reason;
  }
  // The check passes when the condition holds; else the call fails with the reason and goes no further.
  void Check(bool condition, int32_t reason) noexcept {
    if (ok() && !condition) Fail(reason);
  }
  // The member's slot, when the checks passed and the connection has a table.
  template <typename Slot>
  Slot slot(uint32_t index) const noexcept {
    if (!ok() || pcd->Functions == nullptr) return nullptr;
    return zstServiceSlotAs<Slot>(pcd->Functions->Service[index]);
  }
  // The Selectorcount checks of define, inquire and set.
  void CheckSelectors(int32_t count, const int32_t *selectors) noexcept {
    Check(count >= 0, KJRC_SELECTOR_COUNT_ERROR);
    Check(count <= kMaxSelectors, KJRC_SELECTOR_LIMIT_EXCEEDED);
    if (count > 0) Check(readable(selectors, 4 * static_cast<int64_t>(count)), KJRC_SELECTOR_ERROR);
  }
  void CheckErrors(int32_t count, int32_t *attrErrors) noexcept {
    if (count > 0) Check(writable(attrErrors, 4 * static_cast<int64_t>(count)), lpiRC_ATTR_ERROR_ARRAY_ERROR);
  }
  void CheckBuffer(int32_t length, void *buffer) noexcept {
    Check(length > 0 && writable(buffer, length), KJRC_BUFFER_ERROR);
  }

  ~ServiceCall() {
    zstMapStopCode(reason_);
    if (xcsIsStopCode(static_cast<ReturnCode>(*reason_))) *compCode_ = KJCC_FAILED;
    const int32_t r = *reason_;
    if (pcd != nullptr && (r == KJRC_UNEXPECTED_ERROR || r == KJRC_CONNECTION_BROKEN || r == KJRC_Q_MGR_STOPPING) &&
        pcd->Functions != nullptr && pcd->Functions->BreakConnection != nullptr)
      pcd->Functions->BreakConnection(pcd);
    xtrFNC_EXIT(fid_, static_cast<uint32_t>(*reason_));
  }

  PCD *pcd = nullptr;

 private:
  FunctionId fid_;
  int32_t *compCode_;
  int32_t *reason_;
};

// The members that name an object by selector alone and have no checks of their own.
void selector_service(FunctionId fid, uint32_t index, KJHCONN hconn, ObjectSelector *selector, int32_t *compCode,
                      int32_t *reason) {
  ServiceCall call(fid, hconn, compCode, reason);
  if (auto s = call.slot<zstSPISelectorFn>(index)) s(call.pcd, selector, compCode, reason);
}

void pad_dump(FunctionId fid, const void *buffer, int32_t length) {
  if (!xtrParmsWanted(fid, 0) || buffer == nullptr) return;
  xtr_text("ScratchPad Data");
  xtr_data(zstCOMPONENT, xtrFID_INDEX(fid), buffer, static_cast<uint32_t>(length) & 0xFFFFu);
}

// The connection block of a handle that verifies and is not broken, else null with the reason.
PCD *usable_block(KJHCONN hconn, int32_t *compCode, int32_t *reason) {
  *compCode = 0;
  *reason = 0;
  PCD *pcd = zstHandleToPCD(static_cast<uint32_t>(hconn));
  if (zstVerifyPCD2(pcd, &CLIASAnchorBlock) != 0) {
    *compCode = KJCC_FAILED;
    *reason = KJRC_HCONN_ERROR;
  } else if ((pcd->State & zstSTATE_BROKEN) != 0) {
    *compCode = KJCC_FAILED;
    *reason = KJRC_CONNECTION_BROKEN;
  } else {
    return pcd;
  }
  return nullptr;
}

}  // namespace

extern "C" {

void lpiSPIDefine(KJHCONN hconn, int32_t options, ObjectSelector *selector, char likeName[48],
                  int32_t selectorCount, int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                  int32_t charAttrLength, char *charAttrs, int32_t *attrErrors, int32_t *compCode,
                  int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIDefine, hconn, compCode, reason);
  call.CheckSelectors(selectorCount, selectors);
  call.CheckErrors(selectorCount, attrErrors);
  call.Check(intAttrCount >= 0, KJRC_INT_ATTR_COUNT_ERROR);
  call.Check(charAttrLength >= 0, KJRC_CHAR_ATTR_LENGTH_ERROR);
  if (auto s = call.slot<zstSPIDefineFn>(zstSPI_DEFINE))
    s(call.pcd, options, selector, likeName, selectorCount, selectors, intAttrCount, intAttrs, charAttrLength,
      charAttrs, attrErrors, compCode, reason);
}

void lpiSPIDelete(KJHCONN hconn, ObjectSelector *selector, int32_t options, int32_t *compCode,
                  int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIDelete, hconn, compCode, reason);
  if (auto s = call.slot<zstSPIDeleteFn>(zstSPI_DELETE)) s(call.pcd, selector, options, compCode, reason);
}

void lpiSPIPerf1(KJHCONN hconn, ObjectSelector *selector, PerfRecord *perf, int32_t *compCode,
                 int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIPerf1, hconn, compCode, reason);
  if (auto s = call.slot<zstSPIPerf1Fn>(zstSPI_PERF1)) s(call.pcd, selector, perf, compCode, reason);
}

void lpiSPIPurge(KJHCONN hconn, ObjectSelector *selector, int32_t *compCode, int32_t *reason) noexcept {
  selector_service(KJFN_lpiSPIPurge, zstSPI_PURGE, hconn, selector, compCode, reason);
}

void lpiSPIInq1(KJHCONN hconn, ObjectSelector *selector, int32_t selectorCount, int32_t *selectors,
                int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *compCode,
                int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIInq1, hconn, compCode, reason);
  call.CheckSelectors(selectorCount, selectors);
  call.Check(intAttrCount >= 0, KJRC_INT_ATTR_COUNT_ERROR);
  call.Check(charAttrLength >= 0, KJRC_CHAR_ATTR_LENGTH_ERROR);
  if (intAttrCount > 0) call.Check(writable(intAttrs, 4 * static_cast<int64_t>(intAttrCount)), KJRC_INT_ATTRS_ARRAY_ERROR);
  if (charAttrLength > 0) call.Check(writable(charAttrs, charAttrLength), KJRC_CHAR_ATTRS_ERROR);
  if (auto s = call.slot<zstSPIInq1Fn>(zstSPI_INQ1))
    s(call.pcd, selector, selectorCount, selectors, intAttrCount, intAttrs, charAttrLength, charAttrs, compCode,
      reason);
}

void lpiSPISet1(KJHCONN hconn, ObjectSelector *selector, int32_t options, int32_t selectorCount, int32_t *selectors,
                int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                int32_t *attrErrors, int32_t *compCode, int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPISet1, hconn, compCode, reason);
  call.CheckSelectors(selectorCount, selectors);
  call.CheckErrors(selectorCount, attrErrors);
  call.Check(intAttrCount >= 0, KJRC_INT_ATTR_COUNT_ERROR);
  if (intAttrCount > 0) call.Check(readable(intAttrs, 4 * static_cast<int64_t>(intAttrCount)), KJRC_INT_ATTRS_ARRAY_ERROR);
  call.Check(charAttrLength >= 0, KJRC_CHAR_ATTR_LENGTH_ERROR);
  if (charAttrLength > 0) call.Check(readable(charAttrs, charAttrLength), KJRC_CHAR_ATTRS_ERROR);
  if (auto s = call.slot<zstSPISet1Fn>(zstSPI_SET1))
    s(call.pcd, selector, options, selectorCount, selectors, intAttrCount, intAttrs, charAttrLength, charAttrs,
      attrErrors, compCode, reason);
}

void lpiSPIInqRealName(KJHCONN hconn, ObjectSelector *selector, char *name1, int32_t *length1, char *name2,
                       int32_t *length2, char *kind, int32_t *kindLength, int32_t *compCode,
                       int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIInqRealName, hconn, compCode, reason);
  if (auto s = call.slot<zstSPIInqRealNameFn>(zstSPI_INQ_REAL_NAME))
    s(call.pcd, selector, name1, length1, name2, length2, kind, kindLength, compCode, reason);
}

void lpiSPIInqKJName(KJHCONN hconn, const char *fileName1, int32_t length1, const char *fileName2, int32_t length2,
                     char objectName[48], int32_t *objectType, int32_t *compCode, int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIInqKJName, hconn, compCode, reason);
  if (auto s = call.slot<zstSPIInqKJNameFn>(zstSPI_INQ_KJ_NAME))
    s(call.pcd, fileName1, length1, fileName2, length2, objectName, objectType, compCode, reason);
}

void lpiSPIRebuildObject(KJHCONN hconn, ObjectSelector *selector, int32_t *compCode, int32_t *reason) noexcept {
  selector_service(KJFN_lpiSPIRebuildObject, zstSPI_REBUILD_OBJECT, hconn, selector, compCode, reason);
}

void lpiSPIRecordImage(KJHCONN hconn, ObjectSelector *selector, int32_t *compCode, int32_t *reason) noexcept {
  selector_service(KJFN_lpiSPIRecordImage, zstSPI_RECORD_IMAGE, hconn, selector, compCode, reason);
}

void lpiSPIEnquireTransactions(KJHCONN hconn, int32_t bufferLength, int32_t options, void *buffer,
                               int32_t *dataLength, int32_t *compCode, int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIEnquireTransactions, hconn, compCode, reason);
  call.CheckBuffer(bufferLength, buffer);
  if (auto s = call.slot<zstSPIEnquireTransactionsFn>(zstSPI_ENQUIRE_TRANSACTIONS))
    s(call.pcd, bufferLength, options, buffer, dataLength, compCode, reason);
}

void lpiSPIResolveTransaction(KJHCONN hconn, void *transaction, int32_t action, int32_t *compCode,
                              int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIResolveTransaction, hconn, compCode, reason);
  call.Check(readable(transaction, 20), KJRC_BUFFER_ERROR);
  if (auto s = call.slot<zstSPIResolveTransactionFn>(zstSPI_RESOLVE_TRANSACTION))
    s(call.pcd, transaction, action, compCode, reason);
}

void lpiSPIInquireResourceMgrs(KJHCONN hconn, int32_t bufferLength, void *buffer, int32_t *dataLength,
                               int32_t *requiredLength, int32_t *compCode, int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIInquireResourceMgrs, hconn, compCode, reason);
  call.CheckBuffer(bufferLength, buffer);
  if (auto s = call.slot<zstSPIInquireResourceMgrsFn>(zstSPI_INQUIRE_RESOURCE_MGRS))
    s(call.pcd, bufferLength, buffer, dataLength, requiredLength, compCode, reason);
}

void lpiSPIInquireXATransactions(KJHCONN hconn, int32_t bufferLength, void *buffer, int32_t options,
                                 int32_t *dataLength, int32_t *second, int32_t *compCode, int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIInquireXATransactions, hconn, compCode, reason);
  call.CheckBuffer(bufferLength, buffer);
  if (auto s = call.slot<zstSPIInquireXATransactionsFn>(zstSPI_INQUIRE_XA_TRANSACTIONS))
    s(call.pcd, bufferLength, buffer, options, dataLength, second, compCode, reason);
}

void lpiSPIDeliverOutcome(KJHCONN hconn, uint32_t tranHigh, uint32_t tranLow, int32_t outcome, int32_t *compCode,
                          int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIDeliverOutcome, hconn, compCode, reason);
  if (auto s = call.slot<zstSPIDeliverOutcomeFn>(zstSPI_DELIVER_OUTCOME))
    s(call.pcd, tranHigh, tranLow, outcome, compCode, reason);
}

void lpiSPIResolveXATransactions(KJHCONN hconn, int32_t *compCode, int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIResolveXATransactions, hconn, compCode, reason);
  if (auto s = call.slot<zstSPIPlainFn>(zstSPI_RESOLVE_XA_TRANSACTIONS)) s(call.pcd, compCode, reason);
}

void lpiSPIAdoptUser(KJHCONN hconn, int32_t flags, UserContext *user, char applName[28], int32_t applType,
                     uint8_t *accountingToken, int32_t checkWord, int32_t *compCode, int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIAdoptUser, hconn, compCode, reason);
  if (auto s = call.slot<zstSPIAdoptUserFn>(zstSPI_ADOPT_USER))
    s(call.pcd, flags, user, applName, applType, accountingToken, checkWord, compCode, reason);
}

void lpiSPISetObjectAuthority(KJHCONN hconn, char qmName[48], EntityDescriptor *entity, int32_t entityType,
                              char objectName[48], int32_t objectType, int32_t authority, int32_t *compCode,
                              int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPISetObjectAuthority, hconn, compCode, reason);
  if (auto s = call.slot<zstSPISetObjectAuthorityFn>(zstSPI_SET_OBJECT_AUTHORITY))
    s(call.pcd, qmName, entity, entityType, objectName, objectType, authority, compCode, reason);
}

void lpiSPIGetObjectAuthority(KJHCONN hconn, char qmName[48], EntityDescriptor *entity, int32_t entityType,
                              char objectName[48], int32_t objectType, int32_t explicitOnly, int32_t *authority,
                              int32_t *compCode, int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIGetObjectAuthority, hconn, compCode, reason);
  if (auto s = call.slot<zstSPIGetObjectAuthorityFn>(zstSPI_GET_OBJECT_AUTHORITY))
    s(call.pcd, qmName, entity, entityType, objectName, objectType, explicitOnly, authority, compCode, reason);
}

void lpiSPICreateScratchPad(KJHCONN hconn, char name[48], int32_t dataLength, int32_t numRecords, int32_t *compCode,
                            int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPICreateScratchPad, hconn, compCode, reason);
  xtrPARMS(KJFN_lpiSPICreateScratchPad, 0, "ObjectName(%.48s) DataLength(%d) NumRecords(%d)", name, dataLength,
           numRecords);
  if (auto s = call.slot<zstSPICreateScratchPadFn>(zstSPI_CREATE_SCRATCH_PAD))
    s(call.pcd, name, dataLength, numRecords, compCode, reason);
}

void lpiSPIDeleteScratchPad(KJHCONN hconn, char name[48], int32_t *compCode, int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIDeleteScratchPad, hconn, compCode, reason);
  xtrPARMS(KJFN_lpiSPIDeleteScratchPad, 0, "ObjectName(%.48s)", name);
  if (auto s = call.slot<zstSPINamedPadFn>(zstSPI_DELETE_SCRATCH_PAD)) s(call.pcd, name, compCode, reason);
}

void lpiSPIOpenScratchPad(KJHCONN hconn, char name[48], KJHOBJ *hobj, int32_t *compCode, int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIOpenScratchPad, hconn, compCode, reason);
  xtrPARMS(KJFN_lpiSPIOpenScratchPad, 0, "ObjectName(%.48s)", name);
  if (auto s = call.slot<zstSPIOpenScratchPadFn>(zstSPI_OPEN_SCRATCH_PAD)) s(call.pcd, name, hobj, compCode, reason);
  if (hobj != nullptr) xtrPARMS(KJFN_lpiSPIOpenScratchPad, 0, "Hobj(%X)", static_cast<unsigned>(*hobj));
}

void lpiSPICloseScratchPad(KJHCONN hconn, KJHOBJ *hobj, int32_t *compCode, int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPICloseScratchPad, hconn, compCode, reason);
  if (hobj != nullptr) xtrPARMS(KJFN_lpiSPICloseScratchPad, 0, "Hobj(%X)", static_cast<unsigned>(*hobj));
  if (auto s = call.slot<zstSPICloseScratchPadFn>(zstSPI_CLOSE_SCRATCH_PAD)) s(call.pcd, hobj, compCode, reason);
}

void lpiSPIQueryScratchPad(KJHCONN hconn, KJHOBJ hobj, int32_t flags, int32_t *bufferLength, void *buffer,
                           int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_lpiSPIQueryScratchPad;
  ServiceCall call(fid, hconn, compCode, reason);
  const int32_t length = bufferLength != nullptr ? *bufferLength : 0;
  xtrPARMS(fid, 0, "hObj(%X) Flags(%X) BufferLen(%d)", static_cast<unsigned>(hobj), static_cast<unsigned>(flags),
           length);
  pad_dump(fid, buffer, length);
  if (auto s = call.slot<zstSPIQueryScratchPadFn>(zstSPI_QUERY_SCRATCH_PAD)) {
    s(call.pcd, hobj, flags, bufferLength, buffer, compCode, reason);
    if (*compCode == 0 && bufferLength != nullptr) pad_dump(fid, buffer, *bufferLength);
  }
}

void lpiSPIUpdateScratchPad(KJHCONN hconn, KJHOBJ hobj, int32_t flags, int32_t bufferLength, void *buffer,
                            int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_lpiSPIUpdateScratchPad;
  ServiceCall call(fid, hconn, compCode, reason);
  xtrPARMS(fid, 0, "hObj(%X) Flags(%X) BufferLen(%d)", static_cast<unsigned>(hobj), static_cast<unsigned>(flags),
           bufferLength);
  pad_dump(fid, buffer, bufferLength);
  // Under syncpoint the update joins the connection's unit of work, which must be one this process may use.
  if (call.ok())
    call.Check(zstSyncPointCheck(call.pcd, (flags & kSyncPointUpdate) != 0 ? kPutUnderSyncPoint : kPutOutsideSyncPoint,
                                 1) == 0,
               KJRC_SYNCPOINT_NOT_AVAILABLE);
  if (auto s = call.slot<zstSPIUpdateScratchPadFn>(zstSPI_UPDATE_SCRATCH_PAD))
    s(call.pcd, hobj, flags, bufferLength, buffer, compCode, reason);
}

void lpiSPIPrepare(KJHCONN hconn, int32_t *compCode, int32_t *reason) noexcept {
  ServiceCall call(KJFN_lpiSPIPrepare, hconn, compCode, reason);
  if (auto s = call.slot<zstSPIPlainFn>(zstSPI_PREPARE)) s(call.pcd, compCode, reason);
}

void lpiQueryHpool(KJHCONN hconn, SubpoolHandle *subpool, int32_t *compCode, int32_t *reason) noexcept {
  std::memcpy(subpool, &xcsIC_MINI_SUBPOOL, sizeof *subpool);
  if (const PCD *pcd = usable_block(hconn, compCode, reason)) std::memcpy(subpool, &pcd->Subpool, sizeof *subpool);
}

void lpiQueryFastPath(KJHCONN hconn, int32_t *fastPath, int32_t *compCode, int32_t *reason) noexcept {
  const PCD *pcd = usable_block(hconn, compCode, reason);
  *fastPath = pcd != nullptr && (pcd->ConnectionType & zstCONNECTION_FASTPATH) != 0 ? 1 : 0;
}

}  // extern "C"
