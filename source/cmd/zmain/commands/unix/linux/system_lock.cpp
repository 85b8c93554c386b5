/*
 * The command lock (system_lock.h), Linux layer: System V semaphore sets with
 * SEM_UNDO, keyed from files under the data root.
 *
 * Crash: a process that dies holding a level has it given back by the kernel
 * (the undo adjustment); nothing is left to repair. A set whose key file was
 * removed without zslRemoveQMLock (a deletion killed half-way) stays unused
 * until its key comes round again, when it is simply found and used.
 */
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common_services.h"
#include "directory_tree.h"
#include "ffst.h"
#include "paths.h"
#include "product_group.h"
#include "stanza_files.h"
#include "system_lock.h"
#include "trace.h"

namespace {

constexpr int kMachine = 0;
constexpr int kQueueManager = 1;
constexpr int kSetSize = 2;
constexpr int kMode = 0660;
constexpr int kKeyCode = 'M';
constexpr uint16_t kComponent = 32;

struct Level {
  int SemId = -1;
  bool Held = false;
};
Level levels[2];

uint16_t index_of(FunctionId fid) { return static_cast<uint16_t>(xtrFID_INDEX(fid)); }

void report(FunctionId fid, uint32_t probe, uint32_t error = 0, DumpTripletList *dumps = nullptr) {
  xcsFFST(kComponent, index_of(fid), probe, xecF_E_UNEXPECTED_RC, xcsInserts(error), dumps, 0, 0);
}

// The machine-wide lock file: the data root's qmgrs/@SYSTEM, made when missing.
bool machine_lock_file(char *path, size_t length) {
  if (xcsBuildPath(xcsPATH_QMGRS, "@SYSTEM", path, length) != 0) return false;
  struct stat st;
  if (lstat(path, &st) != 0 && errno == ENOENT) (void)zutCreateDirectory(path);
  return true;
}

// The set of the level, found or created once per process; -1 after a report.
int set_of(int level, const char *lockFile) {
  if (levels[level].SemId != -1) return levels[level].SemId;
  errno = 0;
  const int32_t key = xcsFtok(lockFile, kKeyCode);
  if (key == -1) {
    report(KJFN_zslEnqueue, 4, static_cast<uint32_t>(errno),
           xcsDumpList({{"Lock file", lockFile, static_cast<uint32_t>(std::strlen(lockFile) + 1)}}));
    return -1;
  }
  errno = 0;
  int id = semget(key, kSetSize, IPC_CREAT | IPC_EXCL | kMode);
  if (id >= 0) {
    xcsGiveIpcToProductGroup('s', id);
  } else if (errno == EEXIST) {
    errno = 0;
    id = semget(key, kSetSize, 0);
  }
  if (id < 0) {
    report(KJFN_zslEnqueue, 5, static_cast<uint32_t>(errno), xcsDumpList({{"Key", &key, sizeof key}}));
    return -1;
  }
  levels[level].SemId = id;
  return id;
}

}  // namespace

extern "C" ReturnCode zslEnqueue(const char *qmName) noexcept {
  xtrFNC_ENTRY(KJFN_zslEnqueue);
  ReturnCode rc = 0;
  const int level = qmName == nullptr ? kMachine : kQueueManager;
  char lockFile[XCS_MAX_PATH] = "";
  if (level == kQueueManager) {
    if (!levels[kMachine].Held) {
      report(KJFN_zslEnqueue, 0);
      rc = xecSTOP;
    } else if ((rc = xcsGetIniFilename(qmName, lockFile, sizeof lockFile)) != 0) {
      xcsFFST(kComponent, index_of(KJFN_zslEnqueue), 1, rc, xcsInserts(rc, 0, qmName), nullptr, 0, 0);
    } else if (char *slash = std::strrchr(lockFile, '/'); slash != nullptr) {
      *slash = '\0';
    }
  } else if (levels[kQueueManager].Held) {
    report(KJFN_zslEnqueue, 2);
    rc = xecSTOP;
  } else if (!machine_lock_file(lockFile, sizeof lockFile)) {
    report(KJFN_zslEnqueue, 4);
    rc = xecSTOP;
  }
  if (rc == 0 && levels[level].Held) {
    report(KJFN_zslEnqueue, 3);
    rc = xecSTOP;
  }
  int id = -1;
  if (rc == 0 && (id = set_of(level, lockFile)) < 0) rc = xecSTOP;
  if (rc == 0) {
    // Wait for 0, then make it 1, in one call: nobody can come between.
    struct sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
    int r;
    do {
      errno = 0;
      r = semop(id, take, 2);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
      levels[level].Held = true;
    } else {
      report(KJFN_zslEnqueue, 6, static_cast<uint32_t>(errno));
      rc = xecSTOP;
    }
  }
  xtrFNC_EXIT(KJFN_zslEnqueue, rc);
  return rc;
}

extern "C" ReturnCode zslDequeue(const char *qmName) noexcept {
  xtrFNC_ENTRY(KJFN_zslDequeue);
  ReturnCode rc = 0;
  Level &level = levels[qmName == nullptr ? kMachine : kQueueManager];
  if (!level.Held) {
    report(KJFN_zslDequeue, 0);
    rc = xecSTOP;
  } else {
    struct sembuf release = {0, -1, SEM_UNDO};
    errno = 0;
    if (semop(level.SemId, &release, 1) == 0) {
      level.Held = false;
    } else {
      report(KJFN_zslDequeue, 1, static_cast<uint32_t>(errno));
      rc = xecSTOP;
    }
  }
  xtrFNC_EXIT(KJFN_zslDequeue, rc);
  return rc;
}

extern "C" ReturnCode zslRemoveQMLock(void) noexcept {
  xtrFNC_ENTRY(KJFN_zslDequeue);
  ReturnCode rc = 0;
  Level &level = levels[kQueueManager];
  if (level.SemId == -1) {
    rc = xecSTOP;
  } else {
    errno = 0;
    if (semctl(level.SemId, 0, IPC_RMID) != 0 && errno != EINVAL && errno != EIDRM) {
      report(KJFN_zslDequeue, 2, static_cast<uint32_t>(errno));
      rc = xecSTOP;
    }
    level.SemId = -1;
    level.Held = false;
  }
  xtrFNC_EXIT(KJFN_zslDequeue, rc);
  return rc;
}
