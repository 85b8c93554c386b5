/*
 * Puts and gets through the kernel's verbs over the in-memory store of
 * fakes/message_store_fakes.h: a started kernel (KernelTest), local queues
 * with working attributes, handles opened on them, sessions (a context and a
 * connection) for further threads, and one-call forms of the put and get
 * verbs that return CompCode, Reason and what was got.
 */
#ifndef KJM_MESSAGE_FIXTURE_H
#define KJM_MESSAGE_FIXTURE_H

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fakes/message_store_fakes.h"
#include "event_semaphores.h"
#include "kernel_fixture.h"
#include "processes.h"
#include "lqm/kernel/get_group_state.h"
#include "lqm/kernel/get_message.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/put_message.h"

namespace kjmtest {

inline zsqKernelHandle ToKernel(const HQC &h) {
  zsqKernelHandle out;
  std::memcpy(&out, &h, sizeof out);
  return out;
}

struct Outcome {
  int32_t compCode = -1;
  int32_t reason = -1;
};

struct Got {
  int32_t compCode = -1;
  int32_t reason = -1;
  int32_t length = -1;
  std::string data;
  KJMD md{};
  KJGMO gmo{};
};

// A context and a connection of their own, for a thread other than the test's.
struct Session {
  DapContext context{};
  HQC hconn = NULL_HQC;
  KernelConnection *connection = nullptr;
};

inline Outcome Put(DapContext *context, HQC hconn, HQC hobj, const std::string &data, KJMD *md = nullptr,
                   uint32_t options = kqiPMO_NO_SYNCPOINT, HQC contextHandle = NULL_HQC,
                   KernelPutOptions *optsOut = nullptr) {
  // A bare MessageHeader, as every real caller hands over: nothing may be written behind it.
  MessageHeader bare{};
  MessageHeader *header = &bare;
  header->MsgDesc = md != nullptr ? *md : DefaultDescriptor();
  KernelPutOptions opts{};
  std::memcpy(opts.StrucId, "PMO ", 4);
  opts.Version = 2;
  opts.Options = options;
  opts.Context = ToKernel(contextHandle);
  KernelConnection *c = kqiConnectionAddress(hconn);
  Outcome out;
  kpiKJPUT(context, ToKernel(hconn), c != nullptr ? c->Options : 0, ToKernel(hobj), header, &opts,
           static_cast<int32_t>(data.size()), const_cast<char *>(data.data()), &out.compCode, &out.reason, nullptr,
           nullptr);
  if (md != nullptr) *md = header->MsgDesc;
  if (optsOut != nullptr) *optsOut = opts;
  return out;
}

inline Got Get(DapContext *context, HQC hconn, HQC hobj, uint32_t options, int32_t waitInterval = 0,
               int32_t bufferLength = 8192, const KJMD *want = nullptr, uint32_t match = 0) {
  MessageHeader header{};
  header.MsgDesc = want != nullptr ? *want : DefaultDescriptor();
  Got got;
  std::memcpy(got.gmo.StrucId, "GMO ", 4);
  got.gmo.Version = 2;
  got.gmo.Options = static_cast<int32_t>(options);
  got.gmo.WaitInterval = waitInterval;
  got.gmo.MatchOptions = static_cast<int32_t>(match);
  std::vector<char> buffer(static_cast<size_t>(bufferLength > 0 ? bufferLength : 1));
  KernelConnection *c = kqiConnectionAddress(hconn);
  kpiKJGET(context, ToKernel(hconn), c != nullptr ? c->Options : 0, ToKernel(hobj), &header, &got.gmo,
           bufferLength, buffer.data(), &got.length, &got.compCode, &got.reason);
  got.md = header.MsgDesc;
  if (got.compCode != 2 && got.length > 0)
    got.data.assign(buffer.data(), static_cast<size_t>(std::min(got.length, bufferLength)));
  return got;
}

// A handle of the connection open on the queue with the options: its path's one step,
// its open recorded on the queue, the waiter lists built for input and browse.
inline HQC OpenByHand(DapContext *context, KernelConnection *c, QHandle *qh, int32_t openOptions) {
  std::string name(qh->Name, 48);
  const HQC hobj = AllocateHandle(c, name);
  ObjectHandle *h = kqiHandleAddress(hobj);
  if (h == nullptr || apiLockQHandle(context, qh->Self, apiLOCK_OBJECT) != 0) return NULL_HQC;
  kqiIncOpenCountByMagic(c, h, &h->Path[0], qh);
  h->Path[0].ChangeCount = static_cast<int32_t>(kqiLiveQueue(qh)->ChangeCount);
  h->Queue = qh->Self;
  h->QueueBlock = zutToLocalAddress(qh);
  h->Direct = 1;
  std::memcpy(h->ResolvedQName, qh->Name, 48);
  kqiLocalQMgrName(h->ResolvedQMgrName);
  if ((openOptions & 0xF) != 0) kqiInitWaiters(qh);
  kqiSetOpenStateByMagic(c, h, qh, openOptions);
  h->Closed = 0;
  apiUnlockQHandle(context, qh->Self, apiLOCK_OBJECT);
  return hobj;
}

// A clock the test drives for the kernel's waits: the time moves only when a wait runs out,
// by the slice the wait asked for, and every slice is recorded. onWait (when set) runs at each
// wait with the number of the wait; returning true ends that wait as posted, at once.
struct TestClock {
  static uint64_t &Time() {
    static uint64_t t = 1700000000000ull;
    return t;
  }
  static std::vector<int32_t> &Slices() {
    static std::vector<int32_t> s;
    return s;
  }
  static std::function<bool(size_t)> &OnWait() {
    static std::function<bool(size_t)> f;
    return f;
  }
  static uint32_t &RealPauseMs() {
    static uint32_t ms = 0;
    return ms;
  }
  static ReturnCode Now(uint32_t words[2]) {
    words[0] = static_cast<uint32_t>(Time() >> 32);
    words[1] = static_cast<uint32_t>(Time());
    return 0;
  }
  static ReturnCode Wait(HEV event, int32_t milliseconds) {
    Slices().push_back(milliseconds);
    if (OnWait() && OnWait()(Slices().size())) return 0;
    if (RealPauseMs() != 0) {
      // A post meanwhile ends the wait as the real one would.
      if (xcsWaitEventSem(event, static_cast<int32_t>(RealPauseMs())) == 0) return 0;
    }
    Time() += static_cast<uint64_t>(milliseconds);
    return xecL_W_TIMEOUT;
  }
  static ReturnCode Check(int32_t pid) { return xcsCheckProcess(static_cast<pid_t>(pid)); }
  static void Install() {
    Slices().clear();
    OnWait() = nullptr;
    RealPauseMs() = 0;
    static const kqiWaitClock clock = {Now, Wait, Check};
    kqiSetWaitClock(&clock);
  }
};

class MessageTest : public KernelTest {
 protected:
  void SetUp() override {
    MessageStoreFake::Detach();
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    qmgr_->Attributes.QMgr.MaxMessageLength = 4 * 1024 * 1024;
    c_ = ConnectHere(&hconn_);
    ASSERT_NE(c_, nullptr);
  }
  void TearDown() override {
    kqiSetWaitClock(nullptr);
    if (c_ != nullptr) Disconnect(&context_, &hconn_);
    KernelTest::TearDown();
    MessageStoreFake::Detach();
  }

