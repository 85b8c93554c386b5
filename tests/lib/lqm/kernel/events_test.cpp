// The event messages the kernel puts: performance events from the puts and gets that cross a queue's
// depth limits or service interval (with the queue re-armed and its statistics reset), queue-manager
// error events of refused opens and connects and of unknown names by their class switches, the start
// and stop events, and the queue manager's own message of the execution controller. Every message is
// read back from its event queue through the kernel's get and taken apart parameter by parameter.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../objects_fixture.h"
#include "dates.h"
#include "fakes/kernel_catalogue_fakes.h"
#include "fakes/message_store_fakes.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/kernel/authority_checks.h"
#include "lqm/kernel/events.h"
#include "lqm/kernel/get_message.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/cluster_resolution.h"
#include "lqm/kernel/put_message.h"
#include "lqm/kernel/report_messages.h"

namespace {

using kjmtest::Descriptor;
using kjmtest::kInputShared;
using kjmtest::kOutput;
using kjmtest::Outcome;
using kjmtest::Trimmed;

// Attribute writes (the shared catalogue fake replaces the queue's record) since the test began.
size_t updatesBefore = 0;
size_t Updates() { return kjmtest::Catalogue().Count("apiUpdateObject") - updatesBefore; }

}  // namespace

namespace {

struct Parameter {
  int32_t type = 0;
  int32_t value = 0;  // an integer's
  std::string text;   // a string's
};

// An event message taken apart: its descriptor, header and parameters in order.
struct Event {
  KJMD md{};
  KJCFH header{};
  // Keeps repeats and their places, which the map below cannot: the event for reason 2001 carries
  // parameter 2002 twice, and the map is left with the second one.
  std::vector<int32_t> order;
  std::map<int32_t, Parameter> parameters;
  bool valid = false;
};

// Walks as many structures as the header's ParameterCount says. Word 0 is the type, word 1 the
// length of the whole structure and word 2 the parameter's identifier; an integer has its value in
// word 3, a string its length in word 4 and its characters from byte 20. An early return leaves
// valid false, with the parameters read so far still in the event.
Event Parse(const std::string &data, const KJMD &md) {
  Event e;
  e.md = md;
  if (data.size() < sizeof(KJCFH)) return e;
  std::memcpy(&e.header, data.data(), sizeof e.header);
  size_t at = sizeof(KJCFH);
  for (int32_t i = 0; i < e.header.ParameterCount; ++i) {
    // An integer's structure is four words, so 16 bytes is the least that can hold a parameter.
    if (at + 16 > data.size()) return e;
    int32_t words[5] = {};
    // The fifth word matters to strings alone. When an integer is the last parameter only 16 bytes
    // remain, so the copy is cut to what is there and words[4] stays 0.
    std::memcpy(words, data.data() + at, std::min<size_t>(20, data.size() - at));
    Parameter p;
    p.type = words[0];
    if (p.type == 3) {
      p.value = words[3];
    } else {
      // The two lengths of a string have to agree: a 48-character name makes a structure of 20 +
      // 48 = 68 bytes, with no padding allowed for.
      if (words[1] != 20 + words[4] || at + static_cast<size_t>(words[1]) > data.size()) return e;
      p.text.assign(data.data() + at + 20, static_cast<size_t>(words[4]));
    }
    e.order.push_back(words[2]);
    e.parameters[words[2]] = p;
    at += static_cast<size_t>(words[1]);
  }
  // Bytes left over after the counted parameters make the event invalid, as does an integer whose
  // stated length carries the walk past the end.
  e.valid = at == data.size();
  return e;
}

class Events : public kjmtest::ObjectsTest {
 protected:
  void SetUp() override {
    kjmtest::MessageStoreFake::Detach();
    ObjectsTest::SetUp();
    // A failed ASSERT in the base set-up returns from that function only, so it is looked for here
    // before qmgr_ and connection_ are used.
    if (HasFatalFailure()) return;
    // Taken after the base set-up, so that attribute writes made there do not count in Updates().
    updatesBefore = kjmtest::Catalogue().Count("apiUpdateObject");
    qmgr_->Attributes.QMgr.MaxMessageLength = 1024 * 1024;
    connection_->MaxMsgLength = 1024 * 1024;
    // Both event queues have to exist before a test switches a class of events on. A depth of 100
    // leaves ample room for the few events a test raises between two drains.
    for (const char *name : {kqiQMGR_EVENT_QUEUE, kqiPERFM_EVENT_QUEUE, "APP.Q"}) {
      QHandle *qh = DefineLocal(name);
      ASSERT_NE(qh, nullptr);
      qh->Attributes.Local.MaxDepth = 100;
      qh->Attributes.Local.MaxMessageLength = 1024 * 1024;
      queues_[name] = qh;
    }
  }
  void TearDown() override {
    ObjectsTest::TearDown();
    kjmtest::MessageStoreFake::Detach();
  }

