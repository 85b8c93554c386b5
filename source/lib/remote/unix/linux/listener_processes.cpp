/*
 * The scan of /proc for listener programs (listener_processes.h). A process
 * that ends during the scan is skipped. No state, no locks.
 */
#include "unix/linux/listener_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kjm_fn.h"
#include "trace.h"

namespace {

// Walks the numeric entries of /proc, splits each process's command line into words and hands
// those whose first word contains the program name to the caller's visitor. The words are read
// before any test, because both the program and the queue manager name come from them. Data stays
// in locals, and the directory is closed on every path once it is open.
constexpr const char *kProgram = "runkjlsr";
constexpr size_t kCommandLineLimit = 8192;

// The command-line words of a process; false when it cannot be read.
bool words_of(const char *pid, std::vector<std::string> *words) {
  // The longest result is 6 + 255 + 8 characters plus the NUL, 270 bytes, so the path always fits.
  char path[300];
  std::snprintf(path, sizeof path, "/proc/%.255s/cmdline", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    xtrPARMS(KJFN_ccxQueryListeners, 0, "Unable to open '%s'. Errno = %d \n", path, errno);
    return false;
  }
  std::string text(kCommandLineLimit, '\0');
  size_t got = 0;
  for (;;) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == text.size()) break;
  }
  close(fd);
  text.resize(got);
  // Words are split at NULs: "runkjlsr\0-m\0QM1\0" gives three words, and the closing NUL adds no
  // empty fourth.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    words->push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return true;
}

// The queue manager named after "-m" (or joined to it, "-mQM"), blank padded.
void qm_of(const std::vector<std::string> &words, char qm[48]) {
  std::memset(qm, ' ', 48);
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string &w = words[i];
    std::string name;
    if (w == "-m" && i + 1 < words.size()) name = words[i + 1];
    else if (w.size() > 2 && w.compare(0, 2, "-m") == 0) name = w.substr(2);
    else continue;
    std::memcpy(qm, name.data(), name.size() < 48 ? name.size() : 48);
    return;
  }
}

}  // namespace

extern "C" int32_t rrlFindListeners(rrlListenerVisitor visit, void *context, int32_t verbose) noexcept {
  DIR *proc = opendir("/proc");
  if (proc == nullptr) {
    // Saved before the trace call, which could change errno.
    const int error = errno;
    xtrPARMS(KJFN_ccxQueryListeners, 0, "Unable to open directory /proc. Errno = %d \n", error);
    return error != 0 ? error : EIO;
  }
  if (verbose != 0) std::printf("Directory /proc opened\n");
  int32_t rc = 0;
  try {
    for (struct dirent *entry; rc == 0 && (entry = readdir(proc)) != nullptr;) {
      const char *name = entry->d_name;
      if (!std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      if (verbose != 0) std::printf("Directrory %s \n", name);
      std::vector<std::string> words;
      if (!words_of(name, &words)) {
        if (verbose != 0) std::printf("Open failed\n");
        continue;
      }
      // Kernel threads have an empty command line, so emptiness is tested before words[0] is
      // touched.
      if (words.empty() || words[0].find(kProgram) == std::string::npos) continue;
      char qm[48];
      qm_of(words, qm);
      if (verbose != 0) std::printf("Calling GetListenerInfo\n");
      rc = visit(std::atoi(name), qm, context);
    }
  } catch (...) {
    // The function is noexcept, so an exception from the strings, the vector or the visitor must
    // end here; the directory is still closed below.
    rc = ENOMEM;
  }
  if (verbose != 0) std::printf("Directory scan finished Errno = %d\n", errno);
  closedir(proc);
  return rc;
}
