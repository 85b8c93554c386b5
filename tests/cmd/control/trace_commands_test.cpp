// The trace commands as a user runs them: strkjtrc and endkjtrc edit the
// machine-wide trace control segment (read back here after every run), a
// process of the traced queue manager then writes its trace file, and
// dspkjtrc formats it with our format description file. The programs run
// from the test's own install tree without the message catalogue, so each
// message shows as its "AKJnnnn" line; one case reads the catalogue's text
// for the inserts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common_services.h"
#include "paths.h"
#include "queue_manager_fixture.h"
#include "trace.h"

namespace {

using kjmtest::QueueManagerFixture;

// The name holds a dot because its directory name then differs from it ('.' becomes '!'). The
// tests can so tell whether an entry of the segment is keyed by the directory or by the queue
// manager's own name.
constexpr const char *kTraced = "TRC.QM";
constexpr const char *kTracedDir = "TRC!QM";

// The segment as it is now; all zero when there is none yet.
TraceControlMemory Segment() {
  TraceControlMemory out{};
  char errors[XCS_MAX_PATH];
  if (xcsBuildPath(xcsPATH_ERRORS, nullptr, errors, sizeof errors) != 0) return out;
  // Size 0 and no create flag make this a pure lookup: it gives -1 where no segment exists, and
  // reading never makes one. The stranger test relies on that when it checks that nothing was
  // created.
  const int id = shmget(xcsFtok(errors, 'M'), 0, 0);
  if (id < 0) return out;
  void *p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void *>(-1)) return out;
  // A copy is returned, so a snapshot stays as it was after the detach and can be compared with
  // one taken after a later command.
  std::memcpy(&out, p, sizeof out);
  shmdt(p);
  return out;
}

// Changes the segment in place, as another trace command would have.
template <typename F>
void EditSegment(F edit) {
  char errors[XCS_MAX_PATH];
  ASSERT_EQ(xcsBuildPath(xcsPATH_ERRORS, nullptr, errors, sizeof errors), 0);
  // The segment must exist already, so a test runs strkjtrc first. A failed assertion returns from
  // this function only, not from the test that called it. No lock is taken here: call it between
  // commands, not while one runs.
  const int id = shmget(xcsFtok(errors, 'M'), 0, 0);
  ASSERT_GE(id, 0);
  void *p = shmat(id, nullptr, 0);
  ASSERT_NE(p, reinterpret_cast<void *>(-1));
  edit(static_cast<TraceControlMemory *>(p));
  shmdt(p);
}

// Index of the entry keyed so, or -1.
int EntryOf(const TraceControlMemory &s, const std::string &key) {
  // A free entry has an empty name and is passed over, so an empty key finds nothing. The index is
  // returned rather than the entry because the tests also check which slot was taken.
  for (int i = 0; i < xtrCTL_ENTRIES; ++i)
    if (s.Entries[i].QMName[0] != '\0' && key == s.Entries[i].QMName) return i;
  return -1;
}

// Compares all bytes, reserved fields and unused entries included, so a stray write anywhere in
// the segment shows. Two snapshots taken while no segment exists are both zero and count as the
// same.
bool SameSegment(const TraceControlMemory &a, const TraceControlMemory &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Adds the trace commands to the install tree of the base fixture and takes the message catalogue
// away, so that the tests can compare whole outputs with message numbers.
class TraceCommands : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that call. Without this check
    // the steps below would run on a tree that is half made.
    if (HasFatalFailure() || IsSkipped()) return;
    for (const char *p : {"strkjtrc", "endkjtrc", "dspkjtrc"}) {
      const std::string staged = std::string(KJM_STAGE_DIR) + "/bin/" + p;
      // A program that is not staged is passed over without a failure here; it is then simply
      // absent from the install tree.
      if (access(staged.c_str(), X_OK) == 0) {
        ASSERT_EQ(symlink(staged.c_str(), (install_ + "/bin/" + p).c_str()), 0);
      }
    }
    RemoveCatalogue();
    if (HasFatalFailure()) return;
    const std::string system = path("qmgrs/@SYSTEM");
    ASSERT_EQ(mkdir(system.c_str(), 0775), 0);
    ASSERT_TRUE(kjmtest::GiveToProductUser(system));
  }

  // A queue manager in kjs.ini alone, without trees: enough for endkjtrc, which does not check them.
  void DefineOnly(const std::string &name) {
    // The file is read and written back with one more stanza, so queue managers defined before are
    // kept. Directory is the name unchanged, so give a name that can serve as its own directory
    // name, such as OTHER4; the segment's entries are looked up by that.
    const std::string ini = kjmtest::ReadFile(path("kjs.ini"));
    kjmtest::WriteFile(path("kjs.ini"), ini + "QueueManager:\n   Name=" + name + "\n   Prefix=" + root() +
                                            "\n   Directory=" + name + "\n");
  }

  struct Outcome {
    int status;
    std::string said;
  };
  // Asserts nothing itself, so that a test can check the status and the text of a success and of a
  // refusal alike.
  Outcome Command(const std::vector<std::string> &words) {
    Outcome o;
    o.status = RunWithOutput(words, &o.said);
    return o;
  }
};

