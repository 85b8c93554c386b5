// The keyed record file: creation and the checks at open, key order, slot reuse,
// moving updates, truncated reads, and damaged files that must fail and never loop.
#include "keyed_file/keyed_record_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kjm_test.h"

namespace {

constexpr int32_t kKey = 20;

// A record: a 20-byte blank-padded key, then filler of its own, n bytes in all.
std::string Record(const std::string &key, size_t n, char fill = 'x') {
  std::string r(n, fill);
  std::string k = key;
  k.resize(kKey, ' ');
  r.replace(0, kKey, k);
  return r;
}

int32_t Word(const std::string &file, size_t at) {
  int32_t v;
  std::memcpy(&v, file.data() + at, 4);
  return v;
}

class KeyedRecordFileTest : public kjmtest::KjmTest {
 protected:
  std::string file_;
  KeyedRecordFileHandle *h_ = nullptr;

  void SetUp() override {
    KjmTest::SetUp();
    file_ = path("keyed.dat");
  }
  void TearDown() override {
    if (h_ != nullptr) rflClose(h_);
    KjmTest::TearDown();
  }
  void Open(int32_t mode = rflMODE_UPDATE) { ASSERT_EQ(rflOpen(file_.c_str(), kKey, mode, &h_), 0u); }
  void Reopen(int32_t mode = rflMODE_UPDATE) {
    rflClose(h_);
    h_ = nullptr;
    Open(mode);
  }
  ReturnCode Insert(const std::string &r) { return rflWrite(h_, r.data(), static_cast<int32_t>(r.size())); }
  // Keys in iteration order from a key of zeros, each once.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    std::string key(kKey, '\0');
    for (;;) {
      std::vector<char> b(4000);
      int32_t len = static_cast<int32_t>(b.size());
      ReturnCode rc = rflReadK(h_, key.data(), b.data(), &len, rflREAD_NEXT);
      if (rc == rflRC_NOT_FOUND) break;
      EXPECT_EQ(rc, 0u);
      if (rc != 0 || keys.size() > 100) break;
      key.assign(b.data(), kKey);
      keys.push_back(key.substr(0, key.find(' ')));
    }
    return keys;
  }
  ReturnCode Read(const std::string &key, std::string *out, int32_t type = rflREAD_EQUAL) {
    std::string k = key;
    k.resize(kKey, ' ');
    std::vector<char> b(4000);
    int32_t len = static_cast<int32_t>(b.size());
    ReturnCode rc = rflReadK(h_, k.data(), b.data(), &len, type);
    if (rc == 0) out->assign(b.data(), static_cast<size_t>(len));
    return rc;
  }
};

TEST_F(KeyedRecordFileTest, OpeningCreatesChecksAndRefusesWhatIsNotAKeyedFile) {
  struct Case {
    const char *name;
    const char *content;  // null: no file
    size_t length;
    int32_t mode;
    int32_t keyLength;
    ReturnCode rc;
  } cases[] = {
      {"missing, read only", nullptr, 0, rflMODE_READ, kKey, rflRC_NO_FILE},
      {"other content", "PK\3\4rest", 8, rflMODE_UPDATE, kKey, rflRC_NOT_KEYED_FILE},
      {"empty", "", 0, rflMODE_READ, kKey, rflRC_SHORT_READ},
      {"empty, update", "", 0, rflMODE_UPDATE, kKey, rflRC_SHORT_READ},
      {"key too long", nullptr, 0, rflMODE_UPDATE, 351, rflRC_KEY_TOO_LONG},
      {"key of 350", nullptr, 0, rflMODE_UPDATE, 350, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(file_.c_str());
    if (c.content != nullptr) kjmtest::WriteFile(file_, std::string(c.content, c.length));
    KeyedRecordFileHandle *h = nullptr;
    EXPECT_EQ(rflOpen(file_.c_str(), c.keyLength, c.mode, &h), c.rc);
    EXPECT_EQ(h != nullptr, c.rc == 0);
    if (h != nullptr) rflClose(h);
  }
  // A missing file opened for update becomes "AKJR" and the end marker, mode 0660.
  unlink(file_.c_str());
  Open();
  EXPECT_EQ(kjmtest::ReadFile(file_), std::string("AKJR\0\0\0\0", 8));
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  std::string r;
  EXPECT_EQ(Read("A", &r), rflRC_NOT_FOUND);
  EXPECT_EQ(rflClose(nullptr), rflRC_NO_HANDLE);
}

TEST_F(KeyedRecordFileTest, RecordsComeBackInKeyOrderAndADuplicateLeavesTheFileAlone) {
  Open();
  ASSERT_EQ(Insert(Record("MIDDLE", 100)), 0u);
  ASSERT_EQ(Insert(Record("FIRST", 333)), 0u);
  ASSERT_EQ(Insert(Record("THIRD", 57)), 0u);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"FIRST", "MIDDLE", "THIRD"}));
  const std::string before = kjmtest::ReadFile(file_);
  EXPECT_EQ(Insert(Record("MIDDLE", 80, 'y')), rflRC_DUPLICATE_KEY);
  EXPECT_EQ(kjmtest::ReadFile(file_), before);
  // Reads by key: exact, and exact-or-next; a fresh handle (no remembered position) too.
  std::string r;
  Reopen(rflMODE_READ);
  EXPECT_EQ(Read("MIDDLE", &r), 0u);
  EXPECT_EQ(r, Record("MIDDLE", 100));
  EXPECT_EQ(Read("MIDDLD", &r), rflRC_NOT_FOUND);
  EXPECT_EQ(Read("MIDDLD", &r, rflREAD_EQUAL_OR_NEXT), 0u);
  EXPECT_EQ(r.substr(0, 6), "MIDDLE");
  EXPECT_EQ(Read("THIRD", &r, rflREAD_NEXT), rflRC_NOT_FOUND);
  EXPECT_EQ(Read("A", &r, rflREAD_NEXT), 0u);
  EXPECT_EQ(r.substr(0, 5), "FIRST");
  // Changes need update mode.
  EXPECT_EQ(Insert(Record("FOURTH", 40)), rflRC_NOT_UPDATE);
  EXPECT_EQ(rflUpdate(h_, r.data(), static_cast<int32_t>(r.size())), rflRC_NOT_UPDATE);
}

