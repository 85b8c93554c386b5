// The verb front ends through the exported verbs, with a function table whose
// slots record what reaches them (and a get slot that plays a queue): the
// checks the library makes before anything crosses, the descriptor extension
// folded on put and put in front of the data on get, conversion in the
// application's process, the passing on of inquire and set lengths, and the
// end of a unit of work begun by KJBEGIN.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "application_fixture.h"
#include "fake_connection.h"
#include "control_blocks.h"
#include "kjmc.h"
#include "lqm/coordinator/xa_interface.h"
#include "trace.h"
#include "zst/connection_blocks.h"
#include "ztm/thread_associations.h"

namespace {

using kjmtest::ApplicationTest;
using kjmtest::Structure;

// The connect slot reports this as the longest message, so 4097 bytes is the shortest length a put
// refuses for size.
constexpr int32_t kMaxMsgLength = kjmtest::kFakeMaxMsgLength;
// Unsigned here, so it is cast back to int32_t where it is compared with a descriptor's
// CodedCharSetId.
constexpr uint32_t kQmCcsid = kjmtest::kFakeQmCcsid;

// What the slots saw, and what the get slot answers.
struct Slots {
  // Names of the slots in the order they ran. An empty list is the tests' evidence that a check
  // refused the call before anything crossed.
  std::vector<std::string> called;
  // Copied by value, so that a test can still look at them after the verb has returned.
  KJMD md{};
  KJPMO pmo{};
  KJOD od{};
  std::string data;
  int32_t length = -1;
  // Addresses as the slot received them; what they point to is not copied.
  void *putMsgRecords = nullptr, *responseRecords = nullptr, *objectRecords = nullptr;
  // Minus one marks a count that never reached a slot, since 0 is a value a verb may pass on.
  int32_t intCount = -1, charLength = -1;
  // The message the get slot hands out.
  KJMD message{};
  std::string messageData;
  // The codes given by each slot that ends in answer(). The connect and disconnect slots do not
  // use them, so a failure set here leaves the tear-down's disconnect alone.
  int32_t cc = 0, rs = 0;
  std::function<void()> during;
} slots;

// The common end of the verb slots. A failure is told through cc and rs only; the return value
// stays 0 whatever the test has set.
ReturnCode answer(const char *name, int32_t *cc, int32_t *rs) {
  slots.called.push_back(name);
  // Calling an empty std::function throws, hence the test before the call.
  if (slots.during) slots.during();
  *cc = slots.cc;
  *rs = slots.rs;
  return 0;
}
// Copies whole current-size structures whatever Version says, so it relies on the front end to
// pass full-size copies. A caller's own version-1 structure at the end of a page would fault here.
ReturnCode fake_put(PCD *, int32_t, void *md, void *pmo, void *pmr, void *rr, int32_t length, const void *data,
                    int32_t *cc, int32_t *rs) {
  std::memcpy(&slots.md, md, sizeof slots.md);
  std::memcpy(&slots.pmo, pmo, sizeof slots.pmo);
  slots.putMsgRecords = pmr;
  slots.responseRecords = rr;
  slots.length = length;
  // The length must not be negative: the cast would turn -1 into an enormous size. The front end's
  // length check keeps such a put from getting this far.
  slots.data.assign(static_cast<const char *>(data), static_cast<size_t>(length));
  std::memcpy(static_cast<KJMD *>(md)->MsgId, "put-msg-id", 10);  // as the queue manager fills it
  return answer("put", cc, rs);
}
// Leaves the descriptor, options and data to fake_put, so a put-one shows up in slots.called as
// "put" as well.
ReturnCode fake_put1(PCD *, void *od, void *md, void *pmo, void *objects, void *pmr, void *responses, int32_t length,
                     const void *data, int32_t *cc, int32_t *rs) {
  std::memcpy(&slots.od, od, sizeof slots.od);
  slots.objectRecords = objects;
  slots.responseRecords = responses;
  return fake_put(nullptr, 0, md, pmo, pmr, nullptr, length, data, cc, rs) == 0 ? 0 : 1;
}
// A get of slots.message: its descriptor fields and as much data as fits.
ReturnCode fake_get(PCD *, int32_t, void *mdArea, void *, int32_t length, void *buffer, int32_t *dataLength,
                    int32_t *cc, int32_t *rs) {
  slots.length = length;
  auto *md = static_cast<KJMD *>(mdArea);
  // The copy below replaces the whole descriptor with the message's. Version is saved across it,
  // because it tells which version the caller passed and has to come back unchanged.
  const int32_t version = md->Version;
  std::memcpy(md, &slots.message, sizeof *md);
  md->Version = version;
  // With ten bytes of message and room for eight, eight are copied while the data length below
  // still says ten, which is how a caller learns the full size.
  const auto n = std::min<size_t>(slots.messageData.size(), static_cast<size_t>(length));
  std::memcpy(buffer, slots.messageData.data(), n);
  *dataLength = static_cast<int32_t>(slots.messageData.size());
  answer("get", cc, rs);
  // Has to follow answer(), which sets both codes and would wipe out the warning. The test of cc
  // lets a failure chosen by the test stand instead of turning it into a truncation.
  if (*cc == 0 && slots.messageData.size() > n) {
    *cc = KJCC_WARNING;
    *rs = KJRC_TRUNCATED_MSG_ACCEPTED;
  }
  return 0;
}
ReturnCode fake_open(PCD *, void *od, void *objects, void *responses, int32_t, int32_t *hobj, int32_t *cc,
                     int32_t *rs) {
  // Reads a full-size descriptor, so here too the front end must have copied a shorter version-1
  // one.
  std::memcpy(&slots.od, od, sizeof slots.od);
  slots.objectRecords = objects;
  slots.responseRecords = responses;
  *hobj = 5;
  return answer("open", cc, rs);
}
// Keeps just the two lengths that were passed on. The selector and value areas are not touched, so
// a test may pass areas that cannot be written.
ReturnCode fake_inqset(const char *name, int32_t intCount, int32_t charLength, int32_t *cc, int32_t *rs) {
  slots.intCount = intCount;
  slots.charLength = charLength;
  return answer(name, cc, rs);
}
ReturnCode fake_inq(PCD *, int32_t, int32_t, int32_t *, int32_t n, int32_t *, int32_t c, char *, int32_t *cc,
                    int32_t *rs) {
  return fake_inqset("inq", n, c, cc, rs);
}
ReturnCode fake_set(PCD *, int32_t, int32_t, int32_t *, int32_t n, int32_t *, int32_t c, char *, int32_t *cc,
                    int32_t *rs) {
  return fake_inqset("set", n, c, cc, rs);
}
ReturnCode fake_close(PCD *, int32_t *, int32_t, int32_t *cc, int32_t *rs) { return answer("close", cc, rs); }
ReturnCode fake_commit(PCD *, int32_t *cc, int32_t *rs) { return answer("commit", cc, rs); }
ReturnCode fake_backout(PCD *, int32_t *cc, int32_t *rs) { return answer("backout", cc, rs); }
ReturnCode fake_rollback_instead(PCD *, int32_t *cc, int32_t *rs) { return answer("rollback-instead", cc, rs); }
// Sets the state bits of a unit of work itself. The commit and back-out slots do not clear them,
// so when a test finds them cleared after a commit, the library's side did it.
ReturnCode fake_begin(PCD *pcd, void *, int32_t *cc, int32_t *rs) {
  pcd->State |= zstSTATE_BEGUN | zstSTATE_IN_TRANSACTION;
  return answer("begin", cc, rs);
}
ReturnCode fake_unlock(PCD *, int32_t, void *, int32_t *cc, int32_t *rs) { return answer("unlock", cc, rs); }

// Fills the process-wide table. It has to run before KJCONN, which goes through the connect slot
// set here.
void FillTable() {
  FunctionArray &t = IPCCFunctionArray;
  kjmtest::FillFakeConnection(t);
  t.KJOPEN = fake_open;
  t.KJCLOSE = fake_close;
  t.KJPUT = fake_put;
  t.KJPUT1 = fake_put1;
  t.KJGET = fake_get;
  t.KJINQ = fake_inq;
  t.KJSET = fake_set;
  t.KJCMIT = fake_commit;
  t.KJBACK = fake_backout;
  t.KJBEGIN = fake_begin;
  t.BrowseUnlock = fake_unlock;
  t.RollbackInstead = fake_rollback_instead;
}

// A page the process may not touch, and one it may only read, for the
// addressability checks; an address n bytes before either's start.
struct Pages {
  // Three adjacent pages: read and write, no access, read only. The order matters, because
  // straddling() counts back from the start of the middle page: straddling(8) gives an address
  // with eight usable bytes, and touching the ninth faults.
  Pages() {
    base = static_cast<uint8_t *>(mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base + kPage, kPage, PROT_NONE);
    mprotect(base + 2 * kPage, kPage, PROT_READ);
  }
  ~Pages() { munmap(base, 3 * kPage); }
  void *unreadable() const { return base + kPage; }
  void *read_only() const { return base + 2 * kPage; }
  // A structure whose last bytes run onto the page no one may touch.
  void *straddling(size_t readableBytes) const { return base + kPage - readableBytes; }
  // Must be the system's page size, as mprotect takes only page-aligned addresses. It is also the
  // most that straddling() can be asked for.
  static constexpr size_t kPage = 4096;
  uint8_t *base;
};

// The values differ from what Descriptor() sets, for instance sequence number 3 against 1, so that
// a folded field can be told from an untouched one. StrucLength stays that of version 2 even when
// another version is asked for.
KJMDE Extension(int32_t version = KJMDE_VERSION_2) {
  KJMDE e{};
  std::memcpy(e.StrucId, KJMDE_STRUC_ID, 4);
  e.Version = version;
  e.StrucLength = KJMDE_LENGTH_2;
  e.Encoding = 785;
  e.CodedCharSetId = 1208;
  std::memcpy(e.Format, "KJSTR   ", 8);
  std::memset(e.GroupId, 'g', sizeof e.GroupId);
  e.MsgSeqNumber = 3;
  e.Offset = 0;
  e.MsgFlags = KJMF_MSG_IN_GROUP;
  e.OriginalLength = -1;
  return e;
}

// Native encoding and CCSID 0 unless a test changes them. The version-2 fields are filled only
// from version 2 on; for version 1 a test relies on the library to supply the 1 and the -1.
KJMD Descriptor(int32_t version, const char *format = "KJSTR   ") {
  KJMD md = Structure<KJMD>(KJMD_STRUC_ID, version);
  // Exactly eight bytes are read, so the format has to be padded with blanks to that length.
  std::memcpy(md.Format, format, 8);
  md.Encoding = KJENC_NATIVE;
  md.CodedCharSetId = 0;
  if (version >= KJMD_VERSION_2) {
    md.MsgSeqNumber = 1;
    md.OriginalLength = -1;
  }
  return md;
}

// Takes exactly n bytes, without looking for a terminator, so that fixed-width fields can be
// compared with literals and printed on failure.
std::string Bytes(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

// A connection over the recording slots, made anew for each test. The helpers start their codes at
// -1, so a verb that leaves a code unset does not pass for success.
class VerbFrontEnds : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    // A failed ASSERT in the base's SetUp only returns from that function, so it has to be looked
    // for here before going on.
    if (HasFatalFailure()) return;
    // The record is a global: without this, codes set by an earlier test, such as a failing
    // commit, would carry over into the next one.
    slots = Slots{};
    FillTable();
    int32_t cc = -1, rs = -1;
    KJCONN(Name("QM1").c_str(), &h_, &cc, &rs);
    ASSERT_EQ(rs, 0);
  }
  void TearDown() override {
    int32_t cc, rs;
    // The handle starts as the unusable one, so a test whose base set-up failed has nothing to
    // disconnect. The codes are ignored, because a test may leave its connection broken.
    if (h_ != KJHC_UNUSABLE_HCONN) KJDISC(&h_, &cc, &rs);
    ApplicationTest::TearDown();
  }
  // The connection's own block, through which tests set state bits and options no verb offers.
  // What a test changes stays in force until it is put back.
  PCD *pcd() const { return zstHandleToPCD(static_cast<uint32_t>(h_)); }
  // The object handle is a fixed 1 that no open returned; the put slot ignores it. Returns the
  // reason, and the completion code only when asked.
  int32_t Put(KJMD *md, KJPMO *pmo, int32_t length, void *data, int32_t *cc = nullptr) {
    int32_t c = -1, rs = -1;
    KJPUT(h_, 1, md, pmo, length, data, &c, &rs);
    if (cc != nullptr) *cc = c;
    return rs;
  }
  int32_t Put1(KJOD *od, KJMD *md, KJPMO *pmo, int32_t length, void *data) {
    int32_t cc = -1, rs = -1;
    KJPUT1(h_, od, md, pmo, length, data, &cc, &rs);
    return rs;
  }
  // Unlike in Put, cc goes straight to the verb and is not optional. The other addresses may be
  // null or unusable, which the unlock test makes use of.
  int32_t Get(KJMD *md, KJGMO *gmo, int32_t length, void *buffer, int32_t *dataLength, int32_t *cc) {
    int32_t rs = -1;
    KJGET(h_, 1, md, gmo, length, buffer, dataLength, cc, &rs);
    return rs;
  }
  // A message put with this extension in front of its data; the slot saw slots.*.
  std::string PutWithExtension(KJMD *md, const KJMDE &e, const std::string &payload, bool putOne = false,
                               int32_t *reason = nullptr) {
    // The extension stands directly in front of the payload: 72 bytes and the 7 of "payload" make
    // a put of 79.
    std::string data = Bytes(&e, sizeof e) + payload;
    KJPMO pmo = Structure<KJPMO>(KJPMO_STRUC_ID, KJPMO_VERSION_1);
    KJOD od = Structure<KJOD>(KJOD_STRUC_ID, KJOD_VERSION_1);
    int32_t rs = putOne ? Put1(&od, md, &pmo, static_cast<int32_t>(data.size()), data.data())
                        : Put(md, &pmo, static_cast<int32_t>(data.size()), data.data());
    if (reason != nullptr) *reason = rs;
    // The bytes as sent, for comparing with slots.data when the extension should have gone through
    // unchanged.
    return data;
  }

