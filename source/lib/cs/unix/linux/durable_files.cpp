/*
 * The durable image's journal (durable_files.h): in test builds only; a
 * production build has the inline system calls of the header and nothing
 * of this file.
 *
 * Records: the process's journal file, its table of recorded descriptors
 * (inode, O_DSYNC, whether their syncs are skipped), both guarded by one
 * mutex (taken across a fork, so that a child finds it free); the run's record counter, a word of the journal directory's
 * "counter" file mapped shared, taken by atomic increment, so that records
 * of several processes (a queue manager and its log writer) fall into one
 * order.
 *
 * A record is written before a write's system call (its bytes, so that a
 * replay can tear it) and after every other call has returned; a kill in
 * between leaves the call unrecorded or a write without its end, which a
 * replay takes as not durable: a cut at that moment allows exactly that.
 * A sync is recorded after it returned, so it covers the writes whose end
 * was recorded before it.
 */
#if defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "durable_files.h"

namespace {

struct Tracked {
  uint64_t Inode;
  bool Dsync;     // writes are durable once they return
  bool SkipSync;  // its syncs are made but not recorded
  bool Append;
};

struct Journal {
  pid_t Pid = -1;  // the process the journal file belongs to
  int Fd = -1;
  uint64_t *Counter = nullptr;
  char Directory[PATH_MAX] = "";
  char Root[PATH_MAX] = "";
  size_t RootLength = 0;
  char Skip[NAME_MAX + 1] = "";
  uint64_t Cut = 0;
  uint32_t Serial = 0;
};

std::once_flag armedOnce;
std::mutex journalMutex;
// A child forked while another thread held the mutex would wait on it for ever, and could find the
// table half changed: the fork waits until the mutex is free, and both sides let it go after.
[[maybe_unused]] const int forkHandlerInstalled =
    pthread_atfork([] { journalMutex.lock(); }, [] { journalMutex.unlock(); }, [] { journalMutex.unlock(); });
Journal journal;
// Never destroyed: descriptors may be closed by code that runs during exit.
auto *tracked = new std::unordered_map<int, Tracked>;

// The lexical form of an absolute path: no "//", "." or "..", no trailing '/'.
bool normalise(const char *in, char *out, size_t size) {
  if (in == nullptr || in[0] != '/') return false;
  size_t n = 0;
  const char *p = in;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char *end = std::strchr(p, '/');
    const size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (length == 0) break;
    if (length == 1 && p[0] == '.') {
    } else if (length == 2 && p[0] == '.' && p[1] == '.') {
      while (n > 0 && out[n - 1] != '/') --n;
      if (n > 0) --n;
    } else {
      if (n + 1 + length + 1 > size) return false;
      out[n++] = '/';
      std::memcpy(out + n, p, length);
      n += length;
    }
    p += length;
  }
  if (n == 0) out[n++] = '/';
  out[n] = '\0';
  return true;
}

bool matches(const char *pattern, const char *name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') return matches(pattern + 1, name) || (*name != '\0' && matches(pattern, name + 1));
  return *name == *pattern && matches(pattern + 1, name + 1);
}

const char *last_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

bool skipped(const char *normalised) { return journal.Skip[0] != '\0' && matches(journal.Skip, last_name(normalised)); }

bool open_journal_file() {
  journal.Pid = getpid();
  journal.Fd = -1;
  for (int n = 0; n < 1000 && journal.Fd < 0; ++n) {
    char file[PATH_MAX + 32];
    std::snprintf(file, sizeof file, "%s/%ld-%d%s", journal.Directory, static_cast<long>(journal.Pid), n,
                  xcsDURABLE_JOURNAL_SUFFIX);
    journal.Fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (journal.Fd < 0 && errno != EEXIST) break;
  }
  return journal.Fd >= 0;
}

