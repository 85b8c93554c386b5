/*
 * The machine file kjs.ini: the AllQueueManagers, DefaultQueueManager,
 * QueueManager and ExitProperties stanzas, and the hand-over of LogDefaults to
 * the log manager (configuration_files.h).
 *
 * Reading takes the file's shared lock, editing its exclusive lock with the
 * crash-safe edit protocol of the stanza files: an edit that dies half-way is
 * undone by the next editor. Values that do not fit their fields are refused,
 * never cut, and values written here cannot carry a line break or a comment.
 */
#include <cstdio>
#include <cstring>

#include "configuration_files.h"
#include "ffst.h"
#include "messages.h"
#include "paths.h"
#include "queue_manager_names.h"
#include "trace.h"

namespace {

// Attribute names must match exactly, case included. A line without a key matches nothing, so
// callers need no null check before asking.
bool is_key(const StanzaLine *l, const char *key) { return l->key != nullptr && std::strcmp(l->key, key) == 0; }

// A missing value counts as length 0, so callers treat it the same as an empty one.
size_t length_of(const char *value) { return value != nullptr ? std::strlen(value) : 0; }

// The codes of the stanza files as the default queue manager's callers know them.
ReturnCode map_ini_rc(ReturnCode rc, FunctionId fid, uint32_t probe) {
  // Codes listed here are ordinary outcomes and pass without a report. zutDefineDefaultQM depends
  // on lrcW_KEY_NOT_FOUND staying distinct, since that code makes it append a new stanza.
  switch (rc) {
    case 0:
      return 0;
    case xecU_W_COULDNT_LOCK_INI_FILE:
      return lrcW_COULDNT_LOCK_INI_FILE;
    case xecU_W_KEY_NOT_FOUND:
      return lrcW_KEY_NOT_FOUND;
    case xecU_W_INI_ACCESS_DENIED:
      return lrcW_INI_ACCESS_DENIED;
    // An unreadable file and a missing one become the same code, so callers cannot tell them
    // apart.
    case xecU_E_INI_FILE_ERROR:
    case xecU_E_INI_FILE_NOT_FOUND:
      return lrcW_INI_FILE_NOT_FOUND;
    default:
      xcsFFSTUnexpectedRC(fid, probe, rc);
      return krcE_UNEXPECTED_ERROR;
  }
}

/*
 * A browse of the stanzas of one name whose outcome is what the callback
 * found: a file without such a stanza leaves the status the caller set; any
 * other failure of the file is reported (function fid, probe 1).
 */
ReturnCode browse_status(const char *path, uint32_t mode, zutStanzaContext *ctx, const char *stanza,
                         StanzaCallback callback, FunctionId fid) {
  // The callback's verdict travels in ctx->Status, not in the return code, so the caller must have
  // put its "no such stanza" answer there before the browse starts.
  const ReturnCode rc = xcsBrowseIniCallback(path, mode, ctx, stanza, callback);
  if (rc == 0 || rc == xecU_W_KEY_NOT_FOUND) return ctx->Status;
  xcsFFSTUnexpectedRC(fid, 1, rc);
  return krcE_UNEXPECTED_ERROR;
}

// Failure is reported here under the caller's function id, with probe 9. Callers preset their
// return code to KJRC_UNEXPECTED_ERROR and simply skip the work when this answers false.
bool machine_path(char *path, uint32_t length, FunctionId fid) {
  ReturnCode rc = xcsGetIniFilename(nullptr, path, length);
  if (rc != 0) xcsFFSTUnexpectedRC(fid, 9, rc);
  return rc == 0;
}

// Copies value into a field of limit characters; false when it is missing or too long.
bool take(char *field, size_t limit, const char *value) {
  // The limit does not count the terminator, so the field needs limit + 1 bytes: with a limit of
  // 4, "ABCD" is taken and fills 5 bytes, while "ABCDE" is refused. A refused value leaves the
  // field as it was.
  if (value == nullptr || value[0] == '\0' || std::strlen(value) > limit) return false;
  std::memcpy(field, value, std::strlen(value) + 1);
  return true;
}

// Builds a chain of one header line and count attribute lines, then hands it to xcsAddStanza in
// one call, so a storage failure part-way leaves the file untouched. keys and values are parallel
// arrays of count entries.
ReturnCode append_stanza(const char *path, const char *stanza, const char *const *keys,
                         const char *const *values, int count, FunctionId fid) {
  StanzaLine *first = nullptr;
  ReturnCode rc = zutAllocateStanzaLine(&first, xcsLINE_HEADER, stanza, nullptr);
  StanzaLine *tail = first;
  // Testing rc in the loop condition protects tail: after a failed allocation tail may be null,
  // and the loop ends before it is used again.
  for (int i = 0; i < count && rc == 0; ++i) {
    rc = zutAllocateStanzaLine(&tail->next, xcsLINE_ATTRIBUTE, keys[i], values[i]);
    tail = tail->next;
  }
  if (rc == 0) {
    // The result is kept apart from rc because the two failures are treated differently: an
    // allocation code goes back unchanged, while a failed write is reported and becomes
    // krcE_UNEXPECTED_ERROR.
    ReturnCode r = xcsAddStanza(path, first);
    if (r != 0) {
      xcsFFSTUnexpectedRC(fid, 8, r);
      rc = krcE_UNEXPECTED_ERROR;
    }
  }
  // Runs on success and failure alike, so a partly built chain is released too.
  zutwFreeStanzaLines(first);
  return rc;
}

}  // namespace

