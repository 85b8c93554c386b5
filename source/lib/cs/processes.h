/* Programs and processes: starting, testing and killing processes, and what a
   process can ask about itself and its subpool. */
#ifndef PROCESSES_H
#define PROCESSES_H

#include <sys/types.h>

#include "xcs_types.h"

KJM_BEGIN_C

/* start attributes of xcsExecProgram */
#define xcsEXEC_NORMAL 1
#define xcsEXEC_LOWER_PRIORITY 2 /* niceness raised by 1 */
#define xcsEXEC_NORMAL_ALT 3

/* start kinds of xcsExecProgram */
#define xcsEXEC_DETACHED 1
#define xcsEXEC_ATTACHED 2

/* At most this many strings in the argument list of xcsExecProgram. */
#define xcsEXEC_MAX_ARGUMENTS 127

/* QueryValueId: the selectors of xcsQueryValueForSubpool. */
#define xcsQV_USER_NAME 1
#define xcsQV_PROCESS_ID 2
#define xcsQV_BIN_DIRECTORY 3
#define xcsQV_NOTHING 4
#define xcsQV_REAL_UID 5
#define xcsQV_DATA_DIRECTORY 6
#define xcsQV_DATA_ROOT 10
#define xcsQV_PROCESS_ID_TEXT 11
#define xcsQV_PROGRAM_NAME 12
#define xcsQV_LIB_DIRECTORY 13
#define xcsQV_INSTALL_ROOT 14
#define xcsQV_ZEROS 15
#define xcsQV_CREATOR_PID 16

/*
 * Starts a program. arguments is one block of NUL-ended strings (argument 0
 * included) ended by an empty string, or null; environment null passes the
 * caller's own. A detached program leads a session of its own and is reaped
 * by the common services; an attached one must be waited for by the caller.
 */
KJM_EXPORT ReturnCode xcsExecProgram(const char *program, uint16_t attribute, const char *arguments,
                                     char *const *environment, uint16_t kind, uint32_t unused,
                                     pid_t *pid) KJM_NOEXCEPT;
/* SIGKILL to the process; xecP_E_INVALID_PID for 0, 1, a negative id or the caller. */
KJM_EXPORT ReturnCode xcsKillProgram(pid_t *pid) KJM_NOEXCEPT;
/* 0 when the process exists, xecP_E_INVALID_PID when it does not or pid is not above 0. */
KJM_EXPORT ReturnCode xcsCheckProcess(pid_t pid) KJM_NOEXCEPT;
/* True unless the system reports that no such process exists; no report, no trace. */
KJM_EXPORT int xcsIsProcessAlive(pid_t pid) KJM_NOEXCEPT;
#ifdef __cplusplus
/* Whether the id names a thread of the kernel's own (which no program's lock can name). */
bool xcsIsKernelThread(pid_t pid) noexcept __attribute__((visibility("hidden")));
/* Whether the thread with this kernel id still runs, by its own state: a thread that has
   ended (a zombie first thread too) holds nothing, whatever its process's other threads do. */
bool xcsIsThreadRunning(pid_t tid) noexcept __attribute__((visibility("hidden")));
#endif

/*
 * A process id read from shared memory or a file may have been reused by an
 * unrelated process since it was written. Whoever records a pid for others to
 * test or kill later records its start time beside it (xcsQueryProcessStartTime,
 * clock ticks since boot, never 0 for a live process); the readers then use
 * xcsCheckProcessIdentity and xcsKillProcessChecked, which act only while that
 * very process lives.
 */
KJM_EXPORT ReturnCode xcsQueryProcessStartTime(pid_t pid, uint64_t *startTime) KJM_NOEXCEPT;
/* 0 while the process with that id and start time lives; xecP_E_INVALID_PID once it has ended. */
KJM_EXPORT ReturnCode xcsCheckProcessIdentity(pid_t pid, uint64_t startTime) KJM_NOEXCEPT;
/* Sends the signal only when the process is still the one recorded; xecP_E_INVALID_PID otherwise. */
KJM_EXPORT ReturnCode xcsKillProcessChecked(pid_t pid, uint64_t startTime, int signal) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode xcsQueryValueForSubpool(SubpoolHandle subpool, uint16_t id, void *buffer,
                                              uint16_t *length) KJM_NOEXCEPT;
/* The calling process's short program name: 0, or -1 when it cannot be found. */
KJM_EXPORT int xihQueryProgramName(char *buffer, uint32_t length, uint16_t unused) KJM_NOEXCEPT;
/* The SIGCHLD handler of detached children: reaps only the programs xcsExecProgram started detached. */
KJM_EXPORT void xprChildTermHandler(int signal) KJM_NOEXCEPT;
/* Marks the process condemned and wakes its threads out of process-shared event waits. */
KJM_EXPORT void xppCondemnProcess(void) KJM_NOEXCEPT;

KJM_END_C

#endif
