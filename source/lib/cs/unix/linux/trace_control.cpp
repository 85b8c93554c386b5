/*
 * The platform half of trace: the trace lock and the "XTTS" control segment
 * (System V objects keyed by xcsFtok on the data root's errors directory, 'S'
 * and 'M'), the process's trace file "AKJ%d.TRC" in the trace directory and its
 * rollover to the TRS name, and the time of day.
 *
 * Who may switch trace on: both System V objects are created by root or a
 * member of the product group only, mode 0660 with the product group (0600
 * without one), and a segment is honoured only when nobody outside its owner
 * and the product group can write it. Trace files are 0640, opened without
 * following a symbolic link.
 *
 * Locks: the trace lock serialises the trace commands with each other and with
 * a process's first attachment; the kernel undoes a dead holder's lock. Within
 * a process, fileMutex serialises opening, closing and rollover of the file;
 * writers never take it (each record is one write on the shared descriptor).
 * A crash leaves at worst a TRC file and a TRS file, both complete up to the
 * last whole record.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common_services.h"
#include "control_blocks.h"
#include "ffst.h"
#include "paths.h"
#include "product_group.h"
#include "trace.h"
#include "undo_locks.h"
#include "trace_files.h"

bool xtrTraceFileOpenFailed = false;

namespace {

constexpr int kFileFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kFileMode = 0640;

pthread_mutex_t fileMutex = PTHREAD_MUTEX_INITIALIZER;

union semun {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

int32_t control_key(int letter) {
  char path[XCS_MAX_PATH];
  if (xcsBuildPath(xcsPATH_ERRORS, nullptr, path, sizeof path) != 0) return -1;
  return xcsFtok(path, letter);
}

// Access refused by the objects' modes: this process is not one that may use
// them, and trace stays off for it without a report.
bool denied(int e) { return e == EACCES || e == EPERM; }

int open_file(const char *path) {
  errno = 0;
  int fd = open(path, kFileFlags, kFileMode);
  if (fd >= 0) xcsSetProductAccess(fd, kFileMode);
  return fd;
}

// The segment can be written only by its owner and the product group, and its
// owner and creator are root, this process's user or members of the group.
bool segment_trusted(int shmid) {
  struct shmid_ds ds;
  if (shmctl(shmid, IPC_STAT, &ds) != 0) return false;
  const mode_t mode = ds.shm_perm.mode & 0777;
  gid_t gid = 0;
  const bool haveGroup = xcsProductGroup(&gid) != 0;
  auto trusted_user = [&](uid_t u) {
    return u == 0 || u == geteuid() || (haveGroup && xcsIsProductGroupMember(u));
  };
  if ((mode & 0002) != 0) return false;
  if ((mode & 0020) != 0 && !(haveGroup && ds.shm_perm.gid == gid)) return false;
  return trusted_user(ds.shm_perm.uid) && trusted_user(ds.shm_perm.cuid);
}

}  // namespace

bool xtrMayUseControls(void) noexcept {
  // Without the group every user keeps objects of their own (mode 0600).
  return !xcsProductGroup(nullptr) || xcsIsProductGroupMember(geteuid());
}

extern "C" ReturnCode xtrGetTraceLock(void) noexcept {
  constexpr FunctionId fid = KJFN_xtrGetTraceLock;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  XihTraceProcess &tp = CSCtrl->Trace;
  if (tp.LockSemId == -1) {
    errno = 0;
    int32_t key = control_key('S');
    if (key == -1) {
      xcsFFSTSystemCall(fid, 1, "xcsFtok", errno);
      rc = xecSTOP;
    } else {
      const int mode = xcsProductIpcMode();
      errno = 0;
      int id = semget(key, 1, IPC_CREAT | IPC_EXCL | mode);
      if (id >= 0) {
        gid_t gid;
        if (xcsProductGroup(&gid)) {
          struct semid_ds ds;
          semun arg;
          arg.buf = &ds;
          if (semctl(id, 0, IPC_STAT, arg) == 0) {
            ds.sem_perm.gid = gid;
            ds.sem_perm.mode = static_cast<unsigned short>(mode);
            semctl(id, 0, IPC_SET, arg);
          }
        }
      } else if (errno == EEXIST) {
        errno = 0;
        id = semget(key, 1, 0);
      }
      if (id < 0) {
        int e = errno;
        if (denied(e)) {
          tp.CtlDenied = 1;
        } else {
          xcsFFSTSystemCall(fid, 2, "semget", e, xcsDumpList({{"Key", &key, sizeof key}}));
        }
        rc = xecSTOP;
      } else {
        tp.LockSemId = id;
      }
    }
  }
  if (rc == 0) {
    int error = xcsTakeUndoLock(tp.LockSemId, 0);
    if (error != 0) {
      xcsFFSTSystemCall(fid, 3, "semop", error);
      rc = xecSTOP;
    }
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode xtrReleaseTraceLock(void) noexcept {
  constexpr FunctionId fid = KJFN_xtrReleaseTraceLock;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  int error = xcsGiveUndoLock(CSCtrl->Trace.LockSemId, 0);
  if (error != 0) {
    xcsFFSTSystemCall(fid, 10, "semop", error);
    rc = xecSTOP;
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode xtrAccessCtlMem(void) noexcept {
  constexpr FunctionId fid = KJFN_xtrAccessCtlMem;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  XihTraceProcess &tp = CSCtrl->Trace;
  if (tp.CtlMem == nullptr) {
    errno = 0;
    int32_t key = control_key('M');
    int id = -1;
    if (key == -1) {
      xcsFFSTSystemCall(fid, 20, "xcsFtok", errno);
      rc = xecSTOP;
    } else {
      const int mode = xcsProductIpcMode();
      errno = 0;
      id = shmget(key, xtrCTL_SIZE, IPC_CREAT | IPC_EXCL | mode);
      if (id >= 0) {
        gid_t gid;
        struct shmid_ds ds;
        if (xcsProductGroup(&gid) && shmctl(id, IPC_STAT, &ds) == 0) {
          ds.shm_perm.gid = gid;
          ds.shm_perm.mode = static_cast<unsigned short>(mode);
          shmctl(id, IPC_SET, &ds);
        }
      } else if (errno == EEXIST) {
        errno = 0;
        id = shmget(key, xtrCTL_SIZE, 0);
      }
      if (id < 0) {
        int e = errno;
        if (denied(e))
          tp.CtlDenied = 1;
        else
          xcsFFSTSystemCall(fid, 21, "shmget", e, xcsDumpList({{"Key", &key, sizeof key}}));
        rc = xecSTOP;
      }
    }
    if (rc == 0) {
      errno = 0;
      void *p = shmat(id, nullptr, 0);
      if (p == reinterpret_cast<void *>(-1)) {
        int e = errno;
        if (denied(e))
          tp.CtlDenied = 1;
        else
          xcsFFSTSystemCall(fid, 22, "shmat", e);
        rc = xecSTOP;
      } else {
        tp.CtlShmId = id;
        tp.CtlTrusted = segment_trusted(id) ? 1 : 0;
        auto *ctl = static_cast<TraceControlMemory *>(p);
        // A segment of someone else's making is read, never repaired.
        if (tp.CtlTrusted && std::memcmp(ctl->StrucId, "XTTS", 4) != 0) {
          std::memset(p, 0, xtrCTL_SIZE);
          std::memcpy(ctl->StrucId, "XTTS", 4);
        }
        tp.CtlMem = p;
      }
    }
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode xtrReleaseCtlMem(void) noexcept {
  constexpr FunctionId fid = KJFN_xtrReleaseCtlMem;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  XihTraceProcess &tp = CSCtrl->Trace;
  if (tp.CtlMem != nullptr) {
    errno = 0;
    if (shmdt(tp.CtlMem) != 0) {
      xcsFFSTSystemCall(fid, 30, "shmdt", errno);
      rc = xecSTOP;
    }
    tp.CtlMem = nullptr;
    tp.CtlShmId = -1;
    tp.CtlTrusted = 0;
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode xtrReportCtlMem(void) noexcept { return 0; }

ReturnCode xtrOpenTraceFile(void) noexcept {
  constexpr FunctionId fid = KJFN_xtrOpenTraceFile;
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  XihTraceProcess &tp = CSCtrl->Trace;
  int error = 0;
  pthread_mutex_lock(&fileMutex);
  if (tp.Fd < 0) {
    char name[32];
    std::snprintf(name, sizeof name, "AKJ%d.TRC", static_cast<int>(CSCtrl->Pid));
    int fd = -1;
    error = ENAMETOOLONG;
    if (xcsBuildPath(xcsPATH_TRACE, name, tp.Path, sizeof tp.Path) == 0) {
      fd = open_file(tp.Path);
      error = errno;
    }
    if (fd >= 0) {
      tp.Fd = fd;
      error = 0;
    } else {
      xtrTraceFileOpenFailed = true;
      tp.OpenFailed = 1;
    }
  }
  pthread_mutex_unlock(&fileMutex);
  if (error != 0) {
    xcsFFSTSystemCall(fid, 50, "open", error,
                      xcsDumpList({{"Trace file", tp.Path,
                                    static_cast<uint32_t>(std::strlen(tp.Path) + 1)}}));
    rc = xecSTOP;
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

void xtrCloseTraceFile(void) noexcept {
  pthread_mutex_lock(&fileMutex);
  int fd = CSCtrl->Trace.Fd;
  // Writers read the descriptor once per record: it is withdrawn before it is
  // closed so that none of them starts a record on a number about to be reused.
  CSCtrl->Trace.Fd = -1;
  if (fd >= 0) close(fd);
  pthread_mutex_unlock(&fileMutex);
}

void xtrWriteRecord(const void *record, size_t length) noexcept {
  int fd = CSCtrl->Trace.Fd;
  if (fd < 0) return;
  ssize_t w = write(fd, record, length);
  (void)w;
}

void xtrCheckWrap(void) noexcept {
  XihTraceProcess &tp = CSCtrl->Trace;
  int fd = tp.Fd;
  if (fd < 0 || tp.MaxSize == 0) return;
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0 || static_cast<uint64_t>(end) < tp.MaxSize) return;
  // Threads of one process share the descriptor: one of them moves the file
  // and the others find it short again.
  pthread_mutex_lock(&fileMutex);
  fd = tp.Fd;
  end = fd >= 0 ? lseek(fd, 0, SEEK_END) : -1;
  if (end >= 0 && static_cast<uint64_t>(end) >= tp.MaxSize) {
    char saved[XCS_MAX_PATH];
    std::snprintf(saved, sizeof saved, "%s", tp.Path);
    size_t n = std::strlen(saved);
    if (n > 0) saved[n - 1] = 'S';
    errno = 0;
    bool move = unlink(saved) == 0 || errno == ENOENT;
    if (move) (void)rename(tp.Path, saved);
    // The new file takes the old descriptor's number in one step, so a record
    // written meanwhile lands whole in one file or the other.
    int nfd = open_file(tp.Path);
    if (nfd >= 0) {
      dup2(nfd, fd);
      close(nfd);
    }
    ++tp.Wrap;
  }
  pthread_mutex_unlock(&fileMutex);
}

extern "C" void xpaGetTime(uint32_t *seconds, uint32_t *microseconds) noexcept {
  if (seconds == nullptr && microseconds == nullptr) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (seconds != nullptr) *seconds = static_cast<uint32_t>(ts.tv_sec);
  if (microseconds != nullptr) *microseconds = static_cast<uint32_t>(ts.tv_nsec / 1000);
}
