/*
 * The escape to another queue manager (indirect mode, runkjsc -w): every
 * command text of the script goes to a target queue manager's command queue
 * and the text replies that come back on a temporary reply queue are
 * printed. Two kinds of target:
 *
 *   a queue manager of this system: an escape request (a KJCFH, Command 38,
 *   with the escape type 1017 = 1 and the text 3014) on
 *   SYSTEM.ADMIN.COMMAND.QUEUE; its command server's escape processor runs
 *   the text and answers with escape replies of the same layout, the last
 *   with Control 1 and MsgSeqNumber the number of replies;
 *
 *   a plain-text target: the text as a "KJSTR   " message on
 *   SYSTEM.COMMAND.INPUT, answered by "KJCMD1  " text replies whose text
 *   carries at offset 18 the number of replies of the group (decimal) and at
 *   35 and 52 two hexadecimal numbers; 0 and 4 there mean a further group
 *   follows.
 *
 * Replies are matched by CorrelId = the request's MsgId, so only the replies
 * to the last command are read; replies that came too late are printed at
 * the end of the run (uscTidyUpReplyQ). The same layout carries the escape
 * processor's answers back: uscSendEscapeReply sends the formatter's text as
 * one escape reply of the running escape command.
 *
 * Records owned: none beyond the context's buffers (pTextBuffer receives
 * every reply, pRequestBuffer is the work area of what is printed) and the
 * two queue handles of the run block. Process-private; one script runs at a
 * time per process, one command at a time. A crash leaves the temporary
 * reply queue to the queue manager, which deletes it with the connection.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "ffst.h"
#include "messages.h"
#include "private_storage.h"
#include "script_engine.h"
#include "trace.h"

namespace {

using usc::RaiseSeverity;
using usc::RunOf;

constexpr const char kAdminCommandQueue[] = "SYSTEM.ADMIN.COMMAND.QUEUE";
constexpr const char kPlainCommandQueue[] = "SYSTEM.COMMAND.INPUT";
constexpr const char kReplyModelQueue[] = "SYSTEM.KJSC.REPLY.QUEUE";
constexpr const char kDynamicName[] = "AKJ.*";
constexpr char kPlainReplyFormat[8] = {'K', 'J', 'C', 'M', 'D', '1', ' ', ' '};
constexpr int32_t kTargetOpenOptions = KJOO_OUTPUT | KJOO_FAIL_IF_QUIESCING;                                 // 8208
constexpr int32_t kReplyOpenOptions = KJOO_INPUT_EXCLUSIVE | KJOO_BROWSE | KJOO_FAIL_IF_QUIESCING;  // 8204
constexpr int32_t kReplyGetOptions = KJGMO_WAIT | KJGMO_CONVERT;                                         // 0x4001
constexpr int32_t kTidyUpBrowseOptions = KJGMO_CONVERT | KJGMO_BROWSE_FIRST;                            // 0x4010
constexpr int32_t kReplyBufferLength = 16384;
// The numbers of a plain-text reply: where they stand in its text and how they are written.
constexpr size_t kGroupCountAt = 18, kSecondAt = 35, kThirdAt = 52, kNumberWidth = 17;

constexpr ReturnCode kNoReplyInTime = 0x8416;       // AKJ8416
constexpr ReturnCode kLateReplies = 0x8422;         // AKJ8422
constexpr ReturnCode kGetFailed = 0x20009510;       // AKJ9510(E)

// An escape message: the header, the escape type, the text's structure; the text follows.
constexpr int32_t kEscapeFixedLength = KJCFH_STRUC_LENGTH + KJCFIN_STRUC_LENGTH + KJCFST_STRUC_LENGTH_FIXED;
static_assert(kEscapeFixedLength == 72, "an escape message is 72 bytes and its text");

// What the last failed get or put was about, for the inserts of its message.
struct LastFailure {
  int32_t reason = 0;
  std::string queue, qmgr;
} lastFailure;

void blank_padded(char *to, size_t n, const char *from) noexcept {
  std::memset(to, ' ', n);
  for (size_t i = 0; i < n && from[i] != '\0'; ++i) to[i] = from[i];
}

std::string trimmed(const char *text, size_t n) {
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
  return std::string(text, n);
}

void remember_failure(PcfCommandContext *context, int32_t reason, bool get) noexcept {
  ScriptRunBlock *run = RunOf(context);
  lastFailure.reason = reason;
  if (get) {
    lastFailure.queue = trimmed(context->pRequestMD->ReplyToQ, sizeof context->pRequestMD->ReplyToQ);
    lastFailure.qmgr = trimmed(context->QMgrName, pcmQM_NAME_LENGTH);
  } else {
    lastFailure.queue = (run->Flags & uscRUN_PLAIN_TEXT_TARGET) != 0 ? kPlainCommandQueue : kAdminCommandQueue;
    lastFailure.qmgr = trimmed(run->QMgrName, sizeof run->QMgrName);
  }
}

// The 24 bytes of a message identifier that match no message: the put makes a new one.
void no_identifier(unsigned char *id) noexcept { std::memset(id, 0, KJ_MSG_ID_LENGTH); }

// A put of one request to the target: the descriptor as every request has it, then the bytes.
int32_t put_request(PcfCommandContext *context, const char *format, int32_t length, char *message) noexcept {
  ScriptRunBlock *run = RunOf(context);
  KJMD *md = context->pRequestMD;
  md->MsgType = KJMT_REQUEST;
  md->Persistence = KJPER_NOT_PERSISTENT;
  md->Report = KJRO_EXCEPTION;
  std::memcpy(md->Format, format, 8);
  no_identifier(md->MsgId);
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Version = KJPMO_VERSION_2;
  int32_t compCode = 0, reason = 0;
  KJPUT(context->hConn, run->hRemoteCommandQ, md, &pmo, length, message, &compCode, &reason);
  if (compCode == KJCC_FAILED) remember_failure(context, reason, false);
  return compCode == KJCC_FAILED ? reason : 0;
}

/*
 * One reply to the last request into pTextBuffer, waiting the run's interval:
 * its length, or -1 when none came (the reason in *reason). A reply the get
 * cut is no reply: it stays on the queue.
 */
