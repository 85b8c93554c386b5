/*
 * The repository's work that is not built yet, in one place: the handlers of
 * the request codes, the maintenance, the reconcile of the cache with the
 * channel status and the rebuild of the cache at a restart. Each answers 0, so a request is consumed and committed. A handler
 * that lands replaces its line here.
 */
#include "cluster_queue_changes.h"
#include "message_reallocation.h"
#include "queue_manager_changes.h"
#include "repository_requests.h"

extern "C" ReturnCode rrmDispatchPending(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code,
                                         const void *request, int32_t length) noexcept {
  switch (code) {
    case 1000:
    case 1004:
      return rrmChangeClq(wa, ctx, code, request, length);
    case 1002:
    case 1003:
      return rrmQueryObject(wa, ctx, code, request, length);
    case 1023:
      return rrmEmptyQuery(wa, ctx, code, request, length);
    case 1001:
    case 1005:
    case 1026:
      return rrmChangeClqMgr(wa, ctx, code, request, length);
    case 1006:
      return rrmChannelEnded(wa, ctx, request, length);
    default:
      return 0;
  }
}
extern "C" ReturnCode rrmMaintenance(ChannelWorkArea *, RepositoryContext *) noexcept { return 0; }
extern "C" ReturnCode rfxReconcile(ChannelWorkArea *, RepositoryContext *, int32_t) noexcept { return 0; }
extern "C" ReturnCode rrmRecreateCache(ChannelWorkArea *, RepositoryContext *) noexcept { return 0; }
