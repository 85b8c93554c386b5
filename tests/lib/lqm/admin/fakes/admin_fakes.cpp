/*
 * Fakes of object administration's neighbours (admin_fakes.h). The
 * persistence calls work on the real catalogue table: enquiry finds the
 * object by name there and copies its record, an update copies the new
 * record into its QHandle, and the locks are counted per QHandle so that a
 * test can see what is held when.
 */
#include "admin_fakes.h"

#include <cstring>

#include <gtest/gtest.h>

#include "lqm/catalogue/catalogue_table.h"
#include "shared_memory_sets.h"

namespace kjmtest {

// Answers the calls that object administration makes to the persistence layer, the kernel run time
// and the cluster cache, and notes what was asked. All of the fakes share this one AdminFakes: a
// test puts answers and records in it, the fakes consume or read them, and the test then checks
// counts, logged calls and held locks. Being a static, it lives as long as the test program, so
// what one test leaves stays until it is cleared. Handles are the addresses of the test's own
// records, which record_of turns back into pointers.
AdminFakes &Admin() {
  static AdminFakes fakes;
  return fakes;
}

// Copies the address of the record, not its contents, into the handle's words. The words left over
// are zero, so one record always gives the same handle, and the record must outlive it.
zsqKernelHandle HandleOf(void *record) {
  zsqKernelHandle h{};
  std::memcpy(h.Words, &record, sizeof record);
  return h;
}

// Views the kernel's area of a QHandle as an array of int32_t and returns a reference, so tests
// can write through it. The index is not range-checked; use the kLive constants.
int32_t &LiveWord(QHandle *qh, int index) { return reinterpret_cast<int32_t *>(qh->Kernel)[index]; }

}  // namespace kjmtest

using kjmtest::Admin;

namespace {

// The reverse of HandleOf. The type is taken on trust here, which is why the callers test for null
// and compare the eye catcher.
template <typename T>
T *record_of(zsqKernelHandle h) {
  T *p = nullptr;
  std::memcpy(&p, h.Words, sizeof p);
  return p;
}

// Takes answers from the front, one per call, and gives 0 once the list is empty. A list with a
// single code therefore affects the next call and no later one.
ReturnCode next(std::vector<ReturnCode> &answers) {
  if (answers.empty()) return 0;
  const ReturnCode rc = answers.front();
  answers.erase(answers.begin());
  return rc;
}

// Gives null when the block cannot be resolved, so callers must test the result before copying.
void names_block(QHandle *qh, char **names) {
  void *block = nullptr;
  *names = xcsHSHMEMBtoPTRFn(&qh->Attributes.Namelist.NamesBlock, &block) == 0 ? static_cast<char *>(block) : nullptr;
}

}  // namespace

// ---- persistence interface ---------------------------------------------------------

extern "C" ReturnCode apiLockQHandle(DapContext *, HSHMEMB block, uint32_t flags) noexcept {
  QHandle *qh = kqaQHandleAt(block);
  // Logged before the answer is known, so refused attempts appear in the list as well.
  Admin().calls.push_back({"lock", qh, flags});
  const ReturnCode rc = next(Admin().lockAnswers);
  // A wounded object is locked all the same and must be unlocked by the caller. Any other nonzero
  // code leaves nothing held.
  if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
    // Checked by bit, so the object lock and the catalogue lock can be held together on one
    // QHandle.
    EXPECT_EQ(Admin().held[qh] & flags, 0u) << "a lock taken twice";
    Admin().held[qh] |= flags;
  }
  return rc;
}

extern "C" ReturnCode apiUnlockQHandle(DapContext *, HSHMEMB block, uint32_t flags) noexcept {
  QHandle *qh = kqaQHandleAt(block);
  Admin().calls.push_back({"unlock", qh, flags});
  EXPECT_EQ(Admin().held[qh] & flags, flags) << "a lock released that was not held";
  Admin().held[qh] &= ~flags;
  return 0;
}

