// The workload choice over a cache the test makes: the ranking, the stamps
// that make equal destinations take turns, the exit called in the choosing
// process (fast mode) overriding the choice, answering -5 and -1, keeping its
// user area, and the three gatherers with the registrations they leave.
#include "cache/workload_choice.h"

#include <cstring>
#include <string>
#include <vector>

#include "cluster_cache_fixture.h"
#include "status/channel_status_table.h"

namespace {

using namespace cachetest;

// The first code is returned when no candidate is left to choose from, the second when the best
// candidate is put-inhibited and no exit has named a valid one instead.
constexpr ReturnCode kNothingChosen = 0x20800825;
constexpr ReturnCode kPutInhibited = 0x208008dc;

// What the test exit saw and is to answer; the exit runs in this process.
struct ExitScript {
  int calls = 0, inits = 0;
  int32_t answerChosen = -1;  // -1 leaves the proposal
  int32_t response = 0;
  int32_t sawCount = 0, sawProposal = 0;
  std::vector<std::string> sawNames;
  uint8_t sawUserByte = 0;
} script;

extern "C" void TestExit(KJWXP *p) {
  // The initialisation call is counted apart and left at once, so it changes neither the user area
  // nor what the last choice saw.
  if (p->ExitReason == rfxWXP_REASON_INIT) {
    ++script.inits;
    return;
  }
  ++script.calls;
  script.sawCount = p->DestinationCount;
  script.sawProposal = p->DestinationChosen;
  script.sawNames.clear();
  for (int32_t i = 0; i < p->DestinationCount; ++i)
    script.sawNames.emplace_back(p->DestinationArrayPtr[i]->QMgrName, 8);
  // The byte is noted before it is raised, so successive calls that keep the area see 0, then 1,
  // and leave 2 behind.
  script.sawUserByte = p->ExitUserArea[0];
  ++p->ExitUserArea[0];
  // Destinations are numbered from 1, so 2 names the second one. 0 is passed on as an answer,
  // which lets a test send a number that names no destination.
  if (script.answerChosen >= 0) p->DestinationChosen = script.answerChosen;
  p->ExitResponse = script.response;
}

std::string Trim(const char *field, size_t n) {
  std::string s(field, n);
  // For a field of blanks only, the search gives npos, and adding 1 wraps it to 0, so the result
  // is an empty string.
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

class WorkloadChoice : public ClusterCache {
 protected:
  void SetUp() override {
    ClusterCache::SetUp();
    // The script outlives each test, so it is reset here to keep answers and counts from leaking
    // into the next one.
    script = ExitScript{};
    std::memset(userArea_, 0, sizeof userArea_);
  }
  void TearDown() override {
    // The set exists only in tests that called FastExit. It is disconnected before it is
    // destroyed, and both happen before the base fixture is taken down.
    if (wlm_.Valid != 0) {
      xcsDisconnectSharedMem(wlm_);
      xcsDestroySharedMemSet(wlm_, xcsDESTROY_ALWAYS);
    }
    ClusterCache::TearDown();
  }
  // A queue manager in the cache, InUse, in the clusters given, with its channel state.
  rfxCLUSTER_Q_MGR *Dest(const std::string &name, int32_t state = rfxCHANNEL_RUNNING, uint32_t flags = 0,
                         const std::string &cluster = "C1") {
    // InUse is set in every entry made here, and the flags argument can only add to it. The tests
    // later change stamps through the pointer that is returned.
    rfxCLUSTER_Q_MGR m = QMgr(name, "TO." + name, rfxQMF_INUSE | flags);
    m.Wdr.ChannelState = state;
    return AddQMgr(m, cluster);
  }
  // The host is the name of the queue manager that owns the instance. The cluster is given
  // separately from that of the queue manager, so that a test can make the two disagree.
  rfxCLUSTER_Q *Instance(const std::string &queue, const std::string &host, int32_t inhibit = 0,
                         const std::string &cluster = "C1") {
    rfxCLUSTER_Q q = Queue(queue, host);
    q.Wqr.InhibitPut = inhibit;
    return AddQueue(q, cluster);
  }
  static void Priority(rfxCLUSTER_Q_MGR *m, int32_t p) {
    // The priority sits at a byte offset inside the channel definition, and memcpy writes it there
    // without relying on alignment.
    std::memcpy(m->ChannelDef + rfxNETWORK_PRIORITY_OFFSET, &p, sizeof p);
  }
  // A WLMset of the test's own with an exit called in this process.
  WLMCallHeader *FastExit() {
    HSHMEMB control = NULL_HSHMEMB, initBlock = NULL_HSHMEMB;
    HMTX chain = NULL_HMTX, init = NULL_HMTX;
    // The first block holds the set's header, and the mutex that comes with it becomes the chain
    // mutex. The second block, of two bytes, is allocated for the sake of its own mutex, which
    // becomes the initialisation mutex.
    EXPECT_EQ(xcsCreateSharedMemSet(hsp_, "WLMset", 0, 64 * 1024, sizeof(WLMSetHeader),
                                    xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX, &wlm_, &control, &chain),
              0u);
    EXPECT_EQ(xcsAllocateMemBlock(wlm_, 2, xcsMEM_BLOCK_MUTEX, &initBlock, &init), 0u);
    void *address = nullptr;
    EXPECT_EQ(xcsHSHMEMBtoPTRFn(&control, &address), 0u);
    set_ = static_cast<WLMSetHeader *>(address);
    std::memcpy(set_->StrucId, "ZLWL", 4);
    set_->ChainMutex = chain;
    set_->InitMutex = init;
    set_->Flags = zlwFLAG_EXIT_CALLABLE | zlwFLAG_FAST_MODE;
    // The call header ties together the exit, its set, the cache handle and the user area. All of
    // these live in the fixture and so outlast every choice of the test. FastExit is to be called
    // once per test, because TearDown releases a single set.
    call_ = {{'Z', 'L', 'W', 'H'}, TestExit, set_, h_, userArea_};
    return &call_;
  }
  static KJWXP Parms() { return WorkloadParms(); }
  // rfiChooseOne over queue managers alone; the name of the chosen one.
  std::string Choose(std::vector<rfxCLUSTER_Q_MGR *> qmgrs, ReturnCode expected = 0, WLMCallHeader *call = nullptr) {
    KJWXP p = Parms();
    rfxCLUSTER_Q_MGR *chosen = nullptr;
    int32_t index = -1;
    EXPECT_EQ(rfiChooseOne(&wa_, h_, call, &p, 0, static_cast<int32_t>(qmgrs.size()), qmgrs.data(), nullptr, &chosen,
                           nullptr, &index),
              expected);
    return chosen != nullptr ? Trim(chosen->Wdr.QMgrName, 48) : "";
  }
  // rfiChooseOne over queue instances; arrays of twice the candidates, as the gatherers make them.
  std::string ChooseQ(std::vector<std::pair<rfxCLUSTER_Q_MGR *, rfxCLUSTER_Q *>> c, ReturnCode expected = 0,
                      WLMCallHeader *call = nullptr) {
    // The count passed below is that of the candidates alone, so the second half of each array
    // starts as nulls and is not offered.
    std::vector<rfxCLUSTER_Q_MGR *> qmgrs(2 * c.size());
    std::vector<rfxCLUSTER_Q *> queues(2 * c.size());
    for (size_t i = 0; i < c.size(); ++i) {
      qmgrs[i] = c[i].first;
      queues[i] = c[i].second;
    }
    KJWXP p = Parms();
    rfxCLUSTER_Q_MGR *chosen = nullptr;
    rfxCLUSTER_Q *queue = nullptr;
    int32_t index = -1;
    EXPECT_EQ(rfiChooseOne(&wa_, h_, call, &p, 0, static_cast<int32_t>(c.size()), qmgrs.data(), queues.data(), &chosen,
                           &queue, &index),
              expected);
    if (chosen != nullptr) {
      // The choice may work on fewer candidates than were gathered, yet the index must refer to
      // the array as passed in, for the queue manager and for its queue alike.
      EXPECT_EQ(qmgrs[static_cast<size_t>(index)], chosen) << "the index is the gathered one";
      EXPECT_EQ(queues[static_cast<size_t>(index)], queue);
    }
    return chosen != nullptr ? Trim(chosen->Wdr.QMgrName, 48) : "";
  }

  HSHMEMS wlm_ = NULL_HSHMEMS;
  WLMSetHeader *set_ = nullptr;
  WLMCallHeader call_{};
  uint8_t userArea_[16];
};

// With stamps 5 and 0 the choice is B, and with equal stamps it is the first in the array.
TEST_F(WorkloadChoice, TheLowerStampWinsAmongEqualsAndTakesTheCountersNextValue) {
  struct Case {
    uint32_t stampA, stampB;
    const char *chosen;
  } const cases[] = {{5, 0, "B"}, {0, 5, "A"}, {3, 3, "A"}, {0, 0, "A"}};
  rfxCLUSTER_Q_MGR *a = Dest("A"), *b = Dest("B");
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.stampA) + " " + std::to_string(k.stampB));
    a->ChlSeq = k.stampA;
    b->ChlSeq = k.stampB;
    // The counter runs on from case to case, so the expected stamp is worked out from its value
    // just before the choice.
    const uint32_t before = c_->ChoiceCounter;
    EXPECT_EQ(Choose({a, b}), k.chosen);
    EXPECT_EQ(c_->ChoiceCounter, before + 1);
    EXPECT_EQ((std::string(k.chosen) == "A" ? a : b)->ChlSeq, before + 1);
  }
}

