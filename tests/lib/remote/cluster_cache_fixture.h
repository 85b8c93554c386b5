/*
 * A cluster cache on a set the test makes in a test subpool, with the
 * builders of queues, queue managers and records the cache tests share.
 */
#ifndef KJM_CLUSTER_CACHE_FIXTURE_H
#define KJM_CLUSTER_CACHE_FIXTURE_H

#include <dirent.h>

#include <cstring>
#include <string>

#include "cache/cache_internal.h"
#include "cluster_cache_records.h"
#include "common_services.h"
#include "kjm_test.h"

namespace cachetest {

constexpr uint32_t kSetSize = 256 * 1024;
constexpr const char *kTimeScale = "0.01";

inline uint32_t &SizeWord(void *usable) { return rfi::size_word(usable); }

// A queue manager's main subpool, made by the test as the controller makes it.
constexpr uint16_t kMainSubpool = 0x2203;

class CacheSubpool : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CREATE, kMainSubpool, "QM1", root().c_str(), &hsp_), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(xcsTerminate(hsp_, xcsTERM_DESTROY), 0u);
    KjmTest::TearDown();
  }
  // The text of every first-failure report written so far.
  std::string FfstText() const {
    std::string all;
    for (const std::string &dir : {path("errors"), path("qmgrs/QM1/errors")}) {
      DIR *d = opendir(dir.c_str());
      if (d == nullptr) continue;
      while (dirent *e = readdir(d))
        if (std::strstr(e->d_name, ".FDC") != nullptr) all += kjmtest::ReadFile(dir + "/" + e->d_name);
      closedir(d);
    }
    return all;
  }
  SubpoolHandle hsp_{};
};

class ClusterCache : public CacheSubpool {
 protected:
  void SetUp() override {
    CacheSubpool::SetUp();
    rrxInitWorkArea(&wa_, "QM1");
    wa_.Subpool = hsp_;
    ASSERT_EQ(rfiCreateCacheSet(&wa_, setSize_, &h_), 0u);
    c_ = h_->Header;
  }
  void TearDown() override {
    if (h_ != nullptr) {
      EXPECT_EQ(rfxDestroyCache(&wa_, h_), 0u);
    }
    CacheSubpool::TearDown();
  }
  void *Alloc(uint32_t size) {
    void *a = nullptr;
    EXPECT_EQ(rfiAllocCacheArea(&wa_, h_, 0, size, &a), 0u) << size << " " << std::hex << wa_.Error.Number1;
    return a;
  }
  uint32_t Offset(const void *p) { return rfi::offset_of(c_, p); }
  // The owner holds the repository queue open; these tests have no queue manager, so the handle is marked.
  void BecomeOwner(CacheHandle *h) { h->RepositoryQueue = 1; }
  rfxCLUSTER_Q *AddQueue(rfxCLUSTER_Q q, const std::string &cluster = "C1", int32_t flags = 0) {
    ClusterRecord r = Record(cluster);
    rfxCLUSTER_Q *cached = nullptr;
    EXPECT_EQ(rfxAddCLQ(&wa_, h_, flags, &q, &r, &cached), 0u);
    return cached;
  }
  rfxCLUSTER_Q_MGR *AddQMgr(rfxCLUSTER_Q_MGR m, const std::string &cluster = "C1") {
    ClusterRecord r = Record(cluster);
    rfxCLUSTER_Q_MGR *cached = nullptr;
    EXPECT_EQ(rfxAddCLQMGR(&wa_, h_, 0, &m, &r, &cached), 0u);
    return cached;
  }
  int32_t Count(const std::string &name, uint32_t stateMask = 0) {
    int32_t n = 0;
    EXPECT_EQ(rfxQueryCLQ(&wa_, h_, stateMask, 0, Name(name).c_str(), nullptr, &n, nullptr, nullptr), 0u);
    return n;
  }

  uint32_t setSize_ = kSetSize;
  ChannelWorkArea wa_{};
  CacheHandle *h_ = nullptr;
  ClusterCacheHeader *c_ = nullptr;
};

}  // namespace cachetest

#endif
