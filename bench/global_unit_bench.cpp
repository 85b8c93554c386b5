// A global unit of work beside its two halves, measured by one program in one run on one
// machine: a queue manager of its own (created by crtkjm, started in this process through
// the kernel: the real log and its writer, store, transaction manager and coordinator) with
// PostgreSQL as its XAResourceManager (our switch over libpq, ThreadOfControl THREAD, a session
// per thread), and a PostgreSQL server of its own started with fsync on, so that its commits
// are as durable as the queue manager's.
//
//   BM_GlobalUnit: KJBEGIN (kpiKJBEGIN over rmid 1), the application's xa_start, one 1 KiB
//     persistent put under syncpoint, one row inserted through the branch's session, xa_end,
//     and KJCMIT (kpiSyncPoint): the two-phase commit.
//   BM_LocalUnit: the put and its commit without KJBEGIN: the store's own unit of work.
//   BM_PostgresTwoPhase: PostgreSQL's own BEGIN, the same insert, PREPARE TRANSACTION and
//     COMMIT PREPARED on a libpq session of the thread.
//   BM_HalvesInterleaved: both halves one after the other in a global unit's order, nobody
//     coordinating them (the put, BEGIN and the insert, PREPARE TRANSACTION, the store's
//     commit, COMMIT PREPARED): what the machine charges for two durable sides taking turns,
//     which the sum of the two measured apart does not show.
//
// Each by 1 and 8 threads (one connection or session each). At the end the program prints,
// per thread count, the cost of one unit of each kind (the inverse of its rate) and the
// target: a global unit should cost at most the sum of the local unit and PostgreSQL's
// two-phase commit, plus 20%.
// Then, for one application's global units, what each costs in counts the machine's load does
// not change (the switch's round trips to PostgreSQL, the thread's context switches) and the
// time of each phase and of each call into the switch.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_commands.h"
#include "bench_root.h"
#include "demo_messages.h"
#include "lqm/coordinator/xa_interface.h"
#include "lqm/coordinator/xa_xids.h"
#include "postgresql_server.h"
#include "queue_manager_subpool.h"
#include "session_anchors.h"
#include "lqm/kernel/kernel_anchor.h"
#include "whole_queue_manager.h"

