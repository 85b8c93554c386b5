/*
 * akjpcsea: the command server of one queue manager.
 *
 *   akjpcsea [QMgrName [D...]]
 *
 * Makes sure SYSTEM.ADMIN.COMMAND.QUEUE exists, opens it for exclusive input
 * and serves the command messages that arrive there one at a time
 * (command_messages.cpp) until the queue manager quiesces or stops, a get
 * fails unexpectedly, or endkjcsv asks it to end. A second argument starting
 * "D" is a start by hand: the server sets State 4 itself and posts nothing.
 *
 * It meets its starter and endkjcsv in the status block of set "PCSVRMEM"
 * and holds the instance lock (the mutex of set "PCSVRSEM") from its
 * start-up to its end; see command_server_block.h. It records its own
 * process id and start time beside the lock, so that an immediate end kills
 * this process and no other. It reads State without a lock at each pass of
 * its loop; it never takes the set mutex of "PCSVRMEM".
 *
 * Crash: killed, it leaves the instance mutex to be taken over by the next
 * server, requests not yet got on the queue, and the replies put so far
 * (outside syncpoint). The exit status is always 0: outcomes travel through
 * the block and the error log.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "channel_clock.h"
#include "command_server.h"
#include "command_server_block.h"
#include "common_services.h"
#include "event_semaphores.h"
#include "ffst.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "processes.h"
#include "queue_manager_details.h"
#include "queue_manager_services.h"
#include "shared_memory_sets.h"
#include "trace.h"

extern "C" void zrtKJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept;

namespace {

constexpr FunctionId kMain = KJFN_pcmMain;
constexpr uint16_t kIpcSubpoolAttributes = 0x4108;
constexpr uint32_t kInstanceSetSize = 1024;
constexpr int32_t kMinimumBuffer = 16460;
constexpr int32_t kOpenOptions = KJOO_INPUT_EXCLUSIVE | KJOO_INQUIRE | KJOO_SAVE_ALL_CONTEXT;
constexpr int32_t kGetOptions = KJGMO_WAIT | KJGMO_ACCEPT_TRUNCATED_MSG | KJGMO_FAIL_IF_QUIESCING | KJGMO_CONVERT;

struct Server : pcmServerSets {
  char name[49] = {};  // the command line's name, blank-padded to 48
  bool byHand = false;
  HMTX instance = NULL_HMTX;
  bool holdsInstance = false;
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  KJHOBJ queue = KJHO_UNUSABLE_HOBJ;
  char *replyArea = nullptr;
  char *buffer = nullptr;
  int32_t bufferSize = 0;
  bool failed = false;
};

// A start-up outcome for the starter: a failure ends the start-up, a warning is kept and it goes on.
void report(Server &s, int32_t compCode, int32_t code) {
  if (compCode == KJCC_FAILED) s.failed = true;
  if (s.block != nullptr) {
    s.block->StartCompCode = compCode;
    s.block->StartReason = code;
  }
}
void fail(Server &s, int32_t code) { report(s, KJCC_FAILED, code); }
void warn(Server &s, int32_t reason) { report(s, KJCC_WARNING, reason); }

// The services, the queue manager and its IPC subpool; a failure ends the server before it reaches the block.
bool join_queue_manager(Server &s) {
  int32_t compCode = 0, reason = 0;
  lpiQMUserInit(&compCode, &reason);
  ReturnCode rc = compCode != KJCC_OK ? static_cast<ReturnCode>(reason) : 0;
  char qmName[48];
  std::memcpy(qmName, s.name, 48);
  bool blankName = true;
  for (char c : qmName) blankName = blankName && (c == ' ' || c == '\0');
  if (rc == 0 && blankName) {
    char found[48] = {};
    rc = lpiGetDefaultQmgrName(found);
    for (size_t i = 0; i < 48; ++i) qmName[i] = found[i] != '\0' ? found[i] : ' ';
    if (rc == 0) std::memcpy(s.name, qmName, 48);
  }
  char directory[49] = {}, prefix[975] = {};
  if (rc == 0) rc = lpiObtainQMDetails(qmName, nullptr, directory, prefix);
  if (rc == 0) {
    char subpoolName[64];
    std::snprintf(subpoolName, sizeof subpoolName, "%s/@ipcc", directory);
    rc = xcsInitialize(xcsINIT_CONNECT, kIpcSubpoolAttributes, subpoolName, prefix, &s.subpool);
    if (rc == 0) s.joined = true;
    if (rc == xecI_I_ALREADY_INIT) rc = 0;
  }
  if (rc != 0) {
    pcmHandleReasonCodeError(xcsIC_MINI_SUBPOOL, pcmXCSINIT_FAILURE, static_cast<int32_t>(rc), KJCC_FAILED);
    s.subpool = xcsIC_MINI_SUBPOOL;
    return false;
  }
  return true;
}

bool reach_block(Server &s) {
  const ReturnCode rc = s.ConnectStatusBlock();
  if (s.block == nullptr) {
    pcmHandleReasonCodeError(s.subpool, pcmMEMCONNECT_FAILURE, static_cast<int32_t>(rc), KJCC_FAILED);
    return false;
  }
  return true;
}

// The instance lock: whoever holds it is the one server of the queue manager.
void take_instance_lock(Server &s) {
  HSHMEMB identityBlock = NULL_HSHMEMB;
  ReturnCode rc = xcsCreateSharedMemSet(s.subpool, pcmCSV_INSTANCE_SET, 0, kInstanceSetSize,
                                        sizeof(CommandServerIdentity),
                                        xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX | xcsMEM_MUTEX_OWNED, &s.instanceSet,
                                        &identityBlock, &s.instance);
  if (rc == 0) {
    s.instanceConnected = true;
    s.holdsInstance = true;
  } else if (rc == xecS_E_SET_EXISTS) {
    rc = s.ConnectInstanceSet(&s.instance, &identityBlock);
    if (rc == 0) {
      rc = xcsRequestMutexSem(s.instance, 0);
      // A dead server's lock is taken over: it guards nothing but the right to serve.
      if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) {
        rc = 0;
        s.holdsInstance = true;
      } else if (rc == xecL_W_TIMEOUT) {
        const int32_t state = s.block->State;
        rc = state == pcmCSV_END_REQUESTED ? pcmCSV_REASON_STOPPING
             : state == pcmCSV_STARTING    ? pcmCSV_REASON_STARTING
                                           : pcmCSV_REASON_RUNNING;
      }
    }
  }
  if (s.instanceConnected || s.holdsInstance) s.block->InstanceMutex = s.instance;
  if (rc != 0) {
    fail(s, static_cast<int32_t>(rc));
    return;
  }
  // Who holds the lock, for an immediate end to kill this very process and no other.
  void *address = nullptr;
  uint64_t started = 0;
  if (xcsHSHMEMBtoPTRFn(&identityBlock, &address) == 0 && address != nullptr &&
      xcsQueryProcessStartTime(getpid(), &started) == 0) {
    auto *identity = static_cast<CommandServerIdentity *>(address);
    identity->ProcessId = static_cast<int32_t>(getpid());
    identity->StartTime = started;
  }
  s.block->ProcessId = static_cast<int32_t>(getpid());
  s.block->StartCompCode = 0;
  s.block->StartReason = 0;
}

void connect_queue_manager(Server &s) {
  char qmName[48];
  std::memset(qmName, ' ', sizeof qmName);
  std::memcpy(qmName, s.block->RequestedQMName, strnlen(s.block->RequestedQMName, 48));
  int32_t compCode = 0, reason = 0;
  zrtKJCONN(qmName, &s.hconn, &compCode, &reason);
  if (compCode == KJCC_FAILED && reason == KJRC_CONNECTION_BROKEN) zrtKJCONN(qmName, &s.hconn, &compCode, &reason);
  if (compCode == KJCC_FAILED) {
    s.hconn = KJHC_UNUSABLE_HCONN;
    fail(s, reason == KJRC_Q_MGR_NAME_ERROR ? static_cast<int32_t>(lpiRC_ANOTHER_Q_MGR_EXISTS) : reason);
  } else if (compCode == KJCC_WARNING) {
    warn(s, reason);
  }
}

int32_t max_message_length(Server &s, int32_t *compCode, int32_t *reason) {
  int32_t selector = KJIA_MAX_MSG_LENGTH, value = 0;
  KJINQ(s.hconn, s.queue, 1, &selector, 1, &value, 0, nullptr, compCode, reason);
  return value;
}

void open_command_queue(Server &s) {
  int32_t compCode = 0, reason = 0;
  pcmCreateCommandQueue(s.hconn, &compCode, &reason);
  if (compCode != KJCC_OK) {
    xcsFFST(pcmCOMPONENT, xtrFID_INDEX(kMain), 1, static_cast<uint32_t>(reason),
            xcsInserts(static_cast<uint32_t>(reason)), nullptr, 0, 0);
    fail(s, reason);
    return;
  }
  KJOD od{};
  std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
  od.Version = KJOD_VERSION_3;
  od.ObjectType = KJOT_Q;
  std::memset(od.ObjectName, ' ', 48);
  std::memcpy(od.ObjectName, pcmCSV_COMMAND_QUEUE, std::strlen(pcmCSV_COMMAND_QUEUE));
  std::memset(od.ObjectQMgrName, ' ', 48);
  std::memset(od.DynamicQName, ' ', 48);
  std::memset(od.AlternateUserId, ' ', 12);
  KJOPEN(s.hconn, &od, kOpenOptions, &s.queue, &compCode, &reason);
  if (compCode == KJCC_FAILED) {
    s.queue = KJHO_UNUSABLE_HOBJ;
    fail(s, reason);
    return;
  }
  if (compCode == KJCC_WARNING) warn(s, reason);
  void *area = nullptr;
  if (ReturnCode rc = xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(kMain), pcmREPLY_AREA_SIZE, 0, &area); rc != 0) {
    fail(s, static_cast<int32_t>(rc));
    return;
  }
  s.replyArea = static_cast<char *>(area);
  const int32_t maxLength = max_message_length(s, &compCode, &reason);
  if (compCode == KJCC_FAILED) {
    fail(s, reason);
    return;
  }
  if (compCode == KJCC_WARNING) warn(s, reason);
  const int32_t size = maxLength > kMinimumBuffer ? maxLength : kMinimumBuffer;
  area = nullptr;
  if (ReturnCode rc = xcsGetMem(pcmCOMPONENT, xtrFID_INDEX(kMain), static_cast<uint32_t>(size), 0, &area); rc != 0) {
    fail(s, static_cast<int32_t>(rc));
    return;
  }
  s.buffer = static_cast<char *>(area);
  s.bufferSize = size;
}

void start_up(Server &s) {
  take_instance_lock(s);
  if (!s.failed) connect_queue_manager(s);
  if (!s.failed) open_command_queue(s);
  // The starter learns the outcome either way; a server started by hand has no starter waiting.
  if (s.byHand) {
    s.block->State = pcmCSV_STARTING;
  } else if (ReturnCode rc = xcsPostEventSem(s.block->Event); rc != 0) {
    pcmHandleReasonCodeError(s.subpool, pcmPOST_FAILURE, static_cast<int32_t>(rc), KJCC_FAILED);
    s.failed = true;
  }
  if (!s.failed) std::memcpy(s.block->ActiveQMName, s.block->RequestedQMName, sizeof s.block->ActiveQMName);
}

bool serving(const Server &s) {
  const int32_t state = __atomic_load_n(&s.block->State, __ATOMIC_ACQUIRE);
  return state == pcmCSV_RUNNING || state == pcmCSV_STARTING;
}

void serve(Server &s) {
  int32_t failedGrowth = 0;  // the size whose growth failed, reported once
  for (bool more = true; more && serving(s);) {
    int32_t compCode = 0, reason = 0;
    const int32_t maxLength = max_message_length(s, &compCode, &reason);
    if (compCode == KJCC_FAILED) {
      pcmHandleReasonCodeError(s.subpool, pcmKJINQ_FAILURE, reason, compCode);
      break;
    }
    if (s.bufferSize < maxLength) {
      void *area = s.buffer;
      if (ReturnCode rc = xcsReallocMem(pcmCOMPONENT, xtrFID_INDEX(kMain), static_cast<uint32_t>(maxLength), 0,
                                        &area);
          rc == 0) {
        s.buffer = static_cast<char *>(area);
        s.bufferSize = maxLength;
      } else if (failedGrowth != maxLength) {
        failedGrowth = maxLength;
        pcmHandleReasonCodeError(s.subpool, pcmREALLOCMEM_FAILURE, 0, static_cast<int32_t>(rc));
      }
    }
    KJMD md{};
    std::memcpy(md.StrucId, KJMD_STRUC_ID, 4);
    md.Version = KJMD_VERSION_2;
    md.Encoding = 546;
    md.CodedCharSetId = 0;
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
    gmo.Version = KJGMO_VERSION_2;
    gmo.Options = kGetOptions;
    gmo.WaitInterval = static_cast<int32_t>(rrxScaledMs(pcmCSV_GET_WAIT_MS));
    gmo.MatchOptions = KJMO_MATCH_MSG_ID | KJMO_MATCH_CORREL_ID;
    int32_t length = 0;
    KJGET(s.hconn, s.queue, &md, &gmo, s.bufferSize, s.buffer, &length, &compCode, &reason);
    if (compCode == KJCC_FAILED && reason == KJRC_GET_INHIBITED) {
      __atomic_store_n(&s.block->GetInhibited, 1, __ATOMIC_RELEASE);
      rrxClockSleepMs(pcmCSV_GET_WAIT_MS);
      continue;
    }
    __atomic_store_n(&s.block->GetInhibited, 0, __ATOMIC_RELEASE);
    if (compCode == KJCC_FAILED) {
      if (reason == KJRC_Q_MGR_QUIESCING || reason == KJRC_Q_MGR_STOPPING) {
        more = false;
      } else if (reason != KJRC_NO_MSG_AVAILABLE) {
        pcmHandleReasonCodeError(s.subpool, pcmKJGET_FAILURE, reason, compCode);
        more = false;
      }
      continue;
    }
    int32_t processedCompCode = 0, processedReason = reason;
    pcmProcessMessage(s.hconn, s.subpool, s.queue, &md, length, s.buffer, s.replyArea, s.block->RequestedQMName,
                      &processedCompCode, &processedReason);
  }
}

/*
 * The queue closed, the connection ended and the instance lock given back
 * before the end command is told: once it has its answer, a new start finds
 * the lock free and the command queue closed, not a server still leaving.
 */
