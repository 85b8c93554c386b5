// The trigger monitors runkjtrm and runkjtmc as users run them: against a
// running queue manager of the test's own, with queues that trigger on every
// put and process definitions that name /bin/sh scripts of the test, which
// record the arguments they were started with. The applications that define,
// put and read the queues are children of the test binary.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application.h"
#include "queue_manager_fixture.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Outcome;
using kjmtest::Padded;

constexpr const char *kInitQ = "INIT.Q";
constexpr const char *kDeadQ = "SYSTEM.DEAD.LETTER.QUEUE";
constexpr const char *kUserData = "it's \"quoted\" & $HOME `x`";

std::string Trimmed(const std::string &s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return s.substr(0, n);
}

int32_t IntAt(const std::string &s, size_t offset) {
  int32_t v = 0;
  if (s.size() >= offset + 4) std::memcpy(&v, s.data() + offset, 4);
  return v;
}

Application Connected() {
  Application a;
  a.Connect();
  return a;
}

// argv: script directory, "dlq" or "nodlq". INIT.Q; a queue triggering on every put for each
// application (NAME.Q with NAME.PROC naming <dir>/<name>.sh, APPLTYPE 6 unless said); the
// queue manager's dead-letter queue set or cleared.
KJM_CHILD(define_triggers) {
  Application a = Connected();
  if (a.hconn == KJHC_UNUSABLE_HCONN) return 10;
  if (a.Define(kInitQ).compCode != 0) return 11;
  const std::string dir = argv[1];
  struct Appl {
    const char *name;
    int32_t type;
    const char *env;
  };
  for (const Appl &p : {Appl{"OK", 6, ""}, Appl{"FAIL", 6, ""}, Appl{"TWO", 6, ""}, Appl{"TYPE7", 7, ""},
                        Appl{"BG", 6, "&"}, Appl{"BLOCK", 6, ""}}) {
    const std::string name = p.name;
    std::string script = name;
    for (char &c : script) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (a.DefineObject(kjmtest::kProcessType, name + ".PROC", {{1, p.type}},
                       {{2001, dir + "/" + script + ".sh", 256}, {2007, p.env, 128}, {2011, "", 64},
                        {2021, kUserData, 128}})
            .compCode != 0)
      return 12;
    if (a.Define(name + ".Q", {{24, 1}, {28, 2}}, {{2008, kInitQ, 48}, {2012, name + ".PROC", 48}}).compCode != 0)
      return 13;
  }
  if (a.SetQMgr(KJCA_DEAD_LETTER_Q_NAME, std::strcmp(argv[2], "dlq") == 0 ? kDeadQ : "").compCode != 0) return 14;
  return a.Disconnect().compCode == 0 ? 0 : 15;
}

// argv: queue, count. Puts that many messages outside syncpoint.
KJM_CHILD(put_messages) {
  Application a = Connected();
  a.queue = argv[1];
  if (a.Open(KJOO_OUTPUT).compCode != 0) return 10;
  for (int i = std::atoi(argv[2]); i > 0; --i)
    if (a.Put("trigger", KJPMO_NO_SYNCPOINT).compCode != 0) return 11;
  return a.Disconnect().compCode == 0 ? 0 : 12;
}

// argv: length, StrucId, format. A message of blanks with the StrucId and version 1 in front,
// put straight to the initiation queue.
KJM_CHILD(put_raw) {
  Application a = Connected();
  a.queue = kInitQ;
  if (a.Open(KJOO_OUTPUT).compCode != 0) return 10;
  std::string data(static_cast<size_t>(std::atoi(argv[1])), ' ');
  std::memcpy(data.data(), argv[2], 4);
  const int32_t version = 1;
  std::memcpy(data.data() + 4, &version, 4);
  KJMD md = kjmtest::DatagramDescriptor();
  std::memcpy(md.Format, Padded(argv[3], 8).data(), 8);
  if (a.Put(data, KJPMO_NO_SYNCPOINT, KJPER_NOT_PERSISTENT, &md).compCode != 0) return 11;
  return a.Disconnect().compCode == 0 ? 0 : 12;
}

