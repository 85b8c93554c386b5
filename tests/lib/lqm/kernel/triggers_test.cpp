// Trigger messages through the kernel's verbs: first, every and depth triggers on put, the
// readers that hold them back, a transmission queue without a process, the pending triggers
// written when the initiation queue gets its first reader, the close of the last reader, the
// unit of work a trigger message belongs to, and a trigger monitor in another process woken by
// a put in this one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../objects_fixture.h"
#include "fakes/message_store_fakes.h"
#include "lqm/kernel/get_message.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/put_message.h"
#include "lqm/kernel/report_messages.h"
#include "lqm/kernel/triggers.h"

namespace {

using kjmtest::Catalogue;
using kjmtest::Hooks;
using kjmtest::kInputShared;
using kjmtest::kOutput;
using kjmtest::Outcome;
using kjmtest::Padded;
using kjmtest::Store;
using kjmtest::Trimmed;

// A full minute keeps the back-to-back puts of a test well inside the interval, so a repeated
// first trigger comes from a stored time that was moved back and not from a slow run.
constexpr int32_t kInterval = 60000;  // the queue manager's trigger interval, milliseconds

// Copies the leading bytes of the connection or object handle into the kernel's own handle type,
// which the kpi verbs take. It reads sizeof k bytes, so an HQC must be at least that large.
zsqKernelHandle Kernel(HQC h) {
  zsqKernelHandle k;
  std::memcpy(&k, &h, sizeof k);
  return k;
}

// A put of one message through the verb on an open handle.
Outcome PutAt(DapContext *context, HQC hconn, HQC hobj, int32_t priority, uint32_t options = kqiPMO_NO_SYNCPOINT) {
  // The header lives on this stack frame and only its descriptor is filled in, so each call starts
  // from the default descriptor and nothing the verb writes there carries over to the next put.
  MessageHeader bare{};
  MessageHeader *header = &bare;
  header->MsgDesc = kjmtest::DefaultDescriptor();
  header->MsgDesc.Priority = priority;
  KernelPutOptions opts{};
  std::memcpy(opts.StrucId, "PMO ", 4);
  opts.Version = 2;
  opts.Options = options;
  const std::string data = "work";
  Outcome out;
  // The verb takes a non-const buffer, hence the cast. Its outcome is read from the two codes in
  // out, not from a return value.
  kpiKJPUT(context, Kernel(hconn), kqiConnectionAddress(hconn)->Options, Kernel(hobj), header, &opts,
           static_cast<int32_t>(data.size()), const_cast<char *>(data.data()), &out.compCode, &out.reason, nullptr,
           nullptr);
  return out;
}

// The next message of an open handle (its data, and read as a trigger message), or compCode 2.
struct Got {
  // The codes start at -1, so a verb that never set them can't pass for a success, which is 0.
  int32_t compCode = -1, reason = -1, length = 0;
  KJMD md{};
  std::vector<uint8_t> data;
  KJTM tm{};
};
// With waitMs at 0 the get returns at once, and a positive value adds the wait option. It always
// gets outside sync point, so a message read here is gone for good; the loops that empty the
// initiation queue count on that.
Got GetFrom(DapContext *context, HQC hconn, HQC hobj, int32_t waitMs = 0) {
  MessageHeader header{};
  header.MsgDesc = kjmtest::DefaultDescriptor();
  KJGMO gmo{};
  std::memcpy(gmo.StrucId, "GMO ", 4);
  gmo.Version = 2;
  gmo.Options = KJGMO_NO_SYNCPOINT | (waitMs > 0 ? KJGMO_WAIT : 0);
  gmo.WaitInterval = waitMs;
  Got got;
  got.data.resize(2048);
  kpiKJGET(context, Kernel(hconn), kqiConnectionAddress(hconn)->Options, Kernel(hobj), &header, &gmo,
           static_cast<int32_t>(got.data.size()), got.data.data(), &got.length, &got.compCode, &got.reason);
  got.md = header.MsgDesc;
  // Cuts the data to what arrived, and never beyond the 2048-byte buffer: a length of 3000 would
  // leave 2048 bytes in data while length still said 3000. A failed get leaves data empty.
  got.data.resize(got.compCode == 2 ? 0 : std::min<size_t>(static_cast<size_t>(got.length), got.data.size()));
  // The copy is bounded by both sizes, so a short message leaves the rest of tm zero. For a
  // message that starts with a dead-letter header, tm holds the start of that header and is of no
  // use.
  std::memcpy(&got.tm, got.data.data(), std::min(got.data.size(), sizeof got.tm));
  return got;
}

// Every error log under the root.
std::string ErrorLogs(const std::string &root) {
  std::string all;
  // Joins the logs found at any depth below root. A test can search the text for a message number,
  // or compare it before and after a put to show that nothing was logged.
  for (const auto &e : std::filesystem::recursive_directory_iterator(root))
    if (e.path().filename() == "AKJERR01.LOG") all += kjmtest::ReadFile(e.path().string());
  return all;
}

// Fixture with one application queue, APP.Q, one initiation queue, INIT.Q, and the process
// APP.PROCESS. No trigger is on and nobody reads INIT.Q after SetUp: a test calls Trigger and
// StartMonitor itself, and their order relative to the puts is often the very thing under test.
class Triggers : public kjmtest::ObjectsTest {
 protected:
  void SetUp() override {
    // The store fake is static state of the process, and the last test attaches it to a file.
    // Detaching before the base set-up, and again after the base tear-down, keeps one test's store
    // out of the next.
    kjmtest::MessageStoreFake::Detach();
    ObjectsTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would go on to use qmgr_ and connection_.
    if (HasFatalFailure()) return;
    Hooks().realTriggers = true;
    qmgr_->Attributes.QMgr.MaxMessageLength = 4096;
    connection_->MaxMsgLength = 4096;
    qmgr_->Attributes.QMgr.TriggerIntervalSetting = kInterval;
    // A known character set, which the trigger message's descriptor is later checked to carry.
    qmgr_->Attributes.QMgr.QMgrCCSID = 819;
    app_ = Queue("APP.Q");
    initq_ = Queue("INIT.Q");
    ASSERT_NE(app_, nullptr);
    ASSERT_NE(initq_, nullptr);
    // Differs from the priority 5 that Put uses by default, so a trigger message with priority 7
    // must have taken it from the initiation queue and not from the message that caused it.
    initq_->Attributes.Local.Q.DefaultPriority = 7;
    QHandle *process = Define("APP.PROCESS", apiOT_PROCESS);
    ASSERT_NE(process, nullptr);
    ProcessAttrs &p = process->Attributes.Process;
    p.ApplicationType = 6;
    kqaSetCharField(p.ApplicationId, sizeof p.ApplicationId, "/opt/app/bin/worker");
    kqaSetCharField(p.EnvironmentData, sizeof p.EnvironmentData, "MODE=batch");
    kqaSetCharField(p.UserData, sizeof p.UserData, "user data");
  }
  void TearDown() override {
    // Closes what the test left open while the base fixture is still up. Either handle stays null
    // in a test that never called StartMonitor or Put, and is then skipped.
    for (HQC *h : {&monitor_, &out_}) {
      if (!xstIsNullHQC(*h)) Close(h);
    }
    ObjectsTest::TearDown();
    kjmtest::MessageStoreFake::Detach();
  }

