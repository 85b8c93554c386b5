/*
 * zxcMain, the life of the execution controller akjzxma0: the command line,
 * the start-up in a fixed order, the receive loop, and the end path that
 * writes ECRC and qmstatus.ini and removes the resources
 * (execution_controller.h).
 *
 * Records: the run's own state (Run below) in static storage of the one
 * thread that runs the controller, so that the fault trap set at the start
 * finds it intact; the ECAnchor's loop words (PacketCountdown,
 * DeferredStopMode, ResourceFlags); the status word, read each turn through
 * zapInquireStatus. The signal handlers run beside the loop on the signal
 * monitor's thread (ec_signals.h); SIGTERM's status 64 is seen at the next
 * status read, within one receive timeout.
 *
 * A fault trapped after the common services are up resumes at the trap point
 * with 0x40406109 and takes the end path. A controller killed outright leaves
 * its subpools to the common services' clean-up at the next start and its
 * identity socket to the next start's replacement; ECRC and qmstatus.ini
 * then keep what the last run wrote.
 *
 * Deliberate choices: a packet that is not a request the controller serves
 * does not end the queue manager (it is reported and dropped); a clean end returns and writes 0 rather than the
 * code of the last receive; a link that can no longer receive ends the run
 * instead of turning the loop into a busy wait; the working directory is not
 * changed while the signal monitor runs (the debugging marker files are
 * looked up in the data root by path).
 *
 * Ends are not paced by timeouts: when an end begins the agents are woken to
 * look at once, a child's exit and SIGTERM wake the loop's receive
 * (ec_signals.h), and an ending queue manager whose last agent has gone does
 * not wait out a receive. A start that finds the queue manager's subpool held
 * by another process (the queue manager runs, or is being started, ended,
 * created or deleted) touches nothing of it, neither ECRC nor qmstatus.ini:
 * it says why on standard error and in the queue manager's error log and
 * exits with the state's code (5 for a running queue manager).
 */
#include <cstdio>
#include <cstring>

#include "auxiliary_processes.h"
#include "common_services.h"
#include "crash_points.h"
#include "directory_tree.h"
#include "ec_parameters.h"
#include "ec_resources.h"
#include "ec_signals.h"
#include "empty_entry_points.h"
#include "execution_controller.h"
#include "failure_reports.h"
#include "ffst.h"
#include "ipc_packets.h"
#include "lqm/kernel/kernel_anchor.h"
#include "messages.h"
#include "paths.h"
#include "peer_identity_table.h"
#include "platform_wrappers.h"
#include "queue_manager_names.h"
#include "queue_manager_status.h"
#include "recovery.h"
#include "refusal_reports.h"
#include "running_checks.h"
#include "stanza_files.h"
#include "status_files.h"
#include "trace.h"
#include "tuning_limits.h"
#include "zs/kernel_interface.h"

