// Object definition, deletion and purge: the kernel's define from the
// caller's selectors and a like object, replace, delete with and without the
// messages, and purge, against the fakes of the persistence calls.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "admin_fixture.h"
#include "fakes/definition_fakes.h"
#include "lqm/admin/object_definition.h"

namespace kjmtest {
namespace {

// The caller's areas of a define: selectors, their integer values in order, the character values in order.
struct Attrs {
  // The areas are flat. The n-th integer selector owns ints[n], while character values lie end to
  // end in chars with no separators, so only the order of the calls ties a value to its selector.
  std::vector<int32_t> selectors;
  std::vector<int32_t> ints;
  std::string chars;

  Attrs &Int(int32_t s, int32_t v) {
    selectors.push_back(s);
    ints.push_back(v);
    return *this;
  }
  // length has to equal the selector's length in the kernel's table, because Without cuts chars up
  // again by that table length.
  Attrs &Char(int32_t s, const std::string &v, size_t length) {
    selectors.push_back(s);
    chars += Pad(v, length);
    return *this;
  }
  // The same list without the selector s (and its value).
  Attrs Without(int32_t s) const {
    // Rebuilds the list through Int and Char so that the values after the dropped selector close
    // up. In the full list 2013 lies at 96 to 159 of chars; once it is left out, the value of 2019
    // moves from 160 to 96.
    Attrs out;
    size_t i = 0, c = 0;
    for (int32_t sel : selectors) {
      // The entry is used unchecked, so the list may hold only selectors the table knows. A length
      // of 0 marks an integer selector.
      const kqaSelector *e = kqaFindSelector(sel);
      if (e->Length == 0) {
        if (sel != s) out.Int(sel, ints[i]);
        // The position moves on for the dropped selector too; otherwise each later selector would
        // get its neighbour's value. The same holds for c below.
        ++i;
      } else {
        if (sel != s) out.Char(sel, chars.substr(c, e->Length), e->Length);
        c += e->Length;
      }
    }
    return out;
  }
};

// Every attribute a local queue must have, with values a test can recognise.
Attrs FullLocalQueue() {
  // The list has 27 integer and 7 character selectors, 368 characters in all. The zeros go in
  // first, and the values that the tests read back are set apart from them: 1234 for 15, 65536 for
  // 13 and 4 for 6.
  Attrs a;
  for (int32_t s : {4, 5, 8, 9, 10, 12, 16, 23, 24, 34, 42, 43, 44, 61}) a.Int(s, 0);
  a.Int(6, 4).Int(13, 65536).Int(15, 1234).Int(21, 0).Int(22, 0).Int(26, 0).Int(28, 1).Int(29, 1);
  a.Int(40, 80).Int(41, 20).Int(45, 1).Int(46, 0).Int(54, 999);
  a.Char(2008, "", 48).Char(2012, "", 48).Char(2013, "a test queue", 64).Char(2019, "", 48);
  a.Char(2023, "", 64).Char(2029, "", 48).Char(2030, "", 48);
  return a;
}

// Both codes start at -1, so a verb that returns without setting them cannot pass for one that
// answered 0.
struct Outcome {
  int32_t compCode = -1;
  int32_t reason = -1;
  std::vector<int32_t> errors;
};

// Runs the define, delete and purge verbs on the fixture's connection and checks them in two
// places: the real catalogue table, read with Find, and the calls noted in Admin() and
// Definition().
class DefinitionTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // A fatal assertion in the base set-up ends only that function, so without this test the lines
    // below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // The fakes are one static object for the whole run. Without this reset, names and prepared
    // answers of an earlier test would spoil the counts of the next.
    Definition() = DefinitionFakes{};
    anchor_->Tuning.Word[29] = 640000; /* MaxQDepthLimit */
    // The like object of local queues, as a new queue manager has it.
    like_ = Object("SYSTEM.DEFAULT.LOCAL.QUEUE", apiOT_LOCAL_QUEUE);
    ASSERT_NE(like_, nullptr);
    LocalQAttrs &l = like_->Attributes.Local;
    // These values differ from those of FullLocalQueue (5000 against 1234, 4194304 against 65536),
    // so a test can tell which source an attribute came from.
    l.MaxDepth = 5000;
    l.MaxMessageLength = 4194304;
    l.Q.DefaultPriority = 0;
    l.Q.NameScope = 1;
    l.DefinitionKind = kqaDK_PREDEFINED;
    l.TriggerThreshold = 1;
    l.DepthHighPercent = 80;
    kqaSetCharField(l.Q.Description, 64, "the default local queue");
  }

