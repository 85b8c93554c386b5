// The commands that work on the files of a running queue manager's objects: dspkjfls shows the
// file of each object a name matches; rcdkjimg records media images of objects in a linear log
// and rcrkjobj recreates objects from them, and rebuilds the channel synchronisation file from
// the channel batch pads (pads the test makes as the channels would).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "application.h"
#include "keyed_file/keyed_record_file.h"
#include "sync/channel_sync_store.h"
#include "queue_manager_fixture.h"
#include "control/channel_services.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::ReadFile;

constexpr int32_t kMaxDepth = 15, kDescription = 2013;

// argv: the steps. define:<queue> a local queue of depth 1234 with a message; check:<queue> its depth and
// message recorded as check-<queue>; pad:<name>:<channel>:<number>[:<length>] a pad whose first pad begins
// with a channel's synchronisation record; gone:<pad> whether the pad can still be opened; delete:<pad>.
KJM_CHILD(media_steps) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    std::vector<std::string> f;
    for (size_t at = 0, next; at <= step.size(); at = next + 1) {
      next = step.find(':', at);
      if (next == std::string::npos) next = step.size();
      f.push_back(step.substr(at, next - at));
    }
    if (f[0] == "define") {
      if (app.Define(f[1], {{kMaxDepth, 1234}}, {{kDescription, "recorded", 64}}).compCode != 0) return 11;
      if (app.Open(KJOO_OUTPUT).compCode != 0 || app.Put("m" + f[1], KJPMO_NO_SYNCPOINT, KJPER_PERSISTENT).compCode != 0)
        return 12;
      app.Close();
    } else if (f[0] == "check") {
      app.queue = f[1];
      std::vector<int32_t> depth(1);
      std::string data;
      const bool ok = app.Open(KJOO_INQUIRE | KJOO_INPUT_AS_Q_DEF).compCode == 0 &&
                      app.Inquire({kMaxDepth}, &depth, nullptr).compCode == 0 &&
                      app.Get(KJGMO_NO_SYNCPOINT, &data).compCode == 0 && data == "m" + f[1];
      kjmtest::RecordResult("check-" + f[1], ok ? depth[0] : -1);
      app.Close();
    } else if (f[0] == "pad") {
      std::string name = Padded(f[1], 48);
      const int32_t length = f.size() > 4 ? std::stoi(f[4]) : 456;
      int32_t cc = 0, rs = 0;
      lpiSPICreateScratchPad(app.hconn, name.data(), length, 1, &cc, &rs);
      if (cc != 0) return 13;
      KJHOBJ pad = 0;
      lpiSPIOpenScratchPad(app.hconn, name.data(), &pad, &cc, &rs);
      if (cc != 0) return 14;
      struct {
        int32_t pad, offset, length;
        char result[20];
        char data[456];
      } r{};
      SyncKeyRecord record;
      std::memset(&record, ' ', sizeof record);
      std::memcpy(record.Key + 48, f[2].data(), f[2].size());
      record.PadNumber = static_cast<uint32_t>(std::stoul(f[3]));
      r.length = static_cast<int32_t>(sizeof record);
      std::memcpy(r.data, &record, sizeof record);
      if (length >= r.length) {
        lpiSPIUpdateScratchPad(app.hconn, pad, 0, 32 + r.length, &r, &cc, &rs);
        if (cc != 0) return 15;
      }
      lpiSPICloseScratchPad(app.hconn, &pad, &cc, &rs);
    } else if (f[0] == "gone") {
      std::string name = Padded(f[1], 48);
      KJHOBJ pad = 0;
      int32_t cc = 0, rs = 0;
      lpiSPIOpenScratchPad(app.hconn, name.data(), &pad, &cc, &rs);
      kjmtest::RecordResult("gone-" + f[1], rs);
      if (cc == 0) lpiSPICloseScratchPad(app.hconn, &pad, &cc, &rs);
    } else if (f[0] == "delete") {
      std::string name = Padded(f[1], 48);
      int32_t cc = 0, rs = 0;
      lpiSPIDeleteScratchPad(app.hconn, name.data(), &cc, &rs);
      if (cc != 0) return 16;
    }
  }
  return app.Disconnect().compCode == 0 ? 0 : 17;
}

