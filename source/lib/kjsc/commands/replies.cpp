/*
 * Replies of the command processors: the reply parameters of an attribute
 * set (pcmBuildMsgParms), the put of a whole reply (pcmSendReplyMsg), the
 * replies without data (pcmSendNonDataReplyMsg and its string form), and
 * what becomes of a reply that could not be put (pcmHandlePutError): it goes
 * to the queue manager's dead-letter queue behind a dead-letter header, and
 * no later reply without data of that request is put.
 *
 * Every reply is a KJCFH of Type 2 with the request's command code; its
 * descriptor's message identifier is the request's when the request asked
 * for it to be passed on (Report 128), else 24 zero bytes, so that the queue
 * manager gives each reply one of its own.
 *
 * Process-private; no locks. A reply is put outside any unit of work, so a
 * crash leaves the replies put so far and nothing half-done.
 */
#include <cstddef>
#include <cstring>
#include <iterator>

#include "command_frame.h"
#include "command_trace.h"
#include "dates.h"
#include "ffst.h"
#include "messages.h"
#include "private_storage.h"
#include "processes.h"
#include "trace.h"

namespace {

constexpr int32_t kPassMessageId = 128; /* Report option: the reply carries the request's MsgId */
constexpr int32_t kNamesParameter = 2020;
// pcmBuildMsgParms leaves these out for every command, even when the caller's wanted list names
// them.
constexpr int32_t kExitParameters[] = {3509, 3510, 3511, 3514, 3515, 3516};
// Attributes the channel inquiry's replies never carry.
constexpr int32_t kNotInChannelReplies[] = {1565, 2027, 2028, 2029, 2030, 3527};
constexpr int32_t kInquireChannel = 25;
// A header of nine words and one integer parameter of four: 36 + 16 = 52 bytes, the longest
// message pcmSendNonDataReplyMsg builds.
constexpr int32_t kNonDataLength = KJCFH_STRUC_LENGTH + KJCFIN_STRUC_LENGTH;
constexpr int32_t kMaxErrorString = 48;

/*
 * The dead-letter header of a reply that could not be put (172 bytes).
 *   offset size  field
 *        0    4  StrucId "DLH "        4  4  Version 1        8  4  Reason
 *       12   48  DestQName            60 48  DestQMgrName
 *      108    4  Encoding            112  4  CodedCharSetId  116  8  Format
 *      124    4  PutApplType         128 28  PutApplName
 *      156    8  PutDate             164  8  PutTime
 * The layout is that of the call interface's dead-letter header.
 */
struct DeadLetterHeader {
  char StrucId[4];
  int32_t Version;
  // Why the put to the reply queue failed; a failure of the dead-letter put itself goes to the
  // error log instead.
  int32_t Reason;
  char DestQName[48];
  char DestQMgrName[48];
  // Encoding, CodedCharSetId and Format describe the reply that follows this header, so they are
  // copied from the reply's own descriptor.
  int32_t Encoding;
  int32_t CodedCharSetId;
  char Format[8];
  int32_t PutApplType;
  char PutApplName[28];
  char PutDate[8];
  char PutTime[8];
};
// The structure is copied byte for byte to the front of the message, so padding or a moved field
// would change what a reader of the queue finds.
static_assert(sizeof(DeadLetterHeader) == 172 && offsetof(DeadLetterHeader, Reason) == 8 &&
                  offsetof(DeadLetterHeader, DestQName) == 12 && offsetof(DeadLetterHeader, DestQMgrName) == 60 &&
                  offsetof(DeadLetterHeader, Encoding) == 108 && offsetof(DeadLetterHeader, Format) == 116 &&
                  offsetof(DeadLetterHeader, PutApplType) == 124 && offsetof(DeadLetterHeader, PutApplName) == 128 &&
                  offsetof(DeadLetterHeader, PutDate) == 156 && offsetof(DeadLetterHeader, PutTime) == 164,
              "dead-letter header layout");
constexpr int32_t kDeadLetterHeaderLength = 172;
// Replies of up to 64 bytes need no storage request. A 52-byte reply without data fits; one with a
// 48-byte string (36 + 20 + 48 = 104) does not.
constexpr int32_t kFixedDeadLetterBuffer = 236; /* a header and 64 bytes of reply */
// Stands in for the queue's maximum message length when that can't be read, so that the length
// check before the put cuts nothing.
constexpr int32_t kUnlimitedLength = 999999999;
constexpr int32_t kPutApplTypeUnix = 6;
constexpr const char kDeadLetterFormat[8] = {'K', 'J', 'D', 'E', 'A', 'D', ' ', ' '};
constexpr int32_t kDeadLetterQueueSelector = 2006;
constexpr int32_t kMaxMessageLengthSelector = 13;
constexpr uint32_t kQueueManagerObject = 4;
constexpr uint32_t kAnyQueue = 1;
constexpr uint32_t kToErrorLog = 0xF0000010u;

bool listed(int32_t id, const int32_t *list, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (list[i] == id) return true;
  return false;
}

// Copies bytes rather than storing through an int32_t pointer, so the target needs no alignment.
void put_word(char *at, int32_t v) { std::memcpy(at, &v, 4); }

// Runs before each put because all replies of a request share one descriptor, which may still hold
// the identifier used for an earlier reply. Without a reply descriptor it does nothing; without a
// request descriptor the identifier is zeroed.
void set_reply_identifier(PcfCommandContext *context) {
  if (context->pReplyMD == nullptr) return;
  if (context->pRequestMD != nullptr && (context->pRequestMD->Report & kPassMessageId) != 0)
    std::memcpy(context->pReplyMD->MsgId, context->pRequestMD->MsgId, KJ_MSG_ID_LENGTH);
  else
    std::memset(context->pReplyMD->MsgId, 0, KJ_MSG_ID_LENGTH);
}

// One put of a reply: to the script formatter or the reply queue; a refused put goes to the dead-letter queue.
void put_reply(PcfCommandContext *context, int32_t length, char *message, int32_t *compCode, int32_t *reason) {
  set_reply_identifier(context);
  if ((context->Flags & pcmFLAG_TO_FORMATTER) != 0) {
    // uscReply takes no message argument and finds the reply through pReplyBuffer. The message may
    // be a local array of the sender, so the old pointer must be back in place before returning,
    // or the context would point into a dead stack frame.
    char *saved = context->pReplyBuffer;
    context->pReplyBuffer = message;
    uscReply(context, compCode, reason);
    context->pReplyBuffer = saved;
    return;
  }
  KJPUT(context->hConn, context->hReplyQ, context->pReplyMD, context->pReplyPMO, length, message, compCode,
        reason);
  // The reason is passed by value, so the caller still sees the result of the refused put,
  // whatever becomes of the dead-letter copy.
  if (*compCode != KJCC_OK) pcmHandlePutError(context->hConn, context, length, message, *reason);
}

void header(PcfCommandContext *context, KJCFH *h, int32_t compCode, int32_t reason, int32_t control,
            int32_t parameterCount) {
  h->Type = KJCFT_RESPONSE;
  h->StrucLength = KJCFH_STRUC_LENGTH;
  h->Version = KJCFH_VERSION_1;
  h->Command = context->Command;
  // The context holds the number for the next reply: with 1 there, this reply takes 1 and leaves
  // 2. The number is used up even if the put then fails.
  h->MsgSeqNumber = context->MsgSeqNumber++;
  h->Control = control;
  h->CompCode = compCode;
  h->Reason = reason;
  h->ParameterCount = parameterCount;
}

// Fills a fixed-width field with blanks and no terminator. Copying stops at a null byte, at the
// end of the source or when the field is full; a null source leaves all blanks. "PAY" in a 48-byte
// field gives 3 characters and 45 blanks.
void padded(char *to, size_t length, const char *from, size_t fromLength) {
  std::memset(to, ' ', length);
  size_t n = 0;
  while (from != nullptr && n < fromLength && n < length && from[n] != '\0') ++n;
  if (n > 0) std::memcpy(to, from, n);
}

}  // namespace

