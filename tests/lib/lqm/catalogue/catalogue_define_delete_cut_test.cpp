// Power cuts while objects are defined and deleted through the persistence
// interface: the queue manager's directory is rewritten to what the disk
// would keep (tests/crash), the catalogue is loaded from its file as a start
// loads it, and every definition acknowledged is there with its record, and
// every deletion acknowledged is gone. The catalogue forces each of its
// writes and the definitions their files, so no log is needed for that.
//
// KJM_CRASH_RUNS=n runs n cuts (the suite runs a dozen).
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue_cut_fixture.h"
#include "crash_points.h"

namespace {

using kjmtest::CrashHelper;
using kjmtest::Padded;

constexpr int kSuiteRuns = 12;
constexpr int kObjects = 6;
constexpr int kDeletions = 2;

// The catalogue's points where a crash is most telling (catalogue_file.cpp, object_definitions.cpp).
constexpr const char *kCataloguePoints[] = {"catalogue-entry-before-slot", "catalogue-create-entry-before-file",
                                            "catalogue-delete-file-before-entry"};

int Runs() { return kjmtest::CrashRuns(kSuiteRuns); }

// Objects alternate: process definitions and local queues.
uint32_t TypeOf(int i) { return i % 2 == 0 ? apiOT_PROCESS : apiOT_LOCAL_QUEUE; }
std::string NameOf(int i) { return "CUT." + std::to_string(i); }

std::vector<uint8_t> RecordOf(int i) {
  std::vector<uint8_t> r(kqaMAX_RECORD_LENGTH + 64, 0);
  kqaInitRecord(TypeOf(i), r.data(), NameOf(i).c_str());
  if (TypeOf(i) == apiOT_LOCAL_QUEUE) {
    auto *a = reinterpret_cast<LocalQAttrs *>(r.data());
    std::memset(a->InitiationQueueName, ' ', sizeof a->InitiationQueueName);
  } else {
    kqaSetCharField(reinterpret_cast<ProcessAttrs *>(r.data())->Description, 64, ("defined " + NameOf(i)).c_str());
  }
  return r;
}

UserContext Creator() {
  UserContext c{};
  std::memcpy(c.UserIdentifier, "kjm         ", 12);
  return c;
}

// argv: root. Defines the objects, acknowledging "created <i>" once each
// creation returned, then deletes the first ones, acknowledging "deleted <i>".
KJM_CHILD(define_and_delete) {
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  const UserContext creator = Creator();
  for (int i = 0; i < kObjects; ++i) {
    std::vector<uint8_t> r = RecordOf(i);
    HSHMEMB h = NULL_HSHMEMB;
    if (apiCreateObject(&context, r.data(), TypeOf(i), &creator, &h) != 0) return 11;
    if (apiUnlockQHandle(&context, h, apiLOCK_OBJECT) != 0) return 12;
    kjmtest::HelperAck("created " + std::to_string(i));
  }
  for (int i = 0; i < kDeletions; ++i) {
    HSHMEMB h = NULL_HSHMEMB;
    if (apiEnquireObject(&context, Padded(NameOf(i)).data(), TypeOf(i), nullptr, &h, apiENQUIRE_NO_LOCK) != 0) return 13;
    if (apiLockQHandle(&context, h, apiLOCK_BOTH) != 0 || apiDeleteObject(&context, h) != 0) return 14;
    kjmtest::HelperAck("deleted " + std::to_string(i));
  }
  return 0;
}

class CatalogueDefineDeleteCut : public kjmtest::CatalogueCutTest {
 protected:
  void SetUp() override {
    CatalogueCutTest::SetUp();
    // The file layer's report of the file of a deletion cut short, when it is looked at.
    AllowFfst("AD004001");
  }

  // An empty table and a new catalogue: what the next run starts from.
  void NewCatalogue() {
    aotDeleteHashTable(&context_);
    ASSERT_EQ(aotCreateHashTable(&context_), 0u);
    for (const char *d : {"qmanager", "procdef", "queues"}) kjmtest::RemoveTree(location_ + "/" + d);
    ASSERT_EQ(aoiCreateIndex(&context_, &creator_), 0u);
    ASSERT_EQ(adhClose(&context_, aoiCatalogueHandle()), 0u);
  }

