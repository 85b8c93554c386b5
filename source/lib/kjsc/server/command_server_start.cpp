/*
 * The start functions of the command server: pcmStartCommandServer and its
 * variant pcmSPIStrCmdSvr start akjpcsea for a queue manager and wait for
 * its start-up report, so that at most one server is started per queue
 * manager and a second start is told at once why it cannot start one.
 *
 * They work on the status block of set "PCSVRMEM" (command_server_block.h),
 * which the first start creates, under the set's mutex, taken without
 * waiting and held from the block's creation or connection to the clean-up:
 * a second start or an end that comes meanwhile gets its "already" result
 * at once. The only blocking wait is the one for the server's event (60 s,
 * scaled in test builds), during which the set mutex is held. The instance
 * lock (set "PCSVRSEM") is only tried, never kept.
 *
 * The server is started by argument list, never through a shell: nothing in
 * a queue manager's name changes what runs. AKJ_DEBUG_CSV, a program to run
 * the server under, is honoured only in debug builds.
 *
 * Crash: a start killed while it held the set mutex leaves it to be taken
 * over by the next start or end, with State 4; the next start goes on from
 * there.
 */
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel_clock.h"
#include "command_frame.h"
#include "command_server_block.h"
#include "command_server_start.h"
#include "common_services.h"
#include "event_semaphores.h"
#include "mutex_semaphores.h"
#include "processes.h"
#include "queue_manager_services.h"
#include "shared_memory_sets.h"
#include "trace.h"

extern char **environ;

namespace {

constexpr uint16_t kIpcSubpoolAttributes = 0x4108;
constexpr uint32_t kStatusSetSize = 1024;
constexpr int32_t kQueueInUse = KJRC_OBJECT_IN_USE;  // 2042: another process has the command queue open

struct Start : pcmServerSets {
  bool variant = false;
  ReturnCode result = 0;
  ReturnCode detail = 0;
};

void set_result(Start &s, ReturnCode result, ReturnCode detail = 0) {
  s.result = result;
  s.detail = detail;
}

// The refusal of a start while another holds a lock, by the state it left.
ReturnCode busy_result(int32_t state, int32_t requester) {
  switch (state) {
    case pcmCSV_RUNNING: return ocmRC_CSV_ALREADY_RUNNING;
    case pcmCSV_END_REQUESTED: return ocmRC_CSV_STOPPING;
    case pcmCSV_STARTING: return ocmRC_CSV_ALREADY_STARTING;
    default: return requester == pcmCSV_BY_END ? ocmRC_CSV_STOPPING : ocmRC_CSV_ALREADY_STARTING;
  }
}

void join_subpool(Start &s, const char *nameString) {
  char directory[49] = {}, prefix[975] = {};
  if (lpiObtainQMDetails(nullptr, nameString, directory, prefix) != 0) {
    set_result(s, ocmRC_Q_MGR_NOT_AVAILABLE);
    return;
  }
  char subpoolName[64];
  std::snprintf(subpoolName, sizeof subpoolName, "%s/@ipcc", directory);
  const ReturnCode rc = xcsInitialize(xcsINIT_CONNECT, kIpcSubpoolAttributes, subpoolName, prefix, &s.subpool);
  if (rc == 0) {
    s.joined = true;
  } else if (rc == xecI_I_ALREADY_INIT || rc == xecI_I_SYSTEM_INIT_DONE) {
  } else if (rc == xecS_E_NONE) {
    set_result(s, ocmRC_STORAGE_NOT_AVAILABLE, rc);
  } else if (rc == xecS_E_MEM_SET_NOT_FOUND || (s.variant && rc == xecI_S_FAIL)) {
    set_result(s, ocmRC_Q_MGR_NOT_AVAILABLE, rc);
  } else {
    set_result(s, ocmRC_UNEXPECTED_ERROR, rc);
  }
}

void take_block(Start &s, const char *nameString) {
  HSHMEMB control = NULL_HSHMEMB;
  ReturnCode rc = xcsCreateSharedMemSet(s.subpool, pcmCSV_STATUS_SET, 0, kStatusSetSize,
                                        sizeof(CommandServerStatusBlock),
                                        xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX | xcsMEM_MUTEX_OWNED, &s.statusSet,
                                        &control, &s.setMutex);
  void *address = nullptr;
  if (rc == 0) {
    s.statusConnected = true;
    s.holdsSetMutex = true;
    if ((rc = xcsHSHMEMBtoPTRFn(&control, &address)) != 0) {
      set_result(s, ocmRC_UNEXPECTED_ERROR, rc);
      return;
    }
    s.block = static_cast<CommandServerStatusBlock *>(address);
    std::memset(s.block, 0, sizeof *s.block);
    s.block->State = pcmCSV_STARTING;
    s.block->Event = NULL_HEV;
    s.block->InstanceMutex = NULL_HMTX;
    s.block->Requester = pcmCSV_BY_START;
    std::snprintf(s.block->RequestedQMName, sizeof s.block->RequestedQMName, "%s", nameString);
    return;
  }
  if (rc == xecS_E_NO_SEG) {
    set_result(s, ocmRC_STORAGE_NOT_AVAILABLE, rc);
    return;
  }
  if (rc != xecS_E_SET_EXISTS) {
    set_result(s, ocmRC_UNEXPECTED_ERROR, rc);
    return;
  }
  if ((rc = s.ConnectStatusBlock()) != 0) {
    set_result(s, ocmRC_UNEXPECTED_ERROR, rc);
    return;
  }
  rc = xcsRequestMutexSem(s.setMutex, 0);
  if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) {
    // A holder that died left the block as it was: every state it can have left is one a start reads.
    s.holdsSetMutex = true;
    const int32_t state = s.block->State;
    if (s.variant ? state == pcmCSV_NOT_RUNNING : state != pcmCSV_RUNNING) s.block->State = pcmCSV_STARTING;
    s.block->Requester = pcmCSV_BY_START;
  } else if (rc == xecL_W_TIMEOUT) {
    set_result(s, busy_result(s.block->State, s.block->Requester));
  } else {
    set_result(s, ocmRC_UNEXPECTED_ERROR, rc);
  }
}

