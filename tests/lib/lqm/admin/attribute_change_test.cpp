// Attribute change by selector: the internal-service alter and the set verb,
// through the converter's checks of every value.
#include <cstring>
#include <string>
#include <vector>

#include "admin_fixture.h"

namespace kjmtest {
namespace {

// Every value an alter or a set may carry is sent through the verbs here, mostly as tables of
// cases run against one catalogue per test. Alter addresses an object by type and name and returns
// one error per selector beside the overall reason; Set works through an open handle and returns
// the reason alone. Selectors take their integers and their characters from two separate lists,
// each in selector order. The tests hold the verbs to one main rule: a list is written as a whole
// or not at all, which they check through Admin().updates and the record itself.
class ChangeTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    if (HasFatalFailure()) return;
    local_ = Object("APP.LOCAL", apiOT_LOCAL_QUEUE);
    alias_ = Object("APP.ALIAS", apiOT_ALIAS_QUEUE);
    ASSERT_NE(Object("APP.REMOTE", apiOT_REMOTE_QUEUE), nullptr);
    QHandle *model = Object("APP.MODEL", apiOT_MODEL_QUEUE);
    QHandle *xmit = Object("APP.XMITQ", apiOT_LOCAL_QUEUE);
    QHandle *dynamic = Object("APP.DYNAMIC", apiOT_LOCAL_QUEUE);
    qmgr_ = Object("QM1", apiOT_Q_MGR);
    ASSERT_NE(Object("APP.PROC", apiOT_PROCESS), nullptr);
    namelist_ = Object("APP.NAMES", apiOT_NAMELIST);
    ASSERT_TRUE(local_ && alias_ && model && xmit && dynamic && qmgr_ && namelist_);
    for (QHandle *q : {local_, xmit, dynamic}) q->Attributes.Local.Q.NameScope = 1;
    local_->Attributes.Local.MaxDepth = 5000;
    local_->Attributes.Local.Q.DefaultPriority = 5;
    // The definition kinds carry some of the cases: a predefined queue refuses to become another
    // kind, a permanent dynamic queue refuses the cell scope, and the model accepts a new kind.
    local_->Attributes.Local.DefinitionKind = kqaDK_PREDEFINED;
    // Usage 1 makes this the transmission queue, which is refused a cluster name with 3090.
    xmit->Attributes.Local.QueueUsage = 1;
    xmit->Attributes.Local.DefinitionKind = kqaDK_PREDEFINED;
    dynamic->Attributes.Local.DefinitionKind = kqaDK_PERMANENT_DYNAMIC;
    model->Attributes.Local.DefinitionKind = kqaDK_PERMANENT_DYNAMIC;
    qmgr_->Attributes.QMgr.MaxMessageLength = 4194304;
    // The limits as the store and the kernel settle them at start-up.
    anchor_->Tuning.Word[aqsTUNE_Q_FILE_SIZE] = 1000000;
    anchor_->Tuning.Word[29] = 640000; /* MaxQDepthLimit */
  }

  QHandle *local_ = nullptr, *alias_ = nullptr, *qmgr_ = nullptr, *namelist_ = nullptr;
};

// The count block of NamelistNames, then the names.
std::string NamesBlock(int32_t count, int32_t length, const std::string &names) {
  std::string block(8, '\0');
  std::memcpy(&block[0], &count, 4);
  std::memcpy(&block[4], &length, 4);
  return block + names;
}

struct AlterCase {
  const char *name;
  uint32_t type;
  const char *object;
  std::vector<int32_t> selectors;
  std::vector<int32_t> ints;
  std::string chars;
  int32_t compCode;
  int32_t reason;
  // One entry per selector, in the same order; 0 where the selector itself was accepted. Conflicts
  // between fields show only in the reason: a cluster name with a cluster namelist gives 3088 and
  // {0, 0}.
  std::vector<int32_t> errors;
};

