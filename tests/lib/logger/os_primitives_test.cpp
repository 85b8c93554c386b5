// The logger's operating-system layer: files, directories, searches,
// processes and System V message queues, with their return codes.
#include <fcntl.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "kjm_test.h"
#include "logger/os_primitives.h"
#include "started_test.h"

namespace kjmtest {
namespace {

// Runs the operating-system primitives against real files, directories, child processes and System
// V queues, and checks each return code along with the effect, which is mostly read back through
// direct system calls. A code of 0 means done, while open and move also use 1 to say that the
// target was already there. Files are made below the test's path(), and steps within a test build
// on each other: a file position, a renamed file or a queued message left by one call is what the
// next call meets. Mode and Exists inspect a path without following a symbolic link, so a link and
// its target can be judged separately.
class OsPrimitives : public StartedTest {
 protected:
  // Keeps just the permission bits, including set-id and sticky. A path that cannot be examined
  // gives 0, the same as a file with no permissions at all.
  static uint32_t Mode(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Stays true for a link whose target is gone, because lstat looks at the link itself.
  static bool Exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
};

TEST_F(OsPrimitives, OpenReportsWhetherTheFileWasThereAndWhyItFailed) {
  const std::string file = path("f.dat");
  int32_t fd = -1;
  // The four opens of this file depend on their order: this one creates it, so the later ones meet
  // an existing file.
  EXPECT_EQ(sqloopenp(file.c_str(), sqloOPEN_OR_CREATE | sqloREAD_WRITE, 0660, &fd), 0u) << "created";
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sqloclose(fd), 0u);
  EXPECT_EQ(sqloopenp(file.c_str(), sqloOPEN_OR_CREATE | sqloREAD_WRITE, 0660, &fd), 1u) << "it existed";
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sqloclose(fd), 0u);
  // Replacing an existing file still reports 1, so the code tells what was there before and not
  // whether the old content survived.
  EXPECT_EQ(sqloopenp(file.c_str(), sqloCREATE_REPLACE | sqloREAD_WRITE, 0660, &fd), 1u);
  EXPECT_EQ(sqloclose(fd), 0u);
  EXPECT_EQ(sqloopenp(file.c_str(), sqloCREATE_NEW | sqloREAD_WRITE, 0660, &fd), static_cast<ReturnCode>(hrcE_SQLO_FEXS));
  // The failed open overwrites the old descriptor number, so a caller cannot close or use a stale
  // one by mistake.
  EXPECT_EQ(fd, -1);

