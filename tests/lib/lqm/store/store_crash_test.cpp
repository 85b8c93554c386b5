// A process killed at each write-ahead point of a put or a queue creation:
// what its log kept is redone onto the file as it was before, and the queue it
// left behind is repaired by the next operation, so that the file never links
// a record that is not whole.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lqm/store/store_log_records.h"
#include "store_fixture.h"
#include "two_extent_put.h"

namespace {

using kjmtest::Child;
using kjmtest::ChildSignal;
using kjmtest::Log;
using kjmtest::StoreTest;
using kjmtest::WordAt;

constexpr uint32_t kLength = kjmtest::kTwoExtentLength;
constexpr uint32_t kHead = kjmtest::kTwoExtentHead;

std::string Pattern() {
  std::string s(kLength, '\0');
  for (uint32_t i = 0; i < kLength; ++i) s[i] = static_cast<char>('A' + i % 23);
  return s;
}

struct PutWork {
  std::string data;
};

ReturnCode put_body(StoreOpContext *op, QHandle *qh, void *argument) {
  return kjmtest::PutInTwoExtents(op, qh, static_cast<PutWork *>(argument)->data);
}

// argv: root, queue name, crash point, log file. Arms the point, then puts one message.
KJM_CHILD(put_until_killed) {
  setenv("KJM_CRASH_POINT", argv[3], 1);
  setenv(kjmtest::kLogFileVariable, argv[4], 1);
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  aocThreadAnchor(&context)->Store.State = 1;
  QHandle *qh = kjmtest::LocateQueue(&context, argv[2]);
  if (qh == nullptr) return 11;
  PutWork work{Pattern()};
  StoreOpContext op;
  aqsBuildOpContext(&op, &context, qh);
  ChildSignal("putting");
  return aqsRunGuarded(&op, qh, 11, put_body, &work) == 0 ? 0 : 12;
}

// argv: root, queue name, crash point, log file. Creates the queue's header.
KJM_CHILD(create_until_killed) {
  setenv("KJM_CRASH_POINT", argv[3], 1);
  setenv(kjmtest::kLogFileVariable, argv[4], 1);
  DapContext context{};
  if (!kjmtest::JoinPersistence(argv, &context)) return 10;
  QHandle *qh = kjmtest::LocateQueue(&context, argv[2]);
  if (qh == nullptr) return 11;
  StoreOpContext op;
  aqsBuildOpContext(&op, &context, qh);
  aqsDeriveHeapPointers(&op);
  return aqqCreateQueue(&op, qh, qh->Attributes.Bytes, 1) == 0 ? 0 : 12;
}

class StoreCrash : public StoreTest {
 protected:
  std::string Path(const QHandle *qh) { return location_ + "/" + qh->FileName; }
  // Runs the child to its death at the point; the records it logged.
  std::vector<std::string> RunToDeath(const std::string &child, const std::string &queue, const std::string &point) {
    const std::string log = path("killed." + point + ".log");
    Child c = Child::Start(child, {root(), queue, point, log});
    const int status = c.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point << ": status " << status;
    return kjmtest::ReadLogFile(log);
  }
};

TEST_F(StoreCrash, APutKilledAtEachWriteAheadPointIsWholeAfterRedoAndUndoneByTheNextOperation) {
#if !KJM_CRASH_POINTS
  GTEST_SKIP() << "built without crash points";
#endif
  struct Point {
    const char *name;
    bool durable; /* its 257 record reached the log */
  };
  const Point points[] = {
      {"store-put-record-written", false}, {"store-put-logged", true}, {"store-put-linked", true}};
  int n = 0;
  for (const Point &p : points) {
    SCOPED_TRACE(p.name);
    const std::string name = "Q.CRASH." + std::to_string(++n);
    QHandle *live = NewLoadedQueue(name, true);
    const std::string before = kjmtest::ReadFile(Path(live));
    const std::vector<std::string> records = RunToDeath("put_until_killed", name, p.name);
    std::vector<uint32_t> types;
    for (const std::string &r : records) types.push_back(static_cast<uint32_t>(WordAt(r, 16)));
    // The second extent's part header with 15780 bytes and a run of the rest, as they are written; the 257 last.
    std::vector<uint32_t> expected{aqlT_PUT_PART, aqlT_PUT_PART};
    if (p.durable) expected.push_back(aqlT_PUT);
    EXPECT_EQ(types, expected);

    // The queue manager restarts: redo of what the log holds, onto the file as it was.
    QHandle *restarted = NewQueue(name + ".R");
    kjmtest::WriteFile(Path(restarted), before);
    Replay(restarted, records);
    const std::string redone = kjmtest::ReadFile(Path(restarted));
    if (p.durable) {
      EXPECT_EQ(WordAt(redone, kHead), 2048) << "a logged put is there after restart";
      EXPECT_EQ(WordAt(redone, kHead + 4), 0);
      EXPECT_EQ(redone.substr(2048, 4), "AQRH");
      EXPECT_TRUE(kjmtest::TwoExtentMessageAt(redone) == Pattern()) << "and whole";
    } else {
      EXPECT_EQ(WordAt(redone, kHead), -1) << "an unlogged one is not";
    }

    // The queue manager lives on: the next operation undoes what the dead one left.
    StoreOpContext op = Op(live);
    EXPECT_EQ(live->Store.OpWord, aqsOP_CHANGING);
    Log() = kjmtest::LogFake{};
    ASSERT_EQ(aqsCheckStarted(&op, 11, 0), 0u);
    ASSERT_EQ(aqsRunGuarded(&op, live, 11, [](StoreOpContext *, QHandle *, void *) { return ReturnCode{0}; },
                            nullptr),
              0u);
    const std::string repaired = kjmtest::ReadFile(Path(live));
    EXPECT_EQ(WordAt(repaired, kHead), -1) << "the half-done put is undone";
    EXPECT_EQ(live->Store.OpWord, 0u);
    EXPECT_EQ(live->Store.RecoveryBits, 0u);
    const auto clr = Log().OfType(aqlT_CLR);
    if (p.durable) {
      ASSERT_EQ(clr.size(), 1u) << "its undo is logged for redo";
      EXPECT_EQ(WordAt(clr[0]->data(), 16), static_cast<int32_t>(kHead));
      ALRH h;
      std::memcpy(&h, clr[0]->bytes.data(), sizeof h);
      ALRH put;
      std::memcpy(&put, records.back().data(), sizeof put);
      EXPECT_EQ(hlgLSNValue(h.PrevLSN), hlgLSNValue(put.ThisLSN)) << "chained to the put it undoes";
      // Redo of the whole log, the undo included, leaves the queue as the repair did.
      std::vector<std::string> all = records;
      all.push_back(clr[0]->bytes);
      kjmtest::WriteFile(Path(restarted), before);
      Replay(restarted, all);
      EXPECT_EQ(WordAt(kjmtest::ReadFile(Path(restarted)), kHead), -1);
    } else {
      EXPECT_TRUE(clr.empty()) << "nothing pointed at the record yet";
    }
  }
}

TEST_F(StoreCrash, ACreationKilledBeforeItsEyeCatcherIsDamageUntilRedoRewritesTheHeader) {
#if !KJM_CRASH_POINTS
  GTEST_SKIP() << "built without crash points";
#endif
  QHandle *qh = NewQueue("Q.CREATED", true, aqsF_LOGGED);
  qh->Attributes.Local.Q.QueueType = kqaQT_LOCAL;
  qh->Attributes.Local.DefinitionKind = kqaDK_PREDEFINED;
  const std::vector<std::string> records = RunToDeath("create_until_killed", "Q.CREATED", "store-create-before-eye");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(WordAt(records[0], 16)), aqlT_QCREATE);
  const std::string file = kjmtest::ReadFile(Path(qh));
  ASSERT_EQ(file.size(), 956u);
  EXPECT_EQ(file[0], '?');
  StoreOpContext op = Op(qh);
  ExpectFfst("AQ135000");
  EXPECT_EQ(aqqAccessQueue(&op, qh), static_cast<ReturnCode>(lrcE_OBJECT_DAMAGED));
  Replay(qh, records);
  EXPECT_EQ(aqqAccessQueue(&op, qh), 0u);
  EXPECT_EQ(kjmtest::ReadFile(Path(qh)).substr(0, 4), "AQQF");
}

}  // namespace
