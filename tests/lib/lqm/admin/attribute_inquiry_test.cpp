// Attribute inquiry by selector: the inquire verb on open handles, the
// internal-service inquiry by object selector, and the cluster path.
#include <cstring>
#include <string>
#include <vector>

#include "admin_fixture.h"

namespace kjmtest {
namespace {

// Runs selector lists through the inquiry code and compares completion code, reason, integers and
// characters with exact expected values. SetUp creates one object per Obj value, Open gives a
// handle on it and Inquire works on that handle, while InquireObject names the object by selector
// and needs no handle. Admin() steers the calls below the inquiry and records them, so a test sets
// answers there first and reads counts afterwards. The caller's areas start filled with
// kUntouchedInt and kUntouchedChar, which shows whether a value was placed. The cluster tests
// reuse the same objects and add one cache record.
enum Obj { kLocal, kAlias, kRemote, kModel, kQMgr, kProcess };

class InquiryTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the objects would be created on an unfinished base.
    if (HasFatalFailure()) return;
    local_ = Object("APP.LOCAL", apiOT_LOCAL_QUEUE);
    alias_ = Object("APP.ALIAS", apiOT_ALIAS_QUEUE);
    remote_ = Object("APP.REMOTE", apiOT_REMOTE_QUEUE);
    model_ = Object("APP.MODEL", apiOT_MODEL_QUEUE);
    qmgr_ = Object("QM1", apiOT_Q_MGR);
    process_ = Object("APP.PROC", apiOT_PROCESS);
    // Checked before the pointers are dereferenced below. A failed ASSERT ends SetUp, and the test
    // body is then skipped.
    ASSERT_TRUE(local_ && alias_ && remote_ && model_ && qmgr_ && process_);
    LocalQAttrs &l = local_->Attributes.Local;
    l.MaxDepth = 5000;
    kqaSetCharField(l.Q.Description, 64, "Orders");
    // The cluster path depends on this name: with it blanked, a marked handle answers for the
    // local queue itself.
    kqaSetCharField(l.Q.ClusterOrNamelist, 48, "CLUS1");
    kqaSetCharField(alias_->Attributes.Alias.TargetQueueName, 48, "APP.LOCAL");
    model_->Attributes.Local.Q.NameScope = 1;
    // The faked load puts this number into CurrentDepth, so a depth of 7 proves that the answer
    // came from a load.
    Admin().loadDepth = 7;
  }
  // The process is the default branch, so a new Obj value needs a case of its own or it will yield
  // the process.
  QHandle *Of(Obj o) {
    switch (o) {
      case kLocal: return local_;
      case kAlias: return alias_;
      case kRemote: return remote_;
      case kModel: return model_;
      case kQMgr: return qmgr_;
      default: return process_;
    }
  }
  // The four queue kinds share type 1; their difference shows in the answer to selector 20, not in
  // the open.
  int32_t TypeOf(Obj o) { return o == kQMgr ? 4 : o == kProcess ? 2 : 1; }

  QHandle *local_ = nullptr, *alias_ = nullptr, *remote_ = nullptr, *model_ = nullptr, *qmgr_ = nullptr,
          *process_ = nullptr;
};

// One row of the table. The result areas are compared whole, so ints must have intCount elements
// and chars charLength bytes, with the untouched ones spelled out.
struct InquiryCase {
  const char *name;
  Obj object;
  // Order matters: integers and characters each fill their own area in the order of the selectors.
  std::vector<int32_t> selectors;
  // The room offered, not the number of integer selectors: {3, 3} with room for 1 places the first
  // depth and warns with 2022.
  int32_t intCount;
  int32_t charLength;
  int32_t compCode;
  int32_t reason;
  std::vector<int32_t> ints;
  std::string chars;
};

// The answer to a character selector that does not apply to the object; an integer selector gives
// -1 in that case.
const std::string kStars(48, '*');
const std::string kBlanks(48, ' ');
const std::string kNotWritten(48, kUntouchedChar);

