// Messages per second through the sending agent (rriSendData) of a channel on
// a running queue manager: 1 KiB messages in batches of 50, non-persistent on
// a fast channel and persistent on a normal one, from the transmission queue
// to a sink on a thread of this process that answers every confirmation
// request. Beside it, measured by this program against the same sink: the
// same segment bytes written on a bare loopback TCP socket with no-delay, 49
// message segments and the batch's last with the confirmation flag, then the
// answer read: the limit of the wire without the queue manager's gets and
// commits. Each round puts the messages first (not timed) and times the loop
// until the sink ends the channel after the round's last batch.
//
// The queue manager is run as the other benchmarks run theirs
// (running_queue_manager.h). KJM_SND_ROUNDS sets the rounds (default 5) and
// KJM_SND_MESSAGES the messages of a round (default 5000, a multiple of 50).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_root.h"
#include "conversations/conversations.h"
#include "definitions/channel_definitions.h"
#include "internal_services.h"
#include "loopback_sockets.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "running_queue_manager.h"
#include "segments/transmission_segments.h"
#include "sender/sending_agent.h"
#include "session/batch_confirmation.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"
#include "sync/channel_sync_store.h"

namespace {

constexpr const char *kQM = "SND.QM";
constexpr const char *kDirectory = "SND!QM";
constexpr const char *kXmitQ = "BENCH.XQ";
constexpr int kBatch = 50;
constexpr size_t kData = 1024;
using Clock = std::chrono::steady_clock;

std::string padded(const std::string &s, size_t n) {
  std::string p = s.substr(0, n);
  p.resize(n, ' ');
  return p;
}

using kjmbench::read_all;
using kjmbench::write_all;

// Accepts one connection and answers each confirmation request; the answer after the round's
// last message also ends the channel.
class Sink {
 public:
  Sink() {
    listen_ = kjmbench::listen_loopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Sink() {
    thread_.join();
    close(listen_);
  }
  uint16_t port() const { return port_; }
  // The messages after which the next answer ends the channel.
  void Round(long messages) {
    seen_ = 0;
    endAt_ = messages;
  }

 private:
  void Serve() {
    int fd = kjmbench::accept_no_delay(listen_);
    std::vector<uint8_t> buffer(65536);
    while (read_all(fd, buffer.data(), 8)) {
      const uint32_t n =
          (uint32_t{buffer[4]} << 24) | (uint32_t{buffer[5]} << 16) | (uint32_t{buffer[6]} << 8) | buffer[7];
      if (n < rrtTSH_LENGTH || n > buffer.size() || !read_all(fd, buffer.data() + 8, n - 8)) break;
      const uint8_t flags = buffer[10];
      if (buffer[9] == rrtSEG_MESSAGE && (flags & rrtCF_LAST)) ++seen_;
      if (!(flags & rrtCF_ANSWER)) continue;
      uint8_t answer[rrtTSH_LENGTH];
      const uint8_t end = seen_ >= endAt_ ? rrtCF_END_CHANNEL : 0;
      rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(answer), rrtSEG_STATUS, end, nullptr, 819);
      answer[4] = answer[5] = answer[6] = 0;
      answer[7] = rrtTSH_LENGTH;
      if (!write_all(fd, answer, sizeof answer)) break;
    }
    close(fd);
  }
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<long> seen_{0}, endAt_{0};
};

bool connect(KJHCONN *hconn) {
  int32_t cc = 0, rc = 0;
  KJCONN(padded(kQM, 48).c_str(), hconn, &cc, &rc);
  if (cc != 0) std::fprintf(stderr, "sending_agent_bench: connect: %d\n", rc);
  return cc == 0;
}

// The transmission queue: a local queue of transmission usage, deep enough for a round.
bool define_xmitq(KJHCONN hconn) {
  ObjectSelector s{};
  std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  s.Version = zsqOBJECT_SELECTOR_VERSION;
  s.ObjectType = 0x10001;
  std::memcpy(s.ObjectName, padded(kXmitQ, 48).data(), 48);
  std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
  std::string like = padded("SYSTEM.DEFAULT.LOCAL.QUEUE", 48);
  int32_t selectors[2] = {KJIA_USAGE, KJIA_MAX_Q_DEPTH}, values[2] = {KJUS_TRANSMISSION, 100000};
  int32_t errors[2] = {}, cc = 0, rc = 0;
  lpiSPIDefine(hconn, lpiOPTION_REPLACE, &s, like.data(), 2, selectors, 2, values, 0, nullptr, errors, &cc, &rc);
  if (cc != 0) std::fprintf(stderr, "sending_agent_bench: define %s: %d\n", kXmitQ, rc);
  return cc == 0;
}

// Puts a round's messages: a transmission header for TARGET at RECEIVING.QM, then 1 KiB.
bool put_round(KJHCONN hconn, KJHOBJ xmitq, long count, int32_t persistence) {
  std::vector<uint8_t> message(rrsXQH_LENGTH + kData, 0x5A);
  std::memcpy(message.data(), "XQH ", 4);
  const int32_t one = 1;
  std::memcpy(message.data() + 4, &one, 4);
  std::memcpy(message.data() + 8, padded("TARGET", 48).data(), 48);
  std::memcpy(message.data() + 56, padded("RECEIVING.QM", 48).data(), 48);
  KJMD inner = KJMD_DEFAULT;
  inner.Version = KJMD_VERSION_1;
  inner.Persistence = persistence;
  std::memcpy(message.data() + 104, &inner, KJMD_LENGTH_1);
  for (long i = 0; i < count; ++i) {
    KJMD md = KJMD_DEFAULT;
    md.Persistence = persistence;
    std::memcpy(md.Format, KJFMT_XMIT_Q_HEADER, 8);
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Options = KJPMO_NO_SYNCPOINT;
    int32_t cc = 0, rc = 0;
    KJPUT(hconn, xmitq, &md, &pmo, static_cast<int32_t>(message.size()), message.data(), &cc, &rc);
    if (cc != 0) {
      std::fprintf(stderr, "sending_agent_bench: put: %d\n", rc);
      return false;
    }
  }
  return true;
}

// The sending end: a work area on the connection, its status entry, a session to the sink.
struct SenderEnd {
  ChannelWorkArea wa;
  ChannelDefinitionRecord def;
  ChannelStatusEntry *entry = nullptr;
  std::vector<uint8_t> record;

