/*
 * The queue manager path and "qmstatus.ini" (status_files.h); the return-code
 * file's input and output are in the Linux layer (unix/linux).
 *
 * The status file is edited through the stanza files' protocol, which keeps a
 * copy of the old text until the new one is complete, so a controller that
 * dies in the middle leaves either text, never a mix. Only the controller
 * writes the file; the library reads it.
 */
#include <cstring>

#include "configuration_files.h"
#include "directory_tree.h"
#include "ec_resources.h"
#include "failure_reports.h"
#include "paths.h"
#include "stanza_files.h"
#include "status_files.h"
#include "trace.h"

namespace {

constexpr const char *kStanza = "QueueManagerStatus";
constexpr const char *kKey = "CurrentStatus";
constexpr uint32_t kCodes = 5;

// The stanza that only "Running" creates.
ReturnCode append_running(const char *path) {
  StanzaLine *header = nullptr, *line = nullptr;
  ReturnCode rc = zutAllocateStanzaLine(&header, xcsLINE_HEADER, kStanza, nullptr);
  if (rc == 0) rc = zutAllocateStanzaLine(&line, xcsLINE_ATTRIBUTE, kKey, "Running");
  if (rc == 0) {
    header->next = line;
    line = nullptr;
    rc = xcsAddStanza(path, header);
  }
  zutwFreeStanzaLines(header);
  zutwFreeStanzaLines(line);
  return rc;
}

}  // namespace

extern "C" ReturnCode zxcQueueManagerPath(const char *prefix, const char *dirName, const char *tail, char *buffer,
                                          size_t length) noexcept {
  xtrFNC_ENTRY(KJFN_zxcQueueManagerPath);
  ReturnCode rc = lpiRC_FILE_TREE_CREATION_ERROR;
  char root[XCS_MAX_PATH];
  if (buffer != nullptr && length > 0) buffer[0] = '\0';
  if (prefix != nullptr && buffer != nullptr && length > 0 && strnlen(prefix, sizeof root) < sizeof root) {
    // The prefix is used as written, one trailing "/" aside.
    std::strcpy(root, prefix);
    const size_t n = std::strlen(root);
    if (n > 1 && root[n - 1] == '/') root[n - 1] = '\0';
    rc = zutCreateRootDirName(root, dirName, buffer, static_cast<uint32_t>(length));
    if (rc == 0 && tail != nullptr) {
      const size_t used = std::strlen(buffer);
      if (used + 1 + std::strlen(tail) < length) {
        buffer[used] = '/';
        std::strcpy(buffer + used + 1, tail);
      } else {
        buffer[0] = '\0';
        rc = lpiRC_FILE_TREE_CREATION_ERROR;
      }
    }
  }
  xtrFNC_EXIT(KJFN_zxcQueueManagerPath, rc);
  return rc;
}

extern "C" ReturnCode zxcUpdateStatusIniFile(const char *prefix, const char *dirName, uint32_t code) noexcept {
  xtrFNC_ENTRY(KJFN_zxcUpdateStatusIniFile);
  char path[XCS_MAX_PATH];
  ReturnCode rc = zxcQueueManagerPath(prefix, dirName, zxcQM_STATUS_FILE, path, sizeof path);
  if (rc == 0 && code >= kCodes) {
    xcsFFST(34, xtrFID_INDEX(KJFN_zxcUpdateStatusIniFile), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(code),
            nullptr, 0, 0);
    rc = zapE_UNEXPECTED_ERROR;
  } else if (rc == 0) {
    xtrPARMS(KJFN_zxcUpdateStatusIniFile, 0, "%s CurrentStatus %u", path, code);
    zutStanzaContext ctx;
    zutInitStanzaContext(&ctx, xcsIC_MINI_SUBPOOL, path, nullptr, xcsINI_EDIT, zutSTATUS_WRITE, zutFILE_QM);
    ctx.QMStatus = code;
    ctx.Status = xecU_W_KEY_NOT_FOUND;
    // An edit makes a missing file, and only "Running" may create it.
    rc = zutCheckDirectory(path) == 0
             ? xcsBrowseIniCallback(path, xcsINI_EDIT, &ctx, kStanza, zutQMStatusCallback)
             : xecU_E_INI_FILE_NOT_FOUND;
    if (rc == 0) rc = ctx.Status;
    if (rc == xecU_E_INI_FILE_NOT_FOUND || rc == xecU_W_KEY_NOT_FOUND) {
      rc = code == zutQMSTATUS_RUNNING ? append_running(path) : 0;
    } else if (rc != 0 && !zxcIsPassThrough(rc)) {
      zutDoFFSTOnCSError(rc, 34, xtrFID_INDEX(KJFN_zxcUpdateStatusIniFile), 10, nullptr);
    }
  }
  xtrFNC_EXIT(KJFN_zxcUpdateStatusIniFile, rc);
  return rc;
}
