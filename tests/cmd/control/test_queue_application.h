// What the applications of the tests of a whole queue manager do first:
// connect to the test's queue manager and open TEST.Q (which kjmdemo's
// "define" step makes) for input and output, through libkjm alone.
#ifndef KJM_TESTS_TEST_QUEUE_APPLICATION_H
#define KJM_TESTS_TEST_QUEUE_APPLICATION_H

#include <cstring>
#include <string>

#include "../../../source/cmd/control/demo_messages.h"
#include "kjmc.h"
#include "queue_manager_fixture.h"

namespace kjmtest {

// The step that failed ("connect" or "open") and its reason, or "" with both handles made.
inline std::string OpenTestQueue(KJHCONN *h, KJHOBJ *q, int32_t *reason) {
  int32_t cc = 0;
  KJCONN(kjmdemo::Padded(kQM, 48).c_str(), h, &cc, reason);
  if (cc != 0) return "connect";
  KJOD od{};
  std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
  od.Version = KJOD_VERSION_1;
  od.ObjectType = 1;
  std::memcpy(od.ObjectName, kjmdemo::Padded("TEST.Q", 48).data(), 48);
  std::memcpy(od.ObjectQMgrName, kjmdemo::Padded("", 48).data(), 48);
  KJOPEN(*h, &od, KJOO_INPUT_SHARED | KJOO_OUTPUT, q, &cc, reason);
  return cc != 0 ? "open" : "";
}

}  // namespace kjmtest

#endif
