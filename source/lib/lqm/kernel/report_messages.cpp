/*
 * Report and dead-letter messages (report_messages.h).
 */
#include "lqm/kernel/report_messages.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "code_page_conversion.h"
#include "dates.h"
#include "ffst.h"
#include "messages.h"
#include "private_storage.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/close_objects.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_anchor.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/open_objects.h"
#include "lqm/kernel/put_message.h"
#include "lqm/kernel/put_message_checks.h"
#include "queue_manager_names.h"
#include "trace.h"

static_assert(sizeof(KJDLH) == kqiDLH_LENGTH && offsetof(KJDLH, Reason) == 8 && offsetof(KJDLH, DestQName) == 12 &&
                  offsetof(KJDLH, DestQMgrName) == 60 && offsetof(KJDLH, Encoding) == 108 &&
                  offsetof(KJDLH, CodedCharSetId) == 112 && offsetof(KJDLH, Format) == 116 &&
                  offsetof(KJDLH, PutApplType) == 124 && offsetof(KJDLH, PutApplName) == 128 &&
                  offsetof(KJDLH, PutDate) == 156 && offsetof(KJDLH, PutTime) == 164,
              "KJDLH layout");

namespace {

constexpr uint16_t kStorageComponent = 13;
constexpr int32_t kReportData = 100;
// The fields of a "KJH" header the walk reads: its length at 8, encoding 12, character set 16, format 20.
constexpr int32_t kHeaderMinimum = 28;
constexpr uint32_t kWithData = 0x200u | 0x1000u | 0x400000u;
constexpr uint32_t kFullData = 0x400u | 0x2000u | 0x800000u;
constexpr int32_t kPassCorrelId = 0x40, kPassMsgId = 0x80;
constexpr int32_t kMsgTypeReport = 4;
constexpr int32_t kOpenForReport = 0x110, kOpenForOwnMessage = 0x1810, kSetAllContext = 0x800;
constexpr uint32_t kPutOwnContext = 0x1800u;

int32_t feedback_of(int32_t kind) {
  switch (kind) {
    case kqiREPORT_ARRIVAL: return 259;
    case kqiREPORT_DELIVERY: return 260;
    default: return 258;
  }
}

// The name up to its first blank, for a message insert.
struct CutName {
  char text[49];
  explicit CutName(const char name[48]) {
    std::memcpy(text, name, 48);
    text[48] = '\0';
    char *blank = std::strchr(text, ' ');
    if (blank != nullptr) *blank = '\0';
  }
};

// The 40-byte security identity a report's open uses, built from the reported message's accounting token.
void identity_from_token(const uint8_t token[32], uint8_t out[40]) {
  std::memset(out, 0, 40);
  const int32_t length = token[0];
  if (token[31] != 11 || length < 3 || length > 30) return;
  out[0] = static_cast<uint8_t>(length + 7);
  out[1] = 1;
  out[2] = token[1];
  out[3] = token[2];
  out[9] = 5;
  std::memcpy(out + 10, token + 3, static_cast<size_t>(length - 2));
}

bool not_open_for_it(ReturnCode rc) { return rc == 0x208007F7u || (rc >= 0x2080082Du && rc <= 0x20800830u); }

}  // namespace

extern "C" void kqiDisplayQueueMessage(DapContext *context, ReturnCode message, int32_t reason, const char q[48],
                                       const char qmgr[48]) noexcept {
  const CutName qn(q), qm(qmgr);
  xcsDisplayMessageForSubpool(context->Subpool, message,
                              xcsInserts(static_cast<uint32_t>(reason), 0, qn.text, qm.text), xcsDEST_ERRLOG_2);
}

extern "C" int32_t kqiDeadLetterReason(int32_t code) noexcept {
  const int32_t low = code & 0xFFFF;
  return low > 4095 ? kqiDLH_REASON_OTHER : low;
}

extern "C" int32_t kqiReportExpiry(int32_t kind, int32_t reportedExpiry) noexcept {
  if (kind != kqiREPORT_ARRIVAL && kind != kqiREPORT_DELIVERY) return -1;
  const char *value = std::getenv(kind == kqiREPORT_ARRIVAL ? "KJCOAEXPIRY" : "KJCODEXPIRY");
  if (value == nullptr) return -1;
  if (value[0] == 'R' || value[0] == 'r') return reportedExpiry;
  // Read as far as it is a decimal number; what does not fit an expiry never expires.
  errno = 0;
  char *end = nullptr;
  const long long read = std::strtoll(value, &end, 10);
  if (errno == ERANGE || read <= 0 || read > INT32_MAX) return -1;
  return static_cast<int32_t>(read);
}

