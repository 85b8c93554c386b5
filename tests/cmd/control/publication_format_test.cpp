// The publication format of cluster objects: the encoder's messages per request code with their
// bytes, the decoder's storing rules, the exit lists both ways, the forwarding of a request in
// hand, and the decoder's refusal of parameters whose lengths do not fit the message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "definitions/channel_definitions.h"
#include "kjm_test.h"
#include "publication_format.h"

namespace {

// Cuts text that is too long and fills the rest with blanks, giving the fixed-width form without a
// terminator that the fields and strings here use. Pad("QM2", 48) is three letters and 45 blanks.
std::string Pad(const std::string &text, size_t length) {
  std::string s = text.substr(0, length);
  s.resize(length, ' ');
  return s;
}
// Writes exactly length bytes and no terminator, so length must not exceed the field. The padded
// temporary lives until the end of the statement, long enough for the copy.
void Put(char *field, const std::string &text, size_t length) { std::memcpy(field, Pad(text, length).data(), length); }

// A parameter as read back from a built message.
struct Parm {
  // The first three members have no default because Parse always supplies them. The others stay
  // zero when the parameter's type has no such part, so an integer has stringLength 0.
  int32_t type, strucLength, id, value = 0, count = 0, stringLength = 0;
  std::string text;  // a string's text, or a list's strings one after another
};
struct Message {
  KJCFH header;
  std::vector<Parm> parms;
  // Returns the first match, or null when the id is absent. The tests mostly dereference the
  // result at once, so they ask only for ids the request code is known to send. The pointer is
  // into parms and lasts only as long as the Message.
  const Parm *Find(int32_t id) const {
    for (const Parm &p : parms)
      if (p.id == id) return &p;
    return nullptr;
  }
  std::vector<int32_t> Ids() const {
    std::vector<int32_t> ids;
    for (const Parm &p : parms) ids.push_back(p.id);
    return ids;
  }
};
// Copies the four bytes instead of casting the pointer, so the address need not be aligned. The
// value is taken in the byte order of the machine.
int32_t Rd(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Reads a message on its own terms and checks that its lengths add up to the whole.
Message Parse(const uint8_t *data, int32_t length) {
  Message m{};
  std::memcpy(&m.header, data, sizeof m.header);
  // Parameters start right behind the 36-byte header. The fixed part is 16 bytes for an integer,
  // 20 for a string and 24 for a string list, which is where the offsets below come from.
  int32_t at = 36;
  for (int32_t i = 0; i < m.header.ParameterCount; ++i) {
    EXPECT_LE(at + 16, length);
    // EXPECT_LE only records the failure and carries on, so this break is what keeps the reads
    // below inside the message.
    if (at + 16 > length) break;
    Parm p{Rd(data + at), Rd(data + at + 4), Rd(data + at + 8)};
    EXPECT_EQ(p.strucLength % 4, 0) << p.id;
    if (p.type == KJCFT_INTEGER) p.value = Rd(data + at + 12);
    if (p.type == KJCFT_STRING) {
      p.stringLength = Rd(data + at + 16);
      // Takes only the used length, not the filler that rounds the parameter up to a multiple of
      // 4. "SENDX" has stringLength 5 although its parameter is 28 bytes long.
      p.text.assign(reinterpret_cast<const char *>(data + at + 20), p.stringLength);
    }
    if (p.type == KJCFT_STRING_LIST) {
      p.count = Rd(data + at + 16);
      p.stringLength = Rd(data + at + 20);
      // The items lie side by side without separators, each stringLength wide. Two items of 8 give
      // 16 characters, the shorter one blank-filled.
      p.text.assign(reinterpret_cast<const char *>(data + at + 24), p.count * p.stringLength);
    }
    m.parms.push_back(p);
    // Advances by the declared length, not by what was read, so a wrong strucLength shows up in
    // the final check. The announcement tested below adds up as 36 + 3 * 68 + 40 + 72 = 352.
    at += p.strucLength;
  }
  EXPECT_EQ(at, length) << "the parameters fill the message exactly";
  return m;
}

// The objects the encoder is given; the queue manager carries its exit lists behind it.
struct Objects {
  rfxCLUSTER_Q queue{};
  ClusterRecord record{};
  CLSUB sub{};
  rrmQRY_ALLDB alldb{};
  // Raw bytes, because the exit lists must lie directly behind the structure. The accessors below
  // take the address from the vector on each call.
  std::vector<uint8_t> qmgrArea;
  rfxCLUSTER_Q_MGR *qmgr() { return reinterpret_cast<rfxCLUSTER_Q_MGR *>(qmgrArea.data()); }
  ChannelDefinitionRecord *cd() { return reinterpret_cast<ChannelDefinitionRecord *>(qmgr()->ChannelDef); }

  // In the tail \x02 ends an item and \x01 ends a list, so the default of six \x01 means six empty
  // lists. At least 1024 bytes are reserved behind the structure, so that a test can also have
  // lists written back into an Objects whose own tail is short or empty.
  explicit Objects(const std::string &tail = std::string(6, '\x01')) : qmgrArea(sizeof(rfxCLUSTER_Q_MGR) + std::max<size_t>(1024, tail.size())) {
    Put(queue.Wqr.QName, "APP.QUEUE", 48);
    // Differs on purpose from the identifier in the queue manager's record further down, so the
    // origin a message carries shows which of the two it was taken from.
    Put(queue.Wqr.QMgrIdentifier, "QM2_HOST_ID", 48);
    Put(queue.QMgrName, "QM2", 48);
    Put(queue.Wqr.QDesc, "a queue", 64);
    queue.Wqr.QType = 1;
    queue.Wqr.DefPriority = 4;
    queue.Sequence = 777;  // the queue's own number, never sent with 1000
    Put(queue.AlterationDate, "2026-12-29", 12);
    Put(queue.AlterationTime, "10.00.00", 8);
    Put(record.ClusterName, "CL1", 48);
    record.Sequence = 5;
    record.SubId[0] = 0x11;
    record.SubId[1] = 0x22;
    // An absolute time 30 days (2592000 seconds) ahead, whereas the message carries the seconds
    // remaining. Tests therefore compare it within a range.
    record.ExpiryTime = static_cast<uint32_t>(std::time(nullptr)) + 30 * 86400;
    // The two bits travel as separate parameters and with opposite sense: with both set, 1085 is
    // sent as 1 and 1087 as 0. Decoding that message must give both bits back.
    record.Flags = rfxQMF_REPOS | 0x20;
    rfxCLUSTER_Q_MGR *q = qmgr();
    Put(q->Wdr.QMgrIdentifier, "QM2_UUID", 48);
    Put(q->Wdr.QMgrName, "QM2", 48);
    q->Wdr.QMgrFlags = rfxQMF_CLUSRCVR_DEF;
    ChannelDefinitionRecord *c = cd();
    Put(c->ChannelName, "TO.QM2", 20);
    c->ChannelType = rrxCT_CLUSRCVR;
    c->TransportType = 2;
    Put(c->ConnectionName, "127.0.0.1(1414)", 264);
    // The four credential values are not blank, so that a message that carried them would differ
    // from the blanks the tests expect.
    Put(c->UserIdentifier, "chanuser", 12);
    Put(c->Password, "s3cret", 12);
    Put(c->RemoteUserIdentifier, "remuser", 12);
    Put(c->RemotePassword, "remsecret", 12);
    Put(c->ClusterName, "CL1", 48);
    c->NetworkPriority = 3;
    // TailLength has to match the bytes copied behind the structure, since it is the only record
    // of where the lists end. The reserved area is usually larger.
    q->TailLength = static_cast<uint32_t>(tail.size());
    std::memcpy(qmgrArea.data() + sizeof(rfxCLUSTER_Q_MGR), tail.data(), tail.size());
    std::memcpy(sub.StrucId, "RFSB", 4);
    Put(sub.SubName, "APP.QUEUE", 48);
    sub.SubFlags = 0x4;
    sub.Sequence = 9;
    sub.SubId[0] = 0x33;
    Put(alldb.ChannelName, "TO.FULL", 20);
  }
};

// Holds one work area and one repository context per test. Make builds into the context's
// PubBuffer and Built reads that buffer back, so Built always shows the latest build.
class PublicationFormat : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    rrxInitWorkArea(&wa_, "QM1");
    rrmInitContext(&ctx_);
    Put(ctx_.QMgrId, "QM1_UUID", 48);
  }
  void TearDown() override {
    // The buffer belongs to the context and comes from malloc, so a test that swaps it must use
    // malloc as well. Freeing a null pointer is harmless if nothing was built.
    std::free(ctx_.PubBuffer);
    KjmTest::TearDown();
  }
  ReturnCode Make(int32_t code, Objects &, void *object, void *record) {
    // Supplies a fixed destination, channel, cluster name and expiry, so that each test varies
    // only the code, the object and the cluster record. 12345 must come back unchanged in
    // PubExpiry.
    rrmCOMMON common{};
    Put(common.DestQMgrId, "DEST_ID", 48);
    Put(common.ChannelName, "TO.DEST", 20);
    return rrmMakePCF(&wa_, &ctx_, code, &common, object, record, Pad("CL1", 48).c_str(), 12345);
  }
  // Parse copies what it reads, so the returned Message stays valid after a later Make overwrites
  // the buffer.
  Message Built() { return Parse(ctx_.PubBuffer, ctx_.PubLength); }

