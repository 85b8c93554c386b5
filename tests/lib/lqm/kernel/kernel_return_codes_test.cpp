// The completion of a kernel verb and the rule for keeping the worse of two codes.
#include <gtest/gtest.h>

#include "../../zs/session_anchor_fixture.h"
#include "lqm/kernel/kernel_return_codes.h"

namespace {

using kjmtest::SessionAnchorTest;

// Checks how internal return codes become the completion code and reason of a verb, how two codes
// are merged into one, and how storage or unexpected codes are translated. These are pure table
// checks, except that some codes also leave a report, whose name joins a function's number with
// the probe passed in.
class KernelReturnCodes : public SessionAnchorTest {};

struct Completion {
  const char *name;
  ReturnCode rc;
  int32_t compCode;
  int32_t reason;
  bool report;
};

TEST_F(KernelReturnCodes, EveryVerbEndsWithTheCompletionOfItsFinalCode) {
  // The leading digit of a code is its severity and the low half its reason: 0x208007F3 gives
  // completion 2 and reason 0x07F3, or 2035. A nonzero code of severity 0 still counts as a
  // warning, so 0x00000836 gives 1 and 2102. Stop codes are not cut, because the caller needs them
  // whole.
  const Completion cases[] = {
      {"nothing went wrong", 0, 0, 0, false},
      {"a public reason of an error", 0x208007F3u, 2, 2035, false},
      {"a public reason of a warning", 0x10800801u, 1, 2049, false},
      {"a bare reason is a warning", 0x00000836u, 1, 2102, false},
      {"the message range passes", 0x20807411u, 2, 0x7411, false},
      {"information in the message range", 0x00807312u, 1, 0x7312, false},
      {"a private code is reported", 0x20006035u, 2, 2195, true},
      {"the stop-all code passes whole", 0x40406110u, 2, static_cast<int32_t>(0x40406110u), false},
      {"the stop code passes whole", 0x40406109u, 2, static_cast<int32_t>(0x40406109u), false},
  };
  for (const Completion &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t compCode = -1, reason = -1;
    kqiCompleteVerb(KJFN_kpiKJCONN, 10, c.rc, &compCode, &reason);
    EXPECT_EQ(compCode, c.compCode);
    EXPECT_EQ(reason, c.reason);
  }
  // Only the private code left a report, under the verb and its probe.
  EXPECT_EQ(FfstProbes(), std::vector<std::string>{"KN008010"});
  ExpectFfst("KN008010");
}

struct Combination {
  ReturnCode held, next, kept;
};

TEST_F(KernelReturnCodes, TheWorseOfTwoCodesIsKeptAndStopAllIsNeverReplaced) {
  // A higher severity wins and a tie keeps the code held first, so 0x20800836 does not displace
  // 0x20800817. Stop-all is the exception to the tie: it replaces 0x40406109 though both begin
  // with 4. Information never displaces success.
  const Combination cases[] = {
      {0x10800801u, 0x20800817u, 0x20800817u}, {0x20800817u, 0x20800836u, 0x20800817u},
      {0x40406110u, 0x20800817u, 0x40406110u}, {0x40406110u, 0x40406109u, 0x40406110u},
      {0x20800817u, 0x40406109u, 0x40406109u}, {0x40406109u, 0x40406110u, 0x40406110u},
      {0x20800893u, 0u, 0x20800893u},          {0u, 0x00807312u, 0u},
  };
  for (const Combination &c : cases)
    EXPECT_EQ(kqiCombineCodes(c.held, c.next), c.kept) << std::hex << c.held << " then " << c.next;
}

TEST_F(KernelReturnCodes, AStorageCodeBecomesTheKernelsOwnAndAnUnexpectedCodeTheGenericFailure) {
  EXPECT_EQ(kqiStorageResult(KJFN_kqiLinkByMagic, 1, 0x20006035u), 0x20800817u);
  EXPECT_EQ(kqiStorageResult(KJFN_kqiLinkByMagic, 1, 0x20806036u), 0x20800817u);
  EXPECT_EQ(kqiStorageResult(KJFN_kqiLinkByMagic, 1, 0x20806073u), 0x20800836u);
  EXPECT_EQ(kqiStorageResult(KJFN_kqiLinkByMagic, 1, 0x40406110u), 0x40406110u);
  EXPECT_EQ(kqiStorageResult(KJFN_kqiLinkByMagic, 2, 0x20806058u), 0x20800893u);
  // The braces list the codes a caller is prepared for. The same code without the list becomes
  // 0x20800893, while a stop code passes even when unlisted.
  EXPECT_EQ(kqiExpect(KJFN_kqiLinkByMagic, 3, 0x208007F3u, {0x208007F3u}), 0x208007F3u);
  EXPECT_EQ(kqiExpect(KJFN_kqiLinkByMagic, 4, 0x208007F3u), 0x20800893u);
  EXPECT_EQ(kqiExpect(KJFN_kqiLinkByMagic, 5, 0x40406109u), 0x40406109u);
  ExpectFfst("KN055001");
  ExpectFfst("KN055002");
  ExpectFfst("KN055004");
}

}  // namespace
