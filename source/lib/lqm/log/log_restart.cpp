/*
 * Restart (log_restart.h): the redo pass that replays the log from the last
 * completed checkpoint at every start, which is also what completes the
 * logger's crash recovery (the scan finds and cuts the log's torn end), and
 * the media-recovery scan that replays one object's records.
 *
 * The redo pass replays every record from its start on, whatever its owner;
 * whether a record's effect is already in the files is the replaying
 * component's decision. It runs in the one process that starts the queue
 * manager, before any other connection exists.
 */
#include <cstring>
#include <vector>

#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/log/checkpoints.h"
#include "lqm/log/log_manager.h"
#include "lqm/log/log_neighbours.h"
#include "lqm/log/log_restart.h"
#include "logger/logger_anchors.h"
#include "trace.h"

namespace {

constexpr uint32_t kBuffer = almMAX_RECORD;
constexpr uint32_t kXATran = 2;
constexpr uint32_t kReplayRunning = 0x1u;
constexpr uint32_t kReplayDone = 0x2u;

bool is_stop(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

ReturnCode bad_record(FunctionId fid, const ALRH &r, const char *buffer) {
  xcsFFST(almCOMPONENT, xtrFID_INDEX(fid), 4, xecF_E_UNEXPECTED_SWITCH, xcsInserts(r.LogRecdOwnr),
          xcsDumpList({{"Bad log record", buffer, static_cast<uint16_t>(r.LogRecdLen < kBuffer ? r.LogRecdLen : kBuffer)}}),
          0, 0);
  return xecSTOP_ALL;
}

ReturnCode unexpected(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (rc == 0 || is_stop(rc) || rc == lrcE_UNEXPECTED_ERROR) return rc;
  xcsFFST(almCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// The restart point of a type; the log getting full is no failure here.
ReturnCode restart_point(hlgHandle logger, uint32_t type, LSN *lsn) {
  const ReturnCode rc = hlgQueryLogRestartLSN(logger, type, lsn);
  return rc == hrcW_LOG_GETTING_FULL ? 0 : rc;
}

// Replays one record by its owner.
ReturnCode Replay(DapContext *context, FunctionId fid, const char *buffer) {
  ALRH r;
  std::memcpy(&r, buffer, sizeof r);
  switch (r.LogRecdOwnr & 0xF00u) {
    case almOWNER_STORE:
    case almOWNER_CATALOGUE:
    case almOWNER_TRANSACTIONS:
    case almOWNER_LOG_MANAGER:
    case almOWNER_MEDIA:
      return apiReplayLogRecord(context, reinterpret_cast<const ALRH *>(buffer));
    case almOWNER_COORDINATOR: {
      if (r.LogRecdLen < sizeof(ALRH) || r.LogRecdLen > kBuffer) return bad_record(fid, r, buffer);
      // The XID as the record's unit of work carries it: format, the two lengths, the data.
      uint8_t xid[sizeof r.Tranid.Data];
      const bool xa = r.Tranid.TranType == kXATran;
      if (xa) std::memcpy(xid, r.Tranid.Data, sizeof xid);
      return tmxReplayLogRecord(context, r.LogRecdOwnr, r.LogRecdType, xa ? xid : nullptr, buffer + sizeof(ALRH),
                                r.LogRecdLen - static_cast<uint32_t>(sizeof(ALRH)));
    }
    default:
      return bad_record(fid, r, buffer);
  }
}

/*
 * The Start Checkpoint of the newest checkpoint whose End Checkpoint
 * follows it in the log from start on; start itself when there is none or
 * the scan fails (the replay's own scan then meets and reports the same).
 * Only the headers are read.
 */
LSN newest_completed(hlgHandle logger, const LSN &start) {
  LSN found = start, lastStart{};
  bool startSeen = false;
  if (hlgScanLogBegin(logger, start, 0) != 0) return start;
  for (;;) {
    ALRH h{};
    LSN lsn{};
    const ReturnCode s = hlgScanLogRecord(logger, &h, sizeof h, hlgSCAN_SKIP_TRUNCATED, &lsn);
    if (s != 0 && s != hrcW_LOG_RECD_TRUNCATED) break;
    if (h.LogRecdOwnr != almOWNER_LOG_MANAGER) continue;
    if (h.LogRecdType == almTYPE_START_CHECKPOINT) {
      lastStart = lsn;
      startSeen = true;
    } else if (h.LogRecdType == almTYPE_END_CHECKPOINT && startSeen) {
      found = lastStart;
    }
  }
  // An end that fails leaves the scan open: the replay's own begin then fails and reports it.
  return hlgScanLogEnd(logger) == 0 ? found : start;
}

}  // namespace

extern "C" ReturnCode almPerformReDoPass(DapContext *context, LSN) noexcept {
  xtrFNC_ENTRY(KJFN_almPerformReDoPass);
  ReturnCode rc = 0;
  hlgHandle logger = almLoggerHandle(context);
  LSN start{}, lastStart{}, completed{};
  CheckPointLSNs file{}, completedLsns{};
  bool startSeen = false, endSeen = false, open = false;
  if (logger == nullptr) rc = arcE_NOT_STARTED;
  if (rc == 0) rc = unexpected(KJFN_almPerformReDoPass, 1, restart_point(logger, hlgRESTART_CHECKPOINT, &start));
  if (rc == 0) {
    // An older completed checkpoint in the file moves the start back to it.
    const ReturnCode f = alsReadCheckPoint(context, &file);
    if (f == 0 && !hlgIsNullLSN(file.CheckPoint) && sqlpclsn(&file.CheckPoint, &start) < 0) start = file.CheckPoint;
    else if (f != 0 && f != arcE_OBJECT_MISSING && f != arcW_NO_CHECKPT_DATA) rc = unexpected(KJFN_almPerformReDoPass, 2, f);
  }
  // A newer checkpoint than the start that completed (its End record is on disk, and with it every file it
  // forced) is where the replay begins. The records before it are in the files already, and replaying
  // them would write older states into the files that no later record overwrites: a restart cut before
  // its start-up checkpoint could keep some of those writes while the next redo starts at that newer
  // checkpoint (this one moves the restart point there).
  if (rc == 0) start = newest_completed(logger, start);
  std::vector<char> buffer;
  if (rc == 0) {
    buffer.assign(kBuffer, 0);
    rc = hlgScanLogBegin(logger, start, 0);
    if (rc == hrcE_LOG_DAMAGED || rc == hrcE_LOG_RECD_NOT_FOUND) rc = arcE_LOG_NOT_AVAILABLE;
    else rc = unexpected(KJFN_almPerformReDoPass, 3, rc);
    open = rc == 0;
  }
  while (rc == 0) {
    LSN lsn{};
    const ReturnCode s = hlgScanLogRecord(logger, buffer.data(), kBuffer, 0, &lsn);
    if (s == hrcI_END_OF_LOG) break;
    if (s != 0) {
      rc = s == hrcE_LOG_DAMAGED || s == hrcE_LOG_RECD_NOT_FOUND ? static_cast<ReturnCode>(arcE_LOG_NOT_AVAILABLE)
                                                                 : unexpected(KJFN_almPerformReDoPass, 5, s);
      break;
    }
    std::memcpy(buffer.data() + offsetof(ALRH, ThisLSN), &lsn, sizeof lsn);
    rc = Replay(context, KJFN_almPerformReDoPass, buffer.data());
    if (rc != 0) break;
    uint32_t type = 0;
    std::memcpy(&type, buffer.data() + offsetof(ALRH, LogRecdType), sizeof type);
    if (type == almTYPE_START_CHECKPOINT) {
      lastStart = lsn;
      startSeen = true;
    } else if (type == almTYPE_END_CHECKPOINT && startSeen) {
      completed = lastStart;
      // What the End Checkpoint record says of the checkpoint it completes.
      ALRH h;
      std::memcpy(&h, buffer.data(), sizeof h);
      completedLsns = CheckPointLSNs{};
      if (h.LogRecdLen >= sizeof(ALRH) + sizeof(CheckPointLSNs))
        std::memcpy(&completedLsns, buffer.data() + sizeof(ALRH), sizeof completedLsns);
      completedLsns.CheckPoint = completed;
      endSeen = true;
    }
  }
  if (rc == 0 && !(startSeen && endSeen)) {
    const uint32_t flags[2] = {startSeen, endSeen};
    xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_almPerformReDoPass), 6, lrcE_UNEXPECTED_ERROR, xcsInserts(),
            xcsDumpList({{"Flag for start chkpt seen", &flags[0], 4}, {"Flag for end chkpt seen", &flags[1], 4}}), 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  if (open) {
    const ReturnCode e = hlgScanLogEnd(logger);
    rc = aocCombineCodes(rc, e == 0 ? 0 : unexpected(KJFN_almPerformReDoPass, 7, e));
  }
  if (rc == 0) {
    LSN oldest{};
    rc = atmQueryOldestTranLSN(context, &oldest);
    if (rc == 0) {
      const ReturnCode t = hlgSetLogRestartLSN(logger, &oldest, hlgRESTART_OLDEST_TRANSACTION);
      rc = unexpected(KJFN_almPerformReDoPass, 8, t == hrcW_LOG_GETTING_FULL ? 0 : t);
    }
    if (rc == 0 && (hlgIsNullLSN(file.CheckPoint) || sqlpclsn(&file.CheckPoint, &completed) < 0)) {
      // The log may drop what lies before its restart point, so the file names the checkpoint first, as the
      // end of a checkpoint does: a crash before the next checkpoint must not leave the file naming one
      // the log no longer holds (the next start could not read from it).
      rc = unexpected(KJFN_almPerformReDoPass, 10, alsRecordCheckPoint(context, &completedLsns));
    }
    if (rc == 0) {
      const ReturnCode t = hlgSetLogRestartLSN(logger, &completed, hlgRESTART_CHECKPOINT);
      rc = unexpected(KJFN_almPerformReDoPass, 9, t == hrcW_LOG_GETTING_FULL ? 0 : t);
    }
    if (rc == 0) {
      if (DapSessionData *s = aocSessionData()) s->State |= aocSTATE_REDO_DONE;
    }
  }
  xtrFNC_EXIT(KJFN_almPerformReDoPass, rc);
  return rc;
}

extern "C" ReturnCode almVerifyLog(DapContext *context, LSN lsn) noexcept {
  xtrFNC_ENTRY(KJFN_almVerifyLog);
  ReturnCode rc = 0;
  hlgHandle logger = almLoggerHandle(context);
  const DapSessionData *s = aocSessionData();
  if (logger == nullptr) {
    rc = arcE_NOT_STARTED;
  } else if (s == nullptr || (s->State & aocSTATE_LINEAR_LOG) == 0) {
    rc = arcE_LOG_RECD_NOT_FOUND;  // a circular log keeps no media images
  } else {
    if (hlgIsNullLSN(lsn)) rc = unexpected(KJFN_almVerifyLog, 1, restart_point(logger, hlgRESTART_CHECKPOINT, &lsn));
    if (rc == 0) {
      rc = hlgScanLogBegin(logger, lsn, 0);
      if (rc == hrcE_SCAN_ALREADY_ACTIVE) rc = lrcE_S_MEDIA_REC_IN_PROGRESS;
      else if (rc == hrcE_LOG_DAMAGED || rc == hrcE_LOG_RECD_NOT_FOUND) rc = arcE_LOG_RECD_NOT_FOUND;
      else rc = unexpected(KJFN_almVerifyLog, 2, rc);
    }
  }
  xtrFNC_EXIT(KJFN_almVerifyLog, rc);
  return rc;
}

extern "C" ReturnCode almRebuildObject(DapContext *context, QID qid, uint32_t, LSN, uint32_t) noexcept {
  xtrFNC_ENTRY(KJFN_almRebuildObject);
  ReturnCode rc = 0;
  hlgHandle logger = almLoggerHandle(context);
  DapThreadAnchor *thread = aocThreadAnchor(context);
  if (logger == nullptr || thread == nullptr) {
    rc = arcE_NOT_STARTED;
  } else {
    std::vector<char> buffer(kBuffer, 0);
    thread->ReplayFlags |= kReplayRunning;
    for (;;) {
      LSN lsn{};
      const ReturnCode s = hlgScanLogRecord(logger, buffer.data(), kBuffer, 0, &lsn);
      if (s == hrcI_END_OF_LOG) break;
      if (s != 0) {
        rc = s == hrcE_SCAN_NOT_ACTIVE || s == hrcE_LOG_DAMAGED || s == hrcE_LOG_RECD_NOT_FOUND
                 ? static_cast<ReturnCode>(lrcE_S_IMAGE_NOT_AVAILABLE)
                 : unexpected(KJFN_almRebuildObject, 1, s);
        break;
      }
      ALRH r;
      std::memcpy(&r, buffer.data(), sizeof r);
      if (r.Qid.Hash != qid.Hash || r.Qid.Counter != qid.Counter) continue;
      std::memcpy(buffer.data() + offsetof(ALRH, ThisLSN), &lsn, sizeof lsn);
      const uint32_t owner = r.LogRecdOwnr & 0xF00u;
      if (owner == almOWNER_TRANSACTIONS || owner == almOWNER_LOG_MANAGER) continue;
      if (owner != almOWNER_STORE && owner != almOWNER_CATALOGUE && owner != almOWNER_MEDIA) {
        rc = bad_record(KJFN_almRebuildObject, r, buffer.data());
        break;
      }
      rc = apiReplayLogRecord(context, reinterpret_cast<const ALRH *>(buffer.data()));
      if (rc != 0) break;
      thread->ReplayFlags |= kReplayDone;
    }
    thread->ReplayFlags &= ~(kReplayRunning | kReplayDone);
  }
  xtrFNC_EXIT(KJFN_almRebuildObject, rc);
  return rc;
}

extern "C" ReturnCode almReleaseLog(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_almReleaseLog);
  hlgHandle logger = almLoggerHandle(context);
  ReturnCode rc = logger == nullptr ? static_cast<ReturnCode>(arcE_NOT_STARTED) : hlgScanLogEnd(logger);
  if (rc == hrcE_SCAN_NOT_ACTIVE) rc = 0;
  xtrFNC_EXIT(KJFN_almReleaseLog, rc);
  return rc;
}

extern "C" ReturnCode almCheckLogToEnd(DapContext *context, LSN lsn, LSN *stopped) noexcept {
  xtrFNC_ENTRY(KJFN_almCheckLogToEnd);
  *stopped = lsn;
  ReturnCode rc = almVerifyLog(context, lsn);
  const bool open = rc == 0;
  if (rc == arcE_LOG_RECD_NOT_FOUND) rc = lrcE_S_IMAGE_NOT_AVAILABLE;
  hlgHandle logger = almLoggerHandle(context);
  // Only the headers are wanted: each record is cut to them and the scan steps over the rest.
  char header[sizeof(ALRH)];
  while (rc == 0) {
    LSN at{};
    const ReturnCode s = hlgScanLogRecord(logger, header, sizeof header, hlgSCAN_SKIP_TRUNCATED, &at);
    if (s == hrcI_END_OF_LOG) break;
    if (s == 0 || s == hrcW_LOG_RECD_TRUNCATED) continue;
    *stopped = logger->ScanLSN;
    rc = s == hrcE_SCAN_NOT_ACTIVE || s == hrcE_LOG_DAMAGED || s == hrcE_LOG_RECD_NOT_FOUND
             ? static_cast<ReturnCode>(lrcE_S_IMAGE_NOT_AVAILABLE)
             : unexpected(KJFN_almCheckLogToEnd, 1, s);
  }
  if (open) rc = aocCombineCodes(rc, almReleaseLog(context));
  xtrFNC_EXIT(KJFN_almCheckLogToEnd, rc);
  return rc;
}
