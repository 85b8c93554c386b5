/*
 * Queue manager names (queue_manager_names.h). The character classes are ASCII
 * whatever the locale: a name is the same bytes on every queue manager.
 *
 * No locks, no storage.
 */
#include <cstring>

#include "queue_manager_names.h"
#include "trace.h"

namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/' || c == '_' || c == '%';
}

}  // namespace

extern "C" ReturnCode zutCheckValidName(const char name[zutNAME_LENGTH], uint32_t allowBlank,
                                        uint32_t generic, int32_t *endPosition) noexcept {
  xtrFNC_ENTRY(KJFN_zutCheckValidName);
  ReturnCode rc = 0;
  int32_t star = -1;
  int i = 0;
  while (i < zutNAME_LENGTH && is_name_char(name[i])) ++i;
  if (i < zutNAME_LENGTH) {
    const char stop = name[i];
    bool blankTail = true;
    for (int j = i + 1; j < zutNAME_LENGTH && blankTail; ++j) blankTail = name[j] == ' ';
    if ((stop != ' ' && stop != '*') || !blankTail)
      rc = zrcW_OBJECT_NAME_ERROR;
    else if (stop == ' ' && i == 0 && allowBlank == 0)
      rc = zrcW_OBJECT_NAME_ERROR;
    else if (stop == '*' && generic == 0)
      rc = zrcW_OBJECT_NAME_ERROR;
    else if (stop == '*')
      star = i;
  }
  if (rc == 0 && endPosition != nullptr) *endPosition = star;
  xtrFNC_EXIT(KJFN_zutCheckValidName, rc);
  return rc;
}

extern "C" ReturnCode zutCheckQMName(const char name[zutNAME_LENGTH], int32_t *compCode,
                                     int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zutCheckQMName);
  const bool good = zutCheckValidName(name, 1, 0, nullptr) == 0;
  *compCode = good ? 0 : 2;
  *reason = good ? 0 : static_cast<int32_t>(KJRC_Q_MGR_NAME_ERROR);
  const ReturnCode rc = static_cast<ReturnCode>(*reason);
  xtrFNC_EXIT(KJFN_zutCheckQMName, rc);
  return rc;
}

extern "C" int zutIsItBlank(const char *name) noexcept {
  xtrFNC_ENTRY(KJFN_zutIsItBlank);
  int blank = 1;
  for (int i = 0; i < zutNAME_LENGTH && name[i] != '\0' && blank; ++i) blank = name[i] == ' ';
  xtrFNC_EXIT(KJFN_zutIsItBlank, blank);
  return blank;
}

extern "C" void zutCvtKJName2Str(const char *field, char *out, uint32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_zutCvtKJName2Str);
  uint32_t n = 0;
  while (n < length && field[n] != ' ' && field[n] != '\0') {
    out[n] = field[n];
    ++n;
  }
  out[n] = '\0';
  xtrFNC_EXIT(KJFN_zutCvtKJName2Str, 0);
}

extern "C" void zutCvtKJUser2Str(const char *field, char *out, uint32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_zutCvtKJUser2Str);
  uint32_t n = 0;
  if (length > 0) {
    std::memcpy(out, field, length);
    n = length;
    while (n > 1 && (out[n - 1] == ' ' || out[n - 1] == '\0')) --n;
  }
  out[n] = '\0';
  xtrFNC_EXIT(KJFN_zutCvtKJUser2Str, 0);
}

extern "C" void zutCvtKJNameFromStr(const char *string, char *field, uint32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_zutCvtKJNameFromStr);
  uint32_t n = 0;
  while (n < length && string[n] != '\0') {
    field[n] = string[n];
    ++n;
  }
  if (n < length) {
    field[n] = '\0';
    zutBlankPad(field, length);
  }
  xtrFNC_EXIT(KJFN_zutCvtKJNameFromStr, 0);
}

extern "C" void zutBlankPad(char *field, uint32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_zutBlankPad);
  const void *nul = std::memchr(field, '\0', length);
  if (nul != nullptr) {
    const uint32_t at = static_cast<uint32_t>(static_cast<const char *>(nul) - field);
    std::memset(field + at, ' ', length - at);
  }
  xtrFNC_EXIT(KJFN_zutBlankPad, 0);
}
