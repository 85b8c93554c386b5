/*
 * strkjm: starts a queue manager. It checks that the queue manager exists and
 * is not running, starts the execution controller akjzxma0 as a program of
 * its own session, waits until the queue manager runs (or the controller
 * dies) and connects to it once. In create mode (-c, run by crtkjm) the
 * controller runs at once; the command then defines the default objects over
 * its connection and ends the queue manager again with "endkjm -i -z",
 * waiting until the controller has gone.
 *
 *   strkjm [-c] [-z] [QueueManagerName]   no name: the default queue manager
 *   strkjm ?                               the usage alone
 *
 * Exit status: the final code reduced by zutMapRCTo8bit (0 started, 5
 * running, 49 ending, 7 being deleted, 3 being created, 16 no such queue
 * manager, 24 processes still attached, 39 bad argument, 72 bad name, 71 the
 * controller or the end command not started, or not a member of the
 * application group in restricted mode, 40 the controller died without a
 * code, or the mapped code the controller left in startprm/ECRC); in create
 * mode 158 (no authority) or 21 when the connection or the default objects
 * failed. Messages on standard error (none with -z).
 *
 * Locks: the machine-wide command lock until the queue manager's lock is
 * held, that one until the wait has ended, so two starts of one queue
 * manager never start two controllers (system_lock.h).
 *
 * Crash: killed while it waits, it leaves the controller running (the queue
 * manager starts anyway); its locks go with it (SEM_UNDO).
 *
 * The fixed waits (the one-second polls) go through the channel clock, which
 * test builds scale (KJM_CHANNEL_TIME_SCALE).
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_messages.h"
#include "common_services.h"
#include "configuration_files.h"
#include "default_objects.h"
#include "directory_tree.h"
#include "empty_entry_points.h"
#include "exit_codes.h"
#include "failure_reports.h"
#include "ffst.h"
#include "messages.h"
#include "paths.h"
#include "processes.h"
#include "queue_manager_names.h"
#include "recovery.h"
#include "restricted_mode.h"
#include "running_checks.h"
#include "signals.h"
#include "system_lock.h"
#include "timing/channel_clock.h"
#include "trace.h"
#include "zst/connection_blocks.h"
#include "zst/internal_services.h"
#include "zst/queue_manager_services.h"

namespace {

constexpr uint16_t kComponent = 32;
constexpr uint16_t kFunction = xtrFID_INDEX(KJFN_zslSTRKJMI);
constexpr const char *kOptions = "czz";
constexpr const char *kController = "akjzxma0";
constexpr const char *kEndProgram = "endkjm";
constexpr uint32_t kInternalOptions = 0x10081;
constexpr uint64_t kPollMs = 1000;
// Two of the end command's one-second polls, in steps of 50 ms.
constexpr int kEndChildPolls = 40;
constexpr ReturnCode kNotAuthorizedRestricted = 0x20006187;

/* The state of one run, outside main's frame for the trap's sake (see crtkjm). */
struct Run {
  xehRecoveryFrame Trap;
  bool TrapPushed;
  ReturnCode Code;
  uint32_t Exit;
  bool UsageOnly;
  bool Quiet;
  bool Create;
  const char *Name;
  const char *KeptWord;
  const char *Program;
  char Name48[zutQM_NAME_LENGTH];
  char NameText[zutQM_NAME_LENGTH + 1];
  char Prefix[zutPREFIX_LENGTH + 1];
  char DefaultPrefix[zutPREFIX_LENGTH + 1];
  char Directory[zutQM_NAME_LENGTH + 1];
  SubpoolHandle Subpool;
  bool MiniActive;
  bool PrivateMade;
  bool MachineLockHeld;
  bool QMLockHeld;
  bool Connected;  // step 14 was reached
  bool DefaultsFailed;
  bool EndStarted;
  bool Silent;  // step 15 succeeded: the final messages are left out
  int32_t LastCompCode;
  int32_t LastReason;
  pid_t Controller;
};
Run run;

void report_cs(ReturnCode rc, uint32_t probe) {
  if (!oooIsPassThrough(rc)) zutDoFFSTOnCSError(rc, kComponent, kFunction, probe, nullptr);
}