  // Gives the live attributes by reference, so a test switches a class of events on or off by
  // plain assignment, with effect from the next verb.
  QMgrAttrs &QMgr() { return qmgr_->Attributes.QMgr; }
  // A queue of the given maximum depth with no event armed.
  LocalQAttrs &Queue(const std::string &name, int32_t maxDepth) {
    QHandle *qh = DefineLocal(name);
    EXPECT_NE(qh, nullptr);
    qh->Attributes.Local.MaxDepth = maxDepth;
    qh->Attributes.Local.MaxMessageLength = 1024;
    queues_[name] = qh;
    // The reference goes to the queue's own record: a test arms events through it and later reads
    // back from it what the kernel has disarmed, armed or reset.
    return qh->Attributes.Local;
  }

  Outcome Put(HQC h) { return PutOn(h, "message"); }
  Outcome Get(HQC h, std::string *data = nullptr, KJMD *md = nullptr) { return GetOn(h, data, md); }
  // Output and input handles of the queue.
  void OpenBoth(const std::string &name, HQC *out, HQC *in) {
    ASSERT_EQ(Open(name, kOutput, out), (Outcome{0, 0}));
    ASSERT_EQ(Open(name, kInputShared, in), (Outcome{0, 0}));
  }
  // Every event message on the queue, oldest first (the queue is emptied).
  std::vector<Event> Drain(const char *queue) {
    std::vector<Event> out;
    HQC h = NULL_HQC;
    EXPECT_EQ(Open(queue, kInputShared, &h), (Outcome{0, 0}));
    // Ends at the first get whose completion code is not 0, normally 2033 on the empty queue. That
    // reason belongs to no event class, as EachErrorReasonIsRaisedUnderItsClassSwitch checks, so
    // draining raises no event of its own.
    for (;;) {
      std::string data;
      KJMD md{};
      if (Get(h, &data, &md).compCode != 0) break;
      out.push_back(Parse(data, md));
    }
    Close(&h);
    return out;
  }
  // Padded because Parse keeps string parameters at their full width, trailing blanks included.
  std::string QM() const { return kjmtest::Padded(kjmtest::kQueueManager); }

