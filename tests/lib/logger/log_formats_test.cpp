// LSN arithmetic and the small routines of the log's file formats.
#include <cstring>
#include <random>

#include "kjm_test.h"
#include "logger/log_formats.h"
#include "logger/log_sequence_numbers.h"

namespace {

// Checks the LSN routines against ordinary 64-bit and 128-bit integer arithmetic, and the file
// format helpers against tables of cases or a slower computation of the same result. L and V
// convert between integers and LSNs, so expected values can be written as plain numbers. The
// random inputs come from fixed seeds and repeat from run to run.
LSN L(uint64_t v) { return hlgMakeLSN(v); }
uint64_t V(const LSN &l) { return hlgLSNValue(l); }

TEST(LogSequenceNumbers, AreBigEndianSoByteOrderIsNumericOrder) {
  const LSN a = L(0x0102030405060708ull);
  const uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(a.Bytes, expected, 8), 0);
  // These two differ in order if compared as little-endian bytes: the smaller would then begin
  // with FF and the larger with 00.
  const LSN small = L(0x00000000FFFFFFFFull), big = L(0x0000000100000000ull);
  EXPECT_LT(sqlpclsn(&small, &big), 0);
  EXPECT_GT(hlgCompareLSNs(&big, &small), 0);
  EXPECT_EQ(sqlpclsn(&big, &big), 0);
  EXPECT_TRUE(hlgIsNullLSN(LSN{}));
}

TEST(LogSequenceNumbers, AddCarriesAcross48BitsAndSubtractBorrowsBack) {
  const LSN start = L(0x0000FFFFFFFFFFFFull);
  LSN sum;
  sqlpalsn(&start, 1, &sum);
  EXPECT_EQ(V(sum), 0x0001000000000000ull) << "the carry reaches the most significant part";
  LSN back;
  sqlpdlsn(&sum, 1, &back);
  EXPECT_EQ(V(back), V(start));
  LSN inPlace = start;
  // Source and result are the same object, so the routine must not overwrite a part it still has
  // to read. The sum is 0x00010000FFFFFFFE.
  sqlpalsn(&inPlace, 0xFFFFFFFFu, &inPlace);
  EXPECT_EQ(V(inPlace), 0x0000FFFFFFFFFFFFull + 0xFFFFFFFFull);
  const LSN zero{};
  LSN wrapped;
  sqlpdlsn(&zero, 1, &wrapped);
  EXPECT_EQ(V(wrapped), ~0ull) << "the borrow runs through all 64 bits";
}

TEST(LogSequenceNumbers, DifferenceKeepsOnlyTheLow32Bits) {
  const LSN a = L(0x1'0000'0010ull), b = L(0x10);
  // Starts nonzero so that the expected 0 proves the routine stored a result. A caller can't tell
  // LSNs exactly 4 GB apart from equal ones.
  uint32_t d = 1;
  sqlpslsn(&a, &b, &d);
  EXPECT_EQ(d, 0u) << "4 GB apart wraps to zero";
  const LSN c = L(0x1234), e = L(0x34);
  sqlpslsn(&c, &e, &d);
  EXPECT_EQ(d, 0x1200u);
}

TEST(LogSequenceNumbers, BigFatDivideMatches128BitArithmetic) {
  // The cases include quotients that need all 64 bits, divisors with the top bit set, and a
  // dividend smaller than its divisor. For example, 0x1FFFFFFFF / 0xFFFFFFFF gives 2, remainder 1.
  struct {
    uint64_t dividend;
    uint32_t divisor;
  } cases[] = {
      {0, 1}, {1, 1}, {4096, 4096}, {0xFFFFFFFFFFFFFFFFull, 1}, {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu},
      {0xFFFFFFFFFFFFFFFFull, 0x80000000u}, {0x8000000000000000ull, 3}, {0x00000001FFFFFFFFull, 0xFFFFFFFFu},
      {0x123456789ABCDEF0ull, 4194304u}, {0xFFFFFFFF00000000ull, 0xFFFFFFFEu}, {4194304ull * 10000000ull + 5, 4194304u},
      {0x7FFFFFFFFFFFFFFFull, 0x7FFFFFFFu}, {99, 100},
  };
  auto check = [](uint64_t dividend, uint32_t divisor) {
    const LSN in = L(dividend);
    LSN q;
    uint32_t r = 0;
    EXPECT_EQ(hliBigFatDivide(&in, divisor, &q, &r), 0u);
    const unsigned __int128 wide = dividend;
    EXPECT_EQ(V(q), static_cast<uint64_t>(wide / divisor)) << std::hex << dividend << " / " << divisor;
    EXPECT_EQ(r, static_cast<uint32_t>(wide % divisor)) << std::hex << dividend << " % " << divisor;
  };
  for (const auto &c : cases) check(c.dividend, c.divisor);
  std::mt19937_64 random(12345);
  // Setting the low bit keeps the divisor from ever being zero.
  for (int i = 0; i < 2000; ++i) check(random(), static_cast<uint32_t>(random()) | 1u);
}

