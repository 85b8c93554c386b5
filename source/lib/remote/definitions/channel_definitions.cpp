/*
 * The channel definition file and the client channel table: opening (the directory
 * and the credential key of each file), reading by name and in name order with the
 * conversion of older records, writing and deleting.
 *
 * Records owned: each ChannelDefFile (private storage, component 20) and the set of
 * this process's live handles (so that a freed or made-up handle is refused before it
 * is read). Locks: the live-handle set's process mutex; the definition mutex of the
 * status table (the work area's copy) around each record read, written or deleted
 * while the work area is attached; a dead holder's mutex counts as obtained, because
 * the keyed file mends itself when opened for update. The keyed file's own change
 * lock lies beneath. A crash leaves at most a half-done change of the keyed file,
 * which its next update open mends.
 */
#include "channel_definitions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_set>

#include "definitions/definition_fields.h"
#include "ffst.h"
#include "internal_services.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "processes.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr ReturnCode kMutexTakenOver = 0x10806079;

std::mutex liveMutex;
std::unordered_set<const ChannelDefFile *> *liveHandles = nullptr;  // guarded by liveMutex

bool live(const ChannelDefFile *h) {
  std::lock_guard<std::mutex> lock(liveMutex);
  return h != nullptr && liveHandles != nullptr && liveHandles->count(h) != 0 &&
         std::memcmp(h->StrucId, "RCHN", 4) == 0;
}

// A handle no caller should pass: a fault of the channel code itself.
ReturnCode bad_handle(FunctionId fid, const ChannelDefFile *h, ChannelWorkArea *wa) {
  xcsFFST(kComponent, xtrFID_INDEX(fid), 1, rrcE_BAD_PARAMETER,
          xcsInserts(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)), 0, "Invalid Handle"), nullptr, 0, 0);
  rrxError(&wa->Error, rrcE_BAD_PARAMETER, 0, 0, -1, "Invalid Handle", 0, nullptr, 0, nullptr);
  return rrcE_BAD_PARAMETER;
}

