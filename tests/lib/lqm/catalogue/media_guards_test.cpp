/*
 * The media-image entry points' guards: a circular log refuses images, a
 * temporary dynamic queue has none, each kind's image size, and only a
 * damaged object is rebuilt.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lqm/catalogue/persistence_entry_points.h"
#include "object_fixture.h"

using namespace kjmtest;

namespace {

// Runs the entry points against counting fakes, so a test can tell a request refused by a guard
// from one that was passed on.
class MediaGuards : public ObjectsTest {
 protected:
  // The linear-log bit is set here because without it both entry points refuse even the catalogue,
  // and no other guard could be reached. A fatal failure in the base SetUp only returns from that
  // function, hence the check before the session data is touched.
  void SetUp() override {
    ObjectsTest::SetUp();
    if (HasFatalFailure()) return;
    aocSessionData()->State |= aocSTATE_LINEAR_LOG;
  }
};

TEST_F(MediaGuards, EachKindRecordsAnImageOfItsSize) {
  QHandle *queue = Create(apiOT_LOCAL_QUEUE, "IMAGE.Q");
  QHandle *process = Create(apiOT_PROCESS, "IMAGE.P");
  QHandle *namelist = Create(apiOT_NAMELIST, "IMAGE.N");
  ASSERT_TRUE(queue != nullptr && process != nullptr && namelist != nullptr);
  CatalogueNeighbours().queueImage = 4242;
  struct Case {
    QHandle *qh;
    uint32_t type, size;
  };
  const Case cases[] = {{queue, apiOT_LOCAL_QUEUE, 4242}, {process, apiOT_PROCESS, 656},
                        {namelist, apiOT_NAMELIST, 152 + 3 * 48}, {nullptr, apiOT_AUTH_ADMIN, 8},
                        {nullptr, apiOT_CATALOGUE, 0}};
  for (const Case &c : cases) {
    // The authority object and the catalogue have no handle, so the type alone selects them.
    const HSHMEMB h = c.qh != nullptr ? c.qh->Self : NULL_HSHMEMB;
    EXPECT_EQ(apiRecordMediaImage(&context_, h, c.type), 0u) << std::hex << c.type;
  }
  EXPECT_EQ(Fakes().mediaImageSizes, (std::vector<uint32_t>{4242, 656, 152 + 3 * 48, 8, 0}));
  // Five images but one size query: only the queue's size, 4242 here, comes from the store.
  EXPECT_EQ(CatalogueNeighbours().Count("aqmImageSize"), 1u);

  CatalogueNeighbours().imageSize = lrcE_Q_SPACE_NOT_AVAILABLE;
  EXPECT_EQ(apiRecordMediaImage(&context_, queue->Self, apiOT_LOCAL_QUEUE), lrcE_Q_SPACE_NOT_AVAILABLE)
      << "the store's failure is returned";
  ExpectFfst("AO029000");
  EXPECT_EQ(apiRecordMediaImage(&context_, process->Self, apiOT_OBJECT_LIST), static_cast<ReturnCode>(arcE_BAD_PARAMETER));
  // Still the five from the loop: neither the failed size query nor the unsupported type got as
  // far as writing an image.
  EXPECT_EQ(Fakes().mediaImageCalls, 5u);
}

TEST_F(MediaGuards, ACircularLogAndATemporaryQueueHaveNoImages) {
  QHandle *queue = Create(apiOT_LOCAL_QUEUE, "TEMP.Q");
  ASSERT_NE(queue, nullptr);
  // Damaged as well, so the rebuild below cannot be turned away merely for the queue being whole;
  // the temporary flag must be what refuses it.
  queue->Flags |= aocF_TEMPORARY | aocF_DAMAGED;
  EXPECT_EQ(apiRecordMediaImage(&context_, queue->Self, apiOT_LOCAL_QUEUE), lrcE_S_TEMPORARY_OBJECT);
  EXPECT_EQ(apiRebuildObject(&context_, queue->Self, apiOT_LOCAL_QUEUE), lrcE_S_TEMPORARY_OBJECT);
  // From here the catalogue is used, which is neither temporary nor in need of a damage mark,
  // leaving the log type as the only ground for refusal.
  aocSessionData()->State &= ~aocSTATE_LINEAR_LOG;
  EXPECT_EQ(apiRecordMediaImage(&context_, NULL_HSHMEMB, apiOT_CATALOGUE), lrcE_S_MEDIA_REC_DISALLOWED);
  EXPECT_EQ(apiRebuildObject(&context_, NULL_HSHMEMB, apiOT_CATALOGUE), lrcE_S_MEDIA_REC_DISALLOWED);
  // Both counts are unsigned, so a zero sum means each is zero.
  EXPECT_EQ(Fakes().mediaImageCalls + CatalogueNeighbours().Count("aomRebuildObject"), 0u);
}

TEST_F(MediaGuards, OnlyADamagedObjectIsRebuiltAndTheCatalogueAndAuthorityObjectAlways) {
  QHandle *queue = Create(apiOT_LOCAL_QUEUE, "WHOLE.Q");
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(apiRebuildObject(&context_, queue->Self, apiOT_LOCAL_QUEUE), lrcW_S_NEVER_BEEN_BETTER);
  EXPECT_EQ(CatalogueNeighbours().Count("aomRebuildObject"), 0u);
  // The flag is the only change since the refused call, so it alone decides the outcome.
  queue->Flags |= aocF_DAMAGED;
  EXPECT_EQ(apiRebuildObject(&context_, queue->Self, apiOT_LOCAL_QUEUE), 0u);
  EXPECT_EQ(apiRebuildObject(&context_, NULL_HSHMEMB, apiOT_CATALOGUE), 0u);
  EXPECT_EQ(apiRebuildObject(&context_, NULL_HSHMEMB, apiOT_AUTH_ADMIN), 0u);
  // One each for the damaged queue, the catalogue and the authority object; the whole queue's
  // attempt added none.
  EXPECT_EQ(CatalogueNeighbours().Count("aomRebuildObject"), 3u);
  ExpectFfst("AO030000");
  EXPECT_EQ(apiRebuildObject(&context_, NULL_HSHMEMB, apiOT_OBJECT_LIST), static_cast<ReturnCode>(arcE_BAD_PARAMETER));
}

}  // namespace
