/*
 * A queue manager's main subpool with its session anchor under the test's data
 * root, and what a child process does to work for that queue manager.
 */
#ifndef KJM_SESSION_ANCHOR_FIXTURE_H
#define KJM_SESSION_ANCHOR_FIXTURE_H

#include <cstdlib>
#include <string>

#include "common_services.h"
#include "kjm_test.h"
#include "running_checks.h"
#include "session_anchors.h"
#include "shared_memory_sets.h"

namespace kjmtest {

constexpr const char *kQueueManager = "QM1";

class SessionAnchorTest : public KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, zslMAIN_SUBPOOL_ATTRIBUTES, kQueueManager, root().c_str(), &subpool_),
              0u);
    ASSERT_EQ(zslCreateSessionAnchor(subpool_, root().c_str(), qmName_.c_str(), kQueueManager, initialStatus_,
                                     &anchor_),
              0u);
  }
  void TearDown() override {
    if (labpProcessAnchor != nullptr && anchor_ != nullptr) {
      EXPECT_EQ(zutDestroyProcessAnchor(anchor_->Set), 0u);
    }
    if (anchor_ != nullptr) {
      EXPECT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
    }
    labpSessionAnchor = nullptr;
    xcsTerminate(subpool_, xcsTERM_DESTROY);
    KjmTest::TearDown();
  }

  uint32_t initialStatus_ = zapSTATUS_STARTING; /* set before SetUp */
  std::string qmName_ = kQueueManager;          /* set before SetUp; the directory name stays kQueueManager */
  SubpoolHandle subpool_{};
  SessionAnchor *anchor_ = nullptr;
};

// In a child: joins the queue manager of the root in argv[1], finds its
// session anchor and, with processAnchor, makes its own process anchor.
inline bool JoinQueueManager(char **argv, bool processAnchor = true) {
  SubpoolHandle subpool{};
  if (xcsInitialize(xcsINIT_CONNECT, zslMAIN_SUBPOOL_ATTRIBUTES, kQueueManager, argv[1], &subpool) != 0) return false;
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  if (xcsConnectSharedMem(subpool, zslSESSION_SET_NAME, zslSESSION_SET_CLASS, &set, &control, &mutex) != 0)
    return false;
  void *address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&control, &address) != 0) return false;
  labpSessionAnchor = static_cast<SessionAnchor *>(address);
  HSHMEMS own = NULL_HSHMEMS;
  return !processAnchor || zutCreateProcessAnchor(subpool, &own) == 0;
}

}  // namespace kjmtest

#endif
