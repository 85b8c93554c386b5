/*
 * The exit codes of the control commands: internal return and reason codes
 * turned into the small numbers a command exits with, those numbers turned
 * back into the messages the commands show, and the showing itself.
 */
#ifndef EXIT_CODES_H
#define EXIT_CODES_H

#include "xcs_types.h"

KJM_BEGIN_C

/* The exit code 71: the code had no exit code of its own. */
#define zutEXIT_UNEXPECTED 71u

/* *code becomes the exit code of the return or reason code it holds. */
KJM_EXPORT void zutMapRCTo8bit(uint32_t *code) KJM_NOEXCEPT;
/* *code, an exit code, becomes the number of the message that tells of it. */
KJM_EXPORT void zutMapRCFrom8bit(uint32_t *code) KJM_NOEXCEPT;
/*
 * Shows on standard error the message for a command's exit code: for 71 with
 * a reported code that is a message of its own, that message; otherwise the
 * exit code's message with the reported code as first number insert. Nothing
 * for exit code 0.
 */
KJM_EXPORT void zutDisplayCSPError(SubpoolHandle subpool, uint32_t exitCode, ReturnCode reported,
                                   MessageInserts inserts) KJM_NOEXCEPT;

KJM_END_C

#endif
