/*
 * The "TuningParameters" stanza of qm.ini (zutTuningCB): 53 words of the
 * session anchor, each -1 until its key gives a value. Values are stored as
 * written; each consumer applies its own default and limits when it uses one.
 *
 * No locks: the words are written while the queue manager starts, before
 * anything reads them.
 */
#include <cstring>
#include <string_view>

#include "configuration_files.h"
#include "ffst.h"
#include "trace.h"

namespace {

// Keys of one word each, by word number.
constexpr const char *kKeys[] = {
    "KernelMemSetSize",     "ObjCatMemSetSize",       "QueueMemSetSize",       "TransMemSetSize",
    "SetMsgCacheSize",      "DefaultMsgCacheSize",    "DefaultQBufferSize",    "DefaultQGranularity",
    "IPCCSendSize",         "IPCCReceiveSize",        "IPCCECSetSize",         "IPCCECPrimSetSize",
    "IPCCInitSetSize",      "IPCCExtensionSize",      "AgentHeartBeatLen",     "ApplHeartBeatLen",
    "KJGETHeartBeatLen",    "ECHeartBeatLen",         "ECEndPauseLen",         "ECEndAgentWaitLen",
    "ECEndIPCCWaitLen",     "ECPlugMemSetSize",       "CheckPointLogRecdMax",  "CheckPointLogRecdMin",
    "CheckPointWaitLen",    "TranPrimaryElements",    "TranSecondaryElements", "DefaultQFileSize",
    "DefaultQMemSetSize",   "MaxQDepthLimit",         "TranMgrMemSetSize",     "LogRecsPerUnloadPhase1",
    "LogRecsPerUnloadPhase2", "DefaultQGroupCellCount", "FastTransferBuffer",
};
// A key's position in the table is its word number, so adding, dropping or moving one shifts
// others. This check catches a wrong count only; two keys that change places are caught further
// down, and only where one of their words has a name.
static_assert(sizeof kKeys / sizeof kKeys[0] == zutTUNING_AGENT_CLASS_MAP, "words 0 to 34");

// Keys of one word each again, but for the words after those of the class map and class limits,
// which are filled from lists and so cannot sit in a table indexed by word.
constexpr const char *kLateKeys[] = {"RefreshTime", "SubLifetime", "PubLifetime", "GraceTime",
                                     "MaintainTime", "CLWLMaxCalls"};
constexpr uint32_t kFirstLateWord = 47;
// 47 + 6 keys = 53, so the last key falls on the last word of the array.
static_assert(kFirstLateWord + sizeof kLateKeys / sizeof kLateKeys[0] == zutTUNING_WORDS, "words 47 to 52");

// Compares text, not pointers, because one side is a string_view. A word between the two tables
// (35 to 46) gives an index outside kLateKeys, which a constant expression rejects, so such a
// mistake fails to compile.
constexpr bool names(int word, std::string_view key) {
  return word < zutTUNING_AGENT_CLASS_MAP ? kKeys[word] == key : kLateKeys[word - kFirstLateWord] == key;
}
static_assert(names(zutTUNING_IPCC_SEND_SIZE, "IPCCSendSize") && names(zutTUNING_IPCC_RECEIVE_SIZE, "IPCCReceiveSize") &&
                  names(zutTUNING_IPCC_EC_SET_SIZE, "IPCCECSetSize") &&
                  names(zutTUNING_IPCC_EC_PRIM_SET_SIZE, "IPCCECPrimSetSize") &&
                  names(zutTUNING_IPCC_INIT_SET_SIZE, "IPCCInitSetSize") &&
                  names(zutTUNING_IPCC_EXTENSION_SIZE, "IPCCExtensionSize") &&
                  names(zutTUNING_AGENT_HEARTBEAT_LEN, "AgentHeartBeatLen") &&
                  names(zutTUNING_APPL_HEARTBEAT_LEN, "ApplHeartBeatLen") &&
                  names(zutTUNING_EC_HEARTBEAT_LEN, "ECHeartBeatLen") &&
                  names(zutTUNING_EC_END_PAUSE_LEN, "ECEndPauseLen") &&
                  names(zutTUNING_EC_END_AGENT_WAIT_LEN, "ECEndAgentWaitLen") &&
                  names(zutTUNING_EC_END_IPCC_WAIT_LEN, "ECEndIPCCWaitLen") &&
                  names(zutTUNING_EC_PLUG_MEM_SET_SIZE, "ECPlugMemSetSize") &&
                  names(zutTUNING_REFRESH_TIME, "RefreshTime") && names(zutTUNING_SUB_LIFETIME, "SubLifetime") &&
                  names(zutTUNING_PUB_LIFETIME, "PubLifetime") && names(zutTUNING_GRACE_TIME, "GraceTime") &&
                  names(zutTUNING_MAINTAIN_TIME, "MaintainTime") && names(zutTUNING_CLWL_MAX_CALLS, "CLWLMaxCalls"),
              "the named words are the keys' words");

constexpr const char *kAgentClassMap = "AgentClassMap";
constexpr const char *kAgentClassLimit = "AgentClassLimit";

// The word of a key of one word, or -1.
int word_of(const char *key) {
  // The match is exact, case included.
  for (size_t i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i)
    if (std::strcmp(key, kKeys[i]) == 0) return static_cast<int>(i);
  for (size_t i = 0; i < sizeof kLateKeys / sizeof kLateKeys[0]; ++i)
    if (std::strcmp(key, kLateKeys[i]) == 0) return static_cast<int>(kFirstLateWord + i);
  return -1;
}

// N of "AgentClassLimitN" when N is 1, 2 or 3; 0 for another N; -1 for another key.
int class_limit_of(const char *key) {
  const size_t n = std::strlen(kAgentClassLimit);
  if (std::strncmp(key, kAgentClassLimit, n) != 0) return -1;
  const char *rest = key + n;
  if (rest[0] >= '1' && rest[0] <= '3' && rest[1] == '\0') return rest[0] - '0';
  // The prefix with any other ending, such as "AgentClassLimit4", "AgentClassLimit12" or no digit
  // at all, gives 0 and not -1, so the callback passes over it without reporting an unknown
  // attribute.
  return 0;
}

// A plain unsigned decimal number of 32 bits, nothing else.
bool plain_number(const char *text, uint32_t *out) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t n = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so n is at most 4294967295 before the next multiplication and 64
    // bits cannot overflow. On a refusal *out is left untouched.
    if (n > 0xFFFFFFFFu) return false;
  }
  *out = static_cast<uint32_t>(n);
  return true;
}

