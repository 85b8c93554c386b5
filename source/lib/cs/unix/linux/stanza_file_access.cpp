/*
 * Opening, locking, copying and closing stanza files: the edit protocol.
 *
 * Files of a stanza file F during an edit: F itself, rewritten in place under an
 * exclusive record lock; F.tmp, a scratch copy of F that exists only until it is
 * renamed; F.bak, the complete old text of F. F.bak outside an edit means that an
 * edit was interrupted: the next open for edit copies it back over F before
 * anything else. F is rewritten in place, never replaced, so that a process
 * waiting for its lock holds the same file the editor wrote.
 *
 * Locks: open-file-description record locks on the whole of F, shared for
 * readers and exclusive for editors, taken without blocking and retried once a
 * second. They belong to the descriptor that took them, not to the process, so
 * a reader closing its own descriptor never drops another thread's lock, and
 * they go when their holder dies, which is what lets the next editor in after a
 * crash. Within one process the editors of a file are also serialised by the
 * edit latch (editingThreads), so that two threads never wait on each other
 * through the once-a-second retry; a thread that reads a file it is editing
 * (from an edit callback) reads the backup, the file as it was.
 *
 * Readers: F.bak exists only once it is complete, and it is the whole text of F
 * before an edit, so a reader that finds it (an edit in another process right
 * now, or one that was killed) reads it instead of F, which may be half
 * rewritten. Once it is open, an editor that removes it does not disturb the
 * read.
 *
 * Crash: killed before F.bak is complete (while F.tmp is written), F is intact
 * and the stale F.tmp is removed by the next edit; killed after, F.bak restores F.
 * F.bak is synced before F is touched and F is synced before F.bak is removed, so
 * the same holds after a machine crash.
 */
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ffst.h"
#include "messages.h"
#include "platform_wrappers.h"
#include "stanza_files.h"
#include "trace.h"

namespace {

constexpr int kRetries = 60;  // once a second, so a waiter gives up after about a minute
constexpr size_t kCopyBlock = 4096;

// A report about a failed call on a stanza file: the file name, errno and its text.
void report_file(FunctionId fid, uint32_t probe, const char *path, int error,
                 const char *what = nullptr) {
  char buffer[128];
  const char *text = strerror_r(error, buffer, sizeof buffer);
  xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsInserts(static_cast<uint32_t>(error), 0, path, text, what), nullptr,
          xcsFFST_OPT_SYSTEM_CALL, 0);
}

// fopen with close-on-exec, retried once a second; EMFILE is not retried.
FILE *open_retrying(const char *path, const char *mode, int *error) {
  char m[8];
  std::snprintf(m, sizeof m, "%se", mode);
  for (int attempt = 0;; ++attempt) {
    errno = 0;
    FILE *f = std::fopen(path, m);
    if (f != nullptr) return f;
    *error = errno;
    if (*error == EMFILE) {
      xtr_text("Too many open files");
      return nullptr;
    }
    if (attempt >= kRetries) return nullptr;
    sleep(1);
  }
}

// Creates F when it does not exist, without ever truncating a file that another
// editor created meanwhile. *created is true only for the process that made it.
FILE *create_retrying(const char *path, bool *created, int *error) {
  for (int attempt = 0;; ++attempt) {
    errno = 0;
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
    *created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
      errno = 0;
      fd = open(path, O_RDWR | O_CLOEXEC);
    }
    if (fd >= 0) {
      errno = 0;
      FILE *f = fdopen(fd, "r+");
      if (f != nullptr) return f;
      *error = errno;
      close(fd);
      if (*created) unlink(path);
      return nullptr;
    }
    *error = errno;
    if (*error == EMFILE || attempt >= kRetries) return nullptr;
    sleep(1);
  }
}

bool lock_retrying(FILE *file, short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however long the file grows
  lock.l_pid = 0;  // a description's lock names no process
  for (int attempt = 0;; ++attempt) {
    errno = 0;
    if (fcntl(fileno(file), F_OFD_SETLK, &lock) == 0) return true;
    if (attempt >= kRetries) return false;
    sleep(1);
  }
}

