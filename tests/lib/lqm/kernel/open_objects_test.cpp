// Open: names and queue managers, dynamic queues made from models, exclusive and shared input
// (also across processes), distribution lists, loading, browse cursors and waiter lists, the
// initiation-queue run, and what a failed open leaves (nothing).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../objects_fixture.h"
#include "name_services.h"

// The name service as the cell-scope test scripts it: one queue of the cell, owned by QM2.
extern "C" ReturnCode zfd_ns_pubq_lookup(ServiceAnchor *, const char *, const char *, const char *queueName,
                                         char *owner) noexcept {
  // CELL.Q alone is known; for another name the nonzero code is returned and owner is left
  // untouched.
  if (kjmtest::Trimmed(queueName) != "CELL.Q") return 0x10805517u;
  kqaSetCharField(owner, 48, "QM2");
  return 0;
}

namespace {

using kjmtest::Authority;
using kjmtest::Catalogue;
using kjmtest::Child;
using kjmtest::ChildSignal;
using kjmtest::Descriptor;
using kjmtest::Hooks;
using kjmtest::kBrowse;
using kjmtest::kInputExclusive;
using kjmtest::kInputShared;
using kjmtest::kOutput;
using kjmtest::Outcome;
using kjmtest::Padded;
using kjmtest::Trimmed;

// Asks for input but leaves shared or exclusive to the queue's DefaultShareOption.
constexpr int32_t kInputAsDefined = 0x1;

class OpenObjects : public kjmtest::ObjectsTest {
 protected:
  // Counts the handles on the connection's list, copies of a distribution list included. Tests use
  // it to show that a refused open leaves no handle behind.
  int32_t HandlesOf(KernelConnection *c) {
    int32_t n = 0;
    kqiListWalk(0, &c->Handles, [&](HQC, void *) {
      ++n;
      return true;
    });
    return n;
  }
};

TEST_F(OpenObjects, ABlankQueueManagerNameOpensHereAndLeavesTheChoiceToTheCluster) {
  QHandle *q = DefineLocal("Q1");
  KJOD od = Descriptor("Q1");
  HQC blank = NULL_HQC, named = NULL_HQC;
  uint32_t kind = 0;
  int32_t count = 0;
  ASSERT_EQ(Open(&od, kOutput, &blank, &kind, &count), (Outcome{0, 0}));
  EXPECT_EQ(kind, kqiKIND_QUEUE);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Trimmed(od.ObjectQMgrName), "QM1") << "a blank name becomes the local one";
  EXPECT_EQ(od.KnownDestCount, 1);
  EXPECT_EQ(Trimmed(od.ResolvedQName), "Q1");
  EXPECT_EQ(Trimmed(od.ResolvedQMgrName), "QM1");
  ObjectHandle *h = kqiHandleAddress(blank);
  // The descriptor now reads QM1 either way, so this flag is what remembers that the name was
  // blank. It is clear below, where QM1 was given in full.
  EXPECT_NE(h->ListFlags & kqiHF_OTHER_QMGR, 0u);
  EXPECT_EQ(h->Direct, 1);
  EXPECT_EQ(h->Closed, 0);
  EXPECT_TRUE(xstEqualHSHMEMB(h->Queue, q->Self));

  ASSERT_EQ(Open("Q1", kOutput, &named, "QM1"), (Outcome{0, 0}));
  EXPECT_EQ(kqiHandleAddress(named)->ListFlags & kqiHF_OTHER_QMGR, 0u) << "the local name written in full";
  // Two opens for output on one connection are two handles, and each takes its own output count
  // and path reference.
  EXPECT_EQ(q->Attributes.Local.OutputOpenCount, 2);
  EXPECT_EQ(kqiLiveQueue(q)->PathRefCount, 2);

  // A name that ends at a NUL is the name up to it.
  KJOD nul = Descriptor("Q1");
  // Copies 10 bytes: the name, a NUL and seven more characters. The comparison over all 48 shows
  // that what followed the NUL has become blanks.
  std::memcpy(nul.ObjectName, "Q1\0garbage", 10);
  HQC third = NULL_HQC;
  ASSERT_EQ(Open(&nul, kOutput, &third), (Outcome{0, 0}));
  EXPECT_EQ(std::string(nul.ObjectName, 48), Padded("Q1"));
  for (HQC *h2 : {&blank, &named, &third}) EXPECT_EQ(Close(h2), (Outcome{0, 0}));
  EXPECT_EQ(q->Attributes.Local.OutputOpenCount, 0);
}

