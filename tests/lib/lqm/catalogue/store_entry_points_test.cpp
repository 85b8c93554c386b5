/*
 * The interface's forwarders to the store: each passes its own codes and the
 * common ones, turns any other code into the generic error with one report
 * naming it, marks a queue the store found damaged (except on close), and put
 * and get go through their replaceable words.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lqm/catalogue/persistence_entry_points.h"
#include "object_fixture.h"

using namespace kjmtest;

namespace {

// One local queue serves all the forwarders. The code the store is to answer is preset in
// CatalogueNeighbours().storeCall, which applies to whichever store routine is called next and
// stays until it is changed.
class StoreEntryPoints : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    if (HasFatalFailure()) return;
    queue_ = Create(apiOT_LOCAL_QUEUE, "FORWARD.Q");
    ASSERT_NE(queue_, nullptr);
  }
  QHandle *queue_ = nullptr;
};

// One row for each entry point, so that the same checks can run over all of them. The call member
// hides their different argument lists behind a context and a queue handle.
struct Forwarder {
  const char *name;  /* the store's routine */
  const char *probe; /* the report of an unexpected code */
  // Zero stands here for an entry point that has no code of its own in the table. The row then
  // checks that success passes.
  ReturnCode own;    /* one of the entry point's own codes */
  std::function<ReturnCode(DapContext *, HSHMEMB)> call;
};

// These live at namespace scope so that the lambdas in the table can use them without capturing
// anything. The calls share them, so nothing may rely on what an earlier call left there.
HQC cursor_{};
MessageHeader header_{};
char buffer_[16];
int32_t length_ = 0, full_ = 0;
void *copy_ = nullptr;

// The table is built on the first call and kept, so the reference stays valid for the rest of the
// process.
const std::vector<Forwarder> &Forwarders() {
  static const std::vector<Forwarder> all = {
      {"aqmLoadQueue", "AO021000", lrcE_Q_SPACE_NOT_AVAILABLE, [](DapContext *c, HSHMEMB h) { return apiLoadQueue(c, h); }},
      {"aqmUnloadQueue", "AO022000", lrcE_Q_SPACE_NOT_AVAILABLE,
       [](DapContext *c, HSHMEMB h) { return apiUnloadQueue(c, h); }},
      {"aqmPurgeQueue", "AO023000", lrcE_Q_NOT_EMPTY, [](DapContext *c, HSHMEMB h) { return apiPurgeQueue(c, h); }},
      {"aqmPutMessage", "AO024000", lrcE_Q_FULL,
       [](DapContext *c, HSHMEMB h) { return apiPutMessage(c, h, 0, &header_, sizeof header_, 0, nullptr, nullptr, 0); }},
      {"aqmGetMessage", "AO025000", lrcE_NO_MSG_AVAILABLE,
       [](DapContext *c, HSHMEMB h) {
         return apiGetMessage(c, h, cursor_, sizeof buffer_, 0, 0, 0, &header_, buffer_, &length_, &copy_, &full_);
       }},
      {"aqmBrowseCreate", "AO026000", 0, [](DapContext *c, HSHMEMB h) { return apiBrowseCreate(c, h, &cursor_); }},
      {"aqmBrowseDestroy", "AO027000", 0, [](DapContext *c, HSHMEMB h) { return apiBrowseDelete(c, h, cursor_); }},
      {"aqmCloseQueue", "AO033000", 0, [](DapContext *c, HSHMEMB h) { return apiCloseQueue(c, h); }},
      {"aqmBrowseUnlock", "AO034000", lrcW_NO_MSG_LOCKED,
       [](DapContext *c, HSHMEMB h) { return apiBrowseUnlock(c, h, cursor_); }},
  };
  return all;
}

TEST_F(StoreEntryPoints, OwnAndCommonCodesPassAndAnyOtherBecomesTheGenericErrorWithOneReport) {
  for (const Forwarder &f : Forwarders()) {
    CatalogueNeighbours().calls.clear();
    // Three codes have to come back unchanged: the entry point's own, the shared resource problem
    // and the stop.
    for (ReturnCode passed : {f.own, static_cast<ReturnCode>(lrcE_RESOURCE_PROBLEM), static_cast<ReturnCode>(xecSTOP_ALL)}) {
      CatalogueNeighbours().storeCall = passed;
      EXPECT_EQ(f.call(&context_, queue_->Self), passed) << f.name;
    }
    // One store call for each of the three codes above. The call with the unexpected code comes
    // after this check and isn't counted.
    EXPECT_EQ(CatalogueNeighbours().Count(f.name), 3u) << f.name;
    ExpectFfst(f.probe);
    CatalogueNeighbours().storeCall = arcE_FILE_ERROR;
    EXPECT_EQ(f.call(&context_, queue_->Self), lrcE_UNEXPECTED_ERROR) << f.name;
  }
  // Nine rows give nine reports in all, which also shows that the 27 calls with passed codes
  // reported nothing.
  const std::vector<std::string> probes = FfstProbes();
  EXPECT_EQ(probes.size(), Forwarders().size()) << "one report for each";
}

