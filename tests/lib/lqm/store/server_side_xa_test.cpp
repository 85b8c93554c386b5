// The server side's XA verbs over a running store: xa_open and xa_close reach
// the store's transaction manager through the persistence interface and
// answer XA codes; xa_recover hands out the prepared XA transactions a few at
// a time when the caller's array holds fewer than there are.
#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "../unit_of_work_fixture.h"
#include "zs/xa_verbs.h"

namespace {

using kjmtest::XaId;

class ServerSideXA : public kjmtest::UnitOfWorkTest {};

TEST_F(ServerSideXA, OpenAndCloseReachTheStoreAndAnswerXACodes) {
  const int32_t rmid = c_.Thread->Rmid;
  char empty[] = "";
  struct Case {
    const char *what;
    int32_t (*verb)(DapContext *, char *, int32_t, int32_t);
    int32_t rmid, xa;
  } cases[] = {
      {"open", zsqXAOpen, rmid, 0},
      {"open of another identifier while open", zsqXAOpen, rmid + 1, -3 /* XAER_RMERR */},
      {"close of another identifier", zsqXAClose, rmid + 1, -5 /* XAER_INVAL */},
      {"close", zsqXAClose, rmid, 0},
  };
  for (const Case &k : cases) EXPECT_EQ(k.verb(&context_, empty, k.rmid, 0), k.xa) << k.what;
}

TEST_F(ServerSideXA, RecoverWithAnArraySmallerThanThePreparedSetGivesThemAllInTurns) {
  const int32_t rmid = c_.Thread->Rmid;
  char empty[] = "";
  ASSERT_EQ(zsqXAOpen(&context_, empty, rmid, 0), 0);
  std::vector<XTranid> prepared;
  for (const char *name : {"first", "second", "third"}) {
    XTranid x = XaId(7, name, "branch");
    ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 1), 0u) << name;
    kjmtest::PutSpec put;
    put.data = name;
    put.persistence = KJPER_PERSISTENT;
    put.options = KJPMO_SYNCPOINT;
    ASSERT_EQ(apiSyncPointCheck(&context_), 0u);
    ASSERT_EQ(Put(qh_, put), 0u) << name;
    ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 2), 0u) << name;
    ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 3), 0u) << name;
    prepared.push_back(x);
  }

  std::set<std::string> seen;
  XTranid tranids[2];
  int32_t got = -1;
  // The XTranids of prepared XA transactions, without header or length words; a new scan first.
  int32_t options = 0x4008A | 0x10000;
  for (int32_t expected : {2, 1}) {
    std::memset(tranids, 0, sizeof tranids);
    ASSERT_EQ(zsqXARecover(&context_, tranids, sizeof tranids, rmid, options, &got), 0);
    ASSERT_EQ(got, expected);
    for (int32_t i = 0; i < got; ++i) {
      XID x;
      std::memcpy(&x, tranids[i].Data, sizeof x);
      seen.insert(std::string(x.Data, static_cast<size_t>(x.GtridLength)));
    }
    options = 0x4008A;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"first", "second", "third"}));

  for (XTranid &x : prepared) EXPECT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 5), 0u);
  EXPECT_EQ(zsqXAClose(&context_, empty, rmid, 0), 0);
}

}  // namespace