  // By name, for tests that need the handle after the definition, to change an event queue's
  // limits or to reach the live queue behind it.
  std::map<std::string, QHandle *> queues_;
};

// The parameters every performance event carries, in order.
void ExpectPerformanceEvent(const Event &e, int32_t reason, int32_t compCode, const std::string &queue) {
  EXPECT_TRUE(e.valid);
  EXPECT_EQ(e.header.Command, kqiCMD_PERFM_EVENT);
  EXPECT_EQ(e.header.Reason, reason);
  EXPECT_EQ(e.header.CompCode, compCode);
  // 2015 is the queue manager's name, 2016 the queue's; the depth-high test ties 36 to HighDepth,
  // 37 to EnqueueCount and 38 to DequeueCount.
  EXPECT_EQ(e.order, (std::vector<int32_t>{2015, 2016, 35, 36, 37, 38}));
  EXPECT_EQ(Trimmed(e.parameters.at(2016).text.c_str(), 48), queue);
  EXPECT_EQ(std::string(e.md.Format, 8), kqiEVENT_FORMAT);
  EXPECT_EQ(e.md.PutApplType, kqiAPPL_TYPE_QMGR);
}

TEST_F(Events, DepthHighFiresOnThePutThatReachesTheLimitRoundedUpAndIsDisarmed) {
  QMgr().PerformanceEvents = 1;
  struct Case {
    int32_t limit;
    int32_t firesAt;
  };
  // Of a depth of 10, 80% is exactly 8, while 81% is 8.1 and must round up to 9; rounding down
  // would fire the second case at 8. Each limit gets a queue of its own, so nothing armed or reset
  // in the first case reaches the second.
  for (const Case c : {Case{80, 8}, Case{81, 9}}) {
    const std::string name = "DEPTH." + std::to_string(c.limit);
    LocalQAttrs &q = Queue(name, 10);
    q.DepthHighEventEnabled = 1;
    q.DepthHighPercent = c.limit;
    // Three different values, so that a parameter filled from the wrong statistic shows. The event
    // is expected to carry them as set here, although puts to the queue precede it.
    q.EnqueueCount = 77;
    q.DequeueCount = 5;
    q.HighDepth = 6;
    HQC h = NULL_HQC;
    ASSERT_EQ(Open(name, kOutput, &h), (Outcome{0, 0}));
    for (int32_t depth = 1; depth <= 10; ++depth) {
      ASSERT_EQ(Put(h), (Outcome{0, 0}));
      // Draining after each put ties an event to the exact depth that raised it.
      const std::vector<Event> events = Drain(kqiPERFM_EVENT_QUEUE);
      if (depth != c.firesAt) {
        EXPECT_TRUE(events.empty()) << "limit " << c.limit << ", depth " << depth;
        continue;
      }
      ASSERT_EQ(events.size(), 1u) << "limit " << c.limit;
      ExpectPerformanceEvent(events[0], 2224, 1, name);
      EXPECT_EQ(events[0].parameters.at(37).value, 77) << "the statistics before their reset";
      EXPECT_EQ(events[0].parameters.at(38).value, 5);
      EXPECT_EQ(events[0].parameters.at(36).value, 6);
      EXPECT_EQ(q.DepthHighEventEnabled, 0);
      // Queue full is armed from here on, yet the puts up to depth 10 raise nothing more: they
      // succeed, and queue full comes from a put that is refused.
      EXPECT_EQ(q.DepthMaxEventEnabled, 1);
      EXPECT_EQ(q.DepthLowEventEnabled, 1);
      EXPECT_EQ(q.EnqueueCount, 0u);
      EXPECT_EQ(q.DequeueCount, 0u);
      // With a limit of 80 the highest depth becomes 8, not 0, since eight messages are still on
      // the queue.
      EXPECT_EQ(q.HighDepth, depth) << "the highest depth starts again from the current one";
    }
    Close(&h);
  }
  // Disarming, arming the other two and resetting the statistics go into a single write; two cases
  // make two. The puts that raise no event write no attributes.
  EXPECT_EQ(Updates(), 2u) << "one attribute write per event";
}

TEST_F(Events, QueueFullFiresOnceAndDepthLowFiresWhenAGetLeavesTheLowLimit) {
  QMgr().PerformanceEvents = 1;
  LocalQAttrs &q = Queue("FULL.Q", 10);
  q.DepthMaxEventEnabled = 1;
  q.DepthLowPercent = 20;
  HQC out = NULL_HQC, in = NULL_HQC;
  OpenBoth("FULL.Q", &out, &in);
  // Reaching the maximum depth is not yet queue full: the tenth put succeeds and raises nothing,
  // and the eleventh, refused with 2053, raises the event.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Put(out), (Outcome{0, 0}));
  EXPECT_TRUE(Drain(kqiPERFM_EVENT_QUEUE).empty());
  EXPECT_EQ(Put(out), (Outcome{2, 2053}));
  std::vector<Event> events = Drain(kqiPERFM_EVENT_QUEUE);
  ASSERT_EQ(events.size(), 1u);
  ExpectPerformanceEvent(events[0], 2053, 1, "FULL.Q");
  EXPECT_EQ(q.DepthMaxEventEnabled, 0);
  EXPECT_EQ(q.DepthLowEventEnabled, 1) << "queue full arms depth low";
  EXPECT_EQ(Put(out), (Outcome{2, 2053}));
  EXPECT_TRUE(Drain(kqiPERFM_EVENT_QUEUE).empty()) << "disarmed: the next full put raises none";
  // Depth low: 20% of 10 is 2, so a get leaving 3 raises nothing and the one leaving 2 does.
  for (int32_t left = 9; left >= 3; --left) {
    ASSERT_EQ(Get(in), (Outcome{0, 0}));
    EXPECT_TRUE(Drain(kqiPERFM_EVENT_QUEUE).empty()) << "depth " << left;
  }
  ASSERT_EQ(Get(in), (Outcome{0, 0}));
  events = Drain(kqiPERFM_EVENT_QUEUE);
  ASSERT_EQ(events.size(), 1u);
  // Depth low carries completion code 0, where depth high and queue full carry 1.
  ExpectPerformanceEvent(events[0], 2225, 0, "FULL.Q");
  EXPECT_EQ(q.DepthLowEventEnabled, 0);
  // Depth low arms both upper events again, which closes the circle: each depth event disarms
  // itself and arms the others.
  EXPECT_EQ(q.DepthMaxEventEnabled, 1);
  EXPECT_EQ(q.DepthHighEventEnabled, 1);
  Close(&out);
  Close(&in);
}

TEST_F(Events, ServiceIntervalHighThenOkAsTheGetsComeLateAndInTime) {
  QMgr().PerformanceEvents = 1;
  LocalQAttrs &q = Queue("SERVICE.Q", 100);
  // 1 waits for a late get (event 2226) and 2 for one in time (event 2227). Each event switches
  // the attribute to the other value, so the two alternate and neither repeats.
  q.ServiceIntervalEvent = 1;
  q.ServiceInterval = 1000;
  HQC out = NULL_HQC, in = NULL_HQC;
  OpenBoth("SERVICE.Q", &out, &in);
  // Three messages for two gets, so that one is still waiting after each of them.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Put(out), (Outcome{0, 0}));
  EXPECT_TRUE(Drain(kqiPERFM_EVENT_QUEUE).empty()) << "the interval has only begun";
  // The oldest message has waited five seconds.
  uint32_t now[2] = {};
  ASSERT_EQ(xcsQueryTime(now), 0u);
  // The time is milliseconds in two words, high word first. Joining them before the subtraction
  // lets a borrow cross over: a low word of 1000 less 5000 has to take one from the high word.
  const uint64_t then = ((static_cast<uint64_t>(now[0]) << 32) | now[1]) - 5000;
  // The start of the interval is kept in the live queue, not in the attributes. Moving it back
  // makes the next get 5000 ms late against an interval of 1000 without any sleep.
  KernelLiveQueue *lq = kqiLiveQueue(queues_["SERVICE.Q"]);
  lq->ServiceIntervalTime[0] = static_cast<uint32_t>(then >> 32);
  lq->ServiceIntervalTime[1] = static_cast<uint32_t>(then);
  ASSERT_EQ(Get(in), (Outcome{0, 0}));
  std::vector<Event> events = Drain(kqiPERFM_EVENT_QUEUE);
  ASSERT_EQ(events.size(), 1u);
  ExpectPerformanceEvent(events[0], 2226, 1, "SERVICE.Q");
  EXPECT_EQ(q.ServiceIntervalEvent, 2);
  // The get restarted the interval: the next one is in time.
  ASSERT_EQ(Get(in), (Outcome{0, 0}));
  events = Drain(kqiPERFM_EVENT_QUEUE);
  ASSERT_EQ(events.size(), 1u);
  ExpectPerformanceEvent(events[0], 2227, 0, "SERVICE.Q");
  EXPECT_EQ(q.ServiceIntervalEvent, 1);
  Close(&out);
  Close(&in);
}

TEST_F(Events, PerformanceEventsOffLeaveArmedQueuesAlone) {
  LocalQAttrs &q = Queue("QUIET.Q", 2);
  // Half of a depth of 2 is 1, so the first put would reach the high limit and the third would
  // raise queue full, were performance events switched on.
  q.DepthHighEventEnabled = 1;
  q.DepthHighPercent = 50;
  q.DepthMaxEventEnabled = 1;
  HQC h = NULL_HQC;
  ASSERT_EQ(Open("QUIET.Q", kOutput, &h), (Outcome{0, 0}));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Put(h), (Outcome{0, 0}));
  // The refused put keeps its reason whether or not an event goes with it.
  EXPECT_EQ(Put(h), (Outcome{2, 2053}));
  Close(&h);
  EXPECT_TRUE(Drain(kqiPERFM_EVENT_QUEUE).empty());
  EXPECT_EQ(q.DepthHighEventEnabled, 1);
  EXPECT_EQ(Updates(), 0u);
}

