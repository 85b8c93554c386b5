// Power cuts in the middle of a stream of units of work driven through the
// kernel's verbs, on a whole queue manager: created by crtkjm, started by
// kpiStartup (the real log and its writer, the catalogue, the store, the
// transaction manager, the checkpoint process), one connection putting
// persistent messages and getting them under syncpoint with kpiKJPUT and
// kpiKJGET and ending each unit with kpiSyncPoint, acknowledging each
// outcome as it returns.
//
// Each run is ended by a cut: at a random file call of the queue manager's
// processes, at a recorded step of a commit or back-out (0x700-0x704,
// 0x500-0x504), or at a random moment; one run in eight is a plain kill that
// keeps the page cache. After a cut the log and data files are rewritten to
// what the disk would keep (tests/crash/durable_image.h) and the next run
// restarts the queue manager from them, so that runs carry over as a queue
// manager restarted again and again on what the last cut left. A restart
// browses the queue before any new work: it must hold every acknowledged
// commit once and nothing uncommitted; the unit whose outcome was in flight
// went one way or the other, whole.
//
// A unit of work that gets the queue's last message and puts another, or a
// consumer's get of the last message under syncpoint while a producer puts
// after it, once lost the put at the next restart: the put's log record
// chained it behind the got message, which the get's record had already
// taken out of the chain. The tests after the series keep both cases, and
// the stream of random units drains the queue and puts again often.
//
// The same series runs with every unit a global unit of work (KJBEGIN over the test resource
// manager, whose branch writes a line too): its store branch prepares with an unforced record
// and no queue-file write, behind which the coordinator's forced decision follows, and commits
// with an unforced record; the cuts also come at those steps. A restart leaves nothing in doubt.
//
// KJM_CRASH_RUNS=n runs n cuts (the suite runs a dozen); KJM_CRASH_SEED repeats a series.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../acknowledged_units.h"
#include "../global_unit_participants.h"
#include "../message_fixture.h"
#include "../whole_queue_manager.h"
#include "crash_fixture.h"
#include "crash_helper.h"
#include "crash_points.h"
#include "demo_messages.h"
#include "durable_image.h"
#include "kernel_interface.h"
#include "lqm/coordinator/xa_xids.h"
#include "lqm/transactions/unit_of_work.h"


