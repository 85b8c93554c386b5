// The authority component's routines in this process, over a session anchor
// and an authority tree under the test's data root: the principal cache with
// a user and group database of the test's own (also across processes), the
// authority files and their operations as the entry points reach them, and
// the initialisation's registration and seeding.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../zs/session_anchor_fixture.h"
#include "authority_component.h"
#include "kjm_rc.h"
#include "lqm/catalogue/persistence_areas.h"
#include "exit_status.h"
#include "kjmc.h"
#include "mutex_semaphores.h"
#include "plug_services.h"
#include "private_storage.h"
#include "user_database.h"

namespace {

using kjmtest::Child;
using kjmtest::ReadFile;
using kjmtest::WriteFile;

// ---- the test's user and group database ------------------------------------

struct User {
  uint32_t uid, gid;
};
// carol's gid 999 is left out of kGroups, so NameOfGid cannot name her primary group. The cache
// test and the set table both depend on that, so a group numbered 999 must not be added.
const std::map<std::string, User> kUsers = {
    {"root", {0, 0}},      {"alice", {1001, 100}}, {"bob", {1002, 101}},  {"carol", {1003, 999}},
    {"nine", {1004, 100}}, {"many", {1005, 100}},  {"slow", {1006, 101}}, {"longname", {1007, 100}},
};
// "averylonggroupname" has 18 characters and cannot fit a 12-character group slot. "Staff" stands
// beside "staff" to show that names differing in case stay apart.
const std::map<uint32_t, std::string> kGroups = {
    {0, "root"}, {100, "staff"}, {101, "dev"}, {102, "ops"}, {103, "averylonggroupname"}, {104, "Staff"},
};
// Member lists (the primary group of alice lists her too).
std::vector<std::string> MembersOf(const std::string &user) {
  // "staff" repeats the primary group and the last name is too long, so of these three only "ops"
  // adds a group: the cache is expected to give staff, nobody, ops.
  if (user == "alice") return {"staff", "ops", "averylonggroupname"};
  if (user == "nine") {  // 7 more: 9 with the primary group and "nobody"
    std::vector<std::string> g;
    for (int i = 0; i < 7; ++i) g.push_back("grp" + std::to_string(i));
    return g;
  }
  if (user == "many") {  // 17 more: 19 in all
    std::vector<std::string> g;
    for (int i = 0; i < 17; ++i) g.push_back("grp" + std::to_string(i));
    return g;
  }
  return {};
}

// Counts the calls of PrimaryGroup, which lets a test tell an answer from the cache (count
// unchanged) from a fresh build.
std::atomic<int> userLookups{0};
// Each process has its own count, so the parent's value says nothing about builds done in the
// child processes.
std::atomic<int> slowBuilds{0};
// NameOfUid gives this name whatever the uid, so the seeded stanzas do not depend on who runs the
// tests.
std::string seedUser = "root";  // the name of this process's uid

// The count goes up before the lookup, so a search for an unknown user is counted too; in that
// case *gid is left untouched.
int PrimaryGroup(const char *user, uint32_t *gid) {
  ++userLookups;
  const auto u = kUsers.find(user);
  if (u == kUsers.end()) return zfuDB_NOT_KNOWN;
  *gid = u->second.gid;
  return 0;
}
int NameOfUid(uint32_t, std::string *name) {
  *name = seedUser;
  return 0;
}
int NameOfGid(uint32_t gid, std::string *name) {
  const auto g = kGroups.find(gid);
  if (g == kGroups.end()) return zfuDB_NOT_KNOWN;
  *name = g->second;
  return 0;
}
// The rfind from position 0 is a prefix test, so grp0 to grp16 need no entries in kGroups. The
// comparison respects case. "nobody" gets zfuDB_NOT_KNOWN here, yet a test below sets authority
// for that group and expects success.
int GroupExists(const char *group) {
  for (const auto &[gid, name] : kGroups)
    if (name == group) return 0;
  return std::string(group).rfind("grp", 0) == 0 ? 0 : zfuDB_NOT_KNOWN;
}
// Appends to the caller's vector without clearing it and has no failure path. For "slow" the one
// member group is added here, since MembersOf returns nothing for that user.
int MemberGroups(const char *user, uint32_t, std::vector<std::string> *groups) {
  if (std::string(user) == "slow") {
    // Long enough for a second builder to be at the same point.
    ++slowBuilds;
    // 300 ms holds the first builder inside its build while the other process, released at the
    // same moment, comes to this point as well.
    usleep(300000);
    groups->push_back("ops");
  }
  for (const std::string &g : MembersOf(user)) groups->push_back(g);
  return 0;
}
// The initialisers are matched by position, so their order must follow the order of the fields in
// zfuUserDatabase.
const zfuUserDatabase kTestDatabase = {PrimaryGroup, NameOfUid, NameOfGid, GroupExists, MemberGroups};

// Stored names: "queues/<name>" for every queue but UNKNOWN.Q, as the catalogue answers.
std::atomic<int> storedNameLookups{0};
// *length is read as the capacity of stored, terminator included, and is not changed. "Q1" becomes
// "queues/Q1", which needs 10 bytes; with less room the answer is arcW_OUT_OF_SPACE and nothing is
// copied.
uint32_t StoredName(DapContext *, const char *objectName, uint32_t, char *stored, uint32_t *length) {
  ++storedNameLookups;
  // Exactly 48 bytes are read, without looking for a terminator, so the caller must pass a full
  // blank-padded field.
  std::string name(objectName, 48);
  // For an all-blank name find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
  // string is erased and the name is empty.
  name.erase(name.find_last_not_of(' ') + 1);
  if (name == "UNKNOWN.Q") return krcE_UNKNOWN_OBJECT_NAME;
  const std::string text = "queues/" + name;
  if (*length < text.size() + 1) return arcW_OUT_OF_SPACE;
  std::memcpy(stored, text.c_str(), text.size() + 1);
  return 0;
}

// The result is exactly n characters: "alice" at 12 gets seven blanks, and a longer string is cut
// without notice.
std::string Pad(const std::string &s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

// A component's vector of nine slots, as the framework gives one to its initialisation.
struct Vector {
  ServiceAnchor *anchor = nullptr;
  EntryPointVector *epv = nullptr;
  // Runs when the fixture object is constructed, before SetUp. It uses EXPECT because gtest's
  // ASSERT macros return from the function and cannot be used in a constructor.
  Vector() {
    EXPECT_EQ(zfp_ss_create_service(zfpAUTHORIZATION_SERVICE, 9, &anchor), 0u);
    void *storage = nullptr;
    // One block holds the header and the nine entry points. Zeroing all of it makes a slot nobody
    // registered read as null, which the initialisation tests compare against.
    const uint32_t length = sizeof(EntryPointVector) + 9 * sizeof(zfpEntryPoint);
    EXPECT_EQ(xcsGetMem(28, 0, length, 0, &storage), 0u);
    std::memset(storage, 0, length);
    epv = static_cast<EntryPointVector *>(storage);
    std::memcpy(epv->StrucId, zfpENTRY_POINT_VECTOR_EYE, 4);
    epv->Owner = anchor;
  }
  // gtest calls TearDown before it destroys the fixture, so the vector still exists when
  // zfu_as_term is handed it. The 28 is the same first argument that xcsGetMem was given.
  ~Vector() {
    xcsFreeMem(28, epv);
    xcsFreeMem(28, anchor);
  }
};

struct Result {
  int32_t compCode, reason;
};

// The helpers call the component's routines directly, padding entities to 12 and object names to
// 48 characters. A test calls Init first, since the hooks set in SetUp and the authority tree are
// used from there on.
class AuthorityComponent : public kjmtest::SessionAnchorTest {
 protected:
  void SetUp() override {
    SessionAnchorTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this test the
    // set-up would carry on with no session anchor.
    if (HasFatalFailure()) return;
    // mkdir makes one level at a time, so parents come before their children in the list. A
    // directory that already exists is accepted.
    for (const char *d : {"qmgrs", "qmgrs/QM1", "qmgrs/QM1/auth", "qmgrs/QM1/auth/queues", "qmgrs/QM1/auth/namelist",
                          "qmgrs/QM1/auth/procdef", "qmgrs/QM1/auth/qmanager"})
      ASSERT_TRUE(mkdir(path(d).c_str(), 0775) == 0 || errno == EEXIST) << d;
    // Must be in place before Init, because a global initialisation seeds the files with the name
    // NameOfUid gives.
    zfuSetUserDatabase(&kTestDatabase);
    zfuSetStoredNameLookup(StoredName);
    qm_ = Pad(kjmtest::kQueueManager, 48);
    std::memcpy(call_.QMName, qm_.data(), 48);
    // context_ is zero-filled, so its AuthorityPath is empty and object names go through
    // StoredName until a test fills the path in.
    call_.Context = &context_;
  }
  void TearDown() override {
    // initialised_ is also set by an Init that failed, so the termination is expected to answer 0
    // after a refused initialisation as well. It runs while the test's hooks and the session
    // anchor are still there.
    if (initialised_) {
      int32_t cc = -1, rs = -1;
      zfu_as_term(vector_.epv, zfpOPTIONS_GLOBAL, qm_.data(), nullptr, &cc, &rs);
      EXPECT_EQ(cc, 0);
    }
    zfuSetUserDatabase(nullptr);
    zfuSetStoredNameLookup(nullptr);
    SessionAnchorTest::TearDown();
  }
  // version goes in as the interface version offered and comes back as the one the component
  // settled on; version_ keeps the answer for the test.
  Result Init(int32_t options, int32_t version = 2) {
    Result r{-1, -1};
    zfu_as_init(vector_.epv, options, qm_.data(), 0, nullptr, &version, &r.compCode, &r.reason);
    initialised_ = true;
    version_ = version;
    return r;
  }
  // The names come in directory order, not sorted. A directory that cannot be opened gives the
  // same empty result as one with no entries.
  std::vector<std::string> Entries(const std::string &relative) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path(relative).c_str()); d != nullptr) {
      while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  std::string Auth(const std::string &relative) { return ReadFile(path("qmgrs/QM1/auth/" + relative)); }

  Result Set(const std::string &entity, int32_t type, const std::string &object, int32_t objectType, uint32_t value) {
    std::string e = Pad(entity, 12), o = Pad(object, 48);
    Result r{-1, -1};
    // Starts at a value the component is not expected to return, so the 0 checked below must have
    // been written by the call. The -1 codes in r serve the same end.
    int32_t continuation = 7;
    // The interface takes a signed value; the cast keeps the bit pattern, so 0xF0000001 arrives as
    // a negative number with the same bits.
    zfu_as_SetObjectAuthority(&call_, e.data(), type, o.data(), objectType, static_cast<int32_t>(value), nullptr,
                              &continuation, &r.compCode, &r.reason);
    EXPECT_EQ(continuation, 0);
    return r;
  }
  Result Check(const std::string &entity, int32_t type, const std::string &object, int32_t objectType,
               uint32_t value) {
    std::string e = Pad(entity, 12), o = Pad(object, 48);
    Result r{-1, -1};
    int32_t continuation = 7;
    zfu_as_CheckObjectAuthority(&call_, e.data(), type, o.data(), objectType, static_cast<int32_t>(value), nullptr,
                                &continuation, &r.compCode, &r.reason);
    EXPECT_EQ(continuation, 0);
    return r;
  }
  // Get, or with explicitTemplate non-zero get explicit; the value, or -1 after a failure.
  int64_t Get(const std::string &entity, int32_t type, const std::string &object, int32_t objectType,
              uint32_t explicitTemplate = 0, Result *result = nullptr) {
    std::string e = Pad(entity, 12), o = Pad(object, 48);
    Result r{-1, -1};
    // value is both input and output: the explicit get receives its template in the variable that
    // its answer then overwrites.
    int32_t continuation = 7, value = static_cast<int32_t>(explicitTemplate);
    (explicitTemplate != 0 ? zfu_as_GetXplicitAuthority : zfu_as_GetObjectAuthority)(
        &call_, e.data(), type, o.data(), objectType, &value, nullptr, &continuation, &r.compCode, &r.reason);
    EXPECT_EQ(continuation, 0);
    if (result != nullptr) *result = r;
    // Going through uint32_t first keeps a value with the top bit set positive in 64 bits, so no
    // authority can be mistaken for the -1 of a failure.
    return r.compCode == 0 ? static_cast<int64_t>(static_cast<uint32_t>(value)) : int64_t{-1};
  }
  Result Copy(const std::string &from, const std::string &to) {
    std::string f = Pad(from, 48), t = Pad(to, 48);
    Result r{-1, -1};
    int32_t continuation = 7;
    zfu_as_CopyAllObjectAuthority(&call_, f.data(), t.data(), zfuTYPE_LOCAL_QUEUE, nullptr, &continuation,
                                  &r.compCode, &r.reason);
    EXPECT_EQ(continuation, 0);
    return r;
  }
  Result Delete(const std::string &object) {
    std::string o = Pad(object, 48);
    Result r{-1, -1};
    int32_t continuation = 7;
    zfu_as_DeleteObjectAuthority(&call_, o.data(), zfuTYPE_LOCAL_QUEUE, nullptr, &continuation, &r.compCode,
                                 &r.reason);
    EXPECT_EQ(continuation, 0);
    return r;
  }
  // The groups of a principal as the cache gives them, and its record's capacity.
  std::vector<std::string> Groups(const std::string &principal, uint32_t *capacity = nullptr,
                                  uint32_t *rc = nullptr) {
    PrincipalRecord *copy = nullptr;
    // The padded temporary lives until the end of this statement, which covers the call. On
    // success the caller owns the record returned in copy and gives it back with zfuFreeRecord.
    const uint32_t r = zfu_as_SearchPrincipalList(Pad(principal, 12).c_str(), &copy);
    if (rc != nullptr) *rc = r;
    std::vector<std::string> out;
    // Returns before copy is touched; *capacity then keeps whatever the caller had in it.
    if (r != 0) return out;
    // Group names are 12 characters with no terminator, so the length is given and the trailing
    // blanks stay in the result.
    for (uint32_t i = 0; i < copy->GroupCount; ++i) out.emplace_back(zfuGroup(copy, i), 12);
    if (capacity != nullptr) *capacity = copy->GroupCapacity;
    zfuFreeRecord(copy);
    return out;
  }
  // The names of the cached records, in list order.
  std::vector<std::string> Cached() {
    std::vector<std::string> names;
    // The walk starts from a copy of the head's handle and turns each handle into an address of
    // this process. It ends at a handle that is not valid, or early if one cannot be converted. It
    // takes no mutex, so call it when no other process or thread is adding records.
    HSHMEMB h = anchor_->PrincipalHead;
    bool head = true;
    while (h.Set.Valid != 0) {
      void *address = nullptr;
      if (xcsHSHMEMBtoPTRFn(&h, &address) != 0) break;
      const auto *r = static_cast<const PrincipalRecord *>(address);
      // The first record is the list's head and stands for no principal, so its name is left out.
      if (!head) names.emplace_back(r->Name, 12);
      head = false;
      h = r->Next;
    }
    return names;
  }

  std::string qm_;
  DapContext context_{};
  AuthorityCallContext call_{};
  Vector vector_;
  bool initialised_ = false;
  int32_t version_ = 0;
};

// The files are compared whole, so blanks, the eight hex digits and the newlines must match what
// the component writes. The fixed part is 26 characters; a 12-character group makes 38, well
// within the buffer.
std::string Stanza(const std::string &group, uint32_t value) {
  char text[64];
  std::snprintf(text, sizeof text, "%s:\n   Authority=0x%08x\n", group.c_str(), value);
  return text;
}

// ---- initialisation -----------------------------------------------------------

TEST_F(AuthorityComponent, APrimaryInitialisationRegistersTheEightEntryPointsAndGrantsItsUserCreateOnNamelists) {
  const Result r = Init(zfpOPTIONS_GLOBAL);
  EXPECT_EQ(r.compCode, 0);
  EXPECT_EQ(r.reason, 0);
  // Init offered version 2 and the component answers 1.
  EXPECT_EQ(version_, 1);
  for (int id = 0; id < 8; ++id) EXPECT_NE(vector_.epv->Slots[id], nullptr) << id;
  // Slot 8 still holds the null from the Vector constructor, so nothing beyond the eight was
  // registered.
  EXPECT_EQ(vector_.epv->Slots[8], nullptr);
  EXPECT_EQ(reinterpret_cast<void *>(vector_.epv->Slots[2]), reinterpret_cast<void *>(&zfu_as_CheckObjectAuthority));
  EXPECT_EQ(reinterpret_cast<void *>(KJPlugInit()), reinterpret_cast<void *>(&zfu_as_init));
  EXPECT_NE(anchor_->PrincipalHead.Set.Valid, 0u);
  // The head's mutex was released.
  EXPECT_EQ(xcsRequestMutexSem(anchor_->PrincipalMutex, 0), 0u);
  EXPECT_EQ(xcsReleaseMutexSem(anchor_->PrincipalMutex), 0u);
  EXPECT_EQ(Auth("namelist/@class"), Stanza("root", 0x00010000));
  // The set that grants create on namelists leaves a stanza of 0 in the all-class file too. The
  // set table further down starts from this content.
  EXPECT_EQ(Auth("@aclass"), Stanza("root", 0));
}

TEST_F(AuthorityComponent, AnInitialisationThatCannotSucceedFailsWith2286) {
  // Interface version 0: nothing is registered.
  Result r = Init(zfpOPTIONS_PROCESS, 0);
  EXPECT_EQ(r.compCode, 2);
  EXPECT_EQ(r.reason, KJRC_INITIALIZATION_FAILED);
  for (int id = 0; id < 9; ++id) EXPECT_EQ(vector_.epv->Slots[id], nullptr) << id;
  // A secondary initialisation makes no head and writes no file.
  r = Init(zfpOPTIONS_PROCESS);
  EXPECT_EQ(r.compCode, 0);
  EXPECT_EQ(anchor_->PrincipalHead.Set.Valid, 0u);
  for (const char *d : {"queues", "namelist", "procdef", "qmanager"}) EXPECT_TRUE(Entries("qmgrs/QM1/auth/" + std::string(d)).empty()) << d;
  // The four entries are the directories made by SetUp; an @aclass file written by a secondary
  // initialisation would make it five.
  EXPECT_EQ(Entries("qmgrs/QM1/auth").size(), 4u);
  // A user name longer than 12 characters cannot be seeded: cut, it would be another user's.
  seedUser = "averylongusername";
  // The report has to be announced before the call that makes it.
  ExpectFfst("ZF037010");
  r = Init(zfpOPTIONS_GLOBAL);
  // seedUser is shared by the tests of this process, so it is put back before any expectation is
  // checked.
  seedUser = "root";
  EXPECT_EQ(r.compCode, 2);
  EXPECT_EQ(r.reason, KJRC_INITIALIZATION_FAILED);
  EXPECT_EQ(Auth("namelist/@class"), "");
}

// ---- the principal cache -------------------------------------------------------

TEST_F(AuthorityComponent, APrincipalsGroupsArePrimaryNobodyAndItsMembershipsEachOnceAndNoneLongerThan12) {
  Init(zfpOPTIONS_GLOBAL);
  uint32_t capacity = 0;
  // staff is both primary group and membership but appears once, nobody follows it, ops is added,
  // and the 18-character name is dropped rather than cut.
  EXPECT_EQ(Groups("alice", &capacity),
            (std::vector<std::string>{"staff       ", "nobody      ", "ops         "}));
  EXPECT_EQ(capacity, 8u);
  // Growth by 10 slots, as often as needed: 9 groups and 19 groups.
  EXPECT_EQ(Groups("nine", &capacity).size(), 9u);
  EXPECT_EQ(capacity, 18u);
  EXPECT_EQ(Groups("many", &capacity).size(), 19u);
  EXPECT_EQ(capacity, 28u);
  // A primary group the database lacks leaves "nobody" first.
  EXPECT_EQ(Groups("carol"), (std::vector<std::string>{"nobody      "}));
  // The blank principal reads no database and is "nobody" alone.
  const int before = userLookups;
  EXPECT_EQ(Groups(""), (std::vector<std::string>{"nobody      "}));
  EXPECT_EQ(userLookups, before);
  // An unknown principal is not cached: the next search asks again.
  uint32_t rc = 0;
  EXPECT_TRUE(Groups("nosuchuser", nullptr, &rc).empty());
  EXPECT_EQ(rc, zfuRC_UNKNOWN_ENTITY);
  EXPECT_TRUE(Groups("nosuchuser", nullptr, &rc).empty());
  EXPECT_EQ(userLookups, before + 2);
  // Found once, the groups come from the cache.
  EXPECT_EQ(Groups("alice").size(), 3u);
  EXPECT_EQ(userLookups, before + 2);
  // The seeding cached this process's user first.
  EXPECT_EQ(Cached(),
            (std::vector<std::string>{"root        ", "alice       ", "nine        ", "many        ", "carol       "}));
}

// Runs in a process of its own, so it must join the queue manager and install the test database
// itself. The exit code tells the parent what went wrong: 2 for the join, 3 for the
// initialisation, 4 for a wrong record.
KJM_CHILD(build_slow_principal) {
  if (!kjmtest::JoinQueueManager(argv, false)) return 2;
  zfuSetUserDatabase(&kTestDatabase);
  Vector vector;
  std::string qm = Pad(kjmtest::kQueueManager, 48);
  int32_t version = 2, cc = -1, rs = -1;
  // The parent has already done the global initialisation that makes the list's head, so the child
  // does the process part alone.
  zfu_as_init(vector.epv, zfpOPTIONS_PROCESS, qm.data(), 0, nullptr, &version, &cc, &rs);
  if (cc != 0) return 3;
  kjmtest::ChildSignal("ready");
  // Both children start building at once, on the parent's word.
  while (access((std::string(argv[1]) + "/go").c_str(), F_OK) != 0) usleep(1000);
  PrincipalRecord *copy = nullptr;
  const uint32_t rc = zfu_as_SearchPrincipalList(Pad("slow", 12).c_str(), &copy);
  // slow has dev as primary group, then nobody, then ops, so index 2 is ops. The rc test comes
  // first because copy is usable only after success.
  const bool right = rc == 0 && copy->GroupCount == 3 && std::memcmp(zfuGroup(copy, 2), "ops         ", 12) == 0;
  zfuFreeRecord(copy);
  zfu_as_term(vector.epv, zfpOPTIONS_PROCESS, qm.data(), nullptr, &cc, &rs);
  return right ? 0 : 4;
}

TEST_F(AuthorityComponent, TwoProcessesBuildingOnePrincipalAtOnceBothSucceedAndTheListHoldsItOnce) {
  Init(zfpOPTIONS_GLOBAL);
  Child one = Child::Start("build_slow_principal", {root()});
  Child two = Child::Start("build_slow_principal", {root()});
  ASSERT_TRUE(one.WaitFor("ready"));
  ASSERT_TRUE(two.WaitFor("ready"));
  // Written once both children have signalled, so process start-up time does not separate their
  // searches.
  WriteFile(path("go"), "");
  EXPECT_EQ(kjmtest::ExitCode(one.Wait()), 0);
  EXPECT_EQ(kjmtest::ExitCode(two.Wait()), 0);
  // Both children have ended, so the list is at rest, and the record they built outlives them for
  // the parent to find.
  EXPECT_EQ(Cached(), (std::vector<std::string>{"root        ", "slow        "}));
  // Found in the cache now: the parent's search builds nothing.
  const int builds = slowBuilds;
  EXPECT_EQ(Groups("slow").size(), 3u);
  EXPECT_EQ(slowBuilds, builds);
}

// ---- authority files and operations --------------------------------------------

TEST_F(AuthorityComponent, SetsWriteTheObjectClassAndAllClassFilesAsTheBitsSay) {
  Init(zfpOPTIONS_GLOBAL);
  struct Row {
    const char *what;
    std::string entity;
    int32_t entityType;
    std::string object;
    int32_t objectType;
    uint32_t value;
    int32_t reason;
    std::map<std::string, std::string> files;  // relative path -> whole content afterwards
  };
  const std::string q = "queues/Q1";
  // The rows run in this order on one tree and build on each other, so moving or removing one
  // changes what later rows expect. For example 0x0001000c splits into 0xc for the object's file
  // and 0x00010000 for the class file, and the queue manager row later finds that class stanza
  // still there.
  const std::vector<Row> rows = {
      {"0 where no stanza is appends one of 0", "staff", 2, "Q1", 1004, 0, 0,
       {{q, Stanza("staff", 0)}, {"queues/@class", Stanza("staff", 0)}, {"@aclass", Stanza("root", 0) + Stanza("staff", 0)}}},
      {"the next set replaces it, and takes the all-class stanza away again", "staff", 2, "Q1", 1004, 0x1f, 0,
       {{q, Stanza("staff", 0x1f)}, {"@aclass", Stanza("root", 0)}}},
      {"0 removes the stanza", "staff", 2, "Q1", 1004, 0, 0, {{q, ""}, {"@aclass", Stanza("root", 0) + Stanza("staff", 0)}}},
      {"a principal writes its primary group's stanza; create goes to the class file", "alice", 1, "Q1", 1004,
       0x0001000c, 0, {{q, Stanza("staff", 0xc)}, {"queues/@class", Stanza("staff", 0x00010000)}}},
      {"a group differing only in case has a stanza of its own", "Staff", 2, "Q1", 1004, 0x2, 0,
       {{q, Stanza("staff", 0xc) + Stanza("Staff", 0x2)}}},
      {"bits outside the object mask are not stored", "dev", 2, "Q1", 1004, 0xF0000001, 0,
       {{q, Stanza("staff", 0xc) + Stanza("Staff", 0x2) + Stanza("dev", 0x1)}}},
      {"create on the queue manager is create on every kind", "dev", 2, "QM1", 5, 0x00010020, 0,
       {{"qmanager/self", Stanza("dev", 0x20)}, {"qmanager/@class", Stanza("dev", 0x00010000)},
        {"procdef/@class", Stanza("dev", 0x00010000)},
        {"namelist/@class", Stanza("root", 0x00010000) + Stanza("dev", 0x00010000)},
        {"queues/@class", Stanza("staff", 0x00010000) + Stanza("Staff", 0) + Stanza("dev", 0x00010000)}}},
      {"an unknown group", "nogroupatall", 2, "Q1", 1004, 1, KJRC_UNKNOWN_ENTITY, {}},
      {"an unknown principal", "nosuchuser", 1, "Q1", 1004, 1, KJRC_UNKNOWN_ENTITY, {}},
      {"a principal without its primary group is not written as nobody", "carol", 1, "Q1", 1004, 1,
       KJRC_UNKNOWN_ENTITY, {}},
      {"an object the catalogue does not know", "dev", 2, "UNKNOWN.Q", 1004, 0x1, 0, {}},
  };
  for (const Row &row : rows) {
    // The last row expects reason 0: a set on an object the catalogue does not know succeeds,
    // whereas Check and Copy answer KJRC_UNKNOWN_OBJECT_NAME for the same name.
    const Result r = Set(row.entity, row.entityType, row.object, row.objectType, row.value);
    EXPECT_EQ(r.reason, row.reason) << row.what;
    EXPECT_EQ(r.compCode, row.reason == 0 ? 0 : 2) << row.what;
    // A file the row does not list is not looked at, and a row with an empty map tests the codes
    // alone.
    for (const auto &[file, content] : row.files) EXPECT_EQ(Auth(file), content) << row.what << ": " << file;
  }
}

TEST_F(AuthorityComponent, ChecksAndGetsReadOnlyTheFilesTheirBitsNeedAndCountTheRightGroups) {
  Init(zfpOPTIONS_GLOBAL);
  // A set for a principal lands in its primary group's stanza, so this gives staff the bits and
  // alice holds them through the group.
  ASSERT_EQ(Set("alice", 1, "Q1", 1004, 0x0001001f).compCode, 0);  // staff: 0x1f, create on queues
  ASSERT_EQ(Set("ops", 2, "Q1", 1004, 0x20).compCode, 0);
  ASSERT_EQ(Set("nobody", 2, "Q1", 1004, 0x40000).compCode, 0);   // everyone may display
  struct Row {
    const char *what;
    std::string entity;
    int32_t entityType;
    std::string object;
    uint32_t wanted;
    int32_t reason;
  };
  // alice holds 0x1f from staff, 0x20 from ops and 0x40000 from nobody. Her third row wants 0x29f,
  // of which 0x280 is held by no group, so it is refused. bob's group dev has no bits here, which
  // leaves him those of nobody.
  const std::vector<Row> rows = {
      {"bits of the primary group", "alice", 1, "Q1", 0x1f, 0},
      {"bits of a member group", "alice", 1, "Q1", 0x20, 0},
      {"all wanted bits must be held", "alice", 1, "Q1", 0x21f | 0x80, KJRC_NOT_AUTHORIZED},
      {"nobody's bits belong to everyone", "bob", 1, "Q1", 0x40000, 0},
      {"and nothing more", "bob", 1, "Q1", 0x8, KJRC_NOT_AUTHORIZED},
      {"a group entity counts itself and nobody", "ops", 2, "Q1", 0x40020, 0},
      {"but no other group", "ops", 2, "Q1", 0x1, KJRC_NOT_AUTHORIZED},
      {"create on a blank name reads only the class file", "alice", 1, "", 0x10000, 0},
      {"an object bit on a blank name", "alice", 1, "", 0x1, KJRC_UNKNOWN_OBJECT_NAME},
      {"an object the catalogue does not know", "alice", 1, "UNKNOWN.Q", 0x1, KJRC_UNKNOWN_OBJECT_NAME},
      {"an unknown principal", "nosuchuser", 1, "Q1", 0x1, KJRC_UNKNOWN_ENTITY},
      {"nothing wanted", "bob", 1, "Q1", 0, 0},
  };
  for (const Row &row : rows) {
    const int lookups = storedNameLookups;
    const Result r = Check(row.entity, row.entityType, row.object, 1004, row.wanted);
    EXPECT_EQ(r.reason, row.reason) << row.what;
    EXPECT_EQ(r.compCode, row.reason == 0 ? 0 : 2) << row.what;
    // Without a name there is nothing to ask the catalogue, so the lookup count must stand still.
    if (row.object.empty()) {
      EXPECT_EQ(storedNameLookups, lookups) << row.what;
    }
  }
  // Get: every group's bits; get explicit: the first group's alone.
  EXPECT_EQ(Get("alice", 1, "Q1", 1004), 0x4003f);
  // Only staff's stanzas count here: 0x1f from the object file and 0x10000 from the class file.
  // The template for the group on the next line has the 0x10000 bit clear.
  EXPECT_EQ(Get("alice", 1, "Q1", 1004, 0x0F9F07FF), 0x1001f);
  EXPECT_EQ(Get("ops", 2, "Q1", 1004, 0x0F9E07FF), 0x20);
  // The kernel's stored name of a queue it holds is used as it is, the catalogue not asked.
  aocContextFields(&context_)->AuthorityPath[0] = '\0';
  std::strcpy(aocContextFields(&context_)->AuthorityPath, "queues/Q1");
  const int lookups = storedNameLookups;
  // The catalogue would turn this name into a file that does not exist, so reason 0 shows that the
  // path in the context, queues/Q1, was read instead.
  EXPECT_EQ(Check("alice", 1, "ANOTHER.NAME", 1004, 0x1f).reason, 0);
  EXPECT_EQ(storedNameLookups, lookups);
}

TEST_F(AuthorityComponent, AFileWithALineItCannotHoldFailsTheCheckWith2289) {
  Init(zfpOPTIONS_GLOBAL);
  // The extra line stands in staff's own stanza, which alice's check has to read. In Q3 below the
  // same kind of line belongs to dev and does no harm.
  WriteFile(path("qmgrs/QM1/auth/queues/Q1"), "staff:\n   Owner=alice\n   Authority=0x0000001f\n");
  EXPECT_EQ(Check("alice", 1, "Q1", 1004, 0x1).reason, KJRC_SERVICE_ERROR);
  WriteFile(path("qmgrs/QM1/auth/queues/Q2"), "staff:\n   Authority=all\n");
  EXPECT_EQ(Check("alice", 1, "Q2", 1004, 0x1).reason, KJRC_SERVICE_ERROR);
  // Another group's stanza is never read.
  WriteFile(path("qmgrs/QM1/auth/queues/Q3"), "dev:\n   Owner=bob\nstaff:\n   Authority=0x1\n");
  EXPECT_EQ(Check("alice", 1, "Q3", 1004, 0x1).reason, 0);
  // A missing file is the service's failure, with a report.
  ExpectFfst("ZF053001");
  EXPECT_EQ(Check("alice", 1, "Q4", 1004, 0x1).reason, KJRC_SERVICE_ERROR);
}

// A check reads the whole file at once and parses it itself: the same lines, line
// types, keys and values as the stanza reader, and an interrupted edit's backup
// instead of the half-written file.
TEST_F(AuthorityComponent, AChecksReadOfTheFileTakesItsLinesAsTheStanzaReaderDoes) {
  Init(zfpOPTIONS_GLOBAL);
  // No set has run in this test to create the class file for queues, so an empty one is put there
  // before the gets.
  WriteFile(path("qmgrs/QM1/auth/queues/@class"), "");
  const std::string longComment = " # " + std::string(3000, 'x');
  struct Row {
    const char *what;
    std::string text, backup;
    int64_t got;  // alice's bits (staff, nobody, ops), or -1 when the file cannot be used
  } rows[] = {
      {"comments and blank lines", "# head\n\nstaff:\n ; note\n   Authority=0x1\n\n   # tail\n", "", 0x1},
      {"blanks around the parts and a trailing comment", "  staff  : the team\n   Authority = 0x3   # why\n", "", 0x3},
      {"carriage returns", "staff:\r\n   Authority=0x4\r\n", "", 0x4},
      {"a group's stanzas are all counted", "staff:\n Authority=0x1\ndev:\n Authority=0x8\nstaff:\n Authority=0x2\n", "",
       0x3},
      {"lines before the first header are no stanza's", "Authority=0x8\nstaff:\n   Authority=0x1\n", "", 0x1},
      {"no newline at the end", "staff:\n   Authority=0x5", "", 0x5},
      {"an empty file", "", "", 0},
      {"a long line in another group's stanza", "dev:\n   Authority=0x1" + longComment + "\nstaff:\n   Authority=0x10\n", "",
       0x10},
      // Its second piece is a line of its own, which is no Authority line.
      {"a long line in a stanza of the principal's", "staff:\n   Authority=0x1" + longComment + "\n", "", -1},
      {"a line of text alone", "staff:\n   Authority=0x1\nnot a header\n", "", -1},
      {"an interrupted edit's backup", "staff:\n   Autho", "staff:\n   Authority=0x7\n", 0x7},
  };
  int n = 0;
  for (const Row &row : rows) {
    // Each row has an object of its own, READ1, READ2 and so on, so one row's file or backup
    // cannot affect the next.
    const std::string object = "READ" + std::to_string(++n), file = path("qmgrs/QM1/auth/queues/" + object);
    WriteFile(file, row.text);
    // Written only where the row gives one, so the other rows run without a .bak beside the file.
    if (!row.backup.empty()) WriteFile(file + ".bak", row.backup);
    EXPECT_EQ(Get("alice", 1, object, 1004), row.got) << row.what;
  }
}

TEST_F(AuthorityComponent, CopiesAndDeletesOfObjectFiles) {
  Init(zfpOPTIONS_GLOBAL);
  ASSERT_EQ(Set("staff", 2, "MODEL", 1004, 0x1f).compCode, 0);
  ASSERT_EQ(Set("dev", 2, "OLD", 1004, 0x1).compCode, 0);
  const std::string old = path("qmgrs/QM1/auth/queues/OLD");
  // Onto a file that exists: its mode stays.
  EXPECT_EQ(Copy("MODEL", "OLD").reason, 0);
  // The dev stanza that OLD had is gone: a copy replaces the whole content and merges nothing.
  EXPECT_EQ(Auth("queues/OLD"), Stanza("staff", 0x1f));
  struct stat st;
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  // 0664 is the mode the set gave OLD when it created the file. The mask takes off the file type
  // bits.
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  // A new file is the owner's and the group's alone.
  EXPECT_EQ(Copy("MODEL", "NEW").reason, 0);
  EXPECT_EQ(Auth("queues/NEW"), Stanza("staff", 0x1f));
  ASSERT_EQ(stat(path("qmgrs/QM1/auth/queues/NEW").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(Check("staff", 2, "NEW", 1004, 0x1f).reason, 0);
  EXPECT_EQ(Copy("UNKNOWN.Q", "NEW").reason, KJRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(Copy("MODEL", "UNKNOWN.Q").reason, KJRC_UNKNOWN_OBJECT_NAME);
  ExpectFfst("ZF057001");
  // StoredName answers for every name but UNKNOWN.Q, so NOFILE has a path, but no file is there to
  // copy. That counts as a service failure, not as an unknown object.
  EXPECT_EQ(Copy("NOFILE", "NEW").reason, KJRC_SERVICE_ERROR);
  // Delete: the object's file goes; without one, or without a name, 2085.
  EXPECT_EQ(Delete("NEW").reason, 0);
  EXPECT_NE(access(path("qmgrs/QM1/auth/queues/NEW").c_str(), F_OK), 0);
  EXPECT_EQ(Delete("NEW").reason, KJRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(Delete("UNKNOWN.Q").reason, KJRC_UNKNOWN_OBJECT_NAME);
  // These zero stanzas come from the two sets at the start; the copies and deletes after them left
  // the class file alone.
  EXPECT_EQ(Auth("queues/@class"), Stanza("staff", 0) + Stanza("dev", 0));
}

TEST_F(AuthorityComponent, ConcurrentChecksNeverSeeACopyHalfWritten) {
  Init(zfpOPTIONS_GLOBAL);
  // A file of many stanzas, so that a copy takes many writes.
  std::string big;
  for (int i = 0; i < 400; ++i) big += Stanza("g" + std::to_string(i), 0x1);
  // staff's stanza comes last, behind nearly 12 KB of others, so a check that read an unfinished
  // copy would miss it and be refused.
  WriteFile(path("qmgrs/QM1/auth/queues/BIG"), big + Stanza("staff", 0x1f));
  WriteFile(path("qmgrs/QM1/auth/queues/SMALL"), Stanza("staff", 0x1f));
  // TARGET must exist and grant the bits before the thread starts, as its first check may come
  // before the first copy.
  ASSERT_EQ(Set("staff", 2, "TARGET", 1004, 0x1f).compCode, 0);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread checker([&] {
    while (!done) {
      const Result r = Check("alice", 1, "TARGET", 1004, 0x1f);
      if (r.compCode != 0) ++wrong;
    }
  });
  // Alternating the two sources makes the target both grow and shrink while it is being read.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Copy(i % 2 == 0 ? "BIG" : "SMALL", "TARGET").reason, 0);
  // The checker loops until this is set, so it must come before the join.
  done = true;
  checker.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