void arm() {
  const int saved = errno;
  const char *directory = std::getenv(xcsDURABLE_JOURNAL_VARIABLE);
  const char *root = std::getenv(xcsDURABLE_ROOT_VARIABLE);
  if (directory != nullptr && root != nullptr && std::strlen(directory) < sizeof journal.Directory &&
      normalise(root, journal.Root, sizeof journal.Root)) {
    std::snprintf(journal.Directory, sizeof journal.Directory, "%s", directory);
    journal.RootLength = std::strlen(journal.Root);
    if (const char *skip = std::getenv(xcsDURABLE_SKIP_VARIABLE); skip != nullptr && std::strlen(skip) < sizeof journal.Skip)
      std::snprintf(journal.Skip, sizeof journal.Skip, "%s", skip);
    if (const char *cut = std::getenv(xcsDURABLE_CUT_VARIABLE)) journal.Cut = std::strtoull(cut, nullptr, 10);
    char counter[PATH_MAX + 16];
    std::snprintf(counter, sizeof counter, "%s/%s", directory, xcsDURABLE_COUNTER_FILE);
    const int fd = open(counter, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct stat st;
    void *word = MAP_FAILED;
    if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_size >= 8 || ftruncate(fd, 8) == 0))
      word = mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0) close(fd);
    if (word != MAP_FAILED && open_journal_file()) {
      journal.Counter = static_cast<uint64_t *>(word);
    } else {
      std::fprintf(stderr, "durable image: cannot use the journal directory %s: %s\n", directory, std::strerror(errno));
      if (word != MAP_FAILED) munmap(word, 8);
      journal.Fd = -1;
    }
  }
  errno = saved;
}

bool armed() {
  std::call_once(armedOnce, arm);
  return journal.Fd >= 0;
}

[[noreturn]] void cut_now() {
  // The whole process group at once, as a power cut stops every process of the queue manager.
  kill(0, SIGKILL);
  _exit(137);
}

/*
 * Appends one record with its data pieces; its sequence number. With
 * deferCut the caller makes the cut itself when the number reaches it.
 */
uint64_t append(DurableRecord record, const struct iovec *data, int pieces, bool deferCut = false) {
  size_t length = sizeof record;
  for (int i = 0; i < pieces; ++i) length += data[i].iov_len;
  std::vector<char> buffer(length);
  uint64_t sequence = 0;
  {
    std::lock_guard<std::mutex> lock(journalMutex);
    if (journal.Pid != getpid() && !open_journal_file()) cut_now();  // a forked child keeps a file of its own
    sequence = __atomic_add_fetch(journal.Counter, 1, __ATOMIC_ACQ_REL);
    record.Length = static_cast<uint32_t>(length);
    record.Sequence = sequence;
    record.Pid = journal.Pid;
    std::memcpy(buffer.data(), &record, sizeof record);
    size_t at = sizeof record;
    for (int i = 0; i < pieces; ++i) {
      std::memcpy(buffer.data() + at, data[i].iov_base, data[i].iov_len);
      at += data[i].iov_len;
    }
    if (write(journal.Fd, buffer.data(), length) != static_cast<ssize_t>(length)) {
      // A journal with a hole would describe a disk that never was.
      std::fprintf(stderr, "durable image: journal write failed: %s\n", std::strerror(errno));
      cut_now();
    }
  }
  if (!deferCut && journal.Cut != 0 && sequence >= journal.Cut) cut_now();
  return sequence;
}

uint64_t append_plain(uint16_t kind, uint64_t inode, uint64_t value) {
  DurableRecord r{};
  r.Kind = kind;
  r.Inode = inode;
  r.Value = value;
  return append(r, nullptr, 0);
}

uint64_t append_named(uint16_t kind, uint64_t inode, uint64_t parent, uint64_t value, const char *name,
                      const char *second = nullptr) {
  DurableRecord r{};
  r.Kind = kind;
  r.Inode = inode;
  r.Parent = parent;
  r.Value = value;
  struct iovec pieces[3] = {{const_cast<char *>(name), std::strlen(name)}, {const_cast<char *>(""), 1}, {}};
  int n = 1;
  if (second != nullptr) {
    pieces[2] = {const_cast<char *>(second), std::strlen(second)};
    n = 3;
  }
  return append(r, pieces, n);
}

