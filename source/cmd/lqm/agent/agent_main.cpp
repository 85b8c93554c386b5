/*
 * The agent's process (agent_process.h): its command line, its start-up in
 * a fixed order, the main loop that accepts connections and supervises them
 * at every heartbeat, the acceptance of a connection, and the exit that
 * releases what the anchor's ResourceWord records.
 *
 * Locks: the anchor's Mutex, taken by the supervision and around the
 * acceptance of a connection; a mutex taken over from a dead owner counts as
 * taken (a connection thread that died holding it left only counters, which
 * the supervision rereads). The state word's start-up bits (0x1, 0x2), the
 * stop bit at exit and the cleaned-up bit are written without it.
 *
 * An ending queue manager wakes the main thread (the controller cancels its
 * receive; so does the last connection thread to end): without connections
 * the agent then ends at once, and at an immediate end it wakes its
 * connection threads, which end their connections. The clean-up waits for
 * the connection threads to have left before it takes the sets away.
 *
 * A crash of the agent leaves its anchor, its ProcessAnchor and its
 * connections' blocks in the session anchor set: the controller's
 * supervision finds the process gone by its start time, releases the
 * connections and frees them (supervision.cpp).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent_process.h"
#include "common_services.h"
#include "configuration_files.h"
#include "ec_parameters.h"
#include "empty_entry_points.h"
#include "failure_reports.h"
#include "ffst.h"
#include "ipc_codes.h"
#include "ipc_packets.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "plug_services.h"
#include "processes.h"
#include "queue_manager_status.h"
#include "shared_memory_sets.h"
#include "stanza_files.h"
#include "thread_mutexes.h"
#include "threads.h"
#include "trace.h"
#include "zi/control_bodies.h"
#include "zs/connection_tables.h"

SubpoolHandle hPool{};
SubpoolHandle hPoolIpcc{};
HSHMEMB hsmbAgentAnchor{};
AgentAnchor *pAgentAnchor = nullptr;
uint64_t zlaECStartTime = 0;

namespace {

constexpr uint16_t kMainSubpoolAttributes = 0x2203;
constexpr uint16_t kIpcSubpoolAttributes = 0x4108;
constexpr uint32_t kSessionSetClass = zslSESSION_SET_CLASS;
constexpr uint32_t kReplyLength = 24;
constexpr uint32_t kBadMessageDump = 116;
constexpr uint32_t kDeadChecksOfThreadedAgent = 10;
constexpr uint32_t kMainLinkTimeout = static_cast<uint32_t>(-1);

/* ResourceWord bits beyond the controller's 0x1. */
constexpr uint32_t kResSessionSet = 0x2 | 0x4;
constexpr uint32_t kResMainLink = 0x10;
constexpr uint32_t kResThreadMutexes = 0x20;
constexpr uint32_t kResWorkloadSet = 0x40;

// The states in which the main loop goes on.
constexpr uint32_t kLoopStates = zxaSTATE_READY | zxaSTATE_SERVING | zxaSTATE_DRAINING | zxaSTATE_OVER_LIMIT;

HSHMEMS servicesSet{};
HSHMEMS workloadSet{};
void *workloadHeader = nullptr;  // the WLMset header as this process maps it
uint32_t deadApplicationChecks = 0;
uint32_t lastStatus = 0;

bool is_null(const HSHMEMB &b) { return b.Set.Valid == 0; }
bool same_block(const HSHMEMB &a, const HSHMEMB &b) {
  return !is_null(a) && !is_null(b) && a.Offset == b.Offset && a.Shmid == b.Shmid;
}

template <typename T>
T *address_of(const HSHMEMB &block) {
  void *address = nullptr;
  if (is_null(block) || xcsHSHMEMBtoPTRFn(&block, &address) != 0) return nullptr;
  return static_cast<T *>(address);
}

