/*
 * What the demonstration program and the queue manager's benchmark build alike
 * for their applications: blank-padded names and the descriptor of a datagram in
 * the queue manager's code page, blanks where text goes.
 */
#ifndef KJM_DEMO_MESSAGES_H
#define KJM_DEMO_MESSAGES_H

#include <cstring>
#include <string>

#include "kjmc.h"

namespace kjmdemo {

inline std::string Padded(const std::string &text, size_t n) {
  std::string s = text.substr(0, n);
  s.resize(n, ' ');
  return s;
}

inline KJMD DatagramDescriptor(int32_t persistence = KJPER_NOT_PERSISTENT) {
  KJMD md = KJMD_DEFAULT;
  md.Persistence = persistence;
  return md;
}

}  // namespace kjmdemo

#endif
