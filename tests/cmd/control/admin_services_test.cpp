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

#include "exit_status.h"
#include "application.h"
#include "control_blocks.h"
#include "trace.h"
#include "zst/syncpoint_models.h"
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

// ---- scratch pads ------------------------------------------------------------------------------

// A scratch pad's request: which record, where in it and how much, then the data.
struct PadRequest {
  int32_t pad = 0, offset = 0, length = 0;
  char result[20] = {};
  char data[64] = {};
};
static_assert(sizeof(PadRequest) == 32 + 64, "the store's 32-byte header, then the data");

Outcome PadUpdate(Application &a, KJHOBJ pad, int32_t flags, const std::string &text) {
  PadRequest r;
  r.length = static_cast<int32_t>(text.size());
  std::memcpy(r.data, text.data(), text.size());
  Outcome o;
  lpiSPIUpdateScratchPad(a.hconn, pad, flags, static_cast<int32_t>(32 + text.size()), &r, &o.compCode, &o.reason);
  return o;
}
// The first bytes of record 0 as the store returns them.
std::string PadRead(Application &a, KJHOBJ pad, size_t length, Outcome *o) {
  PadRequest r;
  r.length = static_cast<int32_t>(length);
  int32_t size = static_cast<int32_t>(sizeof r);
  lpiSPIQueryScratchPad(a.hconn, pad, 1, &size, &r, &o->compCode, &o->reason);
  return std::string(r.data, length);
}
Outcome PadCall(Application &a, const std::string &name, void (*verb)(KJHCONN, char *, int32_t *, int32_t *)) {
  std::string padded = Padded(name, 48);
  Outcome o;
  verb(a.hconn, padded.data(), &o.compCode, &o.reason);
  return o;
}
Outcome PadOpen(Application &a, const std::string &name, KJHOBJ *pad) {
  std::string padded = Padded(name, 48);
  Outcome o;
  lpiSPIOpenScratchPad(a.hconn, padded.data(), pad, &o.compCode, &o.reason);
  return o;
}
Outcome PadClose(Application &a, KJHOBJ *pad) {
  Outcome o;
  lpiSPICloseScratchPad(a.hconn, pad, &o.compCode, &o.reason);
  return o;
}
void TraceAll(bool on) {
  if (auto *control = static_cast<TraceControlMemory *>(CSCtrl->Trace.CtlMem)) control->GlobalOptions = on ? xtrOPT_ALL : 0;
  xtrForceEstablishTraceStatus();
}

// Create, the refused duplicate and delete, two handles and their closes, the update outside any unit of work.
KJM_CHILD(pads) {
  Checks c;
  Application a;
  if (a.Connect().compCode != 0) return 100;
  std::string name = Padded("PAD.ONE", 48);
  int32_t cc = -1, rs = -1;
  lpiSPICreateScratchPad(a.hconn, name.data(), 64, 4, &cc, &rs);
  c.Codes({cc, rs}, 0, 0, "create PAD.ONE");
  lpiSPICreateScratchPad(a.hconn, name.data(), 64, 4, &cc, &rs);
  c.Codes({cc, rs}, 2, 4001, "a pad of the same name");
  KJHOBJ h1 = 0, h2 = 0;
  c.Codes(PadOpen(a, "PAD.ONE", &h1), 0, 0, "the first open");
  c.Codes(PadOpen(a, "PAD.ONE", &h2), 0, 0, "the second open");
  c.Codes(PadUpdate(a, h1, 0, "kept"), 0, 0, "an update outside syncpoint");
  c.Codes(PadCall(a, "PAD.ONE", lpiSPIDeleteScratchPad), 2, 4004, "deleting an open pad");
  Outcome o;
  c.Expect(PadRead(a, h2, 4, &o) == "kept" && o.compCode == 0, "the pad is whole after the refusal");
  // Under syncpoint in a process whose units of work are an outside transaction manager's: refused, nothing written.
  bXAModel = 1;
  c.Codes(PadUpdate(a, h1, 4, "lost"), 2, 2072, "an update under syncpoint without a unit of work");
  bXAModel = 0;
  c.Expect(PadRead(a, h2, 4, &o) == "kept", "and nothing was written");

  // The first of two closes leaves the pad loaded, the second unloads it.
  TraceAll(true);
  c.Codes(PadClose(a, &h1), 0, 0, "the first close");
  TraceAll(false);
  kjmtest::ChildSignal("first-closed");
  if (argc < 2 || !kjmtest::Eventually([&] { return access(argv[1], F_OK) == 0; })) return 101;
  c.Codes(PadCall(a, "PAD.ONE", lpiSPIDeleteScratchPad), 2, 4004, "deleting it while one handle is left");
  TraceAll(true);
  c.Codes(PadClose(a, &h2), 0, 0, "the second close");
  TraceAll(false);
  kjmtest::ChildSignal("second-closed");
  c.Codes(PadCall(a, "PAD.ONE", lpiSPIDeleteScratchPad), 0, 0, "deleting it once closed");
  c.Codes(PadOpen(a, "PAD.ONE", &h1), 2, 2085, "it is gone");

  lpiSPICreateScratchPad(a.hconn, name.data(), 64, 4, &cc, &rs);
  c.Codes({cc, rs}, 0, 0, "PAD.ONE again, for the unit of work");
  c.Codes(PadOpen(a, "PAD.ONE", &h1), 0, 0, "open");
  c.Codes(PadUpdate(a, h1, 0, "old!"), 0, 0, "its committed contents");
  std::string damaged = Padded("PAD.DAMAGED", 48);
  lpiSPICreateScratchPad(a.hconn, damaged.data(), 64, 4, &cc, &rs);
  c.Codes({cc, rs}, 0, 0, "create PAD.DAMAGED");
  // A unit of work the queue manager does not see end.
  c.Codes(PadUpdate(a, h1, 4, "new!"), 0, 0, "an update inside a unit of work");
  kjmtest::ChildSignal("uncommitted");
  for (;;) pause();
}

