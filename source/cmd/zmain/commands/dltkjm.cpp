/*
 * dltkjm: deletes a stopped queue manager. It makes sure no process of the
 * queue manager is left, has the kernel remove its objects and store, removes
 * it as the default queue manager when it is the default, and deletes its log
 * directory, its directory trees and its kjs.ini stanza.
 *
 *   dltkjm [-z] QueueManagerName
 *   dltkjm ?                       the usage alone
 *
 * Exit status: the final code reduced by zutMapRCTo8bit (0 deleted, 16 no such
 * queue manager, 5 running, 49 ending, 7 being deleted, 3 being created, 24
 * processes still attached, 33 files not deleted, 112 the default not
 * removed, 39 bad argument, 72 bad name, 71 unexpected). Messages on standard
 * error (none with -z).
 *
 * Locks: the machine-wide command lock for the whole run, so no create, start
 * or other delete changes kjs.ini or the trees meanwhile; the queue manager's
 * lock inside it while its subpools are made (system_lock.h).
 *
 * State: while it runs, the session anchor's status 16 tells a start or a
 * second delete that the queue manager is being deleted. A queue manager that
 * runs is found by its subpool, which cannot be created while any process of
 * it still has it; then nothing is touched.
 *
 * Crash: a deletion killed half-way leaves part of the trees and the stanza;
 * running dltkjm again completes the trees and removes them.
 */

#include <cstdio>
#include <cstring>

#include "command_messages.h"
#include "common_services.h"
#include "configuration_files.h"
#include "directory_tree.h"
#include "empty_entry_points.h"
#include "exit_codes.h"
#include "failure_reports.h"
#include "ffst.h"
#include "installable_services.h"
#include "internal_service_verbs.h"
#include "lqm/log/log_config.h"
#include "lqm/log/log_stanzas.h"
#include "messages.h"
#include "paths.h"
#include "queue_manager_names.h"
#include "recovery.h"
#include "running_checks.h"
#include "session_anchor.h"
#include "session_anchors.h"
#include "signals.h"
#include "stanza_files.h"
#include "system_lock.h"
#include "trace.h"

namespace {

constexpr uint32_t kBeingDeleted = 16;
constexpr const char *kOptions = "zz";

/* The state of one run, outside main's frame for the trap's sake (see crtkjm). */
struct Run {
  xehRecoveryFrame Trap;
  bool TrapPushed;
  ReturnCode Code;
  uint32_t Exit;
  bool UsageOnly;
  bool Refused;  // the command line was not accepted
  bool Quiet;
  const char *Name;
  const char *KeptWord;
  const char *Program;
  char Name48[zutQM_NAME_LENGTH];
  char Prefix[zutPREFIX_LENGTH + 1];
  char Directory[zutQM_NAME_LENGTH + 1];
  char IpcName[zutQM_NAME_LENGTH + 8];
  char Root[XCS_MAX_PATH];
  char LogPath[alnLOG_PATH_BYTES];
  SubpoolHandle Subpool;
  SubpoolHandle Ipc;
  SessionAnchor *Anchor;
  HSHMEMS ProcessSet;
  bool MiniActive;
  bool StanzaFound;
  bool TreeFound;
  bool QMLockHeld;
  bool SubpoolMade;
  bool IpcMade;
  bool ProcessAnchorMade;
  bool ServicesRunning;
  bool DeleteFiles;
};
Run run;

void ensure_mini() {
  if (run.MiniActive) return;
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  run.MiniActive = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini) == 0;
}

