// Trace: the function stack and history ring, the control segment, the trace
// file's records and filters, its rollover, and who may switch trace on.
#include <algorithm>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "common_services.h"
#include "control_blocks.h"
#include "ffst.h"
#include "kjm_test.h"
#include "product_group.h"
#include "threads.h"
#include "trace.h"

// The subpools this test process counts as connected, in place of the
// connection lists (the library's lookup is interposed by this definition).
std::set<std::string> connectedSubpools;
// C linkage and default visibility let the library's own call bind to this definition. A test
// fills the set with names and so decides which subpools count as connected without creating one;
// a name outside the set gives xecI_E_NO_SUCH_SUBPOOL.
extern "C" __attribute__((visibility("default"))) ReturnCode xihIsSubpoolConn(const char *name) noexcept {
  return connectedSubpools.count(name) ? 0u : static_cast<ReturnCode>(xecI_E_NO_SUCH_SUBPOOL);
}

namespace {

// One trace record as parse takes it apart. The first four words are filled by a single 16-byte
// copy that starts at Hook, so they must stay first, adjacent and in this order.
struct Record {
  uint32_t Hook, Type, Seconds, Microseconds;
  std::string Body;  // the values of a fixed record, the data of a variable one
  size_t Size;       // bytes in the file, padding included
  // Copies the i-th 32-bit value out, because a position in a string need not be aligned for
  // uint32_t. The body must hold at least 4 * (i + 1) bytes.
  uint32_t value(int i) const {
    uint32_t v;
    std::memcpy(&v, Body.data() + 4 * i, 4);
    return v;
  }
  uint32_t type() const { return Type >> 24; }
};

// Walks the bytes record by record, starting at from. A test that passes an earlier file size gets
// only what was written since; from must therefore be the start of a record. Fewer than 16 bytes
// at the end stop the walk without a failure.
std::vector<Record> parse(const std::string &bytes, size_t from = 0) {
  std::vector<Record> out;
  for (size_t pos = from; pos + 16 <= bytes.size();) {
    Record r;
    std::memcpy(&r.Hook, bytes.data() + pos, 16);
    uint32_t length = xtrHOOK_LENGTH(r.Hook);
    // The length field leaves out the first two words and the padding. A length of 13 gives 8 + 13
    // = 21, rounded up to 24 bytes in the file, with a body of 13 - 8 = 5 bytes.
    r.Size = (8 + length + 3) & ~size_t{3};
    // A length below 8 does not even cover the two time words, and a record may not run past the
    // end of the file. The walk stops here because the place of the next record is unknown.
    if (length < 8 || pos + r.Size > bytes.size()) {
      ADD_FAILURE() << "torn record at " << pos;
      break;
    }
    r.Body = bytes.substr(pos + 16, length - 8);
    out.push_back(r);
    pos += r.Size;
  }
  return out;
}

// Compares the whole type word, so kind, component and function must all match. The order of the
// file is kept, which lets callers index the result.
std::vector<Record> of_type(const std::vector<Record> &records, uint32_t typeWord) {
  std::vector<Record> out;
  for (const Record &r : records)
    if (r.Type == typeWord) out.push_back(r);
  return out;
}

// Kind goes in the top byte, component in the next and function in the low 16 bits: 1, 23 and 35
// give 0x01170023. A component above 255 or an index above 65535 would spill into its neighbour.
constexpr uint32_t type_word(uint32_t type, uint32_t component, uint32_t index) {
  return type << 24 | component << 16 | index;
}

// Usable after start() only, and null where the services did not attach the control segment.
TraceControlMemory *control() { return static_cast<TraceControlMemory *>(CSCtrl->Trace.CtlMem); }

// Leaves the start of the services to each test, because some first plant a segment or hide the
// product group, and some run the services in children only.
class Trace : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    // The set is global, so names from an earlier test in the same process would still count as
    // connected.
    connectedSubpools.clear();
  }
  void TearDown() override {
    // A test may have ended the services itself, so only services that are still up are
    // terminated.
    if (CSCtrl != nullptr && CSCtrl->Initialised) xcsTerminate(handle_, xcsTERM_NO_SUBPOOL);
    KjmTest::TearDown();
  }
  void start() { ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &handle_), 0u); }
  // The last letter picks the file: C for the current one, S for the one moved aside at the size
  // limit.
  std::string trace_path(pid_t pid, char last = 'C') const {
    return path("trace/AKJ" + std::to_string(pid) + ".TR" + last);
  }
  // Switches the global options and has this process take them up at once.
  void switch_to(uint32_t options) {
    // Stored before the call below, which reads the segment and acts on what it finds there.
    control()->GlobalOptions = options;
    xtrForceEstablishTraceStatus();
  }
  SubpoolHandle handle_{};
};

uint32_t fid_of(uint32_t component, uint32_t index) { return xtrFID(component, index); }

