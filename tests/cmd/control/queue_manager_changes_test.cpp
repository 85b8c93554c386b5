// Cluster queue-manager changes as the repository manager applies them to its cache: requests built
// as the command processors and other repositories build them, handed to the handler in-process
// over a real cache set, the puts of the sending steps resolved over that cache in place of the
// kernel's.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "publishing_to_repositories.h"
#include "cluster_cache_fixture.h"
#include "cluster_messages.h"
#include "definitions/channel_definitions.h"
#include "fake_cluster_puts.h"
#include "fake_repository_queue.h"
#include "receiver/message_delivery.h"
#include "pending_publishing.h"
#include "publication_format.h"
#include "queue_manager_changes.h"
#include "cluster_requests.h"

namespace {

using namespace kjmtest::cluster;

// How a put named its destination.
constexpr uint32_t kByObject = 0x7000u, kByIdentifier = 0x5400u, kToRepositories = 0x5200u;

// Each test gets its own cache set and a context that makes this program QM1. Send builds a
// request and Feed runs it through rrmChangeClqMgr. A test then reads the result in two places:
// the cache, through Live, One, RecordOf and Subscriptions, and the puts the fake kernel noted,
// through Requests, Recorded and Calls. The context carries over from one request to the next
// within a test, so a test may depend on what an earlier Send left behind.
class QueueManagerChanges : public cachetest::ClusterCache {
 protected:
  void SetUp() override {
    // 1048576 bytes, set before the base set-up runs so that the set is made with this size.
    setSize_ = 1024 * 1024;
    ClusterCache::SetUp();
    BecomeOwner(h_);  // as the repository manager is: its changes and its record go to the fake queue
    // The fields below are assigned after this call, so its defaults cannot overwrite them. Of the
    // flags only the two reconcile bits are taken away; the others stay as it left them.
    rrmInitContext(&ctx_);
    Put(ctx_.QMgrId, "QM1_UUID", 48);
    ctx_.Cache = h_;
    ctx_.Flags &= ~(rrmRECONCILE_AT_START | rrmRECONCILE_WHEN_EMPTY);
    ctx_.Descriptor.Expiry = -1;
    // The fake kernel is one object shared by all tests. A fresh one drops the puts noted by an
    // earlier test, and because that drops its cache too, the cache has to be assigned afterwards.
    fakeputs::kernel() = fakeputs::Kernel{};
    fakeputs::kernel().Cache = h_;
  }
  void TearDown() override {
    rriFreeQueueArray(&wa_);  // the queues a dead-letter put opened, as the program's end frees them
    // Written through h_, and therefore before the base tear-down at the end. The context's own
    // allocations are released in between; ctx_ itself goes with the fixture object, so PubBuffer
    // needs no resetting after the free.
    h_->RepositoryQueue = -1;
    std::free(ctx_.PubBuffer);
    rrmFreePubSet(&ctx_);
    rrmFreeSuspended(&ctx_);
    ClusterCache::TearDown();
  }

  void FullRepositoryFor(const std::string &cluster) {
    // The count before the increment is the slot to fill, and after it the number of slots in use.
    // A name given twice takes two slots.
    Put(ctx_.Record.FullRepositoryClusters[ctx_.Record.FullRepositoryCount++], cluster, 48);
  }
  // Two other queue managers that are full repositories of the cluster, known by their automatic
  // senders: what a partial repository publishes and subscribes to reaches them.
  void OtherRepositories(const std::string &cluster) {
    // The cluster is part of both names, so the helper can serve more than one cluster in a cache:
    // for CL1 it adds FRA_CL1 over TO.FRA.CL1 and FRB_CL1 over TO.FRB.CL1. Expected subscription
    // lists name them that way.
    for (const char *name : {"FRA", "FRB"}) {
      rfxCLUSTER_Q_MGR m = cachetest::QMgr(std::string(name) + "_" + cluster, std::string("TO.") + name + "." + cluster,
                                           rfxQMF_INUSE | rfxQMF_CLUSSDR_AUTO | rfxQMF_REPOS);
      ClusterRecord r = cachetest::Record(cluster);
      r.Flags = rfxQMF_REPOS;
      // Thirty days ahead, 2592000 seconds, so that the record does not run out while a test is
      // using it.
      r.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 30 * 86400;
      // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore
      // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a repository missing.
      ASSERT_EQ(rfxAddCLQMGR(&wa_, h_, 0, &m, &r, nullptr), 0u);
    }
  }

  ReturnCode Send(int32_t code, const Def &d) {
    // The message needs a name of its own: Feed takes it by non-const reference and points the
    // context at its bytes for the length of the call.
    std::vector<uint8_t> m = Build(code, d, "QM1_UUID");
    return Feed(code, m);
  }
  // Takes a message already built, so that a test can spoil its bytes between Build and the
  // handler. The context must show the same bytes, length and request code as the arguments.
  ReturnCode Feed(int32_t code, std::vector<uint8_t> &m) {
    ctx_.Buffer = m.data();
    ctx_.DataLength = static_cast<int32_t>(m.size());
    ctx_.CurrentRequest = code;
    const ReturnCode rc = rrmChangeClqMgr(&wa_, &ctx_, code, m.data(), static_cast<int32_t>(m.size()));
    // The bytes belong to the caller's vector and may be gone soon after the return, so the
    // context must not keep pointing at them. DataLength and CurrentRequest keep their last
    // values.
    ctx_.Buffer = nullptr;
    return rc;
  }

  // The live queue managers of a channel name.
  std::vector<rfxCLUSTER_Q_MGR *> Live(const std::string &channel) {
    // Room for 64 results. n goes in as that capacity and comes back as a count, and the std::min
    // below keeps the copied range inside the array should the count be larger. The pointers lead
    // into the cache, so a test looks its object up again after a request that may have replaced
    // it.
    rfxCLUSTER_Q_MGR *items[64];
    int32_t n = 64;
    const ReturnCode rc = rfxQueryCLQMGR(&wa_, h_, rfxSTATE_LIVE, 0, 3, Pad(channel, 20).c_str(), &n, items,
                                         rfxQO_TBD, nullptr);
    // A name nobody holds is an accepted outcome here, not a failure; tests rely on getting an
    // empty vector for it.
    EXPECT_TRUE(rc == 0 || rc == rfxRC_NO_USABLE_DESTINATION) << std::hex << rc;
    return std::vector<rfxCLUSTER_Q_MGR *>(items, items + std::min(n, 64));
  }
  // Several publishers may share one channel name, so the identifier decides. The result is
  // nullptr when no live object has it, which tests of a deletion count on.
  rfxCLUSTER_Q_MGR *One(const std::string &channel, const std::string &identifier) {
    for (rfxCLUSTER_Q_MGR *q : Live(channel))
      if (Text(q->Wdr.QMgrIdentifier, 48) == identifier) return q;
    return nullptr;
  }
  ClusterRecord *RecordOf(rfxCLUSTER_Q_MGR *q, const std::string &cluster) {
    // Follows the object's chain of cluster records from ClusterRecOffset. A record marked gone
    // can still hang in the chain under the same cluster name, so it is passed over and a live one
    // behind it is still found.
    for (ClusterRecord *r = rfi::first_record(&q->Wdr, q->Wdr.ClusterRecOffset); r != nullptr;
         r = rfi::next_record(r))
      if ((r->State & rfxSTATE_GONE) == 0 && Text(r->ClusterName, 48) == cluster) return r;
    return nullptr;
  }
  // The requests put in one destination mode since the last clear, reached or not; of a pair sent
  // to two repositories only the first counts, so that each is one request sent.
  std::vector<std::pair<const fakeputs::Sent *, ClusterMessage>> Requests(uint32_t mode) {
    // The first member of each pair points into the kernel's Tried list, so the result must be
    // used before ClearSent empties that list.
    std::vector<std::pair<const fakeputs::Sent *, ClusterMessage>> out;
    for (const fakeputs::Sent &p : fakeputs::kernel().Tried) {
      ClusterMessage m;
      // A body that does not decode as a cluster request is left out without a failure, so other
      // kinds of put do not disturb the counts.
      if (p.Mode == mode && !p.Second && DecodeClusterRequest(p.Body.data(), p.Body.size(), &m))
        out.emplace_back(&p, m);
    }
    return out;
  }
  int32_t Recorded(uint32_t mode, int32_t code = -1) {
    // A negative code, the default, counts every request of the mode; 1001 for instance counts
    // only the publications.
    int32_t n = 0;
    for (const auto &[p, m] : Requests(mode))
      if (code < 0 || m.Code == code) ++n;
    return n;
  }
  // Empties both lists but leaves the kernel's Cache in place, so later puts are still resolved. A
  // test calls it after its preparation, so that it counts only what the step under test sent.
  void ClearSent() { fakeputs::kernel().Tried.clear(), fakeputs::kernel().Puts.clear(); }
  // A subscription of this queue manager placed in CL1; subId the identifier a publication names.
  void Subscribe(uint32_t flags, const std::string &name, const std::string &qmgr, uint32_t subId0 = 0,
                 uint32_t subId1 = 0) {
    SubscribeIn(flags, name, qmgr, "CL1", subId0, subId1);
  }
  // A subscription of this queue manager placed in a cluster with one repository.
  void SubscribeIn(uint32_t flags, const std::string &name, const std::string &qmgr, const std::string &cluster,
                   uint32_t subId0 = 0, uint32_t subId1 = 0) {
    // Starts from all zeros, so whatever is not assigned below stays zero, the two words of SubId
    // included when the caller gives none.
    CLSUB sub{};
    std::memcpy(sub.StrucId, "RFSB", 4);
    sub.Length = sizeof sub;
    // The local bit marks the subscription as this queue manager's own. The flags a test passes
    // add the kind: 0x4 for a queue, 0x8 for a queue manager by identifier, 0x10 by name.
    sub.SubFlags = rfxSF_LOCAL | flags;
    Put(sub.SubName, name, 48);
    Put(sub.QMgrIdentifier, qmgr, 48);
    Put(sub.ClusterName, cluster, 48);
    sub.SubId[0] = subId0;
    sub.SubId[1] = subId1;
    sub.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 30 * 86400;
    ASSERT_EQ(rfxAddCLSUB(&wa_, h_, 0, &sub, nullptr), 0u);
  }
  // The live subscriptions, "name@repository/cluster" each, sorted.
  std::vector<std::string> Subscriptions() {
    // The enumeration takes a plain function and one untyped pointer, so the lambda captures
    // nothing and reaches this vector through data. Sorting afterwards frees the expected lists
    // from the order in which the cache holds its entries.
    std::vector<std::string> all;
    (void)rfxEnumCLSUB(
        &wa_, h_, 0,
        [](ChannelWorkArea *, void *body, void *data) -> int32_t {
          auto *sub = static_cast<CLSUB *>(body);
          // Entries in another state are still visited by the enumeration; only live ones count as
          // held.
          if (sub->State == rfxSTATE_LIVE)
            static_cast<std::vector<std::string> *>(data)->push_back(Text(sub->SubName, 48) + "@" +
                                                                     Text(sub->QMgrIdentifier, 48) + "/" +
                                                                     Text(sub->ClusterName, 48));
          return 0;
        },
        &all, 0);
    std::sort(all.begin(), all.end());
    return all;
  }
  // The requests of one destination mode, "code name cluster" each, in order.
  std::vector<std::string> Calls(uint32_t mode) {
    std::vector<std::string> calls;
    // A request without a name leaves two blanks in a row, as in "1017  CL1". The order is that of
    // the puts; a test that does not care about it sorts the result itself.
    for (const auto &[p, m] : Requests(mode)) calls.push_back(std::to_string(m.Code) + " " + m.Name + " " + m.Cluster);
    return calls;
  }
  size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Moves on by one character after a match, so overlapping matches count too: "AA" is found
    // twice in "AAA".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Both logs joined, so a test need not know which one a message went to. Nothing empties them
  // within a test: a message found may come from an earlier step, and Count covers the whole test
  // up to the call.
  std::string ErrorLog() { return kjmtest::ReadFile(path("qmgrs/QM1/errors/AKJERR01.LOG")) +
                                  kjmtest::ReadFile(path("errors/AKJERR01.LOG")); }