  // A missing last component and a missing directory give different codes. The third entry has no
  // slash at all and is looked up in the current directory, where it counts as a missing file.
  struct {
    std::string path;
    ReturnCode rc;
  } missing[] = {{path("nofile"), hrcE_SQLO_FNEX}, {path("nodir/nofile"), hrcE_SQLO_PATH}, {"nofile-here", hrcE_SQLO_FNEX}};
  for (const auto &m : missing) EXPECT_EQ(sqloopenp(m.path.c_str(), sqloREAD_ONLY, 0, &fd), m.rc) << m.path;
  const std::string tooLong = "/" + std::string(1100, 'a');
  EXPECT_EQ(sqloopenp(tooLong.c_str(), sqloREAD_ONLY, 0, &fd), static_cast<ReturnCode>(hrcE_SQLO_PATH))
      << "a path longer than 1023 characters is refused, never cut";
}

TEST_F(OsPrimitives, CreatedFilesAndDirectoriesGetExactlyTheirModeWithoutTouchingTheUmask) {
  // With this mask a plain open would turn 0660 into 0640 and a plain mkdir would turn 0770 into
  // 0750, so the exact modes checked below show that the mask did not take effect.
  const mode_t before = umask(022);
  int32_t fd = -1;
  ASSERT_EQ(sqloopenp(path("data").c_str(), sqloCREATE_NEW | sqloREAD_WRITE | sqloSYNC, 0660, &fd), 0u);
  EXPECT_EQ(sqloclose(fd), 0u);
  EXPECT_EQ(Mode(path("data")), 0660u);
  ASSERT_EQ(sqlomkdirp(path("dir").c_str(), 0770), 0u);
  EXPECT_EQ(Mode(path("dir")), 0770u);
  // umask can only be read by setting it, so this one call both restores the earlier mask and
  // returns the one in force until now.
  EXPECT_EQ(umask(before), 022u) << "the process umask was left alone";
}

TEST_F(OsPrimitives, ReadWriteSeekAndGrowFollowTheirCodes) {
  int32_t fd = -1;
  ASSERT_EQ(sqloopenp(path("rw").c_str(), sqloCREATE_NEW | sqloREAD_WRITE, 0660, &fd), 0u);
  EXPECT_EQ(sqlowrite(fd, "abcdef", 6, nullptr), 0u);
  // Writing zero bytes succeeds, and the count pointer may be null when the caller does not need
  // it.
  EXPECT_EQ(sqlowrite(fd, "", 0, nullptr), 0u);
  int32_t at = -1;
  EXPECT_EQ(sqloseek(fd, -5, sqloSEEK_SET, &at), 0u);
  EXPECT_EQ(at, 0);
  // The file holds 6 bytes, so the target would be 6 - 100 = -94; it is clamped to 0 and reported
  // through the last argument.
  EXPECT_EQ(sqloseek(fd, -100, sqloSEEK_END, &at), 0u);
  EXPECT_EQ(at, 0) << "before the start is the start";
  EXPECT_EQ(sqloseek(fd, 0, 7, &at), static_cast<ReturnCode>(hrcE_BAD_PARAMETER));
  char buffer[16] = {};
  int32_t count = 0;
  EXPECT_EQ(sqloread(fd, buffer, 4, &count), 0u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  // After four bytes only "ef" is left. The end-of-file code therefore comes together with valid
  // data, and a caller must look at the count before discarding the buffer.
  EXPECT_EQ(sqloread(fd, buffer, 10, &count), static_cast<ReturnCode>(hrcE_SQLO_EOF));
  EXPECT_EQ(count, 2);
  // The file is 6 bytes long here, so moving to 100 extends it at once, without a write; the fstat
  // below confirms the size.
  EXPECT_EQ(sqlochgfileptr(fd, 100, sqloSEEK_SET, &at), 0u);
  EXPECT_EQ(at, 100);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 100) << "seeking beyond the end grew the file with zeros";
  // The same file can be cut back as well: from 100 bytes to 10.
  EXPECT_EQ(sqlonewsize(fd, 10), 0u);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(sqloclose(fd), 0u);

  int32_t ro = -1;
  ASSERT_EQ(sqloopenp(path("rw").c_str(), sqloREAD_ONLY, 0, &ro), 0u);
  EXPECT_EQ(sqlowrite(ro, "x", 1, nullptr), static_cast<ReturnCode>(hrcE_SQLO_ACCD)) << "open, but not for writing";
  // The lock call accepts 2 as its second argument and refuses 4 as a bad parameter.
  EXPECT_EQ(sqloflock(ro, 2, 1), 0u);
  EXPECT_EQ(sqloflock(ro, 4, 1), static_cast<ReturnCode>(hrcE_BAD_PARAMETER));
  EXPECT_EQ(sqloclose(ro), 0u);
}

TEST_F(OsPrimitives, ASecondDescriptorWithoutSyncIsOpenedOnlyOnTheSameFile) {
  int32_t sync = -1, plain = -1;
  ASSERT_EQ(sqloopenp(path("x").c_str(), sqloCREATE_NEW | sqloREAD_WRITE | sqloSYNC, 0660, &sync), 0u);
  // The path is opened anew and must lead to the file already open as the given descriptor.
  ASSERT_EQ(sqloopensame(path("x").c_str(), sync, &plain), 0u);
  EXPECT_EQ((fcntl(plain, F_GETFL) & O_DSYNC), 0);
  ASSERT_EQ(sqlowrite(plain, "plain", 5, nullptr), 0u);
  EXPECT_EQ(sqlodatasync(plain), 0u);
  char back[5] = {};
  // Each descriptor has its own position. The write moved only the plain one, so the synchronous
  // one still reads from offset 0.
  ASSERT_EQ(sqloread(sync, back, 5, nullptr), 0u) << "the written bytes are the other descriptor's file's";
  EXPECT_EQ(std::string(back, 5), "plain");
  EXPECT_EQ(sqloclose(plain), 0u);
  // The path now names another file: the descriptor would write elsewhere than the caller's.
  ASSERT_EQ(rename(path("x").c_str(), path("y").c_str()), 0);
  // A new file takes the old name, so the path exists but leads to a different file. This
  // separates a failed identity check from a plain missing path, though both give the same code.
  ASSERT_EQ(sqloopenp(path("x").c_str(), sqloCREATE_NEW | sqloREAD_WRITE, 0660, &plain), 0u);
  EXPECT_EQ(sqloclose(plain), 0u);
  EXPECT_EQ(sqloopensame(path("x").c_str(), sync, &plain), static_cast<ReturnCode>(hrcE_SQLO_FNEX));
  EXPECT_EQ(plain, -1);
  EXPECT_EQ(sqloopensame(path("none").c_str(), sync, &plain), static_cast<ReturnCode>(hrcE_SQLO_FNEX));
  EXPECT_EQ(sqloclose(sync), 0u);
}

TEST_F(OsPrimitives, DeleteKeepsDevNullLinkedFilesAndTheTargetsOfLinks) {
  // Success is reported although nothing is removed, so callers may pass this name without a
  // special case.
  EXPECT_EQ(sqlodelete("/dev/null"), 0u);
  EXPECT_TRUE(Exists("/dev/null"));
  WriteFile(path("one"), "1");
  // A second hard link raises the link count to 2, and the delete then refuses with the sharing
  // code and leaves the file in place.
  ASSERT_EQ(link(path("one").c_str(), path("two").c_str()), 0);
  EXPECT_EQ(sqlodelete(path("one").c_str()), static_cast<ReturnCode>(hrcE_SQLO_SHAR));
  EXPECT_TRUE(Exists(path("one")));
  EXPECT_EQ(sqlodelete(path("missing").c_str()), static_cast<ReturnCode>(hrcE_SQLO_FNEX));
  WriteFile(path("target"), "keep");
  ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(sqlodelete(path("link").c_str()), 0u);
  EXPECT_FALSE(Exists(path("link")));
  EXPECT_TRUE(Exists(path("target"))) << "the link went, not what it named";
  mkdir(path("sub").c_str(), 0700);
  EXPECT_EQ(sqlodelete(path("sub").c_str()), static_cast<ReturnCode>(hrcE_SQLO_DDIR));
}

TEST_F(OsPrimitives, MoveOntoAnExistingTargetMovesNothing) {
  WriteFile(path("src"), "source");
  WriteFile(path("dst"), "target");
  // The code 1 is not a failure code but means that nothing was moved, so a caller that tests only
  // for errors would miss it. Both contents are compared to show that neither file was touched.
  EXPECT_EQ(sqlomove(path("src").c_str(), path("dst").c_str()), 1u);
  EXPECT_EQ(ReadFile(path("src")), "source");
  EXPECT_EQ(ReadFile(path("dst")), "target");
  EXPECT_EQ(sqlomove(path("src").c_str(), path("new").c_str()), 0u);
  EXPECT_FALSE(Exists(path("src")));
  EXPECT_EQ(ReadFile(path("new")), "source");
}

TEST_F(OsPrimitives, DeleteDirRemovesATreeDeepestFirstAndNeverFollowsALinkOut) {
  mkdir(path("tree").c_str(), 0700);
  mkdir(path("tree/a").c_str(), 0700);
  mkdir(path("tree/a/b").c_str(), 0700);
  mkdir(path("tree/.hidden").c_str(), 0700);
  WriteFile(path("tree/a/b/deep"), "x");
  WriteFile(path("tree/top"), "x");
  mkdir(path("outside").c_str(), 0700);
  WriteFile(path("outside/precious"), "x");
  // The link sits inside the tree and points outside it. Removing the tree has to remove the link
  // itself, or the file in the outside directory would be lost.
  ASSERT_EQ(symlink(path("outside").c_str(), path("tree/a/escape").c_str()), 0);
  // A directory whose name begins with '.' is not listed, so it keeps the tree
  // (and the failed removal of a directory that is not empty is reported).
  AllowFfst("HL146037");
  EXPECT_NE(sqlodeletedir(path("tree").c_str()), 0u);
  // Once this empty directory is gone, the same call can finish the removal it could not complete
  // before.
  rmdir(path("tree/.hidden").c_str());
  EXPECT_EQ(sqlodeletedir(path("tree").c_str()), 0u);
  EXPECT_FALSE(Exists(path("tree")));
  EXPECT_TRUE(Exists(path("outside/precious")));
  // One slash and 1022 letters make exactly 1023 characters, and this function refuses that length
  // with the path code.
  const std::string long1023 = "/" + std::string(1022, 'd');
  EXPECT_EQ(sqlodeletedir(long1023.c_str()), static_cast<ReturnCode>(hrcE_SQLO_PATH));
  EXPECT_EQ(sqlodeletedir("/dev/null"), 0u);
}

TEST_F(OsPrimitives, PatternMatchHasOnlyTheStar) {
  struct {
    const char *pattern;
    const char *name;
    // 1 compares letters with their case, 0 ignores it: "s*.log" matches "S1.LOG" only with 0.
    uint32_t exact;
    int match;
  } cases[] = {
      {"S*.LOG", "S0000001.LOG", 1, 1}, {"S*.LOG", "S0000001.LOG.OLD", 1, 0}, {"*.*", "S1.LOG", 1, 1},
      {"*.*", "nodot", 1, 1},           {"*", "anything.at.all", 1, 1},        {"s*.log", "S1.LOG", 0, 1},
      {"s*.log", "S1.LOG", 1, 0},       {"S?.LOG", "S1.LOG", 1, 0},           {"abc", "abc", 1, 1},
      {"abc", "abcd", 1, 0},
  };
  // The table also fixes that the whole name must match ("abc" does not match "abcd"), that "*.*"
  // accepts a name without a dot, and that '?' has no special meaning.
  for (const auto &c : cases)
    EXPECT_EQ(sqlopmatch(c.pattern, c.name, c.exact), c.match) << c.pattern << " / " << c.name;
}

TEST_F(OsPrimitives, FindListsFilesAndPlainDirectoriesOnly) {
  mkdir(path("d").c_str(), 0700);
  WriteFile(path("d/S0000001.LOG"), "12345");
  WriteFile(path("d/S0000002.LOG"), "");
  WriteFile(path("d/other.txt"), "");
  mkdir(path("d/sub").c_str(), 0700);
  mkdir(path("d/.dot").c_str(), 0700);
  // The fifo and the dot directory are there to be left out of the listing.
  ASSERT_EQ(mkfifo(path("d/fifo").c_str(), 0600), 0);
  SqloFindHandle *h = nullptr;
  SqloFindEntry entries[8];
  // The count goes in as the number of entries the array can hold and comes back as the number
  // filled in.
  uint32_t count = 8;
  ASSERT_EQ(sqlofindf((path("d") + "/").c_str(), &h, entries, &count), 0u);
  // Directory order is not fixed, so the names are compared as a set.
  std::set<std::string> names;
  for (uint32_t i = 0; i < count; ++i) names.insert(entries[i].Name);
  EXPECT_EQ(names, (std::set<std::string>{"S0000001.LOG", "S0000002.LOG", "other.txt", "sub"}));
  count = 0;
  EXPECT_EQ(sqlofindn(h, entries, &count), 0u) << "a count of 0 returns at once";
  count = 4;
  // The first call had room for 8 and took all four names, so the continued search finds nothing
  // and sets the count to 0.
  EXPECT_EQ(sqlofindn(h, entries, &count), static_cast<ReturnCode>(hrcE_SQLO_EOF));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(sqlofindclose(h), 0u);

  count = 8;
  ASSERT_EQ(sqlofindf((path("d") + "/S*.LOG").c_str(), &h, entries, &count), 0u);
  EXPECT_EQ(count, 2u);
  for (uint32_t i = 0; i < count; ++i)
    if (std::strcmp(entries[i].Name, "S0000001.LOG") == 0) {
      EXPECT_EQ(entries[i].Size, 5u);
    }
  EXPECT_EQ(sqlofindclose(h), 0u);
  // Starting from a non-null value proves that the failed call itself clears the handle.
  h = reinterpret_cast<SqloFindHandle *>(1);
  count = 1;
  EXPECT_EQ(sqlofindf((path("none") + "/*").c_str(), &h, entries, &count), static_cast<ReturnCode>(hrcE_SQLO_FNEX));
  EXPECT_EQ(h, nullptr) << "a failed start leaves no handle";
  EXPECT_EQ(sqlofindclose(nullptr), static_cast<ReturnCode>(hrcE_BAD_PARAMETER));
}

TEST_F(OsPrimitives, SearchPathFindsTheFirstMatch) {
  mkdir(path("p1").c_str(), 0700);
  mkdir(path("p2").c_str(), 0700);
  WriteFile(path("p2/prog"), "");
  // The list holds p1, an empty element, p2 and a trailing empty element. The program exists only
  // in p2, so the search has to get past a miss and an empty element.
  const std::string list = path("p1") + "::" + path("p2") + ":";
  char out[1024];
  EXPECT_EQ(sqlosearchpath(0, list.c_str(), "prog", out, sizeof out), 0u);
  EXPECT_EQ(std::string(out), path("p2") + "/prog");
  // Four bytes cannot hold the path that was found, which is reported separately from finding
  // nothing.
  EXPECT_EQ(sqlosearchpath(0, list.c_str(), "prog", out, 4), static_cast<ReturnCode>(hrcE_SQLO_MEM_SIZE));
  EXPECT_EQ(sqlosearchpath(0, list.c_str(), "absent", out, sizeof out), static_cast<ReturnCode>(hrcE_SQLO_PATH));
  // A name that already contains a directory needs no list, and the output buffer may be left out.
  EXPECT_EQ(sqlosearchpath(0, nullptr, (path("p2") + "/.").c_str(), nullptr, 0), 0u);
}

TEST_F(OsPrimitives, QualifyDirResolvesWithoutMovingTheProcess) {
  mkdir(path("q").c_str(), 0700);
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char out[1024];
  // In: the size of the buffer. Out: the length of the resolved path without its terminating null.
  uint32_t length = sizeof out;
  ASSERT_EQ(sqloqualifydir((path("q") + "/../q/.").c_str(), out, &length), 0u);
  char real[4096];
  // The expected value comes from realpath because the test's own root may itself be reached
  // through links.
  ASSERT_NE(realpath(path("q").c_str(), real), nullptr);
  EXPECT_STREQ(out, real);
  EXPECT_EQ(length, std::strlen(real));
  char after[1024];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(after, cwd);
}

TEST_F(OsPrimitives, RunAndWaitReportsExitCodesAndAProgramThatCannotRun) {
  pid_t pid = 0;
  SqloChildResult child{};
  // Arguments are packed one after another, each ended by a null; the literal's own final null
  // makes the empty string that ends the list. This one is "sh", "-c", "exit 3".
  const char exit3[] = "sh\0-c\0exit 3\0";
  EXPECT_EQ(sqloexec2("/bin/sh", exit3, nullptr, 6, 0, 0, &pid, &child), 0u);
  EXPECT_EQ(child.Termination, 0);
  EXPECT_EQ(child.ExitCode, 3);
  const char killed[] = "sh\0-c\0kill -9 $$\0";
  // The call succeeds even though the child was killed: its return code covers starting and
  // waiting, and the child's fate is told only by the result structure.
  EXPECT_EQ(sqloexec2("/bin/sh", killed, nullptr, 6, 0, 0, &pid, &child), 0u);
  EXPECT_EQ(child.Termination, 0x102);
  const char env[] = "ONLY=this\0";
  // The script exits with 0 only if ONLY has the given value and HOME is empty or unset, so a
  // variable inherited from the test process would show up as a failure.
  const char printenv[] = "sh\0-c\0test \"$ONLY\" = this && test -z \"$HOME\"\0";
  EXPECT_EQ(sqloexec2("/bin/sh", printenv, env, 6, 0, 0, &pid, &child), 0u);
  EXPECT_EQ(child.ExitCode, 0) << "exactly the environment given";
  EXPECT_EQ(sqloexec2("/no/such/program", "x\0", nullptr, 6, 0, 0, &pid, &child),
            static_cast<ReturnCode>(hrcE_SQLO_NOTFOUND));

  // A stopped child.
  pid_t stopped = fork();
  // The child stops itself. If it is ever continued, _exit ends it without running the test
  // process's exit handlers or flushing its copied output buffers.
  if (stopped == 0) {
    raise(SIGSTOP);
    _exit(0);
  }
  ASSERT_GT(stopped, 0);
  // The wait returns for a stopped child as well as an ended one. There is no exit code yet, hence
  // -1.
  EXPECT_EQ(sqlowchd(stopped, &child), 0u);
  EXPECT_EQ(child.Termination, 0x101);
  EXPECT_EQ(child.ExitCode, -1);
  // SIGKILL also ends a stopped process. The waitpid then reaps it, so that the next call finds no
  // child under this number.
  kill(stopped, SIGKILL);
  waitpid(stopped, nullptr, 0);
  EXPECT_EQ(sqlowchd(stopped, &child), 0u) << "no such child any more";
  // The structure still held 0x101 from the stop, so 0 shows that it is rewritten even when there
  // is no child to report on.
  EXPECT_EQ(child.Termination, 0);
}

TEST_F(OsPrimitives, KeysAndNamesOfQueues) {
  EXPECT_EQ(sqlogkey(""), 0xFFFFFFFFu);
  EXPECT_EQ(sqlogkey("ABCDEFGHIJKLMNOPextra"), sqlogkey("ABCDEFGHIJKLMNOPother")) << "only 16 characters count";
  EXPECT_EQ(sqlogkey("A"), 0x41u);
  // Each further character is shifted up by eight bits: 0x41 + 0x4200 = 0x4241.
  EXPECT_EQ(sqlogkey("AB"), 0x41u + (0x42u << 8));
  char name[17];
  EXPECT_EQ(sqlogname("/QUE/", 16, name), 0u);
  EXPECT_EQ(std::strncmp(name, "/QUE/", 5), 0);
  EXPECT_LE(std::strlen(name), 16u);
  // After the five characters of the prefix, only decimal digits may follow, at most 11 of them
  // within the limit of 16.
  for (const char *p = name + 5; *p != '\0'; ++p) EXPECT_TRUE(*p >= '0' && *p <= '9');
}

TEST_F(OsPrimitives, MessageQueuesSendAndReceiveWithTheirLengthWordAndCodes) {
  SqloQueueHandle q{};
  char name[17] = "12";
  EXPECT_EQ(sqloique(&q, name), static_cast<ReturnCode>(hrcE_SQLO_NO_INSTANCE));
  // An empty name asks for a new queue, whose name is written back into the buffer; the open below
  // relies on that.
  name[0] = '\0';
  ASSERT_EQ(sqloique(&q, name), 0u);
  SqloQueueHandle byName{};
  ASSERT_EQ(sqlooque(&byName, name, 1), 0u);
  EXPECT_EQ(byName.Id, q.Id) << "the decimal identifier names the queue";
  EXPECT_EQ(sqlooque(&byName, "", 1), static_cast<ReturnCode>(hrcE_SQLO_QUE_INVALID));
  EXPECT_EQ(sqlooque(&byName, "-5", 1), static_cast<ReturnCode>(hrcE_SQLO_QUE_INVALID));

  // Messages start with a length word that counts the text only. For a send it is the text's
  // length; for a receive it is the room available and then the length received, so it must be set
  // again before each receive.
  struct {
    uint32_t length;
    char text[28];
  } message{};
  message.length = 12;
  std::memcpy(message.text, "low priority", 12);
  EXPECT_EQ(sqlowque(&q, &message, 1), 0u);
  EXPECT_EQ(message.length, 12u) << "the length word is put back";
  message.length = 4;
  std::memcpy(message.text, "high", 4);
  // Sent second but with priority 15 against 1, so it has to overtake the first message.
  EXPECT_EQ(sqlowque(&q, &message, 15), 0u);
  uint32_t waiting = 0;
  EXPECT_EQ(sqloqque(&q, &waiting), 0u);
  EXPECT_EQ(waiting, 2u);

  message.length = sizeof message.text;
  EXPECT_EQ(sqlorque2(&q, &message, 0, -1), 0u);
  EXPECT_EQ(std::string(message.text, message.length), "high") << "highest priority first";
  message.length = 3;
  // The waiting message has 12 bytes and only 3 fit. The refusal leaves it on the queue, where the
  // next call gets it.
  EXPECT_EQ(sqlorque2(&q, &message, sqloQUE_NO_WAIT, -1), static_cast<ReturnCode>(hrcE_SQLO_QUE_TOO_BIG));
  message.length = 3;
  // With truncation the first 3 bytes are delivered and the other 9 are lost, as the next receive
  // finds the queue empty.
  EXPECT_EQ(sqlorque2(&q, &message, sqloQUE_NO_WAIT | sqloQUE_TRUNCATE, -1), 0u);
  EXPECT_EQ(std::string(message.text, message.length), "low");
  message.length = sizeof message.text;
  EXPECT_EQ(sqlorque2(&q, &message, sqloQUE_NO_WAIT, -1), static_cast<ReturnCode>(hrcE_SQLO_QUE_NO_MSG));
  // For a waiting receive a time limit of 0 is refused, as is -2, while -1 was accepted above and
  // 1 waits and then times out.
  EXPECT_EQ(sqlorque2(&q, &message, 0, 0), static_cast<ReturnCode>(hrcE_BAD_PARAMETER));
  EXPECT_EQ(sqlorque2(&q, &message, 0, -2), static_cast<ReturnCode>(hrcE_BAD_PARAMETER));
  message.length = sizeof message.text;
  EXPECT_EQ(sqlorque2(&q, &message, 0, 1), static_cast<ReturnCode>(hrcE_SQLO_QUE_TIMEOUT));
  EXPECT_EQ(message.length, 0u);

  EXPECT_EQ(sqlodque(&q), 0u);
  message.length = 4;
  // The queue has just been deleted, so this send must fail.
  EXPECT_NE(sqlowque(&q, &message, 0), 0u);
  EXPECT_EQ(message.length, 4u) << "put back after a failure too";
  EXPECT_EQ(sqlodque(&q), static_cast<ReturnCode>(hrcE_SQLO_QUE_BAD_HANDLE));
}

}  // namespace
}  // namespace kjmtest
