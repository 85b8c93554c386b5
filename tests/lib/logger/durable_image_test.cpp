// The durable image beneath the logger's and the object file layer's file
// primitives: what a simulated power cut keeps of their writes, syncs, moves
// and directory changes, a sync the code skips, and the cut that stops a
// whole process group at a given call.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "crash_helper.h"
#include "durable_image.h"
#include "logger/os_primitives.h"
#include "lqm/unix/linux/file_primitives.h"
#include "started_test.h"

namespace kjmtest {
namespace {

std::string Pattern(char seed, size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i % 23 + 1);
  return s;
}

class DurableImage : public StartedTest {
 protected:
  void SetUp() override {
    StartedTest::SetUp();
#if !(defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS)
    GTEST_SKIP() << "the durable image is built only with KJM_CRASH_POINTS";
#endif
    tree_ = path("tree");
    for (const char *d : {"", "/m", "/o"}) mkdir((tree_ + d).c_str(), 0770);
    WriteFile(tree_ + "/D", "removed");
    WriteFile(tree_ + "/m/G", "moved");
    journal_ = DurableJournal(path("journal"), tree_);
  }
  // Runs the child body with the journal armed, to its end; the tree as it began.
  TreeSnapshot Run(const std::string &body, uint64_t cut = 0, const std::string &skip = "") {
    journal_.Prepare();
    TreeSnapshot before = SnapshotTree(tree_);
    CrashHelper helper = CrashHelper::Start(body, {tree_}, journal_.Environment(cut, skip));
    status_ = helper.Wait();
    return before;
  }
  std::string File(const std::string &name) const { return ReadFile(tree_ + "/" + name); }
  bool Exists(const std::string &name) const {
    struct stat st;
    return lstat((tree_ + "/" + name).c_str(), &st) == 0;
  }

