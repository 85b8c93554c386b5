// Channel processes as they run: the listener runkjlsr and the channel program runkjchl as real
// processes, job-control requests to them from other processes (a stranger's refused), the
// listener query, the start of a listener by the interface, and a port that is in use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conversations/conversations.h"
#include "kjm_rc.h"
#include "processes.h"
#include "process/job_control.h"
#include "process/listeners.h"
#include "unix/linux/job_pipe.h"
#include "unix/linux/owner_identity.h"
#include "queue_manager_fixture.h"

namespace {

using kjmtest::Child;

// One job request to a process and its reply: "<type> <value hex> <length>", or "closed".
std::string Ask(pid_t pid, uint16_t type, int32_t argument = -1) {
  int s = -1;
  if (cccProcessConnect(pid, &s) != 0) return "no pipe";
  JobRequest request = {cccJOB_REPLY_LENGTH, type, 0, argument};
  const uint16_t length = argument == -1 ? cccJOB_REPLY_LENGTH : sizeof request;
  uint8_t answer[cccJOB_QUERY_ANSWER_LENGTH] = {};
  int32_t count = 0;
  std::string said = "closed";
  if (cccProcessSend(s, &request, length, &count) == 0 &&
      cccProcessReceive(s, answer, sizeof answer, &count) == 0) {
    JobRequest reply;
    std::memcpy(&reply, answer, sizeof reply - 4);
    char text[64];
    std::snprintf(text, sizeof text, "%u %x %d", reply.Type, static_cast<uint32_t>(reply.Value), count);
    said = text;
  }
  cccProcessDisconnect(s);
  return said;
}

// argv: pid, type. The request as the local stranger sends it: exit 0 when it went unanswered.
KJM_CHILD(stranger_request) {
  if (!kjmtest::BecomeStranger()) return 10;
  return Ask(std::atoi(argv[1]), static_cast<uint16_t>(std::atoi(argv[2]))) == "closed" ? 0 : 11;
}

// A process that serves no job pipe, until it is killed.
KJM_CHILD(idle) {
  kjmtest::ChildSignal("idle");
  for (;;) pause();
}

// argv: pid. The local stranger binds that process's job-pipe name first and answers every
// connection with a forged reply.
KJM_CHILD(squatter) {
  if (!kjmtest::BecomeStranger()) return 10;
  char name[rrlJOB_PIPE_NAME_LENGTH];
  rrlJobPipeName(std::atoi(argv[1]), name);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name, std::strlen(name));
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(name));
  if (bind(s, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(s, 5) != 0) return 11;
  kjmtest::ChildSignal("bound");
  for (;;) {
    const int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    JobRequest forged = {cccJOB_REPLY_LENGTH, cccJOB_QUERY_REPLY, 0, 0};
    (void)!write(c, &forged, cccJOB_REPLY_LENGTH);
    close(c);
  }
}

// A channel process whose monitor has no query function, until it is ended.
KJM_CHILD(monitor_without_query) {
  ChannelErrorRecord error;
  if (cccJobStart("runkjchi", cccJOB_MONITOR, &error) != 0) return 10;
  kjmtest::ChildSignal("monitoring");
  for (;;) pause();
}

// argv: file. A channel thread of a channel job, blocked on its connection until it is ended
// through the job pipe: its number goes to the file; exit 0 when the thread saw its end and its
// partner saw the connection go.
KJM_CHILD(channel_thread) {
  ChannelErrorRecord error;
  if (cccJobStart("runkjchl", cccJOB_MONITOR, &error) != 0) return 10;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 11;
  bool ended = false;
  std::thread channel([&] {
    if (cccAddChannelThread(pair[0]) != 0) return;
    kjmtest::WriteFile(argv[1], std::to_string(rrlThreadNumber()));
    char byte = 0;
    ended = recv(pair[0], &byte, 1, 0) <= 0 && cccChannelThreadEnding() == 1;
    cccRemoveChannelThread();
    close(pair[0]);
  });
  channel.join();
  char byte = 0;
  const bool partnerSaw = recv(pair[1], &byte, 1, 0) <= 0;
  return ended && partnerSaw ? 0 : 12;
}

// argv: queue manager, file. The listeners of that queue manager: "<count> <port> <pid>" into the file.
KJM_CHILD(query_listeners) {
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, argv[1]);
  ListenerRecord records[4];
  int32_t count = -1;
  if (ccxQueryListeners(&wa, records, 4, &count, nullptr, nullptr) != 0) return 10;
  std::string line = std::to_string(count);
  if (count > 0) line += " " + std::to_string(records[0].Port) + " " + std::to_string(records[0].ProcessId);
  kjmtest::WriteFile(argv[2], line);
  return 0;
}

