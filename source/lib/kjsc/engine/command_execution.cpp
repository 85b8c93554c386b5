/*
 * Command execution: one command text is parsed, run through the processor
 * of its command code on the context's connection, and every reply it
 * produces is formatted (reply_formatter.cpp). A syntax error is printed with
 * the text up to where the parse stopped and the syntax help; a command that
 * ends in "?" gets the help alone. In indirect mode the text goes to the
 * escape functions instead.
 *
 * Two callers: the run loop (the script program: Flags bit 1, the text goes to
 * the run's output) and the command server's escape processor (no bit 1:
 * every post becomes an escape reply).
 *
 * State: none beyond the context and its run block. The command text is never
 * traced; where it is shown, channel passwords are masked.
 */
#include <cstring>
#include <memory>
#include <string>

#include "ffst.h"
#include "messages.h"
#include "private_storage.h"
#include "script_engine.h"
#include "trace.h"

namespace {

using usc::InScriptProgram;
using usc::RaiseSeverity;
using usc::RunOf;

constexpr int32_t kNoCommand = 8;  // the reason of a command code no processor serves here
constexpr ReturnCode kWordNotValid = 0x20009990;   // AKJ9990(E)
constexpr ReturnCode kValueNotValid = 0x20009991;  // AKJ9991(E)
constexpr ReturnCode kValueMissing = 0x20009992;   // AKJ9992(E)

KJCFH *reply_header(PcfCommandContext *context) noexcept { return reinterpret_cast<KJCFH *>(context->pReplyBuffer); }

void set_header(PcfCommandContext *context, int32_t command, int32_t compCode, int32_t reason) noexcept {
  const KJCFH h{KJCFT_RESPONSE, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, command, 1, KJCFC_LAST, compCode, reason, 0};
  std::memcpy(context->pReplyBuffer, &h, sizeof h);
}

// Text into the text buffer and out: outside the script program each post is one more reply, not the last.
void post(PcfCommandContext *context, const std::string &text) noexcept {
  context->pTextBuffer[0] = '\0';
  usc::AppendText(context, text);
  if (!InScriptProgram(context)) {
    KJCFH *h = reply_header(context);
    h->MsgSeqNumber = context->MsgSeqNumber++;
    h->Control = KJCFC_NOT_LAST;
  }
  uscPostReply(context);
}

std::string message_text(ReturnCode message, const MessageInserts &inserts, int32_t style) noexcept {
  char text[uscMESSAGE_SIZE];
  text[0] = '\0';
  uscGetMessage(message, &inserts, style, text);
  return text;
}

bool carries_help(ReturnCode code) noexcept {
  return code == usc::kSyntaxError || code == usc::kDuplicateKeyword || code == usc::kMissingKeyword ||
         code == usc::kDuplicateType;
}

// The command codes the script runs, each by the processor the code table names.
bool runs_here(int32_t command) noexcept {
  return (command >= 1 && command <= 13) || (command >= 21 && command <= 36) || command == 39 || command == 40 ||
         command == 42 || (command >= 70 && command <= 74);
}

// The text up to the position where the parse stopped, as the user may see it.
std::string shown_prefix(const char *text, int32_t position) noexcept {
  std::string shown(text, usc::ByteOffsetOfCharacters(text, position > 0 ? static_cast<size_t>(position) : 0));
  usc::PasswordMask mask;
  mask.Apply(shown.data(), shown.size());
  return shown;
}

void report_syntax_error(PcfCommandContext *context, const char *text, ReturnCode code,
                         const uscSyntaxError &error) noexcept {
  const int32_t style = usc::IdentifiedStyle(context);
  if (!carries_help(code)) {
    post(context, message_text(code, xcsInserts(), uscSTYLE_IDENTIFIED));
    return;
  }
  if (error.HelpRequested == 0) {
    post(context, message_text(code, xcsInserts(), style));
    post(context, shown_prefix(text, error.Position));
  }
  std::string heading = message_text(error.ObjectIndex == 0 ? usc::kNoObjectType : usc::kIncomplete, xcsInserts(),
                                     style);
  if (!heading.empty() && heading.back() == '\n') heading.pop_back();
  context->pTextBuffer[0] = '\0';
  usc::AppendText(context, "\n" + heading);
  uscReturnSyntaxText(context, &error);
  if (!InScriptProgram(context)) {
    KJCFH *h = reply_header(context);
    h->MsgSeqNumber = context->MsgSeqNumber++;
    h->Control = KJCFC_NOT_LAST;
  }
  uscPostReply(context);
}

int32_t run_indirect(PcfCommandContext *context, const char *text) noexcept {
  ScriptRunBlock *run = RunOf(context);
  const bool plain = (run->Flags & uscRUN_PLAIN_TEXT_TARGET) != 0;
  const int32_t sent = plain ? uscSendVicyCmd(context, text) : uscSendEscape(context, text);
  int32_t result = 0;
  if (sent != 0) {
    post(context, message_text(usc::kPutFailed, usc::EscapeFailureInserts(), uscSTYLE_IDENTIFIED));
    // A command that never left is a failure of the run, as a reply that cannot be got is.
    RaiseSeverity(run, uscSEVERITY_FAILURE);
    return static_cast<int32_t>(usc::kPutFailed);
  }
  if (plain) {
    do {
      result = uscReportVicyReply(context, 0);
    } while (result == 2);
  } else {
    result = uscReportEscapeReply(context, 0);
  }
  if (result != 0)
    post(context, message_text(static_cast<ReturnCode>(result), usc::EscapeFailureInserts(), uscSTYLE_IDENTIFIED));
  return result;
}

}  // namespace