TEST_F(OpenObjects, AModelQueueOpenedForInputMakesADynamicQueueNamedFromDynamicQName) {
  QHandle *model = DefineModel("MODEL.Q", kqaDK_TEMPORARY_DYNAMIC);
  KJOD od = Descriptor("MODEL.Q");
  kqaSetCharField(od.DynamicQName, 48, "DYN.*");
  HQC h = NULL_HQC;
  uint32_t kind = 0;
  ASSERT_EQ(Open(&od, kInputShared, &h, &kind), (Outcome{0, 0}));
  // The caller learns from the second bit that the queue was made by this open; the model itself
  // is not reported.
  EXPECT_EQ(kind, kqiKIND_QUEUE | kqiKIND_DYNAMIC);
  const std::string name = Trimmed(od.ObjectName);
  // The stamp is 16 digits, so the name takes 20 of the 48 characters. It is written back into the
  // descriptor, where the caller finds out what was opened.
  EXPECT_EQ(name, "DYN.0000000000000001") << "the '*' became the stamp";
  EXPECT_EQ(Trimmed(od.ObjectQMgrName), "QM1");
  ObjectHandle *handle = kqiHandleAddress(h);
  EXPECT_EQ(Trimmed(handle->ObjectName), name);
  EXPECT_EQ(handle->Owner, 1);
  EXPECT_EQ(handle->DeleteAtClose, 0) << "held by its first step, the queue is no longer provisional";
  EXPECT_EQ(PathOf(handle), std::vector<std::string>{name});
  // The model serves only as a template. Once the new queue exists the handle refers to that one
  // alone, and the model's counts stay as they were.
  EXPECT_EQ(kqiLiveQueue(model)->PathRefCount, 0) << "the model is not on the path";
  EXPECT_EQ(std::string(Catalogue().lastCreator, 12), Padded("tester", 12));

  // The new queue is a queue of the catalogue like any other, open for input once.
  HSHMEMB found = NULL_HSHMEMB;
  // Looks the generated name up through the catalogue and expects the very queue the handle holds,
  // not a second one of the same name.
  ASSERT_EQ(apiEnquireObject(&context_, Padded(name).data(), apiOT_QUEUE, nullptr, &found, 0), 0u);
  EXPECT_TRUE(xstEqualHSHMEMB(found, handle->Queue));
  void *address = nullptr;
  xcsHSHMEMBtoPTRFn(&found, &address);
  QHandle *dynamic = static_cast<QHandle *>(address);
  EXPECT_EQ(dynamic->Attributes.Local.InputOpenCount, 1);
  EXPECT_EQ(kqiLiveQueue(dynamic)->Provisional, 0);

  // The model was asked for display authority, with its directory shown to the service.
  const std::vector<std::string> onModel = Authority().About("MODEL.Q");
  ASSERT_EQ(onModel.size(), 2u);
  EXPECT_EQ(onModel[1], "tester|MODEL.Q|524289|262144");
  // The directory form of the name has '!' where the queue name has '.'.
  EXPECT_EQ(Authority().paths[1], "queues/MODEL!Q");
  // The path is set only for the question about the model and must be empty again afterwards, or a
  // later check on this context would carry it along.
  EXPECT_EQ(std::string(aocContextFields(&context_)->AuthorityPath), "");
  EXPECT_TRUE(NoLocksHeld());
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
}