  // An empty like name is passed as 48 blanks, which stands for no like object. Option 0 refuses
  // an existing name and option 1 replaces it. The verb gets copies of the areas, so one Attrs can
  // serve several defines.
  Outcome Define(uint32_t type, const std::string &name, const std::string &like, const Attrs &a,
                 int32_t option = 0, const std::string &alternate = "") {
    Outcome r;
    ObjectSelector s = Selector(type, name, alternate);
    std::string likeName = Pad(like, 48);
    std::vector<int32_t> sel = a.selectors, ints = a.ints;
    std::string chars = a.chars;
    // One error word for each selector, preset to a marker, so that a 0 found afterwards was
    // written by the verb.
    r.errors.assign(sel.size(), kUntouchedInt);
    kpiSPIDefine(&context_, HandleOf(&connection_), option, &s, likeName.data(), static_cast<int32_t>(sel.size()),
                 sel.data(), static_cast<int32_t>(ints.size()), ints.data(), static_cast<int32_t>(chars.size()),
                 chars.data(), r.errors.data(), &r.compCode, &r.reason);
    return r;
  }
  // Option 0 refuses a queue that still holds messages; option 1 deletes the messages along with
  // it.
  Outcome Delete(uint32_t type, const std::string &name, int32_t option) {
    Outcome r;
    ObjectSelector s = Selector(type, name);
    kpiSPIDelete(&context_, HandleOf(&connection_), &s, option, &r.compCode, &r.reason);
    return r;
  }
  // Asks for the generic queue type, so an alias queue is found as well and it is the purge that
  // has to refuse it.
  Outcome Purge(const std::string &name) {
    Outcome r;
    ObjectSelector s = Selector(apiOT_QUEUE, name);
    kpiSPIPurge(&context_, HandleOf(&connection_), &s, &r.compCode, &r.reason);
    return r;
  }
  // Returns the table's own entry and not a copy, so a pointer kept by a test shows later
  // replaces, but it must not be used once the object is deleted. The answer of the lookup is not
  // needed: qh stays null when the name is not found.
  QHandle *Find(const std::string &name, uint32_t type) {
    QHandle *qh = nullptr;
    EXPECT_EQ(aouLockObjectCatalogue(&context_), 0u);
    aotLocateEntryByName(&context_, Pad(name, 48).data(), kqaNAME_LENGTH, type, &qh);
    EXPECT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
    return qh;
  }

  QHandle *like_ = nullptr;
};

