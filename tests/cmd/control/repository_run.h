// Reading back what a running repository manager left: the lines of its texts (the calls it kept
// in publishing.rec, a cache dumped by a reader, its error log) and its first-failure reports.
#ifndef KJM_TEST_REPOSITORY_RUN_H
#define KJM_TEST_REPOSITORY_RUN_H

#include <dirent.h>

#include <string>
#include <vector>

#include "kjm_test.h"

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

}  // namespace kjmtest::cluster

#endif