/* The options "-c" and "-z", then at most the name; no name: the default queue manager. */
ReturnCode scan(int argc, char **argv) {
  xugoptind = 1;
  for (int before = 1, c; (c = xugGetOpt(argc, argv, kOptions)) != -1; before = xugoptind) {
    if (c == 'c') {
      run.Create = true;
    } else if (c == 'z') {
      run.Quiet = true;
    } else {
      run.KeptWord = argv[before < argc ? before : argc - 1];
      return lpiRC_CSPRC_BAD_ARGUMENT;
    }
  }
  const int first = xugoptind;
  if (first < argc && (argv[first][0] == '-' || argv[first][0] == '/')) {
    run.KeptWord = argv[first];
    return lpiRC_CSPRC_BAD_ARGUMENT;
  }
  if (first >= argc) {
    char name[zutQM_NAME_LENGTH];
    if (zutObtainDefaultQMName(name) != 0 || name[0] == ' ' || name[0] == '\0')
      return lpiRC_Q_MGR_DOES_NOT_EXIST;
    std::memcpy(run.NameText, name, sizeof name);
    run.NameText[sizeof name] = '\0';
    for (size_t n = sizeof name; n > 0 && (run.NameText[n - 1] == ' ' || run.NameText[n - 1] == '\0'); --n)
      run.NameText[n - 1] = '\0';
    run.Name = run.NameText;
    return 0;
  }
  if (std::strlen(argv[first]) > zutQM_NAME_LENGTH) return lpiRC_CSPRC_Q_MGR_NAME_ERROR;
  run.Name = argv[first];
  if (first + 1 < argc) {
    run.KeptWord = argv[first + 1];
    return lpiRC_CSPRC_BAD_ARGUMENT;
  }
  return 0;
}

// Steps 1 to 3: the minimal subpool, the command line and the name.
void prepare(int argc, char **argv) {
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  const ReturnCode rc = oooMapInitialize(xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini));
  run.MiniActive = rc == 0 || rc == zrc_CSPRC_AUTH_NO_LOCAL_KJM_GROUP;
  run.Code = rc;
  if (!run.MiniActive) return;
  if (xehPushRecovery(&run.Trap) == 0) run.TrapPushed = true;
  (void)zutUserInit();
  if (run.Code != 0) return;
  if (argc == 2 && std::strcmp(argv[1], "?") == 0) {
    run.UsageOnly = true;
    run.Code = lpiRC_CSPRC_BAD_ARGUMENT;
    return;
  }
  if ((run.Code = scan(argc, argv)) != 0) return;
  zutCvtKJNameFromStr(run.Name, run.Name48, sizeof run.Name48);
  if (zutCheckValidName(run.Name48, 0, 0, nullptr) != 0) run.Code = lpiRC_CSPRC_Q_MGR_NAME_ERROR;
}

// Steps 4 to 8: under the machine-wide lock, the stanza and the trees; then the queue manager's lock alone.
void lock_queue_manager() {
  if ((run.Code = zslEnqueue(nullptr)) != 0) return;
  run.MachineLockHeld = true;
  ReturnCode read = zutPreReadMachineIniFile(1, run.Name, run.Prefix, run.Directory, run.DefaultPrefix, nullptr);
  if (read == lpiRC_KEY_NOT_FOUND || (read == 0 && run.Prefix[0] == '\0')) read = lpiRC_Q_MGR_DOES_NOT_EXIST;
  if ((run.Code = read) != 0) return;
  if ((run.Code = zutEnsureQMDirTree(run.DefaultPrefix[0] != '\0' ? run.DefaultPrefix : run.Prefix)) != 0) return;
  if ((run.Code = zutAddMangledQMDirs(run.Directory, run.Prefix)) != 0) return;
  if ((run.Code = zutCheckIfInstalled(run.Directory, run.Prefix)) != 0) return;
  run.Code = zslEnqueue(run.Name);
  run.QMLockHeld = run.Code == 0;
  (void)zslDequeue(nullptr);
  run.MachineLockHeld = false;
  if (run.Code != 0) return;
  if (run.TrapPushed) (void)xehPopRecovery(&run.Trap);
  run.TrapPushed = false;
  (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  run.MiniActive = false;
  const ReturnCode made = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, run.Prefix, &run.Subpool);
  if (made != 0 && made != 0x806066) {
    run.Code = made == xecS_E_NONE ? static_cast<ReturnCode>(KJRC_STORAGE_NOT_AVAILABLE)
                                   : static_cast<ReturnCode>(KJRC_UNEXPECTED_ERROR);
    return;
  }
  run.PrivateMade = true;
  if (xehPushRecovery(&run.Trap) == 0) run.TrapPushed = true;
}

