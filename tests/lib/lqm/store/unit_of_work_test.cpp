// Units of work over a running log, through the persistence interface's
// forwarders as the kernel calls them: puts and gets under syncpoint become
// visible or vanish together at commit or back-out, with the transaction
// manager's records (769 start, 774 commit forced, 771/772 back-out); a unit
// of work that logged nothing writes nothing; commit without a unit of work
// succeeds and prepare of one without work is read only; the verbs' refusals
// for an XA identifier and joins racing the end of their branch; the
// recorded steps of a commit and back-out, seen by a process killed at each;
// a commit of the connection's own unit after another connection died inside
// a table change, and while the table is broken; a commit killed before its
// force and a put killed in its queue, ended by the clean-up after them and
// repaired by a checkpoint; a unit marked for rollback.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../unit_of_work_fixture.h"
#include "lqm/transactions/transaction_listing.h"

namespace {

using kjmtest::Child;
using kjmtest::Got;
using kjmtest::Log;
using kjmtest::PutSpec;
using kjmtest::XaId;

constexpr int32_t kOwn = INT_MAX;
constexpr uint32_t kTransactionOwner = 0x300;

class UnitOfWork : public kjmtest::UnitOfWorkTest {
 protected:
  ReturnCode PutUnder(const std::string &data, int32_t persistence) {
    EXPECT_EQ(apiSyncPointCheck(&context_), 0u);
    PutSpec p;
    p.data = data;
    p.persistence = persistence;
    p.options = KJPMO_SYNCPOINT;
    return Put(qh_, p);
  }
  Got GetUnder() {
    EXPECT_EQ(apiSyncPointCheck(&context_), 0u);
    return Get(qh_, KJGMO_SYNCPOINT);
  }
  ReturnCode SyncPoint(int32_t action) { return apiSyncPoint(&context_, nullptr, kOwn, 0, action); }

  // The transaction manager's records written since the mark, as {type, flags}.
  std::vector<std::pair<uint32_t, uint32_t>> TransactionRecords(size_t from = 0) const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (size_t i = from; i < Log().records.size(); ++i) {
      const auto &r = Log().records[i];
      if (kjmtest::WordAt(r.bytes, 12) == static_cast<int32_t>(kTransactionOwner)) out.emplace_back(r.type(), r.flags);
    }
    return out;
  }

  // Every file of the queue manager's tree outside its log, with its bytes: what the store's
  // files hold on disk.
  std::string StoreFiles() const {
    std::string out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root())) {
      const std::string name = e.path().string();
      if (!e.is_regular_file() || name.find("/log") != std::string::npos) continue;
      out += name + "\n" + kjmtest::ReadFile(name) + "\n";
    }
    return out;
  }
};

using Records = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(UnitOfWork, APersistentPutAndGetBecomeVisibleOrVanishTogetherWithTheForcedRecords) {
  ASSERT_EQ(Put(qh_, "old"), 0u);
  ASSERT_EQ(PutUnder("new", KJPER_PERSISTENT), 0u);
  Got got = GetUnder();
  ASSERT_EQ(got.rc, 0u);
  EXPECT_EQ(got.data, "old");
  // Neither change is seen outside the unit of work before it commits.
  EXPECT_EQ(Get(qh_).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE));
  EXPECT_EQ(qh_->Attributes.Local.StoreWord1, 2) << "two uncommitted changes on the queue";
  ASSERT_EQ(SyncPoint(4), 0u);
  // The commit record is written under the commit mutex and forced once the mutex is given back,
  // before the commit answers, so that concurrent commits share the disk write.
  EXPECT_EQ(TransactionRecords(), (Records{{atxREC_START, 0x20}, {atxREC_COMMIT, 0x14}}));
  const std::vector<const kjmtest::LoggedRecord *> commits = Log().OfType(atxREC_COMMIT);
  ASSERT_EQ(commits.size(), 1u);
  ASSERT_FALSE(Log().forces.empty());
  EXPECT_GE(Log().forces.back(), commits[0]->lsn) << "the commit record is forced before the answer";
  EXPECT_GE(hlgLSNValue(almLoggerHandle(&context_)->Dbcb->WrittenLSN), commits[0]->lsn + commits[0]->length())
      << "and is on disk when the commit answers";
  EXPECT_EQ(qh_->Attributes.Local.StoreWord1, 0);
  got = Get(qh_);
  EXPECT_EQ(got.rc, 0u);
  EXPECT_EQ(got.data, "new");
  EXPECT_EQ(Get(qh_).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE)) << "the got message went at commit";
  EXPECT_EQ(c_.Thread->Flags & atxTHREAD_CURRENT, 0u) << "the commit ends the connection's unit of work";
  EXPECT_EQ(atmSessionData()->Commit.RecFlags & attREC_LOW_MASK, 0u);
}