// In the first case depth 5000 passes and priority 12 does not, so the errors are {0, 4005} and
// the good depth is not written either. The message length limit comes from the file size set up
// above: 1000000 - 262144 = 737856 is the largest accepted, and the case sends 737857.
TEST_F(ChangeTest, TheAlterChecksEveryValueAndWritesOnlyAWholeList) {
  // A full 48 characters, so that the case using it is refused for the selector and not for
  // missing data.
  const std::string name48 = Pad("APP.OTHER", 48);
  const AlterCase cases[] = {
      {"a priority out of range", apiOT_LOCAL_QUEUE, "APP.LOCAL", {15, 6}, {5000, 12}, "", 2, 4005, {0, 4005}},
      {"a queue-manager message length below 32768", apiOT_Q_MGR, "QM1", {13}, {20000}, "", 2, 4005, {4005}},
      {"a queue-manager message length beyond the queue file", apiOT_Q_MGR, "QM1", {13}, {1000000 - 262144 + 1}, "",
       2, 4005, {4005}},
      {"a queue's message length beyond the largest", apiOT_LOCAL_QUEUE, "APP.LOCAL", {13}, {104857600 + 1}, "", 2,
       4005, {4005}},
      {"a depth beyond the depth limit", apiOT_LOCAL_QUEUE, "APP.LOCAL", {15}, {640001}, "", 2, 4005, {4005}},
      {"a predefined local queue stays predefined", apiOT_LOCAL_QUEUE, "APP.LOCAL", {7}, {2}, "", 2, 4005, {4005}},
      {"cluster name and cluster namelist together", apiOT_LOCAL_QUEUE, "APP.LOCAL", {2029, 2030}, {},
       Pad("CLUS1", 48) + Pad("NL1", 48), 2, 3088, {0, 0}},
      {"a transmission queue in a cluster", apiOT_LOCAL_QUEUE, "APP.XMITQ", {2029}, {}, Pad("CLUS1", 48), 2, 3090,
       {0}},
      {"a queue its own initiation queue", apiOT_LOCAL_QUEUE, "APP.LOCAL", {2008}, {}, Pad("APP.LOCAL", 48), 2,
       4008, {0}},
      {"too many names", apiOT_NAMELIST, "APP.NAMES", {2020}, {}, NamesBlock(300, 8, ""), 2, 4005, {3068}},
      {"names longer than 48", apiOT_NAMELIST, "APP.NAMES", {2020}, {}, NamesBlock(1, 49, Pad("A", 49)), 2, 4005,
       {3069}},
      {"names of no length", apiOT_NAMELIST, "APP.NAMES", {2020}, {}, NamesBlock(1, 0, ""), 2, 4005, {3069}},
      {"names beyond the buffer", apiOT_NAMELIST, "APP.NAMES", {2020}, {}, NamesBlock(2, 8, "ONLYONE."), 2, 2006,
       {2006}},
      {"an invalid name in a namelist", apiOT_NAMELIST, "APP.NAMES", {2020}, {}, NamesBlock(1, 4, "a b!"), 2, 4005,
       {4008}},
      {"cell scope for a dynamic queue", apiOT_LOCAL_QUEUE, "APP.DYNAMIC", {6, 45}, {3, 2}, "", 2, 4067, {0, 2068}},
      {"an integer selector without a value", apiOT_LOCAL_QUEUE, "APP.LOCAL", {6}, {}, "", 2, 2021, {2021}},
      {"a code page the queue manager cannot use", apiOT_Q_MGR, "QM1", {2}, {99999}, "", 2, 28816, {28816}},
      {"a code page without a value", apiOT_Q_MGR, "QM1", {2}, {}, "", 2, 28816, {28816}},
      {"a number that is no selector", apiOT_LOCAL_QUEUE, "APP.LOCAL", {6, 27}, {1}, "", 2, 2067, {0, 0}},
      {"a selector no set reaches", apiOT_LOCAL_QUEUE, "APP.LOCAL", {3}, {0}, "", 2, 2067, {0}},
      {"a remote queue has no get inhibit", apiOT_REMOTE_QUEUE, "APP.REMOTE", {9}, {1}, "", 2, 2068, {2068}},
      {"a model's scope is fixed", apiOT_MODEL_QUEUE, "APP.MODEL", {45}, {1}, "", 2, 2068, {2068}},
      {"a target that is no object name", apiOT_ALIAS_QUEUE, "APP.ALIAS", {2002}, {}, Pad("bad name!", 48), 2,
       4005, {4008}},
      {"character data too short", apiOT_LOCAL_QUEUE, "APP.LOCAL", {2013}, {}, std::string(10, 'D'), 2, 2006,
       {2006}},
      {"a refusal for the kind replaces a value error", apiOT_LOCAL_QUEUE, "APP.LOCAL", {6, 2002}, {12}, name48, 2,
       2068, {4005, 2068}},
      {"repository cluster and namelist together", apiOT_Q_MGR, "QM1", {2035, 2036}, {},
       Pad("CLUS1", 48) + Pad("NL1", 48), 2, 3089, {0, 0}},
      {"an object that is not there", apiOT_LOCAL_QUEUE, "NO.SUCH.QUEUE", {6}, {1}, "", 2, 2085, {kUntouchedInt}},
  };
  // Checking goes on after a bad value: with priority 12 followed by a selector the queue does not
  // have, the errors are {4005, 2068} and the later 2068 becomes the reason. A number that is no
  // selector is reported in the reason only, 2067 with {0, 0}.
  for (const AlterCase &c : cases) {
    SCOPED_TRACE(c.name);
    Admin().updates = 0;
    const Change r = Alter(Selector(c.type, c.object), 0, c.selectors, c.ints, c.chars);
    EXPECT_EQ(r.compCode, c.compCode);
    EXPECT_EQ(r.reason, c.reason);
    // For the object that does not exist the entry keeps the filler Alter put there, as the verb
    // ends before it reaches the selectors.
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(Admin().updates, 0u) << "nothing written";
  }
}

