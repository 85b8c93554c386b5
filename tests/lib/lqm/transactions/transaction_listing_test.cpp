// Listing of the store's transactions for the display and resolve commands and the
// store's XA recover call: the LIBH/LIBR layout the options select, the cursor that
// carries a scan across calls, and the lookups by identifier.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../transaction_fixture.h"
#include "lqm/transactions/transaction_listing.h"

namespace {

using kjmtest::LocalId;
using kjmtest::TransactionTest;
using kjmtest::XaId;

class TransactionListing : public TransactionTest {
 protected:
  // One call of the scan: its code, the records it wrote and the buffer.
  struct Batch {
    ReturnCode rc = 0;
    int32_t count = -1;
    std::vector<uint8_t> buffer;
  };
  Batch Enquire(uint32_t mask, uint32_t length, uint32_t options) {
    Batch b;
    b.buffer.assign(length + 64, 0xEE);
    b.rc = atmEnquireTransactions(&context_, mask, length, options, b.buffer.data(), &b.count);
    return b;
  }
  TCB *InState(const XTranid &id, uint32_t state) {
    TCB *tcb = Begin(id);
    if (tcb != nullptr) tcb->TranState = (tcb->TranState & ~attSTATE_MASK) | state;
    return tcb;
  }
  // The first TranNums of the records of a batch listed with options 0x96 (TranNum first, no length words).
  static std::vector<uint32_t> Numbers(const Batch &b, uint32_t headerLength = 16, uint32_t recordLength = 148) {
    std::vector<uint32_t> out;
    for (int32_t k = 0; k < b.count; ++k) {
      TranNum n;
      std::memcpy(&n, b.buffer.data() + headerLength + k * recordLength, 8);
      out.push_back(n.Low);
    }
    return out;
  }
  bool ScanOpen() { return (Thread()->ScanFlags & atmTHREAD_SCAN_OPEN) != 0; }
};

TEST_F(TransactionListing, RecordsHoldTheFieldsTheOptionsSelectInOrder) {
  const XTranid xa = XaId(0x1234, "gtrid-1", "bq");
  TCB *tcb = InState(xa, attSTATE_PREPARED);
  ASSERT_NE(tcb, nullptr);
  tcb->TranState |= attF_LOGGED;
  tcb->SLECount = 3;
  struct Case {
    uint32_t options;
    uint32_t recordLength;
    uint32_t fields;
  };
  const Case cases[] = {
      {0x96, 148, 2},  // TranNum then XID, no length words, XA only
      {0x7D, 8 + 12 + 152 + 144 + 8 + 8, 5},
      {0x05, 8 + 12, 1},
      {0x42, 4, 1},
  };
  for (const Case &c : cases) {
    const Batch b = Enquire(0, 1000, c.options | atmLIST_NEW_SCAN);
    ASSERT_EQ(b.rc, static_cast<ReturnCode>(arcW_END_OF_LIST)) << std::hex << c.options;
    ASSERT_EQ(b.count, 1);
    TranListHeader h;
    std::memcpy(&h, b.buffer.data(), sizeof h);
    EXPECT_EQ(std::string(h.StrucId, 4), "LIBH");
    EXPECT_EQ(h.HeaderLength, 16u);
    EXPECT_EQ(h.RecordLength, c.recordLength) << std::hex << c.options;
    EXPECT_EQ(h.FieldCount, c.fields) << std::hex << c.options;
    EXPECT_EQ(b.buffer[16 + c.recordLength], 0xEE) << "nothing beyond the record";
  }
  // The full record, field by field.
  const Batch b = Enquire(0, 1000, 0x7D | atmLIST_NEW_SCAN);
  const uint8_t *r = b.buffer.data() + 16;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r), 4), "LIBR");
  uint32_t word;
  std::memcpy(&word, r + 4, 4);
  EXPECT_EQ(word, 0x7Du) << "the low half of the options";
  std::memcpy(&word, r + 8, 4);
  EXPECT_EQ(word, 8u);
  EXPECT_EQ(std::memcmp(r + 12, &tcb->FirstNumber, 8), 0);
  std::memcpy(&word, r + 20, 4);
  EXPECT_EQ(word, 148u);
  EXPECT_EQ(std::memcmp(r + 24, &xa, sizeof xa), 0);
  std::memcpy(&word, r + 172, 4);
  EXPECT_EQ(word, 140u);
  EXPECT_EQ(std::memcmp(r + 176, xa.Data, 140), 0);
  std::memcpy(&word, r + 320, 4);
  EXPECT_EQ(word, attSTATE_PREPARED | attF_LOGGED) << "the whole state word";
  std::memcpy(&word, r + 324, 4);
  EXPECT_EQ(word, 4u);
  std::memcpy(&word, r + 328, 4);
  EXPECT_EQ(word, 3u) << "SLECount";
}