void report_cs(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (!zlaIsPassed(rc)) zutDoFFSTOnCSError(rc, zlaCOMPONENT, xtrFID_INDEX(fid), probe, nullptr);
}
void report_rc(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (!zlaIsPassed(rc))
    xcsFFST(zlaCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
}

ReturnCode take(HMTX mutex) {
  const ReturnCode rc = xcsRequestMutexSem(mutex, -1);
  return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
}

uint32_t second_limit(const AgentAnchor *a) {
  const uint32_t c = a->Class < 3 ? a->Class : 0;
  return labpSessionAnchor->Tuning.Word[zutTUNING_AGENT_CLASS_LIMIT + 3 + c];
}

// A dump of the anchor and every connection block on its list.
DumpTripletList *anchor_dumps(const AgentAnchor *a, const int32_t *invalidPid) {
  DumpTripletList *dumps = nullptr;
  if (xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "AgentAnchor", a, zxaANCHOR_SIZE) != 0) return nullptr;
  if (invalidPid != nullptr) xcsBuildDumpPtr(&dumps, xcsDUMP_ADD, "InvalidPID", invalidPid, sizeof *invalidPid);
  for (HSHMEMB block = a->ConnList; !is_null(block);) {
    const auto *d = address_of<const AgentConnectionData>(block);
    if (d == nullptr || xcsBuildDumpPtr(&dumps, xcsDUMP_ADD, "ACD", d, zxaCONN_DATA_SIZE) != 0) break;
    block = d->Next;
  }
  return dumps;
}

// The main loop's turn without a packet: the controller, the connections' count and their applications.
ReturnCode supervise(AgentAnchor *a) {
  if (!zlaControllerLives(a)) {
    report_rc(KJFN_zlaMain, 10, xecP_E_INVALID_PID);
    return xecP_E_INVALID_PID;
  }
  ReturnCode rc = take(a->Mutex);
  if (rc != 0) {
    report_cs(KJFN_zlaMain, 11, rc);
    return rc;
  }
  const bool threaded = a->Threaded != 0;
  if (a->ConnCount == 0) a->StateWord |= zxaSTATE_ENDING;  // idle for a whole heartbeat
  if (a->ConnCount > second_limit(a) && (a->StateWord & zxaSTATE_OVER_LIMIT) == 0) {
    xcsFFST(zlaCOMPONENT, 0, 29, xecF_E_UNEXPECTED_RC, xcsInserts(a->ConnCount, second_limit(a)),
            anchor_dumps(a, nullptr), 0, 0);
    a->StateWord |= zxaSTATE_OVER_LIMIT | zxaSTATE_DRAINING | (threaded ? 0 : zxaSTATE_ENDING);
  }
  if ((a->StateWord & zxaSTATE_ENDING) == 0 && a->ConnCount != 0) {
    bool someAlive = false;
    int32_t lastDead = 0;
    for (HSHMEMB block = a->ConnList; !is_null(block) && !someAlive;) {
      const auto *d = address_of<const AgentConnectionData>(block);
      if (d == nullptr) break;
      if (d->ApplPid > 0 && xcsCheckProcess(d->ApplPid) == 0)
        someAlive = true;
      else
        lastDead = d->ApplPid;
      block = d->Next;
    }
    if (someAlive) {
      deadApplicationChecks = 0;
    } else if (++deadApplicationChecks == kDeadChecksOfThreadedAgent || !threaded) {
      xcsFFST(zlaCOMPONENT, 0, 28, xecF_E_UNEXPECTED_RC, xcsInserts(static_cast<uint32_t>(lastDead)),
              anchor_dumps(a, &lastDead), 0, 0);
      const bool allThreadsEnded = a->ThreadsStarted == a->ThreadsEnded + a->ThreadsUnwound;
      a->StateWord |= !threaded || allThreadsEnded ? zxaSTATE_ENDING : zxaSTATE_DRAINING;
    }
  }
  if ((rc = xcsReleaseMutexSem(a->Mutex)) != 0) report_cs(KJFN_zlaMain, 12, rc);
  return rc;
}

bool queue_manager_ending(uint32_t status) {
  return status == zapSTATUS_ENDING_CONTROLLED || status == zapSTATUS_ENDING_IMMEDIATELY;
}

/*
 * An ending queue manager, as the main thread sees it when woken: an agent
 * without connections ends now; an immediate end wakes the connection threads,
 * so that each ends its connection (2162) instead of at its next heartbeat.
 * Whether the agent is to end.
 */
