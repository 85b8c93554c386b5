// Power cuts while a process definition and a namelist are rewritten again and
// again through the persistence interface: the queue manager's directory is
// rewritten to what the disk would keep (tests/crash), and each object's file
// must be one whole record, the one last acknowledged or the one being written,
// never the sectors of two (a torn rewrite loads as a valid record that no redo
// repairs once a checkpoint has passed its log record). Each version writes its
// number into both ends of the record, so that a mix shows.
//
// KJM_CRASH_RUNS=n runs n cuts (the suite runs a dozen).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue_cut_fixture.h"
#include "lqm/catalogue/persistence_interface.h"

namespace {

using kjmtest::CrashHelper;
using kjmtest::Padded;

constexpr int kSuiteRuns = 12;
constexpr int kRewrites = 6;

std::string Version(int k) { return "version " + std::to_string(k); }

// A process definition whose description (bytes 56 on) and user data (508 on, across the
// first sector's end) both say the version.
std::vector<uint8_t> ProcessRecord(const std::string &name, int k) {
  std::vector<uint8_t> r(kqaMAX_RECORD_LENGTH + 64, 0);
  kqaInitRecord(apiOT_PROCESS, r.data(), name.c_str());
  auto *p = reinterpret_cast<ProcessAttrs *>(r.data());
  kqaSetCharField(p->Description, sizeof p->Description, Version(k).c_str());
  kqaSetCharField(p->UserData, sizeof p->UserData, Version(k).c_str());
  return r;
}

// A namelist of 12 names for an even version and 8 for an odd one, each name carrying it.
int NameCount(int k) { return k % 2 == 0 ? 12 : 8; }
std::string NameOf(int k, int i) { return "V" + std::to_string(k) + "." + std::to_string(i); }
std::vector<uint8_t> NamelistRecord(const std::string &name, int k, std::string *names) {
  std::vector<uint8_t> r(kqaMAX_RECORD_LENGTH + 64, 0);
  kqaInitRecord(apiOT_NAMELIST, r.data(), name.c_str());
  auto *n = reinterpret_cast<NamelistAttrs *>(r.data());
  kqaSetCharField(n->Description, sizeof n->Description, Version(k).c_str());
  names->assign(static_cast<size_t>(NameCount(k)) * 48, ' ');
  for (int i = 0; i < NameCount(k); ++i) names->replace(static_cast<size_t>(i) * 48, NameOf(k, i).size(), NameOf(k, i));
  n->NameCount = NameCount(k);
  n->NamesLength = NameCount(k) * 48;
  kqaSetNamesOf(r.data(), names->data());
  return r;
}

// argv: root, process name, namelist name. Rewrites both kRewrites times, acknowledging "<k>"
// once both hold version k.
KJM_CHILD(rewrite_objects) {
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  for (int k = 1; k <= kRewrites; ++k) {
    std::string names;
    const std::vector<uint8_t> records[2] = {ProcessRecord(argv[2], k), NamelistRecord(argv[3], k, &names)};
    const uint32_t types[2] = {apiOT_PROCESS, apiOT_NAMELIST};
    const char *objects[2] = {argv[2], argv[3]};
    for (int o = 0; o < 2; ++o) {
      HSHMEMB h = NULL_HSHMEMB;
      if (apiEnquireObject(&context, Padded(objects[o]).data(), types[o], nullptr, &h, apiENQUIRE_OBJECT_LOCK) != 0)
        return 11;
      if (apiUpdateObject(&context, h, const_cast<uint8_t *>(records[o].data())) != 0) return 12;
      if (apiUnlockQHandle(&context, h, apiLOCK_OBJECT) != 0) return 13;
    }
    kjmtest::HelperAck(std::to_string(k));
  }
  return 0;
}

// The version a field says, -1 when it says none.
int VersionIn(const char *field, size_t length) {
  const std::string text(field, length);
  if (text.compare(0, 8, "version ") != 0) return -1;
  return std::atoi(text.c_str() + 8);
}

class ObjectRewriteCut : public kjmtest::CatalogueCutTest {
 protected:

