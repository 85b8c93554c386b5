// The auto-definition exit against the scripted exit module: its calls, what
// it may change, its refusal, and exit lists it rewrites.
#include "definitions/auto_definition_exit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel_exit_fixture.h"
#include "private_storage.h"

namespace {

using exittest::ExitName;
using exittest::Field;
using exittest::kModule;

// Runs functions of a scripted exit module against a channel definition and checks the record, the
// exit slot and the error record afterwards. Made() builds the definition in made_, and Run()
// takes it through initialisation, call and termination. The call may put another record in made_,
// so later checks and the final free go through that pointer.
class AutoDefinitionExit : public exittest::ExitTest {
 protected:
  void SetUp() override {
    ExitTest::SetUp();
    // A definition is made up before the session has an exit state.
    wa_.Exits = nullptr;
  }
  void TearDown() override {
    // Frees whichever record made_ holds by now, which may be a replacement. It goes before the
    // base class takes down what it set up.
    if (made_ != nullptr) xcsFreeMem(20, made_);
    ExitTest::TearDown();
  }
  // A receiver as auto-definition makes it, in storage the exit call may replace.
  ChannelDefinitionRecord *Made(int32_t type = rrxCT_RECEIVER) {
    void *p = nullptr;
    EXPECT_EQ(xcsGetMem(20, 0, rrxDEFINITION_LENGTH, 0, &p), 0u);
    made_ = static_cast<ChannelDefinitionRecord *>(p);
    std::memset(made_, 0, rrxDEFINITION_LENGTH);
    rriTemplateDefinition(made_);
    // Set after the template is applied, so that the type the test asked for is the one that
    // stands.
    made_->ChannelType = type;
    rriPad(made_->ChannelName, 20, "TO.QM1", 20);
    rriPad(made_->Description, 64, "as made", 64);
    return made_;
  }
  // Initialise, call and terminate; the call's result.
  ReturnCode Run(const std::string &function, ExitSlot *slot) {
    const std::string name = ExitName(kModule, function);
    // A failed initialisation ends the run here, with neither call nor termination.
    ReturnCode rc = rriInitChadExit(&wa_, name.c_str(), slot, made_);
    if (rc != 0) return rc;
    rc = rriCallChadExit(&wa_, name.c_str(), slot, &made_);
    // Termination runs even after a refused call, so the call's error record is saved around it
    // and tests see the error that belongs to the returned code.
    ChannelErrorRecord keep = wa_.Error;
    EXPECT_EQ(rriTermChadExit(&wa_, name.c_str(), slot, made_), 0u);
    wa_.Error = keep;
    return rc;
  }

