// The small utilities: the reports raised in one call, a connection's identity,
// the termination signals, the handle index, the put results, the local
// threads' lock and the execution controller's parameters.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application_identity.h"
#include "ec_parameters.h"
#include "failure_reports.h"
#include "handle_index.h"
#include "kjm_test.h"
#include "local_threads.h"
#include "put_results.h"
#include "session_anchor.h"
#include "started_test.h"
#include "termination_signals.h"

namespace {

using Report = std::vector<std::string>;

// The reports of one process's report file, each as its lines.
std::vector<Report> reports_in(const std::string &text) {
  // A header line opens a new report and is also its first line. Lines ahead of the first header
  // belong to no report and are dropped.
  std::vector<Report> reports;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| Veltrane First Failure Symptom Report", 0) == 0) reports.emplace_back();
    if (!reports.empty()) reports.back().push_back(line);
  }
  return reports;
}

// Returns the value of the first line with this field name, without the blanks and the bar that
// close the line. The blank after the name in the search keeps a longer name with the same
// beginning from matching.
std::string field(const Report &report, const std::string &name) {
  for (const std::string &line : report) {
    if (line.rfind("| " + name + " ", 0) != 0) continue;
    std::string v = line.substr(line.find(":- ") + 3);
    while (!v.empty() && (v.back() == ' ' || v.back() == '|')) v.pop_back();
    return v;
  }
  // A marker rather than an empty string, so that a missing field differs from one with an empty
  // value.
  return "<absent>";
}

// The whole line must be equal; a line that merely contains the text does not count.
bool has_line(const Report &report, const std::string &text) {
  for (const std::string &line : report)
    if (line == text) return true;
  return false;
}

class Utilities : public kjmtest::StartedTest {
 protected:
  std::vector<Report> Reports() const {
    // The file name holds the last five digits of the process number, zero-filled: process 123456
    // writes AKJ23456.0.FDC.
    char name[64];
    std::snprintf(name, sizeof name, "errors/AKJ%05d.0.FDC", static_cast<int>(getpid() % 100000));
    return reports_in(kjmtest::ReadFile(path(name)));
  }
};

TEST_F(Utilities, ZAndCSErrorsRaiseTheUnexpectedCodeReportForTheCallersFunction) {
  static const char area[] = "dumped area";
  // The probe id is built from the three numbers: component 33 is written ZT and 29 ZL, then
  // function and probe follow in three digits each, so 33, 46, 3 gives ZT046003. Only the calls
  // that take a return code fill Arith1, with the code in decimal and in hex.
  const struct {
    bool cs;
    ReturnCode rc;
    uint16_t component, function;
    uint32_t probe;
    bool dump;
    const char *probeId, *function_name, *arith1;
  } cases[] = {
      {false, 0, 33, 46, 3, true, "ZT046003", "zutDisplayCSPError", "<absent>"},
      {false, 0, 29, 47, 1, false, "ZL047001", "zllRegisterAsyncProcess", "<absent>"},
      {true, 0x20806010, 33, 67, 2, false, "ZT067002", "zutGetECParms", "545284112 20806010"},
      {true, 0x40406109, 29, 75, 4, true, "ZL075004", "zllWaitForAsyncProcess", "1077960969 40406109"},
  };
  for (const auto &c : cases) {
    ExpectFfst(c.probeId);
    DumpTripletList *dumps = c.dump ? xcsDumpList({{"Caller's area", area, sizeof area}}) : nullptr;
    if (c.cs)
      zutDoFFSTOnCSError(c.rc, c.component, c.function, c.probe, dumps);
    else
      zutFFSTOnZError(c.component, c.function, c.probe, dumps);
  }
  std::vector<Report> reports = Reports();
  // Must stop the test on a mismatch, because the loop below pairs reports with cases by position.
  ASSERT_EQ(reports.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto &c = cases[i];
    const Report &r = reports[i];
    SCOPED_TRACE(c.probeId);
    EXPECT_EQ(field(r, "Probe Id"), c.probeId);
    EXPECT_EQ(field(r, "Component"), c.function_name);
    EXPECT_EQ(field(r, "Major Errorcode"), "xecF_E_UNEXPECTED_RC");
    EXPECT_EQ(field(r, "Arith1"), c.arith1);
    EXPECT_EQ(field(r, "Arith2"), "<absent>");
    EXPECT_EQ(field(r, "Comment1"), "<absent>");
    EXPECT_EQ(has_line(r, "Caller's area"), c.dump);
  }
}

