// Whole segments through the conversation layer and the TCP module, against the
// limit: the same bytes written and read on a bare loopback TCP socket with
// no-delay. Both talk to one echo partner on a thread of its own that frames
// by the big-endian length, so the difference is what the layer adds: the
// handle check, the length written, the cached buffer, the framed read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "bench_baselines.h"
#include "bench_root.h"
#include "conversations/conversations.h"
#include "loopback_sockets.h"

namespace {

// Times the same framed segment, sent and echoed back, once through the ccx conversation calls and
// once through plain socket reads and writes. Each benchmark run creates its own Echo, connects to
// its port and exchanges segments built by segment(), whose length field tells the echo how much
// to read. main starts the common services first, records the timings in a reporter and then pairs
// them by benchmark name, so the names and sizes there must match the registrations.
kjmbench::Root *root = nullptr;

using kjmbench::read_all;
using kjmbench::write_all;

// Echoes framed segments until the connection ends.
class Echo : public kjmbench::LoopbackPeer {
 public:
  Echo()
      : LoopbackPeer([](int fd) {
          std::vector<uint8_t> buffer(65536);
          // The first 8 bytes are enough to learn the length: a 4-byte identifier, then the
          // length, which counts these 8 bytes as well.
          while (read_all(fd, buffer.data(), 8)) {
            // Bytes 00 00 0F FE give 15 * 256 + 254 = 4094. Widening to uint32_t before the shift
            // keeps a high top byte out of the sign bit.
            uint32_t n =
                (uint32_t{buffer[4]} << 24) | (uint32_t{buffer[5]} << 16) | (uint32_t{buffer[6]} << 8) | buffer[7];
            // Below 8, n - 8 would wrap round to a huge count; above 65536 the read would overrun
            // the buffer. Either ends the connection.
            if (n < 8 || n > buffer.size() || !read_all(fd, buffer.data() + 8, n - 8) ||
                !write_all(fd, buffer.data(), n))
              break;
          }
        }) {}
};

// The length must be at least 8, as the header is written over the filler bytes. For 512 the
// length bytes are 00 00 02 00.
std::vector<uint8_t> segment(uint32_t length) {
  std::vector<uint8_t> s(length, 0x5A);
  std::memcpy(s.data(), "TSH ", 4);
  s[4] = static_cast<uint8_t>(length >> 24);
  s[5] = static_cast<uint8_t>(length >> 16);
  s[6] = static_cast<uint8_t>(length >> 8);
  s[7] = static_cast<uint8_t>(length);
  return s;
}

void BM_ConversationRoundTrip(benchmark::State &state) {
  const uint32_t length = static_cast<uint32_t>(state.range(0));
  Echo echo;
  ChannelErrorRecord error;
  rrxInitErrorRecord(&error);
  CommsParms parms;
  ccxInitCommsParms(&parms, "*");
  parms.TransportType = ccxTRANSPORT_TCP;
  std::string name = "127.0.0.1(" + std::to_string(echo.port()) + ")";
  std::memcpy(parms.ConnectionName, name.data(), name.size());
  Conversation *conv = nullptr;
  int32_t failed = 0;
  if (ccxNetworkInit(&parms, &conv, &error, 0) != 0 || ccxAllocConv(&parms, conv, &failed) != 0) {
    state.SkipWithError("no conversation");
    // The first call may have produced a conversation even though the second failed, so it is
    // freed on this path too.
    if (conv != nullptr) ccxFreeConv(conv, 0, 1);
    return;
  }
  std::vector<uint8_t> s = segment(length);
  for (auto _ : state) {
    uint32_t got = 0;
    uint8_t *answer = nullptr;
    if (ccxSend(conv, length, s.data(), &failed) != 0 || ccxReceive(conv, &got, &answer, &failed) != 0) {
      state.SkipWithError("exchange failed");
      break;
    }
    // The answer lies in a buffer handed out by the conversation layer, so it goes back after each
    // exchange.
    ccxFreeMem(conv, answer);
  }
  // Doubled because the segment crosses the connection in both directions; the cast makes the
  // product 64-bit.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length * 2);
  ccxFreeConv(conv, 0, 1);
}

void BM_RawSocketRoundTrip(benchmark::State &state) {
  const uint32_t length = static_cast<uint32_t>(state.range(0));
  Echo echo;
  const int fd = kjmbench::connect_no_delay(echo.port());
  if (fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  // The bare socket needs the framing too, since Echo reads the length before it answers.
  std::vector<uint8_t> s = segment(length);
  std::vector<uint8_t> in(length);
  for (auto _ : state) {
    if (!write_all(fd, s.data(), length) || !read_all(fd, in.data(), length)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length * 2);
  close(fd);
}

// UseRealTime adds the /real_time suffix to the reported names, which main spells out when it
// looks up the results; a size changed here must change there.
BENCHMARK(BM_ConversationRoundTrip)->Arg(512)->Arg(4094)->Arg(32766)->UseRealTime();
BENCHMARK(BM_RawSocketRoundTrip)->Arg(512)->Arg(4094)->Arg(32766)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  kjmbench::Root r;
  root = &r;
  if (!r.started()) {
    std::fprintf(stderr, "conversation_bench: cannot start the common services\n");
    return 1;
  }
  kjmbench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::vector<kjmbench::Row> rows;
  for (const char *size : {"512", "4094", "32766"})
    rows.push_back({"segment round trip over TCP", std::string("BM_ConversationRoundTrip/") + size + "/real_time",
                    "bare loopback socket, same echo", std::string("BM_RawSocketRoundTrip/") + size + "/real_time",
                    false, 1.3});
  // The result becomes the exit status, so a nonzero value makes the program report failure.
  const int missed = kjmbench::PrintBaselines(reporter, rows);
  benchmark::Shutdown();
  return missed;
}