TEST(LogFileFormats, ExtentNamesKeepTheLastSevenDigits) {
  // Numbers 0 and 10000000 share a name, so a file name alone does not identify an extent;
  // 12345678 loses its leading 1.
  struct {
    uint32_t number;
    const char *name;
  } cases[] = {{0, "S0000000.LOG"}, {42, "S0000042.LOG"}, {9999999, "S9999999.LOG"},
               {10000000, "S0000000.LOG"}, {12345678, "S2345678.LOG"}};
  for (const auto &c : cases) {
    char name[hlgEXTENT_NAME_LENGTH];
    hlgExtentFileName(c.number, name);
    EXPECT_STREQ(name, c.name) << c.number;
  }
}

TEST(LogFileFormats, HeaderCopyChooserTakesTheValidNewerCopy) {
  // With both copies valid, copy 1 is chosen only when its counter is copy 0's plus one in 16
  // bits, as in 65535 then 0; otherwise copy 0 is. A single valid copy wins whatever the counters
  // say, and -1 means neither is valid.
  struct {
    int valid0;
    uint16_t c0;
    int valid1;
    uint16_t c1;
    int chosen;
  } cases[] = {
      {1, 2, 1, 3, 1},       {1, 3, 1, 2, 0},   {1, 65535, 1, 0, 1} /* counters wrap */,
      {1, 0, 1, 65535, 0},   {1, 7, 1, 9, 0} /* not the successor */,
      {1, 5, 0, 6, 0},       {0, 5, 1, 6, 1},   {0, 1, 0, 2, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hlgChooseHeaderCopy(c.valid0, c.c0, c.valid1, c.c1), c.chosen) << c.c0 << "/" << c.c1;
}

TEST(LogFileFormats, PageChecksumIsTheSameWithAndWithoutZeroing) {
  // The long way: XOR of all 1023 words over a page whose free bytes are zero.
  auto full_xor = [](const LogPage &p) {
    uint32_t sum = 0;
    // 1023 words cover bytes 0 to 4091 and stop just before the checksum field at 4092.
    for (uint32_t i = 0; i < 1023; ++i) {
      uint32_t w;
      std::memcpy(&w, reinterpret_cast<const char *>(&p) + 4 * i, 4);
      sum ^= w;
    }
    return sum;
  };
  std::mt19937 random(7);
  // The values straddle the limit: 4058 used leaves 20 free bytes, which are zeroed, while 4059
  // leaves 19, which are not.
  for (uint16_t used : {0, 1, 3, 4, 17, 100, 4057, 4058, 4059, 4060, 4077, 4078}) {
    LogPage page;
    // Random bytes fill the free space too, so zeroing is visible. The used count has to be set
    // after this, as the fill overwrites it.
    for (size_t i = 0; i < sizeof page; ++i) reinterpret_cast<unsigned char *>(&page)[i] = static_cast<unsigned char>(random());
    page.used = used;
    LogPage expected = page;
    if (4078 - used >= 20) std::memset(expected.data + used, 0, 4078 - used);
    const uint32_t sum = sqlpgsum(&page);
    if (4078 - used < 20) {
      EXPECT_EQ(std::memcmp(&page, &expected, sizeof page), 0) << "nothing is zeroed with " << used << " used";
      // Zero the tail by hand: the checksum of the zeroed page is the same words' XOR.
      LogPage zeroed = page;
      std::memset(zeroed.data + used, 0, 4078 - used);
      EXPECT_EQ(sqlpgsum(&zeroed), full_xor(zeroed)) << used;
    } else {
      EXPECT_EQ(std::memcmp(page.data + used, expected.data + used, 4078 - used), 0) << "free bytes zeroed";
    }
    // The page is summed as the call left it. Free bytes that were not zeroed therefore count in
    // the checksum and must reach the file unchanged.
    EXPECT_EQ(sum, full_xor(page)) << used << " used";
  }
}

TEST(LogFileFormats, RecordSizesAreThoseOfTheFiles) {
  // The layouts are fixed by static_asserts where they are declared; these are the sizes readers rely on.
  EXPECT_EQ(sizeof(LFH), 3484u);
  EXPECT_EQ(sizeof(XHDR), 68u);
  EXPECT_EQ(sizeof(LogPage), 4096u);
  EXPECT_EQ(sizeof(HLRH), 20u);
  EXPECT_EQ(sizeof(LogExtentEntry), 48u);
  // The second counter takes the last four bytes of its record, as Chk2 does in XHDR, so a copy
  // whose write stopped early can be told by counters that disagree.
  EXPECT_EQ(offsetof(LFH, counter2), 3480u);
  EXPECT_EQ(offsetof(XHDR, Chk2), 64u);
  EXPECT_EQ(offsetof(LogPage, checksum), 4092u);
}

}  // namespace