/* The common option scanner with "-z" alone; then exactly the name. */
ReturnCode scan(int argc, char **argv) {
  xugoptind = 1;
  for (int before = 1, c; (c = xugGetOpt(argc, argv, kOptions)) != -1; before = xugoptind) {
    if (c == 'z') {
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
  if (first >= argc || std::strlen(argv[first]) > zutQM_NAME_LENGTH) return lpiRC_CSPRC_Q_MGR_NAME_ERROR;
  run.Name = argv[first];
  if (first + 1 < argc) {
    run.KeptWord = argv[first + 1];
    return lpiRC_CSPRC_BAD_ARGUMENT;
  }
  return 0;
}

void prepare(int argc, char **argv) {
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  const ReturnCode rc = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini);
  if (rc != 0 && rc != zrc_CSPRC_AUTH_NO_LOCAL_KJM_GROUP) {
    run.Code = rc == xecS_E_NONE ? static_cast<ReturnCode>(KJRC_STORAGE_NOT_AVAILABLE)
                                 : static_cast<ReturnCode>(KJRC_UNEXPECTED_ERROR);
    run.Refused = true;
    return;
  }
  run.Code = rc;
  run.MiniActive = true;
  if (xehPushRecovery(&run.Trap) == 0) run.TrapPushed = true;
  (void)zutUserInit();
  if (run.Code != 0) return;
  if (argc == 2 && std::strcmp(argv[1], "?") == 0) {
    run.UsageOnly = run.Refused = true;
    run.Code = lpiRC_CSPRC_BAD_ARGUMENT;
    return;
  }
  if ((run.Code = scan(argc, argv)) != 0) {
    run.Refused = true;
    return;
  }
  zutCvtKJNameFromStr(run.Name, run.Name48, sizeof run.Name48);
  if (zutCheckValidName(run.Name48, 0, 0, nullptr) != 0) {
    run.Code = lpiRC_CSPRC_Q_MGR_NAME_ERROR;
    run.Refused = true;
    return;
  }
  ReturnCode read = zutPreReadMachineIniFile(3, run.Name, run.Prefix, run.Directory, nullptr, nullptr);
  if (read == lpiRC_KEY_NOT_FOUND || (read == 0 && run.Prefix[0] == '\0'))
    run.Code = lpiRC_Q_MGR_DOES_NOT_EXIST;
  else
    run.Code = read;
  run.StanzaFound = run.Code == 0;
}

/* From the complete trees to the kernel's removal, all under the machine-wide lock. */
void remove_queue_manager() {
  if ((run.Code = zutAddMangledQMDirs(run.Directory, run.Prefix)) != 0) return;
  run.TreeFound = true;
  if ((run.Code = zutCheckIfInstalled(run.Directory, run.Prefix)) != 0) return;
  const ReturnCode state = zslCheckIfRunning(run.Directory, run.Prefix);
  if ((run.Code = state == KJRC_Q_MGR_NOT_AVAILABLE ? 0 : state) != 0) return;
  if ((run.Code = zslEnqueue(run.Name)) != 0) return;
  run.QMLockHeld = true;
  if (run.TrapPushed) (void)xehPopRecovery(&run.Trap);
  run.TrapPushed = false;
  (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  run.MiniActive = false;
  // Another process holding the subpool is a queue manager that runs, whatever its status word says.
  if (xcsInitialize(xcsINIT_CREATE, zslMAIN_SUBPOOL_ATTRIBUTES, run.Directory, run.Prefix, &run.Subpool) != 0) {
    run.Code = lpiRC_Q_MGR_RUNNING;
    return;
  }
  run.SubpoolMade = true;
  if (xehPushRecovery(&run.Trap) == 0) run.TrapPushed = true;
  std::snprintf(run.IpcName, sizeof run.IpcName, "%s/@ipcc", run.Directory);
  if ((run.Code = zslCheckIPCCSubpool(run.IpcName, run.Prefix, run.Subpool)) != 0) return;
  if (xcsInitialize(xcsINIT_CREATE, zslIPCC_SUBPOOL_ATTRIBUTES, run.IpcName, run.Prefix, &run.Ipc) != 0) {
    run.Code = lpiRC_Q_MGR_RUNNING;
    return;
  }
  run.IpcMade = true;
  if (zslCreateSessionAnchor(run.Subpool, run.Prefix, run.Name, run.Directory, kBeingDeleted, &run.Anchor) != 0 ||
      zutCreateProcessAnchor(run.Subpool, &run.ProcessSet) != 0) {
    run.Code = KJRC_UNEXPECTED_ERROR;
    return;
  }
  run.ProcessAnchorMade = true;
  ThreadData thread;
  (void)zslInitThreadData(&thread, run.Subpool);
  ReturnCode rc = zutReadMachineIniFile(3, run.Subpool, run.Name);
  if (rc != 0 && rc != xecU_E_INI_FILE_NOT_FOUND) {
    run.Code = rc;
    return;
  }
  uint32_t chinit = 0;
  if ((run.Code = zutReadQMIniFile(3, run.Subpool, run.Name, &chinit)) != 0) return;
  LogConfig log = almLogConfigDefaults;
  if (alnApplyKeptValues(alnFOR_DELETION, run.Directory, &log, run.LogPath) != 0) run.LogPath[0] = '\0';
  if ((run.Code = zxcStartAllPlugServices(run.Subpool, run.Prefix, run.Name)) != 0) return;
  run.ServicesRunning = true;
  if ((run.Code = zutCreateRootDirName(run.Prefix, run.Directory, run.Root, sizeof run.Root)) != 0) return;
  int32_t compCode = 0, reason = 0;
  zsqSPIDeleteQM(&thread.Context, run.Prefix, run.Root, run.Name48, &compCode, &reason);
  if (compCode != 0) run.Code = static_cast<ReturnCode>(reason);
}

/* The files go unless the queue manager is (or may be) another process's. */
bool files_to_delete() {
  if (run.Refused || !run.StanzaFound) return false;
  switch (run.Code) {
    case lpiRC_Q_MGR_BEING_CREATED:
    case lpiRC_Q_MGR_RUNNING:
    case lpiRC_CSPRC_Q_MGR_STOPPING:
    case lrcE_S_Q_MGR_STOPPED:
      return false;
    case lpiRC_Q_MGR_DOES_NOT_EXIST:
      return run.TreeFound;
    default:
      return true;
  }
}

void release_subpools() {
  if (run.ServicesRunning) (void)zxcStopAllPlugServices(run.Subpool);
  run.ServicesRunning = false;
  if (run.ProcessAnchorMade) (void)zutDestroyProcessAnchor(run.ProcessSet);
  if (run.Anchor != nullptr) (void)zslDestroySessionAnchor(&run.Anchor);
  if (run.TrapPushed && (run.IpcMade || run.SubpoolMade)) (void)xehPopRecovery(&run.Trap);
  if (run.IpcMade || run.SubpoolMade) run.TrapPushed = false;
  if (run.IpcMade) {
    (void)xcsTerminate(run.Ipc, xcsTERM_DISCONNECT);
    run.IpcMade = false;
    ensure_mini();
  }
  if (run.SubpoolMade) {
    (void)xcsTerminate(run.Subpool, xcsTERM_DESTROY);
    run.SubpoolMade = false;
    ensure_mini();
  }
  if (run.QMLockHeld) (void)zslDequeue(run.Name);
  run.QMLockHeld = false;
}

void report_result() {
  static constexpr ReturnCode kUsage[] = {zrcCSP_DLTKJM_USAGE};
  const oooCommandResult result = {run.Code, lpiRC_CSPRC_Q_MGR_DELETED, run.KeptWord, run.Program, kUsage, 1,
                                   run.Quiet, run.UsageOnly, nullptr};
  run.Exit = oooReportResult(&result);
}

void finish() {
  if (run.ServicesRunning) (void)zxcStopAllPlugServices(run.Subpool);
  run.ServicesRunning = false;
  run.DeleteFiles = files_to_delete();
  if (run.DeleteFiles) {
    char defaultName[zutQM_NAME_LENGTH];
    if (zutObtainDefaultQMName(defaultName) == 0 && std::memcmp(defaultName, run.Name48, sizeof defaultName) == 0 &&
        zutUnDefineDefaultQM() != 0)
      run.Code = lrcE_QMDELETE_BUT_NOT_DEF;
  }
  release_subpools();
  ensure_mini();
  if (run.DeleteFiles) {
    if (zutDeleteQMDirs(run.Directory, run.Prefix, run.LogPath) == 0) {
      (void)zutDeleteQMStanza(xcsIC_MINI_SUBPOOL, run.Name);
      (void)zslRemoveQMLock();
    } else if (run.Code == 0)
      run.Code = lpiRC_FILE_TREE_DELETION_ERROR;
  }
  (void)zslDequeue(nullptr);
  report_result();
  if (run.TrapPushed) (void)xehPopRecovery(&run.Trap);
  run.TrapPushed = false;
  if (run.MiniActive) (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  run.MiniActive = false;
}

void delete_queue_manager(int argc, char **argv) {
  prepare(argc, argv);
  if (run.MiniActive) (void)zslEnqueue(nullptr);  // its result is not looked at: the deletion goes on either way
  if (run.Code == 0) remove_queue_manager();
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  run = Run{};
  run.Subpool = run.Ipc = xcsIC_NULL_SUBPOOL;
  run.Program = argc > 0 ? argv[0] : "dltkjm";
  oooRunTrapped(&run.Trap, &run.TrapPushed, &run.Code, delete_queue_manager, argc, argv);
  finish();
  return static_cast<int>(run.Exit & 0xFFu);
}
