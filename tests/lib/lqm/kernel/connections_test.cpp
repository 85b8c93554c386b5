// Connections: connect and its tags, options and trust, the workload exit, disconnect, adopt user,
// the uncommitted-message limit, and connects and disconnects killed half-way.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <random>
#include <thread>

#include "../kernel_fixture.h"
#include "authority_interface.h"
#include "connection_tables.h"
#include "module_loading.h"

namespace {

using kjmtest::Child;
using kjmtest::ChildSignal;
using kjmtest::Connect;
using kjmtest::ConnectionsOnList;
using kjmtest::Disconnect;
using kjmtest::KernelTest;
using kjmtest::Padded;
using kjmtest::Persistence;

// The authorization service as these tests script it: every check passes unless its bits are refused.
struct AuthorityFake {
  // A mask: a check is refused when it asks for at least one of these bits. With 0 every check
  // passes.
  uint32_t refused = 0;
  std::vector<std::string> asked; // "user|object|type|authority"
};
// One record for the whole process, since the service function below is a plain C function and
// cannot be handed the fixture.
AuthorityFake &Authority() {
  static AuthorityFake fake;
  return fake;
}

}  // namespace

// It stands outside the unnamed namespace and has C linkage so that the kernel's calls bind to it.
extern "C" ReturnCode gpiCheckObjectAuthority(DapContext *, const char *, EntityData *entity, const char *objectName,
                                              uint32_t objectType, uint32_t authority) noexcept {
  // The user keeps all 12 characters and the object name its first 8, blanks included, so alice's
  // connect to QM1 is recorded as "alice", seven blanks, "|QM1", five blanks, "|4|1". Expected
  // strings must carry the same padding.
  Authority().asked.push_back(std::string(entity->EntityNamePtr, 12) + "|" + std::string(objectName, 48).substr(0, 8) +
                              "|" + std::to_string(objectType) + "|" + std::to_string(authority));
  return (authority & Authority().refused) != 0 ? lrcE_NOT_AUTHORIZED : 0;
}

namespace {

class Connections : public KernelTest {
 protected:
  // The record is static and outlives a test, so it is cleared here. This comes before the base
  // set-up so that nothing is refused there because of the test before.
  void SetUp() override {
    Authority() = AuthorityFake{};
    KernelTest::SetUp();
  }
  // Some tests point the context at a block on their own stack. That block is gone by now, so the
  // pointer must be cleared before the base class uses the context again.
  void TearDown() override {
    context_.PerConnData = nullptr;
    KernelTest::TearDown();
  }
  // Walks the connection list in its order. A walk that finds the list broken fails the test here,
  // but what was collected is still returned.
  std::vector<KernelConnection *> Listed() {
    std::vector<KernelConnection *> out;
    EXPECT_TRUE(ConnectionsOnList(KAnchor(), &out));
    return out;
  }
  // Joins every error log below the queue manager's root. Directory order is not defined, so the
  // result is fit for finding a message number but not for judging the order of messages.
  std::string ErrorLogs() {
    std::string all;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root()))
      if (e.path().filename() == "AKJERR01.LOG") all += kjmtest::ReadFile(e.path().string());
    return all;
  }
  // The attribute is read at connect, so it has to be set before the connection that is to use it.
  // It is blank-padded to 128 characters.
  void SetWorkloadExit(const std::string &attribute) {
    kqaSetCharField(qmgr_->Attributes.QMgr.WorkloadExit, 128, attribute.c_str());
  }
  // The mutex layer reports each takeover of the anchor mutex from a dead holder.
  void AllowTakeovers() {
    // These reports are allowed and not expected, because a child may be killed at a moment when
    // it does not hold the mutex, and then there is no takeover to report.
    AllowFfst("XC027042");
    AllowFfst("XC027048");
    AllowFfst("XC027049");
  }
};

// argv: root. Connects with its own process id and waits to be killed.
KJM_CHILD(connect_and_wait) {
  DapContext context{};
  HQC hconn = NULL_HQC;
  if (kjmtest::JoinAndConnect(argv, &context, &hconn) == nullptr) return 10;
  // The signal is sent only after the connect has succeeded, so a parent that has waited for it
  // can rely on finding the connection on the list.
  ChildSignal("connected");
  // The child must not return: its connection has to stay on the list while the parent looks at
  // it.
  for (;;) pause();
}

