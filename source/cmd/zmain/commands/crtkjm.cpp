/*
 * crtkjm: creates a queue manager. It records the queue manager in kjs.ini,
 * makes its directory trees and its qm.ini, has the kernel create its store
 * with the attributes of the command line, makes it the default queue manager
 * with -q, and then runs the start command in create mode ("strkjm -c"),
 * which starts it, defines its default objects and ends it again.
 *
 *   crtkjm [-z] [-q] [-c Text] [-d DefaultTransmissionQueue] [-g ApplicationGroup]
 *          [-h MaxHandles] [-lc | -ll] [-ld LogPath] [-lf LogFilePages]
 *          [-lp LogPrimaryFiles] [-ls LogSecondaryFiles] [-t TriggerInterval]
 *          [-u DeadLetterQueue] [-x MaxUncommittedMessages] QueueManagerName
 *   crtkjm ?                                  the usage alone
 *
 * Exit status: the command's final code reduced by zutMapRCTo8bit (0 created,
 * 8 exists, 39 bad argument, 72 bad name, 105 created but not made the
 * default, 115 bad log size, 157 kjm not in the group, 155 no such group, 71
 * unexpected), or 4 or 5 when the create-mode start did not reach its default
 * objects. Messages on standard error (none with -z).
 *
 * Identity: installed set-user-id root, the command works as the product user
 * kjm (and as root only for the group ownership of -g); KJSPREFIX moves the
 * data prefix only for a caller who is root or kjm; the start command runs as
 * kjm (command_identity.h).
 *
 * Locks: the machine-wide command lock from before the kjs.ini stanza is
 * written until the queue manager's lock is held; that one until its subpool
 * exists (system_lock.h). The process exit gives back whatever a failure left
 * held.
 *
 * Crash: killed before the stanza, it leaves directories no stanza names
 * (harmless, and the next creation of the name takes another directory name);
 * killed after, a stanza with directories, which dltkjm removes; the session
 * anchor's status 128 tells other commands the queue manager is being created
 * for as long as the subpool lives.
 */

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command_identity.h"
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
#include "processes.h"
#include "queue_manager_names.h"
#include "recovery.h"
#include "restricted_mode.h"
#include "running_checks.h"
#include "session_anchor.h"
#include "session_anchors.h"
#include "signals.h"
#include "system_lock.h"
#include "trace.h"

