// The TCP and CHANNELS stanzas of qm.ini and the listener's command line: one
// table of inputs and the values and codes they give.
#include "configuration/comms_configuration.h"

#include <string>
#include <vector>

#include "channel_fixture.h"
#include "kjm_rc.h"

namespace {

using channeltest::ChannelTest;

class CommsConfiguration : public ChannelTest {};

// One qm.ini text and the ChannelConfig it must give. The numeric columns are compared in each
// row, so a row that sets one key also pins the defaults of the others.
struct ChannelsCase {
  const char *stanza;
  ReturnCode rc;
  // activeGiven tells a limit that was written from one that was derived: MaxChannels=50 alone
  // carries maxActive to 50 with the flag at 0, and adding MaxActiveChannels=20 gives 20 with the
  // flag at 1.
  int32_t maxChannels, maxActive, activeGiven, convert, retryAll, bindType;
  // Both are bit masks. SDR,RCVR gives 5, which lies within the 15 of "all"; NAME ADDRESS gives
  // 12, and the default 13 is that with the lowest bit added.
  uint16_t adopt, adoptCheck;
  // The expected Error.Text1; nullptr leaves the text unchecked.
  const char *badWord;
};

TEST_F(CommsConfiguration, TheChannelsStanzaGivesItsValuesAndDefaults) {
  // When a key is repeated the first value counts, 50 and not 70. Convert takes an unknown word
  // without an error, so "nope" acts as No and "maybe" leaves it on, while KJIBindType=QUICK is an
  // error. One bad key also discards the good ones after it: MaxChannels=9 behind MaxChanels=5
  // still ends as 100.
  const ChannelsCase cases[] = {
      {"", 0, 100, 100, 0, 1, 1, 0, 0, 13, nullptr},
      {"CHANNELS:\n   MaxChannels=50\n", 0, 50, 50, 0, 1, 1, 0, 0, 13, nullptr},
      {"CHANNELS:\n   MaxChannels=50\n   MaxActiveChannels=20\n", 0, 50, 20, 1, 1, 1, 0, 0, 13, nullptr},
      {"CHANNELS:\n   MaxChannels=50\n   MaxChannels=70\n", 0, 50, 50, 0, 1, 1, 0, 0, 13, nullptr},
      {"CHANNELS:\n   Convert=No\n", 0, 100, 100, 0, 0, 1, 0, 0, 13, nullptr},
      {"CHANNELS:\n   Convert=nope\n", 0, 100, 100, 0, 0, 1, 0, 0, 13, nullptr},
      {"CHANNELS:\n   Convert=Yes\n", 0, 100, 100, 0, 1, 1, 0, 0, 13, nullptr},
      {"CHANNELS:\n   Convert=maybe\n", 0, 100, 100, 0, 1, 1, 0, 0, 13, nullptr},
      {"CHANNELS:\n   RetryAll=No\n", 0, 100, 100, 0, 1, 0, 0, 0, 13, nullptr},
      {"CHANNELS:\n   KJIBindType=FASTPATH\n", 0, 100, 100, 0, 1, 1, 1, 0, 13, nullptr},
      {"CHANNELS:\n   AdoptNewMCA=SDR,RCVR\n", 0, 100, 100, 0, 1, 1, 0, 5, 13, nullptr},
      {"CHANNELS:\n   AdoptNewMCA=all\n", 0, 100, 100, 0, 1, 1, 0, 15, 13, nullptr},
      {"CHANNELS:\n   AdoptNewMCACheck=NAME ADDRESS\n", 0, 100, 100, 0, 1, 1, 0, 0, 12, nullptr},
      {"CHANNELS:\n   AdoptNewMCACheck=ALL\n", 0, 100, 100, 0, 1, 1, 0, 0, 0xFFFF, nullptr},
      // Invalid input is reported; the defaults still apply.
      {"CHANNELS:\n   AdoptNewMCA=SDR,SENDER\n", rrcE_UNEXPECTED_TOKEN, 100, 100, 0, 1, 1, 0, 0, 13, "SENDER"},
      {"CHANNELS:\n   KJIBindType=QUICK\n", rrcE_UNEXPECTED_TOKEN, 100, 100, 0, 1, 1, 0, 0, 13, "KJIBindType"},
      {"CHANNELS:\n   MaxChanels=5\n   MaxChannels=9\n", rrcE_UNEXPECTED_TOKEN, 100, 100, 0, 1, 1, 0, 0, 13, "MaxChanels"},
      {"CHANNELS:\n   MaxChannels=lots\n", rrcE_UNEXPECTED_TOKEN, 100, 100, 0, 1, 1, 0, 0, 13, "MaxChannels"},
  };
  int n = 0;
  for (const auto &c : cases) {
    // A queue manager of its own for each row, QMC0, QMC1 and so on, keeps one row's stanza out of
    // the next row's result.
    std::string qm = "QMC" + std::to_string(n++);
    DefineQueueManager(qm, c.stanza);
    ChannelWorkArea wa;
    rrxInitWorkArea(&wa, qm.c_str());
    EXPECT_EQ(cccGetConfig(qm.c_str(), &wa.Config, &wa.Error), c.rc) << c.stanza;
    const ChannelConfig &k = wa.Config;
    // Loaded is 1 for the error rows too: a bad stanza still leaves a usable block of defaults,
    // and the return code only reports it.
    EXPECT_EQ(k.Loaded, 1) << c.stanza;
    EXPECT_EQ(k.MaxChannels, c.maxChannels) << c.stanza;
    EXPECT_EQ(k.MaxActiveChannels, c.maxActive) << c.stanza;
    EXPECT_EQ(k.ActiveGiven, c.activeGiven) << c.stanza;
    EXPECT_EQ(k.Convert, c.convert) << c.stanza;
    EXPECT_EQ(k.RetryAll, c.retryAll) << c.stanza;
    EXPECT_EQ(k.BindType, c.bindType) << c.stanza;
    EXPECT_EQ(k.AdoptNewMCA, c.adopt) << c.stanza;
    EXPECT_EQ(k.AdoptNewMCACheck, c.adoptCheck) << c.stanza;
    // No row sets the keys behind these five values, so they have no column and must hold their
    // defaults throughout.
    EXPECT_EQ(k.MaxTries, 2);
    EXPECT_EQ(k.MaxTriesIntvl, 1);
    EXPECT_EQ(k.ChinitDiscint, 600);
    EXPECT_EQ(k.MaxInitiators, 3);
    EXPECT_EQ(k.AdoptNewMCATimeout, 60);
    if (c.badWord != nullptr) {
      // Usually the key is named, even when its value is at fault (MaxChannels for "lots"), but in
      // the AdoptNewMCA list it is the single wrong word, SENDER.
      EXPECT_EQ(std::string(wa.Error.Text1), c.badWord);
    }
    // A loaded block is not read again.
    rrxInitErrorRecord(&wa.Error);
    // Zero is expected even where the first call failed. A second reading would meet the same bad
    // word and report it again.
    EXPECT_EQ(cccGetConfig(qm.c_str(), &wa.Config, &wa.Error), 0u);
  }
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, "NOSUCHQM");
  EXPECT_EQ(cccGetConfig("NOSUCHQM", &wa.Config, &wa.Error), rrcE_Q_MGR_DOES_NOT_EXIST);
  EXPECT_EQ(std::string(wa.Error.Text1), "NOSUCHQM");
  // Unlike a bad stanza, an unknown queue manager leaves the block unloaded.
  EXPECT_EQ(wa.Config.Loaded, 0);
}