bool look_at_end(AgentAnchor *a, uint32_t status) {
  if (take(a->Mutex) != 0) return false;
  if (a->ConnCount == 0) a->StateWord |= zxaSTATE_ENDING;
  if (status == zapSTATUS_ENDING_IMMEDIATELY && a->Threaded != 0)
    for (HSHMEMB block = a->ConnList; !is_null(block);) {
      const auto *d = address_of<const AgentConnectionData>(block);
      if (d == nullptr) break;
      if ((d->State & (zxaACD_RUNNING | zxaACD_THREAD_FINISHED)) == zxaACD_RUNNING && !is_null(d->ThreadLink))
        (void)zcpCancelReceive(d->ThreadLink);
      block = d->Next;
    }
  const bool ends = (a->StateWord & zxaSTATE_ENDING) != 0;
  xcsReleaseMutexSem(a->Mutex);
  return ends;
}

// A one-connection agent: the first request of its newest connection starts that connection's loop.
void serve_one_connection(AgentAnchor *a, HSHMEMB packet, HSHMEMB replyLink) {
  AgentConnectionData *acd = nullptr;
  if (take(a->Mutex) == 0) {
    auto *d = address_of<AgentConnectionData>(a->ConnList);
    if (d != nullptr && (d->State & (zxaACD_RUNNING | zxaACD_THREAD_FINISHED)) == 0 &&
        same_block(replyLink, d->OwnLink)) {
      d->State |= zxaACD_RUNNING;
      acd = d;
    }
    xcsReleaseMutexSem(a->Mutex);
  }
  if (acd == nullptr) {
    // Nobody this agent serves sent it: it is answered and dropped.
    zcpDeletePacket(a->MainLink, packet);
    zcpSendError(a->MainLink, replyLink, ipcZZZZ);
    return;
  }
  acd->ThreadLink = a->MainLink;
  zlaMainThread(acd, packet, replyLink);
}

ReturnCode main_loop(AgentAnchor *a, int32_t heartbeat) {
  ReturnCode rc = 0;
  while (rc == 0 && (a->StateWord & ~kLoopStates) == 0) {
    uint32_t status = 0;
    if (const ReturnCode s = zapInquireStatus(&status); s != 0) {
      report_rc(KJFN_zlaMain, 8, s);
      rc = xecSTOP_ALL;
      break;
    }
    lastStatus = status;
    a->LastStatus = status;
    if (status == zapSTATUS_ENDING_PREEMPTIVELY || (status == zapSTATUS_ENDING_IMMEDIATELY && a->Threaded == 0)) {
      rc = xecSTOP_ALL;
      break;
    }
    if (queue_manager_ending(status) && look_at_end(a, status)) break;
    HSHMEMB packet = NULL_HSHMEMB, replyLink = NULL_HSHMEMB;
    const ReturnCode r = zcpReceiveOnLink(a->MainLink, &packet, &replyLink, heartbeat);
    if (r == 0) {
      const auto *p = address_of<const IpcPacket>(packet);
      const auto *connect = p != nullptr && p->BodyLength >= sizeof(ziConnectThreadRequest)
                                ? static_cast<const ziConnectThreadRequest *>(zcpPacketBody(p))
                                : nullptr;
      if (connect != nullptr && connect->Header.Code == ipcZMST) {
        HSHMEMB reply = NULL_HSHMEMB;
        (void)zlaConnectAppl(a, packet, &reply, replyLink, connect->AgentBlock);
      } else if (a->Threaded != 0) {
        const uint32_t length = p == nullptr ? 0 : p->BodyLength < kBadMessageDump ? p->BodyLength : kBadMessageDump;
        xcsFFST(zlaCOMPONENT, 0, 9, xecF_E_UNEXPECTED_RC, xcsInserts(length),
                p != nullptr ? xcsDumpList({{"BadMsg", zcpPacketBody(p), length}}) : nullptr, 0, 0);
        // Returned to the set, so that a stranger's packets cannot use it up.
        zcpDeletePacket(a->MainLink, packet);
      } else {
        serve_one_connection(a, packet, replyLink);
      }
    } else if (r == zrcC_E_TIMEOUT) {
      rc = supervise(a);
    } else if (r == zrcC_E_INVALID_HANDLE || zlaIsPassed(r)) {
      rc = r;
    } else {
      report_rc(KJFN_zlaMain, 13, r);
      rc = zapE_UNEXPECTED_ERROR;
    }
  }
  return rc;
}