  // After the cut: the table as a start builds it, from the catalogue file alone.
  std::string Reload() {
    // A start after a power cut finds no change of the table under way: its memory is new.
    DapSessionData *session = aocSessionData();
    std::memset(&session->ChainUpdate, 0, sizeof session->ChainUpdate);
    session->CatalogueUpdateInProgress = 0;
    session->UpdateObject = NULL_HSHMEMB;
    aotDeleteHashTable(&context_);
    if (aotCreateHashTable(&context_) != 0) return "no new table";
    const ReturnCode locked = aouLockObjectCatalogue(&context_);
    if (locked != 0 && locked != 0x10806079u) return "the catalogue lock answers " + std::to_string(locked);
    const ReturnCode loaded = aoiLoadIndex(&context_);
    aouUnlockObjectCatalogue(&context_);
    return loaded == 0 ? "" : "the catalogue does not load: " + std::to_string(loaded);
  }

  // One run cut at a random call; "" when what was acknowledged holds.
  std::string RunOnce(uint64_t *expectedCalls) {
    NewCatalogue();
    if (HasFatalFailure()) return "no new catalogue";
    journal_.Prepare();
    const kjmtest::TreeSnapshot before = kjmtest::SnapshotTree(location_);
    // The first run, uncut, shows how many calls the work makes.
    const uint64_t cut = *expectedCalls == 0 ? 0 : 1 + random_() % (*expectedCalls + 1);
    CrashHelper::Environment env = journal_.Environment(cut);
    std::string how = "cut at call " + std::to_string(cut);
    if (cut != 0 && random_() % 3 == 0) {
      // Or killed at a named point, and the power cut there.
      const char *point = kCataloguePoints[random_() % std::size(kCataloguePoints)];
      env = journal_.Environment(0);
      env.emplace_back(xcsCRASH_POINT_VARIABLE, point);
      env.emplace_back(xcsCRASH_GROUP_VARIABLE, "1");
      how = std::string("killed at ") + point;
      ++named_;
    }
    CrashHelper helper = CrashHelper::Start("define_and_delete", {root()}, env);
    std::set<int> created, deleted;
    std::string line, acks;
    while (helper.NextAck(&line)) {
      std::istringstream in(line);
      std::string what;
      int i = -1;
      in >> what >> i;
      (what == "created" ? created : deleted).insert(i);
      acks += line + "; ";
    }
    const int status = helper.Wait();
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      return "the work ended with status " + std::to_string(status);
    if (killed) ++cut_;
    else *expectedCalls = std::max(*expectedCalls, journal_.Recorded());
    journal_.ApplyPowerCut(before, random_);
    const std::string where = " [" + how + "; acknowledged: " + acks + "]";
    std::string failure = Reload();
    if (!failure.empty()) return failure + where;
    // A deletion cut short may have gone any way: its redo from the log completes it at the next start.
    const int deleting = created.size() == kObjects && deleted.size() < kDeletions ? static_cast<int>(deleted.size()) : -1;
    for (int i : created) {
      if (i == deleting) continue;
      const std::string name = Padded(NameOf(i));
      QHandle *found = nullptr;
      const bool there = aotLocateEntryByName(&context_, name.data(), 48, TypeOf(i), &found) == 0;
      if (deleted.count(i) != 0) {
        if (there) return NameOf(i) + " was deleted but is catalogued" + where;
        continue;
      }
      if (!there) return NameOf(i) + " was created but is not catalogued" + where;
      std::vector<uint8_t> record(kqaMAX_RECORD_LENGTH + 64, 0);
      HSHMEMB h = NULL_HSHMEMB;
      const ReturnCode rc = apiEnquireObject(&context_, name.data(), TypeOf(i), record.data(), &h, apiENQUIRE_NO_LOCK);
      if (rc != 0) return NameOf(i) + " was created but its record does not read: " + std::to_string(rc) + where;
      const std::vector<uint8_t> written = RecordOf(i);
      const auto *process = reinterpret_cast<const ProcessAttrs *>(record.data());
      if (TypeOf(i) == apiOT_PROCESS &&
          std::memcmp(process->Description, reinterpret_cast<const ProcessAttrs *>(written.data())->Description, 64) != 0)
        return NameOf(i) + " reads back another record" + where;
      ++checked_;
    }
    return "";
  }

  int cut_ = 0, named_ = 0;
  size_t checked_ = 0;
};

TEST_F(CatalogueDefineDeleteCut, EveryAcknowledgedDefinitionAndDeletionHoldsAfterACut) {
  uint64_t expectedCalls = 0;
  for (int run = 0; run < Runs() && !HasFatalFailure(); ++run)
    ASSERT_EQ(RunOnce(&expectedCalls), "") << "run " << run << ", KJM_CRASH_SEED=" << seed_;
  std::printf("%d runs, %d cut (%d at named crash points), %zu acknowledged definitions read back\n", Runs(), cut_,
              named_, checked_);
}

}  // namespace
