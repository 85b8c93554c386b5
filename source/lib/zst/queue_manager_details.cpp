/*
 * The default queue manager's name for the system's own programs, from the
 * DefaultQueueManager stanza of kjs.ini. Nothing is kept or locked here beyond
 * the stanza file's read lock.
 */
#include "queue_manager_details.h"

#include <cstring>

#include "configuration_files.h"
#include "kjm_fn.h"
#include "trace.h"

extern "C" void lpiGetDefaultQmgrName(char *name, int32_t length) noexcept {
  xtrCEI_ENTRY(KJFN_lpiGetDefaultQmgrName);
  if (name != nullptr && length > 0) {
    char found[zutQM_NAME_LENGTH];
    std::memset(name, ' ', static_cast<size_t>(length));
    if (zutObtainDefaultQMName(found) == 0) {
      size_t n = static_cast<size_t>(length) < sizeof found ? static_cast<size_t>(length) : sizeof found;
      std::memcpy(name, found, n);
    }
  }
  xtrCEI_EXIT(KJFN_lpiGetDefaultQmgrName, 0);
}