  RepositoryContext ctx_{};
};

// ---- temporary identities -------------------------------------------------------------------------

TEST_F(QueueManagerChanges, AClusterSenderTakesATemporaryIdentityFromItsConnectionName) {
  struct Case {
    const char *what;
    std::string connection, xmitq;
    std::string suffix, xmitqStored;
  } cases[] = {
      {"40 characters without blanks: the last 32", "abcdefgh" + std::string("0123456789ABCDEFGHIJKLMNOPQRSTUV"), "",
       "0123456789ABCDEFGHIJKLMNOPQRSTUV", rrmTRANSMIT_QUEUE},
      {"10 characters padded with blanks", "host2(1415)", "MY.XMITQ", "host2(1415)", "MY.XMITQ"},
      {"exactly 32", std::string(32, 'x'), "", std::string(32, 'x'), rrmTRANSMIT_QUEUE},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Def d;
    d.kind = CSD;
    // A channel of its own for each row, so that Live finds exactly the one sender this row
    // stored.
    d.channel = "TO.FULL" + std::to_string(++n);
    d.connection = c.connection;
    d.xmitq = c.xmitq;
    ASSERT_EQ(Send(1001, d), 0u);
    std::vector<rfxCLUSTER_Q_MGR *> held = Live(d.channel);
    ASSERT_EQ(held.size(), 1u);
    rfxCLUSTER_Q_MGR *q = held[0];
    // Compares all 48 bytes rather than the trimmed text, so the blanks behind a short name are
    // checked too. The prefix takes 16 characters, which leaves 32 for the connection name:
    // "host2(1415)" fills 11 of them and 21 blanks follow, while of a 40-character name the first
    // 8 are dropped.
    EXPECT_EQ(std::string(q->Wdr.QMgrIdentifier, 48), Pad("SYSTEM.TEMPUUID." + c.suffix, 48));
    EXPECT_EQ(std::string(q->Wdr.QMgrName, 48), Pad("SYSTEM.TEMPQMGR." + c.suffix, 48));
    const uint32_t want = rfxQMF_LOCAL | rfxQMF_REPOS | rfxQMF_CLUSSDR_DEF;
    EXPECT_EQ(q->Wdr.QMgrFlags & want, want);
    ClusterRecord *r = RecordOf(q, "CL1");
    ASSERT_NE(r, nullptr);
    // A sender defined by hand is stored with number 0; real numbers arrive with the publications
    // of the queue manager it leads to.
    EXPECT_EQ(r->Sequence, 0u);
    EXPECT_EQ(r->Flags & want, want);
    auto *cd = reinterpret_cast<ChannelDefinitionRecord *>(q->ChannelDef);
    // An empty transmission queue name in the request is replaced by rrmTRANSMIT_QUEUE; one that
    // was given is kept.
    EXPECT_EQ(Text(cd->XmitQName, 48), c.xmitqStored);
  }
}

TEST_F(QueueManagerChanges, ARequestThatDoesNotHoldTogetherIsConsumedWithoutAChange) {
  ExpectFfst("RM162000");  // the missing parameter's report
  struct Case {
    const char *what;
    int32_t parameter;  // the first with this id is spoiled
    bool unknownId;     // renamed to an id nobody knows (so missing), else its length broken
    const char *message;
  } cases[] = {
      // No queue manager runs here, so the dead-letter put fails and the request is discarded.
      {"a parameter longer than the message", 2015, false, "AKJ9438"},
      {"the queue manager's name missing", 2015, true, "AKJ9413"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Def d;
    d.channel = "TO.BAD" + std::to_string(++n);
    std::vector<uint8_t> m = Build(1001, d, "QM1_UUID");
    RequestHeader h;
    std::memcpy(&h, m.data(), sizeof h);
    // The parameters follow the header back to back. Each has its own length at byte 4 and its id
    // at byte 8, which is how the walk finds the one to spoil. The values are copied out with
    // memcpy, since a parameter need not start on an aligned address.
    size_t at = sizeof h;
    for (int32_t i = 0; i < h.ParameterCount; ++i) {
      int32_t strucLength = 0, id = 0;
      std::memcpy(&strucLength, m.data() + at + 4, 4);
      std::memcpy(&id, m.data() + at + 8, 4);
      if (id == c.parameter) {
        // Either an unknown id written at byte 8, or a length of 1048576 written at byte 4, far
        // more than the message holds. The break follows at once, so the walk never steps by the
        // broken length.
        const int32_t spoiled = c.unknownId ? 9999 : 1 << 20;
        std::memcpy(m.data() + at + (c.unknownId ? 8 : 4), &spoiled, 4);
        break;
      }
      at += static_cast<size_t>(strucLength);
    }
    EXPECT_EQ(Feed(1001, m), 0u) << "consumed, not failed";
    EXPECT_TRUE(Live(d.channel).empty());
    EXPECT_NE(ErrorLog().find(c.message), std::string::npos) << ErrorLog();
    // A leftover error code would be taken for the outcome of the next request, so consuming a bad
    // one has to leave this at 0.
    EXPECT_EQ(wa_.Error.Code, 0u);
  }
}

// A full repository forwards another queue manager's publication as it came, with the channel and
// the recipient written into it for each repository: one that lacks the channel's parameter is
// refused before anything is stored, where before the forwarding wrote a report of a message
// "built" without it, a report any queue manager of the cluster could raise at will.
TEST_F(QueueManagerChanges, APublicationAFullRepositoryCouldNotForwardIsConsumedWithoutAChange) {
  // Two things make forwarding possible here: this queue manager is a full repository of CL1, and
  // FR2 is a second one that it can send to. Without FR2 the count of 0 below would prove nothing,
  // which is why the whole publication is sent at the end and must be forwarded.
  FullRepositoryFor("CL1");
  rfxCLUSTER_Q_MGR other = cachetest::QMgr("FR2", "TO.FR2", rfxQMF_INUSE | rfxQMF_CLUSSDR_DEF);
  ClusterRecord otherRecord = cachetest::Record("CL1");
  otherRecord.Flags = rfxQMF_REPOS;
  otherRecord.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 30 * 86400;
  ASSERT_EQ(rfxAddCLQMGR(&wa_, h_, 0, &other, &otherRecord, nullptr), 0u);
  const Def d = Publisher("QM2", "TO.QM2");
  std::vector<uint8_t> m = Build(1001, d, "QM1_UUID");
  RequestHeader h;
  std::memcpy(&h, m.data(), sizeof h);
  bool renamed = false;
  // The same walk as in the test above, for parameter 5517. Only the id is overwritten, so the
  // lengths still add up and the message stays well formed apart from the missing parameter.
  for (size_t at = sizeof h, i = 0; i < static_cast<size_t>(h.ParameterCount) && !renamed; ++i) {
    int32_t strucLength = 0, id = 0;
    std::memcpy(&strucLength, m.data() + at + 4, 4);
    std::memcpy(&id, m.data() + at + 8, 4);
    if (id == 5517) {
      const int32_t unknown = 9999;
      std::memcpy(m.data() + at + 8, &unknown, 4);
      renamed = true;
    }
    at += static_cast<size_t>(strucLength);
  }
  // Guards the test itself: had the walk found nothing to rename, an intact message would be fed
  // below.
  ASSERT_TRUE(renamed) << "a publication carries its channel's name";
  ClearSent();
  EXPECT_EQ(Feed(1001, m), 0u) << "consumed, not failed";
  EXPECT_TRUE(Live("TO.QM2").empty());
  EXPECT_EQ(Recorded(kByObject), 0) << "nothing forwarded";
  EXPECT_NE(ErrorLog().find("AKJ9438"), std::string::npos) << ErrorLog();
  // The same publication whole is stored and forwarded.
  ASSERT_EQ(Send(1001, d), 0u);
  EXPECT_NE(One("TO.QM2", "QM2_UUID"), nullptr);
  EXPECT_GE(Recorded(kByObject), 1);
}

// ---- changes -------------------------------------------------------------------------------------

TEST_F(QueueManagerChanges, AnUnchangedReceiverStoresNothingAndARestatementANewNumber) {
  // Gives the publications of this partial repository two places to go. Such a pair of puts counts
  // as one in Recorded, hence the counts of 1 below.
  ASSERT_NO_FATAL_FAILURE(OtherRepositories("CL1"));
  // A Def left at its defaults is this queue manager's own receiver TO.QM1 in CL1, as the lookups
  // below show. Many tests begin by sending one.
  Def d;
  ASSERT_EQ(Send(1001, d), 0u);
  rfxCLUSTER_Q_MGR *q = One("TO.QM1", "QM1_UUID");
  ASSERT_NE(q, nullptr);
  ClusterRecord *r = RecordOf(q, "CL1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Sequence, 1u);
  const uint32_t want = rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF | rrmQMF_JOINED | rfxQMF_INUSE;
  EXPECT_EQ(q->Wdr.QMgrFlags & want, want);
  EXPECT_EQ(Recorded(kToRepositories, 1001), 1) << "the first receiver is published";
  EXPECT_EQ(Recorded(kToRepositories, 1017), 1) << "and announced, the first in its cluster";

  ClearSent();
  ASSERT_EQ(Send(1001, d), 0u);
  // The same address as before shows that the object was not stored anew; the unchanged number and
  // the missing puts say the same of the record and of publishing.
  EXPECT_EQ(One("TO.QM1", "QM1_UUID"), q) << "nothing stored";
  EXPECT_EQ(RecordOf(q, "CL1")->Sequence, 1u);
  EXPECT_EQ(Recorded(kToRepositories), 0);

  // Restated (kind 4, as the reconcile does): a new number, published again.
  std::vector<uint8_t> area(sizeof(rfxCLUSTER_Q_MGR) + q->TailLength);
  // The object has a tail of TailLength bytes behind its fixed part, so the copy needs room for
  // both. The copy is used because the cached object may be replaced while the call is still
  // reading its input.
  std::memcpy(area.data(), q, area.size());
  auto *copy = reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data());
  // Only the bits that say what the object is are kept; joined and in use are dropped. The record
  // offset is cleared as well, because it leads to the cached object's records and this copy
  // stands outside the cache.
  copy->Wdr.QMgrFlags = rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF;
  copy->Wdr.ClusterRecOffset = 0;
  ASSERT_EQ(rrmRecoClqMgr(&wa_, &ctx_, copy, nullptr, Pad("CL1", 48).c_str(), 1, rrmKIND_RESTATE,
                          rrmORIGIN_LOCAL),
            0u);
  rfxCLUSTER_Q_MGR *again = One("TO.QM1", "QM1_UUID");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(RecordOf(again, "CL1")->Sequence, 2u);
  EXPECT_GE(Recorded(kToRepositories), 1);

  // A changed description is a change: the next number.
  d.description = "changed";
  ASSERT_EQ(Send(1001, d), 0u);
  // The numbers of the whole test are 1 for the first definition, 1 again for the repeated one, 2
  // for the restatement and 3 for the new description.
  EXPECT_EQ(RecordOf(One("TO.QM1", "QM1_UUID"), "CL1")->Sequence, 3u);
}

TEST_F(QueueManagerChanges, APublicationReplacesTheHeldRecordOnlyWhenNewerOrAnAnswer) {
  // The rows build on one another, starting from a held number of 10, so their order matters. The
  // record goes to 20, stays there twice, drops to 3 through the answer, rises to 4294967280,
  // stays, and ends at 100. Counted past the wrap, 100 lies 116 ahead of 4294967280 and is taken,
  // while 8000000 lies 8000016 ahead and is refused.
  struct Case {
    const char *what;
    int32_t code;
    uint32_t sequence;
    std::string description;
    uint32_t expect;
    bool definitionTaken;  // the object too, not only the record: its number is newer than the object's
  } cases[] = {
      {"newer", 1001, 20, "newer", 20, true},
      {"equal: not newer", 1001, 20, "equal", 20, false},
      {"older", 1001, 5, "older", 20, false},
      {"an answer (1026) replaces the record although older", 1026, 3, "answer", 3, false},
      {"near the top of the numbers", 1001, 0xFFFFFFF0u, "top", 0xFFFFFFF0u, true},
      {"  8000000 lies beyond the window past the wrap", 1001, 8000000, "far", 0xFFFFFFF0u, false},
      {"  a small number within it is newer", 1001, 100, "wrapped", 100, true},
  };
  Def d = Publisher("QM2", "TO.QM2");
  d.sequence = 10;
  d.repos = true;
  FullRepositoryFor("CL1");
  ASSERT_EQ(Send(1001, d), 0u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    d.sequence = c.sequence;
    d.description = c.description;
    ASSERT_EQ(Send(c.code, d), 0u);
    rfxCLUSTER_Q_MGR *q = One("TO.QM2", "QM2_UUID");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(RecordOf(q, "CL1")->Sequence, c.expect);
    // The definition is checked apart from the number, because the answer changes only the latter:
    // the record then says 3 while the description is still "newer". Each row has its own
    // description, so equality can only mean that this row's definition was stored.
    const std::string stored = Text(reinterpret_cast<ChannelDefinitionRecord *>(q->ChannelDef)->Description, 64);
    EXPECT_EQ(stored == c.description, c.definitionTaken) << stored;
  }
}

TEST_F(QueueManagerChanges, ARepositoryThatStopsBeingOneIsLoggedAndItsSubscriptionsPlacedElsewhere) {
  // A partial repository whose CSA leads to QM2, a full repository.
  Def own;
  ASSERT_EQ(Send(1001, own), 0u);
  Subscribe(0x4, "APP.Q", "QM2_UUID");
  Def d = Publisher("QM2", "TO.QM2");
  d.sequence = 10;
  d.repos = true;
  ASSERT_EQ(Send(1001, d), 0u);
  ClearSent();
  // The number has to rise along with the change; a publication with 10 again would not be newer,
  // and QM2 would stay a repository.
  d.sequence = 11;
  d.repos = false;
  ASSERT_EQ(Send(1001, d), 0u);
  EXPECT_NE(ErrorLog().find("AKJ9431"), std::string::npos) << ErrorLog();
  // No other repository is known in this cache, yet both requests appear, because Requests reads
  // what was tried and not only what arrived.
  EXPECT_EQ(Calls(kToRepositories), (std::vector<std::string>{"1002 APP.Q CL1", "1003 QM2_UUID CL1"}))
      << "the subscription goes to two other repositories, and QM2 is subscribed to by identifier";
  // The list is searched for the repository part of each entry, so a subscription to QM2 by
  // identifier may remain as long as it is not placed with QM2.
  for (const std::string &s : Subscriptions()) EXPECT_EQ(s.find("@QM2_UUID"), std::string::npos) << s;
  rfxCLUSTER_Q_MGR *q = One("TO.QM2", "QM2_UUID");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(RecordOf(q, "CL1")->Flags & rfxQMF_REPOS, 0u);
}

TEST_F(QueueManagerChanges, DeletingASenderKnownFromItsOwnPublicationLeavesTheAutomaticRecord) {
  Def own;
  ASSERT_EQ(Send(1001, own), 0u);
  Def csd;
  csd.kind = CSD;
  csd.channel = "TO.QM2";
  csd.connection = "host2(1414)";
  ASSERT_EQ(Send(1001, csd), 0u);
  // The copy keeps channel, connection and cluster, and so describes the same channel as its own
  // queue manager publishes it. That match is what lets the cache merge both into one object.
  Def csa = csd;
  csa.kind = CSA;
  csa.qmgr = "QM2";
  csa.sequence = 5;
  csa.repos = true;
  ASSERT_EQ(Send(1001, csa), 0u);
  // Merged: one record, under the real identity, both halves.
  std::vector<rfxCLUSTER_Q_MGR *> held = Live("TO.QM2");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(Text(held[0]->Wdr.QMgrIdentifier, 48), "QM2_UUID");
  EXPECT_EQ(Text(held[0]->Wdr.QMgrName, 48), "QM2");
  const uint32_t both = rfxQMF_CLUSSDR_DEF | rfxQMF_CLUSSDR_AUTO;
  EXPECT_EQ(held[0]->Wdr.QMgrFlags & both, both);

  // The delete is built from the CSD, so it takes away only the hand-defined half. The object
  // stays under its real identity with the automatic bit alone, no longer local, and its record in
  // CL1 stays live.
  ASSERT_EQ(Send(1005, csd), 0u);
  held = Live("TO.QM2");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(Text(held[0]->Wdr.QMgrIdentifier, 48), "QM2_UUID");
  EXPECT_EQ(held[0]->Wdr.QMgrFlags & both, rfxQMF_CLUSSDR_AUTO);
  EXPECT_EQ(held[0]->Wdr.QMgrFlags & rfxQMF_LOCAL, 0u);
  ClusterRecord *r = RecordOf(held[0], "CL1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->State, rfxSTATE_LIVE);
}

TEST_F(QueueManagerChanges, ThePublicationASubscriptionWaitedForAnswersIt) {
  Def own;
  ASSERT_EQ(Send(1001, own), 0u);
  // To a queue manager by identifier, no answer yet, under the identifier the publication names.
  Subscribe(0x8 | 0x20, "QM2_UUID", "", 7, 8);
  Def csa = Publisher("QM2", "TO.QM2");
  csa.repos = true;
  ASSERT_EQ(Send(1001, csa), 0u);
  // Room for two although one is expected, so that a second subscription made by mistake would
  // show in n.
  CLSUB *subs[2];
  int32_t n = 2;
  ASSERT_EQ(rfxQueryCLSUB(&wa_, h_, 0, 0, Pad("QM2_UUID", 48).c_str(), &n, subs, nullptr), 0u);
  ASSERT_EQ(n, 1);
  // Of the four bits looked at, 0x20 (no answer yet) must have gone, 0x40 must not have come, and
  // 0x80 and 0x1000 must both be set.
  EXPECT_EQ(subs[0]->SubFlags & (0x20u | 0x40u | 0x80u | 0x1000u), 0x80u | 0x1000u);
  rfxCLUSTER_Q_MGR *q = One("TO.QM2", "QM2_UUID");
  ASSERT_NE(q, nullptr);
  // Repository holds an offset within the cache rather than an address, so the object's pointer is
  // converted before the two are compared.
  EXPECT_EQ(subs[0]->Repository, rfi::offset_of(c_, q)) << "the sender is its repository";
  // The subscription matched: the record is not an unsolicited one.
  EXPECT_EQ(RecordOf(q, "CL1")->Flags & rrmQMF_AWAITS_REPOS, 0u);
  EXPECT_EQ(Count(ErrorLog(), "AKJ9430"), 0u);
}

TEST_F(QueueManagerChanges, ARemoteDeleteTakesANewerNumberAndLeavesAHandDefinedHalf) {
  FullRepositoryFor("CL1");
  Def own;
  ASSERT_EQ(Send(1001, own), 0u);
  struct Case {
    const char *what;
    bool handDefined;  // a CSD of ours leads to the publisher
    uint32_t deleteNumber;
    bool live;         // the record afterwards
    uint32_t flags;    // of the object afterwards, of CLUSSDR Def and Auto
  } cases[] = {
      {"a newer number deletes", false, 6, false, 0},
      {"an equal number does not", false, 5, true, rfxQMF_CLUSSDR_AUTO},
      {"the hand-defined half stays", true, 6, true, rfxQMF_CLUSSDR_DEF},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A separate channel and queue manager for each row, so that what one delete leaves behind
    // cannot affect the next.
    const std::string channel = "TO.DEL" + std::to_string(++n);
    Def csa;
    csa.kind = CSA;
    csa.qmgr = "QMD" + std::to_string(n);
    csa.channel = channel;
    csa.connection = "del" + std::to_string(n) + "(1414)";
    csa.sequence = 5;
    csa.repos = true;
    if (c.handDefined) {
      // The hand-defined sender is stored first, and the publication then merges into it. The
      // delete with number 6 removes the published half only and leaves CLUSSDR Def standing.
      Def csd = csa;
      csd.kind = CSD;
      ASSERT_EQ(Send(1001, csd), 0u);
    }
    ASSERT_EQ(Send(1001, csa), 0u);
    // The publication is held with number 5, so 6 is newer and deletes while 5 is not and changes
    // nothing.
    csa.sequence = c.deleteNumber;
    ASSERT_EQ(Send(1005, csa), 0u);
    rfxCLUSTER_Q_MGR *q = One(channel, csa.qmgr + "_UUID");
    // Without a queue manager here the automatic channel cannot be deleted with its record: the
    // cache keeps the object to be deleted later (TBD), which is the deletion as far as it goes.
    const bool deleted = q == nullptr || (q->Wdr.QMgrFlags & rfxQMF_TBD) != 0;
    ASSERT_EQ(!deleted, c.live);
    if (deleted) continue;
    ClusterRecord *r = RecordOf(q, "CL1");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->State, rfxSTATE_LIVE);
    EXPECT_EQ(q->Wdr.QMgrFlags & (rfxQMF_CLUSSDR_DEF | rfxQMF_CLUSSDR_AUTO), c.flags);
    EXPECT_EQ(r->Flags & rfxQMF_CLUSSDR_AUTO, c.flags & rfxQMF_CLUSSDR_AUTO);
  }
  // Counted over all three rows together, since the log runs through the whole test.
  EXPECT_EQ(Count(ErrorLog(), "AKJ9417"), 1u) << ErrorLog();
}

TEST_F(QueueManagerChanges, ARemadeSenderTakesTheRealIdentityWhereverTheTemporaryOneWasRecorded) {
  Def own;
  ASSERT_EQ(Send(1001, own), 0u);
  Def csd;
  csd.kind = CSD;
  csd.channel = "TO.QM3";
  csd.connection = "host3(1414)";
  ASSERT_EQ(Send(1001, csd), 0u);
  const std::string temp = "SYSTEM.TEMPUUID.host3(1414)";
  // What this queue manager placed with the repository under its temporary identifier.
  Subscribe(0x4, "APP.Q", temp);
  // The temporary identifier ends up in three kinds of place before the real one arrives: the
  // subscription above, the second repository slot of this queue's record, and the first slot of
  // the receiver's record. The checks at the end visit all three.
  rfxCLUSTER_Q queue = cachetest::Queue("APP.Q", "QM1_UUID", rfxQF_LOCAL);
  ClusterRecord qr = cachetest::Record("CL1");
  Put(reinterpret_cast<char *>(qr.Repository), "FR9_UUID", 48);
  // The second slot starts at Repository + 52, and its identifier takes the first 48 characters.
  // FR9_UUID in the first slot is there to show that an identifier with no part in the change is
  // left alone.
  Put(reinterpret_cast<char *>(qr.Repository + 52), temp, 48);
  ASSERT_EQ(rfxAddCLQ(&wa_, h_, 0, &queue, &qr, nullptr), 0u);
  // This queue manager's receiver, sent to the repository the sender leads to, notes it by its
  // temporary identifier.
  rfxCLUSTER_Q_MGR *crd = One("TO.QM1", "QM1_UUID");
  ASSERT_NE(crd, nullptr);
  EXPECT_EQ(Text(reinterpret_cast<char *>(RecordOf(crd, "CL1")->Repository), 48), temp);

  Def csa = csd;
  csa.kind = CSA;
  csa.qmgr = "QM3";
  csa.sequence = 9;
  csa.repos = true;
  ASSERT_EQ(Send(1001, csa), 0u);
  // The handler leaves the identifier it replaced in the context, while the object itself already
  // carries the real one.
  EXPECT_EQ(Text(ctx_.TempQMgrId, 48), temp);
  std::vector<rfxCLUSTER_Q_MGR *> held = Live("TO.QM3");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(Text(held[0]->Wdr.QMgrIdentifier, 48), "QM3_UUID");
  EXPECT_EQ(Text(held[0]->Wdr.QMgrName, 48), "QM3");

  CLSUB *subs[4];
  int32_t n = 4;
  ASSERT_EQ(rfxQueryCLSUB(&wa_, h_, 0, 0, Pad("APP.Q", 48).c_str(), &n, subs, nullptr), 0u);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(Text(subs[0]->QMgrIdentifier, 48), "QM3_UUID");
  rfxCLUSTER_Q *queues[4];
  n = 4;
  ASSERT_EQ(rfxQueryCLQ(&wa_, h_, 0, 0, Pad("APP.Q", 48).c_str(), nullptr, &n, queues, nullptr), 0u);
  ASSERT_EQ(n, 1);
  ClusterRecord *r = rfi::first_record(&queues[0]->Wqr, queues[0]->Wqr.ClusterRecOffset);
  EXPECT_EQ(Text(reinterpret_cast<char *>(r->Repository), 48), "FR9_UUID");
  EXPECT_EQ(Text(reinterpret_cast<char *>(r->Repository + 52), 48), "QM3_UUID");
  // Looked up again, since the receiver's object may have been replaced when its record was
  // rewritten.
  crd = One("TO.QM1", "QM1_UUID");
  EXPECT_EQ(Text(reinterpret_cast<char *>(RecordOf(crd, "CL1")->Repository), 48), "QM3_UUID");
}

// ---- following repository changes -----------------------------------------------------------------

TEST_F(QueueManagerChanges, DeletingTheLastReceiverClearsWhatSaysARepositoryWasHeard) {
  Def own;
  ASSERT_EQ(Send(1001, own), 0u);
  Def csa = Publisher("QM2", "TO.QM2");
  csa.repos = true;
  ASSERT_EQ(Send(1001, csa), 0u);
  // Set by a publication from a full repository, once in the cache's flags (0x10) and once in the
  // context's record (0x2). Both must be seen set here, or finding them clear after the delete
  // would prove nothing.
  EXPECT_NE(c_->Flags & 0x10u, 0u) << "a partial repository heard from a full repository";
  EXPECT_NE(ctx_.Record.Flags & 0x2u, 0u);
  ASSERT_EQ(Send(1005, own), 0u);
  EXPECT_EQ(c_->Flags & 0x10u, 0u);
  EXPECT_EQ(ctx_.Record.Flags & 0x2u, 0u);
  EXPECT_EQ(Live("TO.QM1").size(), 0u);
}

TEST_F(QueueManagerChanges, AReceiverInAClusterItDoesNotServeClearsFullForEveryCluster) {
  FullRepositoryFor("CL1");
  // The state of a full repository is set by hand, in the context and in its record, to match the
  // cluster listed above.
  ctx_.Flags |= rrmFULL_REPOSITORY;
  ctx_.Record.Flags |= 0x1;
  Def own;
  ASSERT_EQ(Send(1001, own), 0u);
  EXPECT_NE(ctx_.Flags & rrmFULL_REPOSITORY, 0u);
  // CL1 is served, so its receiver left the flag alone. This one is in CL2, which is not on the
  // list, and a single such receiver clears the flag altogether, although CL1 is still listed.
  own.channel = "TO.QM1.CL2";
  own.cluster = "CL2";
  ASSERT_EQ(Send(1001, own), 0u);
  EXPECT_EQ(ctx_.Flags & rrmFULL_REPOSITORY, 0u);
  EXPECT_EQ(ctx_.Record.Flags & 0x1u, 0u);
  EXPECT_EQ(c_->Flags & 0x40u, 0u);
}

TEST_F(QueueManagerChanges, ASenderAnnouncesThisQueueManagerToAFullRepositoryOnly) {
  // Without a receiver in the cluster the announcement waits: logged, the request goes on.
  Def csd;
  csd.kind = CSD;
  csd.channel = "TO.FULL";
  csd.connection = "full(1414)";
  ASSERT_EQ(Send(1001, csd), 0u);
  EXPECT_NE(ErrorLog().find("AKJ9419"), std::string::npos);
  EXPECT_EQ(Recorded(kByObject), 0);

  Def own;
  ASSERT_EQ(Send(1001, own), 0u);
  // The first sender and the own receiver have sent requests by now; only those of the second
  // sender are to be compared.
  ClearSent();
  csd.channel = "TO.FULL2";
  csd.connection = "full2(1414)";
  ASSERT_EQ(Send(1001, csd), 0u);
  // This queue manager's receiver first, then the announcement, both to the repository.
  EXPECT_EQ(Calls(kByObject), (std::vector<std::string>{"1001 QM1 CL1", "1017  CL1"}));
  // No publication has come from that queue manager yet, so the requests are addressed to its
  // temporary identity.
  for (const auto &[p, m] : Requests(kByObject)) EXPECT_EQ(m.Destination, Text(Live("TO.FULL2").at(0)->Wdr.QMgrIdentifier, 48));
  rfxCLUSTER_Q_MGR *q = Live("TO.FULL2").at(0);
  EXPECT_NE(q->Wdr.QMgrFlags & rrmQMF_ANNOUNCED, 0u);

  // The repository's answer (1026) says it is no full repository: AKJ9427.
  Def answer = csd;
  // Copied from the second sender, so the answer belongs to TO.FULL2. It gives that sender a real
  // name and states that it is not a repository, which contradicts how it was defined here.
  answer.kind = CSA;
  answer.qmgr = "QM5";
  answer.sequence = 4;
  answer.repos = false;
  ASSERT_EQ(Send(1026, answer), 0u);
  EXPECT_NE(ErrorLog().find("AKJ9427"), std::string::npos) << ErrorLog();
}

TEST_F(QueueManagerChanges, ANewFullRepositoryWithoutAReceiverHereIsLoggedAndTheRequestGoesOn) {
  // A CSA that becomes a full repository while this queue manager has no receiver in its cluster.
  Def csa = Publisher("QM2", "TO.QM2");
  csa.sequence = 1;
  FullRepositoryFor("CL1");  // the publication is taken without a subscription
  ASSERT_EQ(Send(1001, csa), 0u);
  // The first publication stored QM2 as an ordinary member. This one is newer and turns it into a
  // repository, which sets off the announcement that needs a receiver here.
  csa.sequence = 2;
  csa.repos = true;
  ASSERT_EQ(Send(1001, csa), 0u) << "37913 does not fail the request";
  EXPECT_NE(ErrorLog().find("AKJ9419"), std::string::npos);
  rfxCLUSTER_Q_MGR *q = One("TO.QM2", "QM2_UUID");
  ASSERT_NE(q, nullptr);
  // Number and repository flag are both stored, so the failed announcement did not undo the change
  // that caused it.
  EXPECT_EQ(RecordOf(q, "CL1")->Sequence, 2u);
  EXPECT_NE(RecordOf(q, "CL1")->Flags & rfxQMF_REPOS, 0u);
}

// What the suspend and resume asked of the receiver's channel: "stop" or "start", in order.
std::vector<std::string> channelActions;
// Handed to the suspend as a plain function pointer, so it cannot reach the fixture and writes to
// a list at file level instead. Returning 0 tells the caller that the action succeeded.
ReturnCode RecordChannelAction(ChannelWorkArea *, const char channel[20], int32_t start) {
  channelActions.push_back(std::string(start != 0 ? "start " : "stop ") + Text(channel, 20));
  return 0;
}

TEST_F(QueueManagerChanges, ASuspendAndAResumeOfOwnReceiversAreAppliedOnce) {
  Def own;
  ASSERT_EQ(Send(1001, own), 0u);
  // The rows run in order on one receiver that starts with number 1. The suspend gives its record
  // 2, and the object's own change takes 3, so the resume yields 4; in the same way the forced
  // suspend yields 6 and the last resume 8. A suspend that changes nothing takes no number and
  // publishes nothing.
  struct Case {
    const char *what;
    int32_t suspend, forced;
    bool joined, byRequest;
    uint32_t sequence;
    int32_t published;
    std::vector<std::string> channel;
    int32_t notFullyResumed;
  } cases[] = {
      {"suspend", 1, 0, false, true, 2, 1, {"stop TO.QM1"}, 0},
      {"suspend again changes nothing", 1, 0, false, true, 2, 0, {}, 0},
      // The object's own change of Joined takes a number too, so the record's next one skips it.
      {"resume", 0, 0, true, false, 4, 1, {"start TO.QM1"}, 0},
      {"a forced suspend does not stop the channel", 1, 1, false, false, 6, 1, {}, 0},
      {"a resume after it starts nothing and is not full", 0, 0, true, false, 8, 1, {}, 1},
  };
  const std::string cluster = Pad("CL1", 48);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ClearSent();
    channelActions.clear();
    // Built anew for each row, so NotFullyResumed counts one pass only. The cluster list is read
    // as names of exactly 48 characters, which is why the string was padded and must outlive the
    // enumeration.
    rrmSusResScope scope{&ctx_, reinterpret_cast<const char(*)[48]>(cluster.data()), 1, c.suspend, c.forced, 0,
                         RecordChannelAction};
    // The flags limit the visit to this queue manager's own receivers, and rrmSusResClqMgr is
    // called for each with the scope.
    ASSERT_EQ(rfxEnumCLQMGR(&wa_, h_, rfxQMF_LOCAL | rfxQMF_CLUSRCVR_DEF, rrmSusResClqMgr, &scope, 0), 0u);
    rfxCLUSTER_Q_MGR *q = One("TO.QM1", "QM1_UUID");
    ASSERT_NE(q, nullptr);
    ClusterRecord *r = RecordOf(q, "CL1");
    EXPECT_EQ((r->Flags & rrmQMF_JOINED) != 0, c.joined);
    EXPECT_EQ((q->Wdr.QMgrFlags & rrmQMF_JOINED) != 0, c.joined) << "the object follows its records";
    EXPECT_EQ((r->Flags & rrmQMF_SUSPENDED_BY_REQUEST) != 0, c.byRequest);
    EXPECT_EQ(r->Sequence, c.sequence);
    EXPECT_EQ(Recorded(kToRepositories, 1001), c.published);
    EXPECT_EQ(channelActions, c.channel);
    EXPECT_EQ(scope.NotFullyResumed, c.notFullyResumed);
  }
}

// ---- duplicates ----------------------------------------------------------------------------------

TEST(DuplicateQueueManagers, TheNewerAlterationStamp) {
  // The date decides first and the time only between equal dates. The answer is strict: equal
  // stamps give 0, so neither side of a tie counts as newer.
  struct Case {
    const char *what;
    std::string dateA, timeA, dateB, timeB;
    int32_t newer;
  } cases[] = {
      {"a day later, an earlier time", "2026-12-02", "01.00.00", "2026-12-01", "23.00.00", 1},
      {"a day earlier, a later time", "2026-12-01", "23.00.00", "2026-12-02", "01.00.00", 0},
      {"same date, later time", "2026-12-01", "10.00.01", "2026-12-01", "10.00.00", 1},
      {"equal stamps", "2026-12-01", "10.00.00", "2026-12-01", "10.00.00", 0},
      {"no date is never newer", "", "23.59.59", "2026-12-01", "00.00.00", 0},
      {"a date is newer than none", "2000-01-01", "00.00.00", "", "", 1},
      {"neither has one", "", "", "", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rfxCLUSTER_Q_MGR a{}, b{};
    Put(a.AlterationDate, c.dateA, 12);
    Put(a.AlterationTime, c.timeA, 8);
    Put(b.AlterationDate, c.dateB, 12);
    Put(b.AlterationTime, c.timeB, 8);
    EXPECT_EQ(NewerAlteration(&a, &b), c.newer);
  }
  // These two are not filled through Put, so the missing date consists of zero bytes; it has to
  // count as no date in either position.
  rfxCLUSTER_Q_MGR nul{}, dated{};
  Put(dated.AlterationDate, "2026-01-01", 12);
  EXPECT_EQ(NewerAlteration(&nul, &dated), 0) << "a date of NULs is no date";
  EXPECT_EQ(NewerAlteration(&dated, &nul), 1);
}

TEST(DuplicateQueueManagers, TheActionTable) {
  // Kind, operation and change flags go in; a return code and a set of action bits come out.
  // Actions can combine: 0x900 is 0x800 with 0x100, and 0xA00 is 0x800 with 0x200. Where the table
  // has no entry, the code is 999 and the action 0.
  struct Case {
    uint32_t kindFlag;
    int32_t operation;
    uint32_t changeFlags;
    int32_t rc;
    uint32_t action;
  } cases[] = {
      {rfxQMF_CLUSRCVR_DEF, 1, rrmCF_OWN_RECEIVER, 0, 0x200},   {rfxQMF_CLUSRCVR_DEF, 2, rrmCF_OWN_RECEIVER, 0, 0x100},
      {rfxQMF_CLUSRCVR_DEF, 1, rrmCF_SEVERAL_AUTO, 0, 0x200},   {rfxQMF_CLUSSDR_DEF, 1, rrmCF_SEVERAL_AUTO, 0, 0x900},
      {rfxQMF_CLUSSDR_DEF, 2, rrmCF_SEVERAL_AUTO, 0, 0x100},    {rfxQMF_CLUSSDR_AUTO, 1, rrmCF_OWN_RECEIVER, 0, 0x80},
      {rfxQMF_CLUSSDR_AUTO, 2, rrmCF_OWN_RECEIVER, 0, 0x80},    {rfxQMF_CLUSSDR_AUTO, 1, rrmCF_SEVERAL_AUTO, 0, 0xA00},
      {rfxQMF_CLUSSDR_AUTO, 4, rrmCF_SEVERAL_AUTO, 0, 0x500},   {rfxQMF_CLUSRCVR_DEF, 2, rrmCF_SEVERAL_AUTO, 999, 0},
      {0, 1, rrmCF_SEVERAL_AUTO, 999, 0},
      // The own-receiver signal wins over several CSAs; a CSA is a CSA whatever else it carries.
      {rfxQMF_CLUSSDR_AUTO | rfxQMF_CLUSSDR_DEF, 1, rrmCF_OWN_RECEIVER | rrmCF_SEVERAL_AUTO, 0, 0x80},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.kindFlag << " op " << c.operation << " cf " << c.changeFlags);
    // Starts at 1, a value no row expects, so the rows with action 0 prove that the function
    // writes its result even when it returns 999.
    uint32_t action = 1;
    EXPECT_EQ(rrmCalcDupAct(c.operation, c.changeFlags, c.kindFlag, &action), c.rc);
    EXPECT_EQ(action, c.action);
  }
}

TEST_F(QueueManagerChanges, OfTwoPublishersOfOneChannelNameTheNewerIsInUse) {
  int n = 0;
  FullRepositoryFor("CL1");
  for (const AlterationCase &c : AlterationCases()) {
    SCOPED_TRACE(c.what);
    // A new channel name for each case, as publishers stored for an earlier one would otherwise
    // compete as well.
    const std::string channel = "TO.DUP" + std::to_string(++n);
    auto [a, b] = AlterationPublishers(c, channel);
    ASSERT_EQ(Send(1001, a), 0u);
    ASSERT_EQ(Send(1001, b), 0u);
    std::vector<std::string> inUse;
    for (rfxCLUSTER_Q_MGR *q : Live(channel))
      if ((q->Wdr.QMgrFlags & rfxQMF_INUSE) != 0) inUse.push_back(Text(q->Wdr.QMgrIdentifier, 48));
    // Comparing the whole list catches two records in use, or none, as well as the wrong one.
    EXPECT_EQ(inUse, std::vector<std::string>{c.inUse});
  }
}

TEST_F(QueueManagerChanges, AStoredReceiverLosesInUseToANewerPublisherOfItsChannelName) {
  FullRepositoryFor("CL1");
  Def csa = Publisher("QM2", "TO.QM1");
  csa.date = "2026-12-20";
  ASSERT_EQ(Send(1001, csa), 0u);
  Def own;
  // Stored later but altered earlier, on the 10th against the 20th. The alteration stamp decides,
  // not the order of arrival nor the fact that the receiver is this queue manager's own.
  own.date = "2026-12-10";
  ASSERT_EQ(Send(1001, own), 0u);
  rfxCLUSTER_Q_MGR *mine = One("TO.QM1", "QM1_UUID");
  rfxCLUSTER_Q_MGR *theirs = One("TO.QM1", "QM2_UUID");
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(mine->Wdr.QMgrFlags & rfxQMF_INUSE, 0u);
  EXPECT_NE(theirs->Wdr.QMgrFlags & rfxQMF_INUSE, 0u);
}

TEST_F(QueueManagerChanges, DeletingAReceiverAmongSeveralPublishersWithNoneLeftIsConsumed) {
  // Two publishers of one name, then a delete of a receiver of that name that is not held: the
  // table has no action for it, and the request is consumed with a log entry.
  FullRepositoryFor("CL1");
  Def a = Publisher("QM2", "TO.QM1");
  ASSERT_EQ(Send(1001, a), 0u);
  Def b = a;
  b.qmgr = "QM3";
  b.date = "2026-12-05";
  ASSERT_EQ(Send(1001, b), 0u);
  Def own;
  ASSERT_EQ(Send(1001, own), 0u);
  ASSERT_EQ(Send(1005, own), 0u);
  ASSERT_EQ(Send(1005, own), 0u) << "a second delete finds no live receiver";
  uint32_t action = 0;
  EXPECT_EQ(rrmCalcDupAct(rrmOP_DELETE, rrmCF_SEVERAL_AUTO, rfxQMF_CLUSRCVR_DEF, &action), 999);
  rfxCLUSTER_Q_MGR stored = cachetest::QMgr("QM1_UUID", "TO.QM1", rfxQMF_CLUSRCVR_DEF | rfxQMF_LOCAL);
  // Called directly with an object that is not in the cache, so that the case without an action is
  // certain to be reached. The table's 999 must not come back to the caller: the result is 0 and
  // the log has the entry.
  EXPECT_EQ(rrmSetDupClqMgr(&wa_, &ctx_, rrmOP_DELETE, rrmCF_SEVERAL_AUTO, 0, rfxQMF_CLUSRCVR_DEF, &stored), 0u);
  EXPECT_NE(ErrorLog().find("AKJ9450"), std::string::npos) << ErrorLog();
  EXPECT_EQ(wa_.Error.Code, 0u);
  int32_t inUse = 0;
  for (rfxCLUSTER_Q_MGR *q : Live("TO.QM1")) inUse += (q->Wdr.QMgrFlags & rfxQMF_INUSE) != 0 ? 1 : 0;
  // The two remaining publishers still have exactly one record in use between them.
  EXPECT_EQ(inUse, 1);
}

// Random sequences of changes and deletes of every kind for one channel name: after every request
// exactly one live record is InUse and at most one carries CLUSSDR Def.
TEST_F(QueueManagerChanges, OneChannelNameEndsEveryRequestWithOneRecordInUse) {
  FullRepositoryFor("CL1");
  // The seed is fixed and the C++ standard defines the output of mt19937, so a failure can be
  // repeated. Taking remainders directly keeps it so, whereas the results of the standard
  // distributions may differ between libraries.
  std::mt19937 random(20261229);
  for (int run = 0; run < 12; ++run) {
    // Every run starts with a name nobody holds yet, so the steps printed with a failure are all
    // that led to it.
    const std::string channel = "TO.PROP" + std::to_string(run);
    uint32_t sequence[3] = {1, 1, 1};
    std::string steps;
    for (int step = 0; step < 40; ++step) {
      const int what = static_cast<int>(random() % 6);
      const int who = static_cast<int>(random() % 3);
      Def d;
      d.channel = channel;
      // Five days and three times give only 15 different stamps, so equal ones turn up often and
      // ties are tried as well.
      d.date = "2026-12-" + std::to_string(10 + random() % 5);
      d.time = "10.0" + std::to_string(random() % 3) + ".00";
      int32_t code = 1001;
      switch (what) {
        case 0:
        case 1:
          d.kind = CRD;
          code = what == 0 ? 1001 : 1005;
          break;
        case 2:
        case 3:
          d.kind = CSD;
          d.connection = "full(1414)";
          code = what == 2 ? 1001 : 1005;
          break;
        default:
          d.kind = CSA;
          d.qmgr = "QM" + std::to_string(who + 2);
          d.connection = "host" + std::to_string(who + 2) + "(1414)";
          d.repos = (random() % 2) == 0;
          // Raises the publisher's own counter by 1 to 3 and uses the result, so each change or
          // delete carries a newer number than that publisher's last and is not turned away as
          // old.
          d.sequence = sequence[who] += 1 + random() % 3;
          code = what == 4 ? 1001 : 1005;
          break;
      }
      steps += std::to_string(what) + ":" + std::to_string(who) + " ";
      ASSERT_EQ(Send(code, d), 0u) << steps << std::hex << wa_.Error.Code;
      int32_t inUse = 0, sdrDef = 0;
      const std::vector<rfxCLUSTER_Q_MGR *> held = Live(channel);
      for (rfxCLUSTER_Q_MGR *q : held) {
        inUse += (q->Wdr.QMgrFlags & rfxQMF_INUSE) != 0 ? 1 : 0;
        sdrDef += (q->Wdr.QMgrFlags & rfxQMF_CLUSSDR_DEF) != 0 ? 1 : 0;
      }
      // A delete may have removed the last record of the name, and then none can be in use.
      if (!held.empty()) {
        EXPECT_EQ(inUse, 1) << "run " << run << " after " << steps;
      }
      EXPECT_LE(sdrDef, 1) << "run " << run << " after " << steps;
      // The state is wrong from this step on, and going on would only bury the first report under
      // others.
      if (HasFailure()) return;
    }
  }
}

// ---- placing this queue manager's subscriptions ---------------------------------------------------

TEST_F(QueueManagerChanges, AQueueManagerIsSubscribedToOnceInEveryClusterWithoutAFullRepositoryHere) {
  // Served here, so CL2 needs no subscription; CL1 and CL3 do. The three receivers below give this
  // queue manager a way into every one of the clusters.
  FullRepositoryFor("CL2");
  ctx_.Flags |= rrmFULL_REPOSITORY;
  for (const char *cluster : {"CL1", "CL2", "CL3"}) {
    Def own;
    own.channel = std::string("TO.QM1.") + cluster;
    own.cluster = cluster;
    ASSERT_EQ(Send(1001, own), 0u) << cluster;
  }
  ClearSent();
  int32_t made = 0;
  ASSERT_EQ(rrmSubscribeToACLQMGR(&wa_, &ctx_, Pad("QM9_UUID", 48).c_str(), &made), 0u);
  // Two requests go out, yet the value is 1: it says that something was placed, not how much.
  EXPECT_EQ(made, 1);
  std::vector<std::string> placed = Calls(kToRepositories);
  std::sort(placed.begin(), placed.end());
  EXPECT_EQ(placed, (std::vector<std::string>{"1003 QM9_UUID CL1", "1003 QM9_UUID CL3"}))
      << "a full repository holds everything of its cluster already";
  EXPECT_EQ(ctx_.Flags & rrmFULL_REPOSITORY, 0u) << "receivers in clusters it does not serve";

  // Held already: nothing more is placed.
  SubscribeIn(0x8, "QM9_UUID", "FULL_UUID", "CL1");
  ClearSent();
  ASSERT_EQ(rrmSubscribeToACLQMGR(&wa_, &ctx_, Pad("QM9_UUID", 48).c_str(), &made), 0u);
  // The variable still held 1 from the first call, so the 0 shows that it is written even when
  // nothing is placed.
  EXPECT_EQ(made, 0);
  EXPECT_EQ(Recorded(kToRepositories), 0);
}

TEST_F(QueueManagerChanges, WhatWasPlacedWithALostRepositoryIsPlacedAgainOrDropped) {
  ASSERT_NO_FATAL_FAILURE(OtherRepositories("CL1"));
  Def own;
  ASSERT_EQ(Send(1001, own), 0u);
  // Describes the lost repository for the call only and is not added to the cache. The identifier
  // is then set apart from the name, as the subscriptions and queues below refer to OLD_UUID.
  rfxCLUSTER_Q_MGR old = cachetest::QMgr("QM2", "TO.QM2", rfxQMF_CLUSSDR_AUTO);
  Put(old.Wdr.QMgrIdentifier, "OLD_UUID", 48);
  ClusterRecord record = cachetest::Record("CL1");
  SubscribeIn(0x2 | 0x10, "*", "OLD_UUID", "CL1");     // to the cluster's repositories: dropped
  SubscribeIn(0x4, "ONE.Q", "OLD_UUID", "CL1");        // only there: placed with two others
  SubscribeIn(0x4, "TWO.Q", "OLD_UUID", "CL1");        // held with another as well: one replacement
  SubscribeIn(0x4, "TWO.Q", "OTHER_UUID", "CL1");
  SubscribeIn(0x4, "ONE.Q", "OLD_UUID", "CL2");        // another cluster: untouched
  SubscribeIn(0x4, "NOT.MINE.Q", "OTHER_UUID", "CL1");  // another repository: untouched
  // Queues published to the old repository: its slot emptied, published again to fill it.
  struct Published {
    const char *queue, *cluster, *first, *second;  // the repositories before
    const char *after;                              // the first slot after
  } queues[] = {
      {"FIRST.Q", "CL1", "OLD_UUID", "OTHER_UUID", "OTHER_UUID"},
      {"SECOND.Q", "CL1", "OTHER_UUID", "OLD_UUID", "OTHER_UUID"},
      {"NEITHER.Q", "CL1", "OTHER_UUID", "THIRD_UUID", "OTHER_UUID"},
      {"ELSEWHERE.Q", "CL2", "OLD_UUID", "", "OLD_UUID"},
  };
  // Each queue's record names the two repositories it was published to. Only FIRST.Q and SECOND.Q
  // have the lost one in CL1; NEITHER.Q does not name it, and ELSEWHERE.Q names it in CL2.
  for (const Published &p : queues) {
    rfxCLUSTER_Q queue = cachetest::Queue(p.queue, "QM1_UUID", rfxQF_LOCAL);
    ClusterRecord qr = cachetest::Record(p.cluster);
    Put(reinterpret_cast<char *>(qr.Repository), p.first, 48);
    Put(reinterpret_cast<char *>(qr.Repository + 52), p.second, 48);
    ASSERT_EQ(rfxAddCLQ(&wa_, h_, 0, &queue, &qr, nullptr), 0u);
  }
  ClearSent();
  ASSERT_EQ(rrmRemakeNoLongerRepos(&wa_, &ctx_, &old, &record, 0), 0u);
  std::vector<std::string> again = Calls(kToRepositories);
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again,
            (std::vector<std::string>{"1000 FIRST.Q CL1", "1000 SECOND.Q CL1", "1002 ONE.Q CL1", "1002 TWO.Q CL1"}));
  for (const Published &p : queues) {
    SCOPED_TRACE(p.queue);
    rfxCLUSTER_Q *found[2];
    int32_t n = 2;
    ASSERT_EQ(rfxQueryCLQ(&wa_, h_, rfxSTATE_LIVE, 0, Pad(p.queue, 48).c_str(), nullptr, &n, found, nullptr), 0u);
    ASSERT_EQ(n, 1);
    ClusterRecord *r = rfi::first_record(&found[0]->Wqr, found[0]->Wqr.ClusterRecOffset);
    // Where the lost repository stood first, the other one moves up: FIRST.Q goes from OLD_UUID
    // and OTHER_UUID to OTHER_UUID in front. A queue that was not concerned keeps its first slot
    // as it was.
    EXPECT_EQ(Text(reinterpret_cast<char *>(r->Repository), 48), p.after);
    EXPECT_NE(Text(reinterpret_cast<char *>(r->Repository + 52), 48), "OLD_UUID") << "not where it was";
  }
  // ONE.Q placed with both other repositories, TWO.Q with the one it was not held with.
  EXPECT_EQ(Subscriptions(), (std::vector<std::string>{"NOT.MINE.Q@OTHER_UUID/CL1", "ONE.Q@FRA_CL1/CL1",
                                                        "ONE.Q@FRB_CL1/CL1", "ONE.Q@OLD_UUID/CL2",
                                                        "ONE.Q@QM1_UUID/CL1", "TWO.Q@FRA_CL1/CL1",
                                                        "TWO.Q@OTHER_UUID/CL1", "TWO.Q@QM1_UUID/CL1"}));
}

