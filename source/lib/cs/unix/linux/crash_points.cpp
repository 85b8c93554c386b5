/*
 * Named crash points (crash_points.h).
 *
 * The armed names are read from the environment once per process, before
 * any thread could change it, and kept in a private copy; a point reached
 * afterwards only compares names. SIGKILL cannot be caught, so nothing of
 * the process's state reaches the disk after the point: exactly what a
 * power cut leaves of its writes that had returned.
 *
 * Built only with KJM_CRASH_POINTS: a product build has none of this, not even
 * the reading of the variables.
 */
#if defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crash_points.h"

namespace {

char armed[512];
char failing[512];
char mark[4096];
bool wholeGroup = false;
bool once = false;
bool stop = false;
bool fault = false;
std::once_flag armedOnce;

void read_armed() {
  wholeGroup = std::getenv(xcsCRASH_GROUP_VARIABLE) != nullptr;
  once = std::getenv(xcsCRASH_ONCE_VARIABLE) != nullptr;
  stop = std::getenv(xcsCRASH_STOP_VARIABLE) != nullptr;
  fault = std::getenv(xcsCRASH_FAULT_VARIABLE) != nullptr;
  const char *file = std::getenv(xcsCRASH_MARK_VARIABLE);
  if (file != nullptr && std::strlen(file) < sizeof mark) std::strcpy(mark, file);
  // Points armed for another program leave this one alone.
  const char *program = std::getenv(xcsCRASH_PROGRAM_VARIABLE);
  if (program != nullptr && std::strcmp(program, program_invocation_short_name) != 0) return;
  // A list that does not fit arms nothing rather than a cut name.
  const char *value = std::getenv(xcsCRASH_POINT_VARIABLE);
  if (value != nullptr && std::strlen(value) < sizeof armed) std::strcpy(armed, value);
  value = std::getenv(xcsFAIL_POINT_VARIABLE);
  if (value != nullptr && std::strlen(value) < sizeof failing) std::strcpy(failing, value);
}

bool is_listed(const char *list, const char *name) {
  const size_t length = std::strlen(name);
  for (const char *p = list; *p != '\0';) {
    const char *end = std::strchr(p, ',');
    const size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (n == length && std::strncmp(p, name, n) == 0) return true;
    if (end == nullptr) break;
    p = end + 1;
  }
  return false;
}

// The point's mark; false when only the first meeting counts (once) and this is not it.
bool marked(const char *name) {
  if (mark[0] != '\0') {
    // One write of the whole line, appended: points met in several processes each leave theirs.
    char line[256];
    const size_t n = std::strlen(name) < sizeof line - 1 ? std::strlen(name) : sizeof line - 2;
    std::memcpy(line, name, n);
    line[n] = '\n';
    // Once: the meeting that makes the mark is the one the point acts on; every later one goes on.
    const int fd = open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (once ? O_EXCL : 0), 0600);
    if (fd < 0 && once) return false;
    if (fd >= 0) {
      if (write(fd, line, n + 1) < 0) {
        // What the point does is its purpose; a test missing the mark times out and says so.
      }
      close(fd);
    }
  }
  return true;
}

}  // namespace

extern "C" void xcsCrashPoint(const char *name) noexcept {
  if (name == nullptr) return;
  std::call_once(armedOnce, read_armed);
  if (armed[0] == '\0' || !is_listed(armed, name) || !marked(name)) return;
  if (stop) {
    // Frozen where it stands, as a processor that stalls there: until the test kills or continues it.
    kill(getpid(), SIGSTOP);
    return;
  }
  if (fault) {
    // Delivered to this thread before raise returns, with whatever the thread holds still held.
    raise(SIGSEGV);
    return;
  }
  kill(wholeGroup ? 0 : getpid(), SIGKILL);
  // SIGKILL to oneself is delivered before kill returns; never go on past the point.
  _exit(137);
}

extern "C" int xcsFailPoint(const char *name) noexcept {
  if (name == nullptr) return 0;
  std::call_once(armedOnce, read_armed);
  return failing[0] != '\0' && is_listed(failing, name) && marked(name) ? 1 : 0;
}

#endif
