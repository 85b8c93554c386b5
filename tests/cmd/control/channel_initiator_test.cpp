// runkjchi as the controller or a user runs it, with the fake channel library preloaded: the
// messages of its initiation queue dispatched by format, the dead-letter queue for what it
// cannot use, its end when the queue manager ends, and refused command lines.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application.h"
#include "channel_fake.h"
#include "queue_manager_fixture.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;

constexpr const char *kInitQ = "CHL.INIT.Q";
constexpr const char *kDeadQ = "SYSTEM.DEAD.LETTER.QUEUE";

int32_t IntAt(const std::string &s, size_t offset) {
  int32_t v = 0;
  if (s.size() >= offset + 4) std::memcpy(&v, s.data() + offset, 4);
  return v;
}

// The initiation queue and the queue manager's dead-letter queue.
KJM_CHILD(define_initiation_queue) {
  Application a;
  a.Connect();
  if (a.hconn == KJHC_UNUSABLE_HCONN) return 10;
  if (a.Define(kInitQ).compCode != 0) return 11;
  if (a.SetQMgr(KJCA_DEAD_LETTER_Q_NAME, kDeadQ).compCode != 0) return 12;
  return a.Disconnect().compCode == 0 ? 0 : 13;
}

// argv: format, length, text, feedback. A message of that many blanks with the text in front.
KJM_CHILD(put_initiation) {
  Application a;
  a.Connect();
  a.queue = kInitQ;
  if (a.Open(KJOO_OUTPUT).compCode != 0) return 10;
  std::string data(static_cast<size_t>(std::atoi(argv[2])), ' ');
  std::memcpy(data.data(), argv[3], std::min(data.size(), std::strlen(argv[3])));
  // A trigger message must be a version 1 trigger record.
  const int32_t version = 1;
  if (std::strcmp(argv[1], "KJTRIG") == 0) std::memcpy(data.data() + 4, &version, 4);
  KJMD md = kjmtest::DatagramDescriptor();
  std::memcpy(md.Format, Padded(argv[1], 8).data(), 8);
  md.Feedback = std::atoi(argv[4]);
  const auto put = a.Put(data, KJPMO_NO_SYNCPOINT, KJPER_NOT_PERSISTENT, &md);
  if (put.compCode != 0) return 100 + put.reason % 100;
  return a.Disconnect().compCode == 0 ? 0 : 12;
}

// argv: file. Each dead-letter message as "<reason> <destination> <format> <length behind the header>".
KJM_CHILD(take_dead_letters) {
  Application a;
  a.Connect();
  a.queue = kDeadQ;
  if (a.Open(KJOO_INPUT_AS_Q_DEF).compCode != 0) return 10;
  std::string lines, data;
  KJMD md{};
  while (a.Get(KJGMO_NO_SYNCPOINT, &data, 0, &md).compCode == 0) {
    if (data.size() < 172) return 11;
    std::string dest = data.substr(12, 48), format = data.substr(116, 8);
    while (!dest.empty() && dest.back() == ' ') dest.pop_back();
    while (!format.empty() && format.back() == ' ') format.pop_back();
    lines += std::to_string(IntAt(data, 8)) + " " + dest + " " + format + " " + std::to_string(data.size() - 172) + "\n";
  }
  kjmtest::WriteFile(argv[1], lines);
  return a.Disconnect().compCode == 0 ? 0 : 12;
}

class ChannelInitiator : public kjmtest::ChannelProgramFixture {
 protected:
  // Beside the stand-in the controller starts under the program's own name.
  ChannelInitiator() : ChannelProgramFixture("runkjchi", "kjchi") {}
  // The initiator with the fake channel library preloaded, its output in out().
  pid_t Initiator(std::vector<std::string> words) {
    words.insert(words.begin(), "kjchi");
    kjmtest::ChannelFakePreload preload(fake_, KJM_TEST_CHANNEL_FAKE);
    return Spawn(words, "", path("initiator.out"));
  }
  std::string Said() const { return kjmtest::ReadFile(path("initiator.out")); }
  std::vector<std::string> FakeCalls() const { return RecordedCalls(); }
  bool Called(const std::string &call) const {
    for (const std::string &c : FakeCalls())
      if (c == call) return true;
    return false;
  }
  int Do(const std::string &name, const std::vector<std::string> &args) {
    Child c = Child::Start(name, args);
    return kjmtest::ExitCode(c.Wait());
  }
};