TEST_F(Trace, SixtyDeepCallChainKeepsFiftyStackWordsAndItsDepth) {
  start();
  ThreadControlBlock *t = xihPeekThreadEntry();
  const uint32_t base = t->Trace.StackDepth;
  ASSERT_EQ(base, 0u);
  // Ten entries more than the stack has words: numbers 50 to 59 raise the depth but must leave the
  // 50 stored words as they are.
  for (uint32_t i = 0; i < 60; ++i) xtrFNC_ENTRY(fid_of(13, i));
  EXPECT_EQ(t->Trace.StackDepth, 60u);
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(t->Trace.Stack[i], xtrENTRY_FLAG | fid_of(13, i)) << i;
  // Leaves in reverse order. The ten calls without a stack word have to be counted down like the
  // others, or the depth would not come back to 0.
  for (uint32_t i = 60; i-- > 0;) xtrFNC_EXIT(fid_of(13, i), 0);
  EXPECT_EQ(t->Trace.StackDepth, 0u);
  xtrFNC_EXIT(fid_of(13, 1), 0);
  EXPECT_EQ(t->Trace.StackDepth, 0u) << "an exit at depth 0 leaves it 0";

  // The ring keeps 200 words; an exit keeps the low 16 bits of its code.
  t->Trace.HistoryIndex = 0;
  // Fills the ring exactly. The index stops at 200 and wraps only with the next word, which goes
  // to slot 0 and leaves the index at 1.
  for (int i = 0; i < 200; ++i) xtrFNC_ENTRY(fid_of(13, 2));
  EXPECT_EQ(t->Trace.HistoryIndex, 200u);
  xtrFNC_EXIT(fid_of(13, 2), 0x20806074u);
  EXPECT_EQ(t->Trace.HistoryIndex, 1u);
  // 0x20806074 is cut to 0x6074 and placed in the upper half of the word, above the function id.
  EXPECT_EQ(t->Trace.History[0], fid_of(13, 2) + (0x6074u << 16));
  EXPECT_EQ(t->Trace.History[1], xtrENTRY_FLAG | fid_of(13, 2));
  // One exit against 200 entries leaves a depth of 199; it is reset so that the services end with
  // an empty stack.
  t->Trace.StackDepth = 0;
}

// What an entry or exit outside the common services writes through: the calling thread's own
// block's words while it has one, and nothing once the block is gone (a thread's end, the end of
// the services, a thread that never had one), or an entry would write into freed memory.
struct TraceWordsSeen {
  XihTraceThread *Before = nullptr, *Adopted = nullptr, *Own = nullptr;
  uint32_t Depth = 0;
};
void look_at_trace_words(void *arg) {
  auto *seen = static_cast<TraceWordsSeen *>(arg);
  // Read before xihQueryThreadEntry, which might set the pointer up itself and hide that it was
  // missing at the thread's start.
  seen->Adopted = xtrCurrentTrace;
  seen->Own = &xihQueryThreadEntry()->Trace;
  xtrFNC_ENTRY(fid_of(13, 7));
  // Taken between entry and exit: 1 shows that the entry was counted in this thread's block.
  seen->Depth = seen->Own->StackDepth;
  xtrFNC_EXIT(fid_of(13, 7), 0);
}

TEST_F(Trace, InlineEntriesWriteTheirOwnThreadsBlockAndNothingOnceItIsGone) {
  start();
  ThreadControlBlock *t = xihQueryThreadEntry();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(xtrCurrentTrace, &t->Trace);

  TraceWordsSeen seen;
  uint32_t tid = 0;
  ASSERT_EQ(xcsCreateThread(&tid, xcsTHREAD_ATTR_HIGH, look_at_trace_words, &seen), 0u);
  ASSERT_EQ(xcsWaitThread(tid), 0u);
  EXPECT_EQ(seen.Adopted, seen.Own) << "a created thread traces into its own block from its start";
  EXPECT_NE(seen.Own, &t->Trace);
  EXPECT_EQ(seen.Depth, 1u);

  // This thread makes no call that would adopt it, so it has no block and its pointer stays null.
  std::thread bare([&] {
    seen.Before = xtrCurrentTrace;
    xtrFNC_ENTRY(fid_of(13, 8));  // no block: nothing to write, and no crash
    xtrFNC_EXIT(fid_of(13, 8), 0);
  });
  bare.join();
  EXPECT_EQ(seen.Before, nullptr);

  // Ended here and not in TearDown, which finds the services down and does not terminate them a
  // second time.
  ASSERT_EQ(xcsTerminate(handle_, xcsTERM_NO_SUBPOOL), 0u);
  EXPECT_EQ(xtrCurrentTrace, nullptr) << "the ended services leave no words to write";
  xtrFNC_ENTRY(fid_of(13, 9));
  xtrFNC_EXIT(fid_of(13, 9), 0);
}