// The winner's new stamp is higher than those given out before, which puts it behind the others
// until each of them has had its turn. After A, B and C have taken rising stamps, A has the lowest
// again.
TEST_F(WorkloadChoice, EqualDestinationsChosenRepeatedlyTakeTurns) {
  std::vector<rfxCLUSTER_Q_MGR *> d = {Dest("A"), Dest("B"), Dest("C")};
  std::string order;
  for (int i = 0; i < 7; ++i) order += Choose(d);
  EXPECT_EQ(order, "ABCABCA");
}

TEST_F(WorkloadChoice, RankOutweighsEveryStamp) {
  struct Case {
    const char *what;
    int32_t stateA, stateB;
    int32_t inhibitA, inhibitB;
    const char *chosen;
  } const cases[] = {
      {"running beats retrying", rfxCHANNEL_RETRYING, rfxCHANNEL_RUNNING, 0, 0, "B"},
      {"running beats starting", rfxCHANNEL_STARTING, rfxCHANNEL_RUNNING, 0, 0, "B"},
      {"inactive beats binding", rfxCHANNEL_BINDING, rfxCHANNEL_INACTIVE, 0, 0, "B"},
      {"retrying beats stopped", rfxCHANNEL_STOPPED, rfxCHANNEL_RETRYING, 0, 0, "B"},
      {"put-enabled beats inhibited in any channel state", rfxCHANNEL_RUNNING, rfxCHANNEL_STOPPED, 1, 0, "B"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // The case text goes into the names so that each case has queue managers of its own in the
    // shared cache. They are cut to 40 characters to fit the 48-byte name field, and the cut must
    // be the same in Dest and Instance, or an instance would name a host that does not exist.
    const std::string qa = std::string("QA.") + k.what, qb = std::string("QB.") + k.what;
    rfxCLUSTER_Q_MGR *a = Dest(qa.substr(0, 40), k.stateA), *b = Dest(qb.substr(0, 40), k.stateB);
    // The queue Q keeps instances from earlier cases, but ChooseQ offers only the two pairs it is
    // given, so they do not matter.
    rfxCLUSTER_Q *ua = Instance("Q", qa.substr(0, 40), k.inhibitA), *ub = Instance("Q", qb.substr(0, 40), k.inhibitB);
    a->ChlSeq = 0;
    b->ChlSeq = 1000000;  // chosen longest ago is A, yet B ranks higher
    EXPECT_EQ(ChooseQ({{a, ua}, {b, ub}}).substr(0, 2), "QB");
  }
}

// Priority decides first: with 1 and 5 the second entry wins although its stamp of 9 is the higher
// one. Only at equal priority do the stamps count, so 3 and 3 with stamps 9 and 4 give the second
// again.
TEST_F(WorkloadChoice, TwoEntriesOfOneQueueManagerGiveTheHigherPriorityThenTheLowerStamp) {
  struct Case {
    int32_t p1, p2;
    uint32_t s1, s2;
    int chosen;  // 1 or 2
  } const cases[] = {{1, 5, 0, 9, 2}, {5, 1, 9, 0, 1}, {3, 3, 9, 4, 2}, {3, 3, 4, 9, 1}};
  rfxCLUSTER_Q_MGR *m = Dest("A");
  for (const Case &k : cases) {
    SCOPED_TRACE(k.chosen);
    // Two versions of one queue manager, side by side as a query returns them.
    rfxCLUSTER_Q_MGR copy1 = *m, copy2 = *m;
    Priority(&copy1, k.p1);
    Priority(&copy2, k.p2);
    copy1.ChlSeq = k.s1;
    copy2.ChlSeq = k.s2;
    copy1.Wdr.ClusterRecOffset = 0;
    copy2.Wdr.ClusterRecOffset = 0;
    std::vector<rfxCLUSTER_Q_MGR *> qmgrs = {&copy1, &copy2};
    KJWXP p = Parms();
    rfxCLUSTER_Q_MGR *chosen = nullptr;
    int32_t index = -1;
    // The choice is called directly and not through Choose, because both copies bear the same name
    // and only the index tells them apart.
    EXPECT_EQ(rfiChooseOne(&wa_, h_, nullptr, &p, 0, 2, qmgrs.data(), nullptr, &chosen, nullptr, &index), 0u);
    EXPECT_EQ(index + 1, k.chosen);
  }
}

TEST_F(WorkloadChoice, AnInhibitedBestFailsWithoutAnExitAndTheExitsValidAnswerIsTaken) {
  rfxCLUSTER_Q_MGR *a = Dest("A"), *b = Dest("B");
  rfxCLUSTER_Q *ua = Instance("Q", "A", 1), *ub = Instance("Q", "B", 1);
  EXPECT_EQ(ChooseQ({{a, ua}, {b, ub}}, kPutInhibited), "");
  WLMCallHeader *call = FastExit();
  struct Case {
    int32_t answer;
    ReturnCode rc;
    const char *chosen;
  } const cases[] = {{2, 0, "B"}, {1, 0, "A"}, {0, kPutInhibited, ""}, {3, kPutInhibited, ""}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.answer);
    script.answerChosen = k.answer;
    EXPECT_EQ(ChooseQ({{a, ua}, {b, ub}}, k.rc, call), k.chosen);
    EXPECT_EQ(script.sawCount, 2);
  }
  // Put-enabled instances: an out-of-range answer leaves the cache's choice.
  rfxCLUSTER_Q *va = Instance("R", "A"), *vb = Instance("R", "B");
  // B has the lower stamp and is the cache's own choice. The stamps are put back after each round
  // because a choice gives B a new one, and each answer should meet the same starting point.
  a->ChlSeq = 7;
  b->ChlSeq = 3;
  for (int32_t answer : {0, 9, -2}) {
    script.answerChosen = answer;
    EXPECT_EQ(ChooseQ({{a, va}, {b, vb}}, 0, call), "B") << answer;
    a->ChlSeq = 7;
    b->ChlSeq = 3;
  }
  EXPECT_EQ(script.inits, 1) << "the exit is initialised once";
}