TEST_F(OpenObjects, AModelThatCannotMakeItsQueueLeavesNothingBehind) {
  QHandle *model = DefineModel("MODEL.Q", kqaDK_PERMANENT_DYNAMIC);
  // Each case gives the name pattern, the code the catalogue returns when asked to create the
  // queue, and the outcome the caller sees. With 48 characters and a 16-digit stamp, at most 32
  // characters before the '*' leave room for it.
  const struct {
    const char *pattern;
    ReturnCode created;
    Outcome expected;
  } cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA*", 0, {2, 2011}},  // the '*' too late for the stamp
      {"DYN.*", arcE_OUT_OF_QIDS, {2, 2102}},                       // raised, but never made permanent
      {"DYN.*", arcE_USER_NOT_FOUND, {2, 2035}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    Catalogue().createDynamic = c.created;
    // The call list is emptied for each case, so that the count at the end covers this open only.
    Catalogue().calls.clear();
    KJOD od = Descriptor("MODEL.Q");
    kqaSetCharField(od.DynamicQName, 48, c.pattern);
    HQC h = NULL_HQC;
    EXPECT_EQ(Open(&od, kInputShared, &h), c.expected);
    EXPECT_TRUE(xstIsNullHQC(h));
    EXPECT_EQ(HandlesOf(connection_), 0);
    EXPECT_TRUE(NoLocksHeld());
    EXPECT_EQ(kqiLiveQueue(model)->PathRefCount, 0);
    // A queue raised from the model but never made permanent is discarded by the failed open.
    EXPECT_EQ(Catalogue().Count("apiDeleteZombieQueue"), c.created != 0 ? 1u : 0u);
  }
  // A model in a put-one or a distribution list is refused.
  KJOD od = Descriptor("MODEL.Q");
  KJOR records[1];
  KJRR responses[1];
  kqaSetCharField(records[0].ObjectName, 48, "MODEL.Q");
  kqaSetCharField(records[0].ObjectQMgrName, 48, "");
  // A record count above 0 turns the open into a distribution list, whose names come from the
  // records and not from the descriptor.
  od.RecsPresent = 1;
  HQC h = NULL_HQC;
  // The only destination failed, so its reason is the reason of the whole open, with CompCode 2.
  EXPECT_EQ(OpenList(&od, kOutput, &h, nullptr, records, responses), (Outcome{2, 2057}));
  EXPECT_EQ(responses[0].Reason, 2057);
  EXPECT_TRUE(NoLocksHeld());
}

TEST_F(OpenObjects, InputOpensConflictByTheQueuesInputStateAndShareability) {
  QHandle *q = DefineLocal("Q1");
  // The two opens in order, then the queue's attributes, then the reason expected of the second
  // open (0 when it is allowed). Default values 1 and 0 name neither kind of input and count as
  // shared, which is why a later exclusive open is refused.
  const struct {
    int32_t first, second;
    int32_t shareable, defaultOption;
    int32_t reason;
  } cases[] = {
      {kInputExclusive, kInputExclusive, 1, kInputShared, 2042},
      {kInputShared, kInputExclusive, 1, kInputShared, 2042},
      {kInputExclusive, kInputShared, 1, kInputShared, 2042},
      {kInputShared, kInputShared, 1, kInputShared, 0},
      {kInputShared, kInputShared, 0, kInputShared, 2042},  // shared on a queue that is not shareable
      {kInputAsDefined, kInputShared, 1, kInputExclusive, 2042},
      {kInputExclusive, kOutput | kBrowse, 1, kInputShared, 0},
      // The queue's default is only the choice of shared or exclusive input, checked as if given.
      {kInputAsDefined, kInputExclusive, 1, kInputShared, 2042},
      {kInputExclusive, kInputAsDefined, 1, kInputShared, 2042},
      {kInputAsDefined, kInputAsDefined, 1, kInputShared, 0},
      {kInputAsDefined, kInputExclusive, 1, 1, 2042},  // a value that names neither: shared
      {kInputAsDefined, kInputExclusive, 1, 0, 2042},
      {kInputAsDefined, kInputShared, 1, kInputShared | kInputExclusive, 2042},  // exclusive wins
      {kInputAsDefined, kInputShared, 0, kInputShared, 2042},  // and a queue that is not shareable
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    // The attributes are written straight into the queue, and no handle is open at this point, so
    // each case is judged by its own values.
    q->Attributes.Local.Shareable = c.shareable;
    q->Attributes.Local.DefaultShareOption = c.defaultOption;
    HQC a = NULL_HQC, b = NULL_HQC;
    // The first open succeeds in every case, even for shared input on a queue that is not
    // shareable; only a second input opener conflicts.
    ASSERT_EQ(Open("Q1", c.first, &a), (Outcome{0, 0}));
    // Taken after the first open, so the comparison below shows that the refused second one gave
    // back whatever it had counted.
    const int32_t inputs = q->Attributes.Local.InputOpenCount;
    EXPECT_EQ(Open("Q1", c.second, &b), (Outcome{c.reason == 0 ? 0 : 2, c.reason}));
    if (c.reason != 0) {
      EXPECT_TRUE(xstIsNullHQC(b));
      EXPECT_EQ(q->Attributes.Local.InputOpenCount, inputs) << "a refused open takes no counts";
      EXPECT_EQ(kqiLiveQueue(q)->PathRefCount, 1);
      EXPECT_EQ(HandlesOf(connection_), 1);
    } else {
      EXPECT_EQ(Close(&b), (Outcome{0, 0}));
    }
    EXPECT_EQ(Close(&a), (Outcome{0, 0}));
    // The last close must take the input state back to none, or the next case would be refused for
    // a hold that is gone.
    EXPECT_EQ(kqiLiveQueue(q)->InputState, kqiINPUT_NONE);
    EXPECT_EQ(kqiLiveQueue(q)->PathRefCount, 0);
  }
  // A default that holds other option bits adds none of them: an input open cannot put.
  q->Attributes.Local.Shareable = 1;
  // The extra bits must not reach the handle. If the output bit were taken over, a caller who
  // asked only for input could put messages.
  q->Attributes.Local.DefaultShareOption = kInputShared | kOutput | 0x20;
  HQC in = NULL_HQC;
  ASSERT_EQ(Open("Q1", kInputAsDefined, &in), (Outcome{0, 0}));
  // The handle holds the resolved choice, not the 0x1 the caller gave.
  EXPECT_EQ(kqiHandleAddress(in)->OpenOptions, kInputShared);
  EXPECT_EQ(q->Attributes.Local.OutputOpenCount, 0);
  EXPECT_EQ(PutOn(in, "never"), (Outcome{2, 2039}));
  EXPECT_EQ(Close(&in), (Outcome{0, 0}));
  EXPECT_TRUE(NoLocksHeld());
}

