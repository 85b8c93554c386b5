/*
 * Restricted mode: reading a queue manager's setting into the process control
 * block and admitting or refusing the process or the starting user.
 *
 * The setting is the RestrictedMode stanza of the queue manager's qm.ini under
 * the data root; stanza name and key are compared exactly. A reading only ever
 * switches restricted mode on: a later reading for another queue manager in the
 * same process may change the group, never lift the restriction.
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
  (void)xgrGetQMIniRestrictedMode(qmName);
  if (CSCtrl != nullptr && CSCtrl->QMIniRead != 0 && CSCtrl->RestrictedMode != 0 &&
      !xgrProcessInGroup(1, CSCtrl->ApplicationGroup))
    rc = xecX_E_NOT_AUTH;
  xtrCEI_EXIT(KJFN_xgrValidateUser, rc);
  return rc;
}
