// The internal-service requests as the system's programs make them, through
// the library's internal service interface, against an agent process whose
// connection loop hands them to the internal-service dispatcher, the
// server-side checks and the kernel's object definition: a local queue
// defined over IPC with every required attribute and no like object, the
// same define again (4001) and one lacking a required attribute (28930),
// the new queue used by put and get, and a request of a code no service has,
// which ends the connection without a reply. The application (kjmdemo) links
// only the application library; the execution controller is scripted and
// the kernel's persistence neighbours are faked, as for the call requests.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "exit_status.h"
#include "library_agent_fixture.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_definitions.h"

extern char **environ;

// The kernel's neighbours are faked here as for the call requests; the creation of an object too: it
// joins the catalogue table with its record and comes back locked, as the persistence layer returns it.
extern "C" ReturnCode apiCreateObject(DapContext *context, const void *attributes, uint32_t type, const UserContext *,
                                      HSHMEMB *block) noexcept {
  QHandle *qh = kjmtest::CatalogueObject(context, attributes, type);
  if (qh == nullptr) return arcE_NAME_CLASH;
  if ((type & apiOT_QUEUE) != 0) kpiInitLiveQ(qh->Self);
  *block = qh->Self;
  return apiLockQHandle(context, qh->Self, apiLOCK_OBJECT);
}

namespace {

KJM_CHILD(library_agent) { return kjmtest::RunLibraryAgent(argv); }

class InternalServiceRequests : public kjmtest::LibraryAgentTest {
 protected:
  void SetUp() override {
    LibraryAgentTest::SetUp();
    if (HasFatalFailure()) return;
    StartAgent();
  }

  // The application's steps in one connection; its exit status, its standard error in *errors.
  int Application(const std::string &steps, std::string *errors) {
    std::string program = KJM_TEST_DEMO, flag = "-s", s = steps, qm = "QM1";
    const std::string err = path("application.err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char *args[] = {program.data(), flag.data(), s.data(), qm.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    *errors = kjmtest::ReadFile(err);
    return kjmtest::ExitCode(status);
  }
  QHandle *Find(const std::string &name) {
    QHandle *qh = nullptr;
    EXPECT_EQ(aouLockObjectCatalogue(&context_), 0u);
    aotLocateEntryByName(&context_, kjmtest::Padded(name).data(), 48, apiOT_LOCAL_QUEUE, &qh);
    EXPECT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
    return qh;
  }
};

TEST_F(InternalServiceRequests, AQueueDefinedThroughTheAgentTakesMessagesAndAnUnknownCodeEndsTheConnection) {
  std::string errors;
  EXPECT_EQ(Application("define,exists,incomplete,put,commit,get,empty,commit,badrequest", &errors), 0) << errors;
  QHandle *qh = Find("TEST.Q");
  ASSERT_NE(qh, nullptr) << "the define reached the kernel's catalogue";
  EXPECT_EQ(qh->Attributes.Local.MaxDepth, 100000);
  EXPECT_EQ(qh->Attributes.Local.DefinitionKind, 1);
  EXPECT_EQ(Find("TEST.Q2"), nullptr) << "an incomplete define leaves nothing";
  // Every request answered until the unknown one, which ended the loop with a stop and no reply.
  std::vector<std::string> results;
  for (const std::string &e : kjmtest::Events(root()))
    if (e.rfind("result=", 0) == 0) results.push_back(e);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back(), "result=40406109 owed=1 end=0");
  results.pop_back();
  for (const std::string &e : results) EXPECT_EQ(e, "result=0 owed=0 end=0");
}

}  // namespace