namespace {

// crtkjm creates the queue manager, as the product user.
kjmtest::ProductUserNeed productUser;


using kjmtest::CrashHelper;

constexpr const char *kQM = "QM1";
constexpr const char *kQueue = "Q.POWER";
constexpr int kSuiteRuns = 12;
constexpr int kUnitsPerRun = 8;
constexpr int32_t kCurrentDepth = 3;  // the queue attribute's selector

// The recorded steps of commit (0x700-0x704), a forced commit queued for the hold that carries it, a
// commit record queued for the hold that writes it, and back-out (0x500-0x504).
const char *const kSteps[] = {"atx-step-0x700", "atx-step-0x701", "atx-step-0x702", "atx-step-0x703",
                              "atx-step-0x704", "atm-commit-queued", "atm-commit-record-queued", "atx-step-0x500", "atx-step-0x501", "atx-step-0x502",
                              "atx-step-0x503", "atx-step-0x504"};
// And those of a global unit's two-phase commit: the store's prepare and commit of its branch.
const char *const kGlobalSteps[] = {"atx-step-0x600",
                                    "atx-unforced-prepare-written",
                                    "coordinator-prepare-record-due",
                                    "coordinator-prepare-record-written",
                                    "coordinator-store-commit-written",
                                    "coordinator-prepare-record-forced",
                                    "atx-decided-commit-written",
                                    "atx-decided-commit-stored",
                                    "coordinator-committed-rmid-0",
                                    "coordinator-forget-record-due"};

#ifdef KJM_TEST_RESOURCE_MANAGER
constexpr const char *kSideSwitch = KJM_TEST_RESOURCE_MANAGER;
#else
constexpr const char *kSideSwitch = "";
#endif

// A message's bytes: its serial, then bytes that vary (a torn sector shows); every fifth spans log pages.
std::string Data(uint64_t serial) {
  std::mt19937 random(static_cast<uint32_t>(serial * 2654435761u));
  std::string s = "u" + std::to_string(serial) + ":";
  s.resize(serial % 5 == 2 ? 5000 + serial % 3000 : 40 + serial % 400);
  for (size_t i = s.find(':') + 1; i < s.size(); ++i) s[i] = static_cast<char>('a' + random() % 26);
  return s;
}
uint64_t SerialOf(const std::string &data) {
  return data.size() > 1 && data[0] == 'u' ? std::strtoull(data.c_str() + 1, nullptr, 10) : 0;
}
// The serial of a message got, 0 when its bytes are not whole.
uint64_t Whole(const std::string &data) { return data == Data(SerialOf(data)) ? SerialOf(data) : 0; }

std::string Location(const char *root) { return std::string(root) + "/qmgrs/" + kQM; }

// ---- the queue manager's side ----

bool DefineQueue(DapContext *c) { return kjmwhole::DefineLocalQueue(c, kQueue); }

HQC OpenQueue(DapContext *c, HQC hconn, int32_t *reason,
              uint32_t options = KJOO_INPUT_SHARED | KJOO_BROWSE | KJOO_OUTPUT | KJOO_INQUIRE) {
  return kjmwhole::OpenLocalQueue(c, hconn, kQueue, reason, options);
}

// What the restart left, through the verbs: "held <depth> : <serials in browse order>".
std::string Held(DapContext *c, HQC hconn, HQC hobj) {
  std::string line = "held ";
  int32_t selector = kCurrentDepth, depth = -1, compCode = -1, reason = -1;
  kpiKJINQ(c, kqiKernelHandleOf(hconn), kqiKernelHandleOf(hobj), 1, &selector, 1, &depth, 0, nullptr, &compCode,
           &reason);
  line += (compCode == 0 ? std::to_string(depth) : "?") + " :";
  for (;;) {
    const kjmtest::Got g = kjmtest::Get(c, hconn, hobj, KJGMO_BROWSE_NEXT, 0, 16384);
    if (g.compCode != 0) {
      if (g.reason != KJRC_NO_MSG_AVAILABLE) line += " browse-failed-" + std::to_string(g.reason);
      break;
    }
    line += " " + std::to_string(Whole(g.data));
  }
  return line;
}

/*
 * "full": a non-persistent put in a unit of work, then a persistent one onto
 * the queue held full, refused after its unit wrote the start record, then
 * the unit's commit, then a put and commit that go through. Acknowledges
 * "full <unit after the first put> <reason> <unit after the refusal>
 * <commit's completion code>", then "p 4 <serial> /", "d" and "end".
 */
int FullThenCommit(DapContext *c, HQC hconn, HQC hobj, uint64_t serial) {
  const ObjectHandle *oh = kqiHandleAddress(hobj);
  void *address = nullptr;
  HSHMEMB block = oh != nullptr ? oh->Queue : NULL_HSHMEMB;
  if (oh == nullptr || xcsHSHMEMBtoPTRFn(&block, &address) != 0 || address == nullptr) return 30;
  LocalQAttrs &q = static_cast<QHandle *>(address)->Attributes.Local;
  // Whether the unit's start record is written: "soft" while not.
  const auto logged = [c] {
    HSHMEMB tcb = NULL_HSHMEMB;
    const ReturnCode rc = atmGetTranDetails(c, &tcb);
    return rc == 0 ? std::string("logged") : rc == arcW_SOFT_TRANSACTION ? std::string("soft") : std::to_string(rc);
  };
  // A non-persistent message in the unit first (lost at the restart): it writes no start record.
  KJMD md = kjmdemo::DatagramDescriptor(KJPER_NOT_PERSISTENT);
  if (kjmtest::Put(c, hconn, hobj, Data(0), &md, KJPMO_SYNCPOINT | KJPMO_NEW_MSG_ID).compCode != 0) return 33;
  const std::string before = logged();
  const int32_t maxDepth = q.MaxDepth;
  q.MaxDepth = q.CurrentDepth;
  md = kjmdemo::DatagramDescriptor(KJPER_PERSISTENT);
  const kjmtest::Outcome refused = kjmtest::Put(c, hconn, hobj, Data(serial), &md, KJPMO_SYNCPOINT | KJPMO_NEW_MSG_ID);
  q.MaxDepth = maxDepth;
  const std::string after = logged();
  zsqKernelHandle k = kqiKernelHandleOf(hconn);
  int32_t compCode = -1, reason = -1;
  kpiSyncPoint(c, &k, nullptr, kpiALL_RESOURCE_MANAGERS, 0, kpiSYNC_COMMIT, &compCode, &reason);
  kjmtest::HelperAck("full " + before + " " + std::to_string(refused.reason) + " " + after + " " +
                     std::to_string(compCode));
  md = kjmdemo::DatagramDescriptor(KJPER_PERSISTENT);
  if (kjmtest::Put(c, hconn, hobj, Data(serial), &md, KJPMO_SYNCPOINT | KJPMO_NEW_MSG_ID).compCode != 0) return 31;
  kjmtest::HelperAck("p 4 " + std::to_string(serial) + " /");
  kpiSyncPoint(c, &k, nullptr, kpiALL_RESOURCE_MANAGERS, 0, kpiSYNC_COMMIT, &compCode, &reason);
  if (compCode != 0) return 32;
  kjmtest::HelperAck("d");
  kjmtest::HelperAck("end");
  for (;;) pause();
}

/*
 * argv: root, seed, first serial, "define", "units", "global-units", "drain", "producer",
 * "producer-unit" or "full"; for "global-units" the test resource manager's switch file.
 * Starts the queue manager through the kernel (its restart
 * passes run first), connects, and for "define" defines the queue and
 * acknowledges "defined"; otherwise acknowledges what the queue holds
 * ("global-units": with what is in doubt, " / indoubt <coordinator's> <store's>"), then
 * runs kUnitsPerRun random units of work ("drain": two units, a put, then a
 * get and a put; "producer": two units, a put, then a get during which a
 * second connection puts, outside syncpoint or ("producer-unit") in a unit
 * of work of its own that it commits, and acknowledges "n <serial>"),
 * acknowledging "p <action> <puts> / <gets>" before each outcome and "d"
 * once it returned, and "end" after the last. Then waits to be cut.
 *
 * Gets win over puts in the random units beyond a depth of 6 or (half the
 * runs) 40 messages, and half the units on a queue of three messages or
 * fewer get every one and then put: the put then goes behind a message its
 * own unit of work took.
 */
KJM_CHILD(units_through_the_kernel) {
  kjmtest::HelperCloseAckPipeOnExec();
  if (!kjmtest::JoinQueueManager(argv)) return 10;
  DapContext c = kjmtest::NewContext(labpSessionAnchor->Set.Subpool);
  const std::string location = Location(argv[1]);
  const bool global = std::strcmp(argv[4], "global-units") == 0;
  int32_t compCode = -1, reason = -1;
  // Global units need qm.ini's resource managers, read as a start reads them.
  uint32_t chinit = 0;
  if (global && zutReadQMIniFile(1, c.Subpool, kQM, &chinit) != 0) return 19;
  kpiStartup(&c, kjmtest::Padded(kQM).c_str(), location.c_str(), location.c_str(), &compCode, &reason);
  if (compCode != 0) {
    std::fprintf(stderr, "the queue manager does not start: %d\n", reason);
    return 11;
  }
  kpiInitialise(&c, &compCode, &reason);
  if (compCode != 0) return 12;
  HQC hconn = NULL_HQC;
  kjmtest::Connect(&c, 0, &hconn, nullptr, &compCode, &reason);
  if (compCode != 0) {
    std::fprintf(stderr, "connect: %d\n", reason);
    return 13;
  }
  if (std::strcmp(argv[4], "define") == 0) {
    if (!DefineQueue(&c)) return 14;
    kjmtest::HelperAck("defined");
    for (;;) pause();
  }
  const HQC hobj = OpenQueue(&c, hconn, &reason);
  if (xstEqualHQC(hobj, NULL_HQC)) {
    std::fprintf(stderr, "open %s: %d\n", kQueue, reason);
    return 15;
  }
  const std::string held = Held(&c, hconn, hobj);
  kjmtest::HelperAck(global ? held + kjmwhole::InDoubt(&c) : held);
  kjmwhole::Participant side;
  if (global && (!kjmwhole::LoadParticipant(argv[5], &side) || side.write == nullptr)) return 40;
  std::mt19937_64 random(std::strtoull(argv[2], nullptr, 10));
  uint64_t serial = std::strtoull(argv[3], nullptr, 10);
  if (std::strcmp(argv[4], "full") == 0) return FullThenCommit(&c, hconn, hobj, serial);
  int64_t depth = std::atoll(held.c_str() + 5);
  const int64_t level = random() % 2 == 0 ? 6 : 40;  // the depth beyond which gets win
  const bool drain = std::strcmp(argv[4], "drain") == 0;
  const bool producerUnit = std::strcmp(argv[4], "producer-unit") == 0;
  const bool producer = producerUnit || std::strcmp(argv[4], "producer") == 0;
  const zsqKernelHandle k = kqiKernelHandleOf(hconn);
  for (int unit = 0; unit < (drain || producer ? 2 : kUnitsPerRun); ++unit) {
    // The unit's operations: 'P' a put, 'G' a get, 'O' a put by another connection.
    std::string plan = unit == 0 ? "P" : producer ? "GO" : "GP";
    int32_t action = kpiSYNC_COMMIT;
    if (!drain && !producer) {
      plan.clear();
      if (depth <= 3 && random() % 2 == 0) {
        plan.assign(static_cast<size_t>(depth > 0 ? depth : 0), 'G');
        plan += random() % 2 == 0 ? "P" : "PP";
      } else {
        const uint64_t putShare = depth > level ? 35 : 60;
        for (int i = 1 + static_cast<int>(random() % 3); i > 0; --i) plan += random() % 100 < putShare ? 'P' : 'G';
      }
      action = random() % 100 < 75 ? kpiSYNC_COMMIT : kpiSYNC_ROLLBACK;
    }
    xid_t branch{};
    if (global && !plan.empty()) {
      XID xid{};
      int32_t rmid = 1, started = 0, startedRmids[1] = {};
      kpiKJBEGIN(&c, k, 1, &rmid, &xid, &started, startedRmids, &compCode, &reason);
      if (compCode != 0 || started != 1) {
        std::fprintf(stderr, "begin: %d %d, %d started\n", compCode, reason, started);
        return 41;
      }
      tmiXIDToPlatform(&xid, &branch);
      if (side.sw->xa_start_entry(&branch, 1, TMNOFLAGS) != XA_OK) return 42;
    }
    std::string puts, gets;
    int64_t change = 0;
    for (const char op : plan) {
      if (op == 'P') {
        KJMD md = kjmdemo::DatagramDescriptor(KJPER_PERSISTENT);
        const kjmtest::Outcome o =
            kjmtest::Put(&c, hconn, hobj, Data(serial), &md, KJPMO_SYNCPOINT | KJPMO_NEW_MSG_ID);
        if (o.compCode != 0) {
          std::fprintf(stderr, "put: %d\n", o.reason);
          return 16;
        }
        puts += " " + std::to_string(serial++);
        ++change;
      } else if (op == 'G') {
        const kjmtest::Got g = kjmtest::Get(&c, hconn, hobj, KJGMO_SYNCPOINT, 0, 16384);
        if (g.compCode != 0 && g.reason == KJRC_NO_MSG_AVAILABLE) continue;
        if (g.compCode != 0) {
          std::fprintf(stderr, "get: %d\n", g.reason);
          return 17;
        }
        gets += " " + std::to_string(Whole(g.data));
        --change;
      } else if (op == 'O') {
        // The producer: its own connection on its own thread, a persistent put, committed when it returns.
        int failed = 0;
        std::thread([&] {
          DapContext pc = kjmtest::NewContext(labpSessionAnchor->Set.Subpool);
          HQC ph = NULL_HQC;
          int32_t cc = -1, rs = -1;
          kpiInitialise(&pc, &cc, &rs);
          if (cc != 0) failed = 20;
          if (failed == 0) kjmtest::Connect(&pc, 0, &ph, nullptr, &cc, &rs);
          if (failed == 0 && cc != 0) failed = 21;
          const HQC po = failed == 0 ? OpenQueue(&pc, ph, &rs, KJOO_OUTPUT) : NULL_HQC;
          if (failed == 0 && xstEqualHQC(po, NULL_HQC)) failed = 22;
          KJMD md = kjmdemo::DatagramDescriptor(KJPER_PERSISTENT);
          const uint32_t how = producerUnit ? KJPMO_SYNCPOINT : KJPMO_NO_SYNCPOINT;
          if (failed == 0 && kjmtest::Put(&pc, ph, po, Data(serial), &md, how | KJPMO_NEW_MSG_ID).compCode != 0)
            failed = 23;
          zsqKernelHandle pk = kqiKernelHandleOf(ph);
          if (failed == 0 && producerUnit) {
            kpiSyncPoint(&pc, &pk, nullptr, kpiALL_RESOURCE_MANAGERS, 0, kpiSYNC_COMMIT, &cc, &rs);
            if (cc != 0) failed = 24;
          }
          if (failed != 0) std::fprintf(stderr, "producer: step %d, reason %d\n", failed, rs);
        }).join();
        if (failed != 0) return failed;
        kjmtest::HelperAck("n " + std::to_string(serial++));
      }
    }
    if (global && !plan.empty()) {
      // A line in the side store under the same global unit, begun before its first operation.
      const xid_t p = branch;
      if (side.write(std::to_string(serial).c_str()) != 0 ||
          side.sw->xa_end_entry(const_cast<xid_t *>(&p), 1, TMSUCCESS) != XA_OK)
        return 44;
    }
    kjmtest::HelperAck("p " + std::to_string(action) + puts + " /" + gets);
    zsqKernelHandle handle = k;
    kpiSyncPoint(&c, &handle, nullptr, kpiALL_RESOURCE_MANAGERS, 0, action, &compCode, &reason);
    if (compCode != 0) {
      std::fprintf(stderr, "syncpoint %d: %d\n", action, reason);
      return 18;
    }
    if (action == kpiSYNC_COMMIT) depth += change;
    kjmtest::HelperAck("d");
  }
  kjmtest::HelperAck("end");
  for (;;) pause();
}

// ---- the test's side ----

using Unit = kjmtest::AcknowledgedUnit;

using Model = std::multiset<uint64_t>;

// The model after a unit's commit; false when it gets what the model does not hold.
bool Apply(const Unit &u, Model *m) {
  for (uint64_t s : u.puts) m->insert(s);
  bool held = true;
  for (uint64_t s : u.gets) {
    auto at = m->find(s);
    if (at == m->end()) held = false;
    else m->erase(at);
  }
  return held;
}

std::string Text(const Model &m) {
  std::string s = "[";
  for (uint64_t n : m) s += (s.size() > 1 ? " " : "") + std::to_string(n);
  return s + "]";
}

class UnitOfWorkPowerCut : public kjmtest::CrashFixture {
 protected:
  UnitOfWorkPowerCut() : CrashFixture(kQM) {}
  void SetUp() override {
    KjmTest::SetUp();
    if (HasFatalFailure()) return;
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
    GTEST_SKIP() << "the durable image and the crash points are built only with KJM_CRASH_POINTS";
#endif
    // Killed holders leave their locks to the next taker, killed log writers their requests; the
    // repair after a dead process reports the operation it found.
    for (const char *p : {"XC027042", "HL006005", "HL004001", "HL011001", "AT010003", "AT057002"}) AllowFfst(p);
    // The queue manager as a user creates it: no authorization service is built yet.
    setenv("KJSNOAUT", "1", 1);
    // crtkjm works as the product user, in a data root it may write.
    ASSERT_TRUE(kjmtest::GiveToProductUser(root()) && kjmtest::GiveToProductUser(path("kjs.ini")));
    ASSERT_EQ(Command({"crtkjm", kQM}), 0);
    SetUpCrash();
  }

