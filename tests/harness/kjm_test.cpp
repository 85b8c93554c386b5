// The test fixture, the end-of-test checks and child processes.
#include "kjm_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "kjm_test_internal.h"
#include "report_files.h"

namespace kjmtest {

namespace {

void make_dir(const std::string &p, mode_t mode) {
  if (mkdir(p.c_str(), mode) != 0 && errno != EEXIST) FAIL() << "mkdir " << p << ": " << strerror(errno);
  chmod(p.c_str(), mode);
}

// The key xcsFtok gives for a file (same layout as the library's).
int32_t ftok_of(const struct stat &st, int top) {
  return static_cast<int32_t>((static_cast<uint32_t>(top) << 30) |
                              ((static_cast<uint32_t>(st.st_dev) & 0xFFFu) << 18) |
                              (static_cast<uint32_t>(st.st_ino) & 0x3FFFFu));
}

void walk(const std::string &dir, std::vector<std::string> &out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::string p = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    out.push_back(p);
    if (S_ISDIR(st.st_mode)) walk(p, out);
  }
  closedir(d);
}

void remove_tree(const std::string &dir) {
  std::vector<std::string> all;
  walk(dir, all);
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    struct stat st;
    if (lstat(it->c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      rmdir(it->c_str());
    else
      unlink(it->c_str());
  }
  rmdir(dir.c_str());
}

struct Leak {
  char kind;  // 'm' segment, 's' semaphore set
  int32_t key;
  int id;
};

// Objects that exist for the key; removes them and returns what it found.
// The parent of a live process, or 0 when it is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const size_t close = line.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// A live process that is neither this one nor started below it: a test running beside
// this one, or its programs.
bool foreign_process(pid_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return false;
  for (pid_t p = pid; p > 1; p = parent_of(p))
    if (p == getpid()) return false;
  return true;
}

// A key derived from a file of this root names another test's object when only the
// file's low inode bits match: a live process of another tree uses it.
bool in_use_elsewhere(char kind, int id) {
  if (kind == 'm') {
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0 && (foreign_process(ds.shm_cpid) || foreign_process(ds.shm_lpid));
  }
  struct semid_ds ds;
  if (semctl(id, 0, IPC_STAT, &ds) != 0) return false;
  for (unsigned long i = 0; i < ds.sem_nsems; ++i)
    if (foreign_process(static_cast<pid_t>(semctl(id, static_cast<int>(i), GETPID)))) return true;
  return false;
}

void collect(char kind, int32_t key, std::vector<Leak> &out) {
  if (key == IPC_PRIVATE || key == -1) return;
  int id = kind == 'm' ? static_cast<int>(syscall(SYS_shmget, key, 0, 0))
                       : static_cast<int>(syscall(SYS_semget, key, 0, 0));
  if (id < 0) return;
  if (in_use_elsewhere(kind, id)) return;
  for (const Leak &l : out)
    if (l.kind == kind && l.id == id) return;
  out.push_back({kind, key, id});
}

// An object this test's processes created, when it still exists under its key.
// Keys come from inodes, which another test running at the same time may be
// given once this test has removed its files: the identifier tells them apart.
void collect_recorded(const internal::RecordedObject &o, std::vector<Leak> &out) {
  if (o.key == IPC_PRIVATE || o.key == -1) return;
  bool live = false;
  if (o.kind == 'm') {
    struct shmid_ds ds;
    live = shmctl(o.id, IPC_STAT, &ds) == 0 && ds.shm_perm.__key == o.key;
  } else {
    struct semid_ds ds;
    live = semctl(o.id, 0, IPC_STAT, &ds) == 0 && ds.sem_perm.__key == o.key;
  }
  if (!live) return;
  for (const Leak &l : out)
    if (l.kind == o.kind && l.id == o.id) return;
  out.push_back({o.kind, o.key, o.id});
}

// The identifiers of every System V segment ('m') and semaphore set ('s') of the machine.
std::set<std::pair<char, int>> existing_objects() {
  std::set<std::pair<char, int>> ids;
  for (auto [kind, file] : {std::pair{'m', "/proc/sysvipc/shm"}, std::pair{'s', "/proc/sysvipc/sem"}}) {
    std::istringstream in(ReadFile(file));
    std::string line;
    std::getline(in, line);  // the heading
    long key = 0, id = 0;
    while (std::getline(in, line))
      if (std::istringstream(line) >> key >> id) ids.insert({kind, static_cast<int>(id)});
  }
  return ids;
}

void remove_object(const Leak &l) {
  if (l.kind == 'm')
    shmctl(l.id, IPC_RMID, nullptr);
  else
    semctl(l.id, 0, IPC_RMID);
}

}  // namespace

bool BecomeStranger() {
  return setgroups(0, nullptr) == 0 && setresgid(kStranger, kStranger, kStranger) == 0 &&
         setresuid(kStranger, kStranger, kStranger) == 0;
}

bool BecomeStrangerOfTheProductGroup() {
  const group *product = getgrnam("kjm");
  if (product == nullptr) return false;
  const gid_t groups[] = {product->gr_gid};
  return setgroups(1, groups) == 0 && setresgid(kStranger, kStranger, kStranger) == 0 &&
         setresuid(kStranger, kStranger, kStranger) == 0;
}

void KjmTest::HideProductGroup() { setenv(internal::kNoProductGroupVariable, "1", 1); }

namespace {
struct DeclaredProductUser {
  bool declared = false;
  std::vector<TestGroup> groups;
  std::vector<TestUser> users;
};
DeclaredProductUser &declared_product_user() {
  static DeclaredProductUser d;
  return d;
}
}  // namespace

ProductUserNeed::ProductUserNeed(std::vector<TestGroup> groups, std::vector<TestUser> users) {
  DeclaredProductUser &d = declared_product_user();
  d.declared = true;
  for (TestGroup &g : groups) d.groups.push_back(std::move(g));
  for (TestUser &u : users) d.users.push_back(std::move(u));
}

std::string internal::ProvideDeclaredProductUser() {
  const DeclaredProductUser &d = declared_product_user();
  return d.declared ? ProvideProductUser(d.groups, d.users) : std::string();
}

void WriteFile(const std::string &p, const std::string &content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(f.good()) << "cannot write " << p;
  f << content;
}

std::string ReadFile(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void RecordResult(const std::string &name, long value) {
  const char *root = std::getenv("AKJ_DATA_ROOT");
  if (root == nullptr) return;
  std::ofstream(std::string(root) + "/results", std::ios::app) << name << " " << value << "\n";
}

std::map<std::string, long> RecordedResults(const std::string &root) {
  std::map<std::string, long> out;
  std::istringstream in(ReadFile(root + "/results"));
  for (std::string name; in >> name;) in >> out[name];
  return out;
}

void ExpectRecorded(const std::map<std::string, long> &got,
                    const std::vector<std::pair<std::string, long>> &want) {
  for (const auto &[name, value] : want) {
    const auto at = got.find(name);
    if (at == got.end()) ADD_FAILURE() << name << " was not recorded";
    else
      EXPECT_EQ(at->second, value) << name;
  }
}

void KjmTest::SetUp() {
  const char *tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && tmp[0] ? tmp : "/tmp") + "/kjmtest.XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
  root_ = buf.data();
  chmod(root_.c_str(), 0755);
  for (const char *d : {"errors", "trace", "qmgrs", "log", "exits", "conv", "conv/table", ".kjmtest"})
    make_dir(root_ + "/" + d, 0777);
  WriteFile(root_ + "/kjs.ini",
            "AllQueueManagers:\n   DefaultPrefix=" + root_ + "\n");
  // Every process reads the code-page description at start; the conversion
  // tables themselves are found in the stage tree through the install root.
  std::string ccsid = ReadFile(std::string(KJM_STAGE_DIR) + "/lib/iconv/ccsid.tbl");
  ASSERT_FALSE(ccsid.empty()) << "no ccsid.tbl in the stage tree";
  WriteFile(root_ + "/conv/table/ccsid.tbl", ccsid);
  setenv("AKJ_DATA_ROOT", root_.c_str(), 1);
  setenv("AKJ_INSTALL_ROOT", KJM_STAGE_DIR, 1);
  existing_ = existing_objects();
}

std::vector<std::string> KjmTest::FfstProbes() const {
  std::vector<std::string> probes;
  for (const auto &f : ReportFiles(root_)) {
    std::istringstream in(ReadFile(root_ + "/errors/" + f));
    std::string line;
    while (std::getline(in, line))
      if (std::string p = ReportProbe(line); !p.empty()) probes.push_back(p);
  }
  return probes;
}

void KjmTest::TearDown() {
  internal::KillAllChildren();

  // First-failure reports: each must have been declared.
  std::set<std::string> seen;
  for (const auto &p : FfstProbes()) {
    seen.insert(p);
    if (!expected_.count(p) && !allowed_.count(p)) {
      // The root goes with the test: the failure says who wrote the report and from where.
      std::string origin;
      for (const auto &f : ReportFiles(root_))
        if (origin.empty()) origin = ReportOrigin(ReadFile(root_ + "/errors/" + f), p);
      ADD_FAILURE() << "unexpected first-failure report " << p << " under " << root_ << "/errors, from " << origin;
    }
  }
  for (const auto &p : expected_)
    if (!seen.count(p)) ADD_FAILURE() << "expected first-failure report " << p << " was not written";

  // System V objects: the ones the test's processes created, and any keyed from
  // a file under the root that did not exist when the test began (programs the
  // test runs create without the recorder). The machine-wide locks and the
  // trace segment outlive their users by design; they are removed here without
  // complaint. What existed before the test is some other run's, and stays.
  std::vector<Leak> found;
  for (const auto &o : internal::RecordedObjects(root_)) collect_recorded(o, found);
  std::vector<std::string> files;
  walk(root_, files);
  files.push_back(root_);
  std::set<std::pair<char, int32_t>> permanent;
  struct stat st;
  if (stat((root_ + "/kjs.ini").c_str(), &st) == 0) permanent.insert({'s', ftok_of(st, 0)});
  if (stat((root_ + "/errors").c_str(), &st) == 0) {
    permanent.insert({'s', ftok_of(st, 0)});
    permanent.insert({'m', ftok_of(st, 1)});
  }
  // The control commands' locks: the machine-wide one on qmgrs/@SYSTEM, one on each queue manager's directory.
  if (DIR *d = opendir((root_ + "/qmgrs").c_str()); d != nullptr) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.' && stat((root_ + "/qmgrs/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        permanent.insert({'s', ftok_of(st, 1)});
    closedir(d);
  }
  for (const auto &f : files) {
    if (stat(f.c_str(), &st) != 0) continue;
    for (int top = 0; top < 3; ++top) {
      collect('m', ftok_of(st, top), found);
      collect('s', ftok_of(st, top), found);
    }
  }
  // A recorded one that existed already was joined (IPC_CREAT without IPC_EXCL), not made.
  found.erase(std::remove_if(found.begin(), found.end(),
                             [&](const Leak &l) { return existing_.count({l.kind, l.id}) != 0; }),
              found.end());
  for (const Leak &l : found) {
    if (!permanent.count({l.kind, l.key}))
      ADD_FAILURE() << "System V " << (l.kind == 'm' ? "segment" : "semaphore set") << " key 0x"
                    << std::hex << l.key << std::dec << " (id " << l.id << ") was left behind";
    remove_object(l);
  }