TEST_F(QueueManagerChanges, AClusterJustJoinedReceivesEachSubscriptionOnce) {
  SubscribeIn(0x4, "APP.Q", "FULL1_UUID", "CL1");  // held with two repositories: one placing
  SubscribeIn(0x4, "APP.Q", "FULL2_UUID", "CL1");
  SubscribeIn(0x4, "THERE.Q", "FULL1_UUID", "CL1");  // already in the new cluster
  SubscribeIn(0x4, "THERE.Q", "FULL3_UUID", "CL2");
  SubscribeIn(0x8, "QM9_UUID", "FULL1_UUID", "CL1");
  SubscribeIn(0x10, "QM8", "FULL1_UUID", "CL1");
  SubscribeIn(0x2 | 0x10, "*", "FULL1_UUID", "CL1");
  ASSERT_NO_FATAL_FAILURE(OtherRepositories("CL2"));
  // CL1's subscriptions are carried into CL2 once for each name. APP.Q is held twice but sent
  // once, THERE.Q is in CL2 already, and the one to the repositories themselves is not carried
  // over. The kind chooses the request: 0x4 gives 1002, while 0x8 and 0x10 give 1003.
  ASSERT_EQ(rrmRemakeAllSubsNewClus(&wa_, &ctx_, Pad("CL2", 48).c_str()), 0u);
  EXPECT_EQ(Calls(kToRepositories), (std::vector<std::string>{"1002 APP.Q CL2", "1003 QM9_UUID CL2", "1003 QM8 CL2"}));
}