// The message lines of a catalogue-less run.
std::string Lines(std::initializer_list<const char *> ids) {
  // Lines({"7027", "5610"}) gives "AKJ7027\nAKJ5610\n". The tests compare it for equality, so the
  // order of the numbers and the absence of further lines are checked too.
  std::string out;
  for (const char *id : ids) out += std::string("AKJ") + id + "\n";
  return out;
}

TEST_F(TraceCommands, StartFillsTheQueueManagersEntryOrTheGlobalWordAndRefusalsChangeNothing) {
  Create(kTraced);
  // Each run in turn, on the segment the runs before it left.
  struct Step {
    std::vector<std::string> args;
    // What the segment must hold after the run. A start replaces the entry's values and does not
    // add to them: api with comms gives 0x3, and lqmdata after it gives 0x400 alone, with the
    // limit of 5000000 back at 0. The run with -e and no -m changes the global word and leaves the
    // entry at 0x400. Leaving out -t gives the same mask as "-t all".
    uint32_t entryMask, entryLimit, global;
  } steps[] = {
      {{"-m", kTraced}, 0x34FFFF, 0, 0},
      {{"-m", kTraced, "-t", "api", "-t", "comms", "-l", "5"}, 0x3, 5000000, 0},
      {{"-m", kTraced, "-t", "lqmdata"}, 0x400, 0, 0},
      {{"-e", "-t", "detail"}, 0x400, 0, 0x80000},
      {{"-t", "all", "-m", kTraced, "-e", "-l", "4293"}, 0x34FFFF, 4293000000u, 0x34FFFF},
  };
  for (const Step &s : steps) {
    std::vector<std::string> words = {"strkjtrc"};
    words.insert(words.end(), s.args.begin(), s.args.end());
    const Outcome o = Command(words);
    EXPECT_EQ(o.status, 0) << words[1] << o.said;
    EXPECT_EQ(o.said, "");
    const TraceControlMemory seg = Segment();
    EXPECT_EQ(std::memcmp(seg.StrucId, "XTTS", 4), 0);
    const int i = EntryOf(seg, kTracedDir);
    // Index 0 in each round shows that a repeated start reuses its entry instead of taking a
    // second one. It has to be an ASSERT: the lines below index the array with it, and -1 would
    // lie outside.
    ASSERT_EQ(i, 0) << "the entry is keyed by the directory name";
    EXPECT_EQ(seg.Entries[i].Options, s.entryMask) << words.size();
    EXPECT_EQ(seg.Entries[i].MaxFileSize, s.entryLimit);
    EXPECT_EQ(seg.GlobalOptions, s.global);
    EXPECT_EQ(EntryOf(seg, kTraced), -1);
  }

  // One character more than the 48 to which queue manager names are padded. It is refused just
  // like the unknown name NOPE, with status 72 and message 7048.
  const std::string longName(49, 'Q');
  // Bad words end with 71, a queue manager that cannot be used with 72. The limit counts in
  // millions: 4293 was taken above as 4293000000, while 4294 is refused. 4294967296 is 2 to the
  // power 32 and would become 0 if it were cut to 32 bits, so it must be refused before any such
  // cut.
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string said;
  } refusals[] = {
      {{"-m", kTraced, "-l", "4294"}, 71, Lines({"5635"})},
      {{"-m", kTraced, "-l", "4294967296"}, 71, Lines({"5635"})},
      {{"-m", kTraced, "-l", "0"}, 71, Lines({"5635"})},
      {{"-m", kTraced, "-l", "5x"}, 71, Lines({"5635"})},
      {{"-m", kTraced, "-t", "API"}, 71, Lines({"7027", "7024", "5610"})},
      {{"-t", "api"}, 71, Lines({"7027", "7024", "5610"})},
      {{"-m", kTraced, "-m", kTraced}, 71, Lines({"7027", "7024", "5610"})},
      {{"-m", kTraced, "-q"}, 71, Lines({"7027", "7024", "5610"})},
      {{"-m"}, 71, Lines({"7027", "7024", "5610"})},
      {{"-e", "operand"}, 71, Lines({"7965", "7024", "5610"})},
      {{"-m", "NOPE"}, 72, Lines({"7048"})},
      {{"-m", longName}, 72, Lines({"7048"})},
      {{"?"}, 71, Lines({"5610"})},
  };
  // One snapshot serves all the refusals, so a change made by any of them fails its own round and
  // the rounds after it.
  const TraceControlMemory before = Segment();
  for (const Refusal &r : refusals) {
    std::vector<std::string> words = {"strkjtrc"};
    words.insert(words.end(), r.args.begin(), r.args.end());
    const Outcome o = Command(words);
    EXPECT_EQ(o.status, r.status) << r.args.back();
    EXPECT_EQ(o.said, r.said) << r.args.back();
    EXPECT_TRUE(SameSegment(Segment(), before)) << r.args.back();
  }

  // With the catalogue the complaint names the option and the program.
  setenv("AKJ_INSTALL_ROOT", KJM_STAGE_DIR, 1);
  // The patterns allow a path before the program's name. A bad value and a missing -m are reported
  // by the bare letter, as t and m, but an unknown option with its dash, as -x.
  Outcome o = Command({"strkjtrc", "-m", kTraced, "-t", "API"});
  EXPECT_TRUE(std::regex_search(o.said, std::regex("Argument t of \\S*strkjtrc is not valid"))) << o.said;
  o = Command({"strkjtrc", "-t", "api"});
  EXPECT_TRUE(std::regex_search(o.said, std::regex("Argument m of \\S*strkjtrc is not valid"))) << o.said;
  o = Command({"strkjtrc", "-m", kTraced, "-x"});
  EXPECT_TRUE(std::regex_search(o.said, std::regex("Argument -x of \\S*strkjtrc is not valid"))) << o.said;
  EXPECT_TRUE(SameSegment(Segment(), before));
}

