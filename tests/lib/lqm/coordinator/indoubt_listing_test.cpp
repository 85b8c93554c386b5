// The in-doubt listing and the operator's resolution, against copies of the test resource
// manager with the store's branch and the log write faked (global_unit_fixture.h): records of
// 156 + 8n bytes handed out in key order over as many calls as the buffer needs, each caller
// with its own place; the participants' reported states, heuristic ones as the decision says;
// units with an answer nobody understood kept out of every re-drive; and outcomes delivered by
// the operator for resource managers removed from qm.ini, with its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "global_unit_fixture.h"
#include "lqm/coordinator/xa_xids.h"

namespace {

using kjmtest::StoreNumbering;
using kjmtest::WriteFile;

// One XATranRecord as the caller's buffer holds it.
struct Record {
  std::string eye;
  TranNum number{};
  XID xid{};
  uint32_t flags = 0;
  std::vector<std::pair<int32_t, int32_t>> states;  // {rmid, reported state}
};

std::vector<Record> Records(const std::vector<uint8_t> &buffer, uint32_t count, uint32_t rms) {
  std::vector<Record> out;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *at = buffer.data() + i * (156 + 8 * rms);
    Record r;
    r.eye.assign(reinterpret_cast<const char *>(at), 4);
    std::memcpy(&r.number, at + 4, 8);
    std::memcpy(&r.xid, at + 12, 140);
    std::memcpy(&r.flags, at + 152, 4);
    for (uint32_t e = 0; e < rms; ++e) {
      int32_t pair[2];
      std::memcpy(pair, at + 156 + 8 * e, 8);
      r.states.emplace_back(pair[0], pair[1]);
    }
    out.push_back(r);
  }
  return out;
}

class InDoubtListing : public kjmtest::GlobalUnitTest {
 protected:
  struct Listing {
    ReturnCode rc;
    uint32_t rms, count;
    std::vector<Record> records;
  };
  Listing List(uint32_t length, uint32_t options, DapContext *context = nullptr) {
    std::vector<uint8_t> buffer(length + 16, 0xEE);
    Listing l{0, 99, 99, {}};
    l.rc = tmxInquireXATransactions(context != nullptr ? context : &context_, length, buffer.data(), options, &l.rms,
                                    &l.count);
    l.records = Records(buffer, l.count, l.rms);
    return l;
  }
  // A restart whose log held the participants RM1 (configured) and OLD (removed from qm.ini) and
  // prepared units of work, one per key, with the participants given; neither the store nor RM1
  // holds their branches any more, so OLD alone keeps them in doubt.
  // more goes into RM1's open string.
  void RestartWith(const std::vector<std::pair<uint8_t, std::vector<std::pair<int32_t, int32_t>>>> &units,
                   const std::string &more = "") {
    Configure(1, more);
    ASSERT_EQ(StartPhase1(), 0u);
    ASSERT_EQ(Replay(0x601, Participants({{"RM1", 1}, {"OLD", 2}})), 0u);
    for (const auto &[key, entries] : units) {
      const XID x = Own(key);
      ASSERT_EQ(Replay(0x602, Prepared(1, entries), &x), 0u);
    }
    ASSERT_EQ(tmxStartup2(&context_), 0u);
  }
  static uint8_t Key(const Record &r) { return static_cast<uint8_t>(r.xid.Data[7]); }
};

constexpr uint32_t kRecord3 = 156 + 8 * 3;  // entries: the store, RM1, OLD