// After the kill: the old contents; a commit before the next kill keeps the new ones. The damaged pad goes.
KJM_CHILD(pads_after_kill) {
  Checks c;
  Application a;
  if (a.Connect().compCode != 0) return 100;
  const std::string wanted = argc > 1 ? argv[1] : "";
  KJHOBJ h = 0;
  c.Codes(PadOpen(a, "PAD.ONE", &h), 0, 0, "open PAD.ONE after the restart");
  Outcome o;
  const std::string got = PadRead(a, h, 4, &o);
  c.Expect(got == wanted && o.compCode == 0, "the pad holds " + got + ", wanted " + wanted);
  if (wanted == "new!") {
    KJHOBJ d = 0;
    c.Codes(PadOpen(a, "PAD.DAMAGED", &d), 2, 2101, "the pad whose file was damaged");
    c.Codes(PadCall(a, "PAD.DAMAGED", lpiSPIDeleteScratchPad), 0, 0, "deleting a damaged pad");
    c.Codes(PadOpen(a, "PAD.DAMAGED", &d), 2, 2085, "it is gone");
    a.Disconnect();
    return c.failures;
  }
  c.Codes(PadUpdate(a, h, 4, "new!"), 0, 0, "the update again");
  c.Codes(a.Commit(), 0, 0, "committed");
  kjmtest::ChildSignal("committed");
  for (;;) pause();
}

