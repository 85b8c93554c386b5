/*
 * What the authority commands (setkjaut, dspkjaut) share: the object
 * types with the authorities meaningful for each, and the authority words in
 * the order dspkjaut lists them (the bits are the authorization service's),
 * their start and their connection to the queue manager.
 */
#ifndef AUTHORITY_COMMANDS_H
#define AUTHORITY_COMMANDS_H

#include <cstdint>
#include <cstring>

#include "common_services.h"
#include "internal_services.h"
#include "kjmc.h"
#include "queue_manager_names.h"
#include "queue_manager_services.h"

extern "C" {
void zrtKJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept;
}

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

// The common services and the user check: 0 or the run's failure; *started when they must be ended.
inline ReturnCode start_services(bool *started) {
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  ReturnCode rc = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini);
  *started = rc == 0 || rc == zrc_CSPRC_AUTH_NO_LOCAL_KJM_GROUP;
  if (rc == 0x20006037)
    rc = KJRC_STORAGE_NOT_AVAILABLE;
  else if (rc != 0 && rc != zrc_CSPRC_AUTH_NO_LOCAL_KJM_GROUP)
    rc = KJRC_UNEXPECTED_ERROR;
  if (rc == 0) {
    int32_t compCode = 0, reason = 0;
    lpiQMUserInit(&compCode, &reason);
    if (compCode != 0) rc = reason;
  }
  return rc;
}

// The command's code for a connect's reason.
inline ReturnCode connect_failure(int32_t reason) {
  switch (reason) {
    case KJRC_NOT_AUTHORIZED:
      return 0x208007f3;
    case KJRC_Q_MGR_NAME_ERROR:
      return 0x2080080a;
    case KJRC_Q_MGR_NOT_AVAILABLE:
      return 0x2080080b;
    case 2161:
    case 2162:
      return 0x20800872;
    default:
      return lpiRC_CSPRC_UNEXPECTED_ERROR;
  }
}

// The entity descriptor of a principal's or group's name, which must outlive it.
inline EntityDescriptor entity_of(const char *name) {
  EntityDescriptor entity{};
  std::memcpy(entity.StrucId, lpiENTITY_DESCRIPTOR_EYE, 4);
  entity.Version = 1;
  entity.EntityName = name;
  return entity;
}

// A command's connection to the queue manager (the default one without a name) and its object's name.
struct Connection {
  char QMgr[zutQM_NAME_LENGTH];
  char Object[zutQM_NAME_LENGTH];
  KJHCONN Hconn = KJHC_UNUSABLE_HCONN;
};

inline ReturnCode connect(const char *qmName, const char *objectName, Connection *c) {
  zutCvtKJNameFromStr(qmName != nullptr ? qmName : "", c->QMgr, sizeof c->QMgr);
  if (qmName != nullptr && zutCheckValidName(c->QMgr, 0, 0, nullptr) != 0) return 0x2080080a;
  zutCvtKJNameFromStr(objectName != nullptr ? objectName : "", c->Object, sizeof c->Object);
  int32_t compCode = 0, reason = 0;
  zrtKJCONN(c->QMgr, &c->Hconn, &compCode, &reason);
  return compCode == KJCC_FAILED ? connect_failure(reason) : 0;
}

// Ends the connection unless the run's result says the queue manager is gone.
inline void disconnect(Connection *c, ReturnCode rc) {
  int32_t compCode = 0, reason = 0;
  if (rc != 0x20800872 && rc != 0x2080080b) KJDISC(&c->Hconn, &compCode, &reason);
}

}  // namespace zsl

#endif