TEST_F(TraceCommands, NineQueueManagersFillTheSegmentUntilEndFreesAnEntry) {
  Create(kTraced);
  ASSERT_EQ(Run({"strkjtrc", "-e", "-t", "api"}), 0);  // the segment exists from here on
  // The entries are filled by hand, which spares the test a real queue manager for each slot. The
  // command before this used -e without -m, so it made the segment and set the global word to 0x1
  // without taking an entry.
  EditSegment([](TraceControlMemory *s) {
    for (int i = 0; i < xtrCTL_ENTRIES; ++i) {
      std::snprintf(s->Entries[i].QMName, xtrCTL_QM_NAME_LENGTH, "OTHER%d", i);
      s->Entries[i].Options = 0x1;
    }
  });
  const TraceControlMemory full = Segment();
  // With no free entry the start must fail and must not push out another queue manager's entry,
  // which the comparison with the full segment proves.
  Outcome o = Command({"strkjtrc", "-m", kTraced});
  EXPECT_EQ(o.status, 71);
  EXPECT_EQ(o.said, Lines({"8304"}));
  EXPECT_TRUE(SameSegment(Segment(), full));

  // The name has to be in kjs.ini with the directory OTHER4, since that is the key written into
  // slot 4 above.
  DefineOnly("OTHER4");
  o = Command({"endkjtrc", "-m", "OTHER4"});
  EXPECT_EQ(o.status, 0) << o.said;
  TraceControlMemory s = Segment();
  EXPECT_EQ(s.Entries[4].QMName[0], '\0');
  EXPECT_EQ(s.Entries[4].Options, 0u);
  // The global word still has the 0x1 of the first command: ending one queue manager's trace
  // leaves it alone.
  EXPECT_EQ(s.GlobalOptions, 0x1u);

  EXPECT_EQ(Run({"strkjtrc", "-m", kTraced, "-t", "comms"}), 0);
  s = Segment();
  EXPECT_EQ(EntryOf(s, kTracedDir), 4) << "the freed entry is taken";
  EXPECT_EQ(s.Entries[4].Options, 0x2u);
}

