/*
 * What the processors check and show of names, dates and identities: the
 * object-name check of the channel and cluster processors, the date and time
 * of replies, the system-interface descriptor that carries the requester's
 * identity into every call, and the channels' work area of a cache call.
 *
 * No state, no locks.
 */
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cluster_cache_services.h"
#include "command_frame.h"
#include "platform_wrappers.h"
#include "trace.h"

namespace {

// Character classes of names: 1 name characters, 2 the blank, 3 the asterisk, 0 anything else.
constexpr uint8_t kNameCharacter = 1, kBlank = 2, kAsterisk = 3;

constexpr bool name_character(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/' ||
         c == '_' || c == '%';
}

struct ValidTable {
  uint8_t cls[256];
};

constexpr ValidTable make_valid_table() {
  ValidTable t{};
  for (int c = 0; c < 256; ++c) t.cls[c] = name_character(static_cast<unsigned char>(c)) ? kNameCharacter : 0;
  t.cls[static_cast<unsigned char>(' ')] = kBlank;
  t.cls[static_cast<unsigned char>('*')] = kAsterisk;
  return t;
}

constexpr ValidTable valid_table = make_valid_table();
static_assert(valid_table.cls['A'] == 1 && valid_table.cls['%'] == 1 && valid_table.cls['!'] == 0 &&
                  valid_table.cls[0] == 0 && valid_table.cls[' '] == 2 && valid_table.cls['*'] == 3,
              "name character classes");

constexpr int32_t kMaxName = 48;
constexpr int32_t kTokenTypeOfUser = 11;

}  // namespace

extern "C" int32_t pcmCheckValidNameKJM(const char *name, int32_t length, int32_t allowBlank, int32_t allowGeneric,
                                        int32_t *genericPosition) noexcept {
  constexpr FunctionId fid = KJFN_pcmCheckValidNameKJM;
  xtrFNC_ENTRY(fid);
  int32_t valid = 0, position = -1;
  if (length >= 0 && length <= kMaxName) {
    const auto *n = reinterpret_cast<const unsigned char *>(name);
    int32_t i = 0;
    while (i < length && valid_table.cls[n[i]] == kNameCharacter) ++i;
    if (i == length) {
      valid = 1;
    } else {
      const uint8_t first = valid_table.cls[n[i]];
      bool rest = first == kBlank || first == kAsterisk;
      for (int32_t j = i + 1; rest && j < length; ++j) rest = valid_table.cls[n[j]] == kBlank || valid_table.cls[n[j]] == 0;
      if (rest && first == kBlank) {
        valid = i > 0 || allowBlank != 0 ? 1 : 0;
      } else if (rest && allowGeneric != 0) {
        valid = 1;
        position = i;
      }
    }
  }
  if (valid != 0 && allowGeneric != 0 && genericPosition != nullptr) *genericPosition = position;
  xtrFNC_EXIT(fid, static_cast<uint32_t>(valid));
  return valid;
}

extern "C" int32_t pcmCheckQualifiedName(const char *, int32_t, int32_t, int32_t, int32_t *) noexcept {
  constexpr FunctionId fid = KJFN_pcmCheckQualifiedName;
  xtrFNC_ENTRY(fid);
  xtrFNC_EXIT(fid, 1u);
  return 1;
}

