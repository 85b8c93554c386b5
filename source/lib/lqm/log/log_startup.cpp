/*
 * The log manager's start and stop (log_restart.h): the global block, the
 * checkpoint tuning values settled, the log's directory found and the
 * logger started; at the stop Stop Queue Manager, the logger stopped and the
 * block freed.
 *
 * A start that fails leaves the log manager down, except after a stop-class
 * result, when the shared blocks stay for the process that stops the queue
 * manager. Stop Queue Manager is written only when this start's redo pass
 * completed, so a start that failed during recovery leaves no Stop record.
 */
#include <cstring>
#include <vector>

#include "dates.h"
#include "ffst.h"
#include "lqm/unix/linux/file_primitives.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/log/checkpoints.h"
#include "lqm/log/log_manager.h"
#include "lqm/log/log_restart.h"
#include "lqm/log/log_stanzas.h"
#include "paths.h"
#include "processes.h"
#include "trace.h"

namespace {

// The first three index the tuning words of the session anchor. almStartup reads them and writes
// the settled values back to the same words.
constexpr uint32_t kTuneRecordMax = 22, kTuneRecordMin = 23, kTuneWaitLength = 24;
// A tuning word with all bits set counts as not given, so settle takes the fallback. Zero is a
// given value and goes through rounding and limits.
constexpr uint32_t kNotGiven = 0xFFFFFFFFu;
constexpr uint32_t kProgramArea = 1022;

bool is_stop(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

// Rounds down to a multiple of step, then clamps. With step 100 and limits 1000 to 10000, 1250
// becomes 1200, 40 becomes 1000 and 12345 becomes 10000. The limits passed below are themselves
// multiples of their step, so a clamped value is one too.
int32_t settle(uint32_t given, int32_t fallback, int32_t step, int32_t low, int32_t high) {
  int32_t v = given == kNotGiven ? fallback : static_cast<int32_t>(given);
  v = v / step * step;
  if (v < low) v = low;
  if (v > high) v = high;
  return v;
}

// Passes success, stop codes and lrcE_UNEXPECTED_ERROR through without a report, so an error
// already turned into that code is not reported twice. Other codes are reported under the probe
// and replaced.
ReturnCode unexpected(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (rc == 0 || is_stop(rc) || rc == lrcE_UNEXPECTED_ERROR) return rc;
  xcsFFST(almCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// The header-only scan that completes the logger's crash recovery before the log is deleted.
ReturnCode RecoverForDeletion() {
  hlgHandle logger = nullptr;
  ReturnCode rc = hlgInitialise(labpSessionAnchor->DirName, labpSessionAnchor->Prefix, &logger);
  if (rc != 0) return unexpected(KJFN_almStartup, 20, rc);
  LSN restart{};
  rc = hlgQueryLogRestartLSN(logger, hlgRESTART_CHECKPOINT, &restart);
  // A log that is getting full can still be scanned, so this warning must not end the recovery.
  if (rc == hrcW_LOG_GETTING_FULL) rc = 0;
  if (rc == 0) {
    rc = hlgScanLogBegin(logger, restart, 0);
    if (rc == 0) {
      std::vector<char> buffer(192);
      LSN lsn;
      do {
        // Records longer than the 192-byte buffer come back truncated, which counts as progress
        // here: only reaching the end matters, not the contents. The end of the log is the normal
        // way out and becomes 0 below.
        rc = hlgScanLogRecord(logger, buffer.data(), 192, hlgSCAN_SKIP_TRUNCATED, &lsn);
      } while (rc == 0 || rc == hrcW_LOG_RECD_TRUNCATED);
      if (rc == hrcI_END_OF_LOG) rc = 0;
      hlgScanLogEnd(logger);
    }
  }
  // Damage is an expected outcome and is translated without a report. Both branches go on to
  // hlgTerminate, so the logger handle is released after a failed scan too.
  if (rc == hrcE_LOG_DAMAGED) rc = arcE_LOG_NOT_AVAILABLE;
  else rc = unexpected(KJFN_almStartup, 21, rc);
  hlgTerminate(logger);
  return rc;
}

}  // namespace

ReturnCode almQueryProgramDirectory(const DapContext *context, FunctionId fid, uint32_t probe,
                                    char programs[almPROGRAM_DIRECTORY_BYTES]) noexcept {
  ReturnCode rc = 0;
  uint16_t length = kProgramArea;
  programs[0] = '\0';
  const ReturnCode q = xcsQueryValueForSubpool(context->Subpool, xcsQV_BIN_DIRECTORY, programs, &length);
  // On input length is the room offered, on return the length found. A successful answer that
  // fills the whole area is treated as truncated, so at most 1021 characters pass, leaving room
  // for the '/' and the terminator.
  if (q == xecU_W_TRUNCATED || (q == 0 && length >= kProgramArea)) {
    xcsFFST(almCOMPONENT, xtrFID_INDEX(fid), probe, xecU_W_TRUNCATED, xcsInserts(), nullptr, 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else if (q != 0) {
    // The function uses two probe numbers, probe and probe + 1. almStartup passes 3, which takes 3
    // and 4, and its own next probe is 5.
    rc = unexpected(fid, probe + 1, q);
  } else {
    programs[length] = '\0';
    // The test for an empty string comes first: with length 0, programs[length - 1] would lie
    // before the array.
    if (programs[0] != '\0' && programs[length - 1] != '/') std::strcat(programs, "/");
  }
  return rc;
}

extern "C" ReturnCode almStartup(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_almStartup);
  ReturnCode rc = 0;
  DapSessionData *s = aocSessionData();
  SessionAnchor *anchor = labpSessionAnchor;
  if (s == nullptr || anchor == nullptr) {
    rc = unexpected(KJFN_almStartup, 1, arcE_NOT_STARTED);
  } else if (almGlobal() != nullptr) {
    xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_almStartup), 2, arcE_ALREADY_STARTED, xcsInserts(), nullptr, 0, 0);
    rc = arcE_ALREADY_STARTED;
  }
  LogConfig config = almLogConfigDefaults;
  // These record how far the start got, so the cleanup undoes only this call's work. A second
  // start fails with globalMade false and leaves the running log manager's block alone.
  bool globalMade = false, logStarted = false;
  if (rc == 0) {
    uint32_t *w = anchor->Tuning.Word;
    const int32_t max = settle(w[kTuneRecordMax], 1000, 100, 1000, 10000);
    int32_t min = settle(w[kTuneRecordMin], 100, 10, 0, 2000);
    const int32_t wait = settle(w[kTuneWaitLength], 30, 5, 5, 60);
    // The two ranges overlap: a maximum of 1000 with a minimum of 2000 passes both settle calls,
    // and the minimum is then lowered to 1000.
    if (max < min) min = max;
    w[kTuneRecordMax] = static_cast<uint32_t>(max);
    w[kTuneRecordMin] = static_cast<uint32_t>(min);
    w[kTuneWaitLength] = static_cast<uint32_t>(wait);
    rc = alsInitGlobal(context, s->TransactionSet, static_cast<uint32_t>(max), static_cast<uint32_t>(min), 0, 0);
    globalMade = rc == 0;
  }
  if (rc == 0) {
    s->NullLSN = LSN{};
    s->State |= aocSTATE_LOG_UP;
  }
  // During creation the start ends with the global block. No logger is started and
  // almGLOBAL_LOG_STARTED is not set here.
  if (rc == 0 && (s->State & aocSTATE_CREATING) == 0) {
    char logPath[alnLOG_PATH_BYTES];
    char programs[almPROGRAM_DIRECTORY_BYTES] = "";
    rc = alnApplyKeptValues(alnFOR_STARTUP, anchor->DirName, &config, logPath);
    if (rc == 0) rc = almQueryProgramDirectory(context, KJFN_almStartup, 3, programs);
    if (rc == 0) {
      // The check takes the log directory itself, without its trailing '/'.
      char directory[alnLOG_PATH_BYTES];
      std::memcpy(directory, logPath, sizeof directory);
      // The length test keeps a path of just "/" intact. logPath itself keeps its trailing '/' for
      // hlgStartLog.
      if (const size_t n = std::strlen(directory); n > 1) directory[n - 1] = '\0';
      const ReturnCode c = adiCheckPath(directory);
      if (c != 0) rc = is_stop(c) ? c : static_cast<ReturnCode>(lrcE_S_LOG_LOCATION_INVALID);
    }
    almLimitLogFiles(&config);
    ReturnCode started = 0;
    if (rc == 0) {
      started = hlgStartLog(anchor->DirName, anchor->Prefix, logPath, programs, &config);
      // A log that needs crash recovery has still been started, so it must be stopped again if a
      // later step fails.
      if (started == 0 || started == hrcI_CRASH_REC_REQUIRED) {
        logStarted = true;
        LogManagerGlobal *g = almGlobal();
        g->Flags |= almGLOBAL_LOG_STARTED;
        // The limit is 45 percent of the log's pages, in bytes: 3 primary and 2 secondary files of
        // 1024 pages give 5120 pages, hence 2304. The 64-bit first operand keeps the product from
        // wrapping before it is capped to the 32-bit field.
        const uint64_t bytes = (uint64_t{config.PrimaryFiles} + config.SecondaryFiles) * config.FilePages * 45u / 100u *
                               hlgPAGE_SIZE;
        g->ByteLimit = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
        s->LogFileBytes = static_cast<uint32_t>(config.FilePages) * hlgPAGE_SIZE;
        if (config.LogType & almLOG_TYPE_LINEAR) s->State |= aocSTATE_LINEAR_LOG;
      } else if (started == hrcE_LOCATION_INVALID) {
        rc = lrcE_S_LOG_LOCATION_INVALID;
      } else if (started == hrcE_LOG_DAMAGED || started == hrcE_ALREADY_STARTED) {
        rc = arcE_LOG_NOT_AVAILABLE;
      } else {
        rc = unexpected(KJFN_almStartup, 5, started);
      }
    }
    // While a queue manager is deleted nothing replays the log: its crash recovery runs here.
    if (rc == 0 && started == hrcI_CRASH_REC_REQUIRED && (s->State & aocSTATE_DELETING) != 0) rc = RecoverForDeletion();
  }
  // Undoes the start in reverse: the flags, then the logger, then the block. The result of
  // hlgStopLog is combined first, so a stop code from it also keeps the block.
  if (rc != 0 && globalMade) {
    s->State &= ~aocSTATE_LOG_UP;
    if (logStarted) {
      almGlobal()->Flags &= ~almGLOBAL_LOG_STARTED;
      rc = aocCombineCodes(rc, unexpected(KJFN_almStartup, 6, hlgStopLog(anchor->DirName, anchor->Prefix)));
    }
    if ((rc >> 24) != 0x40) alsTermGlobal(context);
  }
  xtrFNC_EXIT(KJFN_almStartup, rc);
  return rc;
}

extern "C" ReturnCode almShutdown(DapContext *context, uint32_t stopMode) noexcept {
  xtrFNC_ENTRY(KJFN_almShutdown);
  ReturnCode rc = 0;
  LogManagerGlobal *g = almGlobal();
  DapSessionData *s = aocSessionData();
  if (g == nullptr || s == nullptr) {
    xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_almShutdown), 1, arcE_NOT_STARTED, xcsInserts(), nullptr, 0, 0);
    rc = arcE_NOT_STARTED;
  } else {
    // Read before the flag is cleared below, because the later decision to call hlgStopLog depends
    // on it.
    const bool started = (g->Flags & almGLOBAL_LOG_STARTED) != 0;
    // almInitialise stands last so that it runs only when a record is due, and is then paired with
    // almTerminate. If it fails, the shutdown goes on without the record.
    if (started && (s->State & aocSTATE_REDO_DONE) != 0 && almInitialise(context) == 0) {
      ALRH h;
      almLogManagerHeader(almTYPE_STOP_QUEUE_MANAGER, &h);
      AlmStopQueueManager body{};
      body.Version = almQUEUE_MANAGER_RECORD_VERSION;
      xcsQueryPutDateTime(body.Date, body.Time);
      body.StopMode = stopMode;
      const void *address = &body;
      const uint32_t length = sizeof body;
      LSN lsn;
      // The record must be written while the logger still runs, so this precedes hlgStopLog. Its
      // result is not examined: a failed write does not hold up the stop.
      almLogIt(context, &h, almLOG_FORCE, 1, &address, &length, 0, NULL_HQC, &lsn);
      almTerminate(context);
    }
    s->State &= ~aocSTATE_LOG_UP;
    g->Flags &= ~almGLOBAL_LOG_STARTED;
    if (started) rc = unexpected(KJFN_almShutdown, 2, hlgStopLog(labpSessionAnchor->DirName, labpSessionAnchor->Prefix));
    // g must not be used after this call, which ends the global block.
    if ((rc >> 24) != 0x40) rc = aocCombineCodes(rc, alsTermGlobal(context));
  }
  xtrFNC_EXIT(KJFN_almShutdown, rc);
  return rc;
}
