// A process killed inside a put or a get, at each stage its recovery bits
// record, leaves the queue to the next operation of another process, which
// completes or undoes it: the counters, the chains, the allocation map and
// the file's chain come out as if the operation had finished or never begun.
// Then processes are killed at random in the middle of puts and gets, and
// nothing whose put was acknowledged is lost.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../live_queue_fixture.h"

namespace {

using kjmtest::Child;
using kjmtest::ChildSignal;
using kjmtest::Got;
using kjmtest::LiveQueueTest;
using kjmtest::PutSpec;

// argv: root, queue, crash point, "put" or "get", persistence. Arms the point, then puts or gets one message.
KJM_CHILD(operate_until_killed) {
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  aocThreadAnchor(&context)->Store.State = 1;
  QHandle *qh = kjmtest::LocateQueue(&context, argv[2]);
  if (qh == nullptr) return 11;
  setenv("KJM_CRASH_POINT", argv[3], 1);
  if (std::strcmp(argv[4], "put") == 0) {
    PutSpec p;
    p.data = "victim";
    p.persistence = std::atoi(argv[5]);
    return kjmtest::PutOn(&context, qh, p) == 0 ? 0 : 12;
  }
  return kjmtest::GetFrom(&context, qh).rc == 0 ? 0 : 13;
}

/*
 * argv: root, queue, file of acknowledgements. Puts and gets messages with
 * numbered data until killed; after each one returns, appends "P n" or "G n"
 * to the file (one write, so the file never holds half a line).
 */
KJM_CHILD(churn_until_killed) {
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  aocThreadAnchor(&context)->Store.State = 1;
  QHandle *qh = kjmtest::LocateQueue(&context, argv[2]);
  if (qh == nullptr) return 11;
  const int fd = ::open(argv[3], O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return 12;
  std::minstd_rand random(static_cast<unsigned>(getpid()));
  uint64_t next = static_cast<uint64_t>(std::atoll(argv[4]));
  ChildSignal("running");
  for (;;) {
    std::string line;
    if (random() % 2 == 0) {
      PutSpec p;
      p.persistence = static_cast<int32_t>(random() % 2);
      p.data = std::to_string(next) + (p.persistence == 1 ? "p" : "n") + std::string(random() % 3000, '.');
      if (kjmtest::PutOn(&context, qh, p) != 0) return 14;
      line = "P " + std::to_string(next++) + "\n";
    } else {
      Got g = kjmtest::GetFrom(&context, qh);
      if (g.rc == arcE_NO_MSG_AVAILABLE) continue;
      if (g.rc != 0) return 15;
      line = "G " + std::to_string(std::atoll(g.data.c_str())) + "\n";
    }
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 16;
  }
}

class InMemoryRepair : public LiveQueueTest {
 protected:
  // Whether every used unit belongs to exactly one message of the chains, tagged by its persistence.
  ::testing::AssertionResult MapMatchesChains(QHandle *qh) {
    std::string expected(Map(qh).size(), '\0');
    uint32_t messages = 0;
    for (uint32_t p = 0; p < aqsPRIORITIES; ++p) {
      for (uint32_t first : Chain(qh, p)) {
        ++messages;
        const Spc *head = SpcAt(qh, first);
        const char tag = (head->Flags & aqsSPC_PERSISTENT) != 0 ? aqhTAG_PERSISTENT : aqhTAG_NON_PERSISTENT;
        for (uint32_t e : Extents(qh, first))
          for (uint32_t u = e; u < e + SpcAt(qh, e)->Units; ++u) {
            if (expected[u] != '\0') return ::testing::AssertionFailure() << "unit " << u << " is in two messages";
            expected[u] = tag;
          }
      }
    }
    if (Map(qh) != expected) return ::testing::AssertionFailure() << "the map differs from the chains' extents";
    if (static_cast<int32_t>(messages) != qh->Attributes.Local.CurrentDepth)
      return ::testing::AssertionFailure() << messages << " messages in the chains, depth "
                                           << qh->Attributes.Local.CurrentDepth;
    return ::testing::AssertionSuccess();
  }
};

TEST_F(InMemoryRepair, AKilledPutOrGetIsCompletedOrUndoneByTheNextOperation) {
#if !KJM_CRASH_POINTS
  GTEST_SKIP() << "built without crash points";
#endif
  AllowFfst("XC027042");  // the object lock is taken over from its dead holder
  struct Case {
    const char *point;
    const char *operation;
    int persistence;
    bool completes; /* the dead process had reached opWord 1 */
  };
  const Case cases[] = {
      {"store-put-record-written", "put", 1, false}, {"store-put-logged", "put", 1, false},
      {"store-put-linked", "put", 1, false},         {"store-put-written", "put", 1, false},
      {"store-put-chained", "put", 1, false},        {"store-put-placed", "put", 1, true},
      {"store-put-written", "put", 0, false},        {"store-put-chained", "put", 0, false},
      {"store-put-placed", "put", 0, true},          {"store-get-dequeued", "get", 1, false},
      {"store-get-unchained", "get", 1, false},      {"store-get-removed", "get", 1, true},
      {"store-get-unchained", "get", 0, false},      {"store-get-removed", "get", 0, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + c.operation + " persistence " + std::to_string(c.persistence));
    const std::string name = "Q.KILLED." + std::to_string(++n);
    QHandle *qh = NewLiveQueue(name);
    ASSERT_NE(qh, nullptr);
    ASSERT_EQ(Put(qh, "first", 5, c.persistence), 0u);
    const LocalQAttrs before = qh->Attributes.Local;
    Child child = Child::Start("operate_until_killed", {root(), name, c.point, c.operation,
                                                         std::to_string(c.persistence)});
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_NE(qh->Store.OpWord, 0u) << "the dead process left its step under way";
    // The next operation, by this process, finds the words set and repairs the queue first.
    ASSERT_EQ(Put(qh, "next", 5, c.persistence), 0u);
    EXPECT_EQ(qh->Store.OpWord, 0u);
    EXPECT_EQ(qh->Store.RecoveryBits, 0u);
    const bool put = std::strcmp(c.operation, "put") == 0;
    std::vector<std::string> expected{"first"};
    int32_t depth = before.CurrentDepth + 1;
    uint32_t puts = before.EnqueueCount + 1, gets = before.DequeueCount;
    if (put && c.completes) {
      expected.push_back("victim");
      ++depth;
      ++puts;
    }
    if (!put && c.completes) {
      expected.clear();
      --depth;
      ++gets;
    }
    expected.push_back("next");
    EXPECT_EQ(Browsed(qh), expected);
    EXPECT_EQ(qh->Attributes.Local.CurrentDepth, depth);
    EXPECT_EQ(qh->Attributes.Local.EnqueueCount, puts);
    EXPECT_EQ(qh->Attributes.Local.DequeueCount, gets);
    EXPECT_TRUE(MapMatchesChains(qh));
    if (c.persistence == 1) {
      // The file's chain says the same: a restart loads the same messages.
      Restart(qh);
      EXPECT_EQ(Browsed(qh), expected);
      EXPECT_TRUE(MapMatchesChains(qh));
    }
    EXPECT_EQ(Drain(qh), expected);
  }
}

TEST_F(InMemoryRepair, ProcessesKilledAtRandomInPutsAndGetsLoseNoAcknowledgedMessage) {
  AllowFfst("XC027042");
  const char *env = std::getenv("KJM_STORE_KILL_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 20;
  QHandle *qh = NewLiveQueue("Q.CHURN");
  ASSERT_NE(qh, nullptr);
  const std::string acks = path("acks");
  kjmtest::WriteFile(acks, "");
  std::minstd_rand random(4242);
  std::set<uint64_t> model;     // acknowledged puts not yet acknowledged as got
  std::set<uint64_t> persistent;
  uint64_t next = 1;
  size_t read = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    Child child = Child::Start("churn_until_killed", {root(), "Q.CHURN", acks, std::to_string(next)});
    ASSERT_TRUE(child.WaitFor("running"));
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 20000));
    child.Kill(SIGKILL);
    child.Wait();
    const std::string all = kjmtest::ReadFile(acks);
    std::istringstream lines(all.substr(read));
    read = all.size();
    uint64_t inFlightPut = next;
    for (std::string kind; lines >> kind;) {
      uint64_t number = 0;
      lines >> number;
      if (kind == "P") {
        model.insert(number);
        inFlightPut = number + 1;
      } else {
        EXPECT_EQ(model.erase(number), 1u) << "got " << number << " that was not there";
      }
    }
    // The next operation repairs what the dead one left; then the queue holds every acknowledged message,
    // less at most the oldest (a get in flight) and more at most the put in flight.
    std::set<uint64_t> queue;
    for (const std::string &m : Browsed(qh)) {
      const uint64_t number = static_cast<uint64_t>(std::atoll(m.c_str()));
      queue.insert(number);
      if (m.find('p') != std::string::npos) persistent.insert(number);
    }
    EXPECT_EQ(qh->Store.OpWord, 0u);
    EXPECT_TRUE(MapMatchesChains(qh));
    for (uint64_t m : model) {
      if (queue.count(m) == 0) {
        EXPECT_EQ(m, *model.begin()) << m << " acknowledged and lost";
      }
    }
    for (uint64_t q : queue) EXPECT_TRUE(model.count(q) == 1 || q == inFlightPut) << q << " never put";
    model = queue;
    next = inFlightPut + 1;
    if (round % 5 == 4) {
      // The queue manager restarts: the persistent messages come back from the file, the others are gone.
      Restart(qh);
      std::set<uint64_t> kept;
      for (uint64_t m : model)
        if (persistent.count(m) != 0) kept.insert(m);
      model = kept;
      std::set<uint64_t> reloaded;
      for (const std::string &m : Browsed(qh)) reloaded.insert(static_cast<uint64_t>(std::atoll(m.c_str())));
      EXPECT_EQ(reloaded, model);
      EXPECT_TRUE(MapMatchesChains(qh));
    }
  }
}

}  // namespace