TEST_F(TraceCommands, EndClearsWhatItNamesAndRefusesBadLines) {
  Create(kTraced);
  ASSERT_EQ(Run({"strkjtrc", "-m", kTraced, "-e", "-l", "7"}), 0);
  // A bystander in slot 3, with slots 1 and 2 left empty. Its values are not zero, so that a
  // command which clears too much is noticed.
  EditSegment([](TraceControlMemory *s) {
    std::strcpy(s->Entries[3].QMName, "OTHER");
    s->Entries[3].Options = 0x20;
    s->Entries[3].MaxFileSize = 9;
  });
  const TraceControlMemory start = Segment();
  // -a stands alone: with -e or -m it is refused, and so is a command line with no options at all.
  // Only a status other than zero is asked for here, while the messages must match exactly.
  struct Refusal {
    std::vector<std::string> args;
    std::string said;
  } refusals[] = {
      {{"-a", "-e"}, Lines({"7027", "7024", "5611"})},
      {{"-m", kTraced, "-a"}, Lines({"7027", "7024", "5611"})},
      {{}, Lines({"7965", "7024", "5611"})},
      {{"-e", "operand"}, Lines({"7965", "7024", "5611"})},
      {{"-x"}, Lines({"7027", "7024", "5611"})},
      {{"-m", std::string(49, 'Q')}, Lines({"7048"})},
  };
  for (const Refusal &r : refusals) {
    std::vector<std::string> words = {"endkjtrc"};
    words.insert(words.end(), r.args.begin(), r.args.end());
    const Outcome o = Command(words);
    EXPECT_NE(o.status, 0);
    EXPECT_EQ(o.said, r.said) << words.size();
    EXPECT_TRUE(SameSegment(Segment(), start));
  }
  // A queue manager without an entry, and one not defined at all: nothing changes, and that is no error.
  DefineOnly("UNTRACED");
  // strkjtrc refuses NOPE with 72, but endkjtrc accepts it and does nothing. Only the name of 49
  // characters, in the table above, is refused.
  for (const char *qm : {"UNTRACED", "NOPE"}) {
    const Outcome o = Command({"endkjtrc", "-m", qm});
    EXPECT_EQ(o.status, 0) << qm << o.said;
    EXPECT_TRUE(SameSegment(Segment(), start)) << qm;
  }

  EXPECT_EQ(Run({"endkjtrc", "-m", kTraced}), 0);
  TraceControlMemory s = Segment();
  EXPECT_EQ(EntryOf(s, kTracedDir), -1);
  // The three fields joined by OR are zero only if each of them is zero. Slot 0 is the one the
  // start took in the empty segment.
  EXPECT_EQ(s.Entries[0].Options | s.Entries[0].MaxFileSize | s.Entries[0].Reserved, 0u);
  EXPECT_EQ(s.GlobalOptions, 0x34FFFFu);
  EXPECT_EQ(s.Entries[3].Options, 0x20u);

  EXPECT_EQ(Run({"endkjtrc", "-e"}), 0);
  EXPECT_EQ(Segment().GlobalOptions, 0u);

  // Fills an entry and the global word again, so that -a has both to clear, together with the
  // bystander still in slot 3.
  ASSERT_EQ(Run({"strkjtrc", "-m", kTraced, "-e"}), 0);
  EXPECT_EQ(Run({"endkjtrc", "-a"}), 0);
  s = Segment();
  EXPECT_EQ(s.GlobalOptions, 0u);
  for (const TraceControlEntry &e : s.Entries) {
    EXPECT_EQ(e.QMName[0], '\0');
    EXPECT_EQ(e.Options, 0u);
  }
}