// argv: root, the file whose appearance lets the child close. Holds the queue open for
// exclusive input until then.
KJM_CHILD(exclusive_holder) {
  DapContext context{};
  HQC hconn = NULL_HQC;
  KernelConnection *c = kjmtest::JoinAndConnect(argv, &context, &hconn);
  if (c == nullptr) return 11;
  KJOD od = Descriptor("SHARED.Q");
  zsqKernelHandle hc, h = zsqNULL_KERNEL_HANDLE;
  // The kernel interface takes its own handle type, so the connection handle is copied over byte
  // by byte.
  std::memcpy(&hc, &hconn, sizeof hc);
  uint32_t kind = 0;
  // Starting at -1 makes a call that sets no completion code count as a failure.
  int32_t count = 0, compCode = -1, reason = -1;
  kpiKJOPEN(&context, hc, 0, &od, nullptr, nullptr, kInputExclusive, &h, &kind, &count, &compCode, &reason);
  if (compCode != 0) return 12;
  // Sent only after the open has succeeded, so the parent can rely on the queue being held.
  ChildSignal("open");
  struct stat st;
  // Only the file's existence counts. If it does not appear in time the child gives up with 13 and
  // does not hang.
  if (!kjmtest::Eventually([&] { return stat(argv[2], &st) == 0; })) return 13;
  kpiKJCLOSE(&context, hc, &h, 0, &count, &compCode, &reason);
  if (compCode != 0) return 14;
  return kjmtest::Disconnect(&context, &hconn) == 0 ? 0 : 15;
}

TEST_F(OpenObjects, AQueueHeldForExclusiveInputByAnotherProcessRefusesInput) {
  QHandle *q = DefineLocal("SHARED.Q");
  const std::string release = path("release");
  Child child = Child::Start("exclusive_holder", {root(), release});
  ASSERT_TRUE(child.WaitFor("open"));
  // Read from this process although the child made the open, so the input state is shared between
  // processes.
  EXPECT_EQ(kqiLiveQueue(q)->InputState, kqiINPUT_EXCLUSIVE);
  HQC h = NULL_HQC;
  EXPECT_EQ(Open("SHARED.Q", kInputShared, &h), (Outcome{2, 2042}));
  // The exclusive hold concerns input alone; an opener for output is let in beside it.
  EXPECT_EQ(Open("SHARED.Q", kOutput, &h), (Outcome{0, 0})) << "output is no input";
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
  // Lets the child close. Waiting for its exit comes next, so that the counts are read after its
  // close and disconnect are done.
  kjmtest::WriteFile(release, "");
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(q->Attributes.Local.InputOpenCount, 0);
  EXPECT_EQ(kqiLiveQueue(q)->PathRefCount, 0);
  // After the holder has gone the queue can be opened even for exclusive input.
  EXPECT_EQ(Open("SHARED.Q", kInputExclusive, &h), (Outcome{0, 0}));
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
}