TEST_F(ChannelInitiator, DispatchesEachMessageByFormatAndEndsWhenTheQueueManagerEnds) {
  Create();
  Start();
  if (HasFatalFailure()) return;
  ASSERT_EQ(Do("define_initiation_queue", {}), 0);
  const pid_t initiator = Initiator({"-m", kjmtest::kQM, "-q", kInitQ, "-d", "Tavorkin"});
  ASSERT_TRUE(kjmtest::Eventually([&] { return Called(std::string("initentry ") + kInitQ + " 1"); })) << Said();

  struct Row {
    const char *format, *length, *text, *feedback;
  };
  const Row rows[] = {
      {"KJTRIG", "684", "TM  ", "0"},                // a trigger message: the channel library starts a channel
      {"KJCHCOM", "852", "TO.PEER", "263"},          // a completion message: consumed
      {"KJADMIN", "120", "CMD ", "0"},               // a channel command: the channel library reads it
      {"KJSTR", "12", "REFRESH TAIL", "0"},          // only seven characters compared: reread
      {"KJSTR", "7", "refresh", "0"},                // not recognised: dead-lettered
      {"OTHER", "2000", "BIG ", "0"},                // longer than the buffer: fetched again, dead-lettered
  };
  for (const Row &r : rows) ASSERT_EQ(Do("put_initiation", {r.format, r.length, r.text, r.feedback}), 0) << r.format;
  const std::vector<std::string> expected = {
      "jobstart runkjchi", "config 1 0",  std::string("initentry ") + kInitQ + " 1",
      "trigger TM  ",      "command 120", "config 1 0"};
  ASSERT_TRUE(kjmtest::Eventually([&] { return FakeCalls().size() >= expected.size(); })) << Said();
  // The long message is the last: the queue is drained once a get after its second one finds nothing.
  ASSERT_TRUE(kjmtest::Eventually([&] {
    const std::string said = Said();
    const size_t truncated = said.find("Reason(2080)\n");
    return truncated != std::string::npos && said.find("Reason(2033)\n", truncated) != std::string::npos;
  })) << Said();

  // The refresh with a lower-case name and the long message, each behind its header with reason 266.
  const std::string file = path("dead-letters");
  ASSERT_EQ(Do("take_dead_letters", {file}), 0);
  EXPECT_EQ(kjmtest::ReadFile(file), std::string("266 ") + kInitQ + " KJSTR 7\n266 " + kInitQ + " OTHER 2000\n");

  // Quiescing: the initiator pauses, releases its slot and the table, and ends with the warning's 10.
  End();
  EXPECT_EQ(Wait(initiator), 10) << Said();
  std::vector<std::string> all = expected;
  all.push_back("release");
  all.push_back("slot free");
  EXPECT_EQ(FakeCalls(), all);
  const std::string said = Said();
  for (const char *line : {"Completion: 'TO.PEER             ' Pid(", ") RETRY\n", "Command:\n", "String Message.\n",
                           "Reread QM.INI file.\n", "Unrecognised message.\n", "KJGET Returned CompCode(2) Reason(2161)\n"})
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("AKJ9548"), std::string::npos) << log;
}

TEST_F(ChannelInitiator, RefusedCommandLinesShowTheUsageWarningAndExitWith10) {
  const std::vector<std::vector<std::string>> rows = {
      {"-d", "x"}, {"?"}, {"-y"}, {"-m", "QM", "extra"}};
  for (const auto &row : rows) {
    kjmtest::WriteFile(fake_ + "/calls", "");
    EXPECT_EQ(Wait(Initiator(row)), 10) << row[0] << "\n" << Said();
    EXPECT_NE(Said().find("Program runkjchi was started with arguments it does not accept."), std::string::npos)
        << row[0] << "\n" << Said();
    EXPECT_EQ(FakeCalls(), std::vector<std::string>{"jobstart runkjchi"}) << row[0];
  }
}

}  // namespace