void check_instance(Start &s) {
  if (!pcmServerHasRun(s.block)) return;
  HSHMEMB identity = NULL_HSHMEMB;
  HMTX instance = NULL_HMTX;
  ReturnCode rc = s.ConnectInstanceSet(&instance, &identity);
  if (rc != 0) {
    set_result(s, ocmRC_UNEXPECTED_ERROR, rc);
    return;
  }
  rc = xcsRequestMutexSem(instance, 0);
  if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) {
    xcsReleaseMutexSem(instance);
  } else if (rc == xecL_W_TIMEOUT) {
    const int32_t state = s.block->State;
    if (state == pcmCSV_RUNNING || state == pcmCSV_END_REQUESTED || state == pcmCSV_STARTING)
      set_result(s, busy_result(state, s.block->Requester));
    else
      set_result(s, ocmRC_UNEXPECTED_ERROR, rc);
  } else {
    set_result(s, ocmRC_UNEXPECTED_ERROR, rc);
  }
}

#ifndef NDEBUG
// The words of AKJ_DEBUG_CSV, split at blanks: the program to run the server under, and its arguments.
std::vector<std::string> debug_words(const char *value) {
  std::vector<std::string> words;
  std::string word;
  for (const char *c = value;; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*c == '\0') break;
    } else {
      word += *c;
    }
  }
  return words;
}
#endif

void start_server(Start &s, const char *nameString) {
  char directory[1034] = {};
  uint16_t length = sizeof directory - 1;
  if (ReturnCode rc = xcsQueryValueForSubpool(s.subpool, xcsQV_BIN_DIRECTORY, directory, &length); rc != 0) {
    s.block->State = pcmCSV_NOT_RUNNING;
    set_result(s, ocmRC_UNEXPECTED_ERROR, rc);
    return;
  }
  directory[length < sizeof directory ? length : sizeof directory - 1] = '\0';
  std::string program = directory;
  if (!program.empty() && program.back() != '/') program += '/';
  program += pcmCSV_PROGRAM;
#ifndef NDEBUG
  if (const char *debug = s.variant ? std::getenv("AKJ_DEBUG_CSV") : nullptr; debug != nullptr) {
    std::vector<std::string> words = debug_words(debug);
    std::string line = debug;
    line += std::string(" ") + pcmCSV_PROGRAM + " " + nameString + " &";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    words.push_back(program);
    words.push_back(nameString);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Its outcome is the server's event, as for any start.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = 0;
    return;
  }
#endif
  // The argument block: the program's name and the queue manager's, each NUL-ended, then an empty string.
  std::string arguments = std::string(pcmCSV_PROGRAM) + '\0' + nameString + '\0' + '\0';
  pid_t pid = 0;
  const ReturnCode rc =
      xcsExecProgram(program.c_str(), xcsEXEC_NORMAL, arguments.data(), nullptr, xcsEXEC_DETACHED, 0, &pid);
  if (rc != 0) {
    s.block->State = pcmCSV_NOT_RUNNING;
    set_result(s, rc == xecS_E_NONE || rc == xecP_E_NO_RESOURCE ? ocmRC_STORAGE_NOT_AVAILABLE
                                                                : ocmRC_UNEXPECTED_ERROR,
               rc);
    return;
  }
  s.block->ProcessId = static_cast<int32_t>(pid);
}