TEST_F(UnitOfWork, ABackOutRestoresTheGotMessageRemovesThePutOneAndWritesItsTwoRecords) {
  ASSERT_EQ(Put(qh_, "kept"), 0u);
  const size_t mark = Log().records.size();
  ASSERT_EQ(GetUnder().rc, 0u);
  ASSERT_EQ(PutUnder("dropped", KJPER_PERSISTENT), 0u);
  ASSERT_EQ(SyncPoint(5), 0u);
  EXPECT_EQ(TransactionRecords(mark), (Records{{atxREC_START, 0x20}, {atxREC_ROLLBACK_BEGUN, 0x15}, {atxREC_END_TRANSACTION, 0x1d}}));
  EXPECT_EQ(Drain(qh_), (std::vector<std::string>{"kept"}));
  // The next unit of work takes the next number.
  ASSERT_EQ(PutUnder("next", KJPER_PERSISTENT), 0u);
  ASSERT_EQ(SyncPoint(4), 0u);
  EXPECT_EQ(Drain(qh_), (std::vector<std::string>{"next"}));
}

TEST_F(UnitOfWork, APutBehindAMessageItsUnitOfWorkGotIsLoggedAtTheLinkTheGetRewrote) {
  // Redo replays the records alone: the get's record takes the queue's last message out of the chain, so
  // the put's record must chain the new message where the get left the chain, not behind the got message.
  ASSERT_EQ(Put(qh_, "last"), 0u);
  const size_t mark = Log().records.size();
  ASSERT_EQ(GetUnder().rc, 0u);
  ASSERT_EQ(PutUnder("next", KJPER_PERSISTENT), 0u);
  const kjmtest::LoggedRecord *get = nullptr, *put = nullptr;
  for (size_t i = mark; i < Log().records.size(); ++i) {
    if (Log().records[i].type() == aqlT_GET) get = &Log().records[i];
    if (Log().records[i].type() == aqlT_PUT) put = &Log().records[i];
  }
  ASSERT_NE(get, nullptr);
  ASSERT_NE(put, nullptr);
  auto word = [](const kjmtest::LoggedRecord *r, uint32_t at) {
    int32_t v = 0;
    std::memcpy(&v, r->data() + at, 4);
    return v;
  };
  EXPECT_EQ(word(get, 20), -1) << "the get leaves the chain empty";
  EXPECT_EQ(word(put, 8), word(get, 12)) << "the put links from the position the get rewrote";
  EXPECT_EQ(word(put, 16), word(put, 24)) << "to its own record";
  ASSERT_EQ(SyncPoint(4), 0u);
  EXPECT_EQ(Drain(qh_), (std::vector<std::string>{"next"}));
}

TEST_F(UnitOfWork, AUnitOfWorkGetsItsOwnUncommittedPutAndNoOtherGetterSeesIt) {
  ASSERT_EQ(PutUnder("own", KJPER_PERSISTENT), 0u);
  EXPECT_EQ(Get(qh_).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE)) << "outside the unit of work";
  const Got got = GetUnder();
  EXPECT_EQ(got.rc, 0u);
  EXPECT_EQ(got.data, "own");
  ASSERT_EQ(SyncPoint(4), 0u);
  EXPECT_TRUE(Drain(qh_).empty()) << "put and got in one unit: nothing is left";
  EXPECT_EQ(qh_->Attributes.Local.StoreWord1, 0);
}

TEST_F(UnitOfWork, AUnitOfWorkOfNonPersistentMessagesOnlyWritesNoRecordEitherWay) {
  for (int32_t action : {4, 5}) {
    const size_t mark = Log().records.size();
    ASSERT_EQ(PutUnder("np", KJPER_NOT_PERSISTENT), 0u);
    ASSERT_EQ(SyncPoint(action), 0u);
    EXPECT_TRUE(TransactionRecords(mark).empty()) << action;
    EXPECT_EQ(Drain(qh_), action == 4 ? std::vector<std::string>{"np"} : std::vector<std::string>{}) << action;
  }
}

TEST_F(UnitOfWork, CommitWithoutAUnitOfWorkSucceedsAndPrepareWithoutWorkIsReadOnly) {
  EXPECT_EQ(SyncPoint(4), 0u);
  EXPECT_EQ(SyncPoint(5), 0u);
  ASSERT_EQ(apiSyncPointCheck(&context_), 0u);
  EXPECT_EQ(atmSyncPoint(&context_, nullptr, kOwn, 0, 3), static_cast<ReturnCode>(arcW_XA_RDONLY));
  EXPECT_EQ(c_.Thread->Flags & atxTHREAD_CURRENT, 0u) << "read only ends the unit of work";
  EXPECT_TRUE(TransactionRecords().empty());
}

