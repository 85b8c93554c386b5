// Channel definitions in their keyed file: reads by name and in name order, writes
// and deletes, older records converted as they are read, stored credentials (also
// across processes, and a client table copied with and without its key file), the
// KJSERVER definition, validation, auto-definition, and damaged or foreign files.
#include "definitions/channel_definitions.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common_services.h"
#include "definitions/definition_fields.h"
#include "kjm_rc.h"
#include "private_storage.h"
#include "kjm_test.h"
#include "report_files.h"

namespace {

// Drives the channel definition calls against real files under a temporary root and checks results
// on three levels: the return code, the error record in the work area, and the bytes in the keyed
// file. Most tests share one fixture, whose work area and open handle pass through each call. The
// handle remembers a current record, so the order of reads, writes, deletes and reopens decides
// what a call may do. Helpers below build records, list names in key order, and go around the
// definition layer to plant or inspect raw records.
constexpr char kKey[] = "\x13\x34\x57\x79\x9B\xBC\xDF\xF1";

// Keys in the definition file are exactly 20 bytes, padded with blanks and without a terminator.
// The resize does both jobs: it pads a short name and would cut a longer one to 20.
std::string Name(const char *n) {
  std::string s(n);
  s.resize(20, ' ');
  return s;
}

// A sender (or another type) of this name over TCP, with no exits.
ChannelDefinitionRecord Definition(const char *name, int32_t type = rrxCT_SENDER) {
  // The template fills the whole record first, so the tests state only the fields they care about.
  // The fields set here are blank-padded to their full width, which is why later checks compare
  // fixed lengths and not C strings.
  ChannelDefinitionRecord d;
  rriTemplateDefinition(&d);
  d.ChannelType = type;
  rriPad(d.ChannelName, sizeof d.ChannelName, name, 20);
  rriPad(d.ConnectionName, sizeof d.ConnectionName, "partner.example(1414)", 264);
  rriPad(d.XmitQName, sizeof d.XmitQName, "XMITQ", 48);
  return d;
}

// Fixture that owns the process setup, the work area and at most one open definition file. Tests
// replace the handle through Open and leave the last one for TearDown to close.
class ChannelDefinitions : public kjmtest::KjmTest {
 protected:
  void SetUp() override {
    KjmTest::SetUp();
    ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini_), 0u);
    rrxInitWorkArea(&wa_, nullptr);
    // The key file must exist before credentials are written, since a write that carries them is
    // refused without it. Tests of the keyless case remove it themselves. The variables cleared
    // next would otherwise let the caller's environment choose which client definitions are
    // opened.
    kjmtest::WriteFile(path(raiCREDENTIAL_KEY_FILE), std::string(kKey, 8));
    unsetenv("KJCHLLIB");
    unsetenv("KJCHLTAB");
    unsetenv("KJSERVER");
  }
  void TearDown() override {
    // The handle is closed while the work area and the initialised services are still there;
    // xcsTerminate comes after it.
    if (h_ != nullptr) rrxCloseChannelDef(h_, &wa_);
    unsetenv("KJCHLLIB");
    unsetenv("KJSERVER");
    xcsTerminate(mini_, xcsTERM_NO_SUBPOOL);
    KjmTest::TearDown();
  }
  void Open(const char *file = "defs.dat", int32_t mode = rrxOPEN_UPDATE) {
    // A second Open in one test drops the old handle and with it the current record, which some
    // tests rely on. The pointer is cleared before the new open, so that a failed open leaves
    // nothing for TearDown to close twice. The assertion returns from this helper only, so the
    // test itself goes on.
    if (h_ != nullptr) rrxCloseChannelDef(h_, &wa_);
    h_ = nullptr;
    ASSERT_EQ(rrxOpenChannelDef(mode, 0, file, &h_, &wa_), 0u) << wa_.Error.Text1;
  }
  // The record is taken by value, so whatever the write does to it stays hidden from the caller.
  // Tests that check the caller's record after a write, or that need exit lists behind the record,
  // call rrxWriteChannelDef directly.
  ReturnCode Write(ChannelDefinitionRecord d) { return rrxWriteChannelDef(h_, &d, &wa_); }
  ReturnCode Read(const char *name, ChannelDefinitionRecord *d) {
    // The length is both input and output: it offers the size of the buffer and comes back as the
    // size of the record, so it has to be set afresh for each read.
    uint16_t len = sizeof *d;
    return rrxReadChannelDef(h_, Name(name).c_str(), 0, &len, d, &wa_);
  }
  // Names in iteration order from the start name (null: all).
  std::vector<std::string> Names(const char *start = nullptr) {
    std::vector<std::string> names;
    std::vector<char> b(4000);
    uint16_t len = static_cast<uint16_t>(b.size());
    // Any return code other than 0 ends the list, a file error as well as the normal end. The
    // limit of 50 names keeps a chain that loops back on itself from hanging the test.
    for (ReturnCode rc = rrxGetFirstChannelDef(h_, start, &len, b.data(), &wa_); rc == 0 && names.size() < 50;
         rc = rrxGetNextChannelDef(h_, &len, b.data(), &wa_)) {
      std::string n(b.data(), 20);
      names.push_back(n.substr(0, n.find(' ')));
      // The call has just replaced len with this record's length. Without the reset, a longer
      // record after a short one would be reported as truncated and the list would end early.
      len = static_cast<uint16_t>(b.size());
    }
    return names;
  }
  // The record as stored, by the keyed file itself.
  std::string Stored(const std::string &file, const char *name) {
    // A second, read-only handle on the keyed file itself returns the bytes as they lie on disk,
    // with no conversion and no deciphering. A failed open or read gives an empty string, which
    // the caller's size check then catches.
    KeyedRecordFileHandle *k = nullptr;
    EXPECT_EQ(rflOpen(file.c_str(), 20, rflMODE_READ, &k), 0u);
    std::vector<char> b(70000);
    int32_t len = static_cast<int32_t>(b.size());
    ReturnCode rc = k != nullptr ? rflReadK(k, Name(name).c_str(), b.data(), &len, rflREAD_EQUAL) : 1;
    if (k != nullptr) rflClose(k);
    return rc == 0 ? std::string(b.data(), static_cast<size_t>(len)) : std::string();
  }
  // Writes raw bytes as a record of the keyed file.
  void StoreRaw(const std::string &file, const std::string &record) {
    // rflWrite takes no separate key, so the record has to begin with its own 20-byte name. Going
    // in below the definition layer is what allows a record of an older version to be stored. The
    // fixture's own handle may be open on the same file meanwhile, and its next read has to find
    // the record.
    KeyedRecordFileHandle *k = nullptr;
    ASSERT_EQ(rflOpen(file.c_str(), 20, rflMODE_UPDATE, &k), 0u);
    ASSERT_EQ(rflWrite(k, record.data(), static_cast<int32_t>(record.size())), 0u);
    rflClose(k);
  }

  SubpoolHandle mini_{};
  ChannelWorkArea wa_;
  ChannelDefFile *h_ = nullptr;
};

