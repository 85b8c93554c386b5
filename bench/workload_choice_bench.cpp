// Cost of the workload choice of a cluster queue, the work of every put to one:
// rfiChooseOne over gathered candidates, and rfxChooseQ with its query and the
// registrations it keeps, for 2, 10 and 50 instances in a cache in a private
// data root. Beside them, in the same run: one pass over the same candidates
// that reads each one's channel state and stamp and keeps the least recently
// chosen, the least work any choice among them must do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/lib/remote/cluster_cache_records.h"
#include "bench_baselines.h"
#include "bench_root.h"
#include "cache/workload_choice.h"
#include "common_services.h"
#include "status/channel_status_table.h"
#include "work_area/channel_work_area.h"

namespace {

constexpr const char *kSubpool = "QM1";
constexpr uint16_t kMainSubpool = 0x2203;

kjmbench::Root *benchRoot = nullptr;
SubpoolHandle hsp{};
ChannelWorkArea wa;
CacheHandle *cache = nullptr;

std::string queue_name(int n) { return "BENCH.Q" + std::to_string(n); }

// n instances of BENCH.Q<n>, each on a queue manager of its own.
bool add_instances(int n) {
  for (int i = 0; i < n; ++i) {
    const std::string qm = "QM" + std::to_string(n) + "." + std::to_string(i);
    rfxCLUSTER_Q_MGR m = cachetest::QMgr(qm, "TO." + qm, rfxQMF_INUSE);
    m.Wdr.ChannelState = rrxCS_RUNNING;
    ClusterRecord r = cachetest::Record("C1");
    rfxCLUSTER_Q_MGR *cm = nullptr;
    if (rfxAddCLQMGR(&wa, cache, 0, &m, &r, &cm) != 0) return false;
    rfxCLUSTER_Q q = cachetest::Queue(queue_name(n), qm);
    rfxCLUSTER_Q *cq = nullptr;
    if (rfxAddCLQ(&wa, cache, 0, &q, &r, &cq) != 0) return false;
  }
  return true;
}

bool set_up() {
  benchRoot = new kjmbench::Root(kSubpool);
  if (!benchRoot->started()) return false;
  if (xcsInitialize(xcsINIT_CREATE, kMainSubpool, kSubpool, benchRoot->dir().c_str(), &hsp) != 0) return false;
  rrxInitWorkArea(&wa, kSubpool);
  wa.Subpool = hsp;
  if (rfiCreateCacheSet(&wa, 4 * 1024 * 1024, &cache) != 0) return false;
  for (int n : {2, 10, 50})
    if (!add_instances(n)) return false;
  return true;
}

void tear_down() {
  if (cache != nullptr) rfxDestroyCache(&wa, cache);
  xcsTerminate(hsp, xcsTERM_DESTROY);
  delete benchRoot;
}

// The gathered candidates of BENCH.Q<n>, in arrays of twice their number.
struct Gathered {
  std::vector<rfxCLUSTER_Q_MGR *> qmgrs;
  std::vector<rfxCLUSTER_Q *> queues;
  int32_t n = 0;
};

Gathered gather(int n) {
  Gathered g;
  g.qmgrs.resize(2 * static_cast<size_t>(n));
  g.queues.resize(2 * static_cast<size_t>(n));
  g.n = n;
  int32_t count = n, s1 = 0, s2 = 0;
  const std::string name(queue_name(n) + std::string(48 - queue_name(n).size(), ' '));
  rfxQueryQCLQMGR(&wa, cache, rfxSTATE_LIVE, name.c_str(), &count, g.qmgrs.data(), g.queues.data(), 0, nullptr, &s1,
                  &s2);
  rfxDeregister(&wa, cache, -1, &s1);
  rfxDeregister(&wa, cache, -1, &s2);
  return g;
}

KJWXP parms() { return cachetest::WorkloadParms(); }

void BM_ChooseOne(benchmark::State &state) {
  Gathered g = gather(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    KJWXP p = parms();
    rfxCLUSTER_Q_MGR *m = nullptr;
    rfxCLUSTER_Q *q = nullptr;
    int32_t index = -1;
    rfiChooseOne(&wa, cache, nullptr, &p, 0, g.n, g.qmgrs.data(), g.queues.data(), &m, &q, &index);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ChooseOne)->Arg(2)->Arg(10)->Arg(50);

void BM_ChooseQ(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const std::string name(queue_name(n) + std::string(48 - queue_name(n).size(), ' '));
  for (auto _ : state) {
    KJWXP p = parms();
    rfxCLUSTER_Q_MGR *m = nullptr;
    rfxCLUSTER_Q *q = nullptr;
    int32_t s1 = 0, s2 = 0;
    rfxChooseQ(&wa, cache, name.c_str(), nullptr, &p, &m, &q, 0, &s1, &s2);
    rfxDeregister(&wa, cache, -1, &s1);
    rfxDeregister(&wa, cache, -1, &s2);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ChooseQ)->Arg(2)->Arg(10)->Arg(50);

// The floor: one read of each candidate's state and stamp, the oldest kept and stamped.
void BM_LeastRecentScan(benchmark::State &state) {
  Gathered g = gather(static_cast<int>(state.range(0)));
  uint32_t counter = 0;
  for (auto _ : state) {
    rfxCLUSTER_Q_MGR *best = nullptr;
    for (int32_t i = 0; i < g.n; ++i) {
      rfxCLUSTER_Q_MGR *m = g.qmgrs[static_cast<size_t>(i)];
      if (g.queues[static_cast<size_t>(i)]->Wqr.InhibitPut != 0 || m->Wdr.ChannelState != rrxCS_RUNNING) continue;
      if (best == nullptr || m->ChlSeq < best->ChlSeq) best = m;
    }
    if (best != nullptr) best->ChlSeq = ++counter;
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_LeastRecentScan)->Arg(2)->Arg(10)->Arg(50);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!set_up()) {
    std::fprintf(stderr, "workload_choice_bench: cannot set up the cache\n");
    tear_down();
    return 1;
  }
  kjmbench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<kjmbench::Row> rows;
  for (const char *n : {"2", "10", "50"}) {
    rows.push_back({"rank and choose, candidates given", std::string("BM_ChooseOne/") + n, "one scan of them",
                    std::string("BM_LeastRecentScan/") + n, false, 0});
    rows.push_back({"query, choose and register", std::string("BM_ChooseQ/") + n, "one scan of them",
                    std::string("BM_LeastRecentScan/") + n, false, 0});
  }
  const int missed = kjmbench::PrintBaselines(reporter, rows);
  benchmark::Shutdown();
  tear_down();
  return missed;
}
