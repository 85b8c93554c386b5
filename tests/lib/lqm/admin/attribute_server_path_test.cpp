// Inquiry and change as applications and administrators reach them: through
// the server-side checks of the connection's verbs and internal services, to
// the kernel's verbs of object administration.
#include <cstring>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "call_checks.h"
#include "connection_tables.h"
#include "internal_service_verbs.h"
#include "queue_manager_status.h"

namespace kjmtest {
namespace {

// Sends inquiries and changes through the server-side verbs, so that their checks run before the
// kernel's code does. SetUp connects and keeps the connection handle in hconn_,
// OpenThroughTheServer turns that into an object handle, and the verbs take both. The
// administrator's calls need hconn_ and an object selector instead. TearDown ends the connection
// before the base fixture is taken down.
class ServerPathTest : public AdminTest {
 protected:
  void SetUp() override {
    initialStatus_ = zapSTATUS_RUNNING;
    AdminTest::SetUp();
    if (HasFatalFailure()) return;
    local_ = Object("APP.LOCAL", apiOT_LOCAL_QUEUE);
    QHandle *qmgr = Object("QM1", apiOT_Q_MGR);
    ASSERT_TRUE(local_ && qmgr);
    qmgr->Attributes.QMgr.HandleLimit = 256;
    anchor_->Dap.QMgrObject = qmgr->Self;
    local_->Attributes.Local.MaxDepth = 5000;

    // The faked kernel connect hands out this record, so it must be set before zsqKJCONN is
    // called.
    Admin().connecting = &connection_;
    char user[12], appl[28], qm[48];
    std::memcpy(user, Pad("alice", 12).data(), 12);
    std::memcpy(appl, Pad("app", 28).data(), 28);
    std::memcpy(qm, Pad("QM1", 48).data(), 48);
    uint8_t token[32] = {};
    // Starting at -1 keeps a code that was not written from passing for success.
    int32_t cc = -1, rs = -1;
    ASSERT_EQ(zsqKJCONN(&context_, zsqCONN_KIND_AGENT, user, 0, appl, token, 6, 0, qm, 0, 1, &hconn_, nullptr, &cc, &rs),
              0);
    ASSERT_EQ(cc, 0);
  }
  void TearDown() override {
    // Zero means SetUp stopped before a connection was made, so there is nothing to end.
    if (hconn_ != 0) zsqTerminate(&hconn_);
    AdminTest::TearDown();
  }

  // An open of the queue through the connect's connection, as the kernel's open leaves it.
  uint32_t OpenThroughTheServer(int32_t options) {
    // Opened with no options on purpose: the faked kernel open stores the ones it receives, so
    // those in the handle have come through the server.
    FakeHandle *h = Open(local_, 0);
    Admin().opening = h;
    KJOD od{};
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_1;
    od.ObjectType = KJOT_Q;
    std::memcpy(od.ObjectName, "APP.LOCAL", 9);
    uint32_t hobj = 0;
    int32_t cc = -1, rs = -1;
    zsqKJOPEN(&context_, hconn_, 0, &od, nullptr, nullptr, options, &hobj, 2, &cc, &rs);
    EXPECT_EQ(cc, 0) << rs;
    return hobj;
  }

  QHandle *local_ = nullptr;
  uint32_t hconn_ = 0;
};

TEST_F(ServerPathTest, AnApplicationInquiresAndSetsItsOpenQueue) {
  const uint32_t hobj = OpenThroughTheServer(KJOO_INQUIRE | KJOO_SET);
  FakeWaiter *getter = Wait(local_, Open(local_, 0x2));

  std::vector<int32_t> selectors{20, 2016};
  int32_t ints[1] = {0};
  std::string chars(48, kUntouchedChar);
  int32_t cc = -1, rs = -1;
  zsqKJINQ(&context_, hconn_, hobj, 2, selectors.data(), 1, ints, 48, chars.data(), &cc, &rs);
  EXPECT_EQ(cc, 0);
  EXPECT_EQ(rs, 0);
  EXPECT_EQ(ints[0], 1);
  EXPECT_EQ(chars, Pad("APP.LOCAL", 48));

  selectors = {2001, 2016};
  zsqKJINQ(&context_, hconn_, hobj, 2, selectors.data(), 0, ints, 48, chars.data(), &cc, &rs);
  EXPECT_EQ(rs, 2067);

  selectors = {9};
  int32_t one[1] = {1};
  // Inhibiting gets must wake a getter that is already waiting, not just change the stored
  // attribute.
  zsqKJSET(&context_, hconn_, hobj, 1, selectors.data(), 1, one, 0, nullptr, &cc, &rs);
  EXPECT_EQ(cc, 0);
  EXPECT_EQ(local_->Attributes.Local.Q.GetInhibited, 1);
  EXPECT_TRUE(Posted(getter));
  // The low 16 bits of the waiter's state carry the reason it was woken with. This 2016 is a
  // reason code and has nothing to do with selector 2016 above.
  EXPECT_EQ(getter->state & 0xFFFFu, 2016u);
}

TEST_F(ServerPathTest, AnAdministratorsAlterReportsEachRefusedSelector) {
  ObjectSelector s = Selector(apiOT_LOCAL_QUEUE, "APP.LOCAL");
  // The first value is acceptable and the second is refused. The call as a whole returns 4005, the
  // error list shows which selector caused it, and no update is made for either.
  std::vector<int32_t> selectors{15, 6}, ints{5000, 12}, errors{-1, -1};
  int32_t cc = -1, rs = -1;
  zsqSPISet1(&context_, hconn_, &s, 0, 2, selectors.data(), 2, ints.data(), 0, nullptr, errors.data(), &cc, &rs);
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(rs, 4005);
  EXPECT_EQ(errors, (std::vector<int32_t>{0, 4005}));
  EXPECT_EQ(Admin().updates, 0u);

  std::vector<int32_t> inquired(1, 0);
  selectors = {15};
  zsqSPIInq1(&context_, hconn_, &s, 1, selectors.data(), 1, inquired.data(), 0, nullptr, &cc, &rs);
  EXPECT_EQ(rs, 0);
  EXPECT_EQ(inquired[0], 5000);
}

}  // namespace
}  // namespace kjmtest
