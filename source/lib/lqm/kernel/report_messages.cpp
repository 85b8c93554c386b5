/*
 * Report and dead-letter messages (report_messages.h).
 */
#include "lqm/kernel/report_messages.h"

#include <algorithm>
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
#include "lqm/kernel/put_message_records.h"
#include "lqm/kernel/distribution_list_put.h"
#include "queue_manager_names.h"
#include "trace.h"

// kqiPut1DeadLetter copies the structure byte for byte to the front of the message, so its layout
// in memory is its layout on the queue. A change of packing or field order must stop the build
// here.
static_assert(sizeof(KJDLH) == kqiDLH_LENGTH && offsetof(KJDLH, Reason) == 8 && offsetof(KJDLH, DestQName) == 12 &&
                  offsetof(KJDLH, DestQMgrName) == 60 && offsetof(KJDLH, Encoding) == 108 &&
                  offsetof(KJDLH, CodedCharSetId) == 112 && offsetof(KJDLH, Format) == 116 &&
                  offsetof(KJDLH, PutApplType) == 124 && offsetof(KJDLH, PutApplName) == 128 &&
                  offsetof(KJDLH, PutDate) == 156 && offsetof(KJDLH, PutTime) == 164,
              "KJDLH layout");

namespace {

constexpr uint16_t kStorageComponent = 13;
// The number of data bytes a report takes when data but not full data is asked for. It counts from
// behind the chained headers, which come on top.
constexpr int32_t kReportData = 100;
// The fields of a "KJH" header the walk reads: its length at 8, encoding 12, character set 16, format 20.
constexpr int32_t kHeaderMinimum = 28;
// One bit for each kind of report: 0x200 lies in kArrivalMask and 0x400000 in kExpiryMask.
// kqiQueryReportLen masks the options down to one kind first and can then test all kinds with the
// same constant.
constexpr uint32_t kWithData = 0x200u | 0x1000u | 0x400000u;
constexpr uint32_t kFullData = 0x400u | 0x2000u | 0x800000u;
constexpr int32_t kPassCorrelId = 0x40, kPassMsgId = 0x80;
constexpr int32_t kMsgTypeReport = 4;
constexpr int32_t kOpenForReport = 0x110, kOpenForOwnMessage = 0x1810, kSetAllContext = 0x800;
constexpr uint32_t kPutOwnContext = 0x1800u;

// Expiry has no case of its own: it and any kind not listed get 258.
int32_t feedback_of(int32_t kind) {
  switch (kind) {
    case kqiREPORT_ARRIVAL: return 259;
    case kqiREPORT_DELIVERY: return 260;
    default: return 258;
  }
}

// The name up to its first blank, for a message insert.
struct CutName {
  // One byte more than a name, since a name of the full 48 characters has no terminator of its
  // own.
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
  // The output is cleared first, so a token that does not fit leaves an identity of zeros rather
  // than old bytes.
  std::memset(out, 0, 40);
  const int32_t length = token[0];
  // The bounds keep both copies inside their arrays. At the largest length, 30, the copy below
  // moves 28 bytes: token bytes 3 to 30, just short of the type byte at 31, into output bytes 10
  // to 37 of 40. Below 3 there would be nothing to copy.
  if (token[31] != 11 || length < 3 || length > 30) return;
  out[0] = static_cast<uint8_t>(length + 7);
  out[1] = 1;
  out[2] = token[1];
  out[3] = token[2];
  out[9] = 5;
  std::memcpy(out + 10, token + 3, static_cast<size_t>(length - 2));
}

// Whole codes are compared, not just the reason in the low half. kqiPut1Report has opened the
// queue itself for what it does, so one of these from its own put is treated as an internal error.
bool not_open_for_it(ReturnCode rc) { return rc == 0x208007F7u || (rc >= 0x2080082Du && rc <= 0x20800830u); }

}  // namespace

extern "C" void kqiDisplayQueueMessage(DapContext *context, ReturnCode message, int32_t reason, const char q[48],
                                       const char qmgr[48]) noexcept {
  // The inserts refer to the texts in these two objects, so they must live until the message has
  // been displayed.
  const CutName qn(q), qm(qmgr);
  xcsDisplayMessageForSubpool(context->Subpool, message,
                              xcsInserts(static_cast<uint32_t>(reason), 0, qn.text, qm.text), xcsDEST_ERRLOG_2);
}

