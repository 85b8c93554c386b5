// Power cuts after object definitions were acknowledged: the queue manager's
// directory is rewritten to what the disk would keep (tests/crash), and every
// acknowledged definition must still have its catalogue entry and its object
// file with its record, from the files alone, as after a checkpoint has let
// the log records that created them go.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include "catalogue_cut_fixture.h"

namespace {

using kjmtest::CrashHelper;
using kjmtest::Padded;

constexpr int kDefinitions = 6;
constexpr int kCuts = 20;

std::string ProcessName(int i) { return "PCUT" + std::to_string(i); }

// argv: root, count. Defines process PCUT<i> through the interface; acknowledges "defined <i>".
KJM_CHILD(define_processes) {
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  UserContext creator{};
  std::memcpy(creator.UserIdentifier, "kjm         ", 12);
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> r(kqaMAX_RECORD_LENGTH, 0);
    if (kqaInitRecord(apiOT_PROCESS, r.data(), ProcessName(i).c_str()) != 0) return 11;
    HSHMEMB h = NULL_HSHMEMB;
    if (ReturnCode rc = apiCreateObject(&context, r.data(), apiOT_PROCESS, &creator, &h); rc != 0) {
      std::fprintf(stderr, "apiCreateObject %08x\n", rc);
      return 12;
    }
    if (apiUnlockQHandle(&context, h, apiLOCK_OBJECT) != 0) return 13;
    kjmtest::HelperAck("defined " + std::to_string(i));
  }
  return 0;
}

class CataloguePowerCut : public kjmtest::CatalogueCutTest {
 protected:
  void SetUp() override {
    CatalogueCutTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::mkdir((location_ + "/procdef").c_str(), 0770);
  }
};

TEST_F(CataloguePowerCut, AcknowledgedDefinitionsKeepTheirCatalogueEntriesAndFilesThroughACut) {
  journal_.Prepare();
  const kjmtest::TreeSnapshot before = kjmtest::SnapshotTree(location_);
  CrashHelper::Environment env = journal_.Environment();
  env.emplace_back(kjmtest::kLogFileVariable, path("catalogue.log"));
  CrashHelper helper = CrashHelper::Start("define_processes", {root(), std::to_string(kDefinitions)}, env);
  int defined = 0;
  std::string line;
  while (helper.NextAck(&line)) ++defined;
  const int status = helper.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(defined, kDefinitions);
  ASSERT_GT(journal_.Recorded(), 0u) << "the definitions' file calls were not journaled";
  std::mt19937_64 random(std::random_device{}());
  for (int cut = 0; cut < kCuts && !HasFailure(); ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    journal_.ApplyPowerCut(before, random);
    const std::string catalogue = kjmtest::ReadFile(location_ + "/qmanager/QKJMOBJCAT");
    for (int i = 0; i < kDefinitions; ++i) {
      EXPECT_NE(catalogue.find(Padded(ProcessName(i))), std::string::npos) << ProcessName(i) << " lost its entry";
      const std::string file = kjmtest::ReadFile(location_ + "/procdef/" + ProcessName(i));
      EXPECT_EQ(file.substr(0, 4), "LPRA") << ProcessName(i) << " lost its file or its record";
    }
  }
}

}  // namespace