// The definition mutex for one record, when the work area is attached to the status table.
class DefinitionLock {
 public:
  explicit DefinitionLock(ChannelWorkArea *wa) : wa_(wa) {
    if (wa->StatusTable == nullptr) return;
    rc_ = xcsRequestMutexSem(wa->DefinitionMutex, -1);
    if (rc_ == kMutexTakenOver) rc_ = 0;
    held_ = rc_ == 0;
    if (rc_ != 0) rrxError(&wa->Error, rc_, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  }
  ~DefinitionLock() {
    if (held_) xcsReleaseMutexSem(wa_->DefinitionMutex);
  }
  DefinitionLock(const DefinitionLock &) = delete;
  DefinitionLock &operator=(const DefinitionLock &) = delete;
  ReturnCode rc() const { return rc_; }

 private:
  ChannelWorkArea *wa_;
  ReturnCode rc_ = 0;
  bool held_ = false;
};

ReturnCode file_error(ChannelWorkArea *wa, ReturnCode keyed, const char *name) {
  rrxError(&wa->Error, rrcE_FILE_ERROR, static_cast<int32_t>(keyed), 0, -1, name, 0, nullptr, 0, nullptr);
  return rrcE_FILE_ERROR;
}

// The directory of the file to open (Algorithms of opening, step 2).
ReturnCode directory_of(const char *name, bool client, ChannelWorkArea *wa, std::string *dir) {
  const bool named = name != nullptr && name[0] != '\0';
  const char *lib = getenv("KJCHLLIB");
  if (named && lib != nullptr && lib[0] != '\0') {
    *dir = lib;
    return 0;
  }
  SubpoolHandle subpool = wa->Subpool;
  uint16_t value = xcsQV_DATA_DIRECTORY;
  if (wa->Hconn == -1 && named) {
    // Client table or a named file without a connection: the installation's data directory.
    (void)client;
    subpool = xcsIC_SYSTEM_SUBPOOL;
    value = xcsQV_DATA_ROOT;
  } else if (wa->Hconn != -1) {
    int32_t cc = 0, reason = 0;
    lpiQueryHpool(wa->Hconn, &subpool, &cc, &reason);
    if (reason != 0) {
      rrxError(&wa->Error, static_cast<uint32_t>(reason), 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
      return static_cast<ReturnCode>(reason);
    }
  }
  char buffer[1024];
  uint16_t length = sizeof buffer - 1;
  ReturnCode rc = xcsQueryValueForSubpool(subpool, value, buffer, &length);
  if (rrxCLASS(rc) >= 0x20) {
    rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return rc;
  }
  dir->assign(buffer, strnlen(buffer, length));
  return 0;
}

// The stored credentials deciphered in place; a reader without the key gets blanks.
void restore_credentials(ChannelDefFile *h, ChannelDefinitionRecord *d, ChannelWorkArea *wa) {
  auto *credentials = reinterpret_cast<uint8_t *>(d->UserIdentifier);
  if (!h->Key.Loaded || raiRestoreDataWithKey(&h->Key, credentials, raiSTORED_CREDENTIALS_LENGTH, wa) != 0)
    std::memset(credentials, ' ', raiSTORED_CREDENTIALS_LENGTH);
  d->CredentialsEnciphered = 0;
}

/*
 * Converts the record just read (recordLength bytes stored; *length the buffer's size)
 * to version 6 in place, deciphers its credentials, and sets *length to the length the
 * converted record needs: 0x10809902 when that exceeds the buffer. Nothing outside the
 * buffer, or beyond the bytes read, is touched.
 */
ReturnCode convert_channel(ChannelDefFile *h, uint8_t *buffer, int32_t recordLength, uint16_t *length,
                           ChannelWorkArea *wa) {
  const int32_t capacity = *length;
  const int32_t read = recordLength < capacity ? recordLength : capacity;
  auto word = [&](int32_t at) {
    int32_t v;
    std::memcpy(&v, buffer + at, 4);
    return v;
  };
  if (read < 24) return file_error(wa, rflRC_SHORT_READ, rrxDEFINITION_FILE);
  const int32_t version = word(20);
  int32_t base;
  switch (version) {
    case 1: base = 984; break;
    case 2: base = 1312; break;
    case 3: base = 1480; break;
    default:
      if (read < 1496) return capacity < recordLength ? (*length = static_cast<uint16_t>(recordLength), rrcW_TRUNCATED)
                                                      : file_error(wa, rflRC_SHORT_READ, rrxDEFINITION_FILE);
      base = word(1492);
      break;
  }
  if (version < 1 || base < 984 || base > rrxKJCD_LENGTH_V6 || base > recordLength)
    return file_error(wa, rflRC_SHORT_READ, rrxDEFINITION_FILE);
  // The fixed part can be converted only when the buffer holds it and the record's own part was read.
  const bool whole = capacity >= rrxDEFINITION_FIXED_LENGTH && read >= base;
  auto *d = reinterpret_cast<ChannelDefinitionRecord *>(buffer);
  int32_t result = recordLength;
  if (base != rrxKJCD_LENGTH_V6) {
    const int32_t lists = version >= 4 && base + 12 <= read ? word(base + 8) : 0;
    int32_t tail = (recordLength - base - lists) & ~3;
    if (lists < 0 || tail < 0) return file_error(wa, rflRC_SHORT_READ, rrxDEFINITION_FILE);
    if (tail > rrxDEFINITION_FIXED_LENGTH - rrxKJCD_LENGTH_V6) tail = rrxDEFINITION_FIXED_LENGTH - rrxKJCD_LENGTH_V6;
    if (whole) {
      // The exit lists first: the tail's new place may cover where they lie now.
      if (lists > 0 && lists <= capacity - rrxDEFINITION_FIXED_LENGTH && base + tail + lists <= read)
        std::memmove(buffer + rrxDEFINITION_FIXED_LENGTH, buffer + base + tail, static_cast<size_t>(lists));
      uint8_t saved[rrxDEFINITION_FIXED_LENGTH - rrxKJCD_LENGTH_V6] = {};
      std::memcpy(saved, buffer + base, static_cast<size_t>(tail));
      // A record without a tail must not keep what the buffer held there (a stale enciphered flag).
      std::memset(buffer + rrxKJCD_LENGTH_V6, 0, rrxDEFINITION_FIXED_LENGTH - rrxKJCD_LENGTH_V6);
      std::memcpy(buffer + rrxKJCD_LENGTH_V6, saved, static_cast<size_t>(tail));
      if (tail > 0 && version < 5) d->LastWriteTime = static_cast<int32_t>(time(nullptr));
      ChannelDefinitionRecord defaults;
      rriDefaultDefinition(&defaults);
      std::memcpy(buffer + base, reinterpret_cast<const uint8_t *>(&defaults) + base,
                  static_cast<size_t>(rrxKJCD_LENGTH_V6 - base));
      rriSetLongMCAUserId(d);
    }
    if (version >= 4) {
      result = rrxDEFINITION_FIXED_LENGTH + 2 + lists;
    } else if (whole) {
      const int32_t stripped = rriSingleExitsLength(d);
      if (capacity < 1802 + stripped) {
        result = 1802 + stripped;
        d->ExitListsLength = 0;
      } else {
        d->ExitListsLength = rriSingleExitsToLists(d);
        result = rrxDEFINITION_FIXED_LENGTH + 2 + d->ExitListsLength;
      }
    } else {
      result = 1802 + 3 * (128 + 32);  // the most the lists can take: enough to read it whole
    }
  }
  if (whole || (capacity >= rrxDEFINITION_FIXED_LENGTH && base == rrxKJCD_LENGTH_V6)) {
    d->Version = 6;
    d->StrucLength = rrxKJCD_LENGTH_V6;
    d->MsgExitsDefined = d->SendExitsDefined = d->ReceiveExitsDefined = 0;
    d->MsgExitPtr = d->MsgUserDataPtr = d->SendExitPtr = d->SendUserDataPtr = 0;
    d->ReceiveExitPtr = d->ReceiveUserDataPtr = 0;
    if (d->CredentialsEnciphered == 1) restore_credentials(h, d, wa);
  }
  ReturnCode rc = result > capacity ? rrcW_TRUNCATED : 0;
  *length = static_cast<uint16_t>(result > 0xFFFF ? 0xFFFF : result);
  return rc;
}

// A record read (0 or truncated) becomes current and is converted.
ReturnCode take_record(ChannelDefFile *h, ReturnCode keyed, void *buffer, int32_t recordLength, uint16_t *length,
                       ChannelWorkArea *wa) {
  if (keyed != 0 && keyed != rflRC_TRUNCATED) return keyed;
  h->Current = 1;
  std::memcpy(h->CurrentKey, h->File->CurrentKey, sizeof h->CurrentKey);
  return convert_channel(h, static_cast<uint8_t *>(buffer), recordLength, length, wa);
}

void trace_definition(FunctionId fid, const ChannelDefinitionRecord *d) {
  ChannelDefinitionRecord masked;
  std::memcpy(&masked, d, sizeof masked);
  rriMaskCredentials(&masked);
  xtr_data(kComponent, xtrFID_INDEX(fid), &masked, sizeof masked);
}

}  // namespace

extern "C" ReturnCode rrxOpenChannelDef(int32_t mode, int32_t /*reserved*/, const char *fileName,
                                        ChannelDefFile **handle, ChannelWorkArea *wa) noexcept {
  xtrCEI_ENTRY(KJFN_rrxOpenChannelDef);
  ReturnCode rc = 0;
  *handle = nullptr;
  const bool client = fileName != nullptr && (fileName[0] == '*' || fileName[0] == '!');
  const bool fromServer = fileName != nullptr && fileName[0] == '!' && getenv("KJSERVER") != nullptr;
  KeyedRecordFileHandle *file = nullptr;
  std::string path, keyPath;
  if (!fromServer) {
    std::string dir;
    rc = directory_of(fileName, client, wa, &dir);
    if (rc == 0) {
      const char *table = getenv("KJCHLTAB");
      std::string name = fileName == nullptr || fileName[0] == '\0' ? rrxDEFINITION_FILE
                         : client ? (table != nullptr && table[0] != '\0' ? table : rrxCLIENT_CHANNEL_TABLE)
                                  : fileName;
      path = dir + "/" + name;
      ReturnCode keyed = rflOpen(path.c_str(), rrxCHANNEL_NAME_LENGTH,
                                 mode == rrxOPEN_UPDATE ? rflMODE_UPDATE : rflMODE_READ, &file);
      if (keyed != 0) {
        rc = keyed == rflRC_NOT_KEYED_FILE ? rrcE_FILE_FORMAT_ERROR
             : keyed == rflRC_NO_FILE      ? rrcE_FILE_NOT_FOUND
                                           : rrcE_FILE_ERROR;
        rrxError(&wa->Error, rc, static_cast<int32_t>(keyed), 0, -1, path.c_str(), 0, nullptr, 0, nullptr);
      }
      // A client table goes with the key file beside it; everything else uses the installation's.
      if (client) keyPath = path.substr(0, path.rfind('/') + 1) + raiCREDENTIAL_KEY_FILE;
    }
  }
  ChannelDefFile *h = nullptr;
  if (rc == 0) {
    rc = xcsGetMemT(kComponent, xtrFID_INDEX(KJFN_rrxOpenChannelDef), sizeof(ChannelDefFile), &h);
    if (rc != 0) {
      rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
      if (file != nullptr) rflClose(file);
    }
  }
  if (rc == 0) {
    std::memset(h, 0, sizeof *h);
    std::memcpy(h->StrucId, "RCHN", 4);
    h->File = file;
    h->Update = mode == rrxOPEN_UPDATE;
    std::memset(h->CurrentKey, ' ', sizeof h->CurrentKey);
    std::snprintf(h->Path, sizeof h->Path, "%s", path.c_str());
    raiLoadCredentialKey(keyPath.empty() ? nullptr : keyPath.c_str(), &h->Key);
    try {
      std::lock_guard<std::mutex> lock(liveMutex);
      if (liveHandles == nullptr) liveHandles = new std::unordered_set<const ChannelDefFile *>;
      liveHandles->insert(h);
      *handle = h;
    } catch (...) {
      if (file != nullptr) rflClose(file);
      xcsFreeMem(kComponent, h);
      rc = 0x20006035;
      rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    }
  }
  xtrCEI_EXIT(KJFN_rrxOpenChannelDef, rc);
  return rc;
}

extern "C" ReturnCode rrxCloseChannelDef(ChannelDefFile *h, ChannelWorkArea *wa) noexcept {
  xtrCEI_ENTRY(KJFN_rrxCloseChannelDef);
  ReturnCode rc = 0;
  if (!live(h)) {
    rc = bad_handle(KJFN_rrxCloseChannelDef, h, wa);
  } else {
    {
      std::lock_guard<std::mutex> lock(liveMutex);
      liveHandles->erase(h);
    }
    ReturnCode keyed = h->File != nullptr ? rflClose(h->File) : 0;
    if (keyed != 0) rc = file_error(wa, keyed, h->Path);
    std::memset(&h->Key, 0, sizeof h->Key);
    h->StrucId[0] = '?';
    xcsFreeMem(kComponent, h);
  }
  xtrCEI_EXIT(KJFN_rrxCloseChannelDef, rc);
  return rc;
}

extern "C" ReturnCode rrxReadChannelDef(ChannelDefFile *h, const char *channelName, int32_t /*reserved*/,
                                        uint16_t *length, void *buffer, ChannelWorkArea *wa) noexcept {
  xtrCEI_ENTRY(KJFN_rrxReadChannelDef);
  ReturnCode rc = 0;
  if (!live(h) || h->File == nullptr) {
    rc = bad_handle(KJFN_rrxReadChannelDef, h, wa);
  } else {
    DefinitionLock lock(wa);
    rc = lock.rc();
    if (rc == 0) {
      h->Current = 0;
      char key[rrxCHANNEL_NAME_LENGTH];
      rriPad(key, sizeof key, channelName, sizeof key);
      int32_t recordLength = *length;
      ReturnCode keyed = rflReadK(h->File, key, buffer, &recordLength, rflREAD_EQUAL);
      if (keyed == rflRC_NOT_FOUND) {
        rc = rrcE_CHANNEL_NOT_FOUND;
        rrxError(&wa->Error, rc, 0, 0, rrxCHANNEL_NAME_LENGTH, key, -1, rrxDEFINITION_FILE, 0, nullptr);
      } else if (keyed != 0 && keyed != rflRC_TRUNCATED) {
        rc = file_error(wa, keyed, rrxDEFINITION_FILE);
      } else {
        rc = take_record(h, keyed, buffer, recordLength, length, wa);
      }
    }
  }
  xtrCEI_EXIT(KJFN_rrxReadChannelDef, rc);
  return rc;
}

namespace {

// The shared step of GetFirst and GetNext: the definition after the keyed file's current key.
ReturnCode read_next(ChannelDefFile *h, uint16_t *length, void *buffer, ChannelWorkArea *wa) {
  int32_t recordLength = *length;
  ReturnCode keyed = rflReadK(h->File, h->File->CurrentKey, buffer, &recordLength, rflREAD_NEXT);
  if (keyed == rflRC_NOT_FOUND || keyed == rflRC_NO_HANDLE) return rrcE_NOT_FOUND;
  if (keyed != 0 && keyed != rflRC_TRUNCATED) return file_error(wa, keyed, rrxDEFINITION_FILE);
  return take_record(h, keyed, buffer, recordLength, length, wa);
}

}  // namespace

extern "C" ReturnCode rrxGetFirstChannelDef(ChannelDefFile *h, const char *startName, uint16_t *length,
                                            void *buffer, ChannelWorkArea *wa) noexcept {
  xtrCEI_ENTRY(KJFN_rrxGetFirstChannelDef);
  ReturnCode rc = 0;
  if (!live(h)) {
    rc = bad_handle(KJFN_rrxGetFirstChannelDef, h, wa);
  } else if (h->File == nullptr) {
    rc = rriServerDefinition(length, buffer, wa);
  } else {
    DefinitionLock lock(wa);
    rc = lock.rc();
    if (rc == 0) {
      h->Current = 0;
      std::memset(h->File->CurrentKey, 0, rrxCHANNEL_NAME_LENGTH);
      if (startName != nullptr)
        std::memcpy(h->File->CurrentKey, startName, strnlen(startName, rrxCHANNEL_NAME_LENGTH));
      rc = read_next(h, length, buffer, wa);
    }
  }
  xtrCEI_EXIT(KJFN_rrxGetFirstChannelDef, rc);
  return rc;
}

extern "C" ReturnCode rrxGetNextChannelDef(ChannelDefFile *h, uint16_t *length, void *buffer,
                                           ChannelWorkArea *wa) noexcept {
  xtrCEI_ENTRY(KJFN_rrxGetNextChannelDef);
  ReturnCode rc = 0;
  if (!live(h)) {
    rc = bad_handle(KJFN_rrxGetNextChannelDef, h, wa);
  } else if (h->File == nullptr) {
    rc = rrcE_NOT_FOUND;  // the one definition of KJSERVER was the first
  } else {
    DefinitionLock lock(wa);
    rc = lock.rc();
    if (rc == 0) {
      h->Current = 0;
      rc = read_next(h, length, buffer, wa);
    }
  }
  xtrCEI_EXIT(KJFN_rrxGetNextChannelDef, rc);
  return rc;
}

extern "C" ReturnCode rrxWriteChannelDef(ChannelDefFile *h, ChannelDefinitionRecord *d,
                                         ChannelWorkArea *wa) noexcept {
  xtrCEI_ENTRY(KJFN_rrxWriteChannelDef);
  ReturnCode rc = 0;
  uint8_t *stored = nullptr;
  if (!live(h) || h->File == nullptr) {
    rc = bad_handle(KJFN_rrxWriteChannelDef, h, wa);
  } else {
    trace_definition(KJFN_rrxWriteChannelDef, d);
    std::memcpy(d->ShortConnectionName, d->ConnectionName, sizeof d->ShortConnectionName);
    if (d->ChannelType == rrxCT_CLUSSDR && (d->XmitQName[0] == ' ' || d->XmitQName[0] == '\0'))
      rriPad(d->XmitQName, sizeof d->XmitQName, "SYSTEM.CLUSTER.TRANSMIT.QUEUE", sizeof d->XmitQName);
    d->LastWriteTime = static_cast<int32_t>(time(nullptr));
    // Enciphered whenever either half holds anything: a blank user must not leave a password in the clear.
    d->CredentialsEnciphered = rriBlank(d->UserIdentifier, raiSTORED_CREDENTIALS_LENGTH) ? 0 : 1;
    if (d->ExitListsLength < 0 || d->ExitListsLength > rrxMAX_EXIT_LISTS_LENGTH) {
      ChannelDefinitionRecord masked;
      std::memcpy(&masked, d, sizeof masked);
      rriMaskCredentials(&masked);
      DumpTripletList *dumps = nullptr;
      xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "Channel ExitListsLen too large", &masked, sizeof masked);
      xcsFFST(kComponent, xtrFID_INDEX(KJFN_rrxWriteChannelDef), 1, rrcE_BAD_PARAMETER,
              xcsInserts(static_cast<uint32_t>(d->ExitListsLength), 0, "ExitListsLength"), dumps, 0, 0);
      rrxError(&wa->Error, rrcE_BAD_PARAMETER, d->ExitListsLength, 0, -1, "ExitListsLength", 0, nullptr, 0, nullptr);
      rc = rrcE_BAD_PARAMETER;
    }
    const int32_t recordLength = rrxDEFINITION_FIXED_LENGTH + (rc == 0 ? d->ExitListsLength : 0);
    if (rc == 0) {
      rc = xcsGetMemT(kComponent, xtrFID_INDEX(KJFN_rrxWriteChannelDef), static_cast<uint32_t>(recordLength), &stored);
      if (rc != 0) rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    }
    if (rc == 0) {
      // The fields that live only in memory are cleared in the caller's record, as its
      // readers expect; the cluster list stays there and is stored as 0. The credentials
      // are enciphered in the stored copy alone, so the caller's stay clear on every path.
      std::memset(d->MsgExit, 0, 3 * sizeof d->MsgExit);
      std::memset(d->MsgUserData, 0, 3 * sizeof d->MsgUserData);
      d->MsgExitsDefined = d->SendExitsDefined = d->ReceiveExitsDefined = 0;
      d->MsgExitPtr = d->MsgUserDataPtr = d->SendExitPtr = d->SendUserDataPtr = 0;
      d->ReceiveExitPtr = d->ReceiveUserDataPtr = 0;
      std::memcpy(stored, d, static_cast<size_t>(recordLength));
      auto *s = reinterpret_cast<ChannelDefinitionRecord *>(stored);
      s->ClusterPtr = 0;
      s->ClustersDefined = 0;
      s->LongMCAUserIdPtr = s->LongRemoteUserIdPtr = 0;
      s->Version = 6;
      s->StrucLength = rrxKJCD_LENGTH_V6;
      if (s->CredentialsEnciphered) {
        rc = raiSaveDataWithKey(&h->Key, reinterpret_cast<uint8_t *>(s->UserIdentifier), raiSTORED_CREDENTIALS_LENGTH,
                                wa);
        if (rc != 0) d->CredentialsEnciphered = 0;
      }
    }
    if (rc == 0) {
      DefinitionLock lock(wa);
      rc = lock.rc();
      if (rc == 0) {
        const bool replace = h->Current && std::memcmp(h->CurrentKey, d->ChannelName, rrxCHANNEL_NAME_LENGTH) == 0;
        ReturnCode keyed = replace ? rflUpdate(h->File, stored, recordLength) : rflWrite(h->File, stored, recordLength);
        if (keyed == rflRC_DUPLICATE_KEY)
          rc = rrcE_ALREADY_EXISTS;
        else if (keyed != 0)
          rc = file_error(wa, keyed, rrxDEFINITION_FILE);
        else
          h->Current = 0;
      }
    }
  }
  if (stored != nullptr) {
    std::memset(stored, 0, rrxDEFINITION_FIXED_LENGTH);
    xcsFreeMem(kComponent, stored);
  }
  xtrCEI_EXIT(KJFN_rrxWriteChannelDef, rc);
  return rc;
}

extern "C" ReturnCode rriDeleteChannelDef(ChannelDefFile *h, const char *channelName, ChannelWorkArea *wa) noexcept {
  xtrCEI_ENTRY(KJFN_rriDeleteChannelDef);
  ReturnCode rc = 0;
  if (!live(h) || h->File == nullptr) {
    rc = bad_handle(KJFN_rriDeleteChannelDef, h, wa);
  } else {
    DefinitionLock lock(wa);
    rc = lock.rc();
    if (rc == 0) {
      char key[rrxCHANNEL_NAME_LENGTH];
      rriPad(key, sizeof key, channelName, sizeof key);
      ReturnCode keyed = rflDelete(h->File, key, sizeof key);
      if (keyed == rflRC_NOT_FOUND) {
        rc = rrcE_CHANNEL_NOT_FOUND;
        rrxError(&wa->Error, rc, 0, 0, rrxCHANNEL_NAME_LENGTH, key, 0, nullptr, 0, nullptr);
      } else if (keyed != 0) {
        rc = file_error(wa, keyed, rrxDEFINITION_FILE);
      } else {
        h->Current = 0;
      }
    }
  }
  xtrCEI_EXIT(KJFN_rriDeleteChannelDef, rc);
  return rc;
}