  KJHCONN h_ = KJHC_UNUSABLE_HCONN;
  // Mapped afresh with each test's fixture object, so writes and changes of protection in one test
  // do not reach another.
  Pages pages_;
};

// Each case starts from a valid put and spoils it. The case with two bad addresses fixes the order
// of the checks: the descriptor is judged before the data.
TEST_F(VerbFrontEnds, PutChecksRefuseBeforeTheSlot) {
  char data[16] = "message";
  // Real storage for one byte more than the limit, so that the length alone is at fault and not
  // the address.
  std::vector<char> big(kMaxMsgLength + 1, 'x');
  KJRR responses[2];
  // The arguments of one put; each case spoils one of them.
  struct Args {
    // The pointer is kept apart from the structure, so a case can either alter a field or aim the
    // call at another address.
    KJMD md, *mdp;
    KJPMO pmo, *pmop;
    int32_t length;
    void *buffer;
  };
  struct Case {
    const char *name;
    std::function<void(Args &)> spoil;
    int32_t reason;
  } cases[] = {
      {"no descriptor", [](Args &a) { a.mdp = nullptr; }, KJRC_MD_ERROR},
      {"descriptor runs onto a page no one may read",
       [&](Args &a) { a.mdp = static_cast<KJMD *>(pages_.straddling(KJMD_LENGTH_1 + 8)); }, KJRC_MD_ERROR},
      {"options run onto a page no one may read",
       [&](Args &a) { a.pmop = static_cast<KJPMO *>(pages_.straddling(KJPMO_LENGTH_1 - 4)); }, KJRC_PMO_ERROR},
      {"negative record count", [](Args &a) { a.pmo.RecsPresent = -1; }, KJRC_RECS_PRESENT_ERROR},
      {"put-message records not readable",
       [&](Args &a) {
         // The count and the named field make the put-message records matter. The response records
         // still point at the valid pair set in the loop, so only these can be refused.
         a.pmo.RecsPresent = 2;
         a.pmo.PutMsgRecFields = KJPMRF_MSG_ID;
         a.pmo.PutMsgRecPtr = pages_.unreadable();
       },
       KJRC_PUT_MSG_RECORDS_ERROR},
      {"response records read-only",
       [&](Args &a) {
         // These records are written by the call, so memory that can merely be read is not enough.
         a.pmo.RecsPresent = 2;
         a.pmo.ResponseRecPtr = static_cast<KJRR *>(pages_.read_only());
       },
       KJRC_RESPONSE_RECORDS_ERROR},
      {"negative length", [](Args &a) { a.length = -1; }, KJRC_BUFFER_LENGTH_ERROR},
      {"data not readable", [&](Args &a) { a.buffer = pages_.straddling(8); }, KJRC_BUFFER_ERROR},
      {"descriptor and data both unreadable: the descriptor's reason",
       [&](Args &a) {
         a.mdp = static_cast<KJMD *>(pages_.straddling(KJMD_LENGTH_1 + 8));
         a.buffer = pages_.unreadable();
       },
       KJRC_MD_ERROR},
      {"extension named but 71 bytes",
       [](Args &a) {
         // One byte short of the 72 an extension takes. The expected reason is the buffer's, not
         // the one for a malformed extension.
         std::memcpy(a.md.Format, KJFMT_MD_EXTENSION, 8);
         a.length = 71;
       },
       KJRC_BUFFER_ERROR},
      {"longer than the queue manager's longest message",
       [&](Args &a) {
         a.length = kMaxMsgLength + 1;
         a.buffer = big.data();
       },
       KJRC_MSG_TOO_BIG_FOR_Q_MGR},
  };
  for (const Case &c : cases) {
    slots.called.clear();
    Args a{Descriptor(KJMD_VERSION_2), nullptr, Structure<KJPMO>(KJPMO_STRUC_ID, KJPMO_VERSION_2), nullptr,
           sizeof data, data};
    // The pointers can be aimed at the members only once the object exists, and before spoil,
    // which may replace them.
    a.mdp = &a.md;
    a.pmop = &a.pmo;
    // Valid for two records, the highest count a case asks for, so that response records fail only
    // in the case that spoils them.
    a.pmo.ResponseRecPtr = responses;
    c.spoil(a);
    int32_t cc = -1, rs = -1;
    KJPUT(h_, 1, a.mdp, a.pmop, a.length, a.buffer, &cc, &rs);
    EXPECT_EQ(rs, c.reason) << c.name;
    EXPECT_EQ(cc, KJCC_FAILED) << c.name;
    EXPECT_TRUE(slots.called.empty()) << c.name << ": nothing crosses after a failed check";
  }
  // A message that may be segmented may be longer than the limit.
  KJMD md = Descriptor(KJMD_VERSION_2);
  // The same 4097 bytes that were refused above now pass, and the slot sees the full length.
  md.MsgFlags = KJMF_SEGMENTATION_ALLOWED;
  KJPMO pmo = Structure<KJPMO>(KJPMO_STRUC_ID, KJPMO_VERSION_2);
  EXPECT_EQ(Put(&md, &pmo, kMaxMsgLength + 1, big.data()), 0);
  EXPECT_EQ(slots.length, kMaxMsgLength + 1);

  // Put-one: the object descriptor first; its options may not carry response records.
  KJOD od = Structure<KJOD>(KJOD_STRUC_ID, KJOD_VERSION_2);
  od.RecsPresent = -1;
  EXPECT_EQ(Put1(&od, &md, &pmo, sizeof data, data), KJRC_RECS_PRESENT_ERROR);
  EXPECT_EQ(Put1(nullptr, &md, &pmo, sizeof data, data), KJRC_OD_ERROR);
  // The object descriptor is made good again, so that the next refusal can come only from the
  // options.
  od.RecsPresent = 0;
  pmo.RecsPresent = 1;
  pmo.ResponseRecPtr = responses;
  EXPECT_EQ(Put1(&od, &md, &pmo, sizeof data, data), KJRC_RESPONSE_RECORDS_ERROR);
}