namespace {

// Reports of this command: component 32, the create command's function.
constexpr uint16_t kComponent = 32;
constexpr uint16_t kFunction = xtrFID_INDEX(KJFN_zsllpiCreateQM);

constexpr uint32_t kBeingCreated = 128;
constexpr size_t kDescriptionLength = 64;
constexpr size_t kQueueNameLength = 48;
constexpr size_t kGroupLength = 12;
constexpr size_t kLogPathLimit = 974;
constexpr size_t kUserIdLength = 12;
constexpr size_t kIdentityLength = 40;
constexpr const char *kStartProgram = "strkjm";
// The start command is not installed: the queue manager stays created without its default objects.
constexpr ReturnCode kStartProgramMissing = 0x00005616;

/* The command line's values with their defaults. */
struct Options {
  const char *Description = " ";
  const char *DefXmitQ = " ";
  const char *DeadLetterQ = " ";
  const char *Group = nullptr;
  const char *LogPath = nullptr;
  const char *Name = nullptr;
  int32_t MaxHandles = 256;
  int32_t TriggerInterval = 999999999;
  int32_t MaxUncommitted = 10000;
  LogConfig Log{};
  uint32_t Given[alnGIVEN_FLAGS] = {};
  bool MakeDefault = false;
  bool Quiet = false;
};

/*
 * The state of one run. It lives outside main's frame: a fault trapped
 * anywhere resumes in main, which then runs the clean-up from what this says.
 */
struct Run {
  xehRecoveryFrame Trap;
  bool TrapPushed;
  ReturnCode Code;
  uint32_t Exit;
  bool UsageOnly;
  const char *KeptWord;
  const char *Program;
  Options Opt;
  char Name48[zutQM_NAME_LENGTH];
  char Prefix[zutPREFIX_LENGTH + 1];
  char DefaultPrefix[zutPREFIX_LENGTH + 1];
  char ExistingPrefix[zutPREFIX_LENGTH + 1];
  char Directory[zutDIR_NAME_LENGTH + 1];
  char Root[XCS_MAX_PATH];
  char LogPath[alnLOG_PATH_BYTES];
  char StartPath[XCS_MAX_PATH];
  zutGroupTreeIdentity Made;
  zslProductUser Kjm;
  zslIdentity Caller;
  bool CallerKnown;
  char Creator[kUserIdLength];
  SubpoolHandle Subpool;
  SessionAnchor *Anchor;
  HSHMEMS ProcessSet;
  bool MiniActive;
  bool DirectoriesMade;
  bool TreeIdentified;
  bool StanzaWritten;
  bool SubpoolMade;
  bool AnchorAttempted;
  bool ProcessAnchorMade;
  bool ServicesRunning;
  bool UserSwitched;
  bool KeepDirectories;
};
Run run;

void report_cs(ReturnCode rc, uint32_t probe) {
  if (!oooIsPassThrough(rc)) zutDoFFSTOnCSError(rc, kComponent, kFunction, probe, nullptr);
}

// ---- the command line -----------------------------------------------------

// Decimal digits alone that fit in a signed 32-bit number; nothing is wrapped.
bool number(const char *text, int32_t *out) {
  int64_t value = 0;
  if (text == nullptr || *text == '\0') return false;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

/*
 * The value of the option whose letters end at rest: the rest of the word, or
 * the next word, which must not begin with "-". Null when missing.
 */
const char *value_of(int argc, char **argv, int *i, const char *rest) {
  if (*rest != '\0') return rest;
  if (*i + 1 >= argc || argv[*i + 1][0] == '-') return nullptr;
  return argv[++*i];
}

bool in_range(int32_t v, int32_t low, int32_t high) { return v >= low && v <= high; }

/* The scan of the command's own syntax; the first error ends it. */
ReturnCode scan(int argc, char **argv, Options *o, const char **kept) {
  o->Log = almLogConfigDefaults;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char *word = argv[i];
    *kept = word;
    if (word[1] == '\0') return lpiRC_CSPRC_BAD_ARGUMENT;
    for (const char *p = word + 1; *p != '\0';) {
      const char letter = *p++;
      const char *v = nullptr;
      int32_t n = 0;
      switch (letter) {
        case 'q':
          o->MakeDefault = true;
          continue;
        case 'z':
          o->Quiet = true;
          continue;
        case 'c':
        case 'd':
        case 'u':
        case 'g':
        case 'h':
        case 't':
        case 'x':
          v = value_of(argc, argv, &i, p);
          *kept = argv[i];
          break;
        case 'l': {
          const char which = *p != '\0' ? *p++ : '\0';
          if (which == 'c' || which == 'l') {
            o->Log.LogType = which == 'c' ? 0u : 2u;
            o->Given[alnFLAG_TYPE] = 1;
            continue;
          }
          if (which != 'd' && which != 'f' && which != 'p' && which != 's') return lpiRC_CSPRC_BAD_ARGUMENT;
          v = value_of(argc, argv, &i, p);
          *kept = argv[i];
          if (which == 'd') {
            if (v == nullptr || std::strlen(v) >= kLogPathLimit) return lpiRC_LOG_LOCATION_INVALID;
            o->LogPath = v;
            o->Given[alnFLAG_PATH] = 1;
          } else {
            const int32_t low = which == 'f' ? 64 : which == 'p' ? 2 : 1;
            const int32_t high = which == 'f' ? 16384 : which == 'p' ? 62 : 61;
            if (v == nullptr || !number(v, &n) || !in_range(n, low, high)) return lpiRC_CSPRC_INVALID_LOG_SIZE;
            const int flag = which == 'f' ? alnFLAG_PAGES : which == 'p' ? alnFLAG_PRIMARY : alnFLAG_SECONDARY;
            (which == 'f' ? o->Log.FilePages : which == 'p' ? o->Log.PrimaryFiles : o->Log.SecondaryFiles) =
                static_cast<uint16_t>(n);
            o->Given[flag] = 1;
          }
          p = "";
          continue;
        }
        default:
          return lpiRC_CSPRC_BAD_ARGUMENT;
      }
      // A value option takes the rest of its word.
      p = "";
      switch (letter) {
        case 'c':
          if (v == nullptr) return lpiRC_CSPRC_DESCRIPTION_ERROR;
          o->Description = v;
          break;
        case 'd':
          if (v == nullptr) return lpiRC_DEF_XMIT_Q_NAME_ERROR;
          o->DefXmitQ = v;
          break;
        case 'u':
          if (v == nullptr) return lpiRC_DEAD_LETTER_Q_NAME_ERROR;
          o->DeadLetterQ = v;
          break;
        case 'g':
          // A longer name is refused: cut, it could name another group.
          if (v == nullptr || std::strlen(v) > kGroupLength) return lpiRC_CSPRC_BAD_ARGUMENT;
          o->Group = v;
          break;
        case 'h':
          if (v == nullptr || !number(v, &o->MaxHandles)) return lpiRC_MAX_HANDLES_ERROR;
          break;
        case 't':
          if (v == nullptr || !number(v, &o->TriggerInterval)) return lpiRC_TRIGGER_INTERVAL_ERROR;
          break;
        case 'x':
          if (v == nullptr || !number(v, &o->MaxUncommitted)) return lpiRC_MAX_U_MSGS_ERROR;
          break;
        default:
          break;
      }
    }
  }
  if (i >= argc || std::strlen(argv[i]) > zutQM_NAME_LENGTH || argv[i][0] == '-') return lpiRC_CSPRC_Q_MGR_NAME_ERROR;
  o->Name = argv[i];
  if (i + 1 < argc) {
    *kept = argv[i + 1];
    return lpiRC_CSPRC_BAD_ARGUMENT;
  }
  return 0;
}

// ---- the steps -------------------------------------------------------------

void show(ReturnCode message, MessageInserts inserts = xcsInserts()) {
  if (!run.Opt.Quiet) (void)xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, message, inserts, xcsDEST_STDERR);
}