TEST_F(Events, ARefusedOpenGivesTheAuthorityEventWithSevenParameters) {
  QMgr().AuthorityEvents = 1;
  // The fake refuses this user put authority on this queue, so the open for output fails while
  // Drain can still open the event queue.
  kjmtest::Authority().Refuse("tester", "APP.Q", kqiAUTHORITY_PUT);
  HQC h = NULL_HQC;
  EXPECT_EQ(Open("APP.Q", kOutput, &h), (Outcome{2, 2035}));
  const std::vector<Event> events = Drain(kqiQMGR_EVENT_QUEUE);
  ASSERT_EQ(events.size(), 1u);
  const Event &e = events[0];
  EXPECT_TRUE(e.valid);
  EXPECT_EQ(e.header.Type, 7);
  EXPECT_EQ(e.header.StrucLength, 36);
  EXPECT_EQ(e.header.Command, kqiCMD_QMGR_EVENT);
  EXPECT_EQ(e.header.CompCode, 1);
  EXPECT_EQ(e.header.Reason, 2035);
  EXPECT_EQ(e.header.Control, 1);
  // After the queue manager come the qualifier (2 for an open), the queue, the open options, the
  // user, the application type and the application name, as the checks below show one by one.
  EXPECT_EQ(e.order, (std::vector<int32_t>{2015, 1020, 2002, 1022, 3025, 1, 3024}));
  EXPECT_EQ(e.parameters.at(2015).text, QM());
  EXPECT_EQ(e.parameters.at(1020).value, 2);
  EXPECT_EQ(e.parameters.at(2002).text, kjmtest::Padded("APP.Q"));
  EXPECT_EQ(e.parameters.at(1022).value, kOutput);
  EXPECT_EQ(e.parameters.at(3025).text, kjmtest::Padded("tester", 12));
  EXPECT_EQ(e.parameters.at(1).value, 6);
  EXPECT_EQ(e.parameters.at(3024).text, kjmtest::Padded("kernel-test", 28));
  EXPECT_EQ(e.md.MsgType, 8);
  EXPECT_EQ(e.md.Expiry, -1);
  EXPECT_EQ(e.md.Encoding, 546);
  EXPECT_EQ(std::string(e.md.Format, 8), kqiEVENT_FORMAT);
  EXPECT_EQ(Trimmed(e.md.ReplyToQ), "");
  EXPECT_EQ(e.md.PutApplType, kqiAPPL_TYPE_QMGR);
  // InEvent marks a connection that is putting an event, and PendingEvent holds the failure to be
  // reported. Both have to be cleared, or the next failure on the connection would go unreported
  // or be reported wrongly.
  EXPECT_EQ(connection_->InEvent, 0);
  EXPECT_EQ(connection_->PendingEvent.Reason, 0);
}