namespace {

constexpr const char *kQM = "QM1";
constexpr const char *kQueue = "Q.BENCH";
constexpr uint32_t kMessageBytes = 1024;

kjmbench::Root *benchRoot = nullptr;
kjmbench::QueueManagerSubpool qm;
std::unique_ptr<kjmtest::PostgresServer> server;
DapContext mainContext{};
bool started = false;
std::atomic<int64_t> nextKey{1};
std::mutex ratesLock;
std::map<std::pair<std::string, int>, double> rates;  // {kind, threads} -> units per second

// Where one application's global unit spends its time, phase by phase (the 1-thread run only,
// so that the phases are not shared with other threads' waits), and what it costs in counts
// that do not depend on the machine's load: the switch's round trips to PostgreSQL, and the
// thread's context switches.
enum Phase { kBegin, kStart, kPut, kInsert, kEnd, kCommit, kPhases };
constexpr const char *kPhaseNames[kPhases] = {"KJBEGIN", "xa_start", "put", "insert", "xa_end", "KJCMIT"};
// The switch's entries as kjmpgStatistics lists them.
constexpr int kEntries = 7;
constexpr const char *kEntryNames[kEntries] = {"xa_start",   "xa_end",     "xa_prepare", "xa_commit",
                                              "xa_rollback", "xa_recover", "execute"};
using Statistics = uint64_t (*)(uint64_t *, uint64_t *);

struct Split {
  double phase[kPhases] = {};
  uint64_t units = 0, roundTrips = 0, voluntary = 0, involuntary = 0;
  uint64_t calls[kEntries] = {}, nanoseconds[kEntries] = {};
};
Split globalSplit;

bool fail(const std::string &what) {
  std::fprintf(stderr, "global_unit_bench: %s\n", what.c_str());
  return false;
}

DapContext NewContext() {
  DapContext c{};
  c.Subpool = qm.subpool;
  c.ThreadAnchorBlock = NULL_HSHMEMB;
  c.Options = zslDAP_CONTEXT_OPTIONS;
  return c;
}

bool set_up() {
  benchRoot = new kjmbench::Root();
  if (!benchRoot->started()) return fail("no data root");
  const std::string root = benchRoot->dir();
  setenv("KJSNOAUT", "1", 1);
  kjmbench::make_dirs(root + "/log");  // the default log location under the data root
  // Queue managers made here live in this root.
  if (FILE *f = std::fopen((root + "/kjs.ini").c_str(), "w")) {
    std::fprintf(f, "AllQueueManagers:\n   DefaultPrefix=%s\n", root.c_str());
    std::fclose(f);
  }
  if (!kjmbench::GiveRootToCommands(root)) return fail("the data root cannot be given to the product user kjm");
  if (kjmwhole::StagedCommand({"crtkjm", kQM}) != 0) return fail("crtkjm failed");
  std::string why;
  chmod(root.c_str(), 0711);  // the server runs as an unprivileged user, in a folder under the root
  server = kjmtest::PostgresServer::Start(root + "/pg", &why, true);
  if (server == nullptr) return fail("PostgreSQL cannot start: " + why);
  if (!server->Sql("CREATE TABLE t (k bigint PRIMARY KEY, v text)")) return fail("no table");
  const std::string ini = root + "/qmgrs/" + kQM + "/qm.ini";
  if (FILE *f = std::fopen(ini.c_str(), "a")) {
    std::fprintf(f, "XAResourceManager:\n   Name=PG\n   SwitchFile=%s\n   XAOpenString=%s binding=thread\n"
                 "   ThreadOfControl=THREAD\n",
                 KJM_BENCH_POSTGRESQL_SWITCH, server->OpenString().c_str());
    std::fclose(f);
  }
  if (!qm.start(kQM, root, true)) return fail("no session anchor");
  mainContext = NewContext();
  if (const int32_t reason = kjmwhole::StartQueueManager(&mainContext, root, kQM); reason != 0)
    return fail("the queue manager does not start: " + std::to_string(reason));
  started = true;
  HQC hconn = NULL_HQC;
  if (kjmwhole::ConnectQueueManager(&mainContext, kQM, &hconn) != 0) return fail("no connection");
  if (!kjmwhole::DefineLocalQueue(&mainContext, kQueue)) return fail("no queue");
  return true;
}

void tear_down() {
  if (started) (void)kpiShutdown(&mainContext, 0);
  server.reset();
  qm.end();
  delete benchRoot;
}

// One thread's connection, queue handle and the application's view of the switch.
struct Session {
  DapContext context = NewContext();
  HQC hconn = NULL_HQC, hobj = NULL_HQC;
  xa_switch_t *sw = nullptr;
  int (*execute)(int, const char *) = nullptr;
  Statistics statistics = nullptr;
  KJMD md = kjmdemo::DatagramDescriptor(KJPER_PERSISTENT);
  std::string data = std::string(kMessageBytes, 'g');
  bool ok = false;

  Session() {
    int32_t reason = 0;
    if (kjmwhole::ConnectQueueManager(&context, kQM, &hconn) != 0) return;
    hobj = kjmwhole::OpenLocalQueue(&context, hconn, kQueue, &reason, KJOO_OUTPUT);
    void *module = dlopen(KJM_BENCH_POSTGRESQL_SWITCH, RTLD_NOW);
    auto start = module != nullptr ? reinterpret_cast<void *(*)()>(dlsym(module, "KJStart")) : nullptr;
    execute = module != nullptr ? reinterpret_cast<int (*)(int, const char *)>(dlsym(module, "kjmpgExecute")) : nullptr;
    statistics = module != nullptr ? reinterpret_cast<Statistics>(dlsym(module, "kjmpgStatistics")) : nullptr;
    sw = start != nullptr ? static_cast<xa_switch_t *>(start()) : nullptr;
    ok = !xstEqualHQC(hobj, NULL_HQC) && sw != nullptr && execute != nullptr;
  }
  ~Session() {
    zsqKernelHandle h = kqiKernelHandleOf(hconn);
    int32_t cc = 0, rs = 0;
    // The thread's resource managers are closed with its connection; the next run's threads
    // open their own sessions.
    kpiTerminate(&context, &h, &cc, &rs);
  }
};

// Each thread's units over its own time; the run's rate is the sum over its threads.
template <typename Unit>
void run(benchmark::State &state, const char *kind, Unit unit) {
  const std::pair<std::string, int> key{kind, state.threads()};
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> hold(ratesLock);
    rates[key] = 0;  // before the threads start together: nobody adds yet
  }
  uint64_t mine = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!unit()) {
      state.SkipWithError("a unit of work failed");
      break;
    }
    ++mine;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["units_per_s"] = benchmark::Counter(static_cast<double>(mine), benchmark::Counter::kIsRate);
  std::lock_guard<std::mutex> hold(ratesLock);
  if (seconds > 0) rates[key] += static_cast<double>(mine) / seconds;
}