// Checks one AllQueueManagers stanza and keeps its DefaultPrefix. The verdict goes to AllQMStatus
// and the browse always continues, so a bad stanza here does not stop the later ones from being
// read.
extern "C" int32_t zutAllQMStanzaReadCB(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_zutAllQMStanzaReadCB);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  for (StanzaLine *l = header->next; l != nullptr; l = l->next) {
    if (l->type == xcsLINE_COMMENT) continue;
    // A line that is neither a comment nor an attribute spoils the stanza, but unlike a bad value
    // or an unknown attribute it is not reported from here.
    if (l->type != xcsLINE_ATTRIBUTE) {
      ctx->AllQMStatus = lpiRC_INVALID_ALLQM_STANZA;
      break;
    }
    if (is_key(l, "DefaultPrefix")) {
      if (!take(ctx->DefaultPrefix, zutPREFIX_LENGTH, l->value)) {
        zutReportStanzaLine(ctx, lrcW_INI_INVALID_VALUE, l);
        ctx->AllQMStatus = lpiRC_INVALID_ALLQM_STANZA;
        break;
      }
      // The count lives in the context, not in this call, so it adds up over all AllQueueManagers
      // stanzas of the file.
      ++ctx->DefaultPrefixCount;
    } else if (!is_key(l, "DefaultFilePrefix") && !is_key(l, "ConvEBCDICNewline")) {
      zutReportStanzaLine(ctx, lrcW_INI_UNKNOWN_ATTRIBUTE, l);
      ctx->AllQMStatus = lpiRC_INVALID_ALLQM_STANZA;
      break;
    }
  }
  // Exactly one DefaultPrefix is required. With two, the second overwrites the first and the count
  // reaches 2, so the prefix is blanked and the status set; with none, the count is 0 and the
  // result is the same.
  if (ctx->DefaultPrefixCount != 1) {
    ctx->DefaultPrefix[0] = '\0';
    ctx->AllQMStatus = lpiRC_INVALID_ALLQM_STANZA;
  }
  xtrFNC_EXIT(KJFN_zutAllQMStanzaReadCB, xcsSTANZA_KEEP_CONTINUE);
  return xcsSTANZA_KEEP_CONTINUE;
}