namespace {

constexpr uint16_t kCreateSubpool = 16;
constexpr uint16_t kMainSubpoolAttributes = 0x2203;
constexpr int32_t kPacketsPerCheck = 10;
constexpr int32_t kStopWaitTurns = 60;
constexpr uint32_t kUnknownStatus = 0;

struct Run {
  char Name[zutQM_NAME_LENGTH + 1];
  char DefaultName[zutQM_NAME_LENGTH + 1];
  char Prefix[zutPREFIX_LENGTH + 1];
  char Directory[zutQM_NAME_LENGTH + 1];
  uint32_t Create;
  SubpoolHandle Subpool;
  bool CsInitialised;
  bool DirectoryKnown;  // the command line and kjs.ini were read: ECRC has a place
  bool TrapPushed;
  bool AbnormalWindow;  // the session anchor exists, the workload-manager set not yet
  bool EndingShown;
  uint32_t LastStatus;
  ReturnCode Rc;
  ECAnchor *EC;
  DapContext Context;
  xehRecoveryFrame Trap;
};
Run run;

void report_cs(ReturnCode rc, uint32_t probe) {
  if (!zxcIsPassThrough(rc)) zutDoFFSTOnCSError(rc, 34, 0, probe, nullptr);
}

void report_status(ReturnCode rc, uint32_t probe) {
  if (!zxcIsPassThrough(rc)) xcsFFST(34, 0, probe, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
}

void show(ReturnCode message, const MessageInserts &inserts) {
  xcsDisplayMessageForSubpool(run.Subpool, message, inserts, xcsDEST_ERRLOG_10);
}

// The controller's context goes to the kernel and comes back changed.
void take_context() { run.Context = zxcECContext(run.EC); }
void give_context() { zxcSetECContext(run.EC, run.Context); }

// The kernel's start: its reason, 0 when it started.
ReturnCode start_kernel() {
  char path[XCS_MAX_PATH];
  char padded[zutQM_NAME_LENGTH + 1];
  ReturnCode rc = zxcQueueManagerPath(run.Prefix, run.Directory, nullptr, path, sizeof path);
  if (rc != 0) return rc;
  zutCvtKJNameFromStr(run.Name, padded, zutQM_NAME_LENGTH);
  padded[zutQM_NAME_LENGTH] = '\0';
  int32_t compCode = 0, reason = 0;
  take_context();
  kpiStartup(&run.Context, padded, path, path, &compCode, &reason);
  give_context();
  if (compCode == 0) return 0;
  const ReturnCode why = static_cast<ReturnCode>(reason);
  const bool expected = (compCode == 2 && (reason == KJRC_NOT_AUTHORIZED || why == trcE_XA_RM_INIT_FAILURE)) ||
                        reason == 0 || zxcIsPassThrough(why);
  if (!expected) zutDoFFSTOnCSError(why, 34, 0, 1, nullptr);
  return why;
}

// Start-up after the common services: each step that fails ends it with its code.
ReturnCode start_up() {
  ReturnCode rc = zxcSetupTermination();
  if (rc == 0) rc = zxcRegisterChildTermHandler(zxcChildTermHandler);
  if (rc == 0) rc = zxcCreateECResources(run.Subpool, run.Name, run.Prefix, run.Directory, run.DefaultName, &run.EC);
  if (rc == 0) rc = zxcOpenIdentitySocket(run.Prefix, run.Directory, run.EC->IpccPrimarySet);
  if (run.EC == nullptr || rc != 0) return rc;
  run.EC->CreateMode = run.Create;
  run.AbnormalWindow = true;

  if ((rc = start_kernel()) != 0) return rc;
  run.EC->ResourceFlags |= zxcRES_KERNEL;
  int32_t compCode = 0, reason = 0;
  take_context();
  kpiInitialise(&run.Context, &compCode, &reason);
  give_context();
  if (compCode != 0) return static_cast<ReturnCode>(reason);

  uint32_t wlmMode = 0;
  if ((rc = zutObtainWLMExitMode(1, run.Subpool, &wlmMode)) != 0) return rc;
  if ((rc = zxcSetupWLMServer(run.EC, wlmMode)) != 0) return rc;
  run.EC->ResourceFlags |= zxcRES_WLM_SET;
  run.AbnormalWindow = false;

  if (run.Create != 0) {
    // The create command connects at once: the queue manager runs from here.
    zapInquireAndUpdateStatus(zapSTATUS_NONE, zapSTATUS_RUNNING, 0, 0, nullptr, nullptr, nullptr);
    zxcSetECStatus(run.Name, 1);
    if ((rc = zxcUpdateStatusIniFile(run.Prefix, run.Directory, zutQMSTATUS_RUNNING)) != 0) return rc;
  } else {
    uint32_t status = 0;
    if ((rc = zapInquireStatus(&status)) != 0) {
      report_status(rc, 4);
      return xecSTOP_ALL;
    }
  }
  KJM_CRASH_POINT("zxc-before-started-message");
  show(zrc_CSPRC_Q_MGR_STARTED, xcsInserts(0, 0, nullptr, nullptr, run.Name));
  (void)zxcPostInitialiseSetup(run.EC);

  if (run.Create == 0) {
    if ((rc = zxcSetupRepository(run.EC)) != 0 || (rc = zxcStartRepository(run.EC)) != 0) return rc;
    run.EC->ResourceFlags = (run.EC->ResourceFlags & ~zxcRES_REPOSITORY_STOPPING) | zxcRES_REPOSITORY;
    if (run.EC->StartChannelInitiator != 0 && (rc = zxcStartChannelInitiator(run.EC)) != 0) return rc;
  }
  return zxcStartWLMServer(run.EC);
}

uint32_t agents(const ECAnchor *ec) {
  uint32_t n = 0;
  for (uint32_t c : ec->AgentCount) n += c;
  return n;
}

bool ending(uint32_t status) {
  return status == zapSTATUS_ENDING_CONTROLLED || status == zapSTATUS_ENDING_IMMEDIATELY;
}

// The receive timeout of a turn, in seconds.
int32_t receive_timeout(const ECAnchor *ec) {
  // An ending queue manager whose last agent has gone ends in this turn: nothing is waited for.
  if (ending(run.LastStatus) && agents(ec) == 0 && ec->FastPathCount == 0) return 0;
  if ((ec->ResourceFlags & zxcRES_REPOSITORY_STOPPING) != 0) return 1;
  const int32_t heartbeat = zxcTuningValue(&labpSessionAnchor->Tuning, zutTUNING_EC_HEARTBEAT_LEN);
  if (run.LastStatus == zapSTATUS_ENDING_CONTROLLED) return (heartbeat + 1) / 2;
  if (run.LastStatus == zapSTATUS_RUNNING) return heartbeat;
  return 1;
}

// Receives and serves one request; the turn's code.
ReturnCode receive(ECAnchor *ec) {
  HSHMEMB packet = NULL_HSHMEMB, replyLink = NULL_HSHMEMB;
  zxcCollectIdentityClaims();
  zxcFlushRefusals(ec);
  ReturnCode rc = zcpReceiveOnLink(ec->ECLink, &packet, &replyLink, receive_timeout(ec));
  if (rc == 0) {
    rc = zxcProcessMessage(ec, packet, replyLink);
    --ec->PacketCountdown;
  } else if (rc == zrcC_E_TIMEOUT) {
    ec->PacketCountdown = 0;
  } else if (rc == zrcC_E_INVALID_HANDLE) {
    // The link or its set is gone: nothing can reach the controller any more.
    report_status(rc, 3);
    rc = xecSTOP;
  } else {
    // Kept as the turn's code; the pause keeps a failing receive from spinning.
    xcsSleep(1);
  }
  return rc;
}

// The loop: returns the code of its last turn.
ReturnCode main_loop() {
  ECAnchor *ec = run.EC;
  int32_t stopWait = kStopWaitTurns;
  ReturnCode turn = 0;
  for (;;) {
    turn = 0;
    if (ec->PacketCountdown <= 0) {
      turn = zxcProcessChildren(ec);
      ec->PacketCountdown = kPacketsPerCheck;
      if (turn == 0) turn = zxcStartWLMServer(ec);
    }
    if (!xcsIsStopCode(turn)) {
      turn = receive(ec);
      uint32_t status = 0;
      if (ReturnCode rc = zapInquireStatus(&status); rc != 0) {
        report_status(rc, 2);
        turn = xecSTOP_ALL;
      } else {
        // An end just begun: the agents look at once instead of at their next heartbeat.
        if (status != run.LastStatus && ending(status)) zxcWakeAgents(ec);
        run.LastStatus = status;
        if (status == zapSTATUS_ENDING_CONTROLLED && !run.EndingShown) {
          show(lpiRC_QUIESCE_STARTED_OK, xcsInserts());
          run.EndingShown = true;
        }
      }
    }
    if (xcsIsStopCode(turn) || run.LastStatus == zapSTATUS_ENDING_PREEMPTIVELY) {
      take_context();
      zxcPanicStopLQM(&run.Context);
      give_context();
      zxcStopAgents(ec);
      if (!xcsIsStopCode(turn)) {
        // The store and the log are left to the restart, but the controller's own
        // connection to them (its log handle) goes as at every end. After a failure
        // nothing more is tried: what it would take may be what failed.
        zsqKernelHandle none = zsqNULL_KERNEL_HANDLE;
        int32_t compCode = 0, reason = 0;
        take_context();
        kpiTerminate(&run.Context, &none, &compCode, &reason);
        give_context();
      }
      return turn;
    }
    if (ec->DeferredStopMode == zxcSTOP_IMMEDIATE || ec->DeferredStopMode == zxcSTOP_PREEMPTIVE) {
      take_context();
      const ReturnCode applied = zxcApplyDeferredStop(ec, &run.Context, &stopWait);
      give_context();
      if (ec->DeferredStopMode == zxcSTOP_NONE) turn = applied;
    }
    if (ending(run.LastStatus)) {
      ec->PacketCountdown = 0;
      const uint32_t left = agents(ec);
      if ((ec->ResourceFlags & zxcRES_REPOSITORY) != 0 && (ec->ResourceFlags & zxcRES_REPOSITORY_STOPPING) == 0 &&
          left == 1 && ec->FastPathCount == 0) {
        // The one agent left serves the repository manager.
        ec->ResourceFlags |= zxcRES_REPOSITORY_STOPPING;
        zxcStopRepository(ec);
      } else if (left == 0 && ec->FastPathCount == 0) {
        // Entries kept for applications that still held their links when their
        // agent went are of no use once no agent is left.
        zxcForgetConnData(ec);
        zxcStopWLMServer(ec);
        zsqKernelHandle none = zsqNULL_KERNEL_HANDLE;
        int32_t compCode = 0, reason = 0;
        take_context();
        kpiTerminate(&run.Context, &none, &compCode, &reason);
        kpiShutdown(&run.Context, run.LastStatus == zapSTATUS_ENDING_CONTROLLED ? 0 : 1);
        give_context();
        return turn;
      }
    }
  }
}

uint32_t ended_status() {
  if (xcsIsStopCode(run.Rc)) return zutQMSTATUS_ENDED_UNEXPECTEDLY;
  switch (run.LastStatus) {
    case zapSTATUS_ENDING_CONTROLLED: return zutQMSTATUS_ENDED;
    case zapSTATUS_ENDING_IMMEDIATELY: return zutQMSTATUS_ENDED_IMMEDIATELY;
    case zapSTATUS_ENDING_PREEMPTIVELY: return zutQMSTATUS_ENDED_PREEMPTIVE;
    default: return zutQMSTATUS_ENDED_UNEXPECTEDLY;
  }
}

ReturnCode end_path() {
  zxcSetECStatus(nullptr, 2);
  if (run.DirectoryKnown) (void)zxcWriteECRC(run.Prefix, run.Directory, run.Rc);
  if (run.AbnormalWindow) {
    int32_t compCode = 0, reason = 0;
    zutAlors(run.Rc, &compCode, &reason);
  }
  if (run.DirectoryKnown) (void)zxcUpdateStatusIniFile(run.Prefix, run.Directory, ended_status());
  zxcCloseIdentitySocket();
  zxcWakeOnSignals(nullptr);
  if (run.EC != nullptr) (void)zxcCleanUp(run.EC);
  run.EC = nullptr;
  if (run.CsInitialised) {
    if (run.TrapPushed) xehPopRecovery(&run.Trap);
    run.TrapPushed = false;
    xcsTerminate(run.Subpool, xcsTERM_DESTROY);
  }
  return run.Rc;
}

/*
 * The queue manager's subpool is held by another process: the queue manager
 * runs (or starts, ends, is being created or deleted) in another controller
 * or command. Everything of it belongs to that process, ECRC and
 * qmstatus.ini included: this start only says why it stops, on standard
 * error and in the queue manager's error log, and exits with the state's
 * code (0x7005 running).
 */
ReturnCode refuse_second_start() {
  run.DirectoryKnown = false;
  const ReturnCode state = zslCheckIfRunning(run.Directory, run.Prefix);
  const ReturnCode message = zslStateMessage(state) != 0 ? zslStateMessage(state) : zrc_CSPRC_Q_MGR_RUNNING;
  const ReturnCode code = zslStateMessage(state) != 0 ? state : lpiRC_Q_MGR_RUNNING;
  const MessageInserts inserts = xcsInserts(0, 0, nullptr, nullptr, run.Name);
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, message, inserts, xcsDEST_STDERR);
  SubpoolHandle theirs = xcsIC_NULL_SUBPOOL;
  if (xcsInitialize(xcsINIT_CONNECT, kMainSubpoolAttributes, run.Directory, run.Prefix, &theirs) == 0) {
    xcsDisplayMessageForSubpool(theirs, message, inserts, xcsDEST_ERRLOG_10);
    xcsTerminate(theirs, xcsTERM_DISCONNECT);
  }
  return code;
}

void run_controller(int argc, char **argv) {
  zutUserInit();
  ReturnCode rc = zxcGetECParms(argc, argv, run.Name, run.DefaultName, run.Prefix, run.Directory, &run.Create);
  if (rc != 0) {
    run.Rc = rc;
    return;
  }
  run.DirectoryKnown = true;
  if ((rc = zutCheckIfInstalled(run.Directory, run.Prefix)) != 0) {
    run.Rc = rc;
    return;
  }
  zutMarkAsRunning();
  zutOSInit();
  if ((rc = xcsInitialize(kCreateSubpool, kMainSubpoolAttributes, run.Directory, run.Prefix, &run.Subpool)) != 0) {
    run.Rc = rc == xecI_S_FAIL ? refuse_second_start() : rc;
    return;
  }
  run.CsInitialised = true;
  if ((rc = xehPushRecovery(&run.Trap)) == 0)
    run.TrapPushed = true;
  else
    report_cs(rc, 0);
  if ((rc = start_up()) != 0) {
    run.Rc = rc;
    return;
  }
  zxcWakeOnSignals(&run.EC->ECLink);
  rc = main_loop();
  show(zrc_CSPRC_Q_MGR_ENDED, xcsInserts(0, 0, nullptr, nullptr, run.Name));
  // An end the loop reached by itself is clean, whatever its last receive gave.
  run.Rc = xcsIsStopCode(rc) ? rc : 0;
}

}  // namespace

