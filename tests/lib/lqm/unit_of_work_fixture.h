/*
 * Units of work over a running log: the live-queue fixture's queue manager
 * with the log (its writer program from the build's stage), the log manager
 * and the store's transaction manager started, the log fake forwarding to
 * the real log manager (so the records are kept for the test as well), and
 * one queue. A child process joins with JoinLoggedTransactions.
 */
#ifndef KJM_UNIT_OF_WORK_FIXTURE_H
#define KJM_UNIT_OF_WORK_FIXTURE_H

#include <sys/stat.h>

#include <string>

#include "live_queue_fixture.h"
#include "logged_transactions.h"
#include "logger/logger_interface.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/log/log_config.h"
#include "lqm/log/log_manager.h"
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
    ASSERT_TRUE(StartLoggedTransactions(&context_, root(), true, FilePages(), 1u << 30));
    started_ = true;
    Log().forward = true;
    qh_ = NewLiveQueue(QueueName());
    ASSERT_NE(qh_, nullptr);
    c_ = attTableContext{&context_, atmThreadData(&context_)};
  }
  void TearDown() override {
    Log().forward = false;
    if (started_) {
      EXPECT_EQ(atmShutdown(&context_, 1), 0u);
      EXPECT_EQ(almReleaseSpaceHdl(&context_, Anchor()->Store.SpaceHdl), 0u);
      EXPECT_EQ(almTerminate(&context_), 0u);
      EXPECT_EQ(alsTermGlobal(&context_), 0u);
      EXPECT_EQ(hlgStopLog(kQueueManager, root().c_str()), 0u);
    }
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
