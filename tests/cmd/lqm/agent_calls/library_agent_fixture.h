/*
 * The requests of an application made through the library, against an agent
 * process that runs the connection loop of connection_loop.h over the
 * kernel the test started (its neighbours faked): the scripted execution
 * controller of the IPC client's tests answers the start-agent and end-agent
 * requests, the agent serves its set's server link, and the application is
 * a program of its own that links only the application library.
 *
 * A test binary that uses the fixture defines its agent child with
 * KJM_CHILD(library_agent) { return kjmtest::RunLibraryAgent(argv); }.
 */
#ifndef KJM_LIBRARY_AGENT_FIXTURE_H
#define KJM_LIBRARY_AGENT_FIXTURE_H

#include <unistd.h>

#include <optional>
#include <string>

#include "connection_loop.h"
#include "fakes/message_store_fakes.h"
#include "kernel_fixture.h"
#include "../../../lib/zi/scripted_queue_manager.h"

namespace kjmtest {

// The agent's body: argv root, store file. Joins the kernel and the controller's IPC subpool
// and serves its set's server link until the loop ends.
inline int RunLibraryAgent(char **argv) {
  const std::string root = argv[1];
  const std::string pid = std::to_string(getpid());
  Save(root + "/agent.pid", pid.data(), pid.size());
  DapContext context{};
  if (!JoinKernel(argv, &context)) return 10;
  if (!MessageStoreFake::Attach(argv[2], false)) return 11;
  SubpoolHandle ipc{};
  if (xcsInitialize(xcsINIT_CONNECT, kIpcAttributes, kIpcSubpool, root.c_str(), &ipc) != 0) return 12;
  const std::string sets = ReadFile(root + "/sets");
  const IpcHandle set = FromWords<IpcHandle>(sets.substr(0, sets.find(' ')).c_str());
  HSHMEMB server = NULL_HSHMEMB;
  if (zcpConnectLink(ipc, nullptr, 1, set, zcpLINK_SERVER, -1, &server) != 0) return 13;
  ChildSignal("ready");
  ServeConnection(root, context, server, set, getppid());
  zcpDisconnectLink(server, 1);
  return 0;
}

class LibraryAgentTest : public KernelTest {
 protected:
  void BeforeStart() override { PrepareQueueManager(qmgr_); }
  // The controller and the agent, once the test's own objects are in the catalogue.
  void StartAgent() {
    ASSERT_TRUE(MessageStoreFake::Attach(path("store"), true));
    WriteFile(path("kjs.ini"), MachineFile(root()));
    controller_.emplace(Child::Start("scripted_controller", {root()}));
    ASSERT_TRUE(controller_->WaitFor("ready"));
    agent_.emplace(Child::Start("library_agent", {root(), path("store")}));
    ASSERT_TRUE(agent_->WaitFor("ready"));
  }
  void TearDown() override {
    // The agent first: the controller's sets go only once nobody uses them.
    WriteFile(path("stop-agent"), "");
    if (agent_) {
      EXPECT_EQ(agent_->Wait(), 0);
    }
    WriteFile(path("stop"), "");
    if (controller_) {
      EXPECT_EQ(controller_->Wait(), 0);
    }
    MessageStoreFake::Detach();
    KernelTest::TearDown();
  }

  std::optional<Child> controller_, agent_;
};

}  // namespace kjmtest

#endif