// Runs argv[2...] as the local stranger, its standard error into the file argv[1].
KJM_CHILD(stranger_trace_command) {
  // Opened before the change of user, as the stranger may have no right to write in the test's
  // directory. The descriptor put in place of standard error stays open across execv.
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // 97, 98 and 99 tell a failure of this child's own steps from the 71 expected of the command.
  // execv returns only when it fails, so 98 means that the program could not be run.
  if (fd < 0 || dup2(fd, 2) < 0) return 97;
  if (!kjmtest::BecomeStranger()) return 99;
  execv(argv[2], argv + 2);
  return 98;
}

// Whether the trace lock ('S') or the control segment ('M') exists.
bool TraceObjectExists(int letter) {
  // Looks up without creating, for the same reason as Segment. A path that cannot be built counts
  // as "does not exist", and any letter other than 'S' is looked up as shared memory.
  char errors[XCS_MAX_PATH];
  if (xcsBuildPath(xcsPATH_ERRORS, nullptr, errors, sizeof errors) != 0) return false;
  const int32_t key = xcsFtok(errors, letter);
  return letter == 'S' ? semget(key, 0, 0) >= 0 : shmget(key, 0, 0) >= 0;
}

TEST_F(TraceCommands, AUserOutsideTheProductGroupChangesNothing) {
  // Each command as the stranger: refused as the trace lock's, exit 71 with AKJ6109.
  const auto refused = [&](const std::string &command) {
    // Neither -e nor -a names a queue manager, so the refusal cannot come from a name that is not
    // defined.
    kjmtest::Child c = kjmtest::Child::Start(
        "stranger_trace_command", {path("stranger.err"), install_ + "/bin/" + command, command == "strkjtrc" ? "-e" : "-a"});
    const int status = c.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 71) << command << ": " << status;
    EXPECT_EQ(kjmtest::ReadFile(path("stranger.err")), "AKJ6109\n") << command << ": the trace lock's refusal, 0x40406109";
  };
  // Before anyone made the lock and the segment: the stranger makes neither, so that it
  // cannot keep them from the product group.
  if (TraceObjectExists('S') || TraceObjectExists('M')) GTEST_SKIP() << "the trace objects exist already";
  // This round has to come before the strkjtrc below, which makes the lock and the segment.
  // Afterwards it could no longer be seen whether the stranger had made them.
  for (const std::string command : {"strkjtrc", "endkjtrc"}) {
    refused(command);
    EXPECT_FALSE(TraceObjectExists('S') || TraceObjectExists('M')) << command;
  }

  // Now the objects exist, made by a permitted user with a global word that is not zero. The
  // second round shows that the stranger can neither set nor clear anything in them.
  ASSERT_EQ(Run({"strkjtrc", "-e", "-t", "api"}), 0);
  const TraceControlMemory before = Segment();
  for (const std::string command : {"strkjtrc", "endkjtrc"}) {
    refused(command);
    EXPECT_TRUE(SameSegment(Segment(), before)) << command;
  }
}

// The trace files of the data root's trace directory.
std::vector<std::string> TraceFiles(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  // If the directory cannot be opened the condition is null at once and the list stays empty. The
  // names come in the order readdir gives them, unsorted, so callers search the list.
  while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".TRC") == 0) out.push_back(dir + "/" + name);
  }
  if (d != nullptr) closedir(d);
  return out;
}

