/*
 * Job control of channel processes: the start and end of a channel process,
 * its exit handler, the job monitor thread on the job pipe, the requester's
 * side of the pipe, and the registry of the process's channel threads
 * (job_control.h).
 *
 * Records owned: the registry (thread number -> a duplicate of its socket and
 * its stop flag) and the monitor's query function, under registryMutex; the
 * process-wide job-pipe name. Lock order: registryMutex is taken alone, never
 * while the status table's lock is held by the same call.
 *
 * A crash leaves nothing to repair here: the abstract job-pipe name goes with
 * the socket; the status entries the process owned are freed by the next scan
 * that finds their owner gone.
 */
#include "process/job_control.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common_services.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "processes.h"
#include "queue_manager_services.h"
#include "status/channel_status_table.h"
#include "trace.h"
#include "unix/linux/job_pipe.h"
#include "unix/linux/owner_identity.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr uint16_t kRequestLength = sizeof(JobRequest);
constexpr int32_t kNotAuthorized = 2035;  // the user check's reason for a user who may not run channels

struct ChannelThread {
  int socket;   // our own duplicate: the thread may close its descriptor at any time
  bool ending;
};

std::mutex registryMutex;
// Leaked on purpose: channel threads may still deregister while the process exits.
std::unordered_map<int32_t, ChannelThread> &registry() {
  static auto *r = new std::unordered_map<int32_t, ChannelThread>;
  return *r;
}

char pipeName[rrlJOB_PIPE_NAME_LENGTH];  // set once when the job pipe opens, for the trace and dumps
std::atomic<bool> commonServicesJoined{false};
std::once_flag exitHandlerOnce;
std::atomic<bool> monitorStarted{false};

void reply(int socket, uint16_t type, int32_t value) {
  JobRequest r = {cccJOB_REPLY_LENGTH, type, value, 0};
  int32_t count = 0;
  (void)cccProcessSend(socket, &r, cccJOB_REPLY_LENGTH, &count);
}

// The monitor cannot serve: it says so once and ends; the process goes on without a job pipe.
void monitor_failed(const char *step, int error) {
  xtrPARMS(KJFN_cccJobMonitor, 0, "%s() errno = %d\n", step, error);
  xcsFFST(kComponent, xtrFID_INDEX(KJFN_cccJobMonitor), 1, xecF_E_UNEXPECTED_RC,
          xcsInserts(static_cast<uint32_t>(error), 0, step), nullptr, 0, 0);
}

// One connection: its requests in turn until it ends. Nobody but root, this user and the
// product user is served, whatever the request says about itself.
void serve(int socket, cccJobQueryFn query) {
  uint32_t uid = 0;
  if (rrlJobPeerAllowed(socket, &uid) == 0) {
    xtrPARMS(KJFN_cccJobMonitor, 0, "Job request of user %lu refused\n", static_cast<unsigned long>(uid));
    return;
  }
  for (;;) {
    JobRequest request = {};
    if (rrlReadn(socket, &request, cccJOB_REPLY_LENGTH) != cccJOB_REPLY_LENGTH) return;
    if (request.Length == kRequestLength) {
      if (rrlReadn(socket, &request.Argument, 4) != 4) return;
    } else if (request.Length != cccJOB_REPLY_LENGTH) {
      return;
    }
    switch (request.Type) {
      case cccJOB_END_THREAD: {
        const ReturnCode rc = cccEndChannelThread(request.Argument);
        if (rc == 0) (void)rrxReleaseRQMResource(2, request.Argument);
        reply(socket, cccJOB_END_THREAD_REPLY, static_cast<int32_t>(rc));
        break;
      }
      case cccJOB_QUERY:
        if (query == nullptr || query(socket, &request) != 0)
          reply(socket, cccJOB_QUERY_REPLY, static_cast<int32_t>(rrcE_NO_INFORMATION));
        break;
      case cccJOB_END_PROCESS:
        reply(socket, cccJOB_END_PROCESS_REPLY, 0);
        // The other threads keep running until the very end: no exit handlers or destructors
        // under their feet, only the release of what the process holds in the status table.
        (void)rrxReleaseRQMResource(1, 0);
        _exit(cccJOB_PROCESS_EXIT);
      default:
        reply(socket, request.Type, static_cast<int32_t>(rrcE_BAD_PARAMETER));
        break;
    }
  }
}

// Serves the job pipe that start_monitor opened, until accepting fails.
void job_monitor(int listening, cccJobQueryFn query) {
  for (;;) {
    int socket = -1;
    const int error = rrlJobPipeAccept(listening, &socket);
    if (error != 0) {
      rrlJobPipeClose(listening);
      monitor_failed("accept", error);
      return;
    }
    serve(socket, query);
    rrlJobPipeClose(socket);
  }
}

