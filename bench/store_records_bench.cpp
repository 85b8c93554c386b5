// The store's put log records beside the machine's limit for the same work, in
// the same run: building and handing to the log manager the records of a put
// (a 20000-byte message: one 257 and one 258; a 560-byte one: one 257) against
// copying the same bytes into a log buffer with memcpy. The log manager here
// is the benchmark's own: it copies the pieces into its buffer, as the real
// one copies them into the shared log buffer, so the figures are the store's
// own work on top of that copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_baselines.h"
#include "bench_root.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/store_log_records.h"

namespace {

kjmbench::Root *benchRoot = nullptr;
uint8_t logBuffer[almMAX_RECORD];
uint64_t nextLsn = 0x1000;

struct Put {
  QHandle qh{};
  QControl control{};
  StoreThreadArea thread{};
  DapContext context{};
  StoreOpContext op{};
  Spc first{};
  MessageHeader header{};
  PutRequest request{};
  std::string data;
};

void prepare(Put &p, uint32_t length, uint16_t units) {
  p.data.assign(length, 'd');
  p.qh.Store.Flags = aqsF_LOGGED;
  p.control.Storage.Granularity = 512;
  p.control.Storage.MaxFileSize = 2147483647u;
  p.op.Dap = &p.context;
  p.op.Thread = &p.thread;
  p.op.QHandle = &p.qh;
  p.op.Section = &p.qh.Store;
  p.op.Control = &p.control;
  p.first.FirstUnit = 1;
  p.first.Units = units;
  p.request.Header = &p.header;
  p.request.DataLength = length;
  p.request.RecordOffset = 2048;
  p.request.PieceCount = 1;
  p.request.PieceAddress[0] = p.data.data();
  p.request.PieceLength[0] = length;
}

void BM_LogPut(benchmark::State &state) {
  Put p;
  prepare(p, static_cast<uint32_t>(state.range(0)), static_cast<uint16_t>(state.range(1)));
  LSN lsn;
  for (auto _ : state)
    if (aqlLogPut(&p.op, &p.qh, &p.request, &p.first, 36, &lsn) != 0) state.SkipWithError("aqlLogPut");
  state.SetLabel("the put's records built and copied to the log buffer");
}
BENCHMARK(BM_LogPut)->Args({20000, 40})->Args({560, 2});

// The same bytes copied with memcpy: the data, the record header image and the record headers.
void BM_MemcpyPut(benchmark::State &state) {
  const uint32_t length = static_cast<uint32_t>(state.range(0));
  const std::string data(length, 'd');
  const uint32_t records = length > aqlPUT_DATA_LIMIT ? 2 : 1;
  const std::string headers(records * sizeof(ALRH) + sizeof(aqlPutBody) + aqqRECORD_HEADER_LENGTH, 'h');
  for (auto _ : state) {
    for (uint32_t done = 0; done < length;) {
      const uint32_t n = length - done < aqlPUT_DATA_LIMIT ? length - done : aqlPUT_DATA_LIMIT;
      std::memcpy(logBuffer, headers.data(), done == 0 ? headers.size() / records : sizeof(ALRH));
      std::memcpy(logBuffer + 700, data.data() + done, n);
      benchmark::DoNotOptimize(logBuffer);
      done += n;
    }
  }
  state.SetLabel("machine limit: memcpy of the same bytes");
}
BENCHMARK(BM_MemcpyPut)->Args({20000, 40})->Args({560, 2});

}  // namespace

// The benchmark's log manager: the pieces copied into one buffer, an LSN handed back.
extern "C" ReturnCode almLogIt(const DapContext *, ALRH *record, uint32_t, uint32_t pieces, const void *const *addresses,
                               const uint32_t *lengths, uint32_t, HQC, LSN *lsn) noexcept {
  uint32_t at = sizeof *record;
  std::memcpy(logBuffer, record, sizeof *record);
  for (uint32_t i = 0; i < pieces; ++i) {
    if (at + lengths[i] > sizeof logBuffer) return arcE_BAD_PARAMETER;
    std::memcpy(logBuffer + at, addresses[i], lengths[i]);
    at += lengths[i];
  }
  *lsn = hlgMakeLSN(nextLsn += at + aqlLOG_OVERHEAD);
  return 0;
}
extern "C" ReturnCode almReserveSpace(const DapContext *, HQC, uint32_t, uint32_t) noexcept { return 0; }
extern "C" ReturnCode almReleaseSpace(const DapContext *, HQC, uint32_t) noexcept { return 0; }

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchRoot = new kjmbench::Root();
  if (!benchRoot->started()) {
    std::fprintf(stderr, "store_records_bench: cannot start the common services\n");
    delete benchRoot;
    return 1;
  }
  kjmbench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::vector<kjmbench::Row> rows = {
      {"put of 20000 bytes: 257 and 258", "BM_LogPut/20000/40", "memcpy", "BM_MemcpyPut/20000/40", false, 0},
      {"put of 560 bytes: one 257", "BM_LogPut/560/2", "memcpy", "BM_MemcpyPut/560/2", false, 0},
  };
  kjmbench::PrintBaselines(reporter, rows);
  std::fflush(stdout);
  benchmark::Shutdown();
  delete benchRoot;
  return 0;
}