// The text of the field, blank-padded to its length.
void padded(char *field, size_t length, const char *text) {
  zutCvtKJNameFromStr(text, field, static_cast<uint32_t>(length));
}

/* The group of restricted mode: it must exist and list kjm among its members. */
void check_group() {
  int member = 0;
  const int found = zslLookUpApplicationGroup(run.Opt.Group, &member);
  if (found != 0) run.Code = lpiRC_UNKNOWN_GROUPID_ERROR;
  else if (member == 0) run.Code = lpiRC_KJM_GROUPID_ERROR;
}

/* Most of the work is the product user's; a caller that is kjm already makes no switch. */
void become_product_user() {
  // The creator is the caller, whose name the real user id gives: taken before the switch.
  uint16_t length = kUserIdLength;
  ReturnCode rc = xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, xcsQV_USER_NAME, run.Creator, &length);
  if (rc != 0 && rc != xecU_W_TRUNCATED) run.Code = rc;
  for (char &c : run.Creator)
    if (c == '\0') c = ' ';
  if (run.Code != 0) return;
  const int found = zslLookUpProductUser(&run.Kjm);
  int failed = 0;
  if (!run.CallerKnown) {
    xcsFFST(kComponent, kFunction, 1, xecF_E_UNEXPECTED_SYSTEM_RC, xcsInserts(0, 0, "the caller's groups"), nullptr,
            xcsFFST_OPT_SYSTEM_CALL, 0);
    failed = 1;
  } else if (found != 0) {
    const int error = found == -1 ? 0 : found;
    xcsFFST(kComponent, kFunction, 2, xecF_E_UNEXPECTED_SYSTEM_RC, xcsInserts(0, 0, "kjm user is not defined "),
            xcsDumpList({{"errno", &error, sizeof error}}), xcsFFST_OPT_SYSTEM_CALL, 0);
    failed = 1;
  } else if (run.Caller.EffectiveUser != run.Kjm.Uid) {
    if (int e = zslBecomeUser(&run.Kjm); e != 0) {
      xcsFFST(kComponent, kFunction, 1, xecF_E_UNEXPECTED_SYSTEM_RC, xcsInserts(static_cast<uint32_t>(e)),
              xcsDumpList({{"errno", &e, sizeof e}}), xcsFFST_OPT_SYSTEM_CALL, 0);
      failed = 1;
    }
    run.UserSwitched = true;
  }
  if (failed != 0) {
    run.Code = KJRC_UNEXPECTED_ERROR;
    if (run.UserSwitched) (void)zslRestoreIdentity(&run.Caller);
    run.UserSwitched = false;
    run.Opt.Group = nullptr;
  }
}

