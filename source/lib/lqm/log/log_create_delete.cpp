/*
 * A queue manager's log made and removed (log_restart.h): almCreateLog while
 * the queue manager is created, from the kept configuration values
 * (log_stanzas.h), and almDeleteLog when it is deleted.
 *
 * The log directory is made here (0770, its parent synced) and the logger
 * makes the files in it. A creation that fails removes the directory it
 * made; one that dies half-way leaves a directory that the next creation of
 * the same queue manager refuses while it holds files, and that the
 * deletion removes. A deletion stops the log first, so that the logger's
 * processes and shared set go before its files.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/object_files.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/log/checkpoints.h"
#include "lqm/log/log_manager.h"
#include "lqm/log/log_restart.h"
#include "lqm/log/log_stanzas.h"
#include "lqm/unix/linux/file_primitives.h"
#include "trace.h"

namespace {

bool is_stop(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

ReturnCode unexpected(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (rc == 0 || is_stop(rc) || rc == lrcE_UNEXPECTED_ERROR) return rc;
  xcsFFST(almCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// The path without its trailing '/', as the directory calls take it.
void without_slash(const char *path, char *out, size_t size) {
  std::snprintf(out, size, "%s", path);
  const size_t n = std::strlen(out);
  if (n > 1 && out[n - 1] == '/') out[n - 1] = '\0';
}

/*
 * Every directory above the log directory must exist already; the log
 * directory must lie on a local file system and be new or empty. *made tells
 * whether this call made it.
 */
ReturnCode prepare_directory(const char *directory, bool *made) {
  *made = false;
  char prefix[alnLOG_PATH_BYTES];
  uint32_t last = 0;
  ReturnCode rc = 0;
  for (uint32_t k = 1; rc == 0 && last == 0; ++k) {
    aduParsePath(directory, 1, k, &last, prefix);
    if (last == 0 && prefix[0] != '\0') rc = adiCheckLocation(prefix);
  }
  if (rc == 0) rc = adiCheckPath(directory);
  if (rc == 0) {
    const bool exists = adiCheckLocation(directory) == 0;
    // A directory that holds files is another log's, or the remains of one: never taken over.
    if (exists && adiCheckForEmptyDirectory(directory) != 0) {
      rc = lrcE_S_LOG_LOCATION_INVALID;
    } else if (!exists) {
      rc = adiCreateDir(directory);
      if (rc == 0) {
        *made = true;
        rc = adiSyncParentDir(directory);
      }
    }
  }
  return rc == 0 || is_stop(rc) ? rc : static_cast<ReturnCode>(lrcE_S_LOG_LOCATION_INVALID);
}

}  // namespace