void wait_for_server(Start &s) {
  const ReturnCode rc = xcsWaitEventSem(s.event, static_cast<int32_t>(rrxScaledMs(pcmCSV_START_WAIT_MS)));
  if (rc != 0) {
    s.block->State = pcmCSV_RUNNING;
    if (s.variant && rc == xecL_W_TIMEOUT)
      set_result(s, ocmRC_TIMED_OUT, pcmCSV_START_WAIT_MS / 1000);
    else
      set_result(s, ocmRC_UNEXPECTED_ERROR, rc);
    return;
  }
  const int32_t compCode = s.block->StartCompCode, reason = s.block->StartReason;
  if (compCode == 0) {
    s.block->State = pcmCSV_RUNNING;
  } else if (reason == kQueueInUse) {
    set_result(s, ocmRC_CMD_SVR_Q_OPEN, reason);
  } else if (s.variant && reason == KJRC_Q_MGR_STOPPING) {
    set_result(s, zrc_CSPRC_Q_MGR_STOPPING, reason);
  } else if (s.variant && reason == KJRC_Q_MGR_QUIESCING) {
    set_result(s, ocmRC_Q_MGR_QUIESCING, reason);
  } else if (s.variant && reason == KJRC_Q_MGR_NOT_AVAILABLE) {
    set_result(s, ocmRC_Q_MGR_NOT_AVAILABLE, reason);
  } else {
    s.block->State = pcmCSV_NOT_RUNNING;
    set_result(s, ocmRC_UNEXPECTED_ERROR, reason);
  }
}

// Whatever happened, in this order; a failing step makes the result unexpected (the variant keeps a success).
void clean_up(Start &s) {
  ReturnCode failed = 0;
  s.Release([&failed](ReturnCode rc) {
    if (failed == 0) failed = rc;
  });
  if (s.joined) {
    if (ReturnCode rc = xcsTerminate(s.subpool, xcsTERM_DISCONNECT); rc != 0 && failed == 0) failed = rc;
  }
  if (failed != 0) {
    if (!s.variant || s.result != 0) s.result = ocmRC_UNEXPECTED_ERROR;
    s.detail = failed;
  }
}

ReturnCode start(Start &s, const char *name) {
  char padded[49];
  std::memset(padded, ' ', 48);
  padded[48] = '\0';
  if (name != nullptr) std::memcpy(padded, name, strnlen(name, 48));
  // The name is its first word.
  char nameString[49] = {};
  for (size_t i = 0; i < 48 && padded[i] != ' ' && padded[i] != '\0'; ++i) nameString[i] = padded[i];
  if (s.variant) {
    int32_t compCode = 0, reason = 0;
    lpiQMUserInit(&compCode, &reason);
    if (compCode != KJCC_OK)
      set_result(s, reason == KJRC_NOT_AUTHORIZED ? ocmRC_NOT_AUTHORIZED : ocmRC_UNEXPECTED_ERROR,
                 reason == KJRC_NOT_AUTHORIZED ? 0 : reason);
  }
  if (s.result == 0) join_subpool(s, nameString);
  if (s.result == 0) take_block(s, nameString);
  if (s.result == 0) check_instance(s);
  if (s.result == 0) {
    if (ReturnCode rc = xcsCreateTypedEventSem(s.subpool, xcsEVENT_DEFAULT_3, 0, &s.event); rc != 0) {
      set_result(s, rc == xecS_E_NONE ? ocmRC_STORAGE_NOT_AVAILABLE : ocmRC_UNEXPECTED_ERROR, rc);
    } else {
      s.eventCreated = true;
      std::snprintf(s.block->RequestedQMName, sizeof s.block->RequestedQMName, "%s", nameString);
      s.block->Event = s.event;
      s.block->StartCompCode = 0;
      s.block->StartReason = 0;
      s.block->GetInhibited = 0;
      s.block->Reserved = 0;
      s.block->State = pcmCSV_STARTING;
    }
  }
  if (s.result == 0) start_server(s, nameString);
  if (s.result == 0) wait_for_server(s);
  clean_up(s);
  return s.result;
}

}  // namespace

extern "C" ReturnCode pcmStartCommandServer(const char *name, int32_t *detail) noexcept {
  constexpr FunctionId fid = KJFN_pcmStartCommandServer;
  xtrFNC_ENTRY(fid);
  Start s;
  const ReturnCode rc = start(s, name);
  if (detail != nullptr) *detail = static_cast<int32_t>(s.detail);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode pcmSPIStrCmdSvr(const char *name, MessageInserts *inserts) noexcept {
  constexpr FunctionId fid = KJFN_pcmSPIStrCmdSvr;
  xtrFNC_ENTRY(fid);
  Start s;
  s.variant = true;
  const ReturnCode rc = start(s, name);
  if (inserts != nullptr) {
    *inserts = MessageInserts{};
    std::memcpy(inserts->StrucId, "XMSA", 4);
    inserts->Arith1 = s.detail;
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}
