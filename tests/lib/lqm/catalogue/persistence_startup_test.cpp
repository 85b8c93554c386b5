// A queue manager's persistence over its life, with the real log, catalogue
// and store: created (apiConfigure), started with its restart passes in
// their order, stopped in each mode, and deleted (apiDeconfigure), whole or
// in part. The restart passes and the object work of the start and stop are
// played by this test, which records the order they are called in and the
// state each one sees; it watches the transaction manager's stop and the
// end of a unit of work on their way to the real ones.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "common_services.h"
#include "logger/logger_interface.h"
#include "lqm/admin/attribute_records.h"
#include "logger/log_formats.h"
#include "lqm/catalogue/catalogue_file.h"
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/catalogue_redo.h"
#include "lqm/catalogue/dynamic_queues.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/persistence_startup.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/log/checkpoints.h"
#include "lqm/log/log_manager.h"
#include "lqm/log/log_neighbours.h"
#include "lqm/log/log_stanzas.h"
#include "lqm/transactions/restart_passes.h"
#include "lqm/transactions/unit_of_work.h"
#include "../queue_manager_fixture.h"
#include "shared_memory_sets.h"

namespace {

struct Played {
  std::vector<std::string> calls;
  ReturnCode queryActive = 0;
  ReturnCode indexDeletion = 0; /* scripted answer of the catalogue file's deletion; 0: the real one */
};
Played &Play() {
  static Played p;
  return p;
}
void record(const std::string &what) {
  const DapSessionData *s = aocSessionData();
  char state[16];
  std::snprintf(state, sizeof state, " %#x", s != nullptr ? s->State : 0u);
  Play().calls.push_back(what + state);
}

}  // namespace

