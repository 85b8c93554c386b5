// The store's put and get entries end to end on real queue files: the order
// messages come back in, the entries' checks, and the store's and its
// connections' start and stop.
#include <cstring>
#include <string>
#include <vector>

#include "../live_queue_fixture.h"

namespace {

using kjmtest::Got;
using kjmtest::Id;
using kjmtest::LiveQueueTest;
using kjmtest::PutSpec;
using kjmtest::StoreFakes;

class StoreInterface : public LiveQueueTest {};

TEST_F(StoreInterface, APutMessageComesBackWholeWithItsDescriptorAndTheQueueIsEmptyAfter) {
  QHandle *qh = NewLiveQueue("Q.SMOKE");
  ASSERT_NE(qh, nullptr);
  std::string data(1024, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  for (int persistence : {1, 0}) {
    SCOPED_TRACE(persistence);
    PutSpec p;
    p.data = data;
    p.persistence = persistence;
    p.msgId = Id("first-message");
    ASSERT_EQ(Put(qh, p), 0u);
    EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 1);
    Got g = Get(qh);
    ASSERT_EQ(g.rc, 0u);
    EXPECT_EQ(g.data, data);
    EXPECT_EQ(g.dataLength, 1024u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(g.header.MsgDesc.MsgId), 24), Id("first-message"));
    EXPECT_EQ(g.header.MsgDesc.Persistence, persistence);
    EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 0);
    EXPECT_EQ(Get(qh).rc, static_cast<ReturnCode>(arcE_NO_MSG_AVAILABLE));
  }
  EXPECT_EQ(qh->Attributes.Local.EnqueueCount, 2u);
  EXPECT_EQ(qh->Attributes.Local.DequeueCount, 2u);
  EXPECT_EQ(qh->Store.OpWord, 0u);
  EXPECT_EQ(qh->Store.RecoveryBits, 0u);
}

}  // namespace