  // Returns null when the definition fails, so the attributes are touched only after the check.
  QHandle *Queue(const std::string &name) {
    QHandle *qh = DefineLocal(name);
    if (qh != nullptr) {
      qh->Attributes.Local.MaxDepth = 100;
      qh->Attributes.Local.MaxMessageLength = 4096;
      qh->Attributes.Local.TriggerEligibleCount = 0;
    }
    return qh;
  }
  // The queue triggers on INIT.Q with APP.PROCESS; the catalogue counts it as a triggerer.
  void Trigger(QHandle *qh, int32_t type, int32_t depth = 1, int32_t messagePriority = 0) {
    // Writes straight into the live queue's attributes and not through a verb, so switching a
    // trigger on here evaluates nothing. Tests use this to arm a queue that already holds messages
    // and then see which later event fires it.
    LocalQAttrs &a = qh->Attributes.Local;
    a.TriggerEnabled = 1;
    a.TriggerKind = type;
    a.TriggerThreshold = depth;
    a.TriggerMessagePriority = messagePriority;
    kqaSetCharField(a.InitiationQueueName, 48, "INIT.Q");
    kqaSetCharField(a.ProcessName, 48, "APP.PROCESS");
    std::memset(a.TriggerUserData, ' ', sizeof a.TriggerUserData);
    std::memcpy(a.TriggerUserData, "trigger data", 12);
    // Adds one on each call, so the tests call Trigger once per queue.
    ++initq_->TriggererCount;
  }
  // The trigger monitor: INIT.Q open for input.
  void StartMonitor() {
    // Opening INIT.Q is itself an event: it writes the triggers that were pending. Without a
    // reader there, puts write no trigger messages, so most tests call this before their first
    // put.
    const Outcome opened = Open("INIT.Q", kInputShared, &monitor_);
    ASSERT_EQ(opened, (Outcome{0, 0}));
  }
  Outcome Put(int32_t priority = 5, uint32_t options = kqiPMO_NO_SYNCPOINT) {
    // APP.Q is opened by the first put and the handle is kept for later ones. The check is an
    // EXPECT because gtest's ASSERT can't be used in a function that returns a value.
    if (xstIsNullHQC(out_)) {
      const Outcome opened = Open("APP.Q", kOutput, &out_);
      EXPECT_EQ(opened, (Outcome{0, 0}));
    }
    return PutAt(&context_, hconn_, out_, priority, options);
  }
  // Counts only messages a get could see. A trigger message put in a unit of work that is still
  // open is not among them; Store().Held counts it.
  uint32_t TriggerMessages() { return Store().Visible(initq_); }

