/*
 * endkjm: ends a running queue manager. It sends the execution controller a
 * shutdown request on a link of its own in the queue manager's IPC set,
 * proving who sends it, stops the queue manager's channels through the
 * channel status table and waits as asked until the controller has gone.
 *
 *   endkjm [-z] [-c | -i | -p | -w] QueueManagerName
 *     -c controlled (the default), -i immediate, -p preemptive, -w a
 *     controlled end that waits; -i and -p always wait
 *   endkjm ?                                       the usage alone
 *
 * Exit status: the final code reduced by zutMapRCTo8bit (0 ended or asked to
 * end, 16 no such queue manager, 40 not running, 49 already ending, 39 bad
 * argument, 72 bad name, 69 no storage, otherwise the controller's reason's).
 * Messages on standard error (none with -z): AKJ7030 for an end asked,
 * AKJ8004 for an end waited for; while waiting AKJ8078 (-w) or AKJ8108 (-i,
 * -p) every twenty seconds.
 *
 * Locks: none of its own. It holds the IPC subpool, a link and in a
 * controlled end a connection only for the spans that need them.
 *
 * The fixed waits (the one-second tests, the five seconds between the
 * channel passes) go through the channel clock, which test builds scale
 * (KJM_CHANNEL_TIME_SCALE).
 */

#include <cstdio>
#include <cstring>
#include <string>

#include "command_messages.h"
#include "common_services.h"
#include "configuration_files.h"
#include "directory_tree.h"
#include "empty_entry_points.h"
#include "exit_codes.h"
#include "ffst.h"
#include "ipc_codes.h"
#include "ipc_packets.h"
#include "ipc_sets.h"
#include "messages.h"
#include "peer_identity.h"
#include "paths.h"
#include "processes.h"
#include "queue_manager_names.h"
#include "recovery.h"
#include "shared_memory_sets.h"
#include "signals.h"
#include "control/channel_services.h"
#include "timing/channel_clock.h"
#include "trace.h"
#include "zst/connection_blocks.h"
#include "zst/queue_manager_services.h"