TEST_F(StoreEntryPoints, AQueueTheStoreFindsDamagedIsMarkedOnceSoItsNextLockAnswersTheWarning) {
  CatalogueNeighbours().storeCall = arcE_OBJECT_DAMAGED;
  for (const Forwarder &f : Forwarders()) {
    // A close doesn't mark the queue or pass this code, so it has a test of its own.
    if (std::string(f.name) == "aqmCloseQueue") continue;
    EXPECT_EQ(f.call(&context_, queue_->Self), static_cast<ReturnCode>(arcE_OBJECT_DAMAGED)) << f.name;
    EXPECT_NE(queue_->Flags & aocF_DAMAGED, 0u) << f.name;
  }
  // Eight forwarders met the damage, but only the first found the queue unmarked, so there is one
  // message.
  EXPECT_EQ(Occurrences(ErrorLog(), "AKJ7472"), 1u) << ErrorLog();
  // The answer is a warning, not a refusal: the lock is held all the same, and the unlock below
  // succeeds.
  EXPECT_EQ(apiLockQHandle(&context_, queue_->Self, apiLOCK_OBJECT), static_cast<ReturnCode>(arcW_OBJECT_WOUNDED));
  EXPECT_EQ(apiUnlockQHandle(&context_, queue_->Self, apiLOCK_OBJECT), 0u);
}

TEST_F(StoreEntryPoints, DamageFoundByACloseIsReportedNotPassed) {
  ExpectFfst("AO033000");
  CatalogueNeighbours().storeCall = arcE_OBJECT_DAMAGED;
  EXPECT_EQ(apiCloseQueue(&context_, queue_->Self), lrcE_UNEXPECTED_ERROR);
  // The queue stays unmarked, unlike after the same code from the other forwarders.
  EXPECT_EQ(queue_->Flags & aocF_DAMAGED, 0u);
}

// Answers 0x777 only if all four checked arguments arrive as given, and 1 otherwise, so a single
// comparison in the test covers them. It never follows its pointers, which lets the test pass two
// areas with null arrays.
ReturnCode replacement_put(DapContext *, HSHMEMB, uint32_t putFlags, MessageHeader *, uint32_t headerLength,
                           uint32_t areaCount, const void *const *, const uint32_t *, int32_t reportLength) noexcept {
  return putFlags == 0x8 && headerLength == 540 && areaCount == 2 && reportLength == -1 ? 0x777u : 1u;
}
// Checks just the buffer length, the one argument whose negative value the library's own get
// changes before it calls the store.
ReturnCode replacement_get(DapContext *, HSHMEMB, HQC, int32_t bufferLength, uint32_t, uint32_t, int32_t,
                           MessageHeader *, void *, int32_t *, void **, int32_t *) noexcept {
  return bufferLength == -5 ? 0x888u : 1u;
}

TEST_F(StoreEntryPoints, PutAndGetGoThroughTheirReplaceableWordsWithTheirArgumentsUnchanged) {
  // The words start out holding the library's own functions, which are also what the test puts
  // back.
  EXPECT_EQ(apiPutMessageAddr, &apiPutMessageFn);
  EXPECT_EQ(apiGetMessageAddr, &apiGetMessageFn);
  apiPutMessageAddr = replacement_put;
  apiGetMessageAddr = replacement_get;
  const ReturnCode put = apiPutMessage(&context_, queue_->Self, 0x8, &header_, 540, 2, nullptr, nullptr, -1);
  const ReturnCode get =
      apiGetMessage(&context_, queue_->Self, cursor_, -5, 0, 0, 0, &header_, buffer_, &length_, &copy_, &full_);
  // Put back before the results are checked: the words are shared by the whole process, and the
  // last call below needs the library's own get.
  apiPutMessageAddr = apiPutMessageFn;
  apiGetMessageAddr = apiGetMessageFn;
  EXPECT_EQ(put, 0x777u);
  EXPECT_EQ(get, 0x888u);
  // Neither store routine ran, so the replacements stood in for the library's functions and were
  // not called in addition to them.
  EXPECT_EQ(CatalogueNeighbours().Count("aqmPutMessage") + CatalogueNeighbours().Count("aqmGetMessage"), 0u);
  // The library's own get never hands the store a negative length as a huge buffer.
  EXPECT_EQ(apiGetMessage(&context_, queue_->Self, cursor_, -5, 0, 0, 0, &header_, buffer_, &length_, &copy_, &full_),
            0u);
  // The length of -5 reaches the store as 0. Taken as an unsigned 32-bit number it would have been
  // 4294967291.
  EXPECT_EQ(CatalogueNeighbours().getBufferLength, 0u);
}

}  // namespace