  ChannelWorkArea wa_{};
  RepositoryContext ctx_{};
};

std::vector<int32_t> Concat(std::initializer_list<std::vector<int32_t>> parts) {
  std::vector<int32_t> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---- the encoder ---------------------------------------------------------------------------------

TEST_F(PublicationFormat, EachRequestCodeSendsItsParametersInOrderWithTheClusterNameLast) {
  // These four open every message built through Make, and the cluster name list 5500 closes it.
  // Only the ids between them depend on the request code.
  const std::vector<int32_t> common = {5514, 5502, 5515, 5517};
  // Names and data alternate: 3509 lists message exits and 3514 their data, and so on in pairs.
  // This is also the order of the six lists in the tail.
  const std::vector<int32_t> exits = {3509, 3514, 3510, 3515, 3511, 3516};
  const std::vector<int32_t> clqmgrFull = Concat(
      {common,
       {2032, 2015, 3501, 5011, 1511, 1501, 3502, 5507, 3505, 5508, 3507, 3503, 3504, 1502, 1503, 1505, 1504, 1507},
       {1506, 3508, 1509, 1510, 1508, 1515, 3513, 3517, 3518, 3527, 1517, 3506, 5509, 5510, 3534, 3535, 1544, 1545,
        1563, 1564, 1562, 5012},
       {1565, 5018, 5019, 5021, 5511, 2029, 2030, 5022, 1084, 2027, 2028, 5024},
       {5001, 5007, 5002, 5003, 1085, 1087, 5025},
       exits,
       {5500}});
  const std::vector<int32_t> sub = Concat({common, {5000, 5513, 5007, 5002, 5003, 5006, 5001, 5500}});
  struct Case {
    int32_t code;
    int kind;  // 0 queue, 1 queue manager, 2 subscription, 3 none, 4 channel name
    std::vector<int32_t> ids;
  } cases[] = {
      {1000, 0,
       Concat({common, {2016, 2032, 59, 2015, 2013, 61, 5, 6, 10, 2027, 2028, 5001, 5007, 5002, 5003, 5025, 5500}})},
      {1004, 0, Concat({common, {2016, 2032, 2015, 5001, 5007, 5002, 5003, 5025, 5500}})},
      {1001, 1, clqmgrFull},
      {1026, 1, clqmgrFull},
      {1005, 1, Concat({common, {2032, 2015, 3501, 1511, 1084, 5024, 5001, 5007, 5002, 5003, 1085, 5025, 5500}})},
      {1016, 1, Concat({common, {2032, 2015, 3501, 1511, 1084, 5024, 5001, 5007, 5002, 5003, 1085, 5500}})},
      {1002, 2, sub},
      {1003, 2, sub},
      {1023, 2, sub},
      {1017, 3, Concat({common, {5500}})},
      {1021, 4, Concat({common, {3501, 5500}})},
  };
  // Matched to cases by position, so a new case needs its count at the same place. The counts
  // check the id lists independently: code 1000 has 4 common ids and 17 of its own, which makes
  // 21.
  const size_t expectedCounts[] = {21, 13, 70, 70, 17, 16, 12, 12, 12, 5, 6};
  size_t n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    // Fresh objects for each code, so nothing set for one case can reach the next.
    Objects o;
    void *object = c.kind == 0 ? static_cast<void *>(&o.queue)
                   : c.kind == 1 ? static_cast<void *>(o.qmgr())
                   : c.kind == 2 ? static_cast<void *>(&o.sub)
                   : c.kind == 4 ? static_cast<void *>(&o.alldb)
                                 : nullptr;
    // A failure here ends the whole test, because the checks below would otherwise read a message
    // that was not built.
    ASSERT_EQ(Make(c.code, o, object, &o.record), 0u);
    EXPECT_EQ(ctx_.PubCode, c.code);
    EXPECT_EQ(ctx_.PubExpiry, 12345);
    const Message m = Built();
    EXPECT_EQ(m.header.Type, 1);
    EXPECT_EQ(m.header.StrucLength, 36);
    EXPECT_EQ(m.header.Version, 1);
    EXPECT_EQ(m.header.Command, c.code);
    EXPECT_EQ(m.header.MsgSeqNumber, 1);
    EXPECT_EQ(m.header.Control, 1);
    EXPECT_EQ(m.header.ParameterCount, static_cast<int32_t>(expectedCounts[n++]));
    EXPECT_EQ(m.Ids(), c.ids);
    const Parm &last = m.parms.back();
    EXPECT_EQ(last.type, KJCFT_STRING_LIST);
    EXPECT_EQ(last.count, 1);
    EXPECT_EQ(last.stringLength, 48);
    EXPECT_EQ(last.text, Pad("CL1", 48));
    // The origin is the object's owner for its own publications, else this queue manager.
    const std::string origin = c.kind == 0 ? "QM2_HOST_ID" : (c.kind == 1 && c.code != 1016) ? "QM2_UUID" : "QM1_UUID";
    // 5514 follows the object while 5515 stays with this queue manager. For 1000 they are
    // QM2_HOST_ID and QM1_UUID, but for 1016 both are QM1_UUID although the object is the same
    // record that 1001 publishes.
    EXPECT_EQ(m.Find(5514)->text, Pad(origin, 48));
    EXPECT_EQ(m.Find(5515)->text, Pad("QM1_UUID", 48));
    EXPECT_EQ(m.Find(5502)->text, Pad("DEST_ID", 48));
    EXPECT_EQ(m.Find(5517)->text, Pad("TO.DEST", 20));
  }
}