namespace {

constexpr const char *kOptions = "wcipzz";
constexpr uint16_t kIpcAttributes = 0x4108;
constexpr uint32_t kControlledOptions = 0xA0;
constexpr uint64_t kSecondMs = 1000;
constexpr uint64_t kBetweenPassesMs = 5000;
constexpr uint32_t kMessagePeriod = 20;

/* ShutdownRequest: the body of the request packet. */
struct ShutdownBody {
  char Identifier[4];  // "ZMSH"
  uint32_t Code;       // 1020
  uint32_t Reserved;
  uint32_t Mode;
  uint8_t Unset[8];
};
static_assert(sizeof(ShutdownBody) == 24 && offsetof(ShutdownBody, Mode) == 12, "the shutdown request");

/* EQMAnchor and the rest of one run, outside main's frame for the trap's sake. */
struct Run {
  xehRecoveryFrame Trap;
  bool TrapPushed;
  ReturnCode Code;
  uint32_t Exit;
  bool UsageOnly;
  bool Quiet;
  bool Synch;
  uint32_t Mode;
  const char *Name;
  const char *KeptWord;
  const char *Program;
  char Name48[zutQM_NAME_LENGTH];
  char Prefix[zutPREFIX_LENGTH + 1];
  char Directory[zutQM_NAME_LENGTH + 1];
  bool MiniActive;
  SubpoolHandle Ipc;
  bool IpcJoined;
  HSHMEMB Link;
  bool LinkConnected;
  pid_t Controller;
  uint64_t ControllerStart;
  KJHCONN Hconn;
};
Run run;

ReturnCode zslGetEQMArgs(int argc, char **argv) {
  xtrFNC_ENTRY(KJFN_zslGetEQMArgs);
  ReturnCode rc = 0;
  int modes = 0, lastOption = 1;
  if (argc == 2 && std::strcmp(argv[1], "?") == 0) {
    rc = zrcCSP_ENDKJM_USAGE;
  } else {
    xugoptind = 1;
    for (int before = 1, c; rc == 0 && (c = xugGetOpt(argc, argv, kOptions)) != -1; before = xugoptind) {
      lastOption = before;
      switch (c) {
        case 'w':
          run.Synch = true;
          run.Mode = zcpSHUTDOWN_CONTROLLED;
          ++modes;
          break;
        case 'c': run.Mode = zcpSHUTDOWN_CONTROLLED; ++modes; break;
        case 'i': run.Mode = zcpSHUTDOWN_IMMEDIATE; ++modes; break;
        case 'p': run.Mode = zcpSHUTDOWN_PREEMPTIVE; ++modes; break;
        case 'z': run.Quiet = true; break;
        default:
          run.KeptWord = argv[before < argc ? before : argc - 1];
          rc = lpiRC_CSPRC_BAD_ARGUMENT;
          break;
      }
    }
    const int first = xugoptind;
    if (rc == 0 && first < argc && std::strlen(argv[first]) == 1 && (argv[first][0] == '-' || argv[first][0] == '/')) {
      run.KeptWord = argv[first];
      rc = lpiRC_CSPRC_BAD_ARGUMENT;
    } else if (rc == 0 && modes > 1) {
      run.KeptWord = argv[lastOption < argc ? lastOption : argc - 1];
      rc = lpiRC_CSPRC_BAD_ARGUMENT;
    } else if (rc == 0 && (first >= argc || std::strlen(argv[first]) > zutQM_NAME_LENGTH)) {
      rc = lpiRC_CSPRC_Q_MGR_NAME_ERROR;
    } else if (rc == 0) {
      run.Name = argv[first];
      if (first + 1 < argc) {
        run.KeptWord = argv[first + 1];
        rc = lpiRC_CSPRC_BAD_ARGUMENT;
      }
    }
  }
  xtrFNC_EXIT(KJFN_zslGetEQMArgs, rc);
  return rc;
}

ReturnCode zslContactQM() {
  xtrFNC_ENTRY(KJFN_zslContactQM);
  const IpcReturnCode c = zcpConnectLink(run.Ipc, "IPCCPSet", 1, zcpNULL_IPC_HANDLE, zcpLINK_CLIENT, 10, &run.Link);
  ReturnCode rc = 0;
  if (c == 0) run.LinkConnected = true;
  else
    rc = c == zrcC_E_INVALID_HANDLE ? static_cast<ReturnCode>(KJRC_Q_MGR_STOPPING)
                                    : static_cast<ReturnCode>(KJRC_Q_MGR_NOT_AVAILABLE);
  xtrFNC_EXIT(KJFN_zslContactQM, rc);
  return rc;
}

// Whether the process that created the link's set (the execution controller) still lives.
bool set_owner_alive() {
  void *address = nullptr;
  IpcLink *link = nullptr;
  if (xcsHSHMEMBtoPTRFn(&run.Link, &address) == 0) link = static_cast<IpcLink *>(address);
  if (link == nullptr || xcsHSHMEMBtoPTRFn(&link->Header, &address) != 0 || address == nullptr) return false;
  const auto *set = static_cast<const IpcSetHeader *>(address);
  const uint64_t start = (static_cast<uint64_t>(set->CreatorStartHigh) << 32) | set->CreatorStartLow;
  return set->CreatorPid > 0 && xcsCheckProcessIdentity(set->CreatorPid, start) == 0;
}

ReturnCode zslRequestShutdown() {
  xtrFNC_ENTRY(KJFN_zslRequestShutdown);
  ReturnCode rc = KJRC_Q_MGR_NOT_AVAILABLE;
  run.Controller = 0;
  HSHMEMB packet = NULL_HSHMEMB;
  void *address = nullptr;
  int fd = -1;
  if (zcpCreatePacket(run.Link, sizeof(ShutdownBody), &packet) == 0 &&
      xcsHSHMEMBtoPTRFn(&packet, &address) == 0 && address != nullptr) {
    auto *body = static_cast<ShutdownBody *>(zcpPacketBody(static_cast<IpcPacket *>(address)));
    std::memset(body, 0, sizeof *body);
    std::memcpy(body->Identifier, "ZMSH", 4);
    body->Code = ipcZMSH;
    body->Mode = run.Mode;
    // The controller serves an end only for a sender that proved who it is.
    if (zutProveIdentity(run.Prefix, run.Directory, run.Link, body, sizeof *body, &fd) == 0 &&
        zcpSendOnLink(run.Link, NULL_HSHMEMB, packet) == 0) {
      packet = NULL_HSHMEMB;
      for (;;) {
        HSHMEMB reply = NULL_HSHMEMB;
        const IpcReturnCode got = zcpReceiveOnLink(run.Link, &reply, nullptr, zcpWAIT_DEFAULT);
        if (got == 0) {
          if (xcsHSHMEMBtoPTRFn(&reply, &address) == 0 && address != nullptr) {
            const auto *r = static_cast<const IpcReplyHeader *>(zcpPacketBody(static_cast<IpcPacket *>(address)));
            int32_t pid = 0;
            std::memcpy(&pid, reinterpret_cast<const char *>(r) + sizeof *r, sizeof pid);
            run.Controller = pid;
            if (pid <= 0 || xcsQueryProcessStartTime(pid, &run.ControllerStart) != 0) run.Controller = 0;
            rc = static_cast<ReturnCode>(r->Reason);
          }
          zcpDeletePacket(run.Link, reply);
          break;
        }
        if ((got == zrcC_E_TIMEOUT || got == zrcC_E_INVALID_HANDLE) && set_owner_alive()) continue;
        break;
      }
    }
  }
  if (packet.Set.Valid != 0) zcpDeletePacket(run.Link, packet);
  zutEndIdentityProof(fd);
  xtrFNC_EXIT(KJFN_zslRequestShutdown, rc);
  return rc;
}

ReturnCode zslStopTheChannels(SubpoolHandle subpool) {
  xtrFNC_ENTRY(KJFN_zslStopTheChannels);
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, run.Name);
  wa.Hconn = static_cast<int32_t>(run.Hconn);
  wa.Subpool = subpool;
  ReturnCode rc = 0;
  bool found = false;
  for (int32_t stopType : {rrxSTOP_SAVE_STATUS, rrxSTOP_SAVE_AND_END}) {
    if (stopType == rrxSTOP_SAVE_AND_END) {
      // A second pass only after a first that found channels and ended well.
      if (!found || rc != 0) break;
      rrxClockSleepMs(kBetweenPassesMs);
    }
    struct Pass {
      ChannelWorkArea *wa;
      int32_t stopType;
      bool *found;
    } pass{&wa, stopType, &found};
    const ReturnCode walked = rrxWalkStatusTable(
        &wa,
        [](const ChannelStatus *entry, void *context) -> ReturnCode {
          const auto *p = static_cast<const Pass *>(context);
          *p->found = true;
          (void)rrxStopChannel(entry->Definition.ChannelName, rrxSTOP_STATUS_ONLY, p->stopType, nullptr, 0, p->wa,
                               nullptr);
          return 0;
        },
        &pass);
    if (walked != rrcE_NOT_FOUND) rc = walked;
  }
  (void)rrxReleaseStatusTable(&wa);
  xtrFNC_EXIT(KJFN_zslStopTheChannels, rc);
  return rc;
}

