/*
 * The checkpoint process (checkpoints.h): the loop alsCheckPointLoop that
 * the program akjzllp0 runs, its start and its stop.
 *
 * The loop sleeps on the checkpoint event until a writer crosses a
 * threshold (almLogIt) or the interval ends, takes a checkpoint through the
 * catalogue, and frees the head of a full log by rolling back the unit of
 * work that holds it. Its life is marked by the checkpoint-process mutex,
 * held for the whole loop: a second loop cannot start, and the stopper both
 * tests for it and waits on it for its end.
 *
 * Locks: the LogManagerGlobal mutex only to change flags and counters and
 * to reset the event, never across a checkpoint, a head reduction or a
 * logger call. A writer's post and the loop's reset are both made under it,
 * with the reset together with clearing *checkpoint requested*, so a request
 * made after the reset posts the event again.
 */
#include <cstring>

#include "async_process_slots.h"
#include "event_semaphores.h"
#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/log/checkpoints.h"
#include "lqm/log/log_manager.h"
#include "lqm/log/log_neighbours.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "trace.h"

namespace {

constexpr uint32_t kTuneWaitLength = 24; /* TuningParameters word CheckPointWaitLen */
constexpr uint32_t kStopWaitSeconds = 5;

bool is_stop(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

// Taken even from a dead holder: the block's flags and counters are hints.
bool lock(LogManagerGlobal *g) {
  const ReturnCode rc = xcsRequestMutexSem(g->Mutex, -1);
  return rc == 0 || rc == xecL_W_SEM_OWNER_DIED;
}

void report(uint32_t probe, ReturnCode reason, ReturnCode insert = 0) {
  xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_alsCheckPointLoop), probe, reason, xcsInserts(insert), nullptr, 0, 0);
}

const char *qm_name() { return labpSessionAnchor != nullptr ? labpSessionAnchor->QMNameString : ""; }

int32_t waitOverride = 0;

// The interval's length: CheckPointWaitLen minutes (clamped when the log manager starts).
int32_t wait_milliseconds() {
  if (waitOverride > 0) return waitOverride;
  const uint32_t v = labpSessionAnchor != nullptr ? labpSessionAnchor->Tuning.Word[kTuneWaitLength] : 30u;
  return static_cast<int32_t>((v == 0 || v > 60 ? 30u : v) * 60000u);
}

bool getting_full(ReturnCode rc) { return rc == hrcW_LOG_GETTING_FULL; }

/*
 * Frees the head of a full log: while the oldest unit of work lies before
 * the checkpoint restart point, it is rolled back. *rolledBack when any was.
 */
ReturnCode ReduceLogHead(DapContext *context, hlgHandle logger, bool *rolledBack) {
  for (;;) {
    LSN oldest{};
    ReturnCode rc = atmQueryOldestTranLSN(context, &oldest);
    if (rc != 0) return is_stop(rc) ? rc : static_cast<ReturnCode>(xecSTOP_ALL);
    if (hlgIsNullLSN(oldest)) return 0;
    LSN restart{};
    rc = hlgQueryLogRestartLSN(logger, hlgRESTART_CHECKPOINT, &restart);
    if (!getting_full(rc) || sqlpclsn(&restart, &oldest) <= 0) return rc == 0 || getting_full(rc) ? 0 : rc;
    rc = atmReduceLogHead(context, &restart, 0);
    if (rc == lrcE_RESOURCE_PROBLEM) {
      xcsDisplayMessageForSubpool(context->Subpool, arcE_MSG_LOG_FULL_OLD_TRAN, xcsInserts(0, 0, qm_name()),
                                  xcsDEST_ERRLOG_10);
      return 0;
    }
    if (rc != 0) {
      if (!is_stop(rc)) report(8, xecF_E_UNEXPECTED_RC, rc);
      return xecSTOP_ALL;
    }
    *rolledBack = true;
  }
}

