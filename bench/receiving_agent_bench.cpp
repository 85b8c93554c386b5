// Messages per second through the receiving agent (rriReceiveData) on a running
// queue manager: 1 KiB messages in batches of 50, non-persistent on a fast
// channel (put outside syncpoint) and persistent (put under syncpoint, the
// batch recorded and committed at each confirmation), sent over loopback TCP
// by a sender thread of this program that writes the segments and waits for
// each batch's answer. Beside each, the limit measured by the same program in
// the same run: the same segment bytes and answers over a bare loopback TCP
// stream to a reader that only frames them. The ratio is the share of the
// limit the agent keeps.
//
// The queue manager is run as the other benchmarks run theirs
// (running_queue_manager.h). KJM_RCV_BATCHES sets the batches of a measurement
// (default 40).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_queues.h"
#include "bench_root.h"
#include "loopback_sockets.h"
#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "internal_services.h"
#include "kjmc.h"
#include "receiver/receiving_agent.h"
#include "running_queue_manager.h"
#include "segments/transmission_segments.h"
#include "session/channel_session.h"
#include "sync/channel_sync_store.h"

namespace {

constexpr const char *kQM = "RCV.QM";
constexpr const char *kDirectory = "RCV!QM";
constexpr const char *kTarget = "BENCH.TARGET";
constexpr int kBatch = 50;
constexpr size_t kData = 1024;
using Clock = std::chrono::steady_clock;

std::string padded(const std::string &s, size_t n) { return kjmbench::blank_padded(s, n); }
void put32(std::string &s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }

using kjmbench::read_all;
using kjmbench::write_all;

// One framed segment (length big-endian at 4).
bool read_segment(int fd, std::string *s) {
  s->assign(8, '\0');
  if (!read_all(fd, &(*s)[0], 8)) return false;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<uint8_t>((*s)[4 + i]);
  if (n < 8 || n > (1u << 20)) return false;
  s->resize(n);
  return read_all(fd, &(*s)[8], n - 8);
}

// The segments of one run: batches of single-segment messages, the last of each asking for confirmation.
std::vector<std::string> segments(int batches, uint32_t firstSequence, int32_t persistence, uint16_t ccsid) {
  std::vector<std::string> out;
  KJMD md = KJMD_DEFAULT;
  md.Version = 1;
  md.Persistence = persistence;
  const std::string data(kData, 'm');
  for (int b = 0; b < batches; ++b)
    for (int i = 0; i < kBatch; ++i) {
      std::string s(48 + 428, '\0');
      const uint8_t flags = rrtCF_FIRST | rrtCF_LAST | (i == kBatch - 1 ? rrtCF_ANSWER : 0);
      const uint8_t luw[8] = {9, 9, 9, 9, 0, 0, 0, static_cast<uint8_t>(b)};
      rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&s[0]), rrtSEG_MESSAGE, flags, luw, ccsid);
      std::memcpy(&s[28], "MSH ", 4);
      put32(s, 32, firstSequence + static_cast<uint32_t>(b * kBatch + i));
      put32(s, 36, static_cast<uint32_t>(kData));
      put32(s, 44, static_cast<uint32_t>(428 + kData));
      std::memcpy(&s[48], "XQH ", 4);
      put32(s, 52, 1);
      std::memcpy(&s[56], padded(kTarget, 48).data(), 48);
      std::memcpy(&s[104], padded(kQM, 48).data(), 48);
      std::memcpy(&s[152], &md, 324);
      s += data;
      const uint32_t n = static_cast<uint32_t>(s.size());
      for (int k = 0; k < 4; ++k) s[4 + k] = static_cast<char>(n >> (24 - 8 * k));
      out.push_back(std::move(s));
    }
  return out;
}

int listener(uint16_t *port) { return kjmbench::listen_loopback(port); }

// The sending side: each batch's segments, then its answer; false when the partner refused or went.
bool send_batches(uint16_t port, const std::vector<std::string> *segs) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  for (size_t i = 0; ok && i < segs->size(); ++i) {
    ok = write_all(fd, (*segs)[i].data(), (*segs)[i].size());
    if (ok && (i + 1) % kBatch == 0) {
      std::string answer;
      ok = read_segment(fd, &answer) && answer.size() >= 11 && (answer[10] & rrtCF_ERROR_DATA) == 0;
    }
  }
  close(fd);
  return ok;
}

// The limit: a reader that frames each segment and answers each confirmation request.
double raw_rate(const std::vector<std::string> &segs) {
  uint16_t port = 0;
  const int l = listener(&port);
  bool sent = false;
  const auto start = Clock::now();
  std::thread sender([&] { sent = send_batches(port, &segs); });
  int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::string s, answer(28, '\0');
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&answer[0]), rrtSEG_STATUS, 0, nullptr, 819);
  for (uint32_t k = 0; k < 4; ++k) answer[4 + k] = static_cast<char>(28u >> (24 - 8 * k));
  while (read_segment(fd, &s))
    if ((s[10] & rrtCF_ANSWER) != 0 && !write_all(fd, answer.data(), answer.size())) break;
  sender.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  close(l);
  return sent ? static_cast<double>(segs.size()) / seconds : 0;
}

struct Receiver {
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  ChannelWorkArea wa;
  HCHLFILE file = nullptr;
  std::vector<uint8_t> record;
  ChannelDefinitionRecord def;
  ChannelSyncRecord *rec() { return reinterpret_cast<ChannelSyncRecord *>(record.data()); }