TEST_F(ChannelDefinitions, DefinitionsAreReadByNameAndInNameOrderWrittenAndDeleted) {
  Open();
  EXPECT_EQ(Names(), std::vector<std::string>{}) << "an empty file ends at once";
  std::vector<char> b(2000);
  uint16_t len = static_cast<uint16_t>(b.size());
  EXPECT_EQ(rrxGetFirstChannelDef(h_, nullptr, &len, b.data(), &wa_), rrcE_NOT_FOUND);
  for (const char *n : {"TO.QM2", "A.CHANNEL", "Z.LAST"}) ASSERT_EQ(Write(Definition(n)), 0u) << n;
  EXPECT_EQ(Names(), (std::vector<std::string>{"A.CHANNEL", "TO.QM2", "Z.LAST"}));
  // The start name itself is left out of the list. Passed unpadded on the next line, TO.QM2 ends
  // after 6 characters where the stored key goes on with blanks, so the stored key counts as later
  // and is listed.
  EXPECT_EQ(Names(Name("TO.QM2").c_str()), std::vector<std::string>{"Z.LAST"}) << "after the start name";
  EXPECT_EQ(Names("TO.QM2"), (std::vector<std::string>{"TO.QM2", "Z.LAST"})) << "a short name sorts before its own";
  EXPECT_EQ(Write(Definition("TO.QM2")), rrcE_ALREADY_EXISTS) << "no current record: an insert";

  ChannelDefinitionRecord d;
  ASSERT_EQ(Read("TO.QM2", &d), 0u);
  EXPECT_EQ(d.Version, 6);
  // The connection name partner.example(1414) has 21 characters and the short field holds 20, so
  // the closing bracket is lost. The test never sets this field; it is derived from the long name.
  EXPECT_EQ(std::string(d.ShortConnectionName, 20), "partner.example(1414");
  d.BatchSize = 7;
  // The same call that was just refused as a duplicate now succeeds, because the Read made TO.QM2
  // the handle's current record. Insert or replace depends on that position and not on a
  // parameter.
  ASSERT_EQ(rrxWriteChannelDef(h_, &d, &wa_), 0u) << "the current record: replaced";
  ASSERT_EQ(Read("TO.QM2", &d), 0u);
  EXPECT_EQ(d.BatchSize, 7);
  // This delete works because the Read two lines up left TO.QM2 current. Further down, a fresh
  // handle tries to delete Z.LAST, which exists, and fails because nothing has been read through
  // it.
  ASSERT_EQ(rriDeleteChannelDef(h_, Name("TO.QM2").c_str(), &wa_), 0u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"A.CHANNEL", "Z.LAST"}));

  rrxInitErrorRecord(&wa_.Error);
  EXPECT_EQ(Read("TO.QM2", &d), rrcE_CHANNEL_NOT_FOUND);
  EXPECT_EQ(std::string(wa_.Error.Text1), "TO.QM2");
  EXPECT_EQ(std::string(wa_.Error.Text2), "AKJRFCDA.DAT");
  Open();
  rrxInitErrorRecord(&wa_.Error);
  EXPECT_EQ(rriDeleteChannelDef(h_, Name("Z.LAST").c_str(), &wa_), rrcE_FILE_ERROR) << "delete needs a read";
  // Number1 carries the keyed file's own reason, which tells a missing position apart from other
  // causes of the general file error.
  EXPECT_EQ(wa_.Error.Number1, rflRC_NO_CURRENT);

  // A cluster sender without a transmission queue gets the cluster's.
  ChannelDefinitionRecord c = Definition("TO.CLUSTER", rrxCT_CLUSSDR);
  // Definition fills in XMITQ, which would count as a queue chosen by the user, so it is blanked
  // to let the default apply. The cluster queue name has 29 characters, and 19 blanks fill the
  // field to 48.
  std::memset(c.XmitQName, ' ', sizeof c.XmitQName);
  ASSERT_EQ(Write(c), 0u);
  ASSERT_EQ(Read("TO.CLUSTER", &d), 0u);
  EXPECT_EQ(std::string(d.XmitQName, 48), std::string("SYSTEM.CLUSTER.TRANSMIT.QUEUE") + std::string(19, ' '));
}

