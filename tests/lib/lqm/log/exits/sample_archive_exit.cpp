/*
 * A sample archive user exit for the tests of the log formatter, run as
 * akjhexit VERB LOGNAME EXTENTDIR FILENAME.
 *
 * It keeps everything under the data root it is given (AKJ_DATA_ROOT, from
 * the formatter's own environment for the exit), in exits/:
 *   akjhexit.calls    one line per call: the verb, the arguments, the number
 *                     of environment variables and PATH;
 *   akjhexit.answers  the exit codes to give, one per call in order (the
 *                     last one repeats); without it every call succeeds;
 *   archive/          ARCHIVE copies the extent file here (synced), RETRIEVE
 *                     copies it back into the extent directory.
 * A successful copy gives the answer; a failed one gives 12.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

bool copy_file(const std::string &from, const std::string &to) {
  const int in = open(from.c_str(), O_RDONLY);
  if (in < 0) return false;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660);
  bool ok = out >= 0;
  char buffer[65536];
  for (ssize_t n; ok && (n = read(in, buffer, sizeof buffer)) != 0;) {
    ok = n > 0 && write(out, buffer, static_cast<size_t>(n)) == n;
  }
  if (out >= 0) ok = fsync(out) == 0 && close(out) == 0 && ok;
  close(in);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) return 12;
  const char *root = std::getenv("AKJ_DATA_ROOT");
  if (root == nullptr) return 12;
  const std::string exits = std::string(root) + "/exits/";
  const std::string verb = argv[1];
  size_t variables = 0;
  for (char **e = environ; *e != nullptr; ++e) ++variables;
  const char *path = std::getenv("PATH");

  size_t calls = 0;
  {
    std::ifstream previous(exits + "akjhexit.calls");
    for (std::string line; std::getline(previous, line);) ++calls;
  }
  std::vector<int> answers;
  {
    std::ifstream list(exits + "akjhexit.answers");
    for (int a; list >> a;) answers.push_back(a);
  }
  int code = answers.empty() ? 0 : answers[calls < answers.size() ? calls : answers.size() - 1];

  if (code == 0) {
    mkdir((exits + "archive").c_str(), 0770);
    const std::string kept = exits + "archive/" + argv[4];
    const std::string live = std::string(argv[3]) + argv[4];
    if (verb == "ARCHIVE" && !copy_file(live, kept)) code = 12;
    else if (verb == "RETRIEVE" && !copy_file(kept, live)) code = 12;
    else if (verb != "ARCHIVE" && verb != "RETRIEVE") code = 12;
  }

  std::ostringstream line;
  line << verb << ' ' << argv[2] << ' ' << argv[3] << ' ' << argv[4] << " env=" << variables
       << " PATH=" << (path != nullptr ? path : "") << " rc=" << code << '\n';
  const std::string text = line.str();
  const int log = open((exits + "akjhexit.calls").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0660);
  if (log >= 0) {
    if (write(log, text.data(), text.size()) != static_cast<ssize_t>(text.size())) code = 12;
    fsync(log);
    close(log);
  }
  return code;
}
