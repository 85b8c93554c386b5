/*
 * Authority files (authority_component.h): per kind of object a directory
 * under the queue manager's "auth", holding one stanza file per object (its
 * stored name), the class file "@class" with the create authority of the
 * kind, and the all-class file "@aclass". Each file has one stanza per
 * group, named for the group, with one attribute:
 *     staff:
 *        Authority=0x0000001f
 *
 * Locks: the stanza-file services lock each file (shared to read, exclusive
 * to edit) and edit it through a backup, so a reader sees the old file or
 * the new one. A check reads the whole text under that shared lock and parses
 * it after the file is closed; no text is kept from one check to the next. A set reads, changes and appends in one edit, so two sets of
 * one group cannot both append its stanza. A copy reads the source whole
 * first and then rewrites the target in one edit: no two files are locked at
 * once, and a check never reads a target half copied. An interrupted edit is
 * put back by the next open of the file.
 *
 * A stanza matches a group only by its whole name, case and all: the file
 * services compare names without case, which would let "Staff" and "staff"
 * share a stanza.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "authority_component.h"
#include "ffst.h"
#include "file_system.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/object_files.h"
#include "lqm/catalogue/persistence_areas.h"
#include "session_anchor.h"
#include "stanza_files.h"
#include "trace.h"

namespace {

constexpr char kAuthority[] = "Authority";

uint32_t system_stored_name(DapContext *context, const char *objectName, uint32_t objectType, char *storedName,
                            uint32_t *length) {
  char location[adhPATH_LENGTH + 2];
  char kind[aocKIND_LENGTH + 1];
  uint32_t locationLength = sizeof location, kindLength = aocKIND_LENGTH;
  return apiEnquireRealName(context, objectName, objectType, location, &locationLength, storedName, length, kind,
                            &kindLength);
}

std::atomic<zfuStoredNameLookup> storedNameLookup{system_stored_name};

struct TypeMap {
  int32_t type;
  uint32_t persistence;
  const char *kind;
};
constexpr TypeMap kTypes[] = {
    {zfuTYPE_QUEUE, 1u, "queues"},          {zfuTYPE_NAMELIST, 1024u, "namelist"},
    {zfuTYPE_PROCESS, 2u, "procdef"},       {zfuTYPE_QUEUE_MANAGER, 4u, "qmanager"},
    {zfuTYPE_ALIAS_QUEUE, 0x40001u, "queues"}, {zfuTYPE_MODEL_QUEUE, 0x80001u, "queues"},
    {zfuTYPE_LOCAL_QUEUE, 0x10001u, "queues"}, {zfuTYPE_REMOTE_QUEUE, 0x20001u, "queues"},
};

const TypeMap *map_type(int32_t type) {
  xtrFNC_ENTRY(KJFN_zfu_MapObjectType);
  const TypeMap *found = nullptr;
  for (const TypeMap &t : kTypes)
    if (t.type == type) found = &t;
  xtrFNC_EXIT(KJFN_zfu_MapObjectType, found != nullptr ? 0u : zfuRC_FAILED);
  return found;
}

bool is_queue(int32_t type) { return type == zfuTYPE_QUEUE || (type >= 1002 && type <= 1005); }

bool blank_name(const char *name) { return name == nullptr || name[0] == '\0' || name[0] == ' '; }

// The group's name as it heads its stanza: up to its first blank.
std::string stanza_name(const char group[zfuNAME_LENGTH]) {
  size_t n = 0;
  while (n < zfuNAME_LENGTH && group[n] != ' ' && group[n] != '\0') ++n;
  return std::string(group, n);
}

bool holds_group(const PrincipalRecord *record, const char *stanza) {
  const size_t n = std::strlen(stanza);
  if (n == 0 || n > zfuNAME_LENGTH) return false;
  char padded[zfuNAME_LENGTH];
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, stanza, n);
  for (uint32_t i = 0; i < record->GroupCount; ++i)
    if (std::memcmp(zfuGroup(record, i), padded, zfuNAME_LENGTH) == 0) return true;
  return false;
}

bool put(char out[zfuPATH_LENGTH], const std::string &text) {
  if (text.size() >= zfuPATH_LENGTH) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

void free_lines(StanzaLine *first) {
  while (first != nullptr) {
    StanzaLine *next = first->next;
    xusDelStanzaLineList(first);
    first = next;
  }
}

// ---- reading -------------------------------------------------------------

// Every check reads a file, so a read is one open and one read of the whole text,
// parsed here as the stanza reader would parse it, line by line: the same pieces
// of at most xcsSTANZA_LINE_MAX characters, the same line types, and each attribute
// line of a stanza of the principal's groups cut into key and value by the stanza
// services themselves.

struct ReadContext {
  const PrincipalRecord *record;
  uint32_t *value;
  uint32_t error;
};

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The next piece of a line from [*at, end) in line (terminated), as fgets into a
// buffer of xcsSTANZA_LINE_MAX + 1 characters takes it and the stanza reader keeps it.
void next_piece(const char **at, const char *end, char line[xcsSTANZA_LINE_MAX + 1]) {
  const char *p = *at;
  const size_t most = std::min<size_t>(static_cast<size_t>(end - p), xcsSTANZA_LINE_MAX);
  const void *newline = std::memchr(p, '\n', most);
  const size_t taken = newline != nullptr ? static_cast<size_t>(static_cast<const char *>(newline) - p) + 1 : most;
  std::memcpy(line, p, taken);
  line[taken] = '\0';
  p += taken;
  const size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n') {
    line[n - 1] = '\0';
  } else if (n == xcsSTANZA_LINE_MAX && p < end && *p == '\n') {
    // A piece that fills the buffer and whose newline comes next ends there.
    ++p;
  }
  *at = p;
}

// A header line's stanza name: from its first non-blank to its colon, trailing blanks cut.
std::string header_name(const char *line) {
  while (*line != '\0' && is_blank(*line)) ++line;
  const char *colon = std::strchr(line, ':');
  const char *stop = colon != nullptr ? colon : line + std::strlen(line);
  while (stop > line && is_blank(stop[-1])) --stop;
  return std::string(line, static_cast<size_t>(stop - line));
}

// One line of a stanza of the principal's groups: an Authority attribute, or a comment.
void read_line_of_group(const char *text, uint32_t type, ReadContext *c) {
  if (type == xcsLINE_COMMENT) return;
  StanzaLine *l = xusAddStanzaLineList(text, type);
  unsigned int v = 0;
  if (l == nullptr) {
    c->error = zfuRC_FAILED;
  } else if (l->type != xcsLINE_ATTRIBUTE || l->key == nullptr || std::strcmp(l->key, kAuthority) != 0) {
    xtrPARMS(KJFN_zfu_as_StanzaCallBack, 0, "Invalid Stanza Attribute %.20s", l->key != nullptr ? l->key : "");
    c->error = zfuRC_BAD_STANZA;
  } else if (l->value == nullptr || std::sscanf(l->value, "0x%x", &v) != 1) {
    xtrPARMS(KJFN_zfu_as_StanzaCallBack, 0, "Invalid Stanza Value %.20s", l->value != nullptr ? l->value : "");
    c->error = zfuRC_BAD_STANZA;
  } else {
    *c->value |= v;
  }
  xusDelStanzaLineList(l);
}

// The bits of every stanza of the principal's groups, OR-ed; any other line in one of
// them makes the file unusable for the check.
void read_text(void *context, const char *text, size_t length) {
  xtrFNC_ENTRY(KJFN_zfu_as_StanzaCallBack);
  auto *c = static_cast<ReadContext *>(context);
  char line[xcsSTANZA_LINE_MAX + 1];
  bool ours = false;
  for (const char *at = text, *end = text + length; at < end && c->error == 0;) {
    next_piece(&at, end, line);
    const uint32_t type = xusGetLineType(line);
    if (type == xcsLINE_HEADER) {
      ours = holds_group(c->record, header_name(line).c_str());
    } else if (ours) {
      read_line_of_group(line, type, c);
    }
  }
  xtrFNC_EXIT(KJFN_zfu_as_StanzaCallBack, c->error);
}

uint32_t retrieve_auth(const char *path, const PrincipalRecord *record, uint32_t *value) {
  xtrFNC_ENTRY(KJFN_zfu_as_retrieveauth);
  ReadContext c{record, value, 0};
  uint32_t rc = xufReadIniText(path, &c, read_text);
  if (rc != 0) {
    xcsFFST(28, xtrFID_INDEX(KJFN_zfu_as_retrieveauth), 1, xecF_E_UNEXPECTED_RC, xcsInserts(rc, 0, path),
            xcsDumpList({{"AuthFile", path, static_cast<uint32_t>(std::strlen(path))}}), 0, 0);
    rc = zfuRC_FAILED;
  } else {
    rc = c.error;
  }
  xtrFNC_EXIT(KJFN_zfu_as_retrieveauth, rc);
  return rc;
}

// ---- writing -------------------------------------------------------------

// The group's stanza given the new value: false to drop it; a bad line sets *error.
bool change_stanza(StanzaLine *header, const char *value, bool zero, uint32_t *error) {
  bool attributes = false;
  for (StanzaLine *l = header->next; l != nullptr; l = l->next) {
    if (l->type == xcsLINE_ATTRIBUTE) {
      attributes = true;
    } else if (l->type != xcsLINE_COMMENT) {
      *error = zfuRC_BAD_STANZA;
      return true;
    }
  }
  // A stanza without attribute lines is left as it is.
  if (!attributes) return true;
  if (zero) return false;
  StanzaLine *first = nullptr;
  for (StanzaLine *previous = header, *l = header->next; l != nullptr;) {
    const bool authority = l->type == xcsLINE_ATTRIBUTE && l->key != nullptr && std::strcmp(l->key, kAuthority) == 0;
    if (authority && first == nullptr) {
      first = l;
      l->value = const_cast<char *>(value);
    } else if (authority) {
      previous->next = l->next;
      xusDelStanzaLineList(l);
      l = previous->next;
      continue;
    }
    previous = l;
    l = l->next;
  }
  if (first == nullptr && xcsAddNewIniAttribute(header, kAuthority, value) == nullptr) *error = zfuRC_FAILED;
  return true;
}

uint32_t set_auth(const char *path, const PrincipalRecord *record, uint32_t authority) {
  xtrFNC_ENTRY(KJFN_zfu_as_setauth);
  const std::string name = stanza_name(zfuGroup(record, 0));
  char value[16];
  std::snprintf(value, sizeof value, "0x%08x", authority);
  FILE *file = nullptr, *backup = nullptr;
  uint32_t rc = xufOpenIniEdit(path, &file, &backup);
  if (rc != 0) {
    xcsFFST(28, xtrFID_INDEX(KJFN_zfu_as_setauth), 1, xecF_E_UNEXPECTED_RC, xcsInserts(rc, 0, path),
            xcsDumpList({{"AuthFile", path, static_cast<uint32_t>(std::strlen(path))}}), 0, 0);
    rc = zfuRC_FAILED;
  } else {
    std::rewind(backup);
    std::rewind(file);
    uint32_t counter = 1, error = 0;
    bool found = false;
    for (;;) {
      StanzaLine *first = nullptr, *header = nullptr, *last = nullptr;
      const ReturnCode r = xusReadSingleStanza(backup, &first, &header, &last, &counter);
      if (r != 0 && r != 2) {
        error = zfuRC_FAILED;
        free_lines(first);
        break;
      }
      bool keep = true;
      if (header != nullptr && !found && header->key != nullptr && name == header->key) {
        found = true;
        keep = change_stanza(header, value, authority == 0, &error);
      }
      if (error == 0 && keep && first != nullptr && xusWriteSingleStanza(file, first) != 0) error = zfuRC_FAILED;
      free_lines(first);
      if (error != 0 || r == 2) break;
    }
    // No stanza of the group: one is appended, a value of 0 too.
    if (error == 0 && !found && std::fprintf(file, "%s:\n   %s=%s\n", name.c_str(), kAuthority, value) < 0)
      error = zfuRC_FAILED;
    const ReturnCode crc = xufCloseIniEdit(path, error == 0 ? xufKEEP : xufRESTORE_ALT, file, backup);
    rc = error != 0 ? error : crc != 0 ? zfuRC_FAILED : 0;
  }
  xtrFNC_EXIT(KJFN_zfu_as_setauth, rc);
  return rc;
}

// ---- copying -------------------------------------------------------------

uint32_t copy_failed(uint32_t probe, const char *path) {
  xcsFFST(28, xtrFID_INDEX(KJFN_zfu_as_copyauth), probe, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsInserts(0, 0, "fopen", path), nullptr, 0, 0);
  return zfuRC_FAILED;
}

uint32_t copy_auth(const char *from, const char *to) {
  xtrFNC_ENTRY(KJFN_zfu_as_copyauth);
  uint32_t rc = 0;
  std::string text;
  FILE *source = nullptr;
  if (std::strcmp(from, to) == 0) {
    // A copy onto itself changes nothing.
  } else if (xufOpenIniRead(from, &source) != 0) {
    rc = copy_failed(1, from);
  } else {
    char piece[1024];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, source)) > 0) text.append(piece, n);
    const bool readError = std::ferror(source) != 0;
    (void)xufCloseIniRead(source);
    const bool existed = zfuFileExists(to);
    FILE *file = nullptr, *backup = nullptr;
    if (readError) {
      rc = copy_failed(1, from);
    } else if (xufOpenIniEdit(to, &file, &backup) != 0) {
      rc = copy_failed(2, to);
    } else {
      std::rewind(file);
      bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
      // A new file is for the queue manager's user and group alone; one that exists keeps its mode.
      if (ok && !existed) ok = zfuRestrictMode(file) == 0;
      if (xufCloseIniEdit(to, ok ? xufKEEP : xufRESTORE_ALT, file, backup) != 0 || !ok) rc = copy_failed(2, to);
    }
  }
  xtrFNC_EXIT(KJFN_zfu_as_copyauth, rc);
  return rc;
}

// The record an operation works with: a private copy for a principal, the
// caller's storage for a group. *owned is the copy to free.
uint32_t entity_record(const char entity[zfuNAME_LENGTH], int32_t entityType, bool primaryOnly, FunctionId fid,
                       PrincipalRecord *local, PrincipalRecord **record, PrincipalRecord **owned) {
  uint32_t rc = 0;
  *owned = nullptr;
  *record = nullptr;
  if (entityType == gpiENTITY_PRINCIPAL) {
    rc = zfu_as_SearchPrincipalList(entity, owned);
    if (rc == 0) {
      *record = *owned;
      if (primaryOnly && (*record)->GroupCount > 1) (*record)->GroupCount = 1;
    }
  } else if (entityType == gpiENTITY_GROUP) {
    zfuGroupRecord(entity, primaryOnly, local);
    *record = local;
  } else {
    xcsFFST(28, xtrFID_INDEX(fid), 2, xecF_E_INVALID_PARAMETER_VALUE,
            xcsInserts(static_cast<uint32_t>(entityType)), nullptr, 0, 0);
    rc = zfuRC_FAILED;
  }
  return rc;
}

}  // namespace

void zfuSetStoredNameLookup(zfuStoredNameLookup lookup) {
  storedNameLookup.store(lookup != nullptr ? lookup : system_stored_name);
}

uint32_t zfu_as_CalcAuthFilePaths(AuthorityCallContext *call, const char *objectName, int32_t objectType,
                                  char object[zfuPATH_LENGTH], char cls[zfuPATH_LENGTH], char all[zfuPATH_LENGTH]) {
  xtrFNC_ENTRY(KJFN_zfu_as_calcauthfilepaths);
  uint32_t rc = 0;
  object[0] = cls[0] = all[0] = '\0';
  const SessionAnchor *anchor = labpSessionAnchor;
  const TypeMap *type = objectType != 0 ? map_type(objectType) : nullptr;
  if (anchor == nullptr || (objectType != 0 && type == nullptr)) {
    xcsFFST(28, xtrFID_INDEX(KJFN_zfu_as_calcauthfilepaths), 1, xecF_E_INVALID_PARAMETER_VALUE,
            xcsInserts(static_cast<uint32_t>(objectType)), nullptr, 0, 0);
    rc = zfuRC_FAILED;
  } else {
    const std::string root = std::string(anchor->Prefix) + "/qmgrs/" + anchor->DirName + "/auth/";
    std::string file;
    if (type != nullptr && !blank_name(objectName)) {
      if (objectType == zfuTYPE_QUEUE_MANAGER) {
        file = "self";
      } else {
        const DapContextFields *fields = call != nullptr && call->Context != nullptr
                                             ? aocContextFields(call->Context)
                                             : nullptr;
        char stored[adhNAME_BUFFER_LENGTH + 1] = {};
        if (fields != nullptr && is_queue(objectType) && fields->AuthorityPath[0] != '\0') {
          // The kernel holds this queue and named its files: the catalogue is not asked.
          std::memcpy(stored, fields->AuthorityPath, strnlen(fields->AuthorityPath, adhPATH_LENGTH - 1));
        } else {
          char name[48];
          std::memset(name, ' ', sizeof name);
          std::memcpy(name, objectName, strnlen(objectName, sizeof name));
          uint32_t length = sizeof stored;
          const uint32_t lrc = storedNameLookup.load()(call != nullptr ? call->Context : nullptr, name,
                                                       type->persistence, stored, &length);
          if (lrc == zfuRC_UNKNOWN_OBJECT) {
            stored[0] = '\0';
          } else if (lrc != 0 && lrc != arcW_OBJECT_WOUNDED) {
            if (call != nullptr) call->InternalRC = static_cast<int32_t>(lrc);
            rc = lrc;
          }
        }
        const char *slash = std::strchr(stored, '/');
        file = slash != nullptr ? slash + 1 : stored;
      }
    }
    const std::string kind = type != nullptr ? std::string(type->kind) + "/" : std::string();
    if (rc == 0 && (!put(all, root + "@aclass") || (type != nullptr && !put(cls, root + kind + "@class")) ||
                    (!file.empty() && !put(object, root + kind + file)))) {
      xcsFFST(28, xtrFID_INDEX(KJFN_zfu_as_calcauthfilepaths), 2, xecF_E_INVALID_PARAMETER_VALUE,
              xcsInserts(0, 0, root.c_str()), nullptr, 0, 0);
      object[0] = cls[0] = all[0] = '\0';
      rc = zfuRC_FAILED;
    }
  }
  xtrFNC_EXIT(KJFN_zfu_as_calcauthfilepaths, rc);
  return rc;
}

uint32_t zfu_as_CalculateAuthority(AuthorityCallContext *call, const char entity[zfuNAME_LENGTH], int32_t entityType,
                                   const char *objectName, int32_t objectType, uint32_t accessTemplate,
                                   bool primaryOnly, uint32_t *authority) {
  xtrFNC_ENTRY(KJFN_zfu_as_calculateauthority);
  PrincipalRecord local, *record = nullptr, *owned = nullptr;
  uint32_t value = 0;
  uint32_t rc =
      entity_record(entity, entityType, primaryOnly, KJFN_zfu_as_calculateauthority, &local, &record, &owned);
  char object[zfuPATH_LENGTH], cls[zfuPATH_LENGTH], all[zfuPATH_LENGTH];
  if (rc == 0) rc = zfu_as_CalcAuthFilePaths(call, objectName, objectType, object, cls, all);
  if (rc == 0 && (accessTemplate & zfuAUTH_OBJECT_BITS) != 0)
    rc = object[0] == '\0' ? zfuRC_UNKNOWN_OBJECT : retrieve_auth(object, record, &value);
  if (rc == 0 && (accessTemplate & zfuAUTH_CREATE) != 0 && cls[0] != '\0') rc = retrieve_auth(cls, record, &value);
  *authority = value;
  zfuFreeRecord(owned);
  xtrPARMS(KJFN_zfu_as_calculateauthority, 0,
           "Principal(%.12s) EntityType(%d) \nObjectName(%.48s) ObjectType(%d) \nPrimaryOnly(%d) "
           "AccessTemplate(%X) Authorization(%X)",
           entity, entityType, objectName != nullptr ? objectName : "", objectType, primaryOnly ? 1 : 0,
           accessTemplate, value);
  xtrFNC_EXIT(KJFN_zfu_as_calculateauthority, rc);
  return rc;
}

uint32_t zfuSetAuthority(AuthorityCallContext *call, const char entity[zfuNAME_LENGTH], int32_t entityType,
                         const char *objectName, int32_t objectType, uint32_t authority) {
  PrincipalRecord local, *record = nullptr, *owned = nullptr;
  uint32_t rc = entityType == gpiENTITY_GROUP ? zfuCheckGroup(entity) : 0;
  if (rc == 0) rc = entity_record(entity, entityType, true, KJFN_zfu_as_setobjectauthority, &local, &record, &owned);
  // A named principal whose primary group the system lacks would write the
  // stanza of "nobody", which every principal holds.
  if (rc == 0 && entityType == gpiENTITY_PRINCIPAL && !blank_name(entity) &&
      std::memcmp(zfuGroup(record, 0), zfuNOBODY, zfuNAME_LENGTH) == 0)
    rc = zfuRC_UNKNOWN_ENTITY;
  char object[zfuPATH_LENGTH], cls[zfuPATH_LENGTH], all[zfuPATH_LENGTH];
  if (rc == 0) rc = zfu_as_CalcAuthFilePaths(call, objectName, objectType, object, cls, all);
  if (rc == 0 && object[0] != '\0') rc = set_auth(object, record, authority & zfuAUTH_OBJECT_BITS);
  if (rc == 0 && cls[0] != '\0') rc = set_auth(cls, record, authority & zfuAUTH_CREATE);
  if (rc == 0 && all[0] != '\0') rc = set_auth(all, record, 0);
  if (rc == 0 && objectType == zfuTYPE_QUEUE_MANAGER && (authority & zfuAUTH_CREATE) != 0) {
    // Create on the queue manager is create on every kind of object.
    for (int32_t kind : {zfuTYPE_PROCESS, zfuTYPE_NAMELIST, zfuTYPE_QUEUE}) {
      uint32_t krc = zfu_as_CalcAuthFilePaths(call, nullptr, kind, object, cls, all);
      if (krc == 0) krc = set_auth(cls, record, zfuAUTH_CREATE);
      if (kind != zfuTYPE_PROCESS && krc != 0) {
        rc = krc;
        break;
      }
    }
  }
  zfuFreeRecord(owned);
  return rc;
}

uint32_t zfuCopyAllAuthority(AuthorityCallContext *call, const char *fromName, const char *toName,
                             int32_t objectType) {
  char to[zfuPATH_LENGTH], from[zfuPATH_LENGTH], cls[zfuPATH_LENGTH], all[zfuPATH_LENGTH];
  uint32_t rc = zfu_as_CalcAuthFilePaths(call, toName, objectType, to, cls, all);
  if (rc == 0) rc = zfu_as_CalcAuthFilePaths(call, fromName, objectType, from, cls, all);
  if (rc == 0) rc = to[0] == '\0' || from[0] == '\0' ? zfuRC_UNKNOWN_OBJECT : copy_auth(from, to);
  return rc;
}

uint32_t zfuDeleteAuthority(AuthorityCallContext *call, const char *objectName, int32_t objectType) {
  char object[zfuPATH_LENGTH], cls[zfuPATH_LENGTH], all[zfuPATH_LENGTH];
  uint32_t rc = zfu_as_CalcAuthFilePaths(call, objectName, objectType, object, cls, all);
  if (rc == 0 && object[0] == '\0') rc = zfuRC_UNKNOWN_OBJECT;
  if (rc == 0) {
    const int error = zfuRemoveFile(object);
    // An object without an authority file has nothing to delete: unknown, as without a name.
    if (error == ENOENT) {
      rc = zfuRC_UNKNOWN_OBJECT;
    } else if (error != 0) {
      xcsFFST(28, xtrFID_INDEX(KJFN_zfu_as_deleteauth), 1, xecF_E_UNEXPECTED_SYSTEM_RC,
              xcsInserts(static_cast<uint32_t>(error), 0, "unlink", object), nullptr, 0, 0);
      rc = zfuRC_FAILED;
    }
  }
  return rc;
}
