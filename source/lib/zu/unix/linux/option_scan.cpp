/*
 * The option scanner's restart, Linux layer (ec_parameters.h).
 */
#include <unistd.h>

#include "ec_parameters.h"
#include "stanza_files.h"

extern "C" void zutiRestartOptionScan(void) noexcept {
  // 0 makes the platform's scanner forget a scan left half done, too.
  optind = 0;
  xugoptind = 1;
}
