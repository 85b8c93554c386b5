/*
 * What the media-image commands (rcdkjimg, rcrkjobj) share: the object type
 * words of -t, the command line, the walk over the objects a generic name
 * matches, and the rules by which each object's result counts towards the
 * run's. Single-threaded, as the commands are.
 */
#ifndef MEDIA_COMMANDS_H
#define MEDIA_COMMANDS_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "command_connection.h"
#include "command_messages.h"
#include "ffst.h"
#include "object_names.h"
#include "stanza_files.h"

namespace zsl {

enum MediaCommand { kRecordImage, kRecreateObject };

inline constexpr uint32_t kCatalogueType = 32, kQMgrObjectType = 4, kSyncFileType = 512, kAllTypes = 0;
inline constexpr const char *kChannelPads = "%CHLBATCH.*";

struct MediaType {
  const char *word;
  uint32_t type;
  bool record, recreate;
};
inline constexpr MediaType kMediaTypes[] = {
    {"all", kAllTypes, true, true},   {"*", kAllTypes, true, true},         {"q", 1, true, true},
    {"queue", 1, true, true},         {"ql", 0x10001, true, true},          {"qlocal", 0x10001, true, true},
    {"qa", 0x40001, true, true},      {"qalias", 0x40001, true, true},      {"qr", 0x20001, true, true},
    {"qremote", 0x20001, true, true}, {"qm", 0x80001, true, true},          {"qmodel", 0x80001, true, true},
    {"process", 2, true, true},       {"prcs", 2, true, true},              {"namelist", 1024, true, true},
    {"nl", 1024, true, true},         {"qmgr", kQMgrObjectType, true, false}, {"catalogue", kCatalogueType, true, false},
    {"catalog", kCatalogueType, true, false}, {"ctlg", kCatalogueType, true, false},
    {"syncfile", kSyncFileType, true, true},
};

// The kinds an "all" run takes, in order.
inline std::vector<uint32_t> all_kinds(MediaCommand command) {
  if (command == kRecordImage) return {kCatalogueType, kQMgrObjectType, 2, kSyncFileType, 1, 1024};
  return {2, kSyncFileType, 1, 1024};
}

struct MediaArgs {
  bool Quiet = false;
  const char *QMgrName = nullptr;
  const char *NameTyped = nullptr;
  char Name[kObjectNameLength];
  bool Generic = false;
  const MediaType *Type = nullptr;
  // A fault of the command line, shown once -z is known: the message and its two text inserts.
  ReturnCode Fault = 0;
  const char *FaultWord = nullptr;
};

inline ReturnCode line_fault(MediaArgs *a, ReturnCode message, const char *word) {
  if (a->Fault == 0) {
    a->Fault = message;
    a->FaultWord = word;
  }
  return lrcE_CSPRC_INVALID_ARGUMENTS;
}

// The name operand into a->Name: 0, or the fault. Catalogue and qmgr take the queue manager's name later.
inline ReturnCode take_name(const char *name, MediaArgs *a) {
  std::memset(a->Name, ' ', sizeof a->Name);
  if (std::strlen(name) > kObjectNameLength) return line_fault(a, lrcE_CSPRC_BAD_ARGUMENT, name);
  std::memcpy(a->Name, name, std::strlen(name));
  int32_t star = -1;
  if (zutCheckValidName(a->Name, 0, 1, &star) != 0) return line_fault(a, lrcE_CSPRC_BAD_ARGUMENT, name);
  a->NameTyped = name;
  a->Generic = star >= 0;
  return 0;
}

/*
 * The command line: [-m qmgr] [-z] -t type [name]. 0, 0x2080080a for a -m
 * name longer than 48, or 0x20007024 with a->Fault the message to show.
 * The scan goes on past a fault, so that a -z after it is still seen.
 */
inline ReturnCode media_args(int argc, char *const argv[], MediaCommand command, MediaArgs *a) {
  ReturnCode rc = 0;
  const char *typeWord = nullptr;
  xugoptind = 1;
  for (int before = 1, c; (c = xugGetOpt(argc, argv, "m:t:z")) != -1; before = xugoptind) {
    switch (c) {
      case 'm':
        if (std::strlen(xugoptarg) > zutQM_NAME_LENGTH && rc == 0) rc = lrcE_Q_MGR_NAME_ERROR;
        a->QMgrName = xugoptarg;
        break;
      case 't':
        typeWord = xugoptarg;
        break;
      case 'z':
        a->Quiet = true;
        break;
      default:
        if (rc == 0) rc = line_fault(a, lrcE_CSPRC_BAD_ARGUMENT, argv[before < argc ? before : argc - 1]);
        break;
    }
  }
  if (rc != 0) return rc;
  if (typeWord == nullptr) return line_fault(a, vrcE_WRONG_NUM_ARGS, nullptr);
  for (const MediaType &t : kMediaTypes)
    if (std::strcmp(t.word, typeWord) == 0 && (command == kRecordImage ? t.record : t.recreate)) a->Type = &t;
  if (a->Type == nullptr) return line_fault(a, lrcE_CSPRC_BAD_ARGUMENT, "t");
  int next = xugoptind;
  const uint32_t type = a->Type->type;
  if (type == kSyncFileType || type == kCatalogueType || type == kQMgrObjectType) {
    // These name themselves: an operand is passed over.
    if (next < argc) ++next;
    std::memset(a->Name, ' ', sizeof a->Name);
    if (type == kSyncFileType) {
      std::memcpy(a->Name, kChannelPads, std::strlen(kChannelPads));
      a->NameTyped = kChannelPads;
      a->Generic = true;
    }
  } else {
    if (next >= argc) return line_fault(a, lrcE_CSPRC_OBJECT_NAME_MISSING, nullptr);
    if ((rc = take_name(argv[next++], a)) != 0) return rc;
  }
  if (next < argc) return line_fault(a, vrcE_WRONG_NUM_ARGS, nullptr);
  return 0;
}

// The connect's refusals as these commands give them: 2063 is a refused authority too.
inline ReturnCode media_connect(const char *qmName, Connection *c) {
  ReturnCode rc = connect(qmName, nullptr, c);
  if (c->CompCode == KJCC_FAILED && c->Reason == KJRC_SECURITY_ERROR) rc = 0x208007f3;
  else if (rc == lpiRC_CSPRC_UNEXPECTED_ERROR)
    rc = lrcE_UNEXPECTED_ERROR;
  return rc;
}

// How one object's result counts: *done, *remembered (the first of the codes that count as done but tell of
// a fault); true when the run goes on. Not found is passed over.
inline bool count_result(MediaCommand command, ReturnCode rc, bool *done, ReturnCode *remembered) {
  const bool faultDone = command == kRecordImage
                             ? rc == lrcE_OBJECT_DAMAGED || rc == lrcE_S_TEMPORARY_OBJECT
                             : rc == lrcE_S_IMAGE_NOT_AVAILABLE || rc == lrcE_OBJECT_IN_USE ||
                                   rc == lrcE_S_TEMPORARY_OBJECT;
  if (faultDone && *remembered == 0) *remembered = rc;
  if (rc == 0 || faultDone || (command == kRecreateObject && rc == lrcW_S_NEVER_BEEN_BETTER)) {
    *done = true;
    return true;
  }
  return rc == lrcE_UNKNOWN_OBJECT_NAME;
}

// The codes of the reasons both commands' object calls share; 0 for a reason that is the command's own.
inline ReturnCode object_call_failure(int32_t reason) {
  switch (reason) {
    case KJRC_UNKNOWN_OBJECT_NAME: return lrcE_UNKNOWN_OBJECT_NAME;
    case KJRC_CONNECTION_BROKEN: return lrcE_Q_MGR_NOT_AVAILABLE;
    case KJRC_NOT_AUTHORIZED:
    case KJRC_SECURITY_ERROR: return lrcE_USER_NOT_AUTHORISED;
    case KJRC_STORAGE_NOT_AVAILABLE: return lrcE_STORAGE_NOT_AVAILABLE;
    case lpiRC_MEDIA_REC_DISALLOWED: return lrcE_S_MEDIA_REC_DISALLOWED;
    case lpiRC_TEMPORARY_OBJECT: return lrcE_S_TEMPORARY_OBJECT;
    default: return 0;
  }
}

// An object message for the selector unless quiet: 0, or 0x20800893 when it cannot be shown.
inline ReturnCode object_message(ReturnCode code, const ObjectSelector &s, bool quiet) {
  if (quiet) return 0;
  return oooDisplayObjMessage(code, &s) != 0 ? static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR) : 0u;
}

