// Resolution paths and queue-name resolution: aliases, remote definitions, transmission queues,
// the default transmission queue and the far resolution, the failures and the event data they
// record, and the check of the path that each get and put makes.
#include <gtest/gtest.h>

#include "../fakes/message_store_fakes.h"
#include "../objects_fixture.h"
#include "lqm/kernel/get_group_state.h"
#include "lqm/kernel/get_message.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/put_message.h"

namespace {

using kjmtest::Authority;
using kjmtest::Descriptor;
using kjmtest::Hooks;
using kjmtest::kBrowse;
using kjmtest::kInputShared;
using kjmtest::kInquire;
using kjmtest::kOutput;
using kjmtest::Outcome;
using kjmtest::Padded;
using kjmtest::Trimmed;

// Adds to the object fixture what the resolution tests share. A test defines queues, opens a name
// and compares the path, the reference counts and the recorded events. Later use of the handle is
// checked in two ways: by calling `kqiQPathCheckAndSet` directly, which gives kernel return codes,
// or through `PutReason` and `GetReason`, which give the application's reason codes.
class QueueNameResolution : public kjmtest::ObjectsTest {
 protected:
  // After a failed open: nothing held, no path reference left on any object the test made.
  void ExpectNothingLeft(std::initializer_list<QHandle *> objects) {
    EXPECT_TRUE(NoLocksHeld());
    for (QHandle *qh : objects) EXPECT_EQ(kqiLiveQueue(qh)->PathRefCount, 0) << Trimmed(qh->Name);
    int32_t handles = 0;
    // The walk covers every handle of the connection, not just the one whose open failed, so a
    // test must close all its own handles before it calls this.
    kqiListWalk(0, &connection_->Handles, [&](HQC, void *) {
      ++handles;
      return true;
    });
    EXPECT_EQ(handles, 0) << "a failed open leaves no handle";
  }
  // A put and a get through the verbs, as the application's calls reach the kernel: their reasons.
  int32_t PutReason(HQC hobj) {
    MessageHeader bare{};
    MessageHeader *header = &bare;
    header->MsgDesc = kjmtest::DefaultDescriptor();
    KernelPutOptions opts{};
    std::memcpy(opts.StrucId, "PMO ", 4);
    opts.Version = 2;
    opts.Options = kqiPMO_NO_SYNCPOINT;
    char data[] = "m";
    // Both start at -1, so a call that returns without setting a reason cannot pass for success,
    // which is 0.
    int32_t compCode = -1, reason = -1;
    kpiKJPUT(&context_, ToKernel(hconn_), connection_->Options, ToKernel(hobj), header, &opts, 1, data, &compCode,
             &reason, nullptr, nullptr);
    return reason;
  }
  // Sixteen bytes are enough for the one-byte message of `PutReason`. A test that expects 0 here
  // must have put a message first.
  int32_t GetReason(HQC hobj) {
    MessageHeader header{};
    header.MsgDesc = kjmtest::DefaultDescriptor();
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, "GMO ", 4);
    gmo.Version = 2;
    gmo.Options = static_cast<int32_t>(kqiGMO_NO_SYNCPOINT);
    char buffer[16];
    int32_t length = 0, compCode = -1, reason = -1;
    kpiKJGET(&context_, ToKernel(hconn_), connection_->Options, ToKernel(hobj), &header, &gmo, sizeof buffer,
             buffer, &length, &compCode, &reason);
    return reason;
  }
  static zsqKernelHandle ToKernel(HQC h) {
    zsqKernelHandle out;
    // Copies the bytes of the handle instead of casting between two unrelated handle types. It
    // reads `sizeof out` bytes from `h`, so an `HQC` must never be smaller than a
    // `zsqKernelHandle`.
    std::memcpy(&out, &h, sizeof out);
    return out;
  }
  const EventRecord &LastEvent() {
    // With no event recorded the caller gets an all-zero record, so `Reason` reads 0 and no empty
    // vector is touched. Otherwise the reference points into the hook's list and holds only until
    // that list is cleared or grows.
    static EventRecord none{};
    return Hooks().events.empty() ? none : Hooks().events.back();
  }
};