// What the next library defines under the name: the real entry point the test's own one passes on to.
template <typename Fn>
Fn real(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The store's transaction manager is the real one; the test sees its stop and its end of a unit of work.
extern "C" ReturnCode atmShutdown(DapContext *context, uint32_t forced) noexcept {
  record("atmShutdown " + std::to_string(forced));
  static const auto next = real<ReturnCode (*)(DapContext *, uint32_t)>("atmShutdown");
  return next(context, forced);
}
extern "C" ReturnCode atmQueryActive(DapContext *context) noexcept {
  if (aocSessionData()->State & aocSTATE_STOPPING) record("atmQueryActive");
  if (Play().queryActive != 0) return Play().queryActive;
  static const auto next = real<ReturnCode (*)(DapContext *)>("atmQueryActive");
  return next(context);
}
// The passes and the object work of start and stop, each seen on its way to the library's own.
#define PASSED_ON(name, what)                                             \
  extern "C" ReturnCode name(DapContext *context) noexcept {              \
    record(what(context));                                                \
    static const auto next = real<ReturnCode (*)(DapContext *)>(#name);   \
    return next(context);                                                 \
  }
std::string plain_indoubt(DapContext *) { return "indoubt"; }
std::string plain_undo(DapContext *) { return "undo"; }
std::string plain_checkpoint(DapContext *) { return "checkpoint"; }
std::string plain_temporary(DapContext *) { return "temporary queues"; }
std::string triggerers(DapContext *context) {
  const DapThreadAnchor *a = aocThreadAnchor(context);
  return a != nullptr && (a->LockFlags & aocLOCK_CATALOGUE) ? "triggerers (catalogue locked)" : "triggerers";
}
PASSED_ON(atmRecoveryIndoubtPass, plain_indoubt)
PASSED_ON(atmRecoveryUndoPass, plain_undo)
PASSED_ON(aocPerformCheckpoint, plain_checkpoint)
PASSED_ON(aocDeleteTemporaryQueues, plain_temporary)
PASSED_ON(aocSetTriggerers, triggerers)
extern "C" ReturnCode aocPerformShutdown(DapContext *context, uint32_t mode) noexcept {
  record("objects down " + std::to_string(mode));
  static const auto next = real<ReturnCode (*)(DapContext *, uint32_t)>("aocPerformShutdown");
  return next(context, mode);
}
// The catalogue file's deletion, failing when the test says so.
extern "C" ReturnCode aoiDeleteIndex(DapContext *context) noexcept {
  if (Play().indexDeletion != 0) return Play().indexDeletion;
  static const auto next = real<ReturnCode (*)(DapContext *)>("aoiDeleteIndex");
  return next(context);
}

namespace {

constexpr const char *kQM = "QM1";

class PersistenceLife : public kjmtest::QueueManagerTest {
 protected:
  void SetUp() override {
    QueueManagerTest::SetUp();
    if (HasFatalFailure()) return;
    Play() = Played{};
    std::memset(&attrs_, 0, sizeof attrs_);
    std::memcpy(attrs_.EyeCatcher, kqaQMGR_EYE, 4);
    attrs_.Version = 1;
    kqaSetCharField(attrs_.ObjectName, kqaNAME_LENGTH, kQM);
  }

  ReturnCode Configure() { return apiConfigure(&context_, &attrs_, location_.c_str(), location_.c_str(), &creator_); }
  // The queue manager's start as the kernel runs it: the coordinator's first phase, then persistence.
  ReturnCode Start() {
    ReturnCode rc = tmxStartup1(&context_, "");
    if (rc == 0) {
      rc = apiStartup(&context_, kQM, location_.c_str(), location_.c_str());
      if (rc != 0) tmxShutdown(&context_, 1);
    }
    return rc;
  }
  // The stop as the kernel runs it: the coordinator's connection around persistence's stop, then its end.
  ReturnCode Stop(uint32_t mode) {
    tmxInitialise(&context_);
    const ReturnCode rc = apiShutdown(&context_, mode);
    tmxTerminate(&context_);
    if (rc == 0) tmxShutdown(&context_, mode);
    return rc;
  }
  ReturnCode Deconfigure(const char *name = kQM) {
    char padded[kqaNAME_LENGTH];
    kqaSetCharField(padded, kqaNAME_LENGTH, name);
    return apiDeconfigure(&context_, padded, location_.c_str(), location_.c_str());
  }
  // The valid, newer of the log control file's two header copies.
  LFH ControlFile() const {
    LFH copies[2]{};
    bool valid[2] = {false, false};
    const int fd = open((LogDir() + "/akjhlctl.lfh").c_str(), O_RDONLY);
    for (int i = 0; i < 2 && fd >= 0; ++i) {
      valid[i] = pread(fd, &copies[i], sizeof(LFH), i * 4096) == static_cast<ssize_t>(sizeof(LFH)) &&
                 copies[i].counter1 == copies[i].counter2;
    }
    if (fd >= 0) close(fd);
    const int chosen = hlgChooseHeaderCopy(valid[0], copies[0].counter1, valid[1], copies[1].counter1);
    EXPECT_GE(chosen, 0);
    return copies[chosen < 0 ? 0 : chosen];
  }
  // Nothing of the persistence layer is left in the session: no set, no state.
  void ExpectNothingStarted() {
    const DapSessionData *s = aocSessionData();
    EXPECT_EQ(s->State, 0u);
    EXPECT_EQ(s->CatalogueSet.Valid, 0u);
    EXPECT_EQ(s->QueueSet.Valid, 0u);
    EXPECT_EQ(s->TransactionSet.Valid, 0u);
    EXPECT_EQ(context_.ThreadAnchorBlock.Set.Valid, 0u);
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> c = Play().calls;
    Play().calls.clear();
    return c;
  }

  QMgrAttrs attrs_;
};

TEST_F(PersistenceLife, ACreatedQueueManagerStartsStopsStartsAgainAndIsDeletedLeavingNoFile) {
  // The set sizes settle before the sets are made, and stay visible in the tuning words.
  uint32_t *w = anchor_->Tuning.Word;
  w[aocTUNE_CATALOGUE_SET_SIZE] = 300000;
  w[aocTUNE_QUEUE_SET_SIZE] = 5000000;
  w[aocTUNE_TRANSACTION_SET_SIZE] = 100000;
  ASSERT_EQ(Configure(), 0u);
  EXPECT_EQ(w[aocTUNE_CATALOGUE_SET_SIZE], 262144u);
  EXPECT_EQ(w[aocTUNE_QUEUE_SET_SIZE], 4194304u);
  EXPECT_EQ(w[aocTUNE_TRANSACTION_SET_SIZE], 131072u);
  ExpectNothingStarted();
  for (const char *file : {"qmanager/QKJMOBJCAT", "qmanager/QMANAGER", "auth/QAADMIN", "akjalchk.fil"})
    EXPECT_TRUE(Exists(location_ + "/" + file)) << file;
  EXPECT_TRUE(Exists(LogDir() + "/akjhlctl.lfh"));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"checkpoint 0x25", "atmShutdown 1 0x25"}))
      << "creation ends with a checkpoint";

  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(Start(), 0u) << run;
    DapSessionData *s = aocSessionData();
    EXPECT_EQ(s->State, aocSTATE_LOG_UP | aocSTATE_REDO_DONE | aocSTATE_TRANSACTIONS_UP | aocSTATE_CATALOGUE_LOADED |
                            aocSTATE_RECOVERY_PASSES_DONE);
    EXPECT_EQ(context_.ThreadAnchorBlock.Set.Valid, 0u) << "the starting context detaches";
    // The fixed order of the passes, each with the state it finds.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"indoubt 0x8f", "checkpoint 0x28f", "undo 0x28f",
                                                 "temporary queues 0x28f", "triggerers (catalogue locked) 0x20f"}))
        << run;
    // The queue-manager object is loaded, in its current version, with its name.
    ASSERT_EQ(apiInitialise(&context_), 0u);
    void *address = nullptr;
    ASSERT_EQ(xcsHSHMEMBtoPTRFn(&s->QMgrObject, &address), 0u);
    const auto *qm = static_cast<const QHandle *>(address);
    EXPECT_EQ(std::string(qm->Name, kqaNAME_LENGTH), std::string(kQM) + std::string(45, ' '));
    EXPECT_EQ(qm->Attributes.QMgr.Version, 4u);
    EXPECT_EQ(std::string(qm->Attributes.QMgr.QMgrUniqueId, 4), "QM1_");
    ASSERT_EQ(apiTerminate(&context_), 0u);
    ASSERT_EQ(Stop(apiSTOP_CONTROLLED), 0u);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"atmQueryActive 0x30f", "objects down 0 0x30f", "checkpoint 0x30f",
                                                 "atmShutdown 0 0x30f"}));
    ExpectNothingStarted();
  }
  ASSERT_EQ(Deconfigure(), 0u);
  ExpectNothingStarted();
  for (const char *file : {"qmanager/QKJMOBJCAT", "qmanager/QMANAGER", "auth/QAADMIN", "akjalchk.fil"})
    EXPECT_FALSE(Exists(location_ + "/" + file)) << file;
  EXPECT_FALSE(Exists(LogDir())) << "the log and its directory are gone";
}

