// The channel exit framework against a real exit module: names and lists from
// a definition, loading (also of names another queue manager chose), the
// initialisation and termination calls and what an exit may answer.
#include "exits/channel_exits.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel_exit_fixture.h"
#include "definitions/definition_fields.h"
#include "kjm_rc.h"
#include "paths.h"
#include "session/channel_session.h"

namespace {

using exittest::ExitName;
using exittest::Field;
using exittest::kModule;
using exittest::Lists;

// Drives the exit framework through the scripted test exit, which takes its orders from its exit
// data: "i=-5" sets the answer to initialisation, "p=3" the protocol level. Most tests follow one
// path: Define builds a definition, rriParseExits turns its lists into slots in state_,
// rriInitExits loads and calls the exits, and rriTermExits ends them. The response, length and
// buffer checks are called directly with hand-filled parameters instead. Tests that loop over
// cases reset the error record or state_ themselves, since the fixture does so only once per test.
class ChannelExits : public exittest::ExitTest {};

TEST_F(ChannelExits, ListsBecomeChainsWithTheirOwnData) {
  Lists l;
  // An empty name item is no exit and takes the data item beside it along.
  l.Msg = {"libm(one)", "", "libm(two)"};
  l.MsgData = {"data one", "skipped", "data two"};
  l.Send = {"libs(send)"};
  l.SendData = {"send data"};
  ChannelDefinitionRecord *d = Define(l.Text());
  // An old value in the fixed field shows that parsing blanks it; the names are then found only in
  // state_.
  std::memcpy(d->MsgExit, Field("stale", 128).data(), 128);
  ASSERT_EQ(rriParseExits(d, &wa_), 0u);

  EXPECT_EQ(d->MsgExitsDefined, 2);
  EXPECT_EQ(d->SendExitsDefined, 1);
  EXPECT_EQ(d->ReceiveExitsDefined, 0);
  EXPECT_EQ(state_.MsgExitsEnabled, 2);
  EXPECT_EQ(std::string(state_.MsgExitNames, 128), Field("libm(one)", 128));
  EXPECT_EQ(std::string(state_.MsgExitNames + 128, 128), Field("libm(two)", 128));
  EXPECT_EQ(std::string(state_.MsgUserData, 32), Field("data one", 32));
  EXPECT_EQ(std::string(state_.MsgUserData + 32, 32), Field("data two", 32));
  EXPECT_EQ(std::string(state_.SendExitNames, 128), Field("libs(send)", 128));
  EXPECT_EQ(std::string(state_.SendUserData, 32), Field("send data", 32));
  EXPECT_EQ(state_.ReceiveExitNames, nullptr);
  // Slots form one array with the message exits first, so two message exits put the first send
  // slot at index 2 from FirstMsgSlot.
  EXPECT_EQ(state_.FirstSendSlot, state_.FirstMsgSlot + 2);
  EXPECT_EQ(std::string(d->MsgExit, 128), Field("", 128));
  // A second parse keeps what the first made.
  ExitSlot *slots = state_.Slots;
  EXPECT_EQ(rriParseExits(d, &wa_), 0u);
  EXPECT_EQ(state_.Slots, slots);
}

TEST_F(ChannelExits, EmptyOrCutListTextReadsNothingBeyondIt) {
  ChannelDefinitionRecord *d = Define("");
  std::memcpy(d->SendUserData, Field("stale", 32).data(), 32);
  // A leftover count with no list behind it must be reset to 0, or later steps would walk four
  // send slots that do not exist.
  d->SendExitsDefined = 4;
  ASSERT_EQ(rriParseExits(d, &wa_), 0u);
  EXPECT_EQ(d->MsgExitsDefined + d->SendExitsDefined + d->ReceiveExitsDefined, 0);
  EXPECT_EQ(std::string(d->SendUserData, 32), Field("", 32));
  EXPECT_EQ(state_.Slots, nullptr);

  // A text that stops inside its first name: that one name and nothing more.
  rrxFreeExitState(&state_);
  // The explicit length ends the text inside the second name: 9 bytes of "libm(one)", 1 separator
  // and 7 of "libm(tw" make 17. The unfinished item still counts, hence two message exits. Define
  // refills storage_, so the earlier d must not be used after this call.
  d = Define(std::string("libm(one)\x02libm(tw", 17));
  ASSERT_EQ(rriParseExits(d, &wa_), 0u);
  EXPECT_EQ(d->MsgExitsDefined, 2);
  EXPECT_EQ(d->SendExitsDefined, 0);
  EXPECT_EQ(std::string(state_.MsgExitNames + 128, 128), Field("libm(tw", 128));
}

TEST_F(ChannelExits, LoadingByName) {
  std::string exitsDir = path("exits");
  mkdir(exitsDir.c_str(), 0755);
  // A copy of the module in the data root's exits directory lets the bare name "kjmtestexit"
  // resolve there.
  kjmtest::WriteFile(exitsDir + "/kjmtestexit", kjmtest::ReadFile(kModule));
  struct Case {
    const char *what;
    std::string name;
    bool statusEntry;
    bool remote;
    uint32_t rc;
  } cases[] = {
      {"library and function", ExitName(kModule), true, false, 0},
      {"blank names no exit", Field("", 128), true, false, 0},
      {"the blank before ) is part of the function", ExitName(kModule, "ScriptedExit "), true, false,
       rrcE_USER_EXIT_INVALID},
      {"without ( the function is empty", Field(kModule, 128), true, false, rrcE_USER_EXIT_INVALID},
      {"no status entry yet", ExitName("/nonexistent/lib"), false, false, rrcE_CHAD_EXIT_NOT_LOADED},
      {"remote bare name from the exit directory", ExitName("kjmtestexit"), true, true, 0},
      {"remote path", ExitName(kModule), true, true, rrcE_USER_EXIT_INVALID},
      {"remote climbing name", ExitName("../exits/kjmtestexit"), true, true, rrcE_USER_EXIT_INVALID},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rrxInitErrorRecord(&wa_.Error);
    state_.StatusEntry = c.statusEntry;
    // The flag marks the definition as one from the cluster, which limits exit names to bare ones:
    // the same full path that loads in the first case is refused here.
    wa_.Flags = c.remote ? rrxWA_CLUSTER_DEF : 0;
    ExitSlot slot{};
    // Both marks start at 1, so a 0 afterwards proves that LoadExit cleared them and did not just
    // leave them alone.
    slot.Enabled = slot.Loaded = 1;
    EXPECT_EQ(LoadExit(&wa_, c.name.c_str(), &slot), c.rc);
    // Without a status entry the not-loaded code is only returned; the error record stays at 0.
    // The other failures set both.
    EXPECT_EQ(wa_.Error.Code, c.rc == rrcE_CHAD_EXIT_NOT_LOADED ? 0u : c.rc);
    // A blank name also returns 0 but loads nothing, so the return code alone does not tell
    // whether there is an entry point.
    bool loaded = c.rc == 0 && c.name[0] != ' ';
    EXPECT_EQ(slot.Loaded, loaded ? 1 : 0);
    EXPECT_EQ(slot.Enabled, loaded ? 1 : 0);
    EXPECT_EQ(slot.Entry != nullptr, loaded);
    KJCXP parms{};
    rriTermExit(&wa_, definition_, c.name.c_str(), &parms, &slot, 1);
  }
  // The refusals of remote names were logged as they happened.
  std::string logs = ErrorLogs();
  size_t refusals = 0;
  for (size_t at = logs.find("AKJ9535"); at != std::string::npos; at = logs.find("AKJ9535", at + 1)) ++refusals;
  // Four cases return rrcE_USER_EXIT_INVALID, but only the two remote ones, the path and the
  // climbing name, write AKJ9535.
  EXPECT_EQ(refusals, 2u) << logs;
}

TEST_F(ChannelExits, SuppressedExitGetsItsTerminationCall) {
  Lists l;
  l.Send = {ExitName(kModule), ExitName(kModule)};
  l.SendData = {"i=-5", "p=5"};
  ASSERT_EQ(Init(l), 0u);
  ChannelDefinitionRecord *d = definition_;
  ExitSlot *first = state_.FirstSendSlot;
  ExitSlot *second = first + 1;
  // The answer -5 switches the exit off without failing initialisation: Enabled drops to 0 while
  // Loaded stays 1, because the module is still needed for the termination call.
  EXPECT_EQ(first->Enabled, 0);
  EXPECT_EQ(first->Loaded, 1);
  EXPECT_EQ(second->Enabled, 1);
  EXPECT_EQ(state_.SendExitsEnabled, 1);
  // Each exit saw its own number, kind and (with two in the list) its own data.
  EXPECT_EQ(first->UserArea[2], 1);
  EXPECT_EQ(second->UserArea[2], 2);
  EXPECT_EQ(second->UserArea[3], rrxEXIT_SEND);
  // Byte 4 of the user area holds the first letter of the exit's data, which tells "i=-5" from
  // "p=5".
  EXPECT_EQ(first->UserArea[4], 'i');
  EXPECT_EQ(second->UserArea[4], 'p');

  // definition_ stays set, so TearDown calls rriTermExits again; ending slots that are already
  // released must do no harm.
  ASSERT_EQ(rriTermExits(d, &wa_), 0u);
  EXPECT_EQ(first->UserArea[0], 1);
  EXPECT_EQ(first->UserArea[1], 1);
  EXPECT_EQ(second->UserArea[1], 1);
  EXPECT_EQ(first->Module, nullptr);
  EXPECT_EQ(second->Module, nullptr);
}

TEST_F(ChannelExits, SuppressedSecurityExitIsReleasedWithoutTerminationCall) {
  ChannelDefinitionRecord *d = Define(Lists{}.Text());
  // The security exit comes from a fixed field of the definition, not from the lists. It is filled
  // in after Define, which overwrites the whole record.
  std::memcpy(d->SecurityExit, ExitName(kModule).data(), 128);
  std::memcpy(d->SecurityUserData, Field("i=-5", 32).data(), 32);
  ASSERT_EQ(rriParseExits(d, &wa_), 0u);
  ASSERT_EQ(rriInitExits(d, &wa_), 0u);
  EXPECT_EQ(state_.SecuritySlot.Enabled, 0);
  EXPECT_EQ(state_.SecuritySlot.UserArea[3], rrxEXIT_SECURITY);
  ASSERT_EQ(rriTermExits(d, &wa_), 0u);
  // Byte 1 records a termination call. It stays 0 here, unlike for a suppressed send exit, yet the
  // module is released.
  EXPECT_EQ(state_.SecuritySlot.UserArea[1], 0);
  EXPECT_EQ(state_.SecuritySlot.Module, nullptr);
}

TEST_F(ChannelExits, InitialisationResponses) {
  struct Case {
    const char *data;
    uint32_t rc;
    uint32_t logged; /* the code of its own written at once, 0 none */
  } cases[] = {
      {"i=0", 0, 0},
      {"i=-6", rrcE_TERMINATED_BY_EXIT, 0},
      {"i=-1", rrcE_TERMINATED_BY_EXIT, 0},
      {"i=-2", rrcE_EXIT_ERROR, rrcE_INVALID_EXIT_RESPONSE},
      {"i=7", rrcE_EXIT_ERROR, rrcE_INVALID_EXIT_RESPONSE},
      {"s=4", rrcE_EXIT_ERROR, rrcE_INVALID_EXIT_RESPONSE2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.data);
    rrxInitErrorRecord(&wa_.Error);
    rrxInitExitState(&state_, Field("QM2", 48).data(), 5, 32768);
    state_.StatusEntry = 1;
    // Remembering the log size limits the search below to what this case writes.
    size_t logBefore = ErrorLogs().size();
    EXPECT_EQ(InitOneSendExit(c.data), c.rc);
    EXPECT_EQ(wa_.Error.Code, c.rc);
    if (c.rc == rrcE_EXIT_ERROR) {
      EXPECT_EQ(wa_.Error.Number1, rrxEXIT_SEND);
      EXPECT_EQ(wa_.Error.Number2, rrxXR_INIT);
    }
    std::string logged = ErrorLogs().substr(logBefore);
    if (c.logged != 0) {
      // Dropping the first four hex digits leaves the message number, so a code of the form
      // 20009181 would be looked up as AKJ9181. This relies on codes of eight hex digits, as Hex
      // adds no leading zeros.
      EXPECT_NE(logged.find("AKJ" + Hex(c.logged).substr(4)), std::string::npos) << logged;
    }
    // Termination comes before the free because it works on the slots that state_ holds.
    rriTermExits(definition_, &wa_);
    rrxFreeExitState(&state_);
  }
}

// Which flags are allowed depends on the reason: 0x08 passes for a transmission but not for a
// retry. Some also exclude each other: for a message 0x01 passes alone and 0x02 passes with 0x04
// and 0x10, but 0x03, which is both 0x01 and 0x02, is refused.
TEST_F(ChannelExits, SecondaryResponseFlagsByReason) {
  ChannelDefinitionRecord *d = Define("");
  struct Case {
    int32_t reason;
    int32_t flags;
    bool allowed;
  } cases[] = {
      {rrxXR_MSG, 0x01, true},   {rrxXR_MSG, 0x02 | 0x04 | 0x10, true}, {rrxXR_MSG, 0x03, false},
      {rrxXR_MSG, 0x18, false},  {rrxXR_XMIT, 0x04 | 0x08, true},       {rrxXR_XMIT, 0x01, false},
      {rrxXR_INIT_SEC, 0x04, true}, {rrxXR_RETRY, 0x08, false},         {rrxXR_TERM, 0x04, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.reason << "/" << c.flags);
    rrxInitErrorRecord(&wa_.Error);
    KJCXP parms{};
    parms.ExitKind = rrxEXIT_MESSAGE;
    parms.ExitReason = c.reason;
    parms.SecondaryResponse = c.flags;
    EXPECT_EQ(CheckExitResponse2(&wa_, ExitName(kModule).c_str(), &parms, d), c.allowed ? 0u : rrcE_EXIT_ERROR);
    EXPECT_EQ(wa_.Error.Code, c.allowed ? 0u : rrcE_EXIT_ERROR);
  }
}

// Flag 0x04 chooses the exit's buffer as the limit instead of the agent's. With it, 101 bytes fail
// against an exit buffer of 100 although the agent's holds 500. A length equal to the limit
// passes, and a negative one is refused.
TEST_F(ChannelExits, ReturnedLengthsAndBuffer) {
  ChannelDefinitionRecord *d = Define("");
  struct Case {
    int32_t dataLength, agentBuffer, exitBuffer, flags;
    uint32_t logged;
  } cases[] = {
      {-1, 100, 100, 0, rrcE_INVALID_EXIT_DATALEN},
      {101, 100, 500, 0, rrcE_EXIT_DATALEN_GT_AGENTBL},
      {101, 500, 100, 0x04, rrcE_EXIT_DATALEN_GT_EXITBL},
      {100, 100, 0, 0, 0},
      {100, 0, 100, 0x04, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dataLength);
    rrxInitErrorRecord(&wa_.Error);
    KJCXP parms{};
    parms.ExitKind = rrxEXIT_SEND;
    parms.ExitReason = rrxXR_XMIT;
    parms.SecondaryResponse = c.flags;
    size_t logBefore = ErrorLogs().size();
    // Each refusal returns the same general code; the specific cause is found only in the log.
    EXPECT_EQ(CheckExitLengths(&wa_, ExitName(kModule).c_str(), &parms, d, c.dataLength, c.agentBuffer,
                               c.exitBuffer),
              c.logged != 0 ? rrcE_EXIT_ERROR : 0u);
    EXPECT_EQ(wa_.Error.Code, c.logged != 0 ? rrcE_EXIT_ERROR : 0u);
    if (c.logged != 0) {
      EXPECT_NE(ErrorLogs().substr(logBefore).find("AKJ" + Hex(c.logged).substr(4)), std::string::npos);
    }
  }
  rrxInitErrorRecord(&wa_.Error);
  KJCXP parms{};
  parms.SecondaryResponse = 0x04;
  char buffer[1];
  EXPECT_EQ(CheckExitBuffer(&wa_, ExitName(kModule).c_str(), &parms, d, buffer), 0u);
  // Once flag 0x04 says the exit's own buffer is in use, a null buffer address is an error.
  EXPECT_EQ(CheckExitBuffer(&wa_, ExitName(kModule).c_str(), &parms, d, nullptr), rrcE_EXIT_ERROR);
  EXPECT_EQ(wa_.Error.Code, rrcE_EXIT_ERROR);
}

TEST_F(ChannelExits, ProtocolLevelOnlyGoesDown) {
  // The state starts at level 5. An answer of 3 lowers it, 9 is above it and is ignored, and 0
  // leaves it unchanged.
  for (auto [data, level] : {std::pair{"p=3", 3}, std::pair{"p=9", 5}, std::pair{"p=0", 5}}) {
    SCOPED_TRACE(data);
    rrxInitExitState(&state_, Field("QM2", 48).data(), 5, 32768);
    state_.StatusEntry = 1;
    ASSERT_EQ(InitOneSendExit(data), 0u);
    EXPECT_EQ(state_.ProtocolLevel, level);
    rriTermExits(definition_, &wa_);
    rrxFreeExitState(&state_);
  }
}

// The short user id has 12 characters and the long one 64. A long id with "@" keeps its full text,
// and its short form is the part before the "@". Without "@", the 16 letters are cut to 12 in both
// fields.
TEST_F(ChannelExits, AgentUserSetByAnExit) {
  struct Case {
    const char *data;
    std::string shortId;
    std::string longId;
  } cases[] = {
      {"u=abc", "abc", "abc"},
      {"l=abcdefg@host", "abcdefg", "abcdefg@host"},
      {"l=abcdefghijklmnop", "abcdefghijkl", "abcdefghijkl"},
      {"p=5", "orig", "orig"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.data);
    rrxInitExitState(&state_, Field("QM2", 48).data(), 5, 32768);
    state_.StatusEntry = 1;
    Lists l;
    l.Send = {ExitName(kModule)};
    l.SendData = {c.data};
    ChannelDefinitionRecord *d = Define(l.Text());
    std::memcpy(d->MCAUserIdentifier, Field("orig", 12).data(), 12);
    std::memcpy(d->LongMCAUserIdentifier, Field("orig", 64).data(), 64);
    d->LongMCAUserIdLength = 4;
    // A recognisable fill shows whether the security identifier was cleared: it must survive
    // "p=5", which leaves the user alone.
    std::memset(d->MCASecurityId, 0x5A, sizeof d->MCASecurityId);
    ASSERT_EQ(rriParseExits(d, &wa_), 0u);
    ASSERT_EQ(rriInitExits(d, &wa_), 0u);
    EXPECT_EQ(std::string(d->MCAUserIdentifier, 12), Field(c.shortId, 12));
    EXPECT_EQ(d->LongMCAUserIdLength, static_cast<int32_t>(c.longId.size()));
    EXPECT_EQ(std::string(d->LongMCAUserIdentifier, 64), Field(c.longId, 64));
    // A changed identity no longer carries the security identifier of the old one.
    EXPECT_EQ(d->MCASecurityId[0], c.shortId == "orig" ? 0x5A : 0);
    rriTermExits(d, &wa_);
    rrxFreeExitState(&state_);
  }
}

TEST_F(ChannelExits, FailedTerminationIsLoggedAndTheRestStillRun) {
  Lists l;
  l.Receive = {ExitName(kModule), ExitName(kModule)};
  l.ReceiveData = {"t=3", "p=5"};
  ASSERT_EQ(Init(l), 0u);
  ChannelDefinitionRecord *d = definition_;
  size_t logBefore = ErrorLogs().size();
  // The first exit fails its termination call, yet the result is 0. The failure shows only in the
  // error record and the log, so callers cannot rely on the return code to notice it.
  EXPECT_EQ(rriTermExits(d, &wa_), 0u);
  EXPECT_EQ(wa_.Error.Code, rrcE_EXIT_ERROR);
  EXPECT_EQ(wa_.Error.Number2, rrxXR_TERM);
  EXPECT_EQ(state_.FirstReceiveSlot[1].UserArea[1], 1);
  EXPECT_EQ(state_.FirstReceiveSlot[1].Module, nullptr);
  EXPECT_NE(ErrorLogs().substr(logBefore).find("AKJ9181"), std::string::npos) << ErrorLogs();
}

}  // namespace