// argv: queue manager. The listener started as the start-listener command starts it, from a
// process that runs as a channel job.
KJM_CHILD(start_listener) {
  ChannelErrorRecord job;
  if (cccJobStart("runkjsc", 0, &job) != 0) return 12;
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, argv[1]);
  ListenerStartBlock block;
  std::memset(&block, 0xFF, sizeof block);
  std::memcpy(block.StrucId, "CCXP", 4);
  block.TransportType = 2;
  std::memset(block.QMgrName, ' ', sizeof block.QMgrName);
  // Any free port, so that tests beside this one never meet on the default port.
  reinterpret_cast<CommsParms *>(&block)->u.Tcp.Port = 0;
  const ReturnCode rc = ccxStartListener(&block, &wa);
  if (rc != 0) std::fprintf(stderr, "ccxStartListener %x %x %.40s\n", rc, wa.Error.Number1, wa.Error.Text1);
  return rc != 0 ? 10 : wa.Hconn == -1 ? 0 : 11;
}

int Connected(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

class ChannelProcesses : public kjmtest::QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char *p : {"runkjlsr", "runkjchl"}) ASSERT_NO_FATAL_FAILURE(LinkStaged(p));
    // Each test's listeners serve a queue manager of its own name: a query finds listeners by it.
    qm_ = std::string("LSN.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    qm_.resize(std::min<size_t>(qm_.size(), 48));
    Create(qm_);
  }
  std::string PortFile(pid_t pid) const {
    return path("qmgrs/" + DirectoryOf(qm_) + "/listener." + std::to_string(pid) + ".port");
  }
  std::string QmErrorLog() const {
    return kjmtest::ReadFile(path("qmgrs/" + DirectoryOf(qm_) + "/errors/AKJERR01.LOG"));
  }
  // A listener on a free port of the queue manager; its port once it listens.
  pid_t Listener(int *port) {
    const pid_t pid = Spawn({"runkjlsr", "-m", qm_, "-t", "TCP", "-p", "0"}, "", path("listener.out"));
    *port = -1;
    EXPECT_TRUE(kjmtest::Eventually([&] { return !kjmtest::ReadFile(PortFile(pid)).empty(); }))
        << kjmtest::ReadFile(path("listener.out"));
    *port = std::atoi(kjmtest::ReadFile(PortFile(pid)).c_str());
    return pid;
  }
  std::string qm_;
  std::string Listeners() {
    Child c = Child::Start("query_listeners", {qm_, path("listeners")});
    EXPECT_EQ(kjmtest::ExitCode(c.Wait()), 0);
    return kjmtest::ReadFile(path("listeners"));
  }
};

TEST_F(ChannelProcesses, JobPipeAnswersByTheTableRefusesAStrangerAndEndsTheListenerWithExit4) {
  if (HasFatalFailure() || IsSkipped()) return;
  int port = -1;
  const pid_t listener = Listener(&port);
  ASSERT_GT(port, 0);
  // The stranger's end request goes unanswered and the listener lives on.
  Child stranger = Child::Start("stranger_request", {std::to_string(listener), "5"});
  EXPECT_EQ(kjmtest::ExitCode(stranger.Wait()), 0);
  ASSERT_EQ(kill(listener, 0), 0);

  Child initiator = Child::Start("monitor_without_query");
  ASSERT_TRUE(initiator.WaitFor("monitoring"));
  char query[32];
  std::snprintf(query, sizeof query, "4 %x 8", static_cast<uint32_t>(rrcE_NO_INFORMATION));
  char other[32];
  std::snprintf(other, sizeof other, "7 %x 8", static_cast<uint32_t>(rrcE_BAD_PARAMETER));
  char thread[32];
  std::snprintf(thread, sizeof thread, "2 %x 8", static_cast<uint32_t>(rrcE_STOP_NOT_AVAILABLE));
  struct Row {
    pid_t pid;
    uint16_t type;
    std::string reply;
  } rows[] = {
      {listener, 7, other},             // a type nobody serves
      {listener, 3, "4 0 232"},         // the listener's query answer carries its record
      {initiator.pid(), 3, query},      // a monitor without a query function
      {initiator.pid(), 1, thread},     // no such channel thread
  };
  for (const Row &r : rows) EXPECT_EQ(Ask(r.pid, r.type), r.reply) << r.type;

  EXPECT_EQ(Listeners(), "1 " + std::to_string(port) + " " + std::to_string(listener));
  // The end request is answered first, then the process ends with exit code 4.
  EXPECT_EQ(Ask(listener, 5), "6 0 8");
  EXPECT_EQ(Wait(listener), 4);
  EXPECT_EQ(Ask(initiator.pid(), 5), "6 0 8");
  EXPECT_EQ(kjmtest::ExitCode(initiator.Wait()), 4);
  EXPECT_EQ(Listeners(), "0");
}