// Both instances are in C1, but queue manager B is only in C2, so the pair for B is dropped before
// the exit is called.
TEST_F(WorkloadChoice, AnInstanceWhoseQueueManagerSharesNoClusterIsNeverOffered) {
  rfxCLUSTER_Q_MGR *a = Dest("A", rfxCHANNEL_RUNNING, 0, "C1"), *b = Dest("B", rfxCHANNEL_RUNNING, 0, "C2");
  rfxCLUSTER_Q *ua = Instance("Q", "A", 0, "C1"), *ub = Instance("Q", "B", 0, "C1");
  WLMCallHeader *call = FastExit();
  for (int i = 0; i < 3; ++i) {
    // B is given the lower stamp in each round, so it would win if it were still among the
    // candidates.
    b->ChlSeq = 0;
    a->ChlSeq = 100;
    EXPECT_EQ(ChooseQ({{a, ua}, {b, ub}}, 0, call), "A");
    EXPECT_EQ(script.sawCount, 1);
    ASSERT_EQ(script.sawNames.size(), 1u);
    EXPECT_EQ(script.sawNames[0].substr(0, 1), "A");
  }
  EXPECT_EQ(ChooseQ({{b, ub}}, kNothingChosen), "");
}

// The steps build on each other: two normal choices show the user area being kept, a failure
// answer gives no choice, and a suppress answer still lets the cache's choice stand but ends the
// use of the exit.
TEST_F(WorkloadChoice, TheExitsAnswersSwitchItOffFailTheChoiceAndKeepItsUserArea) {
  rfxCLUSTER_Q_MGR *a = Dest("A"), *b = Dest("B");
  WLMCallHeader *call = FastExit();
  EXPECT_EQ(Choose({a, b}, 0, call), "A");
  EXPECT_EQ(Choose({a, b}, 0, call), "B");
  EXPECT_EQ(script.sawUserByte, 1) << "the connection's area comes back to the next call";
  EXPECT_EQ(userArea_[0], 2);
  script.response = rfxWXP_RESPONSE_FAILED;
  EXPECT_EQ(Choose({a, b}, rrcW_SUPPRESS_FUNCTION, call), "");
  script.response = rfxWXP_RESPONSE_SUPPRESS;
  EXPECT_EQ(Choose({a, b}, 0, call), "A");
  // The flag is kept in the set's header and not in the call header, so it holds for whatever uses
  // the same set.
  EXPECT_NE(set_->Flags & zlwFLAG_SUPPRESSED, 0u);
  // The count is taken before the next choice and the response is set back to normal, so only a
  // further call of the exit could change the count.
  const int calls = script.calls;
  script.response = 0;
  EXPECT_EQ(Choose({a, b}, 0, call), "B");
  EXPECT_EQ(script.calls, calls) << "a suppressed exit is not called again";
  EXPECT_EQ(script.inits, 1);
}