TEST_F(DefinitionTest, ALocalQueueWithEveryRequiredAttributeNeedsNoLikeObjectAndOneMissingFails) {
  const Outcome whole = Define(apiOT_LOCAL_QUEUE, "TEST.Q", "", FullLocalQueue());
  EXPECT_EQ(whole.compCode, 0);
  EXPECT_EQ(whole.reason, 0);
  QHandle *qh = Find("TEST.Q", apiOT_LOCAL_QUEUE);
  ASSERT_NE(qh, nullptr);
  const LocalQAttrs &q = qh->Attributes.Local;
  EXPECT_EQ(std::string(q.Q.EyeCatcher, 4), "LLQA");
  EXPECT_EQ(q.Q.Version, kqaLOCALQ_VERSION);
  EXPECT_EQ(q.Q.QueueType, kqaQT_LOCAL);
  EXPECT_EQ(q.DefinitionKind, kqaDK_PREDEFINED);
  EXPECT_EQ(q.MaxDepth, 1234);
  EXPECT_EQ(q.MaxMessageLength, 65536);
  EXPECT_EQ(q.Q.DefaultPriority, 4);
  EXPECT_EQ(std::string(q.Q.Description, 64), Pad("a test queue", 64));
  EXPECT_EQ(Definition().creators, std::vector<std::string>{Pad("alice", 12)});
  // Create is the one authority asked for, as no like object had to be read.
  EXPECT_EQ(Admin().authorityBits, std::vector<uint32_t>{kqaAUTH_CREATE});

  // Each required selector left out, with no like object to take it from, fails the define.
  for (int32_t missing : {4, 15, 61, 2013, 2030}) {
    // Each attempt has a name of its own, such as TEST.Q4 or TEST.Q2013, so the failure cannot
    // come from a name that is already defined.
    const Outcome r = Define(apiOT_LOCAL_QUEUE, "TEST.Q" + std::to_string(missing), "",
                             FullLocalQueue().Without(missing));
    EXPECT_EQ(r.compCode, 2) << missing;
    EXPECT_EQ(r.reason, 28930) << missing;
    EXPECT_EQ(Find("TEST.Q" + std::to_string(missing), apiOT_LOCAL_QUEUE), nullptr) << missing;
  }
  // Still just TEST.Q: the five incomplete defines failed before they reached the creation call.
  EXPECT_EQ(Definition().created.size(), 1u);
}

TEST_F(DefinitionTest, WhatTheCallerLeavesOutComesFromTheLikeObject) {
  const Outcome r =
      Define(apiOT_LOCAL_QUEUE, "APP.Q", "SYSTEM.DEFAULT.LOCAL.QUEUE", Attrs().Int(15, 77).Char(2013, "mine", 64));
  EXPECT_EQ(r.compCode, 0);
  EXPECT_EQ(r.reason, 0);
  EXPECT_EQ(r.errors, (std::vector<int32_t>{0, 0}));
  QHandle *qh = Find("APP.Q", apiOT_LOCAL_QUEUE);
  ASSERT_NE(qh, nullptr);
  const LocalQAttrs &q = qh->Attributes.Local;
  EXPECT_EQ(q.MaxDepth, 77);
  EXPECT_EQ(std::string(q.Q.Description, 64), Pad("mine", 64));
  // The like object's value; a define from the full list would have left 65536 here.
  EXPECT_EQ(q.MaxMessageLength, 4194304);
  EXPECT_EQ(q.TriggerThreshold, 1);
  EXPECT_EQ(q.DepthHighPercent, 80);
  EXPECT_EQ(q.Q.NameScope, 1);
  // The like object was read for display, the new one created.
  EXPECT_EQ(Admin().authorityBits, (std::vector<uint32_t>{kqaAUTH_DISPLAY, kqaAUTH_CREATE}));
}

TEST_F(DefinitionTest, AGenericQueueTakesTheLikeObjectsKindAndFailsAtOnceWithoutOne) {
  QHandle *alias = Object("SYSTEM.DEFAULT.ALIAS.QUEUE", apiOT_ALIAS_QUEUE);
  ASSERT_NE(alias, nullptr);
  alias->Attributes.Alias.Q.NameScope = 1;
  EXPECT_EQ(Define(apiOT_QUEUE, "APP.ALIAS", "SYSTEM.DEFAULT.ALIAS.QUEUE", Attrs().Char(2002, "APP.TARGET", 48))
                .reason,
            0);
  QHandle *made = Find("APP.ALIAS", apiOT_ALIAS_QUEUE);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(std::string(made->Attributes.Alias.TargetQueueName, 48), Pad("APP.TARGET", 48));
  // The object is created with the like object's specific type, not with the generic type of the
  // request.
  EXPECT_EQ(Definition().createdTypes, std::vector<uint32_t>{apiOT_ALIAS_QUEUE});

  // Even a complete list cannot say which kind a generic queue is.
  const Outcome none = Define(apiOT_QUEUE, "APP.NONE", "NO.SUCH.QUEUE", FullLocalQueue());
  EXPECT_EQ(none.compCode, 2);
  EXPECT_EQ(none.reason, 2085);
  // A specific queue type with a like object of another kind fails unless nothing is missing.
  EXPECT_EQ(Define(apiOT_LOCAL_QUEUE, "APP.L1", "SYSTEM.DEFAULT.ALIAS.QUEUE", Attrs().Int(15, 1)).reason, 4003);
  // With nothing left to take from it, a like object of the wrong kind does no harm, and below
  // neither does one that does not exist.
  EXPECT_EQ(Define(apiOT_LOCAL_QUEUE, "APP.L2", "SYSTEM.DEFAULT.ALIAS.QUEUE", FullLocalQueue()).reason, 0);
  EXPECT_EQ(Define(apiOT_LOCAL_QUEUE, "APP.L3", "NO.SUCH.QUEUE", FullLocalQueue()).reason, 0);
}

