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

/*
 * Who wrote the first report of the probe in a report file's text, and
 * where: "<program>: <function stack, outermost first>"; "" when the text
 * holds no report of the probe.
 */
inline std::string ReportOrigin(const std::string &text, const std::string &probe) {
  const auto at = text.find("Probe Id          :- " + probe);
  if (at == std::string::npos) return std::string();
  auto field = [&](const std::string &tag) {
    const auto from = text.find(tag, at);
    if (from == std::string::npos) return std::string();
    std::string value = text.substr(from + tag.size(), text.find('\n', from) - from - tag.size());
    value.erase(value.find_last_not_of(" |") + 1);
    return value;
  };
  std::string out = field("Program Name      :- ") + ":";
  const std::string stackTag = "KJM Function Stack\n";
  auto line = text.find(stackTag, at);
  for (line = line == std::string::npos ? line : line + stackTag.size(); line < text.size();) {
    const auto end = text.find('\n', line);
    const std::string name = text.substr(line, end == std::string::npos ? std::string::npos : end - line);
    if (name.empty() || name == "KJM Trace History") break;
    out += " " + name;
    if (end == std::string::npos) break;
    line = end + 1;
  }
  return out;
}

}  // namespace kjmtest

#endif