TEST_F(TraceCommands, AProcessOfTheTracedQueueManagerWritesATraceFile) {
  Create(kTraced);
  Start(kTraced);
  ASSERT_EQ(Run({"strkjtrc", "-m", kTraced}), 0);
  // Taken after the trace was switched on, because processes of the queue manager that already run
  // may have begun files by then. Only files that appear later are looked at.
  const std::vector<std::string> before = TraceFiles(path("trace"));
  // A connect and disconnect: the application's process is connected to the queue manager's subpool.
  ASSERT_EQ(Steps("", kTraced), 0);
  std::vector<std::string> written;
  for (const std::string &f : TraceFiles(path("trace"))) {
    struct stat st;
    if (std::find(before.begin(), before.end(), f) == before.end() && stat(f.c_str(), &st) == 0 && st.st_size > 0)
      written.push_back(f);
  }
  ASSERT_FALSE(written.empty()) << "no new trace file";
  EXPECT_EQ(Run({"endkjtrc", "-a"}), 0);
  // Once the queue manager has ended no process writes on: every file is whole.
  End(kTraced);
  const std::string header = "ID     ELAPSED_MICROSEC DELTA_MICROSEC  APPL    SYSCALL KERNEL  INTERRUPT\n";
  // Each record's first line as our templates write it (a data record's bytes follow in hexadecimal).
  static const std::regex heads(
      "30d     [0-9]+ +[0-9]+ +(API|CEI|FNC) (entry|exit ) comp [0-9]+ fn [0-9]+ (value|rc) [0-9A-F]{8} "
      "pid [0-9]+ tid [0-9]+ depth [0-9]+"
      "|30d     [0-9]+ +[0-9]+ +Start      comp [0-9]+ fn [0-9]+ pid [0-9]+ tid [0-9]+"
      "|30e     [0-9]+ +[0-9]+ +(Text      |API text  |Comment [123] |Channel   |"
      "(Parms     |Detail    |API parms )comp [0-9]+ fn [0-9]+)"
      "|30e     [0-9]+ +[0-9]+ +(Data      |API data  |Received   length [0-9]+|Sent       length [0-9]+)"
      "(comp [0-9]+ fn [0-9]+ length [0-9]+)?"
      "|30e     [0-9]+ +[0-9]+ +FFST      comp [0-9]+ fn [0-9]+ probe [0-9]+ rc [0-9A-F]{8} arith1 [0-9]+ arith2 [0-9]+");
  for (const std::string &file : written) {
    const pid_t pid = Spawn({"dspkjtrc", "-o", path("formatted.out"), file}, "", path("formatted.err"));
    // Status 0 says little here, as dspkjtrc also ends with 0 after a refusal or an early end. The
    // empty error file checked below is what shows that the whole trace was formatted.
    EXPECT_EQ(Wait(pid), 0);
    // Our format file knows every record the process wrote: each is one of its shapes, times masked.
    const std::string out = kjmtest::ReadFile(path("formatted.out"));
    EXPECT_EQ(kjmtest::ReadFile(path("formatted.err")), "") << file;
    ASSERT_EQ(out.compare(0, header.size(), header), 0) << out;
    // Each record starts with a newline, so the first one's text begins one character after the
    // header. This makes sure that the position exists before the loop starts from it.
    ASSERT_GE(out.size(), header.size() + 1);
    EXPECT_EQ(out.back(), '\n');
    size_t records = 0;
    // Records are cut where a new line starts with "30". In "30d A\n30e B\n" the first is "30d A"
    // and the search goes on at 6. No further start is found there, so the second runs to the end
    // at 12, and 13 ends the loop.
    for (size_t at = header.size() + 1; at < out.size();) {
      size_t next = out.find("\n30", at);
      if (next == std::string::npos) next = out.size();
      const std::string record = out.substr(at, next - at);
      const std::string head = record.substr(0, record.find('\n'));
      EXPECT_TRUE(std::regex_match(head, heads)) << file << ": " << record;
      // A head with "length" belongs to a record that carries data. What follows the head may then
      // be only upper-case hexadecimal digits, blanks and newlines.
      if (head.find("length") != std::string::npos) {
        EXPECT_EQ(record.find_first_not_of("0123456789ABCDEF \n", head.size()), std::string::npos) << record;
      }
      ++records;
      at = next + 1;
    }
    EXPECT_GT(records, 0u) << file;
  }
}

}  // namespace