  std::string tree_;
  DurableJournal journal_;
  int status_ = 0;
};

ReturnCode WriteWhole(const std::string &file, uint32_t flags, const std::string &data, int32_t *fd) {
  ReturnCode rc = sqloopenp(file.c_str(), flags, 0660, fd);
  if (rc == 0) rc = sqlowrite(*fd, data.data(), static_cast<uint32_t>(data.size()), nullptr);
  return rc;
}

// Through the object file layer: created, written at offset 0, forced when asked, its directory synced.
ReturnCode WriteObjectFile(const std::string &file, const std::string &data, bool force) {
  FileControl ctl{};
  std::memcpy(ctl.StrucId, "ADIF", 4);
  ctl.Position = adiPOSITION_UNKNOWN;
  std::snprintf(ctl.OSName, sizeof ctl.OSName, "%s", file.c_str());
  ReturnCode rc = adiCreateFile(&ctl, 0);
  const void *buffer = data.data();
  const uint32_t length = static_cast<uint32_t>(data.size());
  if (rc == 0) rc = adiSyncParentDir(ctl.OSName);
  if (rc == 0) rc = adiWriteFile(&ctl, 0, 0, 1, &buffer, &length);
  if (rc == 0 && force) rc = adiForceFile(&ctl);
  // Closed without a flush, as a process that dies leaves it.
  return rc;
}

// argv[1]: the tree. Every kind of durable and not durable change, then the end.
KJM_CHILD(durable_changes) {
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 10;
  const std::string dir = argv[1];
  int32_t a = -1, b = -1, c = -1;
  // A: written through O_DSYNC; its entry synced below.
  if (WriteWhole(dir + "/A", sqloCREATE_NEW | sqloREAD_WRITE | sqloSYNC, Pattern('A', 3000), &a) != 0) return 11;
  // C: its entry synced below, its data never.
  if (sqloopenp((dir + "/C").c_str(), sqloCREATE_NEW | sqloREAD_WRITE, 0660, &c) != 0) return 12;
  if (sqlosyncdir(dir.c_str()) != 0) return 13;
  if (sqlowrite(c, Pattern('C', 2000).data(), 2000, nullptr) != 0) return 14;
  // B: its data synced, its entry never.
  if (WriteWhole(dir + "/B", sqloCREATE_NEW | sqloREAD_WRITE, Pattern('B', 5000), &b) != 0) return 15;
  if (sqlobufreset(b) != 0) return 16;
  // D (there when the run began): removed, the directory not synced.
  if (sqlodelete((dir + "/D").c_str()) != 0) return 17;
  // In directories of their own, whose syncs cover nothing of the above:
  // m/G (there when the run began) moved to m/H; o/E and o/F through the
  // object file layer, E forced, F not.
  if (sqlomove((dir + "/m/G").c_str(), (dir + "/m/H").c_str()) != 0) return 18;
  if (WriteObjectFile(dir + "/o/E", Pattern('E', 1500), true) != 0) return 19;
  if (WriteObjectFile(dir + "/o/F", Pattern('F', 1500), false) != 0) return 20;
  HelperAck("done");
  return 0;
}

TEST_F(DurableImage, OnlySyncedDataAndEntriesOfSyncedDirectoriesSurviveEveryCut) {
  const TreeSnapshot before = Run("durable_changes");
  ASSERT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << status_;
  struct Seen {
    int present = 0, absent = 0, whole = 0, empty = 0, torn = 0;
  };
  Seen b, c, d, f;
  std::mt19937_64 random(1);
  for (int cut = 0; cut < 200; ++cut) {
    SCOPED_TRACE(cut);
    const CutSummary summary = journal_.ApplyPowerCut(before, random);
    ASSERT_GT(summary.records, 10u);
    EXPECT_EQ(File("A"), Pattern('A', 3000)) << "written with O_DSYNC, its directory synced";
    EXPECT_EQ(File("o/E"), Pattern('E', 1500)) << "forced, its directory synced";
    EXPECT_FALSE(Exists("m/G")) << "a move is durable once it returns";
    EXPECT_EQ(File("m/H"), "moved");
    if (Exists("B")) {
      EXPECT_EQ(File("B"), Pattern('B', 5000)) << "synced data, whenever its entry survives";
      ++b.present;
    } else {
      ++b.absent;
    }
    if (Exists("D")) {
      EXPECT_EQ(File("D"), "removed");
      ++d.present;
    } else {
      ++d.absent;
    }
    for (auto [name, seen] : {std::pair<const char *, Seen *>{"C", &c}, {"o/F", &f}}) {
      ASSERT_TRUE(Exists(name)) << name << ": its directory was synced";
      const std::string got = File(name);
      const bool isC = name[0] == 'C';
      const std::string full = Pattern(isC ? 'C' : 'F', isC ? 2000 : 1500);
      ASSERT_LE(got.size(), full.size());
      // Kept or lost in pieces between 512-byte boundaries, never anything else.
      size_t kept = 0;
      for (size_t at = 0; at < got.size(); at += 512) {
        const std::string piece = got.substr(at, 512);
        if (piece == full.substr(at, piece.size())) ++kept;
        else EXPECT_EQ(piece, std::string(piece.size(), '\0')) << name << " at " << at;
      }
      if (got == full) ++seen->whole;
      else if (kept == 0) ++seen->empty;
      else ++seen->torn;
    }
  }
  EXPECT_GT(b.present, 0);
  EXPECT_GT(b.absent, 0) << "an entry whose directory was not synced may be lost";
  EXPECT_GT(d.present, 0) << "a removal whose directory was not synced may be undone";
  EXPECT_GT(d.absent, 0);
  for (const Seen *s : {&c, &f}) {
    EXPECT_GT(s->whole, 0);
    EXPECT_GT(s->empty, 0) << "data never synced may be lost";
    EXPECT_GT(s->torn, 0) << "and torn at 512-byte boundaries";
  }
}

TEST_F(DurableImage, ASyncTheCodeSkipsLeavesItsDataToChance) {
  const TreeSnapshot before = Run("durable_changes", 0, "A");
  ASSERT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0) << status_;
  std::mt19937_64 random(2);
  int lost = 0;
  for (int cut = 0; cut < 50; ++cut) {
    journal_.ApplyPowerCut(before, random);
    if (File("A") != Pattern('A', 3000)) ++lost;
    EXPECT_EQ(File("o/E"), Pattern('E', 1500)) << "other files keep their syncs";
  }
  EXPECT_GT(lost, 0);
}