int32_t get_reply(PcfCommandContext *context, KJMD *md, int32_t *reason) noexcept {
  ScriptRunBlock *run = RunOf(context);
  no_identifier(md->MsgId);
  std::memcpy(md->CorrelId, context->pRequestMD->MsgId, KJ_MSG_ID_LENGTH);
  md->Encoding = KJENC_NATIVE;
  md->CodedCharSetId = KJCCSI_Q_MGR;
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Version = KJGMO_VERSION_2;
  gmo.Options = kReplyGetOptions;
  gmo.WaitInterval = run->ReplyWaitInterval;
  int32_t length = 0, compCode = 0;
  KJGET(context->hConn, run->hScriptReplyQ, md, &gmo, kReplyBufferLength, context->pTextBuffer, &length, &compCode,
        reason);
  if (compCode == KJCC_FAILED || *reason == KJRC_TRUNCATED_MSG_FAILED) {
    if (*reason != KJRC_NO_MSG_AVAILABLE) remember_failure(context, *reason, true);
    return -1;
  }
  // What lies behind the reply in the buffer is no part of it.
  std::memset(context->pTextBuffer + length, 0, static_cast<size_t>(kReplyBufferLength - length));
  return length;
}

// Prints length bytes of text (not terminated) as report lines, through the work area.
void print_text(PcfCommandContext *context, const char *text, size_t length) noexcept {
  if (length > uscBUFFER_SIZE - 1) length = uscBUFFER_SIZE - 1;
  std::memmove(context->pRequestBuffer, text, length);
  context->pRequestBuffer[length] = '\0';
  uscWriteReport(RunOf(context)->OutputFile, context->pRequestBuffer);
}

