/*
 * Log creation, formatting and deletion (logger_interface.h, log_engine.h).
 *
 * A new log is built in this order: the control file marked NOT BUILT, the
 * extent directory, the creation marker, the formatted primary extents, the
 * marker removed, then the completed control file (CONSISTENT). A crash in
 * the middle leaves either the marker or NOT BUILT behind, so the log is
 * known never to have been completed; the create command removes such a log
 * and starts again. Every file is created with mode 0660 and its directory
 * synced afterwards. Deletion removes the extents that carry the control
 * file's log identity and those a crash left half formatted (no valid
 * header, or one never marked formatted), and tolerates missing files and
 * directories; creation takes over an extent directory that holds only such
 * leftovers, and refuses one that holds another log's extent.
 *
 * Locks: none but the control-file mutex, taken by the writer's formatting
 * of a new extent to clear the disk-full flag. The create and delete
 * commands run while no queue manager uses the log.
 */
#include <cstdio>
#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "log_engine.h"
#include "logger_interface.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr uint32_t kZeroPiece = 32768;
constexpr uint32_t kSmallPiece = 4096;
constexpr uint32_t kCreateFlags = sqloCREATE_NEW | sqloREAD_WRITE | sqloSYNC;
constexpr uint32_t kReplaceFlags = sqloCREATE_REPLACE | sqloREAD_WRITE | sqloSYNC;

