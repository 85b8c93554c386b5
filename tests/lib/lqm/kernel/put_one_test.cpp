// The command messages that the queue manager's own put-one requests fill in:
// which commands each preparation takes, where it finds its parameters, and
// messages whose lengths would move the copy outside them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kjm_test.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/put_one.h"

namespace {

// A command message: the 36-byte header, then string parameters of 48 characters.
std::vector<uint8_t> Message(int32_t command, const std::vector<int32_t> &parameters, int32_t stringLength = 48) {
  std::vector<uint8_t> m(36, 0);
  auto word = [&](size_t at, int32_t v) { std::memcpy(m.data() + at, &v, 4); };
  word(12, command);
  word(32, static_cast<int32_t>(parameters.size()));
  for (int32_t p : parameters) {
    const size_t at = m.size();
    m.resize(at + 20 + 48, '.');
    word(at, 4);
    word(at + 4, 20 + 48);
    word(at + 8, p);
    word(at + 12, 819);
    word(at + 16, stringLength);
  }
  return m;
}

std::string StringOf(const std::vector<uint8_t> &m, size_t parameter) {
  return std::string(reinterpret_cast<const char *>(m.data()) + 36 + parameter * 68 + 20, 48);
}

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
  std::memset(c.TargetQMgrId, 'Q', sizeof c.TargetQMgrId);
  std::vector<uint8_t> m = Message(p.command, p.parameters);
  const ReturnCode rc = p.subscription ? kqiSetReposSubPCFParms(nullptr, &c, static_cast<int32_t>(m.size()), m.data())
                                       : kqiSetPutByUUIDParms(nullptr, &c, static_cast<int32_t>(m.size()), m.data());
  EXPECT_EQ(rc, p.result);
  if (rc != 0) return;
  for (size_t i = 0; i < p.parameters.size(); ++i) {
    const bool filled = p.parameters[i] == kqiPCF_CHOSEN_QMGR_ID ||
                        (p.subscription && p.parameters[i] == kqiPCF_REPOSITORY_NAME);
    EXPECT_EQ(StringOf(m, i), std::string(48, filled ? 'Q' : '.')) << "parameter " << i;
  }
}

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
  int32_t count = 3;
  std::memcpy(m.data() + 32, &count, 4);
  EXPECT_EQ(kqiSetReposSubPCFParms(nullptr, &c, static_cast<int32_t>(m.size()), m.data()), krcE_UNEXPECTED_ERROR);
  // A string length larger than the parameter: nothing is copied.
  std::vector<uint8_t> n = Message(1000, {5502, 5517}, 4096);
  EXPECT_EQ(kqiSetReposSubPCFParms(nullptr, &c, static_cast<int32_t>(n.size()), n.data()), krcE_UNEXPECTED_ERROR);
  EXPECT_EQ(StringOf(n, 0), std::string(48, '.'));
  EXPECT_EQ(StringOf(n, 1), std::string(48, '.'));
}

}  // namespace
