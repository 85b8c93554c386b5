/*
 * STAND-IN for the cluster cache of the channels' library (libkjmr), which
 * is not built yet: the connect answers that the repository cannot be
 * reached (0x20009422), so every cluster search of a command ends with the
 * error reply 33844 (repository unavailable) and nothing else changes. No
 * first-failure report is written: any requester can ask for a cluster
 * search. The whole file goes when the cluster cache arrives; a program
 * that links libkjmr before that takes libkjmr's calls, by name.
 */
#include "cluster_cache_services.h"
#include "trace.h"

extern "C" ReturnCode rfxConnectCache(ChannelWorkArea *, void **cache, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_rfxConnectCache);
  *cache = nullptr;
  const ReturnCode rc = rrcE_REPOSITORY_ERROR;
  xtrFNC_EXIT(KJFN_rfxConnectCache, rc);
  return rc;
}

extern "C" ReturnCode rfxDisconnectCache(ChannelWorkArea *, void *) noexcept {
  xtrFNC_ENTRY(KJFN_rfxDisconnectCache);
  xtrFNC_EXIT(KJFN_rfxDisconnectCache, 0);
  return 0;
}

extern "C" ReturnCode rfxEnumCLQ(ChannelWorkArea *, void *, int32_t, rfxCLQCallback, void *, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_rfxEnumCLQ);
  const ReturnCode rc = rrcE_REPOSITORY_ERROR;
  xtrFNC_EXIT(KJFN_rfxEnumCLQ, rc);
  return rc;
}

extern "C" ReturnCode rfxEnumCLQMGR(ChannelWorkArea *, void *, int32_t, rfxCLQMGRCallback, void *, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_rfxEnumCLQMGR);
  const ReturnCode rc = rrcE_REPOSITORY_ERROR;
  xtrFNC_EXIT(KJFN_rfxEnumCLQMGR, rc);
  return rc;
}