  QHandle *app_ = nullptr;
  QHandle *initq_ = nullptr;
  HQC monitor_ = NULL_HQC;
  HQC out_ = NULL_HQC;
};

TEST_F(Triggers, AFirstTriggerFiresOnTheFirstMessageAndAgainOnlyAfterTheInterval) {
  Trigger(app_, kqiTT_FIRST);
  StartMonitor();
  ASSERT_EQ(Put(), (Outcome{0, 0}));
  EXPECT_EQ(TriggerMessages(), 1u) << "the first put to the empty queue";
  ASSERT_EQ(Put(), (Outcome{0, 0}));
  EXPECT_EQ(TriggerMessages(), 1u) << "a second put right after";
  // The interval passes with the first message still there: the stored trigger time is that long ago.
  uint32_t *last = kqiLiveQueue(app_)->LastTriggerTime;
  ASSERT_NE(last[0] | last[1], 0u) << "the trigger time was stored";
  // The time is stored as two 32-bit words, high word first, and is joined so that the subtraction
  // can borrow across them. Going back 60000 + 1 makes at least 60001 ms appear to have passed at
  // the next put, which is beyond the interval.
  uint64_t at = (static_cast<uint64_t>(last[0]) << 32 | last[1]) - kInterval - 1;
  last[0] = static_cast<uint32_t>(at >> 32);
  last[1] = static_cast<uint32_t>(at);
  ASSERT_EQ(Put(), (Outcome{0, 0}));
  EXPECT_EQ(TriggerMessages(), 2u) << "a put after the interval";
  EXPECT_TRUE(NoLocksHeld());
}

TEST_F(Triggers, TheTriggerMessageCarriesTheQueueAndItsProcess) {
  Trigger(app_, kqiTT_FIRST);
  StartMonitor();
  ASSERT_EQ(Put(), (Outcome{0, 0}));
  const Got got = GetFrom(&context_, hconn_, monitor_);
  ASSERT_EQ(got.compCode, 0) << got.reason;
  EXPECT_EQ(got.length, kqiTM_LENGTH);
  EXPECT_EQ(std::string(got.md.Format, 8), "KJTRIG  ");
  EXPECT_EQ(got.md.MsgType, 8);
  EXPECT_EQ(got.md.Persistence, 0);
  EXPECT_EQ(got.md.Priority, 7) << "the initiation queue's default priority";
  EXPECT_EQ(got.md.Expiry, -1);
  EXPECT_EQ(got.md.Encoding, 546);
  EXPECT_EQ(got.md.CodedCharSetId, 819);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.md.MsgId), 4), "AKJ ");
  EXPECT_EQ(got.md.PutApplType, kqiAPPL_TYPE_QMGR);
  const KJTM &tm = got.tm;
  EXPECT_EQ(std::string(tm.StrucId, 4), "TM  ");
  EXPECT_EQ(tm.Version, 1);
  EXPECT_EQ(Trimmed(tm.QName), "APP.Q");
  EXPECT_EQ(Trimmed(tm.ProcessName), "APP.PROCESS");
  // The lengths are given for the fields that are not 48-byte names: 64 for the trigger data, 256
  // for the application id, 128 for the environment and user data.
  EXPECT_EQ(Trimmed(tm.TriggerData, 64), "trigger data");
  EXPECT_EQ(tm.ApplType, 6);
  EXPECT_EQ(Trimmed(tm.ApplId, 256), "/opt/app/bin/worker");
  EXPECT_EQ(Trimmed(tm.EnvData, 128), "MODE=batch");
  EXPECT_EQ(Trimmed(tm.UserData, 128), "user data");
}