// Follows one output open through alias, remote definition and transmission queue, then closes it
// to see that all the open took is given back.
TEST_F(QueueNameResolution, AnAliasOfARemoteDefinitionTakesThreeStepsToTheTransmissionQueue) {
  QHandle *xmitq = DefineLocal("TO.QM2", 1);
  QHandle *remote = DefineRemote("REMOTE.A", "TARGET.Q", "QM2", "TO.QM2");
  QHandle *alias = DefineAlias("ALIAS.A", "REMOTE.A");
  KJOD od = Descriptor("ALIAS.A");
  HQC h = NULL_HQC;
  uint32_t kind = 0;
  ASSERT_EQ(Open(&od, kOutput, &h, &kind), (Outcome{0, 0}));
  ObjectHandle *handle = kqiHandleAddress(h);
  EXPECT_EQ(PathOf(handle), (std::vector<std::string>{"ALIAS.A", "REMOTE.A", "TO.QM2"}));
  EXPECT_EQ(handle->Direct, 0);
  EXPECT_EQ(handle->Transmission, 1);
  EXPECT_EQ(kind, kqiKIND_QUEUE | kqiKIND_TRANSMISSION);
  // The resolved names are the ones the remote definition gives for the far side. The transmission
  // queue TO.QM2 shows up in the path and in `handle->Queue`, never in the descriptor.
  EXPECT_EQ(Trimmed(od.ResolvedQName), "TARGET.Q");
  EXPECT_EQ(Trimmed(od.ResolvedQMgrName), "QM2");
  EXPECT_EQ(od.UnknownDestCount, 1) << "a destination on another queue manager is unknown here";
  // The handle's queue is the last step of the path, the one that takes the messages, and not the
  // alias that was opened.
  EXPECT_TRUE(xstEqualHSHMEMB(handle->Queue, xmitq->Self));
  // The open takes one reference on each of the three objects, and the close has to bring each
  // back to 0. A step left out of either side would show up here or after the close.
  for (QHandle *qh : {alias, remote, xmitq}) EXPECT_EQ(kqiLiveQueue(qh)->PathRefCount, 1);
  EXPECT_EQ(xmitq->Attributes.Local.OutputOpenCount, 1);
  EXPECT_TRUE(NoLocksHeld());
  // Authority is the name's: the definitions it leads through are not asked about.
  EXPECT_EQ(Authority().About("ALIAS.A"), std::vector<std::string>{"tester|ALIAS.A|1|8"});
  EXPECT_TRUE(Authority().About("REMOTE.A").empty());
  EXPECT_TRUE(Authority().About("TO.QM2").empty());

  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
  for (QHandle *qh : {alias, remote, xmitq}) EXPECT_EQ(kqiLiveQueue(qh)->PathRefCount, 0);
  EXPECT_EQ(xmitq->Attributes.Local.OutputOpenCount, 0);
}

// The base of ALIAS.B does not exist, yet the inquire succeeds with a path of one step: for this
// option the base name is not looked up. The same alias opened for output would fail, as
// ALIAS.LOST does in the next test.
TEST_F(QueueNameResolution, InquiringAnAliasOrRemoteDefinitionStopsAtTheDefinition) {
  DefineRemote("REMOTE.B", "", "");  // neither name: only an inquire can open it
  DefineAlias("ALIAS.B", "NO.SUCH.BASE");
  for (const char *name : {"ALIAS.B", "REMOTE.B"}) {
    HQC h = NULL_HQC;
    ASSERT_EQ(Open(name, kInquire, &h), (Outcome{0, 0})) << name;
    EXPECT_EQ(PathOf(kqiHandleAddress(h)), std::vector<std::string>{name});
    EXPECT_EQ(kqiHandleAddress(h)->Direct, 1);
    EXPECT_EQ(Close(&h), (Outcome{0, 0}));
  }
}