TEST_F(DefinitionTest, AProcessAndANamelistAreBuiltAndReplaced) {
  EXPECT_EQ(Define(apiOT_PROCESS, "APP.PROC", "",
                   Attrs().Int(1, 6).Char(2001, "/bin/app", 256).Char(2007, "", 128).Char(2011, "proc", 64)
                       .Char(2021, "data", 128))
                .reason,
            0);
  QHandle *proc = Find("APP.PROC", apiOT_PROCESS);
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(std::string(proc->Attributes.Process.EyeCatcher, 4), "LPRA");
  EXPECT_EQ(proc->Attributes.Process.ApplicationType, 6);
  EXPECT_NE(proc->Attributes.Process.AlterationDate[0], ' ');

  // The value of a name list starts with two binary words, the count and the length of a name,
  // followed by the padded names: 8 + 2 * 48 = 104 bytes.
  std::string names(8, '\0');
  const int32_t count = 2, length = 48;
  std::memcpy(&names[0], &count, 4);
  std::memcpy(&names[4], &length, 4);
  names += Pad("Q.ONE", 48) + Pad("Q.TWO", 48);
  // Filled by hand: the first 64 characters belong to 2009 and the remaining 104 to 2020.
  Attrs list;
  list.selectors = {2009, 2020};
  list.chars = Pad("two queues", 64) + names;
  EXPECT_EQ(Define(apiOT_NAMELIST, "APP.NAMES", "", list).reason, 0);
  QHandle *nl = Find("APP.NAMES", apiOT_NAMELIST);
  ASSERT_NE(nl, nullptr);
  EXPECT_EQ(nl->Attributes.Namelist.Head.NameCount, 2);

  // Without the replace option an existing object stays as it is; with it, the record is replaced.
  const Attrs again = Attrs().Int(1, 7);
  EXPECT_EQ(Define(apiOT_PROCESS, "APP.PROC", "APP.PROC", again).reason, 4001);
  EXPECT_EQ(proc->Attributes.Process.ApplicationType, 6);
  // The object serves as its own like object, so what the caller leaves out keeps its value: the
  // type goes from 6 to 7 while the application id stays.
  EXPECT_EQ(Define(apiOT_PROCESS, "APP.PROC", "APP.PROC", again, 1).reason, 0);
  EXPECT_EQ(proc->Attributes.Process.ApplicationType, 7);
  EXPECT_EQ(std::string(proc->Attributes.Process.ApplicationId, 8), "/bin/app");
  // The replace above did write, so a 0 here means that the catalogue lock was already given back
  // when the record was updated.
  EXPECT_EQ(Admin().catalogueHeldAtUpdate, 0u);
}

