/*
 * The developer log: a printf-style log that a tool outside the system
 * switches on and points at a file through a System V segment with a fixed
 * key. Every process that calls xllFlogit appends its lines to that file.
 *
 * Segment layout (228 bytes):
 *   offset size
 *        0    4  "XcSl" (a segment of four zero bytes is claimed by writing it)
 *        4    4  sequence counter
 *        8    4  file generation (changed by the tool when it names a new file)
 *       12    4  flags: 0x1 time on every line, 0x2 no greeting line
 *       16    4  enabled
 *       20    4  lines left before the next time stamp
 *       24    4  busy (the tool is changing the path)
 *       28  200  file path, NUL-terminated
 *
 * A segment with a fixed key can be made by anyone, and the path it names is
 * opened by every process that logs: it is honoured only when its owner and
 * creator are root or this process's user and nobody else can write it. A
 * process that creates it gives it mode 0600. The file is opened without
 * following a symbolic link.
 *
 * Lock: logMutex serialises this process's lines and reopening; the counters
 * in the segment are changed by atomic operations only.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "trace.h"

namespace {

struct FlogitControl {
  char StrucId[4];
  uint32_t Sequence;
  uint32_t Generation;
  uint32_t Flags;
  uint32_t Enabled;
  uint32_t LinesLeft;
  uint32_t Busy;
  char Path[200];
};
static_assert(sizeof(FlogitControl) == 228, "the developer log segment is 228 bytes");
static_assert(offsetof(FlogitControl, Enabled) == 16 && offsetof(FlogitControl, Path) == 28,
              "developer log layout");

constexpr uint32_t kTimeOnEveryLine = 0x1;
constexpr uint32_t kNoGreeting = 0x2;
constexpr size_t kMaxLine = 200;

pthread_mutex_t logMutex = PTHREAD_MUTEX_INITIALIZER;
[[maybe_unused]] const int forkHandlerInstalled =
    pthread_atfork(nullptr, nullptr, [] { pthread_mutex_init(&logMutex, nullptr); });
FlogitControl *control = nullptr;
bool initTried = false;
bool greeted = false;
uint32_t openedGeneration = 0;
int logFd = -1;

uint32_t atomic_add(uint32_t *word, uint32_t n) {
  return std::atomic_ref<uint32_t>(*word).fetch_add(n) + n;
}

uint32_t atomic_load(const uint32_t *word) {
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(word)).load();
}

bool trusted(int id) {
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) return false;
  const uid_t me = geteuid();
  auto ours = [me](uid_t u) { return u == 0 || u == me; };
  return ours(ds.shm_perm.uid) && ours(ds.shm_perm.cuid) && (ds.shm_perm.mode & 0022) == 0;
}

void write_line(const char *text) {
  if (logFd < 0) return;
  char line[kMaxLine + 1];
  int n = std::snprintf(line, kMaxLine, "%s", text);
  if (n < 0) return;
  size_t len = std::strlen(line);
  line[len++] = '\n';
  ssize_t w = write(logFd, line, len);
  (void)w;
}

// One line with its sequence number and process, and every hundred lines
// without times a time stamp.
void log_text(const char *text) {
  const uint32_t seq = atomic_add(&control->Sequence, 1);
  if (atomic_load(&control->Generation) != openedGeneration || logFd < 0) xllFlogitOpenFile();
  char line[kMaxLine + 1];
  const long now = static_cast<long>(time(nullptr));
  const long pid = static_cast<long>(getpid());
  const bool timed = (control->Flags & kTimeOnEveryLine) != 0;
  if (timed)
    std::snprintf(line, sizeof line, "%7.7lu %ld %ld %s", static_cast<unsigned long>(seq), now,
                  pid, text);
  else
    std::snprintf(line, sizeof line, "%7.7lu %ld %s", static_cast<unsigned long>(seq), pid, text);
  write_line(line);
  if (!timed) {
    uint32_t left = atomic_load(&control->LinesLeft);
    if (left <= 1) {
      std::atomic_ref<uint32_t>(control->LinesLeft).store(100);
      std::snprintf(line, sizeof line, "Time Stamp %ld", now);
      write_line(line);
    } else {
      std::atomic_ref<uint32_t>(control->LinesLeft).fetch_sub(1);
    }
  }
}

}  // namespace

extern "C" int xllFlogitInit(void) noexcept {
  pthread_mutex_lock(&logMutex);
  if (control == nullptr && !initTried) {
    initTried = true;
    int id = shmget(xllFLOGIT_KEY, sizeof(FlogitControl), 0);
    if (id < 0 && errno == ENOENT) id = shmget(xllFLOGIT_KEY, sizeof(FlogitControl), IPC_CREAT | 0600);
    if (id >= 0 && trusted(id)) {
      void *p = shmat(id, nullptr, 0);
      if (p != reinterpret_cast<void *>(-1)) {
        auto *c = static_cast<FlogitControl *>(p);
        static const char zero[4] = {0, 0, 0, 0};
        if (std::memcmp(c->StrucId, zero, 4) == 0) std::memcpy(c->StrucId, "XcSl", 4);
        if (std::memcmp(c->StrucId, "XcSl", 4) == 0)
          control = c;
        else
          shmdt(p);
      }
    }
  }
  int rc = control != nullptr ? 0 : -1;
  pthread_mutex_unlock(&logMutex);
  return rc;
}

extern "C" int xllFlogitOpenFile(void) noexcept {
  if (control == nullptr) return -1;
  char path[sizeof control->Path];
  uint32_t generation;
  // The tool marks itself busy while it changes the path; a copy is good once
  // the generation stayed the same across it.
  do {
    while (atomic_load(&control->Busy) != 0) usleep(1000);
    generation = atomic_load(&control->Generation);
    std::memcpy(path, control->Path, sizeof path);
    path[sizeof path - 1] = '\0';
  } while (atomic_load(&control->Generation) != generation);
  if (logFd >= 0) close(logFd);
  logFd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  openedGeneration = generation;
  return logFd >= 0 ? 0 : -1;
}

extern "C" uint32_t xllFlogitSeqNumber(void) noexcept {
  const int saved = errno;
  uint32_t seq = 0;
  if (xllFlogitInit() == 0) seq = atomic_add(&control->Sequence, 1);
  errno = saved;
  return seq;
}

extern "C" void xllFlogit(const char *format, ...) noexcept {
  const int saved = errno;
  if (xllFlogitInit() == 0 && atomic_load(&control->Enabled) != 0 && format != nullptr) {
    char text[kMaxLine + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    pthread_mutex_lock(&logMutex);
    if (!greeted) {
      greeted = true;
      if ((control->Flags & kNoGreeting) == 0) log_text("Hello");
    }
    log_text(text);
    pthread_mutex_unlock(&logMutex);
  }
  errno = saved;
}