TEST_F(Trace, ControlObjectsAreForTheOwnerAndTheProductGroupOnly) {
  start();
  ASSERT_NE(CSCtrl->Trace.CtlMem, nullptr) << "the first process creates the segment";
  EXPECT_EQ(std::memcmp(control()->StrucId, "XTTS", 4), 0);
  EXPECT_EQ(CSCtrl->Trace.CtlTrusted, 1u);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(CSCtrl->Trace.CtlShmId, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, 1108u);
  gid_t gid;
  // Decides the modes expected below: with the group the segment and the lock are open to it as
  // 0660, without it they are for the owner alone as 0600.
  const bool group = xcsProductGroup(&gid);
  EXPECT_EQ(ds.shm_perm.mode & 0777, group ? 0660u : 0600u);
  if (group) {
    EXPECT_EQ(ds.shm_perm.gid, gid);
  }
  struct semid_ds sds;
  // On Linux the caller has to define the union that semctl takes as its fourth argument.
  union {
    int val;
    struct semid_ds *buf;
  } arg;
  arg.buf = &sds;
  ASSERT_GE(CSCtrl->Trace.LockSemId, 0);
  ASSERT_EQ(semctl(CSCtrl->Trace.LockSemId, 0, IPC_STAT, arg), 0);
  EXPECT_EQ(sds.sem_perm.mode & 0777, group ? 0660u : 0600u);
  EXPECT_EQ(semctl(CSCtrl->Trace.LockSemId, 0, GETVAL), 0) << "the lock is free again";
  EXPECT_LT(CSCtrl->Trace.Fd, 0) << "trace is off until the segment says otherwise";
}