extern "C" int32_t uscPostReply(PcfCommandContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_uscPostReply);
  int32_t reason = 0;
  if (InScriptProgram(context)) {
    uscWriteReport(RunOf(context)->OutputFile, context->pTextBuffer);
  } else {
    int32_t compCode = 0;
    uscSendEscapeReply(context, &compCode, &reason);
  }
  xtrFNC_EXIT(KJFN_uscPostReply, static_cast<uint32_t>(reason));
  return reason;
}

extern "C" int32_t uscRunIt(PcfCommandContext *context, int32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_uscRunIT);
  KJCFH *request = reinterpret_cast<KJCFH *>(context->pRequestBuffer);
  int32_t compCode = KJCC_FAILED, reason = static_cast<int32_t>(usc::kCommandFailed);
  context->Command = request->Command;
  context->SuppressReplies = 0;
  int32_t returned = 0;
  if (!runs_here(request->Command)) {
    reason = kNoCommand;
  } else {
    const PcfCommandCode *row = pcmFindCommand(request->Command);
    if (row != nullptr && row->Processor != nullptr) {
      returned = row->Processor(context, length, request, &compCode, &reason);
    } else {
      // A valid command whose processor is not built yet: refused, and the script goes on.
      reason = KJRC_SERVICE_NOT_AVAILABLE;
    }
  }

  int32_t result = reason;
  if (returned == 1 && reason == 0) {
    result = 0;
  } else if ((InScriptProgram(context) || reason == 0) && reason != KJRCCF_COMMAND_FAILED) {
    set_header(context, request->Command, compCode, reason);
    // An escape reply takes its place behind the replies the processor sent: the requester counts them.
    if (!InScriptProgram(context)) reply_header(context)->MsgSeqNumber = context->MsgSeqNumber++;
    int32_t formattedCompCode = 0, formattedReason = 0;
    uscReply(context, &formattedCompCode, &formattedReason);
    result = formattedReason;
    // The failure was shown, and it is still a failure.
    if (compCode == KJCC_FAILED && result == 0) result = reason;
  }
  context->SuppressReplies = 0;
  xtrFNC_EXIT(KJFN_uscRunIT, static_cast<uint32_t>(result));
  return result;
}

