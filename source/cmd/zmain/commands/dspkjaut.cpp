/*
 * dspkjaut: lists the authorities one principal or group holds on one object
 * of a running queue manager, as its authorization service answers.
 *
 *   dspkjaut [-m QueueManagerName] [-n ObjectName] -t ObjectType
 *            (-p Principal | -g Group) [-s ServiceName]
 *   dspkjaut ?                                 the usage alone
 *
 * Prints a heading and then, on a line each after eight blanks, every single
 * authority held that the object type has, in the keyword table's order.
 * Reads only; changes nothing.
 *
 * Exit status: the final code through zutMapRCTo8bit (0 listed). Messages on
 * standard error, the listing on standard output. Single-threaded.
 */
#include <cstdio>
#include <cstring>

#include "authority_commands.h"
#include "command_messages.h"
#include "exit_codes.h"
#include "ffst.h"
#include "internal_services.h"
#include "messages.h"
#include "queue_manager_names.h"
#include "stanza_files.h"

namespace {

constexpr const char *kLetters = "m:n:t:p:g:s:";
constexpr ReturnCode kArgumentCount = 0x20007965;
constexpr size_t kHeadingLength = 198;

struct DspArgs {
  const char *QMgrName = nullptr;
  const char *ObjectName = nullptr;
  const char *TypeWord = nullptr;
  const zsl::TypeKeyword *Type = nullptr;
  const char *EntityName = nullptr;
  int32_t EntityType = 0;  // 1 principal, 2 group
  const char *Service = nullptr;
};

// The first failure counts; the scan goes on to show every bad argument.
void first(ReturnCode *rc, ReturnCode code) {
  if (*rc == 0) *rc = code;
}

void bad_argument(ReturnCode *rc, const char *word, const char *program) {
  (void)oooDisplayMessage(lrcE_CSPRC_BAD_ARGUMENT, xcsInserts(0, 0, word, program));
  first(rc, lrcE_CSPRC_INVALID_ARGUMENTS);
}

ReturnCode zslGetDspArgs(int argc, char *const argv[], DspArgs *a, const char *program) {
  ReturnCode rc = 0;
  xugoptind = 1;
  int shown = -1;  // the argument whose fault was shown already
  for (int before = 1, c; (c = xugGetOpt(argc, argv, kLetters)) != -1; before = xugoptind) {
    switch (c) {
      case 'm':
        if (std::strlen(xugoptarg) > zutQM_NAME_LENGTH)
          first(&rc, 0x20007048);
        else
          a->QMgrName = xugoptarg;
        break;
      case 'n':
        a->ObjectName = xugoptarg;
        break;
      case 't':
        if (a->TypeWord != nullptr || zsl::type_of(xugoptarg) == nullptr) {
          first(&rc, lrcE_CSPRC_INVALID_OBJECT_TYPE);
        } else {
          a->TypeWord = xugoptarg;
          a->Type = zsl::type_of(xugoptarg);
        }
        break;
      case 'p':
      case 'g':
        if (a->EntityName != nullptr) {
          first(&rc, lrcE_CSPRC_TOO_MANY_ENTITIES);
        } else if (std::strlen(xugoptarg) > zsl::kEntityNameLength) {
          // Cut to 12 it would be another entity's name.
          bad_argument(&rc, xugoptarg, program);
        } else {
          a->EntityName = xugoptarg;
          a->EntityType = c == 'p' ? 1 : 2;
        }
        break;
      case 's':
        a->Service = xugoptarg;
        break;
      default: {
        const int at = before < argc ? before : argc - 1;
        if (at != shown) bad_argument(&rc, argv[at], program);
        shown = at;
        break;
      }
    }
  }
  if (rc != 0) return rc;
  if (a->Type != nullptr && a->Type->type == zsl::kQMgrType) {
    if (a->ObjectName != nullptr) {
      bad_argument(&rc, "n", program);
      return rc;
    }
    a->ObjectName = a->QMgrName;
  }
  if (a->Type == nullptr) {
    (void)oooDisplayMessage(lrcE_CSPRC_OBJECT_TYPE_MISSING, xcsInserts());
    return lrcE_CSPRC_INVALID_ARGUMENTS;
  }
  if (a->EntityName == nullptr || xugoptind < argc) {
    (void)oooDisplayMessage(kArgumentCount, xcsInserts());
    return lrcE_CSPRC_INVALID_ARGUMENTS;
  }
  return 0;
}

void print_heading(const DspArgs &a, const char object[zutQM_NAME_LENGTH]) {
  char name[zutQM_NAME_LENGTH + 1] = {};
  if (a.ObjectName != nullptr) {
    std::snprintf(name, sizeof name, "%s", a.ObjectName);
  } else {
    std::memcpy(name, object, zutQM_NAME_LENGTH);
    if (char *blank = std::strchr(name, ' ')) *blank = '\0';
  }
  char heading[kHeadingLength + 1] = {};
  if (xcsGetMessage(lrcI_CSPRC_ENTITY_AUTHORIZATIONS, xcsMSG_NO_PREFIX, xcsInserts(0, 0, a.EntityName, name),
                    heading, sizeof heading, nullptr, nullptr) != 0)
    std::snprintf(heading, sizeof heading, "AKJ%-4.4x\n", lrcI_CSPRC_ENTITY_AUTHORIZATIONS & 0xFFFFu);
  std::printf("%s", heading);
}

ReturnCode display_authorities(const DspArgs &a) {
  zsl::Connection c;
  ReturnCode rc = zsl::connect(a.QMgrName, a.ObjectName, &c);
  if (rc != 0) return rc;
  // The queue manager named by no one (the default one) is known by the name it answers.
  if (a.Type->type == zsl::kQMgrType && a.ObjectName == nullptr && (rc = oooInquireQMName(c.Hconn, c.Object)) != 0) {
    zsl::disconnect(&c, rc);
    return rc;
  }
  EntityDescriptor entity = zsl::entity_of(a.EntityName);
  int32_t held = 0, compCode = 0, reason = 0;
  lpiSPIGetObjectAuthority(c.Hconn, c.QMgr, &entity, a.EntityType, c.Object, a.Type->type, 0, &held, &compCode,
                           &reason);
  rc = compCode != 0 ? reason : 0;
  if (rc == 0) {
    print_heading(a, c.Object);
    for (const zsl::AuthorityKeyword &k : zsl::kAuthorities)
      if (k.single && (static_cast<uint32_t>(held) & k.bits & a.Type->valid) != 0) std::printf("        %s\n", k.word);
    std::fflush(stdout);
  }
  zsl::disconnect(&c, rc);
  return rc;
}

void show_failure(ReturnCode rc, const DspArgs &a) {
  if (rc == lrcE_CSPRC_INVALID_ARGUMENTS) {
    // The fault itself was shown during the scan.
  } else if (rc == KJRC_UNKNOWN_OBJECT_NAME) {
    (void)oooDisplayMessage(rc, xcsInserts(0, 0, a.ObjectName != nullptr ? a.ObjectName : "",
                                           a.TypeWord != nullptr ? a.TypeWord : ""));
  } else {
    (void)oooDisplayMessage(rc, xcsInserts(rc));
  }
  if (rc == lrcE_CSPRC_INVALID_ARGUMENTS) (void)oooDisplayMessage(zrcCSP_DSPKJAUT_USAGE, xcsInserts());
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool started = false;
  ReturnCode rc = zsl::start_services(&started);
  const char *program = argc > 0 ? argv[0] : "dspkjaut";
  DspArgs args;
  if (rc == 0 && argc == 2 && std::strcmp(argv[1], "?") == 0) {
    (void)oooDisplayMessage(zrcCSP_DSPKJAUT_USAGE, xcsInserts());
  } else {
    if (rc == 0) rc = zslGetDspArgs(argc, argv, &args, program);
    if (rc == 0) rc = display_authorities(args);
    if (rc != 0) show_failure(rc, args);
  }
  return zsl::end_services(started, rc);
}