// Step 9: stopped, and no process of an earlier run still attached to its IPC subpool.
void check_stopped() {
  const ReturnCode state = zslCheckIfRunning(run.Directory, run.Prefix);
  if (state != KJRC_Q_MGR_NOT_AVAILABLE) {
    run.Code = state;
    return;
  }
  const std::string ipc = std::string(run.Directory) + "/@ipcc";
  run.Code = zslCheckIPCCSubpool(ipc.c_str(), run.Prefix, run.Subpool);
}

std::string program_path(const char *program) {
  char bin[XCS_MAX_PATH] = "";
  uint16_t length = sizeof bin - 1;
  const ReturnCode rc = xcsQueryValueForSubpool(run.Subpool, xcsQV_BIN_DIRECTORY, bin, &length);
  if (rc != 0) {
    report_cs(rc, 0);
    return "";
  }
  bin[length < sizeof bin ? length : sizeof bin - 1] = '\0';
  return std::string(bin) + (bin[0] != '\0' ? "/" : "") + program;
}

// The return-code file of the queue manager: as long as the longest prefix the create command accepts needs.
std::string ecrc_path() { return std::string(run.Prefix) + "/qmgrs/" + run.Directory + "/startprm/ECRC"; }

ReturnCode zslStartEC() {
  xtrFNC_ENTRY(KJFN_zslStartEC);
  ReturnCode rc = 0;
  const std::string path = program_path(kController);
  if (path.empty()) {
    rc = lpiRC_CSPRC_UNEXPECTED_ERROR;
  } else {
    std::string arguments = std::string(kController) + '\0' + "-m" + '\0' + run.Name + '\0';
    if (run.Create) arguments += std::string("-c") + '\0';
    arguments += '\0';
    // A code left by an earlier run must never be taken for this one's.
    (void)unlink(ecrc_path().c_str());
    pid_t pid = 0;
    const ReturnCode started = xcsExecProgram(path.c_str(), xcsEXEC_NORMAL, arguments.data(), nullptr,
                                              xcsEXEC_DETACHED, 0, &pid);
    if (started != 0) {
      (void)xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, started, xcsInserts(), xcsDEST_ERRLOG_10);
      report_cs(started, 1);
      rc = lpiRC_CSPRC_UNEXPECTED_ERROR;
    } else {
      run.Controller = pid;
    }
  }
  xtrFNC_EXIT(KJFN_zslStartEC, rc);
  return rc;
}

bool controller_gone() {
  int status = 0;
  (void)waitpid(run.Controller, &status, WNOHANG);
  return xcsCheckProcess(run.Controller) != 0;
}

ReturnCode zslWaitEC() {
  xtrFNC_ENTRY(KJFN_zslWaitEC);
  ReturnCode rc = 0;
  for (;;) {
    rrxClockSleepMs(kPollMs);
    const ReturnCode state = zslCheckIfRunning(run.Directory, run.Prefix);
    if (state == KJRC_Q_MGR_NOT_AVAILABLE) {
      if (!controller_gone()) continue;
      rc = KJRC_Q_MGR_NOT_AVAILABLE;
    } else if (state != lpiRC_Q_MGR_RUNNING) {
      rc = state;
    }
    break;
  }
  if (rc != 0) {
    // The controller's own word for why it ended, when it left one.
    if (FILE *f = std::fopen(ecrc_path().c_str(), "rb")) {
      uint32_t code = 0;
      if (std::fread(&code, sizeof code, 1, f) == 1) rc = static_cast<ReturnCode>(code);
      std::fclose(f);
    }
  }
  xtrFNC_EXIT(KJFN_zslWaitEC, rc);
  return rc;
}