void print_heading(PcfCommandContext *context, int32_t style) noexcept {
  const MessageInserts none = xcsInserts();
  uscWriteMessage(RunOf(context)->OutputFile, kLateReplies, &none, style);
}

// One escape reply: its text, the message of its failure, or nothing (3008 ends a command that failed).
void print_escape_reply(PcfCommandContext *context, int32_t length) noexcept {
  const char *reply = context->pTextBuffer;
  if (length < KJCFH_STRUC_LENGTH) return;
  const int32_t first = KJCFH_STRUC_LENGTH;
  const bool escapeText = length >= first + KJCFIN_STRUC_LENGTH && usc::WordAt(reply + first) == KJCFT_INTEGER &&
                          usc::WordAt(reply + first + 8) == KJIACF_ESCAPE_TYPE &&
                          usc::WordAt(reply + first + 12) == KJET_KJSC;
  if (escapeText) {
    const int32_t at = first + KJCFIN_STRUC_LENGTH;
    if (length < at + KJCFST_STRUC_LENGTH_FIXED || usc::WordAt(reply + at) != KJCFT_STRING) return;
    const int32_t stringLength = usc::WordAt(reply + at + 16);
    // The text is as long as the reply holds, whatever its length says.
    const int32_t room = length - at - KJCFST_STRUC_LENGTH_FIXED;
    const int32_t shown = stringLength < 0 ? 0 : stringLength > room ? room : stringLength;
    print_text(context, reply + at + KJCFST_STRUC_LENGTH_FIXED, static_cast<size_t>(shown));
    return;
  }
  KJCFH h;
  std::memcpy(&h, reply, sizeof h);
  if (h.Reason == KJRCCF_COMMAND_FAILED) return;
  char *saved = context->pReplyBuffer;
  ErrorInsertRecord *savedDetail = context->pErrorDetail;
  context->pReplyBuffer = context->pTextBuffer;
  context->pErrorDetail = nullptr;
  context->pRequestBuffer[0] = '\0';
  uscConvertBadReturn(context, context->pRequestBuffer);
  context->pReplyBuffer = saved;
  context->pErrorDetail = savedDetail;
  uscWriteReport(RunOf(context)->OutputFile, context->pRequestBuffer);
}

// A number of a plain-text reply's text: the digits at the offset, in the base; -1 when there are none.
long number_at(const char *text, int32_t length, size_t at, int base) noexcept {
  if (length < 0 || static_cast<size_t>(length) <= at) return -1;
  char digits[kNumberWidth + 1];
  const size_t n = std::min(kNumberWidth, static_cast<size_t>(length) - at);
  std::memcpy(digits, text + at, n);
  digits[n] = '\0';
  char *end = nullptr;
  const long v = std::strtol(digits, &end, base);
  return end == digits ? -1 : v;
}

}  // namespace

namespace usc {

MessageInserts EscapeFailureInserts() noexcept {
  return xcsInserts(static_cast<uint32_t>(lastFailure.reason), 0, lastFailure.queue.c_str(),
                    lastFailure.qmgr.c_str());
}

}  // namespace usc

extern "C" int32_t uscOpenEsc(PcfCommandContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_uscOpenEsc);
  ScriptRunBlock *run = RunOf(context);
  const bool plain = (run->Flags & uscRUN_PLAIN_TEXT_TARGET) != 0;
  KJOD target = KJOD_DEFAULT;
  blank_padded(target.ObjectName, sizeof target.ObjectName, plain ? kPlainCommandQueue : kAdminCommandQueue);
  char name[sizeof run->QMgrName + 1] = {};
  std::memcpy(name, run->QMgrName, sizeof run->QMgrName);
  blank_padded(target.ObjectQMgrName, sizeof target.ObjectQMgrName, name);
  if (!plain) std::memcpy(context->pRequestMD->Format, KJFMT_ADMIN, 8);
  int32_t compCode = 0, reason = 0;
  KJOPEN(context->hConn, &target, kTargetOpenOptions, &run->hRemoteCommandQ, &compCode, &reason);
  if (compCode == KJCC_FAILED) {
    run->hRemoteCommandQ = KJHO_UNUSABLE_HOBJ;
  } else {
    KJOD model = KJOD_DEFAULT;
    model.Version = KJOD_VERSION_3;
    blank_padded(model.ObjectName, sizeof model.ObjectName, kReplyModelQueue);
    blank_padded(model.DynamicQName, sizeof model.DynamicQName, kDynamicName);
    KJOPEN(context->hConn, &model, kReplyOpenOptions, &run->hScriptReplyQ, &compCode, &reason);
    if (compCode == KJCC_FAILED)
      run->hScriptReplyQ = KJHO_UNUSABLE_HOBJ;
    else
      std::memcpy(context->pRequestMD->ReplyToQ, model.ObjectName, sizeof model.ObjectName);
  }
  xtrFNC_EXIT(KJFN_uscOpenEsc, static_cast<uint32_t>(reason));
  return reason;
}

