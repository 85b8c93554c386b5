// The put's variants through the application library against a running queue manager (the
// controller, the agent, the log writer and the checkpoint process as real processes):
//
//  - 1 KiB non-persistent puts to a distribution list of 10 local queues, beside the same
//    message put to the 10 queues one by one, 10 puts each time: the list's rate against
//    the 10 single puts' (target: at least 3 times);
//  - a 16 MiB message put with segmentation allowed to a queue of 4 MiB messages (the kernel
//    cuts it into 4 segments) and got back in logical order, beside one put and one get of the
//    same bytes to and from a queue that takes it whole (target: at most 1.5 times as long).
//
// Each figure stands beside the one it is measured against, in the same run, and the ratio.
// The queue manager is made by kjmdemo -k, its queues defined here, its maximum message length
// raised to 20 MiB (which a connection made afterwards reads); KJM_BENCH_SECONDS sets each
// measurement's length (default 3).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_commands.h"
#include "bench_root.h"
#include "demo_messages.h"
#include "kjmc.h"
#include "running_queue_manager.h"
#include "zst/internal_services.h"

namespace {

constexpr const char *kQM = "PUTV.QM";
constexpr const char *kDirectory = "PUTV!QM";
constexpr int kQueues = 10;
constexpr int32_t kLength = 1024;
constexpr int kBatch = 32;
constexpr int32_t kLarge = 16 * 1024 * 1024;
constexpr int32_t kSegmentQueueMax = 4 * 1024 * 1024;
constexpr int32_t kQMgrMax = 20 * 1024 * 1024;

using Clock = std::chrono::steady_clock;
using kjmdemo::DatagramDescriptor;
using kjmdemo::Padded;

double seconds_of_run() {
  const char *v = std::getenv("KJM_BENCH_SECONDS");
  const double s = v != nullptr ? std::atof(v) : 3.0;
  return s > 0 ? s : 3.0;
}

bool check(const char *what, int32_t cc, int32_t rs) {
  if (cc != 0) std::fprintf(stderr, "put_variants_bench: %s: CompCode %d, Reason %d\n", what, cc, rs);
  return cc == 0;
}

ObjectSelector selector_of(const std::string &name, uint32_t type) {
  ObjectSelector s{};
  std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  s.Version = zsqOBJECT_SELECTOR_VERSION;
  s.ObjectType = type;
  std::memcpy(s.ObjectName, Padded(name, 48).data(), 48);
  std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
  return s;
}

// A local queue like TEST.Q (kjmdemo -k made it) of the given maximum message length and depth.
bool define_queue(KJHCONN h, const std::string &name, int32_t maxLength, int32_t maxDepth) {
  ObjectSelector s = selector_of(name, 0x10001);
  std::string like = Padded("TEST.Q", 48);
  int32_t selectors[] = {13, 15};
  int32_t values[] = {maxLength, maxDepth};
  int32_t errors[2] = {};
  int32_t cc = -1, rs = -1;
  lpiSPIDefine(h, lpiOPTION_NONE, &s, like.data(), 2, selectors, 2, values, 0, nullptr, errors, &cc, &rs);
  return check(("define " + name).c_str(), cc, rs);
}

struct Connection {
  KJHCONN hconn = 0;
  bool connect() {
    int32_t cc = -1, rs = -1;
    KJCONN(Padded(kQM, 48).c_str(), &hconn, &cc, &rs);
    return check("connect", cc, rs);
  }
  KJHOBJ open(const std::string &queue, int32_t options) {
    KJOD od{};
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_1;
    od.ObjectType = KJOT_Q;
    std::memcpy(od.ObjectName, Padded(queue, 48).data(), 48);
    KJHOBJ h = 0;
    int32_t cc = -1, rs = -1;
    KJOPEN(hconn, &od, options, &h, &cc, &rs);
    return check(("open " + queue).c_str(), cc, rs) ? h : 0;
  }
  KJHOBJ open_list(const std::vector<std::string> &queues) {
    std::vector<KJOR> records(queues.size());
    for (size_t i = 0; i < queues.size(); ++i) {
      std::memcpy(records[i].ObjectName, Padded(queues[i], 48).data(), 48);
      std::memcpy(records[i].ObjectQMgrName, Padded("", 48).data(), 48);
    }
    std::vector<KJRR> responses(queues.size());
    KJOD od{};
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_2;
    od.ObjectType = KJOT_Q;
    od.RecsPresent = static_cast<int32_t>(queues.size());
    od.ObjectRecPtr = records.data();
    od.ResponseRecPtr = responses.data();
    KJHOBJ h = 0;
    int32_t cc = -1, rs = -1;
    KJOPEN(hconn, &od, KJOO_OUTPUT, &h, &cc, &rs);
    return check("open the list", cc, rs) ? h : 0;
  }
  bool put(KJHOBJ h, const std::vector<uint8_t> &data, int32_t flags = 0) {
    KJMD md = DatagramDescriptor();
    md.MsgFlags = flags;
    KJPMO pmo{};
    std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
    pmo.Version = KJPMO_VERSION_2;
    pmo.Options = KJPMO_NO_SYNCPOINT | KJPMO_NEW_MSG_ID;
    int32_t cc = -1, rs = -1;
    KJPUT(hconn, h, &md, &pmo, static_cast<int32_t>(data.size()), const_cast<uint8_t *>(data.data()), &cc, &rs);
    return check("put", cc, rs);
  }
  // The next message (in logical order when asked) into the buffer; its length, -1 when none.
  int32_t get(KJHOBJ h, std::vector<uint8_t> &buffer, bool logical = false) {
    KJMD md = DatagramDescriptor();
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
    gmo.Version = KJGMO_VERSION_2;
    gmo.Options = KJGMO_NO_SYNCPOINT | (logical ? KJGMO_LOGICAL_ORDER : 0);
    int32_t length = 0, cc = -1, rs = -1;
    KJGET(hconn, h, &md, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &rs);
    return cc == 0 ? length : -1;
  }
  bool set_qmgr_int(int32_t selector, int32_t value) {
    ObjectSelector s = selector_of("", 4);
    int32_t errors[1] = {};
    int32_t cc = -1, rs = -1;
    char none[1] = {};
    lpiSPISet1(hconn, &s, 0, 1, &selector, 1, &value, 0, none, errors, &cc, &rs);
    return check("set the queue manager's attribute", cc, rs);
  }
  void end() {
    int32_t cc = -1, rs = -1;
    if (hconn != 0) KJDISC(&hconn, &cc, &rs);
  }
};

void print(const char *what, double figure, const char *unit, const char *beside, double other, const char *target) {
  std::printf("%-52s %12.1f %s   %s %12.1f %s   ratio %6.2f   (target %s)\n", what, figure, unit, beside, other, unit,
              other > 0 ? figure / other : 0, target);
}

}  // namespace

