// dspkjtrn and rsvkjtrn against a running queue manager. A child acts as an outside transaction
// manager: it loads the library's switch file (libkjmxa, the switch kjmxa_switch), puts one
// persistent message in each of its global units of work, prepares them and is killed, so the
// queue manager holds them in doubt as it would after a transaction manager's crash. The
// commands list them, commit one, back another out, and refuse every bad command line without
// touching the rest. The internal listing is shown over a fake of the transaction services
// preloaded into dspkjtrn, which gives units of work in every state.
#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "application.h"
#include "exit_status.h"
#include "lqm/coordinator/xa_interface.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::QueueManagerFixture;

constexpr const char *kQueue = "Q.INDOUBT";
constexpr int kRmid = 1;
constexpr int kUnits = 6;

// The gtrid of unit n carries the byte 0x9C, which a signed print would show as FFFFFF9C.
std::string GtridOf(int n) { return std::string("dsp\x9C") + static_cast<char>('0' + n); }

std::string Hex(const std::string &bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02X", c);
    out += two;
  }
  return out;
}

// Prepares kUnits units of work, each with its message, then waits to be killed.
KJM_CHILD(prepare_units) {
  void *lib = dlopen(KJM_STAGE_DIR "/lib/libkjmxa.so", RTLD_NOW);
  auto *xa = lib != nullptr ? static_cast<struct xa_switch_t *>(dlsym(lib, "kjmxa_switch")) : nullptr;
  if (xa == nullptr) return 10;
  std::string info = kjmtest::kQM;
  if (xa->xa_open_entry(info.data(), kRmid, TMNOFLAGS) != XA_OK) return 11;
  Application app;
  app.queue = kQueue;
  for (int n = 1; n <= kUnits; ++n) {
    struct xid_t x{};
    const std::string gtrid = GtridOf(n);
    x.formatID = 0x4B4A;
    x.gtrid_length = static_cast<long>(gtrid.size());
    x.bqual_length = 2;
    std::memcpy(x.data, (gtrid + "bq").data(), gtrid.size() + 2);
    if (xa->xa_start_entry(&x, kRmid, TMNOFLAGS) != XA_OK) return 12;
    if (n == 1 && (app.Connect().compCode != 0 || app.Open(KJOO_OUTPUT).compCode != 0)) return 13;
    if (app.Put("m" + std::to_string(n), KJPMO_SYNCPOINT, KJPER_PERSISTENT).compCode != 0) return 14;
    if (xa->xa_end_entry(&x, kRmid, TMSUCCESS) != XA_OK) return 15;
    if (xa->xa_prepare_entry(&x, kRmid, TMNOFLAGS) != XA_OK) return 16;
  }
  kjmtest::ChildSignal("prepared");
  for (;;) pause();
}

KJM_CHILD(define_queue) { return kjmtest::DefineLocalQueue(kQueue); }

// The messages on the queue, each recorded as "message-<n>".
KJM_CHILD(queue_contents) { return kjmtest::RecordQueueContents(kQueue); }

struct Unit {
  std::string number;  // "high,low"
  std::string gtrid;   // as printed
};

// The blocks of an external listing.
std::vector<Unit> Listed(const std::string &out) {
  static const std::regex block(
      "AKJ7056: Unit of work ([0-9]+,[0-9]+) is in doubt:\n"
      "    XID: formatID 19274, gtrid_length 5, bqual_length 2\n"
      "         gtrid \\[([0-9A-F]*)\\]\n"
      "         bqual \\[6271\\]\n\n");
  std::vector<Unit> units;
  for (std::sregex_iterator i(out.begin(), out.end(), block), end; i != end; ++i)
    units.push_back({(*i)[1].str(), (*i)[2].str()});
  return units;
}

class TransactionCommands : public QueueManagerFixture {
 protected:
  int Command(const std::vector<std::string> &words, std::string *out) { return RunWithOutput(words, out); }
  std::vector<Unit> ExternalUnits() {
    std::string out;
    Command({"dspkjtrn", "-m", kjmtest::kQM, "-e"}, &out);
    return Listed(out);
  }
};

// The fake's units and resource managers (fakes/transaction_services_fake.cpp), as dspkjtrn -i prints them.
std::string FakeInternalListing() {
  static const char *const kStates[] = {nullptr, nullptr, "took part.", "has prepared.", "has committed.",
                                        "has backed out."};
  std::string out;
  for (int j = 0; j < 5; ++j) out += "AKJ7107: Resource manager " + std::to_string(j) + ": RM." + std::to_string(j) + "\n";
  out += "\n";
  for (int i = 0; i < 6; ++i) {
    const std::string number = "0," + std::to_string(100 + i);
    out += i == 2 ? "AKJ7112: Unit of work " + number + " is in doubt; its record reports an error:\n"
                  : "AKJ7056: Unit of work " + number + " is in doubt:\n";
    out += "    XID: formatID 7, gtrid_length 2, bqual_length 1\n";
    out += "         gtrid [9C0" + std::to_string(i) + "]\n         bqual [AB]\n";
    for (int j = 0; j < 5; ++j) {
      const int state = (i + j) % 5 + 1;
      const std::string code = state == 2 ? "7111" : state == 3 ? "7104" : state == 4 ? "7105" : "7106";
      if (kStates[state] != nullptr)
        out += "AKJ" + code + ": Resource manager " + std::to_string(j) + " " + kStates[state] + "\n";
    }
    out += "\n";
  }
  return out;
}

