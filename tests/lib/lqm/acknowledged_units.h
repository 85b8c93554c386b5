/*
 * A unit of work as the crash tests' helpers acknowledge it just before they
 * ask for its outcome: "p <action> <serials put> / <serials got>".
 */
#ifndef KJM_ACKNOWLEDGED_UNITS_H
#define KJM_ACKNOWLEDGED_UNITS_H

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace kjmtest {

struct AcknowledgedUnit {
  int32_t action = 0;  // 4 commit, 5 back out; 0 none
  std::vector<uint64_t> puts, gets;
};

inline AcknowledgedUnit ParseUnit(const std::string &line) {
  AcknowledgedUnit u;
  std::istringstream in(line.substr(2));
  in >> u.action;
  bool got = false;
  for (std::string word; in >> word;) {
    if (word == "/") got = true;
    else (got ? u.gets : u.puts).push_back(std::strtoull(word.c_str(), nullptr, 10));
  }
  return u;
}

}  // namespace kjmtest

#endif