// Compares the whole message with bytes written out by hand, independently of Parse, so a mistake
// shared by the encoder and Parse cannot hide. The integers are in the machine's byte order.
TEST_F(PublicationFormat, TheAnnouncementHasTheseBytes) {
  Objects o;
  ASSERT_EQ(Make(1017, o, nullptr, nullptr), 0u);
  std::vector<uint8_t> want;
  auto ints = [&](std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
      uint8_t b[4];
      std::memcpy(b, &v, 4);
      want.insert(want.end(), b, b + 4);
    }
  };
  auto text = [&](const std::string &t, size_t length) {
    const std::string s = Pad(t, length);
    want.insert(want.end(), s.begin(), s.end());
  };
  // The nine header words make up the 36 bytes given in the second word. The last word is the
  // parameter count.
  ints({1, 36, 1, 1017, 1, 1, 0, 0, 5});
  // A string parameter's length is its 20 fixed bytes plus the text: 68 for 48 characters and 40
  // for 20. The list at the end has one more word for its item count, hence 24 + 48 = 72.
  ints({4, 68, 5514, 0, 48}), text("QM1_UUID", 48);
  ints({4, 68, 5502, 0, 48}), text("DEST_ID", 48);
  ints({4, 68, 5515, 0, 48}), text("QM1_UUID", 48);
  ints({4, 40, 5517, 0, 20}), text("TO.DEST", 20);
  ints({6, 72, 5500, 0, 1, 48}), text("CL1", 48);
  // The sizes must agree before the bytes are compared, since memcmp would otherwise read past the
  // shorter of the two.
  ASSERT_EQ(ctx_.PubLength, static_cast<int32_t>(want.size()));
  EXPECT_EQ(std::memcmp(ctx_.PubBuffer, want.data(), want.size()), 0);
}