// The records of a synchronisation file in key order: channel name (trimmed) and last word.
std::vector<std::pair<std::string, uint32_t>> SyncRecords(const std::string &file) {
  std::vector<std::pair<std::string, uint32_t>> out;
  KeyedRecordFileHandle *h = nullptr;
  if (rflOpen(file.c_str(), 332, rflMODE_READ, &h) != 0) return out;
  SyncKeyRecord r;
  std::memset(&r, 0, sizeof r);
  for (int32_t type = rflREAD_EQUAL_OR_NEXT;; type = rflREAD_NEXT) {
    char key[332];
    std::memcpy(key, &r, sizeof key);
    int32_t length = sizeof r;
    if (rflReadK(h, key, &r, &length, type) != 0) break;
    std::string name(r.Key + 48, 20);
    name.erase(name.find_last_not_of(' ') + 1);
    out.emplace_back(name, static_cast<uint32_t>(r.PadNumber));
  }
  rflClose(h);
  return out;
}

struct Block {
  std::string kind, name, path;
};

// The blocks dspkjfls printed: a kind word and name, the file's path, an empty line.
std::vector<Block> Blocks(const std::string &out) {
  static const std::regex block("(CATALOGUE|QMGR|PROCESS|QALIAS|QLOCAL|QMODEL|QREMOTE|NAMELIST) *([^\n]*)\n(/[^\n]*)\n\n");
  std::vector<Block> blocks;
  for (std::sregex_iterator i(out.begin(), out.end(), block), end; i != end; ++i)
    blocks.push_back({(*i)[1].str(), (*i)[2].str(), (*i)[3].str()});
  return blocks;
}

class ObjectFileCommands : public kjmtest::QueueManagerFixture {
 protected:
  std::string QMgrDirectory() const { return path(std::string("qmgrs/") + kjmtest::kDir); }
  int Steps(const std::vector<std::string> &steps) {
    Child c = Child::Start("media_steps", steps);
    return kjmtest::ExitCode(c.Wait());
  }
};

// Media images need a linear log and its archive process.
class MediaImageCommands : public ObjectFileCommands {
 protected:
  void SetUp() override {
    ObjectFileCommands::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(LinkStaged("akjharmx"));
    const std::string ini = path("kjs.ini");
    kjmtest::WriteFile(ini, ReadFile(ini) + "LogDefaults:\n   LogType=LINEAR\n");
  }
  // Overwrites the start of a queue's file, as a disk that lost its writes would leave it.
  void Damage(const std::string &queueDir) {
    const std::string file = QMgrDirectory() + "/queues/" + queueDir + "/q";
    const int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << file;
    const std::string junk(512, 'X');
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    close(fd);
  }
};

