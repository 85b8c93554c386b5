/*
 * The listener programs running on this machine, as /proc tells them: every
 * process whose program (its first command-line word) contains "runkjlsr",
 * with the queue manager its command line names after "-m" (blank when none).
 *
 * No state, no locks.
 */
#ifndef REMOTE_UNIX_LINUX_LISTENER_PROCESSES_H
#define REMOTE_UNIX_LINUX_LISTENER_PROCESSES_H

#include <stdint.h>

#include "xcs_types.h"

KJM_BEGIN_C

/* Called for each listener found; a non-zero answer ends the scan. */
typedef int32_t (*rrlListenerVisitor)(int32_t pid, const char qmName[48], void *context);
/* 0 after the scan, the visitor's answer, or the errno when /proc cannot be opened. */
KJM_EXPORT int32_t rrlFindListeners(rrlListenerVisitor visit, void *context, int32_t verbose) KJM_NOEXCEPT;

KJM_END_C

#endif