namespace {

// A trace file's bytes: little-endian words and raw bytes.
struct TraceBytes {
  std::string Bytes;
  TraceBytes &Word(uint32_t w) {
    // The low byte goes first: 0x30DE0006 is written as 06 00 DE 30, whatever the byte order of
    // the machine that runs the test.
    for (int i = 0; i < 4; ++i) Bytes.push_back(static_cast<char>(w >> (8 * i)));
    return *this;
  }
  TraceBytes &Raw(std::initializer_list<int> bytes) {
    for (int b : bytes) Bytes.push_back(static_cast<char>(b));
    return *this;
  }
};

constexpr const char *kSmallFormat =
    "# two templates\n"
    "30d 1.0 L=APPL 'hook ' $LOGIDX0%D4 ' ' X4\n"
    "30e 1.0 L=APPL 'data ' HB ' ' X1\n";
constexpr const char *kHeader = "ID     ELAPSED_MICROSEC DELTA_MICROSEC  APPL    SYSCALL KERNEL  INTERRUPT\n";

// Runs dspkjtrc on trace and format files written byte by byte, so its tests need neither a queue
// manager nor the trace segment.
class TraceFormatter : public TraceCommands {
 protected:
  struct Formatted {
    int status;
    std::string out, err;
  };
  // dspkjtrc with the words given; what it printed on standard output and standard error.
  Formatted Format(std::vector<std::string> words) {
    words.insert(words.begin(), "dspkjtrc");
    Formatted f;
    // err is whatever Spawn caught in its file, and out stays empty. Pass -o among the words if
    // formatted records are to be kept out of err.
    f.status = Wait(Spawn(words, "", path("formatted.err")));
    f.err = kjmtest::ReadFile(path("formatted.err"));
    return f;
  }
  Formatted FormatToFile(std::vector<std::string> words) {
    // Without this, a run that is refused and writes nothing would show the output of the case
    // before it. The -o goes in front of the given words, so the operands stay last.
    unlink(path("formatted.out").c_str());
    std::vector<std::string> w = {"-o", path("formatted.out")};
    w.insert(w.end(), words.begin(), words.end());
    Formatted f = Format(w);
    f.out = kjmtest::ReadFile(path("formatted.out"));
    return f;
  }
  std::string Write(const std::string &name, const std::string &content) {
    kjmtest::WriteFile(path(name), content);
    return path(name);
  }
};

TEST_F(TraceFormatter, RecordsAreFramedSkippedAndSelectedAsTheirHooksSay) {
  const std::string fmt = Write("small.fmt", kSmallFormat);
  // Rubbish, a 0x30D record with L = 6 (10 body bytes, 2 filler), a 0x30E record with L = 4.
  TraceBytes t;
  t.Word(0xFFFFFFFF).Word(0x12345678);
  // A body has 4 + L bytes, filled up to a multiple of four: L = 6 gives 10 and 2 filler, L = 4
  // gives 8 and none. The 24 expected after "hook" is the offset behind this record: 8 skipped, 4
  // for the hook word, 12 for the body. The next record prints 8, the length of its body.
  t.Word(0x30DE0006).Raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}).Raw({0xEE, 0xEE});
  t.Word(0x30E70004).Raw({0xAB, 0, 0, 0, 0, 0, 0, 0});
  const std::string trace = Write("AKJ1.TRC", t.Bytes);
  const std::string empty = Write("empty.TRC", "");
  const std::string skipped = "\n!!! 8 bytes skipped in trace formatter round about offset 00000000\n";
  const std::string first = "\n30d     hook 24 01020304 ", second = "\n30e     data 8 AB ";
  // Each record and each skip notice begins with a newline, and one more closes the output, so
  // even an empty trace gives the header and an empty line. -d takes hooks in either case,
  // separated by commas, and does not hide the skip notice. -h drops the header, -z changes it,
  // and -c prints nothing for a good format file.
  struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"-t", fmt, empty}, std::string(kHeader) + "\n"},
      {{"-t", fmt, trace}, kHeader + skipped + first + second + "\n"},
      {{"-t", fmt, "-d", "30E", trace}, kHeader + skipped + second + "\n"},
      {{"-t", fmt, "-d", "30d,30e", "-h", trace}, skipped + first + second + "\n"},
      {{"-t", fmt, "-z", empty}, "ID     TIME_IN_SECS     MICROSEC        APPL    SYSCALL KERNEL  INTERRUPT\n\n"},
      {{"-t", fmt, "-c", trace}, ""},
  };
  for (const auto &c : cases) {
    const Formatted f = FormatToFile(c.words);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, c.out) << c.words[2];
    EXPECT_EQ(f.err, "") << c.words[2];
  }
  // Without -o the output is standard output.
  const pid_t pid = Spawn({"dspkjtrc", "-t", fmt, "-h", trace}, "", path("stdout.out"));
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(kjmtest::ReadFile(path("stdout.out")), skipped + first + second + "\n");
}