extern "C" ReturnCode zxcSetECStatus(const char *, uint32_t) noexcept {
  xtrFNC_ENTRY(KJFN_zxcSetECStatus);
  xtrFNC_EXIT(KJFN_zxcSetECStatus, 0);
  return 0;
}

extern "C" ReturnCode zxcGetECParms(int argc, char **argv, char name[zutQM_NAME_LENGTH + 1],
                                    char defaultName[zutQM_NAME_LENGTH + 1], char prefix[zutPREFIX_LENGTH + 1],
                                    char directory[zutQM_NAME_LENGTH + 1], uint32_t *createFlag) noexcept {
  xtrFNC_ENTRY(KJFN_zxcGetECParms);
  ReturnCode rc = 0;
  name[0] = defaultName[0] = prefix[0] = directory[0] = '\0';
  *createFlag = 0;
  zutiRestartOptionScan();
  for (int c; rc == 0 && (c = xugGetOpt(argc, argv, zxcOPTIONS)) != -1;) {
    if (c == 'c') {
      *createFlag = 1;
    } else if (c == 'm') {
      if (std::strlen(xugoptarg) > zutQM_NAME_LENGTH)
        rc = lpiRC_CSPRC_Q_MGR_NAME_ERROR;
      else
        std::memcpy(name, xugoptarg, std::strlen(xugoptarg) + 1);
    } else {
      // Nothing is initialised yet: the message goes out through the minimal subpool.
      char argument[3] = {'-', static_cast<char>(xugoptopt), '\0'};
      xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, lpiRC_CSPRC_BAD_ARGUMENT,
                                  xcsInserts(0, 0, argument, argc > 0 ? argv[0] : ""), xcsDEST_STDERR);
      rc = lpiRC_CSPRC_INVALID_ARGUMENTS;
    }
  }
  if (rc == 0) {
    char padded[zutQM_NAME_LENGTH];
    if (zutObtainDefaultQMName(padded) == 0) zutCvtKJName2Str(padded, defaultName, zutQM_NAME_LENGTH + 1);
    if (name[0] == '\0')
      rc = lpiRC_CSPRC_Q_MGR_NAME_ERROR;
    else
      rc = zutPreReadMachineIniFile(1, name, prefix, directory, nullptr, nullptr);
  }
  xtrFNC_EXIT(KJFN_zxcGetECParms, rc);
  return rc;
}