// The slots copy full-size structures, so a front end that passed the caller's short one along
// would fault on the page behind it.
TEST_F(VerbFrontEnds, OldVersionsTravelInFullSizeCopiesAndComeBackAtTheirOwnSize) {
  // Version-1 structures end where a page no one may read begins: the slots see
  // full-size copies and nothing past the caller's bytes is read or written.
  auto *md = static_cast<KJMD *>(pages_.straddling(KJMD_LENGTH_1));
  KJMD v1 = Descriptor(KJMD_VERSION_1);
  // Only the version-1 length is copied: assigning the whole structure would write onto the page
  // no one may touch.
  std::memcpy(md, &v1, KJMD_LENGTH_1);
  KJPMO pmo = Structure<KJPMO>(KJPMO_STRUC_ID, KJPMO_VERSION_1);
  char data[] = "abc";
  EXPECT_EQ(Put(md, &pmo, 3, data), 0);
  EXPECT_EQ(slots.md.Version, KJMD_VERSION_1);
  EXPECT_EQ(slots.md.MsgSeqNumber, 1) << "the version-2 defaults";
  EXPECT_EQ(slots.md.OriginalLength, -1);
  EXPECT_EQ(slots.pmo.RecsPresent, 0);
  // The slot wrote this into the descriptor it was given; finding it in the caller's shows that
  // outputs are copied back.
  EXPECT_EQ(Bytes(md->MsgId, 10), "put-msg-id") << "the slot's outputs come back";

  auto *od = static_cast<KJOD *>(pages_.straddling(KJOD_LENGTH_1));
  KJOD odv1 = Structure<KJOD>(KJOD_STRUC_ID, KJOD_VERSION_1);
  std::memcpy(od, &odv1, KJOD_LENGTH_1);
  KJHOBJ hobj = 0;
  int32_t cc = -1, rs = -1;
  KJOPEN(h_, od, KJOO_OUTPUT, &hobj, &cc, &rs);
  EXPECT_EQ(rs, 0);
  EXPECT_EQ(hobj, 5);
  EXPECT_EQ(slots.od.RecsPresent, 0);
  EXPECT_EQ(slots.objectRecords, nullptr);

  auto *gmo = static_cast<KJGMO *>(pages_.straddling(KJGMO_LENGTH_1));
  KJGMO g = Structure<KJGMO>(KJGMO_STRUC_ID, KJGMO_VERSION_1);
  std::memcpy(gmo, &g, KJGMO_LENGTH_1);
  // This message is not in a group or segment, so the version-1 get receives no extension and the
  // length is 3, not 75.
  slots.message = Descriptor(KJMD_VERSION_2);
  slots.messageData = "abc";
  char buffer[8];
  int32_t length = -1;
  EXPECT_EQ(Get(md, gmo, sizeof buffer, buffer, &length, &cc), 0);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(md->Version, KJMD_VERSION_1);
}