// Name is the one attribute allowed here. The outcome goes to DefaultQMStatus, separate from
// Status, so that it cannot overwrite the answer about the queue manager being looked up.
extern "C" int32_t zutDefaultQMStanzaReadCB(void *context, StanzaLine *, StanzaLine *header,
                                            StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_zutDefaultQMStanzaReadCB);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  for (StanzaLine *l = header->next; l != nullptr; l = l->next) {
    if (l->type == xcsLINE_COMMENT) continue;
    if (l->type != xcsLINE_ATTRIBUTE) {
      ctx->DefaultQMStatus = lpiRC_INVALID_DEFQM_STANZA;
      break;
    }
    const bool name = is_key(l, "Name");
    // take runs only for a Name line, so an unknown attribute never reaches the name field. The
    // same flag then selects which of the two messages is reported.
    if (!name || !take(ctx->DefaultQMName, zutQM_NAME_LENGTH, l->value)) {
      zutReportStanzaLine(ctx, name ? lrcW_INI_INVALID_VALUE : lrcW_INI_UNKNOWN_ATTRIBUTE, l);
      ctx->DefaultQMStatus = lpiRC_INVALID_DEFQM_STANZA;
      break;
    }
  }
  xtrFNC_EXIT(KJFN_zutDefaultQMStanzaReadCB, xcsSTANZA_KEEP_CONTINUE);
  return xcsSTANZA_KEEP_CONTINUE;
}

// Works in two passes: the first finds the stanza's name, the second checks its lines only if that
// name is the sought one. Mistakes in other queue managers' stanzas therefore neither fail the
// look-up nor get reported.
extern "C" int32_t zutQMStanzaReadCB(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_zutQMStanzaReadCB);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  int32_t result = xcsSTANZA_KEEP_CONTINUE;
  // A stanza is the sought one only by its Name: one without a Name is nobody's.
  const char *name = nullptr;
  for (StanzaLine *l = header->next; l != nullptr && name == nullptr; l = l->next)
    if (l->type == xcsLINE_ATTRIBUTE && is_key(l, "Name") && l->value != nullptr) name = l->value;
  if (ctx->QMName != nullptr && name != nullptr && std::strcmp(name, ctx->QMName) == 0) {
    // The sought stanza settles the look-up even when it turns out to be bad; no later stanza of
    // the same name is tried.
    result = xcsSTANZA_ABANDON;
    bool bad = false;
    uint32_t names = 0;
    // Both fields start empty so that the check for missing attributes below judges this stanza
    // alone.
    ctx->Prefix[0] = ctx->Directory[0] = '\0';
    for (StanzaLine *l = header->next; l != nullptr && !bad; l = l->next) {
      if (l->type == xcsLINE_COMMENT) continue;
      ReturnCode message = 0;
      // This case leaves message at 0, so a misplaced line type makes the stanza bad without a
      // report, while the attribute errors below are reported and then set bad.
      if (l->type != xcsLINE_ATTRIBUTE)
        bad = true;
      else if (is_key(l, "Name"))
        message = l->value == nullptr || names++ > 0 ? lrcW_INI_INVALID_VALUE : 0u;
      else if (is_key(l, "Prefix"))
        message = take(ctx->Prefix, zutPREFIX_LENGTH, l->value) ? 0u : lrcW_INI_INVALID_VALUE;
      else if (is_key(l, "Directory"))
        message = take(ctx->Directory, zutQM_NAME_LENGTH, l->value) ? 0u : lrcW_INI_INVALID_VALUE;
      else
        message = lrcW_INI_UNKNOWN_ATTRIBUTE;
      // The second Name of a stanza ends up here: names is 0 at the first and 1 at the second,
      // which yields lrcW_INI_INVALID_VALUE even if both lines hold the same text.
      if (message != 0) {
        zutReportStanzaLine(ctx, message, l);
        bad = true;
      }
    }
    // An empty field means the attribute was absent, because take refuses empty values. A stanza
    // already found bad skips this, so it gets no extra messages about attributes that were simply
    // not reached.
    if (!bad && (ctx->Prefix[0] == '\0' || ctx->Directory[0] == '\0')) {
      // Each absent attribute gets its own message, giving the header's line number since there is
      // no line of its own to point at.
      for (const char *key : {"Prefix", "Directory"}) {
        if ((key[0] == 'P' ? ctx->Prefix : ctx->Directory)[0] != '\0') continue;
        (void)xcsDisplayMessageForSubpool(ctx->Subpool, lrcE_INI_MISSING_ATTRIBUTE,
                                          xcsInserts(header->lineNumber, 0, ctx->Path, header->key, key),
                                          xcsDEST_ERRLOG_2);
      }
      bad = true;
    }
    // Prefix and Directory are handed out as a pair or not at all, so a caller never sees one
    // without the other.
    if (bad) ctx->Prefix[0] = ctx->Directory[0] = '\0';
    // Replaces the "not found" code the caller put in Status before the browse, whether the stanza
    // was good or bad.
    ctx->Status = bad ? static_cast<ReturnCode>(lpiRC_INVALID_QM_STANZA) : 0u;
  }
  xtrFNC_EXIT(KJFN_zutQMStanzaReadCB, result);
  return result;
}