bool is_stop(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

// path + name into out; false when it does not fit.
bool path_of(char *out, size_t size, const char *dir, const char *name) {
  const int n = std::snprintf(out, size, "%s%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < size;
}

uint32_t now_seconds() {
  uint32_t t = 0;
  sqlogmt(&t);
  return t;
}

ReturnCode write_zeros(int32_t fd, uint32_t bytes, const void *zeros, uint32_t piece) {
  ReturnCode rc = 0;
  while (rc == 0 && bytes > 0) {
    const uint32_t n = bytes < piece ? bytes : piece;
    rc = sqlowrite(fd, zeros, n, nullptr);
    bytes -= n;
  }
  return rc;
}

// Writes one 4096-byte header block: the header image, then zeros.
ReturnCode Write_Header(int32_t fd, const XHDR &header) {
  unsigned char block[hlgPAGE_SIZE] = {};
  std::memcpy(block, &header, sizeof header);
  return sqlowrite(fd, block, sizeof block, nullptr);
}

ReturnCode delete_extents_up_to(const char *extentDir, uint32_t first, uint32_t last) {
  for (uint32_t n = first;; ++n) {
    char name[hlgEXTENT_NAME_LENGTH];
    hlgExtentFileName(n, name);
    char path[sqloMAX_PATH];
    if (path_of(path, sizeof path, extentDir, name)) sqlodelete(path);
    if (n == last) break;
  }
  return sqlosyncdir(extentDir);
}

// Starts a search for pattern in dir; the caller closes a handle it gets.
ReturnCode find_first(const char *dir, const char *pattern, SqloFindHandle **search, SqloFindEntry *entry) {
  char full[sqloMAX_PATH];
  uint32_t count = 1;
  *search = nullptr;
  return path_of(full, sizeof full, dir, pattern) ? sqlofindf(full, search, entry, &count) : hrcE_SQLO_PATH;
}

// The result of looking for any name in dir: 0 something there, 0x20806821 empty.
ReturnCode probe_directory(const char *dir) {
  SqloFindHandle *search = nullptr;
  SqloFindEntry entry;
  const ReturnCode rc = find_first(dir, "*", &search, &entry);
  if (search != nullptr) sqlofindclose(search);
  return rc;
}

// What an extent file of a log's directory holds.
enum class ExtentFile {
  kOfLog,       // a formatted extent of the log asked about
  kOtherLog,    // a formatted extent of another log
  kUnfinished,  // no valid header copy, or never marked formatted: its formatting never ended, no log can use it
  kUnreadable,  // it cannot be opened or read: not known to be anyone's
};

// Whether a name is an extent's: 'S', seven digits, ".LOG".
bool extent_name(const char *name) {
  bool digits = std::strlen(name) == hlgEXTENT_NAME_LENGTH - 1 && name[0] == 'S' &&
                std::strcmp(name + 8, ".LOG") == 0;
  for (int i = 1; digits && i <= 7; ++i) digits = name[i] >= '0' && name[i] <= '9';
  return digits;
}

/*
 * Reads an extent file's header (quietly: a file without a valid copy is
 * what a crash in the middle of formatting leaves); *empty when its first
 * page holds nothing of the extent.
 */
ExtentFile classify_extent(const char *path, uint32_t logId, bool *empty) {
  XHDR header;
  LogFileDesc desc;
  sqlpgixb(&desc);
  desc.OpenFlags = hlgDESC_READ_ONLY | hlgDESC_QUIET;
  const ReturnCode rc = sqlpgolf(path, &header, &desc);
  *empty = true;
  if (rc == hrcE_SQLP_BADLOG) return ExtentFile::kUnfinished;
  if (rc != 0) return ExtentFile::kUnreadable;
  LogPage page;
  if (sqloseek(desc.Fd, static_cast<int32_t>(hlgEXTENT_HEADER_BYTES), sqloSEEK_SET, nullptr) == 0 &&
      sqloread(desc.Fd, &page, sizeof page, nullptr) == 0)
    *empty = hlgIsNullLSN(page.pageLSN) || sqlpclsn(&page.pageLSN, &header.firstlsn) < 0;
  sqlpgclf(&desc);
  if ((header.state & hlgXHDR_FORMATTED) == 0) return ExtentFile::kUnfinished;
  return header.LogID == logId ? ExtentFile::kOfLog : ExtentFile::kOtherLog;
}

/*
 * An extent directory that is there already when a log is created: what an
 * earlier creation or a crash left of a log never completed (the creation
 * marker, extents whose formatting never ended) is removed; an extent with a
 * valid header belongs to another log, and the directory is refused
 * (0x20806815). Other names are left alone.
 */
ReturnCode reuse_extent_directory(const char *extentDir) {
  SqloFindHandle *search = nullptr;
  SqloFindEntry entry;
  uint32_t count = 1;
  ReturnCode rc = find_first(extentDir, "*", &search, &entry);
  bool removed = false;
  while (rc == 0) {
    char path[sqloMAX_PATH];
    const bool marker = std::strcmp(entry.Name, hlgCREATION_MARKER_NAME) == 0;
    if ((marker || extent_name(entry.Name)) && path_of(path, sizeof path, extentDir, entry.Name)) {
      bool empty = true;
      const ExtentFile kind = marker ? ExtentFile::kUnfinished : classify_extent(path, 0, &empty);
      if (kind == ExtentFile::kOfLog || kind == ExtentFile::kOtherLog) {
        rc = hrcE_SQLO_FEXS;
        break;
      }
      if (kind == ExtentFile::kUnfinished) {
        rc = sqlodelete(path);
        if (rc != 0) break;
        removed = true;
      }
    }
    count = 1;
    rc = sqlofindn(search, &entry, &count);
  }
  if (search != nullptr) sqlofindclose(search);
  if (rc == hrcE_SQLO_EOF || rc == hrcE_SQLO_FNEX) rc = 0;
  if (rc == 0 && removed) rc = sqlosyncdir(extentDir);
  return rc;
}

// The log path with a '/' at its end into out; 0x20806819 when it does not fit.
ReturnCode with_slash(const char *logPath, char *out, size_t size) {
  const size_t n = std::strlen(logPath);
  const bool slash = n > 0 && logPath[n - 1] == '/';
  if (n + (slash ? 0 : 1) > hlgMAX_LOG_PATH || n + 2 > size) return hrcE_SQLO_PATH;
  std::memcpy(out, logPath, n);
  if (!slash) out[n] = '/';
  out[n + (slash ? 0 : 1)] = '\0';
  return 0;
}

}  // namespace

extern "C" ReturnCode hliExtentDirectory(const char *logPath, char *out, uint32_t size) noexcept {
  const int n = std::snprintf(out, size, "%s%s/", logPath, hlgEXTENT_DIR_NAME);
  return n >= 0 && static_cast<uint32_t>(n) < size ? 0u : static_cast<ReturnCode>(hrcE_SQLO_PATH);
}

extern "C" ReturnCode sqlpgifl(SQLPDBCB *dbcb, const char *extentDir, ExtentControl *extent,
                               uint32_t closeFile) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgifl);
  ReturnCode rc = 0;
  XHDR &h = extent->Header;
  h.Chk1 = h.Chk2 = 0;
  h.state = 0;
  h.FormatVersion = hlgFORMAT_VERSION;
  std::memcpy(h.Signature, hlgXHDR_SIGNATURE, 6);
  h.CId = now_seconds();
  h.PageCount = h.ExtSize;
  std::memset(h.Reserved1, 0, sizeof h.Reserved1);
  h.Reserved2 = 0;
  sqlpgixb(&extent->Desc);

  void *zeros = nullptr;
  uint32_t piece = kZeroPiece;
  if (xcsGetMem(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgifl), piece, 0, &zeros) != 0) {
    piece = kSmallPiece;
    rc = xcsGetMem(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgifl), piece, 0, &zeros);
    if (rc != 0) rc = hrcE_STORAGE_NOT_AVAILABLE;
  }
  if (zeros != nullptr) std::memset(zeros, 0, piece);

  char name[hlgEXTENT_NAME_LENGTH];
  hlgExtentFileName(h.ExtNum, name);
  char path[sqloMAX_PATH];
  int32_t fd = -1;
  bool opened = false;
  if (rc == 0 && !path_of(path, sizeof path, extentDir, name)) rc = hrcE_SQLO_PATH;
  if (rc == 0) {
    // An extent formatted to be closed is written buffered and synced once
    // before it is marked formatted; one kept open for the writer's pages
    // keeps synchronous writes, which those pages rely on.
#if defined(KJM_LOG_OMIT_SYNC) && KJM_LOG_OMIT_SYNC == 2
    rc = sqloopenp(path, kReplaceFlags & ~sqloSYNC, hlgFILE_MODE, &fd);
#else
    rc = sqloopenp(path, closeFile ? kReplaceFlags & ~sqloSYNC : kReplaceFlags, hlgFILE_MODE, &fd);
#endif
    if (rc == sqloFILE_EXISTED) rc = 0;
    opened = rc == 0;
    if (opened) KJM_CRASH_POINT("logger-extent-created-before-header");
  }
  if (rc == 0) {
    // Both header blocks first, counters 0 and 1, then the pages as zeros, so
    // the file's blocks are allocated before any log page is written to them.
    rc = Write_Header(fd, h);
    if (rc == 0) {
      h.Chk1 = h.Chk2 = 1;
      rc = Write_Header(fd, h);
    }
    if (rc == 0) rc = write_zeros(fd, h.ExtSize * hlgPAGE_SIZE, zeros, piece);
    if (rc == 0) rc = sqlobufreset(fd);
#if !(defined(KJM_LOG_OMIT_SYNC) && KJM_LOG_OMIT_SYNC == 1)
    if (rc == 0) rc = sqlosyncdir(extentDir);
#endif
    KJM_CRASH_POINT("logger-extent-zeroed-before-formatted");
    if (rc == 0) {
      // Formatted: copy 1 with counter 2, then copy 0 with counter 3.
      h.state = hlgXHDR_FORMATTED;
      extent->Desc.Fd = fd;
      extent->Desc.LastCopy = 0;
      rc = sqlpgulf(&h, &extent->Desc);
      if (rc == 0) rc = sqlpgulf(&h, &extent->Desc);
      fd = extent->Desc.Fd;  // sqlpgulf closes the file when it fails
    }
  }
  if (zeros != nullptr) xcsFreeMem(hlgCOMPONENT, zeros);
  if (rc == 0) {
    if (closeFile) {
      rc = sqlpgclf(&extent->Desc);
    } else {
      hlgSetMapAddress(extent->Desc, hlgMAP_NOT_MAPPED);
    }
    if (rc == 0 && dbcb != nullptr && (dbcb->DeleteFlags & hlgDISK_FULL_REPORTED) != 0) {
      hosMutexGuard guard(kjlz_krcbp, &dbcb->ControlMutex);
      if (guard.rc == 0) dbcb->DeleteFlags &= ~hlgDISK_FULL_REPORTED;
    }
  }
  if (rc != 0) {
    if (rc != hrcE_SQLO_DISK && !is_stop(rc)) sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgifl), 1, 0, sizeof rc, &rc);
    if (fd >= 0) sqloclose(fd);
    extent->Desc.Fd = -1;
    if (opened) {
      sqlodelete(path);
      sqlosyncdir(extentDir);
    }
  }
  xtrFNC_EXIT(KJFN_sqlpgifl, rc);
  return rc;
}