// Warnings are ranked, not reported in order of arrival: 2068 wins over 2022, and 2022 over 2008
// whichever selector comes first. An error ends the walk and discards what was gathered: in {20,
// 27} the first selector has an answer, yet its integer stays untouched.
TEST_F(InquiryTest, TheInquireVerbAnswersEachSelectorOrWarnsOrStops) {
  // In the 50-byte row the 64-byte description does not fit and is skipped, the 48-byte name goes
  // to offset 0, and the last 2 bytes keep their fill.
  const InquiryCase cases[] = {
      {"queue type and name", kLocal, {20, 2016}, 1, 48, 0, 0, {1}, Pad("APP.LOCAL", 48)},
      {"an alias has no depth but its own target", kAlias, {15, 2002}, 1, 48, 1, 2068, {-1}, Pad("APP.LOCAL", 48)},
      {"a local queue has no target", kLocal, {2002}, 0, 48, 1, 2068, {}, kStars},
      {"a process selector stops the walk, the buffer unchanged", kLocal, {2001, 2016}, 0, 48, 2, 2067, {}, kNotWritten},
      {"a number that is no selector", kLocal, {20, 27}, 1, 0, 2, 2067, {kUntouchedInt}, ""},
      {"a queue-manager selector on a queue", kLocal, {2015}, 0, 48, 2, 2067, {}, kNotWritten},
      {"a description that does not fit is skipped, the name placed", kLocal, {2013, 2016}, 0, 50, 1, 2008, {},
       Pad("APP.LOCAL", 48) + "xx"},
      {"one depth for two selectors", kLocal, {3, 3}, 1, 0, 1, 2022, {7}, ""},
      {"a remote queue has no get inhibit", kRemote, {9, 10}, 2, 0, 1, 2068, {-1, 0}, ""},
      {"not for type outranks a short integer array", kAlias, {13, 20}, 1, 0, 1, 2068, {-1}, ""},
      {"a short integer array outranks a short buffer", kLocal, {2013, 20}, 0, 10, 1, 2022, {},
       std::string(10, kUntouchedChar)},
      {"a short buffer does not outrank a short integer array", kLocal, {20, 2013}, 0, 10, 1, 2022, {},
       std::string(10, kUntouchedChar)},
      {"command level and queue-manager name", kQMgr, {31, 2015}, 1, 48, 0, 0, {510}, Pad("QM1", 48)},
      {"the cluster name held, the namelist blank", kLocal, {2029, 2030}, 0, 96, 0, 0, {}, Pad("CLUS1", 48) + kBlanks},
      {"a process answers its own name as process name", kProcess, {2012}, 0, 48, 0, 0, {}, Pad("APP.PROC", 48)},
      {"a model queue is never loaded for its depth", kModel, {3, 45}, 2, 0, 0, 0, {-1, 1}, ""},
      {"no selectors: nothing touched", kLocal, {}, 1, 4, 0, 0, {kUntouchedInt}, "xxxx"},
  };
  // The rows share the objects, so the load caused by the {3, 3} row stays in effect for the rows
  // after it.
  for (const InquiryCase &c : cases) {
    SCOPED_TRACE(c.name);
    QHandle *qh = Of(c.object);
    FakeHandle *h = Open(qh, kqaOPEN_INQUIRE, TypeOf(c.object));
    const Inquiry r = Inquire(h, c.selectors, c.intCount, c.charLength);
    EXPECT_EQ(r.compCode, c.compCode);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.ints, c.ints);
    EXPECT_EQ(r.chars, c.chars);
  }
}

TEST_F(InquiryTest, ALocalQueueNotLoadedIsLoadedOnceForItsDepth) {
  FakeHandle *h = Open(local_, kqaOPEN_INQUIRE);
  // A depth of -1 marks a queue that is not loaded. The load counts below prove nothing unless the
  // test starts there.
  ASSERT_EQ(local_->Attributes.Local.CurrentDepth, -1);
  EXPECT_EQ(Inquire(h, {3}, 1, 0).ints, std::vector<int32_t>{7});
  EXPECT_EQ(Admin().loads, 1u);
  EXPECT_EQ(LiveWord(local_, kLiveLoaded), 1) << "the kernel's own load, for its close to undo";
  // A second load would now put 9 in the record, so a repeated 7 shows that the loaded depth was
  // used.
  Admin().loadDepth = 9;
  EXPECT_EQ(Inquire(h, {3}, 1, 0).ints, std::vector<int32_t>{7}) << "answered from the loaded queue";
  EXPECT_EQ(Admin().loads, 1u);
}

