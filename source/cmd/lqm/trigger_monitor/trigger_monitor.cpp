/*
 * The trigger monitor's modules: the program's options and display name, the
 * loop over the initiation queue, the start of an application through the
 * shell and the dead-letter put of a trigger message it cannot act on.
 *
 * The monitor keeps no shared state and takes no lock. Each trigger message
 * is a unit of work: get under syncpoint, start or dead-letter, commit. A
 * crash before the commit backs the get out, and the next run gets the
 * message again (its application may then run twice; a trigger is a
 * request to run, not a count of runs).
 */
#include "trigger_monitor.h"

#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dates.h"
#include "ffst.h"
#include "lqm/kernel/report_messages.h"
#include "lqm/kernel/triggers.h"
#include "messages.h"
#include "stanza_files.h"

extern "C" void zrtKJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept;

namespace {

constexpr const char *kDefaultInitQ = "SYSTEM.DEFAULT.INITIATION.QUEUE";
constexpr int32_t kInitQOptions = KJOO_INPUT_AS_Q_DEF | KJOO_SAVE_ALL_CONTEXT | KJOO_FAIL_IF_QUIESCING;
constexpr int32_t kDeadQOptions = KJOO_OUTPUT | KJOO_INQUIRE | KJOO_PASS_ALL_CONTEXT;
constexpr int32_t kGetOptions =
    KJGMO_WAIT | KJGMO_SYNCPOINT | KJGMO_ACCEPT_TRUNCATED_MSG | KJGMO_FAIL_IF_QUIESCING | KJGMO_CONVERT;
constexpr int32_t kWaitMillis = 30000;

// Blank-padded copy of at most 48 characters of a name.
void pad48(char out[48], const char *name) {
  std::memset(out, ' ', 48);
  std::memcpy(out, name, strnlen(name, 48));
}

// The length of a field without its trailing blanks (and anything after a NUL).
size_t trimmed(const char *field, size_t size) {
  size_t n = strnlen(field, size);
  while (n > 0 && field[n - 1] == ' ') --n;
  return n;
}

struct Monitor {
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  KJHOBJ initQ = KJHO_UNUSABLE_HOBJ;
  KJHOBJ deadQ = KJHO_UNUSABLE_HOBJ;
  bool initQOpen = false;
  bool deadQOpen = false;
  int32_t deadQMaxLength = 0;
  char qmName[48];
  char initQName[48];
  char deadQName[48];
};

// Steps 2 and 3 of the run: the connection and the initiation queue; the exit code.
int connect_and_open(Monitor &m, int32_t *connectReason) {
  int32_t compCode = 0, reason = 0;
  zrtKJCONN(m.qmName, &m.hconn, &compCode, &reason);
  *connectReason = reason;
  if (compCode == KJCC_FAILED) {
    switch (reason) {
      case KJRC_NOT_AUTHORIZED:
      case KJRC_SECURITY_ERROR: ltmReport(ltmMSG_NOT_AUTHORIZED); break;
      case KJRC_Q_MGR_NAME_ERROR:
      case KJRC_Q_MGR_NOT_AVAILABLE:
      case KJRC_Q_MGR_QUIESCING:
      case KJRC_Q_MGR_STOPPING: ltmReport(ltmMSG_QM_NOT_AVAILABLE); break;
      case KJRC_STORAGE_NOT_AVAILABLE: ltmReport(ltmMSG_NO_STORAGE); break;
      default: ltmReport(ltmMSG_CONNECT_FAILED, static_cast<uint32_t>(reason)); break;
    }
    m.hconn = KJHC_UNUSABLE_HCONN;
    return ltmRC_CONNECT_OR_OPEN;
  }
  KJOD od = KJOD_DEFAULT;
  od.Version = KJOD_VERSION_1;
  std::memcpy(od.ObjectName, m.initQName, 48);
  KJOPEN(m.hconn, &od, kInitQOptions, &m.initQ, &compCode, &reason);
  if (reason == KJRC_NONE) {
    m.initQOpen = true;
    return ltmRC_OK;
  }
  // A warning still opened the queue; it is closed on the way out.
  m.initQOpen = compCode != KJCC_FAILED;
  switch (reason) {
    case KJRC_CONNECTION_BROKEN:
    case KJRC_Q_MGR_NOT_AVAILABLE:
    case KJRC_Q_MGR_QUIESCING:
    case KJRC_Q_MGR_STOPPING: ltmReport(ltmMSG_BROKEN); break;
    case KJRC_ALIAS_BASE_Q_TYPE_ERROR:
    case KJRC_DYNAMIC_Q_NAME_ERROR:
    case KJRC_OBJECT_TYPE_ERROR:
    case KJRC_OPTION_NOT_VALID_FOR_TYPE:
    case KJRC_UNKNOWN_ALIAS_BASE_Q:
    case KJRC_UNKNOWN_OBJECT_NAME:
    case KJRC_NAME_NOT_VALID_FOR_TYPE: ltmReport(ltmMSG_QUEUE_NOT_USABLE); break;
    case KJRC_NOT_AUTHORIZED:
    case KJRC_SECURITY_ERROR: ltmReport(ltmMSG_NOT_AUTHORIZED); break;
    case KJRC_OBJECT_IN_USE: ltmReport(ltmMSG_QUEUE_IN_USE); break;
    case KJRC_STORAGE_NOT_AVAILABLE: ltmReport(ltmMSG_NO_STORAGE); break;
    default: ltmReport(ltmMSG_OPEN_FAILED, static_cast<uint32_t>(reason)); break;
  }
  return ltmRC_CONNECT_OR_OPEN;
}

// Steps 4 and 5: the queue manager's own name and its dead-letter queue with the queue's
// maximum message length; without one the length stays 0 and nothing is dead-lettered.
void open_dead_letter_queue(Monitor &m) {
  std::memset(m.deadQName, ' ', 48);
  KJOD od = KJOD_DEFAULT;
  od.Version = KJOD_VERSION_1;
  od.ObjectType = KJOT_Q_MGR;
  KJHOBJ qmgr = KJHO_UNUSABLE_HOBJ;
  int32_t compCode = 0, reason = 0;
  KJOPEN(m.hconn, &od, KJOO_INQUIRE, &qmgr, &compCode, &reason);
  if (compCode == KJCC_FAILED) return;
  int32_t selectors[2] = {KJCA_Q_MGR_NAME, KJCA_DEAD_LETTER_Q_NAME};
  char names[96];
  KJINQ(m.hconn, qmgr, 2, selectors, 0, nullptr, 96, names, &compCode, &reason);
  if (compCode != KJCC_FAILED) {
    std::memcpy(m.qmName, names, 48);
    std::memcpy(m.deadQName, names + 48, 48);
  }
  KJCLOSE(m.hconn, &qmgr, KJCO_NONE, &compCode, &reason);
  if (trimmed(m.deadQName, 48) == 0) return;
  od = KJOD_DEFAULT;
  od.Version = KJOD_VERSION_1;
  std::memcpy(od.ObjectName, m.deadQName, 48);
  KJOPEN(m.hconn, &od, kDeadQOptions, &m.deadQ, &compCode, &reason);
  if (compCode == KJCC_FAILED) return;
  m.deadQOpen = true;
  int32_t selector = KJIA_MAX_MSG_LENGTH, length = 0;
  KJINQ(m.hconn, m.deadQ, 1, &selector, 1, &length, 0, nullptr, &compCode, &reason);
  if (compCode != KJCC_FAILED) m.deadQMaxLength = length;
}

// The trigger message behind its dead-letter header, cut to what the dead-letter queue takes.
void dead_letter(Monitor &m, KJDLH *header, KJMD *md, const char *data, int32_t dataLength) {
  if (!m.deadQOpen || m.deadQMaxLength < kqiDLH_LENGTH) return;
  char message[kqiDLH_LENGTH + ltmTM_LENGTH];
  std::memcpy(message, header, kqiDLH_LENGTH);
  const int32_t kept = dataLength < 0 ? 0 : dataLength > ltmTM_LENGTH ? ltmTM_LENGTH : dataLength;
  std::memcpy(message + kqiDLH_LENGTH, data, static_cast<size_t>(kept));
  int32_t length = kqiDLH_LENGTH + kept;
  if (length > m.deadQMaxLength) length = m.deadQMaxLength;
  std::memcpy(md->Format, KJFMT_DEAD_LETTER_HEADER, 8);
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Version = KJPMO_VERSION_1;
  pmo.Options = KJPMO_PASS_ALL_CONTEXT;
  pmo.Context = m.initQ;
  int32_t compCode = 0, reason = 0;
  // A put that fails loses the message with the commit: there is nowhere else to keep it.
  KJPUT(m.hconn, m.deadQ, md, &pmo, length, message, &compCode, &reason);
}

// One trigger message: got, started or dead-lettered, committed. The exit code; -1 to go on.
int serve_one(Monitor &m, int32_t putApplType, const char *applName) {
  KJMD md = KJMD_DEFAULT;
  std::memcpy(md.MsgId, KJMI_NONE, sizeof md.MsgId);
  std::memcpy(md.CorrelId, KJCI_NONE, sizeof md.CorrelId);
  md.Encoding = KJENC_NATIVE;
  md.CodedCharSetId = 0;
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Version = KJGMO_VERSION_1;
  gmo.Options = kGetOptions;
  gmo.WaitInterval = kWaitMillis;
  char buffer[ltmTM_LENGTH];
  int32_t dataLength = 0, compCode = 0, reason = 0;
  ltmReport(ltmMSG_WAITING);
  do {
    KJGET(m.hconn, m.initQ, &md, &gmo, ltmTM_LENGTH, buffer, &dataLength, &compCode, &reason);
  } while (compCode == KJCC_FAILED && reason == KJRC_NO_MSG_AVAILABLE);
  if (compCode == KJCC_FAILED) {
    switch (reason) {
      case KJRC_CONNECTION_BROKEN:
      case KJRC_Q_MGR_QUIESCING:
      case KJRC_Q_MGR_STOPPING: ltmReport(ltmMSG_BROKEN); break;
      case KJRC_GET_INHIBITED: ltmReport(ltmMSG_GET_INHIBITED); break;
      case KJRC_OBJECT_CHANGED:
      case KJRC_Q_DELETED: ltmReport(ltmMSG_QUEUE_CHANGED); break;
      case KJRC_STORAGE_NOT_AVAILABLE: ltmReport(ltmMSG_NO_STORAGE); break;
      default: ltmReport(ltmMSG_GET_FAILED, static_cast<uint32_t>(reason)); break;
    }
    return ltmRC_GET_OR_COMMIT;
  }
  KJDLH header;
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.StrucId, "DLH ", 4);
  header.Version = 1;
  header.Reason = reason;
  std::memcpy(header.DestQName, m.initQName, 48);
  std::memcpy(header.DestQMgrName, m.qmName, 48);
  header.Encoding = md.Encoding;
  header.CodedCharSetId = md.CodedCharSetId;
  std::memcpy(header.Format, md.Format, 8);
  header.PutApplType = putApplType;
  std::memset(header.PutApplName, ' ', 28);
  std::memcpy(header.PutApplName, applName, strnlen(applName, 28));
  xcsQueryPutDateTime(header.PutDate, header.PutTime);