TEST_F(OpenObjects, ADistributionListNamingOneQueueThreeTimesOpensOneHandleAndTwoCopies) {
  QHandle *q = DefineLocal("Q1");
  KJOD od = Descriptor("");
  KJOR records[3];
  KJRR responses[3];
  for (KJOR &r : records) {
    kqaSetCharField(r.ObjectName, 48, "Q1");
    // A name of zero bytes is taken like a blank one: it comes back as QM1 below.
    std::memset(r.ObjectQMgrName, 0, sizeof r.ObjectQMgrName);
  }
  od.RecsPresent = 3;
  HQC h = NULL_HQC;
  int32_t count = 0;
  ASSERT_EQ(Open(&od, kOutput, &h, nullptr, &count, records, responses), (Outcome{0, 0}));
  EXPECT_EQ(count, 3);
  // Destinations are counted by record, so one queue named three times counts as three.
  EXPECT_EQ(od.KnownDestCount, 3);
  EXPECT_EQ(od.UnknownDestCount + od.InvalidDestCount, 0);
  // Folds both fields into one number that is 0 when both are 0.
  for (const KJRR &r : responses) EXPECT_EQ(r.CompCode * 10000 + r.Reason, 0);
  EXPECT_EQ(Trimmed(records[1].ObjectQMgrName), "QM1");
  // One real open: one path reference, one output count.
  EXPECT_EQ(kqiLiveQueue(q)->PathRefCount, 1);
  EXPECT_EQ(q->Attributes.Local.OutputOpenCount, 1);
  ObjectHandle *first = kqiHandleAddress(h);
  // The handle returned to the caller is the real one and heads the list; the two copies hang
  // behind it.
  EXPECT_EQ(first->ListFlags & kqiHF_COPY, 0u);
  EXPECT_EQ(first->ListCount, 3);
  int32_t copies = 0;
  // Follows the chain from the second member on, since the head was checked above.
  for (auto *m = static_cast<ObjectHandle *>(zutFromLocalAddress(first->NextInList)); m != nullptr;
       m = static_cast<ObjectHandle *>(zutFromLocalAddress(m->NextInList))) {
    EXPECT_NE(m->ListFlags & kqiHF_COPY, 0u);
    EXPECT_EQ(m->Closed, 1) << "a copy never opens by itself";
    EXPECT_TRUE(xstEqualHSHMEMB(m->Queue, q->Self));
    // The head takes no part in the count here, so the copies are expected at positions 1 and 2.
    EXPECT_EQ(m->IndexInList, ++copies);
  }
  EXPECT_EQ(copies, 2);
  // Copies are ordinary entries on the connection's list as well, so they must be freed with the
  // head or they would stay until disconnect.
  EXPECT_EQ(HandlesOf(connection_), 3);

  // Closing the list closes the one queue once and frees all three.
  int32_t closed = 0;
  EXPECT_EQ(Close(&h, 0, &closed), (Outcome{0, 0}));
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(HandlesOf(connection_), 0);
  EXPECT_EQ(kqiLiveQueue(q)->PathRefCount, 0);
  EXPECT_EQ(q->Attributes.Local.OutputOpenCount, 0);
}

TEST_F(OpenObjects, ADistributionListWhoseDestinationsFailForDifferentReasonsReturns2136) {
  DefineLocal("Q1");
  KJOD od = Descriptor("");
  KJOR records[3];
  KJRR responses[3];
  // A queue that exists, a queue that does not, and a queue manager that is not known here.
  const char *names[3][2] = {{"Q1", ""}, {"NO.SUCH.Q", ""}, {"FAR.Q", "QM9"}};
  for (int i = 0; i < 3; ++i) {
    kqaSetCharField(records[i].ObjectName, 48, names[i][0]);
    kqaSetCharField(records[i].ObjectQMgrName, 48, names[i][1]);
  }
  od.RecsPresent = 3;
  HQC h = NULL_HQC;
  int32_t count = 0;
  // One destination opened, so the list is usable and CompCode is 1. Because the failures have
  // different reasons, the open gives only the general 2136, and the real reasons stand in the
  // responses.
  EXPECT_EQ(OpenList(&od, kOutput, &h, &count, records, responses), (Outcome{1, 2136}));
  EXPECT_EQ(count, 1);
  EXPECT_EQ(responses[0].Reason, 0);
  EXPECT_EQ(responses[1].Reason, 2085);
  EXPECT_EQ(responses[2].Reason, 2087);
  EXPECT_EQ(od.KnownDestCount, 1);
  // Known and invalid destinations add up to the number of records: 1 + 2 = 3.
  EXPECT_EQ(od.InvalidDestCount, 2);
  EXPECT_EQ(Trimmed(od.ObjectName), "") << "the descriptor's own names come back";
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));

  // All failing alike: the common reason, CompCode 2.
  kqaSetCharField(records[0].ObjectName, 48, "NO.SUCH.Q");
  od.RecsPresent = 2;
  EXPECT_EQ(OpenList(&od, kOutput, &h, &count, records, responses), (Outcome{2, 2085}));
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(xstIsNullHQC(h));
}