void BM_GlobalUnit(benchmark::State &state) {
  if (!started) {
    state.SkipWithError("no queue manager");
    return;
  }
  Session s;
  if (!s.ok) {
    state.SkipWithError("no session");
    return;
  }
  const int32_t rmids[1] = {1};
  const bool split = state.threads() == 1;
  Split mine;
  // A switch without figures (an older build of it) gives the phases alone.
  uint64_t calls0[kEntries] = {}, nanoseconds0[kEntries] = {};
  const uint64_t trips0 = s.statistics != nullptr ? s.statistics(calls0, nanoseconds0) : 0;
  rusage usage0{};
  getrusage(RUSAGE_THREAD, &usage0);
  using Clock = std::chrono::steady_clock;
  run(state, "global", [&] {
    Clock::time_point stamp = Clock::now();
    // Adds the time since the last stamp to a phase.
    auto phase = [&](Phase p) {
      const Clock::time_point now = Clock::now();
      mine.phase[p] += std::chrono::duration<double>(now - stamp).count();
      stamp = now;
    };
    XID xid{};
    int32_t startedCount = 0, startedRmids[1] = {}, cc = -1, rs = -1;
    kpiKJBEGIN(&s.context, kqiKernelHandleOf(s.hconn), 1, rmids, &xid, &startedCount, startedRmids, &cc, &rs);
    if (cc != 0 || startedCount != 1) return false;
    phase(kBegin);
    xid_t p{};
    tmiXIDToPlatform(&xid, &p);
    if (s.sw->xa_start_entry(&p, 1, TMNOFLAGS) != XA_OK) return false;
    phase(kStart);
    if (kjmwhole::PutMessage(&s.context, s.hconn, s.hobj, s.data, s.md, KJPMO_SYNCPOINT | KJPMO_NEW_MSG_ID) != 0)
      return false;
    phase(kPut);
    const std::string insert = "INSERT INTO t VALUES (" + std::to_string(nextKey++) + ", 'global')";
    if (s.execute(1, insert.c_str()) != 0) return false;
    phase(kInsert);
    if (s.sw->xa_end_entry(&p, 1, TMSUCCESS) != XA_OK) return false;
    phase(kEnd);
    kjmwhole::SyncPoint(&s.context, s.hconn, kpiSYNC_COMMIT, &cc, &rs);
    phase(kCommit);
    ++mine.units;
    return cc == 0;
  });
  if (!split || mine.units == 0) return;
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  mine.roundTrips = s.statistics != nullptr ? s.statistics(mine.calls, mine.nanoseconds) - trips0 : 0;
  for (int e = 0; e < kEntries; ++e) {
    mine.calls[e] -= calls0[e];
    mine.nanoseconds[e] -= nanoseconds0[e];
  }
  mine.voluntary = static_cast<uint64_t>(usage.ru_nvcsw - usage0.ru_nvcsw);
  mine.involuntary = static_cast<uint64_t>(usage.ru_nivcsw - usage0.ru_nivcsw);
  std::lock_guard<std::mutex> hold(ratesLock);
  globalSplit = mine;  // the last (longest) run of the benchmark's repetitions
}

void BM_LocalUnit(benchmark::State &state) {
  if (!started) {
    state.SkipWithError("no queue manager");
    return;
  }
  Session s;
  if (!s.ok) {
    state.SkipWithError("no session");
    return;
  }
  run(state, "local", [&] {
    if (kjmwhole::PutMessage(&s.context, s.hconn, s.hobj, s.data, s.md, KJPMO_SYNCPOINT | KJPMO_NEW_MSG_ID) != 0)
      return false;
    int32_t cc = -1, rs = -1;
    kjmwhole::SyncPoint(&s.context, s.hconn, kpiSYNC_COMMIT, &cc, &rs);
    return cc == 0;
  });
}

bool ok(PGconn *c, const std::string &sql) {
  PGresult *r = PQexec(c, sql.c_str());
  const bool good = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  return good;
}

