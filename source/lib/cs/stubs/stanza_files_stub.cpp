// Stand-in for the stanza-file reader: no value is ever found.
#include "stanza_files.h"

extern "C" ReturnCode xcsReadKJSini(const char *, const char *, char *value, uint32_t length) noexcept {
  if (value != nullptr && length > 0) value[0] = '\0';
  return xecU_E_INI_FILE_ERROR;
}