void display(ReturnCode message, const MessageInserts &inserts) {
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, message, inserts, xcsDEST_STDERR);
}

}  // namespace

bool zlaIsPassed(ReturnCode rc) noexcept {
  return xcsIsStopCode(rc) || rc == lrcE_STORAGE_NOT_AVAILABLE || rc == lrcE_RESOURCE_PROBLEM ||
         rc == zapE_UNEXPECTED_ERROR;
}

bool zlaControllerLives(const AgentAnchor *a) noexcept {
  if (a == nullptr || a->ECPid <= 0) return false;
  return zlaECStartTime != 0 ? xcsCheckProcessIdentity(a->ECPid, zlaECStartTime) == 0
                             : xcsCheckProcess(a->ECPid) == 0;
}

extern "C" ReturnCode zlaGetCommandLineParms(int argc, char **argv, char *name, size_t nameSize, char *prefix,
                                             char *directory, char *file, size_t fileSize) noexcept {
  xtrFNC_ENTRY(KJFN_zlaGetCommandLineParms);
  ReturnCode rc = 0;
  int given = 0;
  const char *program = argc > 0 ? argv[0] : zxaAGENT_PROGRAM;
  name[0] = file[0] = prefix[0] = directory[0] = '\0';
  zutiRestartOptionScan();
  for (int c; rc == 0 && (c = xugGetOpt(argc, argv, zlaOPTIONS)) != -1;) {
    if (c == 'f') {
      ++given;
      if (std::strlen(xugoptarg) >= fileSize) {
        display(lrcE_CSPRC_BAD_ARGUMENT, xcsInserts(0, 0, "f", program));
        rc = lpiRC_CSPRC_INVALID_ARGUMENTS;
      } else {
        std::memcpy(file, xugoptarg, std::strlen(xugoptarg) + 1);
      }
    } else if (c == 'm') {
      ++given;
      if (std::strlen(xugoptarg) >= nameSize)
        rc = lpiRC_CSPRC_Q_MGR_NAME_ERROR;
      else
        std::memcpy(name, xugoptarg, std::strlen(xugoptarg) + 1);
    } else {
      const int at = xugoptind > 1 && xugoptind <= argc ? xugoptind - 1 : 0;
      const char *argument = argc > at ? argv[at] : "";
      display(lrcE_CSPRC_BAD_ARGUMENT, xcsInserts(0, 0, argument, program));
      DumpTripletList *dumps = nullptr;
      xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "Invalid Command Line Parameter", argument,
                      static_cast<uint16_t>(std::strlen(argument)));
      for (int i = 0; i < argc && dumps != nullptr; ++i)
        xcsBuildDumpPtr(&dumps, xcsDUMP_ADD, "argv[i]", argv[i], static_cast<uint16_t>(std::strlen(argv[i])));
      xcsFFST(zlaCOMPONENT, xtrFID_INDEX(KJFN_zlaGetCommandLineParms), 1, lrcE_CSPRC_BAD_ARGUMENT, xcsInserts(),
              dumps, 0, 0);
      rc = lpiRC_CSPRC_INVALID_ARGUMENTS;
    }
  }
  // Both are needed: one option given twice and the other left out is no command line.
  if (rc == 0 && (given != 2 || name[0] == '\0' || file[0] == '\0')) {
    display(vrcE_WRONG_NUM_ARGS, xcsInserts());
    rc = lpiRC_CSPRC_INVALID_ARGUMENTS;
  }
  if (rc == 0) rc = zutPreReadMachineIniFile(2, name, prefix, directory, nullptr, nullptr);
  xtrFNC_EXIT(KJFN_zlaGetCommandLineParms, rc);
  return rc;
}