// Chooses the stanza to drop by its first Name line, compared exactly; the loop stops there and
// later lines are not examined. A stanza without a Name is kept.
extern "C" int32_t zutQMStanzaDeleteCB(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_zutQMStanzaDeleteCB);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  int32_t result = xcsSTANZA_KEEP_CONTINUE;
  for (StanzaLine *l = header->next; l != nullptr; l = l->next) {
    if (l->type == xcsLINE_COMMENT) continue;
    if (l->type != xcsLINE_ATTRIBUTE) {
      ctx->Status = lpiRC_INVALID_DEFQM_STANZA;
      break;
    }
    if (!is_key(l, "Name")) continue;
    if (l->value == nullptr)
      ctx->Status = lpiRC_INVALID_DEFQM_STANZA;
    else if (ctx->QMName != nullptr && std::strcmp(l->value, ctx->QMName) == 0)
      result = xcsSTANZA_DROP;
    break;
  }
  xtrFNC_EXIT(KJFN_zutQMStanzaDeleteCB, result);
  return result;
}

// Lets one callback serve both look-up and removal. Every action other than zutQMSTANZA_DELETE
// reads, so an edit must set that action in its context.
extern "C" int32_t zutQMStanzaCallback(void *context, StanzaLine *first, StanzaLine *header,
                                       StanzaLine *last) noexcept {
  xtrFNC_ENTRY(KJFN_zutQMStanzaCallback);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  int32_t result = ctx->Action == zutQMSTANZA_DELETE ? zutQMStanzaDeleteCB(context, first, header, last)
                                                     : zutQMStanzaReadCB(context, first, header, last);
  xtrFNC_EXIT(KJFN_zutQMStanzaCallback, result);
  return result;
}

// Its browse names no stanza, so this callback sorts the stanzas by header itself and leaves the
// ones it does not know alone. Only the QueueManager branch can end the browse early.
extern "C" int32_t zutPreMachIniCallback(void *context, StanzaLine *first, StanzaLine *header,
                                         StanzaLine *last) noexcept {
  xtrFNC_ENTRY(KJFN_zutPreMachIniCallback);
  int32_t result = xcsSTANZA_KEEP_CONTINUE;
  if (xcsCompareKeyStrings(header->key, "AllQueueManagers") == 0)
    result = zutAllQMStanzaReadCB(context, first, header, last);
  else if (xcsCompareKeyStrings(header->key, "DefaultQueueManager") == 0)
    result = zutDefaultQMStanzaReadCB(context, first, header, last);
  else if (xcsCompareKeyStrings(header->key, "QueueManager") == 0)
    result = zutQMStanzaCallback(context, first, header, last);
  xtrFNC_EXIT(KJFN_zutPreMachIniCallback, result);
  return result;
}