TEST_F(InquiryTest, AFailedLoadFailsTheInquiryAndLeavesTheQueueNotLoaded) {
  FakeHandle *h = Open(local_, kqaOPEN_INQUIRE);
  // The faked load returns this before it sets a depth, and the inquiry passes it on as reason
  // 2056.
  Admin().loadAnswer = lrcE_Q_SPACE_NOT_AVAILABLE;
  // Selector 20 comes first and has an answer, yet both integers stay untouched, because the later
  // load failure keeps every value from the caller.
  const Inquiry r = Inquire(h, {20, 3}, 2, 0);
  EXPECT_EQ(r.compCode, 2);
  EXPECT_EQ(r.reason, 2056);
  EXPECT_EQ(r.ints, (std::vector<int32_t>{kUntouchedInt, kUntouchedInt})) << "an error leaves the caller's areas";
  EXPECT_EQ(LiveWord(local_, kLiveLoaded), 0);
}

TEST_F(InquiryTest, NamelistNamesArePaddedToFortyEightBytesEach) {
  QHandle *nl = Object("APP.NAMES", apiOT_NAMELIST);
  ASSERT_NE(nl, nullptr);
  NamelistAttrs &head = nl->Attributes.Namelist.Head;
  head.NameCount = 3;
  // Names are stored at 20 bytes each but returned at 48, so 60 stored bytes become 144.
  head.NameLength = 20;
  head.NamesLength = 60;
  void *block = nullptr;
  // The names live in a shared memory block apart from the record, so its address must be resolved
  // before they can be filled in.
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&nl->Attributes.Namelist.NamesBlock, &block), 0u);
  std::memcpy(block, (Pad("FIRST", 20) + Pad("SECOND", 20) + Pad("THIRD", 20)).data(), 60);
  const std::string names = Pad("FIRST", 48) + Pad("SECOND", 48) + Pad("THIRD", 48);

  FakeHandle *h = Open(nl, kqaOPEN_INQUIRE, 1024);
  // The buffer is filled exactly: 3 x 48 bytes for the names and 48 for the namelist's own name.
  Inquiry r = Inquire(h, {19, 2020, 2010}, 1, 144 + 48);
  EXPECT_EQ(r.reason, 0);
  EXPECT_EQ(r.ints, std::vector<int32_t>{3});
  EXPECT_EQ(r.chars, names + Pad("APP.NAMES", 48));
  // One byte short of 144. Two names would fit, but a partial list is not placed.
  r = Inquire(h, {2020}, 0, 143);
  EXPECT_EQ(r.reason, 2008) << "all the names or none";
  EXPECT_EQ(r.chars, std::string(143, kUntouchedChar));

  r = InquireObject(Selector(apiOT_NAMELIST, "APP.NAMES"), {2020}, 0, 144);
  EXPECT_EQ(r.reason, 0);
  EXPECT_EQ(r.chars, names);
}

TEST_F(InquiryTest, TheHandleMustBeOpenForInquireAndItsPathStillStand) {
  FakeHandle *notForInquire = Open(local_, kqaOPEN_SET);
  Inquiry r = Inquire(notForInquire, {20}, 1, 0);
  EXPECT_EQ(r.reason, 2038);
  // The fakes log lock and enquiry calls here, so an empty list shows that the open options are
  // checked before any lock is taken.
  EXPECT_TRUE(Admin().calls.empty()) << "nothing locked";

  struct {
    const char *name;
    int word;
    int32_t reason;
  } const cases[] = {{"altered since the open", kLiveChangeCount, 2041}, {"deleted since the open", kLiveDeleted, 2052}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeHandle *h = Open(local_, kqaOPEN_INQUIRE);
    // Changed after the open, so the queue no longer agrees with what the handle's path was opened
    // on.
    LiveWord(local_, c.word) += 1;
    r = Inquire(h, {20}, 1, 0);
    EXPECT_EQ(r.compCode, 2);
    EXPECT_EQ(r.reason, c.reason);
    // Put back so that the next row fails for its own reason alone.
    LiveWord(local_, c.word) -= 1;
  }
}