TEST_F(QueueManagerChanges, AStarNamesEveryQueueManagerKnownByItsReceiverOrAutomaticSender) {
  FullRepositoryFor("CL1");
  ASSERT_EQ(Send(1001, Own("TO.QM1")), 0u);
  ASSERT_EQ(Send(1001, Sender("TO.FULL", "full(1414)")), 0u);
  // One hundred and twenty publishers, every second one a repository. With this queue manager's
  // receiver, itself a repository of CL1, that makes 121 in all, 61 repositories and 120 automatic
  // senders.
  for (int i = 0; i < 120; ++i) {
    Def csa = Publisher("QM" + std::to_string(100 + i), "TO.QM" + std::to_string(100 + i));
    csa.repos = i % 2 == 0;
    ASSERT_EQ(Send(1001, csa), 0u) << i;
  }
  struct Case {
    uint32_t flags;
    int32_t count;  // the hand-defined sender is never among them
  } cases[] = {{0, 121}, {rfxQMF_REPOS, 61}, {rfxQMF_CLUSSDR_AUTO, 120}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    rfxCLUSTER_Q_MGR **items = nullptr;
    int32_t count = 0;
    ASSERT_EQ(rrmMatchCLQMGRs(&wa_, &ctx_, rfxSTATE_LIVE, 3, Pad("*", 20).c_str(), &count, &items, c.flags), 0u);
    EXPECT_EQ(count, c.count);
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ(items[i]->Wdr.QMgrFlags & c.flags, c.flags);
      EXPECT_EQ(items[i]->Wdr.QMgrFlags & rfxQMF_CLUSSDR_DEF, 0u) << Text(items[i]->Wdr.QMgrName, 48);
    }
    // The match allocates the array and leaves it to the caller; the objects it points to stay
    // with the cache.
    std::free(items);
  }
}