// Adding 1 to UINT32_MAX gives 0, and stamps given out from then on would be small again. Old
// stamps such as 7 and 9 would then wrongly look recent, so all of them start over from 0
// together.
TEST_F(WorkloadChoice, AWrappingCounterZeroesEveryStamp) {
  rfxCLUSTER_Q_MGR *a = Dest("A"), *b = Dest("B"), *c = Dest("C");
  a->ChlSeq = 7;
  b->ChlSeq = 9;
  c->ChlSeq = 0;
  c_->ChoiceCounter = UINT32_MAX;
  EXPECT_EQ(Choose({a, b, c}), "C");
  EXPECT_EQ(c_->ChoiceCounter, 0u);
  EXPECT_EQ(a->ChlSeq + b->ChlSeq + c->ChlSeq, 0u);
}

TEST_F(WorkloadChoice, NoCandidateGivesNothingChosenWithDestinationOne) {
  KJWXP p = Parms();
  // The 9 here and the 5 in index are values the call must replace, so the checks below cannot
  // pass on what was there before.
  p.DestinationChosen = 9;
  rfxCLUSTER_Q_MGR *chosen = nullptr;
  int32_t index = 5;
  EXPECT_EQ(rfiChooseOne(&wa_, h_, nullptr, &p, 0, 0, nullptr, nullptr, &chosen, nullptr, &index), kNothingChosen);
  EXPECT_EQ(p.DestinationChosen, 1);
  EXPECT_EQ(index, -1);
}

