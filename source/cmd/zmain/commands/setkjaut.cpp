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

#include "authority_commands.h"
#include "command_messages.h"
#include "common_services.h"
#include "exit_codes.h"
#include "ffst.h"
#include "internal_services.h"
#include "kjmc.h"
#include "messages.h"
#include "queue_manager_names.h"
#include "queue_manager_services.h"

namespace {

constexpr const char *kLetters = "m:n:t:p:g:s:";

using zsl::AuthorityKeyword;
using zsl::kAuthorities;
using zsl::kQMgrType;
using zsl::TypeKeyword;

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
        if ((a->Type = zsl::type_of(zsloptarg)) == nullptr) return lrcE_CSPRC_INVALID_OBJECT_TYPE;
        break;
      case 'p':
      case 'g':
        // Cut to 12 a longer name would be another entity's: refused instead.
        if (std::strlen(zsloptarg) > zsl::kEntityNameLength) {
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

// new = (old AND NOT mentioned) OR granted for one entity: 0 or the service's reason.
ReturnCode change_entity(zsl::Connection &c, const std::string &name, int32_t entityType, const SetArgs &a) {
  EntityDescriptor entity = zsl::entity_of(name.c_str());
  int32_t old = 0, compCode = 0, reason = 0;
  lpiSPIGetObjectAuthority(c.Hconn, c.QMgr, &entity, entityType, c.Object, a.Type->type, 1, &old, &compCode,
                           &reason);
  if (compCode != 0) return reason;
  const int32_t changed = static_cast<int32_t>((static_cast<uint32_t>(old) & ~a.Mentioned) | a.Granted);
  lpiSPISetObjectAuthority(c.Hconn, c.QMgr, &entity, entityType, c.Object, a.Type->type, changed, &compCode,
                           &reason);
  return compCode != 0 ? reason : 0;
}

ReturnCode set_authorities(SetArgs &a) {
  zsl::Connection c;
  ReturnCode rc = zsl::connect(a.QMgrName, a.ObjectName, &c);
  if (rc != 0) return rc;
  // A queue manager's authorities are held on its own name: the one connected to, as it names itself
  // (a blank name is no object at all).
  if (a.Type->type == kQMgrType && (rc = oooInquireQMName(c.Hconn, c.Object)) != 0) {
    zsl::disconnect(&c, rc);
    return rc;
  }
  for (const std::string &p : a.Principals)
    if (rc == 0) rc = change_entity(c, p, 1, a);
  for (const std::string &g : a.Groups)
    if (rc == 0) rc = change_entity(c, g, 2, a);
  zsl::disconnect(&c, rc);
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
  bool started = false;
  ReturnCode rc = zsl::start_services(&started);
  SetArgs args;
  const char *program = argc > 0 ? argv[0] : "setkjaut";
  if (rc == 0 && argc == 2 && std::strcmp(argv[1], "?") == 0) {
    (void)oooDisplayMessage(zrcCSP_SETKJAUT_USAGE, xcsInserts());
  } else {
    if (rc == 0) rc = zslGetSetArgs(argc, argv, &args);
    if (rc == 0) rc = set_authorities(args);
    show_result(rc, args, program);
  }
  return zsl::end_services(started, rc);
}