// Step 14: the one connection, and in create mode the default objects over it.
void connect_once() {
  run.Connected = true;
  InternalConnectOptions options = {{'L', 'C', 'N', 'O'}, zstLCNO_VERSION_1, kInternalOptions, 0, -1, {}, {}, 0, 0, 0};
  KJCNO cno = KJCNO_DEFAULT;
  cno.Options = 0;
  KJHCONN hconn = 0;
  int32_t cc = 0, rs = 0;
  ReturnCode code = 0;
  lpiSPIKJConnect(run.Name48, &options, &cno, &hconn, &cc, &rs);
  if (cc == KJCC_FAILED) {
    switch (rs) {
      case KJRC_Q_MGR_NOT_AVAILABLE:
      case KJRC_NOT_AUTHORIZED:
      case 2267:
      case KJRC_STORAGE_NOT_AVAILABLE:
      case KJRC_Q_MGR_STOPPING:
      case KJRC_Q_MGR_QUIESCING:
        code = zrcCSP_DEF_OBJS_CREATE_FAIL;
        break;
      default:
        if (!oooIsPassThrough(static_cast<ReturnCode>(rs)))
          xcsFFST(kComponent, kFunction, 1, xecF_E_UNEXPECTED_RC, xcsInserts(static_cast<uint32_t>(rs)), nullptr, 0,
                  0);
        code = lpiRC_CSPRC_UNEXPECTED_ERROR;
        break;
    }
  } else {
    SubpoolHandle pool = xcsIC_NULL_SUBPOOL;
    int32_t qcc = 0, qrs = 0;
    lpiQueryHpool(hconn, &pool, &qcc, &qrs);
    SubpoolHandle joined = pool;
    ReturnCode join = qcc == KJCC_OK ? xcsInitialize(xcsINIT_JOIN, 0, nullptr, nullptr, &joined) : qrs;
    if (join == xecI_I_ALREADY_INIT) join = 0x806066;
    if (join != 0 && join != 0x806066) {
      report_cs(join, 3);
      code = lpiRC_CSPRC_UNEXPECTED_ERROR;
    } else if (run.Create) {
      (void)zslCreateDefaultObjects(hconn, pool, run.Name, run.Quiet ? 1 : 0, 1);
    }
    KJDISC(&hconn, &cc, &rs);
    if (cc == KJCC_FAILED) code = static_cast<ReturnCode>(rs);
    if (join == 0) (void)xcsTerminate(joined, xcsTERM_DISCONNECT);
  }
  if (code != 0) {
    run.LastCompCode = cc;
    run.LastReason = rs;
    run.DefaultsFailed = true;
    run.Code = code;
  }
}

// Step 15: "endkjm -i -z name", not waited for; then the controller's exit.
void end_created_queue_manager() {
  ReturnCode failure = 0;
  const std::string path = program_path(kEndProgram);
  const pid_t child = path.empty() ? -1 : fork();
  if (child == 0) {
    char immediate[] = "-i", quiet[] = "-z";
    char *argv[] = {const_cast<char *>(path.c_str()), immediate, quiet, const_cast<char *>(run.Name), nullptr};
    execv(path.c_str(), argv);
    zutDoFFSTOnCSError(lpiRC_CSPRC_UNEXPECTED_ERROR, kComponent, kFunction, 2, nullptr);
    _exit(lpiRC_CSPRC_UNEXPECTED_ERROR & 0xFF);
  }
  if (child < 0) {
    const int e = errno;
    failure = path.empty() ? lpiRC_CSPRC_UNEXPECTED_ERROR
              : e == EAGAIN ? xecP_E_PROC_LIMIT
              : e == ENOMEM ? xecP_E_NO_RESOURCE
                            : xecF_E_UNEXPECTED_SYSTEM_RC;
    if (failure != lpiRC_CSPRC_UNEXPECTED_ERROR) report_cs(failure, 2);
  } else {
    run.EndStarted = true;
    if (!run.Quiet) (void)oooDisplayMessage(zrc_CSPRC_DEF_OBJS_COMPLETED, xcsInserts());
  }
  // The queue manager is stopped once its controller has gone. The end command, not waited for
  // meanwhile, has nothing left to wait for then: it is reaped if it ends within its next poll, so
  // that the caller of a create finds no process of the queue manager left.
  while (run.Controller > 0 && !controller_gone()) rrxClockSleepMs(50);
  for (int polls = 0; child > 0 && polls < kEndChildPolls; ++polls) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) != 0) break;
    rrxClockSleepMs(50);
  }
  if (failure != 0) {
    if (run.Code == 0) run.Code = lpiRC_CSPRC_UNEXPECTED_ERROR;
  } else if (!run.DefaultsFailed) {
    run.Silent = true;
  } else if (run.Code == zrcCSP_DEF_OBJS_CREATE_FAIL || run.Code == lpiRC_CSPRC_UNEXPECTED_ERROR ||
             run.Code == static_cast<ReturnCode>(run.LastReason)) {
    run.Code = run.LastReason == KJRC_NOT_AUTHORIZED ? static_cast<ReturnCode>(0x709e)
                                                     : static_cast<ReturnCode>(zrcCSP_DEF_OBJS_CREATE_FAIL);
  }
}