TEST_F(KeyedRecordFileTest, AFreedSlotIsReusedByWhatFitsAndALargerRecordIsAppended) {
  Open();
  ASSERT_EQ(Insert(Record("A", 100)), 0u);
  ASSERT_EQ(Insert(Record("B", 200)), 0u);
  ASSERT_EQ(Insert(Record("C", 100)), 0u);
  // Slots: A at 4 (120), B at 124 (220), C at 344 (120), end marker at 464.
  std::string r;
  ASSERT_EQ(Read("B", &r), 0u);
  ASSERT_EQ(rflDelete(h_, r.data(), static_cast<int32_t>(r.size())), 0u);
  EXPECT_EQ(Word(kjmtest::ReadFile(file_), 128), 0) << "the slot is free";
  ASSERT_EQ(Insert(Record("D", 150)), 0u);
  std::string f = kjmtest::ReadFile(file_);
  EXPECT_EQ(Word(f, 124), 220) << "the old slot length stays";
  EXPECT_EQ(Word(f, 128), 150);
  EXPECT_EQ(f.size(), 468u);
  ASSERT_EQ(Read("A", &r), 0u);
  ASSERT_EQ(rflDelete(h_, r.data(), static_cast<int32_t>(r.size())), 0u);
  ASSERT_EQ(Insert(Record("E", 101)), 0u);  // larger than A's 100: appended
  f = kjmtest::ReadFile(file_);
  EXPECT_EQ(Word(f, 464), 121);
  EXPECT_EQ(Word(f, 464 + 121), 0) << "the end marker moved";
  EXPECT_EQ(f.size(), 464u + 121 + 4);
  EXPECT_EQ(Word(f, 8), 0) << "A's slot stays free";
  ASSERT_EQ(Insert(Record("F", 100)), 0u);  // exactly A's size: reused
  EXPECT_EQ(Word(kjmtest::ReadFile(file_), 8), 100);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"C", "D", "E", "F"}));
}

TEST_F(KeyedRecordFileTest, AnUpdateMovesTheRecordAndEveryRecordStillComesOnce) {
  Open();
  for (const char *k : {"K1", "K2", "K3", "K4"}) ASSERT_EQ(Insert(Record(k, 60)), 0u);
  std::string r;
  ASSERT_EQ(Read("K2", &r), 0u);
  const std::string longer = Record("K2", 700, 'L');
  ASSERT_EQ(rflUpdate(h_, longer.data(), static_cast<int32_t>(longer.size())), 0u);
  EXPECT_EQ(rflUpdate(h_, longer.data(), static_cast<int32_t>(longer.size())), rflRC_NO_CURRENT)
      << "an update ends the current record";
  ASSERT_EQ(Read("K2", &r), 0u);
  EXPECT_EQ(r, longer);
  const std::string shorter = Record("K2", 30, 'S');
  ASSERT_EQ(rflUpdate(h_, shorter.data(), static_cast<int32_t>(shorter.size())), 0u);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"K1", "K2", "K3", "K4"}));
  Reopen(rflMODE_READ);
  ASSERT_EQ(Read("K2", &r), 0u);
  EXPECT_EQ(r, shorter);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"K1", "K2", "K3", "K4"}));
}

