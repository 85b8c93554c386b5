// A private data root for one benchmark run: the directories and files every
// process needs at start (kjs.ini, errors, trace, the code-page table), the
// common services started in it, and at the end the services ended, the
// machine-wide locks and trace segment of the root removed and the tree deleted
// (kept with KJM_KEEP_ROOT set).
// A first-failure report written during the run fails the benchmark as it
// fails a test: its probe and the head of its file go to stderr, and the
// process exits 1 whatever its main returned.
#ifndef BENCH_ROOT_H
#define BENCH_ROOT_H

#include <dirent.h>
#include <stdlib.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common_services.h"
#include "report_files.h"

namespace kjmbench {

inline void remove_tree(const std::string &dir) {
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string p = dir + "/" + name;
      if (e->d_type == DT_DIR)
        remove_tree(p);
      else
        unlink(p.c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

inline void make_dirs(const std::string &path) {
  for (size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    mkdir(path.substr(0, at).c_str(), 0777);
  }
}

inline bool copy_file(const std::string &from, const std::string &to) {
  FILE *in = std::fopen(from.c_str(), "r");
  FILE *out = std::fopen(to.c_str(), "w");
  bool ok = in != nullptr && out != nullptr;
  char buffer[4096];
  for (size_t n; ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
    ok = std::fwrite(buffer, 1, n, out) == n;
  if (in != nullptr) std::fclose(in);
  if (out != nullptr) std::fclose(out);
  return ok;
}

// The probes of the reports in a root's errors folder; each file's first lines go to stderr.
inline std::vector<std::string> report_probes(const std::string &dir) {
  std::vector<std::string> probes;
  for (const auto &f : kjmtest::ReportFiles(dir)) {
    std::ifstream in(dir + "/errors/" + f);
    std::string line;
    std::fprintf(stderr, "---- first-failure report %s\n", f.c_str());
    for (int n = 0; std::getline(in, line); ++n) {
      if (n < 40) std::fprintf(stderr, "%s\n", line.c_str());
      if (std::string p = kjmtest::ReportProbe(line); !p.empty()) probes.push_back(p);
    }
  }
  return probes;
}

// Exit 1 at the end of a run that wrote a report (the atexit handler).
inline void fail_the_run() {
  std::fflush(nullptr);
  _exit(1);
}

class Root {
 public:
  // subpoolDirs: queue manager directories to lay out for a subpool of that name.
  explicit Root(const char *subpool = nullptr) {
    char templ[] = "/tmp/kjmbench.XXXXXX";
    if (mkdtemp(templ) == nullptr) return;
    dir_ = templ;
    setenv("AKJ_DATA_ROOT", dir_.c_str(), 1);
    if (std::getenv("AKJ_INSTALL_ROOT") == nullptr) {
      // The build's stage tree, beside the benchmark's own folder.
      char exe[4096];
      ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
      if (n <= 0) return;
      exe[n] = '\0';
      std::string self(exe);
      setenv("AKJ_INSTALL_ROOT", (self.substr(0, self.rfind('/')) + "/../stage").c_str(), 1);
    }
    for (const char *d : {"/errors", "/trace", "/conv/table"}) make_dirs(dir_ + d);
    if (subpool != nullptr)
      for (const char *d : {"isem", "msem", "esem", "ssem"})
        make_dirs(dir_ + "/qmgrs/" + subpool + "/" + d);
    if (FILE *f = std::fopen((dir_ + "/kjs.ini").c_str(), "w")) {
      std::fputs("AllQueueManagers:\n", f);
      std::fclose(f);
    }
    if (!copy_file(std::string(std::getenv("AKJ_INSTALL_ROOT")) + "/lib/iconv/ccsid.tbl",
                   dir_ + "/conv/table/ccsid.tbl"))
      return;
    started_ = xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini_) == 0;
  }
  ~Root() {
    if (started_) xcsTerminate(mini_, xcsTERM_NO_SUBPOOL);
    if (dir_.empty()) return;
    const std::vector<std::string> probes = report_probes(dir_);
    if (!probes.empty()) {
      std::string list;
      for (const auto &p : probes) list += " " + p;
      std::fprintf(stderr, "first-failure reports written during the run:%s\n", list.c_str());
      std::atexit(fail_the_run);
    }
    for (const char *file : {"/kjs.ini", "/errors"}) {
      int id = semget(xcsFtok((dir_ + file).c_str(), 'S'), 0, 0);
      if (id >= 0) semctl(id, 0, IPC_RMID);
    }
    int segment = shmget(xcsFtok((dir_ + "/errors").c_str(), 'M'), 0, 0);
    if (segment >= 0) shmctl(segment, IPC_RMID, nullptr);
    // KJM_KEEP_ROOT keeps the tree, as it does a test's: its reports and error logs whole.
    if (std::getenv("KJM_KEEP_ROOT") == nullptr)
      remove_tree(dir_);
    else
      std::fprintf(stderr, "data root kept: %s\n", dir_.c_str());
  }
  Root(const Root &) = delete;
  Root &operator=(const Root &) = delete;

  bool started() const { return started_; }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  SubpoolHandle mini_{};
  bool started_ = false;
};

}  // namespace kjmbench

#endif
