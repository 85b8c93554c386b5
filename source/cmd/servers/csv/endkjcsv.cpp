/*
 * endkjcsv: ends the command server of a queue manager.
 *
 *   endkjcsv [-c | -C | /c | /C | -i | -I | /i | /I] QMgrName
 *
 * Controlled (the default): asks the server to finish the message in hand
 * and waits up to 60 seconds for its acknowledgement. Immediate: kills the
 * server's process, the one that recorded its id and start time beside the
 * instance lock, and no other.
 *
 * Works only through the status block of set "PCSVRMEM" (held under the
 * set's mutex, taken without waiting, from the block's connection to the
 * clean-up, so that a start or a second end meanwhile is refused at once),
 * the instance mutex of set "PCSVRSEM", only tried, and an event of its
 * own; it does not connect to the queue manager.
 *
 * Exit status: 0 ended; 20 not ended; 10 ended, but the clean-up failed.
 * Killed itself, it leaves the set mutex to be taken over by the next start
 * or end.
 */
#include <cstdio>
#include <cstring>

#include "channel_clock.h"
#include "command_server_block.h"
#include "common_services.h"
#include "event_semaphores.h"
#include "kjmc.h"
#include "ffst.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "queue_manager_services.h"
#include "server_process.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint16_t kIpcSubpoolAttributes = 0x4108;
constexpr int kEnded = 0, kCleanUpFailed = 10, kNotEnded = 20;

void show(ReturnCode message, uint32_t code = 0) {
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, message, xcsInserts(code), xcsDEST_STDERR);
}

// A progress message, as its text alone in a line of at most 80 characters.
void progress(ReturnCode message) {
  char text[80] = {};
  if (xcsGetMessage(message, xcsMSG_PREFIX | xcsMSG_NO_NEWLINE, xcsInserts(), text, sizeof text, nullptr,
                    nullptr) == 0)
    std::printf("%s\n", text);
  std::fflush(stdout);
}

bool option_is(const char *arg, char lower) {
  return (arg[0] == '-' || arg[0] == '/') && (arg[1] == lower || arg[1] == lower - 'a' + 'A') && arg[2] == '\0';
}

using End = pcmServerSets;

