// Unique tags: per-thread blocks reserved from a subpool's run, across threads
// and processes; the end of a run; the mini subpool.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exit_status.h"
#include "dates.h"
#include "subpool_fixture.h"

namespace {

using kjmtest::Child;

using Tag = std::pair<uint32_t, uint32_t>;

// Each process draws 4 × 20000 = 80000 tags. The parent and its three drawers all use these two
// constants, and the size check on the drawers' files depends on that.
constexpr int kThreads = 4;
constexpr int kTagsPerThread = 20000;
// Must differ from any real pid and from xllSPIN_NO_HOLDER, or an unchanged holder word would
// prove nothing. The top byte 0x7E keeps it positive in an int32_t.
constexpr int32_t kSentinelHolder = 0x7EADBEEF;


// Tags drawn by several threads at once; false when a request failed.
bool draw_in_threads(SubpoolHandle subpool, int threads, int each, std::vector<UniqueTag> *out) {
  // Every worker fills its own pre-sized vector, so the threads share no element and the drawing
  // needs no lock that could hide a race in the tag code.
  std::vector<std::vector<UniqueTag>> drawn(threads, std::vector<UniqueTag>(each));
  // An int per thread, not vector<bool>, whose packed bits would make neighbouring threads write
  // the same byte.
  std::vector<int> failed(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (auto &tag : drawn[t])
        if (xcsGetUniqueTag(&tag, subpool) != 0) failed[t] = 1;
    });
  for (auto &w : workers) w.join();
  for (int t = 0; t < threads; ++t) {
    if (failed[t]) return false;
    out->insert(out->end(), drawn[t].begin(), drawn[t].end());
  }
  return true;
}

// A thread keeps the rest of its block between calls. A new thread has none, so its first tag must
// reserve from the subpool's current TagEpoch and TagCounter, which lets a test set those fields
// and see them used.
UniqueTag tag_on_new_thread(SubpoolHandle subpool, ReturnCode *rc) {
  UniqueTag tag{};
  std::thread([&] { *rc = xcsGetUniqueTag(&tag, subpool); }).join();
  return tag;
}

// The clock the tags' epochs come from: time() reads the coarse clock, which
// can still show the second before the one clock_gettime has reached.
uint32_t now_seconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint32_t>(now.tv_sec);
}

class UniqueTags : public kjmtest::SubpoolTest {};

// Joins the test subpool, waits for the go file, then draws tags in threads and
// writes them to the output file.
KJM_CHILD(drawer) {
  SubpoolHandle mini{};
  SubpoolControlBlock *sp = kjmtest::JoinTestSubpool(argv, &mini);
  if (sp == nullptr) return 10;
  // Joining comes before the signal, so the parent creates the go file only once every drawer is
  // connected and ready to draw.
  kjmtest::ChildSignal("joined");
  const std::string go = std::string(argv[1]) + "/go";
  while (access(go.c_str(), F_OK) != 0) usleep(1000);
  std::vector<UniqueTag> tags;
  // Exit codes 10, 11 and 12 tell a failed join, a failed draw and a failed write apart in the
  // parent's assertion, which expects 0.
  if (!draw_in_threads(sp->Handle, kThreads, kTagsPerThread, &tags)) return 11;
  FILE *f = std::fopen(argv[2], "wb");
  if (f == nullptr || std::fwrite(tags.data(), sizeof(UniqueTag), tags.size(), f) != tags.size())
    return 12;
  std::fclose(f);
  return kjmtest::LeaveTestSubpool(sp, mini);
}

TEST_F(UniqueTags, TagsAreUniqueAcrossThreadsAndProcesses) {
  std::vector<Child> children;
  for (int i = 0; i < 3; ++i) {
    children.push_back(Child::Start("drawer", {root(), path("tags." + std::to_string(i))}));
    ASSERT_TRUE(children.back().WaitFor("joined"));
  }
  // Releases all the drawers together, so their reservations overlap with each other and with the
  // parent's own draw below.
  kjmtest::WriteFile(path("go"), "");
  std::vector<UniqueTag> tags;
  ASSERT_TRUE(draw_in_threads(hsp_, kThreads, kTagsPerThread, &tags));
  for (size_t i = 0; i < children.size(); ++i) {
    ASSERT_EQ(kjmtest::ExitCode(children[i].Wait()), 0) << "drawer " << i;
    std::string bytes = kjmtest::ReadFile(path("tags." + std::to_string(i)));
    // Checked before the bytes are read as tags: a short file would otherwise only lower the
    // count.
    ASSERT_EQ(bytes.size(), sizeof(UniqueTag) * kThreads * kTagsPerThread);
    const auto *theirs = reinterpret_cast<const UniqueTag *>(bytes.data());
    tags.insert(tags.end(), theirs, theirs + bytes.size() / sizeof(UniqueTag));
  }

  std::set<Tag> seen;
  for (const UniqueTag &t : tags) {
    EXPECT_TRUE(seen.insert({t.Epoch, t.Counter}).second) << std::hex << t.Epoch << " " << t.Counter;
    ASSERT_EQ(t.Counter & 0xFu, 3u) << "the subpool number is in the low bits";
  }
  // Four processes (three drawers and this one) × 4 threads × 20000 tags = 320000 distinct pairs.
  EXPECT_EQ(seen.size(), size_t{4} * kThreads * kTagsPerThread);
}

