// A local stranger beside a running queue manager (its controller, agents,
// log writer and checkpoint process, all real processes): the segments that
// carry another user's requests and messages can be neither attached nor
// read nor written by a user who is neither that user nor in the product
// group. The applications are children of this binary that reach the queue
// manager through libkjm only, one as the queue manager's own user and one
// as a second local user; the stranger is user 65534.
#include <grp.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../../source/cmd/control/demo_messages.h"
#include "kjmc.h"
#include "queue_manager_fixture.h"
#include "test_queue_application.h"

namespace {

using kjmdemo::DatagramDescriptor;
using kjmdemo::Padded;
using kjmtest::Child;
using kjmtest::QueueManagerFixture;

// A user of this machine that is not the stranger and owns nothing else here.
constexpr uid_t kSecondUser = 65533;
constexpr size_t kMessageLength = 65536;

bool BecomeUser(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

// Every System V segment the machine lists.
std::vector<int> Segments() {
  std::vector<int> ids;
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream words(line);
    long key = 0;
    int id = -1;
    if (words >> key >> id) ids.push_back(id);
  }
  return ids;
}

struct Scan {
  int attached = 0;  // segments this process could attach
  int holding = 0;   // of them, those that hold the text
};

// Attaches every segment it may, read-only, and looks for the text in it.
Scan ScanFor(const std::string &text) {
  Scan scan;
  for (int id : Segments()) {
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) continue;
    void *at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void *>(-1)) continue;
    ++scan.attached;
    const char *begin = static_cast<const char *>(at);
    if (std::search(begin, begin + ds.shm_segsz, text.begin(), text.end()) != begin + ds.shm_segsz) ++scan.holding;
    shmdt(at);
  }
  return scan;
}

// An application as user uid (0: the queue manager's own): args root, uid,
// marker. Puts a message of the marker's text on TEST.Q and gets it back,
// signals "done" and holds its connection until root/app.go exists.
KJM_CHILD(marked_application) {
  const std::string root = argv[1], marker = argv[3];
  const uid_t uid = static_cast<uid_t>(std::atoi(argv[2]));
  if (uid != 0 && !BecomeUser(uid)) return 9;
  KJHCONN h = KJHC_UNUSABLE_HCONN;
  KJHOBJ q = 0;
  int32_t cc = 0, rs = 0;
  if (!kjmtest::OpenTestQueue(&h, &q, &rs).empty()) return 10;
  std::string data;
  while (data.size() < kMessageLength) data += marker;
  data.resize(kMessageLength);
  KJMD md = DatagramDescriptor();
  KJPMO pmo{};
  std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
  pmo.Version = KJPMO_VERSION_2;
  pmo.Options = KJPMO_NO_SYNCPOINT;
  KJPUT(h, q, &md, &pmo, static_cast<int32_t>(data.size()), data.data(), &cc, &rs);
  if (cc != 0) return 12;
  KJGMO gmo{};
  std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
  gmo.Version = KJGMO_VERSION_3;
  gmo.Options = KJGMO_NO_SYNCPOINT;
  md = DatagramDescriptor();
  std::vector<char> buffer(kMessageLength);
  int32_t length = 0;
  KJGET(h, q, &md, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &rs);
  if (cc != 0 || std::string(buffer.data(), static_cast<size_t>(length)) != data) return 13;
  kjmtest::ChildSignal("done");
  while (access((root + "/app.go").c_str(), F_OK) != 0) usleep(10000);
  KJCLOSE(h, &q, 0, &cc, &rs);
  KJDISC(&h, &cc, &rs);
  return 0;
}

// The stranger: args root, marker. Writes "attached holding control" to
// root/answers/scan: how many segments it attached, how many held the marker,
// and whether it found the marker in a segment of its own (that the scan works).
KJM_CHILD(stranger_scan) {
  const std::string root = argv[1], marker = argv[2];
  if (!kjmtest::BecomeStranger()) return 9;
  const std::string control = marker + "-control";
  const int own = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (own < 0) return 10;
  void *at = shmat(own, nullptr, 0);
  std::memcpy(at, control.data(), control.size());
  shmdt(at);
  const Scan mine = ScanFor(control);
  shmctl(own, IPC_RMID, nullptr);
  const Scan theirs = ScanFor(marker);
  std::ofstream(root + "/answers/scan") << theirs.attached << " " << theirs.holding << " " << mine.holding << "\n";
  return 0;
}

class HostileUsers : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (geteuid() != 0) GTEST_SKIP() << "the users of the test need root to become them";
    const std::string answers = path("answers");
    ASSERT_EQ(mkdir(answers.c_str(), 0777), 0);
    chmod(answers.c_str(), 0777);
    // The second user reads the queue manager's configuration as any application does.
    chmod(root().c_str(), 0755);
  }
  static std::string Marker() {
    std::random_device r;
    return "message-of-another-user-" + std::to_string(r()) + std::to_string(r()) + "-";
  }
};

TEST_F(HostileUsers, AStrangerCanNeitherAttachNorReadTheSegmentsOfAnotherUsersMessages) {
  Create();
  Start();
  ASSERT_EQ(Steps("define"), 0);
  for (const uid_t user : {uid_t{0}, kSecondUser}) {
    SCOPED_TRACE("application user " + std::to_string(user));
    const std::string marker = Marker();
    unlink(path("app.go").c_str());
    Child app = Child::Start("marked_application", {root(), std::to_string(user), marker});
    ASSERT_TRUE(app.WaitFor("done", std::chrono::seconds(120)));
    // The message is there, in segments of the queue manager's: the scan can tell.
    EXPECT_GT(ScanFor(marker).holding, 0) << "the queue manager's own processes see the message";
    Child stranger = Child::Start("stranger_scan", {root(), marker});
    EXPECT_EQ(stranger.Wait(), 0);
    int attached = -1, holding = -1, control = -1;
    std::istringstream(kjmtest::ReadFile(path("answers/scan"))) >> attached >> holding >> control;
    EXPECT_EQ(control, 1) << "the stranger's scan finds what it may read";
    EXPECT_EQ(holding, 0) << "the stranger read the other user's message in " << holding << " segments";
    kjmtest::WriteFile(path("app.go"), "");
    EXPECT_EQ(app.Wait(), 0);
  }
  End();
}

}  // namespace