TEST_F(Triggers, AnEveryTriggerFiresPerMessageAtOrAboveItsPriority) {
  Trigger(app_, kqiTT_EVERY, 1, 4);
  StartMonitor();
  // The threshold is 4: priority 3 writes nothing, 4 counts because the comparison includes
  // equality, and 9 counts too, which gives two trigger messages.
  ASSERT_EQ(Put(3), (Outcome{0, 0}));
  EXPECT_EQ(TriggerMessages(), 0u) << "below the trigger message priority";
  ASSERT_EQ(Put(4), (Outcome{0, 0}));
  ASSERT_EQ(Put(9), (Outcome{0, 0}));
  EXPECT_EQ(TriggerMessages(), 2u);
  // A put that adds three messages (three segments of one put) writes three.
  MessageHeader header{};
  header.MsgDesc = kjmtest::DefaultDescriptor();
  header.MsgDesc.Priority = 5;
  // The three messages go directly into the store, so no trigger is evaluated until the explicit
  // call below. That call expects the queue locked and gives the lock up itself, so the test takes
  // it and never unlocks.
  ASSERT_EQ(apiLockQHandle(&context_, app_->Self, apiLOCK_OBJECT), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Store().PutDirect(&context_, app_, header, "seg", 3), 0u);
  EXPECT_EQ(kqiTriggerOnPut(&context_, connection_, app_, 5, apiPUT_OUTSIDE_UNIT, 3), 0u) << "it releases the queue";
  // Two from the puts above plus one for each of the three messages in the count passed in.
  EXPECT_EQ(TriggerMessages(), 5u);
  EXPECT_TRUE(NoLocksHeld());
}

TEST_F(Triggers, ADepthTriggerFiresAtItsDepthAndSwitchesTriggerControlOff) {
  Trigger(app_, kqiTT_DEPTH, 5);
  StartMonitor();
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(Put(), (Outcome{0, 0}));
  EXPECT_EQ(TriggerMessages(), 0u) << "four messages of five";
  ASSERT_EQ(Put(), (Outcome{0, 0}));
  EXPECT_EQ(TriggerMessages(), 1u) << "the fifth";
  EXPECT_EQ(app_->Attributes.Local.TriggerEnabled, 0) << "trigger control is off";
  EXPECT_EQ(Catalogue().Count("apiUpdateObject APP.Q"), 1u) << "and written";
  // The queue now holds six messages, still above the depth of five, so only the switched-off
  // trigger control keeps this put quiet.
  ASSERT_EQ(Put(), (Outcome{0, 0}));
  EXPECT_EQ(TriggerMessages(), 1u) << "until it is switched on again";
}

