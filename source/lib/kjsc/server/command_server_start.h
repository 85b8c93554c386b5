/*
 * The start functions of the command server, for callers outside libkjmu
 * (strkjcsv, the start command). Each returns 0 or an ocmRC_* result code:
 * 0x20008146 the queue manager is not available, 0x20008103 storage,
 * 0x20008195 a server runs, 0x20008193 one is ending, 0x20008192 another
 * start is in progress, 0x20008510 the command queue is in use, 0x20008101
 * anything else (the detail then holds the failing call's code); the variant
 * also 0x20008135 (the caller may not use the queue manager), 0x20008514 (no
 * start-up report within 60 seconds; detail 60), 0x10008108 and 0x20008156
 * (the queue manager is stopping or quiescing).
 *
 * The name is at most 48 characters; it is cut at its first blank.
 */
#ifndef KJSC_SERVER_COMMAND_SERVER_START_H
#define KJSC_SERVER_COMMAND_SERVER_START_H

#include "xcs_types.h"

KJM_BEGIN_C

/* *detail: the detail code, 0 when there is none. */
KJM_EXPORT ReturnCode pcmStartCommandServer(const char *name, int32_t *detail) KJM_NOEXCEPT;
/* Checks the caller's user first; inserts (or null) gets "XMSA" with the detail as first number. */
KJM_EXPORT ReturnCode pcmSPIStrCmdSvr(const char *name, MessageInserts *inserts) KJM_NOEXCEPT;

KJM_END_C

#endif