using SingleObject = ReturnCode (*)(KJHCONN hconn, ObjectSelector *s, bool quiet);

/*
 * Every object of the type that the generic name matches, each through one: 0
 * when any was done (or the first fault remembered), 0x20800825 when none
 * was, or the code that ended the walk. The names listed go to *names when
 * given, whatever became of each.
 */
inline ReturnCode generic_objects(KJHCONN hconn, MediaCommand command, const char name[kObjectNameLength],
                                  uint32_t type, bool quiet, SingleObject one, std::vector<ObjectName> *names) {
  std::vector<ObjectName> found;
  ListStage stage = kListDefine;
  const int32_t reason = list_object_names(hconn, "AKJOORO0", static_cast<int32_t>(type), name, &found, &stage);
  switch (reason) {
    case 0:
      break;
    case KJRC_CONNECTION_BROKEN:
      return lrcE_Q_MGR_NOT_AVAILABLE;
    case KJRC_NOT_AUTHORIZED:
    case KJRC_SECURITY_ERROR:
      if (stage == kListDefine) return lrcE_USER_NOT_AUTHORISED;
      return lrcE_UNEXPECTED_ERROR;
    case KJRC_STORAGE_NOT_AVAILABLE:
      return lrcE_STORAGE_NOT_AVAILABLE;
    default:
      return lrcE_UNEXPECTED_ERROR;
  }
  if (names != nullptr) *names = found;
  if (found.empty()) return lrcE_UNKNOWN_OBJECT_NAME;
  bool done = false;
  ReturnCode remembered = 0;
  for (const ObjectName &n : found) {
    ObjectSelector s = selector_of(type, n.data());
    const ReturnCode rc = one(hconn, &s, quiet);
    if (!count_result(command, rc, &done, &remembered)) return rc;
  }
  return !done ? static_cast<ReturnCode>(lrcE_UNKNOWN_OBJECT_NAME) : remembered;
}