TEST_F(PersistenceLife, EachStopModeShutsDownWhatItShould) {
  ASSERT_EQ(Configure(), 0u);
  struct Case {
    uint32_t mode;
    std::vector<std::string> calls;
  } cases[] = {
      {apiSTOP_CONTROLLED, {"atmQueryActive 0x30f", "objects down 0 0x30f", "checkpoint 0x30f", "atmShutdown 0 0x30f"}},
      {apiSTOP_IMMEDIATE, {"objects down 1 0x30f", "checkpoint 0x30f", "atmShutdown 1 0x30f"}},
      // Preemptive: no object shutdown and no last checkpoint, and the components stop as in mode 1.
      {apiSTOP_PREEMPTIVE, {"atmShutdown 1 0x30f"}},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(Start(), 0u) << c.mode;
    Calls();
    ASSERT_EQ(Stop(c.mode), 0u) << c.mode;
    EXPECT_EQ(Calls(), c.calls) << c.mode;
    ExpectNothingStarted();
  }
  // A unit of work that cannot be ended keeps a controlled stop from stopping anything.
  ASSERT_EQ(Start(), 0u);
  Calls();
  Play().queryActive = 0x2080709Au;
  EXPECT_EQ(Stop(apiSTOP_CONTROLLED), 0x2080709Au);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"atmQueryActive 0x30f"}));
  EXPECT_NE(aocSessionData()->State & aocSTATE_LOG_UP, 0u);
  ASSERT_EQ(Stop(apiSTOP_IMMEDIATE), 0u);
  ExpectNothingStarted();
  ASSERT_EQ(Deconfigure(), 0u);
}

TEST_F(PersistenceLife, TheLogIsMadeWhereTheConfigurationSaysOnlyInANewOrEmptyDirectory) {
  // An existing empty directory is taken; primary 40 with secondary 40 makes a log of 63 files.
  mkdir(LogDir().c_str(), 0770);
  LogConfig c = almLogConfigDefaults;
  c.PrimaryFiles = 40;
  c.SecondaryFiles = 40;
  c.FilePages = 64;
  uint32_t given[alnGIVEN_FLAGS] = {1, 1, 0, 1, 0, 0, 0};
  ASSERT_EQ(alnVoilaCommandLine(&c, nullptr, given), 0u);
  ASSERT_EQ(Configure(), 0u);
  const LFH lfh = ControlFile();
  EXPECT_EQ(lfh.logactive, 40u);
  EXPECT_EQ(lfh.loginactive, 23u);
  EXPECT_EQ(lfh.FileCount, 40u);
  ASSERT_EQ(Deconfigure(), 0u);

  // A directory that holds a file is refused and left as it was; so is a log path whose parent is missing.
  mkdir(LogDir().c_str(), 0770);
  kjmtest::WriteFile(LogDir() + "/other", "x");
  EXPECT_EQ(Configure(), 0x20007064u);
  ExpectNothingStarted();
  EXPECT_TRUE(Exists(LogDir() + "/other"));
  EXPECT_FALSE(Exists(location_ + "/qmanager/QKJMOBJCAT")) << "nothing else is made";
  uint32_t pathOnly[alnGIVEN_FLAGS] = {0, 0, 0, 0, 0, 0, 1};
  ASSERT_EQ(alnVoilaCommandLine(&c, path("no/such").c_str(), pathOnly), 0u);
  EXPECT_EQ(Configure(), 0x20007064u);
  EXPECT_FALSE(Exists(path("no")));
  ExpectNothingStarted();
}