/* KJSPREFIX, for root and kjm alone; else the DefaultPrefix; else the data root. */
void choose_prefix() {
  const char *chosen = nullptr;
  const char *variable = std::getenv("KJSPREFIX");
  const uid_t real = run.Caller.RealUser;
  // A caller who is neither root nor kjm cannot point the product user at a tree of its choosing.
  if (variable != nullptr && std::strlen(variable) <= zutPREFIX_LENGTH && (real == 0 || real == run.Kjm.Uid))
    chosen = variable;
  else if (run.DefaultPrefix[0] != '\0')
    chosen = run.DefaultPrefix;
  else
    chosen = xcsDataRoot();
  std::snprintf(run.Prefix, sizeof run.Prefix, "%s", chosen);
  const size_t n = std::strlen(run.Prefix);
  if (n > 1 && run.Prefix[n - 1] == '/') run.Prefix[n - 1] = '\0';
}

/*
 * The directories the product user makes entries in, looked at before anything is made: the data
 * root, where kjs.ini is rewritten beside itself, and the prefix's qmgrs (the prefix while it has
 * none). One it cannot write is named with what stands in the way, rather than met half-way as an
 * unexpected error. One that does not exist yet is made by the steps that need it.
 */
void check_directories() {
  const std::string prefix = run.DefaultPrefix[0] != '\0' ? run.DefaultPrefix : xcsDataRoot();
  const std::string qmgrs = prefix + "/qmgrs";
  const std::string directories[] = {xcsDataRoot(), zslProgramExists(qmgrs.c_str()) != 0 ? qmgrs : prefix};
  for (const std::string &d : directories) {
    char why[256];
    if (zslProgramExists(d.c_str()) == 0 || zslWhyNotWritable(d.c_str(), why, sizeof why) == 0) continue;
    show(zrc_CSPRC_DIRECTORY_NOT_WRITABLE, xcsInserts(0, 0, d.c_str(), xgrPRODUCT_USER_NAME, why));
    run.Code = lpiRC_FILE_TREE_CREATION_ERROR;
    return;
  }
}

ReturnCode read_stanza() {
  ReturnCode rc = zutPreReadMachineIniFile(0, run.Opt.Name, run.ExistingPrefix, nullptr, run.DefaultPrefix, nullptr);
  if (rc == 0) return lpiRC_Q_MGR_ALREADY_EXISTS;
  return rc == lpiRC_KEY_NOT_FOUND ? 0 : rc;
}