TEST_F(InDoubtListing, AListingResumedCallAfterCallGivesEveryUnitOnceInKeyOrder) {
  // Decided in the log in the order 9, 3, 6: the in-doubt list keeps that order.
  RestartWith({{9, {{0, 2}, {2, 2}}}, {3, {{0, 2}, {2, 2}}}, {6, {{0, 2}, {1, 2}, {2, 2}}}});
  Listing l = List(kRecord3 - 1, 1);
  EXPECT_EQ(l.rc, lpiRC_BUFFER_TOO_SMALL);
  EXPECT_EQ(l.rms, 3u) << "the count tells the caller what one record needs";
  EXPECT_EQ(l.count, 0u);

  // Room for one record a call: one and "more to come" until the last, which ends the list.
  const std::vector<std::pair<uint8_t, ReturnCode>> calls = {{3, 0}, {6, 0}, {9, lpiRC_END_OF_LIST}};
  DapContext other = kjmtest::NewContext(subpool_);
  ASSERT_EQ(tmiAllocateThreadAnchor(&other), 0u);
  for (size_t i = 0; i < calls.size(); ++i) {
    l = List(kRecord3, i == 0 ? 1u : 0u);
    EXPECT_EQ(l.rc, calls[i].second) << i;
    ASSERT_EQ(l.count, 1u) << i;
    EXPECT_EQ(Key(l.records[0]), calls[i].first) << i;
    // Another connection listing from the start meanwhile keeps a place of its own.
    const Listing o = List(kRecord3, 1, &other);
    ASSERT_EQ(o.count, 1u);
    EXPECT_EQ(Key(o.records[0]), 3u);
  }
  tmiDeallocateThreadAnchor(&other);
  l = List(kRecord3, 0);
  EXPECT_EQ(l.rc, lpiRC_END_OF_LIST);
  EXPECT_EQ(l.count, 0u);

  // All at once: every field of a record.
  l = List(10 * kRecord3, 1);
  EXPECT_EQ(l.rc, lpiRC_END_OF_LIST);
  ASSERT_EQ(l.count, 3u);
  const Record &r = l.records[2];
  EXPECT_EQ(r.eye, "LXTR");
  const XID nine = Own(9);
  EXPECT_EQ(tmiXIDEqual(&r.xid, &nine), 1);
  TransactionBlock *b = nullptr;
  ASSERT_EQ(tmiSearchIndoubtList(tmiKEY_XID, &r.xid, &b), 0u);
  EXPECT_EQ(std::memcmp(&r.number, &b->Number, 8), 0);
  EXPECT_EQ(r.flags, 0u);
  // The store committed (4), RM1 took no part (1), OLD is prepared (3).
  EXPECT_EQ(r.states, (std::vector<std::pair<int32_t, int32_t>>{{0, 4}, {1, 1}, {2, 3}}));
  EXPECT_EQ(l.records[1].states, (std::vector<std::pair<int32_t, int32_t>>{{0, 4}, {1, 4}, {2, 3}}));

  // A participant in a state no block holds ends the listing with a report, its record uncounted.
  ASSERT_EQ(tmiSearchIndoubtList(tmiKEY_XID, &l.records[1].xid, &b), 0u);
  b->Participants[2].State = 9;
  ExpectFfst("TM082001");
  l = List(10 * kRecord3, 1);
  EXPECT_EQ(l.rc, krcE_UNEXPECTED_ERROR);
  EXPECT_EQ(l.count, 1u);
  b->Participants[2].State = tmiPART_PREPARED;
}