TEST_F(UnitOfWork, TheVerbsRefuseWhatAnXaCallerGetsWrongAndARollbackOnlyBranchTakesNoAssociation) {
  const XTranid id = XaId(7, "global", "branch");
  XTranid unknown = XaId(7, "global", "other");
  const int32_t rmid = c_.Thread->Rmid;
  AllowFfst("AT031002");  // duplicate start
  AllowFfst("AT031005");  // join or resume of an unknown transaction
  AllowFfst("AT038002");  // commit in the wrong phase
  AllowFfst("AT004001");  // an identifier while not open
  AllowFfst("AT029090");
  EXPECT_EQ(atmSyncPoint(&context_, const_cast<XTranid *>(&id), rmid, 0, 1), static_cast<ReturnCode>(arcE_XAER_PROTO))
      << "not open";
  ASSERT_EQ(atmOpenRMI(&context_, "", rmid, 0), 0u);
  EXPECT_EQ(atmOpenRMI(&context_, "", rmid + 1, 0), static_cast<ReturnCode>(arcE_XAER_RMERR));
  EXPECT_EQ(atmCloseRMI(&context_, "", rmid + 1, 0), static_cast<ReturnCode>(arcE_XAER_INVAL));
  XTranid x = id;
  ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 1), 0u);
  EXPECT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 2), 0u);
  struct Case {
    const char *what;
    XTranid *tranid;
    int32_t flags, action;
    ReturnCode rc;
  } cases[] = {
      {"start of a known identifier", &x, 0, 1, arcE_XAER_DUPID},
      {"resume of an unknown one", &unknown, atxTMRESUME, 1, arcE_XAER_NOTA},
      {"prepare without store work", &x, 0, 3, arcW_XA_RDONLY},
  };
  for (const Case &k : cases)
    EXPECT_EQ(atmSyncPoint(&context_, k.tranid, rmid, k.flags, k.action), k.rc) << k.what;
  HSHMEMB h = NULL_HSHMEMB;
  EXPECT_EQ(kjmtest::TableOps{&context_}.Find(id, &h), static_cast<ReturnCode>(arcE_XAER_NOTA)) << "read only ends it";

  // A start's own refusals reach the XA caller as they are, not as a failure of the store.
  AllowFfst("AT031001");  // a start while another transaction is current
  AllowFfst("AT031091");  // a start with another rmid
  XTranid current = XaId(7, "global", "current");
  ASSERT_EQ(atmSyncPoint(&context_, &current, rmid, 0, 1), 0u);
  EXPECT_EQ(atmSyncPoint(&context_, &unknown, rmid, 0, 1), static_cast<ReturnCode>(arcE_XAER_PROTO))
      << "a start while one is current";
  ASSERT_EQ(atmSyncPoint(&context_, &current, rmid, 0, 2), 0u);
  EXPECT_EQ(atmSyncPoint(&context_, &unknown, rmid + 1, 0, 1), static_cast<ReturnCode>(arcE_XAER_INVAL))
      << "a start with another connection's rmid";
  EXPECT_EQ(kjmtest::TableOps{&context_}.Find(unknown, &h), static_cast<ReturnCode>(arcE_XAER_NOTA))
      << "a refused start makes no transaction";
  ASSERT_EQ(atmSyncPoint(&context_, &current, rmid, 0, 5), 0u);

  // The phases of a commit must fit its flags.
  x = XaId(7, "global", "second");
  ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 1), 0u);
  ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 2), 0u);
  ASSERT_EQ(kjmtest::TableOps{&context_}.Find(x, &h), 0u);
  ASSERT_EQ(atmLockCommitMutex(&context_), 0u);
  EXPECT_EQ(atxCommit(&c_, h, rmid, 0), static_cast<ReturnCode>(arcE_XAER_PROTO)) << "two-phase of an active one";
  EXPECT_EQ(atxPrepare(&c_, h, rmid, 0), 0u);
  EXPECT_EQ(attTCBAddress(h)->TranState & attSTATE_MASK, attSTATE_PREPARED);
  EXPECT_EQ(atxCommit(&c_, h, rmid, atxTMONEPHASE), static_cast<ReturnCode>(arcE_XAER_PROTO)) << "one-phase of a prepared one";
  EXPECT_EQ(atxCommit(&c_, h, rmid, 0), 0u);
  EXPECT_EQ(atmUnlockCommitMutex(&context_, 0), 0u);
  EXPECT_EQ(kjmtest::TableOps{&context_}.Find(x, &h), static_cast<ReturnCode>(arcE_XAER_NOTA));

  // A rollback-only transaction: an end even with TMSUSPEND removes the association, and a join takes
  // none and gives the association mutex back at once.
  x = XaId(7, "global", "third");
  ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 1), 0u);
  ASSERT_EQ(kjmtest::TableOps{&context_}.Find(x, &h), 0u);
  TCB *tcb = attTCBAddress(h);
  tcb->TranState |= attF_ROLLBACK_ONLY;
  EXPECT_EQ(atmSyncPoint(&context_, &x, rmid, atxTMSUSPEND, 2), static_cast<ReturnCode>(arcI_XA_RBTIMEOUT));
  EXPECT_EQ(tcb->TranState & attF_ASSOCIATED, 0u);
  EXPECT_EQ(c_.Thread->Flags & atxTHREAD_CURRENT, 0u);
  EXPECT_EQ(atmSyncPoint(&context_, &x, rmid, atxTMJOIN, 1), static_cast<ReturnCode>(arcI_XA_RBTIMEOUT));
  uint32_t owned = 1;
  ASSERT_EQ(xcsQueryMutexSem(tcb->AssociationMutex, &owned), 0u);
  EXPECT_EQ(owned, 0u) << "the join that took no association keeps no mutex";
  EXPECT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 5), 0u);
  EXPECT_EQ(kjmtest::TableOps{&context_}.Find(x, &h), static_cast<ReturnCode>(arcE_XAER_NOTA));
  EXPECT_EQ(atmCloseRMI(&context_, "", rmid, 0), 0u);
}

