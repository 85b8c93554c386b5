/*
 * The dispatch of the repository's request codes to their handlers. A code whose handler is not
 * built yet answers 0, so its request is consumed and committed; a handler that lands adds its
 * case line here.
 */
#include "cluster_queue_changes.h"
#include "message_reallocation.h"
#include "queries_namelists.h"
#include "refresh.h"
#include "queue_manager_changes.h"
#include "repository_requests.h"
#include "suspend_resume.h"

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
    case 1009:
    case 1010:
      return rrmSuspendResume(wa, ctx, code, request, length);
    case 1011:
    case 1012:
      return rrmBecomeEnd(wa, ctx, code, request, length);
    case 1016:
      return rrmForceRemove(wa, ctx, code, request, length);
    case 1015:
      return rrmRefreshCluster(wa, ctx, code, request, length);
    case 1017:
      return rrmDBAvailable(wa, ctx, code, request, length);
    case 1019:
      return rrmChangeNamelist(wa, ctx, code, request, length);
    case 1021:
      return rrmQueryAllDB(wa, ctx, code, request, length);
    case 1025:
      return rrmSetRefreshBit(wa, ctx, code, request, length);
    case 1027:
      return rrmChannelDeleteRequest(wa, ctx, request, length);
    default:
      return 0;
  }
}
