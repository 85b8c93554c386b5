/* Programs and processes: starting, testing and killing processes, and what a
   process can ask about itself and its subpool. */
#ifndef PROCESSES_H
#define PROCESSES_H

#include <sys/types.h>

#include "xcs_types.h"

KJM_BEGIN_C

/* start kinds of xcsExecProgram */
#define xcsEXEC_DETACHED 1
#define xcsEXEC_ATTACHED 2

KJM_EXPORT ReturnCode xcsExecProgram(const char *program, uint16_t attribute, const char *arguments,
                                     char *const *environment, uint16_t kind, uint32_t unused,
                                     pid_t *pid) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsKillProgram(pid_t *pid) KJM_NOEXCEPT;
/* 0 when the process exists, xecP_E_INVALID_PID when it does not or pid is 0. */
KJM_EXPORT ReturnCode xcsCheckProcess(pid_t pid) KJM_NOEXCEPT;
/* True unless the system reports that no such process exists; no report, no trace. */
KJM_EXPORT int xcsIsProcessAlive(pid_t pid) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsQueryValueForSubpool(SubpoolHandle subpool, uint16_t id, void *buffer,
                                              uint16_t *length) KJM_NOEXCEPT;
KJM_EXPORT int xihQueryProgramName(char *buffer, uint32_t length, uint16_t unused) KJM_NOEXCEPT;
KJM_EXPORT void xppCondemnProcess(void) KJM_NOEXCEPT;

KJM_END_C

#endif