/* Steps up to the subpool of the queue manager, in the minimal subpool. */
void prepare(int argc, char **argv) {
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  run.Code = oooMapInitialize(xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini));
  if (run.Code != 0) return;
  run.MiniActive = true;
  if (xehPushRecovery(&run.Trap) == 0) run.TrapPushed = true;
  (void)zutUserInit();
  if (argc == 2 && std::strcmp(argv[1], "?") == 0) {
    run.UsageOnly = true;
    run.Code = lpiRC_CSPRC_BAD_ARGUMENT;
    return;
  }
  run.Code = scan(argc, argv, &run.Opt, &run.KeptWord);
  if (run.Code != 0) return;
  padded(run.Name48, sizeof run.Name48, run.Opt.Name);
  if (zutCheckValidName(run.Name48, 0, 0, nullptr) != 0) run.Code = lpiRC_CSPRC_Q_MGR_NAME_ERROR;
  if (run.Code == 0 && run.Opt.Group != nullptr) check_group();
  if (run.Code == 0) become_product_user();
  if (run.Code == 0) run.Code = read_stanza();
  if (run.Code == 0) check_directories();
  if (run.Code == 0 || run.Code == lpiRC_Q_MGR_ALREADY_EXISTS) {
    const ReturnCode tree = zutEnsureQMDirTree(run.DefaultPrefix[0] != '\0' ? run.DefaultPrefix : xcsDataRoot());
    if (run.Code == 0) run.Code = tree;
  }
  if (run.Code != 0) return;
  choose_prefix();
  if ((run.Code = zutCreateMangledDirs(run.Opt.Name, run.Prefix, run.Directory)) != 0) return;
  run.DirectoriesMade = true;
  if ((run.Code = zutCreateRootDirName(run.Prefix, run.Directory, run.Root, sizeof run.Root)) != 0) return;
  // What -g may later hand to the group: the directories made here, nothing put in their place.
  run.TreeIdentified = zutIdentifyGroupTree(run.Root, &run.Made) == 0;
  if ((run.Code = zslEnqueue(nullptr)) != 0) return;
  if ((run.Code = read_stanza()) != 0) return;
  if ((run.Code = zutCreateQMStanza(xcsIC_MINI_SUBPOOL, run.Opt.Name, run.Prefix, run.Directory)) != 0) return;
  run.StanzaWritten = true;
  run.Code = zslEnqueue(run.Opt.Name);
  (void)zslDequeue(nullptr);
}