/*
 * The edit latch: the stanza files a thread of this process is editing, by the
 * path the editor named, and the thread. Guarded by latchMutex; latchFreed is
 * broadcast whenever an edit ends. A forked child edits nothing.
 */
pthread_mutex_t latchMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t latchFreed = PTHREAD_COND_INITIALIZER;
std::vector<std::pair<std::string, pthread_t>> *editingThreads = nullptr;

[[maybe_unused]] const int forkHandlerInstalled = pthread_atfork(nullptr, nullptr, [] {
  pthread_mutex_init(&latchMutex, nullptr);
  pthread_cond_init(&latchFreed, nullptr);
  if (editingThreads != nullptr) editingThreads->clear();
});

enum class Latch { Taken, OwnEdit, Busy };

// Waits (about as long as the record lock is retried) until no other thread of
// the process edits the file, and enters the calling thread as its editor.
Latch take_edit_latch(const char *path) {
  pthread_mutex_lock(&latchMutex);
  Latch result = Latch::Busy;
  try {
    if (editingThreads == nullptr) editingThreads = new std::vector<std::pair<std::string, pthread_t>>;
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kRetries;
    for (bool done = false; !done;) {
      done = true;
      for (const auto &e : *editingThreads) {
        if (e.first != path) continue;
        if (pthread_equal(e.second, pthread_self())) {
          result = Latch::OwnEdit;
        } else if (pthread_cond_timedwait(&latchFreed, &latchMutex, &deadline) != ETIMEDOUT) {
          done = false;  // look again
        }
        break;
      }
      if (done && result == Latch::Busy) {
        bool other = false;
        for (const auto &e : *editingThreads) other = other || e.first == path;
        if (!other) {
          editingThreads->emplace_back(path, pthread_self());
          result = Latch::Taken;
        }
      }
    }
  } catch (...) {
    result = Latch::Busy;
  }
  pthread_mutex_unlock(&latchMutex);
  return result;
}