extern "C" ReturnCode sqlpgidl(SQLPDBCB *dbcb, const char *extentDir, HlgCreationRecord *record, const LSN *base,
                               uint32_t *lastEID) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgidl);
  ReturnCode rc = 0;
  const bool continued = (record->ContinuationFlags & 0x30u) != 0;
  uint32_t number = continued ? record->FirstExtent : 0;
  uint32_t previous = continued && dbcb != nullptr ? dbcb->Live.LastEID : 0;
  LSN lsn = *base;
  const uint32_t first = number;
  for (uint32_t i = 0; i < record->Primary && rc == 0; ++i) {
    ExtentControl extent;
    std::memset(&extent, 0, sizeof extent);
    extent.Header.ExtNum = number;
    extent.Header.LogID = record->LogId;
    extent.Header.PId = previous;
    extent.Header.ExtSize = record->Pages;
    extent.Header.firstlsn = lsn;
    rc = sqlpgifl(dbcb, extentDir, &extent, 1);
    if (rc == 0) {
      previous = extent.Header.CId;
      number = (number + 1) % hlgEXTENT_NUMBER_MODULUS;
      sqlpalsn(&lsn, static_cast<uint32_t>(record->Pages) * hlgPAGE_SIZE, &lsn);
    } else {
      delete_extents_up_to(extentDir, first, number);
    }
  }
  if (rc == 0) *lastEID = previous;
  xtrFNC_EXIT(KJFN_sqlpgidl, rc);
  return rc;
}