extern "C" ReturnCode kqiQueryReportLen(DapContext *, KernelConnection *, const KJMD *md, int32_t dataLength,
                                        uint32_t mask, const void *data, int32_t *reportLength) noexcept {
  constexpr FunctionId fid = KJFN_kqiQueryReportLen;
  xtrFNC_ENTRY(fid);
  const uint32_t options = static_cast<uint32_t>(md->Report) & mask;
  if (dataLength < 0) dataLength = 0;
  if ((options & kWithData) == 0) {
    *reportLength = 0;
  } else if ((options & kFullData) != 0 || dataLength <= kReportData) {
    *reportLength = dataLength;
  } else {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    int32_t length = kReportData, rest = dataLength - kReportData, at = 0;
    char format[8];
    std::memcpy(format, md->Format, 8);
    int32_t encoding = md->Encoding, ccsid = md->CodedCharSetId;
    const int32_t native = kqiProcessCCSID();
    while (std::memcmp(format, "KJH", 3) == 0) {
      // rest > 0 here, so at least 100 bytes are left behind the header's start.
      const int32_t headerLength = kqiHeaderInteger(bytes + at + 8, encoding);
      // A header shorter than its own fields would walk in place or backwards.
      if (headerLength < kHeaderMinimum) break;
      rest -= headerLength;
      if (rest <= 0) {
        length = dataLength;
        break;
      }
      length += headerLength;
      std::memcpy(format, bytes + at + 20, 8);
      if (ccsid != 0 && ccsid != native) {
        char converted[8];
        uint32_t convertedLength = sizeof converted;
        // A format that does not convert names no header the walk knows.
        if (xcsConvertString(static_cast<uint32_t>(ccsid), static_cast<uint32_t>(native), format, 8, converted,
                             &convertedLength, 0) == 0 && convertedLength == sizeof converted)
          std::memcpy(format, converted, 8);
        else
          std::memset(format, ' ', 8);
      }
      const int32_t nextCcsid = kqiHeaderInteger(bytes + at + 16, encoding);
      if (nextCcsid != -2) ccsid = nextCcsid;
      encoding = kqiHeaderInteger(bytes + at + 12, encoding);
      at += headerLength;
    }
    *reportLength = length;
  }
  xtrFNC_EXIT(fid, 0);
  return 0;
}

extern "C" ReturnCode kqiSetReportMD(KernelConnection *c, DapContext *context, const KJMD *reported, KJMD *report,
                                     int32_t kind) noexcept {
  constexpr FunctionId fid = KJFN_kqiSetReportMD;
  xtrFNC_ENTRY(fid);
  const KJMD from = *reported;  // the two may be one
  std::memset(report, 0, sizeof *report);
  std::memcpy(report->StrucId, "MD  ", 4);
  report->Version = from.Version;
  report->Report = 0;
  report->MsgType = kMsgTypeReport;
  report->Feedback = feedback_of(kind);
  report->Expiry = kqiReportExpiry(kind, from.Expiry);
  report->Encoding = from.Encoding;
  report->CodedCharSetId = from.CodedCharSetId;
  std::memcpy(report->Format, from.Format, 8);
  report->Priority = from.Priority;
  report->Persistence = from.Persistence;
  if ((from.Report & kPassMsgId) != 0)
    std::memcpy(report->MsgId, from.MsgId, 24);
  else
    kqiMakeIdentifier(report->MsgId, context);
  std::memcpy(report->CorrelId, (from.Report & kPassCorrelId) != 0 ? from.CorrelId : from.MsgId, 24);
  report->BackoutCount = 0;
  std::memset(report->ReplyToQ, ' ', 48);
  std::memset(report->ReplyToQMgr, ' ', 48);
  std::memcpy(report->GroupId, from.GroupId, 24);
  report->MsgSeqNumber = from.MsgSeqNumber;
  report->Offset = from.Offset;
  report->MsgFlags = from.MsgFlags;
  report->OriginalLength = from.OriginalLength;
  kqiSetContext(c, report, kqiCONTEXT_QUEUE_MANAGER, NULL_HQC);
  std::memcpy(report->UserIdentifier, from.UserIdentifier, 12);
  std::memcpy(report->AccountingToken, from.AccountingToken, 32);
  std::memcpy(report->ApplIdentityData, from.ApplIdentityData, 32);
  xtrFNC_EXIT(fid, 0);
  return 0;
}

