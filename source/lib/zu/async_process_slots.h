/*
 * The child-process slots of the session anchor (session_anchor.h), through
 * which the kernel starts, finds and waits for its child processes; slot 0 is
 * the checkpoint process "akjzllp0".
 *
 * A slot records its process's start time beside its id, so that a process
 * that was later given the same id is never taken for the recorded one.
 */
#ifndef ASYNC_PROCESS_SLOTS_H
#define ASYNC_PROCESS_SLOTS_H

#include <sys/types.h>

#include "session_anchor.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define zllCHECKPOINT_PROGRAM "akjzllp0"

/*
 * Starts the checkpoint program for labpSessionAnchor's queue manager as
 * "akjzllp0 -m<name> ?" from the installation's program directory, attached
 * (this process reaps it), and records it in slot 0. With KJSCHKPTDEBUG set it
 * prints the command line instead, starts nothing and leaves the slot. Only
 * slot 0 may be started. 0, the start's failure, or 0x20800893.
 */
KJM_EXPORT ReturnCode zllStartAsyncProcess(const DapContext *context, uint32_t slot, pid_t *pid) KJM_NOEXCEPT;
/* Records the process in the slot (0 to 2) and marks it active. 0 or 0x20800893. */
KJM_EXPORT ReturnCode zllRegisterAsyncProcess(uint32_t slot, pid_t pid) KJM_NOEXCEPT;
/* The slot's process id and active flag. 0 or 0x20800893. */
KJM_EXPORT ReturnCode zllLookupAsyncProcess(uint32_t slot, pid_t *pid, uint32_t *active) KJM_NOEXCEPT;
/*
 * Waits until the slot's process has ended (reaping it when it is this
 * process's child) and marks the slot inactive: every 10 milliseconds for the
 * seconds given, then one first-failure report and every 5 seconds without
 * limit. Returns 0.
 */
KJM_EXPORT ReturnCode zllWaitForAsyncProcess(uint32_t slot, uint32_t seconds) KJM_NOEXCEPT;

/* Internal (Linux layer): reaps the child without waiting; 1 when it had ended. */
int zlliReapChild(pid_t pid) KJM_NOEXCEPT;
void zlliSleepMilliseconds(uint32_t milliseconds) KJM_NOEXCEPT;
/* Waits until the child has ended: its exit status, 128 + the signal that ended it, or -1 when it cannot be waited for. */
int zlliWaitChild(pid_t pid) KJM_NOEXCEPT;

KJM_END_C

#endif
