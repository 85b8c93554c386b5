// Inquire-queue requests answered per second through the real command server
// (akjpcsea, started by strkjcsv): each requester, a thread with a connection
// and a reply queue of its own, puts an inquiry of TEST.Q on
// SYSTEM.ADMIN.COMMAND.QUEUE and waits for its reply, correlated by the
// request's message identifier. Beside it, measured by this program on the
// same queues with the same requesters: an echo responder (get the request,
// put one reply of the server's size to its reply queue), the limit of the
// path a reply takes without the server's work. 1 and 8 requesters; the
// target is 0.3 of the echo rate.
//
// The queue manager is run as the other benchmarks run theirs
// (running_queue_manager.h). KJM_CSV_SECONDS sets each measurement's length
// (default 3).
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

#include "bench_queues.h"
#include "bench_root.h"
#include "internal_services.h"
#include "kjmc.h"
#include "kjmcf.h"
#include "running_queue_manager.h"

namespace {

constexpr const char *kQM = "CSV.QM";
constexpr const char *kDirectory = "CSV!QM";
constexpr const char *kCommandQueue = "SYSTEM.ADMIN.COMMAND.QUEUE";
using Clock = std::chrono::steady_clock;

std::string padded(const std::string &s, size_t n) {
  std::string p = s.substr(0, n);
  p.resize(n, ' ');
  return p;
}

KJOD descriptor(const std::string &name) {
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, padded(name, 48).data(), 48);
  return od;
}

bool connect(KJHCONN *hconn) {
  int32_t cc = 0, rc = 0;
  KJCONN(padded(kQM, 48).c_str(), hconn, &cc, &rc);
  if (cc != 0) std::fprintf(stderr, "command_server_bench: connect: %d\n", rc);
  return cc == 0;
}

bool define(KJHCONN hconn, const std::string &name) {
  return kjmbench::define_local_queue(hconn, name, "command_server_bench");
}

void put_word(std::string &s, int32_t v) { s.append(reinterpret_cast<const char *>(&v), 4); }

// Inquire queue TEST.Q, its maximum length and depth.
std::string inquiry() {
  std::string s;
  for (int32_t w : {KJCFT_COMMAND, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, KJCMD_INQUIRE_Q, 1, KJCFC_LAST, 0, 0, 2})
    put_word(s, w);
  for (int32_t w : {KJCFT_STRING, KJCFST_LENGTH(48), KJCA_Q_NAME, 0, 48}) put_word(s, w);
  s += padded("TEST.Q", 48);
  for (int32_t w : {KJCFT_INTEGER_LIST, KJCFIL_LENGTH(2), KJIACF_Q_ATTRS, 2, KJIA_MAX_MSG_LENGTH, KJIA_MAX_Q_DEPTH})
    put_word(s, w);
  return s;
}

// One requester: requests put and replies got until the time is up; the number answered.
long requester(int index, Clock::time_point until, std::atomic<bool> *failed) {
  KJHCONN hconn = 0;
  if (!connect(&hconn)) {
    *failed = true;
    return 0;
  }
  const std::string replyQueue = "BENCH.REPLY." + std::to_string(index);
  int32_t cc = 0, rc = 0;
  KJOD od = descriptor(kCommandQueue);
  KJHOBJ command = 0, reply = 0;
  KJOPEN(hconn, &od, KJOO_OUTPUT, &command, &cc, &rc);
  od = descriptor(replyQueue);
  if (cc == 0) KJOPEN(hconn, &od, KJOO_INPUT_AS_Q_DEF, &reply, &cc, &rc);
  std::string request = inquiry();
  std::vector<char> buffer(65536);
  long answered = 0;
  while (cc == 0 && Clock::now() < until) {
    KJMD md = KJMD_DEFAULT;
    md.MsgType = KJMT_REQUEST;
    std::memcpy(md.Format, KJFMT_ADMIN, 8);
    std::memcpy(md.ReplyToQ, padded(replyQueue, 48).data(), 48);
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Options = KJPMO_NO_SYNCPOINT | KJPMO_NEW_MSG_ID;
    KJPUT(hconn, command, &md, &pmo, static_cast<int32_t>(request.size()), request.data(), &cc, &rc);
    if (cc != 0) break;
    // Replies until the one marked last, correlated by the request's message identifier.
    for (bool last = false; !last && cc == 0;) {
      KJMD got = KJMD_DEFAULT;
      std::memcpy(got.CorrelId, md.MsgId, 24);
      KJGMO gmo = KJGMO_DEFAULT;
      gmo.Version = KJGMO_VERSION_2;
      gmo.Options = KJGMO_WAIT | KJGMO_NO_SYNCPOINT | KJGMO_ACCEPT_TRUNCATED_MSG;
      gmo.WaitInterval = 30000;
      gmo.MatchOptions = KJMO_MATCH_CORREL_ID;
      int32_t length = 0;
      KJGET(hconn, reply, &got, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &rc);
      KJCFH h{};
      if (cc == 0 && length >= KJCFH_STRUC_LENGTH) std::memcpy(&h, buffer.data(), sizeof h);
      last = h.Control == KJCFC_LAST;
    }
    if (cc == 0) ++answered;
  }
  if (cc != 0) {
    std::fprintf(stderr, "command_server_bench: requester %d: %d\n", index, rc);
    *failed = true;
  }
  KJDISC(&hconn, &cc, &rc);
  return answered;
}

// Requests answered per second by n requesters; 0 when one failed.
double rate(int n, double seconds) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<bool> failed{false};
  std::vector<long> counts(static_cast<size_t>(n), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { counts[static_cast<size_t>(i)] = requester(i, until, &failed); });
  for (std::thread &t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  long total = 0;
  for (long c : counts) total += c;
  return failed ? 0 : static_cast<double>(total) / elapsed;
}