TEST_F(PublicationFormat, ValuesThatAreNotPlainCopies) {
  Objects o;
  // The clock is read on both sides of the build, because the message holds a time taken somewhere
  // between the two. Comparing with a single reading would fail whenever a second ticks over.
  const int64_t before = std::time(nullptr);
  ASSERT_EQ(Make(1001, o, o.qmgr(), &o.record), 0u);
  const int64_t after = std::time(nullptr);
  const Message m = Built();
  // A cluster receiver is published as the cluster sender the others define from it.
  EXPECT_EQ(m.Find(1511)->value, rrxCT_CLUSSDR);
  EXPECT_EQ(m.Find(1084)->value, 2);
  EXPECT_EQ(m.Find(1085)->value, 1);  // the record is Repos
  EXPECT_EQ(m.Find(1087)->value, 0);  // and Joined
  EXPECT_EQ(m.Find(1565)->value, 3);
  EXPECT_EQ(m.Find(3506)->text, Pad("127.0.0.1(1414)", 264));
  // The credentials keep their place and length but carry nothing.
  for (int32_t id : {3517, 3518, 5509, 5510}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(m.Find(id)->text, std::string(12, ' '));
  }
  // No exits: six empty strings.
  for (int32_t id : {3509, 3514, 3510, 3515, 3511, 3516}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(m.Find(id)->type, KJCFT_STRING);
    EXPECT_EQ(m.Find(id)->stringLength, 0);
    // Only the fixed part remains: an empty string has no text and needs no filler.
    EXPECT_EQ(m.Find(id)->strucLength, 20);
  }
  // The expiry travels as seconds remaining; the update time is the time of building.
  const int64_t remaining = m.Find(5025)->value;
  // The bounds swap places because a later build leaves less time. If the build happens one second
  // after the expiry was set, 2591999 remains instead of 2592000.
  EXPECT_GE(remaining, static_cast<int64_t>(o.record.ExpiryTime) - after);
  EXPECT_LE(remaining, static_cast<int64_t>(o.record.ExpiryTime) - before);
  EXPECT_GE(m.Find(5007)->value, before);
  EXPECT_LE(m.Find(5007)->value, after);
  EXPECT_EQ(m.Find(5024)->value, 0);
  EXPECT_EQ(m.Find(5001)->value, 5);  // the cluster record's number

  // The definition type comes from the combination of flags, not from a single bit. A cluster
  // sender definition alone gives 1, but together with a cluster receiver definition it gives 2,
  // as an automatic sender does.
  struct FlagCase {
    uint32_t qmgrFlags;
    int32_t definitionType;
  } flagCases[] = {{rfxQMF_CLUSSDR_DEF, 1}, {rfxQMF_CLUSSDR_AUTO, 2}, {rfxQMF_CLUSSDR_DEF | rfxQMF_CLUSRCVR_DEF, 2},
                   {0, 0}};
  for (const FlagCase &f : flagCases) {
    SCOPED_TRACE(f.qmgrFlags);
    o.qmgr()->Wdr.QMgrFlags = f.qmgrFlags;
    o.record.Flags = 0;
    // The refresh indicator 5024 is taken from the context and not from the object, so it turns
    // from 0 in the message above to 1 here.
    ctx_.Flags |= rrmREFRESH;
    ASSERT_EQ(Make(1005, o, o.qmgr(), &o.record), 0u);
    const Message q = Built();
    EXPECT_EQ(q.Find(1084)->value, f.definitionType);
    EXPECT_EQ(q.Find(1085)->value, 0);
    EXPECT_EQ(q.Find(5024)->value, 1);
  }
  // Bit 0x4 wins over 0x8, so 0x4 | 0x8 gives kind 1, and no bits give kind 0.
  struct SubCase {
    uint32_t flags;
    int32_t kind;
  } subCases[] = {{0x8, 2}, {0x10, 3}, {0x4 | 0x8, 1}, {0, 0}};
  for (const SubCase &s : subCases) {
    o.sub.SubFlags = s.flags;
    // No cluster record is passed, because a subscription carries its own sequence number and
    // identifier.
    ASSERT_EQ(Make(1002, o, &o.sub, nullptr), 0u);
    const Message q = Built();
    EXPECT_EQ(q.Find(5000)->value, s.kind) << s.flags;
    // 5006 is an integer parameter holding the four characters of StrucId as they lie in memory,
    // so the expected value is read from the same characters.
    EXPECT_EQ(q.Find(5006)->value, Rd(reinterpret_cast<const uint8_t *>("RFSB")));
  }
}