// Folding needs a matching encoding and CCSID, extension version 2 and a descriptor without group
// fields of its own. Where one of these fails the put still succeeds, with the extension left in
// the data. CCSID -2 folds on a put but not on a put-one.
TEST_F(VerbFrontEnds, LeadingExtensionIsFoldedIntoTheDescriptorOnlyWhereItApplies) {
  // A process CCSID of 0 means none is recorded, and the test then expects 850 to count as the
  // process's own.
  const int32_t processCcsid = static_cast<int32_t>(CSCtrl->ProcessCcsid != 0 ? CSCtrl->ProcessCcsid : 850);
  struct Case {
    const char *name;
    int32_t mdVersion, encoding, ccsid, extensionVersion;
    bool ownGroupFields, putOne, folds;
  } cases[] = {
      {"version-1 descriptor", 1, 546, 0, 2, false, false, true},
      {"version-2 descriptor with default fields", 2, 546, 0, 2, false, false, true},
      {"the process's CCSID", 1, 546, processCcsid, 2, false, false, true},
      {"CCSID -2 on a put", 1, 546, -2, 2, false, false, true},
      {"CCSID -2 on a put-one", 1, 546, -2, 2, false, true, false},
      {"put-one with CCSID 0", 1, 546, 0, 2, false, true, true},
      {"another encoding", 1, 273, 0, 2, false, false, false},
      {"another CCSID", 1, 546, 37, 2, false, false, false},
      {"a later extension version", 1, 546, 0, 3, false, false, false},
      {"the descriptor's own group fields", 2, 546, 0, 2, true, false, false},
  };
  for (const Case &c : cases) {
    KJMD md = Descriptor(c.mdVersion, KJFMT_MD_EXTENSION);
    md.Encoding = c.encoding;
    md.CodedCharSetId = c.ccsid;
    // One value away from the default 1 is enough to make the group fields the caller's own and
    // stop the folding.
    if (c.ownGroupFields) md.MsgSeqNumber = 2;
    const KJMDE e = Extension(c.extensionVersion);
    int32_t reason = -1;
    const std::string sent = PutWithExtension(&md, e, "payload", c.putOne, &reason);
    ASSERT_EQ(reason, 0) << c.name;
    if (c.folds) {
      // Of the 79 bytes put, the slot receives the last 7; the first 72 have moved into its
      // descriptor.
      EXPECT_EQ(slots.data, "payload") << c.name;
      EXPECT_EQ(Bytes(slots.md.Format, 8), "KJSTR   ") << c.name;
      EXPECT_EQ(slots.md.Encoding, 785) << c.name;
      EXPECT_EQ(slots.md.CodedCharSetId, 1208) << c.name;
      EXPECT_EQ(Bytes(slots.md.GroupId, 24), std::string(24, 'g')) << c.name;
      EXPECT_EQ(slots.md.MsgSeqNumber, 3) << c.name;
      EXPECT_EQ(slots.md.MsgFlags, KJMF_MSG_IN_GROUP) << c.name;
    } else {
      EXPECT_EQ(slots.data, sent) << c.name << ": the data goes unchanged, extension included";
      EXPECT_EQ(Bytes(slots.md.Format, 8), KJFMT_MD_EXTENSION) << c.name;
    }
    EXPECT_EQ(Bytes(md.Format, 8), KJFMT_MD_EXTENSION) << c.name << ": the caller's Format stays";
    EXPECT_EQ(md.Version, c.mdVersion) << c.name;
    // The slot's copy carried the extension's 3, while the caller still reads the 1 it passed in.
    if (c.mdVersion == 2 && c.folds) {
      EXPECT_EQ(md.MsgSeqNumber, 1) << "a folded version-2 descriptor gets its first 324 bytes back only";
    }
  }
}

// Each case spoils one field of a good version-2 extension. Version 1 is an error, whereas the
// later version 3 in the folding test goes through unchanged.
TEST_F(VerbFrontEnds, BadExtensionIsRefusedWith2248) {
  struct Case {
    const char *name;
    std::function<void(KJMDE &)> spoil;
  } cases[] = {
      {"version 1", [](KJMDE &e) { e.Version = 1; }},
      {"identifier", [](KJMDE &e) { std::memcpy(e.StrucId, "MDX ", 4); }},
      {"length of a version 2", [](KJMDE &e) { e.StrucLength = 80; }},
  };
  for (const Case &c : cases) {
    slots.called.clear();
    KJMD md = Descriptor(KJMD_VERSION_1, KJFMT_MD_EXTENSION);
    KJMDE e = Extension();
    c.spoil(e);
    int32_t reason = -1;
    PutWithExtension(&md, e, "payload", false, &reason);
    EXPECT_EQ(reason, KJRC_MDE_ERROR) << c.name;
    EXPECT_TRUE(slots.called.empty()) << c.name;
  }
}