TEST_F(ChangeTest, AcceptedValuesAreWrittenWithTheirRules) {
  struct {
    const char *name;
    uint32_t type;
    const char *object;
    std::vector<int32_t> selectors;
    std::vector<int32_t> ints;
    std::string chars;
  } const cases[] = {
      {"depth and priority", apiOT_LOCAL_QUEUE, "APP.LOCAL", {15, 6}, {640000, 9}, ""},
      {"a queue-manager message length", apiOT_Q_MGR, "QM1", {13}, {1000000 - 262144}, ""},
      {"a usable code page", apiOT_Q_MGR, "QM1", {2}, {819}, ""},
      {"a model may be temporary dynamic", apiOT_MODEL_QUEUE, "APP.MODEL", {7}, {3}, ""},
      {"a remote queue name is not checked as a name", apiOT_REMOTE_QUEUE, "APP.REMOTE", {2018}, {},
       Pad("lower case, anything", 48)},
      {"a process", apiOT_PROCESS, "APP.PROC", {1, 2001}, {7}, Pad("/bin/app", 256)},
  };
  // Several values sit right on their limit: depth 640000, priority 9 and message length 737856
  // are accepted, while 640001, 12 and 737857 are refused in the test above.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Admin().updates = 0;
    const Change r = Alter(Selector(c.type, c.object), 0, c.selectors, c.ints, c.chars);
    EXPECT_EQ(r.reason, 0);
    EXPECT_EQ(r.errors, std::vector<int32_t>(c.selectors.size(), 0));
    EXPECT_EQ(Admin().updates, 1u);
  }
  // The rows share one catalogue, so what the first and third rows wrote can still be read after
  // the loop.
  EXPECT_EQ(local_->Attributes.Local.MaxDepth, 640000);
  EXPECT_EQ(local_->Attributes.Local.Q.DefaultPriority, 9);
  EXPECT_EQ(qmgr_->Attributes.QMgr.QMgrCCSID, 819);
  EXPECT_EQ(std::string(local_->Attributes.Local.Q.AlterationDate, 2), "20") << "stamped with the date";
  // The date takes 10 of the field's 12 characters, and the rest has to be blank.
  EXPECT_EQ(std::string(local_->Attributes.Local.Q.AlterationDate + 10, 2), "  ");
}

TEST_F(ChangeTest, ASelectorCountOfZeroSucceedsWithoutWriting) {
  const Change r = Alter(Selector(apiOT_LOCAL_QUEUE, "APP.LOCAL"), 0, {}, {}, "");
  EXPECT_EQ(r.reason, 0);
  EXPECT_EQ(Admin().updates, 0u);
}

TEST_F(ChangeTest, ClusterNameAndNamelistShareOneField) {
  LocalQAttrs &q = local_->Attributes.Local;
  kqaSetCharField(q.Q.ClusterOrNamelist, 48, "NL1");
  // The flag tells which of the two the shared field holds, so the name and the flag must change
  // together.
  q.Q.ClusterFlags = kqaCLUSTER_FLAG_NAMELIST;
  Change r = Alter(Selector(apiOT_LOCAL_QUEUE, "APP.LOCAL"), 0, {2029}, {}, Pad("CLUS1", 48));
  EXPECT_EQ(r.reason, 3088) << "a cluster name while the record holds a namelist";
  // A blank namelist in the same list clears the old one and makes room for the cluster name. The
  // order does not matter: the name comes first here and is still accepted, because the conflict
  // is judged on the list as a whole.
  r = Alter(Selector(apiOT_LOCAL_QUEUE, "APP.LOCAL"), 0, {2029, 2030}, {}, Pad("CLUS1", 48) + Pad("", 48));
  EXPECT_EQ(r.reason, 0);
  EXPECT_EQ(std::string(q.Q.ClusterOrNamelist, 48), Pad("CLUS1", 48));
  EXPECT_EQ(q.Q.ClusterFlags & kqaCLUSTER_FLAG_NAMELIST, 0);
}