TEST_F(Trace, AWorldWritableSegmentSwitchesNothingOn) {
  // Someone made the segment before any process of ours, open to everyone.
  int32_t key = xcsFtok(path("errors").c_str(), 'M');
  // shmget does not apply the umask, so the segment really has mode 0666.
  int id = shmget(key, xtrCTL_SIZE, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  auto *planted = static_cast<TraceControlMemory *>(shmat(id, nullptr, 0));
  std::memcpy(planted->StrucId, "XTTS", 4);
  // Asks for full tracing, so options of 0 below show that the segment was disregarded and was not
  // just empty.
  planted->GlobalOptions = xtrOPT_ALL;
  start();
  EXPECT_EQ(CSCtrl->Trace.CtlTrusted, 0u);
  EXPECT_EQ(CSCtrl->Trace.Options, 0u);
  EXPECT_LT(CSCtrl->Trace.Fd, 0);
  // The trace file must never have been created; a closed descriptor alone would not show that.
  EXPECT_NE(access(trace_path(getpid()).c_str(), F_OK), 0);
  shmdt(planted);
}

// Runs in a child that finds trace switched on as it starts, and writes an entry, parameters, a
// text, data, a report and an exit for the parent to look up. The values here and the parent's
// checks have to be changed together.
KJM_CHILD(traced_work) {
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 1;
  xtrCEI_ENTRY(KJFN_xcsCreateThread);
  xtrPARMS(KJFN_xcsCreateThread, 0, "Attr(%d)", 3);
  xtr_text("hello");
  static unsigned char area[9000];
  // Each byte holds its offset modulo 256, so the first byte of a piece tells where the data was
  // cut.
  for (size_t i = 0; i < sizeof area; ++i) area[i] = static_cast<unsigned char>(i);
  xtr_data(23, 35, area, sizeof area);
  xcsFFST(23, 35, 99, xecF_E_UNEXPECTED_RC, xcsInserts(5, 6, "comment one"), nullptr, 0, 0);
  xtrCEI_EXIT(KJFN_xcsCreateThread, 0x20806074u);
  xcsTerminate(h, xcsTERM_NO_SUBPOOL);
  return 0;
}

TEST_F(Trace, AProcessSwitchedOnInTheSegmentWritesItsRecords) {
  ExpectFfst("XC035099");
  // The parent starts first, so that the segment exists and carries the options when the child
  // reads it at its own start.
  start();
  control()->GlobalOptions = xtrOPT_ALL;  // as the trace command would
  kjmtest::Child child = kjmtest::Child::Start("traced_work");
  ASSERT_EQ(child.Wait(), 0);
  const pid_t pid = child.pid();
  const std::string file = kjmtest::ReadFile(trace_path(pid));
  auto records = parse(file);
  ASSERT_GE(records.size(), 10u);

  // The start record, then the build and program texts.
  EXPECT_EQ(records[0].Hook, xtrHOOK_FIXED);
  EXPECT_EQ(records[0].Type, xtrSTART_TYPE_WORD);
  EXPECT_EQ(records[0].value(0), 0u);
  EXPECT_EQ(records[0].value(1), static_cast<uint32_t>(pid));
  EXPECT_EQ(records[0].value(2), 1u);
  auto texts = of_type(records, type_word(xtrREC_TEXT, 0, 0));
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0].Body.rfind("BuildDate ", 0), 0u) << texts[0].Body;
  EXPECT_NE(texts[0].Body.find(" RunDate "), std::string::npos);
  EXPECT_EQ(texts[1].Body.rfind("Program Name: ", 0), 0u) << texts[1].Body;

  // Entry and exit of component 23, function 35: value, pid, tid and depth.
  // Start-up creates the signal monitor with the same function: keep only the
  // records of this body, the main thread's outermost pair, which carries 0x6074.
  auto entries = of_type(records, type_word(xtrREC_CEI_ENTRY, 23, 35));
  auto exits = of_type(records, type_word(xtrREC_CEI_EXIT, 23, 35));
  auto keep = [](auto &list, auto pred) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto &r) { return !pred(r); }),
               list.end());
  };
  keep(entries, [](const auto &r) { return r.value(3) == 0u; });
  keep(exits, [](const auto &r) { return r.value(0) == 0x20806074u; });
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(exits.size(), 1u);
  // The low part 0x18 is the length, 24: 8 bytes of time and four values of 4 bytes.
  EXPECT_EQ(entries[0].Hook, 0x30DE0018u);
  EXPECT_EQ(entries[0].value(1), static_cast<uint32_t>(pid));
  EXPECT_EQ(entries[0].value(2), 1u);
  EXPECT_EQ(entries[0].value(3), 0u) << "depth before the call";
  EXPECT_EQ(exits[0].value(0), 0x20806074u) << "the file keeps the whole code";
  EXPECT_EQ(exits[0].value(3), 0u) << "depth after the call";

  // A text of 5 characters is a 24-byte record whose length field is 13.
  auto hello = std::find_if(texts.begin(), texts.end(), [](const auto &t) { return t.Body == "hello"; });
  ASSERT_NE(hello, texts.end());
  EXPECT_EQ(hello->Size, 24u);
  EXPECT_EQ(xtrHOOK_LENGTH(hello->Hook), 13u);

  // 9000 bytes of data come in pieces of 4000, 4000 and 1000.
  auto data = of_type(records, type_word(xtrREC_DATA, 23, 35));
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0].Body.size(), 4000u);
  EXPECT_EQ(data[1].Body.size(), 4000u);
  EXPECT_EQ(data[2].Body.size(), 1000u);
  // The second piece starts at offset 4000, which is 15 * 256 + 160, so its first byte is 160.
  EXPECT_EQ(static_cast<unsigned char>(data[1].Body[0]), static_cast<unsigned char>(4000 % 256));

  // The parameter record carries the text and its NUL.
  auto parms = of_type(records, type_word(xtrREC_PARMS, 23, 35));
  // Searched for and not counted, because start-up uses the same function and may write parameters
  // of its own.
  EXPECT_NE(std::find_if(parms.begin(), parms.end(),
                         [](const auto &r) { return r.Body == std::string("Attr(3)", 8); }),
            parms.end());

  // The report's record: probe, code and the two numbers, then its comment.
  auto ffst = of_type(records, type_word(xtrREC_FFST, 23, 35));
  ASSERT_EQ(ffst.size(), 1u);
  EXPECT_EQ(ffst[0].Hook, xtrHOOK_FFST);
  EXPECT_EQ(ffst[0].value(0), 99u);
  EXPECT_EQ(ffst[0].value(1), static_cast<uint32_t>(xecF_E_UNEXPECTED_RC));
  EXPECT_EQ(ffst[0].value(2), 5u);
  EXPECT_EQ(ffst[0].value(3), 6u);
  auto comment = of_type(records, type_word(xtrREC_FFST_COMMENT1, 23, 35));
  ASSERT_EQ(comment.size(), 1u);
  // The length is 19: 8 bytes of time and the 11 characters of the comment, without a NUL.
  EXPECT_EQ(comment[0].Hook, xtrHOOK_FFST_COMMENT | 19u);
  EXPECT_EQ(comment[0].Body, "comment one");

  struct stat st;
  ASSERT_EQ(stat(trace_path(pid).c_str(), &st), 0);
  // Unlike the control segment with its 0660, the file gives the group the right to read but not
  // to write.
  EXPECT_EQ(st.st_mode & 0777, xcsProductGroup(nullptr) ? 0640u : 0600u);
}