  if (std::getenv("KJM_KEEP_ROOT") == nullptr) remove_tree(root_);
  unsetenv("AKJ_DATA_ROOT");
  unsetenv(internal::kNoProductGroupVariable);
}

// ---- child processes ----------------------------------------------------------

namespace {
std::map<std::string, ChildMain> &registry() {
  static std::map<std::string, ChildMain> r;
  return r;
}
}  // namespace

ChildRegistrar::ChildRegistrar(const char *name, ChildMain body) { registry()[name] = body; }

namespace internal {

std::vector<pid_t> &LiveChildren() {
  static std::vector<pid_t> pids;
  return pids;
}

void KillAllChildren() {
  for (pid_t p : LiveChildren()) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  LiveChildren().clear();
}

int RunChild(int argc, char **argv) {
  // argv: program --kjm-child name args...
  auto it = registry().find(argv[2]);
  if (it == registry().end()) {
    fprintf(stderr, "no child body named %s\n", argv[2]);
    return 127;
  }
  return it->second(argc - 2, argv + 2);
}

}  // namespace internal

void ChildSignal(const std::string &point) {
  const char *fd = std::getenv("KJM_CHILD_FD");
  if (fd == nullptr) return;
  std::string line = point + "\n";
  ssize_t w = write(std::atoi(fd), line.data(), line.size());
  (void)w;
}