  static int Command(std::vector<std::string> words) { return kjmwhole::StagedCommand(std::move(words)); }

  /*
   * The tree a cut may change: the log and the queue manager's data files.
   * Left out are the journal itself and what only the running processes
   * use (error logs, trace, the files naming System V keys).
   */
  kjmtest::TreeSnapshot State() const {
    kjmtest::TreeSnapshot s = kjmtest::SnapshotTree(root());
    const std::string data = std::string("qmgrs/") + kQM;
    for (auto it = s.nodes.begin(); it != s.nodes.end();) {
      const std::string &p = it->first;
      const bool keep = p.empty() || p == "log" || p.rfind("log/", 0) == 0 || p == "qmgrs" || p == data ||
                        (p.rfind(data + "/", 0) == 0 && p.find('@') == std::string::npos &&
                         p.rfind(data + "/errors", 0) != 0 && p.rfind(data + "/trace", 0) != 0 &&
                         p.rfind(data + "/esem", 0) != 0 && p.rfind(data + "/isem", 0) != 0 &&
                         p.rfind(data + "/msem", 0) != 0 && p.rfind(data + "/shmem", 0) != 0 &&
                         p.rfind(data + "/ssem", 0) != 0 && p.rfind(data + "/spipe", 0) != 0);
      it = keep ? std::next(it) : s.nodes.erase(it);
    }
    return s;
  }

