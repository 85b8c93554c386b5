/*
 * Three queue managers in one cluster on loopback, every part a real process: QMA, QMB and QMC
 * share the test's data root (each its own directory under qmgrs), each runs its controller with
 * its repository manager and its real channel initiator (started by strkjm), and a listener on a port of its own.
 * QMA and QMB are full repositories of cluster C, QMC a partial one; each has a cluster receiver
 * TO.<name> and a cluster sender to a full repository (QMA to QMB, QMB and QMC to QMA), defined by
 * runkjsc scripts as an operator would.
 *
 * What a test does with them: start and stop a queue manager, kill and restart its listener on the
 * same port, run a runkjsc script on one, browse a queue, dump its cluster cache through
 * kjmcachedump, read its error log, find its repository manager's process. Every wait of the
 * channels runs on a tenth of its nominal time.
 *
 * Include this header in one test file of a binary only: it registers its child bodies.
 */
#ifndef KJM_TESTS_THREE_QUEUE_MANAGERS_H
#define KJM_TESTS_THREE_QUEUE_MANAGERS_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "application.h"
#include "queue_manager_fixture.h"

namespace kjmtest {

constexpr char kClusterName[] = "C";

// One member of the cluster as the fixture runs it.
struct ClusterMember {
  std::string name;
  bool full = false;              // a full repository of the cluster
  std::string repository;         // the full repository its cluster sender points at
  bool running = false;
  pid_t listener = -1;
  int port = 0;
};

// One message as a browse saw it.
struct BrowsedMessage {
  std::string msgId, correlId;  // 24 bytes each
  std::string format;           // 8 characters
  int32_t persistence = 0;
  std::string data;
};

inline std::string HexOf(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) s += {digits[c >> 4], digits[c & 15]};
  return s;
}
inline std::string BytesOf(const std::string &hex) {
  std::string s;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return s;
}

inline bool ConnectTo(const std::string &qm, Application *app) {
  int32_t cc = 0, rs = 0;
  KJCONN(Padded(qm, 48).c_str(), &app->hconn, &cc, &rs);
  return cc == KJCC_OK;
}

// argv: queue manager, queue, file. Every message on the queue browsed (none taken), a line each:
// "<msgid hex> <correlid hex> <format hex> <persistence> <data hex>".
KJM_CHILD(three_qm_browse) {
  Application app;
  if (!ConnectTo(argv[1], &app)) return 10;
  app.queue = argv[2];
  if (app.Open(KJOO_BROWSE).compCode != 0) return 11;
  std::string lines, data;
  for (KJMD md; app.Get(KJGMO_BROWSE_NEXT | KJGMO_NO_SYNCPOINT, &data, 0, &md).compCode == 0;) {
    lines += HexOf(std::string(reinterpret_cast<const char *>(md.MsgId), 24)) + " " +
             HexOf(std::string(reinterpret_cast<const char *>(md.CorrelId), 24)) + " " +
             HexOf(std::string(md.Format, 8)) + " " + std::to_string(md.Persistence) + " " + HexOf(data) + "\n";
  }
  WriteFile(argv[3], lines);
  return 0;
}

