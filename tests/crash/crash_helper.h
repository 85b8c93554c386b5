/*
 * A crash test's helper process: a KJM_CHILD body of the test binary run in
 * a process group of its own, so that one SIGKILL stops it together with
 * every process it started (the log writer among them), as a power cut
 * stops a whole queue manager at once. The helper reports each operation
 * the system acknowledged to the test over a pipe (HelperAck) before it
 * goes on, so that what the test read is what it may rely on after the kill.
 *
 * The test process becomes the subreaper of its descendants: processes of
 * the group that outlive the helper are reaped here, never left as zombies
 * of another parent.
 */
#ifndef KJM_CRASH_CRASH_HELPER_H
#define KJM_CRASH_CRASH_HELPER_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kjmtest {

// The runs of a crash test: KJM_CRASH_RUNS when set (the long run), else the suite's number.
int CrashRuns(int suiteRuns);
// The seed of a crash test's random series: KJM_CRASH_SEED when set (to repeat a series), else a random one.
uint64_t CrashSeed();

// In a helper: one acknowledged operation, one line; returns once it is in the pipe.
void HelperAck(const std::string &line);
// In a helper, before it starts programs of its own (the first HelperAck does it too): they do not
// inherit the acknowledgement pipe, so that it closes when the helper ends.
void HelperCloseAckPipeOnExec();

// In a helper: starts another KJM_CHILD body of the test binary in the helper's process group (a kill of the
// group stops it too), acknowledging on the helper's pipe; its pid, or -1. The helper reaps it (waitpid).
pid_t HelperStartSibling(const std::string &body, const std::vector<std::string> &args);

class CrashHelper {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // Starts the KJM_CHILD body with the arguments and, beyond the test's own, these variables.
  static CrashHelper Start(const std::string &body, const std::vector<std::string> &args,
                           const Environment &environment = {});
  CrashHelper(CrashHelper &&other) noexcept;
  CrashHelper &operator=(CrashHelper &&other) noexcept;
  CrashHelper(const CrashHelper &) = delete;
  CrashHelper &operator=(const CrashHelper &) = delete;
  ~CrashHelper();

  // The next acknowledgement; false when the helper's end of the pipe closed or the time ran out.
  bool NextAck(std::string *line, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // SIGKILL to every process of the group.
  void KillGroup();
  // Reaps every process of the group (killing it after the limit); the helper's wait status.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(120));
  pid_t pid() const { return pid_; }

 private:
  CrashHelper() = default;
  pid_t pid_ = -1;
  int pipe_ = -1;
  std::string buffered_;
  bool reaped_ = false;  // the helper itself
  bool gone_ = false;    // every process of its group
  int status_ = 0;
};

}  // namespace kjmtest

#endif
