/*
 * The log's configuration stanzas and the kept values (log_stanzas.h): the
 * readers of "LogDefaults" and "Log", the create command's values, the lines
 * of a new qm.ini, and the one routine that lays the kept values over a
 * configuration for creation, a new file, start-up or deletion.
 *
 * No locks: the block is written by the process that creates or starts the
 * queue manager while nothing else of it runs (log_stanzas.h).
 */
#include <cstdio>
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/log/log_stanzas.h"
#include "paths.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kComponent = 2;

// A key, the flag it gives, and the range of a numeric one.
struct Key {
  const char *name;
  int flag;
  unsigned low, high;
};
// Both bounds are inclusive, and each flag here needs its case in number_field, whose result is
// used without a null test. The order matters too: alnLogDefaultsBuildLineList walks this table
// and writes LogType just before the alnFLAG_BUFFERS entry.
constexpr Key kNumberKeys[] = {{"LogPrimaryFiles", alnFLAG_PRIMARY, 2, 62},
                               {"LogSecondaryFiles", alnFLAG_SECONDARY, 1, 61},
                               {"LogFilePages", alnFLAG_PAGES, 64, 16384},
                               {"LogBufferPages", alnFLAG_BUFFERS, 4, 32}};

// Gives a pointer into *c, so the same lookup serves the reader's store and the builder's print.
// The type and path flags give null.
uint16_t *number_field(LogConfig *c, int flag) {
  switch (flag) {
    case alnFLAG_PRIMARY: return &c->PrimaryFiles;
    case alnFLAG_SECONDARY: return &c->SecondaryFiles;
    case alnFLAG_PAGES: return &c->FilePages;
    case alnFLAG_BUFFERS: return &c->BufferPages;
    default: return nullptr;
  }
}

// The "%hu%c" rule without its traps: digits only, nothing after them, at most 65535.
bool small_number(const char *text, unsigned *out) {
  // A key with no value is refused here rather than read as 0.
  if (text == nullptr || *text == '\0') return false;
  unsigned long n = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    // Testing after each digit keeps n at 655359 or less, so a long run of digits cannot overflow.
    // "65536" becomes 6553 * 10 + 6 and stops here; "0064" passes as 64.
    if (n > 65535) return false;
  }
  *out = static_cast<unsigned>(n);
  return true;
}

// The session's block, made (zeroed) when create is set and it is missing.
ReturnCode kept_block(FunctionId fid, uint32_t probe, bool create, LogStanzaValues **out) {
  *out = nullptr;
  DapSessionData *s = aocSessionData();
  if (s == nullptr) {
    xcsFFST(kComponent, xtrFID_INDEX(fid), probe, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(), nullptr, 0, 0);
    return lrcE_UNEXPECTED_ERROR;
  }
  HSHMEMB handle = s->LogStanzaValues;
  if (handle.Set.Valid == 0) {
    // Without create, a missing block is no failure: the result is 0 and *out stays null.
    if (!create) return 0;
    // Zero fill matters: every given flag starts at 0, so a new block says that nothing was given.
    ReturnCode rc = xcsAllocateMemBlock(labpSessionAnchor->Set, sizeof(LogStanzaValues), xcsMEM_ZERO_FILL, &handle,
                                        nullptr);
    if (rc != 0) return aocStorageResult(fid, probe, rc);
    // The handle goes into the session only after the allocation succeeded; after a failure the
    // next call tries again.
    s->LogStanzaValues = handle;
  }
  void *address = nullptr;
  // The session keeps a handle, not an address, so it is turned into a pointer on each call. A
  // failure here reports probe + 1, so a caller must leave two consecutive probe numbers for this
  // function.
  const ReturnCode rc = xcsHSHMEMBtoPTRFn(&handle, &address);
  if (rc != 0) return aocStorageResult(fid, probe + 1, rc);
  *out = static_cast<LogStanzaValues *>(address);
  return 0;
}

// Appends what the path needs: a '/' when missing, then the directory and '/' when given.
bool compose_path(char *out, size_t size, const char *path, const char *directory) {
  // "/logs" with directory "QM1" gives "/logs/QM1/"; "/logs/" without one stays as it is. An empty
  // path has no last character to look at and gets the slash.
  const size_t n = std::strlen(path);
  const char *slash = n > 0 && path[n - 1] == '/' ? "" : "/";
  const int w = directory != nullptr ? std::snprintf(out, size, "%s%s%s/", path, slash, directory)
                                     : std::snprintf(out, size, "%s%s", path, slash);
  // snprintf returns the length the whole text needs, without its terminator, so a result equal to
  // size already means it was cut. After false, out may hold the cut text and must not be used.
  return w > 0 && static_cast<size_t>(w) < size;
}

