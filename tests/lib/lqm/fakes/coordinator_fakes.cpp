/*
 * Link fakes of the XA coordinator's entry points that the kernel calls, for
 * the tests of the kernel alone: each records its call in the persistence
 * fakes' record (persistence_fakes.h) and answers as the test sets it. The
 * coordinator's own tests run the real ones.
 */
#include "lqm/coordinator/coordinator_interface.h"
#include "persistence_fakes.h"

using kjmtest::Persistence;

namespace {
ReturnCode record(const char *name, int64_t argument, ReturnCode result) {
  Persistence().calls.push_back({name, argument});
  return result;
}
}  // namespace

extern "C" ReturnCode tmxStartup1(DapContext *, const char *) noexcept {
  return record("tmxStartup1", 0, Persistence().coordinatorStartup);
}
extern "C" ReturnCode tmxShutdown(DapContext *, uint32_t mode) noexcept { return record("tmxShutdown", mode, 0); }
extern "C" ReturnCode tmxInitialise(DapContext *) noexcept { return record("tmxInitialise", 0, 0); }
extern "C" ReturnCode tmxTerminate(DapContext *) noexcept { return record("tmxTerminate", 0, 0); }
extern "C" ReturnCode tmxSyncPoint(DapContext *, int32_t action) noexcept {
  return record("tmxSyncPoint", action, Persistence().coordinatorSyncPoint);
}
extern "C" ReturnCode tmxAbandonTransaction(DapContext *) noexcept { return record("tmxAbandonTransaction", 0, 0); }