bool controller_alive() {
  return run.Controller > 0 && xcsCheckProcessIdentity(run.Controller, run.ControllerStart) == 0;
}

// Steps 14 and 15: the wait until the controller has gone.
void wait_for_controller(bool synchronous) {
  if (synchronous) {
    for (uint32_t second = 0; controller_alive(); ++second) {
      if (!run.Quiet && second % kMessagePeriod == 0)
        (void)oooDisplayMessage(zrc_CSPRC_Q_MGR_ENDING, xcsInserts(0, 0, run.Name));
      rrxClockSleepMs(kSecondMs);
    }
    return;
  }
  for (uint32_t second = 1; controller_alive(); ++second) {
    rrxClockSleepMs(kSecondMs);
    if (!run.Quiet && second % kMessagePeriod == 1 && controller_alive()) {
      uint32_t ending = lpiRC_CSPRC_Q_MGR_STOPPING;
      zutMapRCTo8bit(&ending);
      zutDisplayCSPError(xcsIC_MINI_SUBPOOL, ending, lpiRC_CSPRC_Q_MGR_STOPPING,
                         xcsInserts(lpiRC_CSPRC_Q_MGR_STOPPING, 0, nullptr, nullptr, run.Name));
    }
  }
}

void leave_ipc() {
  if (!run.IpcJoined) return;
  if (run.TrapPushed) (void)xehPopRecovery(&run.Trap);
  run.TrapPushed = false;
  (void)xcsTerminate(run.Ipc, xcsTERM_DISCONNECT);
  run.IpcJoined = false;
  run.Ipc = xcsIC_NULL_SUBPOOL;
}

