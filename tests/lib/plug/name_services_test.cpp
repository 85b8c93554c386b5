// The name service and the user-identifier service: how the answers of the
// components, asked in order, combine into one result.
#include <cstring>

#include "plug_fixture.h"

namespace {

using kjmtest::Control;

// The call a row makes; it also decides which service is built and which slot's count is checked.
enum Op { kLookup, kInsert, kDelete, kFind };

// What a component is told to answer, copied field by field into its control block. A skipSlots
// bit removes the entry point of that number at registration.
struct Answer {
  int32_t compCode, reason, continuation;
  uint32_t skipSlots;
};

// One scenario: the answers of components a and b, whom to ask, the combined result and how often
// each was called. The call counts show where the walk stopped, which the return code alone does
// not.
struct Row {
  const char *name;
  Op op;
  Answer a, b;
  const char *component;  // null: every component
  ReturnCode expected;
  int aCalls, bCalls;
  const char *ffst;  // expected report, or null
};

constexpr Answer kOk{0, 0, 0, 0};
constexpr Answer kUnknown{2, KJRC_UNKNOWN_Q_NAME, 0, 0};
// Differs from kUnknown in the continuation alone: 0 lets the walk go on to the next component, 1
// ends it.
constexpr Answer kUnknownStop{2, KJRC_UNKNOWN_Q_NAME, 1, 0};
constexpr Answer kExists{2, KJRC_Q_ALREADY_EXISTS, 0, 0};
constexpr Answer kNoUser{2, KJRC_USER_ID_NOT_AVAILABLE, 0, 0};
// Bits 2, 3 and 4, the value 28: look-up, insert and delete are not registered, while
// initialization and termination still are.
constexpr uint32_t kNoNameSlots = (1u << 2) | (1u << 3) | (1u << 4);

// The first two rows differ only in a's continuation: with 0, b is asked and its success is the
// result; with 1, b is not called and the result is not found. The same reason can mean different
// things per call: an unknown queue name is an ordinary answer to a look-up but an unforeseen one
// to an insert. With no slot anywhere, look-up gives not found, insert a service error and delete
// 0.
const Row kRows[] = {
    {"unknown to the first, known to the second", kLookup, kUnknown, kOk, nullptr, 0, 1, 1, nullptr},
    {"unknown and do not go on", kLookup, kUnknownStop, kOk, nullptr, zrcF_NOT_FOUND, 1, 0, nullptr},
    {"unknown to all", kLookup, kUnknown, kUnknown, nullptr, zrcF_NOT_FOUND, 1, 1, nullptr},
    {"service not available", kLookup, {2, KJRC_SERVICE_NOT_AVAILABLE, 0, 0}, kOk, nullptr,
     zrcF_SERVICE_NOT_AVAILABLE, 1, 0, nullptr},
    {"unforeseen reason", kLookup, {2, 2286, 0, 0}, kOk, nullptr, zrcF_UNEXPECTED, 1, 0, "ZF020003"},
    {"no look-up slot anywhere", kLookup, {0, 0, 0, kNoNameSlots}, {0, 0, 0, kNoNameSlots}, nullptr,
     zrcF_NOT_FOUND, 0, 0, nullptr},
    {"insert: exists everywhere", kInsert, kExists, kExists, nullptr, zrcF_ENTRY_EXISTS, 1, 1, nullptr},
    {"insert: exists, do not go on", kInsert, {2, KJRC_Q_ALREADY_EXISTS, 1, 0}, kOk, nullptr, zrcF_ENTRY_EXISTS,
     1, 0, nullptr},
    {"insert: service error", kInsert, {2, KJRC_SERVICE_ERROR, 0, 0}, kOk, nullptr, zrcF_SERVICE_ERROR, 1, 0,
     nullptr},
    {"insert: unknown queue name is unforeseen", kInsert, kUnknown, kOk, nullptr, zrcF_UNEXPECTED, 1, 0,
     "ZF021003"},
    {"insert: no slot anywhere", kInsert, {0, 0, 0, kNoNameSlots}, {0, 0, 0, kNoNameSlots}, nullptr,
     zrcF_SERVICE_ERROR, 0, 0, nullptr},
    {"delete: unknown to all", kDelete, kUnknown, kUnknown, nullptr, zrcF_NOT_FOUND, 1, 1, nullptr},
    {"delete: no slot anywhere", kDelete, {0, 0, 0, kNoNameSlots}, {0, 0, 0, kNoNameSlots}, nullptr, 0, 0, 0,
     nullptr},
    {"named: only that one is asked", kLookup, kOk, kUnknown, "component.b", zrcF_NOT_FOUND, 0, 1, nullptr},
    {"named: unknown whatever the continuation", kLookup, kUnknownStop, kOk, "component.a", zrcF_NOT_FOUND, 1, 0,
     nullptr},
    {"named: exists", kInsert, kOk, kExists, "component.b", zrcF_ENTRY_EXISTS, 0, 1, nullptr},
    {"named: no slot", kLookup, {0, 0, 0, kNoNameSlots}, kOk, "component.a", zrcF_NOT_FOUND, 0, 0, nullptr},
    {"named: nobody of that name", kInsert, kOk, kOk, "component.z", zrcF_SERVICE_ERROR, 0, 0, nullptr},
    {"find: service error", kFind, {2, KJRC_SERVICE_ERROR, 0, 0}, kOk, nullptr, zrcF_SERVICE_NOT_AVAILABLE, 1, 0,
     nullptr},
    {"find: not available, then found", kFind, kNoUser, kOk, nullptr, 0, 1, 1, nullptr},
    {"find: unknown queue name is unforeseen", kFind, kUnknown, kOk, nullptr, zrcF_UNEXPECTED, 1, 0, "ZF063003"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class NameServices : public kjmtest::PlugTest, public ::testing::WithParamInterface<Row> {};

TEST_P(NameServices, ComponentAnswersCombineIntoOneResult) {
  const Row &row = GetParam();
  // Announced before the service is built or called, so the expectation stands when the report is
  // written.
  if (row.ffst != nullptr) ExpectFfst(row.ffst);
  TestComponentControl *a = Control('a'), *b = Control('b');
  ASSERT_TRUE(a && b);
  // The control blocks are set before MakeService, because init() reads skipSlots while the
  // component is being added. Both owners are 8 bytes with their null and differ in the last
  // letter, which tells who answered a look-up.
  for (auto [t, answer] : {std::pair{a, row.a}, std::pair{b, row.b}}) {
    t->compCode = answer.compCode;
    t->reason = answer.reason;
    t->continuation = answer.continuation;
    t->skipSlots = answer.skipSlots;
    std::memcpy(t->owner, t == a ? "OWNER.A" : "OWNER.B", 8);
  }
  const bool find = row.op == kFind;
  // Entry points number one more than the highest slot in use: 4 for the name service gives 5, 2
  // for the user-identifier service gives 3. The letters fix the order of asking, a before b. The
  // anchor is then stored in zfpPlugProcess, where TearDown finds and ends it.
  ServiceAnchor *service = kjmtest::MakeService(qm_, find ? zfpUSERID_SERVICE : zfpNAME_SERVICE, find ? 3 : 5,
                                                "ab", 1, qmName_);
  ASSERT_NE(service, nullptr);
  (find ? zfpPlugProcess.UserIdentifierService : zfpPlugProcess.NameService) = service;

  char owner[48] = {};
  int v1 = 0, v2 = 0;
  ReturnCode rc = 0;
  switch (row.op) {
    case kLookup: rc = zfd_ns_pubq_lookup(service, kjmtest::kPlugQM, row.component, "PUBLIC.Q", owner); break;
    case kInsert: rc = zfd_ns_pubq_insert(service, kjmtest::kPlugQM, row.component, "PUBLIC.Q", "QMOWNER"); break;
    case kDelete: rc = zfd_ns_pubq_delete(service, kjmtest::kPlugQM, row.component, "PUBLIC.Q"); break;
    case kFind: rc = zfr_userid_find(service, kjmtest::kPlugQM, row.component, &v1, &v2); break;
  }
  EXPECT_EQ(rc, row.expected);
  // Look-up and find both use slot 2, each in its own service.
  const int id = row.op == kInsert ? 3 : row.op == kDelete ? 4 : 2;
  EXPECT_EQ(a->calls[id], row.aCalls);
  EXPECT_EQ(b->calls[id], row.bCalls);
  // Prefers b, the later of the two in the walk, and falls back to a. It is null in the rows where
  // nobody is called, and the argument checks are then skipped.
  TestComponentControl *asked = b->calls[id] != 0 ? b : a->calls[id] != 0 ? a : nullptr;
  if (asked != nullptr) {
    // The call was given the short name, yet the component must receive the padded one.
    EXPECT_STREQ(asked->qmName, qmName_);  // blank-padded to 48
    if (!find) {
      EXPECT_STREQ(asked->queueName, "PUBLIC.Q");
    }
    if (find) {
      // The two addresses must reach the component untouched; it does not write through them.
      EXPECT_TRUE(asked->value1 == &v1 && asked->value2 == &v2);
    }
    if (row.op == kInsert) {
      EXPECT_STREQ(asked->toName, "QMOWNER");
    }
  }
  // The one look-up row that succeeds gets its answer from b after a did not know the queue, so
  // a's owner must not appear here.
  if (row.op == kLookup && rc == 0) {
    EXPECT_STREQ(owner, "OWNER.B");
  }
}

// Test names may not contain blanks or punctuation, so the row's index is used: the first row runs
// as Row0. A row put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Walks, NameServices, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return "Row" + std::to_string(info.index); });

// A class of its own, since the tests below take no parameter.
class NameServiceEdges : public kjmtest::PlugTest {};

TEST_F(NameServiceEdges, EmptyServiceAndBadAnchorGiveTheirCodes) {
  ServiceAnchor *service = nullptr;
  // The service has an anchor but no component, which differs from components without the slot:
  // delete gives a service error here, but 0 in the row where neither component has the slot.
  ASSERT_EQ(zfp_ss_create_service(zfpNAME_SERVICE, 5, &service), 0u);
  zfpPlugProcess.NameService = service;
  char owner[48];
  EXPECT_EQ(zfd_ns_pubq_lookup(service, kjmtest::kPlugQM, nullptr, "Q", owner), zrcF_NOT_FOUND);
  EXPECT_EQ(zfd_ns_pubq_insert(service, kjmtest::kPlugQM, nullptr, "Q", "QM"), zrcF_SERVICE_ERROR);
  EXPECT_EQ(zfd_ns_pubq_delete(service, kjmtest::kPlugQM, nullptr, "Q"), zrcF_SERVICE_ERROR);
  EXPECT_EQ(zfr_userid_find(service, kjmtest::kPlugQM, "", nullptr, nullptr), zrcF_NOT_FOUND);
  // As large as a real anchor, so reading its fields stays inside the array. The first four bytes
  // are what make it a bad one.
  char bad[sizeof(ServiceAnchor)] = "ZFSX";
  EXPECT_EQ(zfd_ns_pubq_lookup(reinterpret_cast<ServiceAnchor *>(bad), kjmtest::kPlugQM, nullptr, "Q", owner),
            zrcF_BAD_SERVICE_HANDLE);
  // A null anchor must give the same code as one with wrong leading bytes.
  EXPECT_EQ(zfd_ns_pubq_delete(nullptr, kjmtest::kPlugQM, nullptr, "Q"), zrcF_BAD_SERVICE_HANDLE);
}

TEST_F(NameServiceEdges, FaultInsideAComponentIsCaught) {
  AllowFfst("XC130004");
  TestComponentControl *a = Control('a');
  ASSERT_NE(a, nullptr);
  // Makes the look-up fault inside answer(), after the call has been noted. init() does not look
  // for this value, so the start succeeds.
  a->fault = 2;
  ServiceAnchor *service = kjmtest::MakeService(qm_, zfpNAME_SERVICE, 5, "a", 1, qmName_);
  ASSERT_NE(service, nullptr);
  zfpPlugProcess.NameService = service;
  char owner[48];
  EXPECT_EQ(zfd_ns_pubq_lookup(service, kjmtest::kPlugQM, nullptr, "Q", owner), krcE_UNEXPECTED_ERROR);
  // The second look-up uses the same service and component, which shows that a caught fault leaves
  // both usable.
  a->fault = 0;
  a->compCode = 0;
  EXPECT_EQ(zfd_ns_pubq_lookup(service, kjmtest::kPlugQM, nullptr, "Q", owner), 0u);
}

}  // namespace
