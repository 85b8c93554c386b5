// The first-failure report files of a data root and the probe each names:
// what the test harness checks at a test's end and a benchmark at the end of
// its run. Header-only, so that benchmarks need none of the harness.
#ifndef KJM_TEST_REPORT_FILES_H
#define KJM_TEST_REPORT_FILES_H

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kjmtest {

// The names of the report files in root's errors folder, sorted.
inline std::vector<std::string> ReportFiles(const std::string &root) {
  std::vector<std::string> files;
  if (DIR *d = opendir((root + "/errors").c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".FDC") == 0) files.push_back(n);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The probe a line of a report names, or "" when the line names none.
inline std::string ReportProbe(const std::string &line) {
  static const std::string tag = "Probe Id          :- ";
  const auto at = line.find(tag);
  return at == std::string::npos ? std::string() : line.substr(at + tag.size(), 8);
}

}  // namespace kjmtest

#endif