TEST_F(Connections, ConnectsFromTwoProcessesDrawTheirTagsFromTheCounterByProcessId) {
  // The counter is read before either child starts. Each connect adds its process id to the
  // counter and takes the sum as its tag. From 100, process ids 2000 and 2001 give the tags 2100
  // and 4101, and the counter ends at 4101.
  const uint32_t n = KAnchor()->TagCounter;
  Child first = Child::Start("connect_and_wait", {root()});
  ASSERT_TRUE(first.WaitFor("connected"));
  // The second child starts only after the first has connected, which fixes the order of both the
  // list and the sums.
  Child second = Child::Start("connect_and_wait", {root()});
  ASSERT_TRUE(second.WaitFor("connected"));
  const std::vector<KernelConnection *> listed = Listed();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]->ProcessId, first.pid());
  EXPECT_EQ(listed[0]->Tag, n + static_cast<uint32_t>(first.pid()));
  EXPECT_EQ(listed[1]->ProcessId, second.pid());
  EXPECT_EQ(listed[1]->Tag, n + static_cast<uint32_t>(first.pid()) + static_cast<uint32_t>(second.pid()));
  EXPECT_EQ(KAnchor()->TagCounter, listed[1]->Tag);
}

TEST_F(Connections, AConnectionIsFilledFromTheConnectAndTheQueueManager) {
  qmgr_->Attributes.QMgr.MaxMessageLength = 4194304;
  HQC hconn = NULL_HQC;
  uint32_t tag = 0;
  int32_t compCode = -1, reason = -1;
  // The process id is an argument, so 4242 shows that the connection takes what the connect passes
  // and not the id of the calling process.
  Connect(&context_, 0x20, &hconn, &tag, &compCode, &reason, "alice", 4242);
  ASSERT_EQ(compCode, 0) << reason;
  KernelConnection *c = kqiConnectionAddress(hconn);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::string(c->Identity.UserIdentifier, 12), Padded("alice", 12));
  // The saved copy starts equal to the identity in use; an adoption replaces only the latter, and
  // a restore goes back to the former.
  EXPECT_EQ(std::memcmp(&c->SavedIdentity, &c->Identity, sizeof c->Identity), 0);
  EXPECT_EQ(c->ApplType, 6);
  EXPECT_EQ(c->ProcessId, 4242);
  EXPECT_EQ(c->Options, 0x20u);
  EXPECT_EQ(c->MaxMsgLength, 4194304);
  EXPECT_EQ(c->Tag, tag);
  EXPECT_TRUE(xstEqualHQC(c->Self, hconn));
  EXPECT_TRUE(xstIsNullHQC(c->Waiter) && xstIsNullHQC(c->Event));
  EXPECT_EQ(c->Handles.LinkOffset, 8u);
  // The connect authority was asked on the queue-manager object for the connecting user.
  EXPECT_EQ(Authority().asked, std::vector<std::string>{Padded("alice", 12) + "|QM1     |4|1"});
  EXPECT_EQ(Listed().size(), 1u);
}

TEST_F(Connections, AnInvalidOptionFailsTheConnectWithAReportAndLeavesNothing) {
  HQC hconn = NULL_HQC;
  int32_t compCode = -1, reason = -1;
  Connect(&context_, 0x8, &hconn, nullptr, &compCode, &reason);
  EXPECT_EQ(compCode, 2);
  EXPECT_EQ(reason, 2195);
  EXPECT_TRUE(xstIsNullHQC(hconn));
  EXPECT_TRUE(Listed().empty());
  ExpectFfst("KN142001");
  // The cells came back: the next connect takes the same cell.
  HQC next = NULL_HQC;
  ASSERT_NE(ConnectHere(&next), nullptr);
}

// One kind of caller and the completion code it must get. The trusted mark has a meaning only when
// there is a block to carry it.
struct Trust {
  const char *name;
  bool block;   // the request comes through the server side's checks
  bool trusted; // ... on a connection the server made for itself
  int32_t compCode;
};