void end(Server &s) {
  if (s.buffer != nullptr) xcsFreeMem(pcmCOMPONENT, s.buffer);
  if (s.replyArea != nullptr) xcsFreeMem(pcmCOMPONENT, s.replyArea);
  int32_t compCode = 0, reason = 0;
  if (s.queue != KJHO_UNUSABLE_HOBJ) KJCLOSE(s.hconn, &s.queue, KJCO_NONE, &compCode, &reason);
  if (s.hconn != KJHC_UNUSABLE_HCONN) KJDISC(&s.hconn, &compCode, &reason);
  if (s.holdsInstance) xcsReleaseMutexSem(s.instance);
  if (s.block != nullptr && s.block->State == pcmCSV_END_REQUESTED) {
    s.block->EndCompCode = 0;
    s.block->EndReason = 0;
    if (ReturnCode rc = xcsPostEventSem(s.block->Event); rc != 0)
      pcmHandleReasonCodeError(s.subpool, pcmPOST_FAILURE, static_cast<int32_t>(rc), KJCC_FAILED);
  }
  if (s.instanceConnected) xcsDisconnectSharedMem(s.instanceSet);
  if (s.statusConnected) xcsDisconnectSharedMem(s.statusSet);
  if (s.joined) xcsTerminate(s.subpool, xcsTERM_DISCONNECT);
}

}  // namespace

int main(int argc, char **argv) {
  SubpoolHandle services{};
  xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &services);
  xtrFNC_ENTRY(kMain);
  Server s;
  s.subpool = xcsIC_MINI_SUBPOOL;
  std::memset(s.name, ' ', 48);
  if (argc > 1 && argv[1] != nullptr) std::memcpy(s.name, argv[1], strnlen(argv[1], 48));
  s.byHand = argc == 3 && argv[2] != nullptr && argv[2][0] == 'D';
  if (join_queue_manager(s) && reach_block(s)) {
    start_up(s);
    if (!s.failed) serve(s);
  }
  end(s);
  xtrFNC_EXIT(kMain, 0);
  xcsTerminate(services, xcsTERM_DISCONNECT);
  return 0;
}
