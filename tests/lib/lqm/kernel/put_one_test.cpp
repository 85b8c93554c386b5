// The command messages that the queue manager's own put-one requests fill in:
// which commands each preparation takes, where it finds its parameters, and
// messages whose lengths would move the copy outside them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../objects_fixture.h"
#include "fakes/message_store_fakes.h"
#include "kjm_test.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/put_one.h"

namespace {

// A command message: the 36-byte header, then string parameters of 48 characters.
std::vector<uint8_t> Message(int32_t command, const std::vector<int32_t> &parameters, int32_t stringLength = 48) {
  // The header stays zero except for the command at 12 and the parameter count at 32. Two
  // parameters make a message of 36 + 2 * 68 = 172 bytes.
  std::vector<uint8_t> m(36, 0);
  // Takes m.data() anew on each call, because the resize for each parameter may move the buffer.
  auto word = [&](size_t at, int32_t v) { std::memcpy(m.data() + at, &v, 4); };
  word(12, command);
  word(32, static_cast<int32_t>(parameters.size()));
  for (int32_t p : parameters) {
    const size_t at = m.size();
    // The dots fill the whole new parameter; the five words then cover its first 20 bytes and
    // leave 48 dots, which the tests read as a string nobody has written to.
    m.resize(at + 20 + 48, '.');
    word(at, 4);
    // The length counts the parameter's own 20 fixed bytes as well as its string.
    word(at + 4, 20 + 48);
    word(at + 8, p);
    word(at + 12, 819);
    // Only the stated length follows the argument; the room behind it stays 48 characters, so a
    // larger value makes the message claim more than it holds.
    word(at + 16, stringLength);
  }
  return m;
}

std::string StringOf(const std::vector<uint8_t> &m, size_t parameter) {
  // Works only for messages built above, where each parameter takes 68 bytes: the string of
  // parameter 1 starts at 36 + 68 + 20 = 124.
  return std::string(reinterpret_cast<const char *>(m.data()) + 36 + parameter * 68 + 20, 48);
}

// One case: subscription chooses which of the two preparation functions is called, and command and
// parameters make up the message given to it.
struct Preparation {
  const char *name;
  bool subscription;
  int32_t command;
  std::vector<int32_t> parameters;
  ReturnCode result;
  const char *probe;  // the report it writes, or null
};

class PutOneMessages : public kjmtest::KjmTest, public ::testing::WithParamInterface<Preparation> {};

TEST_P(PutOneMessages, ThePreparationFillsTheChosenIdentifierOrRefusesTheMessage) {
  const Preparation &p = GetParam();
  if (p.probe != nullptr) ExpectFfst(p.probe);
  KernelConnection c{};
  // One repeated letter, unlike the dots, so that a filled string shows as 48 times Q.
  std::memset(c.TargetQMgrId, 'Q', sizeof c.TargetQMgrId);
  std::vector<uint8_t> m = Message(p.command, p.parameters);
  const ReturnCode rc = p.subscription ? kqiSetReposSubPCFParms(nullptr, &c, static_cast<int32_t>(m.size()), m.data())
                                       : kqiSetPutByUUIDParms(nullptr, &c, static_cast<int32_t>(m.size()), m.data());
  EXPECT_EQ(rc, p.result);
  // A refused message ends the case here; its strings are compared only after success.
  if (rc != 0) return;
  for (size_t i = 0; i < p.parameters.size(); ++i) {
    // Put by identifier fills the chosen identifier alone, a subscription the repository name too.
    // Other parameters must keep their dots, so a copy into the wrong place is caught.
    const bool filled = p.parameters[i] == kqiPCF_CHOSEN_QMGR_ID ||
                        (p.subscription && p.parameters[i] == kqiPCF_REPOSITORY_NAME);
    EXPECT_EQ(StringOf(m, i), std::string(48, filled ? 'Q' : '.')) << "parameter " << i;
  }
}

// The two functions take different commands, but both refuse 1006. The name of each row becomes
// part of the test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Commands, PutOneMessages,
    ::testing::Values(
        Preparation{"SubscriptionWhoseOnlyNameIsTheFirstParameter", true, 1000, {5502, 5517}, 0, nullptr},
        Preparation{"SubscriptionAmongOtherParameters", true, 1017, {2016, 5517, 3001, 5502}, 0, nullptr},
        Preparation{"SubscriptionCommand1006IsRefused", true, 1006, {5502, 5517}, krcE_UNEXPECTED_ERROR,
                    "KN182001"},
        Preparation{"SubscriptionWithoutParameter5502", true, 1001, {5517}, krcE_UNEXPECTED_ERROR, "KN182003"},
        Preparation{"PutByIdentifierTakesCommand1023", false, 1023, {5517}, 0, nullptr},
        Preparation{"PutByIdentifierRefusesCommand1006", false, 1006, {5517}, krcE_UNEXPECTED_ERROR, "KN183001"},
        Preparation{"PutByIdentifierWithoutParameter5517", false, 1016, {5502}, krcE_UNEXPECTED_ERROR,
                    "KN183003"}),
    [](const ::testing::TestParamInfo<Preparation> &info) { return info.param.name; });

class PutOneMessageBounds : public kjmtest::KjmTest {};