TEST_F(Connections, TheInternalOptionBitsAreAcceptedOnlyFromTrustedCallers) {
  const Trust cases[] = {
      {"an application's request", true, false, 2},
      {"the server's own connection", true, true, 0},
      {"the queue manager's own code", false, false, 0},
  };
  // Six options by three callers make eighteen connects, of which the six from an untrusted block
  // are refused with 2195.
  for (uint32_t option : {0x100u, 0x200u, 0x400u, 0x800u, 0x1000u, 0x2000u}) {
    for (const Trust &c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " option " << std::hex << option);
      PerConnData pcd{};
      pcd.Trusted = c.trusted ? 1 : 0;
      // A null block is how the queue manager's own code appears to the connect, so the checks for
      // the server side do not apply to it.
      context_.PerConnData = c.block ? &pcd : nullptr;
      HQC hconn = NULL_HQC;
      int32_t compCode = -1, reason = -1;
      Connect(&context_, option | 0x1, &hconn, nullptr, &compCode, &reason);
      EXPECT_EQ(compCode, c.compCode) << reason;
      if (compCode == 0) {
        // The options are kept exactly as asked: option 0x100 is sent as 0x101 and must be found
        // as 0x101.
        EXPECT_EQ(kqiConnectionAddress(hconn)->Options, option | 0x1);
        // Each accepted connection is ended at once, so that the empty list at the end proves the
        // refused ones left nothing.
        EXPECT_EQ(Disconnect(&context_, &hconn), 0u);
      } else {
        EXPECT_EQ(reason, 2195);
      }
    }
  }
  ExpectFfst("KN142002");
  EXPECT_TRUE(Listed().empty());
}

TEST_F(Connections, APrivilegedConnectNeedsSetAuthorityAndARefusedConnectTakesNoCell) {
  // Only the set authority is refused, so the plain connect authority would pass and the 2035 must
  // come from the extra check that option 0x10 brings.
  Authority().refused = kqiAUTH_SET;
  HQC hconn = NULL_HQC;
  int32_t compCode = -1, reason = -1;
  Connect(&context_, 0x10, &hconn, nullptr, &compCode, &reason);
  EXPECT_EQ(compCode, 2);
  EXPECT_EQ(reason, 2035);
  ExpectFfst("KN142003");

  // Now the ordinary connect authority is refused and no privileged option is given. The reason is
  // the same 2035.
  Authority().refused = kqiAUTH_CONNECT;
  Connect(&context_, 0, &hconn, nullptr, &compCode, &reason);
  EXPECT_EQ(compCode, 2);
  EXPECT_EQ(reason, 2035);
  EXPECT_TRUE(Listed().empty());

  // The same privileged connect succeeds once nothing is refused, so the earlier failure was due
  // to authority and not to the option.
  Authority().refused = 0;
  Connect(&context_, 0x10, &hconn, nullptr, &compCode, &reason);
  EXPECT_EQ(compCode, 0) << reason;
  EXPECT_EQ(kqiConnectionAddress(hconn)->Options, 0x10u);
}

TEST_F(Connections, DisconnectFreesTheCellAsQuestionConAndTakesItOffTheList) {
  HQC first = NULL_HQC, second = NULL_HQC;
  KernelConnection *a = ConnectHere(&first);
  KernelConnection *b = ConnectHere(&second);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  int32_t compCode = -1, reason = -1;
  EXPECT_EQ(Disconnect(&context_, &first, 0, &compCode, &reason), 0u);
  EXPECT_EQ(compCode, 0);
  EXPECT_TRUE(xstIsNullHQC(first)) << "the caller's handle is null";
  // The cell's storage can still be read through the old pointer after it is freed. The changed
  // first letter of its eye-catcher marks the cell as no longer a connection.
  EXPECT_EQ(std::memcmp(a->StrucId, "?CON", 4), 0);
  EXPECT_EQ(Listed(), std::vector<KernelConnection *>{b});
  EXPECT_EQ(kqiConnectionAddress(first), nullptr);
  EXPECT_EQ(Disconnect(&context_, &second), 0u);
  EXPECT_TRUE(Listed().empty());
}