extern "C" int32_t uscCloseEsc(PcfCommandContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_uscCloseEsc);
  ScriptRunBlock *run = RunOf(context);
  int32_t first = 0, second = 0, compCode = 0;
  if (run->hRemoteCommandQ != KJHO_UNUSABLE_HOBJ) KJCLOSE(context->hConn, &run->hRemoteCommandQ, KJCO_NONE, &compCode, &first);
  // The reply queue goes with the run, and replies nobody read with it.
  if (run->hScriptReplyQ != KJHO_UNUSABLE_HOBJ) KJCLOSE(context->hConn, &run->hScriptReplyQ, KJCO_DELETE, &compCode, &second);
  const int32_t result = first != 0 ? first : second;
  xtrFNC_EXIT(KJFN_uscCloseEsc, static_cast<uint32_t>(result));
  return result;
}

extern "C" int32_t uscSendEscape(PcfCommandContext *context, const char *text) noexcept {
  xtrFNC_ENTRY(KJFN_uscSendEscape);
  const int32_t textLength = static_cast<int32_t>(std::strlen(text));
  const int32_t length = KJCFH_STRUC_LENGTH + KJCFIN_STRUC_LENGTH + KJCFST_LENGTH(textLength);
  void *area = nullptr;
  int32_t reason = KJRC_STORAGE_NOT_AVAILABLE;
  if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(KJFN_uscSendEscape), static_cast<uint32_t>(length), 0, &area) == 0) {
    char *message = static_cast<char *>(area);
    std::memset(message, 0, static_cast<size_t>(length));
    const KJCFH h{KJCFT_COMMAND, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, KJCMD_ESCAPE, 1, KJCFC_LAST, 0, 0, 2};
    const KJCFIN type{KJCFT_INTEGER, KJCFIN_STRUC_LENGTH, KJIACF_ESCAPE_TYPE, KJET_KJSC};
    const KJCFST string{KJCFT_STRING, KJCFST_LENGTH(textLength), KJCACF_ESCAPE_TEXT, 0, textLength};
    std::memcpy(message, &h, sizeof h);
    std::memcpy(message + KJCFH_STRUC_LENGTH, &type, sizeof type);
    std::memcpy(message + KJCFH_STRUC_LENGTH + KJCFIN_STRUC_LENGTH, &string, sizeof string);
    std::memcpy(message + kEscapeFixedLength, text, static_cast<size_t>(textLength));
    reason = put_request(context, KJFMT_ADMIN, length, message);
    xcsFreeMem(pcmCOMPONENT, area);
  } else {
    remember_failure(context, reason, false);
  }
  xtrFNC_EXIT(KJFN_uscSendEscape, static_cast<uint32_t>(reason));
  return reason;
}

extern "C" int32_t uscSendVicyCmd(PcfCommandContext *context, const char *text) noexcept {
  xtrFNC_ENTRY(KJFN_uscSendVicyCmd);
  // The put reads the text only.
  const int32_t reason =
      put_request(context, KJFMT_STRING, static_cast<int32_t>(std::strlen(text)), const_cast<char *>(text));
  xtrFNC_EXIT(KJFN_uscSendVicyCmd, static_cast<uint32_t>(reason));
  return reason;
}