// Collects the default prefix, the default queue manager and one queue manager's prefix and
// directory in a single pass over the file. Any output pointer may be null when the caller does
// not want that value.
extern "C" ReturnCode zutPreReadMachineIniFile(uint32_t mode, const char *qmName, char *prefix,
                                               char *directory, char *defaultPrefix,
                                               char *defaultQMName) noexcept {
  xtrFNC_ENTRY(KJFN_zutPreReadMachineIniFile);
  ReturnCode rc = 0;
  char path[XCS_MAX_PATH] = "";
  zutStanzaContext ctx;
  zutInitStanzaContext(&ctx, xcsIC_MINI_SUBPOOL, path, qmName, xcsINI_READ, zutQMSTANZA_READ,
                        zutFILE_MACHINE);
  ctx.CallerMode = mode;
  // Stands unless the sought queue manager's stanza turns up and overwrites it.
  ctx.Status = lpiRC_KEY_NOT_FOUND;
  // Called directly rather than through machine_path, which would report xecE_E_ENV_VAR_NOT_FOUND;
  // here that code must go back to the caller without a report.
  rc = xcsGetIniFilename(nullptr, path, sizeof path);
  if (rc == 0) rc = xcsBrowseIniCallback(path, xcsINI_READ, &ctx, nullptr, zutPreMachIniCallback);
  if (rc == xecE_E_ENV_VAR_NOT_FOUND) {
    // The caller tells the user where the file should be.
  } else if (rc != 0) {
    xcsFFSTUnexpectedRC(KJFN_zutPreReadMachineIniFile, 1, rc);
    rc = KJRC_UNEXPECTED_ERROR;
  } else {
    // The general stanzas take precedence over the sought one. With a bad DefaultQueueManager
    // stanza and no stanza for the queue manager, the answer is lpiRC_INVALID_DEFQM_STANZA, not
    // lpiRC_KEY_NOT_FOUND.
    rc = ctx.AllQMStatus != 0 ? ctx.AllQMStatus : ctx.DefaultQMStatus != 0 ? ctx.DefaultQMStatus : ctx.Status;
  }
  // Whole context fields are copied, not just the text, so each caller buffer must be at least as
  // large as its field. The copies are made on failure too, so the return code has to be checked
  // before the values are used.
  if (prefix != nullptr) std::memcpy(prefix, ctx.Prefix, sizeof ctx.Prefix);
  if (directory != nullptr) std::memcpy(directory, ctx.Directory, sizeof ctx.Directory);
  if (defaultPrefix != nullptr) std::memcpy(defaultPrefix, ctx.DefaultPrefix, sizeof ctx.DefaultPrefix);
  if (defaultQMName != nullptr) std::memcpy(defaultQMName, ctx.DefaultQMName, sizeof ctx.DefaultQMName);
  xtrFNC_EXIT(KJFN_zutPreReadMachineIniFile, rc);
  return rc;
}

// Passes LogDefaults stanzas to the log manager with the same context, and lets its answer decide
// how the browse goes on. Other stanzas are kept unread.
extern "C" int32_t zutMachIniCallback(void *context, StanzaLine *first, StanzaLine *header,
                                      StanzaLine *last) noexcept {
  xtrFNC_ENTRY(KJFN_zutMachIniCallback);
  int32_t result = xcsSTANZA_KEEP_CONTINUE;
  if (xcsCompareKeyStrings(header->key, "LogDefaults") == 0)
    result = alnLogDefaultsStanzaReadCB(context, first, header, last);
  xtrFNC_EXIT(KJFN_zutMachIniCallback, result);
  return result;
}

extern "C" ReturnCode zutReadMachineIniFile(uint32_t mode, SubpoolHandle subpool, const char *qmName) noexcept {
  xtrFNC_ENTRY(KJFN_zutReadMachineIniFile);
  char path[XCS_MAX_PATH] = "";
  zutStanzaContext ctx;
  zutInitStanzaContext(&ctx, subpool, path, qmName, xcsINI_READ, zutACTION_READ, zutFILE_MACHINE);
  ctx.CallerMode = mode;
  ReturnCode rc = KJRC_UNEXPECTED_ERROR;
  if (machine_path(path, sizeof path, KJFN_zutReadMachineIniFile)) {
    rc = xcsBrowseIniCallback(path, xcsINI_READ, &ctx, nullptr, zutMachIniCallback);
    if (rc == 0) {
      rc = ctx.Status;
    } else if (rc != xecU_E_INI_FILE_NOT_FOUND) {
      xcsFFSTUnexpectedRC(KJFN_zutReadMachineIniFile, 1, rc);
      rc = krcE_UNEXPECTED_ERROR;
    }
  }
  xtrFNC_EXIT(KJFN_zutReadMachineIniFile, rc);
  return rc;
}