void BM_PostgresTwoPhase(benchmark::State &state) {
  if (!started) {
    state.SkipWithError("no PostgreSQL");
    return;
  }
  const std::string conninfo = server->OpenString();
  PGconn *c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    state.SkipWithError("no PostgreSQL session");
    PQfinish(c);
    return;
  }
  run(state, "postgres", [&] {
    const std::string key = std::to_string(nextKey++), gid = "bench-" + key;
    return ok(c, "BEGIN") && ok(c, "INSERT INTO t VALUES (" + key + ", 'raw')") &&
           ok(c, "PREPARE TRANSACTION '" + gid + "'") && ok(c, "COMMIT PREPARED '" + gid + "'");
  });
  PQfinish(c);
}

void BM_HalvesInterleaved(benchmark::State &state) {
  if (!started) {
    state.SkipWithError("no queue manager");
    return;
  }
  Session s;
  PGconn *c = PQconnectdb(server->OpenString().c_str());
  if (!s.ok || PQstatus(c) != CONNECTION_OK) {
    state.SkipWithError("no session");
    PQfinish(c);
    return;
  }
  run(state, "interleaved", [&] {
    const std::string key = std::to_string(nextKey++), gid = "both-" + key;
    if (kjmwhole::PutMessage(&s.context, s.hconn, s.hobj, s.data, s.md, KJPMO_SYNCPOINT | KJPMO_NEW_MSG_ID) != 0)
      return false;
    if (!ok(c, "BEGIN;INSERT INTO t VALUES (" + key + ", 'both')") || !ok(c, "PREPARE TRANSACTION '" + gid + "'"))
      return false;
    int32_t cc = -1, rs = -1;
    kjmwhole::SyncPoint(&s.context, s.hconn, kpiSYNC_COMMIT, &cc, &rs);
    return cc == 0 && ok(c, "COMMIT PREPARED '" + gid + "'");
  });
  PQfinish(c);
}

BENCHMARK(BM_LocalUnit)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PostgresTwoPhase)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HalvesInterleaved)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GlobalUnit)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
  kjmbench::PrepareForCommands("global_unit_bench");
  benchmark::Initialize(&argc, argv);
  const bool ready = set_up();
  if (!ready) std::fprintf(stderr, "global_unit_bench: the queue manager or PostgreSQL is not there; runs skip\n");
  benchmark::RunSpecifiedBenchmarks();
  for (int threads : {1, 8}) {
    const double local = rates[{"local", threads}], pg = rates[{"postgres", threads}],
                 global = rates[{"global", threads}], both = rates[{"interleaved", threads}];
    if (local <= 0 || pg <= 0 || global <= 0) continue;
    const double limit = (1.0 / local + 1.0 / pg) * 1.2;
    std::printf("%d thread%s: global unit %.0f/s (%.3f ms), local unit %.0f/s, PostgreSQL PREPARE+COMMIT PREPARED "
                "%.0f/s; limit %.3f ms (sum + 20%%): global/limit %.2f\n",
                threads, threads == 1 ? "" : "s", global, 1000.0 / global, local, pg, 1000.0 * limit,
                (1.0 / global) / limit);
    if (both > 0)
      std::printf("  the halves interleaved, uncoordinated: %.3f ms (%.2f x their sum apart); global/interleaved %.2f\n",
                  1000.0 / both, (1.0 / both) / (1.0 / local + 1.0 / pg), both / global);
  }
  if (const Split &g = globalSplit; g.units > 0) {
    const double n = static_cast<double>(g.units);
    std::printf("1 thread, one global unit of %llu:", static_cast<unsigned long long>(g.units));
    if (g.roundTrips > 0)
      std::printf(" %.1f PostgreSQL round trips,", static_cast<double>(g.roundTrips) / n);
    else
      std::printf(" PostgreSQL round trips not counted by this switch,");
    std::printf(" %.1f voluntary and %.1f involuntary context switches of the application's thread\n  phases (ms):",
                static_cast<double>(g.voluntary) / n, static_cast<double>(g.involuntary) / n);
    for (int p = 0; p < kPhases; ++p) std::printf(" %s %.3f", kPhaseNames[p], 1000.0 * g.phase[p] / n);
    if (g.roundTrips > 0) std::printf("\n  switch entries (calls, ms per unit):");
    for (int e = 0; e < kEntries; ++e)
      if (g.calls[e] > 0)
        std::printf(" %s %.2f %.3f", kEntryNames[e], static_cast<double>(g.calls[e]) / n,
                    static_cast<double>(g.nanoseconds[e]) / 1e6 / n);
    std::printf("\n");
  }
  tear_down();
  benchmark::Shutdown();
  return 0;
}