// The extension takes 72 bytes, so ten bytes of data need 82. A shorter buffer still reports 82 as
// the data length, with a truncation warning; with 80 bytes, eight of the data fit.
TEST_F(VerbFrontEnds, GetIntoAVersion1DescriptorPutsTheExtensionInFrontOfTheData) {
  slots.message = Descriptor(KJMD_VERSION_2);
  slots.message.Encoding = 273;
  slots.message.CodedCharSetId = 37;
  std::memset(slots.message.GroupId, 'q', 24);
  slots.message.MsgSeqNumber = 4;
  slots.message.MsgFlags = KJMF_MSG_IN_GROUP | KJMF_LAST_MSG_IN_GROUP;
  slots.messageData = "0123456789";
  struct Case {
    const char *name;
    int32_t mdVersion, flags, bufferLength, compCode, reason, dataLength;
  } cases[] = {
      {"room for both", 1, KJMF_MSG_IN_GROUP, 100, 0, 0, 82},
      {"exactly room for both", 1, KJMF_MSG_IN_GROUP, 82, 0, 0, 82},
      {"the data no longer fits", 1, KJMF_MSG_IN_GROUP, 80, 1, KJRC_TRUNCATED_MSG_ACCEPTED, 82},
      {"not even the extension fits", 1, KJMF_MSG_IN_GROUP, 50, 1, KJRC_TRUNCATED_MSG_ACCEPTED, 82},
      {"not in a group or segment", 1, 0, 100, 0, 0, 10},
      {"a version-2 descriptor shows the fields itself", 2, KJMF_MSG_IN_GROUP, 100, 0, 0, 10},
  };
  for (const Case &c : cases) {
    // The flags decide whether there is anything for an extension to carry: with 0 even a
    // version-1 descriptor gets the ten bytes alone.
    slots.message.MsgFlags = c.flags;
    KJMD md = Descriptor(c.mdVersion);
    KJGMO gmo = Structure<KJGMO>(KJGMO_STRUC_ID, KJGMO_VERSION_3);
    // The buffer ends where a page no one may touch begins: no byte beyond it is written.
    auto *buffer = static_cast<uint8_t *>(pages_.straddling(static_cast<size_t>(c.bufferLength)));
    int32_t cc = -1, length = -1;
    const int32_t rs = Get(&md, &gmo, c.bufferLength, buffer, &length, &cc);
    EXPECT_EQ(cc, c.compCode) << c.name;
    EXPECT_EQ(rs, c.reason) << c.name;
    EXPECT_EQ(length, c.dataLength) << c.name;
    // What was really placed in the buffer, as against the full length: for the 80-byte buffer 80,
    // not 82.
    EXPECT_EQ(gmo.ReturnedLength, std::min(c.dataLength, c.bufferLength)) << c.name;
    EXPECT_EQ(md.Version, c.mdVersion) << c.name;
    // A length of ten marks the cases without an extension; there the descriptor describes the
    // data itself.
    if (c.dataLength == 10) {
      EXPECT_EQ(Bytes(buffer, 10), "0123456789") << c.name;
      EXPECT_EQ(md.Encoding, 273) << c.name;
      continue;
    }
    KJMDE e;
    // Reads no further than the buffer, which ends at the untouchable page. With 50 bytes the tail
    // of e stays unset, so the checks stop after the identifier and the descriptor.
    std::memcpy(&e, buffer, std::min<size_t>(sizeof e, static_cast<size_t>(c.bufferLength)));
    EXPECT_EQ(Bytes(e.StrucId, 4), KJMDE_STRUC_ID) << c.name;
    EXPECT_EQ(Bytes(md.Format, 8), KJFMT_MD_EXTENSION) << c.name;
    // The descriptor now describes the extension, which is in native encoding and the queue
    // manager's CCSID. The message's own 273 and 37 are found inside the extension.
    EXPECT_EQ(md.Encoding, KJENC_NATIVE) << c.name;
    EXPECT_EQ(md.CodedCharSetId, static_cast<int32_t>(kQmCcsid)) << c.name;
    if (c.bufferLength < 72) continue;
    EXPECT_EQ(e.Encoding, 273) << c.name;
    EXPECT_EQ(e.CodedCharSetId, 37) << c.name;
    EXPECT_EQ(Bytes(e.Format, 8), "KJSTR   ") << c.name;
    EXPECT_EQ(Bytes(e.GroupId, 24), std::string(24, 'q')) << c.name;
    EXPECT_EQ(e.MsgSeqNumber, 4) << c.name;
    EXPECT_EQ(e.MsgFlags, c.flags) << c.name;
    // The data bytes that had room: min(10, 80 - 72) is 8 for the 80-byte buffer, and 10 for the
    // larger ones.
    const size_t kept = static_cast<size_t>(std::min(10, c.bufferLength - 72));
    EXPECT_EQ(Bytes(buffer + 72, kept), std::string("0123456789").substr(0, kept)) << c.name;
  }
}

// The paired faults fix the order of the checks: the descriptor before the buffer, and the buffer
// before the data length.
TEST_F(VerbFrontEnds, GetChecksRefuseBeforeTheSlot) {
  char data[64] = {};
  // The arguments of one get; each case spoils one or two of them.
  struct Args {
    KJMD md, *mdp;
    KJGMO gmo, *gmop;
    int32_t length;
    void *buffer;
    int32_t dataLength, *dataLengthp;
  };
  // A copy of the structure at the end of the page it may only read.
  auto read_only_copy = [&](const void *structure, size_t bytes) {
    // Placed so that it ends with the page. The page is made writable just for the copy and
    // protected again before the address is handed out; otherwise the options could be written
    // back and the case would not be refused.
    uint8_t *at = static_cast<uint8_t *>(pages_.read_only()) + Pages::kPage - bytes;
    mprotect(pages_.read_only(), Pages::kPage, PROT_READ | PROT_WRITE);
    std::memcpy(at, structure, bytes);
    mprotect(pages_.read_only(), Pages::kPage, PROT_READ);
    return at;
  };
  struct Case {
    const char *name;
    std::function<void(Args &)> spoil;
    int32_t reason;
  } cases[] = {
      {"options run onto a page no one may read",
       [&](Args &a) { a.gmop = static_cast<KJGMO *>(pages_.straddling(KJGMO_LENGTH_1 - 4)); }, KJRC_GMO_ERROR},
      {"version-2 options that cannot be written back",
       [&](Args &a) { a.gmop = reinterpret_cast<KJGMO *>(read_only_copy(&a.gmo, KJGMO_LENGTH_2)); },
       KJRC_GMO_ERROR},
      {"descriptor runs onto a page no one may read",
       [&](Args &a) { a.mdp = static_cast<KJMD *>(pages_.straddling(KJMD_LENGTH_1 + 8)); }, KJRC_MD_ERROR},
      {"buffer read-only", [&](Args &a) { a.buffer = pages_.read_only(); }, KJRC_BUFFER_ERROR},
      {"buffer runs onto a page no one may touch", [&](Args &a) { a.buffer = pages_.straddling(8); },
       KJRC_BUFFER_ERROR},
      {"data length read-only", [&](Args &a) { a.dataLengthp = static_cast<int32_t *>(pages_.read_only()); },
       KJRC_DATA_LENGTH_ERROR},
      {"no data length", [&](Args &a) { a.dataLengthp = nullptr; }, KJRC_DATA_LENGTH_ERROR},
      {"descriptor and buffer both bad: the descriptor's reason",
       [&](Args &a) {
         a.mdp = static_cast<KJMD *>(pages_.straddling(KJMD_LENGTH_1 + 8));
         a.buffer = pages_.read_only();
       },
       KJRC_MD_ERROR},
      {"buffer and data length both bad: the buffer's reason",
       [&](Args &a) {
         a.buffer = pages_.unreadable();
         a.dataLengthp = static_cast<int32_t *>(pages_.read_only());
       },
       KJRC_BUFFER_ERROR},
  };
  for (const Case &c : cases) {
    slots.called.clear();
    Args a{Descriptor(KJMD_VERSION_2), nullptr, Structure<KJGMO>(KJGMO_STRUC_ID, KJGMO_VERSION_2), nullptr,
           sizeof data, data, 0, nullptr};
    a.mdp = &a.md;
    a.gmop = &a.gmo;
    a.dataLengthp = &a.dataLength;
    c.spoil(a);
    int32_t cc = -1, rs = -1;
    KJGET(h_, 1, a.mdp, a.gmop, a.length, a.buffer, a.dataLengthp, &cc, &rs);
    EXPECT_EQ(rs, c.reason) << c.name;
    EXPECT_EQ(cc, KJCC_FAILED) << c.name;
    EXPECT_TRUE(slots.called.empty()) << c.name << ": nothing crosses after a failed check";
  }
  // The same arguments unspoilt reach the slot.
  KJMD md = Descriptor(KJMD_VERSION_2);
  // The control for the cases above: with nothing spoilt the get crosses, so each refusal was due
  // to its spoilt argument.
  KJGMO gmo = Structure<KJGMO>(KJGMO_STRUC_ID, KJGMO_VERSION_2);
  int32_t dataLength = 0, cc = -1;
  EXPECT_EQ(Get(&md, &gmo, sizeof data, data, &dataLength, &cc), 0);
  EXPECT_FALSE(slots.called.empty());
}

