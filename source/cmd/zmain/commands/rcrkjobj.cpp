/*
 * rcrkjobj: recreates objects of a running queue manager from their media
 * images in its recovery log, and rebuilds the channel synchronisation file
 * AKJRSYNA.DAT from the channel batch pads.
 *
 *   rcrkjobj [-m QueueManagerName] [-z] -t ObjectType [ObjectName]
 *   rcrkjobj ?                                 the usage alone
 *
 * ObjectName may be generic (a trailing "*"); syncfile names itself and
 * passes an operand over. "all" recreates processes, the channel pads,
 * queues and namelists. Failures shown go to the queue manager's error log
 * as well. -z shows nothing.
 *
 * The synchronisation file is built beside the old one and renamed over it
 * only once it is whole and on disk: a rebuild that fails leaves the old
 * file as it was. A pad whose record repeats the key of an earlier one is
 * obsolete and deleted.
 *
 * Exit status: the final code through zutMapRCTo8bit (0 recreated).
 * Single-threaded.
 */
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "durable_files.h"
#include "keyed_file/keyed_record_file.h"
#include "media_commands.h"
#include "paths.h"
#include "configuration_files.h"
#include "directory_tree.h"
#include "control/channel_services.h"
#include "sync/channel_sync_store.h"
#include "work_area/channel_work_area.h"