extern "C" int32_t kqiDeadLetterReason(int32_t code) noexcept {
  // The low 16 bits of a return code hold its reason. 0x208007F7 gives 0x7F7, which is 2039 and is
  // kept; 0x10007472 gives 29810, which is above 4095 and becomes kqiDLH_REASON_OTHER. Small
  // positive reasons pass through unchanged.
  const int32_t low = code & 0xFFFF;
  return low > 4095 ? kqiDLH_REASON_OTHER : low;
}

// Gives -1, no expiry, unless the environment sets one for arrival or delivery reports. The
// variable is read on each call, so nothing is remembered between reports.
extern "C" int32_t kqiReportExpiry(int32_t kind, int32_t reportedExpiry) noexcept {
  if (kind != kqiREPORT_ARRIVAL && kind != kqiREPORT_DELIVERY) return -1;
  const char *value = std::getenv(kind == kqiREPORT_ARRIVAL ? "KJCOAEXPIRY" : "KJCODEXPIRY");
  if (value == nullptr) return -1;
  // A value beginning with R, in either case, hands the reported message's own expiry on to the
  // report.
  if (value[0] == 'R' || value[0] == 'r') return reportedExpiry;
  // Read as far as it is a decimal number; what does not fit an expiry never expires.
  errno = 0;
  char *end = nullptr;
  const long long read = std::strtoll(value, &end, 10);
  // Text without digits reads as 0 and so gives -1, as do negative numbers and 3000000000, which
  // is beyond an int32_t. A number followed by other text counts: 300x gives 300.
  if (errno == ERANGE || read <= 0 || read > INT32_MAX) return -1;
  return static_cast<int32_t>(read);
}