// argv[1]: the tree. Starts a process of its own group that waits, then writes until the cut.
KJM_CHILD(write_until_cut) {
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 10;
  if (fork() == 0) {
    pause();
    _exit(0);
  }
  int32_t fd = -1;
  if (sqloopenp((std::string(argv[1]) + "/W").c_str(), sqloCREATE_NEW | sqloREAD_WRITE | sqloSYNC, 0660, &fd) != 0)
    return 11;
  for (int i = 0; i < 100000; ++i)
    if (sqlowrite(fd, "0123456789", 10, nullptr) != 0) return 12;
  return 13;
}

TEST_F(DurableImage, TheCutStopsTheWholeProcessGroupAtTheCallItNames) {
  for (uint64_t cut : {1u, 2u, 7u, 40u}) {
    SCOPED_TRACE(cut);
    const TreeSnapshot before = Run("write_until_cut", cut);
    // Wait returns only once the waiting process of the group is reaped too.
    ASSERT_TRUE(WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL) << status_;
    EXPECT_GE(journal_.Recorded(), cut);
    EXPECT_LE(journal_.Recorded(), cut + 1) << "nothing after the cut";
    std::mt19937_64 random(cut);
    journal_.ApplyPowerCut(before, random);
    // Every write that returned was durable (O_DSYNC, directory not synced: the file may be gone).
    const uint64_t writesEnded = cut >= 2 ? (cut - 2) / 2 : 0;
    if (Exists("W")) {
      EXPECT_GE(File("W").size(), writesEnded * 10);
    }
    unlink((tree_ + "/W").c_str());
  }
}

// argv[1]: the tree. Forks again and again while a thread of its own writes through the journal; each
// child writes once too and ends. Exit 0 when every child ended so; 20 when one hung in the journal.
KJM_CHILD(fork_while_writing) {
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 10;
  int32_t busy = -1, shared = -1;
  if (sqloopenp((std::string(argv[1]) + "/T").c_str(), sqloCREATE_NEW | sqloREAD_WRITE, 0660, &busy) != 0 ||
      sqloopenp((std::string(argv[1]) + "/K").c_str(), sqloCREATE_NEW | sqloREAD_WRITE, 0660, &shared) != 0)
    return 11;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) (void)sqlowrite(busy, "0123456789", 10, nullptr);
  });
  int result = 0;
  for (int i = 0; i < 200 && result == 0; ++i) {
    const pid_t child = fork();
    if (child == 0) _exit(sqlowrite(shared, "k", 1, nullptr) == 0 ? 0 : 1);
    if (child < 0) {
      result = 12;
      break;
    }
    // A child stuck on the journal is ended after ten seconds.
    int status = 0;
    pid_t reaped = 0;
    for (int waited = 0; waited < 1000 && (reaped = waitpid(child, &status, WNOHANG)) == 0; ++waited) usleep(10000);
    if (reaped == 0) {
      kill(child, SIGKILL);
      (void)waitpid(child, &status, 0);
      result = 20;
    } else if (reaped != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      result = 13;
    }
  }
  stop = true;
  writer.join();
  return result;
}

// A child forked while another thread of its parent writes through the journal finds the journal
// free and writes too.
TEST_F(DurableImage, AChildForkedWhileAnotherThreadWritesUsesTheJournal) {
  (void)Run("fork_while_writing");
  ASSERT_TRUE(WIFEXITED(status_)) << status_;
  EXPECT_EQ(WEXITSTATUS(status_), 0) << "20: a child hung in the journal";
}

}  // namespace
}  // namespace kjmtest