TEST_F(Trace, OptionsSelectRecordsByKindAndComponent) {
  start();
  // One type word for each kind of record the loop watches. Component 13 falls under the lqm
  // options and component 8 under the remote ones, so a case that lets the wrong component through
  // shows up.
  const uint32_t kernelEntry = type_word(xtrREC_FNC_ENTRY, 13, 5);
  const uint32_t kernelData = type_word(xtrREC_DATA, 13, 5);
  const uint32_t channelEntry = type_word(xtrREC_FNC_ENTRY, 8, 5);
  const uint32_t apiEntry = type_word(xtrREC_API_ENTRY, 25, 5);
  const uint32_t text = type_word(xtrREC_TEXT, 0, 0);
  const struct {
    const char *name;
    uint32_t options;
    std::set<uint32_t> written;
  } cases[] = {
      {"lqmdata", xtrOPT_LQMDATA, {kernelData}},
      {"lqmflows", xtrOPT_LQMFLOWS, {kernelEntry}},
      {"entry bit", xtrOPT_ENTRY, {kernelEntry, channelEntry}},
      {"remoteflows", xtrOPT_REMOTEFLOWS, {channelEntry}},
      {"api", xtrOPT_API, {apiEntry}},
      {"commentary", xtrOPT_COMMENTARY, {text}},
      {"all", xtrOPT_ALL, {kernelEntry, kernelData, channelEntry, apiEntry, text}},
  };
  // Limits the comparison to these five types; the exits that the calls below may also write are
  // left out of it.
  const std::set<uint32_t> watched = {kernelEntry, kernelData, channelEntry, apiEntry, text};
  for (const auto &c : cases) {
    switch_to(c.options);
    ASSERT_GE(CSCtrl->Trace.Fd, 0) << c.name;
    // Measured after the switch, because opening the file may write records of its own, texts
    // among them, and texts are watched.
    const size_t before = kjmtest::ReadFile(trace_path(getpid())).size();
    char byte = 'x';
    // The same calls run in each case, so the options alone decide which of them reach the file.
    xtrFNC_ENTRY(fid_of(13, 5));
    xtr_data(13, 5, &byte, 1);
    xtrFNC_EXIT(fid_of(13, 5), 0);
    xtrFNC_ENTRY(fid_of(8, 5));
    xtrFNC_EXIT(fid_of(8, 5), 0);
    xtrAPI_ENTRY(fid_of(25, 5));
    xtrAPI_EXIT(fid_of(25, 5), 0);
    xtr_text("a comment");
    std::set<uint32_t> seen;
    for (const Record &r : parse(kjmtest::ReadFile(trace_path(getpid())), before))
      if (watched.count(r.Type)) seen.insert(r.Type);
    // Compares sets, so it shows which kinds were written and not how often.
    EXPECT_EQ(seen, c.written) << c.name;
  }
}

TEST_F(Trace, ChannelBuffersCarryTheirHeaderTexts) {
  start();
  switch_to(xtrOPT_COMMS);
  unsigned char segment[200] = {};
  segment[9] = 4;  // a message segment
  // The total goes to offset 36 and the transmission header to 48. In that header the queue name
  // is 8 bytes in, at 56, and the queue manager name 56 bytes in, at 104; the zeros around the
  // names end them.
  uint32_t total = 1234;
  std::memcpy(segment + 36, &total, 4);
  std::memcpy(segment + 48, "XQH ", 4);
  std::memcpy(segment + 56, "REMOTE.Q", 8);
  std::memcpy(segment + 104, "REMOTE.QM", 9);
  xtr_comm(xtrCOMM_SENT, segment, sizeof segment, "TO.REMOTE");
  // 12 bytes cover the segment type at offset 9 but not the total at 36, so the total is given as
  // 0 and no transmission queue text follows.
  xtr_comm(xtrCOMM_RECEIVED, segment, 12, "SHORT");  // too short to carry the names
  // 302 is neither of the two directions used above, so this call must add nothing to the counts
  // below.
  xtr_comm(302, segment, sizeof segment, "IGNORED");
  auto records = parse(kjmtest::ReadFile(trace_path(getpid())));
  auto texts = of_type(records, type_word(xtrREC_COMM_HEADER, 0, 0));
  // Three texts for the full segment and two for the short one.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0].Body, "MESSAGE_DATA-\nMessageTotalLength:1234\n");
  EXPECT_EQ(texts[1].Body, "XMIT_Q_DATA-\nRemoteQueueName:REMOTE.Q\nRemoteQMgrName:REMOTE.QM\n");
  EXPECT_EQ(texts[2].Body, "Channel Name:TO.REMOTE\n");
  EXPECT_EQ(texts[3].Body, "MESSAGE_DATA-\nMessageTotalLength:0\n");
  EXPECT_EQ(texts[4].Body, "Channel Name:SHORT\n");
  auto sent = of_type(records, type_word(xtrREC_COMM_SENT, 0, 0));
  auto received = of_type(records, type_word(xtrREC_COMM_RECEIVED, 0, 0));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Body.size(), sizeof segment);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Body.size(), 12u);
}

TEST_F(Trace, SwitchingOffClosesTheFileAtTheNextEstablishingPoint) {
  start();
  switch_to(xtrOPT_ALL);
  ASSERT_GE(CSCtrl->Trace.Fd, 0);
  EXPECT_EQ(xihPeekThreadEntry()->Trace.TraceOn, 1u);
  // Changes the shared word alone, without the forced call that switch_to makes, so this process
  // has not taken it up yet.
  control()->GlobalOptions = 0;
  EXPECT_GE(CSCtrl->Trace.Fd, 0) << "nothing changes before an establishing point";
  xtrEstablishTraceStatus();
  EXPECT_LT(CSCtrl->Trace.Fd, 0);
  EXPECT_EQ(xihPeekThreadEntry()->Trace.TraceOn, 0u);
}