TEST_F(Utilities, AppIdsAreTheProcessesUserProgramGroupAndCallingThread) {
  zutAppIds ids;
  // Filled with a nonzero pattern so that the zero bytes checked below must have been written by
  // the call.
  std::memset(&ids, 0xAB, sizeof ids);
  ASSERT_EQ(zutGetAppIds(&ids, handle_), 0u);

  const std::string uid = std::to_string(getuid());
  EXPECT_EQ(std::string(ids.UserIdText), uid);
  EXPECT_EQ(ids.UserId, static_cast<uint32_t>(getuid()));
  // The token is a length byte, the user number as text, zeros, and a 6 in its last byte. User
  // 1000 gives 4, then "1000", with byte 5 the first zero.
  EXPECT_EQ(ids.UserToken[0], uid.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(ids.UserToken) + 1, uid.size()), uid);
  EXPECT_EQ(ids.UserToken[uid.size() + 1], 0u) << "the token is zero-filled after the text";
  EXPECT_EQ(ids.UserToken[31], 6u);
  for (uint8_t b : ids.SecurityId) EXPECT_EQ(b, 0u);
  // A user number without an entry in the user database has no name to compare, so the check is
  // skipped then.
  if (passwd *pw = getpwuid(getuid())) {
    // At most 12 bytes: a longer name is cut and not terminated.
    EXPECT_EQ(std::string(ids.UserName, strnlen(ids.UserName, sizeof ids.UserName)),
              std::string(pw->pw_name).substr(0, 12));
  }
  EXPECT_EQ(std::string(ids.ProgramName, strnlen(ids.ProgramName, sizeof ids.ProgramName)),
            std::string("utilities_test").substr(0, 28));
  EXPECT_EQ(ids.IdentitySet, 1u);
  // The group is the effective one, whereas the user number above is the real one.
  EXPECT_EQ(ids.GroupId, static_cast<uint32_t>(getegid()));
  EXPECT_EQ(ids.ProcessId, static_cast<int32_t>(getpid()));
  EXPECT_EQ(ids.ThreadId, zutQueryThreadId());
}

// ---- termination signals, across a real signal ----------------------------------

KJM_CHILD(waits_for_termination) {
  // Each step that can fail has its own exit code, so the status printed by the parent tells which
  // one it was.
  if (InitPrivateServices(0x2203) != 0) return 100;
  if (zutSetUpTermination() != 0) return 101;
  if (zutEnded() != 0) return 102;
  // Sent only once the handler is in place; a signal arriving earlier would take its default
  // action and end the process.
  kjmtest::ChildSignal("ready");
  // Bounded at 60000 sleeps of a millisecond, about a minute, so a lost signal ends in code 103
  // instead of a hang.
  for (int i = 0; i < 60000 && zutEnded() == 0; ++i) usleep(1000);
  if (zutEnded() != 1) return 103;
  kjmtest::ChildSignal("ended");
  TermPrivateServices();
  return 0;
}

// The parameter is the number of the signal sent to the child.
class TerminationSignals : public kjmtest::KjmTest, public ::testing::WithParamInterface<int> {};

