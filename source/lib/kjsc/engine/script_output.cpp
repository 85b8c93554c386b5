/*
 * What a script run writes: report text cut into lines the system accepts,
 * catalogue messages in the engine's styles, and the output-file helpers of
 * the front end. The flag fBroken lives here too.
 *
 * No state but fBroken (set by the front end) and the line limit, read once.
 */
#include <unistd.h>

#include <cstring>

#include "ffst.h"
#include "messages.h"
#include "kjm_rc.h"
#include "script_engine.h"
#include "trace.h"

extern "C" {
int fBroken = 0;
}

namespace {

constexpr long kFallbackLineLimit = 256;

// The longest piece a line of report text may be: the system's line limit (2048 on Linux).
size_t line_limit() noexcept {
  static const size_t limit = [] {
    const long l = sysconf(_SC_LINE_MAX);
    return static_cast<size_t>(l > 2 ? l : kFallbackLineLimit);
  }();
  return limit;
}

uint32_t format_of(int32_t style) noexcept {
  switch (style) {
    case uscSTYLE_BARE: return xcsMSG_NO_PREFIX | xcsMSG_NO_NEWLINE;
    case uscSTYLE_CONVERTED: return xcsMSG_PREFIX | xcsMSG_CONVERT;
    case uscSTYLE_TEXT: return xcsMSG_NO_PREFIX;
    default: return xcsMSG_PREFIX;
  }
}

}  // namespace

extern "C" void uscWriteReport(FILE *out, const char *text) noexcept {
  xtrFNC_ENTRY(KJFN_uscWriteReport);
  const size_t limit = line_limit();
  if (*text == '\0') std::fputc('\n', out);
  for (const char *p = text; *p != '\0';) {
    const char *newline = std::strchr(p, '\n');
    const size_t rest = newline != nullptr ? static_cast<size_t>(newline - p) : std::strlen(p);
    // A piece ends at its newline, which is not written twice; a longer line goes out in pieces of the limit.
    const size_t piece = rest <= limit ? rest : limit;
    std::fwrite(p, 1, piece, out);
    std::fputc('\n', out);
    p += piece;
    if (piece == rest && newline != nullptr) ++p;
  }
  xtrFNC_EXIT(KJFN_uscWriteReport, 0);
}

extern "C" ReturnCode uscGetMessage(ReturnCode message, const MessageInserts *inserts, int32_t style,
                                    char *buffer) noexcept {
  xtrFNC_ENTRY(KJFN_uscGetMessage);
  const uint32_t format = format_of(style);
  ReturnCode rc = xcsGetMessage(message, format, *inserts, buffer, uscMESSAGE_SIZE, nullptr, nullptr);
  // Expected: 0, or the text cut to the buffer. Anything else shows as an unexpected error naming the message.
  if (rc != 0 && rc != xecE_W_TEXT_TRUNCATED) {
    rc = xcsGetMessage(usc::kUnexpected, format, xcsInserts(message), buffer, uscMESSAGE_SIZE, nullptr, nullptr);
  }
  xtrFNC_EXIT(KJFN_uscGetMessage, rc);
  return rc;
}

extern "C" void uscWriteMessage(FILE *out, ReturnCode message, const MessageInserts *inserts,
                                int32_t style) noexcept {
  xtrFNC_ENTRY(KJFN_uscWriteMessage);
  char text[uscMESSAGE_SIZE];
  text[0] = '\0';
  uscGetMessage(message, inserts, style, text);
  // Ended by one newline: the styles with the identifier end their text with one already.
  std::fputs(text, out);
  const size_t n = std::strlen(text);
  if (n == 0 || text[n - 1] != '\n') std::fputc('\n', out);
  xtrFNC_EXIT(KJFN_uscWriteMessage, 0);
}

extern "C" int32_t uscCreateStdoutFile(FILE **stream, const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_uscCreateStdoutFile);
  int32_t rc = 0;
  if (path == nullptr || *path == '\0') {
    rc = 1;
  } else {
    FILE *f = std::fopen(path, "w+");
    if (f == nullptr)
      rc = 2;
    else
      *stream = f;
  }
  xtrFNC_EXIT(KJFN_uscCreateStdoutFile, static_cast<uint32_t>(rc));
  return rc;
}

extern "C" int32_t uscFlushStdoutFile(FILE *stream) noexcept {
  xtrFNC_ENTRY(KJFN_uscFlushStdoutFile);
  const int32_t rc = stream == nullptr ? 1 : 0;
  if (stream != nullptr) std::fflush(stream);
  xtrFNC_EXIT(KJFN_uscFlushStdoutFile, static_cast<uint32_t>(rc));
  return rc;
}

extern "C" int32_t uscCloseStdoutFile(FILE *stream) noexcept {
  xtrFNC_ENTRY(KJFN_uscCloseStdoutFile);
  const int32_t rc = stream == nullptr ? 1 : 0;
  if (stream != nullptr) std::fclose(stream);
  xtrFNC_EXIT(KJFN_uscCloseStdoutFile, static_cast<uint32_t>(rc));
  return rc;
}

namespace usc {

void AppendText(PcfCommandContext *context, const char *text, size_t length) noexcept {
  char *buffer = context->pTextBuffer;
  const size_t size = static_cast<size_t>(context->TextBufferSize);
  size_t used = std::strlen(buffer);
  if (used + 1 >= size) return;
  const size_t n = length < size - 1 - used ? length : size - 1 - used;
  std::memcpy(buffer + used, text, n);
  buffer[used + n] = '\0';
}

}  // namespace usc