// A null descriptor, a negative length, an unreadable buffer and no data length all pass when the
// options ask for an unlock, and the call goes to the unlock slot rather than the get slot.
TEST_F(VerbFrontEnds, UnlockSkipsTheDescriptorAndBufferChecks) {
  KJGMO gmo = Structure<KJGMO>(KJGMO_STRUC_ID, KJGMO_VERSION_2);
  gmo.Options = KJGMO_UNLOCK;
  int32_t cc = -1;
  EXPECT_EQ(Get(nullptr, &gmo, -5, pages_.unreadable(), nullptr, &cc), 0);
  EXPECT_EQ(slots.called, std::vector<std::string>{"unlock"});
  // The same arguments without the option fail at the descriptor, the first of them to be checked.
  gmo.Options = 0;
  EXPECT_EQ(Get(nullptr, &gmo, -5, pages_.unreadable(), nullptr, &cc), KJRC_MD_ERROR);
}

// With segment conversion turned off, a middle segment at offset 100 stays as it is. A message
// flagged as last segment at offset 0 is complete in itself and is converted all the same.
TEST_F(VerbFrontEnds, ConversionRunsOnlyForDataThatNeedsItAndOnlyForSegmentsTheConnectionConverts) {
  struct Case {
    const char *name;
    int32_t mdVersion, messageCcsid, askedCcsid, flags, offset;
    uint32_t internalOptions;
    bool converted;
  } cases[] = {
      {"already as asked", 2, 819, 819, 0, 0, 0, false},
      {"the queue manager's CCSID asked for with 0", 2, 819, 0, 0, 0, 0, false},
      {"another CCSID", 2, 819, 1208, 0, 0, 0, true},
      {"behind an inserted extension, already as asked", 1, 819, 819, KJMF_MSG_IN_GROUP, 0, 0, false},
      {"behind an inserted extension, another CCSID", 1, 819, 1208, KJMF_MSG_IN_GROUP, 0, 0, true},
      {"a middle segment where the connection leaves segments alone", 2, 819, 1208, KJMF_SEGMENT, 100,
       zstOPT_NO_SEGMENT_CONVERSION, false},
      {"a whole message where the connection leaves segments alone", 2, 819, 1208,
       KJMF_SEGMENT | KJMF_LAST_SEGMENT, 0, zstOPT_NO_SEGMENT_CONVERSION, true},
  };
  for (const Case &c : cases) {
    // Replaces the whole option word, so that no case inherits the option of the one before.
    pcd()->InternalOptions = c.internalOptions;
    slots.message = Descriptor(KJMD_VERSION_2);
    std::memcpy(slots.message.Format, KJFMT_STRING, 8);
    slots.message.CodedCharSetId = c.messageCcsid;
    slots.message.MsgFlags = c.flags;
    slots.message.Offset = c.offset;
    // The single byte E9 becomes the two bytes C3 A9 in CCSID 1208, so four bytes turn into five
    // and a conversion shows in both length and content.
    slots.messageData = "t\xE9xt";
    KJMD md = Descriptor(c.mdVersion);
    md.CodedCharSetId = c.askedCcsid;
    KJGMO gmo = Structure<KJGMO>(KJGMO_STRUC_ID, KJGMO_VERSION_3);
    gmo.Options = KJGMO_CONVERT;
    char buffer[200];
    int32_t cc = -1, length = -1;
    EXPECT_EQ(Get(&md, &gmo, sizeof buffer, buffer, &length, &cc), 0) << c.name;
    EXPECT_EQ(cc, KJCC_OK) << c.name;
    // The version-1 cases all have the group flag, so there the data starts behind a 72-byte
    // extension, which conversion must leave in place.
    const char *data = buffer + (c.mdVersion == 1 ? 72 : 0);
    EXPECT_EQ(Bytes(data, c.converted ? 5 : 4), c.converted ? "t\xC3\xA9xt" : "t\xE9xt") << c.name;
  }
  pcd()->InternalOptions = 0;
}