  // The version the process definition's file holds whole, or why it holds none.
  static std::string ProcessFile(const std::string &file, int *version) {
    const std::string bytes = kjmtest::ReadFile(file);
    if (bytes.size() != kqaPROCESS_LENGTH) return "a process file of " + std::to_string(bytes.size()) + " bytes";
    ProcessAttrs p;
    std::memcpy(&p, bytes.data(), sizeof p);
    const int head = VersionIn(p.Description, sizeof p.Description), tail = VersionIn(p.UserData, sizeof p.UserData);
    if (std::memcmp(p.EyeCatcher, "LPRA", 4) != 0 || head != tail || head < 0)
      return "a torn process file: " + std::to_string(head) + " at its start, " + std::to_string(tail) + " at its end";
    *version = head;
    return "";
  }
  // The same for the namelist: its head, its names and the file's length all of one version.
  static std::string NamelistFile(const std::string &file, int *version) {
    const std::string bytes = kjmtest::ReadFile(file);
    if (bytes.size() < kqaNAMELIST_LENGTH) return "a namelist file of " + std::to_string(bytes.size()) + " bytes";
    NamelistAttrs n;
    std::memcpy(&n, bytes.data(), sizeof n);
    const int k = VersionIn(n.Description, sizeof n.Description);
    if (std::memcmp(n.EyeCatcher, "LNRA", 4) != 0 || k < 0) return "a namelist head of no version";
    if (n.NamesLength != NameCount(k) * 48 || bytes.size() != kqaNAMELIST_LENGTH + static_cast<size_t>(n.NamesLength))
      return "a torn namelist: version " + std::to_string(k) + " in " + std::to_string(bytes.size()) + " bytes";
    for (int i = 0; i < NameCount(k); ++i)
      if (bytes.compare(kqaNAMELIST_LENGTH + static_cast<size_t>(i) * 48, NameOf(k, i).size(), NameOf(k, i)) != 0)
        return "a torn namelist: version " + std::to_string(k) + " with name " + std::to_string(i) + " of another";
    *version = k;
    return "";
  }

  // One run cut at a random call; "" when each file is whole and not older than acknowledged.
  std::string RunOnce(int run, uint64_t *expectedCalls) {
    const std::string process = "REWRITEP" + std::to_string(run), namelist = "REWRITEN" + std::to_string(run);
    std::string names;
    const std::vector<uint8_t> p0 = ProcessRecord(process, 0), n0 = NamelistRecord(namelist, 0, &names);
    HSHMEMB h = NULL_HSHMEMB;
    for (const auto &[record, type] : {std::pair{&p0, apiOT_PROCESS}, std::pair{&n0, apiOT_NAMELIST}}) {
      if (apiCreateObject(&context_, record->data(), type, &creator_, &h) != 0) return "no object to rewrite";
      apiUnlockQHandle(&context_, h, apiLOCK_OBJECT);
    }
    journal_.Prepare();
    const kjmtest::TreeSnapshot before = kjmtest::SnapshotTree(location_);
    // The first run, uncut, shows how many calls the work makes.
    const uint64_t cut = *expectedCalls == 0 ? 0 : 1 + random_() % (*expectedCalls + 1);
    CrashHelper helper = CrashHelper::Start("rewrite_objects", {root(), process, namelist}, journal_.Environment(cut));
    int acknowledged = 0;
    std::string line;
    while (helper.NextAck(&line)) acknowledged = std::atoi(line.c_str());
    const int status = helper.Wait();
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      return "the work ended with status " + std::to_string(status);
    if (killed)
      ++cut_;
    else
      *expectedCalls = std::max(*expectedCalls, journal_.Recorded());
    journal_.ApplyPowerCut(before, random_);
    const std::string where = " [cut at call " + std::to_string(cut) + ", version " + std::to_string(acknowledged) +
                              " acknowledged]";
    int versions[2] = {-1, -1};
    std::string failure = ProcessFile(location_ + "/procdef/" + process, &versions[0]);
    if (failure.empty()) failure = NamelistFile(location_ + "/namelist/" + namelist, &versions[1]);
    if (!failure.empty()) return failure + where;
    for (int v : versions) {
      // The one acknowledged, or the one under way when the cut came.
      if (v < acknowledged || v > acknowledged + 1) return "version " + std::to_string(v) + " on disk" + where;
      if (v != acknowledged) ++inFlight_;
    }
    return "";
  }

  int cut_ = 0, inFlight_ = 0;
};

TEST_F(ObjectRewriteCut, EveryRewrittenObjectIsWholeAndNoOlderThanAcknowledgedAfterACut) {
  ::mkdir((location_ + "/procdef").c_str(), 0770);
  uint64_t expectedCalls = 0;
  const int runs = kjmtest::CrashRuns(kSuiteRuns);
  for (int run = 0; run < runs && !HasFatalFailure(); ++run)
    ASSERT_EQ(RunOnce(run, &expectedCalls), "") << "run " << run << ", KJM_CRASH_SEED=" << seed_;
  std::printf("%d runs, %d cut, %d files found at the version under way\n", runs, cut_, inFlight_);
}

}  // namespace