TEST_F(InquiryTest, ASecondStepOfThePathIsCheckedToo) {
  FakeHandle *h = Open(alias_, kqaOPEN_INQUIRE);
  // The step carries the target's change count as it is now, so the first inquiry finds the path
  // unchanged.
  h->fields.Path[1] = kqaPathStep{1, static_cast<uint32_t>(LiveWord(local_, kLiveChangeCount)), local_->Self};
  EXPECT_EQ(Inquire(h, {20}, 1, 0).reason, 0);
  // The alias itself is not altered, so the 2041 can come from the second step alone.
  ++LiveWord(local_, kLiveChangeCount);
  EXPECT_EQ(Inquire(h, {20}, 1, 0).reason, 2041);
}

TEST_F(InquiryTest, AWoundedObjectIsReportedDamagedAndUnlocked) {
  FakeHandle *h = Open(local_, kqaOPEN_INQUIRE);
  // The fake grants the lock together with this code, so the inquiry still owes an unlock although
  // it reports an error.
  Admin().lockAnswers = {arcW_OBJECT_WOUNDED};
  const Inquiry r = Inquire(h, {20}, 1, 0);
  EXPECT_EQ(r.compCode, 2);
  EXPECT_EQ(r.reason, 2101);
  EXPECT_EQ(r.ints, std::vector<int32_t>{kUntouchedInt});
}

TEST_F(InquiryTest, AnUnexpectedCodeFromBelowIsReportedAndGives2195) {
  ExpectFfst("KN015001");
  FakeHandle *h = Open(local_, kqaOPEN_INQUIRE);
  Admin().lockAnswers = {0x20806010u};
  Inquiry r = Inquire(h, {20}, 1, 0);
  EXPECT_EQ(r.compCode, 2);
  EXPECT_EQ(r.reason, 2195);
  // Each queued answer serves one lock call, so the list has to be filled again for the second
  // inquiry.
  Admin().lockAnswers = {xecSTOP_ALL};
  r = Inquire(h, {20}, 1, 0);
  EXPECT_EQ(r.reason, static_cast<int32_t>(xecSTOP_ALL)) << "a stop code passes, unreported";
}

TEST_F(InquiryTest, AnAliasHandleAnswersForTheAliasNotItsTarget) {
  FakeHandle *h = Open(alias_, kqaOPEN_INQUIRE);
  // Adds the target as the second step. If the inquiry answered from there, selector 20 would give
  // 1 and the name would be APP.LOCAL.
  h->fields.Path[1] = kqaPathStep{1, 0, local_->Self};
  const Inquiry r = Inquire(h, {20, 2016}, 1, 48);
  EXPECT_EQ(r.ints, std::vector<int32_t>{kqaQT_ALIAS});
  EXPECT_EQ(r.chars, Pad("APP.ALIAS", 48));
}

// ---- the cluster path ------------------------------------------------------------

class ClusterInquiryTest : public InquiryTest {
 protected:
  // The cached description differs from the local object's "Orders", so the text returned tells
  // which of the two was read.
  void SetUp() override {
    InquiryTest::SetUp();
    if (HasFatalFailure()) return;
    Admin().cacheUp = true;
    KJWQR &q = Admin().cacheQueue.Wqr;
    // Padded to the full 48 bytes because the faked query compares all of them; a shorter name
    // would not match.
    std::memcpy(q.QName, Pad("APP.LOCAL", 48).data(), 48);
    std::memcpy(q.QDesc, Pad("Orders everywhere", 64).data(), 64);
    q.InhibitPut = 1;
    q.DefPriority = 4;
    q.DefPersistence = 1;
    q.DefBind = 1;
    q.QFlags = 0;
  }
  // A handle whose name resolution went through the cluster by its object name.
  FakeHandle *ClusterHandle() {
    FakeHandle *h = Open(local_, kqaOPEN_INQUIRE);
    h->fields.ClusterMarks = kqaMARK_CLUSTER_OBJECT;
    return h;
  }
};