// ---- the gatherers ----

TEST_F(WorkloadChoice, AChosenQueueKeepsOneRegistrationInEachSetAndRotates) {
  rfi::set_flag(c_, rfxHF_READY);
  // Each queue manager hosts one instance of the queue, so the three instances are equal in rank
  // and only their stamps order them.
  for (const char *m : {"A", "B", "C"}) {
    Dest(m);
    Instance("APP.Q", m);
  }
  std::string order;
  for (int i = 0; i < 6; ++i) {
    KJWXP p = Parms();
    rfxCLUSTER_Q_MGR *m = nullptr;
    rfxCLUSTER_Q *q = nullptr;
    int32_t qmgrSet = 0, queueSet = 0;
    ASSERT_EQ(rfxChooseQ(&wa_, h_, Name("APP.Q").c_str(), nullptr, &p, &m, &q, 0, &qmgrSet, &queueSet), 0u);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::memcmp(q->Wqr.QMgrIdentifier, m->Wdr.QMgrIdentifier, 48), 0);
    order += Trim(m->Wdr.QMgrName, 48);
    EXPECT_EQ(h_->Regs->NoRegs, 2u) << "the chosen queue manager and instance";
    // The caller owns the two sets that come back and has to release both. Releasing them in each
    // round brings the count to 0, so the check for 2 in the next round sees that round's
    // registrations alone.
    EXPECT_EQ(rfxDeregister(&wa_, h_, -1, &qmgrSet), 0u);
    EXPECT_EQ(rfxDeregister(&wa_, h_, -1, &queueSet), 0u);
    EXPECT_EQ(h_->Regs->NoRegs, 0u);
  }
  EXPECT_EQ(order, "ABCABC");
  KJWXP p = Parms();
  rfxCLUSTER_Q_MGR *m = nullptr;
  rfxCLUSTER_Q *q = nullptr;
  int32_t s1 = 0, s2 = 0;
  EXPECT_EQ(rfxChooseQ(&wa_, h_, Name("NO.SUCH").c_str(), nullptr, &p, &m, &q, 0, &s1, &s2), kNothingChosen);
  // A choice that finds nothing leaves no registration behind, so there is nothing for the caller
  // to release.
  EXPECT_EQ(h_->Regs->NoRegs, 0u);
}