struct TcpCase {
  const char *stanza;
  std::vector<std::string> args;  // the listener's command line, empty for none
  ReturnCode rc;
  // A port of -1 means that neither source gave one. The other columns are -1 only where the
  // command line was refused before anything set them.
  int32_t port, backlog, keepAlive, transport;
  const char *text1;
};

TEST_F(CommsConfiguration, TheTcpStanzaAndTheListenerCommandLineGiveThePortAndBacklog) {
  // The command line beats the stanza, so -p 1700 wins over Port=1500, and what it leaves out
  // comes from the stanza. The order of options counts: -p before -t is refused because no
  // protocol is known yet. In the refused rows the transport shows how far the parse got, 2 once
  // "-t tcp" was taken and -1 before that.
  const TcpCase cases[] = {
      {"", {}, 0, -1, 100, 0, 2, nullptr},
      {"TCP:\n   Port=1500\n   Port=1600\n   ListenerBacklog=7\n   KeepAlive=Yes\n", {}, 0, 1500, 7, 1, 2, nullptr},
      {"TCP:\n   KeepAlive=no\n", {}, 0, -1, 100, 0, 2, nullptr},
      {"TCP:\n   Port=1500\n   Port=1600\n", {"runkjlsr", "-t", "tcp", "-p", "1700"}, 0, 1700, 100, 0, 2, nullptr},
      {"TCP:\n   Port=1500\n", {"runkjlsr", "-m", "QMX", "-t", "TcP", "-b", "9"}, 0, 1500, 9, 0, 2, nullptr},
      {"TCP:\n   Colour=blue\n   Port=1500\n", {}, rrcE_UNEXPECTED_TOKEN, -1, 100, 0, 2, "Colour"},
      {"TCP:\n   Port=fifteen\n", {}, rrcE_UNEXPECTED_TOKEN, -1, 100, 0, 2, "Port"},
      {"", {"runkjlsr", "-p", "1700", "-t", "tcp"}, rrcE_NO_PROTOCOL_SPECIFIED, -1, -1, -1, -1, nullptr},
      {"", {"runkjlsr", "-t", "lu62"}, rrcE_UNRECOGNISED_PROTOCOL, -1, -1, -1, -1, "runkjlsr"},
      {"", {"runkjlsr", "?"}, rrcW_BAD_LISTENER_PARM_FORMAT, -1, -1, -1, -1, "runkjlsr"},
      {"", {"runkjlsr", "-t", "tcp", "-n", "x"}, rrcW_BAD_LISTENER_PARM_FORMAT, -1, -1, -1, 2, "runkjlsr"},
      {"", {"runkjlsr", "-t", "tcp", "extra"}, rrcW_BAD_LISTENER_PARM_FORMAT, -1, -1, -1, 2, "extra"},
      {"", {"runkjlsr", "-t", "tcp", "-p", "port"}, rrcW_BAD_LISTENER_PARM_FORMAT, -1, -1, -1, 2, "port"},
      {"", {"runkjlsr", "-m", std::string(49, 'Q')}, rrcW_BAD_LISTENER_PARM_FORMAT, -1, -1, -1, -1, nullptr},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string qm = "QMT" + std::to_string(n++);
    DefineQueueManager(qm, c.stanza);
    ChannelErrorRecord error;
    rrxInitErrorRecord(&error);
    CommsParms parms = Parms(qm, "");
    // Starts as unset, so that the transport column shows whether -t was accepted.
    parms.TransportType = -1;
    ReturnCode rc = 0;
    if (!c.args.empty()) {
      std::vector<char *> argv;
      for (const std::string &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
      // Ends the array as main's argv ends; the count passed below leaves this entry out.
      argv.push_back(nullptr);
      rc = cciParseListenerParms(static_cast<int>(c.args.size()), argv.data(), &parms, &error);
      // The row with 49 letters is kept out because that name is refused. The name accepted here,
      // QMX, has three characters, hence the comparison of three.
      if (c.args.size() > 2 && c.args[1] == "-m" && c.args[2].size() <= 48) {
        EXPECT_EQ(std::string(parms.QMgrName, 3), c.args[2]);
      }
      // The listener's own queue manager option named another one; the stanza read is this case's.
      std::memset(parms.QMgrName, ' ', sizeof parms.QMgrName);
      // Copied without a terminator over a field of blanks, so nothing of QMX is left behind QMT4.
      std::memcpy(parms.QMgrName, qm.data(), qm.size());
    } else {
      parms.TransportType = ccxTRANSPORT_TCP;
    }
    // The stanza is read after the command line and only if that was accepted, so it must fill
    // gaps without replacing what is already set.
    if (rc == 0) rc = ccxParseIni(&parms, &error);
    EXPECT_EQ(rc, c.rc) << c.stanza << " " << (c.args.empty() ? "" : c.args[1]);
    EXPECT_EQ(parms.TransportType, c.transport) << c.stanza;
    EXPECT_EQ(parms.u.Tcp.Port, c.port) << c.stanza;
    EXPECT_EQ(parms.u.Tcp.Backlog, c.backlog) << c.stanza;
    EXPECT_EQ(parms.u.Tcp.KeepAlive, c.keepAlive) << c.stanza;
    if (c.text1 != nullptr) {
      EXPECT_EQ(std::string(error.Text1), c.text1);
    }
  }
}

TEST_F(CommsConfiguration, TheDefaultQueueManagerIsFoundAndNamed) {
  ChannelErrorRecord error;
  rrxInitErrorRecord(&error);
  CommsParms parms = Parms("", "");
  // This has to come before QMDEF is defined, while the empty name still finds no default.
  EXPECT_EQ(ccxParseIni(&parms, &error), rrcE_DEF_Q_MGR_DOES_NOT_EXIST);

  DefineQueueManager("QMDEF", "TCP:\n   Port=1777\n", true);
  rrxInitErrorRecord(&error);
  parms = Parms("", "");
  EXPECT_EQ(ccxParseIni(&parms, &error), 0u);
  // Six characters take in one blank after the name, which shows that the name found is written
  // back padded with blanks.
  EXPECT_EQ(std::string(parms.QMgrName, 6), "QMDEF ");
  EXPECT_EQ(parms.u.Tcp.Port, 1777);

  // A client reads the qm.ini beside the machine-wide file; having none is no error.
  rrxInitErrorRecord(&error);
  parms = Parms("*", "");
  EXPECT_EQ(ccxParseIni(&parms, &error), 0u);
  kjmtest::WriteFile(path("qm.ini"), "TCP:\n   Port=1888\n");
  // Built afresh, so that the port can only come from the file just written.
  parms = Parms("*", "");
  EXPECT_EQ(ccxParseIni(&parms, &error), 0u);
  EXPECT_EQ(parms.u.Tcp.Port, 1888);

  // The LU 6.2 stanza knows no keys.
  DefineQueueManager("QMLU", "LU62:\n   Mode=#INTER\n");
  rrxInitErrorRecord(&error);
  parms = Parms("QMLU", "");
  parms.TransportType = ccxTRANSPORT_LU62;
  EXPECT_EQ(ccxParseIni(&parms, &error), rrcE_UNEXPECTED_TOKEN);
  EXPECT_EQ(std::string(error.Text1), "Mode");
}

}  // namespace