extern "C" int32_t uscReportEscapeReply(PcfCommandContext *context, int32_t tidyUp) noexcept {
  xtrFNC_ENTRY(KJFN_uscReprtEscapeReply);
  ScriptRunBlock *run = RunOf(context);
  int32_t result = 0, count = 0, expected = -1;
  bool headed = false;
  for (;;) {
    int32_t reason = 0;
    const int32_t length = get_reply(context, context->pReplyMD, &reason);
    if (length < 0) {
      if (reason == KJRC_NO_MSG_AVAILABLE) {
        RaiseSeverity(run, uscSEVERITY_WARNING);
        result = static_cast<int32_t>(kNoReplyInTime);
      } else {
        RaiseSeverity(run, uscSEVERITY_FAILURE);
        result = static_cast<int32_t>(kGetFailed);
      }
      break;
    }
    ++count;
    if (tidyUp != 0 && !headed) {
      print_heading(context, (context->Flags & pcmFLAG_FORMATTER_16) != 0 ? uscSTYLE_CONVERTED : uscSTYLE_TEXT);
      headed = true;
    }
    KJCFH h{};
    if (length >= KJCFH_STRUC_LENGTH) std::memcpy(&h, context->pTextBuffer, sizeof h);
    if (length >= KJCFH_STRUC_LENGTH && h.Control == KJCFC_LAST) expected = h.MsgSeqNumber;
    // A command that failed over there counts as one that failed here: the target's escape ends with
    // CompCode 2 (3008) after the failure's text, or answers a request it refused with its reason.
    if (length >= KJCFH_STRUC_LENGTH && h.CompCode != KJCC_OK) RaiseSeverity(run, uscSEVERITY_WARNING);
    print_escape_reply(context, length);
    if (expected >= 0 && count >= expected) break;
  }
  xtrFNC_EXIT(KJFN_uscReprtEscapeReply, static_cast<uint32_t>(result));
  return result;
}

extern "C" int32_t uscReportVicyReply(PcfCommandContext *context, int32_t tidyUp) noexcept {
  xtrFNC_ENTRY(KJFN_uscReportVicyReply);
  ScriptRunBlock *run = RunOf(context);
  int32_t count = 0, getReason = 0;
  long expected = -1, second = -1, third = -1;
  bool failed = false;
  for (;;) {
    const int32_t length = get_reply(context, context->pReplyMD, &getReason);
    if (length < 0) {
      failed = true;
      break;
    }
    ++count;
    if (std::memcmp(context->pReplyMD->Format, kPlainReplyFormat, 8) == 0) {
      expected = number_at(context->pTextBuffer, length, kGroupCountAt, 10);
      second = number_at(context->pTextBuffer, length, kSecondAt, 16);
      third = number_at(context->pTextBuffer, length, kThirdAt, 16);
    }
    if (tidyUp != 0 && count == 1) print_heading(context, uscSTYLE_TEXT);
    print_text(context, context->pTextBuffer, static_cast<size_t>(length));
    if (expected >= 0 && count >= expected) break;
  }
  // The target's replies say nothing of success that could be relied on.
  RaiseSeverity(run, uscSEVERITY_WARNING);
  int32_t result = 0;
  if (tidyUp == 0 && second == 0 && third == 4)
    result = 2;
  else if (failed)
    result = static_cast<int32_t>(getReason == KJRC_NO_MSG_AVAILABLE ? kNoReplyInTime : kGetFailed);
  xtrFNC_EXIT(KJFN_uscReportVicyReply, static_cast<uint32_t>(result));
  return result;
}