TEST_F(PublicationFormat, ExitListsBecomeStringsOrListsAndComeBackAsLists) {
  // Two message exits, their data (one blank item and one), one send exit, none else.
  const std::string tail = std::string("MSGEXIT1\x02MSGX2\x02\x01") + "\x02" + "DATA\x02\x01" + "SENDX\x02\x01" +
                           "\x01" + "\x01" + "\x01";
  // The tail is pieced together from separate literals because a hex escape takes in every hex
  // digit that follows: "\x02DATA" in one literal would be read as an escape of \x02DA. Keep the
  // break before items that start with A to F or a digit.
  Objects o(tail);
  ASSERT_EQ(Make(1001, o, o.qmgr(), &o.record), 0u);
  const Message m = Built();
  const Parm *msg = m.Find(3509);
  EXPECT_EQ(msg->type, KJCFT_STRING_LIST);
  EXPECT_EQ(msg->count, 2);
  // The width of a list is that of its longest item, here the 8 characters of MSGEXIT1, and MSGX2
  // is filled with three blanks to match. A list with a single item is sent as a plain string at
  // its own length instead.
  EXPECT_EQ(msg->stringLength, 8);
  EXPECT_EQ(msg->text, "MSGEXIT1MSGX2   ");
  EXPECT_EQ(m.Find(3514)->type, KJCFT_STRING_LIST);
  EXPECT_EQ(m.Find(3514)->text, "    DATA");
  EXPECT_EQ(m.Find(3510)->type, KJCFT_STRING);
  EXPECT_EQ(m.Find(3510)->text, "SENDX");
  EXPECT_EQ(m.Find(3510)->strucLength, 28);
  EXPECT_EQ(m.Find(3511)->stringLength, 0);

  const uint8_t *parms[rrmEXIT_LISTS];
  int32_t lengths[rrmEXIT_LISTS];
  int32_t total = 0;
  // Reading the lists takes two steps: this call finds the six parameters and the total size the
  // tail will need, and rrmExtrExitLists then writes the tail from the same two arrays. The arrays
  // must reach it unchanged.
  ASSERT_EQ(rrmExitListsLength(ctx_.PubBuffer, ctx_.PubLength, &total, parms, lengths), 0u);
  Objects back;
  ASSERT_EQ(rrmExtrExitLists(&wa_, parms, lengths, back.qmgr()), 0u);
  // The reader's lists hold the same items; an empty string becomes one empty item.
  const std::string want = std::string("MSGEXIT1\x02MSGX2\x02\x01") + "\x02" + "DATA\x02\x01" + "SENDX\x02\x01" +
                           "\x02\x01" + "\x02\x01" + "\x02\x01";
  // The tail grows on its way round: 33 bytes were published and 36 come back, because each of the
  // three empty lists gains one \x02.
  EXPECT_EQ(total, static_cast<int32_t>(want.size()));
  ASSERT_EQ(back.qmgr()->TailLength, want.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(back.qmgrArea.data() + sizeof(rfxCLUSTER_Q_MGR)), want.size()),
            want);
}

TEST_F(PublicationFormat, ADamagedExitListStopsThePublication) {
  // The report has to be announced before the call that raises it.
  ExpectFfst("RM342001");
  Objects o("MSGEXIT\x02\x01\x01\x01");  // three lists of six
  EXPECT_EQ(Make(1001, o, o.qmgr(), &o.record), rrmRC_BAD_EXIT_LIST);
  EXPECT_EQ(wa_.Error.Code, 0x20009439u);
  EXPECT_EQ(Make(1017, o, nullptr, nullptr), 0u) << "a request without the channel still builds";
}

TEST_F(PublicationFormat, AMessageLargerThanTheBufferGrowsIt) {
  // Five empty lists come first, so the 20000 characters are the only item of the sixth list and
  // are sent as 3516.
  Objects o(std::string("\x01\x01\x01\x01\x01") + std::string(20000, 'X') + "\x02\x01");
  std::free(ctx_.PubBuffer);
  // Starts from a buffer too small for the message, with PubSize matching the allocation, so the
  // build has to enlarge it. The new size is a whole number of granules rather than the exact
  // message length.
  ctx_.PubBuffer = static_cast<uint8_t *>(std::malloc(100));
  ctx_.PubSize = 100;
  ASSERT_EQ(Make(1001, o, o.qmgr(), &o.record), 0u);
  EXPECT_EQ(ctx_.PubSize, 2u * rrmPUB_GRANULE);
  EXPECT_EQ(Built().Find(3516)->stringLength, 20000);
}

// ---- forwarding the request in hand ---------------------------------------------------------------

