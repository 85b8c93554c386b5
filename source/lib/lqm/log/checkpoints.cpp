/*
 * Checkpoints (checkpoints.h): the log manager's records that bound restart,
 * the checkpoint file, and the log's checkpoint restart point.
 *
 * The file is opened, written with synchronous data writes and closed by
 * every call, so no descriptor outlives it; its calls are the durable
 * files' (durable_files.h), so that a crash test's image of the disk sees
 * each write; a file that is busy (being
 * executed, ETXTBSY) is tried again a bounded number of times, never for
 * ever. Failures of the file's system calls are reported once, with the
 * call's name and errno, and become 0x20007002.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "dates.h"
#include "durable_files.h"
#include "ffst.h"
#include "lqm/catalogue/media_images.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/log/checkpoints.h"
#include "lqm/log/log_manager.h"
#include "lqm/log/log_neighbours.h"
#include "messages.h"
#include "trace.h"

namespace {

// At most six tries with a pause after each busy one but the last, so a file that stays busy holds
// the caller for about 50 seconds (5 pauses of 10) before the error is reported.
constexpr uint32_t kBusyAttempts = 6;
constexpr auto kBusyPause = std::chrono::seconds(10);

// almEndCheckPoint passes these two codes on unchanged; other failures of its last two steps are
// reported and become lrcE_UNEXPECTED_ERROR.
bool is_stop(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

// False without session data or when the path does not fit, so a truncated name is never used.
// Callers differ: recording fails, reading says the object is missing, deleting does nothing and
// returns 0.
bool path_of(char *out, size_t size) {
  const DapSessionData *s = aocSessionData();
  if (s == nullptr) return false;
  // The precision bounds the read to the field's size, so QueueLocation needs no terminating null.
  const int n = std::snprintf(out, size, "%.*s/%s", static_cast<int>(sizeof s->QueueLocation), s->QueueLocation,
                              almCHECKPOINT_FILE_NAME);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Returns the same code whatever err is, so that callers can report and set rc in one expression.
// The count is the number of bytes written before a failed write, and 0 for the other calls.
ReturnCode file_error(FunctionId fid, const char *call, const char *path, int err, uint32_t count = 0) {
  const char *text = std::strerror(err);
  xcsFFST(almCOMPONENT, xtrFID_INDEX(fid), 1, xecF_E_UNEXPECTED_SYSTEM_RC, xcsInserts(static_cast<uint32_t>(err), count, call),
          xcsDumpList({{"Filename passed to system call", path, static_cast<uint16_t>(std::strlen(path) + 1)},
                       {"strerror from system call", text, static_cast<uint16_t>(std::strlen(text) + 1)}}),
          0, 0);
  return arcE_FILE_ERROR;
}

// Continues after a short write: if 20 of 56 bytes are taken, the next round writes 36 bytes at
// offset 20 past at. On failure *done still holds what was written, for the caller's report.
bool write_all(int fd, const void *data, size_t n, off_t at, size_t *done) {
  *done = 0;
  while (*done < n) {
    iovec piece{const_cast<char *>(static_cast<const char *>(data)) + *done, n - *done};
    const ssize_t w = xcsIoPwritev(fd, &piece, 1, at + static_cast<off_t>(*done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that takes nothing sets no errno, yet the caller reports errno; without this it
      // would name a stale error.
      if (w == 0) errno = ENOSPC;
      return false;
    }
    *done += static_cast<size_t>(w);
  }
  return true;
}

// Syncs the directory holding path, so that a name made there outlasts a crash.
ReturnCode sync_directory_of(const char *path) {
  char dir[512];
  const char *slash = std::strrchr(path, '/');
  const size_t n = slash == nullptr ? 0 : static_cast<size_t>(slash - path);
  std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(n), path);
  const int fd = xcsIoOpen(n == 0 ? "." : dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return file_error(KJFN_alsRecordCheckPoint, "open()", dir, errno);
  ReturnCode rc = 0;
  if (xcsIoFsync(fd) != 0) rc = file_error(KJFN_alsRecordCheckPoint, "fsync()", dir, errno);
  xcsIoClose(fd);
  return rc;
}

}  // namespace

// Fields not set here stay zero from the memset; the all-ones Qid stands for no object, so zero
// would not do.
extern "C" void almLogManagerHeader(uint32_t type, ALRH *h) noexcept {
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->Eyecatcher, almALRH_EYE, 4);
  h->Version = almALRH_VERSION;
  h->LogRecdOwnr = almOWNER_LOG_MANAGER;
  h->LogRecdType = type;
  h->Qid = QID{0xFFFFFFFFu, 0xFFFFFFFFu};
}

// Opens or creates the file, builds the complete new image in memory, then writes it in two steps.
// The old contents must be read first, because the slot of the previous checkpoint is written back
// with the new one.
extern "C" ReturnCode alsRecordCheckPoint(const DapContext *, const CheckPointLSNs *lsns) noexcept {
  xtrFNC_ENTRY(KJFN_alsRecordCheckPoint);
  ReturnCode rc = 0;
  char path[512];
  int fd = -1;
  bool created = false;
  if (!path_of(path, sizeof path)) {
    rc = file_error(KJFN_alsRecordCheckPoint, "open()", "", ENAMETOOLONG);
  } else {
    for (uint32_t attempt = 1; fd < 0; ++attempt) {
      // Tried without O_CREAT first, so that created is set only when this call made the name. If
      // another process makes it between the two opens, O_EXCL gives EEXIST and the loop goes back
      // to opening the existing file.
      fd = xcsIoOpen(path, O_RDWR | O_DSYNC | O_CLOEXEC, 0);
      if (fd < 0 && errno == ENOENT) {
        fd = xcsIoOpen(path, O_RDWR | O_DSYNC | O_CLOEXEC | O_CREAT | O_EXCL, 0660);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) continue;
      }
      // Success leaves through the loop condition; an interrupted open is retried at once, without
      // the pause.
      if (fd >= 0 || errno == EINTR) continue;
      if (errno != ETXTBSY || attempt >= kBusyAttempts) {
        rc = file_error(KJFN_alsRecordCheckPoint, "open()", path, errno);
        break;
      }
      std::this_thread::sleep_for(kBusyPause);
    }
  }
  // This zeroed image, with selector 0, is the starting point for a new file and for one too short
  // to hold a full image.
  CheckPointFile image{};
  image.Version = almCHECKPOINT_VERSION;
  if (rc == 0 && created) {
    // The mode given at creation is cut by the process's umask; this sets it in full.
    if (fchmod(fd, 0660) != 0) rc = file_error(KJFN_alsRecordCheckPoint, "chmod()", path, errno);
    // The new name must outlast a crash before the first selector names a slot.
    else rc = sync_directory_of(path);
  } else if (rc == 0) {
    CheckPointFile old{};
    const ssize_t got = pread(fd, &old, sizeof old, 0);
    if (got < 0) rc = file_error(KJFN_alsRecordCheckPoint, "read()", path, errno);
    else if (got == static_cast<ssize_t>(sizeof old)) image = old;
  }
  if (rc == 0) {
    // Selector 1 gives slot 2; 2 gives slot 1, and so does 0, the state before any checkpoint
    // completed.
    const uint32_t slot = image.Selector == 1 ? 2u : 1u;
    image.Slots[slot - 1] = *lsns;
    size_t done = 0;
    // The image still carries the old selector. With selector 1, this puts the new LSNs at offset
    // 32 and leaves 1 at offset 0; only the next write changes those four bytes to 2. The order on
    // disk rests on O_DSYNC: without it the selector could arrive before its slot.
    if (!write_all(fd, &image, sizeof image, 0, &done)) {
      rc = file_error(KJFN_alsRecordCheckPoint, "write()", path, errno, static_cast<uint32_t>(done));
    } else if (!write_all(fd, &slot, sizeof slot, 0, &done)) {
      rc = file_error(KJFN_alsRecordCheckPoint, "write()", path, errno, static_cast<uint32_t>(done));
    }
  }
  // The file is closed on error paths too, but a failed close does not replace an earlier error.
  if (fd >= 0 && xcsIoClose(fd) != 0 && rc == 0) rc = file_error(KJFN_alsRecordCheckPoint, "close()", path, errno);
  xtrFNC_EXIT(KJFN_alsRecordCheckPoint, rc);
  return rc;
}

// *lsns is written only on success. A missing file is an ordinary answer and is not reported.
extern "C" ReturnCode alsReadCheckPoint(const DapContext *, CheckPointLSNs *lsns) noexcept {
  xtrFNC_ENTRY(KJFN_alsReadCheckPoint);
  ReturnCode rc = 0;
  char path[512];
  int fd = -1;
  if (!path_of(path, sizeof path)) {
    rc = arcE_OBJECT_MISSING;
  } else {
    do {
      fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) rc = errno == ENOENT ? arcE_OBJECT_MISSING : file_error(KJFN_alsReadCheckPoint, "open()", path, errno);
  }
  if (rc == 0) {
    CheckPointFile image{};
    const ssize_t got = pread(fd, &image, sizeof image, 0);
    // The selector is checked before it is used as an index: 0 would wrap to an element far
    // outside the two slots.
    if (got < 0) rc = file_error(KJFN_alsReadCheckPoint, "read()", path, errno);
    else if (got != static_cast<ssize_t>(sizeof image) || (image.Selector != 1 && image.Selector != 2))
      rc = arcW_NO_CHECKPT_DATA;
    else
      *lsns = image.Slots[image.Selector - 1];
    close(fd);
  }
  xtrFNC_EXIT(KJFN_alsReadCheckPoint, rc);
  return rc;
}

extern "C" ReturnCode alsDeleteCheckPoint(const DapContext *) noexcept {
  xtrFNC_ENTRY(KJFN_alsDeleteCheckPoint);
  ReturnCode rc = 0;
  char path[512];
  if (path_of(path, sizeof path) && xcsIoUnlink(path) != 0 && errno != ENOENT)
    rc = file_error(KJFN_alsDeleteCheckPoint, "unlink()", path, errno);
  xtrFNC_EXIT(KJFN_alsDeleteCheckPoint, rc);
  return rc;
}

// *oldestTran is null unless the last step sets it, and *checkPoint is untouched if the Start
// Queue Manager record fails.
extern "C" ReturnCode almBeginCheckPoint(const DapContext *context, LSN *checkPoint, LSN *oldestTran) noexcept {
  xtrFNC_ENTRY(KJFN_almBeginCheckPoint);
  ReturnCode rc = 0;
  const DapSessionData *s = aocSessionData();
  *oldestTran = LSN{};
  if (s != nullptr && (s->State & aocSTATE_STARTING) != 0) {
    ALRH h;
    almLogManagerHeader(almTYPE_START_QUEUE_MANAGER, &h);
    AlmStartQueueManager body{};
    body.Version = almQUEUE_MANAGER_RECORD_VERSION;
    xcsQueryPutDateTime(body.Date, body.Time);
    const void *address = &body;
    const uint32_t length = sizeof body;
    LSN lsn;
    rc = almLogIt(context, &h, 0, 1, &address, &length, 0, NULL_HQC, &lsn);
  }
  if (rc == 0) {
    ALRH h;
    almLogManagerHeader(almTYPE_START_CHECKPOINT, &h);
    // Header only, no body. Its LSN, not that of the record before it, is the checkpoint's.
    rc = almLogIt(context, &h, 0, 0, nullptr, nullptr, 0, NULL_HQC, checkPoint);
  }
  // The transaction table follows: a redo from this checkpoint re-creates what started before it.
  if (rc == 0) rc = atmCheckpoint(const_cast<DapContext *>(context), oldestTran);
  xtrFNC_EXIT(KJFN_almBeginCheckPoint, rc);
  return rc;
}

// Each step depends on the one before: media LSNs, End Checkpoint record, checkpoint file, restart
// point. A failure stops the sequence, so the log's restart point is not moved to a checkpoint the
// file does not name.
extern "C" ReturnCode almEndCheckPoint(const DapContext *context, LSN checkPoint, LSN oldestTran) noexcept {
  xtrFNC_ENTRY(KJFN_almEndCheckPoint);
  const DapSessionData *s = aocSessionData();
  const bool linear = s != nullptr && (s->State & aocSTATE_LINEAR_LOG) != 0;
  // A linear log keeps every object's image from the oldest media LSN on.
  LSN media{};
  ReturnCode rc = linear ? aomRecordMediaLSNs(const_cast<DapContext *>(context), &media) : 0u;
  const CheckPointLSNs lsns{checkPoint, oldestTran, media};
  // The LSNs lie behind the header in one struct because almLogIt gets a null body address below:
  // the header's address is its only way to them.
  struct {
    ALRH h;
    CheckPointLSNs lsns;
  } end{{}, lsns};
  almLogManagerHeader(almTYPE_END_CHECKPOINT, &end.h);
  const void *address = nullptr;
  const uint32_t length = sizeof lsns;
  LSN lsn;
  // Forced, so that the record is on disk before the checkpoint file names this checkpoint.
  if (rc == 0) rc = almLogIt(context, &end.h, almLOG_FORCE, 1, &address, &length, 0, NULL_HQC, &lsn);
  if (rc == 0) {
    rc = alsRecordCheckPoint(context, &lsns);
    if (rc != 0 && !is_stop(rc)) {
      xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_almEndCheckPoint), 1, lrcE_UNEXPECTED_ERROR, xcsInserts(rc), nullptr, 0, 0);
      rc = lrcE_UNEXPECTED_ERROR;
    }
  }
  hlgHandle logger = almLoggerHandle(context);
  if (rc == 0 && logger == nullptr) rc = arcE_NOT_STARTED;
  if (rc == 0) {
    rc = hlgSetLogRestartLSN(logger, &checkPoint, hlgRESTART_CHECKPOINT);
    // Only a warning about space; the checkpoint still counts as complete.
    if (rc == hrcW_LOG_GETTING_FULL) rc = 0;
    if (rc != 0 && !is_stop(rc)) {
      xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_almEndCheckPoint), 2, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
      rc = lrcE_UNEXPECTED_ERROR;
    }
  }
  // Messages only: an extent name that cannot be formed drops its message and leaves rc at 0. With
  // the oldest unit of work at LSN 100 and the checkpoint at 500, restart is 100; with a null
  // oldestTran it is 500.
  if (rc == 0 && linear) {
    // The oldest extent restart needs: the checkpoint's, or an older unit of work's; and media recovery's.
    const LSN &restart = !hlgIsNullLSN(oldestTran) && sqlpclsn(&oldestTran, &checkPoint) <= 0 ? oldestTran : checkPoint;
    const char *qm = labpSessionAnchor != nullptr ? labpSessionAnchor->QMNameString : "";
    char name[hlgEXTENT_NAME_LENGTH];
    if (hlgLSNToExtentName(logger, &restart, name) == 0)
      xcsDisplayMessageForSubpool(context->Subpool, arcI_MSG_RESTART_EXTENT, xcsInserts(0, 0, qm, name), xcsDEST_ERRLOG_2);
    if (!hlgIsNullLSN(media) && hlgLSNToExtentName(logger, &media, name) == 0)
      xcsDisplayMessageForSubpool(context->Subpool, arcI_MSG_MEDIA_EXTENT, xcsInserts(0, 0, qm, name), xcsDEST_ERRLOG_2);
  }
  xtrFNC_EXIT(KJFN_almEndCheckPoint, rc);
  return rc;
}