TEST_F(Connections, DisconnectEndsTheUnitOfWorkAsItsFlagsAndTheCommitFlagSay) {
  // A null call means that disconnect must make no syncpoint call at all; the action is then not
  // looked at.
  struct Case {
    uint32_t contextOptions;
    ReturnCode active;
    int32_t commit;
    const char *call;
    int64_t action;
  };
  // With a unit active, commit 1 asks for action 4 and commit 0 for action 5. No active unit means
  // no call. With context option 0x40 the call goes to tmxSyncPoint, even though the store reports
  // nothing active, and with 0x48 neither is called although a unit is active.
  const Case cases[] = {
      {0, lrcE_S_STILL_ACTIVE, 0, "apiSyncPoint", 5},
      {0, lrcE_S_STILL_ACTIVE, 1, "apiSyncPoint", 4},
      {0, 0, 1, nullptr, -1},
      {0x40, 0, 1, "tmxSyncPoint", 4},
      {0x48, lrcE_S_STILL_ACTIVE, 1, nullptr, -1},
  };
  const uint32_t options = context_.Options;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "options " << std::hex << c.contextOptions << " commit " << c.commit);
    HQC hconn = NULL_HQC;
    ASSERT_NE(ConnectHere(&hconn), nullptr);
    // Cleared after the connect, so that only calls made by the disconnect are counted.
    Persistence().calls.clear();
    Persistence().queryActive = c.active;
    context_.Options = c.contextOptions;
    EXPECT_EQ(Disconnect(&context_, &hconn, c.commit), 0u);
    // The options are put back before the checks, so the next connect and the tear-down run with
    // the context's own.
    context_.Options = options;
    // The two kinds of call are added together, so a case also fails if both are made or the wrong
    // one comes on top of the right one.
    EXPECT_EQ(Persistence().Count("apiSyncPoint") + Persistence().Count("tmxSyncPoint"), c.call != nullptr ? 1u : 0u);
    if (c.call != nullptr) {
      EXPECT_EQ(Persistence().Last(c.call), c.action);
    }
  }
  // The fake outlives the loop; left as it was, it would go on telling later callers that a unit
  // is active.
  Persistence().queryActive = 0;
}

TEST_F(Connections, AHandleThatNamesNoConnectionIsReportedNotDisconnected) {
  HQC hconn = NULL_HQC;
  ASSERT_NE(ConnectHere(&hconn), nullptr);
  // Disconnect sets the caller's handle to null, so the copy is what still points at the freed
  // cell.
  HQC copy = hconn;
  EXPECT_EQ(Disconnect(&context_, &hconn), 0u);
  int32_t compCode = -1, reason = -1;
  // The return code and the reason agree: the low half of 0x20800893 is 0x0893, which is 2195.
  EXPECT_EQ(Disconnect(&context_, &copy, 0, &compCode, &reason), 0x20800893u);
  EXPECT_EQ(compCode, 2);
  EXPECT_EQ(reason, 2195);
  ExpectFfst("KN009009");
}

struct ExitName {
  const char *attribute;
  const char *module;
  const char *function;
};

// This needs no queue manager, only the parser. Blanks and tabs around both names are dropped, a
// missing parenthesis leaves the function empty, a missing closing one is accepted, and text after
// the closing one is ignored.
TEST(WorkloadExit, TheAttributeNamesAModuleAndAFunctionInParentheses) {
  const ExitName cases[] = {
      {"  mod(fn)", "mod", "fn"},
      {"mod", "mod", ""},
      {"", "", ""},
      {"  /opt/exits/lib(entry", "/opt/exits/lib", "entry"},
      {"\tmod ( fn ) trailing", "mod", "fn"},
  };
  for (const ExitName &c : cases) {
    char attribute[128];
    kqaSetCharField(attribute, 128, c.attribute);
    // One byte longer than the attribute, so that a name filling all 128 characters still has room
    // for its terminating zero.
    char module[129], function[129];
    kqiParseWorkloadExit(attribute, module, function);
    EXPECT_STREQ(module, c.module) << c.attribute;
    EXPECT_STREQ(function, c.function) << c.attribute;
  }
}

TEST_F(Connections, AWorkloadExitThatCannotBeLoadedGivesWarning2267AndTheConnectionWorksWithoutIt) {
  SetWorkloadExit("  /no/such/exit(ChooseQueue)");
  HQC hconn = NULL_HQC;
  int32_t compCode = -1, reason = -1;
  Connect(&context_, 0, &hconn, nullptr, &compCode, &reason);
  // A completion code of 1 is a warning: the handle is valid and must be disconnected like any
  // other.
  EXPECT_EQ(compCode, 1);
  EXPECT_EQ(reason, 2267);
  KernelConnection *c = kqiConnectionAddress(hconn);
  ASSERT_NE(c, nullptr) << "the connection stands";
  EXPECT_EQ(zutFromLocalAddress(c->ExitModule), nullptr);
  EXPECT_NE(ErrorLogs().find("AKJ7210"), std::string::npos);
  EXPECT_EQ(Disconnect(&context_, &hconn), 0u);
}