bool lookup(int fd, Tracked *out) {
  std::lock_guard<std::mutex> lock(journalMutex);
  auto it = tracked->find(fd);
  if (it == tracked->end()) return false;
  *out = it->second;
  return true;
}

bool under_root(const char *normalised) {
  return std::strncmp(normalised, journal.Root, journal.RootLength) == 0 &&
         (normalised[journal.RootLength] == '\0' || normalised[journal.RootLength] == '/');
}

// A path below the root (not the root itself): its lexical form and its directory's inode.
struct Entry {
  char Path[PATH_MAX];
  uint64_t Parent;
};

bool entry_of(const char *path, Entry *e) {
  if (!normalise(path, e->Path, sizeof e->Path) || !under_root(e->Path) || e->Path[journal.RootLength] == '\0')
    return false;
  char parent[PATH_MAX];
  std::snprintf(parent, sizeof parent, "%s", e->Path);
  *std::strrchr(parent, '/') = '\0';
  struct stat st;
  if (stat(parent, &st) != 0) return false;
  e->Parent = st.st_ino;
  return true;
}

uint64_t inode_of(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 ? st.st_ino : 0;
}

template <typename Call>
ssize_t recorded_write(const Tracked &t, off_t at, const struct iovec *iov, int count, Call call) {
  uint32_t serial;
  {
    std::lock_guard<std::mutex> lock(journalMutex);
    serial = ++journal.Serial;
  }
  DurableRecord r{};
  r.Kind = xcsDR_WRITE;
  r.Flags = t.Dsync ? xcsDRF_DSYNC : 0;
  r.Serial = serial;
  r.Inode = t.Inode;
  r.Value = static_cast<uint64_t>(at);
  const uint64_t sequence = append(r, iov, count, true);
  const bool cut = journal.Cut != 0 && sequence >= journal.Cut;
  // The cut falls before the bytes reach the file, or after, before the write is known to have ended.
  if (cut && ((sequence ^ static_cast<uint64_t>(journal.Pid)) & 1u) == 0) cut_now();
  const ssize_t n = call();
  const int e = errno;
  if (cut) cut_now();
  DurableRecord end{};
  end.Kind = xcsDR_WRITTEN;
  end.Serial = serial;
  end.Inode = t.Inode;
  end.Value = n < 0 ? xcsDR_FAILED : static_cast<uint64_t>(n);
  append(end, nullptr, 0);
  errno = e;
  return n;
}

int recorded_sync(int fd, int (*call)(int)) {
  Tracked t{};
  if (!armed() || !lookup(fd, &t)) return call(fd);
  const int r = call(fd);
  const int e = errno;
  if (r == 0 && !t.SkipSync) append_plain(xcsDR_SYNC, t.Inode, 0);
  errno = e;
  return r;
}

int recorded_removal(const char *path, int (*call)(const char *), uint16_t kind) {
  Entry entry;
  if (!armed() || !entry_of(path, &entry)) return call(path);
  const uint64_t inode = inode_of(path);
  const int r = call(path);
  const int e = errno;
  if (r == 0) append_named(kind, inode, entry.Parent, 0, last_name(entry.Path));
  errno = e;
  return r;
}

}  // namespace

extern "C" int xcsIoOpen(const char *path, int flags, mode_t mode) noexcept {
  char normalised[PATH_MAX];
  if (!armed() || !normalise(path, normalised, sizeof normalised) || !under_root(normalised))
    return open(path, flags, mode);
  // Whether this very open made the file: exclusively first, then as an open of what is there.
  int fd = -1;
  bool created = false;
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0) {
    for (int tries = 0; tries < 100; ++tries) {
      fd = open(path, flags | O_EXCL, mode);
      if (fd >= 0) {
        created = true;
        break;
      }
      if (errno != EEXIST) break;
      fd = open(path, flags & ~O_CREAT, mode);
      if (fd >= 0 || errno != ENOENT) break;
    }
  } else {
    fd = open(path, flags, mode);
    created = fd >= 0 && (flags & O_CREAT) != 0;
  }
  if (fd < 0) return fd;
  const int e = errno;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    const bool skip = skipped(normalised);
    const Tracked t{st.st_ino, (flags & O_DSYNC) == O_DSYNC && !skip, skip, (flags & O_APPEND) != 0};
    {
      std::lock_guard<std::mutex> lock(journalMutex);
      (*tracked)[fd] = t;
    }
    Entry entry;
    if (created && entry_of(path, &entry)) {
      append_named(xcsDR_CREATE, st.st_ino, entry.Parent, 0, last_name(entry.Path));
    } else if (!created && (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY && S_ISREG(st.st_mode)) {
      append_plain(xcsDR_TRUNCATE, st.st_ino, 0);
    }
  }
  errno = e;
  return fd;
}

