/*
 * The whole-catalogue walks (catalogue_redo.h): the object side of a
 * checkpoint, the shutdown of every object at the queue manager's stop, and
 * the recount of the triggerer counts at the end of a start.
 *
 * The checkpoint's steps run in a fixed order: Start Checkpoint, the XA
 * coordinator's checkpoint, the walk under the catalogue lock, the
 * catalogue's media image, and End Checkpoint only when everything before
 * succeeded. A checkpoint that fails or dies therefore leaves the previous
 * completed checkpoint in force, and restart replays from there.
 *
 * Locks: the catalogue lock for the whole walk, then each object's lock only
 * while its store work or its media image runs (catalogue lock before object
 * locks, as everywhere).
 */
#include "lqm/catalogue/catalogue_redo.h"

#include "crash_points.h"
#include "ffst.h"
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/log/checkpoints.h"
#include "lqm/store/queue_checkpoint.h"
#include "trace.h"

namespace {

constexpr uint32_t kLowMask = 0xFFFFu;

bool linear_log() {
  const DapSessionData *s = aocSessionData();
  return s != nullptr && (s->State & aocSTATE_LINEAR_LOG) != 0;
}

bool store_object(const QHandle *qh) {
  const uint32_t low = qh->ObjectType & kLowMask;
  return low == apiOT_QUEUE || low == apiOT_SCRATCH_PAD;
}

// allowed: a failure the caller expects of the work, passed on without a report.
ReturnCode expected(FunctionId fid, uint32_t probe, ReturnCode rc, ReturnCode allowed = 0) {
  if (aocAlwaysPassed(rc) || rc == allowed) return rc;
  xcsFFSTUnexpectedRC(fid, probe, rc);
  return lrcE_UNEXPECTED_ERROR;
}

struct Walk {
  FunctionId fid;
  uint32_t stopMode;
  bool linear;
  ReturnCode rc; /* the failures remembered while the walk went on */
};

// Runs work on the object under its lock; a damaged object counts as done. The code of the work and the unlock.
template <typename Work>
ReturnCode under_lock(DapContext *context, QHandle *qh, FunctionId fid, Work work, ReturnCode allowed = 0) {
  ReturnCode rc = aocTakeObjectMutex(context, qh, fid, nullptr);
  if (rc != 0) return expected(fid, 1, rc);
  if ((qh->Flags & aocF_DAMAGED) == 0) {
    rc = work();
    if (rc == arcE_OBJECT_DAMAGED) {
      aocMarkDamagedObject(context, qh);
      rc = 0;
    }
    rc = expected(fid, 2, rc, allowed);
  }
  return aocCombineCodes(rc, expected(fid, 3, aocReleaseObjectMutex(context, qh)));
}

// Store work: a stop code ends the walk, any other failure is remembered and the walk goes on.
ReturnCode remember(Walk *w, ReturnCode rc) {
  w->rc = aocCombineCodes(w->rc, rc);
  return xcsIsStopCode(rc) ? rc : 0u;
}

ReturnCode checkpoint_visit(DapContext *context, QHandle *qh, void *argument) {
  auto *w = static_cast<Walk *>(argument);
  if (store_object(qh) && (qh->Store.Flags & aqsF_UNFORCED) != 0)
    return remember(w, under_lock(context, qh, w->fid, [&] { return aqmCheckPointQueue(context, qh); }));
  if (qh->ObjectType == apiOT_Q_MGR && w->linear) {
    ReturnCode rc = aocTakeObjectMutex(context, qh, w->fid, nullptr);
    if (rc != 0) {
      rc = expected(w->fid, 4, rc);
    } else {
      if ((qh->Flags & aocF_DAMAGED) != 0) {
        // Without the queue manager's own definition nothing can be recovered: the queue manager stops.
        xcsFFST(3, xtrFID_INDEX(w->fid), 5, xecSTOP_ALL, xcsInserts(), xcsDumpList({{"QHandle", qh, sizeof *qh}}), 0, 0);
        rc = xecSTOP_ALL;
      } else {
        rc = expected(w->fid, 6, aomRecordMediaImage(context, qh, aocIMAGE_QMGR_TYPE, aocIMAGE_QMGR_SIZE));
      }
      rc = aocCombineCodes(rc, expected(w->fid, 7, aocReleaseObjectMutex(context, qh)));
    }
    w->rc = aocCombineCodes(w->rc, rc);
    return rc;
  }
  return 0;
}

ReturnCode shutdown_visit(DapContext *context, QHandle *qh, void *argument) {
  auto *w = static_cast<Walk *>(argument);
  if ((qh->Flags & aocF_TEMPORARY) != 0)
    return remember(w, expected(w->fid, 8, aocDeleteObject(context, qh, aocDELETE_INTERFACE), arcE_OBJECT_IN_USE));
  // An object with uncommitted work keeps its control (0x20800807), and the others are still shut down.
  if (store_object(qh))
    return remember(w, under_lock(
                           context, qh, w->fid, [&] { return aqmShutdownQueue(context, qh, w->stopMode); },
                           lrcE_Q_NOT_EMPTY));
  if (qh->ObjectType == apiOT_PROCESS && w->linear) {
    const ReturnCode rc = under_lock(context, qh, w->fid, [&] {
      return aomRecordMediaImage(context, qh, aocIMAGE_PROCESS_TYPE, aocIMAGE_PROCESS_SIZE);
    });
    w->rc = aocCombineCodes(w->rc, rc);
    return rc;
  }
  return 0;
}

// Walks the table under the catalogue lock; the worse of the walk's and the unlock's codes.
ReturnCode locked_walk(DapContext *context, Walk *w, aotWalkVisit *visit) {
  ReturnCode rc = aouLockObjectCatalogue(context);
  if (rc != 0) return expected(w->fid, 9, rc);
  rc = aotWalkTable(context, w->fid, visit, w);
  rc = aocCombineCodes(w->rc, rc);
  if (rc == 0 && w->linear && visit == checkpoint_visit)
    rc = expected(w->fid, 10, aomRecordMediaImage(context, nullptr, aocIMAGE_CATALOGUE_TYPE, 0));
  return aocCombineCodes(rc, expected(w->fid, 11, aouUnlockObjectCatalogue(context)));
}

}  // namespace

