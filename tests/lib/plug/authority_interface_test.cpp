// The authority interface: calls reach the authorization service's
// components in the form of their version, and their answers map to the
// internal results.
#include <cstring>

#include "plug_fixture.h"

namespace {

using kjmtest::Control;

// The values index the slot table in ComponentAnswersMapToInternalResults, so a new or moved
// operation needs the same change there.
enum Op { kCheck, kSet, kGet, kDelete, kCopy };

struct Answer {
  int32_t reason, continuation;  // reason 0: CompCode 0
};

struct Row {
  Op op;
  // a is asked first. bCalls tells whether its answer let the call go on to b (1) or ended it (0),
  // and ffst is null where no report is expected.
  Answer a, b;
  ReturnCode expected;
  int bCalls;
  const char *ffst;
};

constexpr Answer kYes{0, 0};
constexpr Answer kNo{KJRC_NOT_AUTHORIZED, 0};
constexpr Answer kNoObject{KJRC_UNKNOWN_OBJECT_NAME, 0};
constexpr Answer kNoEntity{KJRC_UNKNOWN_ENTITY, 0};

// With continuation 0 a refusal or an unknown object passes the call on, and a yes from b can
// still win over an unknown object. If both fail, not authorized outranks unknown object in either
// order. An unknown entity becomes not authorized for a check, keeps its own code for set and get,
// and is unexpected for a delete.
const Row kRows[] = {
    {kCheck, kNo, kNoObject, lrcE_NOT_AUTHORIZED, 1, nullptr},
    {kCheck, kNoObject, kNo, lrcE_NOT_AUTHORIZED, 1, nullptr},
    {kCheck, kNoObject, kNoObject, lrcE_UNKNOWN_OBJECT_NAME, 1, nullptr},
    {kCheck, kNoObject, kYes, 0, 1, nullptr},
    {kCheck, {KJRC_NOT_AUTHORIZED, 1}, kYes, lrcE_NOT_AUTHORIZED, 0, nullptr},
    {kCheck, {KJRC_UNKNOWN_ENTITY, 1}, kYes, lrcE_NOT_AUTHORIZED, 0, nullptr},
    {kCheck, kNoEntity, kNoObject, lrcE_NOT_AUTHORIZED, 1, nullptr},
    {kCheck, {KJRC_SERVICE_NOT_AVAILABLE, 0}, kYes, lrcE_SECURITY_ERROR, 0, nullptr},
    {kCheck, {KJRC_SERVICE_ERROR, 0}, kYes, lrcE_SECURITY_ERROR, 0, nullptr},
    {kCheck, {2286, 0}, kYes, krcE_UNEXPECTED_ERROR, 0, "GP005003"},
    {kSet, kNoEntity, kNoEntity, lrcE_UNKNOWN_ENTITY, 1, nullptr},
    {kSet, kNoObject, kNoEntity, lrcE_UNKNOWN_ENTITY, 1, nullptr},
    {kSet, kNo, kNoEntity, lrcE_NOT_AUTHORIZED, 1, nullptr},
    {kGet, {KJRC_UNKNOWN_ENTITY, 1}, kYes, lrcE_UNKNOWN_ENTITY, 0, nullptr},
    {kDelete, {KJRC_UNKNOWN_ENTITY, 1}, kYes, krcE_UNEXPECTED_ERROR, 0, "GP021003"},
    {kDelete, kNoEntity, kYes, krcE_UNEXPECTED_ERROR, 0, "GP021003"},
    {kCopy, kNoObject, kYes, 0, 1, nullptr},
};

// entity_ points at the user_ array of the same fixture, so the name lives as long as the tests
// use it. Tests set a component's controls before Start when they affect how the service is made.
class Authority : public kjmtest::PlugTest {
 protected:
  void SetUp() override {
    PlugTest::SetUp();
    std::memcpy(entity_.StrucId, gpiENTITY_DATA_EYE, 4);
    entity_.Version = gpiENTITY_DATA_VERSION;
    entity_.EntityNamePtr = user_;
    labpSessionAnchor = anchor_;
  }
  // The service with components a and b at interface version 2 unless a component answers another.
  void Start(const std::string &letters = "ab") {
    zfpPlugProcess.AuthorizationService =
        kjmtest::MakeService(qm_, zfpAUTHORIZATION_SERVICE, 9, letters, 2, qmName_);
    ASSERT_NE(zfpPlugProcess.AuthorizationService, nullptr);
  }
  static void Answers(TestComponentControl *t, Answer answer) {
    // The completion code follows from the reason: 0 gives 0, anything else gives 2.
    t->compCode = answer.reason != 0 ? 2 : 0;
    t->reason = answer.reason;
    t->continuation = answer.continuation;
  }
  // The arguments are fixed, so tests can compare what a component received with known values.
  // When the caller passes no authority, a get writes into the local value and the result is
  // dropped.
  ReturnCode Run(Op op, const char *component = nullptr, uint32_t *authority = nullptr) {
    uint32_t value = 0;
    switch (op) {
      case kCheck: return gpiCheckObjectAuthority(&context_, component, &entity_, "APP.Q", 0x10001, 0x20);
      case kSet:
        return gpiSetObjectAuthority(&context_, component, &entity_, gpiENTITY_PRINCIPAL, "APP.Q", 0x10001, 0x40, 0);
      case kGet:
        return gpiGetObjectAuthority(&context_, component, &entity_, gpiENTITY_PRINCIPAL, "APP.Q", 0x10001, 0,
                                     authority != nullptr ? authority : &value);
      case kDelete: return gpiDeleteObjectAuthority(&context_, component, "APP.Q", 0x10001);
      case kCopy: return gpiCopyAllObjectAuthority(&context_, component, "MODEL.Q", "DYN.Q", 0x80001);
    }
    return 0;
  }