TEST_F(TransactionCommands, TheInternalListingShowsEachResourceManagersStateInBatchesOfFive) {
#ifndef KJM_TEST_TRANSACTION_FAKE
  GTEST_SKIP() << "the fake of the transaction services is not built";
#else
  const std::string calls = path("fake-calls");
  const char *given = std::getenv("ASAN_OPTIONS");
  const std::string asan = given != nullptr ? given : "";
  setenv("LD_PRELOAD", KJM_TEST_TRANSACTION_FAKE, 1);
  setenv("KJM_FAKE_TRANSACTIONS", calls.c_str(), 1);
  // The fake comes first in the program's libraries, before the sanitizer's runtime.
  setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("verify_asan_link_order=0").c_str(), 1);
  std::string out;
  const int status = Command({"dspkjtrn", "-m", kjmtest::kQM, "-i"}, &out);
  unsetenv("LD_PRELOAD");
  unsetenv("KJM_FAKE_TRANSACTIONS");
  if (given == nullptr) unsetenv("ASAN_OPTIONS");
  else
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, FakeInternalListing());
  // The resource managers asked again with the length they need; the listing in two calls.
  EXPECT_EQ(kjmtest::ReadFile(calls), "rms 144\nrms 180\nxa 1 5\nxa 0 1\n");
#endif
}

