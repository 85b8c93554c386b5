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
#include "logger/logger_interface.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/log/log_config.h"
#include "lqm/log/log_manager.h"
#include "lqm/transactions/unit_of_work.h"
#include "lqm/transactions/xa_verbs.h"
#include "transaction_fixture.h"

namespace kjmtest {

/*
 * The connection's log manager, store space handle and transaction area;
 * with first, also the log of filePages pages per file, the log manager's
 * global block and the transaction manager's start.
 */
inline bool StartLoggedTransactions(DapContext *context, const std::string &root, bool first,
                                    uint32_t filePages = 64) {
  if (first) {
    const std::string dir = root + "/log/QM1/";
    LogConfig c = almLogConfigDefaults;
    c.PrimaryFiles = 3;
    c.SecondaryFiles = 0;
    c.FilePages = filePages;
    c.BufferPages = 8;
    mkdir((root + "/log").c_str(), 0770);
    mkdir(dir.c_str(), 0770);
    const std::string programs = std::string(KJM_STAGE_DIR) + "/bin/";
    if (hlgCreateLog(kQueueManager, root.c_str(), dir.c_str(), &c) != 0 ||
        hlgStartLog(kQueueManager, root.c_str(), dir.c_str(), programs.c_str(), &c) != 0 ||
        alsInitGlobal(context, aocSessionData()->TransactionSet, 1u << 30, 100, 1u << 30, 1) != 0)
      return false;
    aocSessionData()->State |= aocSTATE_LOG_UP | aocSTATE_REDO_DONE;
  }
  context->Options = zslDAP_CONTEXT_OPTIONS;
  if (almInitialise(context) != 0 || almAllocateSpaceHdl(context, &aocThreadAnchor(context)->Store.SpaceHdl) != 0)
    return false;
  if (first && atmStartup(context) != 0) return false;
  return atmInitialise(context) == 0;
}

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