void release_edit_latch(const char *path) {
  pthread_mutex_lock(&latchMutex);
  for (size_t i = 0; editingThreads != nullptr && i < editingThreads->size(); ++i) {
    if ((*editingThreads)[i].first == path && pthread_equal((*editingThreads)[i].second, pthread_self())) {
      editingThreads->erase(editingThreads->begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  pthread_cond_broadcast(&latchFreed);
  pthread_mutex_unlock(&latchMutex);
}

bool edited_by_this_thread(const char *path) {
  pthread_mutex_lock(&latchMutex);
  bool own = false;
  for (size_t i = 0; editingThreads != nullptr && i < editingThreads->size() && !own; ++i)
    own = (*editingThreads)[i].first == path && pthread_equal((*editingThreads)[i].second, pthread_self());
  pthread_mutex_unlock(&latchMutex);
  return own;
}

// The directory of a path, synced so that a rename or removal in it lasts.
void sync_directory_of(const char *path) {
  char dir[PATH_MAX];
  std::snprintf(dir, sizeof dir, "%s", path);
  char *slash = std::strrchr(dir, '/');
  if (slash == nullptr) {
    std::snprintf(dir, sizeof dir, ".");
  } else if (slash == dir) {
    slash[1] = '\0';
  } else {
    *slash = '\0';
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
}

bool sync_file(FILE *file) {
  if (std::fflush(file) != 0) return false;
  errno = 0;
  return fsync(fileno(file)) == 0 || errno == EINVAL;  // EINVAL: a file that cannot be synced
}

}  // namespace

extern "C" FILE *xufOpenStanzaBackup(const char *path) noexcept {
  char bak[PATH_MAX];
  if (xufGetStanzaPath(path, bak, sizeof bak, xufPATH_BAK) != 0) return nullptr;
  errno = 0;
  return std::fopen(bak, "re");
}

extern "C" int xufGetStanzaPath(const char *path, char *out, uint32_t length,
                                uint32_t kind) noexcept {
  xtrCEI_ENTRY(KJFN_xufGetStanzaPath);
  int rc = 0;
  if (kind == xufPATH_BAK || kind == xufPATH_TMP) {
    int n = std::snprintf(out, length, "%s%s", path, kind == xufPATH_BAK ? ".bak" : ".tmp");
    if (n < 0 || static_cast<uint32_t>(n) >= length) {
      if (length > 0) out[0] = '\0';
      rc = -1;
    }
  }
  xtrCEI_EXIT(KJFN_xufGetStanzaPath, static_cast<uint32_t>(rc));
  return rc;
}

extern "C" int xufHasAccessToStanzaFile(const char *path, uint32_t required) noexcept {
  xtrCEI_ENTRY(KJFN_xufHasAccessToStanzaFile);
  bool ok = true;
  uint32_t rights = ((required & xufACCESS_READ) ? 4u : 0u) | ((required & xufACCESS_WRITE) ? 2u : 0u);
  if (rights != 0 && xufCheckEffectiveRights(path, rights) != 0) {
    xtr_text("user/group not auth to access file");
    ok = false;
  }
  if (ok && (required & xufACCESS_GROUP) && getuid() != 0) {
    struct stat st;
    errno = 0;
    long max = sysconf(_SC_NGROUPS_MAX);
    if (stat(path, &st) != 0 || max <= 0) {
      ok = false;
    } else {
      std::vector<gid_t> groups;
      int count = -1;
      try {
        groups.resize(static_cast<size_t>(max));
        count = getgroups(static_cast<int>(max), groups.data());
      } catch (...) {
        count = -1;
      }
      if (count < 0) {
        ok = false;
      } else {
        bool member = st.st_gid == getegid();
        for (int i = 0; i < count && !member; ++i) member = groups[static_cast<size_t>(i)] == st.st_gid;
        if (!member) {
          xtrPARMS(KJFN_xufHasAccessToStanzaFile, 0, "RequiredGroup(%d)", static_cast<int>(st.st_gid));
          for (int i = 0; i < count; ++i)
            xtrPARMS(KJFN_xufHasAccessToStanzaFile, 0, "Member of group(%d)",
                     static_cast<int>(groups[static_cast<size_t>(i)]));
          ok = false;
        }
      }
    }
  }
  xtrCEI_EXIT(KJFN_xufHasAccessToStanzaFile, ok ? 1u : 0u);
  return ok ? 1 : 0;
}

extern "C" int xufSetStanzaAccess(const char *path, uint32_t mode, uint32_t group) noexcept {
  xtrCEI_ENTRY(KJFN_xufSetStanzaAccess);
  errno = 0;
  bool ok = chmod(path, static_cast<mode_t>(mode)) == 0;
  if (ok) {
    errno = 0;
    ok = chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(group)) == 0;
  }
  xtrCEI_EXIT(KJFN_xufSetStanzaAccess, ok ? 1u : 0u);
  return ok ? 1 : 0;
}

extern "C" uint32_t xufCopyPerm(FILE *from, long fromOffset, FILE *to, long toOffset) noexcept {
  xtrCEI_ENTRY(KJFN_xufCopyPerm);
  uint32_t rc = 0;
  errno = 0;
  if (std::fseek(to, toOffset, SEEK_SET) != 0) {
    report_file(KJFN_xufCopyPerm, 1, nullptr, errno);
    rc = 2;
  }
  if (rc == 0) {
    errno = 0;
    if (std::fseek(from, fromOffset, SEEK_SET) != 0) {
      report_file(KJFN_xufCopyPerm, 2, nullptr, errno);
      rc = 2;
    }
  }
  char block[kCopyBlock];
  while (rc == 0) {
    size_t n = std::fread(block, 1, sizeof block, from);
    if (n == 0) {
      if (std::ferror(from)) {
        report_file(KJFN_xufCopyPerm, 2, nullptr, errno);
        rc = 2;
      }
      break;
    }
    errno = 0;
    if (std::fwrite(block, 1, n, to) != n) {
      report_file(KJFN_xufCopyPerm, 3, nullptr, errno);
      rc = 2;
    }
  }
  if (rc != 0) {
    std::fclose(from);
    std::fclose(to);
  }
  xtrCEI_EXIT(KJFN_xufCopyPerm, rc);
  return rc;
}

extern "C" ReturnCode xufTruncateFile(const char *path, FILE *file) noexcept {
  xtrCEI_ENTRY(KJFN_xufTruncateFile);
  ReturnCode rc = 0;
  errno = 0;
  if (std::fflush(file) != 0 || std::ferror(file)) {
    report_file(KJFN_xufTruncateFile, 1, path, errno);
    rc = xecU_E_INI_FILE_ERROR;
  } else {
    errno = 0;
    long at = std::ftell(file);
    if (at < 0 || ftruncate(fileno(file), static_cast<off_t>(at)) != 0) {
      report_file(KJFN_xufTruncateFile, 2, path, errno);
      rc = xecU_E_INI_FILE_ERROR;
    }
  }
  xtrCEI_EXIT(KJFN_xufTruncateFile, rc);
  return rc;
}

extern "C" ReturnCode xufRemoveFile(const char *path, FILE *file) noexcept {
  xtrCEI_ENTRY(KJFN_xufRemoveFile);
  ReturnCode rc = 0;
  errno = 0;
  if (file != nullptr && std::fclose(file) != 0) {
    report_file(KJFN_xufRemoveFile, 1, path, errno);
    rc = xecU_E_INI_FILE_ERROR;
  }
  errno = 0;
  if (unlink(path) != 0 && errno != ENOENT) {
    report_file(KJFN_xufRemoveFile, 2, path, errno);
    rc = xecU_E_INI_FILE_ERROR;
  }
  xtrCEI_EXIT(KJFN_xufRemoveFile, rc);
  return rc;
}

extern "C" ReturnCode xufOpenIniRead(const char *path, FILE **file) noexcept {
  xtrCEI_ENTRY(KJFN_xufOpenIniRead);
  ReturnCode rc = 0;
  FILE *f = nullptr;
  struct stat st;
  int error = 0;
  *file = nullptr;
  errno = 0;
  if (stat(path, &st) != 0) {
    if (errno == ENOENT) {
      rc = xecU_E_INI_FILE_NOT_FOUND;
    } else {
      report_file(KJFN_xufOpenIniRead, 0, path, errno);
      rc = xecU_E_INI_FILE_ERROR;
    }
  } else if (!xufHasAccessToStanzaFile(path, xufACCESS_READ)) {
    rc = xecU_W_INI_ACCESS_DENIED;
  } else if (edited_by_this_thread(path)) {
    // Read from inside this thread's own edit: the file as it was before it.
    // Its lock is the edit's already.
    FILE *old = xufOpenStanzaBackup(path);
    if (old == nullptr && (old = open_retrying(path, "r", &error)) == nullptr) {
      report_file(KJFN_xufOpenIniRead, 1, path, error);
      rc = xecU_E_INI_FILE_ERROR;
    } else {
      *file = old;
    }
  } else if ((f = open_retrying(path, "r", &error)) == nullptr) {
    report_file(KJFN_xufOpenIniRead, 1, path, error);
    rc = xecU_E_INI_FILE_ERROR;
  } else if (!lock_retrying(f, F_RDLCK)) {
    errno = 0;
    if (std::fclose(f) != 0) {
      report_file(KJFN_xufOpenIniRead, 2, path, errno);
      rc = xecU_E_INI_FILE_ERROR;
    } else {
      rc = xecU_W_COULDNT_LOCK_INI_FILE;
    }
  } else if (FILE *old = xufOpenStanzaBackup(path); old != nullptr) {
    // An edit was interrupted (this lock shows that none runs): F may be half
    // rewritten, its backup is the whole text. F's lock is not needed any more.
    xtr_text("Stanza file read from its backup");
    std::fclose(f);
    *file = old;
  } else {
    *file = f;
  }
  xtrCEI_EXIT(KJFN_xufOpenIniRead, rc);
  return rc;
}

namespace {

// The rest of the file from the descriptor's offset, appended to text; false with errno on a failure.
bool read_rest(int fd, std::vector<char> *text, size_t *length) {
  for (;;) {
    if (text->size() - *length < kCopyBlock) text->resize(std::max<size_t>(2 * text->size(), 4 * kCopyBlock));
    const ssize_t n = read(fd, text->data() + *length, text->size() - *length);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) *length += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" ReturnCode xufReadIniText(const char *path, void *context, xufTextReader reader) noexcept {
  xtrCEI_ENTRY(KJFN_xufReadIniText);
  ReturnCode rc = 0;
  // Grown to the largest file the thread has read, and kept for the next read.
  static thread_local std::vector<char> text;
  size_t length = 0;
  bool done = false;
  errno = 0;
  int fd = edited_by_this_thread(path) ? -1 : open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) {
      // The lock shows that no edit runs: a backup now is an interrupted edit's, the whole old text.
      char bak[PATH_MAX];
      int from = fd;
      if (xufGetStanzaPath(path, bak, sizeof bak, xufPATH_BAK) != 0) {
        from = -1;
      } else if (const int b = open(bak, O_RDONLY | O_CLOEXEC); b >= 0) {
        xtr_text("Stanza file read from its backup");
        close(fd);
        fd = from = b;
      } else if (errno != ENOENT) {
        from = -1;
      }
      try {
        done = from >= 0 && read_rest(from, &text, &length);
      } catch (...) {
        done = false;
      }
    }
    // The descriptor takes its lock with it.
    close(fd);
  } else if (errno == ENOENT) {
    rc = xecU_E_INI_FILE_NOT_FOUND;
    done = true;
  }
  if (!done) {
    // Anything out of the ordinary (an edit holding the lock, no right to read, a
    // failure to report, this thread's own edit) takes the stream's way, which waits,
    // retries and reports as every reader does.
    FILE *file = nullptr;
    length = 0;
    rc = xufOpenIniRead(path, &file);
    if (rc == 0) {
      bool read = false;
      try {
        read = read_rest(fileno(file), &text, &length);
      } catch (...) {
        read = false;
      }
      if (!read) {
        report_file(KJFN_xufReadIniText, 1, path, errno);
        rc = xecU_E_INI_FILE_ERROR;
      }
      if (xufCloseIniRead(file) != 0 && rc == 0) rc = xecU_E_INI_FILE_ERROR;
    }
  }
  if (rc == 0) reader(context, text.data(), length);
  xtrCEI_EXIT(KJFN_xufReadIniText, rc);
  return rc;
}

extern "C" ReturnCode xufCloseIniRead(FILE *file) noexcept {
  xtrCEI_ENTRY(KJFN_xufCloseIniRead);
  ReturnCode rc = (file == nullptr || std::fclose(file) != 0) ? xecU_E_INI_FILE_ERROR : 0u;
  xtrCEI_EXIT(KJFN_xufCloseIniRead, rc);
  return rc;
}

extern "C" ReturnCode xufRecover(const char *path, FILE **file) noexcept {
  xtrCEI_ENTRY(KJFN_xufRecover);
  ReturnCode rc = 0;
  char bak[PATH_MAX];
  FILE *backup = nullptr;
  int error = 0;
  if (xufGetStanzaPath(path, bak, sizeof bak, xufPATH_BAK) != 0) {
    report_file(KJFN_xufRecover, 1, path, ENAMETOOLONG);
    rc = xecU_E_INI_FILE_ERROR;
  } else if (access(bak, F_OK) != 0) {
    // No interrupted edit: nothing to do.
  } else if ((backup = open_retrying(bak, "r", &error)) == nullptr) {
    report_file(KJFN_xufRecover, 1, bak, error);
    rc = xecU_E_INI_FILE_ERROR;
  } else if (xufCopyPerm(backup, 0, *file, 0) != 0) {
    *file = nullptr;  // both closed by the copy
    rc = xecU_E_INI_FILE_ERROR;
  } else if ((rc = xufTruncateFile(path, *file)) != 0) {
    std::fclose(backup);
  } else if (!sync_file(*file)) {
    // The restored text must last before its only other copy goes.
    report_file(KJFN_xufRecover, 2, path, errno);
    std::fclose(backup);
    rc = xecU_E_INI_FILE_ERROR;
  } else if ((rc = xufRemoveFile(bak, backup)) == 0) {
    sync_directory_of(path);
    xtr_text("Stanza file restored from its backup");
    // The lock is kept: F stays open, only its stream is put back at the start.
    std::rewind(*file);
  }
  xtrCEI_EXIT(KJFN_xufRecover, rc);
  return rc;
}

extern "C" ReturnCode xufOpenIniEdit(const char *path, FILE **file, FILE **backup) noexcept {
  xtrCEI_ENTRY(KJFN_xufOpenIniEdit);
  ReturnCode rc = 0;
  FILE *f = nullptr, *tmp = nullptr;
  bool created = false, exists = true, tmpMade = false;
  char tmpPath[PATH_MAX], bakPath[PATH_MAX];
  int error = 0;
  struct stat st;
  *file = nullptr;
  *backup = nullptr;

  // One editor per file in this process at a time; an edit inside its own
  // callback would wait for itself.
  const Latch latch = take_edit_latch(path);
  if (latch != Latch::Taken) rc = xecU_W_COULDNT_LOCK_INI_FILE;
  if (rc == 0 && (xufGetStanzaPath(path, tmpPath, sizeof tmpPath, xufPATH_TMP) != 0 ||
      xufGetStanzaPath(path, bakPath, sizeof bakPath, xufPATH_BAK) != 0)) {
    report_file(KJFN_xufOpenIniEdit, 0, path, ENAMETOOLONG);
    rc = xecU_E_INI_FILE_ERROR;
  }
  if (rc == 0) {
    errno = 0;
    if (stat(path, &st) != 0) {
      if (errno == ENOENT) {
        exists = false;
      } else {
        report_file(KJFN_xufOpenIniEdit, 0, path, errno);
        rc = xecU_E_INI_FILE_ERROR;
      }
    } else if (!xufHasAccessToStanzaFile(path, xufACCESS_READ | xufACCESS_WRITE | xufACCESS_GROUP)) {
      report_file(KJFN_xufOpenIniEdit, 9, path, EACCES);
      rc = xecU_W_INI_ACCESS_DENIED;
    }
  }
  if (rc == 0) {
    f = exists ? open_retrying(path, "r+", &error) : create_retrying(path, &created, &error);
    if (f == nullptr) {
      report_file(KJFN_xufOpenIniEdit, 1, path, error);
      rc = xecU_E_INI_FILE_ERROR;
    } else if (created) {
      (void)fchmod(fileno(f), 0664);
      xtr_text("StanzaFile created");
    }
  }
  if (rc == 0 && !lock_retrying(f, F_WRLCK)) {
    errno = 0;
    if (std::fclose(f) != 0) {
      report_file(KJFN_xufOpenIniEdit, 2, path, errno);
      rc = xecU_E_INI_FILE_ERROR;
    } else {
      rc = xecU_W_COULDNT_LOCK_INI_FILE;
    }
    f = nullptr;
  }
  // Under the lock: an editor that created the file and then died may have left
  // a backup too, so every open repairs, not only the open of an old file.
  if (rc == 0) {
    rc = xufRecover(path, &f);
    if (rc != 0 && rc != xecU_E_INI_FILE_ERROR && rc != xecU_W_COULDNT_LOCK_INI_FILE && f != nullptr) {
      errno = 0;
      if (std::fclose(f) != 0) {
        report_file(KJFN_xufOpenIniEdit, 3, path, errno);
        rc = xecU_E_INI_FILE_ERROR;
      }
      f = nullptr;
    }
  }
  if (rc == 0) {
    errno = 0;
    if (unlink(tmpPath) != 0 && errno != ENOENT) {
      report_file(KJFN_xufOpenIniEdit, 4, path, errno, "Filename of backup file passed to remove");
      rc = xecU_E_INI_FILE_ERROR;
    }
  }
  if (rc == 0) {
    errno = 0;
    if (fstat(fileno(f), &st) != 0) {
      report_file(KJFN_xufOpenIniEdit, 5, path, errno);
      rc = xecU_E_INI_FILE_ERROR;
    }
  }
  if (rc == 0) {
    tmp = open_retrying(tmpPath, "w+", &error);
    if (tmp == nullptr) {
      report_file(KJFN_xufOpenIniEdit, 6, tmpPath, error);
      rc = xecU_E_INI_FILE_ERROR;
    } else {
      tmpMade = true;
      if (!xufSetStanzaAccess(tmpPath, 0664, static_cast<uint32_t>(st.st_gid)))
        rc = xecU_W_INI_ACCESS_DENIED;
    }
  }
  if (rc == 0 && xufCopyPerm(f, 0, tmp, 0) != 0) {
    f = tmp = nullptr;  // both closed by the copy
    rc = xecU_E_INI_FILE_ERROR;
  }
  if (rc == 0 && !sync_file(tmp)) {
    report_file(KJFN_xufOpenIniEdit, 7, tmpPath, errno);
    rc = xecU_E_INI_FILE_ERROR;
  }
  if (rc == 0) {
    errno = 0;
    if (rename(tmpPath, bakPath) != 0) {
      if (errno == EEXIST) {
        MessageInserts in = xcsInserts(0, 0, tmpPath, bakPath);
        xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecU_E_INI_FILE_USER_ERROR, in, xcsDEST_ERRLOG_10);
        xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecU_E_INI_FILE_USER_ERROR, in, xcsDEST_STDERR);
        rc = xecU_E_INI_FILE_USER_ERROR;
      } else if (errno == ENOENT) {
        rc = xecU_E_INI_FILE_ERROR;
      } else {
        report_file(KJFN_xufOpenIniEdit, 8, bakPath, errno);
        rc = xecU_E_INI_FILE_ERROR;
      }
    } else {
      tmpMade = false;
      // F.bak must be on disk, by name, before F is rewritten.
      sync_directory_of(path);
    }
  }
  if (rc == 0) {
    *file = f;
    *backup = tmp;
  } else {
    // Nothing is handed out on failure: the handles, the lock and a scratch copy
    // of ours are released here.
    if (tmp != nullptr) std::fclose(tmp);
    if (tmpMade) unlink(tmpPath);
    if (f != nullptr) std::fclose(f);
    if (latch == Latch::Taken) release_edit_latch(path);
  }
  xtrCEI_EXIT(KJFN_xufOpenIniEdit, rc);
  return rc;
}

