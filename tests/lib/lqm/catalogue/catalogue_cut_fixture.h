/*
 * The catalogue's power-cut tests: a catalogue ready for object definitions
 * (object_fixture.h) whose directory the helpers' file calls are journaled
 * in (tests/crash), a random series to cut at, and the reports of a helper
 * cut while it holds the catalogue lock or an object's, which the next holder
 * takes over. Skipped without the durable image (KJM_CRASH_POINTS).
 */
#ifndef KJM_CATALOGUE_CUT_FIXTURE_H
#define KJM_CATALOGUE_CUT_FIXTURE_H

#include <random>

#include "crash_helper.h"
#include "durable_image.h"
#include "object_fixture.h"

namespace kjmtest {

class CatalogueCutTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    if (HasFatalFailure()) return;
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
    GTEST_SKIP() << "the durable image is built only with KJM_CRASH_POINTS";
#endif
    journal_ = DurableJournal(path("journal"), location_);
    seed_ = CrashSeed();
    random_.seed(seed_);
    for (const char *p : {"XC027042", "XC027048", "XC027049"}) AllowFfst(p);
  }

  DurableJournal journal_;
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
};

}  // namespace kjmtest

#endif