TEST_F(TransactionListing, AScanResumesAfterItsCursorAndEndsAtTheListsEnd) {
  for (uint32_t n = 1; n <= 5; ++n) ASSERT_NE(InState(XaId(1, "g" + std::to_string(n), "b"), attSTATE_PREPARED), nullptr);
  // Two records per call: 16 + 2 x 148.
  Batch b = Enquire(0, 16 + 2 * 148, 0x96 | atmLIST_NEW_SCAN);
  ASSERT_EQ(b.rc, 0u);
  EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(ScanOpen());
  // An entry renumbered between calls is met again at the tail.
  HSHMEMB first = NULL_HSHMEMB;
  ASSERT_EQ(ops_.Find(XaId(1, "g1", "b"), &first), 0u);
  ASSERT_EQ(ops_.Move(first), 0u);
  b = Enquire(0, 16 + 2 * 148, 0x96);
  ASSERT_EQ(b.rc, 0u);
  EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{3, 4}));
  // The buffer fits exactly what is left: 0, then the end with no record.
  b = Enquire(0, 16 + 2 * 148, 0x96);
  ASSERT_EQ(b.rc, 0u);
  EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{5, 1}));
  b = Enquire(0, 16 + 2 * 148, 0x96);
  EXPECT_EQ(b.rc, static_cast<ReturnCode>(arcW_END_OF_LIST));
  EXPECT_EQ(b.count, 0);
  EXPECT_FALSE(ScanOpen());
  b = Enquire(0, 16 + 2 * 148, 0x96);
  EXPECT_EQ(b.rc, static_cast<ReturnCode>(arcE_XAER_INVAL)) << "a continuation after the end";
  // Option 0x20000 closes a scan that had more to give.
  b = Enquire(0, 16 + 2 * 148, 0x96 | atmLIST_NEW_SCAN | atmLIST_END_SCAN);
  EXPECT_EQ(b.rc, 0u);
  EXPECT_FALSE(ScanOpen());
}

TEST_F(TransactionListing, TheStateMaskAndTheXaOptionChooseWhatIsWritten) {
  InState(LocalId(0, 1), attSTATE_PREPARED);
  InState(XaId(1, "a", "b"), attSTATE_ACTIVE);
  InState(XaId(1, "c", "d"), attSTATE_PREPARED);
  InState(LocalId(0, 4), attSTATE_PREPARED);
  InState(XaId(1, "e", "f"), attSTATE_PREPARED);
  struct Case {
    uint32_t mask, options;
    std::vector<uint32_t> numbers;
  };
  const Case cases[] = {
      {0, 0x96, {3, 5}},                  // prepared XA ones
      {0, 0x16, {1, 3, 4, 5}},            // prepared ones of both kinds
      {0xFFFF, 0x16, {1, 2, 3, 4, 5}},    // all
      {attSTATE_ACTIVE, 0x16, {2}},
  };
  for (const Case &c : cases) {
    const Batch b = Enquire(c.mask, 4000, c.options | atmLIST_NEW_SCAN);
    EXPECT_EQ(b.rc, static_cast<ReturnCode>(arcW_END_OF_LIST));
    EXPECT_EQ(Numbers(b), c.numbers) << std::hex << c.mask << " " << c.options;
  }
  // Local entries skipped with 0x80 leave no gap, and the cursor still moves past them.
  Batch b = Enquire(0, 16 + 2 * 148, 0x96 | atmLIST_NEW_SCAN);
  ASSERT_EQ(b.rc, 0u);
  EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{3})) << "the prepared local entry 1 was listed and skipped";
  b = Enquire(0, 16 + 2 * 148, 0x96);
  EXPECT_EQ(b.rc, 0u) << "the batch was full, skipped entry and all";
  EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{5}));
}

