/*
 * Who owns a status entry, as this machine tells it: the 32-bit number of the
 * calling thread (the kernel's thread id, which the process maps to its
 * threads), and the calling process's id with its start time from
 * /proc/<pid>/stat, so that a later reader that finds the pid reused by
 * another program does not take that program for the owner.
 *
 * No state, no locks.
 */
#ifndef REMOTE_UNIX_LINUX_OWNER_IDENTITY_H
#define REMOTE_UNIX_LINUX_OWNER_IDENTITY_H

#include <stdint.h>

#include "xcs_types.h"

KJM_BEGIN_C

KJM_EXPORT int32_t rrlThreadNumber(void) KJM_NOEXCEPT;
KJM_EXPORT int32_t rrlProcessId(void) KJM_NOEXCEPT;
/* The calling process's start time; 0 when it cannot be read. */
KJM_EXPORT uint64_t rrlProcessStartTime(void) KJM_NOEXCEPT;
/* 1 while the process of that id and start time lives (a start time of 0: the id alone decides). */
KJM_EXPORT int rrlOwnerAlive(int32_t pid, uint64_t startTime) KJM_NOEXCEPT;

KJM_END_C

#endif
