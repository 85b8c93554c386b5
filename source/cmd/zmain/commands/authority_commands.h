/*
 * What the authority commands (setkjaut, dspkjaut) share: the object
 * types with the authorities meaningful for each, and the authority words in
 * the order dspkjaut lists them (the bits are the authorization service's),
 * and the entity descriptor of a principal or group.
 */
#ifndef AUTHORITY_COMMANDS_H
#define AUTHORITY_COMMANDS_H

#include <cstdint>
#include <cstring>

#include "command_connection.h"
#include "internal_services.h"
#include "kjmc.h"
#include "queue_manager_names.h"
#include "queue_manager_services.h"

namespace zsl {

struct TypeKeyword {
  const char *word;
  int32_t type;
  uint32_t valid;
};
inline constexpr TypeKeyword kTypes[] = {
    {"q", 1, 0x1F03FEu},       {"queue", 1, 0x1F03FEu},    {"qmgr", 4, 0x0F0731u},
    {"process", 2, 0x0F0030u}, {"prcs", 2, 0x0F0030u},     {"namelist", 1024, 0x0F0010u},
    {"nl", 1024, 0x0F0010u},
};
inline constexpr int32_t kQMgrType = 4;

struct AuthorityKeyword {
  const char *word;
  uint32_t bits;
  bool single;
};
inline constexpr AuthorityKeyword kAuthorities[] = {
    {"get", 0x4u, true},          {"browse", 0x2u, true},      {"put", 0x8u, true},
    {"inq", 0x10u, true},         {"set", 0x20u, true},        {"connect", 0x1u, true},
    {"altusr", 0x400u, true},     {"crt", 0x10000u, true},     {"dlt", 0x20000u, true},
    {"chg", 0x80000u, true},      {"dsp", 0x40000u, true},     {"passid", 0x40u, true},
    {"passall", 0x80u, true},     {"setid", 0x100u, true},     {"setall", 0x200u, true},
    {"clr", 0x100000u, true},     {"allkji", 0x7FFu, false},   {"alladm", 0xF9E0000u, false},
    {"all", 0xF9E07FFu, false},
};

// A principal or group name longer than this would be cut to another entity's name.
inline constexpr size_t kEntityNameLength = 12;

inline const TypeKeyword *type_of(const char *word) {
  for (const TypeKeyword &t : kTypes)
    if (std::strcmp(t.word, word) == 0) return &t;
  return nullptr;
}

// The entity descriptor of a principal's or group's name, which must outlive it.
inline EntityDescriptor entity_of(const char *name) {
  EntityDescriptor entity{};
  std::memcpy(entity.StrucId, lpiENTITY_DESCRIPTOR_EYE, 4);
  entity.Version = 1;
  entity.EntityName = name;
  return entity;
}

}  // namespace zsl

#endif
