// A PostgreSQL server of a test's own (postgresql_server.h).
#include "exit_status.h"
#include "postgresql_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>


namespace kjmtest {

namespace {

// The role initdb creates as superuser and that psql and the open string log in with. It exists
// inside the database only and is apart from runAs_, the system user that owns the files.
constexpr const char kUser[] = "kjmtest";
constexpr const char kDatabase[] = "postgres";

// The directory of the newest PostgreSQL server binaries Debian installed.
std::string server_binaries() {
  // The variable's value is returned as it stands, ahead of any search. Set but empty, it makes
  // Start report that no binaries were found.
  if (const char *given = std::getenv("KJM_POSTGRESQL_BIN")) return given;
  glob_t found{};
  std::string best;
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0) {
    int bestVersion = -1;
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      const std::string p = found.gl_pathv[i];
      // atoi stops at the first character that is no digit, so ".../15/bin/initdb" gives 15. The
      // versions have to be compared as numbers: as text "9.6" sorts behind "15".
      const int version = std::atoi(p.c_str() + std::strlen("/usr/lib/postgresql/"));
      if (version > bestVersion && access(p.c_str(), X_OK) == 0) {
        bestVersion = version;
        best = p.substr(0, p.size() - std::strlen("/initdb"));
      }
    }
  }
  globfree(&found);
  return best;
}