// argv: queue, value. Inhibits or allows gets.
KJM_CHILD(inhibit_get) {
  Application a = Connected();
  a.queue = argv[1];
  return a.Change(KJIA_INHIBIT_GET, std::atoi(argv[2]), 0).compCode == 0 ? 0 : 10;
}

// argv: queue. Holds the queue open for exclusive input until killed.
KJM_CHILD(hold_exclusive) {
  Application a = Connected();
  a.queue = argv[1];
  if (a.Open(KJOO_INPUT_EXCLUSIVE).compCode != 0) return 10;
  kjmtest::ChildSignal("holding");
  pause();
  return 0;
}

// argv: queue, file. Takes every message of the queue and writes a line for each: a dead-letter
// message as "DLQ <reason> <destination> <format> <put type>/<put name> <length behind the header>
// <its first four bytes>", any other as "MSG <length>".
KJM_CHILD(take_all) {
  Application a = Connected();
  a.queue = argv[1];
  if (a.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return 10;
  std::string lines, data;
  KJMD md{};
  while (a.Get(KJGMO_NO_SYNCPOINT, &data, 0, &md).compCode == 0) {
    if (std::memcmp(md.Format, KJFMT_DEAD_LETTER_HEADER, 8) != 0 || data.size() < 172) {
      lines += "MSG " + std::to_string(data.size()) + "\n";
      continue;
    }
    lines += "DLQ " + std::to_string(IntAt(data, 8)) + " " + Trimmed(data.substr(12, 48)) + " " +
             Trimmed(data.substr(116, 8)) + " " + std::to_string(IntAt(data, 124)) + "/" +
             Trimmed(data.substr(128, 28)) + " " + std::to_string(data.size() - 172) + " " + data.substr(172, 4) +
             "\n";
  }
  kjmtest::WriteFile(argv[2], lines);
  return a.Disconnect().compCode == 0 ? 0 : 11;
}

class TriggerMonitor : public kjmtest::QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (access((install_ + "/bin/runkjtrm").c_str(), X_OK) != 0) GTEST_SKIP() << "runkjtrm is not built";
    scripts_ = path("scripts");
    ASSERT_EQ(mkdir(scripts_.c_str(), 0755), 0);
    // Each script appends "<name> <argument count>" and its first argument, a line each.
    Script("ok", "exit 0");
    Script("fail", "exit 1");
    Script("two", "exit 2");
    Script("type7", "exit 0");
    // Started in the background: it records only once the test lets it.
    Script("bg", "", "while [ ! -f \"$dir/go\" ]; do sleep 0.02; done");
    // Until released it shows its process and waits to be killed, with the monitor in its unit of work.
    Script("block", "", "[ -f \"$dir/released\" ] || { echo $$ > \"$dir/block.pid\"; exec sleep 600; }");
  }
  void Script(const std::string &name, const std::string &end, const std::string &before = "") {
    const std::string file = scripts_ + "/" + name + ".sh";
    kjmtest::WriteFile(file, "#!/bin/sh\ndir='" + scripts_ + "'\n" + before + "\n{ echo \"" + name +
                                 " $#\"; printf '%s\\n' \"$1\"; } >> \"$dir/runs\"\n" + end + "\n");
    ASSERT_EQ(chmod(file.c_str(), 0755), 0);
  }
  static int Exit(Child &child) { return kjmtest::ExitCode(child.Wait()); }
  int Do(const std::string &name, const std::vector<std::string> &args = {}) {
    Child c = Child::Start(name, args);
    return Exit(c);
  }
  void Prepare(bool deadLetterQueue) {
    Create();
    Start();
    ASSERT_EQ(Do("define_triggers", {scripts_, deadLetterQueue ? "dlq" : "nodlq"}), 0);
  }
  // A monitor on INIT.Q, its output in a file of the run's name.
  pid_t Monitor(const std::string &run, const std::string &program = "runkjtrm") {
    return Spawn({program, "-m", kjmtest::kQM, "-q", kInitQ}, "", path(run + ".out"));
  }
  std::string Output(const std::string &run) const { return kjmtest::ReadFile(path(run + ".out")); }
  static size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Waits until the monitor waits for its n-th message.
  bool Waiting(const std::string &run, size_t n) {
    return kjmtest::Eventually([&] { return Count(Output(run), "AKJ8612") >= n; }, std::chrono::seconds(60));
  }
  // What the monitor showed between its (n-1)-th and n-th wait.
  std::string Between(const std::string &run, size_t n) const {
    const std::string out = Output(run);
    size_t from = 0;
    for (size_t i = 1; i < n; ++i) from = out.find("AKJ8612", from) + 1;
    const size_t to = out.find("AKJ8612", from);
    return out.substr(from, to == std::string::npos ? std::string::npos : to - from);
  }
  // The monitor ended by a get-inhibit of its queue: AKJ8614, then AKJ8602, exit 10.
  void EndByGetInhibit(const std::string &run, pid_t monitor) {
    ASSERT_EQ(Do("inhibit_get", {kInitQ, "1"}), 0);
    EXPECT_EQ(Wait(monitor), 10) << Output(run);
    const std::string out = Output(run);
    EXPECT_NE(out.find("AKJ8614"), std::string::npos) << out;
    EXPECT_LT(out.find("AKJ8614"), out.find("AKJ8602")) << out;
  }
  std::string Taken(const std::string &queue) {
    const std::string file = path("taken-" + queue);
    EXPECT_EQ(Do("take_all", {queue, file}), 0);
    return kjmtest::ReadFile(file);
  }
  // The recorded runs: "<name> <count>" and the argument, each.
  struct Run {
    std::string head, argument;
  };
  std::vector<Run> Runs() const {
    std::vector<Run> runs;
    std::istringstream in(kjmtest::ReadFile(scripts_ + "/runs"));
    for (std::string head, argument; std::getline(in, head) && std::getline(in, argument);)
      runs.push_back({head, argument});
    return runs;
  }

  std::string scripts_;
};