TEST_F(Triggers, AReaderOfTheQueueHoldsBackFirstAndDepthTriggersButNotEveryTriggers) {
  const struct {
    int32_t type;
    uint32_t expected;
  } cases[] = {{kqiTT_FIRST, 0}, {kqiTT_DEPTH, 0}, {kqiTT_EVERY, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    QHandle *qh = Queue("READ.Q" + std::to_string(c.type));
    // With a depth of 1, a single message would satisfy any of the three kinds, so a missing
    // trigger message can only be due to the reader.
    Trigger(qh, c.type, 1);
    if (xstIsNullHQC(monitor_)) StartMonitor();
    HQC reader = NULL_HQC, out = NULL_HQC;
    ASSERT_EQ(Open(Trimmed(qh->Name), kInputShared, &reader), (Outcome{0, 0}));
    ASSERT_EQ(Open(Trimmed(qh->Name), kOutput, &out), (Outcome{0, 0}));
    // Measured as a difference because earlier rounds leave trigger messages behind: closing the
    // reader at the end of a round can fire the trigger it was holding back.
    const uint32_t before = TriggerMessages();
    ASSERT_EQ(PutAt(&context_, hconn_, out, 5), (Outcome{0, 0}));
    EXPECT_EQ(TriggerMessages() - before, c.expected);
    Close(&out);
    // The reader goes with the message there: its close evaluates the queue again.
    Close(&reader);
  }
}

TEST_F(Triggers, ATransmissionQueueWithoutAProcessTriggersWithABlankProcess) {
  const struct {
    int32_t usage;
    uint32_t expected;
  } cases[] = {{1, 1}, {0, 0}};  // a normal queue must name a process
  for (const auto &c : cases) {
    SCOPED_TRACE(c.usage);
    QHandle *qh = Queue("XMIT.Q" + std::to_string(c.usage));
    Trigger(qh, kqiTT_EVERY);
    // Usage and the blank process must be set after Trigger, which names APP.PROCESS.
    qh->Attributes.Local.QueueUsage = c.usage;
    kqaSetCharField(qh->Attributes.Local.ProcessName, 48, "");
    if (xstIsNullHQC(monitor_)) StartMonitor();
    HQC out = NULL_HQC;
    ASSERT_EQ(Open(Trimmed(qh->Name), kOutput, &out), (Outcome{0, 0}));
    ASSERT_EQ(PutAt(&context_, hconn_, out, 5), (Outcome{0, 0}));
    Close(&out);
    // The absolute count holds in both rounds: the first round's message is read below, so the
    // second starts from an empty initiation queue.
    ASSERT_EQ(TriggerMessages(), c.expected);
    if (c.expected == 0) continue;
    const Got got = GetFrom(&context_, hconn_, monitor_);
    ASSERT_EQ(got.compCode, 0) << got.reason;
    EXPECT_EQ(Trimmed(got.tm.QName), Trimmed(qh->Name));
    EXPECT_EQ(std::string(got.tm.ProcessName, 48), Padded(""));
    EXPECT_EQ(got.tm.ApplType, -1);
    EXPECT_EQ(std::string(got.tm.ApplId, 256), std::string(256, ' '));
  }
}

TEST_F(Triggers, TheFirstReaderOfTheInitiationQueueGetsThePendingTriggersOfEveryQueueNamingIt) {
  Trigger(app_, kqiTT_FIRST);
  QHandle *deep = Queue("DEEP.Q");
  Trigger(deep, kqiTT_DEPTH, 2);
  QHandle *off = Queue("OFF.Q");
  Trigger(off, kqiTT_FIRST);
  // APP.Q and DEEP.Q get two messages each, OFF.Q one. DEEP.Q thereby reaches its depth of 2, and
  // APP.Q, with two messages, must still yield a single trigger message.
  for (QHandle *qh : {app_, deep, off, app_, deep}) {
    HQC out = NULL_HQC;
    ASSERT_EQ(Open(Trimmed(qh->Name), kOutput, &out), (Outcome{0, 0}));
    ASSERT_EQ(PutAt(&context_, hconn_, out, 5), (Outcome{0, 0}));
    Close(&out);
  }
  EXPECT_EQ(TriggerMessages(), 0u) << "nobody reads the initiation queue";
  // Switched off only now, with its message in place, so that trigger control alone is what
  // excludes OFF.Q.
  off->Attributes.Local.TriggerEnabled = 0;
  StartMonitor();
  ASSERT_EQ(TriggerMessages(), 2u) << "APP.Q and DEEP.Q, not OFF.Q whose trigger control is off";
  std::vector<std::string> triggered;
  for (int i = 0; i < 2; ++i) triggered.push_back(Trimmed(GetFrom(&context_, hconn_, monitor_).tm.QName));
  // Sorted because the order in which the queues are visited is not part of what is tested.
  std::sort(triggered.begin(), triggered.end());
  EXPECT_EQ(triggered, (std::vector<std::string>{"APP.Q", "DEEP.Q"}));
  EXPECT_EQ(deep->Attributes.Local.TriggerEnabled, 0) << "the depth trigger fired";
  // A second reader finds nothing new.
  HQC second = NULL_HQC;
  ASSERT_EQ(Open("INIT.Q", kInputShared, &second), (Outcome{0, 0}));
  // Both trigger messages were read above, so zero means nothing was written again, although APP.Q
  // still has its messages and its trigger on.
  EXPECT_EQ(TriggerMessages(), 0u);
  Close(&second);
  EXPECT_TRUE(NoLocksHeld());
}

TEST_F(Triggers, TheCloseOfTheLastReaderTriggersAFirstTriggerButNotAnEveryTrigger) {
  const struct {
    int32_t type;
    uint32_t expected;
  } cases[] = {{kqiTT_FIRST, 1}, {kqiTT_EVERY, 0}};
  StartMonitor();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    QHandle *qh = Queue("CLOSE.Q" + std::to_string(c.type));
    HQC reader = NULL_HQC, out = NULL_HQC;
    ASSERT_EQ(Open(Trimmed(qh->Name), kInputShared, &reader), (Outcome{0, 0}));
    ASSERT_EQ(Open(Trimmed(qh->Name), kOutput, &out), (Outcome{0, 0}));
    ASSERT_EQ(PutAt(&context_, hconn_, out, 5), (Outcome{0, 0}));
    Close(&out);
    // Switched on with the message there and the reader still open: nothing until the reader goes.
    Trigger(qh, c.type);
    // Taken after Trigger, so the difference shows only what the close of the reader caused.
    const uint32_t before = TriggerMessages();
    ASSERT_EQ(Close(&reader), (Outcome{0, 0}));
    EXPECT_EQ(TriggerMessages() - before, c.expected);
    // The condition does the work: each get removes one trigger message, and the first one that
    // doesn't succeed ends the loop.
    while (GetFrom(&context_, hconn_, monitor_).compCode == 0) {
    }
  }
  EXPECT_TRUE(NoLocksHeld());
}