class AdminServices : public QueueManagerFixture {
 protected:
  // A linear log has its formatter process too.
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(LinkStaged("akjharmx"));
  }
  static int Exit(Child &child) {
    const int status = child.Wait();
    return kjmtest::ExitCode(status);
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

// Whether any process of the queue manager traced the function's entry (as an interface, component or
// function entry): the trace files hold fixed-layout records, the kind of record, the function's component
// and its index in the record's type word.
bool Traced(const std::string &root, FunctionId fid) {
  const uint32_t function = uint32_t{xtrFID_COMPONENT(fid)} << 16 | xtrFID_INDEX(fid);
  std::vector<std::string> files;
  kjmtest::Files(root + "/trace", &files);
  for (const std::string &f : files) {
    const std::string bytes = kjmtest::ReadFile(f);
    for (size_t at = 0; at + sizeof(TraceFixedRecord) <= bytes.size();) {
      TraceRecordHeader h;
      std::memcpy(&h, bytes.data() + at, sizeof h);
      const size_t length = xtrHOOK_LENGTH(h.Hook);
      if (length < 8) break;
      if (h.Hook == xtrHOOK_FIXED && (h.Type & 0xFFFFFFu) == function && (h.Type >> 24) <= xtrREC_FNC_ENTRY) return true;
      at += (8 + length + 3) & ~size_t{3};
    }
  }
  return false;
}

TEST_F(AdminServices, ScratchPadsAreRefusedWhileOpenUnloadWithTheirLastHandleAndKeepOnlyCommittedUpdates) {
  Create();
  Start();
  Child pads = Child::Start("pads", {path("checked")});
  ASSERT_TRUE(pads.WaitFor("first-closed"));
  ASSERT_TRUE(Traced(root(), KJFN_kpiSPICloseScratchPad)) << "the agent traced the close";
  EXPECT_FALSE(Traced(root(), KJFN_apiUnloadScratchPad)) << "the first close unloaded the pad";
  kjmtest::WriteFile(path("checked"), "");
  ASSERT_TRUE(pads.WaitFor("second-closed"));
  EXPECT_TRUE(Traced(root(), KJFN_apiUnloadScratchPad)) << "the last close did not unload the pad";
  ASSERT_TRUE(pads.WaitFor("uncommitted"));
  KillAll();

  Start();
  Child before = Child::Start("pads_after_kill", {"old!"});
  ASSERT_TRUE(before.WaitFor("committed"));
  KillAll();
  // A pad whose file lost its writes is damaged once it is opened.
  std::vector<std::string> files;
  kjmtest::Files(path(std::string("qmgrs/") + kjmtest::kDir + "/scratch"), &files);
  const auto damaged = std::find_if(files.begin(), files.end(), [](const std::string &f) {
    return f.find("PAD!DAMAGED") != std::string::npos;
  });
  ASSERT_NE(damaged, files.end());
  kjmtest::WriteFile(*damaged, std::string(100, 'X'));
  // The open reads the short file and says so, at its header or its records.
  AllowFfst("AQ135000");
  AllowFfst("AD030001");
  AllowFfst("AQ158001");
  Start();
  Child after = Child::Start("pads_after_kill", {"new!"});
  EXPECT_EQ(Exit(after), 0) << "the differences are on standard error";
  End();
}

// ---- the library's queue manager services -----------------------------------------------------

KJM_CHILD(services) {
  Checks c;
  char directory[49] = "?", prefix[975] = "?";
  ReturnCode rc = lpiObtainQMDetails(nullptr, nullptr, directory, prefix);
  c.Expect(rc == 0 && std::string(prefix) == argv[1] && directory[0] == '\0',
           "the default prefix: " + std::string(prefix) + " rc " + std::to_string(rc));
  rc = lpiObtainQMDetails(Padded(kjmtest::kQM, 48).c_str(), nullptr, directory, prefix);
  c.Expect(rc == 0 && std::string(directory) == kjmtest::kDir && std::string(prefix) == argv[1],
           "the queue manager's directory and prefix: " + std::string(directory));
  char name[48];
  // The name as the stanza gives it, NUL-filled to 48.
  rc = lpiGetDefaultQmgrName(name);
  const std::string found(name, strnlen(name, sizeof name));
  c.Expect(rc == 0 && found == kjmtest::kQM && std::string(name + found.size(), 48 - found.size()) ==
                                                   std::string(48 - found.size(), '\0'),
           "the default queue manager's name: " + found + " rc " + std::to_string(rc));
  int32_t status = -1;
  Outcome o;
  lpiSPIQueryQMStatus(kjmtest::kDir, argv[1], &status, &o.compCode, &o.reason);
  c.Codes(o, 0, 0, "the status of the running queue manager");
  c.Expect(status == lpiQM_RUNNING, "running: " + std::to_string(status));

  // The three lifecycle entries only refuse.
  lpiCreateQM(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &o.compCode, &o.reason);
  c.Codes(o, 2, 2195, "create");
  lpiRemoveQM(nullptr, &o.compCode, &o.reason);
  c.Codes(o, 2, 2195, "remove");
  lpiStopQM(nullptr, nullptr, &o.compCode, &o.reason);
  c.Codes(o, 2, 2195, "stop");
  lpiQMUserInit(&o.compCode, &o.reason);
  c.Codes(o, 0, 0, "the user check");

  // An internal connect with the caller's options; the options and identity values it keeps.
  InternalConnectOptions options{};
  std::memcpy(options.StrucId, "LCNO", 4);
  options.Version = zstLCNO_VERSION_1;
  options.ConnectionTag = -1;
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  lpiSPIKJConnect(Padded(kjmtest::kQM, 48).c_str(), &options, nullptr, &hconn, &o.compCode, &o.reason);
  c.Codes(o, 0, 0, "the internal connect");
  std::memset(options.Uuid, 'U', sizeof options.Uuid);
  std::memset(options.OriginName, 'O', sizeof options.OriginName);
  options.Offset = 77;
  options.Options = 0x8;
  lpiSPIAlter(hconn, 1, &options, &o.compCode, &o.reason);
  c.Codes(o, 2, 2195, "an option outside the mask");
  char uuid[48] = {};
  uint32_t offset = 1;
  lpiSPIQueryUuid(hconn, uuid, &o.compCode, &o.reason);
  lpiSPIQueryOffset(hconn, &offset, &o.compCode, &o.reason);
  c.Expect(uuid[0] != 'U' && offset == 0, "and nothing changed");
  options.Options = 0x1;
  lpiSPIAlter(hconn, 1, &options, &o.compCode, &o.reason);
  c.Codes(o, 0, 0, "an option of the mask");
  lpiSPIQueryUuid(hconn, uuid, &o.compCode, &o.reason);
  lpiSPIQueryOffset(hconn, &offset, &o.compCode, &o.reason);
  c.Expect(std::string(uuid, 48) == std::string(48, 'U') && offset == 77, "the values are the connection's now");
  lpiSPIQueryOffset(static_cast<KJHCONN>(0x7FFFFFF0), &offset, &o.compCode, &o.reason);
  c.Codes(o, 2, 2018, "another handle");
  KJDISC(&hconn, &o.compCode, &o.reason);
  return c.failures;
}

// The start: a blank name is the default queue manager.
KJM_CHILD(start) {
  Outcome o;
  lpiStartQM(Padded("", 48).c_str(), &o.compCode, &o.reason);
  if (o.compCode != 0) std::fprintf(stderr, "lpiStartQM: %d/%d\n", o.compCode, o.reason);
  return o.compCode;
}

// Whose processes died while its status file says it runs.
KJM_CHILD(status) {
  int32_t status = -1;
  Outcome o;
  lpiSPIQueryQMStatus(kjmtest::kDir, argv[1], &status, &o.compCode, &o.reason);
  return o.compCode == 0 ? status : 100 + o.reason % 100;
}

TEST_F(AdminServices, TheLibraryFindsStartsAndTellsTheStatusOfQueueManagers) {
  // Without a DefaultPrefix the machine has no default prefix to give.
  const std::string ini = path("kjs.ini");
  const std::string machine = kjmtest::ReadFile(ini);
  kjmtest::WriteFile(ini, "AllQueueManagers:\n");
  char directory[49] = "", prefix[975] = "";
  EXPECT_EQ(lpiObtainQMDetails(nullptr, nullptr, directory, prefix), 0x2080080Bu);
  // A queue manager listed without its directory cannot be found either.
  kjmtest::WriteFile(ini, machine + "QueueManager:\n   Name=NODIR.QM\n   Prefix=" + root() + "\n");
  EXPECT_EQ(lpiObtainQMDetails(Padded("NODIR.QM", 48).c_str(), nullptr, directory, prefix), 0x2080080Bu);
  kjmtest::WriteFile(ini, machine);

  Create();
  kjmtest::WriteFile(ini, kjmtest::ReadFile(ini) + "DefaultQueueManager:\n   Name=" + kjmtest::kQM + "\n");
  Child start = Child::Start("start");
  EXPECT_EQ(Exit(start), 0);
  ASSERT_TRUE(kjmtest::Eventually([&] { return Run({"kjmdemo", "-s", "", kjmtest::kQM}) == 0; },
                                  std::chrono::seconds(120)))
      << "the default queue manager did not start";
  Child services = Child::Start("services", {root()});
  EXPECT_EQ(Exit(services), 0) << "the differences are on standard error";
  EXPECT_EQ(Status().find("CurrentStatus=Running") != std::string::npos, true) << Status();
  KillAll();
  Child status = Child::Start("status", {root()});
  EXPECT_EQ(Exit(status), lpiQM_ENDED_UNEXPECTEDLY) << "the status of a queue manager whose processes died";
}

}  // namespace