TEST_F(Events, AnErrorEventIsPutOnlyWhenItsClassIsSwitchedOn) {
  struct Case {
    const char *what;
    // A pointer to member, so that each row names the switch it tries.
    int32_t QMgrAttrs::*sw;
    int32_t on;
    const char *queue;
    Outcome verb;
    std::vector<int32_t> parameters;  // empty: no event
  };
  const Case cases[] = {
      {"unknown name, local events off", &QMgrAttrs::LocalEvents, 0, "NO.SUCH.Q", {2, 2085}, {}},
      {"unknown name, local events on", &QMgrAttrs::LocalEvents, 1, "NO.SUCH.Q", {2, 2085}, {2015, 1, 3024, 2002}},
      {"refused open, authority events off", &QMgrAttrs::AuthorityEvents, 0, "APP.Q", {2, 2035}, {}},
  };
  kjmtest::Authority().Refuse("tester", "APP.Q", kqiAUTHORITY_PUT);
  for (const Case &c : cases) {
    // Both switches go off first, so that one set by an earlier row cannot raise an event in this
    // one.
    QMgr().LocalEvents = QMgr().AuthorityEvents = 0;
    QMgr().*c.sw = c.on;
    HQC h = NULL_HQC;
    EXPECT_EQ(Open(c.queue, kOutput, &h), c.verb) << c.what;
    const std::vector<Event> events = Drain(kqiQMGR_EVENT_QUEUE);
    EXPECT_EQ(events.size(), c.parameters.empty() ? 0u : 1u) << c.what;
    if (!events.empty()) {
      EXPECT_EQ(events[0].order, c.parameters) << c.what;
      // An unknown name is reported just as the open gave it, there being no object to take it
      // from.
      EXPECT_EQ(events[0].parameters.at(2002).text, kjmtest::Padded(c.queue)) << c.what;
    }
    // The pending failure is dropped even when its class is off; otherwise it would still be there
    // when the class is switched on.
    EXPECT_EQ(connection_->PendingEvent.Reason, 0) << c.what;
  }
}

