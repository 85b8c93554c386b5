/*
 * The library's queue manager services (queue_manager_services.h): lookup in
 * kjs.ini, the default queue manager's name, the start command, the status
 * of a queue manager, the user check, the internal connect and the internal
 * options of a connection.
 *
 * Records: none of their own. The status inquiry joins the queue manager's
 * IPC subpool for the time of the question only, and always gives back a
 * connection it made. The start command is run from the product's directory
 * of programs with its arguments as a list, never through a shell, so no
 * character of a name can change what runs.
 *
 * No lock of their own (the common services' and the stanza files' only).
 */
#include "queue_manager_services.h"

#include <cstdio>
#include <cstring>

#include "async_process_slots.h"
#include "common_services.h"
#include "configuration_files.h"
#include "empty_entry_points.h"
#include "exit_codes.h"
#include "ffst.h"
#include "messages.h"
#include "paths.h"
#include "platform_wrappers.h"
#include "processes.h"
#include "queue_manager_names.h"
#include "trace.h"
#include "zst_internal.h"

namespace {

constexpr uint16_t kIpcSubpoolAttributes = 0x4108;
constexpr uint32_t kDirectoryLength = zutQM_NAME_LENGTH + 1;
constexpr uint32_t kPrefixLength = zutPREFIX_LENGTH + 1;
constexpr uint32_t kProgramsLength = 1024;
constexpr ReturnCode kUserInitUnexpected = 0x7047;

/*
 * The command that starts a queue manager: its program in the directory of programs, the option before
 * the queue manager's name and one after it. strkjm, once the control commands have it, is
 * {"strkjm", "-z", "", true}: it returns when the queue manager runs, its exit status telling how the start
 * went. Until then it is the controller itself as the README starts it ("akjzxma0 -m <name> -c"), which
 * runs as long as the queue manager does: it is started on its own and not waited for, and it needs the
 * name of the default queue manager spelt out.
 */
struct StartCommand {
  const char *program;
  const char *option;
  const char *last;
  bool waited;
};
constexpr StartCommand kStartCommand{"akjzxma0", "-m", "-c", false};

bool resource_code(ReturnCode rc) {
  return rc == krcE_STORAGE_NOT_AVAILABLE || rc == krcE_RESOURCE_PROBLEM || rc == krcE_UNEXPECTED_ERROR ||
         rc == xecSTOP || rc == xecSTOP_ALL;
}

ReturnCode unexpected(FunctionId fid, uint32_t probe, ReturnCode rc) {
  xcsFFST(zstCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
  return krcE_UNEXPECTED_ERROR;
}

void fail(int32_t *compCode, int32_t *reason, int32_t why) {
  *compCode = KJCC_FAILED;
  *reason = why;
}

// A name field of 48 characters as a string: up to its first blank or NUL.
void name_string(const char *name, char out[kDirectoryLength]) {
  size_t n = 0;
  while (n < zutQM_NAME_LENGTH && name[n] != ' ' && name[n] != '\0') {
    out[n] = name[n];
    ++n;
  }
  out[n] = '\0';
}

}  // namespace

extern "C" ReturnCode lpiObtainQMDetails(const char *name, const char *nameString, char *directory,
                                         char *prefix) noexcept {
  constexpr FunctionId fid = KJFN_lpiObtainQMDetails;
  xtrFNC_ENTRY(fid);
  char own[kDirectoryLength];
  if (name != nullptr && nameString == nullptr) {
    name_string(name, own);
    nameString = own;
  }
  const bool named = nameString != nullptr;
  char foundPrefix[kPrefixLength] = "", foundDirectory[kDirectoryLength] = "", defaultPrefix[kPrefixLength] = "";
  ReturnCode rc = zutPreReadMachineIniFile(2, named ? nameString : nullptr, named ? foundPrefix : nullptr,
                                           foundDirectory, named ? nullptr : defaultPrefix, nullptr);
  // The reader's own verdicts on the stanzas (the 0x7000 numbers) leave the answer to the values found.
  if (rc == KJRC_UNEXPECTED_ERROR) rc = krcE_UNEXPECTED_ERROR;
  else if (rc != 0 && rc != xecE_E_ENV_VAR_NOT_FOUND && !resource_code(rc) && (rc & 0xFFFF0000u) != 0)
    rc = unexpected(fid, 0, rc);
  else if ((rc & 0xFFFF0000u) == 0)
    rc = 0;
  if (rc == 0) {
    if (named) {
      if (directory != nullptr) std::memcpy(directory, foundDirectory, kDirectoryLength);
      if (prefix != nullptr) std::memcpy(prefix, foundPrefix, kPrefixLength);
      if ((prefix != nullptr && prefix[0] == '\0') || (directory != nullptr && directory[0] == '\0'))
        rc = lrcE_Q_MGR_NOT_AVAILABLE;
    } else {
      if (directory != nullptr) directory[0] = '\0';
      if (prefix != nullptr) std::memcpy(prefix, defaultPrefix, kPrefixLength);
      if (prefix != nullptr && prefix[0] == '\0') rc = lrcE_Q_MGR_NOT_AVAILABLE;
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" int32_t lpiFindDefaultName(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) noexcept {
  auto *found = static_cast<char *>(context);
  int32_t result = xcsSTANZA_ABANDON;
  char file[XCS_MAX_PATH] = "";
  for (StanzaLine *l = header->next; l != nullptr && result == xcsSTANZA_ABANDON; l = l->next) {
    if (l->type != xcsLINE_ATTRIBUTE) continue;
    if (xcsCompareKeyStrings(l->key, "Name") == 0 && l->value != nullptr && l->value[0] != '\0') {
      std::memset(found, 0, zutQM_NAME_LENGTH + 1);
      std::memcpy(found, l->value, strnlen(l->value, zutQM_NAME_LENGTH));
      result = xcsSTANZA_KEEP_STOP;
    } else {
      if (file[0] == '\0') xcsGetIniFilename(nullptr, file, sizeof file);
      const bool name = xcsCompareKeyStrings(l->key, "Name") == 0;
      xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, name ? lrcW_INI_INVALID_VALUE : lrcW_INI_UNKNOWN_ATTRIBUTE,
                                  xcsInserts(l->lineNumber, 0, file, name ? "Name" : l->key, ""), xcsDEST_ERRLOG_2);
    }
  }
  return result;
}

extern "C" ReturnCode lpiGetDefaultQmgrName(char name[48]) noexcept {
  constexpr FunctionId fid = KJFN_lpiGetDefaultQmgrName;
  xtrFNC_ENTRY(fid);
  char path[XCS_MAX_PATH] = "";
  char found[zutQM_NAME_LENGTH + 1] = {};
  ReturnCode rc = xcsGetIniFilename(nullptr, path, sizeof path);
  if (rc == 0) rc = xcsBrowseIniCallback(path, xcsINI_READ, found, "DefaultQueueManager", lpiFindDefaultName);
  switch (rc) {
    case xecU_W_COULDNT_LOCK_INI_FILE: rc = lrcW_COULDNT_LOCK_INI_FILE; break;
    case xecU_W_KEY_NOT_FOUND: rc = lrcW_KEY_NOT_FOUND; break;
    case xecU_W_INI_ACCESS_DENIED: rc = lrcW_INI_ACCESS_DENIED; break;
    case xecU_E_INI_FILE_ERROR: rc = lrcE_INI_FILE_ERROR; break;
    case xecU_E_INI_FILE_NOT_FOUND: rc = lrcW_INI_FILE_NOT_FOUND; break;
    default: break;
  }
  if (rc == 0) std::memcpy(name, found, zutQM_NAME_LENGTH);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" void zstExecstrkjm(const char *name, int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_zstExecstrkjm;
  xtrFNC_ENTRY(fid);
  char programs[kProgramsLength + 1] = "";
  uint16_t length = kProgramsLength;
  ReturnCode rc = xcsQueryValueForSubpool(xcsIC_NULL_SUBPOOL, xcsQV_BIN_DIRECTORY, programs, &length);
  if (rc != 0) {
    if (!resource_code(rc)) unexpected(fid, 1, rc);
    fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
  }
  char qmName[kDirectoryLength] = "";
  std::snprintf(qmName, sizeof qmName, "%s", name);
  if (*compCode == 0 && qmName[0] == '\0' && !kStartCommand.waited) {
    char padded[zutQM_NAME_LENGTH];
    if (lpiGetDefaultQmgrName(padded) != 0 || (name_string(padded, qmName), qmName[0] == '\0'))
      fail(compCode, reason, KJRC_Q_MGR_NAME_ERROR);
  }
  if (*compCode == 0) {
    programs[length < kProgramsLength ? length : kProgramsLength] = '\0';
    char program[kProgramsLength + 16];
    std::snprintf(program, sizeof program, "%s%s%s", programs, programs[0] != '\0' ? "/" : "", kStartCommand.program);
    // The argument list: the program, the options and the name when there is one, each ended by a NUL, then one more.
    char arguments[sizeof program + 16 + kDirectoryLength + 2] = {};
    size_t at = 0;
    for (const char *a :
         {static_cast<const char *>(program), kStartCommand.option, static_cast<const char *>(qmName), kStartCommand.last}) {
      if (a[0] == '\0') continue;
      const size_t n = std::strlen(a) + 1;
      std::memcpy(arguments + at, a, n);
      at += n;
    }
    pid_t pid = 0;
    rc = xcsExecProgram(program, xcsEXEC_NORMAL, arguments, nullptr,
                        kStartCommand.waited ? xcsEXEC_ATTACHED : xcsEXEC_DETACHED, 0, &pid);
    if (rc != 0) {
      if (!resource_code(rc)) unexpected(fid, 2, rc);
      fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
    } else if (kStartCommand.waited) {
      const int status = zlliWaitChild(pid);
      uint32_t code = status < 0 ? zutEXIT_UNEXPECTED : static_cast<uint32_t>(status);
      zutMapRCFrom8bit(&code);
      if (code != 0) fail(compCode, reason, static_cast<int32_t>(code));
    }
  }
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
}

extern "C" void lpiStartQM(const char *name, int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_lpiStartQM;
  xtrFNC_ENTRY(fid);
  *compCode = 0;
  *reason = 0;
  ReturnCode rc = zutUserInit();
  if (rc != 0) fail(compCode, reason, static_cast<int32_t>(rc));
  SubpoolHandle subpool{};
  bool services = false;
  if (*compCode == 0) {
    rc = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &subpool);
    services = rc == 0 || rc == xecI_I_ALREADY_INIT;
    if (!services) fail(compCode, reason, rc == xecS_E_NONE ? KJRC_STORAGE_NOT_AVAILABLE : KJRC_UNEXPECTED_ERROR);
  }
  char padded[zutQM_NAME_LENGTH];
  if (*compCode == 0) {
    size_t n = 0;
    while (name != nullptr && n < zutQM_NAME_LENGTH && name[n] != '\0') ++n;
    std::memset(padded, ' ', sizeof padded);
    if (n > 0) std::memcpy(padded, name, n);
    zutCheckQMName(padded, compCode, reason);
    if (*reason != 0) fail(compCode, reason, KJRC_Q_MGR_NAME_ERROR);
  }
  if (*compCode == 0) {
    char text[kDirectoryLength] = "";
    if (!zutIsItBlank(padded)) zutCvtKJName2Str(padded, text, sizeof text);
    zstExecstrkjm(text, compCode, reason);
  }
  // The process-private services end again, whoever had started them.
  if (services) xcsTerminate(subpool, xcsTERM_NO_SUBPOOL);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
}

extern "C" void lpiCreateQM(void *, void *, void *, void *, void *, void *, int32_t *compCode,
                            int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_lpiCreateQM);
  fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
  xtrFNC_EXIT(KJFN_lpiCreateQM, xecSTOP);
}