TEST_F(UniqueTags, OneBlockServesTwoHundredFiftySixTagsAndOnlyItsReservationTakesTheLock) {
  UniqueTag first{};
  // Read before the first tag, so that this and a later reading bracket the epoch even when the
  // second turns in between.
  const uint32_t before = now_seconds();
  ASSERT_EQ(xcsGetUniqueTag(&first, hsp_), 0u);
  const uint32_t base = subpool_->TagCounter;
  EXPECT_EQ(base & 0xFFFu, 3u) << "a first run starts at the subpool number";
  EXPECT_LT(base, 0x80000000u) << "in the lower half of the run, where the second's fraction puts it";
  EXPECT_GE(subpool_->TagEpoch, before);
  EXPECT_LE(subpool_->TagEpoch, now_seconds());
  EXPECT_EQ(first.Epoch, subpool_->TagEpoch);
  EXPECT_EQ(first.Counter, base + 16);

  // Any request of the lock would replace this holder word by the pid.
  subpool_->TagLock.Holder = kSentinelHolder;
  UniqueTag previous = first;
  // Starts at 2 because the first tag is already drawn. The 256th is base + 16 + 255 × 16 = base +
  // 4096, the last of the block.
  for (int i = 2; i <= 256; ++i) {
    UniqueTag tag{};
    ASSERT_EQ(xcsGetUniqueTag(&tag, hsp_), 0u);
    EXPECT_EQ(tag.Epoch, first.Epoch);
    ASSERT_EQ(tag.Counter, previous.Counter + 16) << "tag " << i;
    previous = tag;
  }
  EXPECT_EQ(previous.Counter, base + 4096);
  EXPECT_EQ(subpool_->TagLock.Holder, kSentinelHolder) << "255 tags took no lock";
  EXPECT_EQ(subpool_->TagCounter, base);

  UniqueTag next{};
  ASSERT_EQ(xcsGetUniqueTag(&next, hsp_), 0u);
  // Taking and then releasing the lock has replaced the sentinel with the no-holder value.
  EXPECT_EQ(subpool_->TagLock.Holder, xllSPIN_NO_HOLDER) << "the 257th reserved under the lock";
  EXPECT_EQ(subpool_->TagCounter, base + 4096) << "the next block is 4096 higher";
  EXPECT_EQ(next.Epoch, first.Epoch);
  EXPECT_EQ(next.Counter, base + 4096 + 16);
}

TEST_F(UniqueTags, RunEndStartsALaterEpochAtTheSubpoolNumber) {
  const uint32_t now = now_seconds();
  const struct {
    const char *name;
    uint32_t epoch, counter;
    bool newRun;
    uint32_t lowestEpoch;  // of the tag, when a new run starts
  } cases[] = {
      {"run goes on below the end", 1000, 0xFFFFE003u, false, 0},
      {"counter at the end", 1000, 0xFFFFF000u, true, now},
      {"counter past the end", 1000, 0xFFFFF003u, true, now},
      {"clock behind the last run", now + 1000, 0xFFFFF003u, true, now + 1001},
      {"first run cut short by a crash", now + 50, 0, true, now + 51},
  };
  for (const auto &c : cases) {
    // Written without the lock, as no other thread is using the subpool at this point.
    subpool_->TagEpoch = c.epoch;
    subpool_->TagCounter = c.counter;
    ReturnCode rc = 0;
    UniqueTag tag = tag_on_new_thread(hsp_, &rc);
    ASSERT_EQ(rc, 0u) << c.name;
    if (!c.newRun) {
      // 0xFFFFE003 + 0x1000 gives a block base of 0xFFFFF003 in the same epoch, so the tag is
      // 0xFFFFF013.
      EXPECT_EQ(tag.Epoch, c.epoch) << c.name;
      EXPECT_EQ(subpool_->TagCounter, c.counter + 4096) << c.name;
      EXPECT_EQ(tag.Counter, c.counter + 4096 + 16) << c.name;
      continue;
    }
    EXPECT_GE(tag.Epoch, c.lowestEpoch) << c.name;
    // Where the stored epoch is ahead of the clock, both bounds meet: 1000 seconds ahead must give
    // exactly now + 1001, one past the stored epoch. Otherwise the clock may have moved on since
    // now was read.
    EXPECT_LE(tag.Epoch, std::max(c.lowestEpoch, now_seconds())) << c.name;
    EXPECT_EQ(subpool_->TagEpoch, tag.Epoch) << c.name;
    EXPECT_EQ(subpool_->TagCounter, 3u) << c.name;
    EXPECT_EQ(tag.Counter, 3u + 16) << c.name;
  }
}