class ThreeQueueManagers : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char *p : {"runkjlsr", "runkjchl", "runkjsc", "kjmcachedump"}) ASSERT_NO_FATAL_FAILURE(LinkStaged(p));
    // The controller starts the real channel initiator, so that triggered and cluster channels start.
    ASSERT_EQ(unlink(path("install/bin/runkjchi").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(LinkStaged("runkjchi"));
    // runkjsc reads its script on standard input.
    const std::string script = path("install/bin/runkjsc-script");
    WriteFile(script, "#!/bin/sh\nin=$1\nshift\nexec \"$(dirname \"$0\")/runkjsc\" \"$@\" < \"$in\"\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    setenv("KJM_CHANNEL_TIME_SCALE", "0.1", 1);
    // Channel and cluster definitions are an administrator's: the queue managers and their
    // commands run as the product's user, as installed.
    ASSERT_NO_FATAL_FAILURE(RunQueueManagerAsProduct());
    if (IsSkipped()) return;
    // The repository managers started with further options (maintenance times shrunk, say).
    if (const std::string options = RepositoryOptions(); !options.empty()) {
      const std::string wrapper = path("install/bin/akjrrmfa");
      ASSERT_EQ(unlink(wrapper.c_str()), 0);
      WriteFile(wrapper, "#!/bin/sh\nexec " + std::string(KJM_STAGE_DIR) + "/bin/akjrrmfa \"$@\" " + options + "\n");
      ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    }
    members_ = {{"QMA", true, "QMB"}, {"QMB", true, "QMA"}, {"QMC", false, "QMA"}};
    for (ClusterMember &m : members_) {
      ASSERT_NO_FATAL_FAILURE(Create(m.name));
      ASSERT_NO_FATAL_FAILURE(StartQM(m.name));
      ASSERT_NO_FATAL_FAILURE(Listen(m.name));
    }
    for (ClusterMember &m : members_) ASSERT_NO_FATAL_FAILURE(JoinCluster(m));
  }
  void TearDown() override {
    for (ClusterMember &m : members_) {
      if (m.listener > 0) KillListener(m.name);
      if (m.running) StopQM(m.name);
    }
    unsetenv("KJM_CHANNEL_TIME_SCALE");
    QueueManagerFixture::TearDown();
  }

  // Options the repository managers are started with besides their own.
  virtual std::string RepositoryOptions() const { return ""; }

  ClusterMember &Member(const std::string &qm) {
    for (ClusterMember &m : members_)
      if (m.name == qm) return m;
    ADD_FAILURE() << "no member " << qm;
    return members_.front();
  }

  // The queue manager started by its start command, with its repository manager and channel
  // initiator, and waited for until an application can connect.
  void StartQM(const std::string &qm) {
    ClusterMember &m = Member(qm);
    ASSERT_EQ(Run({"strkjm", qm}), 0) << qm;
    ASSERT_TRUE(Eventually([&] { return Run({"kjmdemo", "-s", "", qm}) == 0; }, std::chrono::seconds(120)))
        << qm << " did not start";
    m.running = true;
  }
  // A controlled end of the queue manager, waited for.
  void StopQM(const std::string &qm) {
    ClusterMember &m = Member(qm);
    EXPECT_EQ(Run({"endkjm", "-w", qm}), 0) << qm;
    m.running = false;
  }

  // The queue manager's listener, on the port given or (0) a free one; its port is the member's.
  void Listen(const std::string &qm, int port = 0) {
    ClusterMember &m = Member(qm);
    const std::string out = path("listener." + qm + ".out");
    // A port just given up may take a moment to be free again.
    ASSERT_TRUE(Eventually([&] {
      const pid_t p = Spawn({"runkjlsr", "-m", qm, "-t", "TCP", "-p", std::to_string(port)}, "", out);
      const std::string portFile = path("qmgrs/" + DirectoryOf(qm) + "/listener." + std::to_string(p) + ".port");
      bool ended = false;
      const bool up = Eventually([&] {
        ended = waitpid(p, nullptr, WNOHANG) == p;
        return ended || !ReadFile(portFile).empty();
      });
      if (up && !ended) {
        m.listener = p;
        m.port = std::atoi(ReadFile(portFile).c_str());
        return true;
      }
      if (!ended) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
      return false;
    }, std::chrono::seconds(60)))
        << ReadFile(out);
  }
  // The listener killed as a crash would end it; the member keeps its port for Relisten.
  void KillListener(const std::string &qm) {
    ClusterMember &m = Member(qm);
    if (m.listener <= 0) return;
    kill(m.listener, SIGKILL);
    Wait(m.listener);
    m.listener = -1;
  }
  void Relisten(const std::string &qm) { Listen(qm, Member(qm).port); }

  // What the script showed; its exit status in *status when asked for.
  std::string Script(const std::string &qm, const std::string &script, int *status = nullptr) {
    const std::string in = path("script." + qm + ".in"), out = path("script." + qm + ".out");
    WriteFile(in, script);
    const int s = Wait(Spawn({"runkjsc-script", in, "-m", qm}, "", out));
    if (status != nullptr) *status = s;
    return ReadFile(out);
  }
  // A script that must end with status 0.
  void ScriptSucceeds(const std::string &qm, const std::string &script) {
    int status = -1;
    const std::string said = Script(qm, script, &status);
    ASSERT_EQ(status, 0) << qm << ":\n" << script << said;
  }

  // The messages on the queue, browsed by a child; none taken.
  std::vector<BrowsedMessage> Browse(const std::string &qm, const std::string &queue) {
    const std::string file = path("browse." + qm + ".out");
    unlink(file.c_str());
    Child c = Child::Start("three_qm_browse", {qm, queue, file});
    EXPECT_EQ(ExitCode(c.Wait()), 0) << "browse of " << queue << " on " << qm;
    std::vector<BrowsedMessage> out;
    std::istringstream in(ReadFile(file));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string id, correl, format, data;
      BrowsedMessage b;
      words >> id >> correl >> format >> b.persistence >> data;
      b.msgId = BytesOf(id);
      b.correlId = BytesOf(correl);
      b.format = BytesOf(format);
      b.data = BytesOf(data);
      out.push_back(b);
    }
    return out;
  }

  // What kjmcachedump shows of the queue manager's cluster cache for the commands given (by default
  // its cluster queues and cluster queue managers).
  std::string CacheDump(const std::string &qm, const std::vector<int> &commands = {4, 6}) {
    std::vector<std::string> words = {"kjmcachedump", "-m", qm};
    for (int c : commands) {
      words.push_back("-c");
      words.push_back(std::to_string(c));
    }
    std::string said;
    EXPECT_EQ(RunWithOutput(words, &said), 0) << said;
    return said;
  }

  std::string ErrorLog(const std::string &qm) const {
    return ReadFile(path("qmgrs/" + DirectoryOf(qm) + "/errors/AKJERR01.LOG"));
  }

  // The process id of the queue manager's repository manager, or -1 while none runs.
  pid_t RepositoryManager(const std::string &qm) const {
    for (const pid_t p : Processes()) {
      if (ReadFile("/proc/" + std::to_string(p) + "/comm") != "akjrrmfa\n") continue;
      const std::string cmdline = ReadFile("/proc/" + std::to_string(p) + "/cmdline");
      std::vector<std::string> args;
      for (size_t at = 0, end; (end = cmdline.find('\0', at)) != std::string::npos; at = end + 1)
        args.push_back(cmdline.substr(at, end - at));
      for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-m" && args[i + 1] == qm) return p;
    }
    return -1;
  }

  std::string Address(const std::string &qm) { return "'127.0.0.1(" + std::to_string(Member(qm).port) + ")'"; }

  // The member's cluster objects: its repository role, its cluster receiver and its cluster
  // sender to a full repository, and a dead-letter queue.
  void JoinCluster(const ClusterMember &m) {
    std::string script = "ALTER QMGR DEADQ(SYSTEM.DEAD.LETTER.QUEUE)";
    if (m.full) script += " REPOS(" + std::string(kClusterName) + ")";
    script += "\nDEFINE CHANNEL(TO." + m.name + ") CHLTYPE(CLUSRCVR) TRPTYPE(TCP) CONNAME(" + Address(m.name) +
              ") CLUSTER(" + kClusterName + ") DISCINT(20)\n";
    script += "DEFINE CHANNEL(TO." + m.repository + ") CHLTYPE(CLUSSDR) TRPTYPE(TCP) CONNAME(" +
              Address(m.repository) + ") CLUSTER(" + kClusterName + ") DISCINT(20)\n";
    ScriptSucceeds(m.name, script);
    // The repository manager has taken both definitions into the cache (a command queue that
    // looks empty may still have its last request in the repository manager's unit of work).
    std::string dump;
    ASSERT_TRUE(Eventually([&] {
      dump = CacheDump(m.name, {6});
      return dump.find("Channel(TO." + m.name + " ") != std::string::npos &&
             dump.find("Channel(TO." + m.repository + " ") != std::string::npos;
    }, std::chrono::seconds(60)))
        << m.name << ":\n" << dump << ErrorLog(m.name);
  }

  std::vector<ClusterMember> members_;
};

}  // namespace kjmtest

#endif
