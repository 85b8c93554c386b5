// A private data root for one benchmark run: the directories and files every
// process needs at start (kjs.ini, errors, trace, the code-page table), the
// common services started in it, and at the end the services ended, the
// machine-wide locks and trace segment of the root removed and the tree deleted.
#ifndef BENCH_ROOT_H
#define BENCH_ROOT_H

#include <dirent.h>
#include <stdlib.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common_services.h"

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
    for (const char *file : {"/kjs.ini", "/errors"}) {
      int id = semget(xcsFtok((dir_ + file).c_str(), 'S'), 0, 0);
      if (id >= 0) semctl(id, 0, IPC_RMID);
    }
    int segment = shmget(xcsFtok((dir_ + "/errors").c_str(), 'M'), 0, 0);
    if (segment >= 0) shmctl(segment, IPC_RMID, nullptr);
    remove_tree(dir_);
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