extern "C" ReturnCode zlaInitAGResources(SubpoolHandle pool, SubpoolHandle poolIpcc,
                                         const AgentParameters *parameters, HSHMEMB *anchorBlock) noexcept {
  xtrFNC_ENTRY(KJFN_zlaInitAGResources);
  constexpr uint16_t kFunction = xtrFID_INDEX(KJFN_zlaInitAGResources);
  ReturnCode rc = 0;
  HSHMEMS set = parameters->SessionSet;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  AgentAnchor *a = nullptr;
  rc = xcsConnectSharedMem(pool, nullptr, kSessionSetClass, &set, &control, &mutex);
  if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
  if (rc == 0) {
    labpSessionAnchor = address_of<SessionAnchor>(control);
    a = address_of<AgentAnchor>(parameters->AnchorBlock);
    if (labpSessionAnchor == nullptr || a == nullptr || std::memcmp(a->StrucId, zxaANCHOR_EYE, 4) != 0)
      rc = xecS_E_INVALID_HSMB;
  }
  if (rc != 0) {
    report_cs(KJFN_zlaInitAGResources, 11, rc);
    rc = xecSTOP;
  } else {
    *anchorBlock = parameters->AnchorBlock;
    pAgentAnchor = a;
    a->SessionSet = set;
    a->SessionBlock = control;
    a->ResourceWord |= kResSessionSet;
    uint32_t pid = 0;
    uint16_t length = sizeof pid;
    if (xcsQueryValueForSubpool(pool, xcsQV_PROCESS_ID, &pid, &length) == 0) a->Pid = static_cast<int32_t>(pid);
    // The controller's own record of itself tells it from a later process given its id.
    if (const auto *ecProcess = address_of<const ProcessAnchor>(labpSessionAnchor->EC.ProcessAnchorBlock);
        ecProcess != nullptr && ecProcess->OwnerPid == a->ECPid)
      zlaECStartTime = (static_cast<uint64_t>(ecProcess->OwnerStartHigh) << 32) | ecProcess->OwnerStartLow;
    HSHMEMS processSet = NULL_HSHMEMS;
    if ((rc = zutCreateProcessAnchor(pool, &processSet)) != 0) {
      report_cs(KJFN_zlaInitAGResources, 10, rc);
      rc = xecSTOP;
    } else {
      a->ProcessAnchorSet = processSet;
      a->ProcessAnchorBlock = labpProcessAnchor->Self;
      a->Subpool = pool;
      a->ResourceWord |= zxaRESOURCE_PROCESS_ANCHOR;
      DapContext context{};
      context.Subpool = pool;
      context.ThreadAnchorBlock = NULL_HSHMEMB;
      context.Options = zslDAP_CONTEXT_OPTIONS;
      context.Subpool2 = xcsIC_NULL_SUBPOOL;
      std::memcpy(labpProcessAnchor->Context, &context, sizeof context);
    }
  }
  if (rc == 0) {
    HSHMEMB link = NULL_HSHMEMB;
    rc = zcpConnectLink(poolIpcc, nullptr, 1, a->AgentIpc, zcpLINK_SERVER, static_cast<int32_t>(kMainLinkTimeout),
                        &link);
    if (rc != 0) {
      if (!zlaIsPassed(rc)) {
        report_rc(KJFN_zlaInitAGResources, 12, rc);
        rc = zapE_UNEXPECTED_ERROR;
      }
    } else {
      a->MainLink = link;
      a->ResourceWord |= kResMainLink;
    }
  }
  if (rc == 0) {
    // A threaded agent's connections share the process's server-side tables.
    ThreadMutex tables = nullptr;
    if (a->Threaded != 0 && (rc = xcsCreateThreadMutexSem(&tables, 0)) != 0) {
      report_cs(KJFN_zlaInitAGResources, 13, rc);
      rc = xecSTOP;
    } else {
      labpProcessAnchor->ProcessMutex = zutToLocalAddress(tables);
      if ((rc = zsqInitialise(tables)) != 0) {
        report_cs(KJFN_zlaInitAGResources, 14, rc);
        rc = xecSTOP;
      } else {
        a->ResourceWord |= kResThreadMutexes;
      }
    }
  }
  if (rc == 0 && labpSessionAnchor->WLMSet.Valid != 0) {
    HSHMEMS wlm = labpSessionAnchor->WLMSet;
    HSHMEMB header = labpSessionAnchor->WLMHeader;
    HMTX wlmMutex = NULL_HMTX;
    rc = xcsConnectSharedMem(poolIpcc, nullptr, 0, &wlm, &header, &wlmMutex);
    if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
    if (rc == 0) {
      workloadSet = wlm;
      workloadHeader = address_of<void>(labpSessionAnchor->WLMHeader);
      a->ResourceWord |= kResWorkloadSet;
    }
  }
  xtrFNC_EXIT(KJFN_zlaInitAGResources, rc);
  (void)kFunction;
  return rc;
}