// The store's branch of a global unit of work: its prepare, with the coordinator's forced decision
// still to come behind it in the log, writes its record unforced and leaves the store's files as
// they were; the commit once the decision is on disk writes its record unforced, forces it with
// the commit mutex let go, then writes the owed links. A branch of an outside transaction
// manager prepares forced and writes the links at once, and commits forced; a global unit's
// branch backed out after its unforced prepare writes its records forced as any back-out does.
TEST_F(UnitOfWork, AGlobalUnitsPrepareLeavesTheStoreFilesAloneUntilTheCommitOfItsLoggedDecision) {
  const int32_t rmid = c_.Thread->Rmid;
  ASSERT_EQ(atmOpenRMI(&context_, "", rmid, 0), 0u);
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "the coordinator's branch" : "an outside transaction manager's branch");
    XTranid x = XaId(9, global ? "global" : "outside", "branch");
    ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 1), 0u);
    PutSpec p;
    p.data = global ? "global" : "outside";
    p.persistence = KJPER_PERSISTENT;
    p.options = KJPMO_SYNCPOINT;
    ASSERT_EQ(Put(qh_, p), 0u);
    ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 2), 0u);
    ASSERT_EQ(almForceLog(&context_, nullptr), 0u);
    const std::string active = StoreFiles();
    const size_t mark = Log().records.size();
    if (global) context_.Options |= atxCONTEXT_UNFORCED_PREPARE;
    ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 3), 0u);
    context_.Options &= ~atxCONTEXT_UNFORCED_PREPARE;
    EXPECT_EQ(TransactionRecords(mark), (Records{{atxREC_PREPARE, global ? 0u : 1u}}));
    const std::string prepared = StoreFiles();
    if (global) {
      EXPECT_EQ(prepared, active) << "nothing of the unit reaches a file before its records are on disk";
    } else {
      EXPECT_NE(prepared, active) << "the forced prepare writes the put's link";
    }
    if (global) {
      // The coordinator's decision, forced: every record before it is on disk.
      ASSERT_EQ(almForceLog(&context_, nullptr), 0u);
      context_.Options |= atxCONTEXT_DECISION_LOGGED;
    }
    ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 4), 0u);
    context_.Options &= ~atxCONTEXT_DECISION_LOGGED;
    EXPECT_EQ(TransactionRecords(mark + 1), (Records{{atxREC_COMMIT, global ? 0x14u : 0x15u}}))
        << "forced in the commit mutex's hold unless the decision is on disk";
    const kjmtest::LoggedRecord *commit = Log().OfType(atxREC_COMMIT).back();
    EXPECT_GE(hlgLSNValue(almLoggerHandle(&context_)->Dbcb->WrittenLSN), commit->lsn + commit->length())
        << "the commit record is on disk when the commit answers";
    if (global) {
      EXPECT_NE(StoreFiles(), prepared) << "the commit writes the owed link";
    }
    EXPECT_EQ(Drain(qh_), std::vector<std::string>{p.data});
  }
  // A decision that could not be logged: the branch prepared so is backed out behind its forced
  // record, and what it got is there again.
  ASSERT_EQ(Put(qh_, "kept"), 0u);
  XTranid x = XaId(9, "global", "backed-out");
  ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 1), 0u);
  ASSERT_EQ(Get(qh_, KJGMO_SYNCPOINT).data, "kept");
  ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 2), 0u);
  context_.Options |= atxCONTEXT_UNFORCED_PREPARE;
  ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 3), 0u);
  context_.Options &= ~atxCONTEXT_UNFORCED_PREPARE;
  const size_t mark = Log().records.size();
  ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 5), 0u);
  EXPECT_EQ(TransactionRecords(mark), (Records{{atxREC_ROLLBACK_BEGUN, 0x15}, {atxREC_END_TRANSACTION, 0x1d}}));
  EXPECT_EQ(Drain(qh_), std::vector<std::string>{"kept"});
  EXPECT_EQ(atmCloseRMI(&context_, "", rmid, 0), 0u);
}

// A TranListRecord as the listing writes it with no length words: "LIBR", the options, the TranNum.
std::vector<uint8_t> ResolveRecord(TranNum number, const char *eye = "LIBR",
                                   uint32_t options = atmLIST_EYECATCHER | atmLIST_NO_LENGTHS | atmLIST_TRANNUM) {
  std::vector<uint8_t> r(16, 0);
  std::memcpy(r.data(), eye, 4);
  std::memcpy(r.data() + 4, &options, 4);
  std::memcpy(r.data() + 8, &number, sizeof number);
  return r;
}

TEST_F(UnitOfWork, TheResolveCommandSettlesOnlyAPreparedTransactionNamedByItsNumber) {
  const int32_t rmid = c_.Thread->Rmid;
  ASSERT_EQ(atmOpenRMI(&context_, "", rmid, 0), 0u);
  XTranid x = XaId(7, "resolved", "branch");
  ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 1), 0u);
  ASSERT_EQ(PutUnder("resolved", KJPER_PERSISTENT), 0u);
  const TranNum number = attTCBAddress(c_.Thread->CurrentTransaction)->FirstNumber;
  const struct Case {
    const char *what;
    std::vector<uint8_t> record;
    int32_t action;
    ReturnCode rc;
  } refused[] = {
      {"not a listing record", ResolveRecord(number, "LIBH"), 4, arcE_BAD_PARAMETER},
      {"a record without its number", ResolveRecord(number, "LIBR", atmLIST_EYECATCHER | atmLIST_NO_LENGTHS), 4,
       arcE_BAD_PARAMETER},
      {"a number nobody has", ResolveRecord(TranNum{number.High, number.Low + 1000}), 4, lrcE_S_TRAN_NOT_KNOWN},
      {"an active transaction", ResolveRecord(number), 4, lrcE_S_TRAN_BAD_STATE},
  };
  for (const Case &k : refused)
    EXPECT_EQ(apiResolveTransaction(&context_, k.record.data(), k.action), k.rc) << k.what;
  ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 2), 0u);
  ASSERT_EQ(atmSyncPoint(&context_, &x, rmid, 0, 3), 0u);
  EXPECT_EQ(Get(qh_).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE)) << "nothing settled before the resolve";
  EXPECT_EQ(apiResolveTransaction(&context_, ResolveRecord(number).data(), 4), 0u);
  EXPECT_EQ(Drain(qh_), (std::vector<std::string>{"resolved"}));
  EXPECT_EQ(apiResolveTransaction(&context_, ResolveRecord(number).data(), 4),
            static_cast<ReturnCode>(lrcE_S_TRAN_NOT_KNOWN))
      << "a settled transaction is gone";
  EXPECT_EQ(atmCloseRMI(&context_, "", rmid, 0), 0u);
}