  char user_[13] = "app";
  EntityData entity_{};
  DapContext context_{};
};

TEST_F(Authority, ComponentAnswersMapToInternalResults) {
  TestComponentControl *a = Control('a'), *b = Control('b');
  ASSERT_TRUE(a && b);
  Start();
  // Indexed by Op: check is slot 2, set 5, get 6, delete 4 and copy 3.
  const int slot[] = {2, 5, 6, 4, 3};
  for (const Row &row : kRows) {
    SCOPED_TRACE(testing::Message() << "op " << row.op << " reasons " << row.a.reason << "/" << row.a.continuation
                                    << ", " << row.b.reason);
    if (row.ffst != nullptr) ExpectFfst(row.ffst);
    Answers(a, row.a);
    Answers(b, row.b);
    // The component's counters run on through all the rows, so each row is judged by the
    // difference.
    const int before = b->calls[slot[row.op]];
    EXPECT_EQ(Run(row.op), row.expected);
    EXPECT_EQ(b->calls[slot[row.op]] - before, row.bCalls);
  }
  // What the component was handed: the session's queue manager, the mapped type.
  EXPECT_STREQ(a->qmName, qmName_);
  EXPECT_EQ(a->objectType, 1003);  // model queue
  EXPECT_STREQ(a->objectName, "MODEL.Q");
  EXPECT_STREQ(a->toName, "DYN.Q");
}

TEST_F(Authority, VersionDecidesHowTheEntityIsPassed) {
  TestComponentControl *a = Control('a'), *b = Control('b');
  ASSERT_TRUE(a && b);
  a->answerVersion = 1;
  // An unknown object with continuation 0 sends the call on to b, so one check shows both ways of
  // passing the entity.
  Answers(a, kNoObject);
  Start();
  EXPECT_EQ(Run(kCheck), 0u);
  // At version 1 the component gets the name as text, blank-padded to 12 characters, in place of
  // the structure.
  EXPECT_STREQ(a->entityName, "app         ");
  EXPECT_NE(a->entity, &entity_);
  EXPECT_EQ(b->entity, &entity_);  // version 2: the EntityData itself
  EXPECT_EQ(b->entityType, gpiENTITY_PRINCIPAL);
  EXPECT_EQ(b->objectType, 1004);
  EXPECT_EQ(b->authorityIn, 0x20);
  EXPECT_EQ(std::string(b->objectName), "APP.Q");
}

TEST_F(Authority, WithoutTheServiceEverythingIsAllowed) {
  // Starts at a value that neither case below returns, so a get that left it alone would be
  // noticed.
  uint32_t authority = 5;
  EXPECT_EQ(Run(kCheck), 0u);
  EXPECT_EQ(Run(kGet, nullptr, &authority), 0u);
  EXPECT_EQ(authority, gpiAUTHORITY_ALL);
  EXPECT_EQ(Run(kSet), 0u);
  EXPECT_EQ(Run(kDelete), 0u);
  EXPECT_EQ(Run(kCopy), 0u);

  // A service with no component refuses checks and lets the rest be.
  ServiceAnchor *empty = nullptr;
  ASSERT_EQ(zfp_ss_create_service(zfpAUTHORIZATION_SERVICE, 9, &empty), 0u);
  zfpPlugProcess.AuthorizationService = empty;
  EXPECT_EQ(Run(kCheck), lrcE_NOT_AUTHORIZED);
  EXPECT_EQ(Run(kSet), 0u);
  authority = 5;
  EXPECT_EQ(Run(kGet, nullptr, &authority), 0u);
  EXPECT_EQ(authority, 0u);
  // Catalogue objects pass before anyone is asked.
  EXPECT_EQ(gpiCheckObjectAuthority(&context_, nullptr, &entity_, "CAT", gpiTYPE_CATALOGUE, 1), 0u);
}

TEST_F(Authority, GetReturnsTheAnsweringComponentsValue) {
  TestComponentControl *a = Control('a'), *b = Control('b');
  ASSERT_TRUE(a && b);
  Start();
  uint32_t authority = 0x123;
  Answers(a, kNoObject);
  Answers(b, kNoObject);
  EXPECT_EQ(Run(kGet, nullptr, &authority), lrcE_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(authority, 0u);  // nobody answered
  // The caller's value was handed to the component as input, although the caller itself gets 0
  // back.
  EXPECT_EQ(b->authorityIn, 0x123);

  Answers(b, kYes);
  b->authorityOut = 0x77;
  authority = 0x10000;
  // The argument 1 before &authority asks for the explicit get; Run passes 0 there.
  EXPECT_EQ(gpiGetObjectAuthority(&context_, nullptr, &entity_, 1, "APP.Q", 0x10001, 1, &authority), 0u);
  EXPECT_EQ(authority, 0x77u);
  EXPECT_EQ(b->calls[7], 1);  // explicit: slot 7
  EXPECT_EQ(b->calls[6], 1);  // from the first get

  // Without slot 7 the explicit get falls back to slot 6.
  ASSERT_EQ(zfp_ss_delete_service_process(qmName_, &zfpPlugProcess.AuthorizationService), 0u);
  // One bit per slot to withhold. The old service is deleted first so that Start can make one
  // whose vector has no slot 7.
  b->skipSlots = 1u << 7;
  Start("b");
  EXPECT_EQ(gpiGetObjectAuthority(&context_, nullptr, &entity_, 1, "APP.Q", 0x10001, 1, &authority), 0u);
  // The counts carry over from the first service: slot 6 goes from 1 to 2 while slot 7 stays at 1.
  EXPECT_EQ(b->calls[6], 2);
  EXPECT_EQ(b->calls[7], 1);
}

TEST_F(Authority, NamedComponentAloneIsAsked) {
  TestComponentControl *a = Control('a'), *b = Control('b');
  ASSERT_TRUE(a && b);
  // a would say yes, so the unknown object below shows that it was not asked once b is named.
  Answers(a, kYes);
  Answers(b, {KJRC_UNKNOWN_OBJECT_NAME, 0});
  b->skipSlots = 1u << 4;
  Start();
  // Whatever the continuation, the named component's answer stands.
  EXPECT_EQ(Run(kCheck, "component.b"), lrcE_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(a->calls[2], 0);
  EXPECT_EQ(Run(kDelete, "component.b"), 0u);  // it offers no delete
  // No component has this name, so none is called and the result is 0, the same as for a routine
  // the named component does not offer.
  EXPECT_EQ(Run(kCheck, "component.z"), 0u);
  EXPECT_EQ(a->calls[2], 0);
}

TEST_F(Authority, InitialAuthorityIsOneGetAndTwoSets) {
  TestComponentControl *a = Control('a');
  ASSERT_NE(a, nullptr);
  a->authorityOut = 0x00010000;
  Start("a");
  struct {
    uint32_t type;
    int gets, sets;
    int32_t creator;
  } rows[] = {{0x10001, 1, 2, static_cast<int32_t>(0x0F9F07FFu)},
              {gpiTYPE_QUEUE_MANAGER, 0, 2, static_cast<int32_t>(0x0F9F07FFu)},
              {gpiTYPE_SCRATCH_PAD, 0, 0, 0},
              {gpiTYPE_CATALOGUE, 0, 0, 0},
              {gpiTYPE_AUTHORITY_OBJECT, 0, 0, 0}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.type);
    // Slot 5 is the set and slot 7 the explicit get. The counters are cleared because the
    // component adds to them from row to row.
    a->calls[5] = a->calls[7] = a->sets = 0;
    a->getAuthorityIn = 0;
    EXPECT_EQ(gpiSetInitAuthority(&context_, nullptr, &entity_, gpiENTITY_PRINCIPAL, "NEW.OBJECT", row.type), 0u);
    EXPECT_EQ(a->calls[7], row.gets);
    EXPECT_EQ(a->calls[5], row.sets);
    if (row.gets == 1) {
      EXPECT_EQ(a->getAuthorityIn, 0x10000);  // the get started from create
    }
    if (row.sets == 2) {
      // The creator's set comes first and the group's second, so entityType, left from the last
      // call, is the group's.
      EXPECT_EQ(a->authoritySets[0], row.creator);
      EXPECT_EQ(a->authoritySets[1], static_cast<int32_t>(0x0F9F07FFu));
      EXPECT_EQ(a->entityType, gpiENTITY_GROUP);
    }
  }
  // The group is named by its EntityData, padded to 12.
  ASSERT_EQ(zfp_ss_delete_service_process(qmName_, &zfpPlugProcess.AuthorizationService), 0u);
  // At version 1 the names arrive as text, which lets the two entities be compared as strings.
  a->answerVersion = 1;
  a->sets = 0;
  Start("a");
  EXPECT_EQ(gpiSetInitAuthority(&context_, nullptr, &entity_, gpiENTITY_PRINCIPAL, "NEW.OBJECT", 4), 0u);
  EXPECT_STREQ(a->setEntities[0], "app         ");
  EXPECT_STREQ(a->setEntities[1], "kjm         ");

  // A failed set ends it.
  a->compCode = 2;
  a->reason = KJRC_NOT_AUTHORIZED;
  a->calls[5] = 0;
  EXPECT_EQ(gpiSetInitAuthority(&context_, nullptr, &entity_, gpiENTITY_PRINCIPAL, "NEW.OBJECT", 4),
            lrcE_NOT_AUTHORIZED);
  // The creator's set was refused, so the group's set was not attempted.
  EXPECT_EQ(a->calls[5], 1);
}

TEST_F(Authority, ObjectTypesMapToTheServicesCodes) {
  const struct {
    uint32_t persistence;
    ReturnCode rc;
    uint32_t service;
  } rows[] = {{1, 0, 1},          {2, 0, 3},          {4, 0, 5},          {1024, 0, 2},
              {0x10001, 0, 1004}, {0x20001, 0, 1005}, {0x40001, 0, 1002}, {0x80001, 0, 1003},
              {64, zrcF_UNEXPECTED, 0}, {0, zrcF_UNEXPECTED, 0}};
  for (const auto &row : rows) {
    uint32_t code = 0;
    EXPECT_EQ(gpiMapObjectType(row.persistence, &code), row.rc) << row.persistence;
    // The code is compared only after a successful mapping; for 64 and 0 the return code alone is
    // checked.
    if (row.rc == 0) {
      EXPECT_EQ(code, row.service) << row.persistence;
    }
  }
  TestComponentControl *a = Control('a');
  ASSERT_NE(a, nullptr);
  Start("a");
  EXPECT_EQ(gpiCheckObjectAuthority(&context_, nullptr, &entity_, "X", 64, 1), zrcF_UNEXPECTED);
  // The type is refused before any component is called.
  EXPECT_EQ(a->calls[2], 0);
  EXPECT_EQ(gpiChangeSystemObjectOwner("x", "d", "*USRSPC", "u"), 0u);
  EXPECT_EQ(gpiGrantSystemObjectAuth("x", "d", "*USRSPC", "*ALL ", "user        "), 0u);
}

TEST_F(Authority, FaultsAndServiceErrorsOfAComponentAreReported) {
  AllowFfst("XC130004");
  TestComponentControl *a = Control('a');
  ASSERT_NE(a, nullptr);
  Start("a");
  a->fault = 2;
  EXPECT_EQ(Run(kCheck), zrcF_UNEXPECTED);
  // Cleared so that the next call gets an ordinary answer from the component.
  a->fault = 0;
  // A service error with the component's own code left in the call context.
  ExpectFfst("GP019004");
  Answers(a, {KJRC_SERVICE_ERROR, 0});
  a->internalRC = 0x20800836;
  EXPECT_EQ(Run(kSet), lrcE_SECURITY_ERROR);

  // The block is as large as a real anchor, but it begins with a different eyecatcher and is zero
  // after it, so the check must end with zrcF_BAD_SERVICE_HANDLE.
  char bad[sizeof(ServiceAnchor)] = "ZFSX";
  ServiceAnchor *saved = zfpPlugProcess.AuthorizationService;
  zfpPlugProcess.AuthorizationService = reinterpret_cast<ServiceAnchor *>(bad);
  EXPECT_EQ(Run(kCheck), zrcF_BAD_SERVICE_HANDLE);
  // The real anchor goes back before the test ends, so the fixture's clean-up does not meet the
  // stack array.
  zfpPlugProcess.AuthorizationService = saved;
}

}  // namespace