  bool Start(KJHCONN hconn, uint16_t port, int32_t speed, const char *channel) {
    rrxInitWorkArea(&wa, kQM);
    wa.Hconn = static_cast<int32_t>(hconn);
    rriDefaultDefinition(&def);
    std::memcpy(def.ChannelName, padded(channel, 20).data(), 20);
    std::memcpy(def.XmitQName, padded(kXmitQ, 48).data(), 48);
    std::memcpy(def.ConnectionName, padded("RECEIVING.QM", 264).data(), 264);
    def.ChannelType = rrxCT_SENDER;
    def.BatchSize = kBatch;
    def.DiscInterval = 0;
    def.HeartbeatInterval = 0;
    def.NonPersistentMsgSpeed = speed;
    if (rrxAccessStatusTable(1, &wa) != 0 || rriAddStatusEntry(&def, rrxADD_CALLER, &entry, &wa) != 0 ||
        rriNewSession(&wa, 1) != 0)
      return false;
    ChannelSession *s = wa.Session;
    s->StatusEntry = entry;
    std::memcpy(s->ChannelName, def.ChannelName, 20);
    s->BatchSize = kBatch;
    s->MaxMessageLength = 4194304;
    s->NonPersistentSpeed = speed;
    s->SequenceWrap = 999999999;
    record.assign(sizeof(ChannelSyncRecord) + 24 * kBatch, 0);
    auto *r = reinterpret_cast<ChannelSyncRecord *>(record.data());
    std::memcpy(r->XmitQName, def.XmitQName, 48);
    std::memcpy(r->ChannelName, def.ChannelName, 20);
    std::memcpy(r->RemoteName, def.ConnectionName, 264);
    s->SyncRecord = r;
    s->SyncRecordLength = static_cast<uint32_t>(record.size());
    CommsParms parms;
    ccxInitCommsParms(&parms, kQM);
    parms.TransportType = ccxTRANSPORT_TCP;
    const std::string name = "127.0.0.1(" + std::to_string(port) + ")";
    std::memcpy(parms.ConnectionName, name.data(), name.size());
    int32_t failed = 0;
    if (ccxNetworkInit(&parms, &s->Conv, &wa.Error, 0) != 0 || ccxAllocConv(&parms, s->Conv, &failed) != 0)
      return false;
    s->MaxTransmissionSize = static_cast<int32_t>(s->Conv->MaxSendLength);
    return rriCheckSync(&wa, &def) == 0;
  }
  // One round: the loop until the sink ends it after the round's last batch.
  bool Run() {
    rrxInitErrorRecord(&wa.Error);
    entry->Status.State = rrxCS_RUNNING;
    const ReturnCode rc = rriSendData(&wa);
    if (rc != rrcE_REMOTE_CHANNEL_UNAVAILABLE)
      std::fprintf(stderr, "sending_agent_bench: the loop ended with %08X\n", static_cast<unsigned>(rc));
    return rc == rrcE_REMOTE_CHANNEL_UNAVAILABLE;
  }
  ~SenderEnd() {
    if (wa.Session != nullptr) {
      if (wa.Session->XmitQueue != -1) {
        KJHOBJ h = wa.Session->XmitQueue;
        int32_t cc = 0, rs = 0;
        KJCLOSE(wa.Hconn, &h, KJCO_NONE, &cc, &rs);
      }
      if (wa.Session->Conv != nullptr) ccxFreeConv(wa.Session->Conv, 0, 0);
      if (wa.Session->SyncFile != nullptr) (void)rrxCloseSync(wa.Session->SyncFile, &wa);
      wa.Session->SyncFile = nullptr;
      wa.Session->SyncRecord = nullptr;
      wa.Session->StatusEntry = nullptr;
      rriDropSession(&wa);
    }
    if (entry != nullptr) (void)rriDeleteStatusEntry(entry, &wa);
    (void)rrxReleaseStatusTable(&wa);
  }
};

// Messages per second through the agent, over the rounds.
double agent_rate(KJHCONN hconn, KJHOBJ xmitq, int32_t persistence, int32_t speed, const char *channel, int rounds,
                  long messages) {
  Sink sink;
  SenderEnd e;
  if (!e.Start(hconn, sink.port(), speed, channel)) {
    std::fprintf(stderr, "sending_agent_bench: the session could not be set up\n");
    return 0;
  }
  double seconds = 0;
  for (int i = 0; i < rounds; ++i) {
    if (!put_round(hconn, xmitq, messages, persistence)) return 0;
    sink.Round(messages);
    const auto start = Clock::now();
    if (!e.Run()) return 0;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  return seconds > 0 ? static_cast<double>(rounds) * static_cast<double>(messages) / seconds : 0;
}

// The same segment bytes on a bare socket: 49 segments, the batch's last with the flag, the answer.
double raw_rate(int rounds, long messages) {
  Sink sink;
  const int fd = kjmbench::connect_no_delay(sink.port());
  if (fd < 0) return 0;
  const uint32_t length = rrsMSH_DATA_OFFSET + rrsXQH_LENGTH + kData;
  std::vector<uint8_t> segment(length, 0x5A);
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(segment.data()), rrtSEG_MESSAGE,
                 rrtCF_FIRST | rrtCF_LAST, nullptr, 819);
  segment[4] = 0;
  segment[5] = 0;
  segment[6] = static_cast<uint8_t>(length >> 8);
  segment[7] = static_cast<uint8_t>(length);
  std::memcpy(segment.data() + 28, rrsMSH_EYE, 4);
  uint8_t answer[rrtTSH_LENGTH];
  double seconds = 0;
  bool ok = true;
  for (int i = 0; ok && i < rounds; ++i) {
    sink.Round(messages);
    const auto start = Clock::now();
    for (long m = 0; ok && m < messages; ++m) {
      const bool last = (m + 1) % kBatch == 0;
      segment[10] = static_cast<uint8_t>(rrtCF_FIRST | rrtCF_LAST | (last ? rrtCF_ANSWER : 0));
      ok = write_all(fd, segment.data(), length) && (!last || read_all(fd, answer, sizeof answer));
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  close(fd);
  return ok && seconds > 0 ? static_cast<double>(rounds) * static_cast<double>(messages) / seconds : 0;
}

int setting(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

}  // namespace

int main() {
  kjmbench::PrepareForCommands("sending_agent_bench");
  kjmbench::Root root;
  if (root.dir().empty()) {
    std::fprintf(stderr, "sending_agent_bench: no data root\n");
    return 1;
  }
  const int rounds = setting("KJM_SND_ROUNDS", 5);
  const long messages = setting("KJM_SND_MESSAGES", 5000) / kBatch * kBatch;
  kjmbench::RunningQueueManager qm(root, kQM, kDirectory);
  if (!qm.Start("sending_agent_bench")) return 1;
  KJHCONN hconn = 0;
  if (!connect(&hconn)) return 1;
  int32_t cc = 0, rc = 0;
  KJHOBJ xmitq = 0;
  if (define_xmitq(hconn)) {
    KJOD od = KJOD_DEFAULT;
    std::memcpy(od.ObjectName, padded(kXmitQ, 48).data(), 48);
    KJOPEN(hconn, &od, KJOO_OUTPUT, &xmitq, &cc, &rc);
  } else {
    cc = KJCC_FAILED;
  }
  // The queue manager's controlled end waits for this connection: it ends on every path.
  if (cc != 0) {
    KJDISC(&hconn, &cc, &rc);
    return 1;
  }
  const double fast = agent_rate(hconn, xmitq, KJPER_NOT_PERSISTENT, 2, "BENCH.FAST", rounds, messages);
  const double persistent = agent_rate(hconn, xmitq, KJPER_PERSISTENT, 1, "BENCH.PERSISTENT", rounds, messages);
  const double raw = raw_rate(rounds, messages);
  KJCLOSE(hconn, &xmitq, KJCO_NONE, &cc, &rc);
  KJDISC(&hconn, &cc, &rc);
  std::printf("1 KiB messages, batches of %d, %ld per round, %d rounds\n", kBatch, messages, rounds);
  std::printf("sending agent, fast non-persistent   %9.0f /s   raw TCP stream of the same segments %9.0f /s"
              "   ratio %5.2f\n",
              fast, raw, raw > 0 ? fast / raw : 0);
  std::printf("sending agent, persistent            %9.0f /s   raw TCP stream of the same segments %9.0f /s"
              "   ratio %5.2f\n",
              persistent, raw, raw > 0 ? persistent / raw : 0);
  return fast > 0 && persistent > 0 && raw > 0 ? 0 : 1;
}
