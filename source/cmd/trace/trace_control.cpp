/*
 * strkjtrc and endkjtrc: their command lines and their edits of the trace
 * control segment. See trace_control.h for the segment's key, the lock and
 * why a refused command leaves the segment untouched.
 */
#include "trace_control.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "command_messages.h"
#include "common_services.h"
#include "configuration_files.h"
#include "control_blocks.h"
#include "directory_tree.h"
#include "exit_codes.h"
#include "ffst.h"
#include "stanza_files.h"
#include "trace.h"

namespace {

// A lookup returns 0 for an unknown word, so no class in the table may have a mask of 0.
struct ClassWord {
  const char *Keyword;
  uint32_t Mask;
};
constexpr ClassWord kClasses[] = {
    {"all", xtrOPT_ALL},
    {"api", xtrOPT_API},
    {"comms", xtrOPT_COMMS},
    {"csflows", xtrOPT_CSFLOWS},
    {"lqmflows", xtrOPT_LQMFLOWS},
    {"remoteflows", xtrOPT_REMOTEFLOWS},
    {"otherflows", xtrOPT_OTHERFLOWS},
    {"csdata", xtrOPT_CSDATA},
    {"lqmdata", xtrOPT_LQMDATA},
    {"remotedata", xtrOPT_REMOTEDATA},
    {"otherdata", xtrOPT_OTHERDATA},
    {"versiondata", xtrOPT_VERSIONDATA},
    {"commentary", xtrOPT_COMMENTARY},
    {"parms", xtrOPT_PARMS},
    {"detail", xtrOPT_DETAIL},
    {"serviceflows", xtrOPT_SERVICEFLOWS},
    {"servicedata", xtrOPT_SERVICEDATA},
};
// "all" is every class bit but "detail", including the unnamed 0x4, 0x8, 0x80 and 0x1000.
static_assert(xtrOPT_ALL == (0xFFFFu | xtrOPT_PARMS | xtrOPT_SERVICEFLOWS | xtrOPT_SERVICEDATA));

// argv[0] can be absent when a process is started with an empty argument list; the command's own
// name then stands in for it in messages.
const char *program_name(int argc, char **argv, uint32_t start) {
  return argc > 0 && argv[0] != nullptr ? argv[0] : start ? "strkjtrc" : "endkjtrc";
}

// The bad-argument complaint: the offending word and the program; the caller's result is then 0x20007024.
ReturnCode bad_argument(const char *word, const char *program) {
  (void)oooDisplayMessage(lrcE_CSPRC_BAD_ARGUMENT, xcsInserts(0, 0, word, program));
  // Besides being the result, this code makes zslRunTraceCommand show the usage after the
  // complaint.
  return lrcE_CSPRC_INVALID_ARGUMENTS;
}

ReturnCode wrong_number_of_arguments() {
  (void)oooDisplayMessage(vrcE_WRONG_NUM_ARGS, xcsInserts());
  return lrcE_CSPRC_INVALID_ARGUMENTS;
}

// -m's value; 0x7048 when it is longer than a queue manager name can be.
ReturnCode take_name(const char *value, zslTraceRequest *request) {
  // The length is checked before the copy, as strcpy has no bound of its own; Name must have room
  // for the terminator as well.
  if (std::strlen(value) > zslTRC_NAME_LENGTH) return lpiRC_CSPRC_Q_MGR_NAME_ERROR;
  std::strcpy(request->Name, value);
  request->HaveName = 1;
  return 0;
}

/*
 * The limit in millions of bytes: decimal digits only, 1 to 4293, read with a
 * range check, so that no number wraps into the range (4294967296 is no 0).
 */
ReturnCode take_limit(const char *value, uint32_t *limit) {
  char *end = nullptr;
  errno = 0;
  // strtol would skip blanks and accept a sign, so the first character has to be a digit. If it is
  // not, end stays null, which the next test checks before it looks at *end. "12x" fails because
  // end stops at the x. The highest limit, 4293, becomes 4293000000 bytes, which still fits in 32
  // bits.
  const long n = value[0] >= '0' && value[0] <= '9' ? std::strtol(value, &end, 10) : 0;
  if (end == nullptr || *end != '\0' || errno == ERANGE || n < 1 || n > static_cast<long>(zslTRC_MAX_LIMIT_MB))
    return zrcCSP_STRKJTRC_INV_LIMIT;
  *limit = static_cast<uint32_t>(n) * 1000000u;
  return 0;
}

/*
 * The queue manager's directory name from kjs.ini. With mustExist, one not
 * defined is 0x2080080a and one whose trees are incomplete 0x2080080b; without,
 * one not defined leaves the directory empty.
 */
ReturnCode resolve(zslTraceRequest *request, bool mustExist) {
  char prefix[zutPREFIX_LENGTH + 1] = "";
  char directory[zutQM_NAME_LENGTH + 1] = "";
  ReturnCode rc = zutPreReadMachineIniFile(2, request->Name, prefix, directory, nullptr, nullptr);
  // A successful read that leaves the prefix or the directory empty counts as not defined too.
  if (rc == lpiRC_KEY_NOT_FOUND || (rc == 0 && (prefix[0] == '\0' || directory[0] == '\0'))) {
    directory[0] = '\0';
    rc = mustExist ? static_cast<ReturnCode>(lrcE_Q_MGR_NAME_ERROR) : 0;
  }
  if (rc == 0 && mustExist && zutCheckIfInstalled(directory, prefix) != 0) rc = lrcE_Q_MGR_NOT_AVAILABLE;
  // Copied on success only. When mustExist is false, an undefined queue manager arrives here with
  // an empty name, which zslSwOffInCtlMem passes over, so endkjtrc still succeeds.
  if (rc == 0) std::strcpy(request->Directory, directory);
  return rc;
}

/*
 * The trace lock and the attached segment, or the code of the failure. A
 * process that may not use the trace controls (outside the product group) is
 * refused before it creates or takes anything, without a report: any user can
 * run the commands.
 */
ReturnCode lock_controls(bool *locked) {
  *locked = false;
  // Comes first so that a refused process neither waits for the lock nor attaches the segment.
  if (CSCtrl == nullptr || CSCtrl->Trace.CtlDenied) return xecSTOP;
  ReturnCode rc = xtrGetTraceLock();
  if (rc != 0) return rc;
  *locked = true;
  // If this fails the lock is already held. That is why *locked is reported apart from the result,
  // and why the callers release by it and not by the code.
  rc = xtrAccessCtlMem();
  // Success without a segment is turned into a failure, so the editing functions can use CtlMem
  // without testing it.
  if (rc == 0 && CSCtrl->Trace.CtlMem == nullptr) rc = xecSTOP;
  return rc;
}

// The key is zero-filled to its full length and its last byte stays 0, so it can be copied into an
// entry as a fixed-size block and leaves nothing behind the name.
void entry_key(const char *directory, char key[xtrCTL_QM_NAME_LENGTH]) {
  std::memset(key, 0, xtrCTL_QM_NAME_LENGTH);
  std::strncpy(key, directory, xtrCTL_QM_NAME_LENGTH - 1);
}

bool same_key(const TraceControlEntry &e, const char key[xtrCTL_QM_NAME_LENGTH]) {
  // An empty QMName marks a free entry; without the first test an empty key would match one.
  return e.QMName[0] != '\0' && std::strncmp(e.QMName, key, xtrCTL_QM_NAME_LENGTH) == 0;
}

}  // namespace

