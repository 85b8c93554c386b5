// A queue manager whose shared memory runs out under many definitions: the
// define that finds no room fails alone with a clear reason, the queues
// defined before it still serve, and a controlled end still finishes. The
// sets may grow to a few extents only (KJM_EXTENT_LIMIT, in the test builds),
// so that they fill after a few hundred queues rather than thousands.
#include <stdlib.h>

#include <string>

#include "application.h"
#include "exit_status.h"
#include "extents.h"
#include "kjm_rc.h"

namespace {

using kjmtest::Application;
using kjmtest::Outcome;
using kjmtest::QueueManagerFixture;

constexpr int32_t kInput = KJOO_INPUT_AS_Q_DEF | KJOO_OUTPUT;

// Defines MANY.0, MANY.1, ... until a define fails (argv[1] at most); records how many were made
// and the failure; then a message through the first queue, and the failed define once more.
KJM_CHILD(define_until_full) {
  Application a;
  if (a.Connect().compCode != 0) return 1;
  const int most = std::atoi(argv[1]);
  int made = 0;
  Outcome o{};
  for (; made < most; ++made) {
    o = a.Define("MANY." + std::to_string(made));
    if (o.compCode != 0) break;
  }
  kjmtest::RecordResult("made", made);
  kjmtest::RecordResult("compCode", o.compCode);
  kjmtest::RecordResult("reason", o.reason);
  const Outcome again = a.Define("MANY." + std::to_string(made));
  kjmtest::RecordResult("againReason", again.reason);
  a.queue = "MANY.0";
  std::string got;
  const bool carried = a.Open(kInput).compCode == 0 && a.Put("still", KJPMO_NO_SYNCPOINT).compCode == 0 &&
                       a.Get(KJGMO_NO_SYNCPOINT, &got).compCode == 0 && got == "still";
  kjmtest::RecordResult("carried", carried ? 1 : 0);
  a.Close();
  a.Disconnect();
  return 0;
}

class SharedMemoryLimit : public QueueManagerFixture {
 protected:
  void TearDown() override {
    unsetenv(xstEXTENT_LIMIT_VARIABLE);
    QueueManagerFixture::TearDown();
  }
};

TEST_F(SharedMemoryLimit, ADefineThatFindsNoRoomFailsAloneAndAControlledEndStillFinishes) {
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
  GTEST_SKIP() << "the smaller extent limit is built only with KJM_CRASH_POINTS";
#endif
  // The store reports each define it has no room for (its catalogue's set is full).
  AllowFfst("AO110002");
  Create();
  setenv(xstEXTENT_LIMIT_VARIABLE, "4", 1);
  Start();
  kjmtest::Child definer = kjmtest::Child::Start("define_until_full", {"5000"});
  ASSERT_EQ(kjmtest::ExitCode(definer.Wait()), 0);
  const auto got = kjmtest::RecordedResults(root());
  kjmtest::ExpectRecorded(got, {{"compCode", KJCC_FAILED},
                                {"reason", KJRC_STORAGE_NOT_AVAILABLE},
                                {"againReason", KJRC_STORAGE_NOT_AVAILABLE},
                                {"carried", 1}});
  EXPECT_GT(got.at("made"), 10);
  EXPECT_LT(got.at("made"), 5000);
  End();
}

}  // namespace
