// The object file layer: file names, the per-connection file cache and the file primitives.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lqm/unix/linux/file_primitives.h"
#include "persistence_fixture.h"

namespace {

using kjmtest::PersistenceTest;

// Runs the object file layer against real files below the test's location, from a bare object name
// up to cached, replaced and pruned files. Translate turns a name into a relative file name, while
// Handle ties such a file name to a counter for the calls that create, read, write, replace or
// delete it. Those calls share the file controls that Area reaches through the anchor, so their
// order decides which file stays open and which position is remembered. Several tests therefore
// look at the disk with stat as well as asking the cache.
class ObjectFiles : public PersistenceTest {
 protected:
  // The overrides and the environment variable belong to the process, not to the test object, so
  // they would carry over into the next test run in it. Zero takes an override away.
  void TearDown() override {
    adiOverrideNameMax(0);
    adiOverrideFileSystemType(0);
    unsetenv("KJREMLOG");
    PersistenceTest::TearDown();
  }
  // The first half of the QID is the same for every file here, so the counter alone tells two
  // handles apart. The clock test relies on this when it looks for a control by its counter.
  ObjectFileHandle Handle(const std::string &file, uint32_t counter) {
    ObjectFileHandle h;
    adhBuildHandle(&h, file.c_str(), nullptr, QID{0x10000, counter});
    return h;
  }
  // The name goes in as a 48-byte blank-padded field, as object names are held, and not as a C
  // string. With hash and counter left at 0, only the mangling test gives them a meaning.
  std::string Translate(const char *dir, const std::string &name, const char *sub, uint32_t hash = 0,
                        uint32_t counter = 0) {
    char padded[48];
    kqaSetCharField(padded, 48, name.c_str());
    char out[adhNAME_BUFFER_LENGTH];
    EXPECT_EQ(adhTranslateName(&context_, dir, padded, 48, sub, hash, counter, out), 0u);
    return out;
  }
  static bool Exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  }
  // A missing file answers 0, which matches none of the modes expected below, so an absent file
  // fails the comparison as well.
  static mode_t Mode(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  FileLayerArea &Area() { return Anchor()->Files; }
};

TEST_F(ObjectFiles, ObjectNamesBecomeFileNames) {
  EXPECT_EQ(Translate("queues", "SYSTEM.DEFAULT.LOCAL.QUEUE", nullptr), "queues/SYSTEM!DEFAULT!LOCAL!QUEUE");
  // A dot becomes an exclamation mark and a slash an ampersand, so a slash inside an object name
  // cannot add a directory level. Only the slash before the given sub-name separates directories.
  EXPECT_EQ(Translate("queues", "A/B.C", "q"), "queues/A&B!C/q");
  EXPECT_EQ(Translate("procdef", "P1 TAIL", nullptr), "procdef/P1") << "a blank ends the name";
  char out[200];
  EXPECT_EQ(aouObtainRealName(&context_, "SYSTEM.DEFAULT.LOCAL.QUEUE                      ", 48, apiOT_LOCAL_QUEUE, 0, 0,
                              out, sizeof out),
            0u);
  EXPECT_STREQ(out, "queues/SYSTEM!DEFAULT!LOCAL!QUEUE/q");
  // The catalogue and the authority file need no object name: the type alone selects a fixed file,
  // hence the empty name of length 0.
  EXPECT_EQ(aouObtainRealName(&context_, "", 0, apiOT_CATALOGUE, 0, 0, out, sizeof out), 0u);
  EXPECT_STREQ(out, "qmanager/QKJMOBJCAT");
  EXPECT_EQ(aouObtainRealName(&context_, "", 0, apiOT_AUTH_ADMIN, 0, 0, out, sizeof out), 0u);
  EXPECT_STREQ(out, "auth/QAADMIN");
  EXPECT_EQ(aouObtainRealName(&context_, "", 0, apiOT_Q_MGR, 0, 0, out, 128), static_cast<ReturnCode>(arcE_BAD_PARAMETER));
  EXPECT_EQ(aouObtainRealName(&context_, "", 0, 8, 0, 0, out, sizeof out), static_cast<ReturnCode>(arcE_BAD_PARAMETER));
}

TEST_F(ObjectFiles, ANameTooLongForTheFileSystemGetsAMangledName) {
  const std::string name(48, 'A');
  adiOverrideNameMax(51); /* 48 characters and ".bak" do not fit */
  EXPECT_EQ(Translate("queues", name, "q", 0x12340000, 5), "queues/@MANGLED/07000005/q")
      << "also before the first queue has made the type directory";
  mkdir((location_ + "/queues").c_str(), 0770);
  EXPECT_EQ(Translate("queues", name, "q", 0x12340000, 5), "queues/@MANGLED/07000005/q");
  // The first two digits come from the hash's upper half mod 47, the six others from
  // the whole counter: 41^6 is above every 32-bit counter.
  struct Case {
    uint32_t hash, counter;
    const char *digits;
  };
  // The digits are base 41, with @ standing for 40. 115856200 is 41^5 - 1 and so gives five @
  // signs. The hash part is base 41 too: 0xFFFF mod 47 is 17, written 0H, and 0x002E is 46, the
  // largest remainder, written 15 because 1 * 41 + 5 = 46.
  const Case cases[] = {
      {0, 0, "00000000"},          {0, 40, "0000000@"},         {0, 41, "00000010"},
      {0, 115856200, "000@@@@@"},  {0, 455136944, "003%2US3"},  {0, 455136945, "003%2US4"},
      {0, 455136950, "003%2US9"},  {0, 0xFFFFFFFF, "00_2%AC!"}, {0xFFFF0000, 455136986, "0H3%2UT4"},
      {0x002E0000, 1, "15000001"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Translate("queues", name, nullptr, c.hash, c.counter), std::string("queues/@MANGLED/") + c.digits)
        << c.counter;
  // No two counters of a bucket share a directory: those a multiple of 2^32 mod 41^6 apart,
  // and a spread over the whole range.
  std::set<std::string> seen;
  // The first three counters are 5 plus 0, 1 and 2 times 455136945, which is 41^6 - 2^32. If 41^6
  // were cut to 32 bits and used as a modulus, all three would come down to 5 and share a
  // directory.
  for (uint32_t counter : {5u, 455136950u, 910273895u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu})
    seen.insert(Translate("queues", name, nullptr, 0, counter));
  // The largest value is 1999 * 2147483 + 7 = 4292818524, still below 2^32, so the product does
  // not wrap and the 2000 counters differ. With the six above that makes 2006.
  for (uint32_t i = 0; i < 2000; ++i) seen.insert(Translate("queues", name, nullptr, 0, i * 2147483u + 7u));
  EXPECT_EQ(seen.size(), 2006u);
  // 52 is the exact fit, 48 characters plus the four of the suffix, so the plain name is kept and
  // hash and counter play no part.
  adiOverrideNameMax(52);
  EXPECT_EQ(Translate("queues", name, nullptr, 0x12340000, 5), "queues/" + name);
  setenv("KJREMLOG", "1", 1);
  adiOverrideNameMax(10);
  EXPECT_EQ(Translate("queues", name, nullptr, 0x12340000, 5), "queues/" + name) << "KJREMLOG allows 256";
}

TEST_F(ObjectFiles, TheHundredAndFirstFileEvictsTheLeastRecentlyUsed) {
  std::vector<ObjectFileHandle> handles;
  // One handle more than there are controls. The last one is not created until the loop below has
  // filled the cache.
  for (uint32_t i = 0; i < adiFILE_CONTROLS + 1; ++i) handles.push_back(Handle("f" + std::to_string(i), i));
  for (uint32_t i = 0; i < adiFILE_CONTROLS; ++i) {
    ASSERT_EQ(adhCreate(&context_, &handles[i], 0), 0u) << i;
    // Each file holds its own index, so the read after the eviction can tell that the right file
    // was reopened.
    const uint32_t value = i;
    ASSERT_EQ(adhWrite(&context_, &handles[i], 0, &value, 0, 4), 0u);
  }
  uint32_t buffer = 0, got = 0;
  // File 0 is used again, so file 1 is now the least recently used.
  ASSERT_EQ(adhRead(&context_, &handles[0], 0, &buffer, 0, 4, &got), 0u);
  ASSERT_EQ(adhCreate(&context_, &handles[adiFILE_CONTROLS], 0), 0u);
  // 9 is neither of the two answers, so a query that returned 0 without setting its output would
  // fail the test.
  uint32_t open = 9;
  EXPECT_EQ(adhQueryOpen(&context_, &handles[1], &open), 0u);
  EXPECT_EQ(open, 0u) << "file 1 was evicted";
  EXPECT_EQ(adhQueryOpen(&context_, &handles[0], &open), 0u);
  EXPECT_EQ(open, 1u);
  EXPECT_EQ(adhQueryOpen(&context_, &handles[adiFILE_CONTROLS], &open), 0u);
  EXPECT_EQ(open, 1u);
  // An evicted file comes back transparently, position unknown.
  ASSERT_EQ(adhRead(&context_, &handles[1], 0, &buffer, 0, 4, &got), 0u);
  EXPECT_EQ(buffer, 1u);
  // File 0 was refreshed by the read and file 1 has just been reopened, which leaves file 2 with
  // the oldest use.
  EXPECT_EQ(adhQueryOpen(&context_, &handles[2], &open), 0u);
  EXPECT_EQ(open, 0u) << "file 2 made room for it";
}

TEST_F(ObjectFiles, TheUseClockRenormalisesAtItsLimit) {
  ObjectFileHandle a = Handle("a", 1), b = Handle("b", 2), c = Handle("c", 3);
  ASSERT_EQ(adhCreate(&context_, &a, 0), 0u);
  ASSERT_EQ(adhCreate(&context_, &b, 0), 0u);
  ASSERT_EQ(adhCreate(&context_, &c, 0), 0u);
  FileLayerArea &area = Area();
  FileControl *ca = nullptr, *cb = nullptr;
  // The slot a file landed in is not assumed: the controls are searched by counter, and those that
  // are not open are passed over.
  for (FileControl &f : area.Controls) {
    if (f.State == adiSTATE_OPEN && f.Qid.Counter == 1) ca = &f;
    if (f.State == adiSTATE_OPEN && f.Qid.Counter == 2) cb = &f;
  }
  ASSERT_TRUE(ca != nullptr && cb != nullptr);
  // One stamp stands at the top of the range and one near the bottom, to show both ends of the
  // renormalisation. The expected values fit a subtraction of 0x7FFFFFFF that stops at 0:
  // 0xFFFFFFFF becomes 0x80000000 and 5 becomes 0, so the recently used file still ranks above the
  // old one.
  ca->Stamp = 0xFFFFFFFFu;
  cb->Stamp = 5;
  area.Clock = 0xFFFFFFFFu;
  // The file is already open, so this call only marks it as used. That needs a new stamp, and the
  // clock has none left.
  ASSERT_EQ(adhOpen(&context_, &c), 0u);
  EXPECT_EQ(ca->Stamp, 0x80000000u);
  EXPECT_EQ(cb->Stamp, 0u);
  EXPECT_EQ(area.Clock, 0x80000001u) << "the touched file gets the next stamp";
}

TEST_F(ObjectFiles, ReadsAndWritesKeepTheirShortReadRules) {
  ObjectFileHandle h = Handle("data", 7);
  ASSERT_EQ(adhCreate(&context_, &h, 0), 0u);
  const char text[] = "0123456789";
  const void *pieces[] = {text, text + 5};
  const uint32_t lengths[] = {5, 5};
  // The two pieces go out back to back from offset 100, filling bytes 100 to 109. Bytes 0 to 99
  // are never written.
  ASSERT_EQ(adhWriteBuffers(&context_, &h, 0, 100, 2, pieces, lengths), 0u);
  char buffer[64] = {};
  uint32_t got = 0;
  EXPECT_EQ(adhRead(&context_, &h, 0, buffer, 100, 10, &got), 0u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  // Continuing from the remembered position.
  ASSERT_EQ(adhWrite(&context_, &h, adhNO_POSITION, "AB", 0, 2), 0u);
  // The read of ten bytes from 100 had left the position at 110, so AB landed there and the file
  // now ends at 112. This is why the 40-byte read from 100 gets 12.
  EXPECT_EQ(adhRead(&context_, &h, 0, buffer, 110, 2, &got), 0u);
  EXPECT_EQ(std::string(buffer, 2), "AB");
  EXPECT_EQ(adhRead(&context_, &h, adhSHORT_READ, buffer, 100, 40, &got), static_cast<ReturnCode>(arcW_EOF_REACHED));
  EXPECT_EQ(got, 12u);
  EXPECT_EQ(adhRead(&context_, &h, adhSHORT_READ, buffer, 100, 4, &got), static_cast<ReturnCode>(arcW_EOF_REACHED))
      << "with the flag the warning comes back whatever was read";
  EXPECT_EQ(got, 4u);
  // Without the short-read flag the same request is an error and raises a report, which has to be
  // announced before the call that causes it.
  ExpectFfst("AD030001");
  EXPECT_EQ(adhRead(&context_, &h, 0, buffer, 100, 40, &got), static_cast<ReturnCode>(arcE_PAST_EOF));
  // A control opened afresh knows no position: going on from it, or naming that very
  // offset, is refused rather than taken for offset 0.
  ASSERT_EQ(adhClose(&context_, &h), 0u);
  ExpectFfst("AD030002");
  ExpectFfst("AD031002");
  EXPECT_EQ(adhWrite(&context_, &h, adhNO_POSITION, "XY", 0, 2), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  EXPECT_EQ(adhRead(&context_, &h, adhNO_POSITION, buffer, 0, 2, &got), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  EXPECT_EQ(adhWrite(&context_, &h, 0, "XY", adiPOSITION_UNKNOWN, 2), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  // The gap before offset 100 reads back as zeros. Had either refused write been taken for offset
  // 0, XY would show here.
  EXPECT_EQ(adhRead(&context_, &h, 0, buffer, 0, 2, &got), 0u);
  EXPECT_EQ(std::string(buffer, 2), std::string(2, '\0')) << "nothing written at offset 0";
  // Nothing to move: nothing moves, but the file is opened into the cache.
  ObjectFileHandle other = Handle("data", 8);
  ASSERT_EQ(adhClose(&context_, &h), 0u);
  EXPECT_EQ(adhRead(&context_, &h, 0, buffer, 0, 0, &got), 0u);
  // With a piece count of 0 the two arrays are not needed, and null is accepted for both.
  EXPECT_EQ(adhWriteBuffers(&context_, &other, 0, 0, 0, nullptr, nullptr), 0u);
  uint32_t open = 0;
  EXPECT_EQ(adhQueryOpen(&context_, &h, &open), 0u);
  EXPECT_EQ(open, 1u);
  // Cuts the file from 112 bytes to 3. The size is then checked by path, independent of the cached
  // descriptor.
  EXPECT_EQ(adhReSize(&context_, &h, 3), 0u);
  EXPECT_EQ(adhForce(&context_, &h), 0u);
  struct stat st;
  ASSERT_EQ(stat((location_ + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
}

// A replacement takes the file's name only whole: the open descriptor the cache held is
// dropped, nothing is left beside the file, a missing file is not made, and a
// replacement a crash left is overwritten by the next one or goes with the file.
TEST_F(ObjectFiles, AReplacementTakesTheFilesPlaceWholeAndLeavesNothingBeside) {
  ObjectFileHandle h = Handle("procdef/P1", 3);
  ASSERT_EQ(adhCreate(&context_, &h, 0), 0u);
  // The old record has 22 bytes and the new one 10, so a replacement that merely overwrote the
  // start would leave a visible tail.
  ASSERT_EQ(adhWrite(&context_, &h, 0, "the old record, longer", 0, 22), 0u);
  const std::string file = location_ + "/procdef/P1", beside = file + adiREPLACEMENT_SUFFIX;
  kjmtest::WriteFile(beside, "left by a crash");
  const std::string head = "new ", tail = "record";
  const void *pieces[] = {head.data(), tail.data()};
  const uint32_t lengths[] = {4, 6};
  ASSERT_EQ(adhReplace(&context_, &h, 2, pieces, lengths), 0u);
  EXPECT_EQ(kjmtest::ReadFile(file), "new record");
  EXPECT_FALSE(Exists(beside));
  EXPECT_EQ(Mode(file), 0660u);
  uint32_t open = 9;
  // An open descriptor follows the old file and not its name, so a control kept open would go on
  // reading the old record. With none kept, the next read opens the file by name and finds the new
  // one.
  EXPECT_EQ(adhQueryOpen(&context_, &h, &open), 0u);
  EXPECT_EQ(open, 0u) << "no descriptor of the old file is kept";
  char buffer[16] = {};
  uint32_t got = 0;
  EXPECT_EQ(adhRead(&context_, &h, 0, buffer, 0, 10, &got), 0u);
  EXPECT_EQ(std::string(buffer, 10), "new record");

  ObjectFileHandle missing = Handle("procdef/P2", 4);
  EXPECT_EQ(adhReplace(&context_, &missing, 2, pieces, lengths), static_cast<ReturnCode>(arcE_OBJECT_MISSING));
  EXPECT_FALSE(Exists(location_ + "/procdef/P2"));

  kjmtest::WriteFile(beside, "left by a crash");
  // The leftover has to go with the file: while it stayed, the directory would not be empty and
  // could not be pruned.
  ASSERT_EQ(adhDelete(&context_, &h), 0u);
  EXPECT_FALSE(Exists(beside));
  EXPECT_FALSE(Exists(location_ + "/procdef")) << "the directory is left empty and pruned";
}

TEST_F(ObjectFiles, CreateMakesTheMissingDirectoriesAndDeletePrunesTheEmptyOnes) {
  ObjectFileHandle q1 = Handle("queues/Q1/q", 1), q2 = Handle("queues/Q2/q", 2);
  ASSERT_EQ(adhCreate(&context_, &q1, 0), 0u);
  ASSERT_EQ(adhCreate(&context_, &q2, 0), 0u);
  EXPECT_EQ(Mode(location_ + "/queues"), 0770u);
  EXPECT_EQ(Mode(location_ + "/queues/Q1"), 0770u);
  EXPECT_EQ(Mode(location_ + "/queues/Q1/q"), 0660u) << "a data file is never a program";
  // Without the replace flag an existing file is refused and leaves no control open.
  ASSERT_EQ(adhClose(&context_, &q1), 0u);
  EXPECT_EQ(adhCreate(&context_, &q1, 0), static_cast<ReturnCode>(arcE_OBJECT_EXISTS));
  uint32_t open = 9;
  EXPECT_EQ(adhQueryOpen(&context_, &q1, &open), 0u);
  EXPECT_EQ(open, 0u);
  ASSERT_EQ(adhWrite(&context_, &q2, 0, "xyz", 0, 3), 0u);
  // The three bytes written just before make the truncation visible, since the size can only be 0
  // if the replace flag emptied the file.
  ASSERT_EQ(adhCreate(&context_, &q2, 1), 0u);
  struct stat st;
  ASSERT_EQ(stat((location_ + "/queues/Q2/q").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "replace truncates";
  // Pruning climbs from the deleted file. With q1 goes the directory Q1, but queues still holds Q2
  // and stays. With q2 go Q2 and then queues, and the climb ends at the location itself, which
  // must survive.
  ASSERT_EQ(adhDelete(&context_, &q1), 0u);
  EXPECT_FALSE(Exists(location_ + "/queues/Q1"));
  EXPECT_TRUE(Exists(location_ + "/queues/Q2/q")) << "pruning stops where other objects live";
  ASSERT_EQ(adhDelete(&context_, &q2), 0u);
  EXPECT_FALSE(Exists(location_ + "/queues"));
  EXPECT_TRUE(Exists(location_));
  EXPECT_EQ(adhDelete(&context_, &q2), 0u) << "a missing file is no error";
  EXPECT_EQ(adhCheckFile(&context_, &q2), static_cast<ReturnCode>(arcE_OBJECT_MISSING));
  ObjectFileHandle p = Handle("procdef/P1", 3);
  ASSERT_EQ(adhCreate(&context_, &p, 0), 0u);
  EXPECT_EQ(adhCheckFile(&context_, &p), 0u);
  EXPECT_EQ(adhOpen(&context_, &p), 0u);
}

TEST_F(ObjectFiles, PathsThatDoNotFitTheirFieldsAreRefused) {
  // One character is taken off for the slash, so the whole path has exactly 127. The test root
  // must be short enough to leave a positive length for the last directory.
  const std::string deep = location_ + "/" + std::string(127 - location_.size() - 1, 'd');
  ASSERT_EQ(deep.size(), 127u);
  mkdir(deep.c_str(), 0770);
  EXPECT_EQ(adhSetLocation(&context_, (deep + "x").c_str()), static_cast<ReturnCode>(arcE_LOCATION_INVALID))
      << "128 characters do not fit the location";
  EXPECT_EQ(adhSetLocation(&context_, (location_ + "/missing").c_str()), static_cast<ReturnCode>(arcE_LOCATION_INVALID));
  ASSERT_EQ(adhSetLocation(&context_, deep.c_str()), 0u);
  // The file has 11 characters, and 127 + 1 + 11 = 139 is over the limit. The one-letter file
  // below gives 127 + 1 + 1 = 129 and passes.
  ObjectFileHandle h = Handle("queues/Q1/q", 1);
  EXPECT_EQ(adhCreate(&context_, &h, 0), static_cast<ReturnCode>(arcE_LOCATION_INVALID))
      << "location, \"/\" and the file exceed 132 bytes";
  ObjectFileHandle ok = Handle("q", 2);
  EXPECT_EQ(adhCreate(&context_, &ok, 0), 0u) << "129 bytes with the NUL still fit";
  ObjectFileHandle unterminated = Handle("x", 3);
  // Fills the whole field so that it holds no NUL. The file layer must stop at the field's end and
  // refuse the handle rather than read on.
  std::memset(unterminated.File, 'x', sizeof unterminated.File);
  EXPECT_EQ(adhOpen(&context_, &unterminated), static_cast<ReturnCode>(arcE_LOCATION_INVALID));
  AllowFfst("AD004001");
}

TEST_F(ObjectFiles, ADirectoryHoldingOnlyLostAndFoundIsEmpty) {
  const std::string d = location_ + "/d";
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  EXPECT_EQ(adiCheckForEmptyDirectory(d.c_str()), 0u);
  // Some Linux file systems put lost+found in their root directory, so a freshly mounted one must
  // still count as empty.
  ASSERT_EQ(mkdir((d + "/lost+found").c_str(), 0700), 0);
  EXPECT_EQ(adiCheckForEmptyDirectory(d.c_str()), 0u);
  EXPECT_EQ(adiCreateDir(d.c_str()), 0u) << "an existing empty directory is accepted";
  // The directory was made with 0700, so accepting an existing one also widens its mode to that of
  // a new one.
  EXPECT_EQ(Mode(d), 0770u);
  kjmtest::WriteFile(d + "/other", "x");
  EXPECT_EQ(adiCheckForEmptyDirectory(d.c_str()), 0x7041u);
  ExpectFfst("AD033001");
  EXPECT_EQ(adiCreateDir(d.c_str()), static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR));
  EXPECT_EQ(adiDeleteDir(d.c_str()), static_cast<ReturnCode>(arcE_OBJECT_EXISTS));
  EXPECT_EQ(adiDeleteDir((d + "/none").c_str()), 0u);
}

TEST_F(ObjectFiles, RemoteFileSystemsAreNotLocal) {
  const std::string file = location_ + "/x";
  // The test never makes x. What must exist is the directory that would hold it, as the last check
  // shows with the missing directory none.
  EXPECT_EQ(adiCheckPath(file.c_str()), 0u) << "the test root is local";
  const struct {
    // Kept in 64 bits because values such as 0xFE534D42 do not fit a signed 32-bit integer and
    // would turn negative there.
    int64_t type;
    bool local;
  } cases[] = {{0x6969, false},      {0x517B, false}, {0xFE534D42, false}, {0xFF534D42, false},
               {0x65735546, false},  {0xEF53, true},  {0x01021994, true}};
  for (const auto &c : cases) {
    adiOverrideFileSystemType(c.type);
    EXPECT_EQ(adiCheckPath(file.c_str()) == 0, c.local) << std::hex << c.type;
  }
  adiOverrideFileSystemType(0);
  EXPECT_EQ(adiCheckPath((location_ + "/none/x").c_str()), static_cast<ReturnCode>(arcE_LOCATION_INVALID));
}

TEST_F(ObjectFiles, PathPrefixesRunTopDownAndBottomUp) {
  // k counts from 1 and the file name itself is never part of a prefix. Top down is the order in
  // which directories can be made, bottom up the order in which they can be removed. last becomes
  // 1 at the final prefix only, here the third, which is what ends a caller's loop.
  const struct {
    uint32_t topDown, k;
    const char *prefix;
    uint32_t last;
  } cases[] = {{1, 1, "/a", 0}, {1, 2, "/a/b", 0}, {1, 3, "/a/b/c", 1},
               {0, 1, "/a/b/c", 0}, {0, 2, "/a/b", 0}, {0, 3, "/a", 1}};
  for (const auto &c : cases) {
    char prefix[32];
    uint32_t last = 9;
    ASSERT_EQ(aduParsePath("/a/b/c/file", c.topDown, c.k, &last, prefix), 0u);
    EXPECT_STREQ(prefix, c.prefix) << c.topDown << " " << c.k;
    EXPECT_EQ(last, c.last) << c.topDown << " " << c.k;
  }
}

}  // namespace
