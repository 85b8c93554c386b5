// Stored credential encipherment: our DES against the FIPS 46 known answers, the
// 24-byte round trip under a key file, the refusals, and the key file's rules.
#include "credentials/stored_credentials.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "common_services.h"
#include "credentials/des_cipher.h"
#include "kjm_rc.h"
#include "kjm_test.h"

namespace {

std::string Hex(const uint8_t *b, size_t n) {
  static const char *digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// Each pair of digits is copied into its own string so that std::stoul stops after two characters,
// and hex must therefore hold at least 16 hex digits. "13" gives 0x13; a pair that starts with no
// hex digit makes std::stoul throw.
void FromHex(const char *hex, uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
}

TEST(DesCipher, TheFipsKnownAnswersComeOutBothWays) {
  struct Case {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
      // Variable plaintext and variable key known answers of the validation tables.
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
      {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    uint8_t key[8], block[8];
    FromHex(c.key, key);
    FromHex(c.plain, block);
    DesKeySchedule schedule;
    raiDesSchedule(key, &schedule);
    // The last argument picks the direction, 0 to encipher and 1 to decipher, and the block is
    // overwritten in place. The second call therefore starts from the first one's result, with the
    // same schedule.
    raiDesBlock(&schedule, block, 0);
    EXPECT_EQ(Hex(block, 8), c.cipher);
    raiDesBlock(&schedule, block, 1);
    EXPECT_EQ(Hex(block, 8), c.plain);
  }
}

class StoredCredentials : public kjmtest::KjmTest {
 protected:
  // The base fixture comes up first and the services are initialised next, giving the mini_ handle
  // that TearDown hands back before the base is taken down.
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini_), 0u);
    rrxInitWorkArea(&wa_, nullptr);
    keyFile_ = path(raiCREDENTIAL_KEY_FILE);
    // These eight bytes are the first key of the known-answer table, so a block enciphered under
    // this file can be checked against 85E813540F0AB405. The explicit length keeps the string at
    // exactly the eight bytes a key file must have.
    kjmtest::WriteFile(keyFile_, std::string("\x13\x34\x57\x79\x9B\xBC\xDF\xF1", 8));
  }
  void TearDown() override {
    xcsTerminate(mini_, xcsTERM_NO_SUBPOOL);
    KjmTest::TearDown();
  }
  SubpoolHandle mini_{};
  ChannelWorkArea wa_;
  std::string keyFile_;
};

TEST_F(StoredCredentials, TwentyFourBytesRoundTripWhateverTheyHold) {
  CredentialKey key;
  ASSERT_EQ(raiLoadCredentialKey(keyFile_.c_str(), &key), 0u);
  // The explicit length of 24 matters where a sample holds NULs, as a plain literal would end at
  // the first one. The samples show that the data is handled by length and not as text.
  const std::string samples[] = {
      std::string("user        passw0rd    ", 24),
      std::string("ab\0cdefgh\0\0\0\0ij\0kl\0\0mnop", 24),  // NULs inside blocks, bytes behind them
      std::string(24, '\0'),
      std::string("\xff\xfe\x01\x80zzzzzzzzzzzzzzzzzzzz", 24),
  };
  for (const std::string &s : samples) {
    uint8_t b[24];
    std::memcpy(b, s.data(), 24);
    ASSERT_EQ(raiSaveDataWithKey(&key, b, 24, &wa_), 0u);
    // Without this check, a save and a restore that both did nothing would pass the round trip.
    EXPECT_NE(std::string(reinterpret_cast<char *>(b), 24), s);
    ASSERT_EQ(raiRestoreDataWithKey(&key, b, 24, &wa_), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 24), s);
  }
  // The block under the installation's key (the data root's file) is the block under the same key loaded here.
  uint8_t a[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, b[8];
  // The copy is taken first because raiSaveData overwrites a, and both calls need the same plain
  // block.
  std::memcpy(b, a, 8);
  ASSERT_EQ(raiSaveData(a, 8, &wa_), 0u);
  EXPECT_EQ(Hex(a, 8), "85E813540F0AB405");
  ASSERT_EQ(raiSaveDataWithKey(&key, b, 8, &wa_), 0u);
  EXPECT_EQ(Hex(b, 8), Hex(a, 8));
  ASSERT_EQ(raiRestoreData(a, 8, &wa_), 0u);
  EXPECT_EQ(Hex(a, 8), "0123456789ABCDEF");
}

// Both directions refuse a length of 20, which is two whole blocks and four bytes over, and the
// two expected failure records are announced before the calls that raise them.
TEST_F(StoredCredentials, ALengthNotOfWholeBlocksIsRefusedAndTheBufferLeftAlone) {
  ExpectFfst("RM084001");
  ExpectFfst("RM085001");
  CredentialKey key;
  ASSERT_EQ(raiLoadCredentialKey(keyFile_.c_str(), &key), 0u);
  uint8_t b[24];
  std::memset(b, 'u', sizeof b);
  EXPECT_EQ(raiSaveDataWithKey(&key, b, 20, &wa_), rrcE_BAD_PARAMETER);
  EXPECT_EQ(wa_.Error.Code, rrcE_BAD_PARAMETER);
  EXPECT_EQ(raiRestoreData(b, 20, &wa_), rrcE_BAD_PARAMETER);
  // The whole buffer is compared, so enciphering the first two blocks before refusing the
  // remainder would show here.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 24), std::string(24, 'u'));
  // Zero is a whole number of blocks, so it succeeds and changes nothing.
  EXPECT_EQ(raiSaveDataWithKey(&key, b, 0, &wa_), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 24), std::string(24, 'u'));
}

TEST_F(StoredCredentials, OnlyARegularFileOfEightBytesIsAKey) {
  struct Case {
    const char *name;
    std::string content;  // "" : no file
    ReturnCode rc;
  } cases[] = {
      {"eight bytes", std::string("\0\1\2\3\4\5\6\7", 8), 0},
      {"seven", "1234567", EINVAL},
      {"nine", "123456789", EINVAL},
      {"missing", "", ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The file left by SetUp or by the previous case goes first, so that the "missing" case really
    // finds none.
    unlink(keyFile_.c_str());
    if (!c.content.empty()) kjmtest::WriteFile(keyFile_, c.content);
    CredentialKey key;
    // With a null path the key is looked for in the default place, and key.Path must name it even
    // when loading fails.
    EXPECT_EQ(raiLoadCredentialKey(nullptr, &key), c.rc);
    EXPECT_EQ(key.Loaded, c.rc == 0 ? 1 : 0);
    EXPECT_EQ(std::string(key.Path), keyFile_);
  }
  // The last case left no file under this name, so the directory can take its place. It is removed
  // again afterwards, which leaves the cipher below with no key at all.
  mkdir(keyFile_.c_str(), 0700);
  CredentialKey key;
  EXPECT_EQ(raiLoadCredentialKey(nullptr, &key), static_cast<ReturnCode>(EINVAL)) << "a directory";
  rmdir(keyFile_.c_str());
  // Without a key the installation's cipher refuses, naming the key file.
  uint8_t b[8] = {};
  EXPECT_EQ(raiSaveData(b, 8, &wa_), rrcE_FILE_ERROR);
  EXPECT_EQ(std::string(wa_.Error.Text1), keyFile_);
}

}  // namespace
