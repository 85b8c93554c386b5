// What every benchmark of the project prints after its own table: each measured
// path beside the machine's limit for the same work, measured by the same
// program in the same run (a Unix-socket pair, a futex hand-over, a raw robust
// pthread mutex, malloc), the ratio, and the target the ratio is held to.
//
// A benchmark run is recorded by name; a Row names the path's run and its
// baseline's run, and how the two compare (time per operation, or a rate).
// Waits across processes also show the processor time both sides spent per
// operation: a program's own CPU column counts only its own thread, so the peer
// process's share is read from /proc and added as the "peer_cpu_ns" counter.
#ifndef BENCH_BASELINES_H
#define BENCH_BASELINES_H

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kjmbench {

struct Measured {
  double RealNs = 0;  // per iteration
  double CpuNs = 0;   // this thread, per iteration
  double PeerCpuNs = -1;
  double BytesPerSecond = 0;
};

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      Measured m;
      const double scale = 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      m.RealNs = r.GetAdjustedRealTime() * scale;
      m.CpuNs = r.GetAdjustedCPUTime() * scale;
      if (auto it = r.counters.find("peer_cpu_ns"); it != r.counters.end()) m.PeerCpuNs = it->second.value;
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) m.BytesPerSecond = it->second.value;
      results[r.benchmark_name()] = m;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Measured> results;
};

struct Row {
  const char *Path;
  std::string Ours;      // benchmark name of the path
  const char *Baseline;  // what the baseline is
  std::string Base;      // benchmark name of the baseline
  bool Rate;             // compare bytes per second instead of time per operation
  double Target;         // time: ours <= Target x baseline; rate: ours >= Target x baseline; 0 none
  double AbsoluteNs = 0; // and/or ours <= this many ns per operation (0: none)
};

inline std::string cpu_text(const Measured &m) {
  char b[64];
  if (m.PeerCpuNs >= 0)
    std::snprintf(b, sizeof b, "cpu %.0f+%.0f ns", m.CpuNs, m.PeerCpuNs);
  else
    std::snprintf(b, sizeof b, "cpu %.0f ns", m.CpuNs);
  return b;
}

inline std::string value_text(const Measured &m, bool rate) {
  char b[96];
  if (rate)
    std::snprintf(b, sizeof b, "%.0f MB/s", m.BytesPerSecond / 1e6);
  else if (m.RealNs >= 10000)
    std::snprintf(b, sizeof b, "%.2f us", m.RealNs / 1000);
  else
    std::snprintf(b, sizeof b, "%.1f ns", m.RealNs);
  return std::string(b) + " (" + cpu_text(m) + ")";
}

// Prints the comparison; returns 0, or 1 when a row misses its target (the figures
// are for people: the exit code only helps a script notice).
inline int PrintBaselines(const RecordingReporter &rep, const std::vector<Row> &rows) {
  std::printf("\n%-44s %-34s %-44s %8s  %s\n", "path", "ours (wall; cpu this side+peer)", "baseline, same run",
              "ratio", "target");
  int missed = 0;
  for (const Row &row : rows) {
    auto o = rep.results.find(row.Ours), b = rep.results.find(row.Base);
    if (o == rep.results.end() || b == rep.results.end()) {
      std::printf("%-44s (not run)\n", row.Path);
      continue;
    }
    const double ratio = row.Rate ? o->second.BytesPerSecond / b->second.BytesPerSecond
                                  : o->second.RealNs / b->second.RealNs;
    std::string target = "-";
    bool met = true;
    char t[64];
    if (row.Target > 0) {
      std::snprintf(t, sizeof t, row.Rate ? ">= %.2f x" : "<= %.2f x", row.Target);
      target = t;
      met = row.Rate ? ratio >= row.Target : ratio <= row.Target;
    }
    if (row.AbsoluteNs > 0) {
      std::snprintf(t, sizeof t, "%s<= %.0f ns", target == "-" ? "" : ", ", row.AbsoluteNs);
      target = (target == "-" ? std::string() : target) + t;
      met = met && o->second.RealNs <= row.AbsoluteNs;
    }
    if (!met) missed = 1;
    const std::string base = std::string(row.Baseline) + ": " + value_text(b->second, row.Rate);
    std::printf("%-44s %-34s %-44s %7.2fx  %s%s\n", row.Path, value_text(o->second, row.Rate).c_str(), base.c_str(),
                ratio, target.c_str(), met ? "" : "  MISSED");
  }
  return missed;
}

// What a benchmark reads of /proc/<pid>/stat: the parent, and the processor time in clock
// ticks, the process's own (user, system) and that of the children it reaped.
struct ProcStat {
  pid_t Parent = 0;
  unsigned long long User = 0, System = 0;
  long long ChildrenUser = 0, ChildrenSystem = 0;
};

