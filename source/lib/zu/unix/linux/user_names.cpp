/*
 * zutUserNameOfUid and zutFullUserNameOfUid (user_names.h): the user
 * database through the common services' wrapper of getpwuid_r. No records,
 * no locks.
 */
#include <pwd.h>

#include <cstdio>
#include <cstring>

#include "platform_wrappers.h"
#include "user_names.h"

extern "C" size_t zutFullUserNameOfUid(uint32_t uid, char *name, size_t room) noexcept {
  if (room > 0) name[0] = '\0';
  struct passwd entry {};
  struct passwd *found = nullptr;
  char buffer[4096];
  if (xcsGetpwuid(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || found->pw_name[0] == '\0')
    return 0;
  const size_t length = std::strlen(found->pw_name);
  if (room > 0) {
    const size_t kept = length < room ? length : room - 1;
    std::memcpy(name, found->pw_name, kept);
    name[kept] = '\0';
  }
  return length;
}

extern "C" int zutUserNameOfUid(uint32_t uid, char name[zutUSER_NAME_LENGTH]) noexcept {
  std::memset(name, 0, zutUSER_NAME_LENGTH);
  char whole[zutUSER_NAME_LENGTH + 1];
  if (zutFullUserNameOfUid(uid, whole, sizeof whole) != 0) {
    std::memcpy(name, whole, strnlen(whole, zutUSER_NAME_LENGTH));
    return 1;
  }
  char number[16];
  const int n = std::snprintf(number, sizeof number, "%u", uid);
  std::memcpy(name, number, static_cast<size_t>(n) < zutUSER_NAME_LENGTH ? static_cast<size_t>(n) : zutUSER_NAME_LENGTH);
  return 0;
}