/* The queue manager's own subpool with its anchors, as the kernel's creation needs them. */
void open_queue_manager() {
  if (run.TrapPushed) (void)xehPopRecovery(&run.Trap);
  run.TrapPushed = false;
  (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  run.MiniActive = false;
  ReturnCode rc = xcsInitialize(xcsINIT_CREATE, zslMAIN_SUBPOOL_ATTRIBUTES, run.Directory, run.Prefix, &run.Subpool);
  if (rc != 0) {
    run.Code = rc == xecS_E_NONE ? static_cast<ReturnCode>(KJRC_STORAGE_NOT_AVAILABLE)
                                 : static_cast<ReturnCode>(KJRC_UNEXPECTED_ERROR);
    return;
  }
  run.SubpoolMade = true;
  (void)zslDequeue(run.Opt.Name);
  if ((rc = xehPushRecovery(&run.Trap)) != 0) {
    report_cs(rc, 3);
    run.Code = rc;
    return;
  }
  run.TrapPushed = true;
}

void build_creator(UserContext *creator) {
  std::memset(creator, 0, sizeof *creator);
  std::memcpy(creator->UserIdentifier, run.Creator, sizeof creator->UserIdentifier);
  uint16_t length = kIdentityLength;
  if (ReturnCode rc = xcsQueryValueForSubpool(run.Subpool, xcsQV_ZEROS, creator->Further, &length); rc != 0)
    run.Code = rc;
}

void create_anchors() {
  run.AnchorAttempted = true;
  ReturnCode rc = zslCreateSessionAnchor(run.Subpool, run.Prefix, run.Opt.Name, run.Directory, kBeingCreated, &run.Anchor);
  if (rc != 0) {
    run.Code = rc;
    return;
  }
  if (zutCreateProcessAnchor(run.Subpool, &run.ProcessSet) != 0) {
    run.Code = KJRC_UNEXPECTED_ERROR;
    return;
  }
  DapContext context{};
  context.Subpool = run.Subpool;
  context.ThreadAnchor = nullptr;
  context.ThreadAnchorBlock = NULL_HSHMEMB;
  context.Options = zslDAP_CONTEXT_OPTIONS;
  context.Subpool2 = xcsIC_NULL_SUBPOOL;
  std::memcpy(labpProcessAnchor->Context, &context, sizeof context);
  run.ProcessAnchorMade = true;
  ThreadData thread;
  (void)zslInitThreadData(&thread, run.Subpool);
}

/* Without the authorization service every check passes: the user is told, not only the log. */
void warn_without_authorization() {
  if (std::getenv("KJSNOAUT") == nullptr) return;
  char path[XCS_MAX_PATH] = "";
  (void)xcsGetIniFilename(run.Opt.Name, path, sizeof path);
  show(lrcW_NO_AUTHORIZATION_SERVICE, xcsInserts(0, 0, run.Opt.Name, path));
}

void configure() {
  ReturnCode rc = alnVoilaCommandLine(&run.Opt.Log, run.Opt.LogPath, run.Opt.Given);
  if (rc != 0) {
    // A path that qm.ini cannot hold as it is is the log location's error, as the scan's would be.
    run.Code = rc == lrcE_S_LOG_LOCATION_INVALID ? static_cast<ReturnCode>(lpiRC_LOG_LOCATION_INVALID)
                                                 : static_cast<ReturnCode>(KJRC_UNEXPECTED_ERROR);
    return;
  }
  if (run.Opt.Group != nullptr && zslGroupIdCommandLine(run.Opt.Group) != 0) {
    run.Code = KJRC_UNEXPECTED_ERROR;
    return;
  }
  if ((rc = zutReadMachineIniFile(0, run.Subpool, run.Opt.Name)) != 0 && rc != xecU_E_INI_FILE_NOT_FOUND) {
    run.Code = rc;
    return;
  }
  if ((rc = zutCreateQMIniFile(run.Subpool, run.Opt.Name)) != 0) {
    run.Code = rc;
    return;
  }
  warn_without_authorization();
  uint32_t chinit = 0;
  if ((rc = zutReadQMIniFile(0, run.Subpool, run.Opt.Name, &chinit)) != 0) {
    run.Code = rc;
    return;
  }
  LogConfig log = almLogConfigDefaults;
  if (alnApplyKeptValues(alnFOR_DELETION, run.Directory, &log, run.LogPath) != 0) run.LogPath[0] = '\0';
  if ((rc = zxcStartAllPlugServices(run.Subpool, run.Prefix, run.Opt.Name)) != 0) {
    run.Code = rc;
    return;
  }
  run.ServicesRunning = true;
}

void create_store() {
  UserContext creator;
  build_creator(&creator);
  if (run.Code != 0) return;
  char description[kDescriptionLength], deadLetter[kQueueNameLength], xmit[kQueueNameLength], name[zutQM_NAME_LENGTH];
  padded(description, sizeof description, run.Opt.Description);
  padded(deadLetter, sizeof deadLetter, run.Opt.DeadLetterQ);
  padded(xmit, sizeof xmit, run.Opt.DefXmitQ);
  std::memcpy(name, run.Name48, sizeof name);
  DapContext context;
  std::memcpy(&context, labpProcessAnchor->Context, sizeof context);
  int32_t compCode = 0, reason = 0;
  zsqSPICreateQM(&context, &creator, run.Prefix, run.Root, name, description, run.Opt.TriggerInterval, deadLetter,
                 xmit, run.Opt.MaxHandles, run.Opt.MaxUncommitted, &compCode, &reason);
  run.Code = static_cast<ReturnCode>(reason);
  if (compCode != 0 && run.Code == xecSTOP) run.KeepDirectories = true;
  // The log directory named on the command line is the user's: it stays.
  if (run.Code == lpiRC_LOG_LOCATION_INVALID) run.LogPath[0] = '\0';
}

void set_group_ownership() {
  if (run.Opt.Group == nullptr || !run.UserSwitched || run.Code != 0) return;
  if (zslBecomeRoot() != 0) {
    run.Code = KJRC_UNEXPECTED_ERROR;
    return;
  }
  run.Code = zutSetGroupIdOfTree(run.Root, run.Opt.Group, run.TreeIdentified ? &run.Made : nullptr);
  if (!run.TreeIdentified && run.Code == 0) run.Code = KJRC_UNEXPECTED_ERROR;
  // Root for the change of group alone: the rest of the run is the product user's again.
  if (zslBecomeUser(&run.Kjm) != 0 && run.Code == 0) run.Code = KJRC_UNEXPECTED_ERROR;
}

void locate_start_program() {
  char bin[XCS_MAX_PATH] = "";
  uint16_t length = sizeof bin;
  ReturnCode rc = xcsQueryValueForSubpool(run.Subpool, xcsQV_BIN_DIRECTORY, bin, &length);
  if (rc != 0) {
    report_cs(rc, 4);
    run.Code = rc;
    return;
  }
  bin[sizeof bin - 1] = '\0';
  const int n =
      std::snprintf(run.StartPath, sizeof run.StartPath, "%s%s%s", bin, bin[0] != '\0' ? "/" : "", kStartProgram);
  // A bin directory that leaves no room for the program's name names no program.
  if (n < 0 || static_cast<size_t>(n) >= sizeof run.StartPath) {
    run.StartPath[0] = '\0';
    report_cs(xecF_E_UNEXPECTED_SYSTEM_RC, 4);
    run.Code = KJRC_UNEXPECTED_ERROR;
  }
}

/* The work from the subpool to the start program's path; a trapped fault leaves it for the clean-up. */
void create_queue_manager(int argc, char **argv) {
  prepare(argc, argv);
  if (run.Code == 0) open_queue_manager();
  if (run.Code == 0) create_anchors();
  if (run.Code == 0) configure();
  if (run.Code == 0) create_store();
  set_group_ownership();
  if (run.Opt.MakeDefault && run.Code == 0 && zutDefineDefaultQM(run.Opt.Name) != 0)
    run.Code = lpiRC_QMCREATE_BUT_NOT_DEF;
  if (run.Code == 0 || run.Code == lpiRC_QMCREATE_BUT_NOT_DEF) locate_start_program();
}

// ---- the end of every run ---------------------------------------------------

void restore() {
  if (run.UserSwitched) (void)zslRestoreIdentity(&run.Caller);
  run.UserSwitched = false;
  if (run.ServicesRunning) (void)zxcStopAllPlugServices(run.Subpool);
  run.ServicesRunning = false;
}

void report_result() {
  static constexpr ReturnCode kUsage[] = {zrcCSP_CRTKJM_USAGE_PART1, zrcCSP_CRTKJM_USAGE_PART2,
                                          zrcCSP_CRTKJM_USAGE_PART3};
  const oooCommandResult result = {run.Code,    lpiRC_CSPRC_Q_MGR_CREATED, run.KeptWord, run.Program, kUsage, 3,
                                   run.Opt.Quiet, run.UsageOnly, nullptr};
  run.Exit = oooReportResult(&result);
}

void close_queue_manager() {
  if (!run.SubpoolMade) return;
  if (run.TrapPushed) (void)xehPopRecovery(&run.Trap);
  run.TrapPushed = false;
  if (run.ProcessAnchorMade) (void)zutDestroyProcessAnchor(run.ProcessSet);
  if (run.AnchorAttempted && run.Anchor != nullptr) (void)zslDestroySessionAnchor(&run.Anchor);
  (void)xcsTerminate(run.Subpool, xcsTERM_DESTROY);
  run.SubpoolMade = false;
}

void ensure_mini() {
  if (run.MiniActive) return;
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  run.MiniActive = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini) == 0;
}

