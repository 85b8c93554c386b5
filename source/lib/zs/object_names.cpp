/*
 * zapCheckValidName (object_names.h). A name is up to 48 characters from
 * A-Z, a-z, 0-9, ".", "/", "_" and "%", blank-padded to 48; a generic name ends
 * in one "*". The classes are ASCII, whatever the locale: names are the same
 * bytes on every queue manager that shares them.
 *
 * No locks, no storage.
 */
#include "object_names.h"
#include "trace.h"

namespace {

constexpr int kNameLength = 48;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/' || c == '_' || c == '%';
}

}  // namespace

extern "C" ReturnCode zapCheckValidName(const char name[48], uint32_t flags,
                                        int32_t *pGenericPos) noexcept {
  xtrFNC_ENTRY(KJFN_zapCheckValidName);
  xtrPARMS(KJFN_zapCheckValidName, 0,
           "Name(%.48s) AllBlankAllowed(%lu) GenericAllowed(%lu) TempQmgr(%lu)", name,
           static_cast<unsigned long>(flags & zapNAME_ALL_BLANK_ALLOWED),
           static_cast<unsigned long>((flags & zapNAME_GENERIC_ALLOWED) >> 1),
           static_cast<unsigned long>((flags & zapNAME_NO_CHECK) >> 2));
  ReturnCode rc = 0;
  if ((flags & zapNAME_NO_CHECK) == 0) {
    int i = 0;
    while (i < kNameLength && is_name_char(name[i])) ++i;
    int32_t generic = -1;
    if (i < kNameLength) {
      char stop = name[i];
      bool tailBlank = true;
      for (int j = i + 1; j < kNameLength; ++j)
        if (name[j] != ' ') tailBlank = false;
      if ((stop != ' ' && stop != '*') || !tailBlank) rc = zapW_OBJECT_NAME_ERROR;
      else if (stop == ' ' && i == 0 && (flags & zapNAME_ALL_BLANK_ALLOWED) == 0)
        rc = zapW_OBJECT_NAME_ERROR;
      else if (stop == '*') {
        if ((flags & zapNAME_GENERIC_ALLOWED) == 0) rc = zapW_OBJECT_NAME_ERROR;
        else
          generic = i;
      }
    }
    if (rc == 0 && (flags & zapNAME_GENERIC_ALLOWED) != 0) *pGenericPos = generic;
  }
  xtrFNC_EXIT(KJFN_zapCheckValidName, rc);
  return rc;
}