TEST_F(DefinitionTest, ReplaceOfALocalQueueKeepsItsMessagesCountsAndCreation) {
  ASSERT_EQ(Define(apiOT_LOCAL_QUEUE, "TEST.Q", "", FullLocalQueue()).reason, 0);
  QHandle *qh = Find("TEST.Q", apiOT_LOCAL_QUEUE);
  ASSERT_NE(qh, nullptr);
  LocalQAttrs &q = qh->Attributes.Local;
  // What the queue holds and has counted since it was made.
  q.CurrentDepth = 42;
  q.InputOpenCount = 0;
  q.StoreWord1 = 3;
  // The numbers agree with each other, 500 put less 458 got leaving the 42 on the queue, and none
  // of them is a fresh queue's zero, so a replace that reset one would show.
  q.EnqueueCount = 500;
  q.DequeueCount = 458;
  q.HighDepth = 61;
  q.StatsResetTime[0] = 11;
  q.StatsResetTime[1] = 12;
  kqaSetCharField(q.CreationDate, 12, "2026-01-02");
  kqaSetCharField(q.CreationTime, 8, "03.04.05");
  const Outcome r = Define(apiOT_LOCAL_QUEUE, "TEST.Q", "TEST.Q", Attrs().Int(15, 9999), 1);
  EXPECT_EQ(r.compCode, 0);
  EXPECT_EQ(r.reason, 0);
  EXPECT_EQ(q.MaxDepth, 9999);
  EXPECT_EQ(q.MaxMessageLength, 65536);
  EXPECT_EQ(q.CurrentDepth, 42);
  EXPECT_EQ(q.StoreWord1, 3);
  EXPECT_EQ(q.EnqueueCount, 500u);
  EXPECT_EQ(q.DequeueCount, 458u);
  EXPECT_EQ(q.HighDepth, 61);
  EXPECT_EQ(q.StatsResetTime[0], 11);
  EXPECT_EQ(q.StatsResetTime[1], 12);
  EXPECT_EQ(std::string(q.CreationDate, 10), "2026-01-02");
  EXPECT_EQ(std::string(q.CreationTime, 8), "03.04.05");
  // The replace updated the entry in place and did not delete and create the queue anew.
  EXPECT_EQ(Definition().created.size(), 1u);

  // A replace cannot change the kind of a queue.
  QHandle *alias = Object("APP.ALIAS", apiOT_ALIAS_QUEUE);
  ASSERT_NE(alias, nullptr);
  // The name exists as an alias queue, so even a complete list with the replace option is refused.
  EXPECT_EQ(Define(apiOT_LOCAL_QUEUE, "APP.ALIAS", "", FullLocalQueue(), 1).reason, 4002);
}

TEST_F(DefinitionTest, DeleteRefusesANonEmptyQueueUnlessItsMessagesGoToo) {
  ASSERT_EQ(Define(apiOT_LOCAL_QUEUE, "TEST.Q", "", FullLocalQueue()).reason, 0);
  QHandle *qh = Find("TEST.Q", apiOT_LOCAL_QUEUE);
  ASSERT_NE(qh, nullptr);
  // Not loaded yet: the depth is learnt by loading the queue once.
  qh->Attributes.Local.CurrentDepth = -1;
  // The depth the fake reports when the queue is loaded. It makes the delete below find three
  // messages where the entry said -1.
  Admin().loadDepth = 3;
  const Outcome full = Delete(apiOT_LOCAL_QUEUE, "TEST.Q", 0);
  EXPECT_EQ(full.compCode, 2);
  EXPECT_EQ(full.reason, 2055);
  EXPECT_EQ(Admin().loads, 1u);
  EXPECT_NE(Find("TEST.Q", apiOT_LOCAL_QUEUE), nullptr);

  // Option 1 waives the check for messages, not the check of the type.
  const Outcome wrong = Delete(apiOT_ALIAS_QUEUE, "TEST.Q", 1);
  EXPECT_EQ(wrong.reason, 4007);

  ++LiveWord(qh, kLiveOpenCount);
  EXPECT_EQ(Delete(apiOT_LOCAL_QUEUE, "TEST.Q", 1).reason, 4004);
  // The count has to go back to 0, or the delete that follows would be refused with 4004 as well.
  --LiveWord(qh, kLiveOpenCount);

  const Outcome gone = Delete(apiOT_LOCAL_QUEUE, "TEST.Q", 1);
  EXPECT_EQ(gone.compCode, 0);
  EXPECT_EQ(gone.reason, 0);
  EXPECT_EQ(Find("TEST.Q", apiOT_LOCAL_QUEUE), nullptr);
  EXPECT_EQ(Definition().deleted, std::vector<std::string>{Pad("TEST.Q", 48)});
  EXPECT_EQ(Admin().deletes, 1u) << "its cell-scope name is removed with it";

  // Uncommitted messages keep a queue even when its messages are to go.
  ASSERT_EQ(Define(apiOT_LOCAL_QUEUE, "TEST.Q2", "", FullLocalQueue()).reason, 0);
  // Here the persistence layer refuses, not the kernel's own checks, and its answer becomes the
  // same 2055 as for a queue that is not empty.
  Definition().deleteAnswer = arcE_OBJECT_IN_USE;
  EXPECT_EQ(Delete(apiOT_QUEUE, "TEST.Q2", 1).reason, 2055);
}

