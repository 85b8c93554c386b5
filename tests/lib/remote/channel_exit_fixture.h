// A channel work area, session and exit state over a definition whose exit
// lists name the scripted test exit, for the tests of the channel exits.
#ifndef TESTS_REMOTE_CHANNEL_EXIT_FIXTURE_H
#define TESTS_REMOTE_CHANNEL_EXIT_FIXTURE_H

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "definitions/definition_fields.h"
#include "exits/channel_exits.h"
#include "kjm_rc.h"
#include "paths.h"
#include "session/channel_session.h"

namespace exittest {

inline const std::string kModule = KJM_TEST_EXIT_MODULE;

inline std::string Field(const std::string &text, size_t width) {
  std::string s = text;
  s.resize(width, ' ');
  return s;
}

inline std::string ExitName(const std::string &library, const std::string &function = "ScriptedExit") {
  return Field(library + "(" + function + ")", 128);
}

// The six sections of an exit-list text.
struct Lists {
  std::vector<std::string> Msg, MsgData, Send, SendData, Receive, ReceiveData;
  std::string Text() const {
    std::string t;
    for (const auto *section : {&Msg, &MsgData, &Send, &SendData, &Receive, &ReceiveData}) {
      for (const std::string &item : *section) t += item + '\x02';
      t += '\x01';
    }
    return t;
  }
};

class ExitTest : public channeltest::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    rrxInitWorkArea(&wa_, "QM1");
    std::memset(&session_, 0, sizeof session_);
    std::memcpy(session_.ChannelName, Field("TO.QM2", 20).data(), 20);
    wa_.Session = &session_;
    rrxInitExitState(&state_, Field("QM2", 48).data(), 5, 32768);
    state_.StatusEntry = 1;
    wa_.Exits = &state_;
  }
  void TearDown() override {
    if (definition_ != nullptr) rriTermExits(definition_, &wa_);
    rrxFreeExitState(&state_);
    ChannelTest::TearDown();
  }

  // A sender definition whose exit-list text is this.
  ChannelDefinitionRecord *Define(const std::string &lists, int32_t type = rrxCT_SENDER) {
    storage_.assign(sizeof(ChannelDefinitionRecord) + lists.size(), 0);
    definition_ = reinterpret_cast<ChannelDefinitionRecord *>(storage_.data());
    rriTemplateDefinition(definition_);
    definition_->ChannelType = type;
    rriPad(definition_->ChannelName, 20, "TO.QM2", 20);
    definition_->ExitListsLength = static_cast<int32_t>(lists.size());
    std::memcpy(definition_->ExitLists, lists.data(), lists.size());
    return definition_;
  }
  // A definition of these lists, parsed, and the result of its initialisation.
  ReturnCode Init(const Lists &l) {
    Define(l.Text());
    EXPECT_EQ(rriParseExits(definition_, &wa_), 0u);
    return rriInitExits(definition_, &wa_);
  }
  // One send exit driven by this exit data, parsed and initialised.
  ReturnCode InitOneSendExit(const std::string &data) {
    Lists l;
    l.Send = {ExitName(kModule)};
    l.SendData = {data};
    return Init(l);
  }
  // Terminates and frees what the last definition made; a fresh state and error record.
  void Restart() {
    if (definition_ != nullptr) rriTermExits(definition_, &wa_);
    definition_ = nullptr;
    rrxFreeExitState(&state_);
    rrxInitExitState(&state_, Field("QM2", 48).data(), 5, 32768);
    state_.StatusEntry = 1;
    rrxInitErrorRecord(&wa_.Error);
  }
  std::string ErrorLogs() {
    std::string all;
    for (const char *f : {"errors/AKJERR01.LOG", "qmgrs/@SYSTEM/errors/AKJERR01.LOG", "qmgrs/QM1/errors/AKJERR01.LOG"})
      all += kjmtest::ReadFile(path(f));
    return all;
  }
  static std::string Hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", code);
    return text;
  }

  ChannelWorkArea wa_{};
  ChannelSession session_{};
  ChannelExitState state_{};
  std::vector<uint8_t> storage_;
  ChannelDefinitionRecord *definition_ = nullptr;
};

}  // namespace exittest

#endif