/*
 * The syncfile kind of rcrkjobj: its own step over the pads the name
 * matches. Shows what it has to show itself (unless quiet) and says so in
 * *shown; the code counts as any object's.
 */
using SyncFileStep = ReturnCode (*)(KJHCONN hconn, SubpoolHandle subpool, const char name[kObjectNameLength],
                                    const char qmName[kObjectNameLength], bool quiet, bool *shown);

struct MediaCommandLine {
  MediaCommand Command;
  SingleObject One;
  SyncFileStep SyncFile;  // null: the syncfile kind is an object type like any other
  ReturnCode Usage;
};

// The run over the kinds of the selection, connected: the result and, in *remembered, the fault to exit with.
inline ReturnCode media_kinds(KJHCONN hconn, SubpoolHandle subpool, const MediaArgs &a, const MediaCommandLine &m,
                              const char qmGiven[kObjectNameLength], ReturnCode *remembered, bool *shown) {
  const std::vector<uint32_t> kinds = a.Type->type == kAllTypes ? all_kinds(m.Command) : std::vector<uint32_t>{a.Type->type};
  char qm[kObjectNameLength];
  std::memcpy(qm, qmGiven, sizeof qm);
  bool qmKnown = a.QMgrName != nullptr;
  bool done = false;
  ReturnCode rc = 0;
  for (uint32_t kind : kinds) {
    *shown = false;
    const bool self = kind == kCatalogueType || kind == kQMgrObjectType;
    if ((self || (kind == kSyncFileType && m.SyncFile != nullptr)) && !qmKnown) {
      if ((rc = oooInquireQMName(hconn, qm)) != 0) return rc;
      qmKnown = true;
    }
    ObjectSelector s = selector_of(kind, self ? qm : a.Name);
    const bool generic = !self && (a.Generic || kind == kSyncFileType);
    if (kind == kSyncFileType && m.SyncFile != nullptr) {
      rc = m.SyncFile(hconn, subpool, s.ObjectName, qm, a.Quiet, shown);
    } else if (generic) {
      // The channel pads are summed up afterwards, not one by one.
      rc = generic_objects(hconn, m.Command, s.ObjectName, kind, a.Quiet || kind == kSyncFileType, m.One, nullptr);
      if (kind == kSyncFileType && a.Type->type == kSyncFileType && rc == 0) {
        char word[kObjectNameLength];
        zutCvtKJNameFromStr("syncfile", word, sizeof word);
        if ((rc = object_message(lrcI_CSPRC_IMAGE_RECORDED, selector_of(kSyncFileType, word), a.Quiet)) != 0) return rc;
      }
    } else {
      rc = m.One(hconn, &s, a.Quiet);
      // A single object named and not there is the run's result.
      if (rc == lrcE_UNKNOWN_OBJECT_NAME && kinds.size() == 1) return rc;
    }
    if (!count_result(m.Command, rc, &done, remembered)) return rc;
    rc = 0;
  }
  return done ? 0u : static_cast<ReturnCode>(lrcW_CSPRC_NO_OBJECTS_PROCESSED);
}

