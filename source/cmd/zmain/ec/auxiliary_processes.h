/*
 * The execution controller's auxiliary processes (the workload-manager
 * server and the repository manager): what the clean-up of the controller's
 * resources calls of them.
 */
#ifndef AUXILIARY_PROCESSES_H
#define AUXILIARY_PROCESSES_H

#include "session_anchor.h"
#include "xcs_types.h"

extern "C" {

/* Closes the server's event and removes "WLMset". */
ReturnCode zxcCleanupWLMServer(ECAnchor *ec) noexcept;
/* Closes the repository manager's event. */
ReturnCode zxcCleanupRepository(ECAnchor *ec) noexcept;

}  // extern "C"

#endif
