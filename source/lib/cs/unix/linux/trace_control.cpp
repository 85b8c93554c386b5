/*
 * The platform half of trace: the trace lock and the "XTTS" control segment
 * (System V objects keyed by xcsFtok on the data root's errors directory, 'S'
 * and 'M'), the process's trace file "AKJ%d.TRC" in the trace directory and its
 * rollover to the TRS name, and the time of day.
 *
 * Who may switch trace on: root, the members of the product group and, on a
 * machine without that group, the owner of the errors directory the objects
 * are keyed by. Only they create or take the lock and attach the segment; any
 * other process leaves both alone, without a report, and traces nothing. The
 * objects are made mode 0660 with the product group (0600 without one), and a
 * segment is honoured only when nobody outside its owner and the product group
 * can write it.
 *
 * The trace directory is open to every user and the file names predictable: a
 * trace file is one the process creates, or a regular file with one link of
 * its own user's (or root's); any other file, link or FIFO of the name ends
 * trace for the process. Files are 0640.
 *
 * The descriptor: writers load its number once per record, without a lock,
 * and may still hold it when trace is switched off. The number is therefore
 * never closed while the process runs: switching off puts /dev/null under it
 * and the next trace file takes the same number again, so a record written
 * late goes nowhere instead of into whatever file the process opened next.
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
#include "processes.h"
#include "product_group.h"
#include "trace.h"
#include "undo_locks.h"
#include "trace_files.h"
#include "unix/linux/shared_directory_files.h"

bool xtrTraceFileOpenFailed = false;

namespace {

constexpr mode_t kFileMode = 0640;

pthread_mutex_t fileMutex = PTHREAD_MUTEX_INITIALIZER;
// Another thread may have been writing the trace file at a fork: the child
// opens its own file, under a lock of its own.
[[maybe_unused]] const int forkHandlerInstalled =
    pthread_atfork(nullptr, nullptr, [] { pthread_mutex_init(&fileMutex, nullptr); });
// The number of the last trace file, now on /dev/null; -1 before the first.
int parkedFd = -1;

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

// The process's trace file; -1 with errno set when the name is not safe to use.
int open_file(const char *path) {
  bool created = false;
  int error = 0;
  int fd = xcsOpenInSharedDirectory(path, O_WRONLY | O_APPEND, kFileMode, xcsFileOwner::UsOrRoot,
                                    &created, &error);
  if (fd >= 0)
    xcsSetProductAccess(fd, kFileMode);
  else
    errno = error;
  return fd;
}

// Puts the file open as fd under the number `onto`, close-on-exec, and frees
// fd's own number. False (nothing changed) when the system refuses.
bool move_descriptor(int fd, int onto) {
  if (dup3(fd, onto, O_CLOEXEC) < 0) return false;
  close(fd);
  return true;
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

// A segment nobody is attached to whose creator and last user have ended.
bool segment_stale(int shmid) {
  struct shmid_ds ds;
  return shmctl(shmid, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0 && !xcsIsProcessAlive(ds.shm_cpid) &&
         !xcsIsProcessAlive(ds.shm_lpid);
}

// Whether an attached segment is the trace controls: their eye-catcher, or all
// zero as its creator leaves it until it writes the eye-catcher.
bool holds_controls(const void *p) {
  const auto *bytes = static_cast<const unsigned char *>(p);
  if (std::memcmp(bytes, "XTTS", 4) == 0) return true;
  for (size_t i = 0; i < xtrCTL_SIZE; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

/*
 * The control segment under key, created when absent, attached. Keys come from
 * inode numbers, so a segment a deleted tree or another program left may sit
 * under it: one that is not the trace controls is removed when nobody uses it
 * and its users are dead, and the segment made again; otherwise it is reported
 * (naming key and directory) and left alone, and trace controls stay off.
 * 0 with *id and *at, or an error number (EEXIST: reported).
 */