TEST_F(ObjectFileCommands, DspkjflsShowsTheFileOfEachMatchingObjectAndEveryOutcomeExitsZero) {
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string out;
  const std::string qm = kjmtest::kQM;

  ASSERT_EQ(RunWithOutput({"dspkjfls", "-m", qm, "SYSTEM.DEFAULT.LOCAL.QUEUE"}, &out), 0);
  EXPECT_EQ(out.rfind("Display file names\n\n", 0), 0u) << out;
  std::vector<Block> blocks = Blocks(out);
  ASSERT_EQ(blocks.size(), 1u) << out;
  EXPECT_EQ(blocks[0].kind, "QLOCAL");
  EXPECT_EQ(blocks[0].name, "SYSTEM.DEFAULT.LOCAL.QUEUE");
  struct stat st;
  EXPECT_EQ(stat(blocks[0].path.c_str(), &st), 0) << blocks[0].path;
  EXPECT_EQ(blocks[0].path.rfind(QMgrDirectory() + "/", 0), 0u) << blocks[0].path;

  // Every kind of queue the generic name matches, aliases first.
  ASSERT_EQ(RunWithOutput({"dspkjfls", "-m", qm, "-t", "q", "SYSTEM.*"}, &out), 0);
  blocks = Blocks(out);
  ASSERT_GT(blocks.size(), 2u) << out;
  EXPECT_EQ(blocks.front().kind, "QALIAS") << out;
  const std::vector<std::string> order = {"QALIAS", "QLOCAL", "QMODEL", "QREMOTE"};
  size_t at = 0;
  for (const Block &b : blocks) {
    while (at < order.size() && order[at] != b.kind) ++at;
    ASSERT_LT(at, order.size()) << b.kind << " " << b.name << " out of order:\n" << out;
    EXPECT_EQ(b.name.rfind("SYSTEM.", 0), 0u) << b.name;
    EXPECT_EQ(stat(b.path.c_str(), &st), 0) << b.path;
  }

  // Every object: the catalogue and the queue manager first.
  ASSERT_EQ(RunWithOutput({"dspkjfls", "-m", qm, "*"}, &out), 0);
  blocks = Blocks(out);
  ASSERT_GT(blocks.size(), 2u) << out;
  EXPECT_EQ(blocks[0].kind + " " + blocks[0].name, "CATALOGUE Object catalogue") << out;
  EXPECT_EQ(blocks[1].kind, "QMGR") << out;

  ASSERT_EQ(RunWithOutput({"dspkjfls", "-m", qm, "-t", "qmgr", "ANY.NAME"}, &out), 0);
  blocks = Blocks(out);
  ASSERT_EQ(blocks.size(), 1u) << out;
  EXPECT_EQ(blocks[0].kind, "QMGR");
  EXPECT_EQ(blocks[0].name, "Queue manager object");
  EXPECT_EQ(stat(blocks[0].path.c_str(), &st), 0) << blocks[0].path;

  struct Refused {
    std::vector<std::string> words;
    const char *message;
    bool usage;
  } refused[] = {
      {{"dspkjfls", "-m", qm, "NO.SUCH.*"}, "No objects were processed.", false},
      {{"dspkjfls", "-m", qm, "-t", "queues", "SYSTEM.*"}, "Argument t of", true},
      {{"dspkjfls", "-m", qm, "A", "B"}, "The number of arguments is not right.", true},
      {{"dspkjfls", "-m", qm}, "The number of arguments is not right.", true},
      {{"dspkjfls", "-x", "SYSTEM.*"}, "Argument -x of", true},
      // Cut to 48 it would name another queue manager.
      {{"dspkjfls", "-m", qm + std::string(49 - qm.size(), 'X'), "SYSTEM.*"}, "The queue manager name is not valid or not known.", false},
  };
  for (const Refused &r : refused) {
    EXPECT_EQ(RunWithOutput(r.words, &out), 0) << r.words.back();
    EXPECT_NE(out.find(r.message), std::string::npos) << r.words.back() << ": " << out;
    EXPECT_EQ(out.find("Usage: dspkjfls") != std::string::npos, r.usage) << r.words.back() << ": " << out;
    EXPECT_TRUE(Blocks(out).empty()) << out;
  }
  EXPECT_EQ(RunWithOutput({"dspkjfls", "?"}, &out), 0);
  EXPECT_NE(out.find("Usage: dspkjfls"), std::string::npos) << out;
  // A circular log keeps no media images.
  EXPECT_NE(RunWithOutput({"rcdkjimg", "-m", qm, "-t", "ql", "SYSTEM.DEFAULT.LOCAL.QUEUE"}, &out), 0);
  EXPECT_NE(out.find("Media images cannot be recorded or used on this queue manager."), std::string::npos) << out;
  End();
}

