/*
 * The calling process's identity, Linux layer (application_identity.h).
 *
 * The process id is asked at every call of the interface (a child made by
 * fork must not use its parent's connections): it is read from the kernel
 * once and kept, and forgotten in the child of every fork, whose first
 * question reads it again.
 */
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "application_identity.h"

namespace {

std::atomic<int32_t> knownPid{0};

void forget_pid_in_child() { knownPid.store(0, std::memory_order_relaxed); }

// Installed before the first pid is kept: a fork after that always clears it. (False
// until the library's initialisers have run, and then nothing is kept.)
const bool forkHandlerInstalled = pthread_atfork(nullptr, nullptr, forget_pid_in_child) == 0;

}  // namespace

extern "C" uint32_t zutiEffectiveGroupId(void) noexcept { return static_cast<uint32_t>(getegid()); }

extern "C" int32_t zutiProcessId(void) noexcept {
  int32_t pid = knownPid.load(std::memory_order_relaxed);
  if (pid == 0) [[unlikely]] {
    pid = static_cast<int32_t>(getpid());
    // Without the fork handler a kept pid could outlive a fork: the kernel is asked each time.
    if (forkHandlerInstalled) knownPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}