// Checks the stanza first and then acts on it as ctx->Action says, so reading, replacing and
// deleting share one definition of a well-formed stanza.
extern "C" int32_t zutDefQMCallback(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_zutDefQMCallback);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  int32_t result = xcsSTANZA_KEEP_CONTINUE;
  bool bad = false;
  uint32_t names = 0;
  const char *name = nullptr;
  for (StanzaLine *l = header->next; l != nullptr && !bad; l = l->next) {
    if (l->type == xcsLINE_COMMENT) continue;
    // Anything but a Name with 1 to zutQM_NAME_LENGTH characters makes the stanza bad. The length
    // check here is also what bounds the copy into DefaultQMName below.
    if (l->type == xcsLINE_ATTRIBUTE && is_key(l, "Name") && length_of(l->value) > 0 &&
        length_of(l->value) <= zutQM_NAME_LENGTH) {
      if (names++ == 0) name = l->value;
    } else {
      bad = true;
    }
  }
  if (bad) ctx->Status = lpiRC_INVALID_DEFQM_STANZA;
  switch (ctx->Action) {
    case zutDEFQM_READ:
      // A stanza without any Name is not bad by the loop above, so reading must also ask for
      // exactly one. The first stanza decides, as the browse is abandoned afterwards.
      if (!bad && names == 1)
        std::memcpy(ctx->DefaultQMName, name, std::strlen(name) + 1);
      else
        ctx->Status = lpiRC_INVALID_DEFQM_STANZA;
      result = xcsSTANZA_ABANDON;
      break;
    case zutDEFQM_REPLACE:
      // A bad stanza is left as it stands and its status goes back to the caller. One with no Name
      // passes and simply gains the new one, which is why the result of the deletion is ignored.
      if (!bad) {
        (void)xcsDeleteIniAttribute("Name", header);
        if (xcsAddNewIniAttribute(header, "Name", ctx->NewName) == nullptr) {
          // A null answer from the insertion is taken as lack of storage, and the walk stops
          // because the old Name has already been taken out of the stanza in hand.
          ctx->Status = krcE_STORAGE_NOT_AVAILABLE;
          result = xcsSTANZA_ABANDON;
        }
      }
      break;
    case zutDEFQM_DELETE:
      // The drop does not depend on the check above, so a malformed stanza goes as well.
      result = xcsSTANZA_DROP;
      break;
    default:
      break;
  }
  xtrFNC_EXIT(KJFN_zutDefQMCallback, result);
  return result;
}

// The result is a fixed field of zutQM_NAME_LENGTH characters, converted from the file's string,
// so callers should not rely on a terminator.
extern "C" ReturnCode zutObtainDefaultQMName(char name[zutQM_NAME_LENGTH]) noexcept {
  xtrFNC_ENTRY(KJFN_zutObtainDefaultQMName);
  char path[XCS_MAX_PATH] = "";
  zutStanzaContext ctx;
  zutInitStanzaContext(&ctx, xcsIC_MINI_SUBPOOL, path, nullptr, xcsINI_READ, zutDEFQM_READ, zutFILE_MACHINE);
  ReturnCode rc = KJRC_UNEXPECTED_ERROR;
  if (machine_path(path, sizeof path, KJFN_zutObtainDefaultQMName)) {
    rc = map_ini_rc(xcsBrowseIniCallback(path, xcsINI_READ, &ctx, "DefaultQueueManager", zutDefQMCallback),
                    KJFN_zutObtainDefaultQMName, 1);
    // The callback's status counts only once the browse itself has succeeded; otherwise the mapped
    // file code is the answer.
    if (rc == 0) rc = ctx.Status;
    if (rc == 0) {
      zutCvtKJNameFromStr(ctx.DefaultQMName, name, zutQM_NAME_LENGTH);
      // The check works on the converted field, so name has already been handed over for writing
      // when lrcE_INVALID_DEFQM_STANZA comes back. Its content is meaningful only with 0.
      if (zutCheckValidName(name, 0, 0, nullptr) != 0) rc = lrcE_INVALID_DEFQM_STANZA;
    }
  }
  xtrFNC_EXIT(KJFN_zutObtainDefaultQMName, rc);
  return rc;
}

