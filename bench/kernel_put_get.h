// What the kernel's messages benchmark runs the same way over both stores
// beneath the kernel (the tests' in-memory store, and the real store on queue
// files over the log): a lane (a connection with its context, its queue and a
// handle open on it for input and output), the kernel's put and get of one
// 1 KiB message on a lane, the same pair through the persistence interface
// alone, and the hand-over of the figures of the real store's run, which
// runs in a process of its own, to the benchmark's report.
#ifndef BENCH_KERNEL_PUT_GET_H
#define BENCH_KERNEL_PUT_GET_H

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_baselines.h"
#include "demo_messages.h"
#include "kernel_interface.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/kernel/get_group_state.h"
#include "lqm/kernel/message_context.h"
#include "running_checks.h"

namespace kjmbench {

constexpr int kKernelMessage = 1024;
constexpr int kKernelLanes = 8;

inline std::string padded(const std::string &text, size_t length = 48) {
  std::string s = text;
  s.resize(length, ' ');
  return s;
}

// One connection with its own context, queue and handle.
struct KernelLane {
  DapContext context{};
  zsqKernelHandle hconn{};
  zsqKernelHandle hobj{};
  HSHMEMB queue = NULL_HSHMEMB;
  std::string data = std::string(kKernelMessage, 'm');
  std::vector<char> buffer = std::vector<char>(kKernelMessage);
};

// A datagram as an application's put hands it over, blanks where text goes.
inline KJMD LaneDescriptor(int32_t persistence) { return kjmdemo::DatagramDescriptor(persistence); }

// A context of the queue manager's subpool, as a connection's thread starts with.
inline DapContext LaneContext(SubpoolHandle subpool) {
  DapContext c{};
  c.Subpool = subpool;
  c.ThreadAnchorBlock = NULL_HSHMEMB;
  c.Options = zslDAP_CONTEXT_OPTIONS;
  return c;
}

// The kernel's put of the lane's message and its get of one, outside syncpoint, as an agent calls
// them; false with the benchmark's error when either fails.
inline bool KernelPutOne(benchmark::State &state, KernelLane &lane, int32_t persistence) {
  MessageHeader header{};
  header.MsgDesc = LaneDescriptor(persistence);
  KernelPutOptions opts{};
  opts.Options = kqiPMO_NO_SYNCPOINT;
  int32_t compCode = -1, reason = -1;
  kpiKJPUT(&lane.context, lane.hconn, 0, lane.hobj, &header, &opts, kKernelMessage, lane.data.data(), &compCode,
           &reason, nullptr, nullptr);
  if (compCode == 0) return true;
  state.SkipWithError(("put: reason " + std::to_string(reason)).c_str());
  return false;
}
inline bool KernelGetOne(benchmark::State &state, KernelLane &lane) {
  MessageHeader got{};
  got.MsgDesc = LaneDescriptor(0);
  KJGMO gmo{};
  std::memcpy(gmo.StrucId, "GMO ", 4);
  gmo.Version = 2;
  gmo.Options = static_cast<int32_t>(kqiGMO_NO_SYNCPOINT);
  int32_t compCode = -1, reason = -1, length = 0;
  kpiKJGET(&lane.context, lane.hconn, 0, lane.hobj, &got, &gmo, kKernelMessage, lane.buffer.data(), &length,
           &compCode, &reason);
  if (compCode == 0 && length == kKernelMessage) return true;
  state.SkipWithError(("get: reason " + std::to_string(reason)).c_str());
  return false;
}

// The kernel's put and the get that takes the message again.
inline void KernelPutGet(benchmark::State &state, KernelLane &lane) {
  const int32_t persistence = static_cast<int32_t>(state.range(0));
  for (auto _ : state)
    if (!KernelPutOne(state, lane, persistence) || !KernelGetOne(state, lane)) break;
  state.SetBytesProcessed(state.iterations() * kKernelMessage);
  state.SetLabel(persistence == 1 ? "persistent, outside syncpoint" : "non-persistent");
}

// Puts or gets alone, as an application's benchmark times them: each iteration puts a batch of
// kKernelBatch messages and then gets them, and its time is the puts' (range 1 = 0) or the gets'
// (range 1 = 1) alone, so that a put is set beside a put and a get beside a get (the kernel's put
// costs more than its get). Range 2 picks the clock: 0 the wall's, 1 the thread's processor time,
// which a machine busy with other work leaves as it is. Manual time, to be divided by kKernelBatch
// for one message.
constexpr int kKernelBatch = 32;
inline double BatchClockSeconds(bool processor) {
  timespec ts{};
  clock_gettime(processor ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
inline void KernelBatches(benchmark::State &state, KernelLane &lane) {
  const int32_t persistence = static_cast<int32_t>(state.range(0));
  const bool gets = state.range(1) == 1;
  const bool processor = state.range(2) == 1;
  for (auto _ : state) {
    const double t0 = BatchClockSeconds(processor);
    for (int i = 0; i < kKernelBatch; ++i)
      if (!KernelPutOne(state, lane, persistence)) return;
    const double t1 = BatchClockSeconds(processor);
    for (int i = 0; i < kKernelBatch; ++i)
      if (!KernelGetOne(state, lane)) return;
    const double t2 = BatchClockSeconds(processor);
    state.SetIterationTime(gets ? t2 - t1 : t1 - t0);
  }
  state.SetItemsProcessed(state.iterations() * kKernelBatch);
  state.SetLabel(std::string(gets ? "gets" : "puts") + " of batches of 32, " + (processor ? "processor time" : "wall"));
}

// The same pair through the persistence interface alone: the queue locked for each call.
inline void StorePutGet(benchmark::State &state, KernelLane &lane, const char *label) {
  MessageHeader header{};
  header.MsgDesc = LaneDescriptor(static_cast<int32_t>(state.range(0)));
  header.MsgDesc.Priority = 0;
  std::memcpy(header.Kernel + 160, "KQMH", 4);
  std::memset(header.MsgDesc.MsgId, 'i', 24);
  MessageHeader got{};
  const void *areas[] = {lane.data.data()};
  const uint32_t lengths[] = {kKernelMessage};
  const HSHMEMB q = lane.queue;
  for (auto _ : state) {
    int32_t length = 0, fullLength = 0;
    void *fullCopy = nullptr;
    apiLockQHandle(&lane.context, q, apiLOCK_OBJECT);
    const ReturnCode put =
        apiPutMessage(&lane.context, q, apiPUT_OUTSIDE_UNIT, &header, sizeof header, 1, areas, lengths, 0);
    apiUnlockQHandle(&lane.context, q, apiLOCK_OBJECT);
    got.MsgDesc = LaneDescriptor(0);
    apiLockQHandle(&lane.context, q, apiLOCK_OBJECT);
    const ReturnCode get = apiGetMessage(&lane.context, q, NULL_HQC, kKernelMessage, kqiGMO_NO_SYNCPOINT, 0, 0, &got,
                                         lane.buffer.data(), &length, &fullCopy, &fullLength);
    apiUnlockQHandle(&lane.context, q, apiLOCK_OBJECT);
    if (put != 0 || get != 0) {
      state.SkipWithError("store");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kKernelMessage);
  state.SetLabel(label);
}

// The figures of a run, one line each: name, wall and processor nanoseconds, bytes per second.
inline bool WriteMeasured(const RecordingReporter &reporter, const std::string &file) {
  FILE *f = std::fopen(file.c_str(), "w");
  if (f == nullptr) return false;
  for (const auto &[name, m] : reporter.results)
    std::fprintf(f, "%s %.3f %.3f %.3f\n", name.c_str(), m.RealNs, m.CpuNs, m.BytesPerSecond);
  return std::fclose(f) == 0;
}

// Reads them into the report under the prefix; the number of figures read.
inline int ReadMeasured(const std::string &file, const std::string &prefix, RecordingReporter *reporter) {
  FILE *f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return 0;
  int n = 0;
  char name[512];
  Measured m;
  while (std::fscanf(f, "%511s %lf %lf %lf", name, &m.RealNs, &m.CpuNs, &m.BytesPerSecond) == 4) {
    reporter->results[prefix + name] = m;
    ++n;
  }
  std::fclose(f);
  return n;
}

}  // namespace kjmbench

#endif
