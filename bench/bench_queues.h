// A local queue like the default one, defined (or replaced) through the
// internal service interface on the benchmark's connection, with the integer
// attributes given (none by default).
#ifndef BENCH_QUEUES_H
#define BENCH_QUEUES_H

#include <cstdio>
#include <cstring>
#include <string>

#include "internal_services.h"
#include "kjmc.h"

namespace kjmbench {

inline std::string blank_padded(const std::string &s, size_t n) {
  std::string p = s.substr(0, n);
  p.resize(n, ' ');
  return p;
}

inline bool define_local_queue(KJHCONN hconn, const std::string &name, const char *who, int32_t count = 0,
                               int32_t *selectors = nullptr, int32_t *values = nullptr) {
  ObjectSelector s{};
  std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  s.Version = zsqOBJECT_SELECTOR_VERSION;
  s.ObjectType = 0x10001;
  std::memcpy(s.ObjectName, blank_padded(name, 48).data(), 48);
  std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
  std::string like = blank_padded("SYSTEM.DEFAULT.LOCAL.QUEUE", 48);
  int32_t errors[8] = {}, cc = 0, rc = 0;
  if (count > 8) count = 8;
  lpiSPIDefine(hconn, lpiOPTION_REPLACE, &s, like.data(), count, selectors, count, values, 0, nullptr, errors, &cc,
               &rc);
  if (cc != 0) std::fprintf(stderr, "%s: define %s: %d\n", who, name.c_str(), rc);
  return cc == 0;
}

}  // namespace kjmbench

#endif