// Walks three parallel sequences: the identifiers, their widths and the values packed one after
// another. The output must have room for every chosen parameter, as no size is passed. paramCount
// is set, but length is added to, so the caller starts it at the bytes already written, such as
// the 36 of a header.
extern "C" void pcmBuildMsgParms(int32_t attrCount, const int32_t *attrIds, const int32_t *attrLengths,
                                 int32_t wantedCount, const int32_t *wantedIds, int32_t command,
                                 const char *values, int32_t *paramCount, int32_t *length, char *output) noexcept {
  constexpr FunctionId fid = KJFN_pcmBuildMsgParms;
  xtrFNC_ENTRY(fid);
  int32_t count = 0, written = 0;
  const char *value = values;
  // The value pointer moves on in the loop header, so an attribute skipped by continue still has
  // its bytes stepped over. It must move before i does, since it needs the width of the attribute
  // just handled.
  for (int32_t i = 0; i < attrCount; value += attrLengths[i], ++i) {
    const int32_t id = attrIds[i], width = attrLengths[i];
    // A zero identifier marks a stretch of the values area that is passed over and never reported.
    if (id == 0) continue;
    // A null list means every attribute. Parameters come out in table order, not in the order
    // asked for, and an identifier listed twice still gives one parameter.
    if (wantedIds != nullptr && !listed(id, wantedIds, static_cast<size_t>(wantedCount))) continue;
    if (command == kInquireChannel && listed(id, kNotInChannelReplies, std::size(kNotInChannelReplies))) continue;
    if (listed(id, kExitParameters, std::size(kExitParameters))) continue;
    char *to = output + written;
    if (id == kNamesParameter) {
      // The values hold the names back to back, each of pcmOBJECT_NAME_LENGTH bytes, so a width of
      // three names gives a count of 3.
      const int32_t structure = KJCFSL_STRUC_LENGTH_FIXED + KJCF_ROUND4(width);
      put_word(to, KJCFT_STRING_LIST);
      put_word(to + 4, structure);
      put_word(to + 8, id);
      put_word(to + 12, 0);
      put_word(to + 16, width / pcmOBJECT_NAME_LENGTH);
      put_word(to + 20, pcmOBJECT_NAME_LENGTH);
      // Zeroing first keeps old buffer contents out of the bytes added by rounding.
      std::memset(to + KJCFSL_STRUC_LENGTH_FIXED, 0, static_cast<size_t>(structure - KJCFSL_STRUC_LENGTH_FIXED));
      std::memcpy(to + KJCFSL_STRUC_LENGTH_FIXED, value, static_cast<size_t>(width));
      written += structure;
    } else if (id > 2000) {
      int32_t n = 0;
      while (n < width && value[n] != '\0') ++n;
      // The value ends at its first null byte or at its full width; trailing blanks stay. The
      // rounded length is also the StringLength: 5 characters give StringLength 8 with three zero
      // bytes behind them, in a structure of 20 + 8 = 28. An empty value still yields a parameter,
      // of the fixed part alone.
      const int32_t stringLength = KJCF_ROUND4(n);
      put_word(to, KJCFT_STRING);
      put_word(to + 4, KJCFST_STRUC_LENGTH_FIXED + stringLength);
      put_word(to + 8, id);
      put_word(to + 12, 0);
      put_word(to + 16, stringLength);
      std::memset(to + KJCFST_STRUC_LENGTH_FIXED, 0, static_cast<size_t>(stringLength));
      std::memcpy(to + KJCFST_STRUC_LENGTH_FIXED, value, static_cast<size_t>(n));
      written += KJCFST_STRUC_LENGTH_FIXED + stringLength;
    } else {
      int32_t v;
      // Four bytes are read whatever the table says, so an integer attribute must have width 4.
      std::memcpy(&v, value, 4);
      put_word(to, KJCFT_INTEGER);
      put_word(to + 4, KJCFIN_STRUC_LENGTH);
      put_word(to + 8, id);
      put_word(to + 12, v);
      written += KJCFIN_STRUC_LENGTH;
    }
    ++count;
  }
  *paramCount = count;
  *length += written;
  xtrFNC_EXIT(fid, 0);
}

