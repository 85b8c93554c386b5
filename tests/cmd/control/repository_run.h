// Reading back what a running repository manager left: the lines of its texts (the requests it put
// for other queue managers, the calls it kept in publishing.rec, a cache dumped by a reader, its
// error log) and its first-failure reports.
//
// Include it in one file of a test binary: it defines the child that reads the cluster
// transmission queue.
#ifndef KJM_TEST_REPOSITORY_RUN_H
#define KJM_TEST_REPOSITORY_RUN_H

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

#include <fstream>

#include "application.h"
#include "cluster_messages.h"
#include "cluster_request_text.h"
#include "definitions/channel_definitions.h"
#include "exit_status.h"
#include "kjm_test.h"
#include "queue_manager_fixture.h"

namespace kjmtest::cluster {

// How often what stands in the text.
inline size_t Occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The lines of the text that hold every one of the words.
inline std::vector<std::string> LinesWith(const std::string &text, const std::vector<std::string> &words) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    bool all = true;
    for (const auto &w : words) all = all && line.find(w) != std::string::npos;
    if (all) found.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return found;
}

// The files of a directory one after another (the first-failure reports of a data root's errors).
inline std::string FilesOf(const std::string &directory) {
  std::string all;
  DIR *d = opendir(directory.c_str());
  while (dirent *e = d != nullptr ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') all += kjmtest::ReadFile(directory + "/" + e->d_name);
  if (d != nullptr) closedir(d);
  return all;
}

// This queue manager's cluster-receiver "TO.RUN.QM" defined in the namelist "NL.RUN.QM" of the two
// clusters, so that the reconcile of a running repository manager re-establishes the receiver a
// test put in the cache rather than deleting it as no longer defined. 0, or the step that failed.
inline int DefineRunReceiver(KJHCONN hconn, ChannelWorkArea *wa, const std::string &first,
                             const std::string &second) {
  if (!DefineNamelist(hconn, "NL.RUN.QM", {first, second})) return 1;
  return DefineClusterReceiver(wa, "NL.RUN.QM") ? 0 : 2;
}

// One line a request waiting on the cluster transmission queue, in queue order:
//   sent code=<n> name=<name> id=<identifier> cluster=<cluster> target=<destination identifier>
//        to=<queue manager> seq=<n>
inline std::string SentLines(const std::vector<ClusterMessage> &messages) {
  std::string out;
  for (const ClusterMessage &m : messages)
    out += "sent code=" + std::to_string(m.Code) + " name=" + m.Name + " id=" + m.Identifier + " cluster=" +
           m.Cluster + " target=" + m.Destination + " to=" + m.TargetQMgr + " seq=" + std::to_string(m.Sequence) +
           "\n";
  return out;
}

}  // namespace kjmtest::cluster

// The requests on the cluster transmission queue of the running queue manager into argv[1].
KJM_CHILD(sent_cluster_messages) {
  kjmtest::Application app;
  if (app.Connect().compCode != 0) return 10;
  std::ofstream(argv[1]) << kjmtest::cluster::SentLines(kjmtest::cluster::BrowseClusterMessages(app.hconn));
  return app.Disconnect().compCode == 0 ? 0 : 11;
}

namespace kjmtest::cluster {

// What the running repository manager put for other queue managers (lines of SentLines), after the
// calls it kept.
inline std::string SentAndKept(const std::string &file, const std::string &kept) {
  if (kjmtest::ExitCode(kjmtest::Child::Start("sent_cluster_messages", {file}).Wait()) != 0) return kept;
  return kept + kjmtest::ReadFile(file);
}

class RepositoryRun : public kjmtest::QueueManagerFixture {
 protected:
  void TearDown() override {
    unsetenv("AKJ_RECORD_PUBLISHING");
    QueueManagerFixture::TearDown();
  }
  // The cache made by the child under a start without a repository manager, then restored by the
  // start with one.
  void StartOver(const char *preparer, const std::vector<std::string> &args = {}) {
    Create();
    Start();
    ASSERT_EQ(kjmtest::ExitCode(kjmtest::Child::Start(preparer, args).Wait()), 0);
    End();
    setenv("AKJ_RECORD_PUBLISHING", "1", 1);
    ASSERT_EQ(Run({"strkjm", kjmtest::kQM}), 0);
    ASSERT_TRUE(kjmtest::Eventually([&] { return ErrorLog().find("AKJ9410") != std::string::npos; })) << ErrorLog();
  }
  // The calls the repository manager kept, then the requests it put for other queue managers.
  std::string Published() const {
    return SentAndKept(path("sent.txt"), kjmtest::ReadFile(path("qmgrs/" + DirectoryOf(kjmtest::kQM) + "/publishing.rec")));
  }
  // What the child writes of the running cache into the file it is given.
  std::string Dumped(const char *child) {
    EXPECT_EQ(kjmtest::ExitCode(kjmtest::Child::Start(child, {path("cache.txt")}).Wait()), 0);
    return kjmtest::ReadFile(path("cache.txt"));
  }
  std::string Reports() const { return FilesOf(path("errors")); }
  static size_t Count(const std::string &text, const std::string &what) { return Occurrences(text, what); }
  static std::vector<std::string> Lines(const std::string &text, const std::vector<std::string> &words) {
    return LinesWith(text, words);
  }
};

}  // namespace kjmtest::cluster

#endif
