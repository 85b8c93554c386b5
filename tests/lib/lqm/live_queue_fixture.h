/*
 * Local queues taken through the store's own entries: created, accessed and
 * loaded as the persistence interface does it, then messages put and got
 * with aqmPutMessage and aqmGetMessage, holding the queue's object lock as
 * every caller of the store does. Expiry runs on a clock the test sets.
 */
#ifndef KJM_LIVE_QUEUE_FIXTURE_H
#define KJM_LIVE_QUEUE_FIXTURE_H

#include <cstring>
#include <string>
#include <vector>

#include "lqm/store/in_memory_queue.h"
#include "lqm/store/store_clock.h"
#include "lqm/store/store_interface.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "store_fixture.h"

namespace kjmtest {

// The test's clock: milliseconds since 1970, moved by the test.
inline uint64_t &TestClock() {
  static uint64_t now = 1700000000000ull;
  return now;
}
inline ReturnCode TestClockRead(uint32_t words[2]) {
  words[0] = static_cast<uint32_t>(TestClock() >> 32);
  words[1] = static_cast<uint32_t>(TestClock());
  return 0;
}

inline std::string Id(const std::string &text) {
  std::string id(24, '\0');
  std::memcpy(id.data(), text.data(), text.size() < 24 ? text.size() : 24);
  return id;
}

struct PutSpec {
  std::string data;
  int32_t priority = 5;
  int32_t persistence = 1;
  std::string msgId = Id("msg");
  std::string correlId = Id("");
  std::string groupId = Id("");
  int32_t expiry = -1;
  int32_t msgFlags = 0;
  int32_t seqNumber = 1;
  int32_t offset = 0;
  uint32_t options = 0;
  uint32_t report = 0;
};

struct Got {
  ReturnCode rc = 0;
  std::string data;
  MessageHeader header{};
  uint32_t dataLength = 0;
};

// The message header the kernel's put builds, stamped with the test's clock.
inline MessageHeader HeaderFor(const PutSpec &p) {
  MessageHeader mh{};
  KJMD &md = mh.MsgDesc;
  std::memcpy(md.StrucId, "MD  ", 4);
  md.Version = KJMD_VERSION_2;
  md.Report = static_cast<int32_t>(p.report);
  md.MsgType = 8;
  md.Expiry = p.expiry;
  md.Priority = p.priority;
  md.Persistence = p.persistence;
  md.CodedCharSetId = 819;
  md.Encoding = 546;
  std::memcpy(md.Format, "MQSTR   ", 8);
  std::memcpy(md.MsgId, p.msgId.data(), 24);
  std::memcpy(md.CorrelId, p.correlId.data(), 24);
  std::memcpy(md.GroupId, p.groupId.data(), 24);
  md.MsgSeqNumber = p.seqNumber;
  md.Offset = p.offset;
  md.MsgFlags = p.msgFlags;
  md.OriginalLength = -1;
  auto *prefix = reinterpret_cast<MessageHeaderPrefix *>(&mh);
  std::memcpy(prefix->StrucId, "KQMH", 4);
  prefix->Version = 1;
  prefix->PutTime[0] = static_cast<uint32_t>(TestClock() >> 32);
  prefix->PutTime[1] = static_cast<uint32_t>(TestClock());
  return mh;
}

// Takes the queue's object lock for the length of a store call, as its callers do.
class ObjectLock {
 public:
  explicit ObjectLock(QHandle *qh) : qh_(qh) { rc_ = xcsRequestMutexSem(qh->Mutex, -1); }
  ~ObjectLock() {
    if (rc_ == 0 || rc_ == xecL_W_SEM_OWNER_DIED) xcsReleaseMutexSem(qh_->Mutex);
  }
  ObjectLock(const ObjectLock &) = delete;
  ObjectLock &operator=(const ObjectLock &) = delete;