TEST_F(QueueNameResolution, BrokenDefinitionsFailWithTheirReasonsAndLeaveNothingBehind) {
  // ALIAS.BASE is a sound alias of LOCAL.Q. It is here so that ALIAS.TWICE can lead from one alias
  // to another, which is refused with 2001.
  QHandle *base = DefineAlias("ALIAS.BASE", "LOCAL.Q");
  QHandle *local = DefineLocal("LOCAL.Q");
  QHandle *twice = DefineAlias("ALIAS.TWICE", "ALIAS.BASE");
  QHandle *lost = DefineAlias("ALIAS.LOST", "NO.SUCH.Q");
  QHandle *model = DefineModel("MODEL.Q", kqaDK_TEMPORARY_DYNAMIC);
  QHandle *ofModel = DefineAlias("ALIAS.MODEL", "MODEL.Q");
  // QM1 is this queue manager, so the definition points back at its own side. An output open fails
  // with 2087, while an input open of the same definition is refused for its option with 2045.
  QHandle *toHere = DefineRemote("REMOTE.HERE", "LOCAL.Q", "QM1");
  QHandle *blankQ = DefineRemote("REMOTE.BLANK", "", "QM2");
  QHandle *named = DefineRemote("REMOTE.NAMED", "Q", "QM2", "NO.SUCH.XMITQ");
  QHandle *notXmit = DefineRemote("REMOTE.BADXMIT", "Q", "QM2", "LOCAL.Q");
  // One row per failing open. The two recorded names are those of the step where resolution
  // stopped: for ALIAS.TWICE the base in the event is ALIAS.BASE, the first name behind it, and
  // not LOCAL.Q at the far end.
  const struct {
    const char *name;
    int32_t options;
    int32_t reason;
    const char *baseRecorded; // "" when none
    const char *xmitRecorded;
  } cases[] = {
      {"ALIAS.TWICE", kOutput, 2001, "ALIAS.BASE", ""},
      {"ALIAS.LOST", kOutput, 2082, "NO.SUCH.Q", ""},
      {"ALIAS.MODEL", kOutput, 2001, "MODEL.Q", ""},
      {"REMOTE.HERE", kOutput, 2087, "", ""},
      {"REMOTE.BLANK", kOutput, 2184, "", ""},
      {"REMOTE.HERE", kInputShared, 2045, "", ""},
      {"REMOTE.NAMED", kOutput, 2196, "", "NO.SUCH.XMITQ"},
      {"REMOTE.BADXMIT", kOutput, 2092, "", "LOCAL.Q"},
      {"NO.SUCH.NAME", kOutput, 2085, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.reason));
    // Cleared for each row, so that the count of one event further down speaks for this open
    // alone.
    Hooks().events.clear();
    HQC h = NULL_HQC;
    EXPECT_EQ(Open(c.name, c.options, &h), (Outcome{2, c.reason}));
    EXPECT_TRUE(xstIsNullHQC(h));
    // All ten definitions are checked after each row, not only the one opened, because a failure
    // at a later step must also release the steps before it.
    ExpectNothingLeft({base, local, twice, lost, model, ofModel, toHere, blankQ, named, notXmit});
    if (c.reason == 2045) {
      EXPECT_TRUE(Hooks().events.empty() || LastEvent().Reason == 0) << "an option refusal records no event data";
      continue;
    }
    ASSERT_EQ(Hooks().events.size(), 1u);
    EXPECT_EQ(LastEvent().Reason, c.reason);
    EXPECT_EQ(Trimmed(LastEvent().ObjectName), c.name);
    EXPECT_EQ(LastEvent().ObjectType, 1);
    // An empty string in the table means that the field is not compared. It does not claim that
    // the event leaves the field blank.
    if (*c.baseRecorded != '\0') {
      EXPECT_EQ(Trimmed(LastEvent().BaseObjectName), c.baseRecorded);
    }
    if (*c.xmitRecorded != '\0') {
      EXPECT_EQ(Trimmed(LastEvent().XmitQName), c.xmitRecorded);
    }
  }
  // Looks at the event of the last row, NO.SUCH.NAME, which is still there because the list is
  // cleared only at the start of a row.
  EXPECT_EQ(LastEvent().ObjectQMgrName[0], 'Q') << "the open names its queue manager in the event";
}

