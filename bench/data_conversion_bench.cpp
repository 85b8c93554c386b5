// The conversion of a get with the convert option, through KJXDX as the
// library's converters run it: 1 MiB of text from 819 to 1208 beside the
// code-page converter alone over the same text, and a command message of 1,000
// parameters from reversed to normal integers beside a plain byte-swap loop
// over the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_baselines.h"
#include "bench_root.h"
#include "code_page_conversion.h"
#include "kjmdx.h"

namespace {

constexpr size_t kTextLength = 1 << 20;

// Every 61st byte, starting with byte 0, is 0xE9, which code page 819 holds in one byte and UTF-8
// (1208) in two. The other bytes are letters a to z and stay one byte long. The 1,048,576 input
// bytes hold 17,190 such characters, so the converted text is 1,065,766 bytes.
std::string Latin() {
  std::string s(kTextLength, ' ');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 61 == 0 ? 0xE9 : 'a' + i % 26);
  return s;
}

// Encoding 2 puts the low byte first and any other value the high byte first, whatever the byte
// order of the machine. Int(1000, 2) gives E8 03 00 00, and Int(1000, 1) gives 00 00 03 E8.
std::string Int(int32_t v, int32_t e) {
  const auto u = static_cast<uint32_t>(v);
  char b[4];
  for (int i = 0; i < 4; ++i) b[e == 2 ? i : 3 - i] = static_cast<char>(u >> (8 * i));
  return std::string(b, 4);
}

// A command message of 1,000 parameters in reversed integers: integers and 12-character names.
std::string Command() {
  // Nine integers make the 36-byte header. The second is that length and the last is the parameter
  // count, which must match the loop below.
  std::string s = Int(1, 2) + Int(36, 2) + Int(1, 2) + Int(2, 2) + Int(1, 2) + Int(1, 2) + Int(0, 2) + Int(0, 2) +
                  Int(1000, 2);
  // An even parameter is four integers, 16 bytes. An odd one is five integers and a 12-character
  // name, 32 bytes. The lengths written in them must follow any change of layout. The whole
  // message is 36 + 500 * 16 + 500 * 32 = 24,036 bytes.
  for (int i = 0; i < 1000; ++i) {
    if (i % 2 == 0)
      s += Int(3, 2) + Int(16, 2) + Int(1000 + i, 2) + Int(i, 2);
    else
      s += Int(4, 2) + Int(32, 2) + Int(2000 + i, 2) + Int(0, 2) + Int(12, 2) + "QUEUE.NAME.X";
  }
  return s;
}

// The format must have at least 8 readable characters, blanks included, because exactly 8 are
// copied. The output buffer is twice the input, enough for text in which every 819 character grows
// to two bytes.
void Nested(benchmark::State &state, const char *format, int32_t fromEncoding, int32_t fromCcsid, int32_t toEncoding,
            int32_t toCcsid, const std::string &data) {
  std::vector<char> out(data.size() * 2);
  KJMD md = KJMD_DEFAULT;
  std::memcpy(md.Format, format, 8);
  md.Encoding = fromEncoding;
  md.CodedCharSetId = fromCcsid;
  for (auto _ : state) {
    // The parameter block is built afresh in each pass, since the call reports its result in it.
    // Reason goes in as 2119 and must come back as 0, so a call that leaves it untouched counts as
    // a failure.
    KJDXP dxp{};
    std::memcpy(dxp.StrucId, KJDXP_STRUC_ID, 4);
    dxp.Version = 1;
    dxp.Encoding = toEncoding;
    dxp.CodedCharSetId = toCcsid;
    dxp.DataLength = static_cast<int32_t>(data.size());
    dxp.CompCode = 1;
    dxp.Reason = 2119;
    dxp.ExitResponse = 1;
    KJXDX(&dxp, &md, static_cast<int32_t>(data.size()), const_cast<char *>(data.data()),
          static_cast<int32_t>(out.size()), out.data());
    if (dxp.Reason != 0) state.SkipWithError("the conversion failed");
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts input bytes, as the baselines do, so growth of the output does not flatter
  // either side.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_TextThroughKJXDX(benchmark::State &state) {
  static const std::string text = Latin();
  Nested(state, "KJSTR   ", 2, 819, 2, 1208, text);
}
BENCHMARK(BM_TextThroughKJXDX)->UseRealTime();

void BM_CodePageConverter(benchmark::State &state) {
  static const std::string text = Latin();
  std::vector<char> out(text.size() * 2);
  for (auto _ : state) {
    // The length is passed by address, so each pass sets it to the full capacity again.
    uint32_t length = static_cast<uint32_t>(out.size());
    if (xcsConvertString(819, 1208, text.data(), static_cast<uint32_t>(text.size()), out.data(), &length, 1) != 0)
      state.SkipWithError("the conversion failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CodePageConverter)->UseRealTime();

void BM_CommandThroughKJXDX(benchmark::State &state) {
  static const std::string command = Command();
  // Both sides name code page 819, so only the integer encoding differs, from 2 to 1.
  Nested(state, "KJADMIN ", 2, 819, 1, 819, command);
}
BENCHMARK(BM_CommandThroughKJXDX)->UseRealTime();

// Every word of the message byte-reversed: the least any conversion of its integers can do.
void BM_ByteSwapLoop(benchmark::State &state) {
  static const std::string command = Command();
  // The message is a multiple of 4 bytes long, so its 6,009 words cover it without a remainder.
  // Copying it into a vector of uint32_t gives the loop aligned words. The names are swapped along
  // with the integers.
  std::vector<uint32_t> in(command.size() / 4), out(in.size());
  std::memcpy(in.data(), command.data(), in.size() * 4);
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); ++i) out[i] = __builtin_bswap32(in[i]);
    benchmark::DoNotOptimize(out.data());
    // Together with DoNotOptimize on the pointer, this makes the compiler treat the stored words
    // as read, so it cannot drop the loop's stores.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * command.size()));
}
BENCHMARK(BM_ByteSwapLoop)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  kjmbench::Root root;
  kjmbench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The lookup names end in /real_time because UseRealTime adds that to a benchmark's registered
  // name. Change the two together.
  const int missed = kjmbench::PrintBaselines(
      reporter, {{"1 MiB KJSTR 819 -> 1208", "BM_TextThroughKJXDX/real_time", "xcsConvertString alone",
                  "BM_CodePageConverter/real_time", true, 0.8},
                 {"command message, 1,000 parameters, R -> N", "BM_CommandThroughKJXDX/real_time",
                  "byte-swap loop", "BM_ByteSwapLoop/real_time", true, 0.5}});
  benchmark::Shutdown();
  return missed;
}