namespace {

constexpr const char *kSyncFileName = rrxSYNC_FILE;
constexpr int32_t kSyncKeyLength = rrxSYNC_KEY_LENGTH;
constexpr int32_t kSyncRecordLength = rrxSYNC_KEY_RECORD_LENGTH;
// A pad read: the request's pad, offset and length words and its 20-byte result area (32 bytes), then
// the pad's data, which begins with the channel's record as the channels write it.
constexpr int32_t kPadRead = 492;
constexpr int32_t kPadRequestHeader = 32;
constexpr int32_t kPadDataWanted = 456;
static_assert(kPadRequestHeader + kSyncRecordLength <= kPadRead, "the record lies inside the read");
constexpr ReturnCode kSyncComplete = rrcI_SYNC_PROG_COMPLETE;

ReturnCode RebuildSingleObject(KJHCONN hconn, ObjectSelector *s, bool quiet) {
  int32_t compCode = 0, reason = 0;
  lpiSPIRebuildObject(hconn, s, &compCode, &reason);
  ReturnCode rc = 0;
  if (compCode != KJCC_OK && (rc = zsl::object_call_failure(reason)) == 0) {
    switch (reason) {
      case 4004: rc = lrcE_OBJECT_IN_USE; break;
      case lpiRC_IMAGE_NOT_AVAILABLE: rc = lrcE_S_IMAGE_NOT_AVAILABLE; break;
      case lpiRC_NEVER_BEEN_BETTER: rc = lrcW_S_NEVER_BEEN_BETTER; break;
      default: rc = lrcE_UNEXPECTED_ERROR; break;
    }
  }
  if (rc == 0 || rc == lrcE_S_IMAGE_NOT_AVAILABLE || rc == lrcW_S_NEVER_BEEN_BETTER || rc == lrcE_OBJECT_IN_USE ||
      rc == lrcE_S_TEMPORARY_OBJECT)
    if (ReturnCode shown = zsl::object_message(rc == 0 ? lrcI_CSPRC_OBJECT_RECREATED : rc, *s, quiet)) return shown;
  return rc;
}

ReturnCode sync_directory(const std::string &path) {
  const std::string dir = path.substr(0, path.rfind('/'));
  const int fd = xcsIoOpen(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return static_cast<ReturnCode>(errno);
  const ReturnCode rc = xcsIoFsync(fd) == 0 ? 0 : static_cast<ReturnCode>(errno);
  (void)xcsIoClose(fd);
  return rc;
}

ReturnCode sync_file(const std::string &path) {
  const int fd = xcsIoOpen(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return static_cast<ReturnCode>(errno);
  const ReturnCode rc = xcsIoFsync(fd) == 0 ? 0 : static_cast<ReturnCode>(errno);
  if (xcsIoClose(fd) != 0 && rc == 0) return static_cast<ReturnCode>(errno);
  return rc;
}

// The queue manager's synchronisation file, in its directory as kjs.ini names it: its path, or false with the
// failure recorded.
bool rbdGetSyncName(const char qmName[zsl::kObjectNameLength], std::string *path, ChannelErrorRecord *error) {
  char name[zsl::kObjectNameLength + 1] = {};
  std::memcpy(name, qmName, zsl::kObjectNameLength);
  for (size_t n = zsl::kObjectNameLength; n > 0 && name[n - 1] == ' ';) name[--n] = '\0';
  char prefix[zutPREFIX_LENGTH + 1] = {}, directory[zutQM_NAME_LENGTH + 1] = {}, full[XCS_MAX_PATH + 1] = {};
  ReturnCode rc = zutPreReadMachineIniFile(0, name, prefix, directory, nullptr, nullptr);
  if (rc == 0 && prefix[0] == '\0') rc = lpiRC_Q_MGR_DOES_NOT_EXIST;
  if (rc == 0) rc = zutCreateRootDirName(prefix, directory, full, sizeof full);
  if (rc != 0) {
    (void)rrxError(error, rrcE_FILE_ERROR, static_cast<int32_t>(rc), 0, -1, kSyncFileName, 0, nullptr, 0, nullptr);
    return false;
  }
  *path = std::string(full) + "/" + kSyncFileName;
  return true;
}

// Removes the file; one that is not there is no failure.
bool rbdDeleteSyncFile(const std::string &path) { return xcsIoUnlink(path.c_str()) == 0 || errno == ENOENT; }

/*
 * One pad's record into the new file: 0, or the failure recorded. A record
 * whose key the file holds already makes the pad obsolete: it is deleted.
 * *highest keeps the largest last word of the records written.
 */
ReturnCode copy_pad(KJHCONN hconn, const zsl::ObjectName &pad, KeyedRecordFileHandle *file, uint32_t *highest,
                    ChannelErrorRecord *error) {
  char name[zsl::kObjectNameLength];
  std::memcpy(name, pad.data(), sizeof name);
  KJHOBJ hobj = KJHO_UNUSABLE_HOBJ;
  int32_t compCode = 0, reason = 0;
  lpiSPIOpenScratchPad(hconn, name, &hobj, &compCode, &reason);
  if (compCode == KJCC_FAILED) {
    (void)rrxError(error, lrcE_UNEXPECTED_ERROR, reason, 0, zsl::kObjectNameLength, name, 0, nullptr, 0, nullptr);
    return lrcE_UNEXPECTED_ERROR;
  }
  alignas(4) uint8_t buffer[kPadRead] = {};
  const int32_t words[3] = {0, 0, kPadDataWanted};
  std::memcpy(buffer, words, sizeof words);
  int32_t size = kPadRead;
  lpiSPIQueryScratchPad(hconn, hobj, 1, &size, buffer, &compCode, &reason);
  ReturnCode rc = 0;
  bool obsolete = false;
  // The store cuts the length asked for to the pad's: a pad too short for a record holds none.
  int32_t returned = 0;
  std::memcpy(&returned, buffer + 8, sizeof returned);
  if (compCode != KJCC_FAILED && returned < kSyncRecordLength) {
    compCode = KJCC_FAILED;
    reason = KJRC_DATA_LENGTH_ERROR;
  }
  if (compCode == KJCC_FAILED) {
    rc = lrcE_UNEXPECTED_ERROR;
    (void)rrxError(error, rc, reason, 0, zsl::kObjectNameLength, name, 0, nullptr, 0, nullptr);
  } else {
    const uint8_t *record = buffer + kPadRequestHeader;
    const ReturnCode written = rflWrite(file, record, kSyncRecordLength);
    if (written == rflRC_DUPLICATE_KEY) {
      obsolete = true;
    } else if (written != 0) {
      rc = rrcE_FILE_ERROR;
      (void)rrxError(error, rc, static_cast<int32_t>(written), 0, -1, kSyncFileName, 0, nullptr, 0, nullptr);
    } else {
      uint32_t last = 0;
      std::memcpy(&last, record + kSyncRecordLength - 4, sizeof last);
      if (last > *highest) *highest = last;
    }
  }
  lpiSPICloseScratchPad(hconn, &hobj, &compCode, &reason);
  if (obsolete) lpiSPIDeleteScratchPad(hconn, name, &compCode, &reason);
  return rc;
}

/*
 * Builds the synchronisation file from the pads: a first record of blanks
 * whose last word is the largest of the others' (at least 2) plus 2, then
 * one record per pad. Written as a new file beside the old one, which it
 * replaces only when whole and synced. The error record's code: 0x9561 on
 * success, else the failure with its inserts.
 */
ReturnCode rbdRebuildSyncFile(KJHCONN hconn, const char qmName[zsl::kObjectNameLength],
                              const std::vector<zsl::ObjectName> &pads, ChannelErrorRecord *error) {
  rrxInitErrorRecord(error);
  std::string path;
  if (!rbdGetSyncName(qmName, &path, error)) return error->Code;
  const std::string fresh = path + ".rebuild";
  if (!rbdDeleteSyncFile(fresh)) {
    (void)rrxError(error, rrcE_DELETED_SYNC_FAILED, errno, 0, -1, fresh.c_str(), 0, nullptr, 0, nullptr);
    return error->Code;
  }
  KeyedRecordFileHandle *file = nullptr;
  if (const ReturnCode rc = rflOpen(fresh.c_str(), kSyncKeyLength, rflMODE_UPDATE, &file); rc != 0) {
    (void)rrxError(error, rrcE_CREATE_SYNC_FAILED, static_cast<int32_t>(rc), 0, -1, fresh.c_str(), 0, nullptr, 0,
                   nullptr);
    return error->Code;
  }
  SyncKeyRecord first;
  std::memset(&first, ' ', sizeof first);
  ReturnCode rc = rflWrite(file, &first, kSyncRecordLength);
  if (rc != 0) (void)rrxError(error, rrcE_FILE_ERROR, static_cast<int32_t>(rc), 0, -1, kSyncFileName, 0, nullptr, 0, nullptr);
  uint32_t highest = 2;
  for (const zsl::ObjectName &pad : pads) {
    if (rc != 0) break;
    // Only the channel batch pads hold synchronisation records.
    if (std::memcmp(pad.data(), zsl::kChannelPads, std::strlen(zsl::kChannelPads) - 1) != 0) continue;
    rc = copy_pad(hconn, pad, file, &highest, error);
  }
  if (rc == 0) {
    SyncKeyRecord head;
    int32_t length = kSyncRecordLength;
    rc = rflReadK(file, &first, &head, &length, rflREAD_EQUAL);
    if (rc == 0) {
      head.PadNumber = highest + 2;
      rc = rflUpdate(file, &head, kSyncRecordLength);
    }
    if (rc != 0) (void)rrxError(error, rrcE_FILE_ERROR, static_cast<int32_t>(rc), 0, -1, kSyncFileName, 0, nullptr, 0, nullptr);
  }
  const ReturnCode closed = rflClose(file);
  if (rc == 0 && closed != 0) {
    rc = closed;
    (void)rrxError(error, rrcE_FILE_ERROR, static_cast<int32_t>(rc), 0, -1, kSyncFileName, 0, nullptr, 0, nullptr);
  }
  // The old file is replaced only by a whole new one that is on disk, and the rename is made durable.
  if (rc == 0 && (rc = sync_file(fresh)) == 0 && (rc = xcsIoRename(fresh.c_str(), path.c_str()) == 0 ? 0 : errno) == 0)
    rc = sync_directory(path);
  if (rc != 0) {
    (void)rrxError(error, rrcE_FILE_ERROR, static_cast<int32_t>(rc), 0, -1, kSyncFileName, 0, nullptr, 0, nullptr);
    (void)rbdDeleteSyncFile(fresh);
    return error->Code;
  }
  (void)rrxError(error, kSyncComplete, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  return error->Code;
}

// The syncfile kind: the pads recreated quietly, then the file rebuilt from them.
ReturnCode recreate_sync_file(KJHCONN hconn, SubpoolHandle subpool, const char name[zsl::kObjectNameLength],
                              const char qmName[zsl::kObjectNameLength], bool quiet, bool *shown) {
  std::vector<zsl::ObjectName> pads;
  ReturnCode rc = zsl::generic_objects(hconn, zsl::kRecreateObject, name, zsl::kSyncFileType, true,
                                       RebuildSingleObject, &pads);
  ChannelErrorRecord error;
  rrxInitErrorRecord(&error);
  if (rc == 0 || rc == lrcE_UNKNOWN_OBJECT_NAME || rc == lrcW_S_NEVER_BEEN_BETTER || rc == lrcE_S_MEDIA_REC_DISALLOWED)
    rc = rbdRebuildSyncFile(hconn, qmName, pads, &error);
  if (!quiet) {
    if (rc == lrcE_S_IMAGE_NOT_AVAILABLE || rc == lrcE_OBJECT_IN_USE || rc == lrcE_S_TEMPORARY_OBJECT) {
      char word[zsl::kObjectNameLength];
      zutCvtKJNameFromStr("syncfile", word, sizeof word);
      (void)zsl::object_message(rc, zsl::selector_of(zsl::kSyncFileType, word), false);
      *shown = true;
    } else if (rc != 0) {
      const MessageInserts inserts =
          error.Code == rc ? xcsInserts(static_cast<uint32_t>(error.Number1), static_cast<uint32_t>(error.Number2),
                                        error.Text1, error.Text2, error.Text3)
                           : xcsInserts(rc);
      (void)oooDisplayMessage(rc, inserts);
      if (rc != kSyncComplete) (void)oooStoreMsgInErrLog(subpool, rc, inserts);
      *shown = true;
    }
  }
  return rc == kSyncComplete ? 0 : rc;
}

}  // namespace

int main(int argc, char **argv) {
  const zsl::MediaCommandLine m = {zsl::kRecreateObject, RebuildSingleObject, recreate_sync_file,
                                   oooMSG_RCRKJOBJ_USAGE};
  return zsl::media_main(argc, argv, m);
}