// Whether a checkpoint frees anything: not while the oldest unit of work, not the checkpoint, holds the head.
bool worth_checkpoint(DapContext *context, hlgHandle logger, bool full) {
  LSN restart{};
  const ReturnCode rc = hlgQueryLogRestartLSN(logger, hlgRESTART_CHECKPOINT, &restart);
  if (!full && !getting_full(rc)) return true;
  LSN next{};
  hlgQueryLogRestartLSN(logger, hlgRESTART_NEXT, &next);
  if (hlgCompareExtentLSNs(logger, &next, &restart) == 0) return false;
  LSN oldest{};
  if (atmQueryOldestTranLSN(context, &oldest) != 0 || hlgIsNullLSN(oldest)) return true;
  return sqlpclsn(&oldest, &restart) > 0;
}

}  // namespace

extern "C" ReturnCode alsCheckPointLoop(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_alsCheckPointLoop);
  LogManagerGlobal *g = almGlobal();
  hlgHandle logger = almLoggerHandle(context);
  ReturnCode rc = 0;
  bool held = false;
  if (g == nullptr || logger == nullptr) {
    rc = arcE_NOT_STARTED;
  } else {
    almMarkPrivileged(context);
    rc = xcsRequestMutexSem(g->CheckpointMutex, 0);
    if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) {
      held = true;
      rc = 0;
    } else {
      report(0, rc < 0x20000000u ? static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR) : rc, rc);
      if (rc < 0x20000000u) rc = lrcE_UNEXPECTED_ERROR;
    }
  }
  if (rc == 0 && (g->Flags & almGLOBAL_CHECKPOINT_REQUESTED) == 0 && lock(g)) {
    g->Flags |= almGLOBAL_CHECKPOINT_REQUESTED;
    xcsReleaseMutexSem(g->Mutex);
  }
  ReturnCode remembered = 0;
  bool warnedSmall = false;
  while (rc == 0 && (g->Flags & almGLOBAL_STOP_REQUESTED) == 0) {
    bool timedOut = false;
    if ((g->Flags & almGLOBAL_CHECKPOINT_REQUESTED) == 0) {
      const ReturnCode w = xcsWaitEventSem(g->CheckpointEvent, wait_milliseconds());
      if (w == xecL_W_TIMEOUT) {
        timedOut = true;
        if (lock(g)) {
          g->BytesSincePost = 0;
          xcsReleaseMutexSem(g->Mutex);
        }
      } else if (w != 0) {
        report(2, xecF_E_UNEXPECTED_RC, w);
        rc = is_stop(w) ? w : static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR);
        break;
      }
    }
    if (g->Flags & almGLOBAL_STOP_REQUESTED) break;
    // A quiet interval takes no checkpoint.
    if (timedOut && g->RecordsSinceCheckpoint <= static_cast<int32_t>(g->QuietRecordMinimum)) continue;
    if ((g->Flags & almGLOBAL_CHECKPOINT_REQUESTED) == 0 && lock(g)) {
      g->Flags |= almGLOBAL_CHECKPOINT_REQUESTED;
      xcsReleaseMutexSem(g->Mutex);
    }
    bool rolledBack = false;
    LSN restart{};
    const bool full = (g->Flags & almGLOBAL_LOG_FULL_REPORTED) != 0 ||
                      getting_full(hlgQueryLogRestartLSN(logger, hlgRESTART_CHECKPOINT, &restart));
    if (full) rc = ReduceLogHead(context, logger, &rolledBack);
    if (rc != 0) break;
    bool checkpointed = false;
    if (worth_checkpoint(context, logger, full)) {
      const ReturnCode c = aocPerformCheckpoint(context);
      if (c == 0) {
        remembered = 0;
        checkpointed = true;
      } else if (c == 0x20800808u || c == lrcE_STORAGE_NOT_AVAILABLE || c == lrcE_RESOURCE_PROBLEM) {
        // Tolerated: tried again at once, reported once per distinct failure.
        if (c != remembered) report(5, c, c);
        remembered = c;
      } else if (is_stop(c) || c == lrcE_UNEXPECTED_ERROR) {
        rc = c;
        break;
      } else {
        report(6, c, c);
        rc = lrcE_UNEXPECTED_ERROR;
        break;
      }
    }
    if (getting_full(hlgQueryLogRestartLSN(logger, hlgRESTART_CHECKPOINT, &restart)))
      rc = ReduceLogHead(context, logger, &rolledBack);
    if (rc != 0) break;
    if (rolledBack)
      xcsDisplayMessageForSubpool(context->Subpool, arcI_HEAD_REDUCED_BY_ROLLBACK, xcsInserts(), xcsDEST_ERRLOG_10);
    if ((g->Flags & almGLOBAL_LOG_FULL_REPORTED) != 0 && (checkpointed || rolledBack) && lock(g)) {
      g->Flags &= ~almGLOBAL_LOG_FULL_REPORTED;
      xcsReleaseMutexSem(g->Mutex);
    }
    if (remembered == 0 && lock(g)) {
      g->RecordsSinceCheckpoint = 0;
      const ReturnCode r = xcsResetEventSem(g->CheckpointEvent);
      if (r == 0) g->Flags &= ~almGLOBAL_CHECKPOINT_REQUESTED;
      const DapSessionData *s = aocSessionData();
      const bool tooSmall = !warnedSmall && (s == nullptr || (s->State & aocSTATE_LINEAR_LOG) == 0) &&
                            g->BytesSincePost >= 0 && static_cast<uint32_t>(g->BytesSincePost) >= g->ByteLimit;
      xcsReleaseMutexSem(g->Mutex);
      if (r != 0) {
        report(9, xecF_E_UNEXPECTED_RC, r);
        rc = lrcE_UNEXPECTED_ERROR;
      } else if (tooSmall) {
        warnedSmall = true;
        xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_alsCheckPointLoop), 10, arcW_MSG_LOG_TOO_SMALL,
                xcsInserts(0, 0, qm_name()), xcsDumpList({{"ALM Global Data", g, sizeof *g}}), 0, 0);
        xcsDisplayMessageForSubpool(context->Subpool, arcW_MSG_LOG_TOO_SMALL, xcsInserts(0, 0, qm_name()),
                                    xcsDEST_ERRLOG_10);
      }
    }
  }
  if (held) xcsReleaseMutexSem(g->CheckpointMutex);
  if (rc != 0) report(11, rc, rc);
  xtrFNC_EXIT(KJFN_alsCheckPointLoop, rc);
  return rc;
}