TEST_F(ClusterInquiryTest, AClusterQueueAnswersFromTheCacheWithTheLockGivenUp) {
  FakeHandle *h = ClusterHandle();
  // Five integers and 48 + 64 = 112 characters fill both areas exactly. Selectors 10, 6, 5 and 61
  // read InhibitPut, DefPriority, DefPersistence and DefBind.
  Inquiry r = Inquire(h, {20, 10, 6, 5, 61, 2016, 2013}, 5, 112);
  EXPECT_EQ(r.reason, 0);
  EXPECT_EQ(r.ints, (std::vector<int32_t>{kqaQT_CLUSTER, 1, 4, 1, 1}));
  EXPECT_EQ(r.chars, Pad("APP.LOCAL", 48) + Pad("Orders everywhere", 64));
  EXPECT_EQ(Admin().locksHeldAtQuery, 0u) << "no lock held across the cache call";
  EXPECT_EQ(Admin().cacheConnects, 1u);
  EXPECT_NE(zutFromLocalAddress(connection_.cacheHandle), nullptr) << "the connection keeps its cache handle";
  EXPECT_EQ(Admin().refreshes, std::vector<std::string>{Pad("APP.LOCAL", 48)});
  // A query leaves a registration that must be given back, so this count rises with each inquiry
  // while the connect count stays at 1.
  EXPECT_EQ(Admin().cacheDeregisters, 1u);

  r = Inquire(h, {15, 20}, 2, 0);
  EXPECT_EQ(r.reason, 2068) << "a local-only selector is not for a cluster queue";
  EXPECT_EQ(r.ints, (std::vector<int32_t>{-1, kqaQT_CLUSTER}));
  EXPECT_EQ(Admin().cacheConnects, 1u) << "connected once per connection";
  EXPECT_EQ(Admin().refreshes.size(), 1u) << "the refresh is asked for once";
  EXPECT_EQ(Admin().cacheDeregisters, 2u);
}

TEST_F(ClusterInquiryTest, GetInhibitedOfAClusterQueueEndsTheWalkWithNothingPlaced) {
  // Selector 9 behaves unlike selector 15, which yields -1 and lets the walk go on: here even the
  // answerable 20 is left out, though the result is still a warning.
  const Inquiry r = Inquire(ClusterHandle(), {9, 20}, 2, 0);
  EXPECT_EQ(r.compCode, 1);
  EXPECT_EQ(r.reason, 2068);
  EXPECT_EQ(r.ints, (std::vector<int32_t>{kUntouchedInt, kUntouchedInt}));
}

