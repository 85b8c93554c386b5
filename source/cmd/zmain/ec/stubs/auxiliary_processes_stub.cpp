// Stand-in for the auxiliary processes of the execution controller until
// they are built: nothing of theirs exists yet to be removed (the controller
// sets neither of their ResourceFlags bits), so both clean-ups have nothing
// to do.
#include "auxiliary_processes.h"
#include "trace.h"

extern "C" ReturnCode zxcCleanupWLMServer(ECAnchor *) noexcept {
  xtrFNC_ENTRY(KJFN_zxcCleanupWLMServer);
  xtrFNC_EXIT(KJFN_zxcCleanupWLMServer, 0);
  return 0;
}

extern "C" ReturnCode zxcCleanupRepository(ECAnchor *) noexcept {
  xtrFNC_ENTRY(KJFN_zxcCleanupRepository);
  xtrFNC_EXIT(KJFN_zxcCleanupRepository, 0);
  return 0;
}