TEST_F(Trace, TheFirstConnectedQueueManagerInSegmentOrderDecides) {
  start();
  connectedSubpools = {"QM2/@ipcc", "QM3"};
  // Entry 1 is left as it came, so the search has to pass both an entry that is not connected and
  // one that is not filled in.
  TraceControlEntry *e = control()->Entries;
  std::strcpy(e[0].QMName, "QMX");  // not connected
  e[0].Options = xtrOPT_COMMENTARY;
  std::strcpy(e[2].QMName, "QM2");  // connected through its IPC subpool
  e[2].Options = xtrOPT_API;
  e[2].MaxFileSize = 5000;
  std::strcpy(e[3].QMName, "QM3");
  e[3].Options = xtrOPT_COMMENTARY;
  e[3].MaxFileSize = 9000;
  switch_to(xtrOPT_CSDATA);
  // The options of the deciding entry are added to the global ones. The search ends at QM2 in
  // entry 2, so neither the options nor the 9000 of QM3 appear.
  EXPECT_EQ(CSCtrl->Trace.Options, xtrOPT_CSDATA | xtrOPT_API);
  EXPECT_EQ(CSCtrl->Trace.MaxSize, 5000u);
  EXPECT_EQ(CSCtrl->Trace.CtlIndex, 2u);
}

TEST_F(Trace, TheFileMovesToItsTRSNameAtTheSizeLimit) {
  start();
  connectedSubpools = {"QM1"};
  TraceControlEntry &e = control()->Entries[0];
  std::strcpy(e.QMName, "QM1");
  e.Options = xtrOPT_CSDATA;
  e.MaxFileSize = 10000;
  // No global options: only the entry for QM1 switches trace on here, and its size limit applies.
  switch_to(0);
  ASSERT_EQ(CSCtrl->Trace.MaxSize, 10000u);
  static unsigned char area[1000];
  const std::string trc = trace_path(getpid()), trs = trace_path(getpid(), 'S');
  // Counts the records and also goes into the first byte of each as its number. The bounds of 100
  // and 200 keep it within one byte and end the loops if no rollover comes.
  int written = 0;
  while (access(trs.c_str(), F_OK) != 0 && written < 100) {
    area[0] = static_cast<unsigned char>(written++);
    xtr_data(23, 3, area, sizeof area);
  }
  ASSERT_EQ(access(trs.c_str(), F_OK), 0) << "no rollover after " << written << " records";
  const std::string first = kjmtest::ReadFile(trs);
  EXPECT_GE(first.size(), 10000u);
  // Each record takes 16 + 1000 = 1016 bytes, and the limit is looked at before a record is
  // written, so the file can pass it by less than one record.
  EXPECT_LT(first.size(), 10000u + 1016u) << "moved by the first record at or past the limit";
  auto moved = parse(first);
  auto fresh = parse(kjmtest::ReadFile(trc));
  ASSERT_EQ(fresh.size(), 1u) << "the record that found the limit starts the new file";
  // Numbers start at 0, so the first record of the new file carries the count of those moved: ten
  // records make 10160 bytes, past the limit, and the eleventh has number 10. This needs the moved
  // file to hold data records only.
  EXPECT_EQ(static_cast<unsigned char>(fresh[0].Body[0]), moved.size());

  // The next rollover replaces the older TRS file.
  while (kjmtest::ReadFile(trs) == first && written < 200) {
    area[0] = static_cast<unsigned char>(written++);
    xtr_data(23, 3, area, sizeof area);
  }
  auto second = parse(kjmtest::ReadFile(trs));
  ASSERT_FALSE(second.empty());
  // The TRS file now begins with the record that opened the second file, so the records of the
  // first rollover are gone.
  EXPECT_EQ(static_cast<unsigned char>(second[0].Body[0]), moved.size());
}