  KJTM tm;
  std::memcpy(&tm, buffer, sizeof tm);
  if (header.Reason == KJRC_NONE &&
      (dataLength != ltmTM_LENGTH || std::memcmp(tm.StrucId, kqiTM_STRUC_ID, 4) != 0 || tm.Version != kqiTM_VERSION))
    header.Reason = KJFB_TM_ERROR;
  if (header.Reason == KJRC_NONE) {
    const int32_t applType = tm.ApplType;
    KJTMC2 tmc;
    std::memcpy(&tmc, buffer, ltmTM_LENGTH);
    std::memcpy(tmc.StrucId, "TMC ", 4);
    std::memcpy(tmc.Version, "   2", 4);
    std::memcpy(tmc.ApplType, "    ", 4);
    std::memcpy(tmc.QMgrName, m.qmName, 48);
    char text[ltmTMC2_LENGTH + 1];
    std::memcpy(text, &tmc, ltmTMC2_LENGTH);
    text[ltmTMC2_LENGTH] = '\0';
    char applId[257], envData[129];
    const size_t idLength = trimmed(tm.ApplId, sizeof tm.ApplId);
    std::memcpy(applId, tm.ApplId, idLength);
    applId[idLength] = '\0';
    const size_t envLength = trimmed(tm.EnvData, sizeof tm.EnvData);
    std::memcpy(envData, tm.EnvData, envLength);
    envData[envLength] = '\0';
    header.Reason = ltmStart(applType, applId, text, envData);
    if (header.Reason == KJRC_NONE) ltmReport(ltmMSG_APPL_STARTED);
    if (header.Reason == KJFB_APPL_TYPE_ERROR) ltmReport(ltmMSG_BAD_APPL_TYPE, static_cast<uint32_t>(applType));
  } else if (header.Reason == KJFB_TM_ERROR) {
    ltmReport(ltmMSG_NOT_TRIGGER);
  } else {
    ltmReport(ltmMSG_OTHER_REASON, static_cast<uint32_t>(header.Reason));
  }
  if (header.Reason == KJFB_APPL_CANNOT_BE_STARTED) ltmReport(ltmMSG_NOT_STARTED);
  if (header.Reason != KJRC_NONE) dead_letter(m, &header, &md, buffer, dataLength);
  KJCMIT(m.hconn, &compCode, &reason);
  return compCode == KJCC_FAILED ? ltmRC_GET_OR_COMMIT : -1;
}