TEST_F(MediaImageCommands, ImagesAreRecordedAndADamagedQueueIsRecreatedFromItsImage) {
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Steps({"define:IMG.A", "define:IMG.B", "define:IMG.C"}), 0);
  const std::string qm = kjmtest::kQM;
  std::string out;
  EXPECT_EQ(RunWithOutput({"rcdkjimg", "-m", qm, "-t", "ql", "IMG.A"}, &out), 0) << out;
  EXPECT_EQ(out, "The media image of object IMG.A, type qlocal, was recorded.\n");
  EXPECT_EQ(RunWithOutput({"rcdkjimg", "-m", qm, "-z", "-t", "ql", "IMG.A"}, &out), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(RunWithOutput({"rcdkjimg", "-m", qm, "-t", "q", "SYSTEM.*"}, &out), 0) << out;
  const std::regex recorded("The media image of object (SYSTEM\\.[A-Z.]+), type queue, was recorded\\.\n");
  const auto lines = std::distance(std::sregex_iterator(out.begin(), out.end(), recorded), std::sregex_iterator());
  EXPECT_GT(lines, 3) << out;
  EXPECT_EQ(out.find("IMG."), std::string::npos) << out;
  EXPECT_EQ(RunWithOutput({"rcdkjimg", "-m", qm, "-t", "qmgr", "IGNORED"}, &out), 0) << out;
  EXPECT_EQ(out, "The media image of object " + qm + ", type qmgr, was recorded.\n");

  struct Refused {
    std::vector<std::string> words;
    const char *message;
    bool usage;
  } refused[] = {
      {{"rcdkjimg", "-m", qm, "-t", "ql", "NO.SUCH.Q"}, "Object NO.SUCH.Q, type qlocal, does not exist.", false},
      {{"rcdkjimg", "-m", qm, "-t", "q", "NONE.*"}, "No objects were processed.", false},
      {{"rcrkjobj", "-m", qm, "-t", "qmgr"}, "AKJ7027: Argument t of ", true},
      {{"rcdkjimg", "-m", qm, "IMG.A"}, "The number of arguments is not right.", true},
      {{"rcdkjimg", "-m", qm, "-t", "ql"}, "The object name is missing.", true},
      {{"rcdkjimg", "-m", qm, "-t", "ql", "IMG.A", "IMG.B"}, "The number of arguments is not right.", true},
      {{"rcdkjimg", "-m", qm, "-t", "queues", "IMG.A"}, "AKJ7027: Argument t of ", true},
      {{"rcdkjimg", "-m", qm, "-x", "-t", "ql", "IMG.A"}, "AKJ7027: Argument -x of ", true},
      {{"rcdkjimg", "-m", qm, "-t", "ql", std::string(49, 'Q')}, "is not valid.", true},
      {{"rcrkjobj", "-m", qm + std::string(49, 'X'), "-t", "ql", "IMG.A"},
       "The queue manager name is not valid or not known.", false},
  };
  for (const Refused &r : refused) {
    EXPECT_NE(RunWithOutput(r.words, &out), 0) << r.message;
    EXPECT_NE(out.find(r.message), std::string::npos) << r.message << ": " << out;
    EXPECT_EQ(out.find("Usage: " + r.words[0]) != std::string::npos, r.usage) << r.message << ": " << out;
    EXPECT_EQ(out.find("was re"), std::string::npos) << out;
  }
  // -z after a fault keeps the fault quiet too.
  EXPECT_NE(RunWithOutput({"rcdkjimg", "-m", qm, "-t", "queues", "-z", "IMG.A"}, &out), 0);
  EXPECT_EQ(out, "");
  End();

  Damage("IMG!B");
  // IMG.C's file removed by hand.
  ASSERT_EQ(unlink((QMgrDirectory() + "/queues/IMG!C/q").c_str()), 0);
  // The start finds the queue's file damaged, and the other's missing, and says so.
  for (const char *probe : {"AQ135000", "AD004001", "AQ158001", "AQ135008"}) AllowFfst(probe);
  ASSERT_NO_FATAL_FAILURE(Start());
  // The damaged queue is shown and passed over; its fault is the exit status.
  EXPECT_NE(RunWithOutput({"rcdkjimg", "-m", qm, "-t", "q", "IMG.*"}, &out), 0) << out;
  EXPECT_NE(out.find("The media image of object IMG.A, type queue, was recorded."), std::string::npos) << out;
  EXPECT_NE(out.find("Object IMG.B, type queue, is damaged."), std::string::npos) << out;
  for (const char *q : {"IMG.B", "IMG.C"}) {
    EXPECT_EQ(RunWithOutput({"rcrkjobj", "-m", qm, "-t", "ql", q}, &out), 0) << out;
    EXPECT_EQ(out, std::string("Object ") + q + ", type qlocal, was recreated.\n");
  }
  // Each with its own attributes and its message.
  std::remove(path("results").c_str());
  ASSERT_EQ(Steps({"check:IMG.B", "check:IMG.C"}), 0);
  kjmtest::ExpectRecorded(kjmtest::RecordedResults(root()), {{"check-IMG.B", 1234}, {"check-IMG.C", 1234}});
  End();
}

