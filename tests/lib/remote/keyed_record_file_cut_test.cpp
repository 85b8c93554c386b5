// A keyed record file changed by a helper process (inserts, moving updates longer and
// shorter, deletes, a reused slot) that is killed at each of its file calls in turn,
// and then put through a simulated power cut at that call (tests/crash): the file must
// open, hold every acknowledged record once and in key order (the change under way
// done or not, never half), keep its format, and take further changes.
//
// KJM_CRASH_RUNS=n sweeps every call n times (the suite sweeps once).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crash_helper.h"
#include "durable_image.h"
#include "keyed_file/keyed_record_file.h"
#include "kjm_test.h"

namespace {

using kjmtest::CrashHelper;
using State = std::map<std::string, std::string>;

constexpr int32_t kKey = 20;

std::string Record(const std::string &key, size_t n, char fill) {
  std::string r(n, fill);
  std::string k = key;
  k.resize(kKey, ' ');
  r.replace(0, kKey, k);
  return r;
}

// The records before the helper starts; odd sizes, so that slots lie across sectors.
const std::vector<std::string> &Initial() {
  static const std::vector<std::string> r = {Record("A", 333, 'a'), Record("C", 1790, 'c'), Record("E", 57, 'e')};
  return r;
}

struct Step {
  char kind;  // 'w' insert, 'u' update, 'd' delete
  std::string record;
};
const std::vector<Step> &Steps() {
  static const std::vector<Step> s = {
      {'w', Record("B", 500, 'b')},  {'u', Record("C", 2100, 'C')}, {'d', Record("A", 333, 'a')},
      {'w', Record("D", 300, 'd')},  {'u', Record("E", 41, 'E')},   {'d', Record("C", 2100, 'C')},
      {'u', Record("B", 999, 'B')},
  };
  return s;
}

// What the file holds once the first k steps are done.
State After(size_t k) {
  State s;
  for (const std::string &r : Initial()) s[r.substr(0, kKey)] = r;
  for (size_t i = 0; i < k; ++i) {
    const Step &step = Steps()[i];
    if (step.kind == 'd')
      s.erase(step.record.substr(0, kKey));
    else
      s[step.record.substr(0, kKey)] = step.record;
  }
  return s;
}

// argv[1]: the file. Each step acknowledged ("<k>") once it returned.
KJM_CHILD(keyed_file_steps) {
  KeyedRecordFileHandle *h = nullptr;
  if (rflOpen(argv[1], kKey, rflMODE_UPDATE, &h) != 0) return 10;
  int k = 0;
  for (const Step &step : Steps()) {
    const auto n = static_cast<int32_t>(step.record.size());
    ReturnCode rc;
    if (step.kind == 'w') {
      rc = rflWrite(h, step.record.data(), n);
    } else {
      std::vector<char> b(4000);
      int32_t len = static_cast<int32_t>(b.size());
      rc = rflReadK(h, step.record.data(), b.data(), &len, rflREAD_EQUAL);
      if (rc == 0) rc = step.kind == 'u' ? rflUpdate(h, step.record.data(), n) : rflDelete(h, b.data(), len);
    }
    if (rc != 0) return 20 + k;
    kjmtest::HelperAck(std::to_string(++k));
  }
  return rflClose(h) == 0 ? 0 : 11;
}

// The file read by a parser of its own: magic, slots to the end marker, the chain from its
// head in key order with links that agree both ways. "" and the records, or what is wrong.
std::string Parse(const std::string &f, State *records) {
  if (f.size() < 8 || f.compare(0, 4, "AKJR") != 0) return "no magic";
  auto word = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, f.data() + at, 4);
    return v;
  };
  std::map<int32_t, std::string> inUse;
  size_t pos = 4;
  for (;;) {
    if (pos + 4 > f.size()) return "no end marker";
    int32_t length = word(pos);
    if (length == 0) break;
    if (length < 20 || pos + static_cast<size_t>(length) > f.size()) return "slot length " + std::to_string(length);
    int32_t data = word(pos + 4);
    if (data < 0 || data > length - 20 || (data != 0 && data < kKey)) return "data length " + std::to_string(data);
    if (word(pos + 8) != 0) return "reserved word set";
    if (data != 0) inUse[static_cast<int32_t>(pos)] = f.substr(pos + 20, static_cast<size_t>(data));
    pos += static_cast<size_t>(length);
  }
  std::string last;
  // Walk from the head.
  int32_t at = 0;
  for (const auto &[offset, record] : inUse)
    if (word(static_cast<size_t>(offset) + 12) == 0) at = offset;
  int32_t previous = 0;
  size_t walked = 0;
  while (at != 0) {
    if (inUse.count(at) == 0) return "a link to a slot not in use";
    if (word(static_cast<size_t>(at) + 12) != previous) return "a previous link that disagrees";
    const std::string &r = inUse[at];
    if (!last.empty() && r.compare(0, kKey, last) <= 0) return "keys out of order";
    last = r.substr(0, kKey);
    (*records)[last] = r;
    previous = at;
    at = word(static_cast<size_t>(at) + 16);
    if (++walked > inUse.size()) return "a loop";
  }
  if (walked != inUse.size()) return "records off the chain";
  return "";
}