extern "C" ReturnCode zlaCleanup(HSHMEMB anchorBlock) noexcept {
  xtrFNC_ENTRY(KJFN_zlaCleanup);
  ReturnCode rc = 0;
  AgentAnchor *a = address_of<AgentAnchor>(anchorBlock);
  if (a != nullptr) {
    if ((a->ResourceWord & kResWorkloadSet) != 0) {
      rc = xcsDisconnectSharedMem(workloadSet);
      workloadHeader = nullptr;
      a->ResourceWord &= ~kResWorkloadSet;
    }
    const bool sessionAttached = (a->ResourceWord & 0x4) != 0;
    if ((a->ResourceWord & kResMainLink) != 0) {
      rc = zcpDisconnectLink(a->MainLink, 1);
      a->ResourceWord &= ~kResMainLink;
    }
    // Threads that may still run keep the ProcessAnchor and the session anchor set.
    if ((a->StateWord & zxaSTATE_STOP) == 0 || a->Threaded == 0) {
      if ((a->ResourceWord & zxaRESOURCE_PROCESS_ANCHOR) != 0) {
        // Marked as no process's before it is freed: killed before the flag below is
        // cleared, the agent leaves no anchor that the controller would free again.
        rc = zutDestroyProcessAnchor(a->ProcessAnchorSet);
        a->ResourceWord &= ~zxaRESOURCE_PROCESS_ANCHOR;
      }
      if ((a->ResourceWord & 0x2) != 0) {
        a->ResourceWord &= ~kResSessionSet;
        a->StateWord |= zxaSTATE_DEAD;
      }
      pAgentAnchor = nullptr;
      if (sessionAttached) {
        const HSHMEMS set = a->SessionSet;
        labpSessionAnchor = nullptr;
        rc = xcsDisconnectSharedMem(set);
        if (rc == xecS_I_NO_OTHER_CONNS) rc = 0;
      }
    }
  }
  xtrFNC_EXIT(KJFN_zlaCleanup, rc);
  return rc;
}

extern "C" ReturnCode zlaStartAllPlugServices(SubpoolHandle poolIpcc) noexcept {
  xtrFNC_ENTRY(KJFN_zlaStartAllPlugServices);
  const ReturnCode rc = zfpStartProcessServices(poolIpcc, &servicesSet);
  xtrFNC_EXIT(KJFN_zlaStartAllPlugServices, rc);
  return rc;
}

extern "C" ReturnCode zlaStopAllPlugServices(void) noexcept {
  xtrFNC_ENTRY(KJFN_zlaStopAllPlugServices);
  ReturnCode stop = 0, detach = 0;
  if (labpProcessAnchor != nullptr) {
    const char *name = labpSessionAnchor != nullptr ? labpSessionAnchor->QMName : "";
    if (zfpPlugProcess.NameService != nullptr) stop = zfp_ss_delete_service_process(name, &zfpPlugProcess.NameService);
    if (stop == 0 && zfpPlugProcess.AuthorizationService != nullptr)
      stop = zfp_ss_delete_service_process(name, &zfpPlugProcess.AuthorizationService);
    if (servicesSet.Valid != 0) {
      detach = xcsDisconnectSharedMem(servicesSet);
      if (detach == xecS_I_NO_OTHER_CONNS || detach == xecS_E_NOT_CONNECTED) detach = 0;
      servicesSet = NULL_HSHMEMS;
    }
  }
  // The more severe result: a stop of everything first, then the higher class.
  const ReturnCode rc = stop == xecSTOP_ALL || detach == xecSTOP_ALL ? static_cast<ReturnCode>(xecSTOP_ALL)
                        : xecRC_CLASS(detach) > xecRC_CLASS(stop)    ? detach
                                                                     : stop;
  xtrFNC_EXIT(KJFN_zlaStopAllPlugServices, rc);
  return rc;
}