extern "C" ReturnCode sqlpgcdl(const char *logPath, char *extentDir, HlgCreationRecord *record) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgcdl);
  ReturnCode rc = 0;
  char dir[hlgLOG_PATH_BYTES];
  char controlPath[sqloMAX_PATH];
  char markerPath[sqloMAX_PATH];
  int32_t controlFd = -1, markerFd = -1;
  bool madeControl = false, madeDir = false, madeMarker = false;
  LFH lfh;
  std::memset(&lfh, 0, sizeof lfh);

  if (logPath == nullptr || logPath[0] == '\0') {
    rc = hrcE_SQLP_LOG_NOTCREATED;
  } else if ((rc = with_slash(logPath, dir, sizeof dir)) == 0 &&
             (rc = hliExtentDirectory(dir, extentDir, hlgEXTENT_DIR_BYTES)) == 0) {
    if (!path_of(controlPath, sizeof controlPath, dir, hlgCONTROL_FILE_NAME) ||
        !path_of(markerPath, sizeof markerPath, extentDir, hlgCREATION_MARKER_NAME))
      rc = hrcE_SQLO_PATH;
  }
  if (rc == 0) {
    // The directory must be readable (or missing, which the create below tells).
    rc = probe_directory(dir);
    if (rc == hrcE_SQLO_EOF || rc == hrcE_SQLO_FNEX) rc = 0;
  }
  if (rc == 0) {
    lfh.FormatVersion = hlgFORMAT_VERSION;
    lfh.logtype = hlgLOGTYPE_WRITTEN;
    lfh.FirstArchNum = lfh.LastArchNum = lfh.nextArcFile = lfh.firstRecFile = 0xFFFFFFFFu;
    lfh.firstDlteFile = lfh.lastDeleteFile = lfh.RecHeadFile = 0xFFFFFFFFu;
    lfh.hflag1 = hlgLFH_NOT_BUILT;
    lfh.LogId = record->LogId = now_seconds();
    for (LogExtentEntry &e : lfh.Extents) {
      e.ExtNum = hlgFREE_SLOT;
      e.Control = NULL_HSHMEMB;
    }
    rc = sqloopenp(controlPath, kCreateFlags, hlgFILE_MODE, &controlFd);
    if (rc == 0) {
      madeControl = true;
      record->ControlFd = controlFd;
      rc = sqlowrite(controlFd, &lfh, sizeof lfh, nullptr);
      if (rc == 0) rc = sqloseek(controlFd, hlgPAGE_SIZE, sqloSEEK_SET, nullptr);
      lfh.counter1 = lfh.counter2 = 1;
      if (rc == 0) rc = sqlowrite(controlFd, &lfh, sizeof lfh, nullptr);
      if (rc == 0) rc = sqlobufreset(controlFd);
      if (rc == 0) rc = sqlosyncdir(dir);
    }
  }
  if (rc == 0) {
    rc = sqlomkdirp(extentDir, hlgDIRECTORY_MODE);
    if (rc == 0) {
      madeDir = true;
      rc = sqlosyncdir(dir);
    } else if (rc == hrcE_SQLO_FEXS) {
      // Left behind by a log that was never completed, or holding another log.
      rc = reuse_extent_directory(extentDir);
    }
  }
  if (rc == 0) {
    rc = sqloopenp(markerPath, sqloCREATE_REPLACE | sqloWRITE_ONLY, hlgFILE_MODE, &markerFd);
    if (rc == sqloFILE_EXISTED) rc = 0;
    if (rc == 0) {
      madeMarker = true;
      record->MarkerFd = markerFd;
      const char one = '1';
      rc = sqlowrite(markerFd, &one, 1, nullptr);
      ReturnCode r = sqloclose(markerFd);
      markerFd = record->MarkerFd = -1;
      if (rc == 0) rc = r;
      if (rc == 0) rc = sqlosyncdir(extentDir);
    }
  }
  if (rc == 0) {
    lfh.baselsn = record->BaseLSN;
    rc = sqlpgidl(nullptr, extentDir, record, &lfh.baselsn, &lfh.LastEID);
    ReturnCode r = sqlodelete(markerPath);
    if (r == 0) r = sqlosyncdir(extentDir);
    if (r != 0) {
      if (rc != 0) sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgcdl), 7, 0, sizeof rc, &rc);
      rc = r;
    } else {
      madeMarker = false;
    }
  }
  if (rc == 0) {
    lfh.logactive = lfh.FileCount = record->Primary;
    lfh.loginactive = record->Secondary;
    lfh.logsize = record->Pages;
    lfh.HeadExtentID = 0;
    const uint64_t softmax = uint64_t{record->Pages} * record->SoftMaxPercent * hlgPAGE_SIZE / 100u;
    lfh.softmax = softmax > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(softmax);
    sqlpalsn(&lfh.baselsn, hlgPAGE_HEADER, &lfh.nextlsn);
    lfh.lowtranlsn = LSN{};
    lfh.minbufflsn = lfh.headlsn = lfh.taillsn = lfh.nextlsn;
    lfh.logfilepath[0] = '\0';
    lfh.hflag1 = hlgLFH_CONSISTENT;
    if (record->CreationFlags & hlgCREATE_LINEAR) lfh.hflag1 |= hlgLFH_LOG_RETAIN;
    if (record->CreationFlags & hlgCREATE_USER_EXIT) lfh.hflag1 |= hlgLFH_USER_EXIT;
    for (uint32_t i = 0; i < record->Primary && i < hlgMAX_EXTENTS; ++i) lfh.Extents[i].ExtNum = i;
    lfh.counter1 = lfh.counter2 = 2;
    rc = sqloseek(controlFd, 0, sqloSEEK_SET, nullptr);
    if (rc == 0) rc = sqlowrite(controlFd, &lfh, sizeof lfh, nullptr);
    lfh.counter1 = lfh.counter2 = 3;
    if (rc == 0) rc = sqloseek(controlFd, hlgPAGE_SIZE, sqloSEEK_SET, nullptr);
    if (rc == 0) rc = sqlowrite(controlFd, &lfh, sizeof lfh, nullptr);
    ReturnCode r = sqloclose(controlFd);
    controlFd = record->ControlFd = -1;
    if (rc == 0) rc = r;
  }
  if (rc != 0) {
    if (rc != hrcE_SQLO_DISK && rc != hrcE_SQLO_PATH && !is_stop(rc))
      sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgcdl), 52, 0, sizeof rc, &rc);
    if (madeDir) sqlodeletedir(extentDir);
    else if (madeMarker) sqlodelete(markerPath);
    if (controlFd >= 0) sqloclose(controlFd);
    if (madeControl) sqlodelete(controlPath);
    if (madeDir || madeControl) sqlosyncdir(dir);
    record->ControlFd = record->MarkerFd = -1;
  }
  xtrFNC_EXIT(KJFN_sqlpgcdl, rc);
  return rc;
}

