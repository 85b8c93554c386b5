/*
 * Pad and trim: between the NUL-terminated strings of a C program and the
 * fixed-length blank-padded fields of the command format. Only blanks are
 * added or taken away, and only at the end. No records, no locks.
 */
#include <cstring>

#include "bag_checks.h"
#include "trace.h"

namespace {

using zai::fail;
using zai::readable;
using zai::set_result;
using zai::writable;

// The string's bytes (as many as fit) and blanks to the end of the buffer; no NUL.
void pad_string(const char *string, int32_t length, char *buffer, int32_t bufferLength) {
  xtrFNC_ENTRY(KJFN_zaiPadString);
  if (bufferLength > 0) {
    const int32_t copied = string == nullptr ? 0 : (length < bufferLength ? length : bufferLength);
    if (copied > 0 && string != buffer) std::memmove(buffer, string, static_cast<size_t>(copied));
    std::memset(buffer + copied, ' ', static_cast<size_t>(bufferLength - copied));
  }
  xtrFNC_EXIT(KJFN_zaiPadString, 0);
}

void trim_buffer(const char *buffer, int32_t bufferLength, char *string) {
  xtrFNC_ENTRY(KJFN_zaiTrimBuffer);
  if (bufferLength > 0 && string != buffer) std::memmove(string, buffer, static_cast<size_t>(bufferLength));
  int32_t end = bufferLength;
  while (end > 0 && string[end - 1] == ' ') --end;
  string[end] = '\0';
  xtrFNC_EXIT(KJFN_zaiTrimBuffer, 0);
}

}  // namespace

extern "C" void zaiKJPad(const char *string, int32_t bufferLength, char *buffer, int32_t *compCode,
                         int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJPad);
  set_result(compCode, reason, 0, 0);
  int32_t length = 0;
  if (bufferLength < 0) {
    fail(compCode, reason, KJRC_BUFFER_LENGTH_ERROR);
  } else if (bufferLength > 0 && !writable(buffer, static_cast<size_t>(bufferLength))) {
    fail(compCode, reason, KJRC_BUFFER_ERROR);
  } else if (string != nullptr && !zai::readable_c_string(string, &length)) {
    fail(compCode, reason, KJRC_STRING_ERROR);
  } else {
    pad_string(string, length, buffer, bufferLength);
    if (length > bufferLength) set_result(compCode, reason, 1, KJRC_STRING_TRUNCATED);
  }
  xtrFNC_EXIT(KJFN_zaiKJPad, *reason);
}

extern "C" void zaiKJTrim(int32_t bufferLength, const char *buffer, char *string, int32_t *compCode,
                          int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zaiKJTrim);
  set_result(compCode, reason, 0, 0);
  if (bufferLength < 0) {
    fail(compCode, reason, KJRC_BUFFER_LENGTH_ERROR);
  } else if (bufferLength > 0 && !readable(buffer, static_cast<size_t>(bufferLength))) {
    fail(compCode, reason, KJRC_BUFFER_ERROR);
  } else if (!writable(string, static_cast<size_t>(bufferLength) + 1)) {
    fail(compCode, reason, KJRC_STRING_ERROR);
  } else {
    trim_buffer(buffer, bufferLength, string);
  }
  xtrFNC_EXIT(KJFN_zaiKJTrim, *reason);
}