TEST_P(TerminationSignals, SignalSetsEndedAndTheProgramEndsItself) {
  auto child = kjmtest::Child::Start("waits_for_termination");
  ASSERT_TRUE(child.WaitFor("ready"));
  child.Kill(GetParam());
  EXPECT_TRUE(child.WaitFor("ended"));
  int status = child.Wait();
  // Without the handler the signal would end the process with status 15 or 2.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, TerminationSignals, ::testing::Values(SIGTERM, SIGINT));

// ---- handle index -----------------------------------------------------------------

TEST_F(Utilities, HandlesNameTheirBlocksUntilDeletedAndNeverAfter) {
  // Zero asks for a new index; the call stores its number in the word.
  uint32_t index = 0;
  ASSERT_EQ(zutInitHandleIdx(&index), 0u);
  ASSERT_NE(index, 0u);
  uint32_t again = index;
  ASSERT_EQ(zutInitHandleIdx(&again), 0u);
  EXPECT_EQ(again, index) << "an index word given is kept";

  // More blocks than the first slot array holds, so that it grows.
  static int blocks[113];
  std::vector<uint32_t> handles;
  for (int &b : blocks) {
    ASSERT_EQ(zutAddHandleToIdx(index, &b), 0u);
    handles.push_back(zutHandleToIndex(index, &b));
  }
  ASSERT_EQ(zutAddHandleToIdx(index, &blocks[0]), 0u);
  EXPECT_EQ(zutHandleToIndex(index, &blocks[0]), handles[0]) << "a block is entered once";
  for (size_t i = 0; i < std::size(blocks); ++i) {
    EXPECT_NE(handles[i], 0u);
    EXPECT_NE(handles[i], zutHANDLE_NONE);
    EXPECT_EQ(zutIndexToHandle(index, handles[i]), &blocks[i]) << i;
    // Compares with all earlier handles, so every pair is checked once.
    for (size_t j = 0; j < i; ++j) ASSERT_NE(handles[i], handles[j]);
  }

  // Deleted: its handle names nothing, also once its slot serves a new block.
  const uint32_t stale = handles[0];
  ASSERT_EQ(zutDelHandleFromIdx(index, &blocks[0]), 0u);
  // Deleting a block that is no longer entered also succeeds.
  EXPECT_EQ(zutDelHandleFromIdx(index, &blocks[0]), 0u);
  EXPECT_EQ(zutIndexToHandle(index, stale), nullptr);
  EXPECT_EQ(zutHandleToIndex(index, &blocks[0]), zutHANDLE_NONE);
  static int later[40];
  bool reused = false;
  for (int &b : later) {
    ASSERT_EQ(zutAddHandleToIdx(index, &b), 0u);
    // The low 16 bits of a handle are its slot and the high 16 bits the slot's generation. Equal
    // low halves therefore mean that the slot is in use again, and the generation is what keeps
    // the stale handle from finding the new block.
    reused = reused || (zutHandleToIndex(index, &b) & 0xFFFFu) == (stale & 0xFFFFu);
  }
  ASSERT_TRUE(reused) << "the stale handle's slot serves a new block";
  EXPECT_EQ(zutIndexToHandle(index, stale), nullptr);
  // The same block entered again gets a new handle; its old one stays dead.
  ASSERT_EQ(zutAddHandleToIdx(index, &blocks[0]), 0u);
  EXPECT_NE(zutHandleToIndex(index, &blocks[0]), stale);
  EXPECT_EQ(zutIndexToHandle(index, stale), nullptr);

  const struct {
    uint32_t index, handle;
  } nothing[] = {
      {index, 0},
      {index, zutHANDLE_NONE},
      {index, handles[1] ^ 0x10000u},               // another generation of its slot
      {index, (handles[1] & 0xFFFF0000u) | 0xFFFEu}, // a slot the index does not have
      {0, handles[1]},
      {zutHANDLE_INDEXES + 1, handles[1]},
  };
  for (const auto &n : nothing) EXPECT_EQ(zutIndexToHandle(n.index, n.handle), nullptr) << std::hex << n.handle;
}

TEST_F(Utilities, AddingToAnIndexNeverMadeIsReported) {
  ExpectFfst("ZT084001");
  static int block;
  EXPECT_EQ(zutAddHandleToIdx(zutHANDLE_INDEXES, &block), 0x20800893u);
}

// ---- put results ------------------------------------------------------------------

TEST(PutResults, IdentifierContextAndResolvedNamesLandInTheCallersStructures) {
  for (int32_t version : {1, 2}) {
    SCOPED_TRACE(version);
    zapPutResults results;
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a copy taken from
    // a slightly wrong offset shows up.
    for (size_t i = 0; i < sizeof results.Bytes; ++i) results.Bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    unsigned char md[sizeof(KJMD)], pmo[sizeof(KJPMO)];
    std::memset(md, 0xEE, sizeof md);
    std::memset(pmo, 0xEE, sizeof pmo);
    // Set before the copies below are made, because the call reads the version to choose how much
    // it fills and the copies serve as the expected untouched bytes.
    reinterpret_cast<KJMD *>(md)->Version = version;
    unsigned char mdBefore[sizeof md], pmoBefore[sizeof pmo];
    std::memcpy(mdBefore, md, sizeof md);
    std::memcpy(pmoBefore, pmo, sizeof pmo);

    ASSERT_EQ(zapUpdateApplMsgDesc(reinterpret_cast<KJMD *>(md), reinterpret_cast<KJPMO *>(pmo), results), 0u);

    // Version 1 ends at byte 324, so the 40 bytes up to 364 must keep their fill; version 2
    // receives them too.
    const size_t contextEnd = version >= 2 ? 364 : 324;
    for (size_t i = 0; i < sizeof md; ++i) {
      uint8_t want = mdBefore[i];
      // The 24 bytes at 48 come from offset 224 of the results and the context at 196 from offset
      // 372. Descriptor byte 200, for example, must equal results byte 376.
      if (i >= 48 && i < 72) want = results.Bytes[224 + i - 48];
      if (i >= 196 && i < contextEnd) want = results.Bytes[372 + i - 196];
      ASSERT_EQ(md[i], want) << "descriptor byte " << i;
    }
    for (size_t i = 0; i < sizeof pmo; ++i) {
      // Just the 96 bytes from 32 to 127 change, taken from offset 1040 on; the rest of the
      // options must stay as they were.
      uint8_t want = i >= 32 && i < 128 ? results.Bytes[1040 + i - 32] : pmoBefore[i];
      ASSERT_EQ(pmo[i], want) << "put options byte " << i;
    }
  }
}

// ---- local threads' lock -------------------------------------------------------------

TEST_F(Utilities, LocalThreadsLockSerialisesThreadsAndIsTakenAgainByItsHolder) {
  // Deliberately not atomic: the lock under test is its only protection.
  long counter = 0;
  std::vector<std::thread> threads;
  // Atomic because it is also counted up when the lock was not obtained.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        uint32_t outer = 0, inner = 0;
        if (zutLockLocalThreads(&outer) != 0 || outer != 1) ++failures;
        // The holder takes the lock a second time without blocking, and the word is set to 1
        // again.
        if (zutLockLocalThreads(&inner) != 0 || inner != 1) ++failures;
        // Reading and writing in separate steps lets a second thread inside the lock lose an
        // update, which would leave the total below 8000.
        long seen = counter;
        counter = seen + 1;
        if (zutUnlockLocalThreads() != 0) ++failures;
        // Two locks need two unlocks; after the first one the thread still holds the lock.
        if (zutUnlockLocalThreads() != 0) ++failures;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter, 4 * 2000);
}