// What differs between the two stanzas, so that read_stanza can serve both. The defaults member
// picks the half of the block that is filled and whether the path is kept as written.
struct StanzaKind {
  const char *name;
  uint32_t fileKind;
  const char *pathKey;
  size_t pathLimit;
  FunctionId fid;
  bool defaults;
};
constexpr StanzaKind kDefaultsStanza{"LogDefaults", zutFILE_MACHINE, "LogDefaultPath", alnDEFAULT_PATH_LIMIT,
                                     KJFN_alnLogDefaultsStanzaReadCB, true};
constexpr StanzaKind kLogStanza{"Log", zutFILE_QM, "LogPath", alnLOG_PATH_LIMIT, KJFN_alnLogStanzaReadCB, false};

// The outcome goes back in two ways: the return value says whether to go on, and ctx->Status
// carries the reason. Nothing is kept unless the action, the file kind and the stanza name all
// match kind.
int32_t read_stanza(const StanzaKind &kind, void *context, StanzaLine *header, StanzaLine *last) {
  auto *ctx = static_cast<zutStanzaContext *>(context);
  if (ctx == nullptr || ctx->Action != zutACTION_READ || ctx->FileKind != kind.fileKind || header == nullptr ||
      header->key == nullptr || std::strcmp(header->key, kind.name) != 0) {
    const char *name = header != nullptr && header->key != nullptr ? header->key : "";
    xcsFFST(kComponent, xtrFID_INDEX(kind.fid), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
            xcsDumpList({{"Callback Context", ctx, ctx != nullptr ? static_cast<uint32_t>(sizeof *ctx) : 0u},
                         {"Stanza Name", name, static_cast<uint32_t>(std::strlen(name) + 1)}}),
            0, 0);
    if (ctx != nullptr) ctx->Status = lpiRC_CSPRC_UNEXPECTED_ERROR;
    return xcsSTANZA_ABANDON;
  }
  LogStanzaValues *v = nullptr;
  if (kept_block(kind.fid, 2, true, &v) != 0) {
    ctx->Status = lpiRC_CSPRC_STORAGE_NOT_AVAILABLE;
    return xcsSTANZA_ABANDON;
  }
  uint32_t *given = kind.defaults ? v->DefaultsGiven : v->LogGiven;
  LogConfig *config = kind.defaults ? &v->Defaults : &v->Log;
  // Each reading of a stanza replaces the one before. Old numbers may stay in config, but with
  // their flags at 0 they no longer count. For "Log" this also drops the flags that
  // alnVoilaCommandLine set.
  for (int f = 0; f < alnGIVEN_FLAGS; ++f) given[f] = 0;
  // The walk includes last and stops there, even if the list goes on. A stanza whose header is
  // also its last line has no attributes.
  for (StanzaLine *l = header != last ? header->next : nullptr; l != nullptr; l = l == last ? nullptr : l->next) {
    if (l->type != xcsLINE_ATTRIBUTE || l->key == nullptr) continue;
    // These two sort a line into three outcomes: unknown key, known key with a bad value, or value
    // kept.
    bool known = false, valid = false;
    for (const Key &k : kNumberKeys) {
      if (std::strcmp(l->key, k.name) != 0) continue;
      known = true;
      unsigned n = 0;
      // A LogFilePages of 32 parses but lies below 64, so it is reported and not stored. When a
      // key is repeated, the last valid line wins, and a bad one leaves the earlier value in
      // force.
      if (small_number(l->value, &n) && n >= k.low && n <= k.high) {
        *number_field(config, k.flag) = static_cast<uint16_t>(n);
        given[k.flag] = valid = true;
      }
    }
    // The comparison is exact, so "circular" in lower case counts as an invalid value.
    if (std::strcmp(l->key, "LogType") == 0) {
      known = true;
      const bool circular = l->value != nullptr && std::strcmp(l->value, "CIRCULAR") == 0;
      if (circular || (l->value != nullptr && std::strcmp(l->value, "LINEAR") == 0)) {
        config->LogType = circular ? almLOG_TYPE_CIRCULAR : almLOG_TYPE_LINEAR;
        given[alnFLAG_TYPE] = valid = true;
      }
    } else if (std::strcmp(l->key, kind.pathKey) == 0) {
      known = true;
      // A missing value counts as length 0 and fails the range test below.
      const size_t n = l->value != nullptr ? std::strlen(l->value) : 0;
      char *kept = kind.defaults ? v->DefaultPath : v->LogPath;
      if (n >= 1 && n <= kind.pathLimit) {
        // A Log path is kept as it will be used; a default path gets each queue manager's directory later.
        if (kind.defaults)
          std::memcpy(kept, l->value, n + 1);
        else
          compose_path(kept, alnLOG_PATH_BYTES, l->value, nullptr);
        given[alnFLAG_PATH] = valid = true;
      }
    }
    if (!known)
      zutReportStanzaLine(ctx, lrcW_INI_UNKNOWN_ATTRIBUTE, l);
    else if (!valid)
      zutReportStanzaLine(ctx, lrcW_INI_INVALID_VALUE, l);
  }
  // Bad lines have been reported one by one and cost only their own attribute; the stanza as a
  // whole still succeeds.
  ctx->Status = 0;
  return xcsSTANZA_KEEP_CONTINUE;
}

