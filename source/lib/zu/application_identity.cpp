/*
 * zutGetAppIds (application_identity.h): a connection's identity from its
 * subpool's values. No locks, no storage; the record is the caller's.
 */
#include <charconv>
#include <cstring>

#include "application_identity.h"
#include "ffst.h"
#include "processes.h"
#include "session_anchor.h"
#include "trace.h"

namespace {

// A value copied as far as it fits; a longer one is cut (the fields are as
// wide as the connection block gives them), so the cut is no failure.
bool query(SubpoolHandle subpool, uint16_t id, void *buffer, uint16_t size, uint16_t *length, uint32_t probe) {
  uint16_t got = size;
  ReturnCode rc = xcsQueryValueForSubpool(subpool, id, buffer, &got);
  if (rc != 0 && rc != xecU_W_TRUNCATED) {
    xcsFFSTUnexpectedRC(KJFN_zutGetAppIds, probe, rc);
    return false;
  }
  if (length != nullptr) *length = got < size ? got : size;
  return true;
}

}  // namespace

extern "C" ReturnCode zutGetAppIds(zutAppIds *ids, SubpoolHandle subpool) noexcept {
  xtrFNC_ENTRY(KJFN_zutGetAppIds);
  ReturnCode rc = 0;
  zutAppIds out;
  std::memset(&out, 0, sizeof out);
  uint16_t textLength = 0;
  // One byte of the text field stays for the terminator.
  bool ok = query(subpool, xcsQV_USER_NAME, out.UserName, sizeof out.UserName, nullptr, 1) &&
            query(subpool, xcsQV_ZEROS, out.SecurityId, sizeof out.SecurityId, nullptr, 2) &&
            query(subpool, xcsQV_REAL_UID, out.UserIdText, sizeof out.UserIdText - 1, &textLength, 3) &&
            query(subpool, xcsQV_PROGRAM_NAME, out.ProgramName, sizeof out.ProgramName, nullptr, 4);
  if (ok) {
    out.UserIdText[textLength] = '\0';
    out.UserToken[0] = static_cast<uint8_t>(textLength);
    std::memcpy(out.UserToken + 1, out.UserIdText, textLength);
    out.UserToken[zutUSER_TOKEN_LENGTH - 1] = zutUSER_TOKEN_TYPE;
    std::from_chars(out.UserIdText, out.UserIdText + textLength, out.UserId);
    out.IdentitySet = 1;
    out.GroupId = zutiEffectiveGroupId();
    out.ProcessId = zutiProcessId();
    out.ThreadId = zutQueryThreadId();
    *ids = out;
  } else {
    rc = zapE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_zutGetAppIds, rc);
  return rc;
}
