/*
 * Stand-ins of the parts put and get call before they are built
 * (message_standins.h). Each traces its entry and exit under its own
 * function name, so a trace shows where the real part will act.
 *
 * Records: the list put reads the destination chain of a list handle and
 * writes the caller's put-message and response records; the handles belong
 * to the connection's thread. It takes no lock of its own: each
 * destination's put locks its queue as a single put does.
 */
#include "lqm/kernel/message_standins.h"

#include <cstring>

#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/put_message.h"
#include "lqm/kernel/put_message_checks.h"
#include "lqm/kernel/put_message_records.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

ReturnCode nothing_to_do(FunctionId fid) {
  xtrFNC_ENTRY(fid);
  xtrFNC_EXIT(fid, 0);
  return 0;
}

bool failed(ReturnCode rc) { return (rc & 0x20000000u) != 0 || xcsIsStopCode(rc); }

ObjectHandle *next_of(const ObjectHandle *h) { return static_cast<ObjectHandle *>(zutFromLocalAddress(h->NextInList)); }

}  // namespace

extern "C" ReturnCode kqiDistListsRefused(void) noexcept { return lrcE_OD_ERROR; }

extern "C" ReturnCode kqiPutList(DapContext *context, int32_t put1, KernelConnection *c, ObjectHandle *list,
                                 MessageHeader *header, KernelPutOptions *opts, int32_t bufferLength, void *buffer,
                                 int32_t reportFlag, int32_t *pCompCode, int32_t *pReason, void *putMsgRecords,
                                 KJRR *responses) noexcept {
  constexpr FunctionId fid = KJFN_kqiPutList;
  xtrFNC_ENTRY(fid);
  const int32_t count = list != nullptr ? list->ListCount : 0;
  const uint32_t fields = opts->PutMsgRecFields & kqiPMR_VALID_FIELDS;
  const uint32_t recordLength = kqiPutMsgRecLength(fields);
  auto *records = static_cast<uint8_t *>(putMsgRecords);
  const MessageHeader given = *header;
  ReturnCode own = 0;
  bool first = true, mixed = false, anySucceeded = false;
  ObjectHandle *d = list;
  for (int32_t i = 0; count > 0 && i < count; ++i) {
    if (d == nullptr || d->IndexInList != i) {
      // A destination that did not open: the response record holds the open's outcome already.
      ++opts->InvalidDestCount;
      if (put1 == 0 && responses != nullptr) {
        responses[i].CompCode = KJCC_FAILED;
        responses[i].Reason = KJRC_OPEN_FAILED;
        mixed = true;
      }
      continue;
    }
    // Each destination from the caller's descriptor, with its own record's fields.
    MessageHeader one = given;
    uint8_t *record = records != nullptr && recordLength > 0 ? records + static_cast<size_t>(i) * recordLength : nullptr;
    if (record != nullptr) kqiSetForSingle(opts->Options, fields, record, &one.MsgDesc);
    KernelPutOptions destination = *opts;
    destination.RecsPresent = 0;
    ReturnCode rc = kqiPutIt(context, 1, c, d, &one, &destination, bufferLength, buffer, reportFlag);
    if (record != nullptr && !failed(rc)) {
      if ((fields & kqiPMR_MSG_ID) != 0)
        std::memcpy(record + kqiPutMsgRecOffset(fields, kqiPMR_MSG_ID), one.MsgDesc.MsgId, 24);
      if ((fields & kqiPMR_CORREL_ID) != 0 && (opts->Options & kqiPMO_NEW_CORREL_ID) != 0)
        std::memcpy(record + kqiPutMsgRecOffset(fields, kqiPMR_CORREL_ID), one.MsgDesc.CorrelId, 24);
    }
    if (first) {
      own = rc;
      first = false;
    } else if (rc != own) {
      mixed = true;
    }
    if (failed(rc)) {
      ++opts->InvalidDestCount;
    } else {
      anySucceeded = true;
      if (d->Transmission != 0)
        ++opts->UnknownDestCount;
      else
        ++opts->KnownDestCount;
    }
    if (responses != nullptr) {
      if (xcsIsStopCode(rc)) {
        responses[i].CompCode = KJCC_FAILED;
        responses[i].Reason = KJRC_UNEXPECTED_ERROR;
      } else {
        kqiCompleteVerb(fid, 2, rc, &responses[i].CompCode, &responses[i].Reason);
      }
    }
    d = next_of(d);
  }
  // Put-one's response records hold the open's outcome of the destinations that did not open.
  if (put1 != 0 && responses != nullptr && !first) {
    int32_t compCode = 0, reason = 0;
    kqiCompleteVerb(fid, 1, own, &compCode, &reason);
    const ObjectHandle *opened = list;
    for (int32_t i = 0; i < count; ++i) {
      if (opened != nullptr && opened->IndexInList == i)
        opened = next_of(opened);
      else if (responses[i].Reason != reason)
        mixed = true;
    }
  }
  ReturnCode overall = count <= 0 ? lrcE_RECS_PRESENT_ERROR : first ? lrcE_OPEN_FAILED : own;
  if (count > 0 && mixed) overall = anySucceeded ? lrcW_MULTIPLE_REASONS : lrcE_MULTIPLE_REASONS;
  // A list has no resolved names.
  std::memset(opts->ResolvedQName, 0, sizeof opts->ResolvedQName);
  std::memset(opts->ResolvedQMgrName, 0, sizeof opts->ResolvedQMgrName);
  *header = given;
  kqiCompleteVerb(fid, 3, overall, pCompCode, pReason);
  if (*pCompCode == KJCC_FAILED && put1 == 0 && list != nullptr)
    std::memset(list->ReplyToCache, 0, sizeof list->ReplyToCache);
  xtrFNC_EXIT(fid, overall);
  return overall;
}

extern "C" ReturnCode kqiValidatePutGroupSegInfo(ObjectHandle *, KernelPutOptions *opts, KJMD *) noexcept {
  xtrFNC_ENTRY(KJFN_kqiValidatePutGroupSegInfo);
  // A put in logical order needs the handle's group and segment state, which nothing keeps yet:
  // refused, never answered as if the option were not there.
  const ReturnCode rc = (opts->Options & kqiPMO_LOGICAL_ORDER) != 0 ? lrcE_OPTIONS_ERROR : 0;
  xtrFNC_EXIT(KJFN_kqiValidatePutGroupSegInfo, rc);
  return rc;
}

extern "C" ReturnCode kqiSetMDForGroupSegPut(ObjectHandle *, KernelPutOptions *, KJMD *) noexcept {
  return nothing_to_do(KJFN_kqiSetMDForGroupSegPut);
}

extern "C" ReturnCode kqiUpdatePutGroupSegState(ObjectHandle *, uint32_t, const KJMD *, int32_t, int32_t) noexcept {
  return nothing_to_do(KJFN_kqiUpdatePutGroupSegState);
}

extern "C" int64_t kqiLengthToCheck(const KJMD *, int32_t, int32_t bufferLength) noexcept {
  // A message that allows segmentation is checked by its largest header only once something can
  // cut it; until then it would reach the store whole, past both maxima.
  return bufferLength;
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
  std::memcpy(area + kqiXQH_MSGDESC_OFFSET + 4, &version, 4);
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
  // Only a cluster-remote handle asks, and cluster resolution makes none yet: the put fails as for
  // a cluster transmission queue that is not there.
  const ReturnCode rc = krcE_UNKNOWN_OBJECT_NAME;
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
