// Checks per second of the authority component for a principal it has
// cached, on a queue whose authority file holds a few groups, from 1 and 8
// threads; beside it, in the same run and on the same file, what the check
// cannot do without: opening the file, reading it and parsing its stanzas,
// by this program with the C library alone. The check reads the file each
// time (nothing keeps its content between checks: a cache of it would have
// to watch the file's modification time), so the raw read is its limit; the
// target is at least half its rate.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "authority_component.h"
#include "bench_root.h"
#include "common_services.h"
#include "lqm/catalogue/persistence_areas.h"
#include "plug_services.h"
#include "private_storage.h"
#include "user_database.h"
#include "running_checks.h"
#include "session_anchors.h"

namespace {

constexpr const char *kQM = "QM1";
constexpr double kTarget = 0.5;

kjmbench::Root *benchRoot = nullptr;
SubpoolHandle subpool{};
SessionAnchor *anchor = nullptr;
ServiceAnchor *service = nullptr;
EntryPointVector *vector = nullptr;
std::string principal;  // this process's user, 12 characters
std::string file;
std::string group;  // its primary group

std::string Pad(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

uint32_t stored_name(DapContext *, const char *, uint32_t, char *stored, uint32_t *length) {
  std::snprintf(stored, *length, "queues/BENCH!Q");
  return 0;
}

bool set_up() {
  benchRoot = new kjmbench::Root(kQM);
  if (!benchRoot->started()) return false;
  const std::string root = benchRoot->dir();
  if (xcsInitialize(xcsINIT_CREATE, zslMAIN_SUBPOOL_ATTRIBUTES, kQM, root.c_str(), &subpool) != 0) return false;
  if (zslCreateSessionAnchor(subpool, root.c_str(), Pad(kQM, 48).c_str(), kQM, zapSTATUS_RUNNING, &anchor) != 0)
    return false;
  for (const char *d : {"/qmgrs/QM1/auth/queues", "/qmgrs/QM1/auth/namelist", "/qmgrs/QM1/auth/procdef",
                        "/qmgrs/QM1/auth/qmanager"})
    kjmbench::make_dirs(root + d);
  zfuSetStoredNameLookup(stored_name);
  if (zfp_ss_create_service(zfpAUTHORIZATION_SERVICE, 9, &service) != 0) return false;
  void *storage = nullptr;
  const uint32_t length = sizeof(EntryPointVector) + 9 * sizeof(zfpEntryPoint);
  if (xcsGetMem(28, 0, length, 0, &storage) != 0) return false;
  std::memset(storage, 0, length);
  vector = static_cast<EntryPointVector *>(storage);
  std::memcpy(vector->StrucId, zfpENTRY_POINT_VECTOR_EYE, 4);
  vector->Owner = service;
  std::string qm = Pad(kQM, 48);
  int32_t version = 2, cc = -1, rs = -1;
  zfu_as_init(vector, zfpOPTIONS_GLOBAL, qm.data(), 0, nullptr, &version, &cc, &rs);
  if (cc != 0) return false;
  std::string user;
  uint32_t gid = 0;
  if (zfuDatabase().NameOfUid(getuid(), &user) != 0 || user.size() > 12 ||
      zfuDatabase().PrimaryGroupOfUser(user.c_str(), &gid) != 0 || zfuDatabase().NameOfGid(gid, &group) != 0)
    return false;
  principal = Pad(user, 12);
  // The queue's file: a few other groups before the principal's, whose stanza the set below writes.
  file = root + "/qmgrs/QM1/auth/queues/BENCH!Q";
  if (FILE *f = std::fopen(file.c_str(), "w")) {
    for (const char *g : {"staff", "dev", "ops", "audit"}) std::fprintf(f, "%s:\n   Authority=0x00000001\n", g);
    std::fclose(f);
  }
  AuthorityCallContext call{};
  std::memcpy(call.QMName, qm.data(), 48);
  std::string e = principal, o = Pad("BENCH.Q", 48);
  int32_t continuation = 0;
  zfu_as_SetObjectAuthority(&call, e.data(), gpiENTITY_PRINCIPAL, o.data(), zfuTYPE_LOCAL_QUEUE, 0x1f, nullptr,
                            &continuation, &cc, &rs);
  return cc == 0;
}

void tear_down() {
  if (vector != nullptr) {
    std::string qm = Pad(kQM, 48);
    int32_t cc = 0, rs = 0;
    zfu_as_term(vector, zfpOPTIONS_GLOBAL, qm.data(), nullptr, &cc, &rs);
    xcsFreeMem(28, vector);
  }
  if (service != nullptr) xcsFreeMem(28, service);
  if (anchor != nullptr) zslDestroySessionAnchor(&anchor);
  xcsTerminate(subpool, xcsTERM_DESTROY);
  delete benchRoot;
}

void BM_CheckOfACachedPrincipal(benchmark::State &state) {
  AuthorityCallContext call{};
  DapContext context{};
  call.Context = &context;
  std::memcpy(call.QMName, Pad(kQM, 48).data(), 48);
  std::string e = principal, o = Pad("BENCH.Q", 48);
  for (auto _ : state) {
    int32_t continuation = 0, cc = -1, rs = -1;
    zfu_as_CheckObjectAuthority(&call, e.data(), gpiENTITY_PRINCIPAL, o.data(), zfuTYPE_LOCAL_QUEUE, 0x8, nullptr,
                                &continuation, &cc, &rs);
    if (cc != 0) {
      state.SkipWithError("the check failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckOfACachedPrincipal)->Threads(1)->Threads(8)->UseRealTime();

// The limit: fopen, read and parse the same file, OR-ing the bits of the principal's group.
void BM_RawOpenReadParse(benchmark::State &state) {
  const std::string header = group + ":";
  for (auto _ : state) {
    FILE *f = std::fopen(file.c_str(), "r");
    if (f == nullptr) {
      state.SkipWithError("open");
      break;
    }
    char line[256];
    bool in = false;
    unsigned int value = 0, v = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (line[0] != ' ') {
        in = std::strncmp(line, header.c_str(), header.size()) == 0;
      } else if (in && std::sscanf(line, "   Authority=0x%x", &v) == 1) {
        value |= v;
      }
    }
    std::fclose(f);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawOpenReadParse)->Threads(1)->Threads(8)->UseRealTime();

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        if (auto it = r.counters.find("items_per_second"); it != r.counters.end())
          rates[r.benchmark_name()] = it->second.value;
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!set_up()) {
    std::fprintf(stderr, "authority_bench: cannot set up the queue manager's authority tree\n");
    tear_down();
    return 1;
  }
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  int missed = 0;
  std::printf("\n%-28s %16s %24s %8s  %s\n", "threads", "checks/s", "raw open+read+parse/s", "ratio", "target");
  for (const char *threads : {"1", "8"}) {
    const auto ours = reporter.rates.find(std::string("BM_CheckOfACachedPrincipal/real_time/threads:") + threads);
    const auto raw = reporter.rates.find(std::string("BM_RawOpenReadParse/real_time/threads:") + threads);
    if (ours == reporter.rates.end() || raw == reporter.rates.end()) {
      std::printf("%-28s (not run)\n", threads);
      continue;
    }
    const double ratio = ours->second / raw->second;
    if (ratio < kTarget) missed = 1;
    std::printf("%-28s %16.0f %24.0f %7.2fx  >= %.2f x%s\n", threads, ours->second, raw->second, ratio, kTarget,
                ratio < kTarget ? "  MISSED" : "");
  }
  benchmark::Shutdown();
  tear_down();
  return missed;
}
