/*
 * What a process may ask about itself and its subpool (xcsQueryValueForSubpool):
 * user, process id, directories, program name, and the subpool's data
 * directory, root and creator.
 *
 * Values of a shared subpool come from its control block through
 * xcsQuerySubpoolIdentity; the mini subpool's from the process's mini prefix.
 * Nothing is locked or changed here except the mini prefix, which is set to the
 * default data root when a selector needs it and it is still empty.
 */
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common_services.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "ffst.h"
#include "paths.h"
#include "processes.h"
#include "shared_subpools.h"
#include "trace.h"

namespace {

enum class LengthRule { Full, Copied };

// Copies a text without its terminator. A text longer than the buffer is cut
// (warning); a shorter one is followed by zeros.
ReturnCode copy_text(const char *text, void *buffer, uint16_t *length, LengthRule rule) {
  size_t n = std::strlen(text);
  size_t room = *length;
  ReturnCode rc = 0;
  size_t copied = n;
  if (n > room) {
    copied = room;
    rc = xecU_W_TRUNCATED;
  }
  std::memcpy(buffer, text, copied);
  if (copied < room) std::memset(static_cast<char *>(buffer) + copied, 0, room - copied);
  size_t reported = rule == LengthRule::Full ? n : copied;
  *length = static_cast<uint16_t>(reported > 0xFFFF ? 0xFFFF : reported);
  return rc;
}

// Copies a fixed-size value as far as it fits; the length is always its size.
ReturnCode copy_fixed(const void *value, size_t size, void *buffer, uint16_t *length) {
  size_t room = *length;
  size_t copied = size < room ? size : room;
  std::memcpy(buffer, value, copied);
  if (copied < room) std::memset(static_cast<char *>(buffer) + copied, 0, room - copied);
  *length = static_cast<uint16_t>(size);
  return copied < size ? static_cast<ReturnCode>(xecU_W_TRUNCATED) : 0u;
}

ReturnCode nothing(void *buffer, uint16_t *length) {
  std::memset(buffer, 0, *length);
  *length = 1;
  return 0;
}

const char *mini_prefix() {
  if (CSCtrl->MiniPrefix[0] == '\0') DefineDefaultMiniPrefix(nullptr);
  return CSCtrl->MiniPrefix;
}

// The prefix, name and creator behind a handle. The system handle names the
// process's "@SYSTEM" subpool; when the process is not connected to it, that
// subpool's place is the data root, where it lives unless moved.
ReturnCode subpool_identity(const SubpoolHandle &h, const SubpoolControlBlock *block,
                            SubpoolIdentity *id) {
  if (h.Kind == xcsSUBPOOL_KIND_SYSTEM) {
    const SubpoolControlBlock *sys = block != nullptr ? block : CSCtrl->SystemSubpool;
    if (sys != nullptr) return xcsQuerySubpoolIdentity(sys, id);
    std::snprintf(id->Prefix, sizeof id->Prefix, "%s", xcsDataRoot());
    std::snprintf(id->Name, sizeof id->Name, "@SYSTEM");
    id->Creator = 0;
    return 0;
  }
  if (block == nullptr) return xecU_E_ATTR_NOT_FOUND;
  return xcsQuerySubpoolIdentity(block, id);
}

}  // namespace

