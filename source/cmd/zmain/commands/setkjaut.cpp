/*
 * setkjaut: grants and revokes authorities of principals and groups on one
 * object of a running queue manager, through the internal service calls that
 * reach its authorization service.
 *
 *   setkjaut [-m QueueManagerName] [-n ObjectName] -t ObjectType
 *            (-p Principal | -g Group ...) [-s ServiceName] (+|-)Authority ...
 *   setkjaut ?                                 the usage alone
 *
 * Each entity's explicit authority becomes (old AND NOT mentioned) OR granted,
 * principals first, then groups, each in command-line order and each once; the
 * first failure ends the run and the entities already changed keep their new
 * authorities. A refused command line changes nothing.
 *
 * Options and their arguments are separate words: "-mQM1" is the authority
 * word "mQM1", and "-get" or "+put" are authority words although they begin
 * with option letters (zslGetOpt below).
 *
 * Exit status: the final code through zutMapRCTo8bit (0 changed). Messages on
 * standard error. Single-threaded; no locks of its own.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command_messages.h"
#include "common_services.h"
#include "exit_codes.h"
#include "ffst.h"
#include "internal_services.h"
#include "kjmc.h"
#include "messages.h"
#include "queue_manager_names.h"
#include "queue_manager_services.h"

extern "C" {
void zrtKJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept;
}

namespace {

constexpr const char *kLetters = "m:n:t:p:g:s:";
constexpr size_t kEntityName = 12;

struct TypeKeyword {
  const char *word;
  int32_t type;
  uint32_t valid;
};
constexpr TypeKeyword kTypes[] = {
    {"q", 1, 0x1F03FEu},       {"queue", 1, 0x1F03FEu},    {"qmgr", 4, 0x0F0731u},
    {"process", 2, 0x0F0030u}, {"prcs", 2, 0x0F0030u},     {"namelist", 1024, 0x0F0010u},
    {"nl", 1024, 0x0F0010u},
};
constexpr int32_t kQMgrType = 4;

struct AuthorityKeyword {
  const char *word;
  uint32_t bits;
  bool single;
};
constexpr AuthorityKeyword kAuthorities[] = {
    {"get", 0x4u, true},          {"browse", 0x2u, true},      {"put", 0x8u, true},
    {"inq", 0x10u, true},         {"set", 0x20u, true},        {"connect", 0x1u, true},
    {"altusr", 0x400u, true},     {"crt", 0x10000u, true},     {"dlt", 0x20000u, true},
    {"chg", 0x80000u, true},      {"dsp", 0x40000u, true},     {"passid", 0x40u, true},
    {"passall", 0x80u, true},     {"setid", 0x100u, true},     {"setall", 0x200u, true},
    {"clr", 0x100000u, true},     {"allkji", 0x7FFu, false},   {"alladm", 0xF9E0000u, false},
    {"all", 0xF9E07FFu, false},
};
// The bits of an object authority, which a name must be given for.
constexpr uint32_t kObjectBits = 0x1E07FFu;

/*
 * The scanner's state: the index of the next argument, the position inside
 * the current one, the option's argument, the letter and the sign of the
 * current word ('+', '-', or a blank for an option).
 */
int zsloptind = 1;
int zslposition = 0;
const char *zsloptarg = nullptr;
int zsloptopt = 0;
char zsloptsetclr = ' ';

int zslGetOpt(int argc, char *const argv[], const char *letters) {
  zsloptarg = nullptr;
  if (zslposition == 0) {
    if (zsloptind >= argc) return -1;
    const char *word = argv[zsloptind];
    if ((word[0] != '-' && word[0] != '+') || word[1] == '\0') return -1;
    zsloptsetclr = word[0];
    zslposition = 1;
  }
  const char *word = argv[zsloptind];
  zsloptopt = static_cast<unsigned char>(word[zslposition]);
  const char *known = zsloptopt != ':' ? std::strchr(letters, zsloptopt) : nullptr;
  if (known == nullptr || word[zslposition + 1] != '\0') {
    // Not an option that ends its word: the whole word after the sign is an authority.
    zsloptarg = word + 1;
    ++zsloptind;
    zslposition = 0;
    return '?';
  }
  zsloptsetclr = ' ';
  ++zsloptind;
  zslposition = 0;
  if (known[1] != ':') return zsloptopt;
  if (zsloptind >= argc) return '?';
  zsloptarg = argv[zsloptind++];
  if (*zsloptarg == ':') ++zsloptarg;
  return zsloptopt;
}

