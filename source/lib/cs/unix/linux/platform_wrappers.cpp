/*
 * Traced wrappers over reentrant library calls, and the two process-wide locks:
 * the global lock over the connected-subpool list and the module-load lock.
 * Both locks are private to the process; nothing survives it.
 */
#include <pthread.h>
#include <pwd.h>

#include <cerrno>

#include "platform_wrappers.h"
#include "trace.h"

namespace {
pthread_mutex_t globalLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t loadLock = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

extern "C" int xcsGetpwuid(uid_t uid, struct passwd *pwd, char *buffer, size_t size,
                           struct passwd **result) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGetpwuid);
  xtrPARMS(KJFN_xcsGetpwuid, 0, "uid(%d) pwd(%p) buffer(%p) bufsize(%d) result(%p)",
           static_cast<int>(uid), static_cast<void *>(pwd), static_cast<void *>(buffer),
           static_cast<int>(size), static_cast<void *>(result));
  errno = 0;
  int rc = getpwuid_r(uid, pwd, buffer, size, result);
  if (rc == 0 && *result == nullptr) rc = -1;
  xtrCEI_EXIT(KJFN_xcsGetpwuid, static_cast<uint32_t>(rc));
  return rc;
}

extern "C" int sun_lock_global_np(void) noexcept { return pthread_mutex_lock(&globalLock); }
extern "C" int sun_unlock_global_np(void) noexcept { return pthread_mutex_unlock(&globalLock); }
extern "C" int sun_lock_load_global_np(void) noexcept { return pthread_mutex_lock(&loadLock); }
extern "C" int sun_unlock_load_global_np(void) noexcept { return pthread_mutex_unlock(&loadLock); }