extern "C" ReturnCode hlgCreateLog(const char *instanceName, const char *instanceData, const char *logPath,
                                   const LogConfig *config) noexcept {
  xtrCEI_ENTRY(KJFN_hlgCreateLog);
  void *area = nullptr;
  ReturnCode rc = hosInitialise(instanceName, instanceData, hosCREATE, sizeof(LoggerProcessAnchor), &area);
  auto dump_all = [&]() {
    return xcsDumpList({{"Instance Name", instanceName, instanceName ? static_cast<uint32_t>(std::strlen(instanceName)) : 0},
                        {"Instance Data", instanceData, instanceData ? static_cast<uint32_t>(std::strlen(instanceData)) : 0},
                        {"Log Path", logPath, logPath ? static_cast<uint32_t>(std::strlen(logPath)) : 0},
                        {"Log Config", config, config ? static_cast<uint32_t>(sizeof *config) : 0}});
  };
  if (rc != 0) {
    if (rc != hrcE_ALREADY_STARTED && rc != hrcE_STORAGE_NOT_AVAILABLE && rc != hrcE_UNEXPECTED_ERROR &&
        !is_stop(rc)) {
      xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgCreateLog), 0, xecF_E_UNEXPECTED_RC, xcsInserts(rc), dump_all(), 0, 0);
      rc = hrcE_UNEXPECTED_ERROR;
    }
  } else {
    auto *anchor = static_cast<LoggerProcessAnchor *>(area);
    kjlz_krcbp = anchor;
    anchor->DeleteFds[0] = anchor->DeleteFds[1] = -1;
    HlgCreationRecord &record = anchor->Creation;
    std::memset(&record, 0, sizeof record);
    record.ControlFd = record.MarkerFd = -1;
    const uint32_t type = config != nullptr ? config->LogType & 0xFFFFu : 0xFFFFu;
    if (type == almLOG_TYPE_CIRCULAR || type == almLOG_TYPE_LINEAR) {
      record.CreationFlags = type == almLOG_TYPE_LINEAR ? hlgCREATE_LINEAR : 0;
      record.Primary = config->PrimaryFiles;
      record.Secondary = config->SecondaryFiles;
      record.Pages = config->FilePages;
      record.SoftMaxPercent = config->SoftMaxPercent;
      record.LogId = now_seconds();
      if (record.Primary == 0 || record.Primary > hlgMAX_EXTENTS || record.Pages == 0) rc = hrcE_BAD_PARAMETER;
    } else {
      xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgCreateLog), 1, hrcE_BAD_PARAMETER, xcsInserts(type), dump_all(), 0, 0);
      rc = hrcE_BAD_PARAMETER;
    }
    if (rc == 0) {
      char extentDir[hlgEXTENT_DIR_BYTES];
      rc = sqlpgcdl(logPath, extentDir, &record);
      const char *shown = logPath != nullptr ? logPath : "";
      if (rc == hrcE_SQLO_PATH || rc == hrcE_SQLO_ACCD) {
        hosDisplayMessage(anchor, hrcE_LOCATION_INVALID, shown, "");
        xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgCreateLog), 2, hrcE_LOCATION_INVALID, xcsInserts(rc, 0, shown),
                xcsDumpList({{"LCFS", &record, sizeof record}, {"Log Path", shown, static_cast<uint32_t>(std::strlen(shown))}}),
                0, 0);
        rc = hrcE_LOCATION_INVALID;
      } else if (rc == hrcE_SQLO_DISK) {
        hosDisplayMessage(anchor, hrcE_DISK_FULL, shown, "");
        xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgCreateLog), 3, hrcE_DISK_FULL, xcsInserts(rc, 0, shown),
                xcsDumpList({{"LCFS", &record, sizeof record}}), 0, 0);
        rc = hrcE_DISK_FULL;
      } else if (rc != 0 && !is_stop(rc)) {
        xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgCreateLog), 4, xecF_E_UNEXPECTED_RC, xcsInserts(rc), dump_all(), 0, 0);
        rc = hrcE_UNEXPECTED_ERROR;
      }
    }
    hosTerminate(anchor, hosFINAL);
    kjlz_krcbp = nullptr;
  }
  xtrCEI_EXIT(KJFN_hlgCreateLog, rc);
  return rc;
}