// References the module table holds for the module.
int32_t References(const std::string &module) {
  // Starts at -1, so that a query that writes no count is not mistaken for a module with no
  // references.
  int32_t count = -1;
  xcsQueryModuleTable(module.c_str(), &count);
  return count;
}

TEST_F(Connections, AWorkloadExitIsLoadedAtConnectAndUnloadedAtDisconnect) {
  const std::string module = std::string(KJM_TEST_INSTALL_ROOT) + "/lib/kjm_test_start";
  SetWorkloadExit("  " + module + "(plugin_init_calls)");
  HQC hconn = NULL_HQC;
  KernelConnection *c = ConnectHere(&hconn);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(zutFromLocalAddress(c->ExitModule), nullptr);
  EXPECT_NE(zutFromLocalAddress(c->ExitFunction), nullptr);
  // The connect takes one reference and the disconnect gives it back. A reference left over would
  // keep the module loaded after its last user has gone.
  EXPECT_EQ(References(module), 1);
  EXPECT_EQ(Disconnect(&context_, &hconn), 0u);
  EXPECT_EQ(References(module), 0);

  // Here the module loads but the function is not in it. The caller sees the same warning 2267 as
  // for a missing module; only the message in the log, 7212 and not 7210, tells the two apart.
  SetWorkloadExit("  " + module + "(NoSuchFunction)");
  int32_t compCode = -1, reason = -1;
  Connect(&context_, 0, &hconn, nullptr, &compCode, &reason);
  EXPECT_EQ(compCode, 1);
  EXPECT_EQ(reason, 2267);
  EXPECT_NE(ErrorLogs().find("AKJ7212"), std::string::npos);
  EXPECT_EQ(References(module), 0) << "the module is not kept without its function";
}

TEST_F(Connections, ARestoreWithTheConnectionsTagBringsBackItsIdentityAndAForeignTagEndsItsService) {
  HQC hconn = NULL_HQC;
  KernelConnection *c = ConnectHere(&hconn);
  ASSERT_NE(c, nullptr);
  zsqKernelHandle h;
  // The adopt call takes the same handle under another type, so its bytes are copied across.
  std::memcpy(&h, &hconn, sizeof h);
  UserContext bob{};
  std::memcpy(bob.UserIdentifier, "bob         ", 12);
  char name[28];
  std::memcpy(name, Padded("other-app", 28).data(), 28);
  uint8_t token[32] = {7};
  int32_t compCode = -1, reason = -1;
  kpiSPIAdoptUser(&context_, h, kqiADOPT_IDENTITY | kqiADOPT_APPL_NAME | kqiADOPT_APPL_TYPE, &bob, name, 11, token, 0,
                  &compCode, &reason);
  EXPECT_EQ(compCode, 0) << reason;
  EXPECT_EQ(std::string(c->Identity.UserIdentifier, 12), "bob         ");
  EXPECT_EQ(c->IdentityAdopted, 1);
  EXPECT_EQ(c->ApplType, 11);
  EXPECT_EQ(std::string(c->ApplName, 28), Padded("other-app", 28));
  // Alternate-user authority for the connection's user, connect authority for the new one.
  EXPECT_EQ(Authority().asked.back(), "bob         |QM1     |4|1");

  // The tag is the proof that the caller means this connection. One more than the right tag is
  // refused, and the adopted identity stays as it was.
  kpiSPIAdoptUser(&context_, h, kqiADOPT_RESTORE, &bob, name, 0, token, static_cast<int32_t>(c->Tag + 1), &compCode,
                  &reason);
  EXPECT_EQ(compCode, 2);
  EXPECT_EQ(reason, static_cast<int32_t>(0x40406109u));
  ExpectFfst("KN034002");
  EXPECT_EQ(std::string(c->Identity.UserIdentifier, 12), "bob         ");

  // The call passes bob, the other application name and type 0 once more, yet tester, kernel-test
  // and type 6 come back: a restore takes its values from what the connection saved and not from
  // its arguments.
  kpiSPIAdoptUser(&context_, h, kqiADOPT_RESTORE, &bob, name, 0, token, static_cast<int32_t>(c->Tag), &compCode,
                  &reason);
  EXPECT_EQ(compCode, 0);
  EXPECT_EQ(std::string(c->Identity.UserIdentifier, 12), Padded("tester", 12));
  EXPECT_EQ(c->ApplType, 6);
  EXPECT_EQ(std::string(c->ApplName, 28), Padded("kernel-test", 28));
}