/* A failed creation leaves no trace, unless the kernel's stop said its files must stay. */
void undo() {
  if (run.Exit == 0 || run.Exit == lpiRC_QMCREATE_BUT_NOT_DEF - 0x7000u || run.KeepDirectories) return;
  if (run.DirectoriesMade && zutDeleteQMDirs(run.Directory, run.Prefix, run.LogPath) != 0) {
    run.KeepDirectories = true;
    return;
  }
  // The lock's key file went with the directories.
  if (run.DirectoriesMade) (void)zslRemoveQMLock();
  if (run.StanzaWritten) {
    (void)zutDeleteQMStanza(xcsIC_MINI_SUBPOOL, run.Opt.Name);
  }
}

/* The start command in create mode: the default objects, and the queue manager ended again. */
void run_start_command() {
  if (!zslProgramExists(run.StartPath)) {
    show(kStartProgramMissing, xcsInserts(0, 0, run.StartPath, run.Opt.Name));
    return;
  }
  char create[] = "-c", quiet[] = "-z";
  char *argv[] = {run.StartPath, create, run.Opt.Quiet ? quiet : nullptr, nullptr, nullptr};
  argv[run.Opt.Quiet ? 3 : 2] = const_cast<char *>(run.Opt.Name);
  int status = 0;
  // A set-user-id run starts the queue manager as kjm, never as root.
  const int e = zslRunProgram(run.StartPath, argv, zslSetUserIdRun(&run.Caller) ? &run.Kjm : nullptr, &status);
  ReturnCode failure = 0;
  if (e != 0) {
    failure = e == EAGAIN ? xecP_E_PROC_LIMIT : e == ENOMEM ? xecP_E_NO_RESOURCE : xecF_E_UNEXPECTED_SYSTEM_RC;
  } else if (status == 4 || status == 5) {
    (void)xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, zrcCSP_DEF_OBJS_START, xcsInserts(), xcsDEST_STDERR);
    run.Exit = static_cast<uint32_t>(status);
  } else if (status != 0 && status != 158) {
    failure = static_cast<ReturnCode>(status);
  }
  if (failure != 0) {
    if (!oooIsPassThrough(failure)) zutDoFFSTOnCSError(failure, kComponent, kFunction, 5, nullptr);
    run.Exit = lpiRC_CSPRC_UNEXPECTED_ERROR - 0x7000u;
  }
}

void finish() {
  restore();
  report_result();
  close_queue_manager();
  // The services of the minimal subpool for the undo's edit of kjs.ini and for reports.
  ensure_mini();
  undo();
  if ((run.Code == 0 || run.Code == lpiRC_QMCREATE_BUT_NOT_DEF) && !run.UsageOnly) run_start_command();
  if (run.MiniActive) (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  run.MiniActive = false;
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  run = Run{};
  run.Subpool = xcsIC_NULL_SUBPOOL;
  run.Program = argc > 0 ? argv[0] : "crtkjm";
  // Set-user-id, the command ignored the variables that move the roots; what it starts must use the same ones.
  run.CallerKnown = zslSaveIdentity(&run.Caller) == 0;
  if (run.CallerKnown && zslSetUserIdRun(&run.Caller)) {
    unsetenv("AKJ_DATA_ROOT");
    unsetenv("AKJ_INSTALL_ROOT");
  }
  oooRunTrapped(&run.Trap, &run.TrapPushed, &run.Code, create_queue_manager, argc, argv);
  finish();
  return static_cast<int>(run.Exit & 0xFFu);
}