Child Child::Start(const std::string &name, const std::vector<std::string> &args) {
  Child c;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return c;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "readlink /proc/self/exe";
    return c;
  }
  self[n] = '\0';
  std::vector<std::string> argvStore = {self, "--kjm-child", name};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string fdText = std::to_string(fds[1]);

  pid_t pid = fork();
  if (pid == 0) {
    fcntl(fds[1], F_SETFD, 0);  // the write end stays open across exec
    setenv("KJM_CHILD_FD", fdText.c_str(), 1);
    execv(self, argv.data());
    _exit(126);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    ADD_FAILURE() << "fork: " << strerror(errno);
    return c;
  }
  c.pid_ = pid;
  c.pipe_ = fds[0];
  internal::LiveChildren().push_back(pid);
  return c;
}

Child::Child(Child &&o) noexcept { *this = std::move(o); }

Child &Child::operator=(Child &&o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(pipe_, o.pipe_);
  std::swap(buffered_, o.buffered_);
  std::swap(reaped_, o.reaped_);
  std::swap(status_, o.status_);
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    Kill(SIGKILL);
    Wait();
  }
  if (pipe_ >= 0) close(pipe_);
}

bool Child::WaitFor(const std::string &point, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl;
    while ((nl = buffered_.find('\n')) != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      if (line == point) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || pipe_ < 0) return false;
    pollfd p{pipe_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[256];
    ssize_t n = read(pipe_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

void Child::Kill(int signal) {
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    auto &live = internal::LiveChildren();
    live.erase(std::remove(live.begin(), live.end(), pid_), live.end());
  }
  return status_;
}

}  // namespace kjmtest