extern "C" int xcsIoClose(int fd) noexcept {
  if (armed()) {
    std::lock_guard<std::mutex> lock(journalMutex);
    tracked->erase(fd);
  }
  return close(fd);
}

extern "C" ssize_t xcsIoWrite(int fd, const void *buffer, size_t length) noexcept {
  Tracked t{};
  if (!armed() || !lookup(fd, &t)) return write(fd, buffer, length);
  off_t at = 0;
  struct stat st;
  if (t.Append)
    at = fstat(fd, &st) == 0 ? st.st_size : 0;
  else
    at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return write(fd, buffer, length);  // not a file with a position: nothing to keep
  const struct iovec piece = {const_cast<void *>(buffer), length};
  return recorded_write(t, at, &piece, 1, [&] { return write(fd, buffer, length); });
}

extern "C" ssize_t xcsIoPwritev(int fd, const struct iovec *iov, int count, off_t offset) noexcept {
  Tracked t{};
  if (!armed() || !lookup(fd, &t)) return pwritev(fd, iov, count, offset);
  return recorded_write(t, offset, iov, count, [&] { return pwritev(fd, iov, count, offset); });
}

extern "C" int xcsIoFtruncate(int fd, off_t size) noexcept {
  Tracked t{};
  if (!armed() || !lookup(fd, &t)) return ftruncate(fd, size);
  const int r = ftruncate(fd, size);
  const int e = errno;
  if (r == 0) append_plain(xcsDR_TRUNCATE, t.Inode, static_cast<uint64_t>(size));
  errno = e;
  return r;
}

extern "C" int xcsIoFsync(int fd) noexcept { return recorded_sync(fd, fsync); }

extern "C" int xcsIoFdatasync(int fd) noexcept { return recorded_sync(fd, fdatasync); }

extern "C" int xcsIoUnlink(const char *path) noexcept { return recorded_removal(path, unlink, xcsDR_UNLINK); }

extern "C" int xcsIoRmdir(const char *path) noexcept { return recorded_removal(path, rmdir, xcsDR_RMDIR); }

extern "C" int xcsIoMkdir(const char *path, mode_t mode) noexcept {
  Entry entry;
  if (!armed() || !entry_of(path, &entry)) return mkdir(path, mode);
  const int r = mkdir(path, mode);
  const int e = errno;
  if (r == 0) append_named(xcsDR_MKDIR, inode_of(path), entry.Parent, 0, last_name(entry.Path));
  errno = e;
  return r;
}

/*
 * A rename inside the root is one record (both entries change together); one
 * that leaves the root is a removal, one that enters it a creation.
 */
extern "C" int xcsIoRename(const char *from, const char *to) noexcept {
  Entry source, target;
  const bool fromInside = armed() && entry_of(from, &source);
  const bool toInside = armed() && entry_of(to, &target);
  if (!fromInside && !toInside) return rename(from, to);
  const uint64_t inode = inode_of(from);
  const int r = rename(from, to);
  const int e = errno;
  if (r == 0) {
    if (fromInside && toInside)
      append_named(xcsDR_RENAME, inode, source.Parent, target.Parent, last_name(source.Path), last_name(target.Path));
    else if (fromInside)
      append_named(xcsDR_UNLINK, inode, source.Parent, 0, last_name(source.Path));
    else
      append_named(xcsDR_CREATE, inode, target.Parent, 0, last_name(target.Path));
  }
  errno = e;
  return r;
}

#endif
