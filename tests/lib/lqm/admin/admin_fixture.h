/*
 * A queue manager's catalogue with the objects of a test, a connection and
 * its open handles, and the verbs of inquiry and change called as the
 * server-side checks call them, against the fakes of admin_fakes.h.
 */
#ifndef KJM_ADMIN_FIXTURE_H
#define KJM_ADMIN_FIXTURE_H

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "event_semaphores.h"
#include "fakes/admin_fakes.h"
#include "persistence_fixture.h"

namespace kjmtest {

// text blank-padded (or cut) to n bytes.
inline std::string Pad(const std::string &text, size_t n) {
  std::string s = text.substr(0, n);
  s.resize(n, ' ');
  return s;
}

struct Inquiry {
  int32_t compCode = -1;
  int32_t reason = -1;
  std::vector<int32_t> ints;
  std::string chars;
};

struct Change {
  int32_t compCode = -1;
  int32_t reason = -1;
  std::vector<int32_t> errors;
};

// What the caller's areas hold before a verb: values a verb must overwrite or leave.
constexpr int32_t kUntouchedInt = 0x55555555;
constexpr char kUntouchedChar = 'x';

class AdminTest : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    if (HasFatalFailure()) return;
    Admin() = AdminFakes{};
    std::memcpy(connection_.user.UserIdentifier, Pad("alice", 12).data(), 12);
  }
  void TearDown() override {
    for (const auto &[qh, flags] : Admin().held) EXPECT_EQ(flags, 0u) << "a lock was left held";
    for (FakeWaiter &w : waiters_) xcsCloseEventSem(w.event);
    PersistenceTest::TearDown();
  }

  // An object in the catalogue with its type's skeleton record.
  QHandle *Object(const std::string &name, uint32_t type) {
    QHandle *qh = NewObject(name, type);
    if (qh != nullptr && type == apiOT_NAMELIST) {
      EXPECT_EQ(aotAllocateNames(&context_, &qh->Attributes.Namelist), 0u);
    }
    return qh;
  }

  // A handle of the connection on the object, counted in its open handles.
  FakeHandle *Open(QHandle *qh, int32_t options, int32_t objectType = 1) {
    handles_.push_back(std::make_unique<FakeHandle>());
    FakeHandle *h = handles_.back().get();
    h->connection = &connection_;
    h->fields.OpenOptions = options;
    h->fields.ObjectType = objectType;
    std::memcpy(h->fields.ObjectName, qh->Name, kqaNAME_LENGTH);
    std::memcpy(h->fields.ResolvedQName, qh->Name, kqaNAME_LENGTH);
    h->fields.Path[0] = kqaPathStep{1, static_cast<uint32_t>(LiveWord(qh, kLiveChangeCount)), qh->Self};
    ++LiveWord(qh, kLiveOpenCount);
    return h;
  }

  // A getter of the handle waiting on the queue, whose waiter lists exist.
  FakeWaiter *Wait(QHandle *qh, FakeHandle *h) {
    waiters_.emplace_back();
    FakeWaiter *w = &waiters_.back();
    w->handle = h;
    EXPECT_EQ(xcsCreateTypedEventSem(subpool_, xcsEVENT_DEFAULT_3, 0, &w->event), 0u);
    Admin().waiters[qh].push_back(w);
    LiveWord(qh, kLiveWaiterState) = 3;
    qh->Attributes.Local.InputOpenCount += 1;
    return w;
  }
  static bool Posted(FakeWaiter *w) { return xcsWaitEventSem(w->event, 0) == 0; }

  Inquiry Inquire(FakeHandle *h, std::vector<int32_t> selectors, int32_t intCount, int32_t charLength) {
    Inquiry r;
    r.ints.assign(static_cast<size_t>(intCount), kUntouchedInt);
    r.chars.assign(static_cast<size_t>(charLength), kUntouchedChar);
    kpiKJINQ(&context_, HandleOf(&connection_), HandleOf(h), static_cast<int32_t>(selectors.size()),
             selectors.data(), intCount, r.ints.data(), charLength, r.chars.data(), &r.compCode, &r.reason);
    return r;
  }

  static ObjectSelector Selector(uint32_t type, const std::string &name, const std::string &alternate = "") {
    ObjectSelector s{};
    std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
    s.Version = zsqOBJECT_SELECTOR_VERSION;
    s.ObjectType = type;
    std::memcpy(s.ObjectName, Pad(name, 48).data(), 48);
    std::memcpy(s.AlternateUser.UserIdentifier, Pad(alternate, 12).data(), 12);
    return s;
  }

  Inquiry InquireObject(ObjectSelector selector, std::vector<int32_t> selectors, int32_t intCount,
                        int32_t charLength) {
    Inquiry r;
    r.ints.assign(static_cast<size_t>(intCount), kUntouchedInt);
    r.chars.assign(static_cast<size_t>(charLength), kUntouchedChar);
    kpiSPIInq1(&context_, HandleOf(&connection_), &selector, static_cast<int32_t>(selectors.size()),
               selectors.data(), intCount, r.ints.data(), charLength, r.chars.data(), &r.compCode, &r.reason);
    return r;
  }

  Change Alter(ObjectSelector selector, int32_t option, std::vector<int32_t> selectors, std::vector<int32_t> ints,
               std::string chars) {
    Change r;
    r.errors.assign(selectors.size(), kUntouchedInt);
    kpiSPISet1(&context_, HandleOf(&connection_), &selector, option, static_cast<int32_t>(selectors.size()),
               selectors.data(), static_cast<int32_t>(ints.size()), ints.data(), static_cast<int32_t>(chars.size()),
               chars.data(), r.errors.data(), &r.compCode, &r.reason);
    return r;
  }

  Change Set(FakeHandle *h, std::vector<int32_t> selectors, std::vector<int32_t> ints, std::string chars = {}) {
    Change r;
    kpiKJSET(&context_, HandleOf(&connection_), HandleOf(h), static_cast<int32_t>(selectors.size()),
             selectors.data(), static_cast<int32_t>(ints.size()), ints.data(), static_cast<int32_t>(chars.size()),
             chars.data(), &r.compCode, &r.reason);
    return r;
  }

  FakeConnection connection_;
  std::vector<std::unique_ptr<FakeHandle>> handles_;
  std::deque<FakeWaiter> waiters_; /* pointers to them stay valid */
};

}  // namespace kjmtest

#endif
