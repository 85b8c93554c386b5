/* Thin traced wrappers over reentrant library calls, and the process-wide locks. */
#ifndef PLATFORM_WRAPPERS_H
#define PLATFORM_WRAPPERS_H

#include <pwd.h>
#include <sys/types.h>

#include "xcs_types.h"

KJM_BEGIN_C
/* getpwuid_r; -1 when it succeeds without an entry. */
KJM_EXPORT int xcsGetpwuid(uid_t uid, struct passwd *pwd, char *buffer, size_t size,
                           struct passwd **result) KJM_NOEXCEPT;
/* The global lock guards the process's list of connected subpools. */
KJM_EXPORT int sun_lock_global_np(void) KJM_NOEXCEPT;
KJM_EXPORT int sun_unlock_global_np(void) KJM_NOEXCEPT;
/* The module-load lock guards loading and unloading modules. */
KJM_EXPORT int sun_lock_load_global_np(void) KJM_NOEXCEPT;
KJM_EXPORT int sun_unlock_load_global_np(void) KJM_NOEXCEPT;
/*
 * 0 when the effective user may use the file as asked (rights: 4 read, 2 write,
 * 1 execute; 0 only tests that it exists), -1 when not or when it cannot be
 * examined. Not traced.
 */
KJM_EXPORT int xufCheckEffectiveRights(const char *path, uint32_t rights) KJM_NOEXCEPT;
KJM_END_C

#endif