extern "C" int32_t uscTidyUpReplyQ(PcfCommandContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_uscTidyUpReplyQ);
  ScriptRunBlock *run = RunOf(context);
  const bool plain = (run->Flags & uscRUN_PLAIN_TEXT_TARGET) != 0;
  const int32_t savedWait = run->ReplyWaitInterval;
  run->ReplyWaitInterval = 0;
  int32_t completed = 0;
  unsigned char previous[KJ_MSG_ID_LENGTH] = {};
  bool first = true;
  for (;;) {
    KJMD md = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Version = KJGMO_VERSION_2;
    gmo.Options = kTidyUpBrowseOptions;
    int32_t length = 0, compCode = 0, reason = 0;
    KJGET(context->hConn, run->hScriptReplyQ, &md, &gmo, kReplyBufferLength, context->pTextBuffer, &length,
          &compCode, &reason);
    if (compCode != KJCC_OK) break;
    // A first message that stays first could not be got: reading on would never end.
    if (!first && std::memcmp(previous, md.MsgId, sizeof previous) == 0) break;
    first = false;
    std::memcpy(previous, md.MsgId, sizeof previous);
    std::memcpy(context->pRequestMD->MsgId, md.CorrelId, KJ_MSG_ID_LENGTH);
    const int32_t result = plain ? uscReportVicyReply(context, 1) : uscReportEscapeReply(context, 1);
    if (result == 0) ++completed;
  }
  run->ReplyWaitInterval = savedWait;
  xtrFNC_EXIT(KJFN_uscTidyUpReplyQ, static_cast<uint32_t>(completed));
  return completed;
}

extern "C" void uscSendEscapeReply(PcfCommandContext *context, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_uscSendEscapeReply);
  void *copy = nullptr;
  *compCode = KJCC_OK;
  *reason = 0;
  if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(KJFN_uscSendEscapeReply), uscBUFFER_SIZE, 0, &copy) != 0) {
    *compCode = KJCC_FAILED;
    *reason = static_cast<int32_t>(usc::kNoStorage);
  } else {
    // The text, the header and both parameters share the text buffer: the text is cut to what fits.
    const size_t room = static_cast<size_t>(context->TextBufferSize) - kEscapeFixedLength;
    size_t textLength = strnlen(context->pTextBuffer, static_cast<size_t>(context->TextBufferSize));
    if (textLength > room) textLength = room & ~static_cast<size_t>(3);
    std::memcpy(copy, context->pTextBuffer, textLength);
    KJCFH h;
    std::memcpy(&h, context->pReplyBuffer, sizeof h);
    // Whatever the reply formatted, what goes back is a reply of the escape command.
    h.Command = KJCMD_ESCAPE;
    h.ParameterCount = 2;
    const int32_t n = static_cast<int32_t>(textLength);
    const KJCFIN type{KJCFT_INTEGER, KJCFIN_STRUC_LENGTH, KJIACF_ESCAPE_TYPE, KJET_KJSC};
    const KJCFST string{KJCFT_STRING, KJCFST_LENGTH(n), KJCACF_ESCAPE_TEXT, 0, n};
    char *message = context->pTextBuffer;
    std::memcpy(message, &h, sizeof h);
    std::memcpy(message + KJCFH_STRUC_LENGTH, &type, sizeof type);
    std::memcpy(message + KJCFH_STRUC_LENGTH + KJCFIN_STRUC_LENGTH, &string, sizeof string);
    std::memcpy(message + kEscapeFixedLength, copy, textLength);
    std::memset(message + kEscapeFixedLength + textLength, 0, static_cast<size_t>(KJCF_ROUND4(n) - n));
    xcsFreeMem(pcmCOMPONENT, copy);
    // Put as every reply of the frame is put (the reply's identifier, a refused put kept on the
    // dead-letter queue); the formatter, which the escape processor switched on, is no destination.
    const uint32_t flags = context->Flags;
    context->Flags &= ~pcmFLAG_TO_FORMATTER;
    pcmSendReplyMsg(context, kEscapeFixedLength + KJCF_ROUND4(n), message, compCode, reason);
    context->Flags = flags;
  }
  xtrFNC_EXIT(KJFN_uscSendEscapeReply, static_cast<uint32_t>(*reason));
}