// argv: root, queue, action, crash point. Puts one persistent message under syncpoint, then commits
// or backs out (action 0: neither) with the point armed.
KJM_CHILD(sync_point_killed_at_step) {
  // Armed before any point is passed: the points read their names once.
  setenv("KJM_CRASH_POINT", argv[4], 1);
  DapContext context{};
  if (!kjmtest::JoinLoggedTransactions(argv, &context)) return 10;
  // Its connection's thread anchor, for the clean-up after it.
  kjmtest::WriteFile(std::string(argv[1]) + "/dead-anchor",
                     std::string(reinterpret_cast<const char *>(&context.ThreadAnchorBlock), sizeof(HSHMEMB)));
  QHandle *qh = kjmtest::LocateQueue(&context, argv[2]);
  if (qh == nullptr) return 12;
  if (apiSyncPointCheck(&context) != 0) return 13;
  PutSpec p;
  p.data = "victim";
  p.options = KJPMO_SYNCPOINT;
  if (kjmtest::PutOn(&context, qh, p) != 0) return 14;
  if (const int action = std::atoi(argv[3]); action != 0) apiSyncPoint(&context, nullptr, kOwn, 0, action);
  return 15;
}

TEST_F(UnitOfWork, AProcessKilledAtEachRecordedStepLeavesItAndTheNextTakerOfTheCommitMutexFinishesIt) {
  // A dead holder's mutexes are reported as they are handed on, and the repair
  // of what it left reports the operation it found.
  AllowFfst("AT010003");
  AllowFfst("XC027042");
  AllowFfst("XC027048");
  AllowFfst("XC027049");
  AllowFfst("AT010003");  // the repair after a dead process reports the operation it found
  const struct {
    int32_t action;
    uint32_t step;
    const char *storePoint;  // killed there inside the step instead of at its start
  } cases[] = {{4, 0x700, nullptr}, {4, 0x701, nullptr}, {4, 0x702, nullptr}, {4, 0x703, nullptr},
               {4, 0x704, nullptr}, {5, 0x500, nullptr}, {5, 0x501, nullptr}, {5, 0x502, nullptr},
               {5, 0x503, nullptr}, {5, 0x504, nullptr},
               // The store had applied the entry but not finished its step: it is not applied twice.
               {4, 0x702, "store-sync-completing"}, {5, 0x502, "store-sync-completing"}};
  for (const auto &k : cases) {
    char point[32];
    std::snprintf(point, sizeof point, "atx-step-0x%x", k.step);
    if (k.storePoint != nullptr) std::snprintf(point, sizeof point, "%s", k.storePoint);
    Child child = Child::Start("sync_point_killed_at_step", {root(), "Q.UOW", std::to_string(k.action), point});
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point << " status " << status;
    EXPECT_EQ(atmSessionData()->Commit.RecFlags & attREC_LOW_MASK, k.step) << point;
    // The next taker of the commit mutex finishes the outcome from the recorded step.
    ASSERT_EQ(atmLockCommitMutex(&context_), 0u) << point;
    EXPECT_EQ(atmSessionData()->Commit.RecFlags & attREC_LOW_MASK, 0u) << point;
    EXPECT_EQ(atmUnlockCommitMutex(&context_, 0), 0u);
    EXPECT_EQ(qh_->TranLockWord & atxQLOCK_MASK, 0u) << point;
    EXPECT_EQ(Drain(qh_), k.action == 4 ? std::vector<std::string>{"victim"} : std::vector<std::string>{}) << point;
    EXPECT_EQ(qh_->Attributes.Local.StoreWord1, 0) << point << ": nothing uncommitted is left";
    std::vector<TCB *> entries;
    EXPECT_TRUE(kjmtest::TableIsWhole(&entries)) << point;
    EXPECT_TRUE(entries.empty()) << point;
  }
}

/*
 * A connection that starts takes the commit mutex for its resource-manager
 * number before its store is set up: the commit a dead process left recorded
 * is not resumed there (it could only be marked dead, its queue damaged), but
 * left for the next taker whose store can carry it out.
 */