extern "C" int32_t uscRunCommand(PcfCommandContext *context, char *text) noexcept {
  xtrFNC_ENTRY(KJFN_uscRunCommand);
  int32_t result = 0;
  // The escape processor may come without a request buffer or a run block: both for this call only.
  void *ownRequest = nullptr, *ownRun = nullptr;
  if (context->pRequestBuffer == nullptr) {
    if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(KJFN_uscRunCommand), uscBUFFER_SIZE, 0, &ownRequest) != 0) {
      xtrFNC_EXIT(KJFN_uscRunCommand, KJRC_STORAGE_NOT_AVAILABLE);
      return KJRC_STORAGE_NOT_AVAILABLE;
    }
    context->pRequestBuffer = static_cast<char *>(ownRequest);
  }
  if (context->pScriptRun == nullptr) {
    if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(KJFN_uscRunCommand), sizeof(ScriptRunBlock), 0, &ownRun) != 0) {
      if (ownRequest != nullptr) {
        xcsFreeMem(pcmCOMPONENT, ownRequest);
        context->pRequestBuffer = nullptr;
      }
      xtrFNC_EXIT(KJFN_uscRunCommand, KJRC_STORAGE_NOT_AVAILABLE);
      return KJRC_STORAGE_NOT_AVAILABLE;
    }
    std::memset(ownRun, 0, sizeof(ScriptRunBlock));
    context->pScriptRun = ownRun;
  }
  ScriptRunBlock *run = RunOf(context);
  set_header(context, 0, 0, 0);

  if (run->ReplyWaitInterval != 0) {
    result = run_indirect(context, text);
  } else {
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') --n;
    text[n] = '\0';
    uscSyntaxError error{};
    int32_t length = 0;
    const ReturnCode code = uscParse(text, context->pRequestBuffer, &length, &error);
    if (code != 0) {
      const bool helpOnly = carries_help(code) && error.HelpRequested != 0;
      result = InScriptProgram(context) ? uscRESULT_SYNTAX : KJRCCF_COMMAND_FAILED;
      // A question mark asks for help: in a script that is no error.
      if (helpOnly && InScriptProgram(context))
        result = 0;
      else
        RaiseSeverity(run, uscSEVERITY_WARNING);
      report_syntax_error(context, text, code, error);
    } else if ((run->Flags & uscRUN_VERIFY_ONLY) == 0 &&
               reinterpret_cast<const KJCFH *>(context->pRequestBuffer)->Command != 0) {
      const int32_t outcome = uscRunIt(context, length);
      if (outcome != 0) result = InScriptProgram(context) ? uscRESULT_FAILED : outcome;
    }
  }

  if (ownRun != nullptr) {
    xcsFreeMem(pcmCOMPONENT, ownRun);
    context->pScriptRun = nullptr;
  }
  if (ownRequest != nullptr) {
    xcsFreeMem(pcmCOMPONENT, ownRequest);
    context->pRequestBuffer = nullptr;
  }
  xtrFNC_EXIT(KJFN_uscRunCommand, static_cast<uint32_t>(result));
  return result;
}

extern "C" void pcmSortOutSyntaxErrorMessage(MessageInserts *inserts, const char *text, int32_t position,
                                             char *buffer) noexcept {
  xtrFNC_ENTRY(KJFN_pcmSortOutSyntaxErrorMessage);
  // The inserts point here: they must outlive the call.
  static thread_local std::string word, keyword;
  std::string shown(text);
  usc::PasswordMask mask;
  mask.Apply(shown.data(), shown.size());
  const size_t length = shown.size();
  const size_t at = usc::ByteOffsetOfCharacters(shown.c_str(), position > 0 ? static_cast<size_t>(position) : 0);
  auto bounds = [](char c) { return c == ' ' || c == '(' || c == ')'; };
  size_t p = at > 0 ? at - 1 : 0;
  if (p >= length) p = length > 0 ? length - 1 : 0;
  size_t start = p, end = p;
  if (length > 0 && !bounds(shown[p])) {
    while (start > 0 && !bounds(shown[start - 1])) --start;
    while (end < length && !bounds(shown[end])) ++end;
  } else {
    end = p;
  }
  word.assign(shown, start, end - start);
  size_t before = start;
  while (before > 0 && shown[before - 1] == ' ') --before;
  const char previous = before > 0 ? shown[before - 1] : '\0';

  ReturnCode message = kWordNotValid;
  *inserts = xcsInserts(0, 0, word.c_str());
  if (previous == '(') {
    if (end >= length) {
      message = kValueMissing;
    } else {
      size_t k = before - 1;
      size_t kEnd = k;
      while (kEnd > 0 && shown[kEnd - 1] == ' ') --kEnd;
      size_t kStart = kEnd;
      while (kStart > 0 && !bounds(shown[kStart - 1])) --kStart;
      keyword.assign(shown, kStart, kEnd - kStart);
      message = kValueNotValid;
      *inserts = xcsInserts(0, 0, word.c_str(), keyword.c_str());
    }
  } else if (previous != ')') {
    const size_t open = shown.rfind('(', start);
    const size_t close = shown.rfind(')', start);
    if (open != std::string::npos && (close == std::string::npos || close < open)) message = kValueMissing;
  }
  uscGetMessage(message, inserts, uscSTYLE_IDENTIFIED, buffer);
  xtrFNC_EXIT(KJFN_pcmSortOutSyntaxErrorMessage, message);
}