TEST_F(Connections, AnAdoptionTheConnectionsUserMayNotMakeChangesNothing) {
  HQC hconn = NULL_HQC;
  KernelConnection *c = ConnectHere(&hconn);
  ASSERT_NE(c, nullptr);
  zsqKernelHandle h;
  std::memcpy(&h, &hconn, sizeof h);
  // Set after the connect, which has to succeed first. The adoption then fails on the connection
  // user's own right to name another user, before anything in the connection is changed.
  Authority().refused = kqiAUTH_ALTERNATE_USER;
  UserContext bob{};
  std::memcpy(bob.UserIdentifier, "bob         ", 12);
  int32_t compCode = -1, reason = -1;
  kpiSPIAdoptUser(&context_, h, kqiADOPT_IDENTITY, &bob, nullptr, 0, nullptr, 0, &compCode, &reason);
  EXPECT_EQ(compCode, 2);
  EXPECT_EQ(reason, 2035);
  EXPECT_EQ(std::string(c->Identity.UserIdentifier, 12), Padded("tester", 12));
  EXPECT_EQ(c->IdentityAdopted, 0);
}

TEST_F(Connections, OnlyAPrivilegedConnectionIsFreeOfTheUncommittedMessageLimit) {
  // The answer is 1 when the limit applies and 0 when it does not; -1 would show that nothing was
  // written.
  int32_t bound = -1;
  EXPECT_EQ(kpiRunawayActive(&context_, &bound), 0u);
  EXPECT_EQ(bound, 0) << "no connection block";
  PerConnData pcd{};
  pcd.KernelConnection = zsqNULL_KERNEL_HANDLE;
  context_.PerConnData = &pcd;
  EXPECT_EQ(kpiRunawayActive(&context_, &bound), 0u);
  EXPECT_EQ(bound, 0) << "no kernel connection";
  for (uint32_t options : {0u, 0x10u}) {
    HQC hconn = NULL_HQC;
    // The connect must run without the block, because with it the request would count as one from
    // the server side. The block is attached only for the question itself.
    context_.PerConnData = nullptr;
    ASSERT_NE(ConnectHere(&hconn, options), nullptr);
    std::memcpy(&pcd.KernelConnection, &hconn, sizeof hconn);
    context_.PerConnData = &pcd;
    EXPECT_EQ(kpiRunawayActive(&context_, &bound), 0u);
    // The unprivileged connection is bound by the limit, the one made with option 0x10 is not.
    EXPECT_EQ(bound, options == 0 ? 1 : 0);
    context_.PerConnData = nullptr;
    EXPECT_EQ(Disconnect(&context_, &hconn), 0u);
    // A block naming a freed connection is reported and treated as unbound.
    context_.PerConnData = &pcd;
    // The block still holds the handle copied before the disconnect, so it names a freed cell. The
    // call itself returns 0, and only the report expected at the end tells of it.
    EXPECT_EQ(kpiRunawayActive(&context_, &bound), 0u);
    EXPECT_EQ(bound, 0);
  }
  ExpectFfst("KN044001");
}

TEST(KernelStrip, LeadingAndTrailingWhiteSpaceGoesAndInnerSpaceStays) {
  const std::pair<const char *, const char *> cases[] = {
      {"  two words  ", "two words"}, {"    ", ""}, {"", ""}, {"\tword\n", "word"}, {"a  b", "a  b"}};
  for (const auto &[in, out] : cases) {
    // The text is copied into a buffer because string literals must not be written to.
    char text[32];
    std::snprintf(text, sizeof text, "%s", in);
    EXPECT_STREQ(kpiStrip(text), out) << '"' << in << '"';
  }
}

