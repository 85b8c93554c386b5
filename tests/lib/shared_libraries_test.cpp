// Every shared library the build stages resolves every symbol it calls: each
// loads with immediate binding (RTLD_NOW) into a process of its own that has
// nothing else of the system loaded, as the first library an application or
// a loaded module brings in. A symbol left to the loader would fail the load
// here instead of ending a process later, on the first path that reaches it.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kjm_test.h"

namespace {

std::vector<std::string> StagedLibraries() {
  std::vector<std::string> out;
  const std::string lib = std::string(KJM_STAGE_DIR) + "/lib";
  if (DIR *d = opendir(lib.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) out.push_back(lib + "/" + name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Loads the library in a child process: "" when it loaded, else what the loader said.
std::string LoadNow(const std::string &library) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char *error = handle == nullptr ? dlerror() : "";
    const size_t length = std::strlen(error);
    _exit(write(pipeFds[1], error, length) == static_cast<ssize_t>(length) ? 0 : 1);
  }
  close(pipeFds[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (said.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) said = "the loading process failed";
  return said;
}

TEST(SharedLibraries, EachStagedLibraryLoadsWithEverySymbolBoundAtOnce) {
  const std::vector<std::string> libraries = StagedLibraries();
  // The application library and the queue manager library at least, with what they name.
  for (const char *needed : {"libkjm.so", "libkjml.so", "libkjmcs.so"})
    EXPECT_TRUE(std::any_of(libraries.begin(), libraries.end(),
                            [&](const std::string &l) { return l.size() > std::strlen(needed) &&
                                                               l.compare(l.size() - std::strlen(needed),
                                                                         std::string::npos, needed) == 0; }))
        << needed << " is not staged";
  for (const std::string &library : libraries) EXPECT_EQ(LoadNow(library), "") << library;
}

}  // namespace