TEST_F(QueueNameResolution, AnotherQueueManagerIsReachedByItsTransmissionQueueOrTheDefaultOne) {
  // The transmission queue bears the name of the queue manager it leads to. That match alone lets
  // an open for QM2 find it, with no remote definition. The second argument, 1, makes it a
  // transmission queue.
  QHandle *direct = DefineLocal("QM2", 1);
  HQC h = NULL_HQC;
  // SOME.Q is not defined here and need not be. The name is kept as the resolved queue name for
  // the far side, and the path holds only the queue QM2.
  ASSERT_EQ(Open("SOME.Q", kOutput, &h, "QM2"), (Outcome{0, 0}));
  ObjectHandle *handle = kqiHandleAddress(h);
  EXPECT_EQ(PathOf(handle), std::vector<std::string>{"QM2"});
  EXPECT_EQ(Trimmed(handle->ResolvedQName), "SOME.Q");
  EXPECT_EQ(Trimmed(handle->ResolvedQMgrName), "QM2");
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
  EXPECT_EQ(kqiLiveQueue(direct)->PathRefCount, 0);

  // No queue of that name and no default transmission queue.
  EXPECT_EQ(Open("SOME.Q", kOutput, &h, "QM3"), (Outcome{2, 2087}));
  // Input is never sent to another queue manager.
  EXPECT_EQ(Open("SOME.Q", kInputShared, &h, "QM3"), (Outcome{2, 2045}));

  // With a default transmission queue: the queue-manager object, then that queue.
  QHandle *fallback = DefineLocal("DEFAULT.XMITQ", 1);
  // A priority of 7 is set here so that the put check below shows which step its defaults came
  // from.
  fallback->Attributes.Queue.DefaultPriority = 7;
  // The open for QM3 that failed with 2087 above succeeds once this name is set, so the default is
  // read at the open.
  kqaSetCharField(qmgr_->Attributes.QMgr.DefaultXmitQueueName, 48, "DEFAULT.XMITQ");
  ASSERT_EQ(Open("SOME.Q", kOutput, &h, "QM3"), (Outcome{0, 0}));
  handle = kqiHandleAddress(h);
  EXPECT_EQ(PathOf(handle), (std::vector<std::string>{"<qmgr>", "DEFAULT.XMITQ"}));
  EXPECT_EQ(Trimmed(handle->ResolvedQMgrName), "QM3");
  // The put takes its message defaults from the step after the queue-manager object.
  KJMD md{};
  // With -1 and 2 the descriptor leaves both values to the queue. The check writes the queue's own
  // values in their place: priority -1 becomes 7 and persistence 2 becomes 1.
  md.Priority = -1;
  md.Persistence = 2;
  EXPECT_EQ(kqiQPathCheckAndSet(&context_, connection_, handle, &md, kqiPATH_PUT), 0u);
  EXPECT_EQ(md.Priority, 7);
  EXPECT_EQ(md.Persistence, 1);
  // A put check that succeeds returns with the final queue locked, and the caller has to unlock it
  // before going on to the close.
  EXPECT_EQ(apiUnlockQHandle(&context_, fallback->Self, apiLOCK_OBJECT), 0u);
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
  EXPECT_EQ(kqiLiveQueue(qmgr_)->PathRefCount, 0);

  // A default that is not for transmission.
  fallback->Attributes.Local.QueueUsage = 0;
  EXPECT_EQ(Open("SOME.Q", kOutput, &h, "QM3"), (Outcome{2, 2199}));
  // The queue manager object was the first step when the second one failed, so its reference has
  // to be given back on the error path too.
  EXPECT_EQ(kqiLiveQueue(qmgr_)->PathRefCount, 0);
  EXPECT_TRUE(NoLocksHeld());
}

TEST_F(QueueNameResolution, AQueueManagerAliasLeadsOnOrBackHere) {
  DefineLocal("TO.QM2", 1);
  DefineLocal("HERE.Q");
  // The blank remote queue name is what lets this definition stand for a queue manager when its
  // name is given as one in an open.
  DefineRemote("QM.ALIAS", "", "QM2", "TO.QM2");  // a queue-manager alias for QM2
  DefineRemote("QM.BACK", "", "");                 // one that names no queue manager: this one
  DefineRemote("QM.WRONG", "A.QUEUE", "QM2");      // a remote queue, not an alias
  HQC h = NULL_HQC;
  ASSERT_EQ(Open("ANY.Q", kOutput, &h, "QM.ALIAS"), (Outcome{0, 0}));
  // The alias is the first step and its transmission queue the second. ANY.Q is not looked up
  // here, since it belongs to QM2.
  EXPECT_EQ(PathOf(kqiHandleAddress(h)), (std::vector<std::string>{"QM.ALIAS", "TO.QM2"}));
  EXPECT_EQ(Trimmed(kqiHandleAddress(h)->ResolvedQMgrName), "QM2");
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));

  ASSERT_EQ(Open("HERE.Q", kOutput, &h, "QM.BACK"), (Outcome{0, 0}));
  ObjectHandle *handle = kqiHandleAddress(h);
  // QM.BACK leads to this queue manager, so HERE.Q is resolved locally and becomes the last step.
  // It must therefore exist here, unlike ANY.Q above.
  EXPECT_EQ(PathOf(handle), (std::vector<std::string>{"QM.BACK", "HERE.Q"}));
  EXPECT_NE(handle->ListFlags & kqiHF_OTHER_QMGR, 0u) << "an alias without a queue manager lets the cluster choose";
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));

  // QM.WRONG names a queue of its own, A.QUEUE, so it cannot stand for a queue manager. The open
  // gets 2087, the same reason as a queue manager that no definition leads to.
  EXPECT_EQ(Open("ANY.Q", kOutput, &h, "QM.WRONG"), (Outcome{2, 2087}));
  EXPECT_TRUE(NoLocksHeld());
}