// A version-1 record, 984 bytes of its own fields and the 132-byte tail, with one message exit.
std::string VersionOneRecord() {
  // The older record is cut from the front of today's structure, which works because the first 984
  // bytes have the same layout in both. The user identifier starts at offset 984, so a version 1
  // record ends just before it. The heartbeat lies beyond the cut as well.
  ChannelDefinitionRecord d = Definition("OLD.ONE");
  d.Version = 1;
  d.HeartbeatInterval = -5;  // beyond version 1: must come from the defaults
  rriPad(d.MsgExit, 128, "msgexit(Fn)", 128);
  rriPad(d.MsgUserData, 32, "data", 32);
  std::string r(reinterpret_cast<const char *>(&d), 984);
  std::string tail(132, '\0');
  return r + tail;
}

// A record of version 4 or 5 (KJCD part of 1540 or 1552 bytes), its tail, and h bytes of exit lists.
std::string LaterRecord(int version, int32_t lists) {
  // The length of the exit lists goes at offset 8 of the tail, and the lists follow the tail
  // directly. The loop sets the last six bytes to the end mark, one for each of the six lists;
  // with 500 bytes these are positions 494 to 499, after 494 bytes of filler.
  ChannelDefinitionRecord d = Definition("OLD.FOUR");
  d.Version = version;
  d.StrucLength = version == 4 ? 1540 : 1552;
  std::string r(reinterpret_cast<const char *>(&d), static_cast<size_t>(d.StrucLength));
  std::string tail(132, '\0');
  std::memcpy(&tail[8], &lists, 4);
  std::string l(static_cast<size_t>(lists), 'x');
  for (int i = 0; i < 6; ++i) l[static_cast<size_t>(lists - 1 - i)] = '\x01';
  return r + tail + l;
}

