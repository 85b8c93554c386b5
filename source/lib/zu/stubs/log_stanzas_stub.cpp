// The application library's stand-in for the log manager's readers and writer
// of the "LogDefaults" and "Log" stanzas (the queue manager library has the
// real ones, lqm/log/log_stanzas.cpp, and only it creates queue managers): the values are checked and kept in this process, and a new
// qm.ini gets a "Log" stanza from the built-in defaults, the kept LogDefaults
// values and then the kept Log values.
#include <cstdio>
#include <cstring>
#include <string>

#include "configuration_files.h"
#include "ffst.h"
#include "paths.h"
#include "trace.h"

namespace {

enum Field { kPrimary, kSecondary, kPages, kType, kBuffers, kPath, kFields };

struct LogValues {
  bool given[kFields];
  unsigned number[kFields];
  std::string path;
};

LogValues defaults{}, queueManager{};

struct NumberKey {
  const char *key;
  Field field;
  unsigned low, high;
};
constexpr NumberKey kNumbers[] = {{"LogPrimaryFiles", kPrimary, 2, 62},
                                  {"LogSecondaryFiles", kSecondary, 1, 61},
                                  {"LogFilePages", kPages, 64, 16384},
                                  {"LogBufferPages", kBuffers, 4, 32}};

// "%hu%c" with exactly one item: digits only, at most 65535.
bool small_number(const char *text, unsigned *out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  unsigned long n = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > 65535) return false;
  }
  *out = static_cast<unsigned>(n);
  return true;
}

int32_t read_stanza(void *context, StanzaLine *header, const char *stanza, uint32_t fileKind,
                    const char *pathKey, size_t pathLimit, LogValues *values, FunctionId fid) {
  auto *ctx = static_cast<zutStanzaContext *>(context);
  if (ctx->Action != zutACTION_READ || ctx->FileKind != fileKind || header == nullptr ||
      std::strcmp(header->key, stanza) != 0) {
    xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
            xcsDumpList({{"Callback Context", ctx, sizeof *ctx},
                         {"Stanza Name", header != nullptr ? header->key : "",
                          header != nullptr ? static_cast<uint32_t>(std::strlen(header->key) + 1) : 1u}}),
            0, 0);
    ctx->Status = lpiRC_CSPRC_UNEXPECTED_ERROR;
    return xcsSTANZA_ABANDON;
  }
  for (bool &g : values->given) g = false;
  for (StanzaLine *l = header->next; l != nullptr; l = l->next) {
    if (l->type != xcsLINE_ATTRIBUTE || l->key == nullptr) continue;
    bool known = false, valid = false;
    for (const NumberKey &k : kNumbers) {
      if (std::strcmp(l->key, k.key) != 0) continue;
      known = true;
      unsigned n = 0;
      if (small_number(l->value, &n) && n >= k.low && n <= k.high) {
        values->number[k.field] = n;
        values->given[k.field] = valid = true;
      }
    }
    if (std::strcmp(l->key, "LogType") == 0) {
      known = true;
      if (l->value != nullptr && (std::strcmp(l->value, "CIRCULAR") == 0 || std::strcmp(l->value, "LINEAR") == 0)) {
        values->number[kType] = std::strcmp(l->value, "CIRCULAR") == 0 ? 0u : 2u;
        values->given[kType] = valid = true;
      }
    } else if (std::strcmp(l->key, pathKey) == 0) {
      known = true;
      size_t n = l->value != nullptr ? std::strlen(l->value) : 0;
      if (n >= 1 && n <= pathLimit) {
        values->path = l->value;
        values->given[kPath] = valid = true;
      }
    }
    if (!known)
      zutReportStanzaLine(ctx, lrcW_INI_UNKNOWN_ATTRIBUTE, l);
    else if (!valid)
      zutReportStanzaLine(ctx, lrcW_INI_INVALID_VALUE, l);
  }
  ctx->Status = 0;
  return xcsSTANZA_KEEP_CONTINUE;
}

void apply(const LogValues &values, unsigned *number, std::string *path, const char *dir, bool appendDir) {
  for (int f = 0; f < kPath; ++f)
    if (values.given[f]) number[f] = values.number[f];
  if (values.given[kPath]) {
    *path = values.path;
    if (path->back() != '/') *path += '/';
    if (appendDir) *path += std::string(dir) + "/";
  }
}

}  // namespace

extern "C" int32_t alnLogDefaultsStanzaReadCB(void *context, StanzaLine *, StanzaLine *header,
                                              StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_alnLogDefaultsStanzaReadCB);
  int32_t result = read_stanza(context, header, "LogDefaults", zutFILE_MACHINE, "LogDefaultPath", 974,
                               &defaults, KJFN_alnLogDefaultsStanzaReadCB);
  xtrFNC_EXIT(KJFN_alnLogDefaultsStanzaReadCB, result);
  return result;
}

extern "C" int32_t alnLogStanzaReadCB(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_alnLogStanzaReadCB);
  int32_t result = read_stanza(context, header, "Log", zutFILE_QM, "LogPath", 1023, &queueManager,
                               KJFN_alnLogStanzaReadCB);
  xtrFNC_EXIT(KJFN_alnLogStanzaReadCB, result);
  return result;
}

extern "C" ReturnCode alnLogBuildLineList(zutStanzaContext *context, StanzaLine **first) noexcept {
  xtrFNC_ENTRY(KJFN_alnLogBuildLineList);
  ReturnCode rc = 0;
  *first = nullptr;
  const char *dir = context->DirName != nullptr ? context->DirName : "";
  char logRoot[XCS_MAX_PATH];
  if (context->Action != zutACTION_BUILD || context->FileKind != zutFILE_QM ||
      xcsBuildPath(xcsPATH_LOG, dir, logRoot, sizeof logRoot) != 0) {
    xcsFFST(xtrFID_COMPONENT(KJFN_alnLogBuildLineList), xtrFID_INDEX(KJFN_alnLogBuildLineList), 1,
            xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(), xcsDumpList({{"Callback Context", context, sizeof *context}}),
            0, 0);
    rc = krcE_UNEXPECTED_ERROR;
  } else {
    unsigned number[kPath] = {3, 2, 1024, 0, 17};
    std::string path = std::string(logRoot) + "/";
    apply(defaults, number, &path, dir, true);
    apply(queueManager, number, &path, dir, false);
    const char *type = number[kType] == 0 ? "CIRCULAR" : number[kType] == 2 ? "LINEAR" : "ARCHIVED";
    char text[5][16];
    for (int f = 0; f < kPath; ++f) std::snprintf(text[f], sizeof text[f], "%u", number[f]);
    const char *keys[] = {"LogPrimaryFiles", "LogSecondaryFiles", "LogFilePages", "LogType", "LogBufferPages", "LogPath"};
    const char *values[] = {text[kPrimary], text[kSecondary], text[kPages], type, text[kBuffers], path.c_str()};
    StanzaLine *tail = nullptr;
    rc = zutAllocateStanzaLine(&tail, xcsLINE_HEADER, "Log", nullptr);
    *first = tail;
    for (int i = 0; i < 6 && rc == 0; ++i) {
      rc = zutAllocateStanzaLine(&tail->next, xcsLINE_ATTRIBUTE, keys[i], values[i]);
      tail = tail->next;
    }
    if (rc != 0) {
      zutwFreeStanzaLines(*first);
      *first = nullptr;
    }
  }
  xtrFNC_EXIT(KJFN_alnLogBuildLineList, rc);
  return rc;
}