TEST_F(PublicationFormat, ForwardingCopiesTheRequestWithThisQueueManagerAsSender) {
  // A 1024 with a large first parameter and the sender identifier behind it.
  std::vector<uint8_t> request(36 + 40000 + 68, 0);
  const KJCFH h = {1, 36, 1, 1024, 1, 1, 0, 0, 2};
  std::memcpy(request.data(), &h, sizeof h);
  // The string length 39980 is the parameter's 40000 bytes less its 20 fixed ones, so the request
  // is well formed.
  const int32_t big[5] = {4, 40000, 2016, 0, 39980};
  std::memcpy(request.data() + 36, big, sizeof big);
  const int32_t sender[5] = {4, 68, 5515, 0, 48};
  std::memcpy(request.data() + 36 + 40000, sender, sizeof sender);
  std::memcpy(request.data() + 36 + 40000 + 20, Pad("OTHER_ID", 48).data(), 48);
  // The context only borrows the vector's memory. The fixture's TearDown frees PubBuffer and
  // leaves Buffer alone.
  ctx_.Buffer = request.data();
  ctx_.BufferSize = static_cast<uint32_t>(request.size());
  ctx_.DataLength = static_cast<int32_t>(request.size());
  // The descriptor counts in tenths of a second, so 36000 becomes 3600 seconds, and PubExpiry is
  // that span added to the current time.
  ctx_.Descriptor.Expiry = 36000;  // an hour

  const int64_t before = std::time(nullptr);
  rrmCOMMON common{};
  // Object, record and cluster name are null because the content comes entirely from the request
  // in Buffer, and the expiry comes from its descriptor instead of the last argument.
  ASSERT_EQ(rrmMakePCF(&wa_, &ctx_, 1024, &common, nullptr, nullptr, nullptr, 0), 0u);
  const int64_t after = std::time(nullptr);
  EXPECT_EQ(ctx_.Buffer, request.data()) << "the request buffer is never touched";
  EXPECT_EQ(ctx_.BufferSize, request.size());
  EXPECT_EQ(ctx_.PubSize, 3u * rrmPUB_GRANULE);
  ASSERT_EQ(ctx_.PubLength, static_cast<int32_t>(request.size()));
  // Covers everything up to the sender's text, including the fixed part of its parameter, so only
  // the 48 characters behind it may differ from the request.
  EXPECT_EQ(std::memcmp(ctx_.PubBuffer, request.data(), 36 + 40000 + 20), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ctx_.PubBuffer) + 36 + 40000 + 20, 48), Pad("QM1_UUID", 48));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(request.data()) + 36 + 40000 + 20, 48), Pad("OTHER_ID", 48));
  EXPECT_GE(ctx_.PubExpiry, before + 3600);
  EXPECT_LE(ctx_.PubExpiry, after + 3600);
  // A request that never expires is forwarded as one that never expires.
  ctx_.Descriptor.Expiry = KJEI_UNLIMITED;
  ASSERT_EQ(rrmMakePCF(&wa_, &ctx_, 1024, &common, nullptr, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(ctx_.PubExpiry, 0);

  // Without a sender identifier it goes unchanged, with a report.
  ExpectFfst("RM194001");
  // The count and DataLength are reduced together, so that the request stays consistent and ends
  // after the large parameter.
  reinterpret_cast<KJCFH *>(request.data())->ParameterCount = 1;
  ctx_.DataLength = 36 + 40000;
  ASSERT_EQ(rrmMakePCF(&wa_, &ctx_, 1024, &common, nullptr, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(std::memcmp(ctx_.PubBuffer, request.data(), 36 + 40000), 0);
}

// Both setters return 0 when they succeed and the parameter's id when they find none of the
// fitting type. 3501 is refused because a 1000 does not carry it.
TEST_F(PublicationFormat, PatchingAndLocatingParameters) {
  Objects o;
  ASSERT_EQ(Make(1000, o, &o.queue, &o.record), 0u);
  EXPECT_EQ(rrmSETPCFIN(ctx_.PubBuffer, ctx_.PubLength, 5001, 99), 0u);
  // The parameter keeps its length of 20 when patched, so the 8 characters given are followed by
  // blanks and none of the old text is left.
  EXPECT_EQ(rrmSETPCFST(ctx_.PubBuffer, ctx_.PubLength, 5517, "TO.OTHER", 8), 0u);
  EXPECT_EQ(rrmSETPCFIN(ctx_.PubBuffer, ctx_.PubLength, 3501, 1), 3501u);
  EXPECT_EQ(rrmSETPCFST(ctx_.PubBuffer, ctx_.PubLength, 5001, "x", 1), 5001u) << "5001 is no string";
  const Message m = Built();
  EXPECT_EQ(m.Find(5001)->value, 99);
  EXPECT_EQ(m.Find(5517)->text, Pad("TO.OTHER", 20));
  EXPECT_EQ(std::string(rrmLOCPCFST(ctx_.PubBuffer, ctx_.PubLength, 2016), 48), Pad("APP.QUEUE", 48));
  EXPECT_EQ(rrmLOCPCFST(ctx_.PubBuffer, ctx_.PubLength, 3501), nullptr);
}

// ---- the decoder ----------------------------------------------------------------------------------

// Builds a request parameter by parameter.
struct Request {
  std::vector<uint8_t> bytes;
  explicit Request(int32_t code) : bytes(36, 0) {
    const KJCFH h = {1, 36, 1, code, 1, 1, 0, 0, 0};
    std::memcpy(bytes.data(), &h, sizeof h);
  }
  // Takes the header's address anew each time, because appending may have moved the bytes.
  void Count() { ++reinterpret_cast<KJCFH *>(bytes.data())->ParameterCount; }
  void Words(const std::vector<int32_t> &words) {
    for (int32_t w : words) {
      uint8_t b[4];
      std::memcpy(b, &w, 4);
      bytes.insert(bytes.end(), b, b + 4);
    }
  }
  Request &Int(int32_t id, int32_t value) {
    Words({3, 16, id, value});
    Count();
    return *this;
  }
  Request &Str(int32_t id, const std::string &text) {
    // Rounds the parameter up to a multiple of 4 while the string length stays exact. For
    // "unknown", 20 + 7 = 27 becomes 28, and one zero byte fills the gap.
    const int32_t size = (20 + static_cast<int32_t>(text.size()) + 3) & ~3;
    Words({4, size, id, 0, static_cast<int32_t>(text.size())});
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.resize(bytes.size() + (size - 20 - text.size()), 0);
    Count();
    return *this;
  }
  Request &Names(const std::vector<std::string> &names) {
    Words({6, 24 + 48 * static_cast<int32_t>(names.size()), 5500, 0, static_cast<int32_t>(names.size()), 48});
    for (const auto &n : names) {
      const std::string s = Pad(n, 48);
      bytes.insert(bytes.end(), s.begin(), s.end());
    }
    Count();
    return *this;
  }
};

TEST_F(PublicationFormat, APublishedQueueManagerReadsBackAsTheSenderTheReaderDefines) {
  Objects o;
  ASSERT_EQ(Make(1001, o, o.qmgr(), &o.record), 0u);
  // A copy of exactly PubLength bytes, so the decoder works on a message separate from the
  // context's buffer.
  std::vector<uint8_t> message(ctx_.PubBuffer, ctx_.PubBuffer + ctx_.PubLength);

  Objects got("");
  // Wipes what the constructor filled in, since the same values are expected back and would
  // otherwise be there even if nothing were decoded.
  std::memset(got.qmgrArea.data(), 0, got.qmgrArea.size());
  ClusterRecord record{};
  const char *names = nullptr;
  int32_t count = 0;
  uint32_t mask[3];
  // Set alongside the code in the header, because some storing rules depend on the request, such
  // as which parameter supplies the cluster name.
  ctx_.CurrentRequest = 1001;
  const int64_t before = std::time(nullptr);
  ASSERT_EQ(rrmExtrObj(&wa_, &ctx_, message.data(), static_cast<int32_t>(message.size()), got.qmgr(),
                       rrmTable_CLQMGR, rrmTable_CLQMGR_Size, &record, rrmTable_CLQMGR_CLUS,
                       rrmTable_CLQMGR_CLUS_Size, &names, &count, mask),
            0u);
  EXPECT_EQ(std::string(got.qmgr()->Wdr.QMgrIdentifier, 48), Pad("QM2_UUID", 48));
  EXPECT_EQ(got.cd()->ChannelType, rrxCT_CLUSSDR);
  EXPECT_EQ(got.qmgr()->Wdr.QMgrFlags & rfxQMF_CLUSSDR_AUTO, rfxQMF_CLUSSDR_AUTO);
  EXPECT_EQ(std::string(got.cd()->ConnectionName, 264), Pad("127.0.0.1(1414)", 264));
  EXPECT_EQ(got.cd()->NetworkPriority, 3);
  EXPECT_EQ(record.Sequence, 5u);
  EXPECT_EQ(record.SubId[1], 0x22u);
  EXPECT_EQ(record.Flags & (rfxQMF_REPOS | 0x20), rfxQMF_REPOS | 0x20u);
  // 30 days from the writer's clock come back as 30 days from the reader's.
  EXPECT_GE(static_cast<int64_t>(record.ExpiryTime), before + 30 * 86400 - 2);
  EXPECT_LE(static_cast<int64_t>(record.ExpiryTime), std::time(nullptr) + 30 * 86400);
  // The credentials were sent blank and nothing received for them is stored.
  EXPECT_EQ(std::string(got.cd()->UserIdentifier, 12), std::string(12, '\0'));
  EXPECT_EQ(std::string(got.cd()->Password, 12), std::string(12, '\0'));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(std::string(names, 48), Pad("CL1", 48));
  // Every parameter sent was found in the tables given; one in both (5001, 1085, 1087) sets the
  // bits of both, and the common parameters lie in a table not given here.
  EXPECT_EQ(mask[0], 0xFF007EEEu);
  EXPECT_EQ(mask[1], 0x0FFFFFFFu);
  EXPECT_EQ(mask[2], 0xFFFF1300u);

  // Credentials that a peer sends anyway are not stored.
  Request r(1001);
  r.Str(3517, "peeruser    ").Str(3518, "peerpass    ").Str(5509, "x").Str(5510, "y");
  ASSERT_EQ(rrmExtrObj(&wa_, &ctx_, r.bytes.data(), static_cast<int32_t>(r.bytes.size()), got.qmgr(),
                       rrmTable_CLQMGR, rrmTable_CLQMGR_Size, nullptr, nullptr, 0, nullptr, nullptr, mask),
            0u);
  EXPECT_EQ(std::string(got.cd()->UserIdentifier, 12), std::string(12, '\0'));
  EXPECT_EQ(std::string(got.cd()->RemotePassword, 12), std::string(12, '\0'));
  // The mask records which parameters arrived, not which were stored, so a set bit does not mean
  // that the field was filled.
  EXPECT_NE(mask[1] & 0x2000u, 0u) << "present, though ignored";
}

TEST_F(PublicationFormat, DecoderStoringRules) {
  // In a 1001, 2029 sets the low bit of ClusterNameKind when it comes with a blank 2030 and no
  // 5511, and 2030 alone leaves it clear. In a 1005 the name CLX in 2029 must not displace the CL9
  // from 5511.
  struct Case {
    const char *what;
    int32_t code;
    std::vector<std::pair<int32_t, std::string>> strings;
    std::string clusterName;
    uint32_t kind;
  } cases[] = {
      {"a forwarded define names a cluster", 1001, {{2029, "CL9"}, {2030, ""}}, "CL9", 0x1},
      {"a namelist", 1001, {{2030, "NL9"}}, "NL9", 0x0},
      {"a publication carries all three", 1001, {{5511, "CL9"}, {2029, "CL9"}, {2030, "CL9"}}, "CL9", 0x0},
      {"not a 1001: only 5511", 1005, {{5511, "CL9"}, {2029, "CLX"}}, "CL9", 0x0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Request r(c.code);
    for (const auto &[id, text] : c.strings) r.Str(id, Pad(text, 48));
    Objects got("");
    std::memset(got.qmgrArea.data(), 0, got.qmgrArea.size());
    uint32_t mask[3];
    ctx_.CurrentRequest = c.code;
    ASSERT_EQ(rrmExtrObj(&wa_, &ctx_, r.bytes.data(), static_cast<int32_t>(r.bytes.size()), got.qmgr(),
                         rrmTable_CLQMGR, rrmTable_CLQMGR_Size, nullptr, nullptr, 0, nullptr, nullptr, mask),
              0u);
    EXPECT_EQ(std::string(got.cd()->ClusterName, 48), Pad(c.clusterName, 48));
    EXPECT_EQ(got.cd()->ClusterNameKind & 0x1, static_cast<int32_t>(c.kind));
    // The same single bit is expected in all four cases, whichever of the three ids arrived.
    EXPECT_EQ(mask[0], 0x40u);
  }

  // The short form ends at the @ or after 12 characters, whichever comes first. "abcdefghijklm@x"
  // has 13 characters before the @, so it is cut to "abcdefghijkl", while the long form keeps all
  // 15.
  struct UserCase {
    std::string longUser, shortUser;
    int32_t length;
  } users[] = {{"abcd@example.org", "abcd", 16}, {"abcdefghijklmnop", "abcdefghijkl", 16}, {"me", "me", 2},
               {"abcdefghijklm@x", "abcdefghijkl", 15}};
  for (const UserCase &u : users) {
    SCOPED_TRACE(u.longUser);
    Request r(1001);
    // The zeros at the end are not part of the name: "me" arrives as 5 bytes and must give a
    // length of 2, with blanks filling the long field.
    r.Str(3527, u.longUser + std::string(3, '\0'));
    Objects got("");
    uint32_t mask[3];
    ASSERT_EQ(rrmExtrObj(&wa_, &ctx_, r.bytes.data(), static_cast<int32_t>(r.bytes.size()), got.qmgr(),
                         rrmTable_CLQMGR, rrmTable_CLQMGR_Size, nullptr, nullptr, 0, nullptr, nullptr, mask),
              0u);
    EXPECT_EQ(std::string(got.cd()->MCAUserIdentifier, 12), Pad(u.shortUser, 12));
    EXPECT_EQ(got.cd()->LongMCAUserIdLength, u.length);
    EXPECT_EQ(std::string(got.cd()->LongMCAUserIdentifier, 64), Pad(u.longUser, 64));
  }

  // Unknown parameters are skipped, missing ones leave the field and its bit alone; the
  // subscription kind, the refresh indicator and the expiry act instead of being stored.
  Request r(1002);
  r.Int(9999, 1).Str(8888, "unknown").Int(5000, 3).Int(5001, 42).Int(5024, 1).Names({"CLA", "CLB"});
  CLSUB sub{};
  // The request has no parameter for this identifier, so the preset value must survive the
  // decoding.
  sub.SubId[0] = 0xAB;
  rrmCOMMON common{};
  const char *names = nullptr;
  int32_t count = 0;
  uint32_t mask[3];
  ctx_.Flags &= ~rrmREFRESH;
  ASSERT_EQ(rrmExtrObj(&wa_, &ctx_, r.bytes.data(), static_cast<int32_t>(r.bytes.size()), &common, rrmTable_COMMON,
                       rrmTable_COMMON_Size, &sub, rrmTable_QRY_OBJ, rrmTable_QRY_OBJ_Size, &names, &count, mask),
            0u);
  // The reverse of the encoder's mapping: kind 3 comes back as bit 0x10.
  EXPECT_EQ(sub.SubFlags, 0x10u);
  EXPECT_EQ(sub.Sequence, 42u);
  EXPECT_EQ(sub.SubId[0], 0xABu);
  EXPECT_EQ(mask[2], 0x4u | 0x100u | 0x4000u);
  EXPECT_EQ(mask[0] | mask[1], 0u);
  ASSERT_EQ(count, 2);
  // The names lie one after another, 48 characters each without a terminator, so the second starts
  // at offset 48.
  EXPECT_EQ(std::string(names + 48, 48), Pad("CLB", 48));
  Request refresh(1005);
  refresh.Int(5024, 1);
  Objects got("");
  ASSERT_EQ(rrmExtrObj(&wa_, &ctx_, refresh.bytes.data(), static_cast<int32_t>(refresh.bytes.size()), got.qmgr(),
                       rrmTable_CLQMGR, rrmTable_CLQMGR_Size, nullptr, nullptr, 0, nullptr, nullptr, mask),
            0u);
  EXPECT_NE(ctx_.Flags & rrmREFRESH, 0u);
}

TEST_F(PublicationFormat, ParametersThatDoNotFitTheMessageAreRefused) {
  // Each case breaks one rule. A zero length would leave a walk standing still, and a negative one
  // would send it backwards. The list of 0x10000 items of 0x10000 bytes has a product of 2 to the
  // power 32, which wraps to 0 in 32 bits and would then seem to fit.
  struct Case {
    const char *what;
    std::vector<int32_t> words;  // one parameter behind the header
    int32_t cut;                 // bytes the message lacks at its end
    // The 5500 with a name of 8 characters is well formed by its lengths, 24 + 8 = 32, so the exit
    // list reader passes over it. rrmExtrObj must refuse it even though the call asks for no
    // names.
    bool walkRefuses = true;     // false: only the names' reader refuses it
  } cases[] = {
      {"StrucLength below the integer's minimum", {3, 12, 5001, 0}, 0},
      {"StrucLength zero", {3, 0, 5001, 0}, 0},
      {"StrucLength negative", {3, -16, 5001, 0}, 0},
      {"StrucLength not a multiple of 4", {3, 18, 5001, 0, 0}, 0},
      {"StrucLength beyond the message", {3, 16, 5001, 0}, 4},
      {"string longer than its StrucLength", {4, 24, 2016, 0, 5, 0}, 0},
      {"string length negative", {4, 24, 2016, 0, -1, 0}, 0},
      {"string list count times length too big", {6, 24, 5500, 0, 0x10000, 0x10000}, 0},
      {"5500 with names that are not 48 long", {6, 32, 5500, 0, 1, 8, 0, 0}, 0, false},
      {"more parameters counted than there are", {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Request r(1000);
    r.Words(c.words);
    // Set by hand because Words does not count. The case without words claims one parameter where
    // the message ends right behind its header.
    reinterpret_cast<KJCFH *>(r.bytes.data())->ParameterCount = 1;
    // Exactly the message's bytes, so that a read beyond them is caught by the sanitizer.
    std::vector<uint8_t> message(r.bytes.begin(), r.bytes.end() - c.cut);
    rfxCLUSTER_Q q{};
    uint32_t mask[3];
    EXPECT_EQ(rrmExtrObj(&wa_, &ctx_, message.data(), static_cast<int32_t>(message.size()), &q, rrmTable_CLQ,
                         rrmTable_CLQ_Size, nullptr, nullptr, 0, nullptr, nullptr, mask),
              rrmRC_MALFORMED_REQUEST);
    int32_t total = 0;
    const uint8_t *parms[rrmEXIT_LISTS];
    int32_t lengths[rrmEXIT_LISTS];
    EXPECT_EQ(rrmExitListsLength(message.data(), static_cast<int32_t>(message.size()), &total, parms, lengths),
              c.walkRefuses ? rrmRC_MALFORMED_REQUEST : 0u);
  }
}

}  // namespace
