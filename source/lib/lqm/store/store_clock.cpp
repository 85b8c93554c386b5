/*
 * The store's clock (store_clock.h). The replacement is a process-wide
 * pointer, read without a lock: it is set before the work that reads it.
 */
#include "lqm/store/store_clock.h"

#include <atomic>

#include "dates.h"

namespace {
std::atomic<aqsClock> replacement{nullptr};
}  // namespace

extern "C" ReturnCode aqsQueryTime(uint32_t words[2]) noexcept {
  const aqsClock clock = replacement.load(std::memory_order_acquire);
  return clock != nullptr ? clock(words) : xcsQueryTime(words);
}

extern "C" void aqsSetClock(aqsClock clock) noexcept { replacement.store(clock, std::memory_order_release); }
