/*
 * A queue manager known to kjs.ini under the test's data root, with its
 * directory trees, its qm.ini and the controller's main subpool: what the
 * execution controller finds when it creates its resources. The fixture
 * removes whatever a test left of them.
 */
#ifndef KJM_CONTROLLER_FIXTURE_H
#define KJM_CONTROLLER_FIXTURE_H

#include <cstring>
#include <string>

#include "common_services.h"
#include "configuration_files.h"
#include "directory_tree.h"
#include "ec_resources.h"
#include "kjm_test.h"
#include "running_checks.h"
#include "session_anchor.h"

namespace kjmtest {

constexpr const char *kControllerQM = "QM1";

// The queue manager under the root made known, and the controller's main
// subpool created. The first subpool a process joins makes it a server
// process, whose asynchronous signals only the signal monitor takes.
inline bool JoinAsController(const char *root, SubpoolHandle *mainSubpool) {
  return zutCreateQMDirs(kControllerQM, root) == 0 &&
         xcsInitialize(xcsINIT_CREATE, zslMAIN_SUBPOOL_ATTRIBUTES, kControllerQM, root, mainSubpool) == 0 &&
         zutCreateQMStanza(*mainSubpool, kControllerQM, root, kControllerQM) == 0;
}

class ControllerTest : public KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_TRUE(JoinAsController(root().c_str(), &main_));
  }
  void TearDown() override {
    if (ec_ != nullptr) {
      EXPECT_EQ(zxcCleanUp(ec_), 0u);
    }
    labpSessionAnchor = nullptr;
    labpProcessAnchor = nullptr;
    xcsTerminate(main_, xcsTERM_DESTROY);
    KjmTest::TearDown();
  }

  std::string QMPath(const std::string &tail) const { return path(std::string("qmgrs/") + kControllerQM + "/" + tail); }
  // qm.ini with these stanzas; the pause of the clean-up is cut to its 1-second minimum.
  void WriteQmIni(const std::string &stanzas, const std::string &tuning = "") {
    WriteFile(QMPath("qm.ini"), "TuningParameters:\n   ECEndPauseLen=0\n" + tuning + stanzas);
  }
  ReturnCode Create(const char *defaultName = "") {
    return zxcCreateECResources(main_, kControllerQM, root().c_str(), kControllerQM, defaultName, &ec_);
  }
  // Removes the resources, as the end of a run does; ec_ is gone afterwards.
  void CleanUp() {
    EXPECT_EQ(zxcCleanUp(ec_), 0u);
    ec_ = nullptr;
  }
  SessionAnchor *Anchor() const {
    return reinterpret_cast<SessionAnchor *>(reinterpret_cast<char *>(ec_) - offsetof(SessionAnchor, EC));
  }
  uint32_t Word(uint32_t w) const { return Anchor()->Tuning.Word[w]; }

  SubpoolHandle main_{};
  ECAnchor *ec_ = nullptr;
};

// The same with the controller's resources made from a qm.ini of no stanzas.
class CreatedControllerTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    WriteQmIni("");
    ASSERT_EQ(Create(), 0u);
  }
};

}  // namespace kjmtest

#endif
