// Two entry points of the persistence interface on their own: damage by name
// (the object and the catalogue given back on every answer) and the XA
// coordinator's log write (the header it builds, the flags it passes on).
#include <cstring>
#include <string>
#include <vector>

#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/catalogue/persistence_interface.h"
#include "object_fixture.h"

namespace {

using kjmtest::Log;
using kjmtest::ObjectsTest;
using kjmtest::Padded;

// Gives the tests a way to see a lock left behind: Owned asks the mutex itself how it is held,
// apart from what the thread anchor's LockFlags say.
class PersistenceEntryPoints : public ObjectsTest {
 protected:
  uint32_t Owned(HMTX m) {
    uint32_t owned = 0;
    xcsQueryMutexSem(m, &owned);
    return owned;
  }
};

TEST_F(PersistenceEntryPoints, DamageByNameMarksTheObjectOnceAndGivesEveryLockBack) {
  // The handles are kept so that the flags and the mutex of each object can be read directly after
  // a call that knows it only by name.
  QHandle *q = Create(apiOT_LOCAL_QUEUE, "HURT.Q");
  QHandle *p = Create(apiOT_PROCESS, "HURT.P");
  ASSERT_NE(q, nullptr);
  ASSERT_NE(p, nullptr);
  struct Case {
    const char *what;
    std::string name;
    uint32_t type;
    ReturnCode expected;
    // The object that must carry the damage flag after the call, or null where the call must be
    // refused.
    QHandle *marked;
  };
  // The order matters: the second row meets the flag set by the first and so gets the warning
  // instead of 0. The scratch pad row uses a name that exists, so that its refusal comes from the
  // type and not from a failed lookup.
  const Case cases[] = {
      {"a local queue", Padded("HURT.Q"), apiOT_LOCAL_QUEUE, 0, q},
      {"the same queue again", Padded("HURT.Q"), apiOT_LOCAL_QUEUE, arcW_OBJECT_WOUNDED, q},
      {"a process definition", Padded("HURT.P"), apiOT_PROCESS, 0, p},
      {"a name nobody has", Padded("NOBODY"), apiOT_LOCAL_QUEUE, arcE_OBJECT_NOT_FOUND, nullptr},
      {"a scratch pad", Padded("HURT.Q"), apiOT_SCRATCH_PAD, arcE_BAD_PARAMETER, nullptr},
      {"the catalogue", std::string(48, ' '), apiOT_CATALOGUE, arcE_BAD_PARAMETER, nullptr},
      {"the authority object", std::string(48, ' '), apiOT_AUTH_ADMIN, arcE_BAD_PARAMETER, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(apiMarkDamagedObject(&context_, c.name.data(), c.type), c.expected);
    if (c.marked != nullptr) {
      EXPECT_NE(c.marked->Flags & aocF_DAMAGED, 0u);
      EXPECT_EQ(Owned(c.marked->Mutex), 0u) << "the object is given back";
    }
    // Checked for the refused rows too, since an early return is where a lock is most easily kept.
    EXPECT_EQ(Owned(aocProcessData()->CatalogueMutex), 0u) << "so is the catalogue";
    EXPECT_EQ(Anchor()->LockFlags, 0u);
  }
  // Seven calls give two messages: the repeat on HURT.Q and the four refusals must add none.
  EXPECT_EQ(Occurrences(ErrorLog(), "AKJ7472"), 2u) << "one message for each object marked: " << ErrorLog();
  EXPECT_NE(ErrorLog().find("Object HURT.Q of type queue is damaged"), std::string::npos) << ErrorLog();
  EXPECT_NE(ErrorLog().find("Object HURT.P of type process is damaged"), std::string::npos) << ErrorLog();

  // A caller that holds the catalogue already keeps it.
  QHandle *n = Create(apiOT_NAMELIST, "HURT.N");
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(aouLockObjectCatalogue(&context_), 0u);
  EXPECT_EQ(apiMarkDamagedObject(&context_, Padded("HURT.N").data(), apiOT_NAMELIST), 0u);
  // Still 1 after the call: whatever the call took it gave back, and the caller's own hold was not
  // released with it. At 0 the unlock below would have nothing to release.
  EXPECT_EQ(Owned(aocProcessData()->CatalogueMutex), 1u);
  EXPECT_EQ(Owned(n->Mutex), 0u);
  EXPECT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
}

TEST_F(PersistenceEntryPoints, TheCoordinatorsLogWriteCarriesItsOwnerTypeAndTransaction) {
  XID xid{};
  xid.FormatId = 0x4B4A4D31;
  xid.GtridLength = 5;
  xid.BqualLength = 3;
  // The two parts lie end to end, "GLOBL" for the 5 bytes of the first length and "BRQ" for the 3
  // of the second.
  std::memcpy(xid.Data, "GLOBLBRQ", 8);
  const std::string first = "participants", second = "more";
  const void *pieces[] = {first.data(), second.data()};
  const uint32_t lengths[] = {static_cast<uint32_t>(first.size()), static_cast<uint32_t>(second.size())};
  // Starts the fake log afresh, so that records 0 and 1 are the two writes below.
  Log() = kjmtest::LogFake{};
  // Only the force and count bits of the flags reach the log manager.
  ASSERT_EQ(apiWriteLogRecord(&context_, 0x600, 0x601, &xid, 0xFFu, 2, pieces, lengths), 0u);
  // The count is 1 although the arrays hold two pieces, so only the first may be written.
  ASSERT_EQ(apiWriteLogRecord(&context_, 0x600, 0x603, nullptr, 0, 1, pieces, lengths), 0u);
  ASSERT_EQ(Log().records.size(), 2u);

  const kjmtest::LoggedRecord &with = Log().records[0];
  ALRH h;
  // Copied out, because the bytes of a string need not be aligned for the header's type.
  std::memcpy(&h, with.bytes.data(), sizeof h);
  EXPECT_EQ(std::memcmp(h.Eyecatcher, almALRH_EYE, 4), 0);
  EXPECT_EQ(h.Version, static_cast<uint32_t>(almALRH_VERSION));
  EXPECT_EQ(h.LogRecdOwnr, 0x600u);
  EXPECT_EQ(h.LogRecdType, 0x601u);
  EXPECT_TRUE(aocEqualQID(h.Qid, NULL_QID));
  EXPECT_TRUE(hlgIsNullLSN(h.PrevLSN));
  EXPECT_EQ(with.flags, static_cast<uint32_t>(almLOG_FORCE | almLOG_COUNT));
  EXPECT_EQ(with.bytes.substr(sizeof h), first + second);
  // Read as raw bytes to pin the layout: five 32-bit words fill bytes 0 to 19, and the
  // identifier's data starts at 20.
  const auto *t = reinterpret_cast<const uint8_t *>(&h.Tranid);
  const uint32_t words[5] = {2, 2, static_cast<uint32_t>(xid.FormatId), 5, 3};
  EXPECT_EQ(std::memcmp(t, words, sizeof words), 0) << "version 2, an XA identifier, its format and lengths";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(t + 20), 8), "GLOBLBRQ");
  // The data ends at 20 + 5 + 3 = 28 and the rest must be zero, as stray bytes there would make
  // equal identifiers differ when the whole field is compared, as it is below.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(t + 28), sizeof h.Tranid - 28),
            std::string(sizeof h.Tranid - 28, '\0'));

  // Without an identifier the record belongs to the session's null transaction.
  const kjmtest::LoggedRecord &without = Log().records[1];
  std::memcpy(&h, without.bytes.data(), sizeof h);
  EXPECT_EQ(h.LogRecdType, 0x603u);
  EXPECT_EQ(without.flags, 0u);
  // A null identifier is not written as zeros by assumption: the field must match the session's
  // own null transaction byte for byte.
  EXPECT_EQ(std::memcmp(&h.Tranid, aocSessionData()->NullXTranid, sizeof h.Tranid), 0);
  EXPECT_EQ(without.bytes.substr(sizeof h), first);
}

}  // namespace