extern "C" ReturnCode zxcMain(int argc, char **argv) noexcept {
  xtrFNC_ENTRY(KJFN_ExecCtrlrMain);
  run = Run{};
  run.Subpool = xcsIC_NULL_SUBPOOL;
  run.LastStatus = kUnknownStatus;
  // A fault trapped later resumes here; the handler has popped the point.
  if (sigsetjmp(run.Trap.Env, 1) != 0) {
    run.TrapPushed = false;
    run.Rc = xecSTOP;
  } else {
    run_controller(argc, argv);
  }
  const ReturnCode rc = end_path();
  xtrFNC_EXIT(KJFN_ExecCtrlrMain, rc);
  return rc;
}

ReturnCode zxcApplyDeferredStop(ECAnchor *ec, DapContext *context, int32_t *stopWait) noexcept {
  xtrFNC_ENTRY(KJFN_zxcApplyDeferredStop);
  ReturnCode rc = 0;
  if (zxcRepositoryFinished(ec) == 0 && *stopWait != 0) {
    --*stopWait;
  } else {
    rc = ec->DeferredStopMode == zxcSTOP_IMMEDIATE ? zxcForceStopLQM(context) : zxcPanicStopLQM(context);
    ec->DeferredStopMode = zxcSTOP_NONE;
    *stopWait = 0;
  }
  xtrFNC_EXIT(KJFN_zxcApplyDeferredStop, rc);
  return rc;
}
