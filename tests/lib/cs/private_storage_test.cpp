// Tagged private storage: tags, overruns caught at free, resizing.
#include <cstdlib>
#include <cstring>

#include "kjm_test.h"
#include "private_storage.h"

namespace {

class PrivateStorage : public kjmtest::KjmTest {};

StorageTag head_of(void *p) {
  StorageTag t;
  std::memcpy(&t, static_cast<char *>(p) - 16, sizeof t);
  return t;
}

TEST_F(PrivateStorage, BlocksAreTaggedWithTheAllocator) {
  void *p = nullptr;
  ASSERT_EQ(xcsGetMem(13, 4321, 100, 0, &p), 0u);
  StorageTag head = head_of(p);
  EXPECT_EQ(std::memcmp(head.StrucId, "XSPG", 4), 0);
  EXPECT_EQ(head.State, 0);
  EXPECT_EQ(head.Component, 13);
  EXPECT_EQ(head.Function, 4321u);
  EXPECT_EQ(head.Length, 100u);
  EXPECT_EQ(std::memcmp(static_cast<char *>(p) + 100, &head, 16), 0) << "tail copies the head";
  EXPECT_EQ(xcsFreeMem(13, p), 0u);
}

TEST_F(PrivateStorage, ZeroLengthBlockHasItsTailRightBehindTheHead) {
  void *p = nullptr;
  ASSERT_EQ(xcsGetMem(23, 1, 0, 0, &p), 0u);
  StorageTag head = head_of(p);
  EXPECT_EQ(std::memcmp(p, &head, 16), 0);
  EXPECT_EQ(xcsFreeMem(23, p), 0u);
}

TEST_F(PrivateStorage, OverrunIsCaughtAtFreeAndTheBlockIsKept) {
  ExpectFfst("XC006001");
  void *p = nullptr;
  ASSERT_EQ(xcsGetMem(23, 7, 40, 0, &p), 0u);
  static_cast<char *>(p)[40] = 'Z';  // one byte past the caller's length
  EXPECT_EQ(xcsFreeMem(23, p), static_cast<ReturnCode>(xecSTOP));
  StorageTag head = head_of(p);
  EXPECT_EQ(std::memcmp(head.StrucId, "?SPG", 4), 0);
  EXPECT_EQ(head.State, 2);
  // The block was not given back: repair the tail and the head and free it for real.
  static_cast<char *>(p)[40] = 'X';
  std::memcpy(static_cast<char *>(p) - 16, "XSPG", 4);
  uint16_t inUse = 0;
  std::memcpy(static_cast<char *>(p) - 12, &inUse, 2);
  EXPECT_EQ(xcsFreeMem(23, p), 0u);
}

TEST_F(PrivateStorage, UnderrunOfTheHeadIsCaughtAndNothingIsTouched) {
  ExpectFfst("XC006001");
  void *p = nullptr;
  ASSERT_EQ(xcsGetMem(23, 7, 8, 0, &p), 0u);
  char saved = static_cast<char *>(p)[-16];
  static_cast<char *>(p)[-16] = 'Q';
  EXPECT_EQ(xcsFreeMem(23, p), static_cast<ReturnCode>(xecSTOP));
  static_cast<char *>(p)[-16] = saved;
  EXPECT_EQ(xcsFreeMem(23, p), 0u);
}

// Frees (argv[1] "free") or resizes ("realloc") a block whose head's length
// was overwritten with argv[2]; exits 0 when the call refused it and left the
// head as it was.
KJM_CHILD(damaged_length) {
  void *p = nullptr;
  if (xcsGetMem(23, 7, 24, 0, &p) != 0) return 10;
  const uint32_t length = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
  std::memcpy(static_cast<char *>(p) - 4, &length, 4);
  unsigned char before[16];
  std::memcpy(before, static_cast<char *>(p) - 16, 16);
  void *q = p;
  const bool free = std::strcmp(argv[1], "free") == 0;
  ReturnCode rc = free ? xcsFreeMem(23, p) : xcsReallocMem(23, 7, 64, 0, &q);
  if (rc != xecSTOP || q != p) return 11;
  if (std::memcmp(before, static_cast<char *>(p) - 16, 16) != 0) return 12;
  const uint32_t real = 24;
  std::memcpy(static_cast<char *>(p) - 4, &real, 4);
  return xcsFreeMem(23, p) == 0 ? 0 : 13;
}

TEST_F(PrivateStorage, DamagedLengthInTheHeadIsReportedWithoutReadingPastTheBlock) {
  ExpectFfst("XC006001");
  ExpectFfst("XC066001");
  for (const char *call : {"free", "realloc"}) {
    for (const char *length : {"0x7ffffff0", "0xffffffe0", "4096"}) {
      auto child = kjmtest::Child::Start("damaged_length", {call, length});
      EXPECT_EQ(child.Wait(), 0) << call << " with length " << length;
    }
  }
}

TEST_F(PrivateStorage, ReallocOfNullAllocatesAndGrowingKeepsTheBytes) {
  void *p = nullptr;
  ASSERT_EQ(xcsReallocMem(22, 9, 16, 0, &p), 0u);
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "0123456789abcdef", 16);
  ASSERT_EQ(xcsReallocMem(22, 10, 5000, 0, &p), 0u);
  EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0);
  StorageTag head = head_of(p);
  EXPECT_EQ(head.Length, 5000u);
  EXPECT_EQ(head.Function, 10u);
  EXPECT_EQ(std::memcmp(static_cast<char *>(p) + 5000, &head, 16), 0);
  EXPECT_EQ(xcsFreeMem(22, p), 0u);
}

TEST_F(PrivateStorage, ReallocOfADamagedBlockIsRefused) {
  ExpectFfst("XC066001");
  void *p = nullptr;
  ASSERT_EQ(xcsGetMem(23, 7, 4, 0, &p), 0u);
  static_cast<char *>(p)[4] ^= 0x55;
  void *q = p;
  EXPECT_EQ(xcsReallocMem(23, 7, 64, 0, &q), static_cast<ReturnCode>(xecSTOP));
  EXPECT_EQ(q, p);
  static_cast<char *>(p)[4] ^= 0x55;
  std::memcpy(static_cast<char *>(p) - 16, "XSPG", 4);
  uint16_t inUse = 0;
  std::memcpy(static_cast<char *>(p) - 12, &inUse, 2);
  EXPECT_EQ(xcsFreeMem(23, p), 0u);
}

TEST_F(PrivateStorage, LengthsWhoseTagsWouldWrapAreRefusedAsNoStorage) {
  for (uint32_t length : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFE1u}) {
    void *p = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(xcsGetMem(23, 1, length, 0, &p), static_cast<ReturnCode>(xecS_E_NONE)) << length;
    EXPECT_EQ(p, nullptr);
  }
  void *q = nullptr;
  ASSERT_EQ(xcsGetMem(23, 1, 8, 0, &q), 0u);
  void *old = q;
  EXPECT_EQ(xcsReallocMem(23, 1, 0xFFFFFFF8u, 0, &q), static_cast<ReturnCode>(xecS_E_NONE));
  EXPECT_EQ(q, old) << "the old block stays the caller's";
  EXPECT_EQ(std::memcmp(head_of(q).StrucId, "XSPG", 4), 0);
  EXPECT_EQ(xcsFreeMem(23, q), 0u);
}

}  // namespace