// Plants argv[1] under this process's trace file name as the stranger ("file":
// a file of the stranger's, "link": a link to argv[2], "fifo"), or makes the
// file itself ("own"); then starts the common services, which find trace on.
KJM_CHILD(trace_over_planted) {
  const std::string kind = argv[1];
  // The name contains this process's own pid, so the planting has to happen here and not in the
  // parent test.
  const std::string trc = std::string(std::getenv("AKJ_DATA_ROOT")) + "/trace/AKJ" +
                          std::to_string(getpid()) + ".TRC";
  if (kind == "own") {
    kjmtest::WriteFile(trc, "");
    chmod(trc.c_str(), 0640);
  } else {
    // The stranger's part runs in a process of its own, because this one has to start the services
    // under its first identity.
    pid_t planter = fork();
    if (planter == 0) {
      if (!kjmtest::BecomeStranger()) _exit(9);
      int r = -1;
      if (kind == "file") {
        r = open(trc.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        // The umask takes bits off the mode given to open, so the mode is set again on the open
        // file.
        if (r >= 0) r = fchmod(r, 0666);
      } else if (kind == "link") {
        r = symlink(argv[2], trc.c_str());
      } else if (kind == "fifo") {
        r = mkfifo(trc.c_str(), 0666);
      }
      // Uses _exit so that the forked copy does not run this process's exit handlers or flush its
      // buffers.
      _exit(r == 0 ? 0 : 8);
    }
    int status = 0;
    // The planter must have finished before the services start, or the name might still be free
    // when the trace file is opened.
    if (waitpid(planter, &status, 0) != planter || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 7;
  }
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 10;
  xtr_text("a record");
  // Both states are read before xcsTerminate, after which CSCtrl may no longer be there.
  const bool tracing = CSCtrl->Trace.Fd >= 0;
  const bool ended = CSCtrl->Trace.OpenFailed == 1;
  // Ended for good: no later establishing point opens it again.
  xtrForceEstablishTraceStatus();
  const bool stillEnded = CSCtrl->Trace.Fd < 0;
  xcsTerminate(h, xcsTERM_NO_SUBPOOL);
  kjmtest::ChildSignal("done");
  if (kind == "own") return tracing ? 0 : 11;
  // All three must hold: no descriptor, the failed open noted, and no descriptor after a second,
  // forced attempt.
  return !tracing && ended && stillEnded ? 0 : 12;
}

TEST_F(Trace, AnotherUsersFileLinkOrFifoUnderTheTraceFileNameEndsTraceForTheProcess) {
  ExpectFfst("XY082050");
  start();
  control()->GlobalOptions = xtrOPT_ALL;  // as the trace command would
  // Not created here, so if it exists afterwards, the trace went through the link.
  const std::string target = path("elsewhere");
  // The last kind is the counter-case: the same name, made by the test's own user, has to be used
  // for the trace.
  for (const char *kind : {"file", "link", "fifo", "own"}) {
    kjmtest::Child child = kjmtest::Child::Start("trace_over_planted", {kind, target});
    // Opening a fifo for writing can block until a reader comes, so the child signals once it is
    // past the open. Without a time limit a held child would hang the test; after the limit it is
    // killed so that the wait below returns.
    const bool done = child.WaitFor("done", std::chrono::seconds(30));
    EXPECT_TRUE(done) << kind << ": the open was held";
    if (!done) child.Kill();
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kind << " " << status;
    const std::string trc = trace_path(child.pid());
    struct stat st;
    // lstat looks at the planted name itself; stat would follow the link to a target that is
    // missing, and fail.
    ASSERT_EQ(lstat(trc.c_str(), &st), 0) << kind;
    if (std::string(kind) == "file") {
      EXPECT_EQ(st.st_size, 0) << "the stranger's file received the trace";
      EXPECT_EQ(st.st_uid, kjmtest::kStranger);
    } else if (std::string(kind) == "own") {
      EXPECT_GT(st.st_size, 0) << "a file of this user's own is written";
    }
    EXPECT_NE(access(target.c_str(), F_OK), 0) << kind << ": the link was followed";
    unlink(trc.c_str());
  }
}

TEST_F(Trace, SwitchingOffLeavesTheNumberToWritersThatStillHoldIt) {
  start();
  switch_to(xtrOPT_ALL);
  const int number = CSCtrl->Trace.Fd;
  ASSERT_GE(number, 0);
  std::atomic<bool> stop{false};
  // Writes without a pause while the main thread switches trace off, so a call may be under way
  // with the descriptor already loaded.
  std::thread writer([&] {
    while (!stop.load()) xtr_text("a late record");
  });
  control()->GlobalOptions = 0;
  xtrEstablishTraceStatus();
  ASSERT_LT(CSCtrl->Trace.Fd, 0);
  // The next file this process opens, a log extent say, must not get the number
  // that the writer may have loaded before the switch.
  const std::string victim = path("victim");
  int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // open gives the lowest free number, so a trace descriptor that had really been closed would be
  // a likely one to come back here.
  EXPECT_NE(fd, number);
  // Gives the writer 20 ms to go on with whatever number it holds before the size of the other
  // file is looked at.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  writer.join();
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0) << "trace records went into another file";
  close(fd);
  EXPECT_EQ(fcntl(number, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "the parked number is not inherited by programs";

  // Switched on again, the file takes the same number.
  const size_t before = kjmtest::ReadFile(trace_path(getpid())).size();
  switch_to(xtrOPT_ALL);
  EXPECT_EQ(CSCtrl->Trace.Fd, number);
  xtr_text("back on");
  auto records = parse(kjmtest::ReadFile(trace_path(getpid())), before);
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const Record &r) { return r.Body == "back on"; }));
}