std::string Describe(const State &s) {
  std::string d;
  for (const auto &[key, record] : s) d += key.substr(0, key.find(' ')) + "(" + std::to_string(record.size()) + ") ";
  return d;
}

class KeyedRecordFileCut : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
    GTEST_SKIP() << "the durable image is built only with KJM_CRASH_POINTS";
#endif
    tree_ = path("tree");
    mkdir(tree_.c_str(), 0770);
    file_ = tree_ + "/AKJRFCDA.DAT";
    journal_ = kjmtest::DurableJournal(path("journal"), tree_);
    seed_ = kjmtest::CrashSeed();
    random_.seed(seed_);
  }

  // The file as the helper starts on it.
  void Fresh() {
    unlink(file_.c_str());
    KeyedRecordFileHandle *h = nullptr;
    ASSERT_EQ(rflOpen(file_.c_str(), kKey, rflMODE_UPDATE, &h), 0u);
    for (const std::string &r : Initial()) ASSERT_EQ(rflWrite(h, r.data(), static_cast<int32_t>(r.size())), 0u);
    rflClose(h);
  }

  // The file at path opened for update (which mends it), read, checked against the steps
  // acknowledged, and changed once more. "" or what is wrong.
  static std::string Check(const std::string &file, int acknowledged) {
    KeyedRecordFileHandle *h = nullptr;
    ReturnCode rc = rflOpen(file.c_str(), kKey, rflMODE_UPDATE, &h);
    if (rc != 0) return "the file does not open: " + std::to_string(rc);
    State read;
    std::string key(kKey, '\0');
    for (int i = 0; i < 20; ++i) {
      std::vector<char> b(4000);
      int32_t len = static_cast<int32_t>(b.size());
      rc = rflReadK(h, key.data(), b.data(), &len, rflREAD_NEXT);
      if (rc != 0) break;
      std::string r(b.data(), static_cast<size_t>(len));
      key = r.substr(0, kKey);
      if (read.count(key) != 0) return "a record twice";
      read[key] = r;
    }
    if (rc != rflRC_NOT_FOUND) return "iteration ended with " + std::to_string(rc);
    const State done = After(static_cast<size_t>(acknowledged));
    const bool next = static_cast<size_t>(acknowledged) < Steps().size();
    if (read != done && !(next && read == After(static_cast<size_t>(acknowledged) + 1)))
      return "holds " + Describe(read) + "after " + Describe(done);
    State parsed;
    std::string bad = Parse(kjmtest::ReadFile(file), &parsed);
    if (!bad.empty()) return "the format: " + bad;
    if (parsed != read) return "the chain and the reads disagree";
    const std::string more = Record("Z", 77, 'z');
    rc = rflWrite(h, more.data(), static_cast<int32_t>(more.size()));
    rflClose(h);
    if (rc != 0) return "a further insert fails: " + std::to_string(rc);
    parsed.clear();
    bad = Parse(kjmtest::ReadFile(file), &parsed);
    if (!bad.empty() || parsed.size() != read.size() + 1) return "after a further insert: " + bad;
    return "";
  }

  // One run killed at call cut (0: never). "" or what is wrong.
  std::string RunOnce(uint64_t cut, uint64_t *calls) {
    Fresh();
    journal_.Prepare();
    const kjmtest::TreeSnapshot before = kjmtest::SnapshotTree(tree_);
    CrashHelper helper = CrashHelper::Start("keyed_file_steps", {file_}, journal_.Environment(cut));
    int acknowledged = 0;
    std::string line;
    while (helper.NextAck(&line)) acknowledged = std::atoi(line.c_str());
    const int status = helper.Wait();
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      return "the helper ended with status " + std::to_string(status);
    if (cut == 0) *calls = journal_.Recorded();
    const std::string where = " [call " + std::to_string(cut) + ", " + std::to_string(acknowledged) + " acknowledged]";
    // As the kill left it (the page cache kept), on a copy: opening mends the file.
    const std::string copy = path("killed.dat");
    kjmtest::WriteFile(copy, kjmtest::ReadFile(file_));
    std::string failure = Check(copy, acknowledged);
    if (!failure.empty()) return "after the kill: " + failure + where;
    journal_.ApplyPowerCut(before, random_);
    failure = Check(file_, acknowledged);
    if (!failure.empty()) return "after the power cut: " + failure + where;
    return "";
  }

  std::string tree_, file_;
  kjmtest::DurableJournal journal_;
  uint64_t seed_ = 0;
  std::mt19937_64 random_;
};

TEST_F(KeyedRecordFileCut, AKillOrPowerCutAtAnyCallLeavesEveryAcknowledgedRecordOnceInOrder) {
  uint64_t calls = 0;
  ASSERT_EQ(RunOnce(0, &calls), "");
  ASSERT_GT(calls, 20u);
  const int sweeps = kjmtest::CrashRuns(1);
  for (int sweep = 0; sweep < sweeps; ++sweep)
    for (uint64_t cut = 1; cut <= calls && !HasFatalFailure(); ++cut)
      ASSERT_EQ(RunOnce(cut, &calls), "") << "KJM_CRASH_SEED=" << seed_;
  std::printf("%d sweeps of %llu calls\n", sweeps, static_cast<unsigned long long>(calls));
}

}  // namespace