extern "C" ReturnCode zutDefineDefaultQM(const char *name) noexcept {
  xtrFNC_ENTRY(KJFN_zutDefineDefaultQM);
  char path[XCS_MAX_PATH] = "";
  zutStanzaContext ctx;
  zutInitStanzaContext(&ctx, xcsIC_MINI_SUBPOOL, path, nullptr, xcsINI_EDIT, zutDEFQM_REPLACE, zutFILE_MACHINE);
  // The context holds the caller's pointer, which zutDefQMCallback reads during the browse below.
  ctx.NewName = name;
  ReturnCode rc = KJRC_UNEXPECTED_ERROR;
  // Checked before the path is even looked up, so an unacceptable name never leads to an edit.
  if (!zutiWritableValue(name, zutQM_NAME_LENGTH)) {
    rc = lpiRC_INVALID_DEFQM_STANZA;
  } else if (machine_path(path, sizeof path, KJFN_zutDefineDefaultQM)) {
    rc = map_ini_rc(xcsBrowseIniCallback(path, xcsINI_EDIT, &ctx, "DefaultQueueManager", zutDefQMCallback),
                    KJFN_zutDefineDefaultQM, 1);
    // Nothing to replace means the stanza has to be created; name's own address serves as the
    // one-element array of values.
    if (rc == lrcW_KEY_NOT_FOUND) {
      const char *keys[] = {"Name"};
      rc = append_stanza(path, "DefaultQueueManager", keys, &name, 1, KJFN_zutDefineDefaultQM);
    } else if (rc == 0) {
      rc = ctx.Status;
    }
  }
  xtrFNC_EXIT(KJFN_zutDefineDefaultQM, rc);
  return rc;
}

// When there is no default to remove, the answer is lrcW_KEY_NOT_FOUND, without a report.
extern "C" ReturnCode zutUnDefineDefaultQM(void) noexcept {
  xtrFNC_ENTRY(KJFN_zutUnDefineDefaultQM);
  char path[XCS_MAX_PATH] = "";
  zutStanzaContext ctx;
  zutInitStanzaContext(&ctx, xcsIC_MINI_SUBPOOL, path, nullptr, xcsINI_EDIT, zutDEFQM_DELETE, zutFILE_MACHINE);
  ReturnCode rc = KJRC_UNEXPECTED_ERROR;
  if (machine_path(path, sizeof path, KJFN_zutUnDefineDefaultQM)) {
    rc = map_ini_rc(xcsBrowseIniCallback(path, xcsINI_EDIT, &ctx, "DefaultQueueManager", zutDefQMCallback),
                    KJFN_zutUnDefineDefaultQM, 1);
    if (rc == 0) rc = ctx.Status;
  }
  xtrFNC_EXIT(KJFN_zutUnDefineDefaultQM, rc);
  return rc;
}

extern "C" ReturnCode zutDeleteQMStanza(SubpoolHandle subpool, const char *name) noexcept {
  xtrFNC_ENTRY(KJFN_zutDeleteQMStanza);
  char path[XCS_MAX_PATH] = "";
  zutStanzaContext ctx;
  // The edit mode and the delete action belong together: the action sends zutQMStanzaCallback to
  // the delete callback, whose drop needs a browse that may change the file.
  zutInitStanzaContext(&ctx, subpool, path, name, xcsINI_EDIT, zutQMSTANZA_DELETE, zutFILE_MACHINE);
  ctx.Status = lpiRC_KEY_NOT_FOUND;
  ReturnCode rc = KJRC_UNEXPECTED_ERROR;
  if (machine_path(path, sizeof path, KJFN_zutDeleteQMStanza)) {
    rc = browse_status(path, xcsINI_EDIT, &ctx, "QueueManager", zutQMStanzaCallback, KJFN_zutDeleteQMStanza);
  }
  xtrFNC_EXIT(KJFN_zutDeleteQMStanza, rc);
  return rc;
}