TEST_F(Triggers, SwitchingADepthTriggerOnOverAFullEnoughQueueWritesItsTriggerAndSwitchesItOffAgain) {
  // Object administration hands over the locked queue and its new record; a change made by
  // name (flag 0) has the queue found again by name to store the trigger state.
  StartMonitor();
  for (uint32_t refind : {0u, 1u}) {
    SCOPED_TRACE(refind);
    QHandle *qh = Queue("SET.Q" + std::to_string(refind));
    HQC out = NULL_HQC;
    ASSERT_EQ(Open(Trimmed(qh->Name), kOutput, &out), (Outcome{0, 0}));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(PutAt(&context_, hconn_, out, 5), (Outcome{0, 0}));
    Close(&out);
    // Armed only after the three puts, which would otherwise have fired the trigger on the third.
    // The depth of 3 is thus already reached when the change is evaluated.
    Trigger(qh, kqiTT_DEPTH, 3);
    // The change is written before the trigger is evaluated.
    LocalQAttrs record = qh->Attributes.Local;
    const uint32_t before = TriggerMessages();
    // kqiTriggerOnSet is entered with the queue locked and returns with it released, on both ways
    // of finding the queue.
    ASSERT_EQ(apiLockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    EXPECT_EQ(kqiTriggerOnSet(&context_, connection_, refind, qh, &record), 0u);
    EXPECT_TRUE(NoLocksHeld()) << "it releases the queue";
    EXPECT_EQ(TriggerMessages() - before, 1u);
    // Reads the live queue and not record, which is a copy made while the trigger was still on.
    EXPECT_EQ(qh->Attributes.Local.TriggerEnabled, 0) << "switched off again";
    EXPECT_EQ(Catalogue().Count("apiUpdateObject " + Trimmed(qh->Name)), 1u);
    const uint32_t *last = kqiLiveQueue(qh)->LastTriggerTime;
    EXPECT_NE(last[0] | last[1], 0u);
  }
}

TEST_F(Triggers, ATriggerMessageOfAUnitOfWorkIsThereOnlyOnceTheUnitCommits) {
  // A first or depth trigger has used up its condition: its message stays when the unit backs out.
  const struct {
    int32_t type;
    bool commit;
    uint32_t afterwards;
  } cases[] = {{kqiTT_EVERY, true, 1}, {kqiTT_EVERY, false, 0}, {kqiTT_FIRST, true, 1}, {kqiTT_FIRST, false, 1}};
  StartMonitor();
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.commit ? " commit" : " back out"));
    // Every case gets a queue of its own, UNIT.Q plus the type and C or B, so no earlier message
    // or trigger time affects whether its trigger fires.
    QHandle *qh = Queue("UNIT.Q" + std::to_string(c.type) + (c.commit ? "C" : "B"));
    Trigger(qh, c.type);
    HQC out = NULL_HQC;
    ASSERT_EQ(Open(Trimmed(qh->Name), kOutput, &out), (Outcome{0, 0}));
    ASSERT_EQ(PutAt(&context_, hconn_, out, 5, kqiPMO_SYNCPOINT), (Outcome{0, 0}));
    Close(&out);
    EXPECT_EQ(TriggerMessages(), 0u) << "not before the unit ends";
    EXPECT_EQ(Store().Held(initq_), 1u) << "but put in it";
    EXPECT_EQ(GetFrom(&context_, hconn_, monitor_).reason, 2033);
    // The unit is ended in the store directly. Backing out takes the application message away in
    // both back-out cases, but the trigger message only for the every trigger: 0 left against 1
    // for the first trigger.
    if (c.commit)
      Store().Commit(&context_);
    else
      Store().Backout(&context_);
    EXPECT_EQ(TriggerMessages(), c.afterwards);
    // This must empty the queue, since the next round expects exactly zero visible messages after
    // its put.
    while (GetFrom(&context_, hconn_, monitor_).compCode == 0) {
    }
  }
}