// The echo responder: one reply of the server's reply size per request, put to its reply queue.
void echo(std::atomic<bool> *stop, std::atomic<bool> *failed) {
  KJHCONN hconn = 0;
  if (!connect(&hconn)) {
    *failed = true;
    return;
  }
  int32_t cc = 0, rc = 0;
  KJOD od = descriptor(kCommandQueue);
  KJHOBJ command = 0;
  KJOPEN(hconn, &od, KJOO_INPUT_EXCLUSIVE | KJOO_SAVE_ALL_CONTEXT, &command, &cc, &rc);
  std::vector<char> buffer(65536);
  // The server's reply to the inquiry: a header, the name and the two integers.
  std::string answer;
  for (int32_t w : {KJCFT_RESPONSE, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, KJCMD_INQUIRE_Q, 1, KJCFC_LAST, 0, 0, 3})
    put_word(answer, w);
  for (int32_t w : {KJCFT_STRING, KJCFST_LENGTH(48), KJCA_Q_NAME, 0, 48}) put_word(answer, w);
  answer += padded("TEST.Q", 48);
  for (int32_t w : {KJCFT_INTEGER, KJCFIN_STRUC_LENGTH, KJIA_MAX_MSG_LENGTH, 4194304, KJCFT_INTEGER,
                    KJCFIN_STRUC_LENGTH, KJIA_MAX_Q_DEPTH, 5000})
    put_word(answer, w);
  while (cc == 0 && !*stop) {
    KJMD md = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Version = KJGMO_VERSION_2;
    gmo.Options = KJGMO_WAIT | KJGMO_ACCEPT_TRUNCATED_MSG | KJGMO_FAIL_IF_QUIESCING | KJGMO_CONVERT;
    gmo.WaitInterval = 100;
    int32_t length = 0;
    KJGET(hconn, command, &md, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &rc);
    if (cc != 0 && rc == 2033) {
      cc = 0;
      continue;
    }
    if (cc != 0) break;
    KJOD replyQueue = KJOD_DEFAULT;
    std::memcpy(replyQueue.ObjectName, md.ReplyToQ, 48);
    KJMD r = KJMD_DEFAULT;
    r.MsgType = KJMT_REPLY;
    std::memcpy(r.Format, KJFMT_ADMIN, 8);
    std::memcpy(r.CorrelId, md.MsgId, 24);
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Options = KJPMO_NO_SYNCPOINT | KJPMO_PASS_IDENTITY_CONTEXT;
    pmo.Context = command;
    KJPUT1(hconn, &replyQueue, &r, &pmo, static_cast<int32_t>(answer.size()), answer.data(), &cc, &rc);
  }
  if (cc != 0) {
    std::fprintf(stderr, "command_server_bench: echo: %d\n", rc);
    *failed = true;
  }
  KJDISC(&hconn, &cc, &rc);
}

double echo_rate(int n, double seconds) {
  std::atomic<bool> stop{false}, failed{false};
  std::thread responder(echo, &stop, &failed);
  // The responder has the queue before the first request: a short warm-up of one requester.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double r = rate(n, seconds);
  stop = true;
  responder.join();
  return failed ? 0 : r;
}

int run(const std::string &bin, int devnull, const std::vector<std::string> &words) {
  std::vector<std::string> args{bin + words[0]};
  args.insert(args.end(), words.begin() + 1, words.end());
  return kjmbench::wait_for(kjmbench::spawn(args, devnull));
}

}  // namespace

int main() {
  kjmbench::PrepareForCommands("command_server_bench");
  kjmbench::Root root;
  if (root.dir().empty()) {
    std::fprintf(stderr, "command_server_bench: no data root\n");
    return 1;
  }
  const char *s = std::getenv("KJM_CSV_SECONDS");
  const double seconds = s != nullptr && std::atof(s) > 0 ? std::atof(s) : 3.0;
  const std::string bin = kjmbench::RunningQueueManager::bin();
  kjmbench::RunningQueueManager qm(root, kQM, kDirectory);
  if (!qm.Start("command_server_bench")) return 1;
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (run(bin, devnull, {"kjmdemo", "-s", "defaults", kQM}) != 0) {
    std::fprintf(stderr, "command_server_bench: the default queues could not be defined\n");
    return 1;
  }
  KJHCONN hconn = 0;
  if (!connect(&hconn)) return 1;
  bool ok = define(hconn, kCommandQueue);
  for (int i = 0; ok && i < 8; ++i) ok = define(hconn, "BENCH.REPLY." + std::to_string(i));
  int32_t cc = 0, rc = 0;
  KJDISC(&hconn, &cc, &rc);
  if (!ok) return 1;

  double echoed[2], served[2];
  const int requesters[2] = {1, 8};
  for (int i = 0; i < 2; ++i) echoed[i] = echo_rate(requesters[i], seconds);
  if (run(bin, devnull, {"strkjcsv", kQM}) != 0) {
    std::fprintf(stderr, "command_server_bench: strkjcsv did not start the server\n");
    return 1;
  }
  for (int i = 0; i < 2; ++i) served[i] = rate(requesters[i], seconds);
  run(bin, devnull, {"endkjcsv", kQM});
  close(devnull);
  bool measured = true;
  for (int i = 0; i < 2; ++i) {
    std::printf("inquire queue, %d requester%s: command server %8.0f /s   echo responder %8.0f /s   ratio %5.2f"
                "   (target 0.30)\n",
                requesters[i], requesters[i] == 1 ? " " : "s", served[i], echoed[i],
                echoed[i] > 0 ? served[i] / echoed[i] : 0);
    measured = measured && served[i] > 0 && echoed[i] > 0;
  }
  return measured ? 0 : 1;
}