extern "C" uint32_t zslTraceClassMask(const char *keyword) noexcept {
  for (const ClassWord &c : kClasses)
    if (keyword != nullptr && std::strcmp(c.Keyword, keyword) == 0) return c.Mask;
  return 0;
}

// Expects a zeroed request: the masks of repeated -t options are combined into it, and HaveName
// tells whether -m was already given.
extern "C" ReturnCode zslGetTrcArgs(int argc, char **argv, zslTraceRequest *request) noexcept {
  constexpr FunctionId fid = KJFN_zslTrcOnGetArgs;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  const char *program = program_name(argc, argv, 1);
  // The option scanner keeps its position in a global, which has to be reset before each new
  // command line.
  xugoptind = 1;
  // before remembers where the scanner stood ahead of each call, so that the complaint about an
  // unknown option can quote the word itself.
  for (int before = 1, c; rc == 0 && (c = xugGetOpt(argc, argv, "m:t:l:e")) != -1; before = xugoptind) {
    switch (c) {
      case 'e':
        request->Early = 1;
        break;
      case 'l':
        rc = take_limit(xugoptarg, &request->Limit);
        break;
      case 'm':
        rc = request->HaveName ? bad_argument("m", program) : take_name(xugoptarg, request);
        break;
      case 't': {
        const uint32_t mask = zslTraceClassMask(xugoptarg);
        if (mask == 0)
          rc = bad_argument("t", program);
        else
          request->Mask |= mask;
        break;
      }
      default:
        // The index is held to the last argument, so it never runs past the end of argv.
        rc = bad_argument(argv[before < argc ? before : argc - 1], program);
        break;
    }
  }
  if (rc == 0 && xugoptind < argc) rc = wrong_number_of_arguments();
  if (rc == 0 && request->Mask == 0) request->Mask = xtrOPT_ALL;
  if (rc == 0 && !request->HaveName && !request->Early) rc = bad_argument("m", program);
  // Left until the command line has proved complete, so its mistakes are reported without reading
  // the configuration file.
  if (rc == 0 && request->HaveName) rc = resolve(request, true);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// The caller must hold the trace lock and have the segment attached, as zslUpdateTrcCtl does. A
// null directory changes the global word at most.
extern "C" ReturnCode zslUpdateCtlMem(const char *directory, uint32_t early, uint32_t mask,
                                      uint32_t limit) noexcept {
  constexpr FunctionId fid = KJFN_zslUpdateCtlMem;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  auto *ctl = static_cast<TraceControlMemory *>(CSCtrl->Trace.CtlMem);
  TraceControlEntry *entry = nullptr;
  char key[xtrCTL_QM_NAME_LENGTH];
  if (directory != nullptr) {
    entry_key(directory, key);
    TraceControlEntry *firstFree = nullptr;
    for (TraceControlEntry &e : ctl->Entries) {
      // The search goes on past free entries until the key is found, and only then is the first
      // free one used. Taking a free entry at once could give one queue manager two entries.
      if (same_key(e, key)) {
        entry = &e;
        break;
      }
      if (e.QMName[0] == '\0' && firstFree == nullptr) firstFree = &e;
    }
    // A full table refuses only a queue manager that has no entry yet; one that is already traced
    // can still be changed.
    if (entry == nullptr && firstFree == nullptr) rc = zrc_CSPRC_TOO_MANY_TRACES;
    if (entry == nullptr && firstFree != nullptr) {
      entry = firstFree;
      std::memcpy(entry->QMName, key, sizeof key);
    }
  }
  // Only once nothing can refuse: a refusal leaves the global word as well.
  if (rc == 0 && early) ctl->GlobalOptions = mask;
  if (rc == 0 && entry != nullptr) {
    // The new mask and limit replace the old ones: after "-t api", a second command with "-t
    // comms" leaves comms alone.
    entry->Options = mask;
    entry->MaxFileSize = limit;
  }
  (void)xtrReportCtlMem();
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode zslUpdateTrcCtl(const char *directory, uint32_t early, uint32_t mask,
                                      uint32_t limit) noexcept {
  constexpr FunctionId fid = KJFN_zslUpdateTrcCtl;
  xtrFNC_ENTRY(fid);
  bool locked = false;
  ReturnCode rc = lock_controls(&locked);
  if (rc == 0) rc = zslUpdateCtlMem(directory, early, mask, limit);
  // The result of the release is dropped so that the caller sees the result of the edit.
  if (locked) (void)xtrReleaseTraceLock();
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode zslGetTrcOffArgs(int argc, char **argv, zslTraceRequest *request) noexcept {
  constexpr FunctionId fid = KJFN_zslTrcOffGetArgs;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  const char *program = program_name(argc, argv, 0);
  bool anyOption = false;
  xugoptind = 1;
  for (int before = 1, c; rc == 0 && (c = xugGetOpt(argc, argv, "m:ea")) != -1; before = xugoptind) {
    anyOption = true;
    switch (c) {
      case 'a':
        request->All = 1;
        break;
      case 'e':
        request->Early = 1;
        break;
      case 'm':
        rc = take_name(xugoptarg, request);  // a second -m replaces the first
        break;
      default:
        rc = bad_argument(argv[before < argc ? before : argc - 1], program);
        break;
    }
  }
  // Unlike strkjtrc, which complains about a missing -m, endkjtrc without any option is reported
  // as a wrong number of arguments.
  if (rc == 0 && (xugoptind < argc || !anyOption)) rc = wrong_number_of_arguments();
  // -a already covers the rest, so it is refused together with -m or -e.
  if (rc == 0 && request->All && (request->HaveName || request->Early)) rc = bad_argument("a", program);
  if (rc == 0 && request->HaveName) rc = resolve(request, false);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// Needs the lock and the attached segment, like zslUpdateCtlMem. A queue manager without an entry
// is no error, and the result is 0 in every case.
extern "C" ReturnCode zslSwOffInCtlMem(const char *directory, uint32_t early, uint32_t all) noexcept {
  constexpr FunctionId fid = KJFN_zslSwOffInCtlMem;
  xtrFNC_ENTRY(fid);
  auto *ctl = static_cast<TraceControlMemory *>(CSCtrl->Trace.CtlMem);
  if (early || all) ctl->GlobalOptions = 0;
  if (directory != nullptr && directory[0] != '\0') {
    char key[xtrCTL_QM_NAME_LENGTH];
    entry_key(directory, key);
    for (TraceControlEntry &e : ctl->Entries) {
      if (!same_key(e, key)) continue;
      e.Options = e.MaxFileSize = e.Reserved = 0;
      // Clearing the name is what frees the entry, since both the search for a free one and
      // same_key go by its first byte.
      std::memset(e.QMName, 0, sizeof e.QMName);
      break;
    }
  }
  if (all) {
    for (TraceControlEntry &e : ctl->Entries) {
      e.Options = 0;
      std::memset(e.QMName, 0, sizeof e.QMName);
    }
  }
  (void)xtrReportCtlMem();
  xtrFNC_EXIT(fid, 0);
  return 0;
}

extern "C" ReturnCode zslSwOffTrcCtl(const char *directory, uint32_t early, uint32_t all) noexcept {
  constexpr FunctionId fid = KJFN_zslSwOffTrcCtl;
  xtrFNC_ENTRY(fid);
  bool locked = false;
  ReturnCode rc = lock_controls(&locked);
  if (rc == 0) rc = zslSwOffInCtlMem(directory, early, all);
  if (locked) (void)xtrReleaseTraceLock();
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" int zslRunTraceCommand(int argc, char **argv, uint32_t start) noexcept {
  const ReturnCode usage = start ? zrcCSP_STRKJTRC_USAGE : zrcCSP_ENDKJTRC_USAGE;
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  ReturnCode rc = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini);
  // Kept apart from rc, which later carries the command's own result, so that only a successful
  // initialization is followed by a termination.
  const bool started = rc == 0;
  if (rc != 0) {
    rc = rc == xecS_E_NONE ? static_cast<ReturnCode>(lrcE_STORAGE_NOT_AVAILABLE)
                           : static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR);
  } else if (argc == 2 && std::strcmp(argv[1], "?") == 0) {
    // The usage is handled as a result code, so the common display below prints it and the exit
    // status is derived from it.
    rc = usage;
  } else {
    // Zeroed here because both argument readers set only the fields of the options they meet;
    // without -l the limit stays 0.
    zslTraceRequest request{};
    if (start) {
      rc = zslGetTrcArgs(argc, argv, &request);
      if (rc == 0)
        rc = zslUpdateTrcCtl(request.HaveName ? request.Directory : nullptr, request.Early, request.Mask,
                             request.Limit);
    } else {
      rc = zslGetTrcOffArgs(argc, argv, &request);
      if (rc == 0) rc = zslSwOffTrcCtl(request.HaveName ? request.Directory : nullptr, request.Early, request.All);
    }
  }
  if (rc != 0) (void)oooDisplayMessage(rc, xcsInserts());
  // Invalid arguments therefore show the message of the code first and the usage second.
  if (rc == lrcE_CSPRC_INVALID_ARGUMENTS) (void)oooDisplayMessage(usage, xcsInserts());
  if (started) (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  uint32_t status = rc;
  // The mapping changes status in place and is skipped for 0, so success leaves as 0.
  if (status != 0) zutMapRCTo8bit(&status);
  return static_cast<int>(status & 0xFFu);
}
