/*
 * The script run loop: uscRunScript connects (unless it only verifies),
 * reads the script's lines into commands, runs each through command
 * execution and ends with the summary of commands read, syntax errors and
 * commands that failed.
 *
 * Lines: at most 1024 characters (the rest of a longer line is read and
 * dropped); "*" in the first column starts a comment; a line ending in "+"
 * continues without its leading blanks, one ending in "-" with them, ";" or
 * anything else ends the command; blank and comment lines are echoed and
 * skipped, also inside a continuation; "END" ends the run. A command joined
 * beyond the 16384-byte command buffer is refused, counted as a syntax error
 * and reading goes on.
 *
 * Records owned: the run's four 16384-byte buffers and the one
 * PcfCommandContext of the run, allocated at its start and released at its
 * end. The echo's password mask is process-wide, as the interrupt handler:
 * one script runs at a time per process. No locks.
 *
 * A crash leaves what was run: every command was carried out (or not) by
 * its processor on its own; nothing of the run is kept.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ffst.h"
#include "messages.h"
#include "private_storage.h"
#include "script_engine.h"
#include "trace.h"

// The product's own connect of the application library (not in a public header).
extern "C" void zrtKJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept;

namespace {

using usc::RaiseSeverity;

constexpr int32_t kLineCharacters = uscLINE_SIZE - 1;
constexpr int kReadTries = 3;
constexpr uint32_t kToErrorLog = xcsDEST_ERRLOG_10;

// Connect and open failures by reason.
constexpr ReturnCode kConnectionBroken = 0x20008145;  // AKJ8145(E)
constexpr ReturnCode kNoQueueManager = 0x20008118;    // AKJ8118(E)
constexpr ReturnCode kNotAvailable = 0x20008146;      // AKJ8146(E)
constexpr ReturnCode kQuiescing = 0x20008156;         // AKJ8156(E)
constexpr ReturnCode kConnectFailed = 0x20009508;     // AKJ9508(E)
constexpr ReturnCode kNotAuthorised = 0x20008135;     // AKJ8135(E)
constexpr ReturnCode kUnknownQMgr = 0x8430;           // AKJ8430
constexpr ReturnCode kUnknownXmitQ = 0x8431;          // AKJ8431
constexpr ReturnCode kOpenFailed = 0x20009509;        // AKJ9509(E)
// The summary and the run's own messages.
constexpr ReturnCode kEndInContinuation = 0x8406;  // AKJ8406
constexpr ReturnCode kTooLong = 0x8443;            // AKJ8443
constexpr ReturnCode kNoCommands = 0x8437, kOneCommand = 0x8438, kCommands = 0x8401;
constexpr ReturnCode kNoSyntaxErrors = 0x8439, kOneSyntaxError = 0x8440, kSyntaxErrors = 0x8402;
constexpr ReturnCode kNoneFailed = 0x8435, kOneFailed = 0x8436, kFailed = 0x8403;
constexpr ReturnCode kReplies = 0x8418;

// The interrupt that ends a read, and the mask of the echo.
volatile sig_atomic_t interrupted = 0;
usc::PasswordMask echoMask;

void on_interrupt(int) {
  interrupted = 1;
  const char newline = '\n';
  ssize_t ignored = write(STDOUT_FILENO, &newline, 1);
  (void)ignored;
}

// The handler is there only while a line is read, and the read is not restarted after it.
struct InterruptWhileReading {
  struct sigaction previous {};
  InterruptWhileReading() noexcept {
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, &previous);
  }
  ~InterruptWhileReading() { sigaction(SIGINT, &previous, nullptr); }
};

bool is_blank(char c) noexcept { return c == ' ' || c == '\r' || c == '\t'; }

// One physical line of at most 1024 characters, the rest of a longer one dropped. False at the end.
bool read_physical_line(ScriptRunBlock *run, char *line) noexcept {
  int errors = 0;
  for (;;) {
    if (interrupted) return false;
    errno = 0;
    if (std::fgets(line, kLineCharacters + 1, run->InputFile) != nullptr) break;
    if (interrupted || std::feof(run->InputFile) || fBroken) return false;
    const int error = errno;
    char text[64];
    std::snprintf(text, sizeof text, "return from fgets %d", std::ferror(run->InputFile));
    xtr_text(text);
    std::clearerr(run->InputFile);
    // A signal that ends the wait is no read error; anything else is tried three times in all.
    if (error != EINTR && ++errors >= kReadTries) return false;
  }
  size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n') {
    line[--n] = '\0';
  } else {
    for (int c; (c = std::fgetc(run->InputFile)) != EOF && c != '\n';) {
    }
    if (std::ferror(run->InputFile)) std::clearerr(run->InputFile);
  }
  return true;
}

void echo(ScriptRunBlock *run, char *line, bool numbered) noexcept {
  if ((run->Flags & uscRUN_NO_ECHO) != 0) return;
  if (numbered)
    std::fprintf(run->OutputFile, "%6ld : ", static_cast<long>(run->CommandCount) + 1);
  else
    std::fputs("       : ", run->OutputFile);
  // The echo shows a copy: the command itself keeps its password.
  static char shown[uscLINE_SIZE];
  const size_t n = std::strlen(line);
  std::memcpy(shown, line, n + 1);
  echoMask.Apply(shown, n);
  uscWriteReport(run->OutputFile, shown);
}

void write_message(ScriptRunBlock *run, ReturnCode message, uint32_t count, int32_t style,
                   const char *text = nullptr) noexcept {
  const MessageInserts inserts = xcsInserts(count, 0, text);
  uscWriteMessage(run->OutputFile, message, &inserts, style);
}

ReturnCode connect_message(int32_t reason) noexcept {
  switch (reason) {
    case KJRC_CONNECTION_BROKEN: return kConnectionBroken;
    case KJRC_Q_MGR_NAME_ERROR: return kNoQueueManager;
    case KJRC_Q_MGR_NOT_AVAILABLE: return kNotAvailable;
    case KJRC_Q_MGR_QUIESCING:
    case KJRC_Q_MGR_STOPPING: return kQuiescing;
    default: return kConnectFailed;
  }
}

ReturnCode open_message(int32_t reason) noexcept {
  switch (reason) {
    case KJRC_CONNECTION_BROKEN:
    case KJRC_Q_MGR_NOT_AVAILABLE: return kConnectionBroken;
    case KJRC_NOT_AUTHORIZED:
    case KJRC_SECURITY_ERROR: return kNotAuthorised;
    case KJRC_STORAGE_NOT_AVAILABLE: return usc::kNoStorage;
    case KJRC_UNKNOWN_REMOTE_Q_MGR: return kUnknownQMgr;
    case KJRC_Q_MGR_QUIESCING:
    case KJRC_Q_MGR_STOPPING: return kQuiescing;
    case KJRC_UNKNOWN_XMIT_Q: return kUnknownXmitQ;
    default: return kOpenFailed;
  }
}

// The summary: commands read, then replies (indirect) or syntax errors and failed commands (direct).
void summary(ScriptRunBlock *run, uint32_t syntaxErrors, uint32_t failed, uint32_t replied) noexcept {
  const uint32_t read = static_cast<uint32_t>(run->CommandCount);
  write_message(run, read == 0 ? kNoCommands : read == 1 ? kOneCommand : kCommands, read, uscSTYLE_BARE);
  if (run->ReplyWaitInterval != 0) {
    write_message(run, kReplies, replied, uscSTYLE_TEXT);
    return;
  }
  write_message(run, syntaxErrors == 0 ? kNoSyntaxErrors : syntaxErrors == 1 ? kOneSyntaxError : kSyntaxErrors,
                syntaxErrors, uscSTYLE_BARE);
  if ((run->Flags & uscRUN_VERIFY_ONLY) == 0)
    write_message(run, failed == 0 ? kNoneFailed : failed == 1 ? kOneFailed : kFailed, failed, uscSTYLE_BARE);
}

// The run's four work buffers, released when the run ends.
struct Buffers {
  char *command = nullptr, *request = nullptr, *reply = nullptr, *text = nullptr;
  bool Get() noexcept {
    for (char **b : {&command, &request, &reply, &text}) {
      if (xcsGetMemT(pcmCOMPONENT, xtrFID_INDEX(KJFN_uscRunScript), uscBUFFER_SIZE, b) != 0) return false;
      std::memset(*b, 0, uscBUFFER_SIZE);
    }
    return true;
  }
  ~Buffers() {
    for (char *b : {command, request, reply, text})
      if (b != nullptr) xcsFreeMem(pcmCOMPONENT, b);
  }
};

}  // namespace

extern "C" int32_t uscParseInit(void) noexcept {
  xtrFNC_ENTRY(KJFN_uscParsrInit);
  xtrFNC_EXIT(KJFN_uscParsrInit, 0);
  return 0;
}

extern "C" int32_t uscParseTerm(void) noexcept {
  xtrFNC_ENTRY(KJFN_uscParseTerm);
  xtrFNC_EXIT(KJFN_uscParseTerm, 0);
  return 0;
}

extern "C" int32_t uscReadData(ScriptRunBlock *run, int32_t mode, char *line, size_t size) noexcept {
  xtrFNC_ENTRY(KJFN_uscReadData);
  int32_t status = uscLINE_END;
  InterruptWhileReading handler;
  (void)size;
  if (mode == 1) echoMask.Reset();
  for (;;) {
    if (!read_physical_line(run, line)) {
      line[0] = '\0';
      status = uscLINE_END;
      break;
    }
    const bool comment = line[0] == '*';
    size_t leading = 0;
    while (is_blank(line[leading])) ++leading;
    const bool blank = line[leading] == '\0';
    echo(run, line, !blank && !comment && mode == 1);
    if (blank || comment) continue;

    size_t end = std::strlen(line);
    size_t last = end;
    while (last > 0 && is_blank(line[last - 1])) --last;
    const char final = line[last - 1];
    status = uscLINE_COMPLETE;
    if (final == '+' || final == '-' || final == ';') {
      status = final == '+' ? uscLINE_PLUS : final == '-' ? uscLINE_MINUS : uscLINE_COMPLETE;
      end = last - 1;
    }
    line[end] = '\0';
    // Leading blanks survive only on a line that follows a "-" line.
    if (mode != uscLINE_MINUS && leading > 0) std::memmove(line, line + leading, end - leading + 1);
    break;
  }
  xtrFNC_EXIT(KJFN_uscReadData, static_cast<uint32_t>(status));
  return status;
}

extern "C" int32_t uscGetCommand(ScriptRunBlock *run, char *buffer) noexcept {
  xtrFNC_ENTRY(KJFN_uscGetCommand);
  static char line[uscLINE_SIZE];
  buffer[0] = '\0';
  size_t used = 0;
  bool tooLong = false;
  int32_t status = uscReadData(run, 1, line, sizeof line);
  for (;;) {
    const size_t n = std::strlen(line);
    if (used + n >= uscBUFFER_SIZE) {
      tooLong = true;
    } else if (!tooLong) {
      std::memcpy(buffer + used, line, n + 1);
      used += n;
    }
    if (status != uscLINE_PLUS && status != uscLINE_MINUS) break;
    status = uscReadData(run, status, line, sizeof line);
  }

  int32_t result = uscCOMMAND_NONE;
  size_t significant = used;
  while (significant > 0 && buffer[significant - 1] == ' ') --significant;
  const bool end = significant == 3 && (buffer[0] == 'E' || buffer[0] == 'e') &&
                   (buffer[1] == 'N' || buffer[1] == 'n') && (buffer[2] == 'D' || buffer[2] == 'd');
  if (end) {
    buffer[0] = '\0';
  } else if (status == uscLINE_COMPLETE) {
    result = tooLong ? uscCOMMAND_TOO_LONG : uscCOMMAND_READY;
    if (tooLong) buffer[0] = '\0';
  }
  xtrFNC_EXIT(KJFN_uscGetCommand, static_cast<uint32_t>(result));
  return result;
}

extern "C" void pcmFillInQMgrName(PcfCommandContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_pcmFillInQmgrName);
  KJOD od = KJOD_DEFAULT;
  od.ObjectType = KJOT_Q_MGR;
  KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
  int32_t compCode = 0, reason = 0, lastReason = 0;
  KJOPEN(context->hConn, &od, KJOO_INQUIRE, &hobj, &compCode, &reason);
  if (compCode != KJCC_OK) {
    lastReason = reason;
  } else {
    int32_t selector = KJCA_Q_MGR_NAME;
    char name[KJ_Q_MGR_NAME_LENGTH];
    KJINQ(context->hConn, hobj, 1, &selector, 0, nullptr, sizeof name, name, &compCode, &reason);
    if (compCode == KJCC_OK) {
      size_t n = 0;
      while (n < sizeof name && name[n] != ' ' && name[n] != '\0') ++n;
      std::memcpy(context->QMgrName, name, n);
      context->QMgrName[n] = '\0';
    } else {
      lastReason = reason;
    }
    int32_t closeCompCode = 0, closeReason = 0;
    KJCLOSE(context->hConn, &hobj, KJCO_NONE, &closeCompCode, &closeReason);
    if (lastReason == 0 && closeCompCode != KJCC_OK) lastReason = closeReason;
  }
  // A broken connection shows with the first command; the failures a user can act on keep their reason.
  if (lastReason != 0 && lastReason != KJRC_CONNECTION_BROKEN) {
    switch (lastReason) {
      case KJRC_HANDLE_NOT_AVAILABLE:
      case KJRC_NOT_AUTHORIZED:
      case KJRC_STORAGE_NOT_AVAILABLE:
      case KJRC_RESOURCE_PROBLEM:
      case KJRC_Q_MGR_QUIESCING:
      case KJRC_Q_MGR_STOPPING:
        break;
      default:
        lastReason = KJRC_UNEXPECTED_ERROR;
    }
    int32_t putReason = 0, second = 0;
    pcmSendNonDataReplyMsg(context, KJCC_FAILED, lastReason, 0, 0, KJCFC_LAST, &putReason, &second);
  }
  xtrFNC_EXIT(KJFN_pcmFillInQmgrName, static_cast<uint32_t>(lastReason));
}

extern "C" int32_t uscRunScript(ScriptRunBlock *run) noexcept {
  xtrFNC_ENTRY(KJFN_uscRunScript);
  int32_t result = 0;
  run->CommandCount = 0;
  uint32_t syntaxErrors = 0, failed = 0, replied = 0;
  const bool verifyOnly = (run->Flags & uscRUN_VERIFY_ONLY) != 0;
  const bool indirect = run->ReplyWaitInterval != 0;

  Buffers buffers;
  if (!buffers.Get()) {
    xcsDisplayMessageForSubpool(xcsIC_SYSTEM_SUBPOOL, usc::kNoStorage, xcsInserts(), kToErrorLog);
    xtrFNC_EXIT(KJFN_uscRunScript, KJRC_STORAGE_NOT_AVAILABLE);
    return KJRC_STORAGE_NOT_AVAILABLE;
  }

  KJMD replyMD = KJMD_DEFAULT, requestMD = KJMD_DEFAULT;
  KJPMO replyPMO = KJPMO_DEFAULT;
  replyPMO.Version = KJPMO_VERSION_2;
  PcfCommandContext context{};
  context.hConn = KJHC_UNUSABLE_HCONN;
  context.hReplyQ = KJHO_UNUSABLE_HOBJ;
  context.Flags = pcmFLAG_SCRIPT | pcmFLAG_TO_FORMATTER;
  context.pReplyMD = &replyMD;
  context.pRequestMD = &requestMD;
  context.pReplyPMO = &replyPMO;
  context.pReplyBuffer = buffers.reply;
  context.ReplyBufferSize = uscBUFFER_SIZE;
  context.pTextBuffer = buffers.text;
  context.TextOffset = 0;
  context.TextBufferSize = uscBUFFER_SIZE;
  context.pScriptRun = run;
  context.pRequestBuffer = buffers.request;
  context.pErrorDetail = nullptr;
  context.MsgSeqNumber = 1;
  std::memset(context.QMgrName, ' ', pcmQM_NAME_LENGTH);
  context.QMgrName[pcmQM_NAME_LENGTH] = '\0';
  for (size_t i = 0; i < sizeof run->QMgrName && run->QMgrName[i] != '\0'; ++i) context.QMgrName[i] = run->QMgrName[i];
  std::memset(context.QMgrIdentifier, ' ', sizeof context.QMgrIdentifier);

  bool connected = false, connectClean = false, opened = false;
  bool go = true;
  if (!verifyOnly) {
    // Indirect mode runs nothing here: it sends from the default queue manager.
    char name[KJ_Q_MGR_NAME_LENGTH];
    std::memset(name, ' ', sizeof name);
    if (!indirect)
      for (size_t i = 0; i < sizeof name && run->QMgrName[i] != '\0'; ++i) name[i] = run->QMgrName[i];
    int32_t compCode = 0, reason = 0;
    zrtKJCONN(name, &context.hConn, &compCode, &reason);
    if (compCode == KJCC_FAILED) {
      write_message(run, connect_message(reason), static_cast<uint32_t>(reason), uscSTYLE_IDENTIFIED,
                    indirect ? "" : context.QMgrName);
      RaiseSeverity(run, uscSEVERITY_FAILURE);
      result = static_cast<int32_t>(kConnectFailed);
      go = false;
    } else {
      connected = true;
      connectClean = reason == 0;
      int32_t hpoolCompCode = 0, hpoolReason = 0;
      lpiQueryHpool(context.hConn, &context.MsgSubpool, &hpoolCompCode, &hpoolReason);
    }
  }
  if (go) {
    if (!verifyOnly && (context.QMgrName[0] == ' ' || context.QMgrName[0] == '\0')) pcmFillInQMgrName(&context);
    run->ContinueFlag = 1;
    if (indirect) {
      const int32_t reason = uscOpenEsc(&context);
      if (reason != 0) {
        const ReturnCode message = open_message(reason);
        write_message(run, message, static_cast<uint32_t>(reason), uscSTYLE_IDENTIFIED, run->QMgrName);
        RaiseSeverity(run, uscSEVERITY_FAILURE);
        result = static_cast<int32_t>(message);
        go = false;
      } else {
        opened = true;
      }
    }
  }
  if (go) {
    uscParseInit();
    std::fflush(run->OutputFile);
    for (int32_t got; run->ContinueFlag != 0 && (got = uscGetCommand(run, buffers.command)) != uscCOMMAND_NONE;) {
      int32_t commandResult;
      if (got == uscCOMMAND_TOO_LONG) {
        write_message(run, kTooLong, 0, uscSTYLE_IDENTIFIED);
        RaiseSeverity(run, uscSEVERITY_WARNING);
        commandResult = uscRESULT_SYNTAX;
      } else {
        commandResult = uscRunCommand(&context, buffers.command);
      }
      std::fflush(run->OutputFile);
      ++run->CommandCount;
      if (result == 0) result = commandResult;
      if (indirect) {
        if (commandResult == 0) ++replied;
      } else if (commandResult == uscRESULT_SYNTAX) {
        ++syntaxErrors;
      } else if (commandResult != 0) {
        ++failed;
      }
    }
    if (buffers.command[0] != '\0' && run->ContinueFlag != 0) {
      write_message(run, kEndInContinuation, 0, uscSTYLE_IDENTIFIED);
      ++run->CommandCount;
      ++syntaxErrors;
      RaiseSeverity(run, uscSEVERITY_WARNING);
      if (result == 0) result = uscRESULT_SYNTAX;
    }
    if (indirect && connectClean && opened) replied += static_cast<uint32_t>(uscTidyUpReplyQ(&context));
  }
  summary(run, syntaxErrors, failed, replied);
  std::fflush(run->OutputFile);

  if (indirect) uscCloseEsc(&context);
  // A connect that warned shares a connection the caller made: it is not ours to end.
  if (connected && connectClean) {
    int32_t compCode = 0, reason = 0;
    KJDISC(&context.hConn, &compCode, &reason);
  }
  uscParseTerm();
  xtrFNC_EXIT(KJFN_uscRunScript, static_cast<uint32_t>(result));
  return result;
}