TEST_F(Triggers, ATriggerOfAnUnusableInitiationQueueIsNotWrittenAndLeavesTheTriggerOn) {
  const struct {
    const char *what;
    void (*spoil)(QHandle *initq);
  } cases[] = {
      {"put-inhibited", [](QHandle *q) { q->Attributes.Local.Q.PutInhibited = 1; }},
      {"a transmission queue", [](QHandle *q) { q->Attributes.Local.QueueUsage = 1; }},
      {"damaged", [](QHandle *q) { q->Flags |= aocF_DAMAGED; }},
  };
  Trigger(app_, kqiTT_DEPTH, 1);
  StartMonitor();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Kept for three fields only. Putting the whole structure back would also undo whatever else
    // changed in the queue during the put.
    QHandle saved = *initq_;
    c.spoil(initq_);
    ASSERT_EQ(Put(), (Outcome{0, 0})) << "the putter hears nothing of it";
    initq_->Attributes.Local.Q.PutInhibited = saved.Attributes.Local.Q.PutInhibited;
    initq_->Attributes.Local.QueueUsage = saved.Attributes.Local.QueueUsage;
    initq_->Flags = saved.Flags;
    EXPECT_EQ(TriggerMessages(), 0u);
    // Because the trigger stays on, the next case starts armed, with the depth of 1 already
    // exceeded by the messages left on APP.Q.
    EXPECT_EQ(app_->Attributes.Local.TriggerEnabled, 1);
  }
  EXPECT_TRUE(NoLocksHeld());
}

TEST_F(Triggers, ATriggerMessageTheInitiationQueueRefusesGoesToTheDeadLetterQueueAndCountsAsNotWritten) {
  QHandle *dlq = Queue("DEAD.Q");
  ASSERT_NE(dlq, nullptr);
  dlq->Attributes.Local.MaxMessageLength = 4096;
  kqaSetCharField(qmgr_->Attributes.QMgr.DeadLetterQueueName, 48, "DEAD.Q");
  Trigger(app_, kqiTT_DEPTH, 1);
  StartMonitor();
  Store().refusingQueue = Padded("INIT.Q");
  Store().refusal = lrcE_Q_FULL;
  ASSERT_EQ(Put(), (Outcome{0, 0})) << "the putter hears nothing of it";
  Store().refusingQueue.clear();
  EXPECT_EQ(TriggerMessages(), 0u);
  EXPECT_EQ(app_->Attributes.Local.TriggerEnabled, 1) << "the depth trigger stays on";
  const uint32_t *last = kqiLiveQueue(app_)->LastTriggerTime;
  // The dead letter doesn't count as a trigger written, so neither the trigger time nor the
  // trigger control may change.
  EXPECT_EQ(last[0] | last[1], 0u) << "no trigger time was stored";
  ASSERT_EQ(Store().Visible(dlq), 1u);
  HQC in = NULL_HQC;
  ASSERT_EQ(Open("DEAD.Q", kInputShared, &in), (Outcome{0, 0}));
  const Got got = GetFrom(&context_, hconn_, in);
  // Closed before the assertions, so a failing one doesn't leave the handle open.
  Close(&in);
  ASSERT_EQ(got.compCode, 0) << got.reason;
  // The message is the dead-letter header followed directly by the unchanged trigger message,
  // which is why tm is copied from the offset kqiDLH_LENGTH below.
  ASSERT_EQ(got.length, kqiDLH_LENGTH + kqiTM_LENGTH);
  KJDLH dlh;
  std::memcpy(&dlh, got.data.data(), sizeof dlh);
  EXPECT_EQ(dlh.Reason, 2053) << "queue full";
  EXPECT_EQ(Trimmed(dlh.DestQName), "INIT.Q");
  EXPECT_EQ(std::string(dlh.Format, 8), "KJTRIG  ");
  KJTM tm;
  std::memcpy(&tm, got.data.data() + kqiDLH_LENGTH, sizeof tm);
  EXPECT_EQ(Trimmed(tm.QName), "APP.Q");
  const std::string logs = ErrorLogs(root());
  EXPECT_NE(logs.find("AKJ7305"), std::string::npos) << logs;
  // The guard must be clear again after the dead letter has been put, or the connection could put
  // no further ones.
  EXPECT_EQ(connection_->InEvent, 0);
  // A connection already putting a message of its own (its in-event guard set) puts no dead letter.
  connection_->InEvent = 1;
  Store().refusingQueue = Padded("INIT.Q");
  ASSERT_EQ(Put(), (Outcome{0, 0}));
  Store().refusingQueue.clear();
  connection_->InEvent = 0;
  // The earlier dead letter was read above, so zero shows that the guarded put added none.
  EXPECT_EQ(Store().Visible(dlq), 0u);
  EXPECT_EQ(ErrorLogs(root()), logs) << "nor writes the message";
  // Once the initiation queue takes puts again, the trigger that stayed on fires.
  ASSERT_EQ(Put(), (Outcome{0, 0}));
  // APP.Q holds three messages by now, more than the depth of 1, and INIT.Q accepts puts again.
  EXPECT_EQ(TriggerMessages(), 1u);
  EXPECT_EQ(app_->Attributes.Local.TriggerEnabled, 0);
}