TEST_F(DefinitionTest, ADamagedQueueIsDeletedWithItsMessagesAndSaysSo) {
  QHandle *qh = Object("BROKEN.Q", apiOT_LOCAL_QUEUE);
  ASSERT_NE(qh, nullptr);
  qh->Attributes.Local.CurrentDepth = 9;
  // The answer is used once, by the first enquiry. On a sound queue the alias type, or the depth
  // of 9 with option 0, would stop the delete; damage overrides both, and the result is a warning
  // instead of an error.
  Admin().enquireAnswers = {arcW_OBJECT_WOUNDED};
  const Outcome r = Delete(apiOT_ALIAS_QUEUE, "BROKEN.Q", 0);
  EXPECT_EQ(r.compCode, 1);
  EXPECT_EQ(r.reason, 28736);
  EXPECT_EQ(Find("BROKEN.Q", apiOT_LOCAL_QUEUE), nullptr);
}

TEST_F(DefinitionTest, PurgeEmptiesOnlyALocalQueueNobodyHasOpen) {
  ASSERT_EQ(Define(apiOT_LOCAL_QUEUE, "TEST.Q", "", FullLocalQueue()).reason, 0);
  QHandle *qh = Find("TEST.Q", apiOT_LOCAL_QUEUE);
  ASSERT_NE(qh, nullptr);
  qh->Attributes.Local.CurrentDepth = 5;
  LiveWord(qh, kLiveLoaded) = 1;
  ASSERT_NE(Object("APP.ALIAS", apiOT_ALIAS_QUEUE), nullptr);

  EXPECT_EQ(Purge("APP.ALIAS").reason, 4007);
  ++LiveWord(qh, kLiveOpenCount);
  EXPECT_EQ(Purge("TEST.Q").reason, 4004);
  --LiveWord(qh, kLiveOpenCount);
  // Both refusals came before the persistence layer was asked to purge.
  EXPECT_EQ(Definition().purges, 0u);

  const Outcome r = Purge("TEST.Q");
  EXPECT_EQ(r.compCode, 0);
  EXPECT_EQ(r.reason, 0);
  EXPECT_EQ(Definition().purges, 1u);
  EXPECT_EQ(qh->Attributes.Local.CurrentDepth, 0);
  // The purge fake clears the depth and nothing else, so it is not what took this word from 1 back
  // to 0.
  EXPECT_EQ(LiveWord(qh, kLiveLoaded), 0);
  EXPECT_EQ(Admin().authorityBits.back(), kqaAUTH_CLEAR);
  EXPECT_EQ(Purge("NO.SUCH.Q").reason, 2085);
}

