/*
 * The end of a program asked for by SIGTERM or SIGINT: the handler only marks
 * the process as ended, and the program's own loop looks at the mark and ends
 * in order.
 */
#ifndef TERMINATION_SIGNALS_H
#define TERMINATION_SIGNALS_H

#include "xcs_types.h"

KJM_BEGIN_C

/* 1 once a termination signal has arrived. Read with zutEnded (or an atomic load). */
KJM_EXPORT extern volatile uint32_t ended;

/* Sets ended to 1, nothing else. */
KJM_EXPORT void zutSigHandler(int signal) KJM_NOEXCEPT;
/* Has zutSigHandler called for SIGTERM and SIGINT. 0, a stop code, or 0x20800893. */
KJM_EXPORT ReturnCode zutSetUpTermination(void) KJM_NOEXCEPT;
/* The value of ended. Not traced: programs poll it in their loops. */
KJM_EXPORT uint32_t zutEnded(void) KJM_NOEXCEPT;

KJM_END_C

#endif