// argv: root, crash point. Arms the point and connects, then disconnects, until the point kills it.
KJM_CHILD(connect_until_killed) {
  // The crash point is set before the child joins the kernel, so it is armed for the connect as
  // well as for the disconnect.
  setenv("KJM_CRASH_POINT", argv[2], 1);
  DapContext context{};
  HQC hconn = NULL_HQC;
  if (kjmtest::JoinAndConnect(argv, &context, &hconn) == nullptr) return 10;
  Disconnect(&context, &hconn);
  // Reached only if the child lived through both calls. The parent insists on SIGKILL, so this
  // exit code, like 10, fails the test.
  return 12;
}

TEST_F(Connections, ADeathInsideTheConnectionListIsUndoneOrCompletedByTheNextConnect) {
  AllowTakeovers();
  HQC stays = NULL_HQC;
  // This connection stays listed throughout, which shows that the repair takes off the dead
  // child's entry and nothing else.
  KernelConnection *kept = ConnectHere(&stays);
  struct Case {
    const char *point;
    size_t listedAfter; // the test's own two connections: nothing of the child's stays
  };
  for (const Case &c : {Case{"kernel-list-insert-linked-008", 2}, Case{"kernel-list-remove-unlinked-009", 2}}) {
    SCOPED_TRACE(c.point);
    Child child = Child::Start("connect_until_killed", {root(), c.point});
    const int status = child.Wait();
    // The status is checked first, since a child that ended in another way never reached the point
    // and the checks below would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The same stage is expected after both deaths, also after the one in the insert, where the
    // cell was already linked.
    EXPECT_EQ(KAnchor()->Connections.Intent.Stage, kqiINTENT_REMOVE) << "the dead process left its intent";
    HQC next = NULL_HQC;
    // The repair is part of this connect: it settles the dead child's intent, and the new
    // connection then follows the kept one on the list.
    KernelConnection *added = ConnectHere(&next);
    EXPECT_EQ(Listed(), (std::vector<KernelConnection *>{kept, added}));
    EXPECT_EQ(c.listedAfter, Listed().size());
    // Ended here so that the next case starts again from the kept connection alone, which is why
    // both expect two.
    EXPECT_EQ(Disconnect(&context_, &next), 0u);
  }
}

// argv: root. Connects and disconnects until killed.
KJM_CHILD(connection_churn) {
  DapContext context{};
  if (!kjmtest::JoinKernel(argv, &context)) return 10;
  ChildSignal("running");
  std::vector<HQC> held;
  // Seeded with the process id, so that each child goes through its own sequence of connects and
  // disconnects.
  std::minstd_rand random(static_cast<unsigned>(getpid()));
  for (;;) {
    // With nothing held it must connect and with four held it must disconnect; in between it does
    // either with equal chance. This mixes inserts and removals on a list of changing length.
    if (held.size() < 4 && (held.empty() || random() % 2 == 0)) {
      HQC hconn = NULL_HQC;
      int32_t compCode = -1, reason = -1;
      Connect(&context, 0, &hconn, nullptr, &compCode, &reason);
      if (compCode != 0) return 11;
      held.push_back(hconn);
    } else {
      HQC hconn = held.back();
      held.pop_back();
      if (Disconnect(&context, &hconn) != 0) return 12;
    }
  }
}

TEST_F(Connections, KillsAtRandomPointsOfConnectAndDisconnectNeverLeaveTheListInconsistent) {
  AllowTakeovers();
  // The fixed seed repeats the same delays on each run, but where a kill falls still depends on
  // scheduling and on the child's own sequence.
  std::minstd_rand random(4711);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    Child child = Child::Start("connection_churn", {root()});
    ASSERT_TRUE(child.WaitFor("running"));
    // The child runs for 300 to 4299 microseconds after its signal, so that the kills are spread
    // over many points of the two calls.
    std::this_thread::sleep_for(std::chrono::microseconds(300 + random() % 4000));
    child.Kill(SIGKILL);
    // The child must be gone before the next connect, which has to find a dead holder and not one
    // that is still ending.
    child.Wait();
    HQC hconn = NULL_HQC;
    ASSERT_NE(ConnectHere(&hconn), nullptr) << "the next connect repairs the list";
    const std::vector<KernelConnection *> listed = Listed();
    // The child may die with several connections open, so no length is asked for: the walk must
    // find the list sound and the new connection must come last.
    EXPECT_EQ(listed.back(), kqiConnectionAddress(hconn));
    EXPECT_EQ(Disconnect(&context_, &hconn), 0u);
  }
}

}  // namespace
