// The object file layer's hot paths beside the machine's limits, in the same
// run: a read of a file open in the connection's cache against a bare pread,
// and a write with its force against a bare pwrite and fsync. The last lines
// give each ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "bench_root.h"
#include "lqm/catalogue/object_files.h"
#include "lqm/catalogue/persistence_areas.h"

namespace {

// set_up fills these, the benchmarks share them, and tear_down releases them. The null pointers
// and the -1 descriptor tell tear_down which steps were never reached.
kjmbench::Root *benchRoot = nullptr;
DapThreadAnchor *anchor = nullptr;
DapContext context{};
ObjectFileHandle handle{};
std::string dir;
int rawFd = -1;
constexpr uint32_t kFileSize = 1u << 20;
// The file size is a multiple of the piece, 2,048 pieces in all, so a read at a wrapped offset
// never crosses the end of the file.
constexpr uint32_t kPiece = 512;

// Stops at the first step that fails and leaves the cleaning up to tear_down, which main calls in
// that case too. The context needs its anchor before adhInitialise, and the handle must be built
// before the file is created and filled.
bool set_up() {
  benchRoot = new kjmbench::Root();
  if (!benchRoot->started()) return false;
  dir = benchRoot->dir() + "/files";
  kjmbench::make_dirs(dir);
  // A connection's area outside shared memory: the handle operations need no more.
  anchor = new DapThreadAnchor{};
  context.ThreadAnchor = anchor;
  context.ThreadAnchorBlock = NULL_HSHMEMB;
  context.ThreadAnchorBlock.Set.Valid = 1;
  if (adhInitialise(&context) != 0) return false;
  adhBuildHandle(&handle, "q", dir.c_str(), QID{1, 1});
  if (adhCreate(&context, &handle, 1) != 0) return false;
  std::string data(kFileSize, 'x');
  if (adhWrite(&context, &handle, 0, data.data(), 0, kFileSize) != 0) return false;
  rawFd = open((dir + "/raw").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // The raw file gets the same 1 MiB as the layer's file, so both sides read existing data and the
  // write benchmarks overwrite bytes instead of extending a file.
  return rawFd >= 0 && pwrite(rawFd, data.data(), kFileSize, 0) == static_cast<ssize_t>(kFileSize);
}

// adhTerminate comes before the anchor is deleted, because the context still points to it. The
// root goes last, as both files lie under its directory.
void tear_down() {
  if (rawFd >= 0) close(rawFd);
  if (anchor != nullptr) adhTerminate(&context);
  delete anchor;
  delete benchRoot;
}

void BM_RawPread(benchmark::State &state) {
  char buffer[kPiece];
  uint32_t at = 0;
  for (auto _ : state) {
    if (pread(rawFd, buffer, kPiece, at) != kPiece) state.SkipWithError("pread");
    // After the piece at 1,048,064 the sum is 1,048,576, and the offset returns to 0.
    at = (at + kPiece) % kFileSize;
  }
  state.SetLabel("machine limit: pread of 512 bytes");
}
BENCHMARK(BM_RawPread);

void BM_CachedRead(benchmark::State &state) {
  char buffer[kPiece];
  uint32_t at = 0, got = 0;
  for (auto _ : state) {
    if (adhRead(&context, &handle, 0, buffer, at, kPiece, &got) != 0) state.SkipWithError("adhRead");
    at = (at + kPiece) % kFileSize;
  }
  state.SetLabel("adhRead of 512 bytes, file open in the cache");
}
BENCHMARK(BM_CachedRead);

void BM_RawWriteAndFsync(benchmark::State &state) {
  char buffer[kPiece] = {};
  for (auto _ : state) {
    // The fsync is inside the loop, so every iteration pays for its own force. It runs only if the
    // whole piece was written.
    if (pwrite(rawFd, buffer, kPiece, 0) != kPiece || fsync(rawFd) != 0) state.SkipWithError("pwrite");
  }
  state.SetLabel("machine limit: pwrite and fsync of 512 bytes");
}
// Wall time is measured because a thread waiting for the disk uses hardly any CPU time.
BENCHMARK(BM_RawWriteAndFsync)->UseRealTime();

void BM_WriteAndForce(benchmark::State &state) {
  char buffer[kPiece] = {};
  for (auto _ : state) {
    if (adhWrite(&context, &handle, 0, buffer, 0, kPiece) != 0 || adhForce(&context, &handle) != 0)
      state.SkipWithError("adhWrite");
  }
  state.SetLabel("adhWrite and adhForce of 512 bytes");
}
BENCHMARK(BM_WriteAndForce)->UseRealTime();

// Keeps each run's time per iteration to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    // The key is the full run name, including any /real_time suffix. A later run of the same name
    // replaces the earlier time.
    for (const Run &r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    // The base class prints the usual table; without this call only the ratios would appear.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!set_up()) {
    std::fprintf(stderr, "file_layer_bench: cannot set up the files\n");
    tear_down();
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Prints nothing if either run is absent, as when a filter leaves it out, or if the limit's time
  // is zero. Times of 300 and 200 print 1.50, meaning the layer takes one and a half times as long
  // as the bare calls.
  auto ratio = [&](const char *ours, const char *limit) {
    if (reporter.times.count(ours) && reporter.times.count(limit) && reporter.times[limit] > 0)
      std::printf("%s / %s = %.2f\n", ours, limit, reporter.times[ours] / reporter.times[limit]);
  };
  ratio("BM_CachedRead", "BM_RawPread");
  ratio("BM_WriteAndForce/real_time", "BM_RawWriteAndFsync/real_time");
  benchmark::Shutdown();
  tear_down();
  return 0;
}
