// The server-side call checks: each verb's checks in their order (the first
// failing one wins, the kernel is not called and the tables stay as they were),
// what reaches the kernel, what comes back, and the stop-code exit.
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "call_check_fixture.h"
#include "connection_tables.h"
#include "internal_service_verbs.h"
#include "mutex_semaphores.h"
#include "xa_verbs.h"

namespace {

using kjmtest::Padded;
using kjmtest::SetName;

// The fake kernel's scripted reasons and the verbs' return values are signed 32-bit, so the two
// stop codes are cast once here. A kernel answer of kStop reaches the caller as
// KJRC_UNEXPECTED_ERROR and leaves the status alone; kStopAll does the same but also moves the
// queue manager to ending preemptively.
constexpr int32_t kStop = static_cast<int32_t>(xecSTOP);
constexpr int32_t kStopAll = static_cast<int32_t>(xecSTOP_ALL);

// Adds one thing to the shared fixture: a handle whose object entry exists but is not a queue,
// which the get, put and browse unlock tests need to reach the object kind check with a handle
// that is otherwise valid.
class CallChecks : public kjmtest::CallCheckTest {
 protected:
  // Makes the object entry of a non-queue (a process definition, say).
  uint32_t OpenNonQueue() {
    // Open still describes the object as KJOT_Q, so the kind in the entry comes from what the
    // kernel reports and not from the descriptor. The setting lives in the shared fake, hence the
    // switch back before returning; otherwise later opens in the same test would yield non-queues
    // as well.
    fake::K().openKind = zsqOBJ_KIND_NOT_A_QUEUE;
    uint32_t hobj = Open(KJOO_INQUIRE);
    fake::K().openKind = zsqOBJ_KIND_QUEUE;
    return hobj;
  }
};

// ---- connect and disconnect ---------------------------------------------------------

TEST_F(CallChecks, ConnectPadsNamesAndHandsOutTheConnection) {
  char user[12];
  // SetName leaves NULs behind the text, which is the form a caller may pass; the assertions below
  // tell where the blank padding was written.
  SetName(user, sizeof user, "bob");
  char appl[28];
  SetName(appl, sizeof appl, "payroll");
  char qm[48];
  std::memcpy(qm, Padded("QM1", 48).data(), 48);
  uint8_t token[32] = {};
  uint32_t hconn = 0;
  int32_t cc = -1, rs = -1;
  // A context of its own, because context_ already carries the connection made in SetUp.
  DapContext context{};
  // Completion code 1 with a non-zero reason: the connect has to hand out the handle and still
  // report the warning, which separates it from the failures with code 2.
  fake::Script("kpiKJCONN", 1, 2002);
  EXPECT_EQ(zsqKJCONN(&context, zsqCONN_KIND_IN_PROCESS, user, 0, appl, token, 7, 0, qm, 0x20, 5, &hconn, nullptr, &cc,
                      &rs),
            0)
      << "a warning is a connection";
  EXPECT_EQ(cc, 1);
  EXPECT_EQ(rs, 2002);
  PerConnData *pcd = nullptr;
  ASSERT_EQ(zsqVerifyPCD(hconn, &pcd), 0u);
  EXPECT_EQ(context.PerConnData, pcd);
  EXPECT_EQ(pcd->ConnectValue, 5u);
  EXPECT_EQ(pcd->ConnectionKind, zsqCONN_KIND_IN_PROCESS);
  // The fixture's own connection holds kernel handle 100, as the argument lists in the other tests
  // show, so the second connect gets 101.
  EXPECT_EQ(fake::Serial(pcd->KernelConnection), 101u) << "the handle the kernel connect wrote";
  EXPECT_EQ(std::string(user, 12), Padded("bob", 12)) << "the user identifier is padded in place";
  EXPECT_EQ(std::string(appl, 7), "payroll");
  EXPECT_EQ(appl[7], '\0') << "the application name is padded in a copy";
  // The kernel sees both names blank-padded to full width, 12 and 28 characters, although only the
  // user field was changed in the caller's storage.
  EXPECT_EQ(fake::Last("kpiKJCONN").text, Padded("bob", 12) + "|" + Padded("payroll", 28) + "|" + std::string(qm, 48));
  // The arguments arrive in the order 7, 5, 0x20 although the verb takes 0x20 before 5, so a swap
  // of the connect value and the options would show here.
  EXPECT_EQ(fake::Last("kpiKJCONN").args, (std::vector<int64_t>{7, 5, 0x20}));
  // TearDown ends hconn_ alone, so a test that makes a further connection has to end it itself.
  EXPECT_EQ(zsqTerminate(&hconn), 0u);
}

// A connect can fail before the kernel is called or because of its answer. Both ways must leave
// the handle and the context as they were, and a stop code must be turned into
// KJRC_UNEXPECTED_ERROR on the way out.
TEST_F(CallChecks, FailedConnectLeavesNoConnection) {
  struct Case {
    const char *what;
    const char *qmName;
    int32_t kernelReason; // 0: the kernel is not reached
    int32_t reason;
  } cases[] = {
      {"bad queue manager name", "QM 1", 0, KJRC_Q_MGR_NAME_ERROR},
      {"kernel refuses", "QM1", KJRC_NOT_AUTHORIZED, KJRC_NOT_AUTHORIZED},
      {"kernel stops", "QM1", kStop, KJRC_UNEXPECTED_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The call log is emptied per row so that KernelCalled speaks about this connect and not about
    // an earlier one.
    fake::K().calls.clear();
    if (c.kernelReason != 0) fake::Script("kpiKJCONN", 2, c.kernelReason);
    char user[12] = "u";
    char appl[28] = "app";
    char qm[48];
    std::memcpy(qm, Padded(c.qmName, 48).data(), 48);
    uint8_t token[32] = {};
    // A recognisable value that is neither zero nor a result of the call, so that any write to the
    // caller's handle shows up.
    uint32_t hconn = 77;
    int32_t cc = -1, rs = -1;
    DapContext context{};
    EXPECT_EQ(zsqKJCONN(&context, zsqCONN_KIND_AGENT, user, 0, appl, token, 6, 0, qm, 0, 0, &hconn, nullptr, &cc, &rs),
              c.reason);
    EXPECT_EQ(cc, 2);
    EXPECT_EQ(rs, c.reason);
    EXPECT_EQ(hconn, 77u) << "the caller's handle is left as it was";
    EXPECT_EQ(context.PerConnData, nullptr);
    // Compares two truth values, so a row fails both when the kernel is called needlessly and when
    // it is skipped although its answer was wanted.
    EXPECT_EQ(KernelCalled(), c.kernelReason != 0);
  }
}

// The kernel decides first: a refusal must leave the handle, the table entry and the context
// usable, so that the same disconnect can be repeated. Success then clears all three.
TEST_F(CallChecks, DisconnectEndsTheHandleOnlyWhenTheKernelDisconnected) {
  const uint32_t hobj = Open();
  ASSERT_NE(hobj, 0u);
  // The verb overwrites the handle it is given, so it works on a copy; hconn_ keeps the old number
  // for the lookups that follow.
  uint32_t hconn = hconn_;
  int32_t cc = -1, rs = -1;
  fake::Script("kpiKJDISC", 2, KJRC_CALL_IN_PROGRESS);
  EXPECT_EQ(zsqKJDISC(&context_, &hconn, 1, &cc, &rs), KJRC_CALL_IN_PROGRESS);
  EXPECT_EQ(hconn, hconn_);
  EXPECT_EQ(zutIndexToHandle2(hconn_), pcd_) << "a refused disconnect keeps the connection";

  EXPECT_EQ(zsqKJDISC(&context_, &hconn, 1, &cc, &rs), 0);
  EXPECT_EQ(cc, 0);
  EXPECT_EQ(fake::Last("kpiKJDISC").args, (std::vector<int64_t>{100, 1}));
  EXPECT_EQ(hconn, zsqHANDLE_CLOSED);
  EXPECT_EQ(context_.PerConnData, nullptr);
  EXPECT_EQ(zutIndexToHandle2(hconn_), nullptr);

  fake::K().calls.clear();
  // The copy now holds zsqHANDLE_CLOSED. The old number is put back so that the second disconnect
  // tries a handle that was once valid, and not just the closed marker.
  hconn = hconn_;
  EXPECT_EQ(zsqKJDISC(&context_, &hconn, 1, &cc, &rs), KJRC_HCONN_ERROR) << "a second disconnect";
  EXPECT_FALSE(KernelCalled());
}

// In a child: joins the queue manager and tries the mutex whose handle words
// follow the root (argv[2..]) once, without waiting; exits with 0 when it was had.
KJM_CHILD(try_mutex) {
  // The exit code is the child's only answer: 10 when it could not join, 0 when it got the mutex,
  // 20 when somebody else holds it, 30 for any other return code.
  if (!kjmtest::JoinQueueManager(argv, false)) return 10;
  HMTX m{};
  uint32_t words[sizeof m / 4];
  // The parent writes the words in decimal; base 0 reads those and would take hexadecimal too.
  // Copying through 32-bit words carries the handle across the process boundary without knowing
  // its layout.
  for (size_t i = 0; i < sizeof m / 4; ++i) words[i] = static_cast<uint32_t>(std::strtoul(argv[2 + i], nullptr, 0));
  std::memcpy(&m, words, sizeof m);
  ReturnCode rc = xcsRequestMutexSem(m, 0);
  // Given back before exit, so the child does not itself end as the owner of the mutex.
  if (rc == 0) xcsReleaseMutexSem(m);
  return rc == 0 ? 0 : rc == xecL_W_TIMEOUT ? 20 : 30;
}

// zsqReleaseKJMResource has two paths, chosen by whether the context has a connection. The first
// half runs it with context_, the second with a context that has only a subpool.
TEST_F(CallChecks, AbnormalEndTerminatesTheKernelConnectionOrReleasesTheThreadsMutexes) {
  ASSERT_NE(Open(), 0u);
  ASSERT_NE(Open(), 0u);
  ASSERT_EQ(context_.PerConnData, pcd_);
  fake::K().calls.clear();
  EXPECT_EQ(zsqReleaseKJMResource(&context_), 0u);
  // Two objects are open at this point, yet a single kernel call is expected: the terminate covers
  // them, with no close for either one.
  EXPECT_EQ(fake::Names(), std::vector<std::string>{"kpiTerminate"});
  EXPECT_EQ(fake::Last("kpiTerminate").args, std::vector<int64_t>{100});
  EXPECT_EQ(context_.PerConnData, nullptr);
  EXPECT_EQ(zutIndexToHandle2(hconn_), nullptr) << "the connection and its objects are freed";

  // Without a connection of its own the thread gives back what it holds, so
  // that another process gets the mutex at once and not as a dead owner's.
  HSHMEMB block = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  ASSERT_EQ(xcsAllocateMemBlock(anchor_->Set, 16, xcsMEM_BLOCK_MUTEX, &block, &mutex), 0u);
  // This thread becomes the owner and deliberately does not release the mutex; the release has to
  // come from zsqReleaseKJMResource below.
  ASSERT_EQ(xcsRequestMutexSem(mutex, -1), 0u);
  // The root goes first and the handle words after it, which is the order try_mutex reads them in,
  // from argv[2] on.
  std::vector<std::string> args{root()};
  uint32_t words[sizeof mutex / 4];
  std::memcpy(words, &mutex, sizeof mutex);
  for (uint32_t w : words) args.push_back(std::to_string(w));
  {
    // The control run. Without it, a success after the release would prove nothing, since the
    // mutex might not have been held at all.
    auto held = kjmtest::Child::Start("try_mutex", args);
    int status = held.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 20) << "held by this thread";
  }
  fake::K().calls.clear();
  // PerConnData stays null and selects the path without a connection. Only the subpool is filled
  // in.
  DapContext bare{};
  bare.Subpool = subpool_;
  EXPECT_EQ(zsqReleaseKJMResource(&bare), 0u);
  EXPECT_FALSE(KernelCalled());
  auto next = kjmtest::Child::Start("try_mutex", args);
  int status = next.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  // The child maps just a return code of zero to 0. A mutex handed over with some other code, such
  // as one that reports a dead owner, would exit with 30 and fail here.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "released";
  EXPECT_EQ(xcsFreeMemBlock(anchor_->Set, block), 0u);
  // The connection went away in the first half, so TearDown must not pass its old number to
  // zsqTerminate.
  hconn_ = zsqHANDLE_NONE;
}

// ---- open and close -----------------------------------------------------------------

TEST_F(CallChecks, OpenChecksRunInOrderAndTheFirstFailureWins) {
  // Most rows break the check under test and at least one later check too. The reason that comes
  // back then proves the order, and not merely that the check exists. The last two rows break a
  // single thing.
  struct Case {
    const char *what;
    std::function<void(KJOD &, int32_t &, uint32_t &, uint32_t &)> setUp; // descriptor, options, hconn, status
    int32_t reason;
  } cases[] = {
      {"bad connection before everything",
       [](KJOD &od, int32_t &, uint32_t &hconn, uint32_t &status) {
         // Three faults at once: an unknown handle, an ending queue manager and a descriptor of
         // version 9. The handle error has to win.
         hconn = 12345;
         status = zapSTATUS_ENDING_CONTROLLED;
         od.Version = 9;
       },
       KJRC_HCONN_ERROR},
      {"quiescing before the handle limit",
       [this](KJOD &, int32_t &options, uint32_t &, uint32_t &status) {
         // The ending status matters to a caller who asked to fail on quiescing, so the option and
         // the status are set together. The limit of 0 would fail the next check.
         options |= KJOO_FAIL_IF_QUIESCING;
         status = zapSTATUS_ENDING_CONTROLLED;
         SetMaxHandles(0);
       },
       KJRC_Q_MGR_QUIESCING},
      {"handle limit before the descriptor",
       [this](KJOD &od, int32_t &, uint32_t &, uint32_t &) {
         // With a limit of 0 even the first handle is one too many, and the invalid descriptor
         // version must not be reported before that.
         SetMaxHandles(0);
         od.Version = 9;
       },
       KJRC_HANDLE_NOT_AVAILABLE},
      {"descriptor before the options",
       [](KJOD &od, int32_t &options, uint32_t &, uint32_t &) {
         od.Version = 4;
         options = 0;
       },
       KJRC_OD_ERROR},
      {"options", [](KJOD &, int32_t &options, uint32_t &, uint32_t &) { options = 0; }, KJRC_OPTIONS_ERROR},
      {"cross check of options and type",
       [](KJOD &od, int32_t &options, uint32_t &, uint32_t &) {
         // Each value is accepted in other company: output with a queue, a process with inquire.
         // Only the combination is refused, so this can't be found by looking at the options or
         // the descriptor alone.
         od.ObjectType = KJOT_PROCESS;
         options = KJOO_OUTPUT;
       },
       KJRC_OPTION_NOT_VALID_FOR_TYPE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Two rows lower the limit to 0, and the attribute record is shared by the whole test, so it
    // is set back before the row's own change.
    SetMaxHandles(256);
    KJOD od = QueueDescriptor();
    int32_t options = KJOO_OUTPUT;
    uint32_t hconn = hconn_, status = zapSTATUS_RUNNING;
    c.setUp(od, options, hconn, status);
    // Taken after setUp and before the call. An equal number afterwards shows that an entry
    // reserved for the open, if there was one, has been given back.
    const uint32_t inUse = pcd_->Objects.InUse;
    uint32_t hobj = 99;
    int32_t cc = -1, rs = -1;
    EXPECT_EQ(zsqKJOPEN(&context_, hconn, 0, &od, nullptr, nullptr, options, &hobj, status, &cc, &rs), c.reason);
    EXPECT_EQ(cc, 2);
    EXPECT_EQ(hobj, 99u);
    EXPECT_FALSE(KernelCalled());
    EXPECT_EQ(pcd_->Objects.InUse, inUse) << "no object entry is left behind";
    EXPECT_EQ(pcd_->OpenHandleCount, 0);
  }
}

TEST_F(CallChecks, OpenCountsHandlesAgainstMaxHandles) {
  // Walks the limit to its edge: the first open counts 2, the second brings the total to 3, which
  // is still allowed, and the third would make 4 and is refused.
  SetMaxHandles(3);
  // One open may count for several handles; the connection's counter follows the number the kernel
  // reports and not the number of calls.
  fake::K().openCount = 2;
  EXPECT_NE(Open(), 0u);
  EXPECT_EQ(pcd_->OpenHandleCount, 2) << "what the kernel opened";
  fake::K().openCount = 1;
  EXPECT_NE(Open(), 0u) << "a descriptor without records counts as one handle";
  EXPECT_EQ(pcd_->OpenHandleCount, 3);
  KJOD od = QueueDescriptor();
  uint32_t hobj = 0;
  int32_t cc = -1, rs = -1;
  const uint32_t inUse = pcd_->Objects.InUse;
  // Refused by the limit check, before the kernel could say how many handles it would open. The
  // table has to be the same size as before.
  EXPECT_EQ(zsqKJOPEN(&context_, hconn_, 0, &od, nullptr, nullptr, KJOO_OUTPUT, &hobj, 2, &cc, &rs),
            KJRC_HANDLE_NOT_AVAILABLE);
  EXPECT_EQ(pcd_->Objects.InUse, inUse);
}

TEST_F(CallChecks, OpenPassesTheKernelCodesAndCopiesBackWhatItResolved) {
  // The kernel numbers object types differently from the caller's interface; the third column is
  // the value expected to arrive there. The options are ones that pass the cross check for that
  // type.
  const struct {
    int32_t type;
    int32_t options;
    int64_t kernelType;
  } types[] = {{KJOT_Q, KJOO_OUTPUT, 1},
               {KJOT_NAMELIST, KJOO_INQUIRE, 1024},
               {KJOT_PROCESS, KJOO_INQUIRE, 2},
               {KJOT_Q_MGR, KJOO_INQUIRE, 4}};
  for (const auto &t : types) {
    SCOPED_TRACE(t.type);
    KJOD od = QueueDescriptor();
    od.ObjectType = t.type;
    // Set without blanks, so the kernel's copy of the descriptor shows whether this field is
    // padded as well.
    SetName(od.DynamicQName, sizeof od.DynamicQName, "DYN.*");
    uint32_t hobj = 0;
    int32_t cc = -1, rs = -1;
    EXPECT_EQ(zsqKJOPEN(&context_, hconn_, 0x40, &od, nullptr, nullptr, t.options, &hobj, 2, &cc, &rs), 0);
    const fake::Call &call = fake::Last("kpiKJOPEN");
    EXPECT_EQ(call.args, (std::vector<int64_t>{100, 0x40, t.kernelType, t.options}));
    EXPECT_EQ(std::string(fake::K().objDesc.DynamicQName, 48), Padded("DYN.*", 48));
    // The translated type goes to the kernel in a separate argument. Were it copied back, a
    // namelist caller would find 1024 in the descriptor.
    EXPECT_EQ(od.ObjectType, t.type) << "the caller's descriptor keeps its own type";
    EXPECT_EQ(std::string(od.ResolvedQName, 10), "RESOLVED.Q");
    EXPECT_EQ(od.KnownDestCount, 3);
    EXPECT_EQ(od.InvalidDestCount, 1);
    EXPECT_EQ(std::string(od.ObjectName, 2), "Q1") << "not a dynamic queue: the caller's name stays";
    PerConnObject *obj = nullptr;
    ASSERT_EQ(zsqVerifyObj(pcd_, hobj, &obj), 0u);
    // The fake hands out rising serial numbers, so the newest handle is one below the next number.
    // The object entry must hold that very handle, because later verbs pass it to the kernel.
    EXPECT_EQ(fake::Serial(obj->KernelObject), fake::K().nextHandle - 1) << "the handle the kernel open wrote";
  }

  // The kind is a set of flags. With the dynamic flag on, the name the kernel made replaces the
  // model's name in the caller's descriptor; in the loop above, without the flag, the name stayed
  // Q1.
  fake::K().openKind = zsqOBJ_KIND_QUEUE | zsqOBJ_KIND_DYNAMIC;
  KJOD od = QueueDescriptor("MODEL");
  uint32_t hobj = 0;
  int32_t cc = -1, rs = -1;
  EXPECT_EQ(zsqKJOPEN(&context_, hconn_, 0, &od, nullptr, nullptr, KJOO_INPUT_SHARED, &hobj, 2, &cc, &rs), 0);
  EXPECT_EQ(std::string(od.ObjectName, 9), "DYNAMIC.Q") << "the queue the model made";

  // The entry has to exist before the kernel is called, since the kernel writes its handle there,
  // so a refusal means taking the entry out again. The caller's handle, here 55, is not touched.
  fake::Script("kpiKJOPEN", 2, KJRC_UNKNOWN_OBJECT_NAME);
  const uint32_t inUse = pcd_->Objects.InUse;
  hobj = 55;
  EXPECT_EQ(zsqKJOPEN(&context_, hconn_, 0, &od, nullptr, nullptr, KJOO_OUTPUT, &hobj, 2, &cc, &rs),
            KJRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(hobj, 55u);
  EXPECT_EQ(pcd_->Objects.InUse, inUse) << "the entry made for a refused open is gone";
}

TEST_F(CallChecks, TrustedCallerSkipsTheStructureChecksButNotTheHandles) {
  // Trust is a mark on the connection itself. From here on this connection skips the structure
  // checks, while the lookups of connection and object still run.
  zsqMarkTrustedPCD(pcd_);
  KJOD od = QueueDescriptor();
  // Version 9 together with options of 0 would be refused twice over for an ordinary caller; see
  // the order test for open.
  od.Version = 9;
  uint32_t hobj = 0;
  int32_t cc = -1, rs = -1;
  EXPECT_EQ(zsqKJOPEN(&context_, hconn_, 0, &od, nullptr, nullptr, 0, &hobj, 2, &cc, &rs), 0);
  EXPECT_NE(hobj, 0u);

  KJMD md = MessageDescriptor();
  KJGMO gmo = GetOptions();
  gmo.Options = -1;
  char buffer[8];
  int32_t length = 0;
  EXPECT_EQ(zsqKJGET(&context_, hconn_, 0, hobj, &md, &gmo, buffer, -5, &length, 2, &cc, &rs), 0)
      << "a negative buffer length reaches the kernel";
  // The arguments of the kernel get are connection, options, object and buffer length, so the
  // fourth one shows that -5 went through unchanged.
  EXPECT_EQ(fake::Last("kpiKJGET").args[3], -5);

  fake::K().calls.clear();
  EXPECT_EQ(zsqKJGET(&context_, hconn_, 0, 4242, &md, &gmo, buffer, 8, &length, 2, &cc, &rs), KJRC_HOBJ_ERROR);
  EXPECT_FALSE(KernelCalled());

  DapContext other{};
  // The flag is given both at connect and on the open below, from outside. Neither may set the
  // mark, and the version 9 descriptor is what makes the difference visible.
  uint32_t untrusted = Connect(&other, zsqSPI_TRUSTED_CALLER);
  fake::K().calls.clear();
  EXPECT_EQ(zsqKJOPEN(&other, untrusted, zsqSPI_TRUSTED_CALLER, &od, nullptr, nullptr, 0, &hobj, 2, &cc, &rs),
            KJRC_OD_ERROR)
      << "the options word of a call grants no trust";
  EXPECT_FALSE(KernelCalled());
  // The handle is valid and its connection carries the mark, but the context belongs to another
  // connection, so the call fails at the first check.
  EXPECT_EQ(zsqKJOPEN(&other, hconn_, 0, &od, nullptr, nullptr, 0, &hobj, 2, &cc, &rs), KJRC_HCONN_ERROR)
      << "naming the trusted connection's handle from another context";
  EXPECT_FALSE(KernelCalled());
  zsqTerminate(&untrusted);
}

// A handle number alone is not enough: the context must belong to the same connection. Two
// connections are set up and each verb is called with the handles crossed, in both directions.
TEST_F(CallChecks, AVerbAcceptsOnlyAHandleOfTheCallersOwnConnection) {
  uint32_t hobj = Open();
  DapContext other{};
  uint32_t mine = Connect(&other);  // connection B, on its own context
  KJOD od = QueueDescriptor();
  KJMD md = MessageDescriptor();
  KJGMO gmo = GetOptions();
  KJPMO pmo = PutOptions();
  char buffer[8] = {};
  int32_t length = 0, selectors[1] = {0}, rmids[1] = {1};
  using Verb = std::function<int32_t(DapContext *, uint32_t, int32_t *, int32_t *)>;
  // Each entry takes the context and the handle as parameters, so one table serves both
  // directions. The other arguments are well formed, which leaves the mismatch as the reason for
  // the refusal.
  const struct {
    const char *name;
    Verb call;
  } verbs[] = {
      {"open", [&](DapContext *c, uint32_t h, int32_t *cc, int32_t *rs) {
         uint32_t out = 0;
         return zsqKJOPEN(c, h, 0, &od, nullptr, nullptr, KJOO_OUTPUT, &out, 2, cc, rs);
       }},
      {"close", [&](DapContext *c, uint32_t h, int32_t *cc, int32_t *rs) {
         // Close and disconnect write to the handle they are given, so they get copies and the
         // later rows still see the original numbers.
         uint32_t copy = hobj;
         return zsqKJCLOSE(c, h, &copy, 0, cc, rs);
       }},
      {"get", [&](DapContext *c, uint32_t h, int32_t *cc, int32_t *rs) {
         return zsqKJGET(c, h, 0, hobj, &md, &gmo, buffer, 8, &length, 2, cc, rs);
       }},
      {"put", [&](DapContext *c, uint32_t h, int32_t *cc, int32_t *rs) {
         return zsqKJPUT(c, h, 0, hobj, &md, &pmo, nullptr, nullptr, 8, buffer, 2, cc, rs);
       }},
      {"put-one", [&](DapContext *c, uint32_t h, int32_t *cc, int32_t *rs) {
         return zsqKJPUT1(c, h, 0, nullptr, nullptr, nullptr, &od, &md, &pmo, nullptr, nullptr, nullptr, 8, buffer, 2,
                          cc, rs);
       }},
      {"inquire", [&](DapContext *c, uint32_t h, int32_t *cc, int32_t *rs) {
         return zsqKJINQ(c, h, hobj, 1, selectors, 0, nullptr, 0, nullptr, cc, rs);
       }},
      {"commit", [&](DapContext *c, uint32_t h, int32_t *cc, int32_t *rs) { return zsqKJCMIT(c, h, cc, rs); }},
      {"begin", [&](DapContext *c, uint32_t h, int32_t *cc, int32_t *rs) {
         return zsqKJBEGIN(c, h, 1, rmids, nullptr, nullptr, nullptr, 0, cc, rs);
       }},
      {"browse unlock", [&](DapContext *c, uint32_t h, int32_t *cc, int32_t *rs) {
         return zsqBrowseUnlock(c, h, hobj, &gmo, cc, rs);
       }},
      {"disconnect", [&](DapContext *c, uint32_t h, int32_t *cc, int32_t *rs) {
         uint32_t copy = h;
         return zsqKJDISC(c, &copy, 1, cc, rs);
       }},
  };
  for (const auto &v : verbs) {
    fake::K().calls.clear();
    int32_t cc = -1, rs = -1;
    // hobj belongs to connection A, so the object would be found if the verb trusted the handle
    // number. The error must name the connection, not the object.
    EXPECT_EQ(v.call(&other, hconn_, &cc, &rs), KJRC_HCONN_ERROR) << v.name << ": A's handle from B's context";
    EXPECT_EQ(cc, 2) << v.name;
    EXPECT_FALSE(KernelCalled()) << v.name;
    EXPECT_EQ(v.call(&context_, mine, &cc, &rs), KJRC_HCONN_ERROR) << v.name << ": B's handle from A's context";
  }
  XID xid{};
  // This verb has no completion and reason parameters and answers with an XA-style return value,
  // so it stands outside the table.
  EXPECT_EQ(zsqAXReg(&other, hconn_, 2, 0, &xid), static_cast<int32_t>(trcE_TMER_TMERR));
  EXPECT_EQ(zutIndexToHandle2(hconn_), pcd_) << "A is still connected";
  int32_t cc = -1, rs = -1;
  // The matching pair still works after all the refused calls, so none of them damaged A's entry.
  EXPECT_EQ(zsqKJCMIT(&context_, hconn_, &cc, &rs), 0) << "and serves its own context";
  zsqTerminate(&mine);
}

TEST_F(CallChecks, CloseChecksOptionsThenTheHandleAndEndsItOnSuccess) {
  // The open counts as two handles, so the close further down has to take two off the counter and
  // not one.
  fake::K().openCount = 2;
  uint32_t hobj = Open();
  fake::K().calls.clear();
  struct Case {
    const char *what;
    uint32_t hconn;
    uint32_t hobj;
    int32_t options;
    int32_t reason;
  } cases[] = {
      {"bad connection", 999, hobj, 3, KJRC_HCONN_ERROR},
      {"options before the handle", hconn_, 999, 3, KJRC_OPTIONS_ERROR},
      {"unknown object", hconn_, 999, 0, KJRC_HOBJ_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t h = c.hobj;
    int32_t cc = -1, rs = -1;
    EXPECT_EQ(zsqKJCLOSE(&context_, c.hconn, &h, c.options, &cc, &rs), c.reason);
    EXPECT_EQ(h, c.hobj);
    EXPECT_FALSE(KernelCalled());
  }
  int32_t cc = -1, rs = -1;
  uint32_t h = hobj;
  // The kernel refuses after the checks have passed. The handle must remain usable and the counter
  // must stay at 2, as the object is still open on the kernel's side.
  fake::Script("kpiKJCLOSE", 2, KJRC_OPTION_NOT_VALID_FOR_TYPE);
  EXPECT_EQ(zsqKJCLOSE(&context_, hconn_, &h, 1, &cc, &rs), KJRC_OPTION_NOT_VALID_FOR_TYPE);
  EXPECT_EQ(h, hobj);
  EXPECT_EQ(pcd_->OpenHandleCount, 2);

  // The kernel reports how many handles the close ended, and 2 - 2 brings the counter back to 0.
  fake::K().closeCount = 2;
  EXPECT_EQ(zsqKJCLOSE(&context_, hconn_, &h, 0, &cc, &rs), 0);
  EXPECT_EQ(h, zsqHANDLE_CLOSED);
  EXPECT_EQ(pcd_->OpenHandleCount, 0);
  PerConnObject *obj = nullptr;
  EXPECT_NE(zsqVerifyObj(pcd_, hobj, &obj), 0u);
}

// ---- get --------------------------------------------------------------------------------

TEST_F(CallChecks, GetChecksRunInOrder) {
  const uint32_t queue = Open(KJOO_INPUT_SHARED);
  const uint32_t process = OpenNonQueue();
  fake::K().calls.clear();
  // The rows form a chain: each one breaks its own check and, up to the descriptor version, the
  // next check or a later one, so moving a check changes the reason that is returned.
  struct Case {
    const char *what;
    std::function<void(uint32_t &, uint32_t &, KJMD &, KJGMO &, int32_t &, uint32_t &)> setUp;
    int32_t reason;
  } cases[] = {
      {"connection", [](uint32_t &hconn, uint32_t &, KJMD &md, KJGMO &, int32_t &, uint32_t &) {
         hconn = 5;
         md.Version = 7;
       }, KJRC_HCONN_ERROR},
      {"quiescing", [](uint32_t &, uint32_t &hobj, KJMD &, KJGMO &gmo, int32_t &, uint32_t &status) {
         gmo.Options = KJGMO_FAIL_IF_QUIESCING;
         status = zapSTATUS_ENDING_CONTROLLED;
         hobj = 5;
       }, KJRC_Q_MGR_QUIESCING},
      {"not a queue", [process](uint32_t &, uint32_t &hobj, KJMD &, KJGMO &, int32_t &length, uint32_t &) {
         // The handle is known to the connection but its entry is no queue, and it gets the same
         // reason as an unknown handle. The negative length must not be noticed yet.
         hobj = process;
         length = -1;
       }, KJRC_HOBJ_ERROR},
      {"buffer length", [](uint32_t &, uint32_t &, KJMD &md, KJGMO &, int32_t &length, uint32_t &) {
         length = -1;
         md.Version = 3;
       }, KJRC_BUFFER_LENGTH_ERROR},
      {"descriptor version", [](uint32_t &, uint32_t &, KJMD &md, KJGMO &gmo, int32_t &, uint32_t &) {
         md.Version = 3;
         gmo.Version = 9;
       }, KJRC_MD_ERROR},
      {"descriptor identifier", [](uint32_t &, uint32_t &, KJMD &md, KJGMO &, int32_t &, uint32_t &) {
         md.StrucId[0] = 'X';
       }, KJRC_MD_ERROR},
      {"get options", [](uint32_t &, uint32_t &, KJMD &, KJGMO &gmo, int32_t &, uint32_t &) { gmo.Version = 9; },
       KJRC_GMO_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t hconn = hconn_, hobj = queue, status = zapSTATUS_RUNNING;
    KJMD md = MessageDescriptor();
    KJGMO gmo = GetOptions();
    int32_t length = 8;
    c.setUp(hconn, hobj, md, gmo, length, status);
    // Copied after setUp, because setUp itself may change the descriptor; the comparison below is
    // about what the verb did.
    const KJMD before = md;
    char buffer[8];
    int32_t dataLength = -9, cc = -1, rs = -1;
    EXPECT_EQ(zsqKJGET(&context_, hconn, 0, hobj, &md, &gmo, buffer, length, &dataLength, status, &cc, &rs),
              c.reason);
    EXPECT_EQ(cc, 2);
    EXPECT_FALSE(KernelCalled());
    EXPECT_EQ(std::memcmp(&md, &before, sizeof md), 0);
    // GetOptions starts MatchOptions at 3. The kernel changes this field in a get that reaches it,
    // so a refused call must leave it alone too.
    EXPECT_EQ(gmo.MatchOptions, 3);
  }
}

TEST_F(CallChecks, GetHandsTheDescriptorInTheHeaderAndKeepsTheMatchOptions) {
  const uint32_t hobj = Open(KJOO_INPUT_SHARED);
  PerConnObject *obj = nullptr;
  // The entry is needed for its kernel handle: the caller's number is looked up, and the kernel
  // gets the handle stored in the entry.
  ASSERT_EQ(zsqVerifyObj(pcd_, hobj, &obj), 0u);
  KJMD md = MessageDescriptor();
  md.Priority = 4;
  KJGMO gmo = GetOptions();
  char buffer[8];
  int32_t dataLength = 0, cc = -1, rs = -1;
  EXPECT_EQ(zsqKJGET(&context_, hconn_, 0x10, hobj, &md, &gmo, buffer, 8, &dataLength, 2, &cc, &rs), 0);
  EXPECT_EQ(fake::Last("kpiKJGET").args, (std::vector<int64_t>{100, 0x10, fake::Serial(obj->KernelObject), 8}));
  // What the kernel received in place of the caller's descriptor: a larger header with the
  // descriptor behind 176 leading bytes, which must be zero and not left over from earlier use.
  const MessageHeader &seen = fake::K().header;
  EXPECT_EQ(seen.MsgDesc.Priority, 4) << "the caller's descriptor at offset 176";
  const uint8_t zero[176] = {};
  EXPECT_EQ(std::memcmp(seen.Kernel, zero, sizeof zero), 0) << "the rest of the header is zero";
  EXPECT_EQ(gmo.MatchOptions, 3) << "the kernel's change is undone";
  EXPECT_EQ(std::string(reinterpret_cast<char *>(md.MsgId), 11), "GOT-MESSAGE");
  EXPECT_EQ(dataLength, 5);

  fake::Script("kpiKJGET", 2, KJRC_NO_MSG_AVAILABLE);
  // Starts with an all-zero message identifier, so any byte the failed get copied back would show.
  KJMD untouched = MessageDescriptor();
  EXPECT_EQ(zsqKJGET(&context_, hconn_, 0, hobj, &untouched, &gmo, buffer, 8, &dataLength, 2, &cc, &rs),
            KJRC_NO_MSG_AVAILABLE);
  EXPECT_EQ(untouched.MsgId[0], 0) << "a failed get copies nothing back";
  EXPECT_EQ(gmo.MatchOptions, 3);
}

// ---- put and put-one ----------------------------------------------------------------------

class PutChecks : public CallChecks {
 protected:
  // Leaves two objects open, a queue and a non-queue. The handle limit row of the put-one test
  // counts on that.
  void SetUp() override {
    CallChecks::SetUp();
    queue_ = Open();
    process_ = OpenNonQueue();
    fake::K().calls.clear();
  }
  // The arguments the rows like to change, for put and put-one alike. The length is kept apart
  // from the data so that a row can pass -1 while the buffer stays real.
  struct PutCall {
    uint32_t hconn;
    uint32_t hobj;
    uint32_t status = zapSTATUS_RUNNING;
    KJMD md;
    KJPMO pmo;
    std::vector<char> data;
    int32_t length;
    KJOD od; // put-one
  };
  PutCall Default() {
    // The initialiser goes by the order of the members, so a new member has to be placed with
    // care. The default is valid: 16 bytes of data and a length of 16.
    PutCall p{hconn_, queue_, zapSTATUS_RUNNING, MessageDescriptor(), PutOptions(), std::vector<char>(16, 'x'), 16,
              QueueDescriptor()};
    return p;
  }
  int32_t Put(PutCall &p, int32_t *cc) {
    int32_t rs = -1;
    return zsqKJPUT(&context_, p.hconn, 0, p.hobj, &p.md, &p.pmo, nullptr, nullptr, p.length, p.data.data(), p.status,
                    cc, &rs);
  }
  // Takes the object descriptor where Put takes the handle, so hobj has no effect here and od has
  // none in Put.
  int32_t Put1(PutCall &p, int32_t *cc) {
    int32_t rs = -1;
    return zsqKJPUT1(&context_, p.hconn, 0, nullptr, nullptr, nullptr, &p.od, &p.md, &p.pmo, nullptr, nullptr,
                     nullptr, p.length, p.data.data(), p.status, cc, &rs);
  }
  // A message in transmission-queue format whose embedded descriptor has this expiry.
  static void Xmit(PutCall &p, size_t length, int32_t embeddedExpiry) {
    std::memcpy(p.md.Format, "KJXMIT  ", 8);
    p.data.assign(length, '\0');
    // The embedded descriptor starts at byte 104 and its expiry lies 16 bytes into it, so the
    // value goes to bytes 120 to 123. It is copied bytewise because the buffer is plain
    // characters.
    std::memcpy(p.data.data() + 104 + 16, &embeddedExpiry, 4);
    p.length = static_cast<int32_t>(length);
  }
  uint32_t queue_ = 0, process_ = 0;
};

TEST_F(PutChecks, PutChecksRunInOrder) {
  // As with get, a row usually breaks a later check as well. The ffst column names the report that
  // comes with the refusal; most refusals are the caller's mistake and raise none.
  struct Case {
    const char *what;
    std::function<void(PutCall &)> setUp;
    int32_t reason;
    const char *ffst; // the report the check raises, or null
  } cases[] = {
      {"connection", [](PutCall &p) { p.hconn = 3; p.md.Version = 9; }, KJRC_HCONN_ERROR, nullptr},
      {"quiescing", [](PutCall &p) {
         p.pmo.Options = KJPMO_FAIL_IF_QUIESCING;
         p.status = zapSTATUS_ENDING_CONTROLLED;
         p.hobj = 3;
       }, KJRC_Q_MGR_QUIESCING, nullptr},
      {"not a queue", [this](PutCall &p) { p.hobj = process_; p.length = -1; }, KJRC_HOBJ_ERROR, nullptr},
      {"buffer length", [](PutCall &p) { p.length = -1; p.md.Version = 9; }, KJRC_BUFFER_LENGTH_ERROR, nullptr},
      {"descriptor", [](PutCall &p) { p.md.Version = 9; p.pmo.Version = 9; }, KJRC_MD_ERROR, nullptr},
      {"original length of a report", [](PutCall &p) {
         // A report whose original length of 15 is below the 16 bytes being put can't be right.
         // The invalid put options must not be reported before it.
         p.md.MsgType = KJMT_REPORT;
         p.md.MsgFlags = 0x1;
         p.md.OriginalLength = 15;
         p.pmo.Version = 9;
       }, KJRC_ORIGINAL_LENGTH_ERROR, nullptr},
      {"transmission header expiry, without a report", [](PutCall &p) { Xmit(p, 428, 50); p.pmo.Version = 9; },
       KJRC_EXPIRY_ERROR, nullptr},
      {"put options", [](PutCall &p) { p.pmo.Version = 9; }, KJRC_PMO_ERROR, nullptr},
      {"context handle", [](PutCall &p) { p.pmo.Options = KJPMO_PASS_ALL_CONTEXT; p.pmo.Context = 3; },
       KJRC_CONTEXT_HANDLE_ERROR, nullptr},
      {"expiry-check mode", [](PutCall &p) { labpProcessAnchor->ExpiryChecks = 1; p.md.Expiry = 100; },
       KJRC_EXPIRY_ERROR, "ZS005001"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Announced before the call, since the report is raised while the verb runs.
    if (c.ffst != nullptr) ExpectFfst(c.ffst);
    PutCall p = Default();
    c.setUp(p);
    const KJMD before = p.md;
    int32_t cc = -1;
    EXPECT_EQ(Put(p, &cc), c.reason);
    EXPECT_EQ(cc, 2);
    EXPECT_FALSE(KernelCalled());
    EXPECT_EQ(std::memcmp(&p.md, &before, sizeof p.md), 0);
    // The anchor outlives the row, so a mode left on would reach the following rows and tests in
    // this process.
    labpProcessAnchor->ExpiryChecks = 0;
  }
}

TEST_F(PutChecks, EdgesOfTheMessageChecksPass) {
  // The passing side of the limits tested above: each row sits just beyond a refusal and has to
  // reach the kernel exactly once.
  struct Case {
    const char *what;
    std::function<void(PutCall &)> setUp;
  } cases[] = {
      {"427 bytes in transmission format are not looked into", [](PutCall &p) { Xmit(p, 427, 50); }},
      {"a matching embedded expiry", [](PutCall &p) { Xmit(p, 428, -1); }},
      {"a report of undefined original length", [](PutCall &p) {
         p.md.MsgType = KJMT_REPORT;
         // -1 stands for an undefined original length and is exempt from the comparison; taken as
         // a number it would be below 1000 and refused.
         p.md.OriginalLength = -1;
         p.length = 1000;
         p.data.resize(1000);
       }},
      {"expiry-check mode with unlimited expiry", [](PutCall &) { labpProcessAnchor->ExpiryChecks = 1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::K().calls.clear();
    PutCall p = Default();
    c.setUp(p);
    int32_t cc = -1;
    EXPECT_EQ(Put(p, &cc), 0);
    EXPECT_EQ(fake::Names(), std::vector<std::string>{"kpiKJPUT"});
    labpProcessAnchor->ExpiryChecks = 0;
  }
}

TEST_F(PutChecks, KernelPutOptionsCarryThePutOptionsAndTheContextObject) {
  PerConnObject *queueObj = nullptr, *contextObj = nullptr;
  // The context is passed on from a second queue, opened for input with its context saved. The put
  // names it by the caller's handle, which has to be translated for the kernel.
  const uint32_t context = Open(KJOO_INPUT_SHARED | KJOO_SAVE_ALL_CONTEXT);
  ASSERT_EQ(zsqVerifyObj(pcd_, queue_, &queueObj), 0u);
  ASSERT_EQ(zsqVerifyObj(pcd_, context, &contextObj), 0u);
  fake::K().calls.clear();

  PutCall p = Default();
  p.pmo.Options = KJPMO_PASS_ALL_CONTEXT;
  p.pmo.Timeout = 33;
  p.pmo.Context = static_cast<KJHOBJ>(context);
  p.pmo.PutMsgRecFields = 0;
  // These fields are left NUL-filled behind their text, so the checks on the kernel's copy prove
  // the padding field by field.
  SetName(p.md.ReplyToQ, 48, "REPLY");
  SetName(p.md.UserIdentifier, 12, "me");
  SetName(p.md.PutApplName, 28, "putter");
  SetName(p.md.Format, 8, "TEXT");
  SetName(p.md.PutDate, 8, "2026");
  p.md.MsgFlags = 0x2;
  p.md.MsgType = KJMT_REQUEST;
  int32_t cc = -1;
  EXPECT_EQ(Put(p, &cc), 0);
  const KernelPutOptions &k = fake::K().putOptions;
  EXPECT_EQ(std::string(k.StrucId, 4), "PMO ");
  EXPECT_EQ(k.Version, 2u);
  EXPECT_EQ(k.Options, static_cast<uint32_t>(KJPMO_PASS_ALL_CONTEXT));
  EXPECT_EQ(k.Timeout, 33);
  // The kernel must get its own handle of the context queue, not the number the caller put in the
  // options.
  EXPECT_EQ(fake::Serial(k.Context), fake::Serial(contextObj->KernelObject));
  EXPECT_EQ(k.KnownDestCount + k.UnknownDestCount + k.InvalidDestCount, 0);
  EXPECT_EQ(fake::Last("kpiKJPUT").args[2], fake::Serial(queueObj->KernelObject));
  const KJMD &seen = fake::K().header.MsgDesc;
  EXPECT_EQ(std::string(seen.ReplyToQ, 48), Padded("REPLY", 48));
  EXPECT_EQ(std::string(seen.UserIdentifier, 12), Padded("me", 12));
  EXPECT_EQ(std::string(seen.PutApplName, 28), Padded("putter", 28));
  EXPECT_EQ(std::string(seen.Format, 8), Padded("TEXT", 8));
  EXPECT_EQ(std::string(seen.PutDate, 8), Padded("2026", 8));
  // This field was not set at all and is NUL from end to end; it reaches the kernel as blanks like
  // the others.
  EXPECT_EQ(std::string(seen.ApplOriginData, 4), "    ");

  // What the kernel filled comes back; the message flags stay the caller's.
  EXPECT_EQ(std::string(p.pmo.ResolvedQName, 14), "PUT.RESOLVED.Q");
  EXPECT_EQ(p.pmo.KnownDestCount, 4);
  EXPECT_EQ(p.pmo.InvalidDestCount, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p.md.MsgId), 14), "PUT-MESSAGE-ID");
  EXPECT_EQ(std::string(p.md.UserIdentifier, 12), "kerneluser  ");
  EXPECT_EQ(std::string(p.md.ReplyToQMgr, 13), "RESOLVED.QMGR") << "the reply-to queue manager the put resolved";
  // The reply-to fields are treated differently: the queue manager name is replaced by the
  // resolved one, while the queue keeps the caller's text.
  EXPECT_EQ(std::string(p.md.ReplyToQ, 5), "REPLY") << "the reply-to queue stays the caller's";
  EXPECT_EQ(p.md.MsgFlags, 0x2);

  PutCall q = Default();
  // The context handle is still filled in, but no option asks for it. It has to be ignored and the
  // null handle passed instead.
  q.pmo.Options = 0;
  q.pmo.Context = static_cast<KJHOBJ>(context);
  EXPECT_EQ(Put(q, &cc), 0);
  EXPECT_EQ(std::memcmp(&fake::K().putOptions.Context, &zsqNULL_KERNEL_HANDLE, sizeof(zsqKernelHandle)), 0)
      << "without a context option the null handle";
}

TEST_F(PutChecks, PutOneChecksItsDescriptorForTrustedCallersTooAndMakesNoEntry) {
  // Put-one has an object descriptor where put has a handle, and checks it last of all. Several
  // rows therefore carry an invalid descriptor next to their own fault.
  struct Case {
    const char *what;
    std::function<void(PutCall &)> setUp;
    int32_t reason;
    const char *ffst = nullptr; // the report the check raises, under put-one's own function number
  } cases[] = {
      {"handle limit before the buffer", [this](PutCall &p) { SetMaxHandles(2); p.length = -1; },
       KJRC_HANDLE_NOT_AVAILABLE},
      {"buffer length", [](PutCall &p) { p.length = -1; p.md.Version = 5; }, KJRC_BUFFER_LENGTH_ERROR},
      {"message descriptor before the object descriptor", [](PutCall &p) { p.md.Version = 5; p.od.Version = 9; },
       KJRC_MD_ERROR},
      {"transmission header expiry before the options, without a report", [](PutCall &p) {
         // The embedded expiry is compared before the options are judged, so 0x8000, which the
         // next row shows to be refused on its own, stays unreported.
         Xmit(p, 428, 50);
         p.pmo.Options = 0x8000;
       }, KJRC_EXPIRY_ERROR},
      {"put-one options", [](PutCall &p) { p.pmo.Options = 0x8000; p.od.Version = 9; }, KJRC_OPTIONS_ERROR},
      {"expiry-check mode before the object descriptor", [](PutCall &p) {
         labpProcessAnchor->ExpiryChecks = 1;
         p.md.Expiry = 100;
         p.od.Version = 9;
       }, KJRC_EXPIRY_ERROR, "ZS006001"},
      {"object descriptor", [](PutCall &p) { p.od.ObjectType = KJOT_Q_MGR; }, KJRC_OBJECT_TYPE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ffst != nullptr) ExpectFfst(c.ffst);
    // Undoes the limit of 2 from the first row; otherwise the later rows would all stop at the
    // handle check.
    SetMaxHandles(256);
    PutCall p = Default();
    c.setUp(p);
    int32_t cc = -1;
    EXPECT_EQ(Put1(p, &cc), c.reason);
    EXPECT_FALSE(KernelCalled());
    labpProcessAnchor->ExpiryChecks = 0;
  }

  zsqMarkTrustedPCD(pcd_);
  PutCall p = Default();
  p.od.ObjectType = KJOT_Q_MGR;
  // The negative length is skipped for a marked connection, so the refusal can only come from the
  // object type.
  p.length = -1;
  int32_t cc = -1;
  EXPECT_EQ(Put1(p, &cc), KJRC_OBJECT_TYPE_ERROR) << "the descriptor check holds for trusted callers";
  EXPECT_FALSE(KernelCalled());

  // Put-one opens, puts and closes within one kernel call, so neither the table nor the counter
  // may move.
  const uint32_t inUse = pcd_->Objects.InUse;
  const int32_t count = pcd_->OpenHandleCount;
  PutCall good = Default();
  SetName(good.od.AlternateUserId, 12, "alt");
  EXPECT_EQ(Put1(good, &cc), 0);
  EXPECT_EQ(fake::Last("kpiKJPUT1").args[2], 1);
  EXPECT_EQ(std::string(fake::K().objDesc.AlternateUserId, 12), Padded("alt", 12));
  EXPECT_EQ(good.od.KnownDestCount, 7) << "the counts come back into the caller's descriptor";
  EXPECT_EQ(std::string(reinterpret_cast<char *>(good.md.MsgId), 14), "PUT-MESSAGE-ID");
  EXPECT_EQ(pcd_->Objects.InUse, inUse);
  EXPECT_EQ(pcd_->OpenHandleCount, count);
}

// ---- inquire, set, units of work, browse unlock -----------------------------------------

TEST_F(CallChecks, InquireAndSetCheckTheirCountsForEveryCaller) {
  const uint32_t hobj = Open(KJOO_INQUIRE);
  // The mark would let open and get past their structure checks. Here it must change nothing,
  // since the counts are checked for every caller.
  zsqMarkTrustedPCD(pcd_);
  fake::K().calls.clear();
  // Each row leaves -1 in the fields checked after its own, so the columns from left to right are
  // also the order of the checks.
  struct Case {
    const char *what;
    uint32_t hconn, hobj;
    int32_t selectors, ints, chars;
    int32_t reason;
  } cases[] = {
      {"connection", 7, 7, -1, -1, -1, KJRC_HCONN_ERROR},
      {"object", hconn_, 7, -1, -1, -1, KJRC_HOBJ_ERROR},
      {"selector count", hconn_, hobj, -1, -1, -1, KJRC_SELECTOR_COUNT_ERROR},
      {"selector limit", hconn_, hobj, 257, -1, -1, KJRC_SELECTOR_LIMIT_EXCEEDED},
      {"integer count", hconn_, hobj, 256, -1, -1, KJRC_INT_ATTR_COUNT_ERROR},
      {"character length", hconn_, hobj, 0, 0, -1, KJRC_CHAR_ATTR_LENGTH_ERROR},
  };
  // Both verbs take the same parameters, so one table covers both and shows that their order is
  // the same.
  for (auto verb : {zsqKJINQ, zsqKJSET}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      int32_t cc = -1, rs = -1;
      EXPECT_EQ(verb(&context_, c.hconn, c.hobj, c.selectors, nullptr, c.ints, nullptr, c.chars, nullptr, &cc, &rs),
                c.reason);
      EXPECT_FALSE(KernelCalled());
    }
  }
  PerConnObject *obj = nullptr;
  ASSERT_EQ(zsqVerifyObj(pcd_, hobj, &obj), 0u);
  int32_t cc = -1, rs = -1;
  // 256 selectors with null arrays are accepted: the checks look at the counts, and the arrays are
  // left to the kernel.
  EXPECT_EQ(zsqKJINQ(&context_, hconn_, hobj, 256, nullptr, 2, nullptr, 0, nullptr, &cc, &rs), 0);
  EXPECT_EQ(zsqKJSET(&context_, hconn_, hobj, 1, nullptr, 1, nullptr, 8, nullptr, &cc, &rs), 0);
  EXPECT_EQ(fake::Last("kpiKJINQ").args, (std::vector<int64_t>{100, fake::Serial(obj->KernelObject), 256, 2, 0}));
  EXPECT_EQ(fake::Last("kpiKJSET").args, (std::vector<int64_t>{100, fake::Serial(obj->KernelObject), 1, 1, 8}));
}

TEST_F(CallChecks, UnitOfWorkVerbsPassTheConnectionToTheKernel) {
  int32_t cc = -1, rs = -1;
  EXPECT_EQ(zsqKJCMIT(&context_, hconn_, &cc, &rs), 0);
  // Commit and backout go through the same kernel entry and differ in the last argument alone, 4
  // for commit and 5 for backout.
  EXPECT_EQ(fake::Last("kpiSyncPoint").args, (std::vector<int64_t>{100, -1, 0x7FFFFFFF, 0, 4}));
  EXPECT_EQ(zsqKJBACK(&context_, hconn_, &cc, &rs), 0);
  EXPECT_EQ(fake::Last("kpiSyncPoint").args, (std::vector<int64_t>{100, -1, 0x7FFFFFFF, 0, 5}));
  int32_t rmids[2] = {1, 2};
  EXPECT_EQ(zsqKJBEGIN(&context_, hconn_, 2, rmids, nullptr, nullptr, nullptr, 99, &cc, &rs), 0);
  EXPECT_EQ(fake::Last("kpiKJBEGIN").args, (std::vector<int64_t>{100, 2}));
  EXPECT_EQ(zsqXAParticipantFailure(&context_, hconn_, 1, 2, rmids, &cc, &rs), 0);
  EXPECT_EQ(fake::Last("kpiXAParticipantFailure").args, (std::vector<int64_t>{100, 1, 2}));

  fake::K().calls.clear();
  // A number that names no connection. All four verbs have to stop there without a kernel call.
  EXPECT_EQ(zsqKJCMIT(&context_, 1, &cc, &rs), KJRC_HCONN_ERROR);
  EXPECT_EQ(zsqKJBACK(&context_, 1, &cc, &rs), KJRC_HCONN_ERROR);
  EXPECT_EQ(zsqKJBEGIN(&context_, 1, 2, rmids, nullptr, nullptr, nullptr, 0, &cc, &rs), KJRC_HCONN_ERROR);
  EXPECT_EQ(zsqXAParticipantFailure(&context_, 1, 1, 2, rmids, &cc, &rs), KJRC_HCONN_ERROR);
  EXPECT_FALSE(KernelCalled());
}

TEST_F(CallChecks, BrowseUnlockChecksEveryCallerAndPassesStopCodesOn) {
  const uint32_t queue = Open(KJOO_BROWSE);
  const uint32_t process = OpenNonQueue();
  // A marked caller gets its get options checked here, although the same mark lets options of -1
  // through in a get.
  zsqMarkTrustedPCD(pcd_);
  fake::K().calls.clear();
  KJGMO good = GetOptions();
  KJGMO bad = GetOptions();
  // Used in all three rows, so the first two show that the connection and the object kind are
  // judged before the options.
  bad.Options = KJGMO_MSG_UNDER_CURSOR | 0x800 | 0x10 /* two browse options */;
  struct Case {
    const char *what;
    uint32_t hconn, hobj;
    const KJGMO *gmo;
    int32_t reason;
  } cases[] = {
      {"connection", 3, queue, &bad, KJRC_HCONN_ERROR},
      {"not a queue", hconn_, process, &bad, KJRC_HOBJ_ERROR},
      {"get options", hconn_, queue, &bad, KJRC_OPTIONS_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int32_t cc = -1, rs = -1;
    EXPECT_EQ(zsqBrowseUnlock(&context_, c.hconn, c.hobj, c.gmo, &cc, &rs), c.reason);
    EXPECT_FALSE(KernelCalled());
  }
  int32_t cc = -1, rs = -1;
  fake::Script("kpiBrowseUnlock", 2, kStopAll);
  // The code comes back as it is, not as KJRC_UNEXPECTED_ERROR, and the queue manager keeps
  // running. The other verbs in the next test treat the same code differently.
  EXPECT_EQ(zsqBrowseUnlock(&context_, hconn_, queue, &good, &cc, &rs), kStopAll);
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(Status(), zapSTATUS_RUNNING) << "browse unlock does not take the stop-code exit";
}

// ---- the stop-code exit --------------------------------------------------------------------

TEST_F(CallChecks, StopCodesFromTheKernelBecomeUnexpectedErrorAndAStopAllEndsTheQueueManager) {
  // Opened for input, output and inquire at once, so that one handle serves get, put, inquire and
  // close.
  const uint32_t hobj = Open(KJOO_INPUT_SHARED | KJOO_OUTPUT | KJOO_INQUIRE);
  struct Verb {
    const char *kernel;
    std::function<int32_t(int32_t *, int32_t *)> call;
  };
  KJMD md = MessageDescriptor();
  KJGMO gmo = GetOptions();
  KJPMO pmo = PutOptions();
  KJOD od = QueueDescriptor();
  char buffer[8] = {};
  int32_t length = 0;
  const Verb verbs[] = {
      {"kpiKJOPEN",
       [&](int32_t *cc, int32_t *rs) {
         uint32_t h = 0;
         return zsqKJOPEN(&context_, hconn_, 0, &od, nullptr, nullptr, KJOO_OUTPUT, &h, 2, cc, rs);
       }},
      {"kpiKJGET",
       [&](int32_t *cc, int32_t *rs) {
         return zsqKJGET(&context_, hconn_, 0, hobj, &md, &gmo, buffer, 8, &length, 2, cc, rs);
       }},
      {"kpiKJPUT",
       [&](int32_t *cc, int32_t *rs) {
         return zsqKJPUT(&context_, hconn_, 0, hobj, &md, &pmo, nullptr, nullptr, 8, buffer, 2, cc, rs);
       }},
      {"kpiKJINQ",
       [&](int32_t *cc, int32_t *rs) {
         return zsqKJINQ(&context_, hconn_, hobj, 0, nullptr, 0, nullptr, 0, nullptr, cc, rs);
       }},
      {"kpiSyncPoint", [&](int32_t *cc, int32_t *rs) { return zsqKJCMIT(&context_, hconn_, cc, rs); }},
      {"kpiKJCLOSE",
       [&](int32_t *cc, int32_t *rs) {
         // A copy, because hobj is used again after the loop. The close is refused by the scripted
         // stop code, so the object is still open then.
         uint32_t h = hobj;
         return zsqKJCLOSE(&context_, hconn_, &h, 0, cc, rs);
       }},
  };
  for (const Verb &v : verbs) {
    SCOPED_TRACE(v.kernel);
    fake::Script(v.kernel, 2, kStop);
    int32_t cc = -1, rs = -1;
    EXPECT_EQ(v.call(&cc, &rs), KJRC_UNEXPECTED_ERROR);
    EXPECT_EQ(cc, 2);
    EXPECT_EQ(rs, KJRC_UNEXPECTED_ERROR);
    EXPECT_EQ(Status(), zapSTATUS_RUNNING) << "0x40406109 leaves the status";
  }
  // The returned reason is the same as for kStop; the changed status is what tells the two codes
  // apart. It comes last because the queue manager is ending from here on.
  fake::Script("kpiKJGET", 2, kStopAll);
  int32_t cc = -1, rs = -1;
  EXPECT_EQ(zsqKJGET(&context_, hconn_, 0, hobj, &md, &gmo, buffer, 8, &length, 2, &cc, &rs), KJRC_UNEXPECTED_ERROR);
  EXPECT_EQ(Status(), zapSTATUS_ENDING_PREEMPTIVELY);
}

TEST_F(CallChecks, UnreadableMaxHandlesFailsEachCountingVerbWithItsOwnReport) {
  // Removes the object that holds the attribute record, so the limit can't be read. The verbs must
  // fail then, and not carry on as if there were no limit.
  anchor_->Dap.QMgrObject = NULL_HSHMEMB;
  KJOD od = QueueDescriptor();
  KJMD md = MessageDescriptor();
  KJPMO pmo = PutOptions();
  char buffer[8] = {};
  char pad[48];
  SetName(pad, sizeof pad, "PAD1");
  uint32_t handle = 0;
  // The three verbs that count a new handle. Their reports differ in the function number, so that
  // a report names the verb in which the reading failed.
  struct Case {
    const char *ffst; // each verb reports under its own function number
    std::function<int32_t(int32_t *, int32_t *)> call;
  } cases[] = {
      {"ZS002010",
       [&](int32_t *cc, int32_t *rs) {
         return zsqKJOPEN(&context_, hconn_, 0, &od, nullptr, nullptr, KJOO_OUTPUT, &handle, 2, cc, rs);
       }},
      {"ZS006010",
       [&](int32_t *cc, int32_t *rs) {
         return zsqKJPUT1(&context_, hconn_, 0, nullptr, nullptr, nullptr, &od, &md, &pmo, nullptr, nullptr, nullptr,
                          8, buffer, 2, cc, rs);
       }},
      {"ZS290010", [&](int32_t *cc, int32_t *rs) { return zsqSPIOpenScratchPad(&context_, hconn_, pad, &handle, cc, rs); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ffst);
    ExpectFfst(c.ffst);
    int32_t cc = -1, rs = -1;
    EXPECT_EQ(c.call(&cc, &rs), KJRC_UNEXPECTED_ERROR);
    EXPECT_EQ(cc, 2);
    EXPECT_FALSE(KernelCalled());
    // This test opens nothing beforehand, so the expected number is 0 itself and no earlier count
    // has to be taken.
    EXPECT_EQ(pcd_->Objects.InUse, 0u) << "no entry is left behind";
    EXPECT_EQ(handle, 0u);
  }
}

}  // namespace