// argv: root, store file. The trigger monitor: opens INIT.Q for input and waits for a trigger
// message, which it checks names APP.Q.
KJM_CHILD(trigger_monitor) {
  // Each step that can fail has its own exit code, 10 to 13, so the parent's check for 0 also
  // tells where the child stopped.
  DapContext context{};
  HQC hconn = NULL_HQC;
  KernelConnection *c = kjmtest::JoinAndConnect(argv, &context, &hconn);
  if (c == nullptr || !kjmtest::MessageStoreFake::Attach(argv[2], false)) return 10;
  Hooks().realTriggers = true;
  KJOD od = kjmtest::Descriptor("INIT.Q");
  zsqKernelHandle h = zsqNULL_KERNEL_HANDLE;
  uint32_t kind = 0;
  int32_t count = 0, compCode = -1, reason = -1;
  kpiKJOPEN(&context, Kernel(hconn), c->Options, &od, nullptr, nullptr, kInputShared, &h, &kind, &count, &compCode,
            &reason);
  if (compCode != 0) return 11;
  // Sent only after the open succeeded: the parent puts on this signal, and a put made before
  // INIT.Q has a reader would not test the wake-up.
  kjmtest::ChildSignal("reading");
  // Waits up to two minutes, so a slow machine doesn't fail the test; a trigger message that
  // arrives earlier ends the wait.
  const Got got = GetFrom(&context, hconn, kjmtest::ToHQC(h), 120000);
  if (got.compCode != 0) return 12;
  return Trimmed(got.tm.QName) == "APP.Q" && got.length == kqiTM_LENGTH ? 0 : 13;
}

TEST_F(Triggers, ATriggerMonitorInAnotherProcessIsWokenByThePutsTrigger) {
  // The store is attached to a file before the child starts, because the child attaches to the
  // same path to see the messages put here.
  ASSERT_TRUE(kjmtest::MessageStoreFake::Attach(path("store"), true));
  Trigger(app_, kqiTT_FIRST);
  kjmtest::Child monitor = kjmtest::Child::Start("trigger_monitor", {root(), path("store")});
  ASSERT_TRUE(monitor.WaitFor("reading"));
  // This process never calls StartMonitor, so the one input open is the child's.
  ASSERT_EQ(initq_->Attributes.Local.InputOpenCount, 1) << "the other process reads the initiation queue";
  ASSERT_EQ(Put(), (Outcome{0, 0}));
  // Returns the child's exit code, which is 0 only if it received a trigger message of full length
  // naming APP.Q.
  EXPECT_EQ(monitor.Wait(), 0);
}

}  // namespace
