/*
 * The store's shared memory on top of the persistence sets: the GlobalHeap,
 * the connection's store area marked started, and local queues with a queue
 * file whose storage block the test chooses.
 */
#ifndef KJM_STORE_FIXTURE_H
#define KJM_STORE_FIXTURE_H

#include <string>

#include "lqm/store/message_records.h"
#include "lqm/store/operation_guard.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/queue_headers.h"
#include "lqm/store/store_log_records.h"
#include "lqm/store/store_memory.h"
#include "fakes/store_neighbour_fakes.h"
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

// The 32-bit word at an offset of a byte record (0 past the end of a string).
inline int32_t WordAt(const void *p, uint32_t at) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(p) + at, 4);
  return v;
}
inline int32_t WordAt(const std::string &bytes, uint32_t at) {
  return at + 4 <= bytes.size() ? WordAt(bytes.data(), at) : 0;
}

// In a child: the QHandle of the local queue of that name, null when there is none.
inline QHandle *LocateQueue(DapContext *context, const char *text) {
  char name[kqaNAME_LENGTH];
  kqaSetCharField(name, kqaNAME_LENGTH, text);
  QHandle *qh = nullptr;
  return aotLocateEntryByName(context, name, kqaNAME_LENGTH, apiOT_LOCAL_QUEUE, &qh) == 0 ? qh : nullptr;
}

class StoreTest : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    if (HasFatalFailure()) return;
    StoreFakes() = StoreNeighbours{};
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

  /*
   * A local queue as an access and a load leave it: its header created and
   * read, its heap built in the queue set, and the file and buffer regions of
   * its storage block. Changes are logged (to the log fake) when logged is set.
   */
  QHandle *NewLoadedQueue(const std::string &name, bool logged = false) {
    QHandle *qh = NewQueue(name, true, aqsF_QUEUE_SET_HEAP | aqsF_ACCESSED | (logged ? aqsF_LOGGED : 0));
    if (qh == nullptr) return nullptr;
    LocalQAttrs &a = qh->Attributes.Local;
    a.Q.QueueType = kqaQT_LOCAL;
    a.DefinitionKind = kqaDK_PREDEFINED;
    a.MaxDepth = 5000;
    a.MaxMessageLength = 4194304;
    StoreOpContext op = Op(qh);
    EXPECT_EQ(aqqCreateQueue(&op, qh, qh->Attributes.Bytes, 1), 0u);
    EXPECT_EQ(aqqAccessQueue(&op, qh), 0u);
    EXPECT_EQ(aqsInitQHeap(&op, qh), 0u);
    op = Op(qh);
    SetRegions(op.Control);
    qh->Store.Flags |= aqsF_LOADED;
    return qh;
  }
  static void SetRegions(QControl *c) {
    const uint32_t g = c->Storage.Granularity;
    const uint32_t bufferUnits = (c->Storage.BufferSize - aqsBUFFER_BASE) / g;
    const uint32_t f = (c->Storage.MaxFileSize - aqsFILE_BASE) / g + 1 - bufferUnits;
    c->FileRegion = StoreRegion{aqsFILE_BASE, c->Storage.MaxFileSize, 1, f};
    c->BufferRegion = StoreRegion{aqsBUFFER_BASE, c->Storage.BufferSize, f + 1, f + 1 + bufferUnits};
  }
  // The descriptor of an extent of units at index, as the space allocation leaves it.
  Spc *NewExtent(StoreOpContext &op, uint32_t index, uint16_t units, uint32_t next = 0, uint32_t flags = 0) {
    Spc *s = nullptr;
    EXPECT_EQ(aqtIdxToNewSpcFn(&op, index, &s), 0u);
    if (s == nullptr) return nullptr;
    s->Flags |= 0x100u | flags;
    s->Units = units;
    s->NextExtent = next;
    return s;
  }
  // Redoes the records (ALRH and data each) onto the queue's file, in order.
  void Replay(QHandle *qh, const std::vector<std::string> &records) {
    for (const std::string &r : records)
      ASSERT_EQ(aqmReplayLog(&context_, qh, reinterpret_cast<const ALRH *>(r.data())), 0u) << WordAt(r, 16);
  }
  // The bytes of the queue file from offset.
  std::string FileBytes(const QHandle *qh, uint32_t offset, uint32_t length) {
    std::string all = ReadFile(location_ + "/" + qh->FileName);
    return offset < all.size() ? all.substr(offset, length) : std::string();
  }

  std::vector<QHandle *> queues_;
};

}  // namespace kjmtest

#endif