inline bool ReadProcStat(pid_t pid, ProcStat *out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return false;
  char buffer[1024];
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = '\0';
  // Fields after the command name, which is in parentheses and may hold spaces: state, parent,
  // pgrp, session, tty_nr, tpgid, flags, minflt, cminflt, majflt, cmajflt, utime, stime, cutime, cstime.
  const char *p = std::strrchr(buffer, ')');
  if (p == nullptr) return false;
  char state = 0;
  long parent = 0;
  if (std::sscanf(p + 1, " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &state, &parent,
                  &out->User, &out->System, &out->ChildrenUser, &out->ChildrenSystem) != 6)
    return false;
  out->Parent = static_cast<pid_t>(parent);
  return true;
}

inline double TicksToSeconds(double ticks) { return ticks / static_cast<double>(sysconf(_SC_CLK_TCK)); }

// The processor time a process has used so far, in nanoseconds (user and system).
inline double ProcessCpuNs(pid_t pid) {
  ProcStat s;
  return ReadProcStat(pid, &s) ? TicksToSeconds(static_cast<double>(s.User + s.System)) * 1e9 : 0;
}

// Peer processor time per iteration, as the "peer_cpu_ns" counter.
class PeerCpu {
 public:
  explicit PeerCpu(pid_t pid) : pid_(pid), start_(ProcessCpuNs(pid)) {}
  void Finish(benchmark::State &state) {
    if (state.iterations() > 0)
      state.counters["peer_cpu_ns"] = (ProcessCpuNs(pid_) - start_) / static_cast<double>(state.iterations());
  }

 private:
  pid_t pid_;
  double start_;
};