  /*
   * Runs the helper in that mode until its acknowledgement that begins with
   * until, then kills all its processes (the page cache stays); what it
   * acknowledged.
   */
  std::vector<std::string> Acks(const std::string &mode, const std::string &until) {
    CrashHelper helper = CrashHelper::Start("units_through_the_kernel", {root(), "0", "1", mode});
    std::vector<std::string> acks;
    for (std::string line; helper.NextAck(&line, std::chrono::seconds(120));) {
      acks.push_back(line);
      if (line.rfind(until, 0) == 0) break;
    }
    helper.KillGroup();
    helper.Wait();
    Renew();
    return acks;
  }


  // The series of cut runs, each of kUnitsPerRun random units in that mode ("units" or "global-units").
  void Series(const std::string &mode);

  // The arguments of a run in that mode after the seed and first serial.
  std::vector<std::string> Arguments(const std::string &seed, uint64_t serial, const std::string &mode) const {
    std::vector<std::string> a{root(), seed, std::to_string(serial), mode};
    if (mode == "global-units") a.push_back(path("siderm.so"));
    return a;
  }
};

void UnitOfWorkPowerCut::Series(const std::string &mode) {
  const bool global = mode == "global-units";
  std::vector<std::string> steps(std::begin(kSteps), std::end(kSteps));
  if (global) steps.insert(steps.end(), std::begin(kGlobalSteps), std::end(kGlobalSteps));
  ASSERT_EQ(Acks("define", "defined"), std::vector<std::string>{"defined"});
  Model model;
  Unit pending;  // the unit whose outcome was asked for and not acknowledged (action 0: none)
  uint64_t serial = 1, expectedCalls = 0, expectedAcks = 0;
  struct {
    int cuts = 0, points = 0, moments = 0, kills = 0, restartsCut = 0, inFlightCommitted = 0, drainedAndPut = 0;
    size_t commits = 0, deepest = 0;
  } tally;
  const int runs = kjmtest::CrashRuns(kSuiteRuns);
  for (int run = 0; run <= runs && !HasFailure(); ++run) {
    // The first run goes uncut to learn how many calls and acknowledgements a run makes; the last only looks.
    const bool first = run == 0, last = run == runs;
    enum { kNone, kCall, kPoint, kMoment } how = kNone;
    if (!first && !last) {
      const uint64_t dice = random_() % 4;
      how = dice < 2 ? kCall : dice == 2 ? kPoint : kMoment;
    }
    const bool powerLost = how != kNone && random_() % 8 != 0;
    const uint64_t cut = how == kCall ? 1 + random_() % (expectedCalls + 1) : 0;
    const std::string point = how == kPoint ? steps[random_() % steps.size()] : "";
    const uint64_t killAt = how == kMoment ? 1 + random_() % expectedAcks : 0;
    const uint64_t helperSeed = random_();
    std::string where = "run " + std::to_string(run) + " (KJM_CRASH_SEED=" + std::to_string(seed_) + ", ";
    where += how == kCall    ? "cut at file call " + std::to_string(cut)
             : how == kPoint ? "cut at " + point
             : how == kMoment ? "cut after acknowledgement " + std::to_string(killAt)
                              : "not cut";
    where += powerLost ? ", power lost)" : ", killed)";
    SCOPED_TRACE(where);

    journal_.Prepare();
    const kjmtest::TreeSnapshot before = State();
    // Every other run (and each cut at a queued commit) starts the queue manager with combined commits.
    CrashHelper::Environment environment = Armed(cut, point);
    if (run % 2 == 1 || point.rfind("atm-commit-", 0) == 0) environment.push_back({"KJM_COMBINED_COMMITS", "1"});
    CrashHelper helper = CrashHelper::Start("units_through_the_kernel",
                                            Arguments(std::to_string(helperSeed), serial, mode), environment);
    bool restarted = false, ended = false;
    uint64_t acks = 0;
    auto take = [&](const std::string &line) {
      ++acks;


      if (line.rfind("held ", 0) == 0) {
        // What the restart left: the model, and the unit in flight at the last cut whole or not at all.
        restarted = true;
        std::istringstream in(line.substr(5));
        std::string depth, colon;
        in >> depth >> colon;
        Model held;
        for (uint64_t s; in >> s;) held.insert(s);
        EXPECT_EQ(line.find("failed"), std::string::npos) << line;
        if (global) {
          const size_t slash = line.find(" / indoubt ");
          EXPECT_TRUE(slash != std::string::npos && line.substr(slash) == " / indoubt 0 0")
              << line << ": the restart leaves nothing in doubt";
        }
        Model with = model;
        const bool committable = pending.action == kpiSYNC_COMMIT && Apply(pending, &with);
        if (committable && held == with && held != model) {
          model = with;
          ++tally.inFlightCommitted;
        }
        EXPECT_EQ(held, model) << "the queue holds " << Text(held) << "; acknowledged " << Text(model)
                               << (committable ? ", or with the unit in flight " + Text(with) : "");
        EXPECT_EQ(depth, std::to_string(held.size())) << "the depth counts only what may be got";
        // Go on from what is there, so that one failure does not hide the next.
        model = held;
        pending = Unit{};
        tally.deepest = std::max(tally.deepest, held.size());
        if (last) ended = true;
      } else if (line[0] == 'p') {
        pending = kjmtest::ParseUnit(line);
        for (uint64_t s : pending.puts) serial = std::max(serial, s + 1);
      } else if (line == "d") {
        if (pending.action == kpiSYNC_COMMIT) {
          if (!model.empty() && pending.gets.size() == model.size() && !pending.puts.empty()) ++tally.drainedAndPut;
          EXPECT_TRUE(Apply(pending, &model)) << "a unit of work got a message the queue did not hold";
          ++tally.commits;
        }
        pending = Unit{};
      } else if (line == "end") {
        ended = true;
      }
    };
    for (std::string line; !ended && helper.NextAck(&line, std::chrono::seconds(120));) {
      take(line);
      if (how == kMoment && acks == killAt) {
        // A random moment within the next stretch of work.
        std::this_thread::sleep_for(std::chrono::microseconds(random_() % 3000));
        break;
      }
    }
    helper.KillGroup();
    // What the helper acknowledged before the cut reached it counts too.
    for (std::string line; helper.NextAck(&line, std::chrono::seconds(10));) take(line);
    if (first) {
      ASSERT_TRUE(ended) << "the uncut run did not run through";
      expectedCalls = journal_.Recorded();
      expectedAcks = acks;
      ASSERT_GT(expectedCalls, 0u) << "the queue manager's file calls were not journaled";
    }
    const int status = helper.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the helper ended with status " << status;
    if (!restarted) ++tally.restartsCut;
    if (how == kCall) ++tally.cuts;
    if (how == kPoint) ++tally.points;
    if (how == kMoment) ++tally.moments;
    if (how != kNone && !powerLost) ++tally.kills;
    if (powerLost) journal_.ApplyPowerCut(before, random_);
    Renew();
  }
  std::printf("%s: %d runs: %d cut at file calls, %d at recorded steps, %d at random moments (%d of all killed without a power cut), "
              "%d during the restart; %zu commits acknowledged (%d took every message and put), %d units in flight "
              "found committed, deepest queue %zu; a run makes about %llu file calls\n",
              mode.c_str(), runs, tally.cuts, tally.points, tally.moments, tally.kills, tally.restartsCut, tally.commits,
              tally.drainedAndPut, tally.inFlightCommitted, tally.deepest,
              static_cast<unsigned long long>(expectedCalls));
}

TEST_F(UnitOfWorkPowerCut, EveryAcknowledgedCommitIsThereOnceAndNothingUncommittedIsLeftAfterAnyCut) {
  Series("units");
}

// The queue manager with the test resource manager as its resource manager 1.
class GlobalUnitPowerCut : public UnitOfWorkPowerCut {
 protected:
  void SetUp() override {
    UnitOfWorkPowerCut::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (kSideSwitch[0] == '\0') GTEST_SKIP() << "the test resource manager was not built";
    std::filesystem::copy_file(kSideSwitch, path("siderm.so"));
    const std::string ini = path(std::string("qmgrs/") + kQM + "/qm.ini");
    kjmtest::WriteFile(ini, kjmtest::ReadFile(ini) + "XAResourceManager:\n   Name=SIDE\n   SwitchFile=" +
                                path("siderm.so") + "\n   XAOpenString=state=" + path("side.state") +
                                ",store=" + path("side.store") + "\n");
  }
};

TEST_F(GlobalUnitPowerCut, EveryAcknowledgedGlobalUnitIsThereOnceAndNothingUncommittedOrInDoubtIsLeftAfterAnyCut) {
  Series("global-units");
}

}  // namespace