// Puts a message the caller has finished, header included: neither the sequence number nor the
// control field is filled in here.
extern "C" void pcmSendReplyMsg(PcfCommandContext *context, int32_t length, char *message, int32_t *compCode,
                                int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmSendReplyMsg;
  xtrFNC_ENTRY(fid);
  pcmTraceMessage(fid, message, length);
  put_reply(context, length, message, compCode, reason);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
}

extern "C" void pcmSendNonDataReplyMsg(PcfCommandContext *context, int32_t compCode, int32_t reason,
                                       int32_t parameterId, int32_t value, int32_t control, int32_t *putReason,
                                       int32_t *second) noexcept {
  constexpr FunctionId fid = KJFN_pcmSendNonDataReplyMsg;
  xtrFNC_ENTRY(fid);
  *putReason = 0;
  *second = 0;
  // After a failed put this sends nothing, uses no sequence number and reports reason 0.
  if (context->SuppressReplies == 0) {
    alignas(4) char message[kNonDataLength];
    KJCFH h;
    // Parameter identifier 0 means no parameter: the reply is then the 36-byte header alone.
    header(context, &h, compCode, reason, control, parameterId != 0 ? 1 : 0);
    std::memcpy(message, &h, sizeof h);
    int32_t length = KJCFH_STRUC_LENGTH;
    if (parameterId != 0) {
      const KJCFIN in{KJCFT_INTEGER, KJCFIN_STRUC_LENGTH, parameterId, value};
      std::memcpy(message + length, &in, sizeof in);
      length += KJCFIN_STRUC_LENGTH;
    }
    pcmTraceMessage(fid, message, length);
    int32_t putCompCode = 0;
    put_reply(context, length, message, &putCompCode, putReason);
  }
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*putReason));
}