TEST_F(TraceFormatter, RefusalsAndEarlyEndsAreShownButTheExitStatusIsZero) {
  const std::string fmt = Write("small.fmt", kSmallFormat);
  // The fourth line is the wrong one: its second flag value is 16, where the first is written 0x1.
  // The message must name that line and that word, with -c as well.
  const std::string bad = Write("bad.fmt", "30d 1.0\n  'ok'\n30e 1.0\n  BITFLAGS X4, 0x1 'one', 16 'sixteen'\n");
  const std::string only30d = Write("only30d.fmt", "30d 1.0 L=APPL 'hook'\n");
  TraceBytes t;
  // Three records of 8 bytes each. With a format file that knows only 30d, the second ends the run
  // at offset 8. The third, which has a template, is there to show that formatting stops and does
  // not merely pass over the unknown record.
  t.Word(0x30DE0000).Raw({1, 2, 3, 4}).Word(0x30E70000).Raw({1, 2, 3, 4}).Word(0x30DE0000).Raw({1, 2, 3, 4});
  const std::string trace = Write("AKJ2.TRC", t.Bytes);
  TraceBytes shortRecord;
  // The second record has L = 0x10 and so promises 20 body bytes, but only 2 follow. It starts at
  // offset 8, which the message must give.
  shortRecord.Word(0x30DE0000).Raw({1, 2, 3, 4}).Word(0x30DE0010).Raw({1, 2});
  const std::string cut = Write("AKJ3.TRC", shortRecord.Bytes);
  struct {
    std::vector<std::string> words;
    std::string out;
    std::string err;  // a regular expression
  } cases[] = {
      {{"-t", fmt, trace, "second"}, "", "AKJ7965\nAKJ7024\nAKJ5612\n"},
      {{"-t", fmt}, "", "AKJ7965\nAKJ7024\nAKJ5612\n"},
      {{"-t", fmt, "-q", trace}, "", ".*\nAKJ5612\n"},
      {{"-?"}, "", "AKJ5612\n"},
      {{"-t", path("nothing.fmt"), trace}, "", "AKJ7027\nAKJ7024\nAKJ5612\n"},
      {{"-t", fmt, path("nothing.TRC")}, "", "AKJ7027\nAKJ7024\nAKJ5612\n"},
      {{"-t", bad, trace}, "", ".*bad.fmt: line 4: syntax error near \"16\"\n"},
      {{"-t", bad, "-c", trace}, "", ".*bad.fmt: line 4: syntax error near \"16\"\n"},
      {{"-t", only30d, trace}, std::string(kHeader) + "\n30d     hook",
       "dspkjtrc: formatting ended at the record at offset 00000008: the format file has no template for it\n"},
      {{"-t", fmt, cut}, std::string(kHeader) + "\n30d     hook 8 01020304 ",
       "dspkjtrc: the record at offset 00000008 is cut short; formatting ended there\n"},
  };
  // After an early end the records formatted so far are kept, but the closing newline is missing,
  // unlike in a complete run.
  for (const auto &c : cases) {
    const Formatted f = FormatToFile(c.words);
    EXPECT_EQ(f.status, 0) << c.words.back();
    EXPECT_EQ(f.out, c.out) << c.words.back();
    // The pattern must match the whole text. As ".*" does not run past a newline, the case with -q
    // allows exactly one line of any wording before AKJ5612.
    EXPECT_TRUE(std::regex_match(f.err, std::regex(c.err))) << c.words.back() << ": " << f.err;
  }
  // An output file that cannot be made.
  Formatted f = Format({"-t", fmt, "-o", path("no/such/dir/out"), trace});
  // Format is called directly because FormatToFile would put its own -o in front. An output file
  // that cannot be made gives the same three messages as a missing format file or trace file.
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.err, "AKJ7027\nAKJ7024\nAKJ5612\n");
  f = Format({"?"});
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.err, "AKJ5612\n");
}

}  // namespace
