/*
 * Readers of the TCP, LU62 and CHANNELS stanzas and of the listener command line.
 * Nothing here is shared: each call works on the caller's blocks; the stanza
 * browser takes the file's read lock for the length of one browse.
 */
#include "comms_configuration.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "queue_manager_details.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "paths.h"
#include "trace.h"

namespace {

constexpr ReturnCode kStanzaNotFound = 0x10006164;
constexpr ReturnCode kFileMissing = 0x20006166;
constexpr size_t kQMgrNameLength = 48;

constexpr cccKeyword kAdoptKeywords[] = {
    {"NO", cccADOPT_NO},     {"SDR", cccADOPT_SDR},           {"SVR", cccADOPT_SVR},
    {"RCVR", cccADOPT_RCVR}, {"CLUSRCVR", cccADOPT_CLUSRCVR}, {"FASTPATH", cccADOPT_FASTPATH},
    {"ALL", cccADOPT_ALL},   {nullptr, 0},
};
constexpr cccKeyword kCheckKeywords[] = {
    {"QM", cccCHECK_QM}, {"ADDRESS", cccCHECK_ADDRESS}, {"NAME", cccCHECK_NAME},
    {"ALL", cccCHECK_ALL}, {nullptr, 0},
};

struct CommsContext {
  CommsParms *Parms;
  ChannelErrorRecord *Error;
};

struct ConfigContext {
  ChannelConfig *Config;
  ChannelErrorRecord *Error;
};

// The queue manager's name up to its first blank (at most 48 characters).
void name_of(const char *field, char out[kQMgrNameLength + 1]) {
  size_t n = 0;
  while (n < kQMgrNameLength && field[n] != ' ' && field[n] != '\0') ++n;
  std::memcpy(out, field, n);
  out[n] = '\0';
}

enum class ForClient { QmIniBeside, MachineFile };

// The stanza file of the queue manager the name gives: blank for the default
// queue manager (whose name is handed back), "*" for a client.
ReturnCode stanza_file(char *qmField, ForClient client, char *path, uint32_t length,
                       ChannelErrorRecord *error) {
  char name[kQMgrNameLength + 1];
  ReturnCode rc = 0;
  if (qmField[0] == '*') {
    rc = xcsGetIniFilename(nullptr, path, length);
    if (rc == 0 && client == ForClient::QmIniBeside) {
      // The client reads a qm.ini in the directory of the machine-wide file.
      char *slash = std::strrchr(path, '/');
      size_t dir = slash != nullptr ? static_cast<size_t>(slash - path + 1) : 0;
      if (dir + sizeof "qm.ini" > length) rc = rrcE_Q_MGR_DOES_NOT_EXIST;
      else std::memcpy(path + dir, "qm.ini", sizeof "qm.ini");
    }
    if (rc != 0) rrxError(error, rrcE_Q_MGR_DOES_NOT_EXIST, 0, 0, -1, "*", 0, nullptr, 0, nullptr);
    return rc != 0 ? rrcE_Q_MGR_DOES_NOT_EXIST : 0;
  }
  name_of(qmField, name);
  bool isDefault = name[0] == '\0';
  if (isDefault) {
    // The stanza's name is NUL-filled; the field is blank-padded as the caller's would be.
    char found[kQMgrNameLength];
    std::memset(qmField, ' ', kQMgrNameLength);
    if (lpiGetDefaultQmgrName(found) == 0) std::memcpy(qmField, found, strnlen(found, sizeof found));
    name_of(qmField, name);
  }
  if (name[0] == '\0' || xcsGetIniFilename(name, path, length) != 0) {
    rc = isDefault ? rrcE_DEF_Q_MGR_DOES_NOT_EXIST : rrcE_Q_MGR_DOES_NOT_EXIST;
    rrxError(error, rc, 0, 0, -1, name, 0, nullptr, 0, nullptr);
  }
  return rc;
}

// Each attribute line of a stanza, until the visitor asks to stop.
template <typename Visit>
void for_each_key(StanzaLine *header, StanzaLine *last, Visit visit) {
  if (header == nullptr || header == last) return;
  for (StanzaLine *l = header->next; l != nullptr; l = l->next) {
    if (l->type == xcsLINE_ATTRIBUTE && l->key != nullptr && !visit(l->key, l->value != nullptr ? l->value : ""))
      return;
    if (l == last) return;
  }
}

bool starts_with_letter(const char *value, char lower) {
  return value[0] == lower || value[0] == static_cast<char>(std::toupper(static_cast<unsigned char>(lower)));
}

bool key_is(const char *key, const char *name) { return xcsCompareKeyStrings(key, name) == 0; }

// A decimal number that fits 32 bits, blanks around it allowed.
bool decimal(const char *text, int32_t *value) {
  errno = 0;
  char *end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return false;
  *value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

extern "C" void cccPresetConfig(ChannelConfig *config) noexcept {
  std::memset(config, 0xFF, sizeof *config);
  config->Loaded = 0;
  config->RetryAll = 1;
  config->ActiveGiven = 0;
  config->Convert = 1;
}

extern "C" int32_t getint(int32_t *field, const char *text) noexcept {
  int32_t v = 0;
  if (!decimal(text, &v)) return 0;
  if (*field == -1) *field = v;
  return 1;
}

extern "C" int32_t cciTcpParseIni(void *context, StanzaLine *, StanzaLine *header, StanzaLine *last) noexcept {
  auto *c = static_cast<CommsContext *>(context);
  for_each_key(header, last, [c](const char *key, const char *value) {
    bool ok = true;
    if (key_is(key, "Port")) {
      ok = getint(&c->Parms->u.Tcp.Port, value) != 0;
    } else if (key_is(key, "ListenerBacklog")) {
      ok = getint(&c->Parms->u.Tcp.Backlog, value) != 0;
    } else if (key_is(key, "KeepAlive")) {
      if (c->Parms->u.Tcp.KeepAlive == -1) c->Parms->u.Tcp.KeepAlive = starts_with_letter(value, 'y') ? 1 : 0;
    } else {
      ok = false;
    }
    if (!ok) rrxError(c->Error, rrcE_UNEXPECTED_TOKEN, 0, 0, -1, key, -1, value, 0, nullptr);
    return ok;
  });
  return xcsSTANZA_KEEP_STOP;
}

extern "C" int32_t cciLu62ParseIni(void *context, StanzaLine *, StanzaLine *header, StanzaLine *last) noexcept {
  auto *c = static_cast<CommsContext *>(context);
  for_each_key(header, last, [c](const char *key, const char *value) {
    rrxError(c->Error, rrcE_UNEXPECTED_TOKEN, 0, 0, -1, key, -1, value, 0, nullptr);
    return false;
  });
  return xcsSTANZA_KEEP_STOP;
}

extern "C" ReturnCode ccxParseIni(CommsParms *parms, ChannelErrorRecord *error) noexcept {
  xtrFNC_ENTRY(KJFN_ccxParseIni);
  char path[XCS_MAX_PATH];
  CommsContext context{parms, error};
  ReturnCode rc = 0;
  bool client = parms->QMgrName[0] == '*';
  if (parms->TransportType != ccxTRANSPORT_LU62 && parms->TransportType != ccxTRANSPORT_TCP) {
    rrxError(error, rrcE_NO_PROTOCOL_SPECIFIED, parms->TransportType, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  } else if (stanza_file(parms->QMgrName, ForClient::QmIniBeside, path, sizeof path, error) == 0) {
    if (parms->TransportType == ccxTRANSPORT_TCP) {
      rc = xcsBrowseIniCallback(path, xcsINI_READ, &context, "TCP", cciTcpParseIni, 0);
    } else {
      rc = xcsBrowseIniCallback(path, xcsINI_READ, &context, "LU62", cciLu62ParseIni, 0);
      if (rc == kStanzaNotFound)
        rc = xcsBrowseIniCallback(path, xcsINI_READ, &context, "LU6.2", cciLu62ParseIni, 0);
    }
    // A client without a qm.ini of its own simply has no stanza.
    if (rc == kStanzaNotFound || (client && rc == kFileMissing)) {
      xtr_text("QM.INI stanza not found");
    } else if (rc != 0) {
      rrxError(error, rc, 0, 0, -1, path, 0, nullptr, 0, nullptr);
    }
    if (parms->TransportType == ccxTRANSPORT_TCP) {
      if (parms->u.Tcp.Backlog == -1) parms->u.Tcp.Backlog = 100;
      if (parms->u.Tcp.KeepAlive == -1) parms->u.Tcp.KeepAlive = 0;
    }
  }
  rc = error->Code;
  xtrFNC_EXIT(KJFN_ccxParseIni, rc);
  return rc;
}

extern "C" ReturnCode ParseList(const cccKeyword *table, const char *value, uint16_t *field,
                                ChannelErrorRecord *error) noexcept {
  ReturnCode rc = 0;
  uint16_t result = 0;
  const char *p = value;
  while (rc == 0 && *p != '\0') {
    while (*p == ' ' || *p == ',' || *p == '\t') ++p;
    const char *start = p;
    while (*p != '\0' && *p != ' ' && *p != ',' && *p != '\t') ++p;
    size_t n = static_cast<size_t>(p - start);
    if (n == 0) break;
    char word[32];
    bool fits = n < sizeof word;
    if (fits) {
      std::memcpy(word, start, n);
      word[n] = '\0';
      cccUpper(word, static_cast<int32_t>(n));
    }
    const cccKeyword *k = table;
    while (fits && k->Word != nullptr && std::strcmp(k->Word, word) != 0) ++k;
    if (!fits || k->Word == nullptr) {
      rc = rrcE_UNEXPECTED_TOKEN;
      rrxError(error, rc, 0, 0, static_cast<int32_t>(n), start, 0, nullptr, 0, nullptr);
    } else {
      result = static_cast<uint16_t>(result | k->Value);
    }
  }
  if (rc == 0) *field = result;
  return rc;
}

extern "C" int32_t cciGetConfigCallback(void *context, StanzaLine *, StanzaLine *header, StanzaLine *last) noexcept {
  auto *c = static_cast<ConfigContext *>(context);
  ChannelConfig *cfg = c->Config;
  for_each_key(header, last, [c, cfg](const char *key, const char *value) {
    bool ok = true;
    if (key_is(key, "RetryAll")) {
      // The key's presence is what counts, whatever its value.
      cfg->RetryAll = 0;
    } else if (key_is(key, "MaxChannels")) {
      ok = getint(&cfg->MaxChannels, value) != 0;
    } else if (key_is(key, "MaxActiveChannels")) {
      ok = getint(&cfg->MaxActiveChannels, value) != 0;
      if (ok) cfg->ActiveGiven = 1;
    } else if (key_is(key, "MaxTries")) {
      ok = getint(&cfg->MaxTries, value) != 0;
    } else if (key_is(key, "MaxTriesIntvl")) {
      ok = getint(&cfg->MaxTriesIntvl, value) != 0;
    } else if (key_is(key, "ChinitDiscint")) {
      ok = getint(&cfg->ChinitDiscint, value) != 0;
    } else if (key_is(key, "Convert")) {
      if (starts_with_letter(value, 'n')) cfg->Convert = 0;
    } else if (key_is(key, "MaxInitiators")) {
      ok = getint(&cfg->MaxInitiators, value) != 0;
    } else if (key_is(key, "KJIBindType")) {
      if (xcsCompareKeyStrings(value, "STANDARD") == 0) {
        if (cfg->BindType == -1) cfg->BindType = 0;
      } else if (xcsCompareKeyStrings(value, "FASTPATH") == 0) {
        if (cfg->BindType == -1) cfg->BindType = 1;
      } else {
        ok = false;
      }
    } else if (key_is(key, "AdoptNewMCA")) {
      return ParseList(kAdoptKeywords, value, &cfg->AdoptNewMCA, c->Error) == 0;
    } else if (key_is(key, "AdoptNewMCACheck")) {
      return ParseList(kCheckKeywords, value, &cfg->AdoptNewMCACheck, c->Error) == 0;
    } else if (key_is(key, "AdoptNewMCATimeout")) {
      ok = getint(&cfg->AdoptNewMCATimeout, value) != 0;
    } else {
      ok = false;
    }
    if (!ok) rrxError(c->Error, rrcE_UNEXPECTED_TOKEN, 0, 0, -1, key, -1, value, 0, nullptr);
    return ok;
  });
  return xcsSTANZA_KEEP_STOP;
}

extern "C" ReturnCode cccGetConfig(const char *qmName, ChannelConfig *config, ChannelErrorRecord *error) noexcept {
  xtrFNC_ENTRY(KJFN_cccGetConfig);
  if (config->Loaded == 0) {
    char qm[kQMgrNameLength];
    std::memset(qm, ' ', sizeof qm);
    if (qmName != nullptr) std::memcpy(qm, qmName, strnlen(qmName, sizeof qm));
    char path[XCS_MAX_PATH];
    if (stanza_file(qm, ForClient::MachineFile, path, sizeof path, error) == 0) {
      config->AdoptNewMCA = cccADOPT_NO;
      config->AdoptNewMCACheck = cccCHECK_DEFAULT;
      ConfigContext context{config, error};
      ReturnCode rc = xcsBrowseIniCallback(path, xcsINI_READ, &context, "CHANNELS", cciGetConfigCallback, 0);
      if (rc != 0 && rc != kStanzaNotFound) {
        rrxError(error, rc, 0, 0, -1, path, 0, nullptr, 0, nullptr);
      } else {
        auto fill = [](int32_t &field, int32_t value) {
          if (field < 0) field = value;
        };
        fill(config->MaxChannels, 100);
        fill(config->MaxActiveChannels, config->MaxChannels);
        fill(config->MaxTries, 2);
        fill(config->MaxTriesIntvl, 1);
        fill(config->ChinitDiscint, 600);
        fill(config->MaxInitiators, 3);
        fill(config->BindType, 0);
        fill(config->AdoptNewMCATimeout, 60);
        config->Loaded = 1;
      }
    }
  }
  ReturnCode rc = error->Code;
  xtrFNC_EXIT(KJFN_cccGetConfig, rc);
  return rc;
}

extern "C" ReturnCode cciParseListenerParms(int argc, char *const argv[], CommsParms *parms,
                                            ChannelErrorRecord *error) noexcept {
  xtrFNC_ENTRY(KJFN_cciParseListenerParms);
  const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  ReturnCode rc = 0;
  auto usage = [&](const char *text) {
    rrxError(error, rrcW_BAD_LISTENER_PARM_FORMAT, 0, 0, -1, text, 0, nullptr, 0, nullptr);
    rc = rrcW_BAD_LISTENER_PARM_FORMAT;
  };
  if (argc == 2 && std::strcmp(argv[1], "?") == 0) {
    usage(program);
  } else {
    optind = 0;  // a fresh scan, also when the process parsed a command line before
    int c;
    while (rc == 0 && (c = xugGetOpt(argc, argv, "m:t:b:p:l:n:a:s:o:e:d:x:y:")) != -1) {
      bool tcp = parms->TransportType == ccxTRANSPORT_TCP;
      if (c == 'm') {
        // A longer name would be cut to the name of another queue manager.
        if (std::strlen(xugoptarg) > kQMgrNameLength) {
          usage(xugoptarg);
        } else {
          std::memset(parms->QMgrName, ' ', sizeof parms->QMgrName);
          std::memcpy(parms->QMgrName, xugoptarg, std::strlen(xugoptarg));
        }
      } else if (c == 't') {
        if (parms->TransportType == -1) {
          char transport[11] = {};
          std::strncpy(transport, xugoptarg, 10);
          cccUpper(transport, static_cast<int32_t>(std::strlen(transport)));
          if (std::strncmp(transport, "TCP", 3) == 0) {
            parms->TransportType = ccxTRANSPORT_TCP;
          } else {
            rrxError(error, rrcE_UNRECOGNISED_PROTOCOL, 0, 0, -1, transport, 0, nullptr, 0, nullptr);
            rrxReportError(xcsIC_SYSTEM_SUBPOOL, error, 0);
            rrxError(error, rrcW_BAD_LISTENER_PARM_FORMAT, 0, 0, -1, program, 0, nullptr, 0, nullptr);
            rc = rrcE_UNRECOGNISED_PROTOCOL;
          }
        }
      } else if (!tcp) {
        rrxError(error, rrcE_NO_PROTOCOL_SPECIFIED, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
        rc = rrcE_NO_PROTOCOL_SPECIFIED;
      } else if (c == 'b' || c == 'p') {
        if (getint(c == 'b' ? &parms->u.Tcp.Backlog : &parms->u.Tcp.Port, xugoptarg) == 0) usage(xugoptarg);
      } else {
        usage(program);
      }
    }
    if (rc == 0 && xugoptind < argc) usage(argv[xugoptind]);
  }
  xtrFNC_EXIT(KJFN_cciParseListenerParms, rc);
  return rc;
}
