// The repository requests waiting on a queue, decoded: behind a transmission header on a
// transmission queue, and as they are on a queue of requests.
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "application.h"
#include "cluster_messages.h"
#include "cluster_requests.h"
#include "queue_manager_fixture.h"
#include "repository_requests.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::QueueManagerFixture;
namespace cluster = kjmtest::cluster;

// One line per decoded message of the queue.
std::string Lines(const std::vector<cluster::ClusterMessage> &messages) {
  std::string out;
  for (const auto &m : messages)
    out += std::to_string(m.Code) + " name=" + m.Name + " id=" + m.Identifier + " cluster=" + m.Cluster +
           " dest=" + m.Destination + " to=" + m.TargetQMgr + ":" + m.TargetQueue + " seq=" +
           std::to_string(m.Sequence) + " kind=" + std::to_string(m.Kind) + " per=" + std::to_string(m.Persistence) + "\n";
  return out;
}

// A publication put to another queue manager's command queue through a transmission queue named
// for it, and the same on a local queue; both queues browsed, into argv[1].
KJM_CHILD(browse_both) {
  Application app;
  if (app.Connect().compCode != 0) return 10;
  if (app.Define("QM9", {{KJIA_USAGE, KJUS_TRANSMISSION}}).compCode != 0) return 11;
  if (app.Define("HELD.REQUESTS").compCode != 0) return 12;
  cluster::Def d = cluster::Publisher("QM2", "TO.QM2");
  d.sequence = 41;
  const std::vector<uint8_t> request = cluster::Build(1001, d, "QM9_UUID");
  for (const auto &[queue, qmgr] : {std::pair<std::string, std::string>{rrmCOMMAND_QUEUE, "QM9"},
                                    std::pair<std::string, std::string>{"HELD.REQUESTS", ""}}) {
    KJOD od = Application::Descriptor(queue, qmgr);
    KJMD md = KJMD_DEFAULT;
    std::memcpy(md.Format, KJFMT_ADMIN, 8);
    md.Persistence = KJPER_PERSISTENT;
    KJPMO pmo = Application::PutOptions(KJPMO_NO_SYNCPOINT);
    std::vector<uint8_t> copy = request;
    int32_t cc = 0, reason = 0;
    KJPUT1(app.hconn, &od, &md, &pmo, static_cast<int32_t>(copy.size()), copy.data(), &cc, &reason);
    if (cc != KJCC_OK) return 13;
  }
  const auto xmit = cluster::BrowseClusterMessages(app.hconn, "QM9");
  const auto held = cluster::BrowseClusterMessages(app.hconn, "HELD.REQUESTS");
  if (xmit.size() != 1 || held.size() != 1 || xmit[0].Body != request || held[0].Body != request) return 14;
  std::ofstream(argv[1]) << Lines(xmit) << Lines(held) << Lines(cluster::BrowseClusterMessages(app.hconn));
  return app.Disconnect().compCode == 0 ? 0 : 15;
}

class ClusterMessages : public QueueManagerFixture {};

TEST_F(ClusterMessages, ARequestIsDecodedBehindItsTransmissionHeaderAndWithout) {
  Create();
  Start();
  ASSERT_EQ(kjmtest::ExitCode(Child::Start("browse_both", {path("browsed.txt")}).Wait()), 0);
  EXPECT_EQ(kjmtest::ReadFile(path("browsed.txt")),
            "1001 name=QM2 id=QM2_UUID cluster=CL1 dest=QM9_UUID to=QM9:SYSTEM.CLUSTER.COMMAND.QUEUE seq=41 kind=2 "
            "per=1\n"
            "1001 name=QM2 id=QM2_UUID cluster=CL1 dest=QM9_UUID to=: seq=41 kind=2 per=1\n");
  End();
}

}  // namespace