// The halves' values that the purpose takes, laid over config and path.
void apply_half(alnPurpose purpose, const uint32_t *given, const LogConfig &values, const char *keptPath,
                const char *directory, LogConfig *config, char *path) {
  // Deletion takes nothing but the path. The page count and the log type are taken only for
  // creation and a new file; for other purposes the caller's config keeps its own.
  const bool counts = purpose != alnFOR_DELETION;
  const bool shape = purpose == alnFOR_CREATION || purpose == alnFOR_NEW_FILE;
  if (counts && given[alnFLAG_PRIMARY]) config->PrimaryFiles = values.PrimaryFiles;
  if (counts && given[alnFLAG_SECONDARY]) config->SecondaryFiles = values.SecondaryFiles;
  if (counts && given[alnFLAG_BUFFERS]) config->BufferPages = values.BufferPages;
  if (shape && given[alnFLAG_PAGES]) config->FilePages = values.FilePages;
  if (shape && given[alnFLAG_TYPE]) config->LogType = values.LogType;
  if (given[alnFLAG_PATH]) {
    // Composed aside first, so a path that does not fit leaves the one already in path. The copy
    // moves the full alnLOG_PATH_BYTES, so the caller's buffer must be that large.
    char composed[alnLOG_PATH_BYTES];
    if (compose_path(composed, sizeof composed, keptPath, directory)) std::memcpy(path, composed, sizeof composed);
  }
}

// Appends one new line to *tail.
ReturnCode add_line(StanzaLine **first, StanzaLine **tail, uint32_t type, const char *key, const char *value) {
  // On failure the list stays as it was, and the caller must free the lines added before.
  StanzaLine *line = nullptr;
  const ReturnCode rc = zutAllocateStanzaLine(&line, type, key, value);
  if (rc != 0) return rc;
  if (*tail == nullptr)
    *first = line;
  else
    (*tail)->next = line;
  *tail = line;
  return 0;
}

const char *type_word(uint32_t type) {
  // The two words must stay the same as those read_stanza compares with, or a written file would
  // not read back.
  return type == almLOG_TYPE_CIRCULAR ? "CIRCULAR" : type == almLOG_TYPE_LINEAR ? "LINEAR" : "ARCHIVED";
}