  bool Open() {
    int32_t cc = 0, rs = 0;
    KJCONN(padded(kQM, 48).c_str(), &hconn, &cc, &rs);
    if (cc != 0) return false;
    rrxInitWorkArea(&wa, kQM);
    wa.Hconn = static_cast<int32_t>(hconn);
    if (rriNewSession(&wa, 0) != 0 || rrxOpenSync(rrxSYNC_OPEN_UPDATE, 0, &file, &wa) != 0) return false;
    record.assign(sizeof(ChannelSyncRecord) + 24 * 50, 0);
    ChannelSyncRecord *r = rec();
    std::memset(r->XmitQName, ' ', 48);
    std::memcpy(r->ChannelName, padded("BENCH", 20).data(), 20);
    std::memcpy(r->RemoteName, padded("SENDER.QM", 264).data(), 264);
    r->Indoubt = 'N';
    r->Length = rrxSYNC_STORED_LENGTH;
    wa.Session->SyncFile = file;
    wa.Session->SyncRecord = r;
    rriDefaultDefinition(&def);
    def.ChannelType = rrxCT_RECEIVER;
    wa.Session->Definition = &def;
    wa.Session->NonPersistentSpeed = 2;
    return true;
  }
  // One run: the sender's batches through the agent; messages per second, 0 when it failed.
  double Rate(int batches, int32_t persistence) {
    const std::vector<std::string> segs =
        segments(batches, rec()->CurrentSequence + 1, persistence, wa.Session->OwnCcsid);
    uint16_t port = 0;
    const int l = listener(&port);
    bool sent = false;
    const auto start = Clock::now();
    std::thread sender([&] { sent = send_batches(port, &segs); });
    CommsParms parms;
    ccxInitCommsParms(&parms, kQM);
    parms.TransportType = ccxTRANSPORT_TCP;
    parms.u.Tcp.AcceptedSocket = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    bool ok = ccxNetworkInit(&parms, &wa.Session->Conv, &wa.Error, 0) == 0 &&
              ccxAcceptConv(&parms, wa.Session->Conv) == 0;
    if (ok) (void)rriReceiveData(&wa);
    sender.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (wa.Session->Conv != nullptr) ccxFreeConv(wa.Session->Conv, 0, 0);
    wa.Session->Conv = nullptr;
    rrxInitErrorRecord(&wa.Error);
    close(l);
    return ok && sent ? static_cast<double>(segs.size()) / seconds : 0;
  }
  // Empties the target between runs, so that its depth never limits one.
  void Drain() {
    KJOD od = KJOD_DEFAULT;
    std::memcpy(od.ObjectName, padded(kTarget, 48).data(), 48);
    KJHOBJ q = 0;
    int32_t cc = 0, rs = 0;
    KJOPEN(hconn, &od, KJOO_INPUT_AS_Q_DEF, &q, &cc, &rs);
    std::vector<char> buffer(4096);
    while (cc == 0) {
      KJMD md = KJMD_DEFAULT;
      KJGMO gmo = KJGMO_DEFAULT;
      gmo.Options = KJGMO_NO_SYNCPOINT | KJGMO_ACCEPT_TRUNCATED_MSG;
      int32_t length = 0;
      KJGET(hconn, q, &md, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &rs);
    }
    KJCLOSE(hconn, &q, KJCO_NONE, &cc, &rs);
  }
  ~Receiver() {
    if (wa.Session != nullptr) {
      wa.Session->SyncRecord = nullptr;
      rriDropSession(&wa);
    }
    if (file != nullptr) (void)rrxCloseSync(file, &wa);
    int32_t cc = 0, rs = 0;
    if (hconn != KJHC_UNUSABLE_HCONN) KJDISC(&hconn, &cc, &rs);
  }
};

}  // namespace

int main() {
  kjmbench::PrepareForCommands("receiving_agent_bench");
  kjmbench::Root root;
  if (root.dir().empty()) {
    std::fprintf(stderr, "receiving_agent_bench: no data root\n");
    return 1;
  }
  const char *b = std::getenv("KJM_RCV_BATCHES");
  const int batches = b != nullptr && std::atoi(b) > 0 ? std::atoi(b) : 40;
  kjmbench::RunningQueueManager qm(root, kQM, kDirectory);
  if (!qm.Start("receiving_agent_bench")) return 1;
  Receiver r;
  if (!r.Open() || !kjmbench::define_local_queue(r.hconn, kTarget, "receiving_agent_bench")) {
    std::fprintf(stderr, "receiving_agent_bench: the receiver could not be set up\n");
    return 1;
  }
  bool measured = true;
  struct Kind {
    const char *Name;
    int32_t Persistence;
  } kinds[] = {{"non-persistent, fast", KJPER_NOT_PERSISTENT}, {"persistent          ", KJPER_PERSISTENT}};
  for (const Kind &k : kinds) {
    (void)r.Rate(2, k.Persistence);  // warm: handles opened, buffers cached
    r.Drain();
    const double agent = r.Rate(batches, k.Persistence);
    r.Drain();
    const double raw = raw_rate(segments(batches, 1, k.Persistence, r.wa.Session->OwnCcsid));
    std::printf("1 KiB %s, batches of %d: receiving agent %9.0f msg/s   raw loopback stream %9.0f msg/s"
                "   ratio %5.3f\n",
                k.Name, kBatch, agent, raw, raw > 0 ? agent / raw : 0);
    measured = measured && agent > 0 && raw > 0;
  }
  return measured ? 0 : 1;
}