TEST_F(PutOneMessageBounds, AParameterCountOrStringLengthBeyondTheMessageIsRefusedUntouched) {
  AllowFfst("KN182002");
  AllowFfst("KN182004");
  KernelConnection c{};
  std::memset(c.TargetQMgrId, 'Q', sizeof c.TargetQMgrId);
  // A count that promises a parameter the message does not hold.
  std::vector<uint8_t> m = Message(1000, {5502, 5517});
  // The count says 3 while the message ends after two parameters, at byte 172; the length passed
  // to the call stays the true one.
  int32_t count = 3;
  std::memcpy(m.data() + 32, &count, 4);
  EXPECT_EQ(kqiSetReposSubPCFParms(nullptr, &c, static_cast<int32_t>(m.size()), m.data()), krcE_UNEXPECTED_ERROR);
  // A string length larger than the parameter: nothing is copied.
  std::vector<uint8_t> n = Message(1000, {5502, 5517}, 4096);
  // Both parameters claim 4096 characters and hold 48, and both are checked for dots afterwards,
  // so the refusal must come before any copy.
  EXPECT_EQ(kqiSetReposSubPCFParms(nullptr, &c, static_cast<int32_t>(n.size()), n.data()), krcE_UNEXPECTED_ERROR);
  EXPECT_EQ(StringOf(n, 0), std::string(48, '.'));
  EXPECT_EQ(StringOf(n, 1), std::string(48, '.'));
}

}  // namespace

namespace {

using kjmtest::Descriptor;
using kjmtest::Outcome;

// Put-one through the verb, as the server side calls it, over the test's catalogue and store.
class PutOneVerb : public kjmtest::MessageObjectsTest {
 protected:
  void SetUp() override {
    MessageObjectsTest::SetUp();
    if (HasFatalFailure()) return;
    q_ = DefineLocal("Q1");
    ASSERT_NE(q_, nullptr);
    q_->Attributes.Local.MaxDepth = 100;
    q_->Attributes.Local.MaxMessageLength = 4 * 1024 * 1024;
  }
  // Works on a header holding a copy of the caller's descriptor and copies it back after the call,
  // so that a test sees what the put filled in, whether or not it succeeded.
  Outcome PutOne(KJOD *od, const std::string &data, KJMD *md, uint32_t options, HQC contextHandle = NULL_HQC) {
    MessageHeader header{};
    header.MsgDesc = *md;
    KernelPutOptions opts{};
    std::memcpy(opts.StrucId, "PMO ", 4);
    opts.Version = 2;
    opts.Options = options;
    // Copied as bytes because the context field and the handle have different types; the
    // connection handle is converted the same way below.
    std::memcpy(&opts.Context, &contextHandle, sizeof contextHandle);
    char uuid[48], origin[48];
    std::memset(uuid, ' ', sizeof uuid);
    std::memset(origin, ' ', sizeof origin);
    int32_t offset = 0;
    zsqKernelHandle c;
    std::memcpy(&c, &hconn_, sizeof c);
    Outcome out;
    kpiKJPUT1(&context_, c, connection_->Options, uuid, origin, &offset, od, &header, &opts,
              static_cast<int32_t>(data.size()), const_cast<char *>(data.data()), &out.compCode, &out.reason, nullptr,
              nullptr, nullptr);
    *md = header.MsgDesc;
    return out;
  }
  QHandle *q_ = nullptr;
};

TEST_F(PutOneVerb, APassIdentityPutOneTakesTheIdentityTheContextHandleSavedAndNeedsNoOpenOptionOfItsOwn) {
  HQC saver = NULL_HQC;
  // This handle serves twice: as the source of the identity for the put, and for getting the
  // message back.
  ASSERT_EQ(Open("Q1", kjmtest::kInputShared | kqiOO_SAVE_ALL_CONTEXT, &saver), (Outcome{0, 0}));
  ObjectHandle *h = kqiHandleAddress(saver);
  // The saved context is written by hand, in place of a get that would have saved one. Its fields
  // have fixed widths of 12 and 32, filled with blanks and without a terminator.
  h->Context.Saved = 1;
  std::memcpy(h->Context.UserIdentifier, "someone     ", 12);
  std::memcpy(h->Context.ApplIdentityData, "GIVEN IDENTITY                  ", 32);
  KJOD od = Descriptor("Q1");
  KJMD md = kjmtest::DefaultDescriptor();
  // The handle given here is open for input only, so the put-one cannot be relying on it for
  // output.
  EXPECT_EQ(PutOne(&od, "passed", &md, kqiPMO_NO_SYNCPOINT | kqiPMO_PASS_IDENTITY, saver), (Outcome{0, 0}));
  EXPECT_EQ(std::string(md.UserIdentifier, 12), "someone     ");
  std::string data;
  KJMD got{};
  // Reading the message back shows that the identity was stored with it and not just returned in
  // the caller's descriptor.
  ASSERT_EQ(GetOn(saver, &data, &got), (Outcome{0, 0}));
  EXPECT_EQ(data, "passed");
  EXPECT_EQ(std::string(got.ApplIdentityData, 14), "GIVEN IDENTITY");
  EXPECT_EQ(Close(&saver), (Outcome{0, 0}));
}

}  // namespace