extern "C" void alsOverrideCheckPointWait(int32_t milliseconds) noexcept { waitOverride = milliseconds; }

extern "C" ReturnCode alsInstallCheckPoint(const DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_alsInstallCheckPoint);
  pid_t pid = 0;
  ReturnCode rc = zllStartAsyncProcess(context, zllCHECKPOINT_SLOT, &pid);
  if (rc != 0 && !is_stop(rc)) {
    xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_alsInstallCheckPoint), 1, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_alsInstallCheckPoint, rc);
  return rc;
}

extern "C" ReturnCode almCompleteStartup(const DapContext *context) noexcept { return alsInstallCheckPoint(context); }

extern "C" ReturnCode almStopCheckPoint(const DapContext *) noexcept {
  xtrFNC_ENTRY(KJFN_almStopCheckPoint);
  ReturnCode rc = 0;
  LogManagerGlobal *g = almGlobal();
  if (g == nullptr) {
    rc = arcE_NOT_STARTED;
  } else {
    const ReturnCode probe = xcsRequestMutexSem(g->CheckpointMutex, 0);
    if (probe == 0 || probe == xecL_W_SEM_OWNER_DIED) {
      // No checkpoint process runs.
      xcsReleaseMutexSem(g->CheckpointMutex);
    } else {
      if (lock(g)) {
        g->Flags |= almGLOBAL_STOP_REQUESTED;
        if ((g->Flags & almGLOBAL_CHECKPOINT_REQUESTED) == 0) xcsPostEventSem(g->CheckpointEvent);
        xcsReleaseMutexSem(g->Mutex);
      }
      const ReturnCode w = xcsRequestMutexSem(g->CheckpointMutex, -1);
      if (w == 0 || w == xecL_W_SEM_OWNER_DIED) xcsReleaseMutexSem(g->CheckpointMutex);
      zllWaitForAsyncProcess(zllCHECKPOINT_SLOT, kStopWaitSeconds);
    }
  }
  xtrFNC_EXIT(KJFN_almStopCheckPoint, rc);
  return rc;
}
