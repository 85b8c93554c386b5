/*
 * A queue manager being created, for the tests that run its whole
 * persistence layer for real: its subpool and session anchor (status "being
 * created"), this process's anchor, a context as the create command makes
 * it, the data directory qmgrs/QM1 and the creator's identity. The log's
 * directory is the data root's log/QM1.
 */
#ifndef KJM_QUEUE_MANAGER_FIXTURE_H
#define KJM_QUEUE_MANAGER_FIXTURE_H

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "../zs/session_anchor_fixture.h"
#include "kernel_interface.h"

namespace kjmtest {

class QueueManagerTest : public SessionAnchorTest {
 protected:
  void SetUp() override {
    initialStatus_ = zapSTATUS_BEING_CREATED;
    SessionAnchorTest::SetUp();
    if (HasFatalFailure()) return;
    HSHMEMS own = NULL_HSHMEMS;
    ASSERT_EQ(zutCreateProcessAnchor(subpool_, &own), 0u);
    context_.Subpool = subpool_;
    context_.ThreadAnchorBlock = NULL_HSHMEMB;
    context_.Options = zslDAP_CONTEXT_OPTIONS;
    location_ = path("qmgrs/QM1");
    mkdir(location_.c_str(), 0770);
    std::memset(&creator_, 0, sizeof creator_);
    std::memset(creator_.UserIdentifier, ' ', sizeof creator_.UserIdentifier);
    std::memcpy(creator_.UserIdentifier, "kjm", 3);
  }
  static bool Exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  std::string LogDir() const { return path("log/QM1"); }

  DapContext context_{};
  std::string location_;
  UserContext creator_;
};

}  // namespace kjmtest

#endif