 private:
  QHandle *qh_;
  ReturnCode rc_ = 0;
};

inline ReturnCode PutOn(DapContext *context, QHandle *qh, const PutSpec &p, MessageHeader *out = nullptr) {
  MessageHeader mh = HeaderFor(p);
  const void *piece = p.data.data();
  const uint32_t length = static_cast<uint32_t>(p.data.size());
  ObjectLock lock(qh);
  const ReturnCode rc =
      aqmPutMessage(context, qh, p.options, &mh, sizeof mh, 1, &piece, &length, length);
  if (out != nullptr) *out = mh;
  return rc;
}

inline Got GetFrom(DapContext *context, QHandle *qh, uint32_t options = 0, uint32_t match = 0,
                   const MessageHeader *want = nullptr, uint32_t bufferLength = 65536, HQC cursor = NULL_HQC) {
  Got g;
  if (want != nullptr) g.header = *want;
  std::memcpy(g.header.MsgDesc.StrucId, "MD  ", 4);
  if (g.header.MsgDesc.Version == 0) g.header.MsgDesc.Version = KJMD_VERSION_2;
  std::string buffer(bufferLength, '\0');
  void *aux = nullptr;
  uint32_t auxLength = 0;
  {
    ObjectLock lock(qh);
    g.rc = aqmGetMessage(context, qh, cursor, bufferLength, options, match, 0, &g.header, buffer.data(),
                         &g.dataLength, &aux, &auxLength);
  }
  if (aux != nullptr) xcsFreeMem(4, aux);
  g.data = buffer.substr(0, g.dataLength < bufferLength ? g.dataLength : bufferLength);
  return g;
}

class LiveQueueTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    TestClock() = 1700000000000ull;
    aqsSetClock(TestClockRead);
  }
  void TearDown() override {
    aqsSetClock(nullptr);
    StoreTest::TearDown();
  }

  /*
   * A local queue created, accessed and loaded through the store's entries;
   * storage sizes from the tuning words (a 20 MB file unless given).
   */
  QHandle *NewLiveQueue(const std::string &name, uint32_t fileSize = 20971520, uint32_t bufferSize = 65536,
                        int32_t definition = kqaDK_PREDEFINED) {
    TuningParameters &t = labpSessionAnchor->Tuning;
    t.Word[aqsTUNE_Q_FILE_SIZE] = fileSize;
    t.Word[aqsTUNE_Q_BUFFER_SIZE] = bufferSize;
    QHandle *qh = NewQueue(name, false, 0);
    if (qh == nullptr) return nullptr;
    qh->Store.Flags = 0;
    LocalQAttrs &a = qh->Attributes.Local;
    a.Q.QueueType = kqaQT_LOCAL;
    a.Q.DefaultPriority = 0;
    a.Q.DefaultPersistence = 0;
    a.DefinitionKind = definition;
    a.MaxDepth = 100000;
    a.MaxMessageLength = static_cast<int32_t>(fileSize < 4194304u ? fileSize : 4194304u);
    a.TriggerMessagePriority = 0;
    EXPECT_EQ(aqmCreateQueue(&context_, qh, qh->Attributes.Bytes, nullptr, 1), 0u);
    EXPECT_EQ(aqmDoAccessQueue(&context_, qh), 0u);
    EXPECT_EQ(aqmLoadQueue(&context_, qh), 0u);
    return qh;
  }

  ReturnCode Put(QHandle *qh, const PutSpec &p, MessageHeader *out = nullptr) { return PutOn(&context_, qh, p, out); }
  ReturnCode Put(QHandle *qh, const std::string &data, int32_t priority = 5, int32_t persistence = 1) {
    PutSpec p;
    p.data = data;
    p.priority = priority;
    p.persistence = persistence;
    return Put(qh, p);
  }
  Got Get(QHandle *qh, uint32_t options = 0, uint32_t match = 0, const MessageHeader *want = nullptr,
          uint32_t bufferLength = 65536, HQC cursor = NULL_HQC) {
    return GetFrom(&context_, qh, options, match, want, bufferLength, cursor);
  }
  // Every message of the queue in get order, taken off it.
  std::vector<std::string> Drain(QHandle *qh) {
    std::vector<std::string> out;
    for (int i = 0; i < 100000; ++i) {
      Got g = Get(qh);
      if (g.rc != 0) {
        EXPECT_EQ(g.rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE));
        break;
      }
      out.push_back(g.data);
    }
    return out;
  }
  // The queue manager restarts: the queue's control goes and it is accessed and loaded afresh.
  void Restart(QHandle *qh) {
    StoreOpContext op = Op(qh);
    aqpClose(&op, qh);
    ASSERT_EQ(aqsReleaseQCtl(&op, qh), 0u);
    qh->Store.Flags = 0;
    ASSERT_EQ(aqmDoAccessQueue(&context_, qh), 0u);
    ASSERT_EQ(aqmLoadQueue(&context_, qh), 0u);
  }
  // Every message of the queue in get order, browsed with a cursor of its own.
  std::vector<std::string> Browsed(QHandle *qh) {
    HQC cursor = NULL_HQC;
    {
      ObjectLock lock(qh);
      EXPECT_EQ(aqmBrowseCreate(&context_, qh, &cursor), 0u);
    }
    std::vector<std::string> out;
    for (Got g = Get(qh, KJGMO_BROWSE_FIRST, 0, nullptr, 65536, cursor); g.rc == 0;
         g = Get(qh, KJGMO_BROWSE_NEXT, 0, nullptr, 65536, cursor))
      out.push_back(g.data);
    ObjectLock lock(qh);
    EXPECT_EQ(aqmBrowseDestroy(&context_, qh, cursor), 0u);
    return out;
  }
  // The units of the messages of a priority chain, oldest first.
  std::vector<uint32_t> Chain(QHandle *qh, uint32_t priority) {
    StoreOpContext op = Op(qh);
    std::vector<uint32_t> out;
    for (uint32_t i = op.Control->Chains[priority].Oldest; i != 0 && out.size() < 100000;) {
      out.push_back(i);
      Spc *s = nullptr;
      aqtIdxToSpcFn(&op, i, &s);
      i = s != nullptr ? s->Newer : 0;
    }
    return out;
  }
  Spc *SpcAt(QHandle *qh, uint32_t index) {
    StoreOpContext op = Op(qh);
    Spc *s = nullptr;
    aqtIdxToSpcFn(&op, index, &s);
    return s;
  }
  // The first units of every extent of the message whose first unit is index.
  std::vector<uint32_t> Extents(QHandle *qh, uint32_t index) {
    std::vector<uint32_t> out;
    for (Spc *s = SpcAt(qh, index); s != nullptr && out.size() < 1000; s = s->NextExtent != 0 ? SpcAt(qh, s->NextExtent) : nullptr)
      out.push_back(s->FirstUnit);
    return out;
  }
  // Every map byte of the queue's index space, and the chunk-full map.
  std::string Map(QHandle *qh) {
    StoreOpContext op = Op(qh);
    std::string out;
    for (uint32_t i = 0; i < op.Control->BufferRegion.EndUnit; ++i) out.push_back(static_cast<char>(MapByte(op, i)));
    return out;
  }
  std::string FullMap(QHandle *qh) {
    StoreOpContext op = Op(qh);
    const aqsHeapSizes z = aqsComputeHeapSizes(&op.Control->Storage);
    return std::string(reinterpret_cast<const char *>(op.ChunkFullMap), z.ChunkFullMapBytes);
  }
  // The map byte of a unit (0 when its chunk was never made).
  uint8_t MapByte(StoreOpContext &op, uint32_t index) {
    const HSHMEMB &h = op.AllocMapDirectory[index / aqsMAP_CHUNK_UNITS];
    void *p = nullptr;
    if (h.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&h, &p) != 0) return 0;
    return static_cast<uint8_t *>(p)[index % aqsMAP_CHUNK_UNITS];
  }
};

}  // namespace kjmtest

#endif