inline int media_main(int argc, char **argv, const MediaCommandLine &m) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool started = false;
  ReturnCode rc = start_services(&started);
  if (rc == 0 && argc == 2 && std::strcmp(argv[1], "?") == 0) {
    (void)oooDisplayMessage(m.Usage, xcsInserts());
    return end_services(started, 0);
  }
  const char *program = argc > 0 ? argv[0] : "";
  MediaArgs a;
  if (rc == 0) rc = media_args(argc, argv, m.Command, &a);
  Connection c;
  bool connected = false, joined = false, attached = false, shown = false;
  SubpoolHandle pool = xcsIC_NULL_SUBPOOL;
  ReturnCode remembered = 0;
  if (rc == 0) {
    rc = media_connect(a.QMgrName, &c);
    connected = rc == 0;
  }
  if (connected && m.Command == kRecreateObject) {
    // The queue manager's error log is written through its subpool.
    int32_t compCode = 0, reason = 0;
    lpiQueryHpool(c.Hconn, &pool, &compCode, &reason);
    SubpoolHandle join = pool;
    const ReturnCode got = compCode == KJCC_OK ? xcsInitialize(xcsINIT_JOIN, 0, nullptr, nullptr, &join) : reason;
    joined = got == 0;
    // Joined already (the connect did) is as good; only a join of our own is ended again.
    attached = joined || got == xecI_I_ALREADY_INIT;
  }
  if (connected && m.Command == kRecreateObject && !attached) rc = lrcE_UNEXPECTED_ERROR;
  if (connected && rc == 0) rc = media_kinds(c.Hconn, pool, a, m, c.QMgr, &remembered, &shown);
  if (connected) disconnect(&c, rc);
  if (!a.Quiet) {
    if (a.Fault != 0) (void)oooDisplayMessage(a.Fault, xcsInserts(0, 0, a.FaultWord, program));
    const bool single = a.Type != nullptr && a.Type->type != kAllTypes && !a.Generic;
    if (rc == lrcE_UNKNOWN_OBJECT_NAME && single) {
      ObjectSelector s = selector_of(a.Type->type, a.Name);
      (void)oooDisplayObjMessage(rc, &s);
    } else if (rc != 0 && !shown) {
      (void)oooDisplayMessage(rc, xcsInserts(rc));
    }
    if (rc != 0 && !shown && rc != lrcE_CSPRC_INVALID_ARGUMENTS && rc != lrcE_Q_MGR_NAME_ERROR &&
        m.Command == kRecreateObject && attached)
      (void)oooStoreMsgInErrLog(pool, rc, xcsInserts(rc));
    if (rc == lrcE_CSPRC_INVALID_ARGUMENTS) (void)oooDisplayMessage(m.Usage, xcsInserts());
  }
  if (joined) (void)xcsTerminate(pool, xcsTERM_DISCONNECT);
  if (rc == 0) rc = remembered;
  return end_services(started, rc);
}

}  // namespace zsl

#endif