TEST_F(Utilities, UnlockingWithoutHoldingIsReported) {
  uint32_t taken = 0;
  // Taken and released once first, so the last unlock comes from a thread that did hold the lock
  // but no longer does.
  ASSERT_EQ(zutLockLocalThreads(&taken), 0u);
  ASSERT_EQ(zutUnlockLocalThreads(), 0u);
  AllowFfst("XY180002");
  ExpectFfst("ZT079001");
  EXPECT_EQ(zutUnlockLocalThreads(), 0x20800893u);
}

// ---- the execution controller's parameters --------------------------------------------

TEST_F(Utilities, ControllerParametersNameTheQueueManagerAndItsPrefix) {
  const std::string withDefault = "AllQueueManagers:\n   DefaultPrefix=/d\n"
                                  "DefaultQueueManager:\n   Name=QM2\n"
                                  "QueueManager:\n   Name=QM1\n   Prefix=/pppp1\n   Directory=QM1\n"
                                  "QueueManager:\n   Name=QM2\n   Prefix=/p2\n   Directory=QM2\n";
  const std::string noDefault = "AllQueueManagers:\n   DefaultPrefix=/d\n"
                                "QueueManager:\n   Name=QM1\n   Prefix=/pppp1\n   Directory=QM1\n";
  // One character more than a queue manager name may have.
  const std::string longName(49, 'Q');
  // The length applies to the output areas and counts the terminator. With 4, "QM1" just fits and
  // the prefix "/pppp1" is cut to "/pp"; with 3 the name no longer fits and the call is refused. A
  // name missing from the file gives 0x7061 but still returns both names, with an empty prefix.
  const struct {
    const std::string &kjs;
    std::vector<std::string> args;
    uint32_t length;
    ReturnCode rc;
    const char *name, *defaultName, *prefix;
  } cases[] = {
      {withDefault, {"-n", "QM1"}, 100, 0, "QM1", "QM2", "/pppp1"},
      {withDefault, {}, 100, 0, "QM2", "QM2", "/p2"},
      {withDefault, {"-n", "QM9"}, 100, 0x7061, "QM9", "QM2", ""},
      {withDefault, {"-n", "QM1"}, 4, 0, "QM1", "QM2", "/pp"},
      {withDefault, {"-n", "QM1"}, 3, 0x20805001, "", "", ""},
      {withDefault, {"-n", longName}, 100, 0x20805001, "", "", ""},
      {withDefault, {"-m", "QM1"}, 100, 0x20805001, "", "", ""},
      {noDefault, {"-n", "QM1"}, 100, 0, "QM1", "", "/pppp1"},
      {noDefault, {}, 100, 0x20805004, "", "", ""},
  };
  for (const auto &c : cases) {
    kjmtest::WriteFile(path("kjs.ini"), c.kjs);
    std::vector<std::string> words = {"akjzxma0"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // The pointers lead into words, which must not change until the call is done. The closing null
    // is not part of the count passed.
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    char name[100], defaultName[100], prefix[100];
    // The fill makes an area left unwritten fail the comparison; even a refused call must set all
    // three to empty strings.
    std::memset(name, 'x', sizeof name);
    std::memset(defaultName, 'x', sizeof defaultName);
    std::memset(prefix, 'x', sizeof prefix);
    SCOPED_TRACE(testing::Message() << (c.args.empty() ? "-" : c.args.back()) << " length " << c.length);
    EXPECT_EQ(zutGetECParms(static_cast<int>(words.size()), argv.data(), name, defaultName, prefix, c.length), c.rc);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(defaultName, c.defaultName);
    EXPECT_STREQ(prefix, c.prefix);
  }
}

}  // namespace
