/*
 * A started kernel under the test's data root: the persistence sets and the
 * catalogue of PersistenceTest with the queue-manager object in it, the
 * persistence and coordinator entry points faked (fakes/persistence_fakes.h),
 * and the kernel started and initialised for the test's own context. A child
 * process joins with JoinKernel.
 */
#ifndef KJM_KERNEL_FIXTURE_H
#define KJM_KERNEL_FIXTURE_H

#include <unistd.h>

#include <cstring>
#include <string>

#include "fakes/persistence_fakes.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/crash_safe_updates.h"
#include "lqm/kernel/kernel_anchor.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/object_handles.h"
#include "persistence_fixture.h"
#include "quick_cells.h"

namespace kjmtest {

inline HQC ToHQC(const zsqKernelHandle &h) {
  HQC out;
  std::memcpy(&out, &h, sizeof out);
  return out;
}

inline std::string Padded(const std::string &text, size_t length = 48) {
  std::string s = text;
  s.resize(length, ' ');
  return s;
}

// A kernel connect from this process: CompCode and Reason, the handle and tag in the outputs.
inline void Connect(DapContext *context, uint32_t options, HQC *hconn, uint32_t *tag, int32_t *compCode,
                    int32_t *reason, const std::string &user = "tester", int32_t pid = getpid(),
                    uint32_t uid = kpiUSER_ID_UNKNOWN) {
  const std::string u = Padded(user, 12), appl = Padded("kernel-test", 28);
  uint8_t token[32] = {};
  zsqKernelHandle h = zsqNULL_KERNEL_HANDLE;
  uint32_t t = 0;
  kpiKJCONN(context, u.data(), uid, appl.data(), token, pid, 0, Padded(kQueueManager).data(), 0, options, &h, &t,
            compCode, reason);
  *hconn = ToHQC(h);
  if (tag != nullptr) *tag = t;
}

inline ReturnCode Disconnect(DapContext *context, HQC *hconn, int32_t commit = 0, int32_t *compCode = nullptr,
                             int32_t *reason = nullptr) {
  zsqKernelHandle h;
  std::memcpy(&h, hconn, sizeof h);
  int32_t cc = 0, rs = 0;
  ReturnCode rc = kpiKJDISC(context, &h, commit, &cc, &rs);
  *hconn = ToHQC(h);
  if (compCode != nullptr) *compCode = cc;
  if (reason != nullptr) *reason = rs;
  return rc;
}

class KernelTest : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    if (HasFatalFailure()) return;
    Persistence() = PersistenceFakes{};
    qmgr_ = NewObject(kQueueManager, apiOT_Q_MGR);
    ASSERT_NE(qmgr_, nullptr);
    aocSessionData()->QMgrObject = qmgr_->Self;
    BeforeStart();
    int32_t compCode = -1, reason = -1;
    ASSERT_EQ(kpiStartup(&context_, Padded(kQueueManager).c_str(), location_.c_str(), location_.c_str(), &compCode,
                         &reason),
              0u);
    ASSERT_EQ(compCode, 0) << reason;
    kernel_ = true;
    ASSERT_EQ(kpiInitialise(&context_, &compCode, &reason), 0u);
    ASSERT_EQ(compCode, 0) << reason;
  }
  void TearDown() override {
    if (kernel_) {
      Persistence().shutdown = 0;
      EXPECT_EQ(kpiShutdown(&context_, 0), 0u);
    }
    PersistenceTest::TearDown();
  }

  // Runs before the kernel starts (tuning words, scripted fakes).
  virtual void BeforeStart() {}

  KernelAnchor *KAnchor() { return kqiAnchor(); }

  // A local queue in the catalogue with its kernel section initialised.
  QHandle *NewQueue(const std::string &name) {
    QHandle *qh = NewObject(name, apiOT_LOCAL_QUEUE);
    if (qh != nullptr) {
      EXPECT_EQ(kpiInitLiveQ(qh->Self), 0u);
    }
    return qh;
  }

  // Connects the test's own context and fails the test unless it worked.
  KernelConnection *ConnectHere(HQC *hconn, uint32_t options = 0) {
    int32_t compCode = -1, reason = -1;
    Connect(&context_, options, hconn, nullptr, &compCode, &reason);
    EXPECT_EQ(compCode, 0) << reason;
    return kqiConnectionAddress(*hconn);
  }

  QHandle *qmgr_ = nullptr;
  bool kernel_ = false;
};

// In a child: joins the queue manager of the root in argv[1] and initialises the kernel for it.
inline bool JoinKernel(char **argv, DapContext *context) {
  if (!JoinPersistence(argv, context)) return false;
  int32_t compCode = -1, reason = -1;
  kpiInitialise(context, &compCode, &reason);
  return compCode == 0;
}

// In a child: joins the kernel and connects; the connection, or null.
inline KernelConnection *JoinAndConnect(char **argv, DapContext *context, HQC *hconn) {
  if (!JoinKernel(argv, context)) return nullptr;
  int32_t compCode = -1, reason = -1;
  Connect(context, 0, hconn, nullptr, &compCode, &reason);
  return compCode == 0 ? kqiConnectionAddress(*hconn) : nullptr;
}

// A handle of the connection for the named object; the null handle when it cannot be had.
inline HQC AllocateHandle(KernelConnection *c, const std::string &name, int32_t type = kqiOT_QUEUE) {
  KJOD od{};
  od.ObjectType = type;
  HQC h = NULL_HQC;
  if (kqiAllocateObjectHandle(c, &od, &h, Padded(name).data(), Padded("").data()) != 0) h = NULL_HQC;
  return h;
}

// The connections on the anchor's list, first to last; false when the list is not sound.
inline bool ConnectionsOnList(KernelAnchor *anchor, std::vector<KernelConnection *> *out) {
  out->clear();
  HQC previous = anchor->Connections.Sentinel;
  bool sound = anchor->Connections.Intent.Stage == kqiINTENT_IDLE;
  ReturnCode rc = kqiListWalk(0, &anchor->Connections, [&](HQC at, void *cell) {
    KernelConnection *c = static_cast<KernelConnection *>(cell);
    // A process that dies in a disconnect between freeing the cell and unlinking it leaves it "?CON".
    const bool named = std::memcmp(c->StrucId, kqiCONNECTION_EYE, 4) == 0 ||
                      std::memcmp(c->StrucId, kqiCONNECTION_FREED_EYE, 4) == 0;
    if (!named || c->Link.Kind != kqiLINK_MEMBER ||
        !xstEqualHQC(c->Link.Prev, previous) || !xstEqualHQC(c->Self, at))
      sound = false;
    out->push_back(c);
    previous = at;
    return out->size() < 10000;
  });
  void *sentinel = nullptr;
  xcsHQCtoPTRFn(anchor->Connections.Sentinel, &sentinel);
  const CellLinks *s = lcsLinksOf(sentinel, kqiANCHOR_LIST_LINK_OFFSET);
  return rc == 0 && sound && xstEqualHQC(s->Prev, previous);
}

}  // namespace kjmtest

#endif