TEST_F(InDoubtListing, HeuristicParticipantsAreReportedAsTheDecisionSaysAndAnUnexpectedAnswerWaitsForTheOperator) {
  Configure(3);
  ASSERT_EQ(Start(), 0u);
  // Committed: RM2 reports a heuristic hazard while RM1 asks for a retry.
  Script(1, "xa_commit * return 4\n");
  Script(2, "xa_commit * return 8\n");
  ASSERT_EQ(Begin({1, 2, 3}), 0u);
  const XID committed = xid_;
  EXPECT_EQ(tmxSyncPoint(&context_, 4), lrcE_OUTCOME_MIXED);
  // Backed out: RM1 refuses to prepare, RM3 reports a hazard and RM2 cannot roll back yet.
  Script(1, "xa_prepare * return 101\nxa_commit * return 4\n");
  Script(2, "xa_rollback * return -3\n");
  Script(3, "xa_rollback * return 8\n");
  ASSERT_EQ(Begin({1, 2, 3}), 0u);
  const XID backedOut = xid_;
  EXPECT_EQ(tmxSyncPoint(&context_, 4), lrcE_OUTCOME_MIXED);
  // An answer to a commit that means nothing: RM3's alone.
  Script(3, "xa_commit * return -5\n");
  ExpectFfst("TM052001");
  ASSERT_EQ(Begin({3}), lrcW_PARTICIPANT_NOT_AVAILABLE);
  const XID unexpected = xid_;
  EXPECT_EQ(tmxSyncPoint(&context_, 4), krcE_UNEXPECTED_ERROR);

  const uint32_t length = 156 + 8 * 4;
  struct Expected {
    const XID *xid;
    uint32_t flags;
    std::vector<std::pair<int32_t, int32_t>> states;
  };
  // Committed: the store and RM3 committed (4), RM1 prepared (3), RM2's hazard under a commit (5).
  const Expected a{&committed, 0, {{0, 4}, {1, 3}, {2, 5}, {3, 4}}};
  // Backed out: the store and RM1 rolled back (5), RM2 prepared, RM3's hazard under a back-out (4).
  const Expected b{&backedOut, 0, {{0, 5}, {1, 5}, {2, 3}, {3, 4}}};
  const Expected c{&unexpected, 0x8, {{0, 4}, {1, 1}, {2, 1}, {3, 3}}};
  const auto check = [&](const std::vector<Expected> &expected) {
    const Listing l = List(10 * length, 1);
    EXPECT_EQ(l.rc, lpiRC_END_OF_LIST);
    ASSERT_EQ(l.count, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(tmiXIDEqual(&l.records[i].xid, expected[i].xid), 1) << i;
      EXPECT_EQ(l.records[i].flags, expected[i].flags) << i;
      EXPECT_EQ(l.records[i].states, expected[i].states) << i;
    }
  };
  check({a, b, c});
  EXPECT_EQ(tmxResolveXATransactions(&context_), lrcW_S_INDOUBTS_REMAIN);
  check({a, b, c});

  // Once the resource managers answer, the re-drive settles the first two (forgetting the
  // heuristic outcomes); the unexpected answer keeps the third, and the operator may not speak
  // for a resource manager the queue manager can reach.
  for (int rmid = 1; rmid <= 3; ++rmid) Script(rmid, "");
  Mark();
  EXPECT_EQ(tmxResolveXATransactions(&context_), lrcW_S_INDOUBTS_REMAIN);
  const std::vector<std::string> steps = Journal();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "xa_forget rmid=2 rc=0"), 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "xa_forget rmid=3 rc=0"), 1);
  EXPECT_EQ(RecordTypes(), (std::vector<uint32_t>{0x603})) << "only the committed unit had its decision logged";
  check({c});
  const Listing l = List(length, 1);
  ASSERT_EQ(l.count, 1u);
  EXPECT_EQ(tmxDeliverOutcome(&context_, l.records[0].number, 3), lpiRC_RM_BAD_STATE);
}