TEST_F(Events, AnEventThatCannotBePutRaisesNoFurtherEventAndLeavesTheVerbItsOwnReason) {
  QMgr().LocalEvents = 1;
  QMgr().PerformanceEvents = 1;
  // A full event queue armed for queue full: the event's put fails, and neither that failure
  // nor the depth it meets raises anything more on this connection.
  LocalQAttrs &events = queues_[kqiQMGR_EVENT_QUEUE]->Attributes.Local;
  // A maximum depth of 0 makes the queue full without a single message on it.
  events.MaxDepth = 0;
  events.DepthMaxEventEnabled = 1;
  HQC h = NULL_HQC;
  // The caller sees the 2085 of its own open, not the 2053 the event's put met.
  EXPECT_EQ(Open("NO.SUCH.Q", kOutput, &h), (Outcome{2, 2085}));
  EXPECT_EQ(connection_->InEvent, 0);
  EXPECT_EQ(connection_->PendingEvent.Reason, 0);
  EXPECT_EQ(events.DepthMaxEventEnabled, 1) << "no performance event from inside an event put";
  EXPECT_TRUE(Drain(kqiPERFM_EVENT_QUEUE).empty());
  events.MaxDepth = 100;
  // Room on the queue does not bring the lost event back: it is not kept for a later try.
  EXPECT_TRUE(Drain(kqiQMGR_EVENT_QUEUE).empty());
  // The next failure is raised as usual.
  EXPECT_EQ(Open("NO.SUCH.Q", kOutput, &h), (Outcome{2, 2085}));
  EXPECT_EQ(Drain(kqiQMGR_EVENT_QUEUE).size(), 1u);
}

TEST_F(Events, ARefusedConnectGivesTheConnectAuthorityEvent) {
  QMgr().AuthorityEvents = 1;
  // Connect authority is checked against the queue manager's own name.
  kjmtest::Authority().Refuse("stranger", kjmtest::kQueueManager, kqiAUTHORITY_CONNECT);
  HQC h = NULL_HQC;
  // Neither value is a result the test expects, so a connect that leaves them unset fails the
  // checks.
  int32_t compCode = -1, reason = -1;
  kjmtest::Connect(&context_, 0, &h, nullptr, &compCode, &reason, "stranger", 4242);
  EXPECT_EQ(compCode, 2);
  EXPECT_EQ(reason, 2035);
  const std::vector<Event> events = Drain(kqiQMGR_EVENT_QUEUE);
  ASSERT_EQ(events.size(), 1u);
  const Event &e = events[0];
  EXPECT_EQ(e.header.Reason, 2035);
  // Compared with a refused open, the queue name 2002 and the open options 1022 are missing, and
  // the qualifier is 1.
  EXPECT_EQ(e.order, (std::vector<int32_t>{2015, 1020, 3025, 1, 3024}));
  EXPECT_EQ(e.parameters.at(1020).value, 1);
  EXPECT_EQ(e.parameters.at(3025).text, kjmtest::Padded("stranger", 12));
  EXPECT_EQ(e.parameters.at(3024).text, kjmtest::Padded("kernel-test", 28));
  std::vector<KernelConnection *> connections;
  ASSERT_TRUE(kjmtest::ConnectionsOnList(KAnchor(), &connections));
  // The refused caller has no connection to put the event through, so an internal one is made for
  // it. The single connection left is the fixture's.
  EXPECT_EQ(connections.size(), 1u) << "the internal connection of the event is gone again";
}

TEST_F(Events, StartAndStopEventsCarryTheirReasonAndQualifier) {
  QMgr().StartStopEvents = 1;
  struct Case {
    int32_t kind;
    int32_t reason;
    std::vector<int32_t> parameters;
    // Parameter 1020 is what tells the two stops apart, since both have reason 2223: 6 for a
    // controlled stop, 5 for an immediate one.
    int32_t qualifier;
  };
  const Case cases[] = {
      {kqiEVENT_STOP_CONTROLLED, 2223, {2015, 1020}, 6},
      {kqiEVENT_STOP_IMMEDIATE, 2223, {2015, 1020}, 5},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kpiStartStopEvent(&context_, c.kind), 0u);
    const std::vector<Event> events = Drain(kqiQMGR_EVENT_QUEUE);
    ASSERT_EQ(events.size(), 1u) << c.kind;
    EXPECT_TRUE(events[0].valid);
    EXPECT_EQ(events[0].header.Reason, c.reason);
    EXPECT_EQ(events[0].header.CompCode, 1);
    EXPECT_EQ(events[0].order, c.parameters);
    EXPECT_EQ(events[0].parameters.at(1020).value, c.qualifier);
    EXPECT_EQ(events[0].parameters.at(2015).text, QM());
  }
  // The start goes through the connection the controller holds.
  EXPECT_EQ(kpiStartStopEvent_internal(&context_, kqiKernelHandleOf(hconn_), kqiEVENT_START), 0u);
  const std::vector<Event> events = Drain(kqiQMGR_EVENT_QUEUE);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].header.Reason, 2222);
  // A start has no qualifier, so the queue manager's name is its one parameter.
  EXPECT_EQ(events[0].order, (std::vector<int32_t>{2015}));
  EXPECT_NE(connection_->Options & kqiSPI_INTERNAL, 0u);
  EXPECT_EQ(connection_->InEvent, 0);
  // Switched off: nothing is put.
  QMgr().StartStopEvents = 0;
  // The caller learns that the class is off from a return code of its own, distinct from the 0 of
  // an event that was put.
  EXPECT_EQ(kpiStartStopEvent(&context_, kqiEVENT_STOP_CONTROLLED), krcI_EVENT_OFF);
  EXPECT_TRUE(Drain(kqiQMGR_EVENT_QUEUE).empty());
  std::vector<KernelConnection *> connections;
  ASSERT_TRUE(kjmtest::ConnectionsOnList(KAnchor(), &connections));
  EXPECT_EQ(connections.size(), 1u) << "no internal connection is left behind";
}

