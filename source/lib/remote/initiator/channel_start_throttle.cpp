/*
 * The throttle of channel starts (channel_start_throttle.h).
 *
 * Locks: the process mutex of the settings and the throttle state only.
 * Crash: nothing kept; a restarted initiator starts with an empty second.
 */
#include "initiator/channel_start_throttle.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

// A throttle state older than this counts as an hour old: no interval waits longer.
constexpr int32_t kLongestElapsed = 3600;

struct Settings {
  std::once_flag once;
  std::mutex lock;
  StartThrottle throttle{rriNO_START_INTERVAL, 0, 0};
  int32_t minWait = rriDEFAULT_MIN_WAIT;
};

Settings &settings() {
  static Settings s;
  return s;
}

// A positive decimal setting, or fallback for one unset, empty, malformed or not positive.
int32_t positive_setting(const char *name, int32_t fallback) {
  const char *text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > 86400000L) return fallback;
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int32_t rriCheckStartAt(StartThrottle *t, int32_t now) noexcept {
  const int32_t interval = t->IntervalMs;
  if (interval == rriNO_START_INTERVAL) return 0;
  int32_t elapsed = now - t->LastSecond;
  if (elapsed > kLongestElapsed || elapsed < 0) elapsed = kLongestElapsed;
  if (interval >= 1000) {
    if (static_cast<int64_t>(elapsed) * 1000 >= interval) {
      t->LastSecond = now;
      return 0;
    }
    const int32_t wait = interval / 1000 - elapsed;
    return wait >= 1 ? wait : 0;
  }
  if (elapsed != 0) {
    t->Count = 1;
    t->LastSecond = now;
    return 0;
  }
  if (t->Count < 1000 / interval) {
    ++t->Count;
    return 0;
  }
  return 1;
}

extern "C" void SetPerformanceVariables(int32_t verbose) noexcept {
  Settings &s = settings();
  std::call_once(s.once, [&] {
    const int32_t interval = positive_setting("KJ_START_INTERVAL", 0);
    s.throttle.IntervalMs = interval > 0 ? interval : rriNO_START_INTERVAL;
    s.minWait = positive_setting("KJ_CHIN_MIN_WAIT", rriDEFAULT_MIN_WAIT);
    if (verbose != 0) {
      std::printf("Start Interval set to %dms\n", static_cast<int>(interval));
      std::printf("MIN_WAIT = %d\n", static_cast<int>(s.minWait));
    }
  });
}

extern "C" int32_t CheckChannelStart(int32_t verbose) noexcept {
  SetPerformanceVariables(verbose);
  Settings &s = settings();
  std::lock_guard<std::mutex> guard(s.lock);
  return rriCheckStartAt(&s.throttle, static_cast<int32_t>(std::time(nullptr)));
}

extern "C" int32_t rriStartIntervalSet(void) noexcept {
  SetPerformanceVariables(0);
  return settings().throttle.IntervalMs != rriNO_START_INTERVAL ? 1 : 0;
}

extern "C" int32_t rriMinimumWait(void) noexcept {
  SetPerformanceVariables(0);
  return settings().minWait;
}