extern "C" ReturnCode zlaConnectAppl(AgentAnchor *a, HSHMEMB packet, HSHMEMB *reply, HSHMEMB replyLink,
                                     HSHMEMB connection) noexcept {
  xtrFNC_ENTRY(KJFN_zlaConnectAppl);
  ReturnCode rc = zcpDeletePacket(a->MainLink, packet);
  *reply = NULL_HSHMEMB;
  AgentConnectionData *acd = nullptr;
  if (rc != 0) {
    report_rc(KJFN_zlaConnectAppl, 14, rc);
    rc = xecSTOP;
  } else if (take(a->Mutex) == 0) {
    // Only a connection of this agent, not yet served, from the application's own link.
    for (HSHMEMB block = a->ConnList; !is_null(block);) {
      auto *d = address_of<AgentConnectionData>(block);
      if (d == nullptr) break;
      if (same_block(block, connection)) {
        if ((d->State & (zxaACD_RUNNING | zxaACD_THREAD_FINISHED)) == 0 && same_block(replyLink, d->OwnLink)) {
          d->State |= zxaACD_RUNNING;
          if (a->Threaded != 0) ++a->ThreadsStarted;
          acd = d;
        }
        break;
      }
      block = d->Next;
    }
    xcsReleaseMutexSem(a->Mutex);
  }
  int32_t compCode = acd != nullptr ? 0 : 2, reason = acd != nullptr ? 0 : KJRC_UNEXPECTED_ERROR;
  ReturnCode threadFailure = 0;
  uint32_t tid = 0;
  if (rc == 0 && a->Threaded != 0 && acd != nullptr) {
    zluSetMaxFileHandles(10 * a->ConnCount);
    zlaThreadComing();
    threadFailure = xcsCreateThread(&tid, xcsTHREAD_ATTR_HIGH, zlaCallMainThread, acd);
    if (threadFailure != 0) {
      zlaThreadGone();
      if (threadFailure != xecP_E_NO_RESOURCE && threadFailure != xecP_E_PROC_LIMIT)
        report_rc(KJFN_zlaConnectAppl, 15, threadFailure);
      compCode = 2;
      reason = KJRC_RESOURCE_PROBLEM;
      if (take(a->Mutex) == 0) {
        acd->State &= ~zxaACD_RUNNING;
        --a->ThreadsStarted;
        xcsReleaseMutexSem(a->Mutex);
      }
    } else {
      acd->ThreadIdHandle = tid;
    }
  }
  if (rc == 0) {
    rc = zcpCreatePacket(a->MainLink, kReplyLength, reply);
    auto *p = rc == 0 ? address_of<IpcPacket>(*reply) : nullptr;
    if (p == nullptr) {
      report_rc(KJFN_zlaConnectAppl, a->Threaded != 0 ? 16 : 17, rc);
      rc = zapE_UNEXPECTED_ERROR;
    } else {
      auto *h = static_cast<IpcReplyHeader *>(zcpPacketBody(p));
      std::memcpy(h->Identifier, "ZRST", 4);
      h->Code = ipcZRST;
      h->Reserved = 0;
      h->CompCode = compCode;
      h->Reason = reason;
      std::memcpy(reinterpret_cast<uint8_t *>(h) + sizeof *h, &tid, sizeof tid);
      rc = zcpSendOnLink(a->MainLink, replyLink, *reply);
      if (rc != 0) {
        zcpDeletePacket(a->MainLink, *reply);
        if (a->Threaded == 0) {
          report_rc(KJFN_zlaConnectAppl, 18, rc);
          rc = zapE_UNEXPECTED_ERROR;
        }
      }
      *reply = NULL_HSHMEMB;
    }
  }
  if (a->Threaded != 0) {
    if (threadFailure != 0) rc = threadFailure;
  } else if (rc == 0 && acd != nullptr) {
    acd->ThreadLink = a->MainLink;
    zlaCallMainThread(acd);
    rc = static_cast<ReturnCode>(acd->Result);
  }
  xtrFNC_EXIT(KJFN_zlaConnectAppl, rc);
  return rc;
}

