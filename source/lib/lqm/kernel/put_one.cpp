/*
 * Put-one (put_one.h): kpiKJPUT1 and the command-message preparations of
 * the queue manager's own put-one requests.
 *
 * Records: the connection's repository-choice context (TargetQMgrId,
 * TargetClusterName, LastQMgrRecordOffset), copied in for the call, where
 * the cluster choice of the open reads and updates it, and copied back
 * after the put. The open, the put and the close are the kernel's own
 * (kqiOpenIt or kqiOpenDistList, kqiPutIt or kqiPutList, kpiKJCLOSE).
 *
 * Crash: a process that dies between the open and the close leaves a handle
 * on its connection that the connection's clean-up closes like any other.
 */
#include "lqm/kernel/put_one.h"

#include <cstring>

#include "ffst.h"
#include "lqm/kernel/close_objects.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/crash_safe_updates.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/distribution_list_put.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/open_objects.h"
#include "lqm/kernel/put_message.h"
#include "object_names.h"
#include "queue_manager_names.h"
#include "trace.h"

namespace {

// Offsets of the command-message header and of a string parameter (put_one.h).
constexpr uint32_t kCfhLength = 36;
constexpr uint32_t kCfhCommand = 12;
constexpr uint32_t kCfhParameterCount = 32;
constexpr uint32_t kCfLength = 4;
constexpr uint32_t kCfParameter = 8;
constexpr uint32_t kCfstStringLength = 16;
constexpr uint32_t kCfstString = 20;
constexpr uint32_t kIdentifierLength = 48;

constexpr int32_t kRepositorySubscriptionCommands[] = {1000, 1001, 1002, 1003, 1004, 1005, 1017};
constexpr int32_t kPutByIdentifierCommands[] = {1000, 1001, 1002, 1003, 1004, 1005, 1016, 1017, 1023};

// Put options that carry over as the open options of the same value.
constexpr uint32_t kContextOptions = 0x100u | 0x200u | 0x400u | 0x800u;
constexpr uint32_t kAlternateUserAuthority = 0x1000u;
constexpr int32_t kOpenBindNotFixed = 0x8000;
// Connections that choose their destination themselves keep one choice for the put.
constexpr uint32_t kOwnChoice = kqiSPI_REPOS_SUBSCRIPTION | kqiSPI_PUT_BY_QMGR_ID | kqiSPI_CHOSEN_AGAIN;
constexpr char kTemporaryQMgrPrefix[] = "SYSTEM.TEMPQMGR.";

// The put's checks of the open options: put-one opened with exactly what the put asks.
bool not_open_for_it(ReturnCode rc) { return rc == 0x208007F7u || (rc >= 0x2080082Du && rc <= 0x20800830u); }

int32_t word_at(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

ReturnCode bad_message(FunctionId fid, uint32_t probe, const char *label, const void *buffer, int32_t length,
                       uint32_t number = 0) {
  const uint32_t dumped = length > 0 ? static_cast<uint32_t>(length) : 0u;
  xcsFFST(kqiCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_INVALID_PARAMETER_VALUE,
          xcsInserts(number, 0, label), xcsDumpList({{label, buffer, dumped < 4096u ? dumped : 4096u}}), 0, 0);
  return krcE_UNEXPECTED_ERROR;
}

/*
 * Fills the string of the last parameter `parameter` with `value`. Every
 * parameter must lie inside the buffer and its string inside the parameter:
 * the message is the caller's, and a length that says otherwise would move
 * the copy outside it.
 */
ReturnCode fill_parameter(FunctionId fid, int32_t bufferLength, uint8_t *buffer, int32_t parameter,
                          const char value[kIdentifierLength]) {
  const uint32_t length = static_cast<uint32_t>(bufferLength);
  const int32_t count = word_at(buffer + kCfhParameterCount);
  uint8_t *found = nullptr;
  uint32_t at = kCfhLength;
  for (int32_t i = 0; i < count; ++i) {
    if (length - at < kCfstString) return bad_message(fid, 2, "PCF Message", buffer, bufferLength);
    const int32_t size = word_at(buffer + at + kCfLength);
    if (size < static_cast<int32_t>(kCfParameter + 4) || static_cast<uint32_t>(size) > length - at)
      return bad_message(fid, 2, "PCF Message", buffer, bufferLength);
    if (word_at(buffer + at + kCfParameter) == parameter) found = buffer + at;
    at += static_cast<uint32_t>(size);
  }
  if (found == nullptr) return bad_message(fid, 3, "PCF Message", buffer, bufferLength);
  const int32_t size = word_at(found + kCfLength);
  const int32_t stringLength = word_at(found + kCfstStringLength);
  if (stringLength < 0 || stringLength > static_cast<int32_t>(kIdentifierLength) ||
      static_cast<uint32_t>(stringLength) > static_cast<uint32_t>(size) - kCfstString)
    return bad_message(fid, 4, "PCF Message", buffer, bufferLength);
  std::memcpy(found + kCfstString, value, static_cast<size_t>(stringLength));
  return 0;
}

template <size_t N>
ReturnCode prepare(FunctionId fid, const int32_t (&commands)[N], KernelConnection *c, int32_t bufferLength,
                   void *buffer, bool subscription) {
  xtrFNC_ENTRY(fid);
  auto *b = static_cast<uint8_t *>(buffer);
  ReturnCode rc = 0;
  if (b == nullptr || bufferLength < static_cast<int32_t>(kCfhLength)) {
    rc = bad_message(fid, 1, "PCF Message", buffer, b == nullptr ? 0 : bufferLength);
  } else {
    const int32_t command = word_at(b + kCfhCommand);
    bool known = false;
    for (int32_t k : commands) known = known || k == command;
    if (!known) rc = bad_message(fid, 1, "pCfh->Command = %ld", buffer, bufferLength, static_cast<uint32_t>(command));
  }
  // The chosen queue manager's identifier: the cluster choice of the open wrote it into the context.
  if (rc == 0 && subscription) rc = fill_parameter(fid, bufferLength, b, kqiPCF_REPOSITORY_NAME, c->TargetQMgrId);
  if (rc == 0) rc = fill_parameter(fid, bufferLength, b, kqiPCF_CHOSEN_QMGR_ID, c->TargetQMgrId);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

int32_t open_options_for(const KernelConnection *c, const KernelPutOptions *opts) {
  int32_t options = kqiOO_OUTPUT | static_cast<int32_t>(opts->Options & kContextOptions);
  if ((opts->Options & kAlternateUserAuthority) != 0) options |= kqiOO_ALTERNATE_USER;
  if ((c->Options & kOwnChoice) == 0) options |= kOpenBindNotFixed;
  return options;
}

bool begins_with(const char name[48], const char *prefix) { return std::strncmp(name, prefix, std::strlen(prefix)) == 0; }

}  // namespace

extern "C" ReturnCode kqiSetReposSubPCFParms(DapContext *, KernelConnection *connection, int32_t bufferLength,
                                             void *buffer) noexcept {
  return prepare(KJFN_kqiSetReposSubPCFParms, kRepositorySubscriptionCommands, connection, bufferLength, buffer,
                 true);
}

extern "C" ReturnCode kqiSetPutByUUIDParms(DapContext *, KernelConnection *connection, int32_t bufferLength,
                                           void *buffer) noexcept {
  return prepare(KJFN_kqiSetPutByUUIDParms, kPutByIdentifierCommands, connection, bufferLength, buffer, false);
}

extern "C" ReturnCode kpiKJPUT1(DapContext *context, zsqKernelHandle hconn, uint32_t connectOptions, char uuid[48],
                                char originName[48], int32_t *offsetWord, KJOD *objDesc, MessageHeader *header,
                                KernelPutOptions *opts, int32_t bufferLength, void *buffer, int32_t *pCompCode,
                                int32_t *pReason, KJOR *objectRecords, void *putMsgRecords,
                                KJRR *responseRecords) noexcept {
  constexpr FunctionId fid = KJFN_kpiKJPUT1;
  xtrFNC_ENTRY(fid);
  KernelConnection *c = kqiConnectionAddress(kqiHQCOf(hconn));
  if (c == nullptr) {
    kqiCompleteVerb(fid, 1, kqiUnexpected(fid, 1, xecS_E_INVALID_HQC), pCompCode, pReason);
    xtrFNC_EXIT(fid, 0);
    return 0;
  }
  if (connectOptions != c->Options) {
    if (const ReturnCode refused = kqiSPIConnectOptions(context, c, connectOptions); refused != 0) {
      *pCompCode = KJCC_FAILED;
      *pReason = KJRC_UNEXPECTED_ERROR;
      xtrFNC_EXIT(fid, refused);
      return refused;
    }
  }
  std::memcpy(c->TargetQMgrId, uuid, sizeof c->TargetQMgrId);
  std::memcpy(c->TargetClusterName, originName, sizeof c->TargetClusterName);
  c->LastQMgrRecordOffset = static_cast<uint32_t>(*offsetWord);
  objDesc->KnownDestCount = objDesc->UnknownDestCount = objDesc->InvalidDestCount = 0;
  const int32_t openOptions = open_options_for(c, opts);
  const bool list = objDesc->RecsPresent > 0;
  HQC hobj = NULL_HQC;
  uint32_t kind = 0;
  ReturnCode rc = 0;
  if (list) {
    int32_t opened = 0;
    kqiOpenDistList(context, kqiPUT1_MODE, c, objDesc, objectRecords, responseRecords, openOptions, &hobj, &kind,
                    &opened, pCompCode, pReason);
    // The list's open completed the verb itself; with nothing opened nothing was touched.
    if (opened == 0 || xstIsNullHQC(hobj)) {
      xtrFNC_EXIT(fid, 0);
      return 0;
    }
  } else {
    zutBlankPad(objDesc->ObjectName, sizeof objDesc->ObjectName);
    zutBlankPad(objDesc->ObjectQMgrName, sizeof objDesc->ObjectQMgrName);
    const bool temporary = (c->Options & kqiSPI_INTERNAL_OPTIONS) != 0 &&
                           begins_with(objDesc->ObjectQMgrName, kTemporaryQMgrPrefix);
    if (!temporary && zapCheckValidName(objDesc->ObjectQMgrName, zapNAME_ALL_BLANK_ALLOWED, nullptr) != 0)
      rc = lrcE_UNKNOWN_OBJECT_Q_MGR;
    int32_t otherQMgr = 0;
    if (rc == 0 && objDesc->ObjectQMgrName[0] == ' ') {
      kqiLocalQMgrName(objDesc->ObjectQMgrName);
      otherQMgr = 1;
    }
    if (rc == 0)
      rc = kqiOpenIt(context, kqiPUT1_MODE, otherQMgr, c, objDesc, openOptions, &hobj, &kind, objDesc->ObjectName,
                     objDesc->ObjectQMgrName);
    if (rc != 0) {
      // Nothing was opened: nothing to close, and the context goes back unchanged.
      kqiCompleteVerb(fid, 2, rc, pCompCode, pReason);
      xtrFNC_EXIT(fid, 0);
      return 0;
    }
  }
  ObjectHandle *h = kqiHandleAddress(hobj);
  if (h == nullptr) rc = kqiUnexpected(fid, 3, krcE_UNEXPECTED_ERROR);
  if (rc == 0 && (c->Options & kqiSPI_REPOS_SUBSCRIPTION) != 0)
    rc = kqiSetReposSubPCFParms(context, c, bufferLength, buffer);
  else if (rc == 0 && (c->Options & kqiSPI_PUT_BY_QMGR_ID) != 0)
    rc = kqiSetPutByUUIDParms(context, c, bufferLength, buffer);
  const bool prepared = rc == 0;
  if (!prepared) {
    kqiCompleteVerb(fid, 4, rc, pCompCode, pReason);
  } else if (list) {
    kqiPutList(context, 1, c, h, header, opts, bufferLength, buffer, 0, pCompCode, pReason, putMsgRecords,
               responseRecords);
  } else {
    rc = kqiPutIt(context, 1, c, h, header, opts, bufferLength, buffer, 0);
    // Put-one opened with the options the put asks for: a refusal for their lack is our fault.
    if (not_open_for_it(rc)) rc = kqiUnexpected(fid, 5, rc);
    kqiCompleteVerb(fid, 6, rc, pCompCode, pReason);
    if (*pCompCode != KJCC_FAILED) {
      if (h->Transmission != 0)
        ++opts->UnknownDestCount;
      else
        ++opts->KnownDestCount;
    }
  }
  zsqKernelHandle handle = kqiKernelHandleOf(hobj);
  int32_t closed = 0, closeCompCode = 0, closeReason = 0;
  kpiKJCLOSE(context, hconn, &handle, kqiCO_NONE, &closed, &closeCompCode, &closeReason);
  if (prepared) {
    std::memcpy(uuid, c->TargetQMgrId, sizeof c->TargetQMgrId);
    *offsetWord = static_cast<int32_t>(c->LastQMgrRecordOffset);
  }
  xtrFNC_EXIT(fid, 0);
  return 0;
}