  ChannelDefinitionRecord *made_ = nullptr;
};

TEST_F(AutoDefinitionExit, EachDefinitionGetsItsThreeCallsWithTheReasonOfItsType) {
  struct Case {
    int32_t type;
    int32_t reason;
  } cases[] = {{rrxCT_RECEIVER, rrxXR_AUTO_RECEIVER},
               {rrxCT_SVRCONN, rrxXR_AUTO_SVRCONN},
               {rrxCT_CLUSSDR, rrxXR_AUTO_CLUSSDR},
               {rrxCT_CLUSRCVR, rrxXR_AUTO_CLUSRCVR}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    // Made() overwrites made_ without freeing it, so a loop has to release the previous record
    // first.
    if (made_ != nullptr) xcsFreeMem(20, made_);
    Made(c.type);
    ExitSlot slot;
    ASSERT_EQ(Run("ChadKeep", &slot), 0u);
    // Bytes 0 and 1 are marked by the initialisation and termination calls and byte 5 by the
    // definition call; the test without initialisation calls finds only byte 5 set. Byte 6 holds
    // the reason the exit was given.
    EXPECT_EQ(slot.UserArea[0], 1);
    EXPECT_EQ(slot.UserArea[5], 1);
    EXPECT_EQ(slot.UserArea[1], 1);
    EXPECT_EQ(slot.UserArea[6], c.reason);
    EXPECT_EQ(slot.Module, nullptr);
    EXPECT_EQ(wa_.Exits, nullptr);
  }
}

TEST_F(AutoDefinitionExit, WithoutInitialisationCallsWhenTheEnvironmentSaysSo) {
  // The choice is made once per process: a child of its own makes it.
  Made();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("KJNOCHADINIT", "", 1);
    ExitSlot slot;
    // A failed expectation in the child would not reach the parent's test result, so everything is
    // folded into one exit status. Leaving by _exit also skips the exit handlers inherited from
    // the parent.
    const bool ok = Run("ChadKeep", &slot) == 0 && slot.UserArea[0] == 0 && slot.UserArea[1] == 0 &&
                    slot.UserArea[5] == 1 && slot.Module == nullptr;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(AutoDefinitionExit, WhatIdentifiesTheDefinitionIsPutBackAndTheRestKept) {
  ChannelDefinitionRecord *d = Made();
  const int32_t version = d->Version;
  ExitSlot slot;
  ASSERT_EQ(Run("ChadChange", &slot), 0u);
  // Changes to plain fields are made in the same record; only rewritten exit lists lead to a new
  // one.
  EXPECT_EQ(made_, d);
  EXPECT_EQ(std::string(d->ChannelName, 20), Field("TO.QM1", 20));
  EXPECT_EQ(d->ChannelType, rrxCT_RECEIVER);
  EXPECT_EQ(d->Version, version);
  EXPECT_EQ(std::string(d->Description, 64), Field("changed by the exit", 64));
  EXPECT_EQ(d->BatchSize, 7);
}

TEST_F(AutoDefinitionExit, RefusedOrInvalidDefinitionsStayAsTheyWere) {
  struct Case {
    const char *function;
    uint32_t rc;
    int32_t number1;
  } cases[] = {{"ChadRefuse", rrcE_CHAD_SUPPRESSED_BY_EXIT, 277}, {"ChadInvalid", rrcE_EXIT_ERROR, rrxEXIT_AUTO_DEFINITION}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.function);
    if (made_ != nullptr) xcsFreeMem(20, made_);
    ChannelDefinitionRecord *d = Made();
    // Copies the whole record before the run, so the final comparison catches a change in any byte
    // and not just in the named fields.
    std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(d), reinterpret_cast<uint8_t *>(d) + rrxDEFINITION_LENGTH);
    // Cleared for each case, so the code and number checked below come from this run and not the
    // one before.
    rrxInitErrorRecord(&wa_.Error);
    ExitSlot slot;
    EXPECT_EQ(Run(c.function, &slot), c.rc);
    EXPECT_EQ(wa_.Error.Code, c.rc);
    EXPECT_EQ(wa_.Error.Number1, c.number1);
    EXPECT_EQ(made_, d);
    EXPECT_EQ(std::memcmp(before.data(), d, rrxDEFINITION_LENGTH), 0);
  }
}

TEST_F(AutoDefinitionExit, RewrittenExitListsMakeANewRecord) {
  Made();
  ExitSlot slot;
  ASSERT_EQ(Run("ChadAddSend", &slot), 0u);
  // Byte 1 separates the lists and byte 2 ends each entry within one. The third list holds two
  // exit names and the fourth their user data, "one data" and an empty entry, 36 bytes in all. A
  // hex escape swallows any hex digits that follow it, so text starting with a to f could not
  // directly follow one here.
  const std::string text = std::string("\x01\x01libs(one)\x02libs(two)\x02\x01one data\x02\x02\x01\x01\x01");
  ASSERT_EQ(made_->ExitListsLength, static_cast<int32_t>(text.size()));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(made_->ExitLists), text.size()), text);
  EXPECT_EQ(std::string(made_->ChannelName, 20), Field("TO.QM1", 20));
  // The new record's lists are what the channel's exits are made from.
  ChannelExitState state;
  rrxInitExitState(&state, nullptr, 5, 32768);
  wa_.Exits = &state;
  ASSERT_EQ(rriParseExits(made_, &wa_), 0u);
  EXPECT_EQ(made_->SendExitsDefined, 2);
  // Names lie in slots of 128 bytes, so offset 128 is the second exit; the user data checked next
  // is the first exit's.
  EXPECT_EQ(std::string(state.SendExitNames + 128, 128), Field("libs(two)", 128));
  EXPECT_EQ(std::string(state.SendUserData, 32), Field("one data", 32));
  // The state is a local variable, so it is freed and wa_.Exits cleared before it goes out of
  // scope.
  rrxFreeExitState(&state);
  wa_.Exits = nullptr;
}

TEST_F(AutoDefinitionExit, AnExitThatCannotBeLoadedDefinesNothing) {
  Made();
  AutoDefinitionRequest request{};
  rriPad(request.ExitName, 128, "/nonexistent/chadexit(Fn)", 128);
  ChannelDefinitionRecord *d = made_;
  EXPECT_EQ(rriRunChadExit(&request, &made_, &wa_), rrcE_CHAD_EXIT_NOT_LOADED);
  EXPECT_EQ(wa_.Error.Code, rrcE_CHAD_EXIT_NOT_LOADED);
  // The record was not replaced, so TearDown still frees the one Made() allocated.
  EXPECT_EQ(made_, d);
}

}  // namespace