TEST_F(TransactionCommands, PreparedUnitsAreListedAndEachResolvedOnlyByAValidCommandLine) {
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_NO_FATAL_FAILURE(Start());
  Child define = Child::Start("define_queue");
  ASSERT_EQ(kjmtest::ExitCode(define.Wait()), 0);
  std::string out;
  EXPECT_NE(Command({"dspkjtrn", "-m", kjmtest::kQM}, &out), 0);
  EXPECT_NE(out.find("No units of work are in doubt."), std::string::npos) << out;

  Child tm = Child::Start("prepare_units");
  ASSERT_TRUE(tm.WaitFor("prepared", std::chrono::seconds(120)));
  tm.Kill(SIGKILL);
  tm.Wait();

  // Six units: the listing's buffer holds five, so this took a second call.
  ASSERT_EQ(Command({"dspkjtrn", "-m", kjmtest::kQM, "-e"}, &out), 0) << out;
  std::vector<Unit> units = Listed(out);
  ASSERT_EQ(units.size(), static_cast<size_t>(kUnits)) << out;
  std::set<std::string> gtrids;
  for (const Unit &u : units) gtrids.insert(u.gtrid);
  for (int n = 1; n <= kUnits; ++n) EXPECT_EQ(gtrids.count(Hex(GtridOf(n))), 1u) << Hex(GtridOf(n)) << "\n" << out;
  // Both lists: the external units, and no internal one is not a failure then.
  EXPECT_EQ(Command({"dspkjtrn", "-m", kjmtest::kQM}, &out), 0) << out;
  EXPECT_EQ(Listed(out).size(), static_cast<size_t>(kUnits)) << out;
  EXPECT_NE(Command({"dspkjtrn", "-m", kjmtest::kQM, "-i"}, &out), 0);
  EXPECT_NE(out.find("No units of work are in doubt."), std::string::npos) << out;

  const std::string first = units[0].number, second = units[1].number;
  int committed = 0;  // the unit whose message the commit puts on the queue
  for (int n = 1; n <= kUnits; ++n)
    if (Hex(GtridOf(n)) == units[0].gtrid) committed = n;
  const std::string high = first.substr(0, first.find(',')), low = first.substr(first.find(',') + 1);
  struct Refused {
    std::vector<std::string> words;
    const char *message;
  } refused[] = {
      {{"rsvkjtrn", "-m", kjmtest::kQM, "-c", first + "x"}, "The number of arguments is not right."},
      {{"rsvkjtrn", "-m", kjmtest::kQM, "-c", low}, "The number of arguments is not right."},
      {{"rsvkjtrn", "-m", kjmtest::kQM, "-c", first, first}, "The number of arguments is not right."},
      {{"rsvkjtrn", "-m", kjmtest::kQM, "-a", first}, "The number of arguments is not right."},
      {{"rsvkjtrn", "-m", kjmtest::kQM, "-b", "-c", first}, "The number of arguments is not right."},
      {{"rsvkjtrn", "-c", first}, "The number of arguments is not right."},
      {{"rsvkjtrn", "-m", kjmtest::kQM, "-m", kjmtest::kQM, "-c", first}, "The number of arguments is not right."},
      {{"rsvkjtrn", "-m", kjmtest::kQM, "-c", " " + first}, "The number of arguments is not right."},
      {{"rsvkjtrn", "-m", kjmtest::kQM, "-c", "+" + first}, "The number of arguments is not right."},
      // Read into 64 bits and cut, these would name the first unit.
      {{"rsvkjtrn", "-m", kjmtest::kQM, "-c", high + "," + std::to_string(std::stoull(low) + (1ull << 32))}, "The number of arguments is not right."},
      {{"rsvkjtrn", "-m", kjmtest::kQM, "-c", std::to_string(std::stoull(high) + (1ull << 32)) + "," + low}, "The number of arguments is not right."},
      {{"rsvkjtrn", "-m", kjmtest::kQM, "-x", "-c", first}, " is not valid."},
      {{"rsvkjtrn", "-m", kjmtest::kQM, "-r", "-1", first}, " is not valid."},
      {{"dspkjtrn", "-e", "-i", "-x"}, " is not valid."},
      {{"dspkjtrn", "-ei"}, "The number of arguments is not right."},
      {{"dspkjtrn", "-e", "extra"}, "The number of arguments is not right."},
  };
  for (const Refused &r : refused) {
    EXPECT_NE(Command(r.words, &out), 0) << r.words.back() << ": " << out;
    EXPECT_NE(out.find(r.message), std::string::npos) << r.words.back() << ": " << out;
    EXPECT_NE(out.find("Usage: " + r.words[0]), std::string::npos) << r.words.back() << ": " << out;
    EXPECT_EQ(out.find("The unit of work was committed."), std::string::npos) << out;
  }
  EXPECT_NE(Command({"dspkjtrn", "-e", "-i", "-x"}, &out), 0);
  EXPECT_NE(out.find("Argument -x of"), std::string::npos) << out;
  EXPECT_EQ(ExternalUnits().size(), static_cast<size_t>(kUnits)) << "a refused line resolves nothing";

  EXPECT_EQ(Command({"rsvkjtrn", "-m", kjmtest::kQM, "-c", first}, &out), 0) << out;
  EXPECT_NE(out.find("The unit of work was committed."), std::string::npos) << out;
  EXPECT_EQ(Command({"rsvkjtrn", "-m", kjmtest::kQM, "-b", second}, &out), 0) << out;
  EXPECT_NE(out.find("The unit of work was backed out."), std::string::npos) << out;
  EXPECT_NE(Command({"rsvkjtrn", "-m", kjmtest::kQM, "-c", first}, &out), 0);
  EXPECT_NE(out.find("The unit of work is not known"), std::string::npos) << out;
  // 0x10 is resource manager 16, whom this queue manager does not know; 0 is its own, which it reaches.
  EXPECT_NE(Command({"rsvkjtrn", "-m", kjmtest::kQM, "-r", "0x10", "0,5"}, &out), 0);
  EXPECT_NE(out.find("The resource manager is not known."), std::string::npos) << out;
  EXPECT_NE(Command({"rsvkjtrn", "-m", kjmtest::kQM, "-r", "0", "0,5"}, &out), 0);
  EXPECT_NE(out.find("The resource manager is in a state"), std::string::npos) << out;
  EXPECT_EQ(Command({"rsvkjtrn", "-m", kjmtest::kQM, "-a"}, &out), 0) << out;
  EXPECT_NE(out.find("All internal units of work in doubt were resolved."), std::string::npos) << out;
  for (const char *usage : {"dspkjtrn", "rsvkjtrn"}) {
    EXPECT_EQ(Command({usage, "?"}, &out), 0) << out;
    EXPECT_NE(out.find(std::string("Usage: ") + usage), std::string::npos) << out;
  }

  units = ExternalUnits();
  ASSERT_EQ(units.size(), static_cast<size_t>(kUnits - 2));
  for (const Unit &u : units) {
    EXPECT_NE(u.number, first);
    EXPECT_NE(u.number, second);
    EXPECT_EQ(Command({"rsvkjtrn", "-m", kjmtest::kQM, "-b", u.number}, &out), 0) << out;
  }
  EXPECT_NE(Command({"dspkjtrn", "-m", kjmtest::kQM, "-e"}, &out), 0);
  EXPECT_NE(out.find("No units of work are in doubt."), std::string::npos) << out;
  // Only the committed unit's message is on the queue.
  Child contents = Child::Start("queue_contents");
  ASSERT_EQ(kjmtest::ExitCode(contents.Wait()), 0);
  const auto messages = kjmtest::RecordedResults(root());
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.count("message-" + std::to_string(committed)), 1u);
  End();
}

}  // namespace
