/*
 * Queue statistics: kpiSPIPerf1 returns a local queue's counts since the last
 * reset (messages put, messages removed, highest depth, seconds) and resets
 * them, for the command that resets queue statistics.
 *
 * Locks: the queue's object lock, held from the read to the end of the reset,
 * so that no put or get of another connection changes the counts in between.
 * The reset stores the first word of the reset time first (-1: never reset)
 * and the time's high word last, so a request that dies midway leaves a
 * record that reads as never reset; the next request then starts the
 * interval again. Nothing of it is written to disk.
 */
#include <cstring>

#include "dates.h"
#include "lqm/admin/attribute_services.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "trace.h"

namespace {

constexpr int32_t kResetQueueStatistics = 17;
constexpr int32_t kNeverReset = -1;

// Seconds between two millisecond clock readings (high word first), in 32-bit unsigned arithmetic.
uint32_t seconds_between(uint32_t thenHigh, uint32_t thenLow, uint32_t nowHigh, uint32_t nowLow) {
  if (nowHigh < thenHigh || (nowHigh == thenHigh && nowLow < thenLow)) return 0;  // the reset lies ahead
  const uint32_t low = nowLow - thenLow;
  const uint32_t high = nowHigh - thenHigh - (nowLow < thenLow ? 1u : 0u);
  return (high % 1000u) * 4294967u + low / 1000u;
}

}  // namespace

extern "C" ReturnCode kpiSPIPerf1(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                  PerfRecord *perf, int32_t *pCompCode, int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiSPIPerf1;
  xtrFNC_ENTRY(fid);
  KernelConnection *connection = nullptr;
  ReturnCode rc = kqiConnectionFromHandle(hconn, &connection);
  if (rc == 0) {
    kqaConnectionFields fields{};
    kqiConnectionFields(connection, &fields);
    const uint32_t bits = kqaAUTH_DISPLAY | kqaAUTH_CHANGE |
                          (kqaNoUser(&selector->AlternateUser) ? 0u : kqaAUTH_ALTERNATE_USER);
    rc = kqiAuthorityChecks(context, fields.User, 0, selector->ObjectName, selector->ObjectType,
                            &selector->AlternateUser, bits, 0);
  }
  HSHMEMB block = NULL_HSHMEMB;
  if (rc == 0)
    rc = kqaEnquireObject(context, selector->ObjectName, apiOT_QUEUE, nullptr, &block, kqaLOCK_OBJECT, fid, 1);
  if (rc == 0) {
    QHandle *qh = kqaQHandleAt(block);
    if (qh == nullptr) {
      rc = kqiUnexpected(fid, 2, xecS_E_INVALID_HSMS);
    } else if (qh->Attributes.Queue.QueueType != kqaQT_LOCAL) {
      rc = lrcE_S_Q_WRONG_TYPE;
    } else {
      LocalQAttrs &q = qh->Attributes.Local;
      if (q.CurrentDepth == -1) {
        // A queue the store has not loaded yet has no depth to report: load it once for the count.
        rc = kqiExpect(fid, 3, apiLoadQueue(context, block), {lrcE_Q_SPACE_NOT_AVAILABLE, krcE_OBJECT_DAMAGED});
        if (rc == 0) rc = kqiExpect(fid, 4, apiUnloadQueue(context, block), {krcE_OBJECT_DAMAGED});
        kqaLiveQueueFields live{};
        kqiLiveQueueFields(qh, &live);
        if (live.LoadedByKernel != nullptr) *live.LoadedByKernel = 0;
      }
      uint32_t now[2] = {0, 0};
      if (rc == 0) rc = kqiExpect(fid, 5, xcsQueryTime(now));
      if (rc == 0) {
        if (q.StatsResetTime[0] == kNeverReset) {
          perf->Values[0] = 0;
          perf->Values[1] = 0;
          perf->Values[2] = q.CurrentDepth;
          perf->Values[3] = 0;
        } else {
          perf->Values[0] = static_cast<int32_t>(q.EnqueueCount);
          perf->Values[1] = static_cast<int32_t>(q.DequeueCount);
          perf->Values[2] = q.HighDepth;
          perf->Values[3] = static_cast<int32_t>(seconds_between(static_cast<uint32_t>(q.StatsResetTime[0]),
                                                                 static_cast<uint32_t>(q.StatsResetTime[1]), now[0],
                                                                 now[1]));
        }
        q.StatsResetTime[0] = kNeverReset;
        q.EnqueueCount = 0;
        q.DequeueCount = 0;
        q.HighDepth = q.CurrentDepth;
        q.StatsResetTime[1] = static_cast<int32_t>(now[1]);
        q.StatsResetTime[0] = static_cast<int32_t>(now[0]);
      }
    }
    rc = kqiCombineCodes(rc, apiUnlockQHandle(context, block, kqaLOCK_OBJECT));
  }
  if (rc == lrcE_NOT_AUTHORIZED && connection != nullptr) {
    const ReturnCode event = kqaAuthorityEvent(context, connection, selector, kResetQueueStatistics);
    if (xcsIsStopCode(event)) rc = event;
  }
  kqaVerbOutcome(fid, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}