TEST_F(UniqueTags, ASubpoolMadeAgainWithinTheSecondGoesOnAboveTheTagsOfTheOneBefore) {
  // A queue manager restarted at once after a crash makes its subpool again: its first run
  // must not give the tags of the last run again.
  for (int again = 0; again < 20; ++again) {
    // Zero in both fields stands for a subpool just made, with no run started.
    subpool_->TagEpoch = 0;
    subpool_->TagCounter = 0;
    ReturnCode rc = 0;
    const UniqueTag before = tag_on_new_thread(hsp_, &rc);
    ASSERT_EQ(rc, 0u);
    // Two milliseconds move the second's fraction, and with it the new run's starting counter,
    // beyond the tag just given.
    struct timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
    subpool_->TagEpoch = 0;
    subpool_->TagCounter = 0;
    const UniqueTag after = tag_on_new_thread(hsp_, &rc);
    ASSERT_EQ(rc, 0u);
    // Pairs compare by epoch first, so the check also holds when the second turns during the pause
    // and the counter starts lower again.
    EXPECT_LT(Tag(before.Epoch, before.Counter), Tag(after.Epoch, after.Counter)) << "made again " << again;
  }
}

TEST_F(UniqueTags, ThreadAlternatingBetweenSubpoolsOfOneNumberTakesABlockOfEach) {
  SubpoolControlBlock *other = nullptr;
  ASSERT_EQ(kjmtest::CreateTestSubpool(root(), "QM2", kjmtest::kTestSubpoolAttributes, &other), 0u);
  // With equal numbers the low bits of the tags cannot tell the subpools apart, so a thread that
  // matched its block by number alone would fail here.
  ASSERT_EQ(other->Number, subpool_->Number);
  UniqueTag a{}, b{}, c{};
  ASSERT_EQ(xcsGetUniqueTag(&a, hsp_), 0u);
  const uint32_t base = subpool_->TagCounter;
  ASSERT_EQ(xcsGetUniqueTag(&b, other->Handle), 0u);
  EXPECT_NE(other->TagEpoch, 0u) << "QM2's tag came from QM2's own run";
  EXPECT_EQ(b.Epoch, other->TagEpoch);
  EXPECT_EQ(b.Counter, other->TagCounter + 16);
  ASSERT_EQ(xcsGetUniqueTag(&c, hsp_), 0u);
  // The rest of the first block is given up on the switch: c is base + 4112, not the base + 32
  // that would have followed a.
  EXPECT_EQ(subpool_->TagCounter, base + 4096) << "back in QM1: a new block";
  EXPECT_EQ(c.Counter, base + 4096 + 16);
  EXPECT_EQ(kjmtest::DestroyTestSubpool(other), 0u);
}

TEST_F(UniqueTags, MiniSubpoolTagsAreUniqueWithinTheProcessAndOtherHandlesAreRefused) {
  std::vector<UniqueTag> tags;
  ASSERT_TRUE(draw_in_threads(xcsIC_MINI_SUBPOOL, kThreads, 2000, &tags));
  std::set<Tag> seen;
  for (const UniqueTag &t : tags) {
    EXPECT_TRUE(seen.insert({t.Epoch, t.Counter}).second) << std::hex << t.Epoch << " " << t.Counter;
    // Each tag is its block's base + 16, so every one of the 8000 requests reserves a block of its
    // own.
    ASSERT_EQ(t.Counter & 0xFFFu, 16u) << "subpool number 0: one tag per block";
  }
  // Read after the workers have been joined, so a lock still held here would have been left behind
  // by a finished request.
  EXPECT_EQ(CSCtrl->MiniTagLock.Lock, xllSPIN_FREE);

  SubpoolHandle unconnected = hsp_;
  // Differs from the connected handle only in Shmid, so the refusal must come from comparing that
  // field.
  unconnected.Shmid = hsp_.Shmid + 1;
  for (SubpoolHandle h : {xcsIC_NULL_SUBPOOL, unconnected}) {
    // Recognisable values, so that a refused request that still wrote to the tag would show.
    UniqueTag tag{0x11111111u, 0x22222222u};
    EXPECT_EQ(xcsGetUniqueTag(&tag, h), static_cast<ReturnCode>(xecI_E_NO_SUCH_SUBPOOL)) << h.Kind;
    EXPECT_EQ(tag.Epoch, 0x11111111u) << "no tag written";
  }
}

// Built on KjmTest instead of SubpoolTest, so no subpool is set up before the request.
class UniqueTagsWithoutServices : public kjmtest::KjmTest {};

TEST_F(UniqueTagsWithoutServices, TagBeforeInitialisationIsRefused) {
  UniqueTag tag{};
  EXPECT_EQ(xcsGetUniqueTag(&tag, xcsIC_MINI_SUBPOOL), static_cast<ReturnCode>(xecC_E_NOT_INIT));
}

}  // namespace