// The command server's start after a normal start, once the command server is built; until
// then a started queue manager runs without one, and nothing here may fail the start.
void start_command_server() {}

void start_queue_manager(int argc, char **argv) {
  prepare(argc, argv);
  if (run.Code != 0) return;
  lock_queue_manager();
  if (run.Code == 0) check_stopped();
  if (run.Code == 0 && xgrValidateUser(run.Prefix, run.Name) != 0) run.Code = kNotAuthorizedRestricted;
  if (run.Code == 0) run.Code = zslStartEC();
  if (run.Code == 0) run.Code = zslWaitEC();
  if (run.QMLockHeld) (void)zslDequeue(run.Name);
  run.QMLockHeld = false;
  xtrPARMS(KJFN_zslCleanUpSQ, 0, "clean-up of the start");
  if (run.Code == 0) connect_once();
  if (run.Create && run.Connected) end_created_queue_manager();
  else if (run.Code == 0) start_command_server();
}

void report_result() {
  uint32_t status = run.Code;
  if (status != 0) zutMapRCTo8bit(&status);
  run.Exit = run.UsageOnly ? 0 : status;
  if (run.Quiet || run.Silent) return;
  const bool badArgument = status == (lpiRC_CSPRC_BAD_ARGUMENT & 0xFFu);
  if (run.UsageOnly) {
    (void)oooDisplayMessage(zrcCSP_STRKJM_USAGE, xcsInserts());
    return;
  }
  if (run.DefaultsFailed) {
    (void)oooDisplayMessage(zrcCSP_DEF_OBJS_CREATE_FAIL, xcsInserts(static_cast<uint32_t>(run.LastCompCode),
                                                                    static_cast<uint32_t>(run.LastReason)));
  } else if (status == 0 || run.Code == 0x20006188 || run.Code == 0x20006175 || run.Code == 0x6174) {
    if (!run.Create) {
      uint32_t started = lpiRC_CSPRC_Q_MGR_STARTED;
      zutMapRCTo8bit(&started);
      zutDisplayCSPError(xcsIC_MINI_SUBPOOL, started, 0, xcsInserts(0, 0, nullptr, nullptr, run.Name));
    }
  } else {
    MessageInserts inserts = xcsInserts(run.Code);
    if (badArgument) inserts = xcsInserts(run.Code, 0, run.KeptWord != nullptr ? run.KeptWord : "", run.Program);
    zutDisplayCSPError(xcsIC_MINI_SUBPOOL, status, run.Code, inserts);
  }
  if (badArgument) (void)oooDisplayMessage(zrcCSP_STRKJM_USAGE, xcsInserts());
}

void ensure_mini() {
  if (run.MiniActive) return;
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  run.MiniActive = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini) == 0;
}

void finish() {
  if (run.QMLockHeld) (void)zslDequeue(run.Name);
  run.QMLockHeld = false;
  // After a failure before the queue manager's lock, the machine-wide lock is held until here.
  if (run.MachineLockHeld) (void)zslDequeue(nullptr);
  run.MachineLockHeld = false;
  ensure_mini();
  report_result();
  if (run.TrapPushed) (void)xehPopRecovery(&run.Trap);
  run.TrapPushed = false;
  if (run.PrivateMade) (void)xcsTerminate(run.Subpool, xcsTERM_NO_SUBPOOL);
  run.PrivateMade = false;
  if (run.MiniActive) (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  run.MiniActive = false;
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  run = Run{};
  run.Subpool = xcsIC_NULL_SUBPOOL;
  run.Program = argc > 0 ? argv[0] : "strkjm";
  oooRunTrapped(&run.Trap, &run.TrapPushed, &run.Code, start_queue_manager, argc, argv);
  finish();
  return static_cast<int>(run.Exit & 0xFFu);
}