// The one argument an application gets: the 732 characters of the trigger message in character form.
void ExpectCharacterTriggerMessage(const std::string &arg, const std::string &queue, const std::string &process,
                                   const std::string &applId) {
  ASSERT_EQ(arg.size(), 732u) << arg;
  EXPECT_EQ(arg.substr(0, 8), "TMC    2");
  EXPECT_EQ(Trimmed(arg.substr(8, 48)), queue);
  EXPECT_EQ(Trimmed(arg.substr(56, 48)), process);
  EXPECT_EQ(arg.substr(168, 4), "    ");
  EXPECT_EQ(Trimmed(arg.substr(172, 256)), applId);
  EXPECT_EQ(Trimmed(arg.substr(556, 128)), kUserData) << "the quotes reach the application unchanged";
  EXPECT_EQ(arg.substr(684), Padded(kjmtest::kQM, 48));
}

TEST_F(TriggerMonitor, EachTriggerMessageStartsItsApplicationOrGoesToTheDeadLetterQueue) {
  Prepare(true);
  if (HasFatalFailure()) return;
  const pid_t monitor = Monitor("run");
  ASSERT_TRUE(Waiting("run", 1)) << Output("run");
  EXPECT_NE(Output("run").find("AKJ8601"), std::string::npos) << Output("run");

  struct Row {
    const char *what;
    std::vector<std::string> put;  // a child and its arguments
    size_t messages;
    const char *shown;             // the message each trigger message earns
  };
  const Row rows[] = {
      {"every put starts the application once", {"put_messages", "OK.Q", "2"}, 2, "AKJ8616"},
      {"exit status 1: could not be started, reason 265", {"put_messages", "FAIL.Q", "1"}, 1, "AKJ8618"},
      {"exit status 2 counts as started", {"put_messages", "TWO.Q", "1"}, 1, "AKJ8616"},
      {"application type 7: not supported, reason 267", {"put_messages", "TYPE7.Q", "1"}, 1, "AKJ8619"},
      {"700 bytes: truncated, reason 2079", {"put_raw", "700", "TM  ", "KJTRIG"}, 1, "AKJ8620"},
      {"StrucId TMC: not a trigger message, reason 266", {"put_raw", "684", "TMC ", "KJTRIG"}, 1, "AKJ8617"},
      {"environment data & runs the application in the background", {"put_messages", "BG.Q", "1"}, 1, "AKJ8616"},
  };
  size_t waits = 1;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> args(row.put.begin() + 1, row.put.end());
    ASSERT_EQ(Do(row.put[0], args), 0);
    for (size_t i = 0; i < row.messages; ++i) {
      ++waits;
      ASSERT_TRUE(Waiting("run", waits)) << Output("run");
      EXPECT_NE(Between("run", waits).find(row.shown), std::string::npos) << Between("run", waits);
    }
  }
  EXPECT_NE(Between("run", 6).find("type 7 "), std::string::npos) << Between("run", 6);
  EXPECT_NE(Between("run", 7).find("(reason 2079)"), std::string::npos) << Between("run", 7);
  // The monitor did not wait for the background application, which has not run yet.
  EXPECT_EQ(Runs().size(), 4u);
  kjmtest::WriteFile(scripts_ + "/go", "");
  EXPECT_TRUE(kjmtest::Eventually([&] { return Runs().size() == 5; })) << Runs().size();
  EndByGetInhibit("run", monitor);

  const std::vector<Run> runs = Runs();
  ASSERT_EQ(runs.size(), 5u);
  const char *heads[] = {"ok 1", "ok 1", "fail 1", "two 1", "bg 1"};
  const char *queues[] = {"OK.Q", "OK.Q", "FAIL.Q", "TWO.Q", "BG.Q"};
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(heads[i]);
    EXPECT_EQ(runs[i].head, heads[i]);
    std::string process = queues[i];
    process.replace(process.size() - 1, 1, "PROC");
    std::string script = heads[i];
    ExpectCharacterTriggerMessage(runs[i].argument, queues[i], process,
                                  scripts_ + "/" + script.substr(0, script.find(' ')) + ".sh");
  }
  // Behind each header the message as the monitor got it, at most 684 bytes; every unit committed.
  EXPECT_EQ(Taken(kDeadQ),
            "DLQ 265 INIT.Q KJTRIG 6/RUNKJTRM 684 TM  \n"
            "DLQ 267 INIT.Q KJTRIG 6/RUNKJTRM 684 TM  \n"
            "DLQ 2079 INIT.Q KJTRIG 6/RUNKJTRM 684 TM  \n"
            "DLQ 266 INIT.Q KJTRIG 6/RUNKJTRM 684 TMC \n");
  EXPECT_EQ(Taken(kInitQ), "");
  End();
}

