/*
 * Units of work over a running log: the live-queue fixture's queue manager
 * with the log, the log manager and the store's transaction manager started
 * (logged_transactions.h), the store's logging on, the log fake forwarding to
 * the real log manager (so the records are kept for the test as well), and
 * one queue. A child process joins with JoinLoggedTransactions.
 */
#ifndef KJM_UNIT_OF_WORK_FIXTURE_H
#define KJM_UNIT_OF_WORK_FIXTURE_H

#include <string>

#include "live_queue_fixture.h"
#include "logged_transactions.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/transactions/unit_of_work.h"
#include "lqm/transactions/xa_verbs.h"
#include "transaction_fixture.h"

namespace kjmtest {

// In a child: joins the queue manager of the root in argv[1] with a logged connection of its own.
inline bool JoinLoggedTransactions(char **argv, DapContext *context) {
  if (!JoinPersistence(argv, context)) return false;
  aocThreadAnchor(context)->Store.State = 1;
  Log().forward = true;
  return StartLoggedTransactions(context, argv[1], false);
}

class UnitOfWorkTest : public LiveQueueTest {
 protected:
  void SetUp() override {
    LiveQueueTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(StartLoggedTransactions(&context_, root(), true, FilePages()));
    started_ = true;
    // The store logs its work on the queues, as on a queue manager whose log is up.
    aocSessionData()->State |= aocSTATE_LOG_UP;
    Log().forward = true;
    qh_ = NewLiveQueue(QueueName());
    ASSERT_NE(qh_, nullptr);
    c_ = attTableContext{&context_, atmThreadData(&context_)};
  }
  void TearDown() override {
    Log().forward = false;
    if (started_) StopLoggedTransactions(&context_, root());
    LiveQueueTest::TearDown();
  }
  virtual uint32_t FilePages() const { return 64; }
  virtual std::string QueueName() const { return "Q.UOW"; }

  bool started_ = false;
  QHandle *qh_ = nullptr;
  attTableContext c_{};
};

}  // namespace kjmtest

#endif
