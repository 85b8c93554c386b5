/*
 * runkjchl, the channel program: runs one caller channel (-c name) of a
 * queue manager (-m name) in a process of its own, the definition taken from
 * the cluster cache with -f. It prepares the process as a channel job, builds
 * a work area as a channel thread's (with the cluster-definition flag for
 * -f), runs the channel through the caller agent entry and ends as a channel
 * job.
 *
 * SIGTERM or SIGINT ends it in order: the channel is asked to stop as a stop
 * command asks it, so that it ends at the end of the batch it sends (that
 * batch confirmed and committed) or, idle, when its wait on the transmission
 * queue ends; its status is saved and the process ends as any other end does.
 * Killed outright, it would leave the queue manager a lock or link to repair.
 *
 * Exit status: as a channel process's (cccJobEnd): 0 after a normal end or
 * the end a termination signal asked for, 20 after an error end, 10 for a
 * refused command line or a channel stopped from outside.
 */
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "kjm_rc.h"
#include "kjmc.h"
#include "process/agent_seams.h"
#include "process/job_control.h"
#include "signals.h"
#include "termination_mask.h"
#include "stanza_files.h"
#include "unix/linux/owner_identity.h"
#include "work_area/channel_work_area.h"

namespace {

constexpr const char *kProgram = "runkjchl";
constexpr uint32_t kErrorLogAndStderr = 0xF0000002u;

constexpr auto kStopRepeat = std::chrono::milliseconds(20);

void pad(char *out, size_t size, const char *text) {
  std::memset(out, ' ', size);
  if (text != nullptr) std::memcpy(out, text, strnlen(text, size));
}

// The channel runs on the main thread; its status entry names that thread as its owner.
std::atomic<int32_t> channelThread{0};
std::mutex endMutex;
std::condition_variable endChanged;
bool ending = false, ended = false;  // guarded by endMutex

// Called on the signal monitor's thread: the stopper does the asking.
void end_channel(int) {
  {
    std::lock_guard<std::mutex> guard(endMutex);
    ending = true;
  }
  endChanged.notify_all();
}

// Once a termination signal came, the channel's entry is asked to stop until the channel has
// ended: a signal during the session's start comes before the entry it must mark is claimed.
void stopper() {
  std::unique_lock<std::mutex> guard(endMutex);
  endChanged.wait(guard, [] { return ending || ended; });
  while (!ended) {
    // Only the flag the agent reads itself, as the job pipe's end of a thread sets it.
    (void)rrxReleaseRQMResource(2, channelThread.load());
    endChanged.wait_for(guard, kStopRepeat, [] { return ended; });
  }
}

bool end_asked() {
  std::lock_guard<std::mutex> guard(endMutex);
  return ending;
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  static ChannelWorkArea wa;
  // As a channel thread's: its settings not given and not loaded yet.
  rrxInitWorkArea(&wa, nullptr);
  char channel[20];
  pad(channel, sizeof channel, nullptr);
  channelThread = rrlThreadNumber();
  block_termination(SIG_BLOCK);
  std::thread stopping(stopper);
  ReturnCode rc = cccJobStart(kProgram, cccJOB_MONITOR, &wa.Error);
  if (rc == 0 && (xcsRegisterSIGTERMhandler(end_channel) != 0 || xcsRegisterSIGINThandler(end_channel) != 0))
    block_termination(SIG_UNBLOCK);  // no monitor takes them: the default action rather than a channel deaf to them
  if (rc == 0) {
    bool named = false, ok = true;
    xugoptind = 0;
    for (int c; ok && (c = xugGetOpt(argc, argv, "c:fm:")) != -1;) {
      if (c == 'c' && std::strlen(xugoptarg) <= sizeof channel) {
        pad(channel, sizeof channel, xugoptarg);
        named = true;
      } else if (c == 'm' && std::strlen(xugoptarg) <= sizeof wa.QMgrName) {
        pad(wa.QMgrName, sizeof wa.QMgrName, xugoptarg);
      } else if (c == 'f') {
        wa.Flags |= rrxWA_CLUSTER_DEF;
      } else {
        ok = false;
      }
    }
    if (!ok || !named || xugoptind < argc) {
      rc = rrcW_BAD_INIT_PARM_FORMAT;
      (void)rrxError(&wa.Error, rc, 0, 0, -1, kProgram, 0, nullptr, 0, nullptr);
    } else if (!end_asked()) {
      rc = rriCallCaller(channel, &wa);
    }
  }
  {
    std::lock_guard<std::mutex> guard(endMutex);
    ended = true;
  }
  endChanged.notify_all();
  stopping.join();
  ReturnCode final = wa.Error.Code != 0 ? static_cast<ReturnCode>(wa.Error.Code) : rc;
  // The stop that the signal asked for is this process's normal end; its message is still logged.
  if (end_asked() && final == rrcI_CHANNEL_CLOSED) final = 0;
  if (wa.Error.Code != 0) (void)rrxReportError(wa.Subpool, &wa.Error, kErrorLogAndStderr);
  return cccJobEnd(kProgram, final);
}