TEST_F(InDoubtListing, TheOperatorDeliversOutcomesOnlyForResourceManagersRemovedFromQmIni) {
  // Keys 1 and 4: OLD alone is prepared; key 2: OLD and RM1, which cannot be reached; key 3: RM1
  // alone.
  RestartWith({{1, {{0, 2}, {2, 2}}}, {2, {{0, 2}, {1, 2}, {2, 2}}}, {3, {{0, 2}, {1, 2}}}, {4, {{0, 2}, {2, 2}}}},
              ",unavailable=10");
  Listing l = List(10 * kRecord3, 1);
  ASSERT_EQ(l.count, 4u);
  const TranNum first = l.records[0].number, second = l.records[1].number, third = l.records[2].number,
                fourth = l.records[3].number;
  TranNum unknown = third;
  unknown.Low += 1000;
  struct Refusal {
    const char *what;
    TranNum number;
    int32_t rmid;
    ReturnCode rc;
  };
  const std::vector<Refusal> refusals = {
      {"a resource manager still in qm.ini", second, 1, lpiRC_RM_BAD_STATE},
      {"the queue manager's own", second, 0, lpiRC_RM_BAD_STATE},
      {"an rmid nobody has", second, 3, lpiRC_RM_NOT_KNOWN},
      {"a negative rmid", second, -1, lpiRC_RM_NOT_KNOWN},
      {"a unit of work not in doubt", unknown, 2, lpiRC_TRAN_NOT_KNOWN},
      {"a participant that is not prepared", third, 2, lpiRC_RM_BAD_STATE},
  };
  for (const Refusal &r : refusals) EXPECT_EQ(tmxDeliverOutcome(&context_, r.number, r.rmid), r.rc) << r.what;
  EXPECT_EQ(List(10 * kRecord3, 1).count, 4u) << "a refusal changes nothing";

  // OLD's outcome for the unit that waits on RM1 too: it stays, OLD now reported committed.
  Mark();
  EXPECT_EQ(tmxDeliverOutcome(&context_, second, 2), 0u);
  l = List(10 * kRecord3, 1);
  ASSERT_EQ(l.count, 4u);
  EXPECT_EQ(l.records[1].states, (std::vector<std::pair<int32_t, int32_t>>{{0, 4}, {1, 3}, {2, 4}}));
  EXPECT_TRUE(StoreNumbering().log.empty());
  EXPECT_EQ(tmxDeliverOutcome(&context_, second, 2), lpiRC_RM_BAD_STATE) << "delivered once";

  // The last pending outcome of a unit destroys it with its forget record.
  EXPECT_EQ(tmxDeliverOutcome(&context_, first, 2), 0u);
  ASSERT_EQ(RecordTypes(), (std::vector<uint32_t>{0x603}));
  const XID one = Own(1);
  EXPECT_EQ(tmiXIDEqual(&StoreNumbering().log[0].xid, &one), 1);
  EXPECT_EQ(tmxDeliverOutcome(&context_, first, 2), lpiRC_TRAN_NOT_KNOWN);

  // A forget record the log refuses leaves the unit listed; the next re-drive settles it.
  StoreNumbering().forget = krcE_RESOURCE_PROBLEM;
  EXPECT_EQ(tmxDeliverOutcome(&context_, fourth, 2), krcE_RESOURCE_PROBLEM);
  l = List(10 * kRecord3, 1);
  ASSERT_EQ(l.count, 3u);
  EXPECT_EQ(Key(l.records[2]), 4u);
  EXPECT_EQ(l.records[2].states, (std::vector<std::pair<int32_t, int32_t>>{{0, 4}, {1, 1}, {2, 4}}));
  StoreNumbering().forget = 0;
  EXPECT_EQ(tmxResolveXATransactions(&context_), lrcW_S_INDOUBTS_REMAIN);
  ASSERT_EQ(RecordTypes(), (std::vector<uint32_t>{0x603, 0x603}));
  const XID four = Own(4);
  EXPECT_EQ(tmiXIDEqual(&StoreNumbering().log[1].xid, &four), 1);
  l = List(10 * kRecord3, 1);
  ASSERT_EQ(l.count, 2u);
  EXPECT_EQ(Key(l.records[0]), 2u);

  // A connection inside a unit of work of its own cannot deliver one.
  ASSERT_EQ(Begin({}), lrcW_PARTICIPANT_NOT_AVAILABLE);
  ExpectFfst("TM065002");
  EXPECT_EQ(tmxDeliverOutcome(&context_, second, 2), krcE_UNEXPECTED_ERROR);
  EXPECT_EQ(tmxSyncPoint(&context_, 5), 0u);
}

}  // namespace
