/*
 * The escape processor pcmEscape (command 38, offered by the command server):
 * one command-script command inside a structured command message. The text
 * runs through the script engine's command execution on the server's
 * connection and context; every piece of text the engine posts for it (the
 * formatted replies, failure messages, syntax errors and their help) goes
 * back to the requester as one escape reply (uscSendEscapeReply), numbered
 * on from the context. The request:
 *
 *   KJCFH (ParameterCount 2), KJCFIN 1017 = 1 (a command-script text),
 *   KJCFST 3014 (the text, one command, as long as its structure allows).
 *
 * A data processor: returns 1. A command that failed ends the escape with
 * CompCode 2, Reason 3008, and the server's final reply says so.
 *
 * Process-private; no locks. The text is copied once, to be terminated for
 * the parser; nothing survives the request.
 */
#include <cstring>

#include "command_frame.h"
#include "private_storage.h"
#include "processor_steps.h"
#include "trace.h"

namespace {

constexpr int32_t kIds[] = {KJIACF_ESCAPE_TYPE, KJCACF_ESCAPE_TEXT};
// The text is never packed, so its length is bounded only by its structure.
constexpr int32_t kMaxLengths[] = {0, INT32_MAX};

}  // namespace

extern "C" int32_t pcmEscape(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                             int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmEscape;
  xtrFNC_ENTRY(fid);
  pcm::Request r(context, fid, length, request);
  r.CheckCount(2, 2);
  const char *first = r.cursor;
  int32_t seen[2] = {0, 0}, ints[2] = {0, 0}, seenCount = 0, intCount = 0, bytes = 0;
  r.Unpack(2, 2, kIds, kMaxLengths, nullptr, nullptr, &seenCount, seen, &intCount, ints, &bytes, nullptr);
  if (r.ok() && bytes != 0) r.Internal(1, static_cast<uint32_t>(bytes));
  if (r.ok() && seenCount != 2) r.Internal(2, static_cast<uint32_t>(seenCount));
  if (r.ok() && intCount != 1) r.Internal(3, static_cast<uint32_t>(intCount));
  r.CheckOrder(seenCount, seen, kIds);
  if (r.ok() && ints[0] != KJET_KJSC) r.Error(KJRCCF_ESCAPE_TYPE_ERROR, KJIACF_PARAMETER_ID, KJIACF_ESCAPE_TYPE);
  r.CheckNothingLeft();
  if (r.ok()) {
    // The order check passed: the text is the structure behind the escape type.
    const char *string = first + KJCFIN_STRUC_LENGTH;
    int32_t textLength = 0;
    std::memcpy(&textLength, string + 16, 4);
    void *text = nullptr;
    if (xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(fid), static_cast<uint32_t>(textLength) + 1, 0, &text) != 0) {
      r.Error(KJRC_STORAGE_NOT_AVAILABLE);
    } else {
      char *command = static_cast<char *>(text);
      std::memcpy(command, string + KJCFST_STRUC_LENGTH_FIXED, static_cast<size_t>(textLength));
      command[textLength] = '\0';
      const uint32_t flags = context->Flags;
      context->Flags |= pcmFLAG_TO_FORMATTER;
      const int32_t outcome = uscRunCommand(context, command);
      context->Flags = flags;
      // The command ran under its own code; what follows belongs to the escape again.
      context->Command = KJCMD_ESCAPE;
      xcsFreeMem(pcmCOMPONENT, text);
      if (outcome != 0) r.Failed();
    }
  }
  const int32_t rv = r.Finish(compCode, reason, 1);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}