// Up to three items of "(a,b,c)": each a decimal number followed by "," or, for
// the last, by ")". Returns how many were read; *complete when ")" ended them.
int list_items(const char *value, uint32_t items[3], bool *complete) {
  *complete = false;
  // Text before the bracket is ignored, and so is whatever follows the closing one.
  const char *p = std::strchr(value, '(');
  if (p == nullptr) return 0;
  ++p;
  int count = 0;
  while (count < 3) {
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') break;
    uint64_t n = 0;
    while (*p >= '0' && *p <= '9' && n <= 0xFFFFFFFFu) n = n * 10 + static_cast<uint64_t>(*p++ - '0');
    while (*p == ' ') ++p;
    // An item counts only once its separator has been seen: "(1,2" yields just 1, because 2 is
    // followed by the end of the string. The digit loop above stops as soon as n passes 32 bits,
    // so an overlong number ends the list here as well.
    if (n > 0xFFFFFFFFu || (*p != ',' && *p != ')')) break;
    items[count++] = static_cast<uint32_t>(n);
    // Steps past the separator in either case. With "(1,2,3,4)" the loop ends after the third
    // comma, giving 3 items and *complete still false.
    if (*p++ == ')') {
      *complete = true;
      break;
    }
  }
  return count;
}

void agent_class_map(const char *value, TuningParameters *t) {
  uint32_t items[3];
  bool complete = false;
  const int count = list_items(value, items, &complete);
  // A short list that was ended properly repeats its last item.
  const int positions = complete && count > 0 ? 3 : count;
  for (int i = 0; i < positions; ++i) {
    // "(2,3)" reads as 2,3,3 and stores 1,2,2. "(2,3" is not ended, so only the first word is set,
    // to 1.
    const uint32_t item = items[i < count ? i : count - 1];
    // Classes are written from 1 and stored from 0. An item outside 1 to 3 leaves its own word as
    // it was and does not affect the others.
    if (item >= 1 && item <= 3) t->Word[zutTUNING_AGENT_CLASS_MAP + i] = item - 1;
  }
}

