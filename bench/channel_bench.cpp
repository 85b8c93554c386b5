// Messages per second from one queue manager to another through the channel
// programs, every part a real process: 1 KiB messages put on QM1's
// transmission queue travel through runkjchl on QM1 and the listener runkjlsr
// of QM2 to QM2's target queue, in batches of 50; non-persistent on a fast
// channel and persistent on a normal one. A round is timed from the first
// message got on QM2 to the last (a getter on QM2 empties the target as they
// come, so the channel's start and its disconnect interval are outside).
//
// Beside it, measured by this program in the same run: the same segment bytes
// on a bare loopback TCP stream with no-delay, an answer after every 50th (the
// wire's limit), and QM2's own rate of persistent 1 KiB puts committed 50 at a
// time (the limit of the persistent channel, whose receiver does the same puts
// and commits). Targets: fast non-persistent >= 100,000 a second; persistent
// >= 0.8 x QM2's own rate.
//
// Each figure is measured twice, for two bindings of the channel processes:
// through agents (a request and an answer between the channel process and its
// agent for every call) and on the fast path (the kernel in the channel
// process's own thread, the CHANNELS stanza's KJIBindType). Both rows run in
// the same run against the same queue managers, each through a listener and
// channel definitions of its own. The fast path admits only the product's
// user: started as root, the run becomes the user kjm first, as the queue
// managers of an installation run; a run that cannot has the agent row alone.
//
// KJM_CHB_MESSAGES sets the messages of a round (default 20000, a multiple of
// 50), KJM_CHB_ROUNDS the rounds (default 3), KJM_CHB_BINDING=STANDARD or
// FASTPATH one row only, KJM_CHB_PERSISTENT=0 the fast non-persistent figures
// only (to profile the channel's own work, which the persistent rounds' waits
// on the disk would drown).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_queues.h"
#include "bench_root.h"
#include "definitions/channel_definitions.h"
#include "internal_services.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "loopback_sockets.h"
#include "running_queue_manager.h"
#include "segments/transmission_segments.h"
#include "sender/sending_agent.h"

namespace {

constexpr const char *kQM1 = "CHB.QM1", *kQM2 = "CHB.QM2";
constexpr const char *kDir2 = "CHB!QM2";
constexpr const char *kXmitQ = "CHB.QM2", *kTarget = "TARGET";
constexpr int kBatch = 50;
constexpr size_t kData = 1024;
using Clock = std::chrono::steady_clock;

std::string padded(const std::string &s, size_t n) { return kjmbench::blank_padded(s, n); }

int setting(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

bool connect(const char *qm, KJHCONN *hconn, bool fastPath = false) {
  int32_t cc = 0, rc = 0;
  KJCNO cno = KJCNO_DEFAULT;
  if (fastPath) cno.Options = KJCNO_FASTPATH_BINDING;
  KJCONNX(padded(qm, 48).c_str(), &cno, hconn, &cc, &rc);
  if (cc != 0) std::fprintf(stderr, "channel_bench: connect %s: %d\n", qm, rc);
  return cc == 0;
}

// Connects to the queue manager and opens the queue; false, said, when either fails.
bool open_queue(const char *qm, const char *queue, int32_t options, KJHCONN *hconn, KJHOBJ *q,
                bool fastPath = false) {
  if (!connect(qm, hconn, fastPath)) return false;
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, padded(queue, 48).data(), 48);
  int32_t cc = 0, rc = 0;
  KJOPEN(*hconn, &od, options, q, &cc, &rc);
  if (cc != 0) std::fprintf(stderr, "channel_bench: open %s on %s: %d\n", queue, qm, rc);
  return cc == 0;
}

// A local queue deep enough for a round; of transmission usage when asked.
bool define_queue(KJHCONN hconn, const char *name, bool transmission) {
  int32_t selectors[2] = {KJIA_MAX_Q_DEPTH, KJIA_USAGE}, values[2] = {100000, KJUS_TRANSMISSION};
  return kjmbench::define_local_queue(hconn, name, "channel_bench", transmission ? 2 : 1, selectors, values);
}

bool store_channel(const char *qm, KJHCONN hconn, const char *name, int32_t type, int32_t speed, int port) {
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, qm);
  wa.Hconn = static_cast<int32_t>(hconn);
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, padded(name, 20).data(), 20);
  d.ChannelType = type;
  d.TransportType = 2;
  if (type == rrxCT_SENDER) {
    const std::string conname = "127.0.0.1(" + std::to_string(port) + ")";
    std::memcpy(d.ConnectionName, padded(conname, 264).data(), 264);
    std::memcpy(d.ShortConnectionName, padded(conname, 20).data(), 20);
    std::memcpy(d.XmitQName, padded(kXmitQ, 48).data(), 48);
  }
  d.BatchSize = kBatch;
  d.DiscInterval = 10;  // nominal seconds: the time scale makes it one
  d.SeqNumberWrap = 999999999;
  d.HeartbeatInterval = 300;
  d.NonPersistentMsgSpeed = speed;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &wa) != 0) return false;
  const bool ok = rrxWriteChannelDef(file, &d, &wa) == 0;
  (void)rrxCloseChannelDef(file, &wa);
  return ok;
}