namespace {

TEST_F(UnitOfWorkPowerCut, APutIsThereAfterARestartWhenItsUnitOfWorkGotTheQueuesLastMessage) {
  ASSERT_EQ(Acks("define", "defined"), std::vector<std::string>{"defined"});
  // One message committed; then one unit of work gets it and puts another.
  ASSERT_EQ(Acks("drain", "end"), (std::vector<std::string>{"held 0 :", "p 4 1 /", "d", "p 4 2 / 1", "d", "end"}));
  // Killed before any checkpoint took the queue's file: the restart redoes both units from the log.
  EXPECT_EQ(Acks("drain", "held"), std::vector<std::string>{"held 1 : 2"});
}

TEST_F(UnitOfWorkPowerCut, APersistentPutRefusedAfterItsUnitsStartRecordLeavesNothingAndTheNextUnitCommits) {
  ASSERT_EQ(Acks("define", "defined"), std::vector<std::string>{"defined"});
  ASSERT_EQ(Acks("full", "end"), (std::vector<std::string>{"held 0 :", "full soft 2053 logged 0", "p 4 1 /", "d", "end"}));
  // The restart reads the unit that holds only a start record and its commit from the log.
  EXPECT_EQ(Acks("drain", "held"), std::vector<std::string>{"held 1 : 1"});
}

// The producer puts outside syncpoint, or in a unit of work of its own that it commits.
class UnitOfWorkPowerCutProducer : public UnitOfWorkPowerCut, public testing::WithParamInterface<const char *> {};

TEST_P(UnitOfWorkPowerCutProducer, AProducersPutIsThereAfterARestartWhenAConsumerCommittedTheGetOfTheLastMessage) {
  ASSERT_EQ(Acks("define", "defined"), std::vector<std::string>{"defined"});
  // One message committed; a consumer gets it under syncpoint, a producer puts another on its own connection,
  // then the consumer commits.
  ASSERT_EQ(Acks(GetParam(), "end"),
            (std::vector<std::string>{"held 0 :", "p 4 1 /", "d", "n 2", "p 4 / 1", "d", "end"}));
  EXPECT_EQ(Acks(GetParam(), "held"), std::vector<std::string>{"held 1 : 2"});
}

INSTANTIATE_TEST_SUITE_P(OutsideAndInsideAUnitOfWork, UnitOfWorkPowerCutProducer,
                         testing::Values("producer", "producer-unit"),
                         [](const testing::TestParamInfo<const char *> &i) {
                           return std::string(i.param) == "producer" ? "OutsideSyncpoint" : "InAUnitOfWorkItCommits";
                         });

}  // namespace