int usage(const char *applName) {
  ltmReport(std::strncmp(applName, "RUNKJTMC", 8) == 0 ? ltmMSG_USAGE_TMC : ltmMSG_USAGE_TRM);
  return ltmRC_CONNECT_OR_OPEN;
}

}  // namespace

void ltmFindAppl(const char *argv0, char name[28]) noexcept {
  const char *slash = std::strrchr(argv0, '/');
  // A "/" in the first position alone does not make a path.
  if (slash != nullptr && slash != argv0) {
    const char *part = slash + 1;
    char upper[9] = {};
    for (size_t i = 0; i < 8 && part[i] != '\0'; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[i])));
    if (std::strcmp(upper, "RUNKJTRM") == 0 || std::strcmp(upper, "RUNKJTMC") == 0) {
      std::memcpy(name, upper, 9);
      return;
    }
    std::snprintf(name, 28, "%s", part);
    return;
  }
  size_t i = 0;
  for (; i < 27 && argv0[i] != '\0'; ++i) name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(argv0[i])));
  name[i] = '\0';
}

void ltmReport(int32_t message, uint32_t arith1) noexcept {
  if (message == ltmMSG_WAITING) std::printf("\n%s\n", "__________________________________________________");
  char text[96];
  const ReturnCode rc = xcsGetMessage(static_cast<ReturnCode>(message), xcsMSG_PREFIX, xcsInserts(arith1), text,
                                      sizeof text, nullptr, nullptr);
  if (rc == 0 || rc == 0x10806132 || rc == 0x10806133)
    std::printf("%s", text);
  else
    std::printf(".... AKJ%4.4x  %x\n", static_cast<unsigned>(message) & 0xFFFFu, rc);
}

