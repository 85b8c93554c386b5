/*
 * The command-script engine inside libkjmu: the run loop's pieces, command
 * execution, the reply formatter, failure messages, the syntax help and the
 * escape to another queue manager (indirect mode).
 *
 *   run_loop.cpp          uscRunScript, uscGetCommand, uscReadData, the summary,
 *                         pcmFillInQMgrName
 *   script_output.cpp     uscWriteReport, uscGetMessage, uscWriteMessage, the
 *                         output-file helpers, fBroken
 *   password_masks.cpp    the masking of channel passwords in echoed text
 *   command_execution.cpp uscRunCommand, uscRunIt, uscPostReply, the
 *                         syntax-error message of a position
 *   reply_formatter.cpp   uscReply: replies as lines of items in two columns
 *   failure_messages.cpp  uscConvertBadReturn: a reply's reason as a message
 *   syntax_help.cpp       uscReturnSyntaxText and its templates
 *   escape.cpp            the escape to another queue manager (indirect mode) and
 *                         the escape replies of the escape processor
 *
 * Codes: message codes are ReturnCodes whose low 16 bits name the message
 * (AKJ8405 is 0x8405, AKJ8145(E) 0x20008145).
 *
 * One script runs at a time per process; a context belongs to one thread.
 */
#ifndef KJSC_ENGINE_SCRIPT_ENGINE_H
#define KJSC_ENGINE_SCRIPT_ENGINE_H

#include <stdio.h>

#include "command_frame.h"
#include "script_parser.h"
#include "script_run.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* Sizes: the command text and every work buffer of a run; a physical line and its terminator. */
#define uscBUFFER_SIZE 16384
#define uscLINE_SIZE 1025
#define uscMESSAGE_SIZE 250

/* Command results (uscRunCommand) of the script program. */
#define uscRESULT_FAILED 4
#define uscRESULT_SYNTAX 8

/* Statuses of uscReadData: the line ends in "+", in "-", the command is complete, the input ended. */
#define uscLINE_PLUS 2
#define uscLINE_MINUS 3
#define uscLINE_COMPLETE 4
#define uscLINE_END 5

/* uscGetCommand: the input ended (or END), a command was assembled, a command was refused as too long. */
#define uscCOMMAND_NONE 0
#define uscCOMMAND_READY 1
#define uscCOMMAND_TOO_LONG 2

/* Styles of uscGetMessage: 4 text alone without newline, 0 text alone, 16 and others with the identifier. */
#define uscSTYLE_BARE 4
#define uscSTYLE_TEXT 0
#define uscSTYLE_IDENTIFIED 1
#define uscSTYLE_CONVERTED 16

/* ---- the run loop (run_loop.cpp) ---------------------------------------------------- */

/* Assembles the next command into buffer (uscBUFFER_SIZE bytes): uscCOMMAND_*. */
int32_t uscGetCommand(ScriptRunBlock *run, char *buffer) KJM_NOEXCEPT;
/* Reads one logical piece of a command into line (size bytes, at least uscLINE_SIZE): uscLINE_*. */
int32_t uscReadData(ScriptRunBlock *run, int32_t mode, char *line, size_t size) KJM_NOEXCEPT;
/* Fills the context's QMgrName with the connected queue manager's name; a failure is posted as a reply. */
void pcmFillInQMgrName(PcfCommandContext *context) KJM_NOEXCEPT;
int32_t uscParseInit(void) KJM_NOEXCEPT;
int32_t uscParseTerm(void) KJM_NOEXCEPT;

/* ---- output (script_output.cpp) -------------------------------------------------- */

/* Writes text (newlines inside) piece by piece, each piece followed by a newline. */
void uscWriteReport(FILE *out, const char *text) KJM_NOEXCEPT;
/* The catalogue text of message in the style into buffer (at most uscMESSAGE_SIZE bytes). */
ReturnCode uscGetMessage(ReturnCode message, const MessageInserts *inserts, int32_t style, char *buffer) KJM_NOEXCEPT;
/* The message in the style, followed by a newline. */
void uscWriteMessage(FILE *out, ReturnCode message, const MessageInserts *inserts, int32_t style) KJM_NOEXCEPT;

/* ---- execution (command_execution.cpp) ------------------------------------------ */

/*
 * Runs one command text (changed in place: trailing blanks are cut). The
 * script program (Flags bit 1): 0, uscRESULT_FAILED or uscRESULT_SYNTAX; the
 * escape processor: the processor's reason, or 3008 after a syntax error.
 */
KJM_EXPORT int32_t uscRunCommand(PcfCommandContext *context, char *text) KJM_NOEXCEPT;
/* Runs the parsed request in pRequestBuffer and formats its final reply: the reason, 0 on success. */
int32_t uscRunIt(PcfCommandContext *context, int32_t length) KJM_NOEXCEPT;
/* Posts pTextBuffer: to the run's output (script program) or as an escape reply; the put's reason. */
int32_t uscPostReply(PcfCommandContext *context) KJM_NOEXCEPT;
/*
 * A syntax-error message about the word of text at position (characters)
 * into buffer (uscMESSAGE_SIZE bytes): AKJ9990(E), AKJ9991(E) or AKJ9992(E).
 */
KJM_EXPORT void pcmSortOutSyntaxErrorMessage(MessageInserts *inserts, const char *text, int32_t position,
                                             char *buffer) KJM_NOEXCEPT;

/* ---- failures and help (failure_messages.cpp, syntax_help.cpp) ------------------ */

