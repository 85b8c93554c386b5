/*
 * The fixture of the log manager's tests: a log run by the logger's own
 * writer (log_writer_fixture.h), a shared set standing in for the
 * persistence layer's transaction set, one connection's context with its
 * thread anchor, and the data directory (for the checkpoint file) in the
 * test's root.
 */
#ifndef KJM_LOG_MANAGER_FIXTURE_H
#define KJM_LOG_MANAGER_FIXTURE_H

#include <cstring>
#include <vector>

#include "../../logger/log_writer_fixture.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/log/log_manager.h"
#include "shared_memory_sets.h"

namespace kjmtest {

class LogManagerRunTest : public LogRunTest {
 protected:
  void SetUp() override {
    LogRunTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(xcsCreateSharedMemSet(subpool_, "TESTTRANS", 3, 262144, 0, xcsMEM_SET_MAY_GROW, &set_, nullptr, nullptr),
              0u);
    std::memset(&context_, 0, sizeof context_);
    context_.Subpool = subpool_;
    threadAnchor_.assign(almTHREAD_ANCHOR_BYTES, 0);
    context_.ThreadAnchor = threadAnchor_.data();
    DapSessionData *s = aocSessionData();
    ASSERT_NE(s, nullptr);
    s->TransactionSet = set_;
    std::snprintf(s->QueueLocation, sizeof s->QueueLocation, "%s", root().c_str());
  }
  void TearDown() override {
    if (started_) Down();
    LogRunTest::TearDown();
  }
  // Starts the made log, builds the global block and attaches this connection.
  void Up(LogConfig c, ReturnCode expected = 0, uint32_t recordLimit = 1000, uint32_t byteLimit = 1u << 30) {
    ASSERT_EQ(Start(&c), expected);
    started_ = true;
    ASSERT_EQ(alsInitGlobal(&context_, set_, recordLimit, 100, byteLimit, 1), 0u);
    ASSERT_EQ(almInitialise(&context_), 0u);
  }
  void Down() {
    EXPECT_EQ(almTerminate(&context_), 0u);
    EXPECT_EQ(alsTermGlobal(&context_), 0u);
    EXPECT_EQ(Stop(), 0u);
    started_ = false;
  }
  // A record header of no unit of work and no object.
  static ALRH Header(uint32_t type = 0x101) {
    ALRH h{};
    std::memcpy(h.Eyecatcher, almALRH_EYE, 4);
    h.Version = almALRH_VERSION;
    h.LogRecdOwnr = type & 0xF00u;
    h.LogRecdType = type;
    h.Qid = QID{0xFFFFFFFFu, 0xFFFFFFFFu};
    return h;
  }

  HSHMEMS set_ = NULL_HSHMEMS;
  DapContext context_{};
  std::vector<uint8_t> threadAnchor_;
  bool started_ = false;
};

}  // namespace kjmtest

#endif
