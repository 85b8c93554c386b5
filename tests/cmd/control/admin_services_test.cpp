// Object administration's media images, object file names and scratch pads,
// and the library's queue manager services, through the internal service
// interface against a running queue manager: applications are children of
// this binary that reach the queue manager through libkjm only. Queues are
// rebuilt from their images after their files were damaged on disk between
// two runs; a rebuild whose log lost records after the image is refused; a
// scratch pad's unit of work meets a killed queue manager.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "application.h"
#include "zst/queue_manager_services.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Outcome;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

constexpr int32_t kAnyQueue = 1;
constexpr int32_t kCatalogue = 32;
constexpr int32_t kScratchPad = 512;

// What a child found wrong, on standard error; its exit status is how many.
struct Checks {
  int failures = 0;
  void Expect(bool ok, const std::string &what) {
    if (ok) return;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
  void Codes(const Outcome &o, int32_t compCode, int32_t reason, const std::string &what) {
    Expect(o.compCode == compCode && o.reason == reason, what + ": " + std::to_string(o.compCode) + "/" +
                                                             std::to_string(o.reason) + ", wanted " +
                                                             std::to_string(compCode) + "/" + std::to_string(reason));
  }
};

Outcome RecordImage(Application &a, const std::string &name, int32_t type = kAnyQueue) {
  ObjectSelector s = Application::Selector(name, type);
  Outcome o;
  lpiSPIRecordImage(a.hconn, &s, &o.compCode, &o.reason);
  return o;
}
Outcome Rebuild(Application &a, const std::string &name, int32_t type = kAnyQueue) {
  ObjectSelector s = Application::Selector(name, type);
  Outcome o;
  lpiSPIRebuildObject(a.hconn, &s, &o.compCode, &o.reason);
  return o;
}

// The two file names and the kind of an object, with the room given for each.
struct RealName {
  Outcome outcome;
  std::string first, second, kind;
};
RealName FileNames(Application &a, const std::string &name, int32_t type, int32_t room1 = 256, int32_t room2 = 256) {
  ObjectSelector s = Application::Selector(name, type);
  std::string one(static_cast<size_t>(room1), '?'), two(static_cast<size_t>(room2), '?'), kind(7, '?');
  int32_t l1 = room1, l2 = room2, l3 = 7;
  RealName r;
  lpiSPIInqRealName(a.hconn, &s, one.data(), &l1, two.data(), &l2, kind.data(), &l3, &r.outcome.compCode,
                    &r.outcome.reason);
  r.first = one.substr(0, static_cast<size_t>(std::max(l1, 0)));
  r.second = two.substr(0, static_cast<size_t>(std::max(l2, 0)));
  r.kind = kind.substr(0, static_cast<size_t>(std::max(l3, 0)));
  return r;
}

// Puts the messages, persistent and outside syncpoint, on the application's queue.
void PutAll(Checks &c, Application &a, const std::vector<std::string> &messages) {
  c.Codes(a.Open(KJOO_OUTPUT), 0, 0, "open " + a.queue + " for output");
  for (const std::string &m : messages) c.Codes(a.Put(m, KJPMO_NO_SYNCPOINT, KJPER_PERSISTENT), 0, 0, "put " + m);
  c.Codes(a.Close(), 0, 0, "close");
}
// Every message of the application's queue, got outside syncpoint; the last get's outcome in *last.
std::vector<std::string> GetAll(Application &a, Outcome *last) {
  std::vector<std::string> got;
  *last = a.Open(KJOO_INPUT_SHARED);
  if (last->compCode != 0) return got;
  for (;;) {
    std::string data;
    *last = a.Get(KJGMO_NO_SYNCPOINT, &data);
    if (last->compCode != 0) break;
    got.push_back(data);
  }
  a.Close();
  return got;
}
std::vector<std::string> Numbered(const std::string &prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// ---- media images and object file names ---------------------------------------------------

// The first run: a queue's image between two sets of messages, the refusal of an open queue, file names.
KJM_CHILD(media_first) {
  Checks c;
  Application a;
  if (a.Connect().compCode != 0) return 100;
  c.Codes(a.Define("MEDIA.Q"), 0, 0, "define MEDIA.Q");
  PutAll(c, a, Numbered("m", 0, 5));
  c.Codes(RecordImage(a, "MEDIA.Q"), 0, 0, "the image of MEDIA.Q");
  PutAll(c, a, Numbered("m", 5, 8));

  // An open queue is not rebuilt, and nothing of it changes.
  c.Codes(a.Open(KJOO_INPUT_SHARED | KJOO_INQUIRE), 0, 0, "open for input");
  c.Codes(Rebuild(a, "MEDIA.Q"), 2, 4004, "rebuilding an open queue");
  std::vector<int32_t> depth(1, -1);
  c.Codes(a.Inquire({KJIA_CURRENT_Q_DEPTH}, &depth, nullptr), 0, 0, "its depth");
  c.Expect(depth[0] == 8, "8 messages still: " + std::to_string(depth[0]));
  c.Codes(a.Close(), 0, 0, "close");

  // File names: whole, cut to short buffers, the catalogue's kind.
  const RealName whole = FileNames(a, "MEDIA.Q", kAnyQueue);
  c.Codes(whole.outcome, 0, 0, "the file names of MEDIA.Q");
  c.Expect(whole.second == "queues/MEDIA!Q", "the queue's own name: " + whole.second);
  c.Expect(access((whole.first + "/" + whole.second + "/q").c_str(), F_OK) == 0,
           "the queue's file lies there: " + whole.first + "/" + whole.second);
  c.Expect(whole.kind == "*USRSPC", "a queue's kind: " + whole.kind);
  const RealName cut = FileNames(a, "MEDIA.Q", kAnyQueue, 5, 6);
  c.Codes(cut.outcome, 1, 28723, "file names in short buffers");
  c.Expect(cut.first == whole.first.substr(0, 5) && cut.second == whole.second.substr(0, 6),
           "cut to the buffers: " + cut.first + " " + cut.second);
  c.Expect(cut.kind == "*USRSPC", "the kind still: " + cut.kind);
  const RealName catalogue = FileNames(a, kjmtest::kQM, kCatalogue);
  c.Codes(catalogue.outcome, 0, 0, "the catalogue's file names");
  c.Expect(catalogue.kind == "*USRIDX", "the catalogue's kind: " + catalogue.kind);
  c.Codes(FileNames(a, "NO.SUCH.Q", kAnyQueue).outcome, 2, 2085, "an unknown queue");

  // A pad's name becomes a file name only as the catalogue transforms it: nothing of it is a path.
  char pad[48];
  std::memcpy(pad, Padded("PAD/../..", 48).data(), 48);
  int32_t cc = -1, rs = -1;
  lpiSPICreateScratchPad(a.hconn, pad, 16, 2, &cc, &rs);
  c.Codes({cc, rs}, 0, 0, "a pad named PAD/../..");
  const RealName padNames = FileNames(a, "PAD/../..", kScratchPad);
  c.Codes(padNames.outcome, 0, 0, "the pad's file names");
  c.Expect(padNames.second == "scratch/PAD&!!&!!", "its file below scratch: " + padNames.second);
  c.Expect(access((padNames.first + "/" + padNames.second).c_str(), F_OK) == 0, "the pad's file is there");
  a.Disconnect();
  return c.failures;
}

// The second run: MEDIA.Q's file was damaged meanwhile; then GAP.Q gets an image that the log loses.
KJM_CHILD(media_rebuild) {
  Checks c;
  Application a;
  if (a.Connect().compCode != 0) return 100;
  a.queue = "MEDIA.Q";
  Outcome last;
  GetAll(a, &last);
  c.Codes(last, 2, 2101, "MEDIA.Q is damaged");
  c.Codes(Rebuild(a, "MEDIA.Q"), 0, 0, "rebuilding MEDIA.Q from its image");
  c.Expect(GetAll(a, &last) == Numbered("m", 0, 8), "every message is back, in order");
  c.Codes(last, 2, 2033, "and no more");

  c.Codes(a.Define("GAP.Q"), 0, 0, "define GAP.Q");
  PutAll(c, a, Numbered("g", 0, 3));
  c.Codes(RecordImage(a, "GAP.Q"), 0, 0, "the image of GAP.Q");
  kjmtest::ChildSignal("imaged");
  // Log records of another queue, enough for the log to move on through several of its files.
  c.Codes(a.Define("CHURN.Q"), 0, 0, "define CHURN.Q");
  const std::string big(60000, 'c');
  for (int round = 0; round < 4; ++round) {
    PutAll(c, a, std::vector<std::string>(6, big));
    GetAll(a, &last);
  }
  a.queue = "GAP.Q";
  PutAll(c, a, Numbered("g", 3, 5));
  a.Disconnect();
  return c.failures;
}

// The third run: a log file after GAP.Q's image is gone; the rebuild is refused until it is back.
KJM_CHILD(media_gap) {
  Checks c;
  Application a;
  if (a.Connect().compCode != 0) return 100;
  a.queue = "GAP.Q";
  c.Codes(Rebuild(a, "GAP.Q"), 2, 28738, "a rebuild the log cannot complete");
  Outcome last;
  GetAll(a, &last);
  c.Codes(last, 2, 2101, "GAP.Q stays damaged: it never comes back with fewer messages");
  kjmtest::ChildSignal("refused");
  // The test puts the file back.
  if (argc < 2 || !kjmtest::Eventually([&] { return access(argv[1], F_OK) == 0; }, std::chrono::seconds(120)))
    return 102;
  c.Codes(Rebuild(a, "GAP.Q"), 0, 0, "the rebuild once the log is whole again");
  c.Expect(GetAll(a, &last) == Numbered("g", 0, 5), "every message of GAP.Q is back");
  a.Disconnect();
  return c.failures;
}

class AdminServices : public QueueManagerFixture {
 protected:
  // A linear log has its formatter process too.
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string staged = std::string(KJM_STAGE_DIR) + "/bin/akjharmx";
    ASSERT_EQ(access(staged.c_str(), X_OK), 0) << "akjharmx is not built";
    ASSERT_EQ(symlink(staged.c_str(), (install_ + "/bin/akjharmx").c_str()), 0);
  }
  static int Exit(Child &child) {
    const int status = child.Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // A linear log of small files, so that a few hundred kilobytes move it on through several of them.
  void LinearLog() {
    const std::string ini = path("kjs.ini");
    kjmtest::WriteFile(ini, kjmtest::ReadFile(ini) +
                                "LogDefaults:\n   LogType=LINEAR\n   LogFilePages=64\n   LogPrimaryFiles=3\n"
                                "   LogSecondaryFiles=40\n");
  }
  // The log's extent files by number.
  std::map<int, std::string> Extents() const {
    std::vector<std::string> files;
    kjmtest::Files(path(std::string("log/") + kjmtest::kDir), &files);
    std::map<int, std::string> extents;
    for (const std::string &f : files) {
      const std::string leaf = f.substr(f.rfind('/') + 1);
      if (leaf.size() == 12 && leaf[0] == 'S' && leaf.substr(8) == ".LOG") extents[std::stoi(leaf.substr(1, 7))] = f;
    }
    return extents;
  }
  // Overwrites the start of a queue's file, as a disk that lost its writes would leave it.
  void Damage(const std::string &queueDir) {
    const std::string file = path(std::string("qmgrs/") + kjmtest::kDir + "/queues/" + queueDir + "/q");
    const int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << file;
    const std::string junk(512, 'X');
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    close(fd);
  }
};

TEST_F(AdminServices, AQueueIsRebuiltFromItsImageWithEveryMessageAndNeverWithFewer) {
  LinearLog();
  Create();
  Start();
  Child first = Child::Start("media_first");
  EXPECT_EQ(Exit(first), 0) << "the differences are on standard error";
  End();

  Damage("MEDIA!Q");
  // The start finds the queue's file damaged and says so.
  AllowFfst("AQ135000");
  Start();
  Child second = Child::Start("media_rebuild");
  ASSERT_TRUE(second.WaitFor("imaged"));
  const std::map<int, std::string> atImage = Extents();
  ASSERT_FALSE(atImage.empty());
  EXPECT_EQ(Exit(second), 0) << "the differences are on standard error";
  End();

  // The file after the one that held the image when it was recorded: records after the image were in it.
  const std::map<int, std::string> now = Extents();
  const int lost = atImage.rbegin()->first + 1;
  ASSERT_TRUE(now.count(lost) == 1 && now.rbegin()->first > lost) << "the log moved on past the file after the image";
  const std::string aside = path("aside.LOG");
  ASSERT_EQ(rename(now.at(lost).c_str(), aside.c_str()), 0) << now.at(lost);
  Damage("GAP!Q");
  // The log reports the file it cannot open when the rebuild's check reads through it.
  AllowFfst("HL048030");
  Start();
  Child third = Child::Start("media_gap", {path("restored")});
  ASSERT_TRUE(third.WaitFor("refused"));
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("AKJ7042"), std::string::npos) << log;
  EXPECT_NE(log.find("Object GAP.Q, type queue, cannot be recreated"), std::string::npos) << log;
  ASSERT_EQ(rename(aside.c_str(), now.at(lost).c_str()), 0);
  kjmtest::WriteFile(path("restored"), "");
  EXPECT_EQ(Exit(third), 0) << "the differences are on standard error";
  End();
}

}  // namespace