// One binding of the channel processes, its listener and channels, and its figures.
struct Binding {
  const char *name;
  bool fastPath;
  const char *fastChannel, *persistentChannel;
  pid_t listener = -1;
  int port = 0;
  double fast = 0, persistent = 0, own = 0;
};

// The CHANNELS stanza of the queue manager's qm.ini asks for the fast-path binding.
bool bind_fast(const std::string &root, const char *directory) {
  FILE *f = std::fopen((root + "/qmgrs/" + directory + "/qm.ini").c_str(), "a");
  if (f == nullptr) return false;
  const bool ok = std::fputs("CHANNELS:\n   KJIBindType=FASTPATH\n", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// A channel process of the binding: the stanza asks every one for the fast path, and the
// library's override keeps those of the agent row on agents.
pid_t spawn_bound(const std::vector<std::string> &args, const Binding &b) {
  if (!b.fastPath) setenv("KJ_CONNECT_TYPE", "STANDARD", 1);
  const pid_t pid = kjmbench::spawn(args);
  unsetenv("KJ_CONNECT_TYPE");
  return pid;
}

// A figure handed from a child through a pipe (not a socket: no send()).
bool hand_over(int fd, double figure) { return write(fd, &figure, sizeof figure) == sizeof figure; }

// Runs the body in a child process of its own (each connects to one queue manager); its exit status.
template <typename Body>
int in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  return kjmbench::wait_for(pid);
}

// The messages of a round on QM1's transmission queue: a transmission header for TARGET at QM2, 1 KiB.
bool put_round(long count, int32_t persistence) {
  KJHCONN hconn = 0;
  KJHOBJ q = 0;
  if (!open_queue(kQM1, kXmitQ, KJOO_OUTPUT, &hconn, &q)) return false;
  int32_t cc = 0, rc = 0;
  std::vector<uint8_t> message(rrsXQH_LENGTH + kData, 0x5A);
  std::memcpy(message.data(), "XQH ", 4);
  const int32_t one = 1;
  std::memcpy(message.data() + 4, &one, 4);
  std::memcpy(message.data() + 8, padded(kTarget, 48).data(), 48);
  std::memcpy(message.data() + 56, padded(kQM2, 48).data(), 48);
  KJMD inner = KJMD_DEFAULT;
  inner.Version = KJMD_VERSION_1;
  inner.Persistence = persistence;
  std::memcpy(message.data() + 104, &inner, KJMD_LENGTH_1);
  for (long i = 0; cc == 0 && i < count; ++i) {
    KJMD md = KJMD_DEFAULT;
    md.Persistence = persistence;
    std::memcpy(md.Format, KJFMT_XMIT_Q_HEADER, 8);
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Options = KJPMO_SYNCPOINT;
    KJPUT(hconn, q, &md, &pmo, static_cast<int32_t>(message.size()), message.data(), &cc, &rc);
    if (cc == 0 && (i + 1) % kBatch == 0) KJCMIT(hconn, &cc, &rc);
  }
  if (cc != 0) std::fprintf(stderr, "channel_bench: put on the transmission queue: %d\n", rc);
  KJCMIT(hconn, &cc, &rc);
  KJDISC(&hconn, &cc, &rc);
  return cc == 0;
}

// In a child on QM2: gets count messages off the target as they come; writes the seconds from
// the first to the last to fd.
bool get_round(long count, int fd) {
  KJHCONN hconn = 0;
  KJHOBJ q = 0;
  if (!open_queue(kQM2, kTarget, KJOO_INPUT_AS_Q_DEF, &hconn, &q)) return false;
  int32_t cc = 0, rc = 0;
  std::vector<uint8_t> buffer(4096);
  Clock::time_point first{};
  // Waited for, not polled: an empty queue costs the queue manager one waiting get, not a get
  // every few microseconds competing with the channel's own.
  for (long i = 0; cc == 0 && i < count; ++i) {
    KJMD md = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = KJGMO_NO_SYNCPOINT | KJGMO_WAIT;
    gmo.WaitInterval = 300000;
    int32_t length = 0;
    KJGET(hconn, q, &md, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &rc);
    if (cc == 0 && i == 0) first = Clock::now();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
  const bool ok = cc == 0;
  if (!ok) std::fprintf(stderr, "channel_bench: get on QM2: %d\n", rc);
  KJDISC(&hconn, &cc, &rc);
  return ok && hand_over(fd, seconds);
}

// Messages a second through the channel over the rounds; 0 when a part failed.
double channel_rate(const Binding &b, const char *channel, int32_t persistence, int rounds, long messages) {
  double seconds = 0;
  for (int r = 0; r < rounds; ++r) {
    if (in_child([&] { return put_round(messages, persistence); }) != 0) return 0;
    int fds[2];
    if (pipe(fds) != 0) return 0;
    const pid_t getter = fork();
    if (getter == 0) {
      close(fds[0]);
      _exit(get_round(messages, fds[1]) ? 0 : 1);
    }
    close(fds[1]);
    const pid_t chl = spawn_bound({kjmbench::RunningQueueManager::bin() + "runkjchl", "-c", channel, "-m", kQM1}, b);
    // The channel program ends at its disconnect interval, after the last message: one that ends
    // in error does not leave the getter waiting out its wait for messages that will not come.
    const int chlExit = kjmbench::wait_for(chl);
    if (chlExit != 0) kill(getter, SIGKILL);
    double took = 0;
    const bool got = chlExit == 0 && kjmbench::read_all(fds[0], &took, sizeof took);
    close(fds[0]);
    const int getterExit = kjmbench::wait_for(getter);
    if (!got || getterExit != 0 || chlExit != 0) {
      std::fprintf(stderr, "channel_bench: %s round %d: getter %d, runkjchl %d\n", channel, r, getterExit, chlExit);
      return 0;
    }
    seconds += took;
  }
  return seconds > 0 ? static_cast<double>(rounds) * static_cast<double>(messages - 1) / seconds : 0;
}

// QM2's own persistent puts of 1 KiB on the target, committed 50 at a time, then got again; by an
// application of the binding's kind.
double own_persistent_rate(const Binding &b, int rounds, long messages) {
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const int rc = in_child([&] {
    KJHCONN hconn = 0;
    KJHOBJ q = 0;
    if (!open_queue(kQM2, kTarget, KJOO_OUTPUT | KJOO_INPUT_AS_Q_DEF, &hconn, &q, b.fastPath)) return false;
    int32_t cc = 0, reason = 0;
    std::vector<uint8_t> data(kData, 0x5A), buffer(4096);
    double seconds = 0;
    for (int r = 0; cc == 0 && r < rounds; ++r) {
      const auto start = Clock::now();
      for (long i = 0; cc == 0 && i < messages; ++i) {
        KJMD md = KJMD_DEFAULT;
        md.Persistence = KJPER_PERSISTENT;
        KJPMO pmo = KJPMO_DEFAULT;
        pmo.Options = KJPMO_SYNCPOINT;
        KJPUT(hconn, q, &md, &pmo, static_cast<int32_t>(data.size()), data.data(), &cc, &reason);
        if (cc == 0 && (i + 1) % kBatch == 0) KJCMIT(hconn, &cc, &reason);
      }
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
      for (long i = 0; cc == 0 && i < messages; ++i) {
        KJMD md = KJMD_DEFAULT;
        KJGMO gmo = KJGMO_DEFAULT;
        gmo.Options = KJGMO_NO_SYNCPOINT;
        int32_t length = 0;
        KJGET(hconn, q, &md, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &reason);
      }
    }
    if (cc != 0) std::fprintf(stderr, "channel_bench: QM2's own puts: %d\n", reason);
    const double rate = seconds > 0 ? static_cast<double>(rounds) * static_cast<double>(messages) / seconds : 0;
    KJDISC(&hconn, &cc, &reason);
    return hand_over(fds[1], rate);
  });
  double rate = 0;
  if (rc != 0 || !kjmbench::read_all(fds[0], &rate, sizeof rate)) {
    std::fprintf(stderr, "channel_bench: QM2's own puts ended with %d\n", rc);
    rate = 0;
  }
  close(fds[0]);
  close(fds[1]);
  return rate;
}

// The channel's message segments on a bare loopback stream: a reader answers every 50th.
double raw_rate(int rounds, long messages) {
  uint16_t port = 0;
  const int listening = kjmbench::listen_loopback(&port);
  const uint32_t length = rrsMSH_DATA_OFFSET + rrsXQH_LENGTH + kData;
  std::thread reader([&] {
    const int fd = kjmbench::accept_no_delay(listening);
    std::vector<uint8_t> segment(length);
    uint8_t answer[rrtTSH_LENGTH] = {};
    for (long m = 0; m < static_cast<long>(rounds) * messages; ++m) {
      if (!kjmbench::read_all(fd, segment.data(), length)) break;
      if ((segment[10] & rrtCF_ANSWER) != 0 && !kjmbench::write_all(fd, answer, sizeof answer)) break;
    }
    close(fd);
  });
  const int fd = kjmbench::connect_no_delay(port);
  std::vector<uint8_t> segment(length, 0x5A);
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(segment.data()), rrtSEG_MESSAGE,
                 rrtCF_FIRST | rrtCF_LAST, nullptr, 819);
  uint8_t answer[rrtTSH_LENGTH];
  bool ok = fd >= 0;
  const auto start = Clock::now();
  for (long m = 0; ok && m < static_cast<long>(rounds) * messages; ++m) {
    const bool last = (m + 1) % kBatch == 0;
    segment[10] = static_cast<uint8_t>(rrtCF_FIRST | rrtCF_LAST | (last ? rrtCF_ANSWER : 0));
    ok = kjmbench::write_all(fd, segment.data(), length) && (!last || kjmbench::read_all(fd, answer, sizeof answer));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (fd >= 0) close(fd);
  reader.join();
  close(listening);
  return ok && seconds > 0 ? static_cast<double>(rounds) * static_cast<double>(messages) / seconds : 0;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// The binding's listener on QM2; its port, 0 when it did not start.
int listen(const std::string &root, Binding *b) {
  b->listener = spawn_bound({kjmbench::RunningQueueManager::bin() + "runkjlsr", "-m", kQM2, "-t", "TCP", "-p", "0"}, *b);
  const std::string portFile = root + "/qmgrs/" + kDir2 + "/listener." + std::to_string(b->listener) + ".port";
  for (int i = 0; i < 600 && b->port == 0; ++i) {
    std::ifstream in(portFile);
    in >> b->port;
    if (b->port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return b->port;
}

// The target, the transmission queue and the binding's two channels at both ends.
bool define(const Binding &b) {
  return in_child([&] {
           KJHCONN h = 0;
           return connect(kQM2, &h) && define_queue(h, kTarget, false) &&
                  store_channel(kQM2, h, b.fastChannel, rrxCT_RECEIVER, 2, 0) &&
                  store_channel(kQM2, h, b.persistentChannel, rrxCT_RECEIVER, 1, 0);
         }) == 0 &&
         in_child([&] {
           KJHCONN h = 0;
           return connect(kQM1, &h) && define_queue(h, kXmitQ, true) &&
                  store_channel(kQM1, h, b.fastChannel, rrxCT_SENDER, 2, b.port) &&
                  store_channel(kQM1, h, b.persistentChannel, rrxCT_SENDER, 1, b.port);
         }) == 0;
}

}  // namespace

int main() {
  kjmbench::PrepareForCommands("channel_bench");
  // The queue managers and the channel programs run as the product's user and group, as installed:
  // the fast path admits no other, and its kernel opens the queue managers' own files.
  const bool product = kjmbench::BecomeProductUser();
  const char *only = std::getenv("KJM_CHB_BINDING");
  std::vector<Binding> bindings;
  if (only == nullptr || std::strcmp(only, "FASTPATH") != 0)
    bindings.push_back({"agent", false, "CHB.FAST", "CHB.PERSISTENT"});
  if (only == nullptr || std::strcmp(only, "STANDARD") != 0) {
    if (product)
      bindings.push_back({"fast-path", true, "CHB.FAST.FP", "CHB.PERSISTENT.FP"});
    else
      std::fprintf(stderr, "channel_bench: no fast-path row: the run is not the product user kjm and cannot become it\n");
  }
  if (bindings.empty()) return 1;
  kjmbench::Root root;
  if (root.dir().empty()) {
    std::fprintf(stderr, "channel_bench: no data root\n");
    return 1;
  }
  const int rounds = setting("KJM_CHB_ROUNDS", 3);
  const long messages = setting("KJM_CHB_MESSAGES", 20000) / kBatch * kBatch;
  const char *persistentSetting = std::getenv("KJM_CHB_PERSISTENT");
  const bool persistent = persistentSetting == nullptr || std::strcmp(persistentSetting, "0") != 0;
  // The channels' nominal waits a tenth as long: the disconnect interval ends each run in a second.
  setenv("KJM_CHANNEL_TIME_SCALE", "0.1", 1);
  kjmbench::RunningQueueManager qm1(root, kQM1, "CHB!QM1"), qm2(root, kQM2, kDir2);
  // A round's persistent messages wait on the transmission queue, then on the target, with their
  // log records still needed: a log four times the default's 12 MiB holds the default round's.
  qm1.MachineStanzas("LogDefaults:\n   LogPrimaryFiles=4\n   LogFilePages=3072\n");
  if (!qm1.Start("channel_bench") || !qm2.Start("channel_bench")) return 1;
  if (product && (!bind_fast(root.dir(), "CHB!QM1") || !bind_fast(root.dir(), kDir2))) {
    std::fprintf(stderr, "channel_bench: the fast-path binding could not be set\n");
    return 1;
  }
  const double loadBefore = load_average();
  bool measured = true;
  for (Binding &b : bindings) {
    if (listen(root.dir(), &b) == 0 || !define(b)) {
      std::fprintf(stderr, "channel_bench: the %s listener or its definitions could not be set up\n", b.name);
      measured = false;
      continue;
    }
    b.fast = channel_rate(b, b.fastChannel, KJPER_NOT_PERSISTENT, rounds, messages);
    if (persistent) {
      b.persistent = channel_rate(b, b.persistentChannel, KJPER_PERSISTENT, rounds, messages);
      b.own = own_persistent_rate(b, rounds, messages);
    }
    measured = measured && b.fast > 0 && (!persistent || (b.persistent > 0 && b.own > 0));
  }
  const double raw = raw_rate(rounds, messages);
  for (Binding &b : bindings) {
    if (b.listener <= 0) continue;
    kill(b.listener, SIGTERM);
    kjmbench::wait_for(b.listener);
  }
  std::printf("1 KiB messages QM1 -> QM2 through runkjchl and runkjlsr, batches of %d, %ld per round, %d rounds,"
              " load average %.1f before, %.1f after\n",
              kBatch, messages, rounds, loadBefore, load_average());
  std::printf("raw TCP stream of the same segments %9.0f /s\n", raw);
  for (const Binding &b : bindings) {
    std::printf("%-9s binding: fast non-persistent %9.0f /s   ratio to the raw stream %5.2f   target >= 100000 /s: %s\n",
                b.name, b.fast, raw > 0 ? b.fast / raw : 0, b.fast >= 100000 ? "met" : "NOT met");
    if (!persistent) continue;
    std::printf("%-9s binding: persistent          %9.0f /s   ratio to the raw stream %5.2f\n", b.name, b.persistent,
                raw > 0 ? b.persistent / raw : 0);
    std::printf("%-9s binding: persistent          %9.0f /s   QM2's own persistent puts, 50 a commit, same binding"
                " %9.0f /s   ratio %5.2f   target >= 0.80: %s\n",
                b.name, b.persistent, b.own, b.own > 0 ? b.persistent / b.own : 0,
                b.own > 0 && b.persistent >= 0.8 * b.own ? "met" : "NOT met");
  }
  return measured && raw > 0 ? 0 : 1;
}