extern "C" ReturnCode sqlpgrml(const char *extentDir, uint32_t logId, uint16_t type) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgrml);
  ReturnCode rc = 0;
  const bool ofThisLog = type == 3 || type == 4;
  if (!ofThisLog) {
    // Everything in the directory, and the directory itself for type 0.
    rc = type == 0 ? sqlodeletedir(extentDir) : 0;
    if (rc == hrcE_SQLO_FNEX || rc == hrcE_SQLO_PATH) rc = 0;
  } else {
    SqloFindHandle *search = nullptr;
    SqloFindEntry entry;
    uint32_t count = 1;
    rc = find_first(extentDir, "S*.LOG", &search, &entry);
    while (rc == 0) {
      char path[sqloMAX_PATH];
      if (extent_name(entry.Name) && path_of(path, sizeof path, extentDir, entry.Name)) {
        // An extent with no valid header is one whose formatting a crash cut
        // short: no log can use it, and it would keep the directory from a new
        // log. One that cannot be read at all is not known to be this log's: it stays.
        bool empty = true;
        const ExtentFile kind = classify_extent(path, logId, &empty);
        if (kind == ExtentFile::kUnfinished || (kind == ExtentFile::kOfLog && (type == 4 || empty))) {
          rc = sqlodelete(path);
          if (rc != 0) break;
        }
      }
      count = 1;
      rc = sqlofindn(search, &entry, &count);
    }
    if (search != nullptr) sqlofindclose(search);
    if (rc == hrcE_SQLO_EOF || rc == hrcE_SQLO_FNEX || rc == hrcE_SQLO_PATH) rc = 0;
    // The removals count only once the directory no longer lists them.
    if (rc == 0) rc = sqlosyncdir(extentDir);
    if (rc == hrcE_SQLO_PATH) rc = 0;
  }
  xtrFNC_EXIT(KJFN_sqlpgrml, rc);
  return rc;
}

