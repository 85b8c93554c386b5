/*
 * The base of the crash tests that run a queue manager in helper processes
 * and start it again on what a kill or a power cut left (tests/crash): the
 * queue manager's shared resources as this process makes them for a start
 * after a crash, the durable-write journal of the tree, the series' seed,
 * and the environment that arms a cut and a crash point in a helper.
 *
 * A test calls SetUpCrash in its SetUp once the tree it needs exists; after
 * each helper it killed it calls Renew, as the next start of a crashed queue
 * manager finds its resources gone. TearDown lets go of what is left.
 */
#ifndef KJM_CRASH_CRASH_FIXTURE_H
#define KJM_CRASH_CRASH_FIXTURE_H

#include <cstdint>
#include <random>
#include <string>

#include "common_services.h"
#include "crash_helper.h"
#include "crash_points.h"
#include "durable_image.h"
#include "kjm_test.h"
#include "zs/running_checks.h"
#include "zs/session_anchors.h"
#include "zu/session_anchor.h"

namespace kjmtest {

class CrashFixture : public KjmTest {
 protected:
  explicit CrashFixture(std::string qm) : qm_(std::move(qm)) {}

  // The resources made, the journal in "journal" under the root, the seed taken (KJM_CRASH_SEED repeats one).
  void SetUpCrash() {
    Renew(false);
    journal_ = DurableJournal(path("journal"), root());
    seed_ = CrashSeed();
    random_.seed(seed_);
  }
  void TearDown() override {
    if (anchor_ != nullptr) zslDestroySessionAnchor(&anchor_);
    labpSessionAnchor = nullptr;
    if (anchorMade_) xcsTerminate(subpool_, xcsTERM_DESTROY);
    KjmTest::TearDown();
  }

  // The queue manager's shared resources made anew, as a start after a crash makes them.
  void Renew(bool destroy = true) {
    if (destroy) {
      ASSERT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
      labpSessionAnchor = nullptr;
      ASSERT_EQ(xcsTerminate(subpool_, xcsTERM_DESTROY), 0u);
    }
    anchorMade_ = false;
    ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, zslMAIN_SUBPOOL_ATTRIBUTES, qm_.c_str(), root().c_str(), &subpool_), 0u);
    anchorMade_ = true;
    ASSERT_EQ(zslCreateSessionAnchor(subpool_, root().c_str(), qm_.c_str(), qm_.c_str(), zapSTATUS_STARTING, &anchor_),
              0u);
  }

  // A helper's environment that arms the crash point (none for "") in every process of its group.
  static CrashHelper::Environment Point(const std::string &point) {
    CrashHelper::Environment env;
    if (!point.empty()) {
      env.emplace_back(xcsCRASH_POINT_VARIABLE, point);
      env.emplace_back(xcsCRASH_GROUP_VARIABLE, "1");
    }
    return env;
  }
  // The same with the journal armed too, cut at that file call (0 none).
  CrashHelper::Environment Armed(uint64_t cut, const std::string &point) const {
    CrashHelper::Environment env = journal_.Environment(cut);
    for (auto &v : Point(point)) env.push_back(v);
    return env;
  }

  const std::string qm_;
  SubpoolHandle subpool_{};
  bool anchorMade_ = false;
  SessionAnchor *anchor_ = nullptr;
  DurableJournal journal_;
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
};

}  // namespace kjmtest

#endif