extern "C" ReturnCode zlaMain(int argc, char **argv) noexcept {
  xtrFNC_ENTRY(KJFN_zlaMain);
  hPool = hPoolIpcc = xcsIC_NULL_SUBPOOL;
  hsmbAgentAnchor = NULL_HSHMEMB;
  char name[zlaNAME_SIZE], prefix[zutPREFIX_LENGTH + 1], directory[zutQM_NAME_LENGTH + 1], file[zlaFILE_SIZE];
  char ipcName[zutQM_NAME_LENGTH + 8];
  AgentParameters parameters{};
  bool poolUp = false, ipcUp = false;
  zutUserInit();
  ReturnCode rc = zlaGetCommandLineParms(argc, argv, name, sizeof name, prefix, directory, file, sizeof file);
  if (rc == 0) rc = zlaReadAGParameters(directory, prefix, file, &parameters);
  if (rc == 0) {
    if ((rc = xcsInitialize(xcsINIT_CONNECT, kMainSubpoolAttributes, directory, prefix, &hPool)) == 0)
      poolUp = true;
    else
      report_cs(KJFN_zlaMain, 3, rc);
  }
  if (rc == 0) {
    std::snprintf(ipcName, sizeof ipcName, "%s/@ipcc", directory);
    if ((rc = xcsInitialize(xcsINIT_CONNECT, kIpcSubpoolAttributes, ipcName, prefix, &hPoolIpcc)) == 0)
      ipcUp = true;
    else
      report_cs(KJFN_zlaMain, 4, rc);
  }
  if (rc == 0 && (rc = zlaInitAGResources(hPool, hPoolIpcc, &parameters, &hsmbAgentAnchor)) == 0)
    pAgentAnchor->StateWord |= zxaSTATE_READY;
  if (rc == 0 && !zlaControllerLives(pAgentAnchor)) rc = xecP_E_INVALID_PID;
  if (rc == 0 && (rc = zlaStartAllPlugServices(hPoolIpcc)) != 0) report_cs(KJFN_zlaMain, 7, rc);
  if (rc == 0) {
    labpProcessAnchor->ExpiryChecks = std::getenv("KJSEXPIRYCHECKS") != nullptr ? 1 : 0;
    const int32_t heartbeat = static_cast<int32_t>(labpSessionAnchor->Tuning.Word[zutTUNING_AGENT_HEARTBEAT_LEN]);
    AgentAnchor *a = pAgentAnchor;
    a->StateWord |= zxaSTATE_SERVING;
    if ((a->StateWord & ~kLoopStates) == 0) rc = main_loop(a, heartbeat > 0 ? heartbeat : 10);
  }
  // The controller tells an agent to stop only after a preemptive end; the loop
  // that saw the stop bit first has not read that status.
  if (pAgentAnchor != nullptr && (pAgentAnchor->StateWord & zxaSTATE_STOP) != 0)
    lastStatus = zapSTATUS_ENDING_PREEMPTIVELY;
  // Leaving for any reason but idleness tells the controller so.
  if (pAgentAnchor != nullptr && (pAgentAnchor->StateWord & zxaSTATE_ENDING) == 0)
    pAgentAnchor->StateWord |= zxaSTATE_STOP;
  if (lastStatus != zapSTATUS_ENDING_PREEMPTIVELY) {
    // Threads that gave their connections back may still be on their way out of the sets.
    if (pAgentAnchor != nullptr && pAgentAnchor->Threaded != 0 && (pAgentAnchor->StateWord & zxaSTATE_STOP) == 0)
      (void)zlaWaitForThreads(static_cast<uint32_t>(labpSessionAnchor->Tuning.Word[zutTUNING_AGENT_HEARTBEAT_LEN]));
    if (pAgentAnchor != nullptr && (pAgentAnchor->Threaded == 0 || (pAgentAnchor->StateWord & zxaSTATE_STOP) == 0))
      zlaStopAllPlugServices();
    zlaCleanup(hsmbAgentAnchor);
    if (ipcUp) xcsTerminate(hPoolIpcc, xcsTERM_DISCONNECT);
    if (poolUp) xcsTerminate(hPool, xcsTERM_DISCONNECT);
  }
  xtrFNC_EXIT(KJFN_zlaMain, rc);
  // A preemptive end gives nothing back (the controller removes what a dead
  // agent leaves) and ends the process as it stands: the exit handlers would
  // take the shared sets away under connection threads still waiting in them.
  if (lastStatus == zapSTATUS_ENDING_PREEMPTIVELY) std::_Exit(static_cast<int>(rc & 0xFFu));
  return rc;
}