// Runs argv (as user runAs when given, i.e. when we are root) and collects its output.
int run(const std::vector<std::string> &argv, const std::string &runAs, std::string *output) {
  int pipes[2];
  if (pipe(pipes) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(pipes[1], 1);
    dup2(pipes[1], 2);
    close(pipes[0]);
    close(pipes[1]);
    if (!runAs.empty()) {
      const passwd *pw = getpwnam(runAs.c_str());
      // The groups have to change while the process is still root; after setuid it may no longer
      // set them.
      if (pw == nullptr || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(126);
    }
    // The server is the test's, not the queue manager's: a test that kills every process of its
    // queue manager (found by the data root in their environment) leaves the server running.
    unsetenv("AKJ_DATA_ROOT");
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit, so that the child neither runs the test binary's exit handlers nor flushes output
    // buffers it inherited from the parent.
    _exit(127);
  }
  // As long as the parent holds a write end itself, the read below can't see the end of the
  // output.
  close(pipes[1]);
  char buffer[4096];
  ssize_t n;
  // Reads on even without an output string, since a child facing a full pipe would block and the
  // wait below would not end.
  while ((n = read(pipes[0], buffer, sizeof buffer)) > 0)
    if (output != nullptr) output->append(buffer, static_cast<size_t>(n));
  close(pipes[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return kjmtest::ExitCode(status);
}

// The server's log, for a failure's reason (this file stands alone, so a benchmark can use it).
std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool give_to(const std::string &path, const std::string &user) {
  if (user.empty()) return true;
  const passwd *pw = getpwnam(user.c_str());
  return pw != nullptr && chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

}  // namespace

// The early returns destroy s with running_ still false, so no stop is tried on a server that did
// not start. whyNot must not be null.
std::unique_ptr<PostgresServer> PostgresServer::Start(const std::string &dir, std::string *whyNot, bool durable) {
  std::unique_ptr<PostgresServer> s(new PostgresServer());
  s->bin_ = server_binaries();
  if (s->bin_.empty()) {
    *whyNot = "no PostgreSQL server binaries under /usr/lib/postgresql (tools/install-deps.sh installs them)";
    return nullptr;
  }
  // Without root runAs_ stays empty, and run and give_to then leave user and owner alone.
  if (geteuid() == 0) s->runAs_ = getpwnam("kjm") != nullptr ? "kjm" : "nobody";
  s->dir_ = dir;
  s->data_ = dir + "/data";
  s->log_ = dir + "/server.log";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *whyNot = "cannot make " + dir + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!give_to(dir, s->runAs_)) {
    *whyNot = "cannot give " + dir + " to user " + s->runAs_;
    return nullptr;
  }
  std::string out;
  // initdb refuses a data directory that has files in it, so a directory that served one server
  // can't be passed to Start again.
  if (run({s->bin_ + "/initdb", "-D", s->data_, "-U", kUser, "--auth=trust", "-E", "UTF8", "--no-sync",
           "--no-instructions"},
          s->runAs_, &out) != 0) {
    *whyNot = "initdb failed: " + out;
    return nullptr;
  }
  {
    // Appended because PostgreSQL takes the last of several settings of one name. The block closes
    // the file before pg_ctl has the server read it.
    std::ofstream conf(s->data_ + "/postgresql.conf", std::ios::app);
    // With no TCP address the port just forms part of the socket file's name, so servers in
    // different directories can share it. max_prepared_transactions is 0 by default, which would
    // refuse PREPARE TRANSACTION.
    conf << "\nlisten_addresses = ''\nunix_socket_directories = '" << dir << "'\nport = " << s->port_
         << "\nmax_prepared_transactions = 20\nmax_connections = 40\nfsync = " << (durable ? "on" : "off")
         << "\nshared_buffers = 16MB\ndynamic_shared_memory_type = posix\n";
  }
  if (!s->pg_ctl("start", &out)) {
    *whyNot = "the server did not start: " + out + read_text(s->log_);
    return nullptr;
  }
  s->running_ = true;
  return s;
}

// An immediate stop skips the shutdown checkpoint, which scratch data doesn't need.
PostgresServer::~PostgresServer() {
  if (running_) (void)pg_ctl("stop -m immediate", nullptr);
}

// The arguments are split at white space without any quoting: "stop -m fast" becomes three words.
// With -w pg_ctl returns once the start or stop is complete, or fails after 60 seconds.
bool PostgresServer::pg_ctl(const std::string &arguments, std::string *output) const {
  std::vector<std::string> argv = {bin_ + "/pg_ctl", "-D", data_, "-w", "-t", "60", "-l", log_};
  std::istringstream words(arguments);
  for (std::string w; words >> w;) argv.push_back(w);
  return run(argv, runAs_, output) == 0;
}

// A failed stop leaves running_ set, so the destructor tries once more.
bool PostgresServer::Stop() {
  const bool ok = pg_ctl("stop -m fast", nullptr);
  running_ = running_ && !ok;
  return ok;
}

bool PostgresServer::Kill() {
  // An immediate stop ends every server process at once, without a shutdown checkpoint, and
  // the next start recovers from the log, as after a crash.
  const bool ok = pg_ctl("stop -m immediate", nullptr);
  running_ = running_ && !ok;
  return ok;
}

bool PostgresServer::Restart(std::string *whyNot) {
  if (running_) (void)Stop();
  std::string out;
  if (!pg_ctl("start", &out)) {
    *whyNot = "the server did not start again: " + out + read_text(log_);
    return false;
  }
  running_ = true;
  return true;
}

// libpq takes a host that begins with a slash as a socket directory. The values are not quoted, so
// dir_ must be an absolute path without blanks.
std::string PostgresServer::OpenString() const {
  return "host=" + dir_ + " port=" + std::to_string(port_) + " user=" + kUser + " dbname=" + kDatabase;
}

// Runs as the test's own user, not runAs_. Error text arrives in the same string as the rows,
// because run joins both output streams.
bool PostgresServer::Sql(const std::string &sql, std::string *out) const {
  std::string text;
  const int rc = run({bin_ + "/psql", "-X", "-q", "-tA", "-v", "ON_ERROR_STOP=1", "-h", dir_, "-p",
                      std::to_string(port_), "-U", kUser, "-d", kDatabase, "-c", sql},
                     "", &text);
  if (out != nullptr) *out = text;
  return rc == 0;
}

}  // namespace kjmtest