// The disk's rate of small synced writes (a 4 KiB page rewritten and
// fdatasync'ed) in a directory, measured for the given seconds; with
// cpuUsEach, the processor time each write and sync cost this process.
inline double RawFdatasyncPerSecond(const std::string &dir, int seconds, double *cpuUsEach = nullptr) {
  const std::string file = dir + "raw.dat";
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return 0;
  char page[4096];
  std::memset(page, 'r', sizeof page);
  if (pwrite(fd, page, sizeof page, 0) != static_cast<ssize_t>(sizeof page) || fsync(fd) != 0) {
    close(fd);
    return 0;
  }
  uint64_t n = 0;
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  while (now - start < std::chrono::seconds(seconds)) {
    page[0] = static_cast<char>(n);
    if (pwrite(fd, page, sizeof page, 0) != static_cast<ssize_t>(sizeof page) || fdatasync(fd) != 0) break;
    ++n;
    now = std::chrono::steady_clock::now();
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  if (cpuUsEach != nullptr)
    *cpuUsEach = n > 0 ? ((cpu1.tv_sec - cpu0.tv_sec) * 1e6 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e3) / n : 0;
  close(fd);
  unlink(file.c_str());
  return n / std::chrono::duration<double>(now - start).count();
}

/*
 * The log writer's own pattern of writes, the limit of forced writes a second
 * on this disk: each write adds bytesPerWrite of records to the log. Pages
 * move through a formatted (preallocated and synced) extent of 1024 pages. A
 * partial last page is rewritten with O_DSYNC alternately one position
 * beyond its own and in its own; the round that fills it (and begins the
 * next) first moves the full page's newest copy one position on when it lay
 * in its own (a synchronous write of its own), then writes the full pages in
 * their own positions and the next page one position beyond its own through a
 * plain descriptor, and one fdatasync. Every write copies the page from the
 * ring as the writer's does. Writes a second, measured for the given seconds.
 */
inline double RawLogPatternPerSecond(const std::string &dir, double seconds, uint32_t bytesPerWrite) {
  constexpr uint32_t kPage = 4096, kData = 4078, kPages = 1024;
  const std::string file = dir + "pattern.dat";
  const int plain = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (plain < 0) return 0;
  std::vector<char> ring(64 * kPage, 'p'), out(64 * kPage);
  bool ok = true;
  for (uint32_t i = 0; ok && i < kPages + 2; i += 64)
    ok = pwrite(plain, ring.data(), ring.size(), off_t{i} * kPage) == static_cast<ssize_t>(ring.size());
  ok = ok && fsync(plain) == 0;
  const int dsync = ok ? open(file.c_str(), O_RDWR | O_DSYNC | O_CLOEXEC) : -1;
  uint64_t n = 0;
  uint32_t page = 0, used = 0;
  bool beyond = false;  // the partial page's newest copy lies one position on
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  auto copy = [&](uint32_t pages) {
    std::memcpy(out.data(), ring.data(), std::size_t{pages} * kPage);
    out[0] = static_cast<char>(n);
  };
  while (dsync >= 0 && std::chrono::duration<double>(now - start).count() < seconds) {
    used += bytesPerWrite > 0 ? bytesPerWrite : 1;
    uint32_t full = used / kData;
    used %= kData;
    if (full > 60) full = 60;
    if (page + full + 2 >= kPages) page = 0;
    if (full == 0) {
      beyond = !beyond;
      copy(1);
      if (pwrite(dsync, out.data(), kPage, off_t{page + (beyond ? 1u : 0u)} * kPage) != kPage) break;
    } else {
      if (!beyond) {
        copy(1);
        if (pwrite(dsync, out.data(), kPage, off_t{page + 1} * kPage) != kPage) break;
      }
      copy(full + 1);
      if (pwrite(plain, out.data(), std::size_t{full} * kPage, off_t{page} * kPage) !=
              static_cast<ssize_t>(std::size_t{full} * kPage) ||
          pwrite(plain, out.data() + std::size_t{full} * kPage, kPage, off_t{page + full + 1} * kPage) != kPage ||
          fdatasync(plain) != 0)
        break;
      page += full;
      beyond = true;
    }
    ++n;
    now = std::chrono::steady_clock::now();
  }
  if (dsync >= 0) close(dsync);
  close(plain);
  unlink(file.c_str());
  return n / std::chrono::duration<double>(now - start).count();
}

// A process's user and system time so far in microseconds, from /proc (0 when it is gone).
inline double ProcessCpuUs(pid_t pid) {
  FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char text[1024] = {};
  const size_t got = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[got] = '\0';
  const char *close = std::strrchr(text, ')');
  unsigned long long user = 0, system = 0;
  // After the name: state, then eleven fields before utime and stime.
  if (close == nullptr ||
      std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
    return 0;
  return static_cast<double>(user + system) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/*
 * The waits of a process's live threads so far: how often they gave up the
 * processor of their own accord (a futex wait, a blocking call: a sleep) and
 * how long, once runnable, they waited for a processor (the kernel's
 * schedstat). On a loaded machine every sleep costs that wait again.
 */
struct ThreadWaits {
  double sleeps = 0;
  double runQueueUs = 0;
};

// One thread's, from its folder under /proc.
inline void AddThreadWaits(const std::string &task, ThreadWaits *w) {
  if (FILE *f = std::fopen((task + "/schedstat").c_str(), "r")) {
    unsigned long long onCpu = 0, waiting = 0;
    if (std::fscanf(f, "%llu %llu", &onCpu, &waiting) == 2) w->runQueueUs += static_cast<double>(waiting) / 1e3;
    std::fclose(f);
  }
  if (FILE *f = std::fopen((task + "/status").c_str(), "r")) {
    char line[256];
    unsigned long long n = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1) w->sleeps += static_cast<double>(n);
    std::fclose(f);
  }
}

// The calling thread's.
inline ThreadWaits ThisThreadWaits() {
  ThreadWaits w;
  AddThreadWaits("/proc/thread-self", &w);
  return w;
}

// Every live thread's of a process (a thread that has ended takes its counts with it).
inline ThreadWaits ProcessWaits(pid_t pid) {
  ThreadWaits w;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(tasks.c_str());
  if (d == nullptr) return w;
  while (const dirent *e = readdir(d))
    if (e->d_name[0] != '.') AddThreadWaits(tasks + "/" + e->d_name, &w);
  closedir(d);
  return w;
}

// The machine's load average over the last minute, printed beside each figure.
inline double LoadAverage() {
  double load = 0;
  if (FILE *f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

/*
 * A turn passed between this process and a child through shared words that both
 * watch without sleeping: the least a request and its answer can cost between two
 * processes here. The processors the two land on move it by several times from
 * run to run (a cache line travels far slower between some of them).
 */
class SpinHandOver {
 public:
  SpinHandOver() {
    void *m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    words_ = static_cast<uint32_t *>(m);
    there_ = words_;
    back_ = words_ + 16;  // a cache line apart
    *there_ = *back_ = 0;
    peer_ = fork();
    if (peer_ == 0) {
      for (uint32_t seen = 0;;) {
        uint32_t v;
        while ((v = __atomic_load_n(there_, __ATOMIC_ACQUIRE)) == seen) __builtin_ia32_pause();
        if (v == kStop) _exit(0);
        __atomic_store_n(back_, seen = v, __ATOMIC_RELEASE);
      }
    }
  }
  ~SpinHandOver() {
    if (peer_ > 0) {
      __atomic_store_n(there_, kStop, __ATOMIC_RELEASE);
      int status = 0;
      waitpid(peer_, &status, 0);
    }
    if (words_ != nullptr) munmap(words_, 4096);
  }
  SpinHandOver(const SpinHandOver &) = delete;
  SpinHandOver &operator=(const SpinHandOver &) = delete;

  bool Ready() const { return peer_ > 0; }
  pid_t Peer() const { return peer_; }
  // One turn there and back.
  void RoundTrip() {
    __atomic_store_n(there_, ++turn_, __ATOMIC_RELEASE);
    while (__atomic_load_n(back_, __ATOMIC_ACQUIRE) != turn_) __builtin_ia32_pause();
  }

 private:
  static constexpr uint32_t kStop = UINT32_MAX;
  uint32_t *words_ = nullptr, *there_ = nullptr, *back_ = nullptr;
  uint32_t turn_ = 0;
  pid_t peer_ = -1;
};

}  // namespace kjmbench

#endif
