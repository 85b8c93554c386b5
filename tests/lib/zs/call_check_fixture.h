/*
 * A running queue manager for the server-side verbs: its session anchor, this
 * process's anchor, a queue manager object whose attribute record gives
 * MaxHandles, the fake kernel, and one connection made through the connect
 * verb.
 */
#ifndef KJM_CALL_CHECK_FIXTURE_H
#define KJM_CALL_CHECK_FIXTURE_H

#include <cstring>
#include <string>

#include "call_checks.h"
#include "fake_kernel.h"
#include "persistence_interface.h"
#include "queue_manager_status.h"
#include "session_anchor_fixture.h"
#include "shared_memory_sets.h"

namespace kjmtest {

// A 48-character field holding text, the rest NUL as a caller may leave it.
inline void SetName(char *field, size_t length, const char *text) {
  std::memset(field, 0, length);
  std::memcpy(field, text, std::strlen(text));
}

// text blank-padded to length.
inline std::string Padded(const char *text, size_t length) {
  std::string s(text);
  s.resize(length, ' ');
  return s;
}

class CallCheckTest : public SessionAnchorTest {
 protected:
  void SetUp() override {
    initialStatus_ = zapSTATUS_RUNNING;
    SessionAnchorTest::SetUp();
    if (HasFatalFailure()) return;
    HSHMEMS own = NULL_HSHMEMS;
    ASSERT_EQ(zutCreateProcessAnchor(subpool_, &own), 0u);
    // The queue manager object as the persistence layer keeps it: a QHandle
    // whose attribute record starts at byte 140.
    HMTX none = NULL_HMTX;
    ASSERT_EQ(xcsAllocateMemBlock(anchor_->Set, apiQHANDLE_ATTRIBUTES_OFFSET + sizeof(QMgrAttrs),
                                  xcsMEM_ZERO_FILL, &anchor_->Dap.QMgrObject, &none),
              0u);
    SetMaxHandles(256);
    fake::Reset();
    std::memset(&context_, 0, sizeof context_);
    hconn_ = Connect();
    pcd_ = zutIndexToHandle2(hconn_);
    ASSERT_NE(pcd_, nullptr);
    fake::K().calls.clear();
  }
  void TearDown() override {
    zsqTerminate(&hconn_);
    SessionAnchorTest::TearDown();
  }

  void SetMaxHandles(int32_t value) {
    void *qhandle = nullptr;
    ASSERT_EQ(xcsHSHMEMBtoPTRFn(&anchor_->Dap.QMgrObject, &qhandle), 0u);
    auto *attrs = reinterpret_cast<QMgrAttrs *>(static_cast<char *>(qhandle) + apiQHANDLE_ATTRIBUTES_OFFSET);
    attrs->HandleLimit = value;
  }

  uint32_t Connect(uint32_t options = 0) { return Connect(&context_, options); }
  // A connection made on the given context (each connection has one of its own).
  uint32_t Connect(DapContext *context, uint32_t options = 0) {
    char user[12];
    SetName(user, sizeof user, "alice");
    char appl[28];
    SetName(appl, sizeof appl, "app");
    char qm[48];
    std::memcpy(qm, Padded("QM1", 48).data(), 48);
    uint8_t token[32] = {};
    uint32_t hconn = 0;
    int32_t cc = -1, rs = -1;
    EXPECT_EQ(zsqKJCONN(context, zsqCONN_KIND_AGENT, user, 0, appl, token, 6, 0, qm, options, 1, &hconn, nullptr,
                        &cc, &rs),
              0);
    EXPECT_EQ(cc, 0);
    return hconn;
  }

  static KJOD QueueDescriptor(const char *name = "Q1") {
    KJOD od{};
    std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
    od.Version = KJOD_VERSION_1;
    od.ObjectType = KJOT_Q;
    SetName(od.ObjectName, sizeof od.ObjectName, name);
    return od;
  }
  static KJMD MessageDescriptor() {
    KJMD md{};
    std::memcpy(md.StrucId, KJMD_STRUC_ID, 4);
    md.Version = KJMD_VERSION_2;
    md.MsgType = 8;
    md.Expiry = KJEI_UNLIMITED;
    md.Priority = KJPRI_PRIORITY_AS_Q_DEF;
    md.Persistence = KJPER_PERSISTENCE_AS_Q_DEF;
    std::memset(md.Format, ' ', sizeof md.Format);
    md.MsgSeqNumber = 1;
    md.OriginalLength = KJOL_UNDEFINED;
    return md;
  }
  static KJGMO GetOptions() {
    KJGMO gmo{};
    std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
    gmo.Version = KJGMO_VERSION_2;
    gmo.MatchOptions = 3;
    return gmo;
  }
  static KJPMO PutOptions() {
    KJPMO pmo{};
    std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
    pmo.Version = KJPMO_VERSION_2;
    return pmo;
  }

  // Opens a queue through the open verb; the handle, or 0.
  uint32_t Open(int32_t options = KJOO_OUTPUT) {
    KJOD od = QueueDescriptor();
    uint32_t hobj = 0;
    int32_t cc = -1, rs = -1;
    zsqKJOPEN(&context_, hconn_, 0, &od, nullptr, nullptr, options, &hobj, zapSTATUS_RUNNING, &cc, &rs);
    EXPECT_EQ(cc, 0) << rs;
    return hobj;
  }

  uint32_t Status() {
    uint32_t status = 0;
    EXPECT_EQ(zapInquireStatus(&status), 0u);
    return status;
  }

  bool KernelCalled() const { return !fake::K().calls.empty(); }

  DapContext context_{};
  uint32_t hconn_ = 0;
  PerConnData *pcd_ = nullptr;
};

}  // namespace kjmtest

#endif