int attach_control_segment(int32_t key, int mode, int *id, void **at) {
  for (int attempt = 0;; ++attempt) {
    errno = 0;
    int shmid = shmget(key, xtrCTL_SIZE, IPC_CREAT | IPC_EXCL | mode);
    if (shmid >= 0) {
      gid_t gid;
      struct shmid_ds ds;
      if (xcsProductGroup(&gid) && shmctl(shmid, IPC_STAT, &ds) == 0) {
        ds.shm_perm.gid = gid;
        ds.shm_perm.mode = static_cast<unsigned short>(mode);
        shmctl(shmid, IPC_SET, &ds);
      }
    } else if (errno == EEXIST) {
      errno = 0;
      shmid = shmget(key, 0, 0);
      if (shmid < 0 && errno == ENOENT) continue;  // removed meanwhile
    }
    if (shmid < 0) return errno;
    struct shmid_ds ds;
    bool usable = shmctl(shmid, IPC_STAT, &ds) == 0 && ds.shm_segsz >= xtrCTL_SIZE;
    void *p = nullptr;
    if (usable) {
      errno = 0;
      p = shmat(shmid, nullptr, 0);
      if (p == reinterpret_cast<void *>(-1)) return errno;
      usable = holds_controls(p);
      if (!usable) shmdt(p);
    }
    if (usable) {
      *id = shmid;
      *at = p;
      return 0;
    }
    if (attempt == 0 && segment_stale(shmid) && shmctl(shmid, IPC_RMID, nullptr) == 0) {
      xtr_text("A stale segment under the trace controls' key was removed");
      continue;
    }
    char dir[XCS_MAX_PATH], text[XCS_MAX_PATH + 128];
    if (xcsBuildPath(xcsPATH_ERRORS, nullptr, dir, sizeof dir) != 0) dir[0] = '\0';
    std::snprintf(text, sizeof text, "key 0x%08x of %s is taken by segment %d, not the trace controls",
                  static_cast<unsigned>(key), dir, shmid);
    xcsFFST(xtrFID_COMPONENT(KJFN_xtrAccessCtlMem), xtrFID_INDEX(KJFN_xtrAccessCtlMem), 23,
            xecF_E_UNEXPECTED_SYSTEM_RC, xcsInserts(static_cast<uint32_t>(key), static_cast<uint32_t>(shmid), text),
            nullptr, 0, 0);
    return EEXIST;
  }
}

}  // namespace

bool xtrMayUseControls(void) noexcept {
  const uid_t me = geteuid();
  if (xcsProductGroup(nullptr)) return xcsIsProductGroupMember(me) != 0;
  // Without the group the objects are their creator's alone (mode 0600), and
  // one lock and one segment serve the data root: they are for root and the
  // owner of the data root's errors directory, whose processes create them.
  if (me == 0) return true;
  char path[XCS_MAX_PATH];
  struct stat st;
  return xcsBuildPath(xcsPATH_ERRORS, nullptr, path, sizeof path) == 0 && lstat(path, &st) == 0 &&
         st.st_uid == me;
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
      char file[XCS_MAX_PATH];
      if (xcsBuildPath(xcsPATH_ERRORS, nullptr, file, sizeof file) != 0) file[0] = '\0';
      int id = -1;
      bool created = false;
      const int opened = xcsOpenLockSet(key, 1, mode, file, fid, 4, &id, &created);
      if (opened != 0) {
        id = -1;
        errno = opened;
      }
      if (opened == EEXIST) {
        tp.CtlDenied = 1;  // reported: trace controls stay off for this process
        errno = EACCES;
      } else if (created) {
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
    if (denied(error)) {
      // Another user's lock: trace stays off for this process.
      tp.CtlDenied = 1;
      rc = xecSTOP;
    } else if (error != 0) {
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
    void *p = nullptr;
    if (key == -1) {
      xcsFFSTSystemCall(fid, 20, "xcsFtok", errno);
      rc = xecSTOP;
    } else {
      const int e = attach_control_segment(key, xcsProductIpcMode(), &id, &p);
      if (e == EEXIST || denied(e)) {
        tp.CtlDenied = 1;
        rc = xecSTOP;
      } else if (e != 0) {
        xcsFFSTSystemCall(fid, 21, "shmget", e, xcsDumpList({{"Key", &key, sizeof key}}));
        rc = xecSTOP;
      }
    }
    if (rc == 0) {
      tp.CtlShmId = id;
      tp.CtlTrusted = segment_trusted(id) ? 1 : 0;
      auto *ctl = static_cast<TraceControlMemory *>(p);
      // A segment of someone else's making is read, never repaired; a fresh
      // one (all zero) gets its eye-catcher.
      if (tp.CtlTrusted && std::memcmp(ctl->StrucId, "XTTS", 4) != 0) std::memcpy(ctl->StrucId, "XTTS", 4);
      tp.CtlMem = p;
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
      if (parkedFd >= 0 && move_descriptor(fd, parkedFd)) {
        fd = parkedFd;
        parkedFd = -1;
      }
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
  // Withdrawn first, so that no writer starts a record on it from now on; a
  // writer that loaded it already writes to /dev/null, or, when that cannot be
  // had, still to the file it was meant for.
  CSCtrl->Trace.Fd = -1;
  if (fd >= 0) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && !move_descriptor(null, fd)) close(null);
    // An older number still parked (its reuse failed) stays open too.
    parkedFd = fd;
  }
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
    if (nfd >= 0 && !move_descriptor(nfd, fd)) close(nfd);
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