TEST_F(DefinitionTest, ARefusedRequestRaisesTheAuthorityEventWithItsCommand) {
  struct Case {
    const char *name;
    int32_t command;
    const char *user; /* whom the event names: the alternate user when the request gave one */
    std::function<Outcome()> run;
  };
  ASSERT_NE(Object("APP.PROC", apiOT_PROCESS), nullptr);
  // The entries are only stored here and run in the loop, after the authority answer has been set
  // to a refusal.
  const Case cases[] = {
      {"define a queue", 11, "bob", [&] { return Define(apiOT_LOCAL_QUEUE, "NEW.Q", "", FullLocalQueue(), 0, "bob"); }},
      {"define a queue like another", 10, "bob",
       [&] { return Define(apiOT_LOCAL_QUEUE, "NEW.Q", "SYSTEM.DEFAULT.LOCAL.QUEUE", Attrs(), 0, "bob"); }},
      {"delete a process", 6, "alice", [&] { return Delete(apiOT_PROCESS, "APP.PROC", 0); }},
      {"purge", 9, "alice", [&] { return Purge("SYSTEM.DEFAULT.LOCAL.QUEUE"); }},
  };
  Admin().authorityAnswer = lrcE_NOT_AUTHORIZED;
  for (const Case &c : cases) {
    // The event count runs on over the cases, so each one is measured from its own start and must
    // add exactly one.
    const uint32_t before = Admin().errorEvents;
    const Outcome r = c.run();
    EXPECT_EQ(r.compCode, 2) << c.name;
    EXPECT_EQ(r.reason, 2035) << c.name;
    EXPECT_EQ(Admin().errorEvents, before + 1) << c.name;
    // The first check to be refused decides the command. With a like object that is the display
    // check on it, giving 10; without one it is the create check, giving 11.
    EXPECT_EQ(Admin().eventSeen.eventCommand, c.command) << c.name;
    EXPECT_EQ(Admin().eventSeen.eventQualifier, 4) << c.name;
    EXPECT_EQ(std::string(Admin().eventSeen.eventUser, 12), Pad(c.user, 12)) << c.name;
  }
  EXPECT_TRUE(Definition().created.empty());
}

TEST_F(DefinitionTest, ACellQueueWhoseNameTheCellRefusesIsNotLeftBehind) {
  Admin().declareAnswer = lrcE_Q_ALREADY_IN_CELL;
  // Selector 45 is taken out before it is added again, as the list would otherwise carry it twice
  // with the values 1 and 2. It now stands last, which is harmless because its value is the last
  // integer too.
  Attrs cell = FullLocalQueue().Without(45);
  cell.Int(45, 2);
  const Outcome r = Define(apiOT_LOCAL_QUEUE, "CELL.Q", "", cell);
  EXPECT_EQ(r.compCode, 2);
  EXPECT_EQ(r.reason, 3021);
  EXPECT_EQ(Admin().declares, 1u);
  EXPECT_EQ(Find("CELL.Q", apiOT_LOCAL_QUEUE), nullptr);
  // The name in the list of deletions shows that the queue had been created first and was taken
  // back after the cell refused it.
  EXPECT_EQ(Definition().deleted, std::vector<std::string>{Pad("CELL.Q", 48)});
}

TEST_F(DefinitionTest, ObjectListsAreTheConnectionsAndNoObject) {
  ObjectSelector s = Selector(apiOT_OBJECT_LIST, "MY.LIST");
  std::string like = Pad("", 48);
  int32_t cc = -1, rs = -1;
  // Called directly with no selectors: the three counts are 0, and the areas that go with them,
  // like the error words, are null.
  kpiSPIDefine(&context_, HandleOf(&connection_), 0, &s, like.data(), 0, nullptr, 0, nullptr, 0, nullptr, nullptr,
               &cc, &rs);
  EXPECT_EQ(rs, 0);
  kpiSPIDelete(&context_, HandleOf(&connection_), &s, 0, &cc, &rs);
  EXPECT_EQ(rs, 0);
  EXPECT_EQ(Definition().objectListsMade, 1u);
  EXPECT_EQ(Definition().objectListsDeleted, 1u);
  // Neither verb went through the catalogue's creation call; the connection's list services were
  // called instead.
  EXPECT_TRUE(Definition().created.empty());
}

}  // namespace
}  // namespace kjmtest