TEST_F(KeyedRecordFileTest, ReadsAndChangesRefuseWhatTheyCannotDo) {
  Open();
  const std::string big = Record("BIG", 1788);
  ASSERT_EQ(Insert(big), 0u);
  std::vector<char> b(10, '\0');
  int32_t len = 10;
  EXPECT_EQ(rflReadK(h_, big.data(), b.data(), &len, rflREAD_EQUAL), rflRC_TRUNCATED);
  EXPECT_EQ(len, 1788);
  EXPECT_EQ(std::string(b.data(), 10), big.substr(0, 10));
  // The truncated read made it current: a change with another key is refused.
  const std::string other = Record("OTHER", 40);
  EXPECT_EQ(rflUpdate(h_, other.data(), 40), rflRC_KEY_CHANGED);
  EXPECT_EQ(rflDelete(h_, big.data(), 10), rflRC_DATA_TOO_SHORT);
  EXPECT_EQ(Insert(big.substr(0, 19)), rflRC_DATA_TOO_SHORT);
  Reopen();
  EXPECT_EQ(rflUpdate(h_, big.data(), 1788), rflRC_NO_CURRENT);
  EXPECT_EQ(rflDelete(h_, big.data(), 1788), rflRC_NO_CURRENT);
  EXPECT_EQ(rflWrite(nullptr, big.data(), 1788), rflRC_NO_HANDLE);
  EXPECT_EQ(rflReadK(nullptr, big.data(), b.data(), &len, 1), rflRC_NO_HANDLE);
}

// argv[1]: the file, argv[2]: a key prefix. Opens, inserts 40 records of its own and deletes every
// third, each through a handle opened for the change, as the definition calls do.
KJM_CHILD(keyed_file_writer) {
  for (int i = 0; i < 40; ++i) {
    KeyedRecordFileHandle *h = nullptr;
    if (rflOpen(argv[1], kKey, rflMODE_UPDATE, &h) != 0) return 10;
    const std::string r = Record(std::string(argv[2]) + std::to_string(100 + i), 50 + static_cast<size_t>(i) * 7);
    if (rflWrite(h, r.data(), static_cast<int32_t>(r.size())) != 0) return 11;
    if (i % 3 == 0) {
      std::vector<char> b(1000);
      int32_t len = static_cast<int32_t>(b.size());
      if (rflReadK(h, r.data(), b.data(), &len, rflREAD_EQUAL) != 0) return 12;
      if (rflDelete(h, b.data(), len) != 0) return 13;
    }
    rflClose(h);
  }
  return 0;
}

// Processes changing one file at once: the change lock keeps each change whole, so
// every record of each comes back once, in order.
TEST_F(KeyedRecordFileTest, WritersInSeveralProcessesLeaveEveryRecordOnceInOrder) {
  std::vector<kjmtest::Child> writers;
  for (const char *prefix : {"P", "Q", "R"}) writers.push_back(kjmtest::Child::Start("keyed_file_writer", {file_, prefix}));
  for (auto &w : writers) {
    const int status = w.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  Open(rflMODE_READ);
  std::vector<std::string> want;
  for (const char *prefix : {"P", "Q", "R"})
    for (int i = 0; i < 40; ++i)
      if (i % 3 != 0) want.push_back(prefix + std::to_string(100 + i));
  EXPECT_EQ(Keys(), want);
}

// Damaged files: a slot length below the header's, a link out of the file, a link
// loop, a missing end marker. Reads fail with 1001 and return; nothing loops.
TEST_F(KeyedRecordFileTest, DamagedFilesFailWithoutLooping) {
  Open();
  for (const char *k : {"A", "B", "C"}) ASSERT_EQ(Insert(Record(k, 40)), 0u);
  rflClose(h_);
  h_ = nullptr;
  const std::string sound = kjmtest::ReadFile(file_);  // slots at 4, 64, 124 (60 each); end at 184
  auto put = [](std::string f, size_t at, int32_t v) {
    std::memcpy(&f[at], &v, 4);
    return f;
  };
  struct Case {
    const char *name;
    std::string content;
  } cases[] = {
      {"slot length 7", put(sound, 4, 7)},
      {"next link outside the file", put(sound, 4 + 16, 100000)},
      {"next link back to itself", put(sound, 64 + 16, 64)},
      {"next link back to the first", put(sound, 124 + 16, 4)},
      {"no end marker", sound.substr(0, 184)},
      {"data longer than its slot", put(sound, 64 + 4, 500)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kjmtest::WriteFile(file_, c.content);
    KeyedRecordFileHandle *h = nullptr;
    ASSERT_EQ(rflOpen(file_.c_str(), kKey, rflMODE_READ, &h), 0u);
    std::string key(kKey, '\0');
    int reads = 0;
    ReturnCode rc = 0;
    for (; reads < 10; ++reads) {
      std::vector<char> b(100);
      int32_t len = 100;
      rc = rflReadK(h, key.data(), b.data(), &len, rflREAD_NEXT);
      if (rc != 0) break;
      key.assign(b.data(), kKey);
    }
    EXPECT_LT(reads, 4) << "a loop";
    EXPECT_TRUE(rc == rflRC_SHORT_READ || rc == rflRC_NOT_FOUND) << rc;
    rflClose(h);
  }
  // The mending at an update open does not guess at such a file.
  kjmtest::WriteFile(file_, put(sound, 4, 7));
  KeyedRecordFileHandle *h = nullptr;
  EXPECT_EQ(rflOpen(file_.c_str(), kKey, rflMODE_UPDATE, &h), static_cast<ReturnCode>(rflRC_SHORT_READ));
  EXPECT_EQ(kjmtest::ReadFile(file_), put(sound, 4, 7));
}

}  // namespace
