/*
 * The repository's work that is not built yet, in one place: the handlers of
 * the request codes, the maintenance, the reconcile of the cache with the
 * channel status and the rebuild of the cache at a restart. Each answers 0, so a request is consumed and committed. A handler
 * that lands replaces its line here.
 */
#include "repository_requests.h"

extern "C" ReturnCode rrmDispatchPending(ChannelWorkArea *, RepositoryContext *, int32_t, const void *,
                                         int32_t) noexcept {
  return 0;
}
extern "C" ReturnCode rrmMaintenance(ChannelWorkArea *, RepositoryContext *) noexcept { return 0; }
extern "C" ReturnCode rfxReconcile(ChannelWorkArea *, RepositoryContext *, int32_t) noexcept { return 0; }
extern "C" ReturnCode rrmRecreateCache(ChannelWorkArea *, RepositoryContext *) noexcept { return 0; }