extern "C" ReturnCode xcsQueryValueForSubpool(SubpoolHandle subpool, uint16_t id, void *buffer,
                                              uint16_t *length) noexcept {
  xtrCEI_ENTRY(KJFN_xcsQueryValue);
  ReturnCode rc = 0;
  SubpoolControlBlock *block = nullptr;
  const bool mini = subpool.Kind == xcsSUBPOOL_KIND_MINI;
  char text[2 * XCS_MAX_PATH + 16];
  SubpoolIdentity identity;

  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else {
    if (subpool.Kind == xcsSUBPOOL_KIND_SYSTEM || subpool.Kind == xcsSUBPOOL_KIND_SHARED)
      xihHANDLEtoSUBPOOLFn(subpool, &block);
    if (buffer == nullptr || length == nullptr || *length == 0) rc = xecU_E_INVALID_LENGTH;
  }

  if (rc == 0) {
    switch (id) {
      case xcsQV_USER_NAME: {
        size_t n = strnlen(CSCtrl->UserName, XIH_USER_NAME_LENGTH);
        std::memcpy(text, CSCtrl->UserName, n);
        text[n] = '\0';
        rc = copy_text(text, buffer, length, LengthRule::Full);
        break;
      }
      case xcsQV_PROCESS_ID: {
        uint32_t pid = static_cast<uint32_t>(getpid());
        rc = copy_fixed(&pid, sizeof pid, buffer, length);
        break;
      }
      case xcsQV_BIN_DIRECTORY:
        xcsBuildPath(xcsPATH_BIN, nullptr, text, sizeof text);
        rc = copy_text(text, buffer, length, LengthRule::Copied);
        break;
      case xcsQV_NOTHING:
        rc = nothing(buffer, length);
        break;
      case xcsQV_REAL_UID:
        std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(getuid()));
        rc = copy_text(text, buffer, length, LengthRule::Full);
        break;
      case xcsQV_DATA_DIRECTORY:
        if (mini) {
          std::snprintf(text, sizeof text, "%s", mini_prefix());
        } else if ((rc = subpool_identity(subpool, block, &identity)) == 0) {
          std::snprintf(text, sizeof text, "%s/qmgrs/%s", identity.Prefix, identity.Name);
        }
        if (rc == 0) rc = copy_text(text, buffer, length, LengthRule::Full);
        break;
      case xcsQV_DATA_ROOT:
        if (mini) {
          std::snprintf(text, sizeof text, "%s", mini_prefix());
        } else if ((rc = subpool_identity(subpool, block, &identity)) == 0) {
          std::snprintf(text, sizeof text, "%s", identity.Prefix);
        }
        if (rc == 0) rc = copy_text(text, buffer, length, LengthRule::Full);
        break;
      case xcsQV_PROCESS_ID_TEXT:
        std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(getpid()));
        rc = copy_text(text, buffer, length, LengthRule::Full);
        break;
      case xcsQV_PROGRAM_NAME:
        if (xihQueryProgramName(text, sizeof text, 0) != 0)
          rc = nothing(buffer, length);
        else
          rc = copy_text(text, buffer, length, LengthRule::Full);
        break;
      case xcsQV_LIB_DIRECTORY:
        xcsBuildPath(xcsPATH_LIB, nullptr, text, sizeof text);
        rc = copy_text(text, buffer, length, LengthRule::Copied);
        break;
      case xcsQV_INSTALL_ROOT:
        xcsBuildPath(xcsPATH_INSTALL_ROOT, nullptr, text, sizeof text);
        rc = copy_text(text, buffer, length, LengthRule::Copied);
        break;
      case xcsQV_ZEROS: {
        static const char zeros[40] = {};
        rc = copy_fixed(zeros, sizeof zeros, buffer, length);
        break;
      }
      case xcsQV_CREATOR_PID:
        if (mini) {
          xcsFFST(23, xtrFID_INDEX(KJFN_xcsQueryValue), 1, xecL_E_INVALID_TYPE,
                  xcsInserts(subpool.Kind), nullptr, 0, 0);
          rc = xecL_E_INVALID_TYPE;
        } else if ((rc = subpool_identity(subpool, block, &identity)) == 0) {
          if (identity.Creator == 0) {
            rc = xecU_E_ATTR_NOT_FOUND;
          } else {
            uint32_t creator = static_cast<uint32_t>(identity.Creator);
            rc = copy_fixed(&creator, sizeof creator, buffer, length);
          }
        }
        break;
      default:
        rc = xecU_E_ATTR_NOT_FOUND;
        break;
    }
  }
  xtrCEI_EXIT(KJFN_xcsQueryValue, rc);
  return rc;
}
