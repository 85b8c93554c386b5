/* System V semaphore sets. */
#ifndef SEMAPHORE_SETS_H
#define SEMAPHORE_SETS_H

#include <signal.h>

#include "xcs_types.h"

KJM_BEGIN_C
/* The signal that interrupts semaphore waits (14 unless KJS_SIGNAL_OVERRIDE says otherwise). */
KJM_EXPORT extern int SemopSig2Use;
KJM_EXPORT void xllSignal(int signal, siginfo_t *info, void *context) KJM_NOEXCEPT;
KJM_END_C

#endif
