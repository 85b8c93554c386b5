// Temporary dynamic queues over a real start of the queue manager's
// persistence: made from a model in one run that ends without shutting its
// objects down, they are gone after the next start; permanent dynamic queues
// stay.
#include <cstring>
#include <string>
#include <vector>

#include "../queue_manager_fixture.h"
#include "lqm/admin/attribute_records.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/persistence_startup.h"
#include "lqm/coordinator/coordinator_interface.h"

namespace {

constexpr const char *kQM = "QM1";

std::string Padded(const std::string &name) {
  char p[kqaNAME_LENGTH];
  kqaSetCharField(p, kqaNAME_LENGTH, name.c_str());
  return std::string(p, kqaNAME_LENGTH);
}

class TemporaryQueuesRestart : public kjmtest::QueueManagerTest {
 protected:
  void SetUp() override {
    QueueManagerTest::SetUp();
    if (HasFatalFailure()) return;
    std::memset(&attrs_, 0, sizeof attrs_);
    std::memcpy(attrs_.EyeCatcher, kqaQMGR_EYE, 4);
    attrs_.Version = 1;
    kqaSetCharField(attrs_.ObjectName, kqaNAME_LENGTH, kQM);
  }
  ReturnCode Start() { return QueueManagerTest::Start(kQM); }
  HSHMEMB Model(const std::string &name, int32_t kind) {
    std::vector<uint8_t> r(kqaMAX_RECORD_LENGTH + 64, 0);
    EXPECT_EQ(kqaInitRecord(apiOT_MODEL_QUEUE, r.data(), name.c_str()), 0u);
    auto *a = reinterpret_cast<LocalQAttrs *>(r.data());
    std::memset(a->InitiationQueueName, ' ', sizeof a->InitiationQueueName);
    a->DefinitionKind = kind;
    HSHMEMB h = NULL_HSHMEMB;
    EXPECT_EQ(apiCreateObject(&context_, r.data(), apiOT_MODEL_QUEUE, &creator_, &h), 0u) << name;
    EXPECT_EQ(apiUnlockQHandle(&context_, h, apiLOCK_OBJECT), 0u);
    return h;
  }
  // The kernel's open of a model: raise under the name, make it permanent, let go of its lock.
  void Dynamic(HSHMEMB model, const std::string &name) {
    ASSERT_EQ(apiLockQHandle(&context_, model, apiLOCK_OBJECT), 0u);
    HSHMEMB q = NULL_HSHMEMB;
    char made[kqaNAME_LENGTH];
    ASSERT_EQ(apiRaiseZombieQueue(&context_, model, Padded(name).data(), &q, made), 0u) << name;
    ASSERT_EQ(apiCreateDynamicQueue(&context_, model, q, &creator_), 0u) << name;
    ASSERT_EQ(apiUnlockQHandle(&context_, q, apiLOCK_OBJECT), 0u);
  }
  ReturnCode Find(const std::string &name) {
    HSHMEMB h = NULL_HSHMEMB;
    return apiEnquireObject(&context_, Padded(name).data(), apiOT_LOCAL_QUEUE, nullptr, &h, 0);
  }

  QMgrAttrs attrs_;
};

TEST_F(TemporaryQueuesRestart, TemporaryQueuesOfARunThatFailedAreGoneAfterTheNextStartAndPermanentOnesStay) {
  ASSERT_EQ(apiConfigure(&context_, &attrs_, location_.c_str(), location_.c_str(), &creator_), 0u);
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(apiInitialise(&context_), 0u);
  const HSHMEMB temporary = Model("TMODEL", kqaDK_TEMPORARY_DYNAMIC);
  const HSHMEMB permanent = Model("PMODEL", kqaDK_PERMANENT_DYNAMIC);
  Dynamic(temporary, "TEMP.ONE");
  Dynamic(temporary, "TEMP.TWO");
  Dynamic(permanent, "PERM.ONE");
  for (const char *name : {"TEMP.ONE", "TEMP.TWO", "PERM.ONE"}) EXPECT_EQ(Find(name), 0u) << name;
  ASSERT_EQ(apiTerminate(&context_), 0u);
  // The run ends without shutting its objects down, as a failed one does.
  ASSERT_EQ(Stop(apiSTOP_PREEMPTIVE), 0u);

  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(apiInitialise(&context_), 0u);
  EXPECT_EQ(Find("TEMP.ONE"), static_cast<ReturnCode>(arcE_OBJECT_NOT_FOUND));
  EXPECT_EQ(Find("TEMP.TWO"), static_cast<ReturnCode>(arcE_OBJECT_NOT_FOUND));
  EXPECT_EQ(Find("PERM.ONE"), 0u) << "a permanent dynamic queue stays";
  ASSERT_EQ(apiTerminate(&context_), 0u);
  ASSERT_EQ(Stop(apiSTOP_CONTROLLED), 0u);
}

}  // namespace