void agent_class_limit(int n, const char *value, TuningParameters *t) {
  uint32_t items[3];
  bool complete = false;
  const int count = list_items(value, items, &complete);
  // The item's position picks a group of three words and n the word within it: for
  // AgentClassLimit2, "(10,20,30)" goes to offsets 1, 4 and 7 from zutTUNING_AGENT_CLASS_LIMIT.
  // Unlike the class map, a short list is not extended; the remaining words keep their value.
  for (int i = 0; i < count; ++i) t->Word[zutTUNING_AGENT_CLASS_LIMIT - 1 + 3 * i + n] = items[i];
}

}  // namespace

extern "C" int32_t zutTuningCB(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_zutTuningCB);
  auto *ctx = static_cast<zutStanzaContext *>(context);
  int32_t result = xcsSTANZA_KEEP_CONTINUE;
  // Null when the process has no session anchor; that is handled below like a call with the wrong
  // stanza or action.
  TuningParameters *t = zutSessionTuningParameters();
  if (ctx->Kind != xcsINI_READ || ctx->Action != zutACTION_READ || header == nullptr ||
      xcsCompareKeyStrings(header->key, "TuningParameters") != 0 || t == nullptr) {
    const char *name = header != nullptr ? header->key : "";
    xcsFFST(33, xtrFID_INDEX(KJFN_zutTuningCB), 1, xecF_E_UNEXPECTED_RC, xcsInserts(),
            xcsDumpList({{"Context", ctx, sizeof *ctx},
                         {"Stanza name", name, static_cast<uint32_t>(std::strlen(name) + 1)}}),
            0, 0);
    ctx->Status = lpiRC_CSPRC_UNEXPECTED_ERROR;
    result = xcsSTANZA_ABANDON;
  } else {
    // Every word is reset on each call, so a further stanza would replace the values of an earlier
    // one, not add to them. Within a stanza, the last line for a key wins.
    for (uint32_t &w : t->Word) w = zutTUNING_NOT_GIVEN;
    for (StanzaLine *l = header->next; l != nullptr; l = l->next) {
      if (l->type != xcsLINE_ATTRIBUTE || l->key == nullptr) continue;
      uint32_t number = 0;
      // Tested before the key is looked up, so an unknown key without a value is reported as an
      // invalid value.
      if (l->value == nullptr || l->value[0] == '\0') {
        zutReportStanzaLine(ctx, lrcW_INI_INVALID_VALUE, l);
      } else if (plain_number(l->value, &number)) {
        // Unknown keys are reported only on this path, when the value is a plain number. A class
        // map or class limit key with a bare number such as "2" is neither stored nor reported,
        // since those need a bracketed list.
        const int word = word_of(l->key);
        if (word >= 0)
          t->Word[word] = number;
        else if (std::strcmp(l->key, kAgentClassMap) != 0 && class_limit_of(l->key) < 0)
          zutReportStanzaLine(ctx, lrcW_INI_UNKNOWN_ATTRIBUTE, l);
      } else if (std::strcmp(l->key, kAgentClassMap) == 0) {
        agent_class_map(l->value, t);
      } else if (class_limit_of(l->key) > 0) {
        agent_class_limit(class_limit_of(l->key), l->value, t);
      }
      // Any other value is not a number: the word stays not given.
    }
  }
  // Bad lines do not change the result: they are reported or skipped, and the browse goes on.
  xtrFNC_EXIT(KJFN_zutTuningCB, result);
  return result;
}
