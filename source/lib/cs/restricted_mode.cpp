/*
 * Restricted mode: reading a queue manager's setting into the process control
 * block and admitting or refusing the process or the starting user.
 *
 * The setting is the RestrictedMode stanza of the queue manager's qm.ini under
 * the data root; stanza name and key are compared exactly. A reading only ever
 * switches restricted mode on: a later reading for another queue manager in the
 * same process may change the group, never lift the restriction.
 *
 * The qm.ini lies in the queue manager's directory, whose name is not the
 * queue manager's: start-up passes the directory (its subpool's name), the
 * start command the queue manager's name, which is turned into its directory
 * first (the Directory of its kjs.ini stanza, else the name with "." and "/"
 * made "!" and "&"). A name used as it stands would miss the file of "QM.A",
 * whose directory is "QM!A", and admit anybody, and one with "/" would reach
 * another directory's file.
 *
 * No locks: the fields are written during start-up, before other threads use
 * them. Nothing is shared, so a crash leaves nothing behind.
 */
#include <cstdio>
#include <cstring>

#include "control_blocks.h"
#include "paths.h"
#include "restricted_mode.h"
#include "stanza_files.h"
#include "trace.h"

namespace {

void trace_text(const char *format, const char *a, const char *b = "") {
  char text[XCS_MAX_PATH + 128];
  std::snprintf(text, sizeof text, format, a, b);
  xtr_text(text);
}

// The stanza's ApplicationGroup lines: the last one wins. A name too long for
// the system's group names keeps restricted mode on with no group, which nobody
// passes: cutting it could name another group.
void take_stanza(StanzaLine *header) {
  for (StanzaLine *l = header->next; l != nullptr; l = l->next) {
    if (l->type != xcsLINE_ATTRIBUTE || l->key == nullptr || std::strcmp(l->key, "ApplicationGroup") != 0)
      continue;
    const char *value = l->value != nullptr ? l->value : "";
    CSCtrl->RestrictedMode = 1;
    if (std::strlen(value) < sizeof CSCtrl->ApplicationGroup) {
      std::snprintf(CSCtrl->ApplicationGroup, sizeof CSCtrl->ApplicationGroup, "%s", value);
    } else {
      CSCtrl->ApplicationGroup[0] = '\0';
      trace_text("xgrGetQMIniRestrictedMode group name too long %.64s%s", value);
    }
  }
}

// A directory name that stays one component below qmgrs.
bool usable_directory(const char *name) {
  return name != nullptr && name[0] != '\0' && std::strlen(name) <= xgrQM_NAME_LENGTH &&
         std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

struct DirectoryLookup {
  const char *name;
  char directory[xgrQM_NAME_LENGTH + 1];
};

// The Directory of the QueueManager stanza whose Name is the one sought.
int32_t take_directory(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) {
  auto *lookup = static_cast<DirectoryLookup *>(context);
  const char *name = nullptr, *directory = nullptr;
  for (StanzaLine *l = header->next; l != nullptr; l = l->next) {
    if (l->type != xcsLINE_ATTRIBUTE || l->key == nullptr || l->value == nullptr) continue;
    if (std::strcmp(l->key, "Name") == 0 && name == nullptr) name = l->value;
    else if (std::strcmp(l->key, "Directory") == 0) directory = l->value;
  }
  if (name == nullptr || std::strcmp(name, lookup->name) != 0) return xcsSTANZA_KEEP_CONTINUE;
  if (usable_directory(directory)) std::snprintf(lookup->directory, sizeof lookup->directory, "%s", directory);
  return xcsSTANZA_KEEP_STOP;
}

// The directory of the queue manager named qmName; false when it has none.
bool queue_manager_directory(const char *qmName, char directory[xgrQM_NAME_LENGTH + 1]) {
  directory[0] = '\0';
  if (qmName == nullptr || qmName[0] == '\0' || std::strlen(qmName) > xgrQM_NAME_LENGTH) return false;
  DirectoryLookup lookup;
  lookup.name = qmName;
  lookup.directory[0] = '\0';
  char machine[XCS_MAX_PATH];
  if (xcsBuildPath(xcsPATH_KJS_INI, nullptr, machine, sizeof machine) == 0)
    (void)xcsBrowseIniCallback(machine, xcsINI_READ, &lookup, "QueueManager", take_directory, 0);
  if (lookup.directory[0] != '\0') {
    std::memcpy(directory, lookup.directory, sizeof lookup.directory);
  } else {
    // Not listed (yet): the directory a new queue manager of this name gets first.
    size_t i = 0;
    for (; qmName[i] != '\0'; ++i) directory[i] = qmName[i] == '.' ? '!' : qmName[i] == '/' ? '&' : qmName[i];
    directory[i] = '\0';
  }
  return usable_directory(directory);
}

void free_lines(StanzaLine *first) {
  while (first != nullptr) {
    StanzaLine *next = first->next;
    xusDelStanzaLineList(first);
    first = next;
  }
}

}  // namespace

extern "C" ReturnCode xgrGetQMIniRestrictedMode(const char *qmName) noexcept {
  xtrCEI_ENTRY(KJFN_xgrGetQMIniRestrictedMode);
  const char *name = qmName != nullptr ? qmName : "";
  trace_text("xgrGetQMIniRestrictedMode QMName is %s %s", name);
  char tail[XCS_MAX_PATH];
  char path[XCS_MAX_PATH] = "";
  FILE *file = nullptr;
  if (CSCtrl != nullptr && std::snprintf(tail, sizeof tail, "%s/qm.ini", name) < static_cast<int>(sizeof tail) &&
      xcsBuildPath(xcsPATH_QMGRS, tail, path, sizeof path) == 0 && xufOpenIniRead(path, &file) == 0) {
    CSCtrl->QMIniRead = 1;
    std::rewind(file);
    uint32_t counter = 1;
    for (;;) {
      StanzaLine *first = nullptr, *header = nullptr, *last = nullptr;
      ReturnCode r = xusReadSingleStanza(file, &first, &header, &last, &counter);
      if (header != nullptr && header->key != nullptr && std::strcmp(header->key, "RestrictedMode") == 0)
        take_stanza(header);
      free_lines(first);
      if (r != 0) break;  // 2 at the end of the file, after its last stanza
    }
    // A failing close changes nothing of what was read.
    if (xufCloseIniRead(file) != 0) trace_text("xgrGetQMIniRestrictedMode close rc 0x20006162 %s%s", path);
  } else {
    trace_text("xgrGetQMIniRestrictedMode %s %s", path[0] != '\0' ? path : name);
  }
  xtrCEI_EXIT(KJFN_xgrGetQMIniRestrictedMode, 0);
  return 0;
}

extern "C" ReturnCode xgrValidateGroupId(void) noexcept {
  xtrCEI_ENTRY(KJFN_xgrValidateGroupId);
  ReturnCode rc = 0;
  if (CSCtrl == nullptr || CSCtrl->QMIniRead == 0)
    rc = xecX_E_NOT_AUTH;
  else if (CSCtrl->RestrictedMode != 0 && !xgrProcessInGroup(0, CSCtrl->ApplicationGroup))
    rc = xecX_E_NOT_AUTH;
  xtrCEI_EXIT(KJFN_xgrValidateGroupId, rc);
  return rc;
}

extern "C" ReturnCode xgrValidateUser(const char *prefix, const char *qmName) noexcept {
  xtrCEI_ENTRY(KJFN_xgrValidateUser);
  ReturnCode rc = 0;
  char text[2 * XCS_MAX_PATH + 64];
  std::snprintf(text, sizeof text, "xgrValidateUser Prefix is %s QMName is %s ",
                prefix != nullptr ? prefix : "", qmName != nullptr ? qmName : "");
  xtr_text(text);
  char directory[xgrQM_NAME_LENGTH + 1];
  if (!queue_manager_directory(qmName, directory)) {
    // No directory can be named by it: no queue manager it names is admitted.
    rc = xecX_E_NOT_AUTH;
  } else {
    (void)xgrGetQMIniRestrictedMode(directory);
    if (CSCtrl != nullptr && CSCtrl->QMIniRead != 0 && CSCtrl->RestrictedMode != 0 &&
        !xgrProcessInGroup(1, CSCtrl->ApplicationGroup))
      rc = xecX_E_NOT_AUTH;
  }
  xtrCEI_EXIT(KJFN_xgrValidateUser, rc);
  return rc;
}