TEST_F(TriggerMonitor, WithoutADeadLetterQueueAMessageItCannotUseIsReportedAndRemoved) {
  Prepare(false);
  if (HasFatalFailure()) return;
  const pid_t monitor = Monitor("run");
  ASSERT_TRUE(Waiting("run", 1)) << Output("run");
  ASSERT_EQ(Do("put_raw", {"684", "TMC ", "KJTRIG"}), 0);
  ASSERT_TRUE(Waiting("run", 2)) << Output("run");
  EXPECT_NE(Between("run", 2).find("AKJ8617"), std::string::npos) << Output("run");
  EndByGetInhibit("run", monitor);
  EXPECT_EQ(Taken(kInitQ), "");
  EXPECT_EQ(Taken(kDeadQ), "");
  End();
}

TEST_F(TriggerMonitor, AMonitorKilledBeforeItsCommitLeavesTheMessageForTheNextRun) {
  Prepare(true);
  if (HasFatalFailure()) return;
  const pid_t first = Monitor("first");
  ASSERT_TRUE(Waiting("first", 1)) << Output("first");
  ASSERT_EQ(Do("put_messages", {"BLOCK.Q", "1"}), 0);
  // The application runs: the monitor got the message and has not committed.
  ASSERT_TRUE(kjmtest::Eventually([&] { return !kjmtest::ReadFile(scripts_ + "/block.pid").empty(); }))
      << Output("first");
  kill(first, SIGKILL);
  Wait(first);
  kill(std::atoi(kjmtest::ReadFile(scripts_ + "/block.pid").c_str()), SIGKILL);
  EXPECT_TRUE(Runs().empty());

  kjmtest::WriteFile(scripts_ + "/released", "");
  const pid_t second = Monitor("second");
  ASSERT_TRUE(Waiting("second", 2)) << Output("second");
  EXPECT_NE(Between("second", 2).find("AKJ8616"), std::string::npos) << Output("second");
  EndByGetInhibit("second", second);
  const std::vector<Run> runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].head, "block 1");
  ExpectCharacterTriggerMessage(runs[0].argument, "BLOCK.Q", "BLOCK.PROC", scripts_ + "/block.sh");
  EXPECT_EQ(Taken(kInitQ), "");
  End();
}

