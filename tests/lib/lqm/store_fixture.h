/*
 * The store's shared memory on top of the persistence sets: the GlobalHeap,
 * the connection's store area marked started, and local queues with a queue
 * file whose storage block the test chooses.
 */
#ifndef KJM_STORE_FIXTURE_H
#define KJM_STORE_FIXTURE_H

#include <string>

#include "lqm/store/operation_guard.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/store_memory.h"
#include "persistence_fixture.h"

namespace kjmtest {

inline StorageBlock SmallStorage() {
  StorageBlock s{};
  s.Version = 1;
  s.Granularity = 512;
  s.MsgCacheSize = 100;
  s.MaxFileSize = 20971520;
  s.BufferSize = 65536;
  return s;
}

class StoreTest : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(aqsInitGlobalHeap(&context_, aocSessionData()->QueueSet, 0, 9), 0u);
    Anchor()->Store.State = 1;
  }
  void TearDown() override {
    if (started_) {
      for (QHandle *qh : queues_) {
        StoreOpContext op;
        aqsBuildOpContext(&op, &context_, qh);
        aqpClose(&op, qh);
        if ((qh->Store.Flags & aqsF_QCTL_BUILT) != 0) aqsReleaseQCtl(&op, qh);
      }
      aqsReleaseGlobalHeap(&context_);
    }
    PersistenceTest::TearDown();
  }

  // A local queue in the table with its (empty) queue file and, with control, its QControl.
  QHandle *NewQueue(const std::string &name, bool control = true, uint32_t extraFlags = 0) {
    QHandle *qh = NewObject(name, apiOT_LOCAL_QUEUE);
    if (qh == nullptr) return nullptr;
    std::snprintf(qh->FileName, sizeof qh->FileName, "queues/%s/q", name.c_str());
    qh->Store.Flags = aqsF_LOCAL_QUEUE | aqsF_NOT_TEMPORARY | extraFlags;
    queues_.push_back(qh);
    StoreOpContext op;
    aqsBuildOpContext(&op, &context_, qh);
    ObjectFileHandle h;
    adhBuildHandle(&h, qh->FileName, nullptr, qh->Qid);
    EXPECT_EQ(adhCreate(&context_, &h, 0), 0u);
    EXPECT_EQ(adhClose(&context_, &h), 0u);
    if (control) {
      EXPECT_EQ(aqsInitQCtl(&op, qh), 0u);
      op.Control->Storage = SmallStorage();
    }
    return qh;
  }
  StoreOpContext Op(QHandle *qh) {
    StoreOpContext op;
    aqsBuildOpContext(&op, &context_, qh);
    aqsDeriveHeapPointers(&op);
    return op;
  }

  std::vector<QHandle *> queues_;
};

}  // namespace kjmtest

#endif
