/*
 * dspkjfls: shows the file that holds each object a name matches, for an
 * administrator who must find it for a backup or a repair: the object's
 * kind and name, then the full path of its file.
 *
 *   dspkjfls [-m QueueManagerName] [-t ObjectType] ObjectName
 *   dspkjfls ?                                 the usage alone
 *
 * ObjectName may be generic (a trailing "*"). The kinds of "all", the
 * default, are listed in the order catalogue, qmgr, process, qalias,
 * qlocal, qmodel, qremote, namelist. The queue manager and the catalogue are
 * shown under their title text: with -t qmgr or -t catalogue whatever name
 * was given, in an "all" run only for the name "*". Reads only.
 *
 * The exit status is 0 in every case: the messages on standard error tell
 * the result. The listing is on standard output. Single-threaded.
 */
#include <cstdio>
#include <cstring>
#include <vector>

#include "command_connection.h"
#include "command_messages.h"
#include "exit_codes.h"
#include "ffst.h"
#include "messages.h"
#include "object_names.h"
#include "stanza_files.h"

namespace {

constexpr const char *kLetters = "m:t:";
constexpr ReturnCode kArgumentCount = 0x20007965;
constexpr ReturnCode kTitle = 0x8500;
constexpr size_t kDisplayName = 125;
constexpr size_t kPath = 1024;
constexpr size_t kKindWord = 10;

enum Kind { kCatalogue, kQMgr, kProcess, kAlias, kLocal, kModel, kRemote, kNamelist, kKinds };

struct KindRow {
  uint32_t type;
  const char *word;  // 10 characters
};
constexpr KindRow kKindRows[kKinds] = {
    {0x20, "CATALOGUE "}, {4, "QMGR      "},       {2, "PROCESS   "},       {0x40001, "QALIAS    "},
    {0x10001, "QLOCAL    "}, {0x80001, "QMODEL    "}, {0x20001, "QREMOTE   "}, {0x400, "NAMELIST  "},
};

struct TypeKeyword {
  const char *word;
  std::vector<Kind> kinds;
};
const TypeKeyword kTypeKeywords[] = {
    {"all", {kCatalogue, kQMgr, kProcess, kAlias, kLocal, kModel, kRemote, kNamelist}},
    {"*", {kCatalogue, kQMgr, kProcess, kAlias, kLocal, kModel, kRemote, kNamelist}},
    {"q", {kAlias, kLocal, kModel, kRemote}},
    {"queue", {kAlias, kLocal, kModel, kRemote}},
    {"ql", {kLocal}},
    {"qlocal", {kLocal}},
    {"qa", {kAlias}},
    {"qalias", {kAlias}},
    {"qr", {kRemote}},
    {"qremote", {kRemote}},
    {"qm", {kModel}},
    {"qmodel", {kModel}},
    {"process", {kProcess}},
    {"prcs", {kProcess}},
    {"namelist", {kNamelist}},
    {"nl", {kNamelist}},
    {"qmgr", {kQMgr}},
    {"catalogue", {kCatalogue}},
    {"catalog", {kCatalogue}},
    {"ctlg", {kCatalogue}},
};

struct FlsArgs {
  const char *QMgrName = nullptr;
  const char *Name = nullptr;
  const TypeKeyword *Type = &kTypeKeywords[0];
};

// A catalogue text without inserts, on standard output (destination 0) or standard error.
void oodDisplayMsg(ReturnCode message, int destination) {
  char text[kDisplayName + 1] = {};
  const ReturnCode got = xcsGetMessage(message, xcsMSG_NO_PREFIX, xcsInserts(), text, sizeof text, nullptr, nullptr);
  if (xecRC_CLASS(got) != xecCLASS_INFO && xecRC_CLASS(got) != xecCLASS_WARNING) {
    std::fprintf(stderr, " ... unknown message\n");
    return;
  }
  std::fprintf(destination == 0 ? stdout : stderr, "%s", text);
}

ReturnCode bad_argument(const char *word, const char *program) {
  (void)oooDisplayMessage(lrcE_CSPRC_BAD_ARGUMENT, xcsInserts(0, 0, word, program));
  return lrcE_CSPRC_INVALID_ARGUMENTS;
}

ReturnCode get_args(int argc, char *const argv[], FlsArgs *a, const char *program) {
  xugoptind = 1;
  const char *typeWord = nullptr;
  for (int before = 1, c; (c = xugGetOpt(argc, argv, kLetters)) != -1; before = xugoptind) {
    switch (c) {
      case 'm':
        // Cut to 48 it would be another queue manager's name.
        if (std::strlen(xugoptarg) > zutQM_NAME_LENGTH) return zrc_CSPRC_Q_MGR_NAME_ERROR;
        a->QMgrName = xugoptarg;
        break;
      case 't':
        typeWord = xugoptarg;
        break;
      default:
        return bad_argument(argv[before < argc ? before : argc - 1], program);
    }
  }
  if (argc - xugoptind != 1) {
    (void)oooDisplayMessage(kArgumentCount, xcsInserts());
    return lrcE_CSPRC_INVALID_ARGUMENTS;
  }
  a->Name = argv[xugoptind];
  if (typeWord != nullptr) {
    a->Type = nullptr;
    for (const TypeKeyword &t : kTypeKeywords)
      if (std::strcmp(t.word, typeWord) == 0) a->Type = &t;
    if (a->Type == nullptr) return bad_argument("t", program);
  }
  return 0;
}

// The command's code for the reason of a failed call: 2009 and 2071 have their own, others are unexpected.
ReturnCode call_failure(int32_t reason) {
  if (reason == KJRC_CONNECTION_BROKEN) return lrcE_Q_MGR_NOT_AVAILABLE;
  if (reason == KJRC_STORAGE_NOT_AVAILABLE) return lrcE_STORAGE_NOT_AVAILABLE;
  return lrcE_UNEXPECTED_ERROR;
}

void oodDisplayRealName(const KindRow &kind, const char *display, const char *directory, int32_t directoryLength,
                        const char *file, int32_t fileLength) {
  std::printf("%s%.*s\n", kind.word, static_cast<int>(kDisplayName), display);
  std::printf("%.*s/%.*s\n", static_cast<int>(directoryLength), directory, static_cast<int>(fileLength), file);
  std::printf("\n");
}

// One object's file: *shown when it was printed. 0, or the code that ends the run.
ReturnCode show_object(KJHCONN hconn, const KindRow &kind, const char name[zsl::kObjectNameLength],
                       const char *display, bool *shown) {
  ObjectSelector s = zsl::selector_of(kind.type, name);
  std::vector<char> directory(kPath, ' '), file(kPath, ' ');
  std::memset(file.data(), ' ', zsl::kObjectNameLength);
  int32_t directoryLength = static_cast<int32_t>(kPath), fileLength = static_cast<int32_t>(kPath);
  char kindText[8] = {};
  int32_t kindLength = 7, compCode = 0, reason = 0;
  lpiSPIInqRealName(hconn, &s, directory.data(), &directoryLength, file.data(), &fileLength, kindText, &kindLength,
                    &compCode, &reason);
  *shown = false;
  if (compCode == KJCC_FAILED && reason == KJRC_NOT_AUTHORIZED) return 0;
  if (compCode == KJCC_FAILED && reason != KJRC_OBJECT_DAMAGED) return call_failure(reason);
  oodDisplayRealName(kind, display, directory.data(), directoryLength, file.data(), fileLength);
  *shown = true;
  return 0;
}

ReturnCode show_kind(KJHCONN hconn, const KindRow &kind, const char name[zsl::kObjectNameLength],
                     const FlsArgs &a, const char *program, int *shown) {
  if (kind.type == 4 || kind.type == 0x20) {
    char display[kDisplayName + 1] = {};
    const ReturnCode title = kind.type == 4 ? zrc_CSPRC_QMGR_TITLE : zrc_CSPRC_OBJECT_CATLG_TITLE;
    (void)xcsGetMessage(title, xcsMSG_NO_PREFIX | xcsMSG_NO_NEWLINE, xcsInserts(), display, sizeof display, nullptr,
                        nullptr);
    char dummy[zsl::kObjectNameLength];
    zutCvtKJNameFromStr("DUMMY", dummy, sizeof dummy);
    bool one = false;
    const ReturnCode rc = show_object(hconn, kind, dummy, display, &one);
    *shown += one ? 1 : 0;
    return rc;
  }
  std::vector<zsl::ObjectName> names;
  zsl::ListStage stage = zsl::kListDefine;
  const int32_t reason =
      zsl::list_object_names(hconn, "DSPKJFLS", static_cast<int32_t>(kind.type), name, &names, &stage);
  if (reason == 4008 && stage == zsl::kListDefine) return bad_argument(a.Name, program);
  if (reason != 0) return call_failure(reason);
  for (const zsl::ObjectName &n : names) {
    char display[zsl::kObjectNameLength + 1] = {};
    std::memcpy(display, n.data(), n.size());
    for (size_t end = n.size(); end > 0 && display[end - 1] == ' ';) display[--end] = '\0';
    bool one = false;
    if (const ReturnCode rc = show_object(hconn, kind, n.data(), display, &one)) return rc;
    *shown += one ? 1 : 0;
  }
  return 0;
}

ReturnCode display_files(const FlsArgs &a, const char *program) {
  zsl::Connection c;
  ReturnCode rc = zsl::connect(a.QMgrName, a.Name, &c);
  if (c.CompCode == KJCC_FAILED) {
    switch (c.Reason) {
      case KJRC_Q_MGR_NAME_ERROR:
      case KJRC_CONNECTION_BROKEN:
      case KJRC_Q_MGR_NOT_AVAILABLE:
        rc = lrcE_Q_MGR_NOT_AVAILABLE;
        break;
      case KJRC_NOT_AUTHORIZED:
      case 2161:
      case 2162:
        break;
      default:
        rc = lrcE_UNEXPECTED_ERROR;
        break;
    }
  }
  if (rc != 0) return rc;
  int shown = 0;
  // The queue manager and the catalogue have no name an operand could match: asked for by their type
  // they are shown whatever the name, in a run over every type only for the name that matches all.
  const bool everything = std::strcmp(a.Name, "*") == 0;
  for (Kind k : a.Type->kinds) {
    if ((k == kQMgr || k == kCatalogue) && a.Type->kinds.size() > 1 && !everything) continue;
    if ((rc = show_kind(c.Hconn, kKindRows[k], c.Object, a, program, &shown)) != 0) break;
  }
  std::fflush(stdout);
  if (rc == 0 && shown == 0) rc = lrcW_CSPRC_NO_OBJECTS_PROCESSED;
  zsl::disconnect(&c, rc);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool started = false;
  ReturnCode rc = zsl::start_services(&started);
  const char *program = argc > 0 ? argv[0] : "dspkjfls";
  if (rc == 0) {
    oodDisplayMsg(kTitle, 0);
    std::printf("\n");
    std::fflush(stdout);
  }
  if (rc == 0 && argc == 2 && std::strcmp(argv[1], "?") == 0) {
    (void)oooDisplayMessage(oooMSG_DSPKJFLS_USAGE, xcsInserts());
  } else {
    FlsArgs args;
    if (rc == 0) rc = get_args(argc, argv, &args, program);
    if (rc == 0) rc = display_files(args, program);
    if (rc != 0) (void)oooDisplayMessage(rc, xcsInserts(rc));
    if (rc == lrcE_CSPRC_INVALID_ARGUMENTS) (void)oooDisplayMessage(oooMSG_DSPKJFLS_USAGE, xcsInserts());
  }
  if (started) (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  return 0;
}
