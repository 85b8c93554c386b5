// A bag of 1,000 and of 10,000 mixed items (integers and strings under twenty
// selectors, in a bag that forms lists and reorders) written as a message with
// kjBagToBuffer and read back with kjBufferToBag, beside a hand-written writer
// and reader of the same structures over plain arrays in the same run; and the
// bag's time for 10,000 items against ten times its time for 1,000, which a
// search of selectors that grew with the square of the items would miss.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench_baselines.h"
#include "bench_root.h"
#include "kjmbag.h"
#include "kjmcf.h"

namespace {

// Both benchmarks place an item by its selector's offset from 100 or 2100, so this count also sets
// the hand-written writer's array sizes and its header's structure count.
constexpr int kSelectors = 10;  // of each type

// Even items are integers and odd ones strings, so i / 2 numbers each type without gaps: items 46
// and 47 both give 23, hence selectors 103 and 2103. With i itself, even items would reach just
// five of the ten.
int32_t IntSelector(int i) { return 100 + (i / 2) % kSelectors; }
int32_t StrSelector(int i) { return 2100 + (i / 2) % kSelectors; }
// 14 to 16 characters, so strings in one list can differ in length and need padding.
std::string Text(int i) { return "STRING.VALUE." + std::to_string(i % 1000); }

KJHBAG MixedBag(int items) {
  KJHBAG bag = KJHB_NONE;
  int32_t cc = 0, rc = 0;
  // Selectors alternate as items are added (100, 2100, 101, 2101 and so on) and one recurs after
  // 20 items, so gathering its values into a list means moving them out of insertion order.
  kjCreateBag(KJCBO_LIST_FORM_ALLOWED | KJCBO_REORDER_AS_REQUIRED, &bag, &cc, &rc);
  for (int i = 0; i < items; ++i) {
    if (i % 2 == 0) {
      kjAddInteger(bag, IntSelector(i), i, &cc, &rc);
    } else {
      const std::string t = Text(i);
      kjAddString(bag, StrSelector(i), static_cast<int32_t>(t.size()), t.data(), &cc, &rc);
    }
  }
  return bag;
}

void BM_BagWriteAndRead(benchmark::State &state) {
  const int items = static_cast<int>(state.range(0));
  // Both bags are made before the timed loop, so the figures leave out filling the source bag and
  // creating the target.
  KJHBAG bag = MixedBag(items), back = KJHB_NONE;
  int32_t cc = 0, rc = 0, length = 0;
  kjCreateBag(KJCBO_NONE, &back, &cc, &rc);
  // Ample for the list form: an item takes at most 16 bytes of values there, and the headers are
  // few.
  std::vector<char> buffer(static_cast<size_t>(items) * 40 + 4096);
  for (auto _ : state) {
    kjBagToBuffer(KJHB_NONE, bag, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &rc);
    if (cc != 0) state.SkipWithError("kjBagToBuffer failed");
    kjBufferToBag(KJHB_NONE, length, buffer.data(), back, &cc, &rc);
    if (cc != 0) state.SkipWithError("kjBufferToBag failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
  kjDeleteBag(&bag, &cc, &rc);
  kjDeleteBag(&back, &cc, &rc);
}
BENCHMARK(BM_BagWriteAndRead)->Arg(1000)->Arg(10000)->UseRealTime();

// The same structures written from arrays grouped by selector, and read back into an array of items.
struct Item {
  int32_t selector;
  int32_t type;
  // Zero for a string item, whose content is in text.
  int32_t value;
  std::string text;
};

// Advances at past the value written; the caller must have sized b for the whole message, since no
// bound is checked here.
void Put(std::vector<char> &b, size_t &at, int32_t v) {
  std::memcpy(b.data() + at, &v, 4);
  at += 4;
}

void BM_HandWritten(benchmark::State &state) {
  const int items = static_cast<int>(state.range(0));
  // Grouping by selector happens outside the timed loop, so the baseline never pays for the search
  // and gathering.
  std::vector<std::vector<int32_t>> ints(kSelectors);
  std::vector<std::vector<std::string>> strs(kSelectors);
  for (int i = 0; i < items; ++i) {
    if (i % 2 == 0)
      ints[static_cast<size_t>(IntSelector(i) - 100)].push_back(i);
    else
      strs[static_cast<size_t>(StrSelector(i) - 2100)].push_back(Text(i));
  }
  std::vector<char> buffer(static_cast<size_t>(items) * 40 + 4096);
  std::vector<Item> read;
  size_t length = 0;
  for (auto _ : state) {
    size_t at = 0;
    // 36 is the header's length, where the reader starts; the last field counts the structures
    // that follow, one per selector of each type.
    const KJCFH h{KJCFT_USER, 36, 1, 0, 1, 1, 0, 0, 2 * kSelectors};
    std::memcpy(buffer.data(), &h, sizeof h);
    at = sizeof h;
    for (int s = 0; s < kSelectors; ++s) {
      const auto &v = ints[static_cast<size_t>(s)];
      Put(buffer, at, KJCFT_INTEGER_LIST);
      Put(buffer, at, 16 + 4 * static_cast<int32_t>(v.size()));
      Put(buffer, at, 100 + s);
      Put(buffer, at, static_cast<int32_t>(v.size()));
      for (int32_t x : v) Put(buffer, at, x);
    }
    for (int s = 0; s < kSelectors; ++s) {
      const auto &v = strs[static_cast<size_t>(s)];
      // Strings in a list share one width, that of the longest, so the reader can find the k-th by
      // multiplication.
      int32_t longest = 0;
      for (const std::string &t : v) longest = std::max(longest, static_cast<int32_t>(t.size()));
      const int32_t values = static_cast<int32_t>(v.size()) * longest;
      // Rounds the values up to a multiple of four after 24 fixed bytes: three strings of 15 make
      // 45, stored as 48, for a length of 72.
      const int32_t struc = 24 + ((values + 3) & ~3);
      Put(buffer, at, KJCFT_STRING_LIST);
      Put(buffer, at, struc);
      Put(buffer, at, 2100 + s);
      Put(buffer, at, 0);
      Put(buffer, at, static_cast<int32_t>(v.size()));
      Put(buffer, at, longest);
      const size_t start = at;
      for (const std::string &t : v) {
        std::memcpy(buffer.data() + at, t.data(), t.size());
        std::memset(buffer.data() + at + t.size(), 0, static_cast<size_t>(longest) - t.size());
        at += static_cast<size_t>(longest);
      }
      std::memset(buffer.data() + at, 0, static_cast<size_t>(struc - 24) - (at - start));
      // Ends exactly where the structure's length field says, because the reader steps by that
      // field.
      at = start + static_cast<size_t>(struc - 24);
    }
    length = at;
    // Read back: every structure's values as items.
    read.clear();
    for (size_t p = 36; p + 8 <= length;) {
      int32_t w[6];
      // An integer list has just 16 fixed bytes, so the last two words may already be values; that
      // branch ignores them.
      std::memcpy(w, buffer.data() + p, 24);
      if (w[0] == KJCFT_INTEGER_LIST) {
        for (int32_t k = 0; k < w[3]; ++k) {
          int32_t v;
          std::memcpy(&v, buffer.data() + p + 16 + 4 * static_cast<size_t>(k), 4);
          read.push_back({w[2], KJIT_INTEGER, v, {}});
        }
      } else {
        for (int32_t k = 0; k < w[4]; ++k)
          read.push_back({w[2], KJIT_STRING, 0,
                          std::string(buffer.data() + p + 24 + static_cast<size_t>(k) * static_cast<size_t>(w[5]),
                                      static_cast<size_t>(w[5]))});
      }
      p += static_cast<size_t>(w[1]);
    }
    if (read.size() != static_cast<size_t>(items)) state.SkipWithError("the hand-written reader lost items");
    benchmark::DoNotOptimize(read.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_HandWritten)->Arg(1000)->Arg(10000)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  kjmbench::Root root;
  kjmbench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Names must match the registered ones, with argument and real_time suffix, or the row prints as
  // not run and cannot miss. The first two rows compare bytes per second, at least 0.2 of the
  // baseline; the last compares time, where linear growth gives about 10, quadratic about 100, and
  // the limit is 12.
  const int missed = kjmbench::PrintBaselines(
      reporter, {{"bag of 1,000 items to buffer and back", "BM_BagWriteAndRead/1000/real_time",
                  "hand-written writer and reader", "BM_HandWritten/1000/real_time", true, 0.2},
                 {"bag of 10,000 items to buffer and back", "BM_BagWriteAndRead/10000/real_time",
                  "hand-written writer and reader", "BM_HandWritten/10000/real_time", true, 0.2},
                 {"10,000 items against 1,000 (time)", "BM_BagWriteAndRead/10000/real_time", "the bag's 1,000 items",
                  "BM_BagWriteAndRead/1000/real_time", false, 12.0}});
  benchmark::Shutdown();
  return missed;
}