extern "C" ReturnCode apiEnquireObject(DapContext *context, const char *name, uint32_t type, void *attributes,
                                       HSHMEMB *block, uint32_t mode) noexcept {
  ReturnCode rc = next(Admin().enquireAnswers);
  QHandle *qh = nullptr;
  // A wounded object is found and locked as asked, as the persistence layer hands it out.
  if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
    EXPECT_EQ(aouLockObjectCatalogue(context), 0u);
    const ReturnCode found = aotLocateEntryByName(context, name, kqaNAME_LENGTH, type, &qh);
    // A failed lookup replaces the queued answer, even a wounded one, since there is no object to
    // hand out.
    if (found != 0) rc = found;
    EXPECT_EQ(aouUnlockObjectCatalogue(context), 0u);
  }
  Admin().calls.push_back({"enquire", qh, mode});
  // Without an object neither the caller's record nor *block is written, and no lock is counted.
  if (qh == nullptr) return rc;
  if (attributes != nullptr) {
    // The copy below overwrites the whole record, including the caller's pointer to its names
    // area, so that pointer is saved first and put back afterwards.
    char *names = kqaNamesOf(attributes);
    std::memcpy(attributes, &qh->Attributes, qh->AttributesLength);
    if (type == apiOT_NAMELIST) {
      kqaSetNamesOf(attributes, names);
      char *stored = nullptr;
      names_block(qh, &stored);
      if (names != nullptr && stored != nullptr)
        std::memcpy(names, stored, static_cast<size_t>(qh->Attributes.Namelist.Head.NamesLength));
    }
  }
  *block = qh->Self;
  // A mode of 0 takes no lock. Otherwise its bits are the locks the caller holds on return and has
  // to release.
  if (mode != 0) {
    EXPECT_EQ(Admin().held[qh] & mode, 0u) << "a lock taken twice";
    Admin().held[qh] |= mode;
  }
  return rc;
}

extern "C" ReturnCode apiUpdateObject(DapContext *, HSHMEMB block, void *attributes) noexcept {
  QHandle *qh = kqaQHandleAt(block);
  Admin().calls.push_back({"update", qh, 0});
  EXPECT_NE(Admin().held[qh] & kqaLOCK_OBJECT, 0u) << "an update without the object lock";
  // Counted rather than refused, so a test can decide whether the catalogue lock should be held at
  // that point.
  if ((Admin().held[qh] & kqaLOCK_CATALOGUE) != 0) ++Admin().catalogueHeldAtUpdate;
  const ReturnCode rc = next(Admin().updateAnswers);
  // A queued failure returns before anything is copied, so the object keeps its old attributes and
  // updates counts successful calls alone.
  if (rc != 0) return rc;
  ++Admin().updates;
  if (qh->ObjectType == apiOT_NAMELIST) {
    // The head goes first because the length used for the names below is read from the stored head
    // and must be the new one.
    std::memcpy(&qh->Attributes.Namelist.Head, attributes, kqaNAMELIST_LENGTH);
    char *stored = nullptr;
    names_block(qh, &stored);
    const char *names = kqaNamesOf(attributes);
    if (stored != nullptr && names != nullptr)
      std::memcpy(stored, names, static_cast<size_t>(qh->Attributes.Namelist.Head.NamesLength));
  } else {
    std::memcpy(&qh->Attributes, attributes, qh->AttributesLength);
  }
  return 0;
}

extern "C" ReturnCode apiLoadQueue(DapContext *, HSHMEMB block) noexcept {
  // Counts attempts, failed ones included. Unlike the queued lock answers, loadAnswer stays in
  // force until a test changes it.
  ++Admin().loads;
  if (Admin().loadAnswer != 0) return Admin().loadAnswer;
  kqaQHandleAt(block)->Attributes.Local.CurrentDepth = Admin().loadDepth;
  return 0;
}

extern "C" ReturnCode apiUnloadQueue(DapContext *, HSHMEMB) noexcept {
  // The depth in the record is left as it is; this fake just counts.
  ++Admin().unloads;
  return 0;
}

// ---- kernel run time -------------------------------------------------------------

// The connect, open and end of the server-side verbs, handing out the test's records.
extern "C" ReturnCode kpiKJCONN(DapContext *, const char *, uint32_t, const char *, const uint8_t *, int32_t, int32_t,
                                const char *, uint32_t, uint32_t, zsqKernelHandle *pHconn, void *, int32_t *pCompCode,
                                int32_t *pReason) noexcept {
  *pHconn = kjmtest::HandleOf(Admin().connecting);
  *pCompCode = *pReason = 0;
  return 0;
}

extern "C" ReturnCode kpiKJOPEN(DapContext *, zsqKernelHandle, uint32_t, KJOD *, KJOR *, KJRR *, int32_t openOptions,
                                zsqKernelHandle *pHobj, uint32_t *pKind, int32_t *pCount, int32_t *pCompCode,
                                int32_t *pReason) noexcept {
  // Admin().opening must be set before the call. The options land in the test's own handle, where
  // later verbs look them up.
  Admin().opening->fields.OpenOptions = openOptions;
  *pHobj = kjmtest::HandleOf(Admin().opening);
  *pKind = zsqOBJ_KIND_QUEUE;
  *pCount = 1;
  *pCompCode = *pReason = 0;
  return 0;
}