/* Adds the name to its list unless it is there already (case counts). */
void zslAddName(std::vector<std::string> &list, const char *name) {
  for (const std::string &n : list)
    if (n == name) return;
  list.emplace_back(name);
}

struct SetArgs {
  const char *QMgrName = nullptr;
  const char *ObjectName = nullptr;
  const char *TypeWord = nullptr;
  const TypeKeyword *Type = nullptr;
  std::vector<std::string> Principals;
  std::vector<std::string> Groups;
  const char *Service = nullptr;
  uint32_t Mentioned = 0;
  uint32_t Granted = 0;
  bool AnySingle = false;
  uint32_t Singles = 0;  // the bits of the single authorities given
  const char *KeptWord = nullptr;
};

const AuthorityKeyword *authority_of(const char *word) {
  for (const AuthorityKeyword &k : kAuthorities)
    if (std::strcmp(k.word, word) == 0) return &k;
  return nullptr;
}

ReturnCode zslGetSetArgs(int argc, char *const argv[], SetArgs *a) {
  zsloptind = 1;
  zslposition = 0;
  for (int c; (c = zslGetOpt(argc, argv, kLetters)) != -1;) {
    switch (c) {
      case 'm':
        if (std::strlen(zsloptarg) > zutQM_NAME_LENGTH) return lpiRC_CSPRC_Q_MGR_NAME_ERROR;
        a->QMgrName = zsloptarg;
        break;
      case 'n':
        a->ObjectName = zsloptarg;
        break;
      case 't':
        if (a->TypeWord != nullptr) return lrcE_CSPRC_INVALID_OBJECT_TYPE;
        a->TypeWord = zsloptarg;
        for (const TypeKeyword &t : kTypes)
          if (std::strcmp(t.word, zsloptarg) == 0) a->Type = &t;
        if (a->Type == nullptr) return lrcE_CSPRC_INVALID_OBJECT_TYPE;
        break;
      case 'p':
      case 'g':
        // Cut to 12 a longer name would be another entity's: refused instead.
        if (std::strlen(zsloptarg) > kEntityName) {
          a->KeptWord = zsloptarg;
          return lrcE_CSPRC_BAD_ARGUMENT;
        }
        zslAddName(c == 'p' ? a->Principals : a->Groups, zsloptarg);
        break;
      case 's':
        a->Service = zsloptarg;
        break;
      default: {
        const AuthorityKeyword *k =
            zsloptarg != nullptr && zsloptsetclr != ' ' ? authority_of(zsloptarg) : nullptr;
        if (k == nullptr) return lrcE_CSPRC_INVALID_AUTHORIZATION;
        a->Mentioned |= k->bits;
        if (zsloptsetclr == '+')
          a->Granted |= k->bits;
        else
          a->Granted &= ~k->bits;
        if (k->single) a->Singles |= k->bits;
        break;
      }
    }
  }
  // Whatever is left that is not an option is no authority either.
  if (zsloptind < argc) return lrcE_CSPRC_INVALID_AUTHORIZATION;
  if (a->Mentioned != 0 && a->Type == nullptr) return lrcE_CSPRC_OBJECT_TYPE_MISSING;
  if (a->Type != nullptr && (a->Singles & ~a->Type->valid) != 0) return lrcE_CSPRC_INVALID_AUTHORIZATION;
  if (a->Type != nullptr && a->Type->type != kQMgrType && a->ObjectName == nullptr &&
      (a->Mentioned & kObjectBits) != 0)
    return lrcE_CSPRC_OBJECT_NAME_MISSING;
  if (a->Type != nullptr && a->Type->type == kQMgrType && a->ObjectName != nullptr)
    return lrcE_CSPRC_DONT_GIVE_OBJECT_NAME;
  if (a->Type == nullptr) return lrcE_CSPRC_OBJECT_TYPE_MISSING;
  if (a->Principals.empty() && a->Groups.empty()) return lrcE_CSPRC_ENTITY_NAME_MISSING;
  if (a->Mentioned == 0) return lrcE_CSPRC_AUTHORIZATION_MISSING;
  return 0;
}