TEST_F(QueueNameResolution, ARedefinedOrDeletedObjectOnThePathFailsTheNextPut) {
  QHandle *local = DefineLocal("LOCAL.Q");
  QHandle *alias = DefineAlias("ALIAS.C", "LOCAL.Q");
  HQC h = NULL_HQC;
  ASSERT_EQ(Open("ALIAS.C", kOutput, &h), (Outcome{0, 0}));
  ObjectHandle *handle = kqiHandleAddress(h);
  KJMD md{};
  EXPECT_EQ(kqiQPathCheckAndSet(&context_, connection_, handle, &md, kqiPATH_PUT), 0u);
  EXPECT_EQ(apiUnlockQHandle(&context_, local->Self, apiLOCK_OBJECT), 0u);

  // The path was opened with the alias at its old change count, so one step more makes the check
  // fail. The count is put back afterwards, so that the next failure can only come from the
  // deleted queue.
  ++kqiLiveQueue(alias)->ChangeCount;
  EXPECT_EQ(kqiQPathCheckAndSet(&context_, connection_, handle, &md, kqiPATH_PUT), krcE_OBJECT_CHANGED);
  --kqiLiveQueue(alias)->ChangeCount;
  kqiLiveQueue(local)->Deleted = 1;
  // The deleted queue is the last step, behind the alias. The check covers the whole path and not
  // just the object that was opened.
  EXPECT_EQ(kqiQPathCheckAndSet(&context_, connection_, handle, &md, kqiPATH_PUT), krcE_Q_DELETED);
  EXPECT_EQ(kqiQPathCheckAndSet(&context_, connection_, handle, &md, kqiPATH_GET_LOCKED), krcE_Q_DELETED);
  kqiLiveQueue(local)->Deleted = 0;
  EXPECT_TRUE(NoLocksHeld()) << "a failed check leaves the final queue unlocked";

  // Inhibited anywhere on the path: the alias's put-inhibit stops the put, the queue's get-inhibit the get.
  alias->Attributes.Queue.PutInhibited = 1;
  // The two inhibits sit on different steps, so each check can fail on only one of them: the put
  // on the alias, the get on the local queue.
  local->Attributes.Queue.GetInhibited = 1;
  EXPECT_EQ(kqiQPathCheckAndSet(&context_, connection_, handle, &md, kqiPATH_PUT), krcE_PUT_INHIBITED);
  // A failed check leaves its event on the connection, with the application's reason 2051 where
  // the return value is the kernel's own code.
  EXPECT_EQ(connection_->PendingEvent.Reason, 2051);
  EXPECT_EQ(kqiQPathCheckAndSet(&context_, connection_, handle, &md, kqiPATH_GET), krcE_GET_INHIBITED);
  EXPECT_EQ(connection_->PendingEvent.Reason, 2016);
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
}

TEST_F(QueueNameResolution, AnObjectRedefinedOrDeletedBehindAnOpenHandleFailsItsNextPutAndGet) {
  kjmtest::MessageStoreFake::Detach();
  connection_->MaxMsgLength = 1024;  // what the connect took from the queue manager
  QHandle *local = DefineLocal("LOCAL.Q");
  // The puts of this test store a message, so the queue needs a depth and a length that admit it.
  // The tests that only run the path check set neither.
  local->Attributes.Local.MaxDepth = 10;
  local->Attributes.Local.MaxMessageLength = 1024;
  QHandle *alias = DefineAlias("ALIAS.D", "LOCAL.Q");
  HQC h = NULL_HQC;
  ASSERT_EQ(Open("ALIAS.D", kOutput | kInputShared, &h), (Outcome{0, 0}));
  // A put and a get that work come first, so that the failures below are due to the changes made
  // behind the handle.
  ASSERT_EQ(PutReason(h), 0);
  ASSERT_EQ(GetReason(h), 0);

  // The alias altered while the handle is open: its change count moves on.
  ++kqiLiveQueue(alias)->ChangeCount;
  EXPECT_EQ(PutReason(h), 2041);
  EXPECT_EQ(GetReason(h), 2041);
  EXPECT_TRUE(NoLocksHeld());
  --kqiLiveQueue(alias)->ChangeCount;
  // The same handle works again once the count is restored, so a failed check does not spoil it.
  // This put also leaves a message on the queue, and the get below fails with 2052 although there
  // is one to fetch.
  EXPECT_EQ(PutReason(h), 0);

  // The queue the alias leads to deleted while the handle is open.
  kqiLiveQueue(local)->Deleted = 1;
  EXPECT_EQ(PutReason(h), 2052);
  EXPECT_EQ(GetReason(h), 2052);
  EXPECT_TRUE(NoLocksHeld());
  kqiLiveQueue(local)->Deleted = 0;
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
  kjmtest::MessageStoreFake::Detach();
}