TEST_F(ChangeTest, AValueIsBlankedFromItsFirstNul) {
  std::string description = Pad("Orders", 64);
  // The NUL comes right after "Orders" and "stale" follows at 7 to 11. The stored field must be
  // blank from position 6 on, so nothing behind the NUL reaches the record.
  description[6] = '\0';
  description.replace(7, 5, "stale");
  ASSERT_EQ(Alter(Selector(apiOT_LOCAL_QUEUE, "APP.LOCAL"), 0, {2013}, {}, description).reason, 0);
  EXPECT_EQ(std::string(local_->Attributes.Local.Q.Description, 64), Pad("Orders", 64));
}

TEST_F(ChangeTest, BlankNamesAreDroppedFromANamelist) {
  // The description takes the first 64 characters, so the names block starts at 64. It holds two
  // names of length 1, "A" and a blank; the blank one is dropped, leaving one name and a total
  // length of 1.
  const Change r = Alter(Selector(apiOT_NAMELIST, "APP.NAMES"), 0, {2009, 2020}, {},
                         Pad("Clusters", 64) + NamesBlock(2, 1, "A "));
  EXPECT_EQ(r.reason, 0);
  const NamelistAttrs &head = namelist_->Attributes.Namelist.Head;
  EXPECT_EQ(head.NameCount, 1);
  EXPECT_EQ(head.NameLength, 1);
  EXPECT_EQ(head.NamesLength, 1);
  EXPECT_EQ(std::string(head.Description, 64), Pad("Clusters", 64));
  void *block = nullptr;
  // The names live in a shared memory block outside the record, which holds only a handle that
  // must be turned into a pointer first.
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&namelist_->Attributes.Namelist.NamesBlock, &block), 0u);
  EXPECT_EQ(*static_cast<char *>(block), 'A');
}

TEST_F(ChangeTest, TheAlterChecksChangeAuthorityAndRaisesTheEventOnRefusal) {
  // The alter is made for the alternate user bob and leads to exactly one authority check.
  ASSERT_EQ(Alter(Selector(apiOT_PROCESS, "APP.PROC", "bob"), 0, {1}, {3}, "").reason, 0);
  EXPECT_EQ(Admin().authorityBits, std::vector<uint32_t>{0x80400u});
  Admin().authorityAnswer = lrcE_NOT_AUTHORIZED;
  const struct {
    uint32_t type;
    const char *name;
    int32_t command;
  } cases[] = {{apiOT_LOCAL_QUEUE, "APP.LOCAL", 8}, {apiOT_PROCESS, "APP.PROC", 3}, {apiOT_Q_MGR, "QM1", 1},
               {apiOT_NAMELIST, "APP.NAMES", 32}};
  // The same selector and value serve all four types, because the refusal does not depend on them.
  // What differs is the command number reported in the event.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Change r = Alter(Selector(c.type, c.name), 0, {6}, {1}, "");
    EXPECT_EQ(r.reason, 2035);
    EXPECT_EQ(Admin().eventSeen.eventCommand, c.command);
    // These selectors name no alternate user, so the event carries the connection's own user.
    EXPECT_EQ(std::string(Admin().eventSeen.eventUser, 12), Pad("alice", 12));
  }
  // The single update is the alter accepted at the start; the four refused ones wrote nothing.
  EXPECT_EQ(Admin().updates, 1u);
}

TEST_F(ChangeTest, TheConnectionFollowsANewQueueManagerMessageLengthOnceWritten) {
  ASSERT_EQ(Alter(Selector(apiOT_Q_MGR, "QM1"), 0, {13}, {65536}, "").reason, 0);
  EXPECT_EQ(connection_.maxMessageLength, 65536);
  // A list refused as a whole changes nothing, the connection's copy included.
  ASSERT_EQ(Alter(Selector(apiOT_Q_MGR, "QM1"), 0, {13, 11}, {131072, -1}, "").reason, 4005);
  EXPECT_EQ(connection_.maxMessageLength, 65536);
  EXPECT_EQ(qmgr_->Attributes.QMgr.MaxMessageLength, 65536);
}