TEST_F(Events, TheQueueManagersOwnMessageArrivesWithItsFormatPersistenceAndPriority) {
  const std::string body = "a command of the controller";
  // The last two arguments are the persistence, 0, and the priority, 9. The padded name is a
  // temporary that lives until the end of this statement, long enough for the call.
  EXPECT_EQ(kpiPutQmgrMessage(&context_, kjmtest::Padded("APP.Q").data(), "KJADMIN ", body.data(),
                              static_cast<uint32_t>(body.size()), 0, 9),
            0u);
  HQC h = NULL_HQC;
  ASSERT_EQ(Open("APP.Q", kInputShared, &h), (Outcome{0, 0}));
  std::string data;
  KJMD md{};
  ASSERT_EQ(Get(h, &data, &md), (Outcome{0, 0}));
  Close(&h);
  EXPECT_EQ(data, body);
  EXPECT_EQ(std::string(md.Format, 8), "KJADMIN ");
  EXPECT_EQ(md.Persistence, 0);
  EXPECT_EQ(md.Priority, 9);
  // The message counts as the queue manager's own, not as one from the application this process
  // connected as.
  EXPECT_EQ(md.PutApplType, kqiAPPL_TYPE_QMGR);
  EXPECT_EQ(Trimmed(md.ReplyToQ), "");
}

}  // namespace