extern "C" ReturnCode almCreateLog(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_almCreateLog);
  ReturnCode rc = 0;
  LogManagerGlobal *g = almGlobal();
  DapSessionData *s = aocSessionData();
  SessionAnchor *anchor = labpSessionAnchor;
  if (g == nullptr || s == nullptr || anchor == nullptr) {
    xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_almCreateLog), 1, arcE_NOT_STARTED, xcsInserts(), nullptr, 0, 0);
    rc = arcE_NOT_STARTED;
  } else if ((g->Flags & almGLOBAL_LOG_STARTED) != 0) {
    xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_almCreateLog), 2, arcE_ALREADY_STARTED, xcsInserts(), nullptr, 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  LogConfig config = almLogConfigDefaults;
  char logPath[alnLOG_PATH_BYTES] = "";
  char directory[alnLOG_PATH_BYTES] = "";
  bool made = false, created = false;
  if (rc == 0) rc = alnApplyKeptValues(alnFOR_CREATION, anchor->DirName, &config, logPath);
  if (rc == 0) {
    almLimitLogFiles(&config);
    without_slash(logPath, directory, sizeof directory);
    rc = prepare_directory(directory, &made);
  }
  if (rc == 0) {
    rc = hlgCreateLog(anchor->DirName, anchor->Prefix, logPath, &config);
    if (rc == hrcE_DISK_FULL)
      rc = lrcE_S_DISK_FULL;
    else if (rc == hrcE_LOCATION_INVALID)
      rc = lrcE_S_LOG_LOCATION_INVALID;
    else if (rc != 0 && !is_stop(rc))
      rc = arcE_LOGGING_ERROR;
    created = rc == 0;
  }
  char programs[almPROGRAM_DIRECTORY_BYTES] = "";
  if (rc == 0) rc = almQueryProgramDirectory(context, KJFN_almCreateLog, 3, programs);
  if (rc == 0) {
    LogConfig running = config;
    rc = unexpected(KJFN_almCreateLog, 5, hlgStartLog(anchor->DirName, anchor->Prefix, logPath, programs, &running));
    if (rc == 0) {
      g->Flags |= almGLOBAL_LOG_STARTED;
      // The creating connection attached while there was no log: it attaches again with a logger handle.
      almTerminate(context);
      rc = unexpected(KJFN_almCreateLog, 6, almInitialise(context));
      const uint64_t bytes = (uint64_t{running.PrimaryFiles} + running.SecondaryFiles) * running.FilePages * 45u /
                             100u * hlgPAGE_SIZE;
      g->ByteLimit = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
      // Fixed while the queue manager is made: its tuning values are the running queue manager's.
      g->QuietRecordMinimum = 100;
      g->RecordLimit = 1000;
      s->LogFileBytes = static_cast<uint32_t>(running.FilePages) * hlgPAGE_SIZE;
      if ((running.LogType & almLOG_TYPE_LINEAR) != 0) s->State |= aocSTATE_LINEAR_LOG;
    }
  }
  // What this call made goes again when it fails: the log's files, then its directory.
  if (rc != 0 && created) {
    if ((g->Flags & almGLOBAL_LOG_STARTED) != 0) {
      almTerminate(context);
      g->Flags &= ~almGLOBAL_LOG_STARTED;
      rc = aocCombineCodes(rc, unexpected(KJFN_almCreateLog, 7, hlgStopLog(anchor->DirName, anchor->Prefix)));
    }
    rc = aocCombineCodes(rc, unexpected(KJFN_almCreateLog, 8, hlgDeleteLog(anchor->DirName, anchor->Prefix, logPath)));
  }
  if (rc != 0 && made) {
    const ReturnCode removed = adiDeleteDir(directory);
    if (removed == 0) adiSyncParentDir(directory);
    rc = aocCombineCodes(rc, removed);
  }
  xtrFNC_EXIT(KJFN_almCreateLog, rc);
  return rc;
}

extern "C" ReturnCode almDeleteLog(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_almDeleteLog);
  ReturnCode rc = 0;
  SessionAnchor *anchor = labpSessionAnchor;
  LogConfig config = almLogConfigDefaults;
  char logPath[alnLOG_PATH_BYTES] = "";
  if (anchor == nullptr) {
    rc = unexpected(KJFN_almDeleteLog, 1, arcE_NOT_STARTED);
  } else {
    rc = alnApplyKeptValues(alnFOR_DELETION, anchor->DirName, &config, logPath);
  }
  if (rc == 0) {
    LogManagerGlobal *g = almGlobal();
    if (g != nullptr && (g->Flags & almGLOBAL_LOG_STARTED) != 0) {
      rc = unexpected(KJFN_almDeleteLog, 2, almTerminate(context));
      g->Flags &= ~almGLOBAL_LOG_STARTED;
      if (DapSessionData *s = aocSessionData()) s->State &= ~aocSTATE_LOG_UP;
      rc = aocCombineCodes(rc, unexpected(KJFN_almDeleteLog, 3, hlgStopLog(anchor->DirName, anchor->Prefix)));
    }
    if (aocSessionData() != nullptr)
      rc = aocCombineCodes(rc, unexpected(KJFN_almDeleteLog, 4, alsDeleteCheckPoint(context)));
  }
  if (rc == 0) {
    ReturnCode d = hlgDeleteLog(anchor->DirName, anchor->Prefix, logPath);
    if (d == hrcE_ALREADY_STARTED) {
      // Started by no one here: the remains of a queue manager that died. Stopped first, then deleted.
      d = hlgStopLog(anchor->DirName, anchor->Prefix);
      if (d == 0) d = hlgDeleteLog(anchor->DirName, anchor->Prefix, logPath);
    }
    rc = d == hrcE_LOG_DAMAGED ? static_cast<ReturnCode>(arcE_LOG_NOT_AVAILABLE) : unexpected(KJFN_almDeleteLog, 5, d);
  }
  if (rc == 0) {
    char directory[alnLOG_PATH_BYTES];
    without_slash(logPath, directory, sizeof directory);
    const ReturnCode removed = adiCheckLocation(directory) == 0 ? adiDeleteDir(directory) : 0u;
    if (removed == 0)
      adiSyncParentDir(directory);
    else
      xcsFFSTUnexpectedRC(KJFN_almDeleteLog, 6, removed);
  }
  xtrFNC_EXIT(KJFN_almDeleteLog, rc);
  return rc;
}