TEST_F(WorkloadChoice, ManyInstancesGrowTheArraysPastTheStackCapacity) {
  for (int i = 0; i < 60; ++i) {
    const std::string n = "M" + std::to_string(i);
    Dest(n);
    Instance("WIDE.Q", n);
  }
  // The exit is here to report how many destinations reached the choice: a count of 60 shows that
  // no candidate was lost while the arrays grew.
  WLMCallHeader *call = FastExit();
  KJWXP p = Parms();
  rfxCLUSTER_Q_MGR *m = nullptr;
  rfxCLUSTER_Q *q = nullptr;
  int32_t s1 = 0, s2 = 0;
  ASSERT_EQ(rfxChooseQ(&wa_, h_, Name("WIDE.Q").c_str(), call, &p, &m, &q, 0, &s1, &s2), 0u);
  EXPECT_EQ(script.sawCount, 60);
  EXPECT_EQ(rfxDeregister(&wa_, h_, -1, &s1), 0u);
  EXPECT_EQ(rfxDeregister(&wa_, h_, -1, &s2), 0u);
}

TEST_F(WorkloadChoice, AQueueManagerIsChosenDirectlyOrThroughAnAlias) {
  Dest("TARGET");
  Dest("HOST");
  // This entry carries the name TARGET but is hosted by HOST, so the name leads to two candidates:
  // the queue manager itself and the one behind the alias.
  rfxCLUSTER_Q alias = Queue("TARGET", "HOST", 0, 4);
  AddQueue(alias);
  KJWXP p = Parms();
  rfxCLUSTER_Q_MGR *m = nullptr;
  int32_t aliasFlag = -1, noRefresh = -1, set = 0;
  std::string order;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(rfxChooseQMGR(&wa_, h_, 1, Name("TARGET").c_str(), nullptr, &p, &m, 0, &aliasFlag, &noRefresh, &set), 0u);
    // The first round takes TARGET directly and raises its stamp, so the second goes to HOST. The
    // alias flag must change with the choice, since the caller learns from it which way the name
    // was resolved.
    order += Trim(m->Wdr.QMgrName, 48) + (aliasFlag == 1 ? "(alias) " : " ");
    EXPECT_EQ(h_->Regs->NoRegs, 1u);
    EXPECT_EQ(rfxDeregister(&wa_, h_, -1, &set), 0u);
  }
  EXPECT_EQ(order, "TARGET HOST(alias) ");
}