TEST_F(OpenObjects, InputAndBrowseLoadTheQueueAndMakeItReadyForWaiters) {
  QHandle *q = DefineLocal("Q1");
  // A depth of -1 marks the queue as not loaded; the load replaces it with the 5 set for the
  // catalogue.
  q->Attributes.Local.CurrentDepth = -1;
  Catalogue().depthOnLoad = 5;
  HQC reader = NULL_HQC, browser = NULL_HQC, writer = NULL_HQC;
  ASSERT_EQ(Open("Q1", kInputShared, &reader), (Outcome{0, 0}));
  ASSERT_EQ(Open("Q1", kBrowse, &browser), (Outcome{0, 0}));
  ASSERT_EQ(Open("Q1", kOutput, &writer), (Outcome{0, 0}));
  KernelLiveQueue *lq = kqiLiveQueue(q);
  // The reader loads the queue, and the browser after it finds it loaded.
  EXPECT_EQ(Catalogue().Count("apiLoadQueue"), 1u) << "loaded once, by the first open that needs it";
  EXPECT_EQ(q->Attributes.Local.CurrentDepth, 5);
  EXPECT_EQ(lq->Loaded, 1);
  EXPECT_EQ(lq->WaiterState, kqiWAITERS_LISTED);
  EXPECT_EQ(lq->BrowseCount, 1);
  EXPECT_EQ(Catalogue().cursors, 1);
  EXPECT_FALSE(xstIsNullHQC(kqiHandleAddress(browser)->BrowseCursor));
  // The first input opener of a queue runs the initiation-queue re-evaluation; no other open does.
  EXPECT_EQ(Hooks().initQTriggers, std::vector<std::string>{"Q1"});
  HQC second = NULL_HQC;
  ASSERT_EQ(Open("Q1", kInputShared, &second), (Outcome{0, 0}));
  // A second reader finds the queue already open for input, so the re-evaluation is not run again.
  EXPECT_EQ(Hooks().initQTriggers.size(), 1u);

  EXPECT_EQ(Close(&browser), (Outcome{0, 0}));
  EXPECT_EQ(Catalogue().cursors, 0);
  EXPECT_EQ(Close(&reader), (Outcome{0, 0}));
  EXPECT_EQ(Close(&second), (Outcome{0, 0}));
  // Three closes lead here: the browser and the first reader left one reader behind, and only the
  // second reader's close ended the lists.
  EXPECT_EQ(lq->WaiterState, kqiWAITERS_NONE) << "the last reader and browser end the waiter lists";
  EXPECT_EQ(lq->Loaded, 1) << "still open for output";
  EXPECT_EQ(Close(&writer), (Outcome{0, 0}));
  // The writer was the last to hold the queue. Its close unloads it, once, and closes it in the
  // catalogue.
  EXPECT_EQ(lq->Loaded, 0);
  EXPECT_EQ(Catalogue().Count("apiUnloadQueue"), 1u);
  EXPECT_EQ(Catalogue().Count("apiCloseQueue"), 1u);
  EXPECT_TRUE(NoLocksHeld());
}