extern "C" void pcmSendNonDataReplyMsgString(PcfCommandContext *context, int32_t compCode, int32_t reason,
                                             int32_t parameterId, int32_t stringLength, const char *string,
                                             int32_t control, int32_t *putReason, int32_t *second) noexcept {
  constexpr FunctionId fid = KJFN_pcmSendNonDataReplyMsgString;
  xtrFNC_ENTRY(fid);
  *putReason = 0;
  *second = 0;
  // The string part holds at most an object name; its StringLength says what it holds.
  const int32_t n = stringLength < 0 ? 0 : (stringLength > kMaxErrorString ? kMaxErrorString : stringLength);
  // A zero or negative length drops the parameter altogether, and the header then counts none.
  const bool withString = parameterId != 0 && n != 0;
  alignas(4) char message[KJCFH_STRUC_LENGTH + KJCFST_STRUC_LENGTH_FIXED + kMaxErrorString] = {};
  KJCFH h;
  header(context, &h, compCode, reason, control, withString ? 1 : 0);
  std::memcpy(message, &h, sizeof h);
  int32_t length = KJCFH_STRUC_LENGTH;
  if (withString) {
    char *st = message + length;
    put_word(st, KJCFT_STRING);
    put_word(st + 4, KJCFST_LENGTH(n));
    put_word(st + 8, parameterId);
    put_word(st + 12, 0);
    // The exact length, not the rounded one that pcmBuildMsgParms gives: 5 characters are reported
    // as 5.
    put_word(st + 16, n);
    std::memcpy(st + KJCFST_STRUC_LENGTH_FIXED, string, static_cast<size_t>(n));
    length += KJCFST_LENGTH(n);
  }
  pcmTraceMessage(fid, message, length);
  int32_t putCompCode = 0;
  put_reply(context, length, message, &putCompCode, putReason);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*putReason));
}