extern "C" ReturnCode kpiTerminate(DapContext *, zsqKernelHandle *, int32_t *pCompCode, int32_t *pReason) noexcept {
  *pCompCode = *pReason = 0;
  return 0;
}

extern "C" ReturnCode kqiConnectionFromHandle(zsqKernelHandle hconn, KernelConnection **connection) noexcept {
  auto *c = record_of<kjmtest::FakeConnection>(hconn);
  // The eye catcher catches a handle that leads to some other kind of record; *connection is then
  // left unwritten.
  if (c == nullptr || std::memcmp(c->eye, "KCON", 4) != 0) return lrcE_UNEXPECTED_ERROR;
  *connection = reinterpret_cast<KernelConnection *>(c);
  return 0;
}

extern "C" ReturnCode kqiObjectFromHandle(KernelConnection *connection, zsqKernelHandle hobj,
                                          ObjectHandle **handle) noexcept {
  auto *h = record_of<kjmtest::FakeHandle>(hobj);
  // The handle must also belong to the connection it is used with, so one opened under another
  // connection is refused.
  if (h == nullptr || std::memcmp(h->eye, "KHOB", 4) != 0 ||
      h->connection != reinterpret_cast<kjmtest::FakeConnection *>(connection))
    return lrcE_UNEXPECTED_ERROR;
  *handle = reinterpret_cast<ObjectHandle *>(h);
  return 0;
}

// Gives out addresses inside the test's connection, so what the kernel writes, such as event
// fields or the cache handle, can be read there afterwards.
extern "C" void kqiConnectionFields(KernelConnection *connection, kqaConnectionFields *fields) noexcept {
  auto *c = reinterpret_cast<kjmtest::FakeConnection *>(connection);
  *fields = kqaConnectionFields{&c->user,          &c->maxMessageLength, &c->cacheHandle, &c->eventReason,
                                &c->eventQualifier, &c->eventCommand,     c->eventUser};
}

extern "C" void kqiHandleFields(const ObjectHandle *handle, kqaHandleFields *fields) noexcept {
  *fields = reinterpret_cast<const kjmtest::FakeHandle *>(handle)->fields;
}

// These pointers lead to the same words as LiveWord, so tests and kernel see each other's changes
// at once.
extern "C" void kqiLiveQueueFields(QHandle *qh, kqaLiveQueueFields *fields) noexcept {
  auto *w = reinterpret_cast<int32_t *>(qh->Kernel);
  fields->OpenHandleCount = &w[kjmtest::kLiveOpenCount];
  fields->ChangeCount = reinterpret_cast<uint32_t *>(&w[kjmtest::kLiveChangeCount]);
  fields->Deleted = &w[kjmtest::kLiveDeleted];
  fields->OpenStateCount = &w[kjmtest::kLiveBrowseCount];
  fields->LoadedByKernel = &w[kjmtest::kLiveLoaded];
  fields->WaiterState = reinterpret_cast<uint32_t *>(&w[kjmtest::kLiveWaiterState]);
}

extern "C" ReturnCode kqiWalkWaiters(QHandle *qh, kqaWaiterVisitor visit, void *argument) noexcept {
  EXPECT_NE(Admin().held[qh] & kqaLOCK_OBJECT, 0u) << "waiters walked without the queue's lock";
  for (kjmtest::FakeWaiter *w : Admin().waiters[qh]) {
    // The view is built afresh for each waiter and is gone after the visit, but it points at the
    // waiter's real state, so a post made by the visitor stays.
    const kqaWaiter view{&w->state, w->event, reinterpret_cast<ObjectHandle *>(w->handle)};
    visit(&view, argument);
  }
  return 0;
}

extern "C" ReturnCode kqiAuthorityChecks(DapContext *, const UserContext *, uint32_t, const char *, uint32_t,
                                         const UserContext *alternate, uint32_t authority, uint32_t) noexcept {
  Admin().authorityBits.push_back(authority);
  // The identifier is a 12-byte field, so its length is given instead of looking for a NUL.
  Admin().authorityAlternates.push_back(std::string(alternate->UserIdentifier, 12));
  return Admin().authorityAnswer;
}

extern "C" ReturnCode kqiErrorEvent(DapContext *, KernelConnection *connection, ObjectHandle *, uint32_t) noexcept {
  ++Admin().errorEvents;
  // A copy, not a pointer: later changes to the connection do not alter what the test sees.
  Admin().eventSeen = *reinterpret_cast<kjmtest::FakeConnection *>(connection);
  return 0;
}