ReturnCode build_failure(FunctionId fid, uint32_t probe, const zutStanzaContext *ctx) {
  xcsFFST(kComponent, xtrFID_INDEX(fid), probe, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
          xcsDumpList({{"Callback Context", ctx, ctx != nullptr ? static_cast<uint32_t>(sizeof *ctx) : 0u}}), 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

}  // namespace

// Never makes the block: null means there is nothing to lay over, and callers go on with their
// defaults. The pointer leads to the live block, not to a copy.
extern "C" LogStanzaValues *alnKeptValues(void) noexcept {
  DapSessionData *s = aocSessionData();
  if (s == nullptr || s->LogStanzaValues.Set.Valid == 0) return nullptr;
  void *address = nullptr;
  return xcsHSHMEMBtoPTRFn(&s->LogStanzaValues, &address) == 0 ? static_cast<LogStanzaValues *>(address) : nullptr;
}

// The caller fills config first, since only given values are overwritten. Later layers win:
// built-in path, then LogDefaults, then Log. With LogPrimaryFiles 4 in LogDefaults and 6 in Log,
// the result is 6.
extern "C" ReturnCode alnApplyKeptValues(alnPurpose purpose, const char *directory, LogConfig *config,
                                         char *path) noexcept {
  // The built-in location is composed even if a kept path will replace it, so path is set when
  // nothing was kept. A failure here returns before config is touched.
  char fallback[XCS_MAX_PATH];
  if (xcsBuildPath(xcsPATH_LOG, directory, fallback, sizeof fallback) != 0 ||
      !compose_path(path, alnLOG_PATH_BYTES, fallback, nullptr))
    return lrcE_S_LOG_LOCATION_INVALID;
  if (const LogStanzaValues *v = alnKeptValues()) {
    apply_half(purpose, v->DefaultsGiven, v->Defaults, v->DefaultPath, directory, config, path);
    // No directory is added: a kept LogPath already names the queue manager's own log directory.
    apply_half(purpose, v->LogGiven, v->Log, v->LogPath, nullptr, config, path);
  }
  return 0;
}

extern "C" ReturnCode alnVoilaCommandLine(const LogConfig *config, const char *path,
                                          const uint32_t given[alnGIVEN_FLAGS]) noexcept {
  xtrFNC_ENTRY(KJFN_alnVoilaCommandLine);
  ReturnCode rc = 0;
  bool any = false;
  // With no flag set, the function returns 0 without looking at path or making a block.
  for (int f = 0; f < alnGIVEN_FLAGS; ++f) any = any || given[f] != 0;
  char composed[alnLOG_PATH_BYTES] = "";
  if (any && given[alnFLAG_PATH] != 0) {
    // The path goes into qm.ini as a value: one that would end the line or start a comment there
    // would be read back as something else.
    const SessionAnchor *anchor = labpSessionAnchor;
    // The path is tested both as typed and with the directory added, because the composed text is
    // what the file will hold.
    if (path == nullptr || anchor == nullptr || !zutiWritableValue(path, alnDEFAULT_PATH_LIMIT - 1) ||
        !compose_path(composed, sizeof composed, path, anchor->DirName) ||
        !zutiWritableValue(composed, alnLOG_PATH_LIMIT))
      rc = lrcE_S_LOG_LOCATION_INVALID;
  }
  LogStanzaValues *v = nullptr;
  // The block is fetched only after the path has passed, so a refused path leaves the kept values
  // unchanged.
  if (any && rc == 0) rc = kept_block(KJFN_alnVoilaCommandLine, 1, true, &v);
  if (v != nullptr) {
    // The whole structure is copied, including values nobody gave; the flags set next decide which
    // of them count.
    v->Log = *config;
    for (int f = 0; f < alnGIVEN_FLAGS; ++f) v->LogGiven[f] = given[f] != 0 ? 1u : 0u;
    if (given[alnFLAG_PATH] != 0) std::memcpy(v->LogPath, composed, sizeof composed);
  }
  xtrFNC_EXIT(KJFN_alnVoilaCommandLine, rc);
  return rc;
}

extern "C" int32_t alnLogDefaultsStanzaReadCB(void *context, StanzaLine *, StanzaLine *header,
                                              StanzaLine *last) noexcept {
  xtrFNC_ENTRY(KJFN_alnLogDefaultsStanzaReadCB);
  const int32_t result = read_stanza(kDefaultsStanza, context, header, last);
  xtrFNC_EXIT(KJFN_alnLogDefaultsStanzaReadCB, result);
  return result;
}

extern "C" int32_t alnLogStanzaReadCB(void *context, StanzaLine *, StanzaLine *header, StanzaLine *last) noexcept {
  xtrFNC_ENTRY(KJFN_alnLogStanzaReadCB);
  const int32_t result = read_stanza(kLogStanza, context, header, last);
  xtrFNC_EXIT(KJFN_alnLogStanzaReadCB, result);
  return result;
}

// Writes every key, given or not, so the new file states the full configuration. On success the
// caller owns the list; on failure *first is null.
extern "C" ReturnCode alnLogBuildLineList(zutStanzaContext *context, StanzaLine **first) noexcept {
  xtrFNC_ENTRY(KJFN_alnLogBuildLineList);
  ReturnCode rc = 0;
  *first = nullptr;
  LogConfig config = almLogConfigDefaults;
  char path[alnLOG_PATH_BYTES];
  // The order of the tests matters: alnApplyKeptValues runs last because it needs context and its
  // DirName.
  if (context == nullptr || context->Action != zutACTION_BUILD || context->FileKind != zutFILE_QM ||
      context->DirName == nullptr || alnApplyKeptValues(alnFOR_NEW_FILE, context->DirName, &config, &path[0]) != 0) {
    rc = build_failure(KJFN_alnLogBuildLineList, 1, context);
  } else {
    // The limit of 63 files is the log's, applied when it is made: the file says what was asked.
    char numbers[4][8];
    const uint16_t values[4] = {config.PrimaryFiles, config.SecondaryFiles, config.FilePages, config.BufferPages};
    for (int i = 0; i < 4; ++i) std::snprintf(numbers[i], sizeof numbers[i], "%hu", values[i]);
    const char *keys[] = {"LogPrimaryFiles", "LogSecondaryFiles", "LogFilePages", "LogType", "LogBufferPages", "LogPath"};
    // Runs in step with keys. The buffer pages are numbers[3] but stand fifth, after the log type.
    const char *texts[] = {numbers[0], numbers[1], numbers[2], type_word(config.LogType), numbers[3], path};
    StanzaLine *tail = nullptr;
    rc = add_line(first, &tail, xcsLINE_HEADER, "Log", nullptr);
    for (int i = 0; i < 6 && rc == 0; ++i) rc = add_line(first, &tail, xcsLINE_ATTRIBUTE, keys[i], texts[i]);
    if (rc != 0) {
      alnwFreeStanzaLines(*first);
      *first = nullptr;
    }
  }
  xtrFNC_EXIT(KJFN_alnLogBuildLineList, rc);
  return rc;
}

// Unlike the "Log" builder, this writes only what was given. Without a block it returns 0 and an
// empty list; with a block that has no flags set, the header stands alone.
extern "C" ReturnCode alnLogDefaultsBuildLineList(zutStanzaContext *context, StanzaLine **first) noexcept {
  xtrFNC_ENTRY(KJFN_alnLogDefaultsBuildLineList);
  ReturnCode rc = 0;
  *first = nullptr;
  const LogStanzaValues *v = alnKeptValues();
  if (context == nullptr || context->Action != zutACTION_BUILD || context->FileKind != zutFILE_MACHINE) {
    rc = build_failure(KJFN_alnLogDefaultsBuildLineList, 1, context);
  } else if (v != nullptr) {
    StanzaLine *tail = nullptr;
    rc = add_line(first, &tail, xcsLINE_HEADER, "LogDefaults", nullptr);
    char number[8];
    for (const Key &k : kNumberKeys) {
      // The file's key order: the numeric keys with the log type after the pages.
      if (rc == 0 && k.flag == alnFLAG_BUFFERS && v->DefaultsGiven[alnFLAG_TYPE] != 0)
        rc = add_line(first, &tail, xcsLINE_ATTRIBUTE, "LogType", type_word(v->Defaults.LogType));
      // This skip comes after the LogType test, so the type is written even when LogBufferPages
      // was not given.
      if (rc != 0 || v->DefaultsGiven[k.flag] == 0) continue;
      // number_field needs a LogConfig it may write to, and v is const, so it works on a copy.
      LogConfig copy = v->Defaults;
      std::snprintf(number, sizeof number, "%hu", *number_field(&copy, k.flag));
      rc = add_line(first, &tail, xcsLINE_ATTRIBUTE, k.name, number);
    }
    // The path goes out as it was kept, without a queue manager's directory, so it reads back
    // unchanged.
    if (rc == 0 && v->DefaultsGiven[alnFLAG_PATH] != 0)
      rc = add_line(first, &tail, xcsLINE_ATTRIBUTE, "LogDefaultPath", v->DefaultPath);
    if (rc != 0) {
      alnwFreeStanzaLines(*first);
      *first = nullptr;
    }
  }
  xtrFNC_EXIT(KJFN_alnLogDefaultsBuildLineList, rc);
  return rc;
}

extern "C" void alnwFreeStanzaLines(StanzaLine *first) noexcept {
  // The lines come from the utilities' allocator, so that the writer of a new qm.ini frees the whole
  // list it spliced them into with one call.
  zutwFreeStanzaLines(first);
}