void ltmBuildCommand(const char *applId, const char *tmc2, const char *envData, char *command) noexcept {
  char *out = command;
  const size_t idLength = strnlen(applId, 256);
  std::memcpy(out, applId, idLength);
  out += idLength;
  *out++ = ' ';
  *out++ = '\'';
  // Inside single quotes the shell takes every character as it is but the quote itself:
  // that one ends the quoting, is given escaped, and the quoting starts again.
  for (size_t i = 0; i < ltmTMC2_LENGTH && tmc2[i] != '\0'; ++i) {
    if (tmc2[i] == '\'') {
      std::memcpy(out, "'\\''", 4);
      out += 4;
    } else {
      *out++ = tmc2[i];
    }
  }
  *out++ = '\'';
  *out++ = ' ';
  const size_t envLength = strnlen(envData, 128);
  std::memcpy(out, envData, envLength);
  out += envLength;
  *out = '\0';
}

int32_t ltmStart(int32_t applType, const char *applId, const char *tmc2, const char *envData) noexcept {
  if (applType != KJAT_UNIX && applType != 9) {
    std::printf("%s\n", applId);
    return KJFB_APPL_TYPE_ERROR;
  }
  static char command[ltmCOMMAND_LENGTH];
  ltmBuildCommand(applId, tmc2, envData, command);
  std::printf("\n%s\n", command);
  std::fflush(stdout);
  const int status = std::system(command);
  if (status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 1)) return KJFB_APPL_CANNOT_BE_STARTED;
  return KJRC_NONE;
}

int ltmTrigger(const char *qmName, const char *initQName, int32_t putApplType, const char *applName) noexcept {
  Monitor m;
  pad48(m.qmName, qmName);
  pad48(m.initQName, initQName);
  std::memset(m.deadQName, ' ', 48);
  ltmReport(ltmMSG_STARTED);
  int32_t connectReason = 0;
  int result = connect_and_open(m, &connectReason);
  if (result == ltmRC_OK) {
    open_dead_letter_queue(m);
    while ((result = serve_one(m, putApplType, applName)) < 0) {
    }
  }
  int32_t compCode = 0, reason = 0;
  if (m.deadQOpen) KJCLOSE(m.hconn, &m.deadQ, KJCO_NONE, &compCode, &reason);
  if (m.initQOpen) KJCLOSE(m.hconn, &m.initQ, KJCO_NONE, &compCode, &reason);
  // A connection this program did not make is not its to end.
  if (m.hconn != KJHC_UNUSABLE_HCONN && connectReason != KJRC_ALREADY_CONNECTED) KJDISC(&m.hconn, &compCode, &reason);
  ltmReport(ltmMSG_ENDED);
  return result;
}

int ltmMain(int argc, char **argv) noexcept {
  setvbuf(stdout, nullptr, _IONBF, 0);
  char applName[28];
  ltmFindAppl(argc > 0 && argv[0] != nullptr ? argv[0] : "runkjtrm", applName);
  if (argc == 2 && std::strcmp(argv[1], "?") == 0) return usage(applName);
  char qmName[49] = "";
  char initQName[49] = "";
  std::snprintf(initQName, sizeof initQName, "%s", kDefaultInitQ);
  for (int c; (c = xugGetOpt(argc, argv, "q:m:")) != -1;) {
    if ((c != 'q' && c != 'm') || xugoptarg == nullptr || xugoptarg[0] == '-') return usage(applName);
    std::snprintf(c == 'm' ? qmName : initQName, 49, "%s", xugoptarg);
  }
  if (xugoptind < argc) return usage(applName);
  return ltmTrigger(qmName, initQName, ltmPUT_APPL_TYPE, applName);
}