// Until the XA coordinator writes checkpoint records of its own, its part of a checkpoint is empty.
extern "C" __attribute__((weak)) ReturnCode tmxCheckpoint(DapContext *, uint32_t) noexcept { return 0; }

extern "C" ReturnCode aocPerformCheckpoint(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aocPerformCheckpoint);
  LSN checkPoint{}, oldestTran{};
  const DapSessionData *s = aocSessionData();
  ReturnCode rc = s == nullptr ? static_cast<ReturnCode>(arcE_NOT_STARTED)
                               : almBeginCheckPoint(context, &checkPoint, &oldestTran);
  if (rc == 0) rc = tmxCheckpoint(context, (s->State & aocSTATE_CREATING) != 0 ? 1u : 0u);
  if (rc == 0) {
    Walk w{KJFN_aocPerformCheckpoint, 0, linear_log(), 0};
    rc = locked_walk(context, &w, checkpoint_visit);
  }
  KJM_CRASH_POINT("checkpoint-objects-forced");
  if (rc == 0) rc = almEndCheckPoint(context, checkPoint, oldestTran);
  rc = expected(KJFN_aocPerformCheckpoint, 0, rc);
  xtrFNC_EXIT(KJFN_aocPerformCheckpoint, rc);
  return rc;
}

extern "C" ReturnCode aocPerformShutdown(DapContext *context, uint32_t stopMode) noexcept {
  xtrFNC_ENTRY(KJFN_aocPerformShutdown);
  Walk w{KJFN_aocPerformShutdown, stopMode, linear_log(), 0};
  const ReturnCode rc =
      expected(KJFN_aocPerformShutdown, 0, locked_walk(context, &w, shutdown_visit), lrcE_Q_NOT_EMPTY);
  xtrFNC_EXIT(KJFN_aocPerformShutdown, rc);
  return rc;
}

extern "C" ReturnCode aocSetTriggerers(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aocSetTriggerers);
  ReturnCode rc = aotZeroTriggerers(context);
  if (rc == 0) rc = aotCountTriggerers(context);
  rc = expected(KJFN_aocSetTriggerers, 0, rc);
  xtrFNC_EXIT(KJFN_aocSetTriggerers, rc);
  return rc;
}