extern "C" void lpiRemoveQM(void *, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_lpiRemoveQM);
  fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
  xtrFNC_EXIT(KJFN_lpiRemoveQM, xecSTOP);
}

extern "C" void lpiStopQM(void *, void *, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_lpiStopQM);
  fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
  xtrFNC_EXIT(KJFN_lpiStopQM, xecSTOP);
}

extern "C" void lpiSPIQueryQMStatus(const char *directory, const char *prefix, int32_t *status, int32_t *compCode,
                                    int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_lpiSPIQueryQMStatus;
  xtrFNC_ENTRY(fid);
  *compCode = 0;
  *reason = 0;
  char subpoolName[kDirectoryLength + 8];
  std::snprintf(subpoolName, sizeof subpoolName, "%s/@ipcc", directory);
  SubpoolHandle subpool{};
  const ReturnCode joined = xcsInitialize(xcsINIT_CONNECT, kIpcSubpoolAttributes, subpoolName, prefix, &subpool);
  bool running = false;
  if (joined == 0 || joined == xecI_I_ALREADY_INIT) {
    int32_t owner = 0;
    uint16_t length = sizeof owner;
    if (xcsQueryValueForSubpool(subpool, xcsQV_CREATOR_PID, &owner, &length) != 0)
      fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
    else
      running = owner > 0 && xcsCheckProcess(static_cast<pid_t>(owner)) == 0;
  }
  if (*compCode == 0 && running) {
    *status = lpiQM_RUNNING;
  } else if (*compCode == 0) {
    // The controller is gone, or never was: its status file tells how the queue manager ended.
    const size_t p = std::strlen(prefix);
    char path[XCS_MAX_PATH];
    std::snprintf(path, sizeof path, "%s%sqmgrs/%s/qmstatus.ini", prefix, p > 0 && prefix[p - 1] == '/' ? "" : "/",
                  directory);
    zutStanzaContext ctx;
    zutInitStanzaContext(&ctx, xcsIC_MINI_SUBPOOL, path, nullptr, xcsINI_READ, zutSTATUS_READ, zutFILE_QM);
    ctx.Status = xecU_W_KEY_NOT_FOUND;
    ReturnCode rc = xcsBrowseIniCallback(path, xcsINI_READ, &ctx, "QueueManagerStatus", zutQMStatusCallback);
    if (rc == 0) rc = ctx.Status;
    if (rc == 0) {
      // A status file that says running of a queue manager that does not run: it ended without saying so.
      *status = ctx.QMStatus == zutQMSTATUS_RUNNING ? lpiQM_ENDED_UNEXPECTEDLY : static_cast<int32_t>(ctx.QMStatus);
    } else if (rc == xecU_E_INI_FILE_NOT_FOUND || rc == xecU_W_KEY_NOT_FOUND) {
      *status = lpiQM_ENDED_NORMALLY;
    } else {
      fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
    }
  }
  if (joined == 0) xcsTerminate(subpool, xcsTERM_DISCONNECT);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
}

