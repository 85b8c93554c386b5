// The cache dump tool over a cache the test makes: the version check, the
// filter and detail menus as an operator answers them, the listings they
// shape, the consistency check of a whole and of a damaged set, the summary's
// counts, and the raw walks.
#include "cache/cache_dump.h"

#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "cluster_cache_fixture.h"

namespace {

using namespace cachetest;

// What the tool showed, and the answers an operator gives to its prompts.
std::vector<std::string> shown;
std::deque<std::string> answers;

extern "C" int32_t Terminal(CacheDumpRequest *, const char *text, char *buffer) {
  shown.emplace_back(text);
  if (buffer != nullptr) {
    const std::string a = answers.empty() ? "" : answers.front();
    if (!answers.empty()) answers.pop_front();
    std::snprintf(buffer, rfdINPUT_LENGTH, "%s", a.c_str());
  }
  return 0;
}

class CacheDump : public ClusterCache {
 protected:
  void SetUp() override {
    ClusterCache::SetUp();
    rfi::set_flag(c_, rfxHF_READY);
    shown.clear();
    answers.clear();
    std::memset(&r_, 0, sizeof r_);
    r_.Version = 1;
    r_.Output = Terminal;
    r_.Hconn = -1;
    r_.WorkArea = &wa_;
    r_.Cache = h_;
    for (CacheDumpFilter48 *f : {&r_.QMgrName, &r_.Uuid, &r_.Cluster, &r_.Queue}) std::memset(f->Value, ' ', 48);
    std::memset(r_.Channel, ' ', 20);
  }
  std::vector<std::string> Run(int32_t command, std::deque<std::string> input = {}) {
    shown.clear();
    answers = std::move(input);
    r_.Command = command;
    EXPECT_EQ(rfdRepository(&r_), 0u);
    return shown;
  }
  static bool Has(const std::vector<std::string> &lines, const std::string &part) {
    for (const std::string &l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  static size_t Lines(const std::vector<std::string> &lines, const std::string &start) {
    size_t n = 0;
    for (const std::string &l : lines) n += l.rfind(start, 0) == 0 ? 1 : 0;
    return n;
  }
  CacheDumpRequest r_{};
};

TEST_F(CacheDump, AnotherVersionOrCommandIsRefusedAndChangesNothing) {
  r_.Version = 2;
  r_.Detail = 0x5;
  EXPECT_EQ(Run(rfdCMD_DETAILS, {">"}), std::vector<std::string>{"Command Version not supported."});
  EXPECT_EQ(r_.Detail, 0x5u);
  r_.Version = 1;
  EXPECT_EQ(Run(99), std::vector<std::string>{"Command not supported."});
}

TEST_F(CacheDump, AQueueFilterWithAnAsteriskListsTheQueuesOfThatBeginning) {
  for (const char *q : {"ABC", "ABD", "AX", "XAB"}) AddQueue(Queue(q, "QM1"));
  // The operator switches the queue filter on and gives "AB*", then ends the menu.
  const std::vector<std::string> menu = Run(rfdCMD_FILTERS, {"Q", "AB*", ""});
  EXPECT_TRUE(Has(menu, "q/Q) Off Queue"));
  EXPECT_TRUE(Has(menu, "Enter new Queue filter"));
  EXPECT_TRUE(Has(menu, "q/Q) On  Queue   [AB*"));
  EXPECT_EQ(r_.Queue.Length, 2);
  const std::vector<std::string> listed = Run(rfdCMD_QUEUES);
  EXPECT_EQ(Lines(listed, "QLOCAL("), 2u);
  EXPECT_TRUE(Has(listed, "QLOCAL(ABC"));
  EXPECT_TRUE(Has(listed, "QLOCAL(ABD"));
  // Without the asterisk the whole name must match; "<" switches every filter off.
  (void)Run(rfdCMD_FILTERS, {"Q", "AX", ""});
  EXPECT_EQ(Lines(Run(rfdCMD_QUEUES), "QLOCAL("), 1u);
  (void)Run(rfdCMD_FILTERS, {"<", ""});
  EXPECT_EQ(r_.Filter, 0u);
  EXPECT_EQ(Lines(Run(rfdCMD_QUEUES), "QLOCAL("), 4u);
}

TEST_F(CacheDump, EachDetailKeySwitchesOnlyItsOwnFlag) {
  rfxCLUSTER_Q q = Queue("Q1", "QM1");
  Blank(q.Wqr.QDesc, 64, "the description");
  AddQueue(q);
  struct Case {
    const char *keys;
    uint32_t before, after;
  } const cases[] = {
      {"d", rfdDETAIL_ALL, rfdDETAIL_ALL & ~rfdDETAIL_DESCRIPTION},
      {"a", rfdDETAIL_ALL, rfdDETAIL_ALL & ~rfdDETAIL_ATTRIBUTES},
      {"D", 0, rfdDETAIL_DESCRIPTION},
      {">", 0, rfdDETAIL_ALL},
      {"<", rfdDETAIL_ALL, 0},
      {"z?", 0x3, 0x3},  // keys without a meaning are ignored
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.keys);
    r_.Detail = k.before;
    const std::vector<std::string> menu = Run(rfdCMD_DETAILS, {k.keys, ""});
    EXPECT_EQ(r_.Detail, k.after);
    EXPECT_TRUE(Has(menu, "Enter option character  (lowercase = off,uppercase = on)"));
  }
  r_.Detail = rfdDETAIL_ALL & ~rfdDETAIL_DESCRIPTION;
  const std::vector<std::string> listed = Run(rfdCMD_QUEUES);
  EXPECT_FALSE(Has(listed, " QDesc("));
  EXPECT_TRUE(Has(listed, " DefBind(0) DefPersistence(0) DefPriority(0) InhibitPut(0)"));
  r_.Detail = rfdDETAIL_ALL & ~rfdDETAIL_ATTRIBUTES;
  EXPECT_TRUE(Has(Run(rfdCMD_QUEUES), " QDesc(the description"));
  EXPECT_FALSE(Has(Run(rfdCMD_QUEUES), " DefBind("));
}

TEST_F(CacheDump, AWholeCacheHasNoUnusedAreaAndADamagedSizeWordIsFound) {
  AddQueue(Queue("Q1", "QM1"));
  AddQMgr(QMgr("QM1", "TO.QM1", rfxQMF_INUSE));
  CLSUB s;
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.StrucId, "RFSB", 4);
  s.Length = sizeof s;
  s.SubFlags = 0x4;
  Blank(s.SubName, 48, "Q1");
  Blank(s.QMgrIdentifier, 48, "QM1");
  Blank(s.ClusterName, 48, "C1");
  CLSUB *cached = nullptr;
  ASSERT_EQ(rfxAddCLSUB(&wa_, h_, 0, &s, &cached), 0u);
  void *loose = Alloc(300);
  ASSERT_EQ(rfiFreeCacheArea(&wa_, h_, 0, Alloc(200)), 0u);  // a free area, on the chains
  std::vector<std::string> out = Run(rfdCMD_CONSISTENCY);
  EXPECT_FALSE(Has(out, "Areas do not match cache size"));
  // The one area that nothing refers to is the one the test took for itself.
  EXPECT_EQ(Lines(out, "Area at "), 1u);
  char expected[64];
  std::snprintf(expected, sizeof expected, "Area at %X size 300 not used", Offset(loose) - 4);
  EXPECT_TRUE(Has(out, expected));
  ASSERT_EQ(rfiFreeCacheArea(&wa_, h_, 0, loose), 0u);
  out = Run(rfdCMD_CONSISTENCY);
  EXPECT_FALSE(Has(out, "not used"));
  EXPECT_FALSE(Has(out, "shares area") || Has(out, "not found") || Has(out, "free'd area"));
  // A size word damaged: the walk of the areas no longer ends at the high-water mark.
  SizeWord(rfi::object(cached)) += 8;
  EXPECT_TRUE(Has(Run(rfdCMD_CONSISTENCY), "Areas do not match cache size"));
  SizeWord(rfi::object(cached)) -= 8;
}

TEST_F(CacheDump, TheSummaryCountsTheObjectsOfEachStateInEachTable) {
  AddQueue(Queue("LIVE1", "QM1"));
  AddQueue(Queue("LIVE2", "QM1"));
  rfxCLUSTER_Q changed = Queue("CHANGED", "QM1");
  AddQueue(changed);
  AddQueue(changed);  // the first version is marked Changed
  rfxCLUSTER_Q *deleted = AddQueue(Queue("DELETED", "QM1")), *removed = AddQueue(Queue("REMOVED", "QM1"));
  ClusterRecord r = Record("C1");
  ASSERT_EQ(rfxDeleteCLQ(&wa_, h_, 0, deleted, &r, nullptr), 0u);
  r = Record("C1");
  ASSERT_EQ(rfxDeleteCLQ(&wa_, h_, rfxDEL_REMOVE, removed, &r, nullptr), 0u);
  AddQMgr(QMgr("QM1", "TO.QM1", rfxQMF_INUSE));
  c_->ChoiceCounter = 42;
  const std::vector<std::string> out = Run(rfdCMD_SUMMARY);
  EXPECT_TRUE(Has(out, "Channel Sequence    = 42"));
  EXPECT_TRUE(Has(out, "Cache Size          = " + std::to_string(c_->Size)));
  // Live 3 (two queues and the newer CHANGED), Changed 1, Deleted 1, Removed 1.
  EXPECT_TRUE(Has(out, "|    3|    1|    1|    1|    6|")) << [&] {
    std::string all;
    for (const std::string &l : out) all += l;
    return all;
  }();
  EXPECT_TRUE(Has(out, "|CLQM:m|"));
  EXPECT_FALSE(Has(out, "Some data has gone missing"));
}

TEST_F(CacheDump, TheRawWalksShowTheChainsRegistrationsAndOneObject) {
  rfxCLUSTER_Q_MGR *m = AddQMgr(QMgr("QM1", "TO.QM1", rfxQMF_INUSE | rfxQMF_REPOS));
  void *area = Alloc(500);
  (void)Alloc(8);  // keeps it from the high-water mark
  ASSERT_EQ(rfiFreeCacheArea(&wa_, h_, 0, area), 0u);
  std::vector<std::string> out = Run(rfdCMD_FREE_CHAINS);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(Has(out, "       500 @ ")) << out[0];
  void *obj = m;
  int32_t set = 0;
  ASSERT_EQ(rfxRegister(&wa_, h_, 1, &obj, &set), 0u);
  out = Run(rfdCMD_REGISTRATIONS);
  EXPECT_TRUE(Has(out, "PID=" + std::to_string(getpid())));
  EXPECT_TRUE(Has(out, "No.=1"));
  ASSERT_EQ(rfxDeregister(&wa_, h_, -1, &set), 0u);
  r_.Detail = rfdDETAIL_QMNAME | rfdDETAIL_CHANNEL | rfdDETAIL_FLAGS;
  r_.Object = m;
  out = Run(rfdCMD_ONE_QMGR);
  EXPECT_TRUE(Has(out, "Qm(QM1"));
  EXPECT_TRUE(Has(out, " Channel(TO.QM1              ) Inactive     ChlSeq(0)"));
  EXPECT_TRUE(Has(out, "Flags(Repos InUse )"));
  // The area dump offers the formatted queue manager at its offset.
  char offset[16];
  std::snprintf(offset, sizeof offset, "%X", Offset(rfi::object(m)));
  out = Run(rfdCMD_AREA, {offset, "y"});
  EXPECT_TRUE(Has(out, "Cluster Queue Manager. Formatted output ? (y/n)"));
  EXPECT_TRUE(Has(out, "Qm(QM1"));
  out = Run(rfdCMD_AREA, {offset, "n", "16", "screen"});
  EXPECT_TRUE(Has(out, std::string(offset).insert(0, 8 - std::strlen(offset), '0') + " "));
  EXPECT_TRUE(Has(Run(rfdCMD_AREA, {"7FFFFFFF"}), "Offset is beyond the end of cache"));
}

}  // namespace
