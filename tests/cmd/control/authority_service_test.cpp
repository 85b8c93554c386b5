// A queue manager created with its authorization service, the component
// akjzfu, in real processes: the controller's first initialisation grants
// its user create on namelists, the creator of a queue may use it, and a
// second local user (the stranger, 65534, whose primary group is not
// granted anything) is refused until the owner grants that group.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "application.h"
#include "queue_manager_fixture.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Outcome;
using kjmtest::Padded;
using kjmtest::ReadFile;

constexpr const char *kQueue = "AUTH.Q";

std::string GroupOf(uid_t uid) {
  const passwd *pw = getpwuid(uid);
  const group *gr = pw != nullptr ? getgrgid(pw->pw_gid) : nullptr;
  return gr != nullptr ? gr->gr_name : "";
}

// A grant by the connection's user to a group: the authority on the object, replacing what it had.
Outcome Grant(Application &a, const std::string &group, const std::string &object, int32_t type, int32_t authority) {
  std::string name = group;
  EntityDescriptor entity{};
  std::memcpy(entity.StrucId, lpiENTITY_DESCRIPTOR_EYE, 4);
  entity.Version = 1;
  entity.EntityName = name.c_str();
  std::string qm = Padded(kjmtest::kQM, 48), o = Padded(object, 48);
  Outcome out;
  lpiSPISetObjectAuthority(a.hconn, qm.data(), &entity, 2, o.data(), type, authority, &out.compCode, &out.reason);
  return out;
}

// argv: the data root, who ("owner" or "stranger"), then the steps; each step's reason is recorded as who:step.
KJM_CHILD(authority_steps) {
  const std::string who = argv[2];
  if (who == "stranger" && !kjmtest::BecomeStranger()) return 9;
  Application app;
  app.queue = kQueue;
  for (int i = 3; i < argc; ++i) {
    const std::string step = argv[i];
    Outcome o;
    if (step == "connect") {
      o = app.Connect();
    } else if (step == "define") {
      o = app.Define(kQueue);
    } else if (step.rfind("open", 0) == 0) {
      o = app.Open(KJOO_OUTPUT);
      if (o.compCode == 0) app.Close();
    } else if (step == "grant-connect") {
      o = Grant(app, "nogroup", kjmtest::kQM, kjmtest::kQMgrType, 0x1);
    } else if (step == "grant-put") {
      o = Grant(app, "nogroup", kQueue, kjmtest::kLocalQueueType, 0x8);
    }
    kjmtest::RecordResult(who + ":" + step, o.reason);
  }
  app.Disconnect();
  return 0;
}

class AuthorityService : public kjmtest::QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    unsetenv("KJSNOAUT");
    if (getpwnam("nobody") == nullptr || getgrnam("nogroup") == nullptr)
      GTEST_SKIP() << "the stranger 65534 is not \"nobody\" of the group \"nogroup\" here";
  }
  void Steps(const std::string &who, const std::vector<std::string> &steps) {
    std::vector<std::string> args = {root(), who};
    args.insert(args.end(), steps.begin(), steps.end());
    Child c = Child::Start("authority_steps", args);
    EXPECT_EQ(kjmtest::ExitCode(c.Wait()), 0) << who;
  }
};

TEST_F(AuthorityService, AQueueIsItsCreatorsAndAStrangerMayUseItOnlyOnceItsGroupIsGranted) {
  Create();
  const std::string auth = path(std::string("qmgrs/") + kjmtest::kDir + "/auth/");
  EXPECT_NE(ReadFile(path(std::string("qmgrs/") + kjmtest::kDir + "/qm.ini")).find("Module=" + install_ + "/lib/akjzfu"),
            std::string::npos);
  // The first initialisation's grant: create on namelists for its user's primary group.
  struct stat st;
  ASSERT_EQ(stat((auth + "namelist/@class").c_str(), &st), 0);
  EXPECT_NE(ReadFile(auth + "namelist/@class").find(GroupOf(st.st_uid) + ":\n   Authority=0x00010000\n"),
            std::string::npos)
      << ReadFile(auth + "namelist/@class");

  Start();
  // The stranger's children record their results too.
  kjmtest::WriteFile(path("results"), "");
  ASSERT_EQ(chmod(path("results").c_str(), 0666), 0);
  Steps("owner", {"connect", "define", "open", "grant-connect"});
  Steps("stranger", {"connect", "open-refused"});
  Steps("owner", {"connect", "grant-put"});
  Steps("stranger", {"connect", "open-granted"});
  End();
  const auto got = kjmtest::RecordedResults(root());
  kjmtest::ExpectRecorded(got, {{"owner:connect", 0},
                                {"owner:define", 0},
                                {"owner:open", 0},
                                {"owner:grant-connect", 0},
                                {"owner:grant-put", 0},
                                {"stranger:connect", 0},
                                {"stranger:open-refused", KJRC_NOT_AUTHORIZED},
                                {"stranger:open-granted", 0}});
  EXPECT_NE(ReadFile(auth + "queues/AUTH!Q").find("nogroup:\n   Authority=0x00000008\n"), std::string::npos);
}

}  // namespace