TEST_F(ChannelDefinitions, OlderRecordsAreReadAsVersionSixAndAShortBufferGetsTheLengthNeeded) {
  Open();
  StoreRaw(h_->Path, VersionOneRecord());
  ChannelDefinitionRecord *d = nullptr;
  // The buffer starts out full of 7f bytes, so a field that the conversion forgets to set shows up
  // as a large odd number and not as a plausible zero.
  std::vector<char> b(4000, '\x7f');
  uint16_t len = static_cast<uint16_t>(b.size());
  ASSERT_EQ(rrxReadChannelDef(h_, Name("OLD.ONE").c_str(), 0, &len, b.data(), &wa_), 0u);
  d = reinterpret_cast<ChannelDefinitionRecord *>(b.data());
  EXPECT_EQ(d->Version, 6);
  EXPECT_EQ(d->StrucLength, 1648);
  EXPECT_EQ(d->HeartbeatInterval, 300);
  EXPECT_EQ(d->NonPersistentMsgSpeed, 2);
  EXPECT_EQ(d->CredentialsEnciphered, 0) << "the buffer's old bytes are not a tail";
  EXPECT_EQ(d->LongMCAUserIdLength, 0) << "version 1 has no MCA user identifier";
  // Byte 02 ends an exit name or its data and byte 01 ends a list. The one message exit fills the
  // first two lists and four empty lists follow: 13 bytes, then 6, then 4, so 23 in all. The
  // length returned for the converted record is therefore 1782 + 23 = 1805.
  const std::string lists = std::string("msgexit(Fn)\x02\x01" "data\x02\x01\x01\x01\x01\x01");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(d->ExitLists), lists.size()), lists);
  EXPECT_EQ(d->ExitListsLength, static_cast<int32_t>(lists.size()));
  EXPECT_EQ(len, 1782 + lists.size());

  // 500 bytes of exit lists: 2280 needed for version 6, 2282 for versions 4 and 5.
  ChannelDefinitionRecord *big = nullptr;
  std::vector<char> w(2280, '\0');
  big = reinterpret_cast<ChannelDefinitionRecord *>(w.data());
  *big = Definition("NEW.SIX");
  // The exit lists run on past the end of the plain structure, so the record has to sit in a
  // buffer with room for them. The fixed part takes 1780 bytes, that is 1648 plus the 132-byte
  // tail, and 500 bytes of lists make 2280.
  big->ExitListsLength = 500;
  std::memset(big->ExitLists, '\x01', 500);
  ASSERT_EQ(rrxWriteChannelDef(h_, big, &wa_), 0u);
  StoreRaw(h_->Path, LaterRecord(4, 500));
  struct Case {
    const char *name;
    uint16_t needed;
  } cases[] = {{"NEW.SIX", 2280}, {"OLD.FOUR", 2282}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> r(1788);
    len = 1788;
    // A buffer of 1788 bytes is too small for either record. The call then answers with a warning
    // and puts the length it needs in len, and a second call with exactly that length has to
    // succeed. Checking byte 499 of the lists shows that the last byte arrived too.
    EXPECT_EQ(rrxReadChannelDef(h_, Name(c.name).c_str(), 0, &len, r.data(), &wa_), rrcW_TRUNCATED);
    EXPECT_EQ(len, c.needed);
    r.assign(len, '\0');
    ASSERT_EQ(rrxReadChannelDef(h_, Name(c.name).c_str(), 0, &len, r.data(), &wa_), 0u);
    d = reinterpret_cast<ChannelDefinitionRecord *>(r.data());
    EXPECT_EQ(d->Version, 6);
    EXPECT_EQ(d->ExitListsLength, 500);
    EXPECT_EQ(d->ExitLists[499], '\x01');
  }
}

TEST_F(ChannelDefinitions, CredentialsAreStoredEncipheredAndReadBackClear) {
  Open();
  struct Case {
    const char *name, *user, *password;
    int32_t flag;
  } cases[] = {
      {"BOTH", "alice", "s3cret", 1},
      {"PASSWORD.ONLY", "", "s3cret", 1},  // a blank user must not leave the password in the clear
      {"SAME.AS.BOTH", "alice", "s3cret", 1},
      {"NONE", "", "", 0},
  };
  std::string stored[4];
  for (size_t i = 0; i < 4; ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    ChannelDefinitionRecord d = Definition(c.name);
    rriPad(d.UserIdentifier, 12, c.user, 12);
    rriPad(d.Password, 12, c.password, 12);
    // User identifier and password are neighbouring 12-byte fields, so one 24-byte string covers
    // both. It is taken before the write and then serves as the reference for the caller's record,
    // the stored bytes and the record read back.
    const std::string clear(d.UserIdentifier, 24);
    ASSERT_EQ(rrxWriteChannelDef(h_, &d, &wa_), 0u);
    EXPECT_EQ(std::string(d.UserIdentifier, 24), clear) << "the caller's copy stays clear";
    EXPECT_EQ(d.CredentialsEnciphered, c.flag);
    const std::string raw = Stored(h_->Path, c.name);
    // With no exits, the stored record is 1648 bytes of definition, the 132-byte tail and six end
    // marks for the empty lists, 1786 in all. The credentials are at offset 984, and the flag that
    // says whether they are enciphered is 4 bytes into the tail, at 1652.
    ASSERT_EQ(raw.size(), 1786u);
    stored[i] = raw.substr(984, 24);
    int32_t flag;
    std::memcpy(&flag, raw.data() + 1652, 4);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(stored[i] == clear, c.flag == 0);
    ChannelDefinitionRecord back;
    ASSERT_EQ(Read(c.name, &back), 0u);
    EXPECT_EQ(std::string(back.UserIdentifier, 24), clear);
  }
  EXPECT_EQ(stored[0], stored[2]) << "equal credentials store equal bytes";
  // A reader that cannot read the key gets blank credentials, not a failure.
  unlink(path(raiCREDENTIAL_KEY_FILE).c_str());
  // The file is opened again after the key file is gone. The other fields of BOTH can still be
  // read, so a program that needs no credentials can go on working.
  Open("defs.dat", rrxOPEN_READ);
  ChannelDefinitionRecord back;
  ASSERT_EQ(Read("BOTH", &back), 0u);
  EXPECT_EQ(std::string(back.UserIdentifier, 24), std::string(24, ' '));
  // A writer without the key refuses to store credentials, naming the key file.
  Open();
  ChannelDefinitionRecord d = Definition("NO.KEY");
  rriPad(d.UserIdentifier, 12, "bob", 12);
  // Storing the credentials in the clear instead would be worse than failing, so the write gives
  // up and leaves the caller's record as it was.
  EXPECT_EQ(rrxWriteChannelDef(h_, &d, &wa_), rrcE_FILE_ERROR);
  EXPECT_EQ(std::string(wa_.Error.Text1), path(raiCREDENTIAL_KEY_FILE));
  EXPECT_EQ(std::string(d.UserIdentifier, 3), "bob");
}