TEST_F(ObjectFileCommands, TheSynchronisationFileIsRebuiltFromTheChannelPadsAndKeptWhenTheRebuildFails) {
  ASSERT_NO_FATAL_FAILURE(Create());
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string qm = kjmtest::kQM;
  const std::string file = QMgrDirectory() + "/AKJRSYNA.DAT";
  // The file as an earlier rebuild left it.
  KeyedRecordFileHandle *h = nullptr;
  ASSERT_EQ(rflOpen(file.c_str(), 332, rflMODE_UPDATE, &h), 0);
  SyncKeyRecord old;
  std::memset(&old, ' ', sizeof old);
  std::memcpy(old.Key + 48, "OLD", 3);
  ASSERT_EQ(rflWrite(h, &old, sizeof old), 0);
  ASSERT_EQ(rflClose(h), 0);
  const std::string before = ReadFile(file);
  // CH.A and CH.C hold one channel's record: the later pad is obsolete. A pad too short to hold a
  // record cannot be read: the rebuild fails after it has begun writing.
  ASSERT_EQ(Steps({"pad:%CHLBATCH.0:CH.0:3:64", "pad:%CHLBATCH.A:CH.A:7", "pad:%CHLBATCH.B:CH.B:9",
                   "pad:%CHLBATCH.C:CH.A:50", "pad:OTHER.PAD:CH.X:90"}),
            0);
  std::string out;
  EXPECT_NE(RunWithOutput({"rcrkjobj", "-m", qm, "-t", "syncfile"}, &out), 0) << out;
  EXPECT_EQ(out.find("rebuilt"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(file), before) << "a failed rebuild leaves the old file";
  EXPECT_NE(access((file + ".rebuild").c_str(), F_OK), 0) << "and nothing of the new one";

  ASSERT_EQ(Steps({"delete:%CHLBATCH.0"}), 0);
  EXPECT_EQ(RunWithOutput({"rcrkjobj", "-m", qm, "-t", "syncfile", "ignored"}, &out), 0) << out;
  EXPECT_NE(out.find("The channel synchronisation file was rebuilt."), std::string::npos) << out;
  // The first record's last word is above every other's.
  const std::vector<std::pair<std::string, uint32_t>> want = {{"", 11}, {"CH.A", 7}, {"CH.B", 9}};
  EXPECT_EQ(SyncRecords(file), want);
  std::remove(path("results").c_str());
  ASSERT_EQ(Steps({"gone:%CHLBATCH.A", "gone:%CHLBATCH.C", "gone:OTHER.PAD"}), 0);
  kjmtest::ExpectRecorded(kjmtest::RecordedResults(root()),
                          {{"gone-%CHLBATCH.A", 0}, {"gone-%CHLBATCH.C", KJRC_UNKNOWN_OBJECT_NAME}, {"gone-OTHER.PAD", 0}});
  End();
}

}  // namespace
