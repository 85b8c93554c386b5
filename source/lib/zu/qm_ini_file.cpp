/*
 * A queue manager's qm.ini: the reader that hands each stanza to the
 * subsystem it configures, the QueueManagerStartup and RestrictedMode
 * stanzas, the text of a new file, the warning about a queue manager without
 * an authorization service, and the status stanza of the controller's status
 * file (configuration_files.h).
 *
 * A new qm.ini is appended in one edit of the stanza files, so a creation that
 * dies half-way leaves the file as it was. The restricted-mode block belongs
 * to the session anchor; it is written while the queue manager starts, before
 * anything reads it.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "configuration_files.h"
#include "ffst.h"
#include "messages.h"
#include "paths.h"
#include "processes.h"
#include "trace.h"

namespace {

// Reads and writes stanza files through callbacks that share one zutStanzaContext: a browse hands
// stanzas to a callback, which acts on them and leaves its outcome in the context's Status. For a
// start, zutReadQMIniFile browses qm.ini with zutQMIniCallback, which passes a stanza on by its
// name. For a creation, zutCreateQMIniFile works the other way, chaining StanzaLine lists from
// back to front, adding them in one call and then browsing the result for the authorization
// service. The status callback writes, deletes or reads according to the context's Action.
constexpr const char *kAuthService = "AuthorizationService";
constexpr const char *kAuthModule = "akjzfu";
constexpr const char *kRule = "#*******************************************************************#";
constexpr const char *kBlankComment = "#*                                                                 *#";

// Lines 1 to 10 of a new qm.ini.
constexpr const char *kHeading[] = {
    kRule,
    "#* Module Name: qm.ini                                             *#",
    "#* Type       : Veltrane queue manager configuration file          *#",
    "#  Function   : Define the configuration of a single queue manager *#",
    kBlankComment,
    kRule,
    "#* Notes      :                                                    *#",
    "#* 1) This file defines the configuration of the queue manager     *#",
    kBlankComment,
    kRule,
};

// QMStatus is an index into this table, while the file holds the text, so the order must match the
// numbers callers use: 2 is written as EndedImmediately and read back as 2.
constexpr const char *kStatusTexts[] = {"Running", "Ended", "EndedImmediately", "EndedPreemptive",
                                        "EndedUnexpectedly"};

bool is_key(const StanzaLine *l, const char *key) { return l->key != nullptr && std::strcmp(l->key, key) == 0; }

bool is_stanza(const StanzaLine *header, const char *name) {
  return header != nullptr && xcsCompareKeyStrings(header->key, name) == 0;
}

const char *value_of(const StanzaLine *header, const char *key) {
  for (const StanzaLine *l = header->next; l != nullptr; l = l->next)
    if (l->type == xcsLINE_ATTRIBUTE && is_key(l, key) && l->value != nullptr) return l->value;
  return nullptr;
}

// Notes whether the stanza configures the authorization service.
void note_authorization(zutStanzaContext *ctx, const StanzaLine *header) {
  // The two flags are gathered from separate stanzas and are set here but not cleared, so the
  // order of the stanzas in the file does not matter.
  if (is_stanza(header, "Service")) {
    const char *name = value_of(header, "Name");
    if (name != nullptr && std::strcmp(name, kAuthService) == 0) ctx->AuthServiceSeen = 1;
  } else if (is_stanza(header, "ServiceComponent")) {
    const char *service = value_of(header, "Service");
    if (service != nullptr && std::strcmp(service, kAuthService) == 0) ctx->AuthComponentSeen = 1;
  }
}

int32_t authorization_cb(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) {
  note_authorization(static_cast<zutStanzaContext *>(context), header);
  return xcsSTANZA_KEEP_CONTINUE;
}

bool qm_ini_path(const char *qmName, char *path, uint32_t length, FunctionId fid) {
  ReturnCode rc = xcsGetIniFilename(qmName, path, length);
  if (rc != 0)
    xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), 9, xecF_E_UNEXPECTED_RC, xcsInserts(rc, 0, qmName),
            nullptr, 0, 0);
  return rc == 0;
}

// The queue manager's directory name from its kjs.ini stanza.
bool directory_of(const char *qmName, char *directory) {
  char path[XCS_MAX_PATH] = "";
  zutStanzaContext ctx;
  zutInitStanzaContext(&ctx, xcsIC_MINI_SUBPOOL, path, qmName, xcsINI_READ, zutQMSTANZA_READ, zutFILE_MACHINE);
  // Preset so that a browse that succeeds without meeting the queue manager's stanza still counts
  // as a failure below.
  ctx.Status = lpiRC_KEY_NOT_FOUND;
  if (xcsGetIniFilename(nullptr, path, sizeof path) != 0 ||
      xcsBrowseIniCallback(path, xcsINI_READ, &ctx, "QueueManager", zutQMStanzaCallback) != 0 || ctx.Status != 0)
    return false;
  std::memcpy(directory, ctx.Directory, sizeof ctx.Directory);
  return true;
}

// Appends a new line to *tail and moves *tail on.
ReturnCode add(StanzaLine **tail, uint32_t type, const char *key, const char *value = nullptr) {
  // *tail must point to a line already; the new one is hung on its next field, and on failure
  // *tail stays at the last good line.
  ReturnCode rc = zutAllocateStanzaLine(&(*tail)->next, type, key, value);
  if (rc == 0) *tail = (*tail)->next;
  return rc;
}

}  // namespace

extern "C" int32_t zutQmgrStartupCB(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_zutQmgrStartupCB);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  int32_t result = xcsSTANZA_KEEP_CONTINUE;
  for (StanzaLine *l = header->next; l != nullptr && result == xcsSTANZA_KEEP_CONTINUE; l = l->next) {
    if (l->type == xcsLINE_COMMENT) continue;
    if (l->type != xcsLINE_ATTRIBUTE) {
      ctx->Status = krcE_UNEXPECTED_ERROR;
      result = xcsSTANZA_ABANDON;
      break;
    }
    // ChinitLines lives in the context, so it counts across stanzas too: the first Chinit line
    // sees 0 and is read, a second sees 1 and is refused even if it says the same. Values must be
    // exactly Yes or No; a lower-case yes is an invalid value.
    ReturnCode message = 0;
    if (!is_key(l, "Chinit"))
      message = lrcW_INI_UNKNOWN_ATTRIBUTE;
    else if (ctx->ChinitLines++ > 0 || l->value == nullptr)
      message = lrcW_INI_INVALID_VALUE;
    else if (std::strcmp(l->value, "Yes") == 0)
      ctx->Chinit = 1;
    else if (std::strcmp(l->value, "No") == 0)
      ctx->Chinit = 0;
    else
      message = lrcW_INI_INVALID_VALUE;
    if (message != 0) {
      zutReportStanzaLine(ctx, message, l);
      ctx->Status = lpiRC_INVALID_QM_STANZA;
      result = xcsSTANZA_ABANDON;
    }
  }
  xtrFNC_EXIT(KJFN_zutQmgrStartupCB, result);
  return result;
}

// Copies the group name of the RestrictedMode stanza into the session's block. Unlike in the
// startup stanza, an unknown attribute or a name that is too long is reported and passed over
// instead of ending the browse.
extern "C" int32_t zutRestrictedModeStanzaReadCB(void *context, StanzaLine *, StanzaLine *header,
                                                 StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_zutRestrictedModeStanzaReadCB);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  int32_t result = xcsSTANZA_KEEP_CONTINUE;
  zutRestrictedModeBlock *block = nullptr;
  if (ctx->Kind != xcsINI_READ || ctx->Action != zutACTION_READ || !is_stanza(header, "RestrictedMode")) {
    const char *name = header != nullptr ? header->key : "";
    xcsFFST(33, xtrFID_INDEX(KJFN_zutRestrictedModeStanzaReadCB), 1, xecF_E_UNEXPECTED_RC, xcsInserts(),
            xcsDumpList({{"Context", ctx, sizeof *ctx},
                         {"Stanza name", name, static_cast<uint32_t>(std::strlen(name) + 1)}}),
            0, 0);
    ctx->Status = krcE_UNEXPECTED_ERROR;
    result = xcsSTANZA_ABANDON;
  } else {
    ReturnCode rc = zutSessionRestrictedModeBlock(1, &block);
    // A null block counts as a failure even with return code 0; Status then gets
    // krcE_UNEXPECTED_ERROR, since storing the 0 would look like success.
    if (rc != 0 || block == nullptr) {
      xcsFFSTUnexpectedRC(KJFN_zutRestrictedModeStanzaReadCB, 2, rc);
      ctx->Status = rc != 0 ? rc : static_cast<ReturnCode>(krcE_UNEXPECTED_ERROR);
      result = xcsSTANZA_ABANDON;
    }
  }
  for (StanzaLine *l = block != nullptr ? header->next : nullptr; l != nullptr; l = l->next) {
    if (l->type != xcsLINE_ATTRIBUTE) continue;
    if (!is_key(l, "ApplicationGroup")) {
      zutReportStanzaLine(ctx, lrcW_INI_UNKNOWN_ATTRIBUTE, l);
      continue;
    }
    const char *value = l->value != nullptr ? l->value : "";
    // A name that does not fit is refused, never cut into another group's name.
    if (std::strlen(value) >= sizeof block->Group) {
      zutReportStanzaLine(ctx, lrcW_INI_INVALID_VALUE, l);
      continue;
    }
    if (value[0] == '\0') zutReportStanzaLine(ctx, lrcW_INI_INVALID_VALUE, l);
    // Cleared first because ApplicationGroup may come again and the last accepted line wins: ops
    // copied over staff without this would leave opsff.
    std::memset(block->Group, 0, sizeof block->Group);
    std::memcpy(block->Group, value, std::strlen(value));
    block->SingleBlank = std::strcmp(value, " ") == 0 ? 1 : 0;
  }
  xtrFNC_EXIT(KJFN_zutRestrictedModeStanzaReadCB, result);
  return result;
}

// Puts a header and one attribute line in front of follow. On success the caller owns the joined
// list through *first; on failure *first is null and follow still belongs to the caller.
extern "C" ReturnCode zutRestrictedModeBuildLineList(zutStanzaContext *, StanzaLine **first,
                                                     StanzaLine *follow) noexcept {
  xtrFNC_ENTRY(KJFN_zutRestrictedModeBuildLineList);
  zutRestrictedModeBlock *block = nullptr;
  *first = nullptr;
  ReturnCode rc = zutSessionRestrictedModeBlock(0, &block);
  if (rc != 0) {
    xcsFFSTUnexpectedRC(KJFN_zutRestrictedModeBuildLineList, 1, rc);
    rc = krcE_UNEXPECTED_ERROR;
  } else if (block == nullptr) {
    // No block with return code 0 is a normal case with a code of its own, which
    // zutCreateQMIniFile turns back into success.
    rc = lpiRC_CSPRC_AUTHORIZATION_MISSING;
  } else {
    char group[sizeof block->Group + 1] = "";
    std::memcpy(group, block->Group, sizeof block->Group);
    StanzaLine *header = nullptr;
    rc = zutAllocateStanzaLine(&header, xcsLINE_HEADER, "RestrictedMode", nullptr);
    if (rc == 0) rc = zutAllocateStanzaLine(&header->next, xcsLINE_ATTRIBUTE, "ApplicationGroup", group);
    if (rc == 0) {
      // Linked only after both lines exist, so that the failure path frees the new lines without
      // taking follow along.
      header->next->next = follow;
      *first = header;
    } else {
      zutwFreeStanzaLines(header);
    }
  }
  xtrFNC_EXIT(KJFN_zutRestrictedModeBuildLineList, rc);
  return rc;
}

// Passes a stanza to the handler its name selects and returns that handler's answer; a stanza that
// matches none of the names is answered with xcsSTANZA_KEEP.
extern "C" int32_t zutQMIniCallback(void *context, StanzaLine *first, StanzaLine *header,
                                    StanzaLine *last) noexcept {
  xtrFNC_ENTRY(KJFN_zutQMIniCallback);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  int32_t result = xcsSTANZA_KEEP;
  note_authorization(ctx, header);
  if (is_stanza(header, "Log"))
    result = alnLogStanzaReadCB(context, first, header, last);
  else if (is_stanza(header, "XAResourceManager"))
    result = tmxXAResourceManagerCB(context, first, header, last);
  else if (is_stanza(header, "Service"))
    result = zfpServiceCB(context, first, header, last);
  else if (is_stanza(header, "ServiceComponent"))
    result = zfpComponentCB(context, first, header, last);
  else if (is_stanza(header, "TuningParameters"))
    result = zutTuningCB(context, first, header, last);
  else if (is_stanza(header, "QueueManagerStartup"))
    result = zutQmgrStartupCB(context, first, header, last);
  else if (is_stanza(header, "RestrictedMode"))
    result = zutRestrictedModeStanzaReadCB(context, first, header, last);
  xtrFNC_EXIT(KJFN_zutQMIniCallback, result);
  return result;
}

// Browses qm.ini once. A failed browse becomes krcE_UNEXPECTED_ERROR; when the browse itself
// returns 0, the result is the Status that the handlers left.
extern "C" ReturnCode zutReadQMIniFile(uint32_t mode, SubpoolHandle subpool, const char *qmName,
                                       uint32_t *chinit) noexcept {
  xtrFNC_ENTRY(KJFN_zutReadQMIniFile);
  char path[XCS_MAX_PATH] = "";
  zutStanzaContext ctx;
  zutInitStanzaContext(&ctx, subpool, path, qmName, xcsINI_READ, zutACTION_READ, zutFILE_QM);
  ctx.CallerMode = mode;
  // The default for a file without a Chinit line; zutQmgrStartupCB changes it to 0 for Chinit=No.
  ctx.Chinit = 1;
  ReturnCode rc = KJRC_UNEXPECTED_ERROR;
  if (qm_ini_path(qmName, path, sizeof path, KJFN_zutReadQMIniFile)) {
    // Must come before the browse: every word starts as zutTUNING_NOT_GIVEN, so an old value is
    // not taken for one from this file.
    TuningParameters *t = zutSessionTuningParameters();
    if (t != nullptr)
      for (uint32_t &w : t->Word) w = zutTUNING_NOT_GIVEN;
    rc = xcsBrowseIniCallback(path, xcsINI_READ, &ctx, nullptr, zutQMIniCallback);
    if (rc == 0) {
      rc = ctx.Status;
    } else {
      xcsFFSTUnexpectedRC(KJFN_zutReadQMIniFile, 1, rc);
      rc = krcE_UNEXPECTED_ERROR;
    }
  }
  if (chinit != nullptr) *chinit = ctx.Chinit;
  xtrFNC_EXIT(KJFN_zutReadQMIniFile, rc);
  return rc;
}

extern "C" ReturnCode zutWarnIfNoAuthorizationService(SubpoolHandle subpool, const char *qmName,
                                                      uint32_t *configured) noexcept {
  xtrFNC_ENTRY(KJFN_zutWarnIfNoAuthorizationService);
  char path[XCS_MAX_PATH] = "";
  zutStanzaContext ctx;
  zutInitStanzaContext(&ctx, subpool, path, qmName, xcsINI_READ, zutACTION_READ, zutFILE_QM);
  ReturnCode rc = KJRC_UNEXPECTED_ERROR;
  if (qm_ini_path(qmName, path, sizeof path, KJFN_zutWarnIfNoAuthorizationService)) {
    rc = xcsBrowseIniCallback(path, xcsINI_READ, &ctx, nullptr, authorization_cb);
    if (rc != 0) {
      xcsFFSTUnexpectedRC(KJFN_zutWarnIfNoAuthorizationService, 1, rc);
      rc = krcE_UNEXPECTED_ERROR;
    }
  }
  const bool present = ctx.AuthServiceSeen != 0 && ctx.AuthComponentSeen != 0;
  // Every authority check passes without the service: whoever reads the log
  // must learn that the queue manager is open to all its users.
  if (rc == 0 && !present)
    (void)xcsDisplayMessageForSubpool(subpool, lrcW_NO_AUTHORIZATION_SERVICE,
                                      xcsInserts(0, 0, qmName != nullptr ? qmName : "", path), xcsDEST_ERRLOG_2);
  // 0 stands both for an absent service and for a file that could not be read; the return code
  // tells them apart.
  if (configured != nullptr) *configured = rc == 0 && present ? 1 : 0;
  xtrFNC_EXIT(KJFN_zutWarnIfNoAuthorizationService, rc);
  return rc;
}

// Builds the new lines in memory before touching the file. The chain grows from its end: log
// lines, then the blank comment before them, then restricted mode, and last the heading, exit path
// and service lines, whose tail is joined to the rest. Until that join the parts have to be freed
// separately.
extern "C" ReturnCode zutCreateQMIniFile(SubpoolHandle subpool, const char *qmName) noexcept {
  xtrFNC_ENTRY(KJFN_zutCreateQMIniFile);
  ReturnCode rc = 0;
  char path[XCS_MAX_PATH] = "";
  char directory[zutQM_NAME_LENGTH + 1] = "";
  // Room for the longest case: XCS_MAX_PATH - 1 characters of directory, a slash, the 6 of akjzfu
  // and the terminator make XCS_MAX_PATH + 7.
  char module[XCS_MAX_PATH + 16];
  StanzaLine *first = nullptr, *log = nullptr, *restricted = nullptr, *gap = nullptr;

  if (!qm_ini_path(qmName, path, sizeof path, KJFN_zutCreateQMIniFile) || !directory_of(qmName, directory)) {
    if (path[0] != '\0') xcsFFST(33, xtrFID_INDEX(KJFN_zutCreateQMIniFile), 2, xecF_E_UNEXPECTED_RC,
                                 xcsInserts(0, 0, qmName), nullptr, 0, 0);
    rc = KJRC_UNEXPECTED_ERROR;
  }
  if (rc == 0) {
    char lib[XCS_MAX_PATH];
    uint16_t size = sizeof lib;
    if (xcsQueryValueForSubpool(subpool, xcsQV_LIB_DIRECTORY, lib, &size) == 0) {
      lib[sizeof lib - 1] = '\0';
      std::snprintf(module, sizeof module, "%s/%s", lib, kAuthModule);
    } else {
      std::snprintf(module, sizeof module, "%s", kAuthModule);
    }
  }

  zutStanzaContext ctx;
  zutInitStanzaContext(&ctx, subpool, path, qmName, xcsINI_EDIT, zutACTION_BUILD, zutFILE_QM);
  ctx.DirName = directory;
  if (rc == 0) rc = alnLogBuildLineList(&ctx, &log);
  if (rc == 0) {
    // Once linked, gap carries log with it, so later failure paths free gap alone; only a failed
    // allocation here frees log by itself.
    rc = zutAllocateStanzaLine(&gap, xcsLINE_COMMENT, kBlankComment, nullptr);
    if (rc == 0) gap->next = log;
    else zutwFreeStanzaLines(log);
  }
  if (rc == 0) {
    rc = zutRestrictedModeBuildLineList(&ctx, &restricted, gap);
    // No restricted-mode block is no error: the chain then starts at gap.
    if (rc == lpiRC_CSPRC_AUTHORIZATION_MISSING) {
      restricted = gap;
      rc = 0;
    } else if (rc != 0) {
      zutwFreeStanzaLines(gap);
    }
  }

  if (rc == 0) {
    StanzaLine *tail = nullptr;
    rc = zutAllocateStanzaLine(&first, xcsLINE_COMMENT, kHeading[0], nullptr);
    tail = first;
    for (size_t i = 1; i < sizeof kHeading / sizeof kHeading[0] && rc == 0; ++i)
      rc = add(&tail, xcsLINE_COMMENT, kHeading[i]);
    char exits[XCS_MAX_PATH];
    if (rc == 0 && xcsBuildPath(xcsPATH_EXITS, nullptr, exits, sizeof exits) != 0) rc = KJRC_UNEXPECTED_ERROR;
    if (rc == 0) rc = add(&tail, xcsLINE_HEADER, "ExitPath");
    if (rc == 0) rc = add(&tail, xcsLINE_ATTRIBUTE, "ExitsDefaultPath", exits);
    // The variable's presence is what counts, even with an empty value: it leaves out both
    // stanzas, so the check at the end finds no service unless the file already had one.
    if (rc == 0 && std::getenv("KJSNOAUT") == nullptr) {
      rc = add(&tail, xcsLINE_HEADER, "Service");
      if (rc == 0) rc = add(&tail, xcsLINE_ATTRIBUTE, "Name", kAuthService);
      if (rc == 0) rc = add(&tail, xcsLINE_ATTRIBUTE, "EntryPoints", "9");
      if (rc == 0) rc = add(&tail, xcsLINE_HEADER, "ServiceComponent");
      if (rc == 0) rc = add(&tail, xcsLINE_ATTRIBUTE, "Service", kAuthService);
      if (rc == 0) rc = add(&tail, xcsLINE_ATTRIBUTE, "Name", "Veltrane.UNIX.auth.service");
      if (rc == 0) rc = add(&tail, xcsLINE_ATTRIBUTE, "Module", module);
      if (rc == 0) rc = add(&tail, xcsLINE_ATTRIBUTE, "ComponentDataSize", "0");
    }
    if (rc == 0) rc = add(&tail, xcsLINE_COMMENT, kBlankComment);
    // After the join first leads the whole chain; without it restricted is still separate and is
    // freed on its own.
    if (rc == 0) {
      tail->next = restricted;
    } else {
      zutwFreeStanzaLines(restricted);
    }
    if (rc == 0) {
      ReturnCode w = xcsAddStanza(path, first);
      if (w != 0) {
        xcsFFSTUnexpectedRC(KJFN_zutCreateQMIniFile, 3, w);
        rc = KJRC_UNEXPECTED_ERROR;
      }
    }
    // Freed after a successful write too: the list stays this function's own.
    zutwFreeStanzaLines(first);
  }
  // Its result is ignored: a failed check does not undo a creation that succeeded.
  if (rc == 0) (void)zutWarnIfNoAuthorizationService(subpool, qmName, nullptr);
  xtrFNC_EXIT(KJFN_zutCreateQMIniFile, rc);
  return rc;
}

// Serves three actions on the status stanza: dropping it, rewriting CurrentStatus or, for any
// other action, reading it into QMStatus. A write or read leaves its outcome in Status; a delete
// does not touch it.
extern "C" int32_t zutQMStatusCallback(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_zutQMStatusCallback);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  int32_t result = xcsSTANZA_KEEP_CONTINUE;
  constexpr size_t kStatuses = sizeof kStatusTexts / sizeof kStatusTexts[0];
  if (ctx->Action == zutSTATUS_DELETE) {
    result = xcsSTANZA_DROP;
  } else if (ctx->Action == zutSTATUS_WRITE) {
    bool lines = false, foreign = false;
    for (const StanzaLine *l = header->next; l != nullptr; l = l->next) {
      if (l->type != xcsLINE_ATTRIBUTE) continue;
      lines = true;
      foreign = foreign || !is_key(l, "CurrentStatus");
    }
    // The range check also guards the table lookup below: five texts allow 0 to 4, so a QMStatus
    // of 5 drops the stanza with xecU_W_KEY_NOT_FOUND.
    if (!lines || ctx->QMStatus >= kStatuses) {
      ctx->Status = xecU_W_KEY_NOT_FOUND;
      result = xcsSTANZA_DROP;
    } else if (foreign) {
      // Not the file the controller keeps: left as it is.
      ctx->Status = lpiRC_INI_UNKNOWN_STANZA;
      result = xcsSTANZA_ABANDON;
    } else {
      ctx->Status = 0;
      (void)xcsDeleteIniAttribute("CurrentStatus", header);
      if (xcsAddNewIniAttribute(header, "CurrentStatus", kStatusTexts[ctx->QMStatus]) == nullptr) {
        ctx->Status = krcE_STORAGE_NOT_AVAILABLE;
        result = xcsSTANZA_ABANDON;
      }
    }
  } else {
    // Stands if the stanza has no attribute line or its first one is not a CurrentStatus with a
    // value; later attribute lines are not looked at.
    ctx->Status = lpiRC_INI_UNKNOWN_STANZA;
    for (const StanzaLine *l = header->next; l != nullptr; l = l->next) {
      if (l->type != xcsLINE_ATTRIBUTE) continue;
      if (is_key(l, "CurrentStatus") && l->value != nullptr) {
        // Assumed until a text matches: EndedPreemptive gives QMStatus 3 and Status 0, an unknown
        // text leaves QMStatus as it was.
        ctx->Status = lpiRC_INI_INVALID_VALUE;
        for (size_t i = 0; i < kStatuses; ++i)
          if (std::strcmp(l->value, kStatusTexts[i]) == 0) {
            ctx->QMStatus = static_cast<uint32_t>(i);
            ctx->Status = 0;
          }
      }
      break;
    }
    // Returned after a good read as well, so the result must be judged by Status rather than by
    // this answer.
    result = xcsSTANZA_ABANDON;
  }
  xtrFNC_EXIT(KJFN_zutQMStatusCallback, result);
  return result;
}