TEST_F(UnitOfWork, ACommitADeadProcessLeftWaitsForATakerWhoseStoreCanFinishIt) {
  AllowFfst("XC027042");
  AllowFfst("XC027048");
  AllowFfst("XC027049");
  AllowFfst("AT010003");  // the repair reports the operation it found
  Child child = Child::Start("sync_point_killed_at_step", {root(), "Q.UOW", "4", "atx-step-0x702"});
  const int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(atmSessionData()->Commit.RecFlags & attREC_LOW_MASK, 0x702u);
  DapContext starting = kjmtest::NewContext(context_.Subpool);
  ASSERT_EQ(aocAttachContext(&starting), 0u);
  ASSERT_EQ(aocThreadAnchor(&starting)->Store.State, 0u) << "the store is not set up for it yet";
  ASSERT_EQ(atmInitialise(&starting), 0u);
  EXPECT_EQ(atmSessionData()->Commit.RecFlags & (attREC_LOW_MASK | attREC_BROKEN), 0x702u) << "left as it was";
  EXPECT_EQ(qh_->Flags & aocF_DAMAGED, 0u);
  EXPECT_EQ(atmTerminate(&starting), 0u);
  EXPECT_EQ(aocDetachContext(&starting), 0u);
  // The next taker with a store finishes it: the unit's message is there.
  ASSERT_EQ(atmLockCommitMutex(&context_), 0u);
  EXPECT_EQ(atmSessionData()->Commit.RecFlags, 0u);
  EXPECT_EQ(atmUnlockCommitMutex(&context_, 0), 0u);
  EXPECT_EQ(Drain(qh_), std::vector<std::string>{"victim"});
  EXPECT_EQ(qh_->Flags & aocF_DAMAGED, 0u);
}

TEST_F(UnitOfWork, ACommitAfterAConnectionDiedInATableChangeRepairsTheTableAndCommits) {
  // The commit finds its own unit without the table mutex; the dead holder's change
  // is made whole by the commit's last step, the first to take the mutex after it.
  AllowFfst("XC027042");
  AllowFfst("XC027048");
  AllowFfst("XC027049");
  ExpectFfst("AT057002");  // the table repair reports the change it found
  for (const char *point : {"att-add-chain", "att-add-0x201", "att-move-linked", "att-move-0x903"}) {
    const std::string mine = std::string("mine ") + point;
    ASSERT_EQ(PutUnder(mine, KJPER_PERSISTENT), 0u) << point;
    const HSHMEMB own = c_.Thread->CurrentTransaction;
    // Killed inside its start or its harden, holding the table mutex.
    Child child = Child::Start("sync_point_killed_at_step", {root(), QueueName(), "0", point});
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point << " status " << status;
    EXPECT_NE(atmSessionData()->RecFlags & attREC_LOW_MASK, 0u) << point << ": the dead holder left its change";
    ASSERT_EQ(SyncPoint(4), 0u) << point;
    std::vector<TCB *> entries;
    EXPECT_TRUE(kjmtest::TableIsWhole(&entries)) << point;
    for (const TCB *e : entries) EXPECT_NE(e, attTCBAddress(own)) << point << ": the committed unit left the table";
    EXPECT_EQ(c_.Thread->Flags & atxTHREAD_CURRENT, 0u) << point;
    EXPECT_EQ(atmSessionData()->Commit.RecFlags & attREC_LOW_MASK, 0u) << point;
    const Got got = Get(qh_);
    EXPECT_EQ(got.rc, 0u) << point;
    EXPECT_EQ(got.data, mine) << point << ": only the committed message is seen";
    EXPECT_EQ(Get(qh_).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE)) << point;
  }
}

TEST_F(UnitOfWork, ACommitOfTheOwnUnitIsRefusedBeforeItsWorkWhileTheTableIsBroken) {
  ExpectFfst("AT078002");  // the table mutex refuses a broken table
  ExpectFfst("AT004003");  // and the dispatcher stops
  ASSERT_EQ(PutUnder("held", KJPER_PERSISTENT), 0u);
  const size_t mark = Log().records.size();
  atmSessionData()->RecFlags |= attREC_BROKEN;
  EXPECT_EQ(SyncPoint(4), static_cast<ReturnCode>(xecSTOP_ALL));
  EXPECT_EQ(TransactionRecords(mark), Records{}) << "no commit record for a table that cannot be finished";
  EXPECT_EQ(Get(qh_).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE)) << "nothing was committed";
  EXPECT_EQ(atmSessionData()->Commit.RecFlags & attREC_LOW_MASK, 0u) << "no commit step was begun";
  EXPECT_NE(atmSessionData()->Commit.RecFlags & attREC_BROKEN, 0u) << "the stop breaks the commit record too";
  // Mended by hand (a restart's work), the unit still backs out whole.
  atmSessionData()->RecFlags &= ~attREC_BROKEN;
  atmSessionData()->Commit.RecFlags &= ~attREC_BROKEN;
  ASSERT_EQ(SyncPoint(5), 0u);
  EXPECT_EQ(Get(qh_).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE));
  EXPECT_TRUE(kjmtest::TableIsWhole());
}

/*
 * A commit's store work comes only after its commit record is on disk. One
 * whose process died after writing the record and before its force shows
 * nothing of its unit; the clean-up after the process (the controller's)
 * forces the record and commits it. A checkpoint that listed it meanwhile
 * (its record before the checkpoint) makes it end with a second commit
 * record, after the checkpoint, which a restart from that checkpoint replays.
 */
