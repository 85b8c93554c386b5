/*
 * Stand-ins for the cluster cache and the channels (neighbour_standins.h):
 * a cache that knows no cluster object. Each routine answers as the real one
 * does for a name the cache has never heard of.
 */
#include "lqm/kernel/neighbour_standins.h"

#include <cstring>

#include "trace.h"

namespace {
// What a cache handle points at: nothing the kernel reads.
char emptyCache[8];
}  // namespace

extern "C" void kqiBuildChannelWorkArea(const DapContext *context, ChannelWorkArea *area) noexcept {
  std::memset(area, 0, sizeof *area);
  std::memcpy(area->StrucId, kqiCHANNEL_WORK_AREA_EYE, 4);
  std::memset(area->QMgrName, ' ', sizeof area->QMgrName);
  std::memset(area->Configuration.Reserved, 0xFF, sizeof area->Configuration.Reserved);
  area->Configuration.Loaded = 0;
  area->Configuration.Retry = 1;
  area->Configuration.ActiveGiven = 0;
  area->Configuration.Convert = 1;
  area->ConnectionHandle = -1;
  area->Subpool = context->Subpool;
  area->StatusTable = NULL_HSHMEMS;
}

extern "C" ReturnCode rfxConnectCache(ChannelWorkArea *, void **cache, int32_t) noexcept {
  xtrFNC_ENTRY(KJFN_rfxConnectCache);
  *cache = emptyCache;
  xtrFNC_EXIT(KJFN_rfxConnectCache, 0);
  return 0;
}

extern "C" ReturnCode rfxDisconnectCache(ChannelWorkArea *, void *) noexcept {
  xtrFNC_ENTRY(KJFN_rfxDisconnectCache);
  xtrFNC_EXIT(KJFN_rfxDisconnectCache, 0);
  return 0;
}

extern "C" ReturnCode rfxQueryCLQ(ChannelWorkArea *, void *, uint32_t, uint32_t, const char *, uint32_t,
                                  int32_t *count, rfxClusterQueue **records, void **registration) noexcept {
  xtrFNC_ENTRY(KJFN_rfxQueryCLQ);
  *count = 0;
  if (records != nullptr) *records = nullptr;
  if (registration != nullptr) *registration = nullptr;
  xtrFNC_EXIT(KJFN_rfxQueryCLQ, 0);
  return 0;
}

extern "C" ReturnCode rfxQueryCLQMGR(ChannelWorkArea *, void *, int32_t, int32_t, int32_t, const char *,
                                     int32_t *count, void *, int32_t, void **registration) noexcept {
  xtrFNC_ENTRY(KJFN_rfxQueryCLQMGR);
  *count = 0;
  if (registration != nullptr) *registration = nullptr;
  xtrFNC_EXIT(KJFN_rfxQueryCLQMGR, 0);
  return 0;
}

extern "C" ReturnCode rfxChooseQ(ChannelWorkArea *, void *, const char *, void *, void *, void **qmgrRecord,
                                 void **queueRecord, int32_t, void **registrations) noexcept {
  xtrFNC_ENTRY(KJFN_rfxChooseQ);
  *qmgrRecord = *queueRecord = nullptr;
  if (registrations != nullptr) registrations[0] = registrations[1] = nullptr;
  xtrFNC_EXIT(KJFN_rfxChooseQ, lrcE_UNKNOWN_OBJECT_NAME);
  return lrcE_UNKNOWN_OBJECT_NAME;
}

extern "C" ReturnCode rfxChooseQMGR(ChannelWorkArea *, void *, int32_t, const char *, void *, void *,
                                    void **qmgrRecord, int32_t *alias, int32_t, int32_t, void **registration) noexcept {
  xtrFNC_ENTRY(KJFN_rfxChooseQMGR);
  *qmgrRecord = nullptr;
  if (alias != nullptr) *alias = 0;
  if (registration != nullptr) *registration = nullptr;
  xtrFNC_EXIT(KJFN_rfxChooseQMGR, lrcE_UNKNOWN_OBJECT_NAME);
  return lrcE_UNKNOWN_OBJECT_NAME;
}

extern "C" ReturnCode rfxRegister(ChannelWorkArea *, void *, int32_t, void **, void **registration) noexcept {
  xtrFNC_ENTRY(KJFN_rfxRegister);
  *registration = nullptr;
  xtrFNC_EXIT(KJFN_rfxRegister, 0);
  return 0;
}

extern "C" ReturnCode rfxDeregister(ChannelWorkArea *, void *, int32_t, void *) noexcept {
  xtrFNC_ENTRY(KJFN_rfxDeRegister);
  xtrFNC_EXIT(KJFN_rfxDeRegister, 0);
  return 0;
}
