/*
 * A running log, log manager and transaction manager for a connection of the
 * test's process, for tests of units of work over the store: the log created
 * and started under the test's root, the log manager's global block, the
 * connection's space handle and the transaction manager started.
 */
#ifndef KJM_LOGGED_TRANSACTIONS_H
#define KJM_LOGGED_TRANSACTIONS_H

#include <sys/stat.h>

#include <string>

#include "persistence_fixture.h"
#include "logger/logger_interface.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/log/log_config.h"
#include "lqm/log/log_manager.h"
#include "lqm/transactions/unit_of_work.h"
#include "lqm/transactions/xa_verbs.h"

namespace kjmtest {

// The log, the log manager and the transaction manager for a connection of this process.
inline bool StartLoggedTransactions(DapContext *context, const std::string &root, bool createLog) {
  const std::string dir = root + "/log/QM1/";
  LogConfig c = almLogConfigDefaults;
  c.PrimaryFiles = 3;
  c.SecondaryFiles = 0;
  c.FilePages = 64;
  c.BufferPages = 8;
  if (createLog) {
    mkdir((root + "/log").c_str(), 0770);
    mkdir(dir.c_str(), 0770);
    if (hlgCreateLog(kQueueManager, root.c_str(), dir.c_str(), &c) != 0) return false;
    const std::string programs = std::string(KJM_STAGE_DIR) + "/bin/";
    if (hlgStartLog(kQueueManager, root.c_str(), dir.c_str(), programs.c_str(), &c) != 0) return false;
    if (alsInitGlobal(context, aocSessionData()->TransactionSet, 100000, 100, 1u << 30, 1) != 0) return false;
  }
  if (almInitialise(context) != 0) return false;
  if (almAllocateSpaceHdl(context, &aocThreadAnchor(context)->Store.SpaceHdl) != 0) return false;
  context->Options = zslDAP_CONTEXT_OPTIONS;
  aocSessionData()->State |= aocSTATE_REDO_DONE;
  if (createLog && atmStartup(context) != 0) return false;
  return atmInitialise(context) == 0;
}

/*
 * A test fixture Base (one of the persistence fixtures) with the log and the
 * transaction manager running for its connection, and every record the log
 * manager writes kept by the log fake as well.
 */
template <typename Base>
class WithLoggedTransactions : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure()) return;
    ASSERT_TRUE(StartLoggedTransactions(&this->context_, this->root(), true));
    running_ = true;
    Log().forward = true;
  }
  void TearDown() override {
    Log().forward = false;
    if (running_) {
      EXPECT_EQ(atmShutdown(&this->context_, 0), 0u);
      EXPECT_EQ(almReleaseSpaceHdl(&this->context_, aocThreadAnchor(&this->context_)->Store.SpaceHdl), 0u);
      EXPECT_EQ(almTerminate(&this->context_), 0u);
      EXPECT_EQ(alsTermGlobal(&this->context_), 0u);
      EXPECT_EQ(hlgStopLog(kQueueManager, this->root().c_str()), 0u);
    }
    Base::TearDown();
  }
  bool running_ = false;
};

}  // namespace kjmtest

#endif
