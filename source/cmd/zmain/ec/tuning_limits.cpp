/*
 * zxcApplyTuningLimits and zxcTuningValue (tuning_limits.h).
 *
 * The words live in the session anchor. The controller limits them once,
 * after it has read qm.ini and before any other process of the queue manager
 * exists, so no lock guards them; every later reader sees the limited values.
 */
#include "tuning_limits.h"
#include "trace.h"

namespace {

// One word's limits; step 0: none; kStepOfInitSetSize: the limited IPCCInitSetSize.
struct Limit {
  uint32_t word;
  int32_t fallback, step, minimum, maximum;
};
constexpr int32_t kStepOfInitSetSize = -1;
constexpr int32_t kNotGiven = -1;

// IPCCExtensionSize follows IPCCInitSetSize: its step and its minimum are the
// limited IPCCInitSetSize, so it comes after it.
constexpr Limit kLimits[] = {
    {zutTUNING_EC_HEARTBEAT_LEN, 10, 5, 10, 600},
    {zutTUNING_EC_END_IPCC_WAIT_LEN, 100, 10, 60, 300},
    {zutTUNING_EC_END_AGENT_WAIT_LEN, 36, 4, 8, 100},
    {zutTUNING_EC_END_PAUSE_LEN, 5, 0, 1, 10},
    {zutTUNING_IPCC_SEND_SIZE, 8192, 4096, 4096, 262144},
    {zutTUNING_IPCC_RECEIVE_SIZE, 8192, 4096, 4096, 262144},
    {zutTUNING_IPCC_INIT_SET_SIZE, 100000, 20000, 20000, 1000000},
    {zutTUNING_IPCC_EXTENSION_SIZE, 1100000, kStepOfInitSetSize, kStepOfInitSetSize, 4500000},
    {zutTUNING_IPCC_EC_SET_SIZE, 1000000, 20000, 20000, 4000000},
    {zutTUNING_IPCC_EC_PRIM_SET_SIZE, 64000, 8000, 8000, 1000000},
    {zutTUNING_AGENT_HEARTBEAT_LEN, 10, 5, 10, 600},
    {zutTUNING_APPL_HEARTBEAT_LEN, 10, 5, 10, 600},
    {zutTUNING_CLWL_MAX_CALLS, 100, 0, 10, 100000},
    {zutTUNING_REFRESH_TIME, 2332800, 0, 1, 31536000},
    {zutTUNING_SUB_LIFETIME, 2592000, 0, 1, 31536000},
    {zutTUNING_PUB_LIFETIME, 2592000, 0, 1, 31536000},
    {zutTUNING_GRACE_TIME, 5184000, 0, 1, 31536000},
    {zutTUNING_MAINTAIN_TIME, 3600, 0, 1, 31536000},
    {zutTUNING_EC_PLUG_MEM_SET_SIZE, 4096, 4096, 4096, 65536},
};
constexpr size_t kLimitCount = sizeof kLimits / sizeof kLimits[0];
// zxcApplyTuningLimits leaves the last row to the start of the services.
static_assert(kLimits[kLimitCount - 1].word == zutTUNING_EC_PLUG_MEM_SET_SIZE, "ECPlugMemSetSize is last");

// Per agent class: the class of each connection type, and three limits.
constexpr uint32_t kClassLimitTable[3] = {zutTUNING_AGENT_CLASS_LIMIT, zutTUNING_AGENT_CLASS_LIMIT + 3,
                                          zutTUNING_AGENT_CLASS_LIMIT + 6};
constexpr int32_t kClassLimitDefault[3] = {63, 64, 500};
constexpr int32_t kClassLimitMaximum[3] = {64, 64, 9999};

int32_t read(const TuningParameters *t, uint32_t word) { return static_cast<int32_t>(t->Word[word]); }

int32_t limited(int32_t value, const Limit &l, int32_t initSetSize) {
  const int32_t step = l.step == kStepOfInitSetSize ? initSetSize : l.step;
  const int32_t minimum = l.minimum == kStepOfInitSetSize ? initSetSize : l.minimum;
  if (value == kNotGiven) value = l.fallback;
  if (step > 0) value -= value % step;  // toward zero, as a truncating division does
  if (value < minimum) value = minimum;
  if (value > l.maximum) value = l.maximum;
  return value;
}

const Limit *limit_of(uint32_t word) {
  for (const Limit &l : kLimits)
    if (l.word == word) return &l;
  return nullptr;
}

int32_t limited_init_set_size(const TuningParameters *t) {
  return limited(read(t, zutTUNING_IPCC_INIT_SET_SIZE), *limit_of(zutTUNING_IPCC_INIT_SET_SIZE), 0);
}

int32_t limited_class_word(uint32_t word, int32_t value) {
  if (word < zutTUNING_AGENT_CLASS_LIMIT) return value < 0 ? 0 : value > 2 ? 2 : value;
  const uint32_t table = (word - zutTUNING_AGENT_CLASS_LIMIT) / 3;
  if (value == kNotGiven) return kClassLimitDefault[table];
  if (value <= 0) return 1;
  return value > kClassLimitMaximum[table] ? kClassLimitMaximum[table] : value;
}

bool is_class_word(uint32_t word) {
  return word >= zutTUNING_AGENT_CLASS_MAP && word < zutTUNING_AGENT_CLASS_LIMIT + 9;
}

}  // namespace

extern "C" int32_t zxcTuningValue(const TuningParameters *tuning, uint32_t word) noexcept {
  if (word >= zutTUNING_WORDS) return kNotGiven;
  const int32_t value = read(tuning, word);
  if (is_class_word(word)) {
    const int32_t own = limited_class_word(word, value);
    // The first limit never exceeds the class's second.
    if (word >= kClassLimitTable[0] && word < kClassLimitTable[1]) {
      const uint32_t second = word + 3;
      const int32_t other = limited_class_word(second, read(tuning, second));
      return own > other ? other : own;
    }
    return own;
  }
  const Limit *l = limit_of(word);
  return l == nullptr ? value : limited(value, *l, limited_init_set_size(tuning));
}

extern "C" ReturnCode zxcApplyTuningLimits(TuningParameters *tuning) noexcept {
  xtrFNC_ENTRY(KJFN_zxcApplyTuningLimits);
  // Each value is worked out from the words as given before any is written,
  // so that a word's limits never depend on the order of the writes.
  int32_t values[zutTUNING_WORDS];
  for (uint32_t w = 0; w < zutTUNING_WORDS; ++w) values[w] = zxcTuningValue(tuning, w);
  for (size_t i = 0; i + 1 < kLimitCount; ++i) tuning->Word[kLimits[i].word] = static_cast<uint32_t>(values[kLimits[i].word]);
  for (uint32_t w = zutTUNING_AGENT_CLASS_MAP; w < zutTUNING_AGENT_CLASS_LIMIT + 9; ++w)
    tuning->Word[w] = static_cast<uint32_t>(values[w]);
  xtrFNC_EXIT(KJFN_zxcApplyTuningLimits, 0);
  return 0;
}
