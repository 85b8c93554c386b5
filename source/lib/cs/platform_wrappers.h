/* Thin traced wrappers over reentrant library calls, the process-wide locks and a
   few small services (pointer probe, access rights, sleep). */
#ifndef PLATFORM_WRAPPERS_H
#define PLATFORM_WRAPPERS_H

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "xcs_types.h"

KJM_BEGIN_C

/* The entry buffer when an entry was read; null at the end, on failure or for a null directory. */
KJM_EXPORT struct dirent *xcsReaddir(DIR *dirp, struct dirent *entry,
                                     struct dirent **result) KJM_NOEXCEPT;
/* The group-file and password-file arguments are only traced. */
KJM_EXPORT int xcsSetgrent(FILE *grfp) KJM_NOEXCEPT;
KJM_EXPORT struct group *xcsGetgrent(struct group *result, char *buffer, int buflen,
                                     FILE *grfp) KJM_NOEXCEPT;
KJM_EXPORT int xcsEndgrent(FILE *grfp) KJM_NOEXCEPT;
/* The ..._r call's result; -1 when it succeeds without an entry. */
KJM_EXPORT int xcsGetgrgid(gid_t gid, struct group *grp, char *buffer, size_t size,
                           struct group **result) KJM_NOEXCEPT;
KJM_EXPORT int xcsGetgrnam(const char *name, struct group *grp, char *buffer, size_t size,
                           struct group **result) KJM_NOEXCEPT;
KJM_EXPORT int xcsSetpwent(FILE *pwfp) KJM_NOEXCEPT;
KJM_EXPORT int xcsEndpwent(FILE *pwfp) KJM_NOEXCEPT;
KJM_EXPORT int xcsGetpwuid(uid_t uid, struct passwd *pwd, char *buffer, size_t size,
                           struct passwd **result) KJM_NOEXCEPT;
KJM_EXPORT int xcsGetpwnam(const char *name, struct passwd *pwd, char *buffer, size_t size,
                           struct passwd **result) KJM_NOEXCEPT;
/* 0; the buffer receives the error text (not terminated when it fills the buffer). */
KJM_EXPORT int xcsStrerror(int errnum, char *buffer, size_t buflen) KJM_NOEXCEPT;
KJM_EXPORT char *xcsCtime(const time_t *clock, char *buffer) KJM_NOEXCEPT;
KJM_EXPORT struct tm *xcsGmtime(const time_t *clock, struct tm *result) KJM_NOEXCEPT;
KJM_EXPORT struct tm *xcsLocaltime(const time_t *clock, struct tm *result) KJM_NOEXCEPT;
/* 0 with the resulting locale name copied and terminated; -1 when there is none or it does not fit. */
KJM_EXPORT int xcsSetlocale(int category, const char *locale, char *buffer,
                            size_t buflen) KJM_NOEXCEPT;
KJM_EXPORT int xcsOpenlog(const char *ident, int logopt, int facility, void *syslogdata) KJM_NOEXCEPT;
KJM_EXPORT int xcsSyslog(int priority, void *syslogdata, const char *format, ...) KJM_NOEXCEPT
    __attribute__((format(printf, 3, 4)));

/* Access flags of xcsCheckPointer that ask for write access too. */
#define xcsCHECK_WRITE 2
#define xcsCHECK_WRITE_ALT 4
/* 0 when the range can be read (and written, when asked); xecS_I_ACCESS_DENIED otherwise. */
KJM_EXPORT ReturnCode xcsCheckPointer(const void *address, size_t length, uint16_t flags) KJM_NOEXCEPT;

/*
 * One fault probe around many ranges: fn runs once with arg, touching each range
 * it wants known with xcsTouchRange, which answers 1 once the range was touched
 * (0 for a range that is no range: empty, too long or wrapping). 0 when fn ran
 * to its end; xecS_I_ACCESS_DENIED when a touch faulted and cut it short, or
 * when no probe can be made on this thread (fn then does not run). What fn
 * learned before a fault stays true. fn must not call xcsCheckPointer, nor
 * leave anything behind a fault would skip (no destructors, no locks).
 */
typedef void (*xcsProbeFn)(void *arg);
KJM_EXPORT ReturnCode xcsProbeRanges(xcsProbeFn fn, void *arg) KJM_NOEXCEPT;
KJM_EXPORT int xcsTouchRange(const void *address, size_t length, uint16_t flags) KJM_NOEXCEPT;

/* The bytes the heap gave the block that malloc, realloc or calloc returned at
   address: at least what was asked for. */
KJM_EXPORT size_t xcsHeapBlockRoom(void *address) KJM_NOEXCEPT;

/* Rights of xufCheckEffectiveRights. */
#define xufRIGHT_READ 4
#define xufRIGHT_WRITE 2
#define xufRIGHT_EXECUTE 1
/* 0 when the effective user may use the file as asked (0: it exists); -1 otherwise. */
KJM_EXPORT int xufCheckEffectiveRights(const char *path, uint32_t rights) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode xcsSleep(uint32_t seconds) KJM_NOEXCEPT;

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