extern "C" ReturnCode kqiSetRefreshBit(DapContext *, KernelConnection *, const char *name, uint32_t kind) noexcept {
  EXPECT_EQ(kind, 4u);
  Admin().refreshes.push_back(std::string(name, kqaNAME_LENGTH));
  return 0;
}

extern "C" ReturnCode kqiTriggerOnSet(DapContext *context, KernelConnection *, uint32_t, QHandle *qh,
                                      void *record) noexcept {
  ++Admin().triggerOnSet;
  Admin().triggerEligibleSeen = static_cast<LocalQAttrs *>(record)->TriggerEligibleCount;
  // This call releases the object lock for its caller. If the caller unlocked again, the check in
  // apiUnlockQHandle would fail.
  return apiUnlockQHandle(context, qh->Self, kqaLOCK_OBJECT);
}

extern "C" ReturnCode kqiTriggersFromInitQ(DapContext *context, KernelConnection *, QHandle *qh) noexcept {
  ++Admin().triggersFromInitQ;
  // The object lock passes to this call as well and is given up here.
  return apiUnlockQHandle(context, qh->Self, kqaLOCK_OBJECT);
}

// ---- definition and object lists --------------------------------------------------

extern "C" ReturnCode kqiDeclarePublicQueue(DapContext *, HSHMEMB) noexcept {
  ++Admin().declares;
  return Admin().declareAnswer;
}

extern "C" ReturnCode kpiDeletePublicQueue(DapContext *, HSHMEMB, uint32_t) noexcept {
  // The object stays in the catalogue; the count and the chosen answer are all a test gets.
  ++Admin().deletes;
  return Admin().deleteAnswer;
}

extern "C" ReturnCode kqiInqObjectList(DapContext *, zsqKernelHandle, ObjectSelector *, int32_t, int32_t *, int32_t,
                                       int32_t *, int32_t, char *) noexcept {
  // The caller's arrays are left as they were, so a test learns from this count that the request
  // arrived.
  ++Admin().objectListInquiries;
  return 0;
}

// ---- cluster cache -----------------------------------------------------------------

// The cache's calls as administration makes them, answered from the one queue record a test sets.

namespace {
// Its address alone matters: the query checks that it is given the same handle the connect handed
// out.
CacheHandle cacheToken;
// The query hands this number out and the deregister expects it back, which ties the two calls
// together.
constexpr int32_t kRegistration = 7;
}  // namespace

extern "C" ReturnCode rfxConnectCache(ChannelWorkArea *work, CacheHandle **cacheHandle, int32_t force) noexcept {
  ++Admin().cacheConnects;
  EXPECT_EQ(std::string(work->StrucId, 4), "RWRK");
  EXPECT_EQ(work->Hconn, -1);
  EXPECT_EQ(force, 0) << "an ordinary reader's connect";
  // *cacheHandle is not set on this path, so the caller must not use it after a failure.
  if (!Admin().cacheUp) return rrcE_REPOSITORY_ERROR;
  *cacheHandle = &cacheToken;
  return 0;
}

extern "C" ReturnCode rfxQueryCLQ(ChannelWorkArea *, CacheHandle *cacheHandle, uint32_t, uint32_t, const char name[48],
                                  const char *, int32_t *count, rfxCLUSTER_Q **array, int32_t *set) noexcept {
  ++Admin().cacheQueries;
  EXPECT_EQ(cacheHandle, &cacheToken);
  // On entry the count is the room in the array; on return it is the number of queues found.
  EXPECT_EQ(*count, 1);
  // Entries stay in the map with zero flags after an unlock, so the flags are tested and not
  // merely the presence of an entry.
  for (const auto &[qh, flags] : Admin().held)
    if (flags != 0) ++Admin().locksHeldAtQuery;
  const bool match = std::memcmp(name, Admin().cacheQueue.Wqr.QName, kqaNAME_LENGTH) == 0;
  *count = match ? Admin().cacheCount : 0;
  array[0] = match && Admin().cacheCount > 0 ? &Admin().cacheQueue : nullptr;
  *set = kRegistration;
  return 0;
}

extern "C" ReturnCode rfxDeregister(ChannelWorkArea *, CacheHandle *, int32_t except, int32_t *set) noexcept {
  ++Admin().cacheDeregisters;
  EXPECT_EQ(except, -1);
  // The caller must bring back the number it got from the query; it is cleared below, so a second
  // call with the same variable would fail here.
  EXPECT_EQ(*set, kRegistration);
  *set = 0;
  return 0;
}