TEST_F(OpenObjects, TheOpenIdentityIsTheAlternateUserOnlyWhenTheOptionsAskForIt) {
  DefineLocal("Q1");
  KJOD od = Descriptor("Q1");
  // The name is in the descriptor for both opens, so only the option can make the difference.
  kqaSetCharField(od.AlternateUserId, 12, "bob");
  HQC plain = NULL_HQC, alternate = NULL_HQC;
  ASSERT_EQ(Open(&od, kOutput, &plain), (Outcome{0, 0}));
  ASSERT_EQ(Open(&od, kOutput | kjmtest::kAlternateUser, &alternate), (Outcome{0, 0}));
  EXPECT_EQ(Trimmed(kqiHandleAddress(plain)->OpenIdentity.UserIdentifier, 12), "tester");
  EXPECT_EQ(Trimmed(kqiHandleAddress(alternate)->OpenIdentity.UserIdentifier, 12), "bob");
  // Authority is asked for the same identity that the handle keeps: first tester, then bob.
  EXPECT_EQ(Authority().About("Q1"), (std::vector<std::string>{"tester|Q1|1|8", "bob|Q1|1|8"}));
  EXPECT_EQ(Close(&plain), (Outcome{0, 0}));
  EXPECT_EQ(Close(&alternate), (Outcome{0, 0}));
}

TEST_F(OpenObjects, ANameUnknownHereThatTheCellKnowsIsOpenedOnItsOwner) {
  // The queue is named after the owner that the lookup returns. The open goes through it, as the
  // kind and the path below show.
  DefineLocal("QM2", 1);
  ServiceAnchor service{};
  alignas(8) static unsigned char component[256];
  service.First = reinterpret_cast<EntryPointVector *>(component);
  // The service is set for the whole process, so every open made until it is reset asks it about
  // names unknown here.
  zfpPlugProcess.NameService = &service;
  KJOD od = Descriptor("CELL.Q");
  HQC h = NULL_HQC;
  uint32_t kind = 0;
  const Outcome opened = Open(&od, kOutput, &h, &kind);
  // The input open also runs now, while the service is in place; its result is kept and checked
  // later.
  const Outcome input = [&] {
    HQC none = NULL_HQC;
    return Open("CELL.Q", kInputShared, &none);
  }();
  // Reset before the first ASSERT. A failing ASSERT leaves the test at once, and the process would
  // keep a pointer to the local anchor.
  zfpPlugProcess.NameService = nullptr;
  ASSERT_EQ(opened, (Outcome{0, 0}));
  EXPECT_EQ(kind, kqiKIND_QUEUE | kqiKIND_TRANSMISSION);
  // The handle takes the owner's name, while the caller's descriptor keeps QM1 and shows QM2 only
  // as the resolved name.
  EXPECT_EQ(Trimmed(kqiHandleAddress(h)->ObjectQMgrName), "QM2");
  EXPECT_EQ(Trimmed(od.ObjectQMgrName), "QM1") << "the caller's own queue-manager name is kept";
  EXPECT_EQ(Trimmed(od.ResolvedQMgrName), "QM2");
  EXPECT_EQ(PathOf(kqiHandleAddress(h)), std::vector<std::string>{"QM2"});
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
  // What the owner cannot serve is refused, without an event.
  EXPECT_EQ(input, (Outcome{2, 2045}));
  EXPECT_TRUE(Hooks().events.empty());
  EXPECT_TRUE(NoLocksHeld());
}

TEST_F(OpenObjects, OptionsAnotherQueueManagerCannotServeAreRefusedWithoutAnEvent) {
  DefineLocal("TO.QM2", 1);
  HQC h = NULL_HQC;
  // Output is allowed to another queue manager, but not together with an option that needs the
  // queue itself, so kOutput with inquire is refused just as input alone is.
  for (int32_t options : {kInputShared, kBrowse, kOutput | kjmtest::kInquire, kOutput | 0x80}) {
    EXPECT_EQ(Open("ANY.Q", options, &h, "TO.QM2"), (Outcome{2, 2045})) << options;
  }
  EXPECT_TRUE(Hooks().events.empty());
  // A refused open for other reasons raises its event with the names as opened.
  EXPECT_EQ(Open("NO.SUCH.Q", kOutput, &h), (Outcome{2, 2085}));
  // Exactly one event also confirms that the four refusals above added none.
  ASSERT_EQ(Hooks().events.size(), 1u);
  EXPECT_EQ(Hooks().events[0].Reason, 2085);
  EXPECT_EQ(Trimmed(Hooks().events[0].ObjectName), "NO.SUCH.Q");
  // The queue manager was left blank in the call; the event shows it as filled in during the open.
  EXPECT_EQ(Trimmed(Hooks().events[0].ObjectQMgrName), "QM1");
  EXPECT_EQ(connection_->PendingEvent.Reason, 0) << "a raised event leaves the record empty";
}

}  // namespace