// ---- the set verb ------------------------------------------------------------------

struct SetCase {
  const char *name;
  std::vector<int32_t> selectors;
  std::vector<int32_t> ints;
  std::string chars;
  int32_t compCode;
  int32_t reason;
};

TEST_F(ChangeTest, TheSetVerbChangesOnlyWhatApplicationsMaySet) {
  const SetCase cases[] = {
      {"get inhibit out of range", {9}, {2}, "", 2, 2020},
      {"put inhibit out of range", {10}, {-1}, "", 2, 2020},
      {"not an application selector", {6}, {1}, "", 2, 2067},
      {"an administrator's selector", {7}, {1}, "", 2, 2067},
      {"trigger control out of range", {24}, {2}, "", 2, 2075},
      {"trigger priority out of range", {26}, {10}, "", 2, 2077},
      {"trigger type out of range", {28}, {4}, "", 2, 2078},
      {"trigger depth out of range", {29}, {0}, "", 2, 2076},
      {"distribution lists out of range", {34}, {2}, "", 2, 4005},
      {"default binding out of range", {61}, {2}, "", 2, 4005},
      {"the last refused value decides", {24, 26}, {2, 10}, "", 2, 2077},
      {"a value missing", {9, 10}, {1}, "", 2, 2021},
      {"trigger data too short", {2023}, {}, "abc", 2, 2006},
      {"a number that is no selector", {27}, {1}, "", 2, 2067},
  };
  // All rows share this handle, so a refused set must not raise the change count either, or the
  // rows after it would get 2041. For {24, 26} with {2, 10} both values are bad, and 2077 of the
  // second replaces 2075 of the first.
  FakeHandle *h = Open(local_, kqaOPEN_SET);
  for (const SetCase &c : cases) {
    SCOPED_TRACE(c.name);
    const Change r = Set(h, c.selectors, c.ints, c.chars);
    EXPECT_EQ(r.compCode, c.compCode);
    EXPECT_EQ(r.reason, c.reason);
  }
  // The counter is not reset between rows, so the 0 covers the whole table.
  EXPECT_EQ(Admin().updates, 0u) << "nothing changed";
  EXPECT_EQ(local_->Attributes.Local.Q.GetInhibited, 0);

  // Selectors 9 and 24 take one integer each, and 2023 takes its 64 characters from the other
  // list.
  const Change r = Set(h, {9, 24, 2023}, {1, 1}, Pad("go", 64));
  EXPECT_EQ(r.reason, 0);
  EXPECT_EQ(local_->Attributes.Local.Q.GetInhibited, 1);
  EXPECT_EQ(local_->Attributes.Local.TriggerEnabled, 1);
  EXPECT_EQ(std::string(local_->Attributes.Local.TriggerUserData, 64), Pad("go", 64));
}

TEST_F(ChangeTest, TheSetVerbNeedsAHandleOpenForSetWhosePathStands) {
  EXPECT_EQ(Set(Open(local_, kqaOPEN_INQUIRE), {9}, {1}).reason, 2040);
  FakeHandle *h = Open(local_, kqaOPEN_SET);
  // Raising the count by hand plays the part of a forced change made elsewhere: the handle's path
  // is now one behind. The handle is open for set, so the answer is 2041 and not 2040.
  ++LiveWord(local_, kLiveChangeCount);
  EXPECT_EQ(Set(h, {9}, {1}).reason, 2041);
  EXPECT_EQ(Admin().updates, 0u);
}

TEST_F(ChangeTest, SettingThroughAnAliasChangesTheAlias) {
  FakeHandle *h = Open(alias_, kqaOPEN_SET);
  // The path now leads on to the local queue, yet the set applies to step 0, the object that was
  // opened, and leaves the target as it was.
  h->fields.Path[1] = kqaPathStep{1, 0, local_->Self};
  ASSERT_EQ(Set(h, {10}, {1}).reason, 0);
  EXPECT_EQ(alias_->Attributes.Alias.Q.PutInhibited, 1);
  EXPECT_EQ(local_->Attributes.Local.Q.PutInhibited, 0);
}

}  // namespace
}  // namespace kjmtest