TEST_F(QueueManagerChanges, AForceRemovalStruckHereIsForwardedWithItsRecordsExpiryAndToTheRemoved) {
  FullRepositoryFor("CL1");
  Def csa = Publisher("QM2", "TO.QM2");
  ASSERT_EQ(Send(1001, csa), 0u);
  rfxCLUSTER_Q_MGR *removed = One("TO.QM2", "QM2_UUID");
  ASSERT_NE(removed, nullptr);
  // The other full repository of CL1, reached over a channel defined here.
  rfxCLUSTER_Q_MGR other = cachetest::QMgr("FR2", "TO.FR2", rfxQMF_INUSE | rfxQMF_CLUSSDR_DEF);
  ClusterRecord otherRecord = cachetest::Record("CL1");
  otherRecord.Flags = rfxQMF_REPOS;
  otherRecord.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 30 * 86400;
  ASSERT_EQ(rfxAddCLQMGR(&wa_, h_, 0, &other, &otherRecord, nullptr), 0u);
  // One message serves all rows. CurrentRequest and OriginQMgr tell the handler what is being
  // carried out, so the 1005 in these bytes is forwarded also when a 1016 is in hand.
  std::vector<uint8_t> inHand = Build(1005, csa, "QM1_UUID");
  struct Case {
    int32_t request;
    const char *origin;
    // True only for a 1016 that comes from this queue manager itself; the other two rows each
    // change one of these conditions.
    bool forced;
  } cases[] = {{1016, "QM1_UUID", true}, {1016, "QM5_UUID", false}, {1005, "QM1_UUID", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.request) + " from " + c.origin);
    // A copy, so that the expiry set next does not reach the cache. The call under test publishes
    // but does not remove, which leaves the object there for the next row.
    ClusterRecord record = *RecordOf(removed, "CL1");
    // Fits in 32 unsigned bits but not in 31, so it would come out negative if it were passed on
    // through a signed 32-bit field.
    record.ExpiryTime = 4000000000u;
    ctx_.Buffer = inHand.data();
    ctx_.DataLength = static_cast<int32_t>(inHand.size());
    ctx_.CurrentRequest = c.request;
    Put(ctx_.OriginQMgr, c.origin, 48);
    ClearSent();
    int32_t count = 0;
    ASSERT_EQ(rrmPubForClqMgr(&wa_, &ctx_, rrmOP_DELETE, 0, 0, rfxQMF_CLUSSDR_AUTO, removed, removed, &record, &count),
              0u);
    ctx_.Buffer = nullptr;
    EXPECT_EQ(Calls(kByObject), (std::vector<std::string>{"1005 QM2 CL1"})) << "forwarded to the other full repository";
    // The forced removal also goes to the removed queue manager, addressed by its identifier, and
    // carries the record's expiry. The other rows send nothing that way.
    EXPECT_EQ(Recorded(kByIdentifier), c.forced ? 1 : 0);
    if (c.forced) {
      EXPECT_EQ(Text(Requests(kByIdentifier).at(0).first->Named.data(), 48), "QM2_UUID");
      EXPECT_EQ(ctx_.PubExpiry, 4000000000);
    } else {
      EXPECT_NE(ctx_.PubExpiry, 4000000000);
    }
  }
}