extern "C" ReturnCode sqlpgler(const char *logPath, uint16_t type) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgler);
  ReturnCode rc = 0;
  uint32_t logId = 0;
  char extentDir[hlgEXTENT_DIR_BYTES];
  rc = hliExtentDirectory(logPath, extentDir, sizeof extentDir);
  if (rc == 0 && (type == 3 || type == 4)) {
    char controlPath[sqloMAX_PATH];
    LFH lfh;
    LogFileDesc desc;
    sqlpgihb(&desc);
    desc.OpenFlags = hlgDESC_READ_ONLY;
    if (!path_of(controlPath, sizeof controlPath, logPath, hlgCONTROL_FILE_NAME) ||
        sqlpgolf(controlPath, &lfh, &desc) != 0) {
      rc = hrcE_SQLP_BADLOG;
    } else {
      logId = lfh.LogId;
      sqlpgclf(&desc);
    }
  }
  if (rc == 0) rc = sqlpgrml(extentDir, logId, type);
  xtrFNC_EXIT(KJFN_sqlpgler, rc);
  return rc;
}

extern "C" ReturnCode hlgDeleteLog(const char *instanceName, const char *instanceData, const char *logPath) noexcept {
  xtrCEI_ENTRY(KJFN_hlgDeleteLog);
  void *area = nullptr;
  ReturnCode rc = hosInitialise(instanceName, instanceData, hosCREATE, sizeof(LoggerProcessAnchor), &area);
  const bool created = rc == 0;
  if (rc == hrcE_ALREADY_STARTED) {
    rc = hosInitialise(instanceName, instanceData, hosCONNECT, 0, &area);
    // A set whose log anchors exist belongs to a log in use: it is not deleted under it.
    if (rc == 0 && static_cast<LoggerProcessAnchor *>(area)->GlobalPresent != 0) {
      hosTerminate(area, 0);
      area = nullptr;
      rc = hrcE_ALREADY_STARTED;
    }
  }
  if (rc != 0 && rc != hrcE_ALREADY_STARTED && !is_stop(rc)) {
    xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgDeleteLog), 0, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
    rc = hrcE_UNEXPECTED_ERROR;
  }
  if (rc == 0) {
    auto *anchor = static_cast<LoggerProcessAnchor *>(area);
    kjlz_krcbp = anchor;
    if (created) anchor->DeleteFds[0] = anchor->DeleteFds[1] = -1;
    char dir[hlgLOG_PATH_BYTES];
    char extentDir[hlgEXTENT_DIR_BYTES];
    ReturnCode r = logPath != nullptr ? with_slash(logPath, dir, sizeof dir) : hrcE_SQLO_PATH;
    if (r == 0) r = hliExtentDirectory(dir, extentDir, sizeof extentDir);
    SQLPDBCB *dbcb = nullptr;
    if (r != 0) {
      rc = hrcE_LOCATION_INVALID;
    } else if ((rc = hliGlobalAnchorInit(anchor)) == 0) {
      LogConfig config = almLogConfigDefaults;
      rc = hliConfigureLog(anchor, dir, &config);
      if (rc == 0) rc = hosAllocateSharedMem(anchor, sizeof(SQLPDBCB), 0, reinterpret_cast<void **>(&dbcb));
      if (rc == 0) {
        std::memset(dbcb, 0, sizeof *dbcb);
        rc = hosCreateMutexSem(anchor, &dbcb->ControlMutex);
        std::memcpy(dbcb->StrucId, hlgDBCB_EYE, sizeof hlgDBCB_EYE);
        std::snprintf(dbcb->LogPath, sizeof dbcb->LogPath, "%s", dir);
        std::snprintf(dbcb->ExtentDir, sizeof dbcb->ExtentDir, "%s", extentDir);
        dbcb->GlobalAnchor = anchor->GlobalAnchor;
      }
      if (rc != 0 && !is_stop(rc)) {
        xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgDeleteLog), dbcb == nullptr ? 1 : 2, xecF_E_UNEXPECTED_RC,
                xcsInserts(rc), nullptr, 0, 0);
        rc = hrcE_UNEXPECTED_ERROR;
      }
    } else if (!is_stop(rc)) {
      xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgDeleteLog), 1, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
      rc = hrcE_UNEXPECTED_ERROR;
    }

    if (rc == 0) {
      char markerPath[sqloMAX_PATH];
      if (path_of(markerPath, sizeof markerPath, extentDir, hlgCREATION_MARKER_NAME)) sqlodelete(markerPath);
      for (int32_t &fd : anchor->DeleteFds) {
        if (fd >= 0) sqloclose(fd);
        fd = -1;
      }
      r = sqlpgler(dir, 4);
      if (r == 0) {
        // The directory goes when it is empty; extents of another log keep it.
        if (probe_directory(extentDir) == hrcE_SQLO_EOF) r = sqlormdir(extentDir);
        if (r == hrcE_SQLO_PATH) r = 0;
      } else if (r == hrcE_SQLP_BADLOG) {
        r = sqlpgler(dir, 0);
      }
      if (r == hrcE_SQLO_SHAR) r = 0;
      if (r == hrcE_SQLO_FEXS || r == hrcE_SQLO_PATH || r == hrcE_SQLO_ACCD || r == hrcE_SQLO_DGFL) {
        rc = hrcE_LOG_DAMAGED;
      } else if (r != 0 && !is_stop(r)) {
        xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgDeleteLog), 3, xecF_E_UNEXPECTED_RC, xcsInserts(r), nullptr, 0, 0);
        rc = hrcE_UNEXPECTED_ERROR;
      } else {
        rc = r;
      }
      if (rc == 0) {
        char controlPath[sqloMAX_PATH];
        r = path_of(controlPath, sizeof controlPath, dir, hlgCONTROL_FILE_NAME) ? sqlodelete(controlPath)
                                                                                : hrcE_SQLO_PATH;
        if (r == 0) r = sqlosyncdir(dir);
        if (r != 0 && r != hrcE_SQLO_FNEX && r != hrcE_SQLO_PATH) {
          xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgDeleteLog), 4, xecF_E_UNEXPECTED_RC, xcsInserts(r),
                  xcsDumpList({{"Log Path Used", controlPath, static_cast<uint32_t>(std::strlen(controlPath))}}), 0, 0);
          rc = hrcE_UNEXPECTED_ERROR;
        }
      }
    }
    if (dbcb != nullptr) {
      hosDeleteMutexSem(anchor, &dbcb->ControlMutex);
      hosFreeSharedMem(anchor, dbcb);
    }
    if (anchor->GlobalPresent) hliGlobalAnchorTerm(anchor);
    hosTerminate(anchor, created ? hosFINAL : 0u);
    kjlz_krcbp = nullptr;
  }
  xtrCEI_EXIT(KJFN_hlgDeleteLog, rc);
  return rc;
}
