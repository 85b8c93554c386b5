/*
 * The names of the objects of one type that a generic name matches, as the
 * control commands that work on object files ask the queue manager for them:
 * a temporary object list defined, its count and names read, and the list
 * deleted again. Single-threaded, as the commands are.
 */
#ifndef OBJECT_NAMES_H
#define OBJECT_NAMES_H

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal_services.h"
#include "kernel_interface.h"

namespace zsl {

inline constexpr size_t kObjectNameLength = 48;
inline constexpr uint32_t kObjectListType = 0x40;
inline constexpr int32_t kListTypeSelector = 1, kListCountSelector = 2, kListNamesSelector = 2001;
using ObjectName = std::array<char, kObjectNameLength>;

// A selector of the type and the 48-character name (blank-padded by the caller), the rest zero.
inline ObjectSelector selector_of(uint32_t type, const char name[kObjectNameLength]) {
  ObjectSelector s{};
  std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  s.Version = zsqOBJECT_SELECTOR_VERSION;
  s.ObjectType = type;
  std::memcpy(s.ObjectName, name, kObjectNameLength);
  std::memset(s.AlternateUser.UserIdentifier, ' ', sizeof s.AlternateUser.UserIdentifier);
  return s;
}

enum ListStage { kListDefine = 1, kListInquire = 2 };

/*
 * The names of the objects of the type that the generic name matches, in
 * the list's order, through the list named listName. 0, or the reason of
 * the call that failed with *stage saying which (define or inquire). The
 * list is deleted whenever it was defined.
 */
inline int32_t list_object_names(KJHCONN hconn, const char *listName, int32_t type,
                                 const char name[kObjectNameLength], std::vector<ObjectName> *names,
                                 ListStage *stage) {
  char list[kObjectNameLength];
  std::memset(list, ' ', sizeof list);
  std::memcpy(list, listName, std::strlen(listName));
  ObjectSelector s = selector_of(kObjectListType, list);
  char like[kObjectNameLength];
  std::memset(like, ' ', sizeof like);
  int32_t selectors[2] = {kListTypeSelector, kListNamesSelector};
  char generic[kObjectNameLength];
  std::memcpy(generic, name, sizeof generic);
  int32_t errors[2] = {}, compCode = 0, reason = 0;
  *stage = kListDefine;
  lpiSPIDefine(hconn, 0, &s, like, 2, selectors, 1, &type, static_cast<int32_t>(sizeof generic), generic, errors,
               &compCode, &reason);
  if (compCode == KJCC_FAILED) return reason;
  *stage = kListInquire;
  int32_t count = 0;
  int32_t countSelector = kListCountSelector;
  lpiSPIInq1(hconn, &s, 1, &countSelector, 1, &count, 0, nullptr, &compCode, &reason);
  if (compCode == 0 && count > 0) {
    std::vector<char> all(static_cast<size_t>(count) * kObjectNameLength + 1, ' ');
    int32_t namesSelector = kListNamesSelector;
    lpiSPIInq1(hconn, &s, 1, &namesSelector, 0, nullptr, static_cast<int32_t>(all.size() - 1), all.data(),
               &compCode, &reason);
    for (int32_t i = 0; compCode == 0 && i < count; ++i) {
      ObjectName n;
      std::memcpy(n.data(), all.data() + static_cast<size_t>(i) * kObjectNameLength, kObjectNameLength);
      names->push_back(n);
    }
  }
  const int32_t result = compCode != 0 ? reason : 0;
  lpiSPIDelete(hconn, &s, 0, &compCode, &reason);
  return result;
}

}  // namespace zsl

#endif
