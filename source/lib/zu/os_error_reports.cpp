/*
 * zutFFSTOnOSError (os_error_reports.h). No locks, no storage.
 */
#include <cstdio>
#include <cstring>

#include "ffst.h"
#include "os_error_reports.h"
#include "platform_wrappers.h"
#include "trace.h"

// Gathers everything in stack buffers and raises one report; a null call or path becomes an empty
// string, so the report is still made.
extern "C" void zutFFSTOnOSError(int error, uint16_t component, uint16_t function, uint32_t probe,
                                 const char *call, const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_zutFFSTOnOSError);
  char reason[128] = "";
  (void)xcsStrerror(error, reason, sizeof reason);
  reason[sizeof reason - 1] = '\0';
  const char *where = path != nullptr ? path : "";
  char text[1200];
  // A long path is cut here, at 1199 characters in all; the dump below is still handed the whole
  // path.
  std::snprintf(text, sizeof text, "%s: %s: %s:", reason, call != nullptr ? call : "", where);
  xcsFFST(component, function, probe, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsInserts(static_cast<uint32_t>(error), 0, text),
          xcsDumpList({{"Path", where, static_cast<uint32_t>(std::strlen(where) + 1)}}),
          xcsFFST_OPT_SYSTEM_CALL, 0);
  xtrFNC_EXIT(KJFN_zutFFSTOnOSError, 0);
}