TEST_F(ChannelProcesses, ARequesterTalksOnlyToTheProcessTheJobPipeIsNamedFor) {
  if (HasFatalFailure() || IsSkipped()) return;
  Child target = Child::Start("idle");
  ASSERT_TRUE(target.WaitFor("idle"));
  Child squatter = Child::Start("squatter", {std::to_string(target.pid())});
  ASSERT_TRUE(squatter.WaitFor("bound"));
  EXPECT_EQ(Ask(target.pid(), cccJOB_QUERY), "no pipe");
  uint64_t started = 0;
  ASSERT_EQ(xcsQueryProcessStartTime(target.pid(), &started), 0);
  EXPECT_EQ(cccJobKill(target.pid(), started, 1, 1, nullptr), rrcE_STOP_NOT_AVAILABLE);
  squatter.Kill();
  target.Kill();
}

TEST_F(ChannelProcesses, EndingAChannelThreadShutsItsConnectionAndTheThreadLeavesByItself) {
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string file = path("thread");
  Child job = Child::Start("channel_thread", {file});
  ASSERT_TRUE(kjmtest::Eventually([&] { return !kjmtest::ReadFile(file).empty(); }));
  const int32_t thread = std::atoi(kjmtest::ReadFile(file).c_str());
  // A stranger cannot end it; its own user can, and the thread ends through its own end steps.
  Child stranger = Child::Start("stranger_request", {std::to_string(job.pid()), "1"});
  EXPECT_EQ(kjmtest::ExitCode(stranger.Wait()), 0);
  EXPECT_EQ(Ask(job.pid(), cccJOB_END_THREAD, thread), "2 0 8");
  EXPECT_EQ(kjmtest::ExitCode(job.Wait()), 0);
}

TEST_F(ChannelProcesses, ListenerHandsEachConnectionOnAndReportsAPortInUse) {
  if (HasFatalFailure() || IsSkipped()) return;
  int port = -1;
  const pid_t listener = Listener(&port);
  ASSERT_GT(port, 0);
  // Each connection is accepted and handed on; the responder ends a session whose partner goes away
  // before its first initial data.
  for (int i = 0; i < 3; ++i) {
    const int s = Connected(port);
    ASSERT_GE(s, 0);
    ASSERT_EQ(shutdown(s, SHUT_WR), 0);
    char byte = 0;
    EXPECT_LE(recv(s, &byte, 1, 0), 0);
    close(s);
  }
  // A second listener on the same port cannot listen: 0x20009218 with the port, exit 20.
  const pid_t second = Spawn({"runkjlsr", "-m", qm_, "-t", "TCP", "-p", std::to_string(port)}, "",
                             path("second.out"));
  EXPECT_EQ(Wait(second), 20) << kjmtest::ReadFile(path("second.out"));
  const std::string log = QmErrorLog() + kjmtest::ReadFile(path("errors/AKJERR01.LOG"));
  const std::string said = kjmtest::ReadFile(path("second.out"));
  EXPECT_NE(said.find("AKJ9218: The listener cannot listen on TCP/IP port " + std::to_string(port) + "."),
            std::string::npos)
      << said;
  EXPECT_NE(log.find("AKJ9218"), std::string::npos) << log;
  EXPECT_EQ(Ask(listener, 5), "6 0 8");
  EXPECT_EQ(Wait(listener), 4);
}

TEST_F(ChannelProcesses, StartListenerConnectsStartsTheProgramAndDisconnects) {
  if (HasFatalFailure() || IsSkipped()) return;
  Start(qm_);
  if (HasFatalFailure()) return;
  Child starter = Child::Start("start_listener", {qm_});
  const int started = kjmtest::ExitCode(starter.Wait());
  if (started != 0) End(qm_);
  ASSERT_EQ(started, 0);
  // The listener of the default port is found by the query; it is ended through its job pipe.
  std::string found;
  ASSERT_TRUE(kjmtest::Eventually([&] { found = Listeners(); return found != "0"; })) << found;
  const pid_t pid = std::atoi(found.substr(found.rfind(' ') + 1).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Ask(pid, 5), "6 0 8");
  EXPECT_TRUE(kjmtest::Eventually([&] { return kill(pid, 0) != 0; }));
  End(qm_);
}

TEST_F(ChannelProcesses, ChannelProgramExitsByTheFinalCode) {
  if (HasFatalFailure() || IsSkipped()) return;
  // Until the caller agent is in the channel library the channel ends with 0x20009553: exit 20.
  EXPECT_EQ(Run({"runkjchl", "-c", "TO.PEER", "-m", qm_}), 20);
  for (const std::vector<std::string> &words :
       {std::vector<std::string>{"runkjchl", "-m", qm_}, {"runkjchl", "-c", "TO.PEER", "-x"}})
    EXPECT_EQ(Run(words), 10) << words.back();
  struct Row {
    ReturnCode code;
    int32_t exit;
  } rows[] = {{0, 0}, {0x10009528, 10}, {0x20009999, 20}};
  for (const Row &r : rows) EXPECT_EQ(cccJobEnd("runkjchl", r.code), r.exit) << std::hex << r.code;
}

}  // namespace