TEST_F(PersistenceLife, ACatalogueThatCannotBeMadeFailsTheCreationAndLeavesNothingStarted) {
  kjmtest::WriteFile(location_ + "/qmanager", "not a directory");
  ExpectFfst("AD022003"); // the file layer's report of the directory it could not make
  EXPECT_EQ(Configure(), 0x20800893u);
  ExpectNothingStarted();
  EXPECT_FALSE(Exists(location_ + "/auth/QAADMIN")) << "the creation stopped at the catalogue";
}

TEST_F(PersistenceLife, AnAuthorityObjectLeftBehindFailsTheCreationWithItsMessage) {
  mkdir((location_ + "/auth").c_str(), 0770);
  kjmtest::WriteFile(location_ + "/auth/QAADMIN", "old");
  ExpectFfst("AO004001");
  EXPECT_EQ(Configure(), 0x20800893u);
  ExpectNothingStarted();
  const std::string log = kjmtest::ReadFile(location_ + "/errors/AKJERR01.LOG");
  EXPECT_NE(log.find("AKJ7424"), std::string::npos) << log;
  EXPECT_NE(log.find("kjm"), std::string::npos) << "the creator is named";
  EXPECT_EQ(kjmtest::ReadFile(location_ + "/auth/QAADMIN"), "old") << "the file found is not touched";
  EXPECT_FALSE(Exists(location_ + "/qmanager/QMANAGER"));
  // The deletion that undoes it finds no queue-manager object, and deletes the log all the same.
  ASSERT_EQ(unlink((location_ + "/auth/QAADMIN").c_str()), 0);
  EXPECT_EQ(Deconfigure(), 0u);
  EXPECT_FALSE(Exists(LogDir()));
}

TEST_F(PersistenceLife, ADeletionOfAnotherQueueManagersStoreDeletesNothing) {
  ASSERT_EQ(Configure(), 0u);
  ExpectFfst("AO064002");
  EXPECT_EQ(Deconfigure("QM2"), 0x20007010u);
  ExpectNothingStarted();
  EXPECT_TRUE(Exists(location_ + "/qmanager/QKJMOBJCAT"));
  EXPECT_TRUE(Exists(LogDir() + "/akjhlctl.lfh"));
  ASSERT_EQ(Start(), 0u) << "the store is whole";
  ASSERT_EQ(Stop(apiSTOP_IMMEDIATE), 0u);
  ASSERT_EQ(Deconfigure(), 0u);
}

TEST_F(PersistenceLife, ADeletionGoesOnPastAFileItCannotReadAndSaysItWasPartial) {
  ASSERT_EQ(Configure(), 0u);
  Play().indexDeletion = 0x20007002u;
  EXPECT_EQ(Deconfigure(), 0x10807470u);
  ExpectNothingStarted();
  EXPECT_FALSE(Exists(location_ + "/qmanager/QMANAGER"));
  EXPECT_FALSE(Exists(location_ + "/auth/QAADMIN"));
  EXPECT_FALSE(Exists(LogDir())) << "the log goes all the same";
  // A second run over what is left, a catalogue without a log, has nothing it can do and says so by 0:
  // the create command's removal of the directories takes the rest.
  Play().indexDeletion = 0;
  AllowFfst("HL006005");
  EXPECT_EQ(Deconfigure(), 0u);
  ExpectNothingStarted();
}

TEST_F(PersistenceLife, AStartWithoutACatalogueFailsAndLeavesNothingStarted) {
  ASSERT_EQ(Configure(), 0u);
  Calls();
  ASSERT_EQ(unlink((location_ + "/qmanager/QKJMOBJCAT").c_str()), 0);
  AllowFfst("AD004001");
  EXPECT_EQ(Start(), 0x20807426u) << "a circular log has no media image to rebuild it from";
  ExpectNothingStarted();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"atmShutdown 1 0xd"})) << "no pass runs";
  // Without a catalogue the deletion deletes the log all the same, and that deletion's code is its result.
  EXPECT_EQ(Deconfigure(), 0u);
  EXPECT_FALSE(Exists(LogDir())) << "the log is deleted without a catalogue too";
}

}  // namespace
