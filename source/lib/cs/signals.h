/* Signal handling of a process: synchronous traps and the asynchronous signal monitor. */
#ifndef SIGNALS_H
#define SIGNALS_H

#include "xcs_types.h"

KJM_BEGIN_C
/* startMonitor 1 in processes that own signal handling, 0 in application processes. */
KJM_EXPORT ReturnCode xehInitialize(uint32_t startMonitor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xehTerminate(void) KJM_NOEXCEPT;
/* Install and remove the exception handler for the calling thread (and, on the
   first and last call, for the process). */
KJM_EXPORT ReturnCode xehTrapSignalsF(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xehUnTrapSignalsF(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xehTrapSignalsUninitialisedF(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xehUnTrapSignalsUninitialisedF(void) KJM_NOEXCEPT;
KJM_END_C

#endif