TEST_F(ClusterInquiryTest, TheCacheDecidesWhetherTheQueueStillExists) {
  struct {
    const char *name;
    bool up;
    int32_t count;
    int32_t reason;
  } const cases[] = {{"no cache to attach", false, 1, 2101}, {"no longer in the cache", true, 0, 2052}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Admin().cacheUp = c.up;
    // With a count of 0 the query itself succeeds, so 2052 comes from the missing record and not
    // from a failed call.
    Admin().cacheCount = c.count;
    // Drops the cache handle the connection keeps. With it in place there would be no new connect,
    // and cacheUp is looked at in the connect alone.
    connection_.cacheHandle = zutToLocalAddress(nullptr);
    const Inquiry r = Inquire(ClusterHandle(), {20}, 1, 0);
    EXPECT_EQ(r.compCode, 2);
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST_F(ClusterInquiryTest, AHandleOpenedForBrowseOrOnANonClusterQueueAnswersForItself) {
  FakeHandle *browse = ClusterHandle();
  // The cluster mark stays set, so this option bit by itself must keep the inquiry away from the
  // cache.
  browse->fields.OpenOptions |= 0x8;
  EXPECT_EQ(Inquire(browse, {20}, 1, 0).ints, std::vector<int32_t>{kqaQT_LOCAL});
  kqaSetCharField(local_->Attributes.Local.Q.ClusterOrNamelist, 48, "");
  EXPECT_EQ(Inquire(ClusterHandle(), {20}, 1, 0).ints, std::vector<int32_t>{kqaQT_LOCAL});
  EXPECT_EQ(Admin().cacheQueries, 0u);

  // The first mark looks the cluster destination up, on a local queue only.
  FakeHandle *h = Open(local_, kqaOPEN_INQUIRE);
  h->fields.ClusterMarks = kqaMARK_CLUSTER_DESTINATION;
  // The queue's own cluster name was blanked above and stays so; this mark works from the
  // destination name held in the handle.
  std::memcpy(h->fields.ClusterDestName, Pad("APP.LOCAL", 48).data(), 48);
  EXPECT_EQ(Inquire(h, {20}, 1, 0).ints, std::vector<int32_t>{kqaQT_CLUSTER});
}

// ---- the internal-service inquiry --------------------------------------------------

TEST_F(InquiryTest, TheInternalInquiryChecksDisplayAuthorityAndKeepsWhatWasPlaced) {
  // Selector 20 is answered before 2001 is refused. The verb on an open handle would leave the
  // integer untouched in the same situation.
  Inquiry r = InquireObject(Selector(apiOT_LOCAL_QUEUE, "APP.LOCAL"), {20, 2001}, 1, 256);
  EXPECT_EQ(r.reason, 2067);
  EXPECT_EQ(r.ints, std::vector<int32_t>{1}) << "values placed before an error stay";
  r = InquireObject(Selector(apiOT_LOCAL_QUEUE, "APP.LOCAL", "bob"), {15}, 1, 0);
  EXPECT_EQ(r.ints, std::vector<int32_t>{5000});
  // Naming an alternate user adds 0x400 to the authority asked for: 0x40000 becomes 0x40400.
  EXPECT_EQ(Admin().authorityBits, (std::vector<uint32_t>{0x40000u, 0x40400u}));
  EXPECT_EQ(Admin().errorEvents, 0u);

  r = InquireObject(Selector(apiOT_LOCAL_QUEUE, "NO.SUCH.QUEUE"), {20}, 1, 0);
  EXPECT_EQ(r.reason, 2085);
}

TEST_F(InquiryTest, ARefusedInternalInquiryRaisesAnAuthorityEventForTheAlternateUser) {
  Admin().authorityAnswer = lrcE_NOT_AUTHORIZED;
  struct {
    uint32_t type;
    const char *name;
    const char *alternate;
    int32_t command;
    // The user expected in the event: the alternate if one is given, otherwise the connection's
    // own.
    const char *user;
  } const cases[] = {{apiOT_LOCAL_QUEUE, "APP.LOCAL", "bob", 13, "bob"},
                     {apiOT_PROCESS, "APP.PROC", "", 7, "alice"},
                     {apiOT_Q_MGR, "QM1", "", 2, "alice"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Inquiry r = InquireObject(Selector(c.type, c.name, c.alternate), {20}, 1, 0);
    EXPECT_EQ(r.compCode, 2);
    EXPECT_EQ(r.reason, 2035);
    // eventSeen is a copy taken while the event was raised, so it holds the fields as the event
    // saw them, whatever happens to the connection later.
    EXPECT_EQ(Admin().eventSeen.eventReason, 2035);
    EXPECT_EQ(Admin().eventSeen.eventQualifier, 4);
    EXPECT_EQ(Admin().eventSeen.eventCommand, c.command);
    EXPECT_EQ(std::string(Admin().eventSeen.eventUser, 12), Pad(c.user, 12));
  }
  EXPECT_EQ(Admin().errorEvents, 3u);
}

TEST_F(InquiryTest, AnObjectListIsInquiredByTheObjectListService) {
  const Inquiry r = InquireObject(Selector(apiOT_OBJECT_LIST, "APP.*"), {20}, 1, 0);
  EXPECT_EQ(r.reason, 0);
  EXPECT_EQ(Admin().objectListInquiries, 1u);
  // The list is handed over before any authority check is asked for on this path.
  EXPECT_TRUE(Admin().authorityBits.empty());
}

}  // namespace
}  // namespace kjmtest
