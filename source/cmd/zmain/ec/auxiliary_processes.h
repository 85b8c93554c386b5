/*
 * The execution controller's auxiliary processes: the workload-manager server
 * "akjzlwa0" and its set "WLMset" (workload_set.h), the cluster repository
 * manager "akjrrmfa" and the channel initiator "runkjchi", each started from
 * the installation's program directory (child_processes.h).
 *
 * The server is needed only while WLMset's Flags lack 0x4 (an exit is
 * configured and the server is not being stopped); a dead server is started
 * again after the next check of the children, with AKJ5010 at most once in
 * ten minutes. The repository manager is never restarted.
 */
#ifndef AUXILIARY_PROCESSES_H
#define AUXILIARY_PROCESSES_H

#include "session_anchor.h"
#include "xcs_types.h"

#define zxcWLM_SERVER_PROGRAM "akjzlwa0"
#define zxcREPOSITORY_PROGRAM "akjrrmfa"
#define zxcCHANNEL_INITIATOR_PROGRAM "runkjchi"

extern "C" {

/*
 * Creates WLMset in the IPC subpool (CLWLMaxCalls requests of the queue
 * manager's WorkloadLength, and the header) with its header, the exit's
 * initialisation mutex and the server's event; Flags 9 in fast mode (wlmMode
 * 1), else 0, with 0x4 added when the queue manager names no exit. The first
 * failure is returned.
 */
ReturnCode zxcSetupWLMServer(ECAnchor *ec, uint32_t wlmMode) noexcept;
/* Starts the server when one is needed and none runs: 0, or the start's failure. */
ReturnCode zxcStartWLMServer(ECAnchor *ec) noexcept;
/* Sets Flags 0x4 and posts the server's event, so that the server ends. 0 or 0x40406109. */
ReturnCode zxcStopWLMServer(ECAnchor *ec) noexcept;
/* Kills a server that still exists. Returns 0. */
ReturnCode zxcKillWLMServer(ECAnchor *ec) noexcept;
/* Closes the server's event and removes WLMset; 0x40406109 while others are still attached. */
ReturnCode zxcCleanupWLMServer(ECAnchor *ec) noexcept;

/* The repository manager's event (RepositoryEvent). */
ReturnCode zxcSetupRepository(ECAnchor *ec) noexcept;
/* Starts the repository manager with its five times and the queue manager's name. */
ReturnCode zxcStartRepository(ECAnchor *ec) noexcept;
/* Asks a repository manager that still runs to end. 0 or 0x40406109. */
ReturnCode zxcStopRepository(ECAnchor *ec) noexcept;
/* 1 when the repository manager was never started or has ended, else 0. */
ReturnCode zxcRepositoryFinished(ECAnchor *ec) noexcept;
/* Kills a repository manager that still exists. Returns 0. */
ReturnCode zxcKillRepository(ECAnchor *ec) noexcept;
/* Closes the repository manager's event. */
ReturnCode zxcCleanupRepository(ECAnchor *ec) noexcept;
/* Starts the channel initiator (not watched afterwards). */
ReturnCode zxcStartChannelInitiator(ECAnchor *ec) noexcept;

}  // extern "C"

/* The program's path in the installation's program directory; false when it does not fit. */
bool zxcProgramPath(SubpoolHandle subpool, const char *program, char *path, size_t length) noexcept;

/*
 * Whether the program at the path is installed. The workload-manager server and
 * the channel initiator are not part of every installation yet: a queue manager
 * starts and runs without the one that is missing, as it does without channels.
 */
bool zxcProgramInstalled(const char *path) noexcept;

#endif
