/*
 * The scripted authorization service (authority_fakes.h).
 */
#include "authority_fakes.h"

#include <algorithm>
#include <cstring>

#include "authority_interface.h"
#include "lqm/catalogue/persistence_areas.h"

namespace kjmtest {

AuthorityFakes &Authority() {
  static AuthorityFakes fakes;
  return fakes;
}

std::vector<std::string> AuthorityFakes::About(const std::string &object) const {
  std::vector<std::string> out;
  for (const std::string &q : asked) {
    const size_t first = q.find('|'), second = q.find('|', first + 1);
    if (q.substr(first + 1, second - first - 1) == object) out.push_back(q);
  }
  return out;
}

}  // namespace kjmtest

using kjmtest::Authority;

namespace {

std::string cut(const char *text, size_t length) {
  std::string s(text, strnlen(text, length));
  const size_t blank = s.find(' ');
  return blank == std::string::npos ? s : s.substr(0, blank);
}

std::string user_of(const EntityData *entity) {
  if (entity == nullptr || entity->EntityNamePtr == nullptr) return "";
  // The kernel's internal identity is twelve zero bytes.
  static const char zero[12] = {};
  if (std::memcmp(entity->EntityNamePtr, zero, 12) == 0) return "<internal>";
  return cut(entity->EntityNamePtr, 12);
}

}  // namespace

extern "C" __attribute__((weak)) ReturnCode gpiCheckObjectAuthority(DapContext *context, const char *,
                                                                    EntityData *entity, const char *objectName,
                                                                    uint32_t objectType, uint32_t authority) noexcept {
  const std::string user = user_of(entity), object = cut(objectName, 48);
  Authority().asked.push_back(user + "|" + object + "|" + std::to_string(objectType) + "|" + std::to_string(authority));
  Authority().paths.push_back(context != nullptr ? std::string(aocContextFields(context)->AuthorityPath) : "");
  for (const kjmtest::AuthorityFakes::Rule &r : Authority().rules)
    if ((r.user == "*" || r.user == user) && (r.object == "*" || r.object == object) && (authority & r.bits) != 0)
      return r.answer;
  const std::vector<std::string> &unknown = Authority().unknown;
  return std::find(unknown.begin(), unknown.end(), object) != unknown.end() ? 0x20800825u : 0u;
}

extern "C" __attribute__((weak)) ReturnCode gpiSetObjectAuthority(DapContext *, const char *, EntityData *entity,
                                                                  int32_t, const char *objectName,
                                                                  uint32_t objectType, uint32_t authority,
                                                                  uint32_t) noexcept {
  Authority().changes.push_back("set|" + user_of(entity) + "|" + cut(objectName, 48) + "|" +
                                std::to_string(objectType) + "|" + std::to_string(authority));
  return 0;
}

extern "C" __attribute__((weak)) ReturnCode gpiGetObjectAuthority(DapContext *, const char *, EntityData *entity,
                                                                  int32_t, const char *objectName,
                                                                  uint32_t objectType, uint32_t,
                                                                  uint32_t *authority) noexcept {
  Authority().changes.push_back("get|" + user_of(entity) + "|" + cut(objectName, 48) + "|" +
                                std::to_string(objectType) + "|" + std::to_string(*authority));
  *authority = static_cast<uint32_t>(Authority().getAnswer);
  return 0;
}

extern "C" __attribute__((weak)) ReturnCode gpiSetInitAuthority(DapContext *, const char *, EntityData *entity,
                                                                int32_t, const char *objectName,
                                                                uint32_t objectType) noexcept {
  Authority().changes.push_back("init|" + user_of(entity) + "|" + cut(objectName, 48) + "|" +
                                std::to_string(objectType));
  return 0;
}
