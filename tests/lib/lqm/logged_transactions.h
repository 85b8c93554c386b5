/*
 * Units of work over a running log for the store's tests: the log made and
 * started, the log manager and the transaction manager started for a
 * connection of this process (or, in a child, attached to the parent's),
 * with redo over, as a queue manager runs once it is up.
 */
#ifndef KJM_LOGGED_TRANSACTIONS_H
#define KJM_LOGGED_TRANSACTIONS_H

#include <sys/stat.h>

#include <string>

#include "logger/logger_interface.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/log/log_config.h"
#include "lqm/log/log_manager.h"
#include "lqm/transactions/unit_of_work.h"
#include "persistence_fixture.h"

namespace kjmtest {

/*
 * The log (made when createLog, of filePages pages per file, with a checkpoint
 * asked for after recordLimit records), the log manager and the transaction
 * manager for this connection.
 */
inline bool StartLoggedTransactions(DapContext *context, const std::string &root, bool createLog,
                                    uint32_t filePages = 64, uint32_t recordLimit = 100000) {
  const std::string dir = root + "/log/QM1/";
  LogConfig c = almLogConfigDefaults;
  c.PrimaryFiles = 3;
  c.SecondaryFiles = 0;
  c.FilePages = filePages;
  c.BufferPages = 8;
  if (createLog) {
    mkdir((root + "/log").c_str(), 0770);
    mkdir(dir.c_str(), 0770);
    if (hlgCreateLog(kQueueManager, root.c_str(), dir.c_str(), &c) != 0) return false;
    const std::string programs = std::string(KJM_STAGE_DIR) + "/bin/";
    if (hlgStartLog(kQueueManager, root.c_str(), dir.c_str(), programs.c_str(), &c) != 0) return false;
    if (alsInitGlobal(context, aocSessionData()->TransactionSet, recordLimit, 100, 1u << 30, 1) != 0) return false;
    aocSessionData()->State |= aocSTATE_LOG_UP;
  }
  context->Options = zslDAP_CONTEXT_OPTIONS;
  if (almInitialise(context) != 0) return false;
  if (almAllocateSpaceHdl(context, &aocThreadAnchor(context)->Store.SpaceHdl) != 0) return false;
  aocSessionData()->State |= aocSTATE_REDO_DONE;
  if (createLog && atmStartup(context) != 0) return false;
  return atmInitialise(context) == 0;
}

// Undoes StartLoggedTransactions for the connection that made the log.
inline void StopLoggedTransactions(DapContext *context, const std::string &root) {
  EXPECT_EQ(atmShutdown(context, 0), 0u);
  EXPECT_EQ(almReleaseSpaceHdl(context, aocThreadAnchor(context)->Store.SpaceHdl), 0u);
  EXPECT_EQ(almTerminate(context), 0u);
  EXPECT_EQ(alsTermGlobal(context), 0u);
  EXPECT_EQ(hlgStopLog(kQueueManager, root.c_str()), 0u);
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
    if (running_) StopLoggedTransactions(&this->context_, this->root());
    Base::TearDown();
  }
  bool running_ = false;
};

}  // namespace kjmtest

#endif