TEST_F(QueueNameResolution, APutInhibitedClusteredQueueDoesNotStopAPutLeftToTheCluster) {
  QHandle *local = DefineLocal("CLUSTERED.Q");
  // The queue is both put-inhibited and in a cluster. What the inhibit stops depends on whether
  // the open or each put chooses the instance.
  local->Attributes.Queue.PutInhibited = 1;
  kqaSetCharField(local->Attributes.Queue.ClusterOrNamelist, 48, "CLUSTER1");
  // Each put chooses among the cluster's instances.
  local->Attributes.Queue.DefaultBinding = 1;
  KJMD md{};
  HQC blank = NULL_HQC, named = NULL_HQC, bound = NULL_HQC;
  // Bound at the open, with no other instance the cluster offers: the local queue, put-inhibited.
  EXPECT_EQ(Open("CLUSTERED.Q", kOutput | 0x4000, &bound), (Outcome{2, 2051}));
  EXPECT_TRUE(NoLocksHeld());
  // This open names no queue manager and takes the queue's default binding, so the choice is left
  // to each put and the local inhibit does not count against it.
  ASSERT_EQ(Open("CLUSTERED.Q", kOutput, &blank), (Outcome{0, 0}));
  // Naming QM1 ties the handle to the local queue. The open still succeeds, and the inhibit is met
  // only at the put.
  ASSERT_EQ(Open("CLUSTERED.Q", kOutput, &named, "QM1"), (Outcome{0, 0}));
  // Unlike after a successful `kqiPATH_PUT`, no unlock follows this `_LOCKED` check.
  EXPECT_EQ(kqiQPathCheckAndSet(&context_, connection_, kqiHandleAddress(blank), &md, kqiPATH_PUT_LOCKED), 0u);
  EXPECT_EQ(kqiQPathCheckAndSet(&context_, connection_, kqiHandleAddress(named), &md, kqiPATH_PUT_LOCKED),
            krcE_PUT_INHIBITED);
  EXPECT_EQ(Close(&blank), (Outcome{0, 0}));
  EXPECT_EQ(Close(&named), (Outcome{0, 0}));
}

TEST_F(QueueNameResolution, ATransmissionQueueOpenedForOutputNeedsSetAllContextAuthority) {
  QHandle *xmitq = DefineLocal("XMIT.Q", 1);
  DefineLocal("PLAIN.Q");
  // Only the bit 0x200 is refused, and only on this queue, so the 2035 below comes from the extra
  // authority that output to a transmission queue asks for.
  Authority().Refuse("tester", "XMIT.Q", 0x200);
  HQC h = NULL_HQC;
  EXPECT_EQ(Open("XMIT.Q", kOutput, &h), (Outcome{2, 2035}));
  EXPECT_EQ(kqiLiveQueue(xmitq)->PathRefCount, 0);
  EXPECT_TRUE(NoLocksHeld());
  // The service saw the queue's directory while it was asked about it.
  ASSERT_EQ(Authority().paths.size(), Authority().asked.size());
  // The path holds the queue's directory name, in which the dot becomes an exclamation mark:
  // XMIT.Q gives XMIT!Q.
  EXPECT_EQ(Authority().paths.back(), "queues/XMIT!Q");
  EXPECT_EQ(std::string(aocContextFields(&context_)->AuthorityPath), "") << "cleared after the check";
  // Browsing it needs no context authority.
  EXPECT_EQ(Open("XMIT.Q", kBrowse, &h), (Outcome{0, 0}));
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
  // The refused open's event names the user and the options.
  ASSERT_FALSE(Hooks().events.empty());
  // Takes the first event, not the last: the refused open came before the browse.
  const EventRecord &first = Hooks().events.front();
  EXPECT_EQ(first.Reason, 2035);
  EXPECT_EQ(first.ReasonQualifier, 2);
  EXPECT_EQ(first.OpenOptions, kOutput);
  EXPECT_EQ(Trimmed(first.UserIdentifier, 12), "tester");
}

}  // namespace
