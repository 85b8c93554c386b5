// Stand-in for the restore of the cluster cache and the channel status at
// start-up: neither the cache nor the channels exist yet, so there is nothing
// to restore.
#include "execution_controller.h"
#include "trace.h"

extern "C" ReturnCode zxcPostInitialiseSetup(ECAnchor *) noexcept {
  xtrFNC_ENTRY(KJFN_zxcPostInitialiseSetup);
  xtrFNC_EXIT(KJFN_zxcPostInitialiseSetup, 0);
  return 0;
}