// Reports nothing to its caller; its own failures go to the error log. It puts with KJPUT1
// directly instead of through put_reply, so a failing dead-letter put can't lead back here.
extern "C" void pcmHandlePutError(KJHCONN hconn, PcfCommandContext *context, int32_t length, char *message,
                                  int32_t putReason) noexcept {
  constexpr FunctionId fid = KJFN_pcmHandlePutError;
  xtrFNC_ENTRY(fid);
  if (context->SuppressReplies == 0) {
    SubpoolHandle subpool{};
    int32_t compCode = 0, reason = 0;
    lpiQueryHpool(hconn, &subpool, &compCode, &reason);

    char deadLetterQueue[48];
    ObjectSelector qmgr;
    pcmObjectSelector(context, kQueueManagerObject, nullptr, &qmgr);
    int32_t selector = kDeadLetterQueueSelector;
    // One selector, no integers and 48 bytes of characters. The name is handled as a full 48-byte
    // field from here on, never as a terminated string.
    lpiSPIInq1(hconn, &qmgr, 1, &selector, 0, nullptr, 48, deadLetterQueue, &compCode, &reason);
    if (compCode != KJCC_OK) {
      pcmHandleReasonCodeError(subpool, pcmPUT_DEAD_LETTER_FAILURE, 2, reason);
    } else {
      ObjectSelector queue{};
      std::memcpy(queue.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
      queue.Version = zsqOBJECT_SELECTOR_VERSION;
      queue.ObjectType = kAnyQueue;
      std::memcpy(queue.ObjectName, deadLetterQueue, 48);
      std::memset(queue.AlternateUser.UserIdentifier, ' ', sizeof queue.AlternateUser.UserIdentifier);
      int32_t maxLength = kUnlimitedLength;
      selector = kMaxMessageLengthSelector;
      lpiSPIInq1(hconn, &queue, 1, &selector, 1, &maxLength, 0, nullptr, &compCode, &reason);
      // Not knowing the limit is no reason to give up: the put is tried at full length.
      if (compCode != KJCC_OK) maxLength = kUnlimitedLength;

      alignas(8) char fixed[kFixedDeadLetterBuffer];
      char *buffer = fixed;
      int32_t bufferSize = kFixedDeadLetterBuffer;
      if (length > kFixedDeadLetterBuffer - kDeadLetterHeaderLength) {
        void *area = nullptr;
        // Failing to get storage is not an error. The fixed buffer stays in use and the reply is
        // cut: of 104 bytes, the first 64 are kept.
        if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(fid), static_cast<uint32_t>(length + kDeadLetterHeaderLength), 0,
                      &area) == 0) {
          buffer = static_cast<char *>(area);
          bufferSize = length + kDeadLetterHeaderLength;
        }
      }
      const int32_t copied =
          length < bufferSize - kDeadLetterHeaderLength ? length : bufferSize - kDeadLetterHeaderLength;
      std::memcpy(buffer + kDeadLetterHeaderLength, message, static_cast<size_t>(copied));
      // What is kept of the set ends here: the copy says it is the last.
      if (copied >= static_cast<int32_t>(offsetof(KJCFH, Control) + 4))
        put_word(buffer + kDeadLetterHeaderLength + offsetof(KJCFH, Control), KJCFC_LAST);

      KJMD *md = context->pReplyMD;
      DeadLetterHeader dlh;
      std::memcpy(dlh.StrucId, "DLH ", 4);
      dlh.Version = 1;
      dlh.Reason = putReason;
      const KJMD *request = context->pRequestMD;
      padded(dlh.DestQName, 48, request != nullptr ? request->ReplyToQ : nullptr, 48);
      padded(dlh.DestQMgrName, 48, request != nullptr ? request->ReplyToQMgr : nullptr, 48);
      // Taken before the descriptor's Format is overwritten below; otherwise the header would name
      // the dead-letter format as that of the reply.
      dlh.Encoding = md->Encoding;
      dlh.CodedCharSetId = md->CodedCharSetId;
      std::memcpy(dlh.Format, md->Format, 8);
      dlh.PutApplType = kPutApplTypeUnix;
      char program[64] = {};
      // One byte less than the array, which was zeroed, so a terminator remains even for a name of
      // full length.
      uint16_t programLength = sizeof program - 1;
      if (xcsQueryValueForSubpool(subpool, xcsQV_PROGRAM_NAME, program, &programLength) != 0) program[0] = '\0';
      padded(dlh.PutApplName, sizeof dlh.PutApplName, program, sizeof program);
      xcsQueryPutDateTime(dlh.PutDate, dlh.PutTime);
      std::memcpy(buffer, &dlh, sizeof dlh);

      // The descriptor is the request's for every reply: the dead-letter format is this put's alone.
      char format[8];
      std::memcpy(format, md->Format, 8);
      std::memcpy(md->Format, kDeadLetterFormat, 8);
      set_reply_identifier(context);
      KJOD od{};
      std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
      od.Version = KJOD_VERSION_3;
      od.ObjectType = KJOT_Q;
      std::memcpy(od.ObjectName, deadLetterQueue, 48);
      int32_t putLength = copied + kDeadLetterHeaderLength;
      // The header comes first, so a cut takes the tail of the reply. A 1000-byte reply makes 1172
      // bytes; with a queue limit of 1100, its last 72 are lost.
      if (putLength > maxLength) putLength = maxLength;
      KJPUT1(hconn, &od, md, context->pReplyPMO, putLength, buffer, &compCode, &reason);
      // Restored before the result is looked at, so that success and failure both leave the
      // descriptor as it was.
      std::memcpy(md->Format, format, 8);
      if (compCode != KJCC_OK) pcmHandleReasonCodeError(subpool, pcmPUT_DEAD_LETTER_FAILURE, putReason, reason);
      if (buffer != fixed) xcsFreeMem(pcmCOMPONENT, buffer);
    }
  }
  // Set on every path, even when no dead-letter copy could be made.
  context->SuppressReplies = 1;
  xtrFNC_EXIT(fid, 0);
}

extern "C" void pcmHandleReasonCodeError(SubpoolHandle subpool, ReturnCode message, int32_t second,
                                         int32_t first) noexcept {
  constexpr FunctionId fid = KJFN_pcmHandleReasonCodeError;
  xtrFNC_ENTRY(fid);
  // The last argument becomes the first insert. For a failed dead-letter put the message therefore
  // shows that put's reason first, then the reason the reply was refused.
  xcsDisplayMessageForSubpool(subpool, message,
                              xcsInserts(static_cast<uint32_t>(first), static_cast<uint32_t>(second),
                                         "SYSTEM.ADMIN.COMMAND.QUEUE"),
                              kToErrorLog);
  xtrFNC_EXIT(fid, 0);
}