TEST_F(TransactionListing, BadRequestsAreRefusedAndChangeNothing) {
  // With an empty table the first call ends the list and still writes the header.
  Batch b = Enquire(0, 200, 0x96 | atmLIST_NEW_SCAN);
  EXPECT_EQ(b.rc, static_cast<ReturnCode>(arcW_END_OF_LIST));
  EXPECT_EQ(b.count, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.buffer.data()), 4), "LIBH");
  InState(XaId(1, "a", "b"), attSTATE_PREPARED);
  InState(XaId(1, "c", "d"), attSTATE_PREPARED);
  ASSERT_EQ(Enquire(0, 16 + 148, 0x96 | atmLIST_NEW_SCAN).rc, 0u);
  ASSERT_TRUE(ScanOpen());
  const TranNum cursor = Thread()->ScanCursor;
  struct Case {
    const char *what;
    uint32_t length, options;
  };
  const Case cases[] = {
      {"no fields", 1000, atmLIST_EYECATCHER | atmLIST_NO_LENGTHS | atmLIST_NEW_SCAN},
      {"a buffer too small for one record", 16 + 147, 0x96 | atmLIST_NEW_SCAN},
      {"too small for the header", 10, 0x96 | atmLIST_NEW_SCAN},
  };
  for (const Case &c : cases) {
    b = Enquire(0, c.length, c.options);
    EXPECT_EQ(b.rc, static_cast<ReturnCode>(arcE_XAER_INVAL)) << c.what;
    EXPECT_EQ(b.count, 0) << c.what;
    EXPECT_EQ(b.buffer[0], 0xEE) << c.what;
    EXPECT_TRUE(ScanOpen()) << c.what << ": the open scan is kept";
    EXPECT_EQ(Thread()->ScanCursor, cursor) << c.what;
  }
  // Without a header the records start at the buffer's first byte.
  b = Enquire(0, 148, 0x96 | atmLIST_NO_HEADER);
  ASSERT_EQ(b.rc, 0u);
  EXPECT_EQ(Numbers(b, 0), (std::vector<uint32_t>{2}));
}

TEST_F(TransactionListing, LookupsFindTheCurrentNumberOfAnIdentifier) {
  const XTranid id = XaId(9, "lookup", "x");
  HSHMEMB h = NULL_HSHMEMB;
  ASSERT_NE(Begin(LocalId(0, 1)), nullptr);
  ASSERT_NE(Begin(id, 10, &h), nullptr);
  ASSERT_EQ(ops_.Move(h), 0u);
  HSHMEMB found = NULL_HSHMEMB;
  ASSERT_EQ(atmLocateTransaction(&context_, &id, &found), 0u);
  EXPECT_TRUE(xstEqualHSHMEMB(found, h));
  TranNum n{};
  ASSERT_EQ(atmTranNumFromXTranid(&context_, &id, &n), 0u);
  EXPECT_EQ(n, attTCBAddress(h)->Number);
  EXPECT_NE(n, attTCBAddress(h)->FirstNumber) << "the current number, not the first";
  const XTranid absent = XaId(9, "absent", "x");
  EXPECT_EQ(atmLocateTransaction(&context_, &absent, &found), static_cast<ReturnCode>(arcE_XAER_NOTA));
  EXPECT_EQ(atmTranNumFromXTranid(&context_, &absent, &n), static_cast<ReturnCode>(arcE_XAER_NOTA));
}

}  // namespace