extern "C" void lpiQMUserInit(int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_lpiQMUserInit);
  *compCode = 0;
  *reason = 0;
  const ReturnCode rc = zutUserInit();
  if (rc == kUserInitUnexpected) fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
  else if (rc != 0)
    fail(compCode, reason, KJRC_NOT_AUTHORIZED);
  xtrFNC_EXIT(KJFN_lpiQMUserInit, static_cast<uint32_t>(*reason));
}

extern "C" void lpiSPIKJConnect(const char *name, InternalConnectOptions *internalOptions, KJCNO *options,
                                KJHCONN *hconn, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_lpiSPIKJConnect);
  zstKJConnect(name, internalOptions, options, hconn, compCode, reason);
  xtrFNC_EXIT(KJFN_lpiSPIKJConnect, static_cast<uint32_t>(*reason));
}

extern "C" void lpiSPIAlter(KJHCONN hconn, int32_t set, const InternalConnectOptions *options, int32_t *compCode,
                            int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_lpiSPIAlter;
  xtrFNC_ENTRY(fid);
  *compCode = 0;
  *reason = 0;
  PCD *pcd = zstHandleToPCD(static_cast<uint32_t>(hconn));
  if (zstVerifyPCD2(pcd, &CLIASAnchorBlock) != 0) {
    fail(compCode, reason, KJRC_HCONN_ERROR);
  } else if (options == nullptr || xcsCheckPointer(options, sizeof *options, 1) != 0 ||
             std::memcmp(options->StrucId, "LCNO", 4) != 0 || options->Version != zstLCNO_VERSION_1) {
    fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
  } else if (pcd->InConversion != 0 || pcd->InCall != 0) {
    fail(compCode, reason, KJRC_CALL_IN_PROGRESS);
  } else if ((options->Options & ~lpiSPI_CONNECT_OPTIONS_MASK) != 0) {
    fail(compCode, reason, KJRC_UNEXPECTED_ERROR);
  } else {
    if (set != 0) pcd->InternalOptions |= options->Options;
    else
      pcd->InternalOptions &= ~options->Options;
    std::memcpy(pcd->Uuid, options->Uuid, sizeof pcd->Uuid);
    std::memcpy(pcd->OriginName, options->OriginName, sizeof pcd->OriginName);
    pcd->Offset = options->Offset;
  }
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
}

extern "C" void lpiSPIQueryUuid(KJHCONN hconn, char uuid[48], int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_lpiSPIQueryUuid);
  *compCode = 0;
  *reason = 0;
  PCD *pcd = zstHandleToPCD(static_cast<uint32_t>(hconn));
  if (zstVerifyPCD2(pcd, &CLIASAnchorBlock) != 0) fail(compCode, reason, KJRC_HCONN_ERROR);
  else
    std::memcpy(uuid, pcd->Uuid, sizeof pcd->Uuid);
  xtrFNC_EXIT(KJFN_lpiSPIQueryUuid, static_cast<uint32_t>(*reason));
}

extern "C" void lpiSPIQueryOffset(KJHCONN hconn, uint32_t *offset, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_lpiSPIQueryOffset);
  *compCode = 0;
  *reason = 0;
  PCD *pcd = zstHandleToPCD(static_cast<uint32_t>(hconn));
  if (zstVerifyPCD2(pcd, &CLIASAnchorBlock) != 0) fail(compCode, reason, KJRC_HCONN_ERROR);
  else
    *offset = pcd->Offset;
  xtrFNC_EXIT(KJFN_lpiSPIQueryOffset, static_cast<uint32_t>(*reason));
}