ReturnCode connect_failure(int32_t reason) {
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

// new = (old AND NOT mentioned) OR granted for one entity: 0 or the service's reason.
ReturnCode change_entity(KJHCONN hconn, char qm[48], const std::string &name, int32_t entityType, char object[48],
                         const SetArgs &a) {
  std::string entityName = name;
  EntityDescriptor entity{};
  std::memcpy(entity.StrucId, lpiENTITY_DESCRIPTOR_EYE, 4);
  entity.Version = 1;
  entity.EntityName = entityName.c_str();
  int32_t old = 0, compCode = 0, reason = 0;
  lpiSPIGetObjectAuthority(hconn, qm, &entity, entityType, object, a.Type->type, 1, &old, &compCode, &reason);
  if (compCode != 0) return reason;
  const int32_t changed = static_cast<int32_t>((static_cast<uint32_t>(old) & ~a.Mentioned) | a.Granted);
  lpiSPISetObjectAuthority(hconn, qm, &entity, entityType, object, a.Type->type, changed, &compCode, &reason);
  return compCode != 0 ? reason : 0;
}

ReturnCode set_authorities(SetArgs &a) {
  char qm[zutQM_NAME_LENGTH];
  zutCvtKJNameFromStr(a.QMgrName != nullptr ? a.QMgrName : "", qm, sizeof qm);
  if (a.QMgrName != nullptr && zutCheckValidName(qm, 0, 0, nullptr) != 0) return 0x2080080a;
  char object[zutQM_NAME_LENGTH];
  zutCvtKJNameFromStr(a.ObjectName != nullptr ? a.ObjectName : "", object, sizeof object);
  KJHCONN hconn = KJHC_UNUSABLE_HCONN;
  int32_t compCode = 0, reason = 0;
  zrtKJCONN(qm, &hconn, &compCode, &reason);
  if (compCode == KJCC_FAILED) return connect_failure(reason);
  ReturnCode rc = 0;
  for (const std::string &p : a.Principals)
    if (rc == 0) rc = change_entity(hconn, qm, p, 1, object, a);
  for (const std::string &g : a.Groups)
    if (rc == 0) rc = change_entity(hconn, qm, g, 2, object, a);
  if (rc != 0x20800872 && rc != 0x2080080b) KJDISC(&hconn, &compCode, &reason);
  return rc;
}

bool shows_usage(ReturnCode rc) {
  return (rc >= lrcE_CSPRC_DONT_GIVE_OBJECT_NAME && rc <= lrcE_CSPRC_AUTHORIZATION_MISSING) ||
         rc == lrcE_CSPRC_TOO_MANY_ENTITIES || rc == lrcE_CSPRC_BAD_ARGUMENT;
}

void show_result(ReturnCode rc, const SetArgs &a, const char *program) {
  if (rc == 0) {
    (void)oooDisplayMessage(lrcI_SETKJAUT_SUCCESSFUL, xcsInserts());
    return;
  }
  MessageInserts inserts = xcsInserts(rc);
  if (rc == KJRC_UNKNOWN_OBJECT_NAME)
    inserts = xcsInserts(0, 0, a.ObjectName != nullptr ? a.ObjectName : "", a.TypeWord != nullptr ? a.TypeWord : "");
  else if (rc == lrcE_CSPRC_BAD_ARGUMENT)
    inserts = xcsInserts(rc, 0, a.KeptWord != nullptr ? a.KeptWord : "", program);
  (void)oooDisplayMessage(rc, inserts);
  if (shows_usage(rc)) (void)oooDisplayMessage(zrcCSP_SETKJAUT_USAGE, xcsInserts());
}

}  // namespace

int main(int argc, char **argv) {
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  ReturnCode rc = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini);
  const bool started = rc == 0 || rc == zrc_CSPRC_AUTH_NO_LOCAL_KJM_GROUP;
  if (rc == 0x20006037)
    rc = KJRC_STORAGE_NOT_AVAILABLE;
  else if (rc != 0 && rc != zrc_CSPRC_AUTH_NO_LOCAL_KJM_GROUP)
    rc = KJRC_UNEXPECTED_ERROR;
  if (rc == 0) {
    int32_t compCode = 0, reason = 0;
    lpiQMUserInit(&compCode, &reason);
    if (compCode != 0) rc = reason;
  }
  SetArgs args;
  const char *program = argc > 0 ? argv[0] : "setkjaut";
  if (rc == 0 && argc == 2 && std::strcmp(argv[1], "?") == 0) {
    (void)oooDisplayMessage(zrcCSP_SETKJAUT_USAGE, xcsInserts());
  } else {
    if (rc == 0) rc = zslGetSetArgs(argc, argv, &args);
    if (rc == 0) rc = set_authorities(args);
    show_result(rc, args, program);
  }
  if (started) (void)xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  uint32_t status = rc;
  if (status != 0) zutMapRCTo8bit(&status);
  return static_cast<int>(status & 0xFFu);
}