// argv[1]: the data root. Writes the client channel table with a definition carrying credentials.
KJM_CHILD(write_client_table) {
  // Runs in a process of its own, so nothing the writer holds in memory can help the later reader;
  // only the files carry over. Each step has its own exit code, and the parent's failure message
  // shows the status.
  SubpoolHandle mini{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini) != 0) return 10;
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, nullptr);
  ChannelDefFile *h = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, "*", &h, &wa) != 0) return 11;
  ChannelDefinitionRecord d = Definition("CLIENT.CHL", rrxCT_CLNTCONN);
  rriPad(d.UserIdentifier, 12, "appuser", 12);
  rriPad(d.Password, 12, "pa55word", 12);
  if (rrxWriteChannelDef(h, &d, &wa) != 0) return 12;
  rrxCloseChannelDef(h, &wa);
  xcsTerminate(mini, xcsTERM_NO_SUBPOOL);
  return 0;
}

TEST_F(ChannelDefinitions, AClientTableWrittenByAnotherProcessIsReadWhereverItsKeyFileGoesWithIt) {
  kjmtest::Child writer = kjmtest::Child::Start("write_client_table", {root()});
  const int status = writer.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string table = kjmtest::ReadFile(path(rrxCLIENT_CHANNEL_TABLE));
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(table.find("pa55word"), std::string::npos) << "stored in the clear";
  struct Case {
    const char *name;
    bool withKey;
    std::string credentials;
  } cases[] = {
      {"with its key file", true, Name("appuser").substr(0, 12) + Name("pa55word").substr(0, 12)},
      {"without", false, std::string(24, ' ')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The root still has the key file that SetUp wrote. Blank credentials in the bare directory
    // therefore prove that the key is looked for beside the table and not in the data root.
    const std::string dir = path(c.withKey ? "copied" : "bare");
    mkdir(dir.c_str(), 0700);
    kjmtest::WriteFile(dir + "/" + rrxCLIENT_CHANNEL_TABLE, table);
    if (c.withKey) kjmtest::WriteFile(dir + "/" + raiCREDENTIAL_KEY_FILE, std::string(kKey, 8));
    // KJCHLLIB names the directory in which the client table is looked for, so it must be set
    // before the open. Each pass opens anew, which also closes the handle of the pass before.
    setenv("KJCHLLIB", dir.c_str(), 1);
    Open("*", rrxOPEN_READ);
    ChannelDefinitionRecord d;
    ASSERT_EQ(Read("CLIENT.CHL", &d), 0u);
    EXPECT_EQ(d.ChannelType, rrxCT_CLNTCONN);
    EXPECT_EQ(std::string(d.UserIdentifier, 24), c.credentials);
  }
}

TEST_F(ChannelDefinitions, KjserverNamesOneClientConnection) {
  struct Case {
    const char *value;  // null: unset
    ReturnCode rc;
    const char *text;
  } cases[] = {
      {"CH/TCP/host.example(1415)", 0, nullptr},
      {"CH/tcp/host.example(1415)", rrcE_UNRECOGNISED_PROTOCOL, "tcp"},
      {"CH", rrcE_INVALID_KJSERVER, "CH"},
      {"CH/TCP", rrcE_INVALID_KJSERVER, "CH/TCP"},
      {nullptr, rrcE_NOT_FOUND, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
    if (c.value != nullptr) setenv("KJSERVER", c.value, 1);
    else unsetenv("KJSERVER");
    rrxInitErrorRecord(&wa_.Error);
    ChannelDefFile *h = nullptr;
    // A malformed value does not fail the open. It is reported by the first read, which is why the
    // open is asserted to succeed before the row's return code is compared.
    ReturnCode opened = rrxOpenChannelDef(rrxOPEN_READ, 0, "!", &h, &wa_);
    if (c.value == nullptr) {
      // Without KJSERVER, "!" is the client table, which this root lacks.
      EXPECT_EQ(opened, rrcE_FILE_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(opened, 0u);
    ChannelDefinitionRecord d;
    uint16_t len = sizeof d;
    EXPECT_EQ(rrxGetFirstChannelDef(h, nullptr, &len, &d, &wa_), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(d.ChannelName, 20), Name("CH"));
      EXPECT_EQ(d.ChannelType, rrxCT_CLNTCONN);
      EXPECT_EQ(d.TransportType, 2);
      // The first 17 characters stop just before the closing bracket of host.example(1415).
      EXPECT_EQ(std::string(d.ConnectionName, 17), "host.example(1415");
      EXPECT_EQ(d.QMgrName[0], '*');
      EXPECT_EQ(d.HeartbeatInterval, 1);
      // The variable describes a single definition, so the end comes straight after it.
      EXPECT_EQ(rrxGetNextChannelDef(h, &len, &d, &wa_), rrcE_NOT_FOUND);
    } else {
      // An unknown protocol is reported by its own token, tcp, while a value with too few parts is
      // reported whole, as in CH/TCP.
      EXPECT_EQ(std::string(wa_.Error.Text1), c.text);
    }
    rrxCloseChannelDef(h, &wa_);
  }
}

TEST_F(ChannelDefinitions, ValidationNamesTheFirstFieldOutOfRange) {
  struct Case {
    const char *name;
    int32_t type;
    // Each row breaks a fresh valid record in one way, and a null field name marks a change that
    // must still be accepted. The row with two bad fields, transport 7 and a blank name, fixes the
    // order of the checks, because only the first failure is recorded.
    void (*change)(ChannelDefinitionRecord *);
    const char *field, *value;
  } cases[] = {
      {"server connection with batch size 0", rrxCT_SVRCONN, [](ChannelDefinitionRecord *d) { d->BatchSize = 0; },
       nullptr, nullptr},
      {"cluster sender disconnecting after 1000000", rrxCT_CLUSSDR,
       [](ChannelDefinitionRecord *d) { d->DiscInterval = 1000000; }, "DiscInterval", "1000000"},
      {"receiver with batch size 0", rrxCT_RECEIVER, [](ChannelDefinitionRecord *d) { d->BatchSize = 0; }, "BatchSize",
       "0"},
      {"a name of NULs", rrxCT_RECEIVER, [](ChannelDefinitionRecord *d) { std::memset(d->ChannelName, 0, 20); },
       "ChannelName", "0"},
      {"transport 7 before the blank name", rrxCT_RECEIVER,
       [](ChannelDefinitionRecord *d) {
         d->TransportType = 7;
         std::memset(d->ChannelName, ' ', 20);
       },
       "TransportType", "7"},
      {"receiver put authority 3", rrxCT_RECEIVER, [](ChannelDefinitionRecord *d) { d->PutAuthority = 3; },
       "PutAuthority", "3"},
      {"sender put authority 3 is not checked", rrxCT_SENDER, [](ChannelDefinitionRecord *d) { d->PutAuthority = 3; },
       nullptr, nullptr},
      {"exits without their names", rrxCT_SVRCONN, [](ChannelDefinitionRecord *d) { d->SendExitsDefined = 2; },
       "SendExitPtr", "0"},
      {"negative heartbeat", rrxCT_CLNTCONN, [](ChannelDefinitionRecord *d) { d->HeartbeatInterval = -1; },
       "HeartbeatInterval", "-1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChannelDefinitionRecord d = Definition("AUTO.CHL", c.type);
    c.change(&d);
    rrxInitErrorRecord(&wa_.Error);
    ReturnCode rc = rrxValidateChannel(&d, &wa_);
    if (c.field == nullptr) {
      EXPECT_EQ(rc, 0u);
    } else {
      EXPECT_EQ(rc, rrcE_INVALID_KJCD);
      EXPECT_EQ(std::string(wa_.Error.Text1), c.field);
      EXPECT_EQ(std::string(wa_.Error.Text2), c.value);
    }
  }
  // The text after a NUL becomes blanks.
  ChannelDefinitionRecord d = Definition("AUTO.CHL", rrxCT_RECEIVER);
  // Validation edits the record it is given. The NUL at position 5 ends the text, junk is wiped
  // out, and 59 blanks after the 5 letters fill the 64-byte field.
  std::memcpy(d.Description, "short\0junk", 10);
  ASSERT_EQ(rrxValidateChannel(&d, &wa_), 0u);
  EXPECT_EQ(std::string(d.Description, 64), "short" + std::string(59, ' '));
}

TEST_F(ChannelDefinitions, AMissingReceiverIsDefinedFromItsTemplateAndLogged) {
  Open();
  AutoDefinitionRequest request{};
  request.ChannelType = rrxCT_RECEIVER;
  // An exit name of blanks means that no exit is to be called. The structure was zeroed above, so
  // the blanks have to be put in explicitly.
  std::memset(request.ExitName, ' ', sizeof request.ExitName);
  request.SeqNumberWrap = 5000;
  request.PartnerVersion = 4;
  rriPad(request.PartnerQMgrName, 48, "PARTNER.QM", 48);
  ChannelDefinitionRecord *d = nullptr;
  ASSERT_EQ(rriGetChannelDef(h_, Name("TO.HERE").c_str(), 0, &request, &d, &wa_), 0u) << std::hex << wa_.Error.Code;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(d->ChannelName, 20), Name("TO.HERE"));
  EXPECT_EQ(d->ChannelType, rrxCT_RECEIVER);
  EXPECT_EQ(d->SeqNumberWrap, 5000);
  const std::string desc(d->Description, 64);
  // The fixed words take 16 characters and PARTNER.QM 10, so a blank follows as the 27th. The date
  // and time at the end change with each run, so only their shape is checked: a dash after the
  // four-digit year at 45 to 48, a blank before the time at 56, and the same separator at 58 and
  // 61.
  EXPECT_EQ(desc.substr(0, 27), "Auto-defined by PARTNER.QM ");
  EXPECT_EQ(desc[44], ' ');
  EXPECT_EQ(desc[49], '-') << desc;
  EXPECT_EQ(desc[55], ' ');
  EXPECT_TRUE(desc[58] == desc[61] && desc[58] != ' ' && desc[63] != ' ') << desc;
  // The record returned belongs to the caller, who must free it after each successful call.
  xcsFreeMem(20, d);
  // The file was empty, so the receiver template was added to it along with the new channel.
  EXPECT_EQ(Names(), (std::vector<std::string>{"SYSTEM.AUTO.RECEIVER", "TO.HERE"}));
  std::string logs;
  for (const char *f : {"errors/AKJERR01.LOG", "qmgrs/@SYSTEM/errors/AKJERR01.LOG"}) logs += kjmtest::ReadFile(path(f));
  EXPECT_NE(logs.find("AKJ9401"), std::string::npos) << logs;
  EXPECT_NE(logs.find("TO.HERE"), std::string::npos);

  // Found: no request needed; a type other than receiver or server connection makes nothing.
  ASSERT_EQ(rriGetChannelDef(h_, Name("TO.HERE").c_str(), 0, nullptr, &d, &wa_), 0u);
  xcsFreeMem(20, d);
  request.ChannelType = rrxCT_SENDER;
  EXPECT_EQ(rriGetChannelDef(h_, Name("OTHER").c_str(), 0, &request, &d, &wa_), rrcE_CHANNEL_NOT_FOUND);
  // Until this call d still held the address freed just above. A failed lookup has to clear it, or
  // the caller could free it twice.
  EXPECT_EQ(d, nullptr);
  // A named exit that cannot be loaded: nothing is defined.
  request.ChannelType = rrxCT_SVRCONN;
  rriPad(request.ExitName, 128, "chadexit(Fn)", 128);
  rrxInitErrorRecord(&wa_.Error);
  EXPECT_EQ(rriGetChannelDef(h_, Name("BY.EXIT").c_str(), 0, &request, &d, &wa_), rrcE_CHAD_EXIT_NOT_LOADED);
  // The server connection template is added even though the exit fails, but BY.EXIT is not.
  EXPECT_EQ(Names(), (std::vector<std::string>{"SYSTEM.AUTO.RECEIVER", "SYSTEM.AUTO.SVRCONN", "TO.HERE"}));
}

TEST_F(ChannelDefinitions, MissingForeignAndDamagedFilesAreNamedAndBadHandlesRefused) {
  ExpectFfst("RM002001");
  ExpectFfst("RM003001");
  struct Case {
    const char *name;
    std::string content;  // "" no file
    int32_t mode;
    ReturnCode rc;
    int32_t keyed;
  } cases[] = {
      {"missing", "", rrxOPEN_READ, rrcE_FILE_NOT_FOUND, rflRC_NO_FILE},
      {"not a definition file", "PK\3\4zipped", rrxOPEN_READ, rrcE_FILE_FORMAT_ERROR, rflRC_NOT_KEYED_FILE},
      {"empty", std::string("\0", 0), rrxOPEN_UPDATE, rrcE_FILE_ERROR, rflRC_SHORT_READ},
      {"slot length 5", std::string("AKJR\5\0\0\0", 8), rrxOPEN_UPDATE, rrcE_FILE_ERROR, rflRC_SHORT_READ},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("bad.dat");
    unlink(file.c_str());
    // Empty content stands for no file at all, so the row that wants a file of zero bytes is
    // picked out by its name.
    if (!c.content.empty() || std::string(c.name) == "empty") kjmtest::WriteFile(file, c.content);
    rrxInitErrorRecord(&wa_.Error);
    ChannelDefFile *h = nullptr;
    EXPECT_EQ(rrxOpenChannelDef(c.mode, 0, "bad.dat", &h, &wa_), c.rc);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(wa_.Error.Number1, c.keyed);
    EXPECT_EQ(std::string(wa_.Error.Text1), file);
    // The message names the file.
    ASSERT_EQ(rrxReportError(xcsIC_SYSTEM_SUBPOOL, &wa_.Error, 0), 0u);
    std::string logs;
    for (const char *l : {"errors/AKJERR01.LOG", "qmgrs/@SYSTEM/errors/AKJERR01.LOG"}) logs += kjmtest::ReadFile(path(l));
    char id[8];
    // The message number is the low 16 bits of the return code written in hexadecimal, so 10009501
    // would give AKJ9501.
    std::snprintf(id, sizeof id, "AKJ%04X", c.rc & 0xFFFFu);
    // The logs grow from case to case and two cases share a return code, so the search starts from
    // the last message with this number.
    const size_t at = logs.rfind(id);
    ASSERT_NE(at, std::string::npos) << logs;
    EXPECT_NE(logs.find(file, at), std::string::npos) << logs.substr(at);
  }
  // A definition file whose link leads out of the file: the read fails, naming the file.
  Open();
  ASSERT_EQ(Write(Definition("A")), 0u);
  ASSERT_EQ(Write(Definition("B")), 0u);
  std::string f = kjmtest::ReadFile(h_->Path);
  int32_t far = 1 << 20;
  // The link now points to offset 1048576, far past the end of this small file. The first record
  // can still be read; the failure comes only when the link is followed to the second.
  std::memcpy(&f[4 + 16], &far, 4);
  kjmtest::WriteFile(h_->Path, f);
  Open("defs.dat", rrxOPEN_READ);
  rrxInitErrorRecord(&wa_.Error);
  std::vector<char> b(4000);
  uint16_t len = static_cast<uint16_t>(b.size());
  ASSERT_EQ(rrxGetFirstChannelDef(h_, nullptr, &len, b.data(), &wa_), 0u);
  len = static_cast<uint16_t>(b.size());
  EXPECT_EQ(rrxGetNextChannelDef(h_, &len, b.data(), &wa_), rrcE_FILE_ERROR);
  EXPECT_EQ(wa_.Error.Number1, rflRC_SHORT_READ);
  // Handles that are not open ones are refused without being followed.
  ChannelDefFile fake{};
  // The fake handle carries the right eye-catcher but was never opened, so the refusal cannot rest
  // on those four bytes alone. The read through the real handle in between shows that it survives
  // the earlier file error.
  std::memcpy(fake.StrucId, "RCHN", 4);
  ChannelDefinitionRecord d;
  EXPECT_EQ(Read("A", &d), 0u);
  len = sizeof d;
  EXPECT_EQ(rrxReadChannelDef(&fake, Name("A").c_str(), 0, &len, &d, &wa_), rrcE_BAD_PARAMETER);
  EXPECT_EQ(rrxWriteChannelDef(&fake, &d, &wa_), rrcE_BAD_PARAMETER);
}

TEST_F(ChannelDefinitions, ExitListsTooLongAreRefusedWithAReportThatMasksTheCredentials) {
  ExpectFfst("RM003001");
  Open();
  ChannelDefinitionRecord d = Definition("TOO.LONG");
  rriPad(d.UserIdentifier, 12, "alice", 12);
  rriPad(d.Password, 12, "s3cret", 12);
  // This is a plain record with no list bytes behind it, so the length has to be refused before
  // anything is copied, or the write would run past the end of the record.
  d.ExitListsLength = 10001;
  EXPECT_EQ(rrxWriteChannelDef(h_, &d, &wa_), rrcE_BAD_PARAMETER);
  EXPECT_EQ(std::string(d.Password, 6), "s3cret");
  std::string reports;
  for (const std::string &r : kjmtest::ReportFiles(root())) reports += kjmtest::ReadFile(path("errors/" + r));
  EXPECT_NE(reports.find("Channel ExitListsLen too large"), std::string::npos);
  // The failure report includes a dump of the record, so both credentials are searched for in it.
  // Their absence only means something because the channel name from the same record is found.
  EXPECT_EQ(reports.find("s3cret"), std::string::npos);
  EXPECT_EQ(reports.find("alice"), std::string::npos);
  EXPECT_NE(reports.find("TOO.LONG"), std::string::npos) << "the dump shows text at all";
  EXPECT_EQ(Names(), std::vector<std::string>{});
}

}  // namespace