// Works out how many bytes of the message a report carries: none, all of them, or the chained
// headers and the first 100 bytes behind them. It only measures; the caller puts that many bytes
// from the start of the same data.
extern "C" ReturnCode kqiQueryReportLen(DapContext *, KernelConnection *, const KJMD *md, int32_t dataLength,
                                        uint32_t mask, const void *data, int32_t *reportLength) noexcept {
  constexpr FunctionId fid = KJFN_kqiQueryReportLen;
  xtrFNC_ENTRY(fid);
  // Keeps the bits of one kind. With the arrival mask 0x700, options 0x300 ask for data and 0x700
  // for full data, while 0x100 alone gives a length of 0.
  const uint32_t options = static_cast<uint32_t>(md->Report) & mask;
  if (dataLength < 0) dataLength = 0;
  if ((options & kWithData) == 0) {
    *reportLength = 0;
  } else if ((options & kFullData) != 0 || dataLength <= kReportData) {
    *reportLength = dataLength;
  } else {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // at is where the current header starts, length what the report takes so far, and rest what
    // lies beyond that. For 500 bytes with one header of 60, rest goes from 400 to 340 and length
    // from 100 to 160: the header and 100 bytes of data.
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
      // The header and 100 bytes behind it reach the end of the message, so the report takes the
      // lot. With 150 bytes and a header of 60, rest falls to -10, and going on would give 160,
      // more than there is. This also keeps the next header read within the data.
      if (rest <= 0) {
        length = dataLength;
        break;
      }
      length += headerLength;
      std::memcpy(format, bytes + at + 20, 8);
      // The format is text in the message's own character set and must be converted before it can
      // be compared with KJH. A character set of 0 is taken as already native.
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
      // The value -2 means that the character set in force goes on. This integer is still in the
      // current header's encoding, so it has to be read before encoding changes on the next
      // statement; at moves last for the same reason.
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

// Builds a report's descriptor from the reported one: the message properties and the place in a
// group are carried over, the identifiers follow the report options, and the reply-to names are
// blanked so that the report asks for no answer.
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
  // Unless the correlation identifier is to be passed, the report carries the reported message's
  // identifier there, which lets the application match the report with what it sent.
  std::memcpy(report->CorrelId, (from.Report & kPassCorrelId) != 0 ? from.CorrelId : from.MsgId, 24);
  report->BackoutCount = 0;
  std::memset(report->ReplyToQ, ' ', 48);
  std::memset(report->ReplyToQMgr, ' ', 48);
  std::memcpy(report->GroupId, from.GroupId, 24);
  report->MsgSeqNumber = from.MsgSeqNumber;
  report->Offset = from.Offset;
  report->MsgFlags = from.MsgFlags;
  report->OriginalLength = from.OriginalLength;
  // Must come before the three copies below. They put the reported message's identity over what
  // this call sets, so the report runs under the sender's identity while the rest of the context
  // is the queue manager's.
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
  // Counts the steps in use from the front and stops at the first free one, so the path must have
  // no gaps.
  int32_t n = 0;
  while (n < kqiPATH_LENGTH && h->Path[n].InUse == 1) ++n;
  *count = n;
  // An open handle has at least one step, hence the error for 0. The count is stored all the same.
  const ReturnCode rc = n == 0 ? kqiUnexpected(fid, 1, krcE_UNEXPECTED_ERROR) : 0;
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Opens the queue, puts one message and closes it again, for reports and for dead letters alike. A
// report that cannot be put goes to kqiPut1DeadLetter, which comes back here with the dead-letter
// kind; that kind is no report, so a second failure ends there.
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
  // Padding turns nulls into blanks, so the test below sees an empty name as blank however it was
  // filled.
  zutBlankPad(od.ObjectName, 48);
  zutBlankPad(od.ObjectQMgrName, 48);
  int32_t otherQMgr = 0;
  if (od.ObjectQMgrName[0] == ' ') {
    kqiLocalQMgrName(od.ObjectQMgrName);
    otherQMgr = 1;
  }
  // The connection's identity is replaced for the open alone and must be put back whether or not
  // the open succeeds, since the application's later calls use it.
  const UserContext saved = c->Identity;
  if (isReport) {
    std::memcpy(od.AlternateUserId, saved.UserIdentifier, 12);
    std::memcpy(od.AlternateSecurityId, saved.Further, 40);
    if (kind == kqiREPORT_ARRIVAL) {
      // An arrival report is opened under the identity with which the reported message's queue was
      // opened. Without a handle the connection's own identity stays.
      if (reportedHandle != nullptr) c->Identity = reportedHandle->OpenIdentity;
    } else {
      // The other reports may be made while someone else is getting the message, so the identity
      // comes from the descriptor, which kqiSetReportMD filled from the reported message.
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
    // kOpenForReport, 0x110, does not contain the 0x800 bit, so it is added to the handle once the
    // open is done; the put below sets the whole context. The dead-letter open asks for that bit
    // itself: 0x1810 contains it.
    if (h != nullptr) h->OpenOptions |= kSetAllContext;
  }
  if (rc == 0 && h == nullptr) rc = kqiUnexpected(fid, 2, krcE_UNEXPECTED_ERROR);
  if (rc == 0 && kind == kqiREPORT_DEAD_LETTER) {
    int32_t steps = 0;
    // The dead-letter queue must be a local queue named directly. An alias in front of it makes
    // two steps, and a remote definition ends at a transmission queue; both are turned down before
    // anything is put.
    rc = kqiQueryQPathLen(h, &steps);
    if (rc == 0 && (steps != 1 || h->Transmission != 0)) rc = krcI_DLQ_SET_UP_INCORRECTLY;
  }
  if (rc == 0) {
    KernelPutOptions opts{};
    std::memcpy(opts.StrucId, "PMO ", 4);
    opts.Version = 1;
    // This is an addition, not an or: unitOfWork must hold just the syncpoint choice, as a bit
    // shared with 0x1800 would carry into another option.
    opts.Options = unitOfWork + kPutOwnContext;
    rc = kqiPutIt(context, 1, c, h, report, &opts, dataLength, const_cast<void *>(data), reportFlag);
    if (not_open_for_it(rc)) rc = kqiUnexpected(fid, 1, rc);
  }
  // After a stop code the kernel is not called again, not even to close. A handle that was opened
  // is closed after a failed put too.
  if (!xstIsNullHQC(hobj) && !xcsIsStopCode(rc)) {
    int32_t closed = 0;
    // The close's code is not looked at, so the caller gets the result of the put.
    kqiCloseIt(context, c, &hobj, kqiCO_NONE, &closed);
  }
  if (rc != 0 && !xcsIsStopCode(rc) && isReport) {
    kqiDisplayQueueMessage(context, krcI_PUTTING_REPORT_TO_DLQ, static_cast<int32_t>(rc & 0xFFFFu), replyToQ,
                           replyToQMgr);
    KernelPutOptions opts{};
    opts.Options = unitOfWork;
    // The report goes with the reply-to names as its intended destination and the failing code as
    // the reason. The header passed in is changed by this call, so report no longer describes the
    // plain report afterwards.
    const ReturnCode dead = kqiPut1DeadLetter(context, c, replyToQ, replyToQMgr, report, &opts, dataLength, data,
                                              static_cast<int32_t>(rc));
    // The caller still gets the code of the failed put, even when the dead-letter queue took the
    // report; only a stop code replaces it.
    if (xcsIsStopCode(dead)) rc = dead;
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Puts a message on the queue manager's dead-letter queue behind a header that says where it was
// going and why it did not arrive. The caller's descriptor is rewritten to describe that header,
// so a caller who still needs it must pass a copy.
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
    // Both names and the damage flag are read under the lock and used after it is gone, because
    // the put below locks objects of its own.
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
    // A blank name means that no dead-letter queue is set up. No message is displayed for this;
    // the code alone tells the caller.
    if (dlq[0] == ' ') rc = krcI_NO_DLQ_DEFINED;
  }
  if (dataLength < 0) dataLength = 0;
  uint8_t *copy = nullptr;
  if (rc == 0) {
    // Header and data have to lie in one piece for the put. If storage fails, copy is not used and
    // the caller's descriptor has not been touched yet.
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
    // The header takes over the encoding, character set and format of the data, so they must be
    // read before the descriptor is overwritten below. Whoever takes the message off the queue
    // restores them from here.
    dlh.Encoding = md.Encoding;
    dlh.CodedCharSetId = md.CodedCharSetId;
    std::memcpy(dlh.Format, md.Format, 8);
    dlh.PutApplType = kqiAPPL_TYPE_QMGR;
    std::memcpy(dlh.PutApplName, here, 28);
    if (xcsQueryPutDateTime(dlh.PutDate, dlh.PutTime) != 0) {
      // Without a date and time the fields are blanked, and the message is put all the same.
      std::memset(dlh.PutDate, ' ', 8);
      std::memset(dlh.PutTime, ' ', 8);
    }
    std::memcpy(copy, &dlh, kqiDLH_LENGTH);
    if (dataLength > 0) std::memcpy(copy + kqiDLH_LENGTH, data, static_cast<size_t>(dataLength));
    // From here the descriptor describes the dead-letter header, which now comes first in the
    // message.
    md.Encoding = kqiDLH_ENCODING;
    md.CodedCharSetId = 0;
    std::memcpy(md.Format, "KJDEAD  ", 8);
    // Only the syncpoint choice is taken over, so that the message shares the fate of the caller's
    // unit of work; kqiPut1Report adds its own context options.
    const uint32_t unit = putOpts != nullptr ? putOpts->Options & (kqiPMO_SYNCPOINT | kqiPMO_NO_SYNCPOINT) : 0;
    // The kind given here keeps kqiPut1Report from switching identities and from sending a failed
    // message back to this function.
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

namespace {

constexpr uint32_t kArrivalMask = 0x700u, kExpiryMask = 0xE00000u;
// One area serves the whole list: all the responses first, then all the object records. For three
// destinations the objects start after three KJRR.
constexpr uint32_t kOpenRecordLength = sizeof(KJRR) + sizeof(KJOR);

// The report-option mask of a list report's kind (1 or 3); 0 for any other kind.
uint32_t list_mask(int32_t kind) {
  return kind == kqiREPORT_ARRIVAL ? kArrivalMask : kind == kqiREPORT_EXPIRY ? kExpiryMask : 0u;
}

// The records are packed without gaps, and their length follows from the fields present. Null
// stands for both no records and no fields, so callers need just one test.
const uint8_t *record_at(const uint8_t *records, uint32_t fields, int32_t i) {
  const uint32_t length = kqiPutMsgRecLength(fields);
  return records != nullptr && length > 0 ? records + static_cast<size_t>(i) * length : nullptr;
}

}  // namespace

// Sends a list's reports one at a time, each with its own open and close. It needs no storage for
// the list, which makes it the fallback when that cannot be had.
extern "C" ReturnCode kqiPut1ReportListErr(DapContext *context, KernelConnection *c, ObjectHandle *h, int32_t count,
                                           uint32_t fields, const uint8_t *records, const KJMD *reported,
                                           uint32_t unitOfWork, int32_t kind, int32_t dataLength, const void *data,
                                           int32_t order) noexcept {
  constexpr FunctionId fid = KJFN_kqiPut1ReportListErr;
  xtrFNC_ENTRY(fid);
  const uint32_t mask = list_mask(kind);
  ReturnCode rc = mask == 0 ? kqiUnexpected(fid, 1, krcE_UNEXPECTED_ERROR) : 0;
  int32_t reportLength = 0;
  // Worked out once, because the reports all carry the same data.
  if (rc == 0) kqiQueryReportLen(context, c, reported, dataLength, mask, data, &reportLength);
  for (int32_t i = 0; mask != 0 && i < count; ++i) {
    KJMD copy = *reported;
    const uint8_t *record = record_at(records, fields, i);
    // The record is laid over the copy before the report's descriptor is built from it, so the
    // identifiers in the report come from that destination's record and not from the common
    // descriptor.
    if (order == 0 && record != nullptr) kqiSetForSingle(0, fields, record, &copy);
    MessageHeader report{};
    kqiSetReportMD(c, context, &copy, &report.MsgDesc, kind);
    rc = kqiPut1Report(context, c, h, reported->ReplyToQ, reported->ReplyToQMgr, &report, unitOfWork, kind,
                       reportLength, data, 0);
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Puts the reports for the destinations of one list message with a single list open and a single
// list put, and then sends the ones that failed to the dead-letter queue one by one. With a count
// of 0 nothing is opened or put.
extern "C" ReturnCode kqiPut1ReportList(DapContext *context, KernelConnection *c, ObjectHandle *reportedHandle,
                                        int32_t count, uint32_t fields, const uint8_t *records, const KJMD *reported,
                                        uint32_t unitOfWork, int32_t kind, int32_t dataLength,
                                        const void *data) noexcept {
  constexpr FunctionId fid = KJFN_kqiPut1ReportList;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  uint8_t *area = nullptr;
  if (count > 0 && xcsGetMemT(kStorageComponent, fid, static_cast<uint32_t>(count) * kOpenRecordLength, &area) != 0) {
    // Without room for the list's records the reports go one by one.
    area = nullptr;
    rc = kqiPut1ReportListErr(context, c, reportedHandle, count, fields, records, reported, unitOfWork, kind,
                              dataLength, data, 1);
    xtrFNC_EXIT(fid, rc);
    return rc;
  }
  const uint32_t mask = list_mask(kind);
  if (mask == 0) rc = kqiUnexpected(fid, 2, krcE_UNEXPECTED_ERROR);
  if (rc == 0 && count > 0) {
    auto *responses = reinterpret_cast<KJRR *>(area);
    auto *objects = reinterpret_cast<KJOR *>(area + static_cast<size_t>(count) * sizeof(KJRR));
    for (int32_t i = 0; i < count; ++i) {
      responses[i] = KJRR{};
      // Every entry names the same queue: the list has one entry for each destination reported on,
      // but all the reports go back to the one sender.
      std::memcpy(objects[i].ObjectName, reported->ReplyToQ, 48);
      std::memcpy(objects[i].ObjectQMgrName, reported->ReplyToQMgr, 48);
    }
    // One report descriptor for every destination; each record or a new identifier supplies the rest.
    MessageHeader report{};
    KJMD &md = report.MsgDesc;
    md = *reported;
    md.Report = 0;
    md.MsgType = kMsgTypeReport;
    md.Expiry = -1;
    md.BackoutCount = 0;
    std::memset(md.ReplyToQ, ' ', 48);
    std::memset(md.ReplyToQMgr, ' ', 48);
    // As in kqiSetReportMD, this goes before the three copies, which put the sender's identity
    // back.
    kqiSetContext(c, &md, kqiCONTEXT_QUEUE_MANAGER, NULL_HQC);
    std::memcpy(md.UserIdentifier, reported->UserIdentifier, 12);
    std::memcpy(md.ApplIdentityData, reported->ApplIdentityData, 32);
    std::memcpy(md.AccountingToken, reported->AccountingToken, 32);
    if ((reported->Report & kPassMsgId) != 0)
      std::memcpy(md.MsgId, reported->MsgId, 24);
    else
      std::memset(md.MsgId, 0, 24);
    std::memcpy(md.CorrelId, (reported->Report & kPassCorrelId) != 0 ? reported->CorrelId : reported->MsgId, 24);
    md.Feedback = feedback_of(kind);
    int32_t reportLength = 0;
    kqiQueryReportLen(context, c, reported, dataLength, mask, data, &reportLength);

    KernelPutOptions opts{};
    std::memcpy(opts.StrucId, "PMO ", 4);
    opts.Version = 2;
    opts.Options = unitOfWork + kPutOwnContext;
    // Tells the list put how the records are laid out, so it must be the same value that their
    // length is worked out from.
    opts.PutMsgRecFields = fields;
    opts.RecsPresent = count;

    KJOD od{};
    std::memcpy(od.StrucId, "OD  ", 4);
    od.Version = 3;
    od.ObjectType = kqiOT_QUEUE;
    od.RecsPresent = count;
    // The same exchange of identities as in kqiPut1Report, again for the open alone.
    const UserContext saved = c->Identity;
    std::memcpy(od.AlternateUserId, saved.UserIdentifier, 12);
    std::memcpy(od.AlternateSecurityId, saved.Further, 40);
    if (reportedHandle != nullptr) c->Identity = reportedHandle->OpenIdentity;
    HQC list = NULL_HQC;
    uint32_t objectKind = 0;
    int32_t opened = 0, compCode = 0, reason = 0;
    ReturnCode listCode = kqiOpenDistList(context, kqiPUT1_MODE | kqiPUT1_REPORT, c, &od, objects, responses,
                                          kOpenForReport, &list, &objectKind, &opened, &compCode, &reason);
    c->Identity = saved;
    // Not a plain test for success: when just some of the destinations open, the put goes ahead
    // for those, and the others are dealt with by their responses afterwards.
    const bool openFailed = compCode == KJCC_FAILED;
    if (!openFailed) {
      // The handles of a list are chained, and each one needs the context bit added after the
      // open, as a single report's handle does.
      for (ObjectHandle *d = kqiHandleAddress(list); d != nullptr;
           d = static_cast<ObjectHandle *>(zutFromLocalAddress(d->NextInList)))
        d->OpenOptions |= kSetAllContext;
      // The list put reads and writes the records: a copy, the caller's stay as they are.
      uint8_t *copies = nullptr;
      const uint32_t recordsLength = kqiPutMsgRecLength(fields) * static_cast<uint32_t>(count);
      if (records != nullptr && recordsLength > 0 &&
          xcsGetMemT(kStorageComponent, fid, recordsLength, &copies) == 0)
        std::memcpy(copies, records, recordsLength);
      listCode = kqiPutList(context, 1, c, kqiHandleAddress(list), &report, &opts, reportLength,
                            const_cast<void *>(data), 1, &compCode, &reason, copies, responses);
      if (copies != nullptr) xcsFreeMem(kStorageComponent, copies);
      int32_t closed = 0;
      if (!xstIsNullHQC(list)) kqiCloseIt(context, c, &list, kqiCO_NONE, &closed);
    }
    rc = listCode;
    if (openFailed || compCode != KJCC_OK) {
      for (int32_t i = 0; i < count; ++i) {
        // When the open failed as a whole, no report was put and all of them go to the dead-letter
        // queue. Otherwise a destination whose response did not fail has its report and is
        // skipped, so that it does not get there twice.
        if (!openFailed && responses[i].CompCode != KJCC_FAILED) continue;
        kqiDisplayQueueMessage(context, krcI_PUTTING_REPORT_TO_DLQ, responses[i].Reason, reported->ReplyToQ,
                               reported->ReplyToQMgr);
        // A fresh copy for each destination, because kqiPut1DeadLetter rewrites the descriptor it
        // is given and the record below changes it too.
        MessageHeader dead = report;
        const uint8_t *record = record_at(records, fields, i);
        if (record != nullptr) kqiSetForSingle(0, fields, record, &dead.MsgDesc);
        KernelPutOptions deadOpts{};
        deadOpts.Options = unitOfWork;
        const ReturnCode put = kqiPut1DeadLetter(context, c, reported->ReplyToQ, reported->ReplyToQMgr, &dead,
                                                 &deadOpts, reportLength, data, static_cast<int32_t>(listCode));
        // A stop code ends the loop and replaces the list's code; other failures let the remaining
        // reports have their turn.
        if (xcsIsStopCode(put)) {
          rc = put;
          break;
        }
      }
    }
  }
  if (area != nullptr) xcsFreeMem(kStorageComponent, area);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Makes the expiry reports for a message that begins with a distribution header: one for each
// destination in it, built from the header's own records and carrying the data behind the header.
// Without a whole header it sends a single report for the message as it stands.
extern "C" ReturnCode kqiPut1ExpiryList(DapContext *context, KernelConnection *c, ObjectHandle *h, const KJMD *given,
                                        int32_t dataLength, const void *data) noexcept {
  constexpr FunctionId fid = KJFN_kqiPut1ExpiryList;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  KJMD md = *given;
  const auto *bytes = static_cast<const uint8_t *>(data);
  const uint64_t have = data != nullptr && dataLength > 0 ? static_cast<uint64_t>(dataLength) : 0;
  // Reads with the encoding of the descriptor as given, as md.Encoding is replaced below by that
  // of the data behind the header. It checks no bounds: it may be used only once the data is known
  // to hold the fixed part of the header.
  auto integer = [&](uint32_t offset) { return kqiHeaderInteger(bytes + offset, given->Encoding); };
  // The header was checked at the put; what the get holds of the message may end inside it.
  uint32_t F = 0, headerFlags = 0;
  int32_t N = 0;
  uint64_t length = 0, recordsAt = 0;
  bool whole = have >= sizeof(KJDH);
  if (whole) {
    F = static_cast<uint32_t>(integer(32)) & kqiPMR_VALID_FIELDS;
    headerFlags = static_cast<uint32_t>(integer(28));
    N = integer(36);
    // Length and offset go through uint32_t, so a negative value becomes a very large one and
    // fails the test below: -1 reads as 4294967295, more than have can be.
    length = static_cast<uint32_t>(integer(8));
    recordsAt = static_cast<uint32_t>(integer(44));
    // N is tested before it is converted, and the sum is made in 64 bits so that a large count
    // cannot wrap round. When this holds, all N records lie inside the header and the header
    // inside the data.
    whole = N > 0 && length >= sizeof(KJDH) && length <= have &&
            recordsAt + static_cast<uint64_t>(kqiPutMsgRecLength(F)) * static_cast<uint64_t>(N) <= length;
  }
  if (!whole) {
    MessageHeader report{};
    kqiSetReportMD(c, context, &md, &report.MsgDesc, kqiREPORT_EXPIRY);
    int32_t reportLength = 0;
    // Here the header counts as part of the data, so the length is taken from the message's start
    // with its own descriptor.
    kqiQueryReportLen(context, c, &md, dataLength, kExpiryMask, data, &reportLength);
    rc = kqiPut1Report(context, c, h, md.ReplyToQ, md.ReplyToQMgr, &report, kqiPMO_NO_SYNCPOINT, kqiREPORT_EXPIRY,
                       reportLength, data, 0);
    xtrFNC_EXIT(fid, rc);
    return rc;
  }
  // The reports leave the distribution header out, so the descriptor must describe what follows
  // it. The header holds these three values for that purpose.
  md.Encoding = integer(12);
  md.CodedCharSetId = integer(16);
  std::memcpy(md.Format, bytes + 20, 8);
  const uint8_t *after = bytes + length;
  const int32_t afterLength = static_cast<int32_t>(have - length);
  // The fields the reports carry: the message identifiers only when they are passed; correlation
  // identifiers as the message identifiers the destinations got, when those are to be correlated.
  uint32_t W = F;
  if ((md.Report & kPassMsgId) == 0) W &= ~kqiPMR_MSG_ID;
  // Applies when the destinations had message identifiers of their own, either given in the
  // records or made at the put; the common descriptor could not supply a correlation identifier
  // that fits each of them.
  if ((md.Report & kPassCorrelId) == 0 && ((F & kqiPMR_MSG_ID) != 0 || (headerFlags & kqiDH_NEW_MSG_IDS) != 0))
    W |= kqiPMR_CORREL_ID;
  const uint32_t lengthF = kqiPutMsgRecLength(F);
  // If a message identifier gives way to a correlation identifier, the lengths are equal and
  // neither is set: the same 24 bytes are copied and simply read as the other field. An added
  // field makes the record longer, a dropped one shorter.
  const bool longer = kqiPutMsgRecLength(W) > lengthF, shorter = kqiPutMsgRecLength(W) < lengthF;
  // Identifiers not passed: the records keep their place, each report gets a new identifier.
  if (shorter) W |= kqiPMR_MSG_ID;
  const uint32_t lengthW = kqiPutMsgRecLength(W);
  const uint8_t *theirs = bytes + recordsAt;
  uint8_t *records = nullptr;
  // The reports' records are always a copy: the header's lie in the getter's buffer.
  const uint64_t room = static_cast<uint64_t>(std::max(lengthW, 1u)) * static_cast<uint64_t>(N);
  // A total beyond 32 bits cannot be asked for and is treated as storage that could not be had. A
  // record length of 0 counts as 1, so that the request is not for 0 bytes.
  rc = room <= UINT32_MAX ? xcsGetMemT(kStorageComponent, fid, static_cast<uint32_t>(room), &records)
                          : xecS_E_NONE;
  if (rc != 0) {
    records = nullptr;
    if (!xcsIsStopCode(rc)) xcsFFSTUnexpectedRC(fid, 1, rc);
    // The reports are sent one at a time from the header's records as they lie, which is why F
    // goes with them and not W; the 0 makes the record of each destination count.
    rc = kqiPut1ReportListErr(context, c, h, N, F, theirs, &md, kqiPMO_NO_SYNCPOINT, kqiREPORT_EXPIRY, afterLength,
                              after, 0);
  } else {
    for (int32_t i = 0; i < N; ++i) {
      const uint8_t *from = theirs + static_cast<size_t>(i) * lengthF;
      uint8_t *to = records + static_cast<size_t>(i) * lengthW;
      if (!longer) {
        std::memcpy(to, from, lengthF);
        // The identifier at the front was kept in the layout to hold the record's shape; its 24
        // bytes are cleared so that the old identifier is not passed on.
        if (shorter) std::memset(to, 0, 24);
        continue;
      }
      // A correlation identifier added: the destination's message identifier, or a new one.
      const bool hasMsgId = (F & kqiPMR_MSG_ID) != 0;
      uint8_t *at = to;
      // Both identifiers are wanted, so the same 24 bytes are written twice: a record of just a
      // message identifier grows from 24 to 48 bytes, with the copy as the correlation identifier.
      if ((W & kqiPMR_MSG_ID) != 0) {
        std::memcpy(at, from, 24);
        at += 24;
      }
      if (hasMsgId)
        std::memcpy(at, from, 24);
      else
        kqiMakeIdentifier(at, context);
      at += 24;
      // What follows the message identifier in the header's record moves behind the new field
      // unchanged. Without a message identifier that is the whole record.
      const uint32_t rest = lengthF - (hasMsgId ? 24u : 0u);
      std::memcpy(at, from + (hasMsgId ? 24 : 0), rest);
    }
    // The records now follow W, so W goes with them. They can be freed straight after the call.
    rc = kqiPut1ReportList(context, c, h, N, W, records, &md, kqiPMO_NO_SYNCPOINT, kqiREPORT_EXPIRY, afterLength,
                           after);
    xcsFreeMem(kStorageComponent, records);
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}