TEST_F(UnitOfWork, ACommitThatDiedOwingItsForceShowsNothingUntilTheCleanUpAfterItFinishesIt) {
  AllowFfst("XC027042");
  AllowFfst("XC027048");
  AllowFfst("XC027049");
  for (const bool checkpointed : {false, true}) {
    SCOPED_TRACE(checkpointed ? "listed by a checkpoint" : "not listed");
    Child child = Child::Start("sync_point_killed_at_step", {root(), "Q.UOW", "4", "atx-commit-force-owed"});
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(Get(qh_).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE)) << "nothing of it is seen";
    std::vector<TCB *> entries;
    ASSERT_TRUE(kjmtest::TableIsWhole(&entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->TranState & (attSTATE_MASK | attF_COMMIT_FORCE_OWED), attSTATE_COMMITTING | attF_COMMIT_FORCE_OWED);
    EXPECT_EQ(atmSessionData()->Commit.RecFlags & attREC_LOW_MASK, 0u) << "it left the commit record";
    if (checkpointed) {
      LSN oldest{};
      ASSERT_EQ(atmCheckpoint(&context_, &oldest), 0u);
      EXPECT_NE(entries[0]->TranState & attF_COMMIT_LISTED, 0u);
    }
    const size_t commits = Log().OfType(atxREC_COMMIT).size();
    HSHMEMB dead{};
    const std::string words = kjmtest::ReadFile(root() + "/dead-anchor");
    ASSERT_EQ(words.size(), sizeof dead);
    std::memcpy(&dead, words.data(), sizeof dead);
    ASSERT_EQ(apiEndDeadConnection(&context_, dead), 0u);
    EXPECT_EQ(Log().OfType(atxREC_COMMIT).size(), commits + (checkpointed ? 1u : 0u));
    EXPECT_EQ(Drain(qh_), std::vector<std::string>{"victim"});
    EXPECT_EQ(qh_->Attributes.Local.StoreWord1, 0);
    EXPECT_TRUE(kjmtest::TableIsWhole(&entries));
    EXPECT_TRUE(entries.empty());
  }
}

/*
 * A process killed inside a persistent put, after the put's record and
 * before its LSN is the unit's: the checkpoint that comes next repairs the
 * queue as its next operation would, lists the unit at the put's record and
 * goes on, with nothing broken. The clean-up after the process then backs
 * the unit out.
 */
TEST_F(UnitOfWork, ACheckpointRepairsAPutADeadProcessLeftInItsQueueAndGoesOn) {
  AllowFfst("XC027042");
  AllowFfst("XC027048");
  AllowFfst("XC027049");
  Child child = Child::Start("sync_point_killed_at_step", {root(), "Q.UOW", "0", "store-put-logged"});
  const int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::vector<TCB *> entries;
  ASSERT_TRUE(kjmtest::TableIsWhole(&entries));
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0]->QueueOperationMark, 1u) << "the put is left in progress";
  LSN oldest{};
  EXPECT_EQ(atmCheckpoint(&context_, &oldest), 0u);
  EXPECT_EQ(entries[0]->QueueOperationMark, 0u) << "the checkpoint repaired the queue";
  EXPECT_EQ(atmSessionData()->RecFlags & attREC_BROKEN, 0u);
  EXPECT_EQ(atmSessionData()->Commit.RecFlags & attREC_BROKEN, 0u);
  EXPECT_EQ(atmCheckpoint(&context_, &oldest), 0u) << "and the next one too";
  HSHMEMB dead{};
  const std::string words = kjmtest::ReadFile(root() + "/dead-anchor");
  ASSERT_EQ(words.size(), sizeof dead);
  std::memcpy(&dead, words.data(), sizeof dead);
  ASSERT_EQ(apiEndDeadConnection(&context_, dead), 0u);
  EXPECT_EQ(Drain(qh_), std::vector<std::string>{});
  EXPECT_EQ(qh_->Attributes.Local.StoreWord1, 0) << "nothing uncommitted is left";
  EXPECT_TRUE(kjmtest::TableIsWhole(&entries));
  EXPECT_TRUE(entries.empty());
}

// A unit marked for rollback takes no more work and its commit backs it out.
TEST_F(UnitOfWork, AUnitMarkedForRollbackIsBackedOutByItsCommit) {
  ASSERT_EQ(Put(qh_, "old"), 0u);
  ASSERT_EQ(GetUnder().rc, 0u);
  ASSERT_EQ(PutUnder("marked", KJPER_PERSISTENT), 0u);
  ASSERT_EQ(apiMarkForRollback(&context_), 0u);
  EXPECT_EQ(PutUnder("later", KJPER_PERSISTENT), static_cast<ReturnCode>(lrcE_BACKED_OUT));
  EXPECT_EQ(SyncPoint(4), static_cast<ReturnCode>(lrcW_BACKED_OUT));
  EXPECT_EQ(Drain(qh_), std::vector<std::string>{"old"}) << "the unit was backed out whole";
  ASSERT_EQ(PutUnder("next", KJPER_PERSISTENT), 0u);
  ASSERT_EQ(SyncPoint(4), 0u) << "the next unit commits";
  EXPECT_EQ(Drain(qh_), std::vector<std::string>{"next"});
}

/*
 * Two connections join one branch and end their association, again and
 * again, while one of them rolls the branch back now and then and starts it
 * anew: a join that waits for the other connection may find the branch
 * ended, or begun again in the same block. Every answer is one of the XA
 * outcomes, never a stop, and the table is whole at the end.
 */