extern "C" ReturnCode kqiQueryQPathLen(ObjectHandle *h, int32_t *count) noexcept {
  constexpr FunctionId fid = KJFN_kqiQueryQPathLen;
  xtrFNC_ENTRY(fid);
  int32_t n = 0;
  while (n < kqiPATH_LENGTH && h->Path[n].InUse == 1) ++n;
  *count = n;
  const ReturnCode rc = n == 0 ? kqiUnexpected(fid, 1, krcE_UNEXPECTED_ERROR) : 0;
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiPut1Report(DapContext *context, KernelConnection *c, ObjectHandle *reportedHandle,
                                    const char replyToQ[48], const char replyToQMgr[48], MessageHeader *report,
                                    uint32_t unitOfWork, int32_t kind, int32_t dataLength, const void *data,
                                    int32_t reportFlag) noexcept {
  constexpr FunctionId fid = KJFN_kqiPut1Report;
  xtrFNC_ENTRY(fid);
  const bool isReport = kind >= kqiREPORT_ARRIVAL && kind <= kqiREPORT_EXPIRY;
  KJOD od{};
  std::memcpy(od.StrucId, "OD  ", 4);
  od.Version = 3;
  od.ObjectType = kqiOT_QUEUE;
  std::memcpy(od.ObjectName, replyToQ, 48);
  std::memcpy(od.ObjectQMgrName, replyToQMgr, 48);
  zutBlankPad(od.ObjectName, 48);
  zutBlankPad(od.ObjectQMgrName, 48);
  int32_t otherQMgr = 0;
  if (od.ObjectQMgrName[0] == ' ') {
    kqiLocalQMgrName(od.ObjectQMgrName);
    otherQMgr = 1;
  }
  const UserContext saved = c->Identity;
  if (isReport) {
    std::memcpy(od.AlternateUserId, saved.UserIdentifier, 12);
    std::memcpy(od.AlternateSecurityId, saved.Further, 40);
    if (kind == kqiREPORT_ARRIVAL) {
      if (reportedHandle != nullptr) c->Identity = reportedHandle->OpenIdentity;
    } else {
      std::memcpy(c->Identity.UserIdentifier, report->MsgDesc.UserIdentifier, 12);
      identity_from_token(report->MsgDesc.AccountingToken, c->Identity.Further);
    }
  }
  HQC hobj = NULL_HQC;
  uint32_t objectKind = 0;
  ReturnCode rc = kqiOpenIt(context, kqiPUT1_MODE | kqiPUT1_REPORT, otherQMgr, c, &od,
                            isReport ? kOpenForReport : kOpenForOwnMessage, &hobj, &objectKind, od.ObjectName,
                            od.ObjectQMgrName);
  ObjectHandle *h = rc == 0 ? kqiHandleAddress(hobj) : nullptr;
  if (isReport) {
    c->Identity = saved;
    if (h != nullptr) h->OpenOptions |= kSetAllContext;
  }
  if (rc == 0 && h == nullptr) rc = kqiUnexpected(fid, 2, krcE_UNEXPECTED_ERROR);
  if (rc == 0 && kind == kqiREPORT_DEAD_LETTER) {
    int32_t steps = 0;
    rc = kqiQueryQPathLen(h, &steps);
    if (rc == 0 && (steps != 1 || h->Transmission != 0)) rc = krcI_DLQ_SET_UP_INCORRECTLY;
  }
  if (rc == 0) {
    // The put may write a transmission header behind the MessageHeader: give it room.
    alignas(8) uint8_t area[kqiMH_XMIT_LENGTH] = {};
    auto *header = reinterpret_cast<MessageHeader *>(area);
    std::memcpy(header, report, sizeof *report);
    KernelPutOptions opts{};
    std::memcpy(opts.StrucId, "PMO ", 4);
    opts.Version = 1;
    opts.Options = unitOfWork + kPutOwnContext;
    rc = kqiPutIt(context, 1, c, h, header, &opts, dataLength, const_cast<void *>(data), reportFlag);
    std::memcpy(&report->MsgDesc, &header->MsgDesc, sizeof report->MsgDesc);
    if (not_open_for_it(rc)) rc = kqiUnexpected(fid, 1, rc);
  }
  if (!xstIsNullHQC(hobj) && !xcsIsStopCode(rc)) {
    int32_t closed = 0;
    kqiCloseIt(context, c, &hobj, kqiCO_NONE, &closed);
  }
  if (rc != 0 && !xcsIsStopCode(rc) && isReport) {
    kqiDisplayQueueMessage(context, krcI_PUTTING_REPORT_TO_DLQ, static_cast<int32_t>(rc & 0xFFFFu), replyToQ,
                           replyToQMgr);
    KernelPutOptions opts{};
    opts.Options = unitOfWork;
    const ReturnCode dead = kqiPut1DeadLetter(context, c, replyToQ, replyToQMgr, report, &opts, dataLength, data,
                                              static_cast<int32_t>(rc));
    if (xcsIsStopCode(dead)) rc = dead;
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiPut1DeadLetter(DapContext *context, KernelConnection *c, const char destQName[48],
                                        const char destQMgrName[48], MessageHeader *header,
                                        KernelPutOptions *putOpts, int32_t dataLength, const void *data,
                                        int32_t reason) noexcept {
  constexpr FunctionId fid = KJFN_kqiPut1DeadLetter;
  xtrFNC_ENTRY(fid);
  const HSHMEMB qmgrObject = labpSessionAnchor != nullptr ? labpSessionAnchor->Dap.QMgrObject : NULL_HSHMEMB;
  QHandle *qmgr = nullptr;
  char dlq[48], here[48];
  ReturnCode rc = kqiLockQueue(context, fid, 1, qmgrObject, &qmgr);
  if (rc == 0) {
    std::memcpy(dlq, qmgr->Attributes.QMgr.DeadLetterQueueName, 48);
    std::memcpy(here, qmgr->Attributes.QMgr.ObjectName, 48);
    const bool damaged = (qmgr->Flags & aocF_DAMAGED) != 0;
    rc = kqiUnlockQueue(context, fid, 2, qmgrObject);
    if (rc == 0 && damaged) rc = krcE_OBJECT_DAMAGED;
  } else if (rc == 0x10007472u) {
    rc = krcE_OBJECT_DAMAGED;
  }
  if (rc == 0) {
    zutBlankPad(dlq, 48);
    if (dlq[0] == ' ') rc = krcI_NO_DLQ_DEFINED;
  }
  if (dataLength < 0) dataLength = 0;
  uint8_t *copy = nullptr;
  if (rc == 0) {
    rc = xcsGetMemT(kStorageComponent, fid, static_cast<uint32_t>(dataLength) + kqiDLH_LENGTH, &copy);
    if (rc != 0) rc = rc == xecS_E_NONE ? krcE_STORAGE_NOT_AVAILABLE : kqiStorageResult(fid, 3, rc);
  }
  if (rc == 0) {
    KJMD &md = header->MsgDesc;
    KJDLH dlh{};
    std::memcpy(dlh.StrucId, "DLH ", 4);
    dlh.Version = 1;
    dlh.Reason = kqiDeadLetterReason(reason);
    std::memcpy(dlh.DestQName, destQName, 48);
    std::memcpy(dlh.DestQMgrName, destQMgrName, 48);
    dlh.Encoding = md.Encoding;
    dlh.CodedCharSetId = md.CodedCharSetId;
    std::memcpy(dlh.Format, md.Format, 8);
    dlh.PutApplType = kqiAPPL_TYPE_QMGR;
    std::memcpy(dlh.PutApplName, here, 28);
    if (xcsQueryPutDateTime(dlh.PutDate, dlh.PutTime) != 0) {
      std::memset(dlh.PutDate, ' ', 8);
      std::memset(dlh.PutTime, ' ', 8);
    }
    std::memcpy(copy, &dlh, kqiDLH_LENGTH);
    if (dataLength > 0) std::memcpy(copy + kqiDLH_LENGTH, data, static_cast<size_t>(dataLength));
    md.Encoding = kqiDLH_ENCODING;
    md.CodedCharSetId = 0;
    std::memcpy(md.Format, "KJDEAD  ", 8);
    const uint32_t unit = putOpts != nullptr ? putOpts->Options & (kqiPMO_SYNCPOINT | kqiPMO_NO_SYNCPOINT) : 0;
    rc = kqiPut1Report(context, c, nullptr, dlq, here, header, unit, kqiREPORT_DEAD_LETTER,
                       dataLength + kqiDLH_LENGTH, copy, 0);
    if (rc != 0 && rc != krcI_NO_DLQ_DEFINED && !xcsIsStopCode(rc))
      kqiDisplayQueueMessage(context,
                             rc == krcI_DLQ_SET_UP_INCORRECTLY ? krcI_DLQ_SET_UP_INCORRECTLY : krcI_PUT_TO_DLQ_FAILED,
                             kqiDeadLetterReason(static_cast<int32_t>(rc)), dlq, here);
    xcsFreeMem(kStorageComponent, copy);
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}