// Steps 5 to 11: true when the server was ended.
bool end_server(End &e, const char *name, bool immediate) {
  char directory[49] = {}, prefix[975] = {};
  if (lpiObtainQMDetails(nullptr, name, directory, prefix) != 0) {
    show(ocmRC_Q_MGR_NOT_AVAILABLE);
    return false;
  }
  char subpoolName[64];
  std::snprintf(subpoolName, sizeof subpoolName, "%s/@ipcc", directory);
  ReturnCode rc = xcsInitialize(xcsINIT_CONNECT, kIpcSubpoolAttributes, subpoolName, prefix, &e.subpool);
  if (rc == 0) e.joined = true;
  if (rc == xecS_E_NONE) {
    show(ocmRC_STORAGE_NOT_AVAILABLE);
    return false;
  }
  if (rc == xecS_E_MEM_SET_NOT_FOUND || rc == xecI_S_FAIL) {
    show(ocmRC_Q_MGR_NOT_AVAILABLE);
    return false;
  }
  if (rc != 0 && rc != xecI_I_SYSTEM_INIT_DONE && rc != xecI_I_ALREADY_INIT) {
    show(ocmRC_UNEXPECTED_ERROR, rc);
    return false;
  }
  rc = e.ConnectStatusBlock();
  if (rc == xecS_E_MEM_SET_NOT_FOUND) {
    show(ocmRC_CSV_ALREADY_STOPPED);
    return false;
  }
  if (rc != 0) {
    show(ocmRC_UNEXPECTED_ERROR, rc);
    return false;
  }
  rc = xcsRequestMutexSem(e.setMutex, 0);
  if (rc == xecL_W_TIMEOUT) {
    const int32_t state = e.block->State;
    show(state == pcmCSV_NOT_RUNNING     ? ocmRC_CSV_ALREADY_STOPPED
         : state == pcmCSV_END_REQUESTED ? ocmRC_CSV_ALREADY_STOPPING
         : state == pcmCSV_STARTING      ? ocmRC_CSV_STARTING
         : e.block->Requester == pcmCSV_BY_START ? ocmRC_CSV_STARTING
                                                 : ocmRC_CSV_ALREADY_STOPPING);
    return false;
  }
  if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) {
    show(ocmRC_UNEXPECTED_ERROR, rc);
    return false;
  }
  e.holdsSetMutex = true;
  if ((rc = xcsCreateTypedEventSem(e.subpool, xcsEVENT_DEFAULT_3, 0, &e.event)) != 0) {
    show(rc == xecS_E_NONE ? ocmRC_STORAGE_NOT_AVAILABLE : ocmRC_UNEXPECTED_ERROR, rc);
    return false;
  }
  e.eventCreated = true;
  e.block->Event = e.event;
  e.block->Requester = pcmCSV_BY_END;
  if (std::strncmp(e.block->RequestedQMName, name, 48) != 0) {
    show(ocmRC_UNEXPECTED_ERROR, ocmRC_ANOTHER_Q_MGR_EXISTS);
    return false;
  }
  if (!pcmServerHasRun(e.block)) {
    show(ocmRC_CSV_ALREADY_STOPPED);
    return false;
  }
  HSHMEMB identity = NULL_HSHMEMB;
  HMTX instance = NULL_HMTX;
  if ((rc = e.ConnectInstanceSet(&instance, &identity)) != 0) {
    show(ocmRC_UNEXPECTED_ERROR, rc);
    return false;
  }
  rc = xcsRequestMutexSem(instance, 0);
  if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) {
    show(ocmRC_CSV_ALREADY_STOPPED);
    if (ReturnCode released = xcsReleaseMutexSem(instance); released != 0) show(ocmRC_UNEXPECTED_ERROR, released);
    return false;
  }
  if (rc != xecL_W_TIMEOUT) {
    show(ocmRC_UNEXPECTED_ERROR, rc);
    return false;
  }
  if (immediate) {
    void *address = nullptr;
    rc = xcsHSHMEMBtoPTRFn(&identity, &address);
    if (rc == 0) {
      const auto *server = static_cast<const CommandServerIdentity *>(address);
      rc = pcmKillServerProcess(server->ProcessId, server->StartTime);
    }
    if (rc != 0) {
      show(ocmRC_UNEXPECTED_ERROR, rc);
      return false;
    }
    e.block->State = pcmCSV_NOT_RUNNING;
    return true;
  }
  progress(ocmRC_CSV_ENDING);
  __atomic_store_n(&e.block->State, pcmCSV_END_REQUESTED, __ATOMIC_RELEASE);
  rc = xcsWaitEventSem(e.event, static_cast<int32_t>(rrxScaledMs(pcmCSV_END_WAIT_MS)));
  if (rc != 0 || e.block->EndReason != 0) {
    // The server still leaves its loop at its next check; State stays 3 until then.
    show(ocmRC_UNEXPECTED_ERROR, rc);
    return false;
  }
  e.block->State = pcmCSV_NOT_RUNNING;
  return true;
}

bool clean_up(End &e) {
  bool ok = true;
  e.Release([&ok](ReturnCode rc) {
    show(ocmRC_UNEXPECTED_ERROR, rc);
    ok = false;
  });
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  SubpoolHandle services{};
  xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &services);
  bool immediate = false;
  const char *name = nullptr;
  if (argc == 2 && std::strcmp(argv[1], "?") != 0) {
    name = argv[1];
  } else if (argc == 3 && (option_is(argv[1], 'c') || option_is(argv[1], 'i'))) {
    immediate = option_is(argv[1], 'i');
    name = argv[2];
  }
  if (name == nullptr) {
    show(ocmRC_INV_ENDKJCSV_PARM_SET);
    xcsTerminate(services, xcsTERM_DISCONNECT);
    return kNotEnded;
  }
  char nameString[49] = {};
  std::snprintf(nameString, sizeof nameString, "%s", name);
  int32_t compCode = 0, reason = 0;
  lpiQMUserInit(&compCode, &reason);
  int status = kNotEnded;
  if (compCode != KJCC_OK) {
    if (reason == KJRC_NOT_AUTHORIZED) show(ocmRC_NOT_AUTHORIZED);
    else show(ocmRC_UNEXPECTED_ERROR, static_cast<uint32_t>(reason));
  } else {
    End e;
    const bool ended = end_server(e, nameString, immediate);
    const bool cleaned = clean_up(e);
    if (ended) progress(ocmRC_CSV_ENDED);
    status = !ended ? kNotEnded : cleaned ? kEnded : kCleanUpFailed;
    if (e.joined) xcsTerminate(e.subpool, xcsTERM_DISCONNECT);
  }
  xcsTerminate(services, xcsTERM_DISCONNECT);
  return status;
}