/* Writes the message for the failure of the reply in pReplyBuffer into text (uscBUFFER_SIZE bytes). */
void uscConvertBadReturn(PcfCommandContext *context, char *text) KJM_NOEXCEPT;
/* Appends the syntax template the record selects to pTextBuffer. */
void uscReturnSyntaxText(PcfCommandContext *context, const uscSyntaxError *error) KJM_NOEXCEPT;

/* ---- indirect mode (the escape functions) ---------------------------------------- */

int32_t uscOpenEsc(PcfCommandContext *context) KJM_NOEXCEPT;
int32_t uscCloseEsc(PcfCommandContext *context) KJM_NOEXCEPT;
int32_t uscSendEscape(PcfCommandContext *context, const char *text) KJM_NOEXCEPT;
int32_t uscSendVicyCmd(PcfCommandContext *context, const char *text) KJM_NOEXCEPT;
int32_t uscReportEscapeReply(PcfCommandContext *context, int32_t tidyUp) KJM_NOEXCEPT;
int32_t uscReportVicyReply(PcfCommandContext *context, int32_t tidyUp) KJM_NOEXCEPT;
int32_t uscTidyUpReplyQ(PcfCommandContext *context) KJM_NOEXCEPT;
void uscSendEscapeReply(PcfCommandContext *context, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <cstring>
#include <string>

namespace usc {

/*
 * Channel passwords in text that is shown: the value of every PASSWORD(...)
 * becomes asterisks. A value may continue on the next physical line of a
 * command, so the state carries from one piece to the next; a new command
 * starts from a fresh state.
 */
struct PasswordMask {
  enum class At : uint8_t { Text, Keyword, Value, Quoted } at = At::Text;
  size_t matched = 0;  // characters of "PASSWORD" matched so far
  void Reset() noexcept { *this = PasswordMask{}; }
  // Masks text in place.
  void Apply(char *text, size_t length) noexcept;
};

// The byte offset of the first `characters` characters of text, decoded in the
// process's locale as the parser counts them (a byte that does not decode is one).
size_t ByteOffsetOfCharacters(const char *text, size_t characters) noexcept;

// Appends text to the context's text buffer as far as it has room; the buffer stays NUL-terminated.
void AppendText(PcfCommandContext *context, const char *text, size_t length) noexcept;
inline void AppendText(PcfCommandContext *context, const std::string &text) noexcept {
  AppendText(context, text.data(), text.size());
}

// A 32-bit word of a reply structure, which need not be aligned.
inline int32_t WordAt(const char *at) noexcept {
  int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// One parameter structure of a reply: its type, length, identifier and first byte.
struct ReplyParameter {
  int32_t type, strucLength, parameter;
  const char *at;
};

// Hands every parameter of the reply to visit in order. A structure that cannot be
// stepped over, or that runs past the reply buffer, ends the walk.
template <class Visit>
void ForEachParameter(const KJCFH *reply, Visit &&visit) noexcept {
  const char *base = reinterpret_cast<const char *>(reply);
  size_t at = static_cast<size_t>(reply->StrucLength);
  for (int32_t i = 0; i < reply->ParameterCount; ++i) {
    if (at + 16 > pcmREPLY_BUFFER_SIZE) return;
    const char *p = base + at;
    const ReplyParameter r{WordAt(p), WordAt(p + 4), WordAt(p + 8), p};
    if (r.strucLength < 16 || r.strucLength % 4 != 0 || at + static_cast<size_t>(r.strucLength) > pcmREPLY_BUFFER_SIZE)
      return;
    at += static_cast<size_t>(r.strucLength);
    visit(r);
  }
}

// The inserts of the message about the last failed put or get of indirect mode: its reason, queue
// and queue manager.
MessageInserts EscapeFailureInserts() noexcept;

// Message codes of the engine.
inline constexpr ReturnCode kSyntaxError = 0x8405;          // AKJ8405
inline constexpr ReturnCode kDuplicateKeyword = 0x8411;     // AKJ8411
inline constexpr ReturnCode kMissingKeyword = 0x8421;       // AKJ8421
inline constexpr ReturnCode kDuplicateType = 0x8428;        // AKJ8428
inline constexpr ReturnCode kCommandFailed = 0x8404;        // AKJ8404
inline constexpr ReturnCode kNoObjectType = 0x8426;         // AKJ8426
inline constexpr ReturnCode kIncomplete = 0x8427;           // AKJ8427
inline constexpr ReturnCode kUnexpected = 0x20008101;       // AKJ8101(E)
inline constexpr ReturnCode kNoStorage = 0x20008103;        // AKJ8103(E)
inline constexpr ReturnCode kPutFailed = 0x20009511;        // AKJ9511(E)

// The context's run block, never null inside the engine.
inline ScriptRunBlock *RunOf(PcfCommandContext *context) noexcept {
  return static_cast<ScriptRunBlock *>(context->pScriptRun);
}
inline bool InScriptProgram(const PcfCommandContext *context) noexcept {
  return (context->Flags & pcmFLAG_SCRIPT) != 0;
}
// The message style of a heading or failure: with the identifier, converted with bit 16.
inline int32_t IdentifiedStyle(const PcfCommandContext *context) noexcept {
  return (context->Flags & pcmFLAG_FORMATTER_16) != 0 ? uscSTYLE_CONVERTED : uscSTYLE_IDENTIFIED;
}
inline void RaiseSeverity(ScriptRunBlock *run, int32_t to) noexcept {
  if (run->Severity < to) run->Severity = to;
}

}  // namespace usc
#endif

#endif
