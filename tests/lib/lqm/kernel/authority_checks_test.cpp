// Authority checks and non-queue objects: open options as authority bits, alternate-user
// authority, the kernel's internal identity and who may name it, objects the service does not
// know, the administration entry points, and the open, close and delete of processes,
// namelists and the queue-manager object.
#include <gtest/gtest.h>

#include "../objects_fixture.h"
#include "authority_interface.h"
#include "lqm/kernel/authority_checks.h"
#include "lqm/kernel/non_queue_objects.h"

namespace {

using kjmtest::Authority;
using kjmtest::Descriptor;
using kjmtest::Outcome;
using kjmtest::Padded;

class AuthorityChecks : public kjmtest::ObjectsTest {
 protected:
  UserContext User(const std::string &name) {
    UserContext u{};
    kqaSetCharField(u.UserIdentifier, 12, name.c_str());
    return u;
  }
  ReturnCode Check(const UserContext &user, int32_t openOptions, const std::string &object, uint32_t type,
                   const UserContext &alternate, uint32_t value, int32_t flags = 0) {
    return kqiAuthorityChecks(&context_, &user, openOptions, Padded(object).data(), type, &alternate, value, flags);
  }
};

TEST_F(AuthorityChecks, OpenOptionsAskForTheirAuthorityBits) {
  const struct {
    uint32_t options, authority;
  } cases[] = {
      {0x2 | 0x8 | 0x20, 0x4 | 0x2 | 0x10}, {0x1, 0x4},       {0x4, 0x4},     {0x10, 0x8},     {0x40, 0x20},
      {0x100, 0x40},                        {0x200, 0x80},    {0x400, 0x100}, {0x800, 0x200},  {0x1000, 0x400},
      {0x80 | 0x2000 | 0x4000 | 0x8000, 0}, {0x1 | 0x2 | 0x4, 0x4},
  };
  for (const auto &c : cases) EXPECT_EQ(kqiAuthorityForOpenOptions(c.options), c.authority) << std::hex << c.options;
}

TEST_F(AuthorityChecks, AlternateUserIsCheckedOnTheQueueManagerThenTheObjectForTheAlternateUser) {
  EXPECT_EQ(Check(User("alice"), 1, "Q1", apiOT_QUEUE, User("bob"), 0x1000 | 0x10), 0u);
  EXPECT_EQ(Authority().asked, (std::vector<std::string>{"alice|QM1|4|1024", "bob|Q1|1|8"}));

  // Context authority is asked of the queue manager and again of the object.
  Authority().asked.clear();
  EXPECT_EQ(Check(User("alice"), 1, "Q1", apiOT_QUEUE, User("bob"), 0x800), 0u);
  EXPECT_EQ(Authority().asked, (std::vector<std::string>{"alice|QM1|4|512", "alice|Q1|1|512"}));

  // Refused on the queue manager: the object is not asked.
  Authority().asked.clear();
  Authority().Refuse("alice", "QM1", 0x400);
  EXPECT_EQ(Check(User("alice"), 1, "Q1", apiOT_QUEUE, User("bob"), 0x1000 | 0x10), lrcE_NOT_AUTHORIZED);
  EXPECT_EQ(Authority().asked, std::vector<std::string>{"alice|QM1|4|1024"});
}

TEST_F(AuthorityChecks, OnlyTheKernelMayNameItsInternalIdentityAsAlternateUser) {
  UserContext internal{};
  // The internal identity itself is checked for nothing.
  EXPECT_EQ(Check(internal, 1, "Q1", apiOT_QUEUE, User("bob"), 0x10), 0u);
  EXPECT_TRUE(Authority().asked.empty());

  // An application that names twelve zero bytes as its alternate user is refused without a question.
  EXPECT_EQ(Check(User("alice"), 1, "Q1", apiOT_QUEUE, internal, 0x1000 | 0x10), lrcE_NOT_AUTHORIZED);
  EXPECT_TRUE(Authority().asked.empty());
  // The kernel's own paths say so and are exempt.
  EXPECT_EQ(Check(User("alice"), 1, "Q1", apiOT_QUEUE, internal, 0x1000 | 0x10, kqiAUTH_KERNEL_ALTERNATE), 0u);
  EXPECT_TRUE(Authority().asked.empty());

  // Through the open verb: the descriptor's zero alternate user gets 2035.
  DefineLocal("Q1");
  KJOD od = Descriptor("Q1");
  std::memset(od.AlternateUserId, 0, sizeof od.AlternateUserId);
  HQC h = NULL_HQC;
  EXPECT_EQ(Open(&od, kjmtest::kOutput | kjmtest::kAlternateUser, &h), (Outcome{2, 2035}));
  EXPECT_TRUE(xstIsNullHQC(h));

  // Adopting the internal identity is refused the same way (it would exempt every later check).
  zsqKernelHandle hc;
  std::memcpy(&hc, &hconn_, sizeof hc);
  int32_t compCode = -1, reason = -1;
  kpiSPIAdoptUser(&context_, hc, kqiADOPT_IDENTITY, &internal, nullptr, 0, nullptr, 0, &compCode, &reason);
  EXPECT_EQ(reason, 2035);
  EXPECT_NE(std::memcmp(connection_->Identity.UserIdentifier, internal.UserIdentifier, 12), 0);
}

TEST_F(AuthorityChecks, TheAuthorityPathIsTheDirectoryOfTheQueuesFileWhateverItsName) {
  const struct {
    const char *file, *directory;
  } cases[] = {
      {"queues/MODEL!Q/q", "queues/MODEL!Q"},
      {"queues/@MANGLED/07000005/q", "queues/@MANGLED/07000005"},
      {"queues/A!B/longer", "queues/A!B"},  // cutting two characters would keep "queues/A!B/long"
      {"q", ""},                            // no directory; two characters cut would start before the name
      {"", ""},
  };
  for (const auto &c : cases) {
    kqiSetAuthorityPath(&context_, c.file);
    EXPECT_EQ(std::string(aocContextFields(&context_)->AuthorityPath), c.directory) << c.file;
  }
  kqiSetAuthorityPath(&context_, nullptr);
  EXPECT_EQ(std::string(aocContextFields(&context_)->AuthorityPath), "");
}

TEST_F(AuthorityChecks, AnObjectTheServiceDoesNotKnowIsRefusedWhenTheCatalogueHasIt) {
  DefineLocal("KNOWN.Q");
  Authority().unknown = {"KNOWN.Q", "NOWHERE.Q"};
  EXPECT_EQ(Check(User("alice"), 1, "KNOWN.Q", apiOT_QUEUE, User(""), 0x10), lrcE_NOT_AUTHORIZED);
  EXPECT_EQ(Check(User("alice"), 1, "NOWHERE.Q", apiOT_QUEUE, User(""), 0x10), krcE_UNKNOWN_OBJECT_NAME);
  // A caller that holds the object knows it exists: refused without the catalogue's lock.
  const size_t lookups = kjmtest::Persistence().Count("apiEnquireObject");
  EXPECT_EQ(Check(User("alice"), 1, "KNOWN.Q", apiOT_QUEUE, User(""), 0x10, kqiAUTH_OBJECT_HELD), lrcE_NOT_AUTHORIZED);
  EXPECT_EQ(kjmtest::Persistence().Count("apiEnquireObject"), lookups);

  // The open of such a queue gets 2035, never 2085.
  HQC h = NULL_HQC;
  EXPECT_EQ(Open("KNOWN.Q", kjmtest::kOutput, &h), (Outcome{2, 2035}));
  EXPECT_EQ(Open("NOWHERE.Q", kjmtest::kOutput, &h), (Outcome{2, 2085}));
}

TEST_F(AuthorityChecks, AdministrationPassesAuthorityRequestsToTheService) {
  char user[] = "carol       ";
  EntityData entity{};
  std::memcpy(entity.StrucId, gpiENTITY_DATA_EYE, 4);
  entity.Version = gpiENTITY_DATA_VERSION;
  entity.EntityNamePtr = user;
  zsqKernelHandle hc;
  std::memcpy(&hc, &hconn_, sizeof hc);
  char qm[48], object[48];
  kqaSetCharField(qm, 48, "QM1");
  kqaSetCharField(object, 48, "Q1");
  int32_t compCode = -1, reason = -1, authority = 0;
  kpiSetObjectAuthority(&context_, hc, qm, &entity, 1, object, 1, 0x18, &compCode, &reason);
  EXPECT_EQ(compCode, 0);
  Authority().getAnswer = 0x7;
  kpiGetObjectAuthority(&context_, hc, qm, &entity, 1, object, 1, 1, &authority, &compCode, &reason);
  EXPECT_EQ(compCode, 0);
  EXPECT_EQ(authority, 0x7);
  // The get starts the service from every authority there is; the service's answer replaces it.
  EXPECT_EQ(Authority().changes,
            (std::vector<std::string>{"set|carol|Q1|1|24", "get|carol|Q1|1|" + std::to_string(0x0F9F07FF)}));

  // A new object's owner: the explicit one unless it is blank, else the creator.
  Authority().changes.clear();
  EXPECT_EQ(kqiSetObjectOwner(&context_, Padded("creator", 12).data(), object, apiOT_LOCAL_QUEUE,
                              Padded("owner", 12).data()),
            0u);
  EXPECT_EQ(kqiSetObjectOwner(&context_, Padded("creator", 12).data(), object, apiOT_LOCAL_QUEUE,
                              Padded("", 12).data()),
            0u);
  EXPECT_EQ(Authority().changes,
            (std::vector<std::string>{"init|owner|Q1|65537", "init|creator|Q1|65537"}));
}

TEST_F(AuthorityChecks, AProcessHandleHoldsOneStepAndRefusesCloseOptions) {
  QHandle *process = Define("PROC.A", apiOT_PROCESS);
  KJOD od = Descriptor("PROC.A", "", kqiOT_PROCESS);
  HQC h = NULL_HQC;
  uint32_t kind = 0;
  EXPECT_EQ(Open(&od, kjmtest::kInquire, &h, &kind), (Outcome{0, 0}));
  EXPECT_EQ(kind, kqiKIND_NON_QUEUE);
  ObjectHandle *handle = kqiHandleAddress(h);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(PathOf(handle), std::vector<std::string>{"PROC.A"});
  EXPECT_EQ(handle->Closed, 0);
  EXPECT_EQ(kqiLiveQueue(process)->PathRefCount, 1);
  EXPECT_TRUE(NoLocksHeld());

  HQC kept = h;
  EXPECT_EQ(Close(&h, kqiCO_DELETE), (Outcome{2, 2045}));
  EXPECT_TRUE(xstEqualHQC(h, kept)) << "a refused close leaves the handle open";
  EXPECT_EQ(kqiLiveQueue(process)->PathRefCount, 1);
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
  EXPECT_TRUE(xstIsNullHQC(h));
  EXPECT_EQ(kqiLiveQueue(process)->PathRefCount, 0);
  EXPECT_EQ(kqiHandleAddress(kept), nullptr);
}

TEST_F(AuthorityChecks, AnOpenNamelistCannotBeDeletedAndAClosedOneCan) {
  Define("NAMES.A", apiOT_NAMELIST);
  KJOD od = Descriptor("NAMES.A", "", kqiOT_NAMELIST);
  HQC h = NULL_HQC;
  ASSERT_EQ(Open(&od, kjmtest::kInquire, &h), (Outcome{0, 0}));
  EXPECT_EQ(kqiDeleteNonQueue(&context_, connection_, Padded("NAMES.A").data(), apiOT_NAMELIST), krcE_OBJECT_OPEN);
  EXPECT_TRUE(NoLocksHeld()) << "a refused delete gives both locks back";
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
  EXPECT_EQ(kqiDeleteNonQueue(&context_, connection_, Padded("NAMES.A").data(), apiOT_NAMELIST), 0u);
  EXPECT_TRUE(NoLocksHeld());
  EXPECT_EQ(kqiDeleteNonQueue(&context_, connection_, Padded("NAMES.A").data(), apiOT_NAMELIST),
            krcE_UNKNOWN_OBJECT_NAME);
}

TEST_F(AuthorityChecks, TheQueueManagerObjectIsOpenedByABlankNameAndCheckedByItsOwn) {
  KJOD od = Descriptor("", "", kqiOT_Q_MGR);
  HQC h = NULL_HQC;
  EXPECT_EQ(Open(&od, kjmtest::kInquire, &h), (Outcome{0, 0}));
  EXPECT_EQ(Authority().asked, std::vector<std::string>{"tester|QM1|4|16"});
  EXPECT_EQ(kqiLiveQueue(qmgr_)->PathRefCount, 1);
  EXPECT_EQ(Close(&h), (Outcome{0, 0}));
  EXPECT_EQ(kqiLiveQueue(qmgr_)->PathRefCount, 0);

  const struct {
    const char *name, *qmgr;
    Outcome expected;
  } refused[] = {{"SOME.NAME", "", {2, 2194}}, {"", "OTHER.QM", {2, 2086}}};
  for (const auto &r : refused) {
    KJOD bad = Descriptor(r.name, r.qmgr, kqiOT_Q_MGR);
    EXPECT_EQ(Open(&bad, kjmtest::kInquire, &h), r.expected) << r.name << "/" << r.qmgr;
    EXPECT_TRUE(xstIsNullHQC(h));
  }
  // A process that is not there.
  KJOD missing = Descriptor("NO.PROCESS", "", kqiOT_PROCESS);
  EXPECT_EQ(Open(&missing, kjmtest::kInquire, &h), (Outcome{2, 2085}));
  ASSERT_FALSE(kjmtest::Hooks().events.empty());
  EXPECT_EQ(kjmtest::Hooks().events.back().ObjectType, 3) << "a non-queue object is type 3 in the event";
}

}  // namespace
