// What a child of the channel tests found wrong: each failure on standard error,
// and their number as the child's exit status.
#ifndef KJM_TESTS_CONTROL_CHANNEL_CHECKS_H
#define KJM_TESTS_CONTROL_CHANNEL_CHECKS_H

#include <cstdio>
#include <string>

#include "xcs_types.h"

namespace kjmtest {

struct ChannelChecks {
  int failures = 0;
  void Expect(bool ok, const std::string &what) {
    if (ok) return;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
  void Code(ReturnCode got, ReturnCode wanted, const std::string &what) {
    char text[64];
    std::snprintf(text, sizeof text, ": %08X, wanted %08X", static_cast<unsigned>(got), static_cast<unsigned>(wanted));
    Expect(got == wanted, what + text);
  }
};

}  // namespace kjmtest

#endif