// Starts the common services as root, as the stranger or as the stranger who
// owns the errors directory (argv[1]) on a machine without the product group,
// and checks what it did with the trace lock and the control segment.
KJM_CHILD(trace_without_group) {
  const std::string who = argv[1];
  // Both "stranger" and "owner" take on the stranger's identity; they differ only in who owns the
  // errors directory, which the parent arranges. "root" stays as it is.
  if (who != "root" && !kjmtest::BecomeStranger()) return 9;
  // Checks the precondition: with a product group the modes and refusals below would be different
  // ones.
  if (xcsProductGroup(nullptr) != 0) return 8;
  SubpoolHandle h{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h) != 0) return 10;
  const XihTraceProcess &tp = CSCtrl->Trace;
  int rc = 0;
  if (who == "stranger") {
    // The stranger gets neither lock nor segment, and CtlDenied notes the refusal.
    if (tp.LockSemId != -1 || tp.CtlMem != nullptr || tp.CtlDenied != 1) rc = 11;
  } else {
    struct semid_ds ds;
    union {
      int val;
      struct semid_ds *buf;
    } arg;
    arg.buf = &ds;
    // Root and the owner of the errors directory get both objects. With no group to share it with,
    // the lock has to be 0600 and belong to the user who runs this.
    if (tp.LockSemId < 0 || tp.CtlMem == nullptr || tp.CtlTrusted != 1) rc = 12;
    else if (semctl(tp.LockSemId, 0, IPC_STAT, arg) != 0 || (ds.sem_perm.mode & 0777) != 0600 ||
             ds.sem_perm.uid != geteuid())
      rc = 13;
  }
  xcsTerminate(h, xcsTERM_NO_SUBPOOL);
  return rc;
}

TEST_F(Trace, WithoutTheProductGroupAnotherUserLeavesTheTraceLockAloneWithoutAReport) {
  // Has to act on the children as well: each of them gives up with 8 if it still finds the group.
  HideProductGroup();
  for (const char *who : {"root", "stranger"}) {
    kjmtest::Child child = kjmtest::Child::Start("trace_without_group", {who});
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << who << " " << status;
  }
  // The end of the test finds no report (the stranger once wrote XY077003).
}

TEST_F(Trace, WithoutTheProductGroupTheOwnerOfTheErrorsDirectoryMayTrace) {
  HideProductGroup();
  // Giving a directory to another user takes privilege, so the test has to run as root. This is
  // the one difference from the stranger's case, and it turns the refusal into access.
  ASSERT_EQ(chown(path("errors").c_str(), kjmtest::kStranger, kjmtest::kStranger), 0);
  kjmtest::Child child = kjmtest::Child::Start("trace_without_group", {"owner"});
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Does not call xcsInitialize: the developer log has to work without the common services having
// been started.
KJM_CHILD(developer_log) {
  xllFlogit("value %d", 42);
  xllFlogit("second");
  return 0;
}

TEST_F(Trace, DeveloperLogFollowsOnlyASegmentNoOneElseCanWrite) {
  // The key is the same on the whole machine: a segment someone else left is
  // not touched.
  if (shmget(xllFLOGIT_KEY, 228, 0) >= 0) GTEST_SKIP() << "a developer log segment exists";
  const std::string log = path("developer.log");
  const struct {
    int mode;
    bool written;
  } cases[] = {{0600, true}, {0666, false}};
  for (const auto &c : cases) {
    // IPC_EXCL refuses a segment that is already there, so the mode is the one this case asks for.
    int id = shmget(xllFLOGIT_KEY, 228, IPC_CREAT | IPC_EXCL | c.mode);
    ASSERT_GE(id, 0);
    auto *seg = static_cast<char *>(shmat(id, nullptr, 0));
    // The test fills in the mark at 0, the flags at 12, the enabling word at 16 and the path of
    // the log in the 200 bytes from 28, which ends at 228, the size of the segment.
    std::memcpy(seg, "XcSl", 4);
    uint32_t flags = 2, enabled = 1;  // no greeting line
    std::memcpy(seg + 12, &flags, 4);
    std::memcpy(seg + 16, &enabled, 4);
    std::snprintf(seg + 28, 200, "%s", log.c_str());
    kjmtest::Child child = kjmtest::Child::Start("developer_log");
    EXPECT_EQ(child.Wait(), 0);
    shmdt(seg);
    // Removed before the checks, since a failing ASSERT returns at once and would leave the
    // segment on the machine. The next case also needs the key free, because it creates its own
    // with IPC_EXCL.
    shmctl(id, IPC_RMID, nullptr);
    // Cuts the text at its newlines; an unfinished last line is not returned and so would not be
    // counted.
    auto lines = [](const std::string &text) {
      std::vector<std::string> out;
      size_t at = 0;
      for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
      return out;
    }(kjmtest::ReadFile(log));
    // Both cases use the same path, so lines left by the first would be read in the second.
    unlink(log.c_str());
    if (!c.written) {
      EXPECT_TRUE(lines.empty()) << "a world-writable segment was followed";
      continue;
    }
    const std::string pid = std::to_string(child.pid());
    // Two calls give three lines: a time stamp line stands between them and takes no number, so
    // the messages are 1 and 2.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "0000001 " + pid + " value 42");
    EXPECT_EQ(lines[1].rfind("Time Stamp ", 0), 0u);
    EXPECT_EQ(lines[2], "0000002 " + pid + " second");
  }
}

}  // namespace