int main() {
  kjmbench::PrepareForCommands("put_variants_bench");
  kjmbench::Root root;
  if (root.dir().empty()) {
    std::fprintf(stderr, "put_variants_bench: no data root\n");
    return 1;
  }
  kjmbench::RunningQueueManager qm(root, kQM, kDirectory);
  if (!qm.Start("put_variants_bench")) return 1;
  const double seconds = seconds_of_run();
  int rc = 0;
  {
    // The definitions, and the queue manager's maximum, on a connection of their own.
    Connection admin;
    bool ok = admin.connect();
    std::vector<std::string> queues;
    for (int i = 0; ok && i < kQueues; ++i) {
      queues.push_back("LIST.Q" + std::to_string(i));
      ok = define_queue(admin.hconn, queues.back(), kLength, 100000);
    }
    ok = ok && define_queue(admin.hconn, "SEGMENTS.Q", kSegmentQueueMax, 1000) &&
         define_queue(admin.hconn, "WHOLE.Q", kQMgrMax, 1000) && admin.set_qmgr_int(13, kQMgrMax);
    admin.end();

    Connection a;
    ok = ok && a.connect();
    KJHOBJ list = ok ? a.open_list(queues) : 0;
    std::vector<KJHOBJ> singles, inputs;
    for (const std::string &q : queues) {
      singles.push_back(ok ? a.open(q, KJOO_OUTPUT) : 0);
      inputs.push_back(ok ? a.open(q, KJOO_INPUT_AS_Q_DEF) : 0);
    }
    ok = ok && list != 0;
    double load[3] = {};
    const int loads = getloadavg(load, 3);
    std::printf("queue manager %s, %.1f s each, load average %.2f %.2f %.2f\n", kQM, seconds, loads > 0 ? load[0] : 0.0,
                loads > 1 ? load[1] : 0.0, loads > 2 ? load[2] : 0.0);

    // Batches of puts that the queues' buffers hold, then taken off again outside the time measured.
    const std::vector<uint8_t> message(kLength, 'm');
    std::vector<uint8_t> buffer(kLength);
    auto drain = [&](int count) {
      for (KJHOBJ in : inputs)
        for (int i = 0; i < count && a.get(in, buffer) >= 0; ++i) {
        }
    };
    // The two alternate batch by batch, so that both meet the same load of the machine.
    uint64_t rounds = 0;
    double singlesSpent = 0, listSpent = 0;
    auto timed = [&](double *spent, auto putTen) {
      const auto t0 = Clock::now();
      for (int i = 0; ok && i < kBatch; ++i) ok = putTen();
      *spent += std::chrono::duration<double>(Clock::now() - t0).count();
      drain(kBatch);
    };
    const auto listsEnd = Clock::now() + std::chrono::duration<double>(seconds);
    while (ok && Clock::now() < listsEnd) {
      timed(&singlesSpent, [&] {
        bool all = true;
        for (KJHOBJ h : singles) all = all && a.put(h, message);
        return all;
      });
      timed(&listSpent, [&] { return a.put(list, message); });
      rounds += kBatch;
    }
    const double singlesRate = singlesSpent > 0 ? rounds / singlesSpent : 0.0;
    const double listRate = listSpent > 0 ? rounds / listSpent : 0.0;
    if (ok) {
      print("1 KiB to a list of 10 local queues, one put", listRate, "/s", "10 single puts", singlesRate, "3.00 or more");
    }

    // The large message, round trips of put and get, each timed whole.
    KJHOBJ segOut = ok ? a.open("SEGMENTS.Q", KJOO_OUTPUT) : 0, segIn = ok ? a.open("SEGMENTS.Q", KJOO_INPUT_AS_Q_DEF) : 0;
    KJHOBJ wholeOut = ok ? a.open("WHOLE.Q", KJOO_OUTPUT) : 0, wholeIn = ok ? a.open("WHOLE.Q", KJOO_INPUT_AS_Q_DEF) : 0;
    ok = ok && segOut != 0 && segIn != 0 && wholeOut != 0 && wholeIn != 0;
    const std::vector<uint8_t> large(static_cast<size_t>(kLarge), 'L');
    std::vector<uint8_t> room(static_cast<size_t>(kLarge));
    double segmented = 0, whole = 0;
    uint64_t trips = 0, pieces = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds * 2);
    while (ok && (trips < 3 || Clock::now() < end)) {
      auto t0 = Clock::now();
      ok = a.put(segOut, large, KJMF_SEGMENTATION_ALLOWED);
      int64_t got = 0;
      for (int32_t n; ok && got < kLarge && (n = a.get(segIn, room, true)) > 0;) {
        got += n;
        ++pieces;
      }
      ok = ok && got == kLarge;
      segmented += std::chrono::duration<double>(Clock::now() - t0).count();
      t0 = Clock::now();
      ok = ok && a.put(wholeOut, large) && a.get(wholeIn, room) == kLarge;
      whole += std::chrono::duration<double>(Clock::now() - t0).count();
      ++trips;
    }
    if (ok) {
      char what[96];
      std::snprintf(what, sizeof what, "16 MiB cut in %llu segments, put + get in logical order",
                    static_cast<unsigned long long>(trips > 0 ? pieces / trips : 0));
      print(what, segmented * 1e3 / static_cast<double>(trips), "ms", "one put + get whole",
            whole * 1e3 / static_cast<double>(trips), "1.50 or less");
    }
    if (!ok) {
      std::fprintf(stderr, "put_variants_bench: a measurement failed\n");
      rc = 1;
    }
    a.set_qmgr_int(13, 4 * 1024 * 1024);
    a.end();
  }
  qm.End();
  return rc;
}