namespace {

// The body of every error event the record can describe: its parameters in order, object names as
// 2012 for a process, 3023 only for another queue manager's object.
TEST(ErrorEventFields, EachReasonCarriesItsParametersInOrder) {
  struct Case {
    int32_t reason;
    int32_t qualifier;
    int32_t objectType;
    // An empty name and the queue manager's own, QM1, both leave 3023 out; QM.OTHER adds it at the
    // end.
    const char *objectQMgr;
    std::vector<int32_t> parameters;
  };
  const Case cases[] = {
      {2001, 0, 1, "QM1", {2015, 2002, 2002, 20, 1, 3024}},
      {2016, 0, 1, "QM1", {2015, 2002, 1, 3024}},
      {2051, 0, 1, "QM.OTHER", {2015, 2002, 1, 3024, 3023}},
      {2057, 0, 1, "QM1", {2015, 2002, 1, 3024}},
      {2082, 0, 1, "QM1", {2015, 2002, 2002, 1, 3024}},
      {2085, 0, 3, "QM1", {2015, 1, 3024, 2012}},
      {2085, 0, 1, "", {2015, 1, 3024, 2002}},
      {2091, 0, 1, "QM1", {2015, 2002, 2024, 20, 1, 3024}},
      {2198, 0, 1, "QM1", {2015, 2002, 2024, 20, 1, 3024}},
      {2092, 0, 1, "QM1", {2015, 2002, 2024, 1, 3024}},
      {2199, 0, 1, "QM.OTHER", {2015, 2002, 2024, 1, 3024, 3023}},
      {2035, 1, 1, "QM1", {2015, 1020, 3025, 1, 3024}},
      {2035, 2, 1, "QM1", {2015, 1020, 2002, 1022, 3025, 1, 3024}},
      {2035, 3, 3, "QM1", {2015, 1020, 2012, 3025, 1, 3024}},
      {2035, 4, 1, "QM1", {2015, 1020, 1021, 3025}},
      {2035, 9, 1, "QM1", {2015, 1020}},
  };
  for (const Case &c : cases) {
    // Zeroed, so that fields a row does not set, such as the open options, are not left to chance.
    EventRecord e{};
    e.Reason = c.reason;
    e.ReasonQualifier = c.qualifier;
    e.ObjectType = c.objectType;
    kqaSetCharField(e.QMgrName, 48, "QM1");
    kqaSetCharField(e.ObjectQMgrName, 48, c.objectQMgr);
    kqaSetCharField(e.ObjectName, 48, "OBJ");
    kqaSetCharField(e.ApplName, 28, "appl");
    e.ApplType = 6;
    // Aligned for the 32-bit words of the header and the parameters written into it.
    alignas(4) uint8_t body[kqiEVENT_BODY_MAX];
    int32_t length = 0;
    ASSERT_EQ(kqiErrorEventFields(&e, body, &length), 0u);
    const Event parsed = Parse(std::string(reinterpret_cast<char *>(body), static_cast<size_t>(length)), KJMD{});
    EXPECT_TRUE(parsed.valid) << c.reason << "/" << c.qualifier;
    EXPECT_EQ(parsed.header.ParameterCount, static_cast<int32_t>(c.parameters.size()));
    // Compares the list and not the map, because the names of 2001 and 2082 both use identifier
    // 2002, which the map would fold into one.
    EXPECT_EQ(parsed.order, c.parameters) << c.reason << "/" << c.qualifier;
    EXPECT_EQ(parsed.header.Reason, c.reason);
  }
}

// The class of an error event decides its switch; a reason of no class gives no message at all.
TEST_F(Events, EachErrorReasonIsRaisedUnderItsClassSwitch) {
  struct Case {
    int32_t reason;
    const char *objectQMgr;
    // Reason 2057 appears twice in the table: with no other queue manager named it is a local
    // event, with QM.OTHER a remote one.
    int32_t QMgrAttrs::*sw;  // null: no class
  };
  const Case cases[] = {
      {2016, "", &QMgrAttrs::InhibitEvents},      {2051, "", &QMgrAttrs::InhibitEvents},
      {2035, "", &QMgrAttrs::AuthorityEvents},    {2001, "", &QMgrAttrs::LocalEvents},
      {2082, "", &QMgrAttrs::LocalEvents},        {2085, "", &QMgrAttrs::LocalEvents},
      {2057, "", &QMgrAttrs::LocalEvents},        {2057, "QM.OTHER", &QMgrAttrs::RemoteEvents},
      {2087, "", &QMgrAttrs::RemoteEvents},       {2184, "", &QMgrAttrs::RemoteEvents},
      {2196, "", &QMgrAttrs::RemoteEvents},       {2033, "", nullptr},
  };
  int32_t QMgrAttrs::*const switches[] = {&QMgrAttrs::InhibitEvents, &QMgrAttrs::AuthorityEvents,
                                          &QMgrAttrs::LocalEvents, &QMgrAttrs::RemoteEvents};
  for (const Case &c : cases) {
    for (const bool on : {false, true}) {
      // Every class on but the case's own, which is on only in the second round.
      for (int32_t QMgrAttrs::*s : switches) QMgr().*s = 1;
      // With the case's own switch off and the rest on, a reason looked up under the wrong class
      // would still put an event and fail the check.
      if (c.sw != nullptr) QMgr().*c.sw = on ? 1 : 0;
      // Filled in by hand in place of a failing verb, so that reasons no test can easily provoke
      // are covered too.
      connection_->PendingEvent.Reason = c.reason;
      kqaSetCharField(connection_->PendingEvent.ObjectQMgrName, 48, c.objectQMgr);
      const ReturnCode rc = kqiErrorEvent(&context_, connection_, nullptr, 0);
      const bool put = c.sw != nullptr && on;
      // Three outcomes: a class switched off returns krcI_EVENT_OFF, a class switched on returns 0
      // with a message, and a reason of no class returns 0 without one in both rounds.
      EXPECT_EQ(rc, c.sw != nullptr && !on ? krcI_EVENT_OFF : 0u) << c.reason << " " << c.objectQMgr << on;
      EXPECT_EQ(Drain(kqiQMGR_EVENT_QUEUE).size(), put ? 1u : 0u) << c.reason << " " << c.objectQMgr << on;
      EXPECT_EQ(connection_->PendingEvent.Reason, 0);
    }
  }
}

}  // namespace
