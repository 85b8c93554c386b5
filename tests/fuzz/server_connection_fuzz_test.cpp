// The server-connection agent under a repeatable fuzz run (libFuzzer runs the same target): seeds of
// every call type, whole and in segments, with and without an identity.
#include "targets/server_connection.cpp"

#include "client_calls.h"
#include "initial_data.h"
#include "fuzz_driver.h"
#include "kjm_test.h"

namespace {

using namespace clienttest;

class ServerConnectionFuzz : public kjmtest::KjmTest {};

fuzzdriver::Input Seed(uint8_t mode, const std::string &bytes) {
  fuzzdriver::Input in(bytes.size() + 1);
  in[0] = mode;
  std::memcpy(in.data() + 1, bytes.data(), bytes.size());
  return in;
}

// A call cut into a first segment and continuations of at most n bytes each.
std::string Segmented(const std::string &call, size_t n) {
  std::string out;
  size_t at = 0;
  bool first = true;
  while (at < call.size()) {
    std::string seg = first ? call.substr(0, n) : call.substr(0, 28) + call.substr(at, n - 28);
    at += first ? seg.size() : seg.size() - 28;
    seg[10] = static_cast<char>((first ? 0x10 : 0) | (at >= call.size() ? 0x20 : 0));
    out += channeltest::WithLength(seg);
    first = false;
  }
  return out;
}

TEST_F(ServerConnectionFuzz, EveryClientEndsTheAgentWithACodeOrADisconnect) {
  AllowFfst("CO051001");  // the dump of a stream out of step
  const std::string calls = Connect() + Open("Q", KJOO_OUTPUT) + Put(1, "hello") + Get(1, 100) +
                            Inquire(1, {2, 13, 2001}, 2, 48) + Set(1, {9}, {0}) + Put1("Q", "x") + Close(1) +
                            Bare(0x8A) + Bare(0x8B);
  std::vector<fuzzdriver::Input> seeds;
  for (uint8_t mode : {0, 1, 3, 7, 11}) {
    seeds.push_back(Seed(mode, calls + Bare(0x82)));
    seeds.push_back(Seed(mode, UserId("someone") + Connect("*", 1, 1)));
  }
  seeds.push_back(Seed(3, Segmented(Put(1, std::string(3000, 'm')), 1040) + Bare(0x82)));
  seeds.push_back(Seed(3, Segmented(Put1("Q", std::string(2000, 'p')), 600)));
  seeds.push_back(Seed(1, Get(1, 200000)));
  seeds.push_back(Seed(1, channeltest::Status(rrtCF_CLOSE)));
  seeds.push_back(fuzzdriver::Input{0});
  fuzzdriver::Run(seeds, fuzzdriver::Iterations(400, 200000));
}

}  // namespace