// The pipe is open before the job start returns, so that a request sent at once finds it.
ReturnCode start_monitor(cccJobQueryFn query) {
  if (monitorStarted.exchange(true)) return 0;
  rrlJobPipeName(static_cast<int32_t>(getpid()), pipeName);
  xtrPARMS(KJFN_cccJobMonitor, 0, "PipeName = %s", pipeName);
  int listening = -1;
  const char *step = "socket";
  const int error = rrlJobPipeListen(&listening, &step);
  if (error != 0) {
    // The process goes on without a job pipe.
    monitor_failed(step, error);
    return 0;
  }
  try {
    std::thread(job_monitor, listening, query).detach();
  } catch (...) {
    rrlJobPipeClose(listening);
    monitorStarted = false;
    return rrcE_UNEXPECTED_RETURN_CODE;
  }
  return 0;
}

bool is_error(ReturnCode rc) { return rc != 0 && rrxCLASS(rc) != 0x10; }

}  // namespace

extern "C" ReturnCode cccJobStartWith(const char *, int32_t monitor, ChannelErrorRecord *error, int32_t banner,
                                      cccJobQueryFn query) noexcept {
  xtrFNC_ENTRY(KJFN_cccJobStart);
  rrxInitErrorRecord(error);
  ReturnCode rc = 0;
  int32_t compCode = 0, reason = 0;
  lpiQMUserInit(&compCode, &reason);
  if (compCode == KJCC_FAILED) {
    rc = reason == kNotAuthorized ? rrcE_NOT_AUTHORISED : rrcE_QM_USER_INIT_ERROR;
    rrxError(error, rc, compCode, reason, 0, nullptr, 0, nullptr, 0, nullptr);
  }
  if (rc == 0) {
    char prefix[975] = {};
    const ReturnCode details = lpiObtainQMDetails(nullptr, nullptr, nullptr, prefix);
    if (details != 0) {
      rc = details;
      rrxError(error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    }
  }
  if (rc == 0) {
    SubpoolHandle subpool{};
    const ReturnCode joined = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &subpool);
    if (is_error(joined)) {
      rc = joined;
      rrxError(error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    } else {
      commonServicesJoined = true;
      rc = joined;
    }
  }
  if (!is_error(rc)) {
    if (banner != 0) std::printf("Kjm channel services, process %ld.\n", static_cast<long>(getpid()));
    std::call_once(exitHandlerOnce, [] { (void)std::atexit(cccExitHandler); });
    if (monitor == cccJOB_MONITOR) {
      const ReturnCode started = start_monitor(query);
      if (started != 0) {
        rc = started;
        rrxError(error, rc, 0, 0, -1, "job monitor", 0, nullptr, 0, nullptr);
      }
    }
  }
  xtrFNC_EXIT(KJFN_cccJobStart, rc);
  return rc;
}

extern "C" ReturnCode cccJobStart(const char *program, int32_t monitor, ChannelErrorRecord *error) noexcept {
  return cccJobStartWith(program, monitor, error, 1, nullptr);
}

extern "C" int32_t cccJobEnd(const char *, ReturnCode code) noexcept {
  xtrFNC_ENTRY(KJFN_cccJobEnd);
  (void)rrxReleaseRQMResource(0, 0);
  if (commonServicesJoined.exchange(false)) (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  const uint32_t c = static_cast<uint32_t>(code);
  const int32_t status = c < 0x1000000u ? 0 : rrxCLASS(c) == 0x10 ? 10 : 20;
  xtrFNC_EXIT(KJFN_cccJobEnd, static_cast<ReturnCode>(status));
  return status;
}

extern "C" void cccExitHandler(void) noexcept {
  (void)rrxReleaseRQMResource(1, 0);
  if (commonServicesJoined.exchange(false)) (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
}

extern "C" ReturnCode rrxReleaseRQMResource(int32_t mode, int32_t thread) noexcept {
  return rriReleaseProcessEntries(mode, thread);
}

// An agent that is a process is killed, but only while it is the very process the entry names;
// one that has gone already has ended. An agent that is a thread is asked through its
// process's job pipe; a process never kills itself for one of its threads.
extern "C" ReturnCode cccJobKill(int32_t pid, uint64_t startTime, int32_t thread, int32_t throughPipe,
                                 ChannelWorkArea *) noexcept {
  xtrFNC_ENTRY(KJFN_cccJobKill);
  ReturnCode rc = rrcE_STOP_NOT_AVAILABLE;
  if (pid <= 0 || xcsCheckProcessIdentity(pid, startTime) != 0) {
    rc = pid > 0 ? 0 : rrcE_STOP_NOT_AVAILABLE;
  } else if (throughPipe != 0) {
    int socket = -1;
    if (cccProcessConnect(pid, &socket) == 0) {
      JobRequest request = {kRequestLength, cccJOB_END_THREAD, 0, thread};
      JobRequest answer = {};
      int32_t count = 0;
      if (cccProcessSend(socket, &request, kRequestLength, &count) == 0 &&
          cccProcessReceive(socket, &answer, sizeof answer, &count) == 0 && answer.Type == cccJOB_END_THREAD_REPLY)
        rc = static_cast<ReturnCode>(answer.Value);
      cccProcessDisconnect(socket);
    }
  } else if (pid != static_cast<int32_t>(getpid())) {
    const ReturnCode killed = xcsKillProcessChecked(pid, startTime, SIGKILL);
    if (killed == 0 || killed == xecP_E_INVALID_PID) rc = 0;
  }
  xtrFNC_EXIT(KJFN_cccJobKill, rc);
  return rc;
}

extern "C" int32_t cccProcessConnect(int32_t pid, int *socket) noexcept {
  xtrFNC_ENTRY(KJFN_cccProcessConnect);
  const char *step = "socket";
  const int error = rrlJobPipeConnect(pid, socket, &step);
  if (error != 0) xtrPARMS(KJFN_cccProcessConnect, 0, "%s() failed errno = %d\n", step, error);
  xtrFNC_EXIT(KJFN_cccProcessConnect, static_cast<ReturnCode>(error));
  return error;
}

extern "C" void cccProcessDisconnect(int socket) noexcept {
  xtrFNC_ENTRY(KJFN_cccProcessDisconnect);
  rrlJobPipeClose(socket);
  xtrFNC_EXIT(KJFN_cccProcessDisconnect, 0);
}

extern "C" int32_t cccProcessSend(int socket, void *message, uint16_t length, int32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_cccProcessSend);
  std::memcpy(message, &length, sizeof length);
  const int32_t n = rrlWriten(socket, message, length);
  *count = n < 0 ? 0 : n;
  const int32_t rc = n < 0 ? (errno != 0 ? errno : EIO) : 0;
  if (rc != 0) xtrPARMS(KJFN_cccProcessSend, 0, "writen : write() failed errno = %d", rc);
  xtrFNC_EXIT(KJFN_cccProcessSend, static_cast<ReturnCode>(rc));
  return rc;
}

extern "C" int32_t cccProcessReceive(int socket, void *buffer, uint32_t capacity, int32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_cccProcessReceive);
  int32_t rc = 0;
  *count = 0;
  auto *bytes = static_cast<uint8_t *>(buffer);
  if (capacity < cccJOB_REPLY_LENGTH || rrlReadn(socket, bytes, cccJOB_REPLY_LENGTH) != cccJOB_REPLY_LENGTH) {
    rc = -1;
  } else {
    uint16_t length = 0;
    std::memcpy(&length, bytes, sizeof length);
    if (length < cccJOB_REPLY_LENGTH || length > capacity) {
      rc = 1;
    } else if (length > cccJOB_REPLY_LENGTH &&
               rrlReadn(socket, bytes + cccJOB_REPLY_LENGTH, length - cccJOB_REPLY_LENGTH) < 0) {
      rc = -1;
    } else {
      *count = length;
    }
  }
  if (rc == -1) xtrPARMS(KJFN_cccProcessReceive, 0, "readn() failed rc = %d\n", rc);
  xtrFNC_EXIT(KJFN_cccProcessReceive, static_cast<ReturnCode>(rc));
  return rc;
}

extern "C" ReturnCode cccAddChannelThread(int socket) noexcept {
  const int mine = rrlDuplicateSocket(socket);
  if (mine < 0) return rrcE_UNEXPECTED_RETURN_CODE;
  std::lock_guard<std::mutex> guard(registryMutex);
  try {
    auto [at, added] = registry().try_emplace(rrlThreadNumber(), ChannelThread{mine, false});
    if (!added) {
      rrlJobPipeClose(at->second.socket);
      at->second = ChannelThread{mine, false};
    }
  } catch (...) {
    rrlJobPipeClose(mine);
    return rrcE_UNEXPECTED_RETURN_CODE;
  }
  return 0;
}

extern "C" void cccRemoveChannelThread(void) noexcept {
  std::lock_guard<std::mutex> guard(registryMutex);
  auto at = registry().find(rrlThreadNumber());
  if (at == registry().end()) return;
  rrlJobPipeClose(at->second.socket);
  registry().erase(at);
}

extern "C" int32_t cccChannelThreadEnding(void) noexcept {
  std::lock_guard<std::mutex> guard(registryMutex);
  auto at = registry().find(rrlThreadNumber());
  return at != registry().end() && at->second.ending ? 1 : 0;
}

extern "C" ReturnCode cccEndChannelThread(int32_t thread) noexcept {
  std::lock_guard<std::mutex> guard(registryMutex);
  auto at = registry().find(thread);
  if (at == registry().end()) return rrcE_STOP_NOT_AVAILABLE;
  at->second.ending = true;
  rrlShutdownSocket(at->second.socket);
  return 0;
}

extern "C" int32_t cccEndChannelThreads(void) noexcept {
  std::lock_guard<std::mutex> guard(registryMutex);
  for (auto &[thread, entry] : registry()) {
    entry.ending = true;
    rrlShutdownSocket(entry.socket);
  }
  return static_cast<int32_t>(registry().size());
}