extern "C" ReturnCode xufCloseIniEdit(const char *path, uint32_t disposition, FILE *file,
                                      FILE *backup) noexcept {
  xtrCEI_ENTRY(KJFN_xufCloseIniEdit);
  ReturnCode rc = 0;
  char bakPath[PATH_MAX];
  if (file == nullptr || backup == nullptr) {
    MessageInserts in = xcsInserts(0, 0, "Invalid file ptrs - passed in to xufCloseIniEdit");
    xcsFFST(24, xtrFID_INDEX(KJFN_xufCloseIniEdit), 1, xecU_E_INI_FILE_ERROR, in, nullptr, 0, 0);
    if (file != nullptr) std::fclose(file);
    if (backup != nullptr) std::fclose(backup);
    rc = xecU_E_INI_FILE_ERROR;
  } else if (xufGetStanzaPath(path, bakPath, sizeof bakPath, xufPATH_BAK) != 0) {
    report_file(KJFN_xufCloseIniEdit, 1, path, ENAMETOOLONG);
    std::fclose(file);
    std::fclose(backup);
    rc = xecU_E_INI_FILE_ERROR;
  } else if ((disposition == xufRESTORE || disposition == xufRESTORE_ALT) &&
             xufCopyPerm(backup, 0, file, 0) != 0) {
    rc = xecU_E_INI_FILE_ERROR;  // both closed by the copy; F.bak restores F next time
  } else if ((rc = xufTruncateFile(path, file)) != 0) {
    std::fclose(file);
    std::fclose(backup);
  } else if (!sync_file(file)) {
    // The new text must last before its only other copy goes.
    report_file(KJFN_xufCloseIniEdit, 2, path, errno);
    std::fclose(file);
    std::fclose(backup);
    rc = xecU_E_INI_FILE_ERROR;
  } else if (xufRemoveFile(bakPath, backup) != 0) {
    std::fclose(file);
    rc = xecU_E_INI_FILE_ERROR;
  } else {
    sync_directory_of(path);
    errno = 0;
    if (std::fclose(file) != 0) {  // also releases the lock
      report_file(KJFN_xufCloseIniEdit, 2, path, errno);
      rc = xecU_E_INI_FILE_ERROR;
    }
  }
  // Whatever happened, the file's handles are closed: the edit is over here.
  release_edit_latch(path);
  xtrCEI_EXIT(KJFN_xufCloseIniEdit, rc);
  return rc;
}