extern "C" void FormatTimeAndDate(const int64_t *seconds, char time[8], char date[12]) noexcept {
  constexpr FunctionId fid = KJFN_FormatTimeAndDate;
  xtrFNC_ENTRY(fid);
  std::memset(time, ' ', 8);
  std::memset(date, ' ', 12);
  const time_t clock = static_cast<time_t>(*seconds);
  char text[64] = {};
  // "Wed Jul  5 09:03:07 2000": weekday, month, day, time, year, split at blanks.
  if (xcsCtime(&clock, text) != nullptr) {
    char fields[5][16] = {};
    int field = 0;
    size_t at = 0;
    for (const char *c = text; *c != '\0' && *c != '\n' && field < 5; ++c) {
      if (*c == ' ') {
        if (at > 0) {
          ++field;
          at = 0;
        }
      } else if (at < sizeof fields[0] - 1) {
        fields[field][at++] = *c;
      }
    }
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov"};
    char month[3] = "12";
    for (int m = 0; m < 11; ++m)
      if (std::strcmp(fields[1], kMonths[m]) == 0) std::snprintf(month, sizeof month, "%02d", m + 1);
    char day[3] = {};
    if (std::strlen(fields[2]) == 1) {
      day[0] = '0';
      day[1] = fields[2][0];
    } else {
      std::memcpy(day, fields[2], 2);
    }
    fields[4][4] = '\0';
    char out[32];
    std::snprintf(out, sizeof out, "%4.4s-%2.2s-%2.2s  ", fields[4], month, day);
    std::memcpy(date, out, 12);
    for (size_t i = 0; i < 8 && fields[3][i] != '\0'; ++i) time[i] = fields[3][i] == ':' ? '.' : fields[3][i];
  }
  xtrFNC_EXIT(fid, 0);
}

extern "C" void pcmRequesterIdentity(const KJMD *requestMD, UserContext *user) noexcept {
  std::memset(user->UserIdentifier, ' ', sizeof user->UserIdentifier);
  std::memset(user->Further, 0, sizeof user->Further);
  if (requestMD == nullptr) return;
  std::memcpy(user->UserIdentifier, requestMD->UserIdentifier, sizeof user->UserIdentifier);
  const unsigned char *token = requestMD->AccountingToken;
  const int32_t l = token[0];
  if (token[KJ_ACCOUNTING_TOKEN_LENGTH - 1] == kTokenTypeOfUser && l >= 3 && l <= 30) {
    uint8_t *id = user->Further;
    id[0] = static_cast<uint8_t>(l + 7);
    id[1] = 1;
    id[2] = token[1];
    id[3] = token[2];
    id[9] = 5;
    std::memcpy(id + 10, token + 3, static_cast<size_t>(l - 2));
  }
}

extern "C" void pcmObjectSelector(const PcfCommandContext *context, uint32_t objectType, const char *name,
                                  ObjectSelector *selector) noexcept {
  std::memset(selector, 0, sizeof *selector);
  std::memcpy(selector->StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  selector->Version = zsqOBJECT_SELECTOR_VERSION;
  selector->ObjectType = objectType;
  if (name == nullptr) {
    selector->ObjectName[0] = ' ';
  } else {
    std::memset(selector->ObjectName, ' ', sizeof selector->ObjectName);
    for (size_t i = 0; i < sizeof selector->ObjectName && name[i] != '\0'; ++i) selector->ObjectName[i] = name[i];
  }
  pcmRequesterIdentity(context != nullptr ? context->pRequestMD : nullptr, &selector->AlternateUser);
}

extern "C" void pcmPrepareWorkArea(ChannelWorkArea *area, const char qmName[48], KJHCONN hconn) noexcept {
  char qm[pcmQM_NAME_LENGTH + 1];
  std::memcpy(qm, qmName, pcmQM_NAME_LENGTH);
  qm[pcmQM_NAME_LENGTH] = '\0';
  rrxInitWorkArea(area, qm);
  // The configuration is read from the CHANNELS stanza on first use: all defaults, four words preset.
  std::memset(&area->Config, 0xFF, sizeof area->Config);
  area->Config.Loaded = 0;
  area->Config.RetryAll = 1;
  area->Config.ActiveGiven = 0;
  area->Config.Convert = 1;
  area->Hconn = hconn;
  SubpoolHandle pool{};
  int32_t compCode = 0, reason = 0;
  lpiQueryHpool(hconn, &pool, &compCode, &reason);
  if (compCode == KJCC_OK) area->Subpool = pool;
}
