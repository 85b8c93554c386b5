/*
 * raiSaveData and raiRestoreData: DES in electronic codebook over the stored
 * credentials, under a key read from the key file (stored_credentials.h).
 * The key schedule is made per call; nothing is shared, nothing to lock, and a
 * crash leaves nothing behind (the caller owns the buffer).
 */
#include "stored_credentials.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "credentials/des_cipher.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "paths.h"
#include "trace.h"
#include "unix/linux/keyed_file_io.h"

namespace {

// Four entry points lead to one routine, transform, which checks the arguments and then runs the
// block cipher over the buffer in place. The pair without a key argument passes through
// with_installation_key, which reads the key file for the call; the WithKey pair takes a key
// loaded earlier, so one load can serve many records. Saving and restoring differ only in the last
// argument, 0 or 1.
constexpr uint16_t kComponent = 20;

ReturnCode transform(FunctionId fid, const CredentialKey *key, uint8_t *buffer, uint32_t length,
                     ChannelWorkArea *wa, int decipher) {
  // Checked before any block is touched: 20 leaves a remainder of 4 and is refused, while 24
  // passes and gives blocks at 0, 8 and 16.
  if (length % 8 != 0 || (length != 0 && buffer == nullptr)) {
    xcsFFST(kComponent, xtrFID_INDEX(fid), 1, rrcE_BAD_PARAMETER, xcsInserts(length, 0, "Length"), nullptr, 0, 0);
    if (wa != nullptr) rrxError(&wa->Error, rrcE_BAD_PARAMETER, static_cast<int32_t>(length), 0, -1, "Length", 0,
                                nullptr, 0, nullptr);
    return rrcE_BAD_PARAMETER;
  }
  // Precedes the key test, so an empty buffer succeeds even with no key.
  if (length == 0) return 0;
  if (key == nullptr || !key->Loaded) {
    // With a null key there is no load error or path to report, so 0 and the bare file name stand
    // in.
    if (wa != nullptr)
      rrxError(&wa->Error, rrcE_FILE_ERROR, key != nullptr ? key->Error : 0, 0, -1,
               key != nullptr ? key->Path : raiCREDENTIAL_KEY_FILE, 0, nullptr, 0, nullptr);
    return rrcE_FILE_ERROR;
  }
  DesKeySchedule schedule;
  raiDesSchedule(key->Key, &schedule);
  for (uint32_t at = 0; at < length; at += 8) raiDesBlock(&schedule, buffer + at, decipher);
  std::memset(&schedule, 0, sizeof schedule);
  return 0;
}

ReturnCode with_installation_key(FunctionId fid, uint8_t *buffer, uint32_t length, ChannelWorkArea *wa,
                                 int decipher) {
  CredentialKey key;
  // For a length of 0 or a bad one, transform returns before it looks at the key, so the file is
  // not read and only Loaded is set.
  if (length % 8 == 0 && length != 0) raiLoadCredentialKey(nullptr, &key);
  else key.Loaded = 0;
  ReturnCode rc = transform(fid, &key, buffer, length, wa, decipher);
  std::memset(&key, 0, sizeof key);
  return rc;
}

}  // namespace

extern "C" ReturnCode raiLoadCredentialKey(const char *path, CredentialKey *key) noexcept {
  std::memset(key, 0, sizeof *key);
  if (path != nullptr) {
    std::snprintf(key->Path, sizeof key->Path, "%s", path);
  } else if (xcsBuildPath(xcsPATH_CREDENTIAL_KEY, nullptr, key->Path, sizeof key->Path) != 0) {
    // Loaded is still 0 from the clearing above, so transform refuses this key.
    key->Error = ENAMETOOLONG;
    return static_cast<ReturnCode>(key->Error);
  }
  ReturnCode rc = rfxReadKeyFile(key->Path, key->Key, sizeof key->Key);
  // Error keeps the read's code, which transform later puts in the caller's error record.
  key->Loaded = rc == 0;
  key->Error = static_cast<int32_t>(rc);
  return rc;
}

extern "C" ReturnCode raiSaveData(uint8_t *buffer, uint32_t length, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_raiSaveData);
  ReturnCode rc = with_installation_key(KJFN_raiSaveData, buffer, length, wa, 0);
  xtrFNC_EXIT(KJFN_raiSaveData, rc);
  return rc;
}

extern "C" ReturnCode raiRestoreData(uint8_t *buffer, uint32_t length, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_raiRestoreData);
  ReturnCode rc = with_installation_key(KJFN_raiRestoreData, buffer, length, wa, 1);
  xtrFNC_EXIT(KJFN_raiRestoreData, rc);
  return rc;
}

extern "C" ReturnCode raiSaveDataWithKey(const CredentialKey *key, uint8_t *buffer, uint32_t length,
                                         ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_raiSaveData);
  ReturnCode rc = transform(KJFN_raiSaveData, key, buffer, length, wa, 0);
  xtrFNC_EXIT(KJFN_raiSaveData, rc);
  return rc;
}

// A return of 0 means only that the blocks were processed: a key other than the saving one yields
// different bytes and no error.
extern "C" ReturnCode raiRestoreDataWithKey(const CredentialKey *key, uint8_t *buffer, uint32_t length,
                                            ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_raiRestoreData);
  ReturnCode rc = transform(KJFN_raiRestoreData, key, buffer, length, wa, 1);
  xtrFNC_EXIT(KJFN_raiRestoreData, rc);
  return rc;
}