TEST_F(TriggerMonitor, RefusedRunsShowTheirMessageAndExitWithTheirCode) {
  Prepare(true);
  if (HasFatalFailure()) return;
  Child holder = Child::Start("hold_exclusive", {"OK.Q"});
  ASSERT_TRUE(holder.WaitFor("holding"));
  struct Row {
    std::vector<std::string> words;
    int exit;
    const char *shown;
  };
  const Row rows[] = {
      {{"runkjtrm", "-q", "SOME.QUEUE", "-m", "QM1", "-x"}, 20, "AKJ8603"},
      {{"runkjtmc", "-q", "SOME.QUEUE", "-m", "QM1", "-x"}, 20, "AKJ8621"},
      {{"runkjtrm", "?"}, 20, "AKJ8603"},
      {{"runkjtrm", "-m", "-q", "INIT.Q"}, 20, "AKJ8603"},
      {{"runkjtrm", "-m", kjmtest::kQM, "extra"}, 20, "AKJ8603"},
      {{"runkjtrm", "-m", "NOT.DEFINED"}, 20, "AKJ8605"},
      // The client library is a stand-in for now: no queue manager is reachable through it.
      {{"runkjtmc", "-m", kjmtest::kQM}, 20, "AKJ8605"},
      {{"runkjtrm", "-m", kjmtest::kQM, "-q", "NO.SUCH.QUEUE"}, 20, "AKJ8609"},
      {{"runkjtrm", "-m", kjmtest::kQM, "-q", "OK.Q"}, 20, "AKJ8610"},
  };
  for (const Row &row : rows) {
    std::string line;
    for (const std::string &w : row.words) line += w + " ";
    SCOPED_TRACE(line);
    std::string out;
    EXPECT_EQ(RunWithOutput(row.words, &out), row.exit) << out;
    EXPECT_NE(out.find(row.shown), std::string::npos) << out;
    // A usage error says only its usage.
    if (row.exit == 20 && std::string(row.shown) == (row.words[0] == "runkjtmc" ? "AKJ8621" : "AKJ8603"))
      EXPECT_EQ(Count(out, "AKJ"), 1u) << out;
    else
      EXPECT_NE(out.find("AKJ8602"), std::string::npos) << out;
  }
  holder.Kill();
  Exit(holder);
  End();
}

}  // namespace