  // The kernel's defaults: a heartbeat of 30 seconds, 4096 bytes of fast transfer.
  void BeforeStart() override {
    anchor_->Tuning.Word[kqiTUNE_GET_HEARTBEAT] = 0xFFFFFFFFu;
    anchor_->Tuning.Word[kqiTUNE_FAST_TRANSFER_BUFFER] = fastTransfer_;
  }
  uint32_t fastTransfer_ = 0xFFFFFFFFu;  // set before SetUp

  // A local queue that takes messages: deep enough, long enough, not loaded by a store.
  QHandle *LocalQueue(const std::string &name, int32_t maxDepth = 5000) {
    QHandle *qh = NewQueue(name);
    if (qh != nullptr) {
      LocalQAttrs &q = qh->Attributes.Local;
      q.MaxDepth = maxDepth;
      q.MaxMessageLength = 4 * 1024 * 1024;
      q.CurrentDepth = 0;
      q.DefinitionKind = 1;
      q.Q.DefaultPriority = 0;
      q.Q.DefaultPersistence = 0;
    }
    return qh;
  }

  HQC Open(KernelConnection *c, QHandle *qh, int32_t openOptions) {
    return OpenByHand(&context_, c, qh, openOptions);
  }
  HQC Open(QHandle *qh, int32_t openOptions) { return Open(c_, qh, openOptions); }

  Outcome Put(HQC hobj, const std::string &data, KJMD *md = nullptr, uint32_t options = kqiPMO_NO_SYNCPOINT,
              HQC contextHandle = NULL_HQC, KernelPutOptions *optsOut = nullptr) {
    return kjmtest::Put(&context_, hconn_, hobj, data, md, options, contextHandle, optsOut);
  }
  Got Get(HQC hobj, uint32_t options = kqiGMO_NO_SYNCPOINT, int32_t waitInterval = 0, int32_t bufferLength = 8192,
          const KJMD *want = nullptr, uint32_t match = 0) {
    return kjmtest::Get(&context_, hconn_, hobj, options, waitInterval, bufferLength, want, match);
  }

  // A session for another thread of this process (pid: the process the connection is for).
  Session NewSession(int32_t pid = getpid()) {
    Session s;
    s.context = NewContext(subpool_);
    EXPECT_EQ(aocAttachContext(&s.context), 0u);
    int32_t compCode = -1, reason = -1;
    Connect(&s.context, 0, &s.hconn, nullptr, &compCode, &reason, "tester", pid);
    EXPECT_EQ(compCode, 0) << reason;
    s.connection = kqiConnectionAddress(s.hconn);
    return s;
  }
  void EndSession(Session &s) {
    if (s.connection != nullptr) Disconnect(&s.context, &s.hconn);
    // Only its thread anchor: a detach would take the process's sets from the test's own context too.
    aocFreeThreadAnchor(&s.context);
    s.connection = nullptr;
  }

  // The waiters on the queue's getter list (the queue locked for the count).
  size_t Waiters(QHandle *qh) {
    size_t n = 0;
    if (apiLockQHandle(&context_, qh->Self, apiLOCK_OBJECT) != 0) return 0;
    KernelLiveQueue *lq = kqiLiveQueue(qh);
    if (lq->WaiterState != kqiWAITERS_NONE) {
      kqiListRepair(0, &lq->Getters);
      kqiListWalk(0, &lq->Getters, [&](HQC, void *) {
        ++n;
        return true;
      });
    }
    apiUnlockQHandle(&context_, qh->Self, apiLOCK_OBJECT);
    return n;
  }

  HQC hconn_ = NULL_HQC;
  KernelConnection *c_ = nullptr;
};

}  // namespace kjmtest

#endif
