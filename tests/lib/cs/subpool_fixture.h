/*
 * The fixture of the memory-set tests: the common services in the mini
 * subpool and a test subpool "QM1" under the test's data root; and what a child
 * process does to join that subpool.
 */
#ifndef KJM_SUBPOOL_FIXTURE_H
#define KJM_SUBPOOL_FIXTURE_H

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "common_services.h"
#include "kjm_test.h"
#include "shared_memory_sets.h"
#include "test_subpool.h"

namespace kjmtest {

// Non-persistent shared, files and segments 0666, subpool number 3.
constexpr uint16_t kTestSubpoolAttributes = 0x2103;
constexpr const char *kTestSubpoolName = "QM1";

class SubpoolTest : public KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini_), 0u);
    ASSERT_EQ(CreateTestSubpool(root(), kTestSubpoolName, kTestSubpoolAttributes, &subpool_, subpoolOptions_),
              0u);
    hsp_ = subpool_->Handle;
  }
  void TearDown() override {
    if (subpool_ != nullptr) {
      EXPECT_EQ(DestroyTestSubpool(subpool_), 0u);
    }
    xcsTerminate(mini_, xcsTERM_NO_SUBPOOL);
    KjmTest::TearDown();
  }

  std::string ExtentFile(const std::string &set, int number) const {
    char tail[32];
    std::snprintf(tail, sizeof tail, ".%03d", number);
    return ShmemDir(root(), kTestSubpoolName) + "/" + set + tail;
  }
  static bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  // The text of every first-failure report written so far.
  std::string FfstText() const {
    std::string all;
    DIR *d = opendir(path("errors").c_str());
    if (d == nullptr) return all;
    while (dirent *e = readdir(d))
      if (std::strstr(e->d_name, ".FDC") != nullptr) all += ReadFile(path("errors/") + e->d_name);
    closedir(d);
    return all;
  }

  MemBlockOptions subpoolOptions_ = 0; /* of the "SUBPOOL" set, set before SetUp */
  SubpoolHandle mini_{};
  SubpoolHandle hsp_{};
  SubpoolControlBlock *subpool_ = nullptr;
};

// In a child: the common services and the test subpool under the root in argv[1].
inline SubpoolControlBlock *JoinTestSubpool(char **argv, SubpoolHandle *mini) {
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, mini) != 0) return nullptr;
  SubpoolControlBlock *block = nullptr;
  if (ConnectToSubpoolSharedMem(kTestSubpoolName, argv[1], kTestSubpoolAttributes, &block) != 0)
    return nullptr;
  return block;
}

inline int LeaveTestSubpool(SubpoolControlBlock *block, SubpoolHandle mini) {
  ReturnCode rc = DisconnectFromSubpoolSharedMem(block);
  xcsTerminate(mini, xcsTERM_NO_SUBPOOL);
  return rc == 0 ? 0 : 90;
}

// A set of the test subpool, connected by name in a child.
inline bool ConnectSet(SubpoolControlBlock *block, const char *name, HSHMEMS *hsms, HSHMEMB *ctrl) {
  *hsms = NULL_HSHMEMS;
  HMTX mutex = NULL_HMTX;
  return xcsConnectSharedMem(block->Handle, name, 0, hsms, ctrl, &mutex) == 0;
}

template <typename T>
T *Address(const HSHMEMB &block) {
  void *p = nullptr;
  return xcsHSHMEMBtoPTRFn(&block, &p) == 0 ? static_cast<T *>(p) : nullptr;
}

}  // namespace kjmtest

#endif