extern "C" ReturnCode zutCreateQMStanza(SubpoolHandle subpool, const char *name, const char *prefix,
                                        const char *directory) noexcept {
  xtrFNC_ENTRY(KJFN_zutCreateQMStanza);
  char path[XCS_MAX_PATH] = "";
  ReturnCode rc = 0;
  // All three values are checked before the old stanza is touched, so unusable input cannot cost
  // an existing entry.
  if (!zutiWritableValue(name, zutQM_NAME_LENGTH) || !zutiWritableValue(prefix, zutPREFIX_LENGTH) ||
      !zutiWritableValue(directory, zutQM_NAME_LENGTH)) {
    rc = lpiRC_INVALID_QM_STANZA;
  } else {
    rc = zutDeleteQMStanza(subpool, name);
    // Any other code from the removal is returned as it is and nothing is appended, so a failed
    // edit is not followed by a second stanza of the same name.
    if (rc == lpiRC_KEY_NOT_FOUND) {
      // Preset again because rc holds the removal's code, which would otherwise be returned if the
      // path could not be found.
      rc = KJRC_UNEXPECTED_ERROR;
      if (machine_path(path, sizeof path, KJFN_zutCreateQMStanza)) {
        // The two arrays run in parallel, and their order is the order of the lines in the new
        // stanza.
        const char *keys[] = {"Name", "Prefix", "Directory"};
        const char *values[] = {name, prefix, directory};
        rc = append_stanza(path, "QueueManager", keys, values, 3, KJFN_zutCreateQMStanza);
      }
    }
  }
  xtrFNC_EXIT(KJFN_zutCreateQMStanza, rc);
  return rc;
}

// Reads CLWLMode from ExitProperties. Lines that are not attributes are skipped here rather than
// refused, unlike in the queue manager stanzas.
extern "C" int32_t zutExitPropertiesCB(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_zutExitPropertiesCB);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  for (StanzaLine *l = header->next; l != nullptr; l = l->next) {
    if (l->type != xcsLINE_ATTRIBUTE) continue;
    ReturnCode message = 0;
    if (!is_key(l, "CLWLMode"))
      message = lrcW_INI_UNKNOWN_ATTRIBUTE;
    else if (ctx->NameCount++ > 0 || l->value == nullptr)
      message = lrcW_INI_INVALID_VALUE;
    else if (std::strcmp(l->value, "FAST") == 0)
      ctx->WLMMode = 1;
    else if (std::strcmp(l->value, "SAFE") == 0)
      ctx->WLMMode = 0;
    else
      message = lrcW_INI_INVALID_VALUE;
    if (message != 0) {
      zutReportStanzaLine(ctx, message, l);
      ctx->Status = lpiRC_INVALID_QM_STANZA;
      break;
    }
  }
  xtrFNC_EXIT(KJFN_zutExitPropertiesCB, xcsSTANZA_KEEP_CONTINUE);
  return xcsSTANZA_KEEP_CONTINUE;
}

// wlmMode must not be null, as it is written on every path. It is 1 only after a valid FAST; a bad
// stanza gives 0 whatever WLMMode had been set to before the error was found.
extern "C" ReturnCode zutObtainWLMExitMode(uint32_t mode, SubpoolHandle subpool, uint32_t *wlmMode) noexcept {
  xtrFNC_ENTRY(KJFN_zutObtainWLMExitMode);
  char path[XCS_MAX_PATH] = "";
  zutStanzaContext ctx;
  zutInitStanzaContext(&ctx, subpool, path, nullptr, xcsINI_READ, zutACTION_READ, zutFILE_MACHINE);
  ctx.CallerMode = mode;
  ReturnCode rc = KJRC_UNEXPECTED_ERROR;
  if (machine_path(path, sizeof path, KJFN_zutObtainWLMExitMode)) {
    // A file without this stanza is no error: the status from the context's initialisation is
    // returned.
    rc = browse_status(path, xcsINI_READ, &ctx, "ExitProperties", zutExitPropertiesCB, KJFN_zutObtainWLMExitMode);
  }
  *wlmMode = ctx.Status == 0 ? ctx.WLMMode : 0;
  xtrFNC_EXIT(KJFN_zutObtainWLMExitMode, rc);
  return rc;
}