TEST_F(WorkloadChoice, OnlyTheFirstFiftyFullRepositoriesCount) {
  for (int i = 0; i < 51; ++i) {
    // The repository flag is set both in the queue manager's entry and in its record for the
    // cluster. rfxAddCLQMGR is called directly because the record needs that flag before it is
    // added.
    rfxCLUSTER_Q_MGR m = QMgr("R" + std::to_string(i), "TO.R" + std::to_string(i), rfxQMF_INUSE | rfxQMF_REPOS);
    ClusterRecord r = Record("C1");
    r.Flags = rfxQMF_REPOS;
    rfxCLUSTER_Q_MGR *cached = nullptr;
    ASSERT_EQ(rfxAddCLQMGR(&wa_, h_, 0, &m, &r, &cached), 0u);
  }
  // Not candidates: the one left out, one awaiting its repository, one not a repository of C1.
  rfxCLUSTER_Q_MGR out = QMgr("SELF", "TO.SELF", rfxQMF_INUSE | rfxQMF_REPOS);
  ClusterRecord r = Record("C1");
  r.Flags = rfxQMF_REPOS;
  rfxCLUSTER_Q_MGR *cached = nullptr;
  ASSERT_EQ(rfxAddCLQMGR(&wa_, h_, 0, &out, &r, &cached), 0u);
  WLMCallHeader *call = FastExit();
  KJWXP p = Parms();
  rfxCLUSTER_Q_MGR *m = nullptr;
  int32_t set = 0;
  // The fourth argument names a queue manager to be left out, here SELF, which is otherwise a
  // repository of C1 like the rest. That leaves 51 candidates, one more than are taken.
  ASSERT_EQ(rfxChooseReposQMGR(&wa_, h_, Name("C1").c_str(), Name("SELF").c_str(), call, &p, &m, &set), 0u);
  EXPECT_EQ(script.sawCount, 50);
  for (const std::string &n : script.sawNames) EXPECT_EQ(n[0], 'R') << n;
  EXPECT_EQ(h_->Regs->NoRegs, 1u);
  EXPECT_EQ(rfxDeregister(&wa_, h_, -1, &set), 0u);
  // No queue manager here belongs to C9, so there is nothing to choose from even with no name left
  // out.
  EXPECT_EQ(rfxChooseReposQMGR(&wa_, h_, Name("C9").c_str(), nullptr, nullptr, &p, &m, &set), kNothingChosen);
}

}  // namespace