void end_queue_manager(int argc, char **argv) {
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  run.Code = oooMapInitialize(xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini));
  run.MiniActive = run.Code == 0 || run.Code == zrc_CSPRC_AUTH_NO_LOCAL_KJM_GROUP;
  if (!run.MiniActive) return;
  (void)zutUserInit();
  if (xehPushRecovery(&run.Trap) == 0) run.TrapPushed = true;
  if (run.Code != 0) return;
  if ((run.Code = zslGetEQMArgs(argc, argv)) == zrcCSP_ENDKJM_USAGE) {
    run.UsageOnly = true;
    run.Code = lpiRC_CSPRC_BAD_ARGUMENT;
  }
  if (run.Code != 0) return;
  zutCvtKJNameFromStr(run.Name, run.Name48, sizeof run.Name48);
  if (zutCheckValidName(run.Name48, 0, 0, nullptr) != 0) {
    run.Code = lpiRC_CSPRC_Q_MGR_NAME_ERROR;
    return;
  }
  ReturnCode read = zutPreReadMachineIniFile(0, run.Name, run.Prefix, run.Directory, nullptr, nullptr);
  if (read == lpiRC_KEY_NOT_FOUND || (read == 0 && run.Prefix[0] == '\0')) read = lpiRC_Q_MGR_DOES_NOT_EXIST;
  if ((run.Code = read) != 0) return;
  if ((run.Code = zutCheckIfInstalled(run.Directory, run.Prefix)) != 0) return;
  if (run.TrapPushed) (void)xehPopRecovery(&run.Trap);
  run.TrapPushed = false;
  (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  run.MiniActive = false;
  const std::string ipc = std::string(run.Directory) + "/@ipcc";
  if (xcsInitialize(xcsINIT_CONNECT, kIpcAttributes, ipc.c_str(), run.Prefix, &run.Ipc) != 0) {
    run.Code = KJRC_Q_MGR_NOT_AVAILABLE;
    return;
  }
  run.IpcJoined = true;
  const ReturnCode armed = xehPushRecovery(&run.Trap);
  if (armed != 0) {
    run.Code = armed;
    return;
  }
  run.TrapPushed = true;
  run.Code = zslContactQM();
  if (run.Code == 0) run.Code = zslRequestShutdown();
  if (run.LinkConnected) (void)zcpDisconnectLink(run.Link, 1);
  run.LinkConnected = false;
  SubpoolHandle channels = run.Ipc;
  if (run.Mode == zcpSHUTDOWN_CONTROLLED && run.Code == 0) {
    leave_ipc();
    channels = xcsIC_NULL_SUBPOOL;
    // The connection an end in progress lets through: the channels' status is reached over it.
    InternalConnectOptions options = {{'L', 'C', 'N', 'O'}, zstLCNO_VERSION_1, kControlledOptions, 0, -1,
                                      {}, {}, 0, 0, 0};
    int32_t cc = 0, rs = 0;
    lpiSPIKJConnect(run.Name48, &options, nullptr, &run.Hconn, &cc, &rs);
    if (cc == KJCC_FAILED) run.Hconn = static_cast<KJHCONN>(-1);
  } else {
    run.Hconn = static_cast<KJHCONN>(-1);
  }
  if (run.Code == 0) {
    const ReturnCode stopped = zslStopTheChannels(channels);
    if (!(run.Hconn == static_cast<KJHCONN>(-1) && stopped == KJRC_HCONN_ERROR)) run.Code = stopped;
  }
  if (run.Hconn != static_cast<KJHCONN>(-1)) {
    int32_t cc = 0, rs = 0;
    KJDISC(&run.Hconn, &cc, &rs);
  }
  leave_ipc();
  if ((run.Mode == zcpSHUTDOWN_IMMEDIATE || run.Mode == zcpSHUTDOWN_PREEMPTIVE) && run.Code == 0)
    wait_for_controller(false);
  if (run.Synch && (run.Code == 0 || run.Code == KJRC_Q_MGR_STOPPING)) {
    wait_for_controller(true);
    run.Code = 0;
  }
}

void finish() {
  leave_ipc();
  if (!run.MiniActive) {
    SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
    run.MiniActive = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini) == 0;
  }
  static constexpr ReturnCode kUsage[] = {zrcCSP_ENDKJM_USAGE};
  const bool waited = run.Synch || run.Mode != zcpSHUTDOWN_CONTROLLED;
  const ReturnCode success = waited ? lpiRC_CSPRC_Q_MGR_ENDED : lpiRC_QUIESCE_STARTED_OK;
  const oooCommandResult result = {run.Code,  success,   run.KeptWord, run.Program, kUsage,
                                   1,         run.Quiet, run.UsageOnly, run.Name};
  run.Exit = oooReportResult(&result);
  if (run.TrapPushed) (void)xehPopRecovery(&run.Trap);
  run.TrapPushed = false;
  if (run.MiniActive) (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  run.MiniActive = false;
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  run = Run{};
  run.Ipc = xcsIC_NULL_SUBPOOL;
  run.Link = NULL_HSHMEMB;
  run.Program = argc > 0 ? argv[0] : "endkjm";
  oooRunTrapped(&run.Trap, &run.TrapPushed, &run.Code, end_queue_manager, argc, argv);
  finish();
  return static_cast<int>(run.Exit & 0xFFu);
}