// The two verbs differ in order: given null selectors and a count of -1, inquire names the count
// and set names the selectors. They differ in access too: inquire writes the values, while set
// only reads them.
TEST_F(VerbFrontEnds, InquireAndSetCheckTheirCountsEvenWithoutAddressChecks) {
  pcd()->InternalOptions = zstOPT_SKIP_ADDRESS_CHECKS;
  // More entries than the 257 asked for, so that the limit and not the storage is what refuses the
  // call.
  int32_t selectors[300] = {}, ints[4] = {};
  char chars[8] = {};
  struct Case {
    const char *name;
    bool set;
    int32_t selectorCount;
    int32_t *selectorArea;
    // The case with 0x20000000 integers of four bytes each would need 0x80000000 bytes, one more
    // than an int32_t can hold.
    int32_t intCount;
    int32_t *intArea;
    int32_t charLength;
    char *charArea;
    int32_t reason;
  } cases[] = {
      {"257 selectors", false, 257, selectors, 0, ints, 0, chars, KJRC_SELECTOR_LIMIT_EXCEEDED},
      {"257 selectors on set", true, 257, selectors, 0, ints, 0, chars, KJRC_SELECTOR_LIMIT_EXCEEDED},
      {"negative selector count", false, -1, selectors, 0, ints, 0, chars, KJRC_SELECTOR_COUNT_ERROR},
      {"integer count too large", false, 1, selectors, 0x20000000, ints, 0, chars, KJRC_INT_ATTR_COUNT_ERROR},
      {"negative text length", false, 1, selectors, 1, ints, -1, chars, KJRC_CHAR_ATTR_LENGTH_ERROR},
      {"no selectors", false, 1, nullptr, 1, ints, 0, chars, KJRC_SELECTOR_ERROR},
      {"inquire counts before selectors", false, 1, nullptr, -1, ints, 0, chars, KJRC_INT_ATTR_COUNT_ERROR},
      {"set looks at selectors before counts", true, 1, nullptr, -1, ints, 0, chars, KJRC_SELECTOR_ERROR},
      {"integers not writable", false, 1, selectors, 1, static_cast<int32_t *>(pages_.read_only()), 0, chars,
       KJRC_INT_ATTRS_ARRAY_ERROR},
      {"integers readable is enough for set", true, 1, selectors, 1, static_cast<int32_t *>(pages_.read_only()), 0,
       chars, 0},
      {"text not writable", false, 1, selectors, 1, ints, 8, static_cast<char *>(pages_.read_only()),
       KJRC_CHAR_ATTRS_ERROR},
  };
  for (const Case &c : cases) {
    int32_t cc = -1, rs = -1;
    (c.set ? KJSET : KJINQ)(h_, 1, c.selectorCount, c.selectorArea, c.intCount, c.intArea, c.charLength, c.charArea,
                             &cc, &rs);
    EXPECT_EQ(rs, c.reason) << c.name;
  }
  // What is passed on is bounded by the selectors and by the longest message.
  int32_t cc = -1, rs = -1;
  // Two selectors can return at most two integers, so a count of 4 is passed on as 2; the text
  // length of 4106 is cut to 4096.
  std::vector<char> text(kMaxMsgLength + 10);
  KJINQ(h_, 1, 2, selectors, 4, ints, static_cast<int32_t>(text.size()), text.data(), &cc, &rs);
  EXPECT_EQ(rs, 0);
  EXPECT_EQ(slots.intCount, 2);
  EXPECT_EQ(slots.charLength, kMaxMsgLength);
  pcd()->InternalOptions = 0;
}

TEST_F(VerbFrontEnds, CommitAndBeginRefuseAConnectionOfAnotherTransactionModel) {
  // Each state bit is set on the live connection and cleared again at the end of its round, so
  // that the begin and commit further down find an ordinary connection.
  for (uint32_t state : {zstSTATE_XA_OPEN, zstSTATE_ONE_PHASE}) {
    pcd()->State |= state;
    int32_t cc = -1, rs = -1;
    KJCMIT(h_, &cc, &rs);
    EXPECT_EQ(rs, KJRC_ENVIRONMENT_ERROR) << state;
    KJBACK(h_, &cc, &rs);
    EXPECT_EQ(rs, KJRC_ENVIRONMENT_ERROR) << state;
    KJBEGIN(h_, nullptr, &cc, &rs);
    EXPECT_EQ(rs, KJRC_ENVIRONMENT_ERROR) << state;
    pcd()->State &= ~state;
  }
  EXPECT_TRUE(slots.called.empty());
  KJBO bo = Structure<KJBO>(KJBO_STRUC_ID, KJBO_VERSION_1);
  struct Case {
    const char *name;
    std::function<void(KJBO &)> change;
    int32_t reason;
  } cases[] = {
      {"identifier", [](KJBO &b) { std::memcpy(b.StrucId, "BX  ", 4); }, KJRC_BO_ERROR},
      {"version", [](KJBO &b) { b.Version = 2; }, KJRC_BO_ERROR},
      {"options", [](KJBO &b) { b.Options = 1; }, KJRC_OPTIONS_ERROR},
  };
  for (const Case &c : cases) {
    // A fresh copy for each case, so bo stays valid for the begin that has to succeed.
    KJBO b = bo;
    c.change(b);
    int32_t cc = -1, rs = -1;
    KJBEGIN(h_, &b, &cc, &rs);
    EXPECT_EQ(rs, c.reason) << c.name;
  }
  int32_t cc = -1, rs = -1;
  KJBEGIN(h_, &bo, &cc, &rs);
  EXPECT_EQ(rs, 0);
  KJCMIT(h_, &cc, &rs);
  EXPECT_EQ(rs, 0);
  // No other names appear, so the refused begins did not reach the slot either.
  EXPECT_EQ(slots.called, (std::vector<std::string>{"begin", "commit"}));
  EXPECT_EQ(pcd()->State & (zstSTATE_BEGUN | zstSTATE_IN_TRANSACTION), 0u);
}

// A resource manager whose xa_end answers as the test sets it; its rollbacks and closes are counted.
int xaEndAnswer = XA_OK;
std::vector<long> xaEndFlags;
int xaRollbacks = 0, xaCloses = 0;
// Records how the branch was ended, TMSUCCESS or TMFAIL, before giving the answer the test chose.
int fake_xa_end(xid_t *, int, long flags) {
  xaEndFlags.push_back(flags);
  return xaEndAnswer;
}
int fake_xa_rollback(xid_t *, int, long) {
  ++xaRollbacks;
  return XA_OK;
}
int fake_xa_close(char *, int, long) {
  ++xaCloses;
  return XA_OK;
}

// Adds one resource manager to the connection, so that ending a unit of work has a branch to deal
// with before or after the queue manager's own part.
class BegunUnitOfWork : public VerbFrontEnds {
 protected:
  void SetUp() override {
    VerbFrontEnds::SetUp();
    if (HasFatalFailure()) return;
    // Only these three entries are set and the rest of the switch stays null, so a test that leads
    // the library to another entry has to supply it first.
    sw_.xa_end_entry = fake_xa_end;
    sw_.xa_rollback_entry = fake_xa_rollback;
    sw_.xa_close_entry = fake_xa_close;
    // The records start empty, but xaEndAnswer is not reset here: a test sets it before its commit
    // or back-out.
    xaEndFlags.clear();
    xaRollbacks = xaCloses = 0;
    RMConfigRecord rm{};
    std::memcpy(rm.StrucId, "TRME", 4);
    rm.RMId = 1;
    ThreadAssocList *list = nullptr;
    ASSERT_EQ(ztmProcessRMConfig(&rm, sizeof rm, &list), 0u);
    // The connection's present list is freed first, because the pointer to it is about to be
    // overwritten.
    ztmFreeThreadAssocList(pcd()->ThreadAssociations);
    pcd()->ThreadAssociations = list;
  }
  // A unit of work begun, with the branch of the one resource manager started.
  void Begin(uint32_t listFlags = 0) {
    int32_t cc = -1, rs = -1;
    KJBEGIN(h_, nullptr, &cc, &rs);
    ASSERT_EQ(rs, 0);
    ThreadAssocList *list = pcd()->ThreadAssociations;
    // Assigned rather than added to, so that a rollback-only mark from an earlier round does not
    // reach the next. The begin slot starts no branch, so the list and its entry are marked by
    // hand as if one were running.
    list->Flags = ztmLIST_BEGUN | listFlags;
    // Not loaded through the switch loader: the end of the connection has nothing to unload.
    list->Entries[0].Flags = ztmENTRY_OPEN | ztmENTRY_ASSOCIATED;
    list->Entries[0].Switch = &sw_;
    // Drops "begin", so that the tests can compare the list with just the slots their own verb
    // reached.
    slots.called.clear();
  }
  uint32_t EntryFlags() const { return pcd()->ThreadAssociations->Entries[0].Flags; }
  // The list entry points at this, so it has to outlive the connection: the tear-down disconnects
  // before the fixture's members are destroyed.
  xa_switch_t sw_{};
};