// A removal forwarded by another repository stops the removed queue manager's channel where it
// can; that the channel runs nowhere here (nor can be reached) does not fail the removal.
TEST_F(QueueManagerChanges, AForwardedForceRemovalGoesOnWhenTheChannelCannotBeStopped) {
  FullRepositoryFor("CL1");
  Def csa = Publisher("QM2", "TO.QM2");
  ASSERT_EQ(Send(1001, csa), 0u);
  ASSERT_NE(One("TO.QM2", "QM2_UUID"), nullptr);
  csa.sequence = 11;
  ASSERT_EQ(Send(1016, csa), 0u);
  // Removed, or (its channel cannot be deleted without a queue manager here) marked to be.
  rfxCLUSTER_Q_MGR *left = One("TO.QM2", "QM2_UUID");
  // The message reads through left only when the check has failed, and with a null pointer it
  // cannot fail.
  EXPECT_TRUE(left == nullptr || (left->Wdr.QMgrFlags & rfxQMF_TBD) != 0)
      << "the removal stopped at the channel: flags " << std::hex << left->Wdr.QMgrFlags;
  EXPECT_EQ(wa_.Error.Code, 0u) << "the stop's failure was left for the next request";
}

TEST_F(QueueManagerChanges, AQueueManagerBecomingAFullRepositoryLosesWhatItSubscribedToHere) {
  FullRepositoryFor("CL1");
  Def d = Publisher("QM2", "TO.QM2");
  ASSERT_EQ(Send(1001, d), 0u);
  // QM2's subscriptions held by this full repository, and one of this queue manager's own.
  auto theirs = [&](const std::string &name, const std::string &cluster) {
    CLSUB sub{};
    std::memcpy(sub.StrucId, "RFSB", 4);
    sub.Length = sizeof sub;
    // Without the local bit, unlike SubscribeIn. That is the difference between APP.Q, which must
    // go, and MINE.Q, which names the same queue manager and cluster but belongs here.
    sub.SubFlags = 0x4;
    Put(sub.SubName, name, 48);
    Put(sub.QMgrIdentifier, "QM2_UUID", 48);
    Put(sub.ClusterName, cluster, 48);
    sub.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 30 * 86400;
    ASSERT_EQ(rfxAddCLSUB(&wa_, h_, 0, &sub, nullptr), 0u);
  };
  theirs("APP.Q", "CL1");
  theirs("OTHER.Q", "CL2");
  SubscribeIn(0x4, "MINE.Q", "QM2_UUID", "CL1");
  d.sequence = 2;
  ASSERT_EQ(Send(1001, d), 0u);
  EXPECT_EQ(Subscriptions(), (std::vector<std::string>{"APP.Q@QM2_UUID/CL1", "MINE.Q@QM2_UUID/CL1",
                                                        "OTHER.Q@QM2_UUID/CL2"}))
      << "a publication that is no news of a repository removes nothing";
  // Newer again, and this time with the repository flag. Only APP.Q disappears: MINE.Q is this
  // queue manager's own, and OTHER.Q is in CL2, where the news of CL1 does not apply.
  d.sequence = 3;
  d.repos = true;
  ASSERT_EQ(Send(1001, d), 0u);
  EXPECT_EQ(Subscriptions(), (std::vector<std::string>{"MINE.Q@QM2_UUID/CL1", "OTHER.Q@QM2_UUID/CL2"}));
}

}  // namespace
