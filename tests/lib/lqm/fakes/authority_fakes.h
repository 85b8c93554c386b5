/*
 * The authorization service as the kernel's tests script it: every question
 * is recorded and passes unless a rule refuses it or the object is one the
 * service does not know. The entry points are weak, so a test file that
 * scripts the service its own way defines them itself.
 */
#ifndef KJM_AUTHORITY_FAKES_H
#define KJM_AUTHORITY_FAKES_H

#include <cstdint>
#include <string>
#include <vector>

#include "xcs_types.h"

namespace kjmtest {

struct AuthorityFakes {
  struct Rule {
    std::string user;   // "*" for any
    std::string object; // "*" for any
    uint32_t bits;      // refused when the question asks any of them
    ReturnCode answer;
  };
  // "user|object|type|authority" for each question (names cut at their first blank), in order.
  std::vector<std::string> asked;
  // The authority path that stood in the connection's persistence words at each question.
  std::vector<std::string> paths;
  std::vector<Rule> rules;
  std::vector<std::string> unknown;  // objects the service answers 0x20800825 for
  std::vector<std::string> changes;  // "set|user|object|type|authority", "get|...", "init|user|object|type"
  int32_t getAnswer = 0x1F;          // the authority a get answers with

  void Refuse(const std::string &user, const std::string &object, uint32_t bits,
              ReturnCode answer = 0x208007F3) {
    rules.push_back({user, object, bits, answer});
  }
  // The questions asked so far about one object.
  std::vector<std::string> About(const std::string &object) const;
};

AuthorityFakes &Authority();

}  // namespace kjmtest

#endif