// Two ways lead to a rollback in place of the commit: a list already marked, whose branch is ended
// with TMFAIL, and a branch that answers a successful end with a rollback code. Both give a
// warning with the backed-out reason.
TEST_F(BegunUnitOfWork, CommitEndsTheBranchFirstAndBacksOutWhenItMayNotCommit) {
  struct Case {
    const char *name;
    uint32_t listFlags;
    int xaEnd;
    long endFlag;
    const char *slot;
    int32_t compCode, reason;
  } cases[] = {
      {"branch ended", 0, XA_OK, TMSUCCESS, "commit", 0, 0},
      {"marked for back-out", ztmLIST_ROLLBACK_ONLY, XA_OK, TMFAIL, "rollback-instead", 1, KJRC_BACKED_OUT},
      {"branch rolled back at its end", 0, XA_RBROLLBACK, TMSUCCESS, "rollback-instead", 1, KJRC_BACKED_OUT},
  };
  for (const Case &c : cases) {
    // An ASSERT inside Begin returns only from Begin, so its failure has to be caught here to stop
    // the test.
    ASSERT_NO_FATAL_FAILURE(Begin(c.listFlags));
    xaEndAnswer = c.xaEnd;
    xaEndFlags.clear();
    int32_t cc = -1, rs = -1;
    KJCMIT(h_, &cc, &rs);
    EXPECT_EQ(xaEndFlags, std::vector<long>{c.endFlag}) << c.name;
    EXPECT_EQ(slots.called, std::vector<std::string>{c.slot}) << c.name;
    EXPECT_EQ(cc, c.compCode) << c.name;
    EXPECT_EQ(rs, c.reason) << c.name;
    // Cleared whichever way the unit of work ended, which leaves the connection ready for the next
    // case's begin.
    EXPECT_EQ(pcd()->State & (zstSTATE_BEGUN | zstSTATE_IN_TRANSACTION), 0u) << c.name;
  }
}

TEST_F(BegunUnitOfWork, BackOutWhoseBranchCannotBeEndedStillBacksOutAndSaysTheOutcomeIsPending) {
  ExpectFfst("ZM011001");
  ASSERT_NO_FATAL_FAILURE(Begin());
  // The branch refuses its end. The back-out still crosses to the queue manager, but since the
  // branch's fate is not known the caller gets a warning instead of success.
  xaEndAnswer = XAER_PROTO;
  int32_t cc = -1, rs = -1;
  KJBACK(h_, &cc, &rs);
  EXPECT_EQ(xaEndFlags, std::vector<long>{TMFAIL});
  EXPECT_EQ(slots.called, std::vector<std::string>{"backout"}) << "the queue manager's part is backed out";
  EXPECT_EQ(cc, KJCC_WARNING);
  EXPECT_EQ(rs, KJRC_OUTCOME_PENDING) << "never plain success";

  // A branch that failed at its end counts as ended for a back-out.
  ASSERT_NO_FATAL_FAILURE(Begin());
  // Contrast with XAER_PROTO above: this error is taken as an ended branch, so the back-out
  // reports no problem.
  xaEndAnswer = XAER_RMFAIL;
  KJBACK(h_, &cc, &rs);
  EXPECT_EQ(rs, 0);
}

TEST_F(BegunUnitOfWork, QueueManagerStoppingDuringCommitMarksEndedBranchesForLocalRollback) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  xaEndAnswer = XA_OK;
  // The commit slot answers with this failure after the branch has been ended with TMSUCCESS, so
  // an ended branch is left without an outcome from the queue manager.
  slots.cc = KJCC_FAILED;
  slots.rs = KJRC_Q_MGR_STOPPING;
  int32_t cc = -1, rs = -1;
  KJCMIT(h_, &cc, &rs);
  EXPECT_EQ(rs, KJRC_Q_MGR_STOPPING);
  EXPECT_EQ(xaEndFlags, std::vector<long>{TMSUCCESS});
  EXPECT_NE(pcd()->State & zstSTATE_BROKEN, 0u) << "and the connection is broken on this side";
  // The break's tidy-up rolls the ended branch back from this process and closes the resource manager.
  EXPECT_EQ(xaRollbacks, 1);
  EXPECT_EQ(xaCloses, 1);
  // Neither the rollback mark nor the open mark is left on the entry, so the work counted above is
  // not still waiting to be done.
  EXPECT_EQ(EntryFlags() & (ztmENTRY_ROLLBACK | ztmENTRY_OPEN), 0u);
}

TEST_F(VerbFrontEnds, InterfaceTraceShowsEachPutBeforeAndAfterTheCall) {
  ASSERT_NE(CSCtrl->Trace.CtlMem, nullptr);
  // The option is changed in the trace control memory, and the trace status is established anew
  // after each change, both on and off.
  static_cast<TraceControlMemory *>(CSCtrl->Trace.CtlMem)->GlobalOptions = xtrOPT_API;
  xtrForceEstablishTraceStatus();
  KJMD md = Descriptor(KJMD_VERSION_2);
  KJPMO pmo = Structure<KJPMO>(KJPMO_STRUC_ID, KJPMO_VERSION_2);
  char data[] = "traced message";
  EXPECT_EQ(Put(&md, &pmo, sizeof data, data), 0);
  // Tracing goes off again before the file is read, so that the disconnect in the tear-down is not
  // traced as well.
  static_cast<TraceControlMemory *>(CSCtrl->Trace.CtlMem)->GlobalOptions = 0;
  xtrForceEstablishTraceStatus();
  const std::string file = kjmtest::ReadFile(path("trace/AKJ" + std::to_string(getpid()) + ".TRC"));
  // Each search starts where the last text was found, so the texts must occur in this order, entry
  // before exit. A missing text leaves the position alone, and the later ones are still looked
  // for.
  size_t at = 0;
  for (const char *text : {"KJPUT >>", "Msgdesc:", "Putmsgopts:", "Buffer:", "traced message",
                           "Compcode      : Output Parm", "KJPUT <<", "Bufferlength  : Input  Parm", "Compcode:"}) {
    const size_t found = file.find(text, at);
    EXPECT_NE(found, std::string::npos) << text;
    if (found != std::string::npos) at = found;
  }
}

}  // namespace
