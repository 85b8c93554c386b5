/*
 * Stand-ins of the parts put and get call before they are built
 * (message_standins.h). Each traces its entry and exit under its own
 * function name, so a trace shows where the real part will act.
 */
#include "lqm/kernel/message_standins.h"

#include <cstring>

#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/put_message_checks.h"
#include "trace.h"

namespace {

ReturnCode nothing_to_do(FunctionId fid) {
  xtrFNC_ENTRY(fid);
  xtrFNC_EXIT(fid, 0);
  return 0;
}

}  // namespace

extern "C" ReturnCode kqiPutList(DapContext *, int32_t, KernelConnection *, ObjectHandle *, MessageHeader *,
                                 KernelPutOptions *, int32_t, void *, void *, KJRR *, int32_t *pCompCode,
                                 int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kqiPutList);
  // No open makes a distribution-list handle yet; one that arrives here is not the kernel's.
  const ReturnCode rc = kqiUnexpected(KJFN_kqiPutList, 1, lrcE_UNEXPECTED_ERROR);
  kqiCompleteVerb(KJFN_kqiPutList, 2, rc, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kqiPutList, rc);
  return 0;
}

extern "C" ReturnCode kqiValidatePutGroupSegInfo(ObjectHandle *, KernelPutOptions *, KJMD *) noexcept {
  return nothing_to_do(KJFN_kqiValidatePutGroupSegInfo);
}

extern "C" ReturnCode kqiSetMDForGroupSegPut(ObjectHandle *, KernelPutOptions *, KJMD *) noexcept {
  return nothing_to_do(KJFN_kqiSetMDForGroupSegPut);
}

extern "C" ReturnCode kqiUpdatePutGroupSegState(ObjectHandle *, uint32_t, const KJMD *, int32_t, int32_t) noexcept {
  return nothing_to_do(KJFN_kqiUpdatePutGroupSegState);
}

extern "C" ReturnCode kqiPrepareXmitMsg(ObjectHandle *handle, DapContext *, void *xqh, KJMD *md, void **mde) noexcept {
  xtrFNC_ENTRY(KJFN_kqiPrepareXmitMsg);
  // The header's identity, destination and the message's own descriptor; the MessageHeader keeps
  // the message's descriptor and no extension is made.
  auto *area = static_cast<uint8_t *>(xqh);
  std::memset(area, 0, kqiXQH_LENGTH);
  std::memcpy(area, "XQH ", 4);
  const int32_t version = 1;
  std::memcpy(area + 4, &version, 4);
  std::memcpy(area + 8, handle->ResolvedQName, 48);
  std::memcpy(area + 56, handle->ResolvedQMgrName, 48);
  std::memcpy(area + kqiXQH_MSGDESC_OFFSET, md, KJMD_LENGTH_1);
  *mde = nullptr;
  xtrFNC_EXIT(KJFN_kqiPrepareXmitMsg, 0);
  return 0;
}

extern "C" ReturnCode kqiTidyUpXmitMsg(ObjectHandle *, DapContext *, void *, KJMD *, void **mde) noexcept {
  *mde = nullptr;
  return nothing_to_do(KJFN_kqiTidyUpXmitMsg);
}

extern "C" ReturnCode kqiCreateDLHWithMDE(KJMD *, const void *, int32_t, void **copy) noexcept {
  *copy = nullptr;
  return nothing_to_do(KJFN_kqiCreateDLHWithMDE);
}

extern "C" ReturnCode kqiOpenSysClusXQ(DapContext *, KernelConnection *) noexcept {
  xtrFNC_ENTRY(KJFN_kqiOpenSysClusXQ);
  // Only a cluster-remote handle asks, and cluster resolution makes none yet.
  const ReturnCode rc = kqiUnexpected(KJFN_kqiOpenSysClusXQ, 1, lrcE_UNEXPECTED_ERROR);
  xtrFNC_EXIT(KJFN_kqiOpenSysClusXQ, rc);
  return rc;
}

extern "C" ReturnCode kqiFastnetSetResolvedQ(DapContext *, KernelConnection *, ObjectHandle *, int32_t, KJMD *,
                                             int32_t, void *) noexcept {
  return nothing_to_do(KJFN_kqiFastnetSetResolvedQ);
}

extern "C" ReturnCode kqiFastnetSetCorrelId(ObjectHandle *, KJMD *) noexcept {
  return nothing_to_do(KJFN_kqiFastnetSetCorrelId);
}

extern "C" ReturnCode kqiFastnetAddQmgr(KernelConnection *, void *) noexcept {
  return nothing_to_do(KJFN_kqiFastnetAddQmgr);
}

extern "C" ReturnCode kqiFastnetStartChannel(DapContext *, KernelConnection *, void *) noexcept {
  return nothing_to_do(KJFN_kqiFastnetStartChannel);
}

extern "C" ReturnCode kqiPut1ExpiryList(DapContext *, KernelConnection *, ObjectHandle *, const KJMD *, int32_t,
                                        const void *) noexcept {
  return nothing_to_do(KJFN_kqiPut1ExpiryList);
}
