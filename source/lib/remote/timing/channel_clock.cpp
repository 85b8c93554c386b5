/*
 * The channel clock: real time, scaled in test builds, or a clock a test installs.
 * No lock: the clock is installed before channel threads start, and the scale is
 * read once under a function-local static's own guard.
 */
#include "channel_clock.h"

#include <time.h>

#include <atomic>
#include <cstdlib>

namespace {

double time_scale() {
#if defined(KJM_CRASH_POINTS)
  static const double scale = [] {
    const char *v = std::getenv("KJM_CHANNEL_TIME_SCALE");
    char *end = nullptr;
    double d = v != nullptr ? std::strtod(v, &end) : 1.0;
    return (v != nullptr && end != v && d > 0.0) ? d : 1.0;
  }();
  return scale;
#else
  return 1.0;
#endif
}

uint64_t real_now_ms(void *) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  uint64_t real = static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
  return static_cast<uint64_t>(static_cast<double>(real) / time_scale());
}

void real_sleep_ms(void *, uint64_t nominal) {
  uint64_t ms = rrxScaledMs(nominal);
  struct timespec t = {static_cast<time_t>(ms / 1000u), static_cast<long>((ms % 1000u) * 1000000u)};
  while (nanosleep(&t, &t) != 0) {
  }
}

const ChannelClock kRealClock = {real_now_ms, real_sleep_ms, nullptr};
std::atomic<const ChannelClock *> installed{&kRealClock};
ChannelClock custom;

}  // namespace

extern "C" void rrxSetChannelClock(const ChannelClock *clock) noexcept {
  if (clock == nullptr) {
    installed.store(&kRealClock);
  } else {
    custom = *clock;
    installed.store(&custom);
  }
}

extern "C" uint64_t rrxScaledMs(uint64_t nominalMs) noexcept {
  if (nominalMs == 0) return 0;
  double ms = static_cast<double>(nominalMs) * time_scale();
  return ms < 1.0 ? 1u : static_cast<uint64_t>(ms);
}

extern "C" uint64_t rrxClockNowMs(void) noexcept {
  const ChannelClock *c = installed.load();
  return c->NowMs(c->Context);
}

extern "C" void rrxClockSleepMs(uint64_t nominalMs) noexcept {
  const ChannelClock *c = installed.load();
  c->SleepMs(c->Context, nominalMs);
}