TEST_F(UnitOfWork, TwoConnectionsJoiningAndEndingOneBranchKeepTheTableWhole) {
  AllowFfst("AT031005");  // a join of a branch that is not there
  AllowFfst("AT031002");  // a start of a branch begun again meanwhile
  DapContext second = kjmtest::NewContext(context_.Subpool);
  ASSERT_EQ(aocAttachContext(&second), 0u);
  aocThreadAnchor(&second)->Store.State = 1;
  ASSERT_TRUE(kjmtest::StartLoggedTransactions(&second, root(), false));
  const XTranid id = XaId(9, "joined", "branch");
  std::atomic<int> odd{0};
  auto run = [&](DapContext *context, bool rollsBack) {
    const int32_t rmid = atmThreadData(context)->Rmid;
    if (atmOpenRMI(context, "", rmid, 0) != 0) ++odd;
    for (int i = 0; i < 1500; ++i) {
      XTranid x = id;
      ReturnCode rc = atmSyncPoint(context, &x, rmid, atxTMJOIN, 1);
      if (rc == arcE_XAER_NOTA) rc = atmSyncPoint(context, &x, rmid, 0, 1);
      if (rc == 0) {
        rc = atmSyncPoint(context, &x, rmid, atxTMSUCCESS, 2);
        if (rc != 0 && rc != arcI_XA_RBTIMEOUT) ++odd;
      } else if (rc != arcE_XAER_DUPID && rc != arcE_XAER_NOTA && rc != arcI_XA_RBTIMEOUT && rc != arcE_XAER_PROTO) {
        ++odd;
      }
      if (rollsBack && i % 2 == 0) {
        rc = atmSyncPoint(context, &x, rmid, 0, 5);
        if (rc != 0 && rc != arcE_XAER_NOTA) ++odd;
      }
    }
    if (atmCloseRMI(context, "", rmid, 0) != 0) ++odd;
  };
  std::thread other([&] { run(&second, false); });
  run(&context_, true);
  other.join();
  EXPECT_EQ(odd.load(), 0) << "answers outside the XA outcomes";
  XTranid x = id;
  const int32_t rmid = c_.Thread->Rmid;
  ASSERT_EQ(atmOpenRMI(&context_, "", rmid, 0), 0u);
  const ReturnCode last = atmSyncPoint(&context_, &x, rmid, 0, 5);
  EXPECT_TRUE(last == 0 || last == static_cast<ReturnCode>(arcE_XAER_NOTA)) << last;
  EXPECT_EQ(atmCloseRMI(&context_, "", rmid, 0), 0u);
  std::vector<TCB *> entries;
  EXPECT_TRUE(kjmtest::TableIsWhole(&entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(atmSessionData()->Commit.RecFlags, 0u);
  EXPECT_EQ(atmSessionData()->RecFlags, 0u);
  EXPECT_EQ(atmTerminate(&second), 0u);
  EXPECT_EQ(almReleaseSpaceHdl(&second, aocThreadAnchor(&second)->Store.SpaceHdl), 0u);
  EXPECT_EQ(almTerminate(&second), 0u);
  EXPECT_EQ(aocDetachContext(&second), 0u);
}

// Each unit of work of a connection takes an association from the shared pool's lock no more: the
// cell of the last one stays with the connection for the next, and goes back to the pool at its end.
TEST_F(UnitOfWork, AConnectionsUnitsOfWorkShareOneAssociationCellThatItsEndGivesBack) {
  ASSERT_EQ(PutUnder("first", KJPER_PERSISTENT), 0u);
  const HQC first = c_.Thread->CurrentAssociation;
  ASSERT_EQ(SyncPoint(4), 0u);
  EXPECT_TRUE(xstEqualHQC(c_.Thread->SpareAssociationCell, first)) << "the committed unit's cell is kept";
  ASSERT_EQ(PutUnder("second", KJPER_PERSISTENT), 0u);
  EXPECT_TRUE(xstEqualHQC(c_.Thread->CurrentAssociation, first)) << "and is the next unit's";
  EXPECT_TRUE(xstIsNullHQC(c_.Thread->SpareAssociationCell));
  ASSERT_EQ(SyncPoint(5), 0u);
  EXPECT_TRUE(xstEqualHQC(c_.Thread->SpareAssociationCell, first)) << "a backed-out unit's too";
  EXPECT_EQ(Drain(qh_), std::vector<std::string>{"first"});
  // The end of the connection gives it back: the pool hands it out again among its free cells.
  ASSERT_EQ(atmTerminate(&context_), 0u);
  const HQCB pool = atmSessionData()->AssociationPool;
  std::vector<HQC> taken;
  bool back = false;
  for (int i = 0; i < 64 && !back; ++i) {
    HQC cell = NULL_HQC;
    ASSERT_EQ(xcsAllocateQuickCell(pool, &cell), 0u);
    taken.push_back(cell);
    back = xstEqualHQC(cell, first);
  }
  EXPECT_TRUE(back) << "the spare went back to the pool";
  for (const HQC &cell : taken) EXPECT_EQ(xcsFreeQuickCell(pool, cell), 0u);
  ASSERT_EQ(atmInitialise(&context_), 0u);
}

}  // namespace
