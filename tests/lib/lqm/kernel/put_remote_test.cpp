// Put through a handle the kernel's open resolved to another queue manager: the length checked
// against the transmission queue's and the queue manager's maxima counts the transmission header.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../objects_fixture.h"
#include "fakes/message_store_fakes.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/put_message.h"

namespace {

using kjmtest::Descriptor;
using kjmtest::kOutput;
using kjmtest::Outcome;

class PutRemote : public kjmtest::ObjectsTest {
 protected:
  void SetUp() override {
    kjmtest::MessageStoreFake::Detach();
    ObjectsTest::SetUp();
    if (HasFatalFailure()) return;
    qmgr_->Attributes.QMgr.MaxMessageLength = 4 * 1024 * 1024;
    connection_->MaxMsgLength = 4 * 1024 * 1024;  // the connect read the maximum before it was set
    xmitq_ = DefineLocal("TO.QM2", 1);
    ASSERT_NE(xmitq_, nullptr);
    xmitq_->Attributes.Local.MaxMessageLength = 1000;
    xmitq_->Attributes.Local.MaxDepth = 100;
    ASSERT_NE(DefineRemote("REMOTE.Q", "TARGET.Q", "QM2", "TO.QM2"), nullptr);
    KJOD od = Descriptor("REMOTE.Q");
    ASSERT_EQ(Open(&od, kOutput, &remote_), (Outcome{0, 0}));
  }
  Outcome PutBytes(size_t length, int32_t msgFlags = 0) {
    MessageHeader bare{};
    MessageHeader *header = &bare;
    KJMD &md = header->MsgDesc;
    std::memcpy(md.StrucId, "MD  ", 4);
    md.Version = KJMD_VERSION_2;
    md.MsgType = 8;
    md.Priority = -1;
    md.Persistence = 0;
    md.MsgFlags = msgFlags;
    md.Encoding = 546;
    std::memcpy(md.Format, "KJSTR   ", 8);
    std::memset(md.ReplyToQ, ' ', 48);
    std::memset(md.ReplyToQMgr, ' ', 48);
    KernelPutOptions opts{};
    std::memcpy(opts.StrucId, "PMO ", 4);
    opts.Version = 2;
    opts.Options = kqiPMO_NO_SYNCPOINT;
    std::string data(length, 'r');
    zsqKernelHandle c, h;
    std::memcpy(&c, &hconn_, sizeof c);
    std::memcpy(&h, &remote_, sizeof h);
    Outcome out;
    kpiKJPUT(&context_, c, connection_->Options, h, header, &opts, static_cast<int32_t>(data.size()), data.data(),
             &out.compCode, &out.reason, nullptr, nullptr);
    unknown_ = opts.UnknownDestCount;
    return out;
  }
  QHandle *xmitq_ = nullptr;
  HQC remote_ = NULL_HQC;
  int32_t unknown_ = 0;
};

TEST_F(PutRemote, TheLengthCheckedForARemoteQueueAddsTheTransmissionHeader) {
  ASSERT_EQ(kqiHandleAddress(remote_)->Transmission, 1) << "the open resolved to a transmission queue";
  EXPECT_EQ(PutBytes(573).reason, 2030) << "573 + 428 > 1000";
  EXPECT_EQ(PutBytes(572), (Outcome{0, 0}));
  EXPECT_EQ(unknown_, 1) << "a destination beyond this queue manager";
  EXPECT_EQ(PutBytes(501, kqiMF_IN_GROUP).reason, 2030) << "with message flags, 428 + 72";
  EXPECT_EQ(PutBytes(500, kqiMF_IN_GROUP), (Outcome{0, 0}));
  connection_->MaxMsgLength = 999;
  EXPECT_EQ(PutBytes(572).reason, 2031) << "and against the queue manager's maximum";
  EXPECT_EQ(kjmtest::Store().Visible(xmitq_), 2u) << "both on the transmission queue";
  // Each behind its transmission header, which names the destination; the caller's header had no
  // room behind it (a bare MessageHeader: the sanitizer build shows any write past it).
  HQC in = NULL_HQC;
  ASSERT_EQ(Open("TO.QM2", kjmtest::kInputShared, &in), (Outcome{0, 0}));
  std::string data;
  ASSERT_EQ(GetOn(in, &data), (Outcome{0, 0}));
  ASSERT_EQ(data.size(), 428u + 572u);
  EXPECT_EQ(data.substr(0, 4), "XQH ");
  EXPECT_EQ(kjmtest::Trimmed(data.substr(8, 48).c_str()), "TARGET.Q");
  EXPECT_EQ(kjmtest::Trimmed(data.substr(56, 48).c_str()), "QM2");
  EXPECT_EQ(data.substr(428), std::string(572, 'r'));
  EXPECT_EQ(Close(&in), (Outcome{0, 0}));
}

}  // namespace
