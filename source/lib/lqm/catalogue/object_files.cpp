/*
 * The handle operations of the object file layer (object_files.h): the file
 * layer's global block, each connection's cache of file controls, and the
 * paths that lead to a file.
 *
 * Records: the "ADIG" block (one per queue manager) and the 100 "ADIF" file
 * controls of each connection's thread anchor. No locks: a connection's
 * cache is used by the one thread that drives it, and the global block
 * changes only at start and stop.
 *
 * Crash: the descriptors in a cache belong to the process that hosts the
 * connection and die with it; a cache left behind in a thread anchor is
 * reinitialised by the next adhInitialise. A create or delete cut short by
 * a crash leaves the file there or not, never half-named: the directory is
 * synced before the operation returns.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/object_files.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/unix/linux/file_primitives.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kRenormaliseAt = 0xFFFFFFFFu;
constexpr uint32_t kHalf = 0x7FFFFFFFu;
constexpr char kMangleAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!_%#@";
constexpr uint32_t kMangleBase = 41;
constexpr uint32_t kMangleBuckets = 47;
constexpr uint64_t kMangleCounters = uint64_t{kMangleBase} * kMangleBase * kMangleBase * kMangleBase * kMangleBase * kMangleBase;
static_assert(kMangleCounters > 0xFFFFFFFFull, "six digits name every counter");
constexpr const char *kMangledDir = "@MANGLED";

static_assert(sizeof kMangleAlphabet - 1 == kMangleBase, "41 digits");

// This process's address of the global block, from the session area's handle.
FileLayerGlobal *g_adipGlobal = nullptr;

FileLayerGlobal *global_block() {
  DapSessionData *session = aocSessionData();
  void *address = nullptr;
  if (session != nullptr && session->FileLayerGlobal.Set.Valid != 0 &&
      xcsHSHMEMBtoPTRFn(&session->FileLayerGlobal, &address) == 0)
    g_adipGlobal = static_cast<FileLayerGlobal *>(address);
  else
    g_adipGlobal = nullptr;
  return g_adipGlobal;
}

FileLayerArea *area_of(DapContext *context) {
  DapThreadAnchor *anchor = aocThreadAnchor(context);
  return anchor != nullptr ? &anchor->Files : nullptr;
}

// A bounded field of a handle: its length, or -1 when it has no NUL within the field.
int field_length(const char *field) {
  const void *nul = std::memchr(field, '\0', adhPATH_LENGTH);
  return nul == nullptr ? -1 : static_cast<int>(static_cast<const char *>(nul) - field);
}

/*
 * directory "/" file into out (132 bytes). A path that does not fit the
 * fixed field is refused: the layer never works on a truncated name.
 */
ReturnCode build_os_name(const ObjectFileHandle *handle, char *out) {
  const int fileLength = field_length(handle->File);
  const int dirLength = field_length(handle->Directory);
  if (fileLength <= 0 || dirLength < 0) return arcE_LOCATION_INVALID;
  const char *directory = handle->Directory;
  if (dirLength == 0) {
    FileLayerGlobal *g = global_block();
    if (g == nullptr || std::memchr(g->Location, '\0', sizeof g->Location) == nullptr) return arcE_LOCATION_INVALID;
    directory = g->Location;
  }
  const size_t d = std::strlen(directory);
  if (d + 1 + static_cast<size_t>(fileLength) + 1 > adiOS_NAME_LENGTH) {
    xtr_text("Operating-system path of the object is too long");
    return arcE_LOCATION_INVALID;
  }
  std::memcpy(out, directory, d);
  out[d] = '/';
  std::memcpy(out + d + 1, handle->File, static_cast<size_t>(fileLength) + 1);
  return 0;
}

void reset_updates(FileLayerArea *area) {
  uint32_t highest = 0;
  for (FileControl &c : area->Controls) {
    if (c.State != adiSTATE_OPEN) continue;
    c.Stamp = c.Stamp > kHalf ? c.Stamp - kHalf : 0;
    if (c.Stamp > highest) highest = c.Stamp;
  }
  area->Clock = highest;
}

void touch(FileLayerArea *area, FileControl *ctl) {
  if (area->Clock == kRenormaliseAt) reset_updates(area);
  ctl->Stamp = ++area->Clock;
  ctl->State = adiSTATE_OPEN;
}

void free_control(FileControl *ctl) {
  // Only a control this layer opened has a descriptor to close: never one it did not open.
  if (ctl->State == adiSTATE_OPEN) adiCloseFile(ctl);
  ctl->State = adiSTATE_FREE;
  ctl->Position = adiPOSITION_UNKNOWN;
}

FileControl *find_open(FileLayerArea *area, const QID &qid) {
  for (FileControl &c : area->Controls)
    if (c.State == adiSTATE_OPEN && aocEqualQID(c.Qid, qid)) return &c;
  return nullptr;
}

// The first free control, else the least recently used open one (the first of equal stamps), closed.
FileControl *alloc_control(FileLayerArea *area) {
  FileControl *victim = nullptr;
  for (FileControl &c : area->Controls) {
    if (c.State != adiSTATE_OPEN) return &c;
    if (victim == nullptr || c.Stamp < victim->Stamp) victim = &c;
  }
  free_control(victim);
  return victim;
}

ReturnCode prepare(FileControl *ctl, const ObjectFileHandle *handle) {
  ReturnCode rc = build_os_name(handle, ctl->OSName);
  ctl->Position = adiPOSITION_UNKNOWN;
  ctl->Qid = handle->Qid;
  return rc;
}

/*
 * The control of the handle's file, opening it into the cache when it is not
 * there and open is set (aduLocateFileCtl). reportFid: a report of its own for
 * an open failure (adhOpen), 0 for none.
 */
ReturnCode locate(FileLayerArea *area, const ObjectFileHandle *handle, bool open, FileControl **out,
                  FunctionId reportFid = 0) {
  *out = nullptr;
  if (FileControl *hit = find_open(area, handle->Qid)) {
    touch(area, hit);
    *out = hit;
    return 0;
  }
  if (!open) return arcE_OBJECT_MISSING;
  FileControl *ctl = alloc_control(area);
  ReturnCode rc = prepare(ctl, handle);
  if (rc == 0) rc = adiOpenFile(ctl);
  if (rc != 0) {
    if (reportFid != 0)
      xcsFFST(1, xtrFID_INDEX(reportFid), 1, rc, xcsInserts(rc),
              xcsDumpList({{"pFileCtl->OSName", ctl->OSName, adiOS_NAME_LENGTH}, {"pFileCtl", ctl, sizeof *ctl}}), 0,
              0);
    ctl->State = adiSTATE_FREE;
    return rc;
  }
  touch(area, ctl);
  *out = ctl;
  return 0;
}

// The connection's cache, or the code for a context that has none.
ReturnCode cache_of(FunctionId fid, DapContext *context, FileLayerArea **area) {
  *area = area_of(context);
  if (*area != nullptr) return 0;
  xcsFFST(1, xtrFID_INDEX(fid), 9, arcE_NOT_STARTED, xcsInserts(), nullptr, 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// The open control of the handle's file in the connection's cache, opening it when needed.
ReturnCode open_control(FunctionId fid, DapContext *context, const ObjectFileHandle *handle, FileControl **ctl) {
  FileLayerArea *area = nullptr;
  ReturnCode rc = cache_of(fid, context, &area);
  return rc == 0 ? locate(area, handle, true, ctl) : rc;
}

// Copies up to n bytes of text into out (bounded by its room), keeping a NUL.
void append(char *out, size_t room, const char *text, size_t n) {
  const size_t used = std::strlen(out);
  if (used + 1 >= room) return;
  const size_t take = std::min(n, room - 1 - used);
  std::memcpy(out + used, text, take);
  out[used + take] = '\0';
}

}  // namespace

extern "C" void adhBuildHandle(ObjectFileHandle *handle, const char *file, const char *directory, QID qid) noexcept {
  std::memset(handle, 0, sizeof *handle);
  std::memcpy(handle->StrucId, adhHANDLE_EYE, 4);
  handle->Version = adhHANDLE_VERSION;
  if (file != nullptr) append(handle->File, sizeof handle->File, file, std::strlen(file));
  if (directory != nullptr) append(handle->Directory, sizeof handle->Directory, directory, std::strlen(directory));
  handle->Qid = qid;
  handle->Cell = NULL_HQC;
}

extern "C" ReturnCode adhStartup(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_adhStartup);
  (void)context;
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  HSHMEMB block = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  void *address = nullptr;
  if (session == nullptr) {
    rc = aocStorageResult(KJFN_adhStartup, 1, xecF_E_INVALID_PARAMETER_VALUE);
  } else if ((rc = aocAllocBlock(KJFN_adhStartup, 1, session->QueueSet, sizeof(FileLayerGlobal),
                                 xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX, &block, &mutex, &address)) == 0) {
    auto *g = static_cast<FileLayerGlobal *>(address);
    std::memcpy(g->StrucId, adiGLOBAL_EYE, 4);
    g->Mutex = mutex;
    g->Set = session->QueueSet;
    std::memset(g->Location, ' ', sizeof g->Location);
    session->FileLayerGlobal = block;
    g_adipGlobal = g;
  }
  xtrFNC_EXIT(KJFN_adhStartup, rc);
  return rc;
}

extern "C" ReturnCode adhShutdown(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_adhShutdown);
  (void)context;
  DapSessionData *session = aocSessionData();
  FileLayerGlobal *g = global_block();
  if (session != nullptr && g != nullptr) {
    const HSHMEMB block = session->FileLayerGlobal;
    const HSHMEMS set = g->Set;
    session->FileLayerGlobal = NULL_HSHMEMB;
    g->StrucId[0] = '?';
    g_adipGlobal = nullptr;
    xcsFreeMemBlock(set, block);
  }
  xtrFNC_EXIT(KJFN_adhShutdown, 0);
  return 0;
}

extern "C" ReturnCode adhInitialise(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_adhInitialise);
  ReturnCode rc = 0;
  if (FileLayerArea *area = area_of(context)) {
    for (FileControl &c : area->Controls) {
      std::memcpy(c.StrucId, adiFILE_CONTROL_EYE, 4);
      c.State = adiSTATE_FREE;
      c.Position = adiPOSITION_UNKNOWN;
      c.Stamp = 0;
      c.Fd = -1;
    }
    area->Clock = 0;
  } else {
    rc = cache_of(KJFN_adhInitialise, context, &area);
  }
  xtrFNC_EXIT(KJFN_adhInitialise, rc);
  return rc;
}

extern "C" ReturnCode adhTerminate(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_adhTerminate);
  if (FileLayerArea *area = area_of(context))
    for (FileControl &c : area->Controls) free_control(&c);
  xtrFNC_EXIT(KJFN_adhTerminate, 0);
  return 0;
}

extern "C" ReturnCode adhOpen(DapContext *context, const ObjectFileHandle *handle) noexcept {
  xtrFNC_ENTRY(KJFN_adhOpen);
  FileLayerArea *area = nullptr;
  FileControl *ctl = nullptr;
  ReturnCode rc = cache_of(KJFN_adhOpen, context, &area);
  if (rc == 0) rc = locate(area, handle, true, &ctl, KJFN_adhOpen);
  xtrFNC_EXIT(KJFN_adhOpen, rc);
  return rc;
}

extern "C" ReturnCode adhClose(DapContext *context, const ObjectFileHandle *handle) noexcept {
  xtrFNC_ENTRY(KJFN_adhClose);
  FileLayerArea *area = nullptr;
  ReturnCode rc = cache_of(KJFN_adhClose, context, &area);
  if (rc == 0)
    if (FileControl *ctl = find_open(area, handle->Qid)) free_control(ctl);
  xtrFNC_EXIT(KJFN_adhClose, rc);
  return rc;
}

extern "C" ReturnCode adhCreate(DapContext *context, const ObjectFileHandle *handle, uint32_t replace) noexcept {
  xtrFNC_ENTRY(KJFN_adhCreate);
  FileLayerArea *area = nullptr;
  ReturnCode rc = cache_of(KJFN_adhCreate, context, &area);
  if (rc == 0) {
    if (FileControl *open = find_open(area, handle->Qid)) free_control(open);
    FileControl *ctl = alloc_control(area);
    rc = prepare(ctl, handle);
    if (rc == 0) {
      rc = adiCreateFile(ctl, replace);
      if (rc == arcE_LOCATION_INVALID) {
        // A directory on the way is missing: make the path and try once more.
        rc = aduEnsurePath(ctl->OSName);
        if (rc == 0) rc = adiCreateFile(ctl, replace);
      }
    }
    if (rc == 0) {
      ctl->State = adiSTATE_OPEN;
      rc = adiSyncParentDir(ctl->OSName);
      if (rc != 0) free_control(ctl);
    }
    if (rc == 0)
      touch(area, ctl);
    else
      ctl->State = adiSTATE_FREE;
  }
  xtrFNC_EXIT(KJFN_adhCreate, rc);
  return rc;
}

extern "C" ReturnCode adhDelete(DapContext *context, const ObjectFileHandle *handle) noexcept {
  xtrFNC_ENTRY(KJFN_adhDelete);
  FileLayerArea *area = nullptr;
  ReturnCode rc = cache_of(KJFN_adhDelete, context, &area);
  char path[adiOS_NAME_LENGTH];
  if (rc == 0) {
    if (FileControl *open = find_open(area, handle->Qid)) free_control(open);
    rc = build_os_name(handle, path);
  }
  if (rc == 0) rc = adiDeleteFile(path);
  // A replacement a crash left beside the file goes with it (and leaves its directory empty).
  if (rc == 0) rc = adiRemoveReplacement(path);
  if (rc == 0) rc = adiSyncParentDir(path);
  if (rc == 0) rc = aduDeletePath(path);
  xtrFNC_EXIT(KJFN_adhDelete, rc);
  return rc;
}

extern "C" ReturnCode adhRead(DapContext *context, const ObjectFileHandle *handle, uint32_t flags, void *buffer,
                              uint32_t offset, uint32_t length, uint32_t *readLength) noexcept {
  xtrFNC_ENTRY(KJFN_adhRead);
  FileControl *ctl = nullptr;
  uint32_t got = 0;
  ReturnCode rc = open_control(KJFN_adhRead, context, handle, &ctl);
  if (rc == 0 && length > 0) rc = adiReadFile(ctl, flags, buffer, offset, length, &got);
  // With a short read allowed, the caller learns the count from the warning whatever was read.
  if ((flags & adhSHORT_READ) != 0 && (rc == 0 || rc == arcW_EOF_REACHED)) rc = arcW_EOF_REACHED;
  if (readLength != nullptr) *readLength = got;
  xtrFNC_EXIT(KJFN_adhRead, rc);
  return rc;
}

extern "C" ReturnCode adhWriteBuffers(DapContext *context, const ObjectFileHandle *handle, uint32_t flags,
                                      uint32_t offset, uint32_t count, const void *const *buffers,
                                      const uint32_t *lengths) noexcept {
  xtrFNC_ENTRY(KJFN_adhWriteBuffers);
  FileControl *ctl = nullptr;
  ReturnCode rc = open_control(KJFN_adhWriteBuffers, context, handle, &ctl);
  if (rc == 0 && count > 0) rc = adiWriteFile(ctl, flags, offset, count, buffers, lengths);
  xtrFNC_EXIT(KJFN_adhWriteBuffers, rc);
  return rc;
}

extern "C" ReturnCode adhWrite(DapContext *context, const ObjectFileHandle *handle, uint32_t flags,
                               const void *buffer, uint32_t offset, uint32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_adhWrite);
  ReturnCode rc = adhWriteBuffers(context, handle, flags, offset, length > 0 ? 1 : 0, &buffer, &length);
  xtrFNC_EXIT(KJFN_adhWrite, rc);
  return rc;
}

extern "C" ReturnCode adhReplace(DapContext *context, const ObjectFileHandle *handle, uint32_t count,
                                 const void *const *buffers, const uint32_t *lengths) noexcept {
  xtrFNC_ENTRY(KJFN_adhReplace);
  FileLayerArea *area = nullptr;
  char path[adiOS_NAME_LENGTH];
  ReturnCode rc = cache_of(KJFN_adhReplace, context, &area);
  if (rc == 0) {
    // The cached descriptor would name the old file once the new one has taken its place.
    if (FileControl *open = find_open(area, handle->Qid)) free_control(open);
    rc = build_os_name(handle, path);
  }
  if (rc == 0) rc = adiCheckFile(path);
  if (rc == 0) rc = adiReplaceFile(path, count, buffers, lengths);
  xtrFNC_EXIT(KJFN_adhReplace, rc);
  return rc;
}

extern "C" ReturnCode adhReSize(DapContext *context, const ObjectFileHandle *handle, uint32_t newSize) noexcept {
  xtrFNC_ENTRY(KJFN_adhResize);
  FileControl *ctl = nullptr;
  ReturnCode rc = open_control(KJFN_adhResize, context, handle, &ctl);
  if (rc == 0) rc = adiSetFSize(ctl, newSize);
  xtrFNC_EXIT(KJFN_adhResize, rc);
  return rc;
}

extern "C" ReturnCode adhForce(DapContext *context, const ObjectFileHandle *handle) noexcept {
  xtrFNC_ENTRY(KJFN_adhForce);
  FileControl *ctl = nullptr;
  ReturnCode rc = open_control(KJFN_adhForce, context, handle, &ctl);
  if (rc == 0) rc = adiForceFile(ctl);
  xtrFNC_EXIT(KJFN_adhForce, rc);
  return rc;
}

extern "C" ReturnCode adhSetLocation(DapContext *context, const char *directory) noexcept {
  xtrFNC_ENTRY(KJFN_adhSetLocation);
  (void)context;
  ReturnCode rc = 0;
  FileLayerGlobal *g = global_block();
  if (g == nullptr) {
    rc = aocStorageResult(KJFN_adhSetLocation, 1, arcE_NOT_STARTED);
  } else if (directory == nullptr || std::strlen(directory) >= sizeof g->Location) {
    // The location is a fixed field: a longer one would name another directory.
    xtr_text("Queue manager location is too long");
    rc = arcE_LOCATION_INVALID;
  } else if ((rc = adiCheckLocation(directory)) == 0) {
    std::memset(g->Location, 0, sizeof g->Location);
    std::memcpy(g->Location, directory, std::strlen(directory));
  }
  xtrFNC_EXIT(KJFN_adhSetLocation, rc);
  return rc;
}

extern "C" ReturnCode adhCheckFile(DapContext *context, const ObjectFileHandle *handle) noexcept {
  xtrFNC_ENTRY(KJFN_adhCheckFile);
  (void)context;
  char path[adiOS_NAME_LENGTH];
  ReturnCode rc = build_os_name(handle, path);
  if (rc == 0) rc = adiCheckFile(path);
  xtrFNC_EXIT(KJFN_adhCheckFile, rc);
  return rc;
}

extern "C" ReturnCode adhQueryOpen(DapContext *context, const ObjectFileHandle *handle, uint32_t *open) noexcept {
  xtrFNC_ENTRY(KJFN_adhQueryOpen);
  FileLayerArea *area = nullptr;
  ReturnCode rc = cache_of(KJFN_adhQueryOpen, context, &area);
  *open = rc == 0 && find_open(area, handle->Qid) != nullptr ? 1 : 0;
  xtrFNC_EXIT(KJFN_adhQueryOpen, rc);
  return rc;
}

extern "C" ReturnCode adhTranslateName(DapContext *context, const char *typeDir, const char *name,
                                       uint32_t nameLength, const char *subName, uint32_t qidHash,
                                       uint32_t qidCounter, char path[adhNAME_BUFFER_LENGTH]) noexcept {
  xtrFNC_ENTRY(KJFN_adhTranslateName);
  (void)context;
  std::memset(path, 0, adhNAME_BUFFER_LENGTH);
  if (typeDir != nullptr) {
    append(path, adhNAME_BUFFER_LENGTH, typeDir, std::strlen(typeDir));
    append(path, adhNAME_BUFFER_LENGTH, "/", 1);
  }
  for (uint32_t i = 0; i < nameLength && name[i] != ' ' && name[i] != '\0'; ++i) {
    const char c = name[i] == '.' ? '!' : name[i] == '/' ? '&' : name[i];
    append(path, adhNAME_BUFFER_LENGTH, &c, 1);
  }
  // The length rule applies to what holds the object: a queue's directory, another object's file.
  const DapSessionData *session = aocSessionData();
  const char *location = session != nullptr && session->QueueLocation[0] != '\0' ? session->QueueLocation : nullptr;
  if (location == nullptr) {
    FileLayerGlobal *g = global_block();
    if (g != nullptr && std::memchr(g->Location, '\0', sizeof g->Location) != nullptr) location = g->Location;
  }
  char candidate[adhNAME_BUFFER_LENGTH * 3];
  std::snprintf(candidate, sizeof candidate, "%s/%s", location != nullptr ? location : ".", path);
  if (adiCheckFile(candidate) == lrcE_S_OBJECT_NAME_ERROR) {
    char digits[9];
    uint32_t high = (qidHash >> 16) % kMangleBuckets;
    // 41^6 is above 2^32: every counter has six digits of its own (in 32 bits the
    // modulus wrapped, and counters 455136945 apart shared a directory).
    uint64_t low = uint64_t{qidCounter} % kMangleCounters;
    for (int i = 7; i >= 2; --i, low /= kMangleBase) digits[i] = kMangleAlphabet[low % kMangleBase];
    for (int i = 1; i >= 0; --i, high /= kMangleBase) digits[i] = kMangleAlphabet[high % kMangleBase];
    digits[8] = '\0';
    std::memset(path, 0, adhNAME_BUFFER_LENGTH);
    if (typeDir != nullptr) append(path, adhNAME_BUFFER_LENGTH, typeDir, std::strlen(typeDir));
    append(path, adhNAME_BUFFER_LENGTH, "/", 1);
    append(path, adhNAME_BUFFER_LENGTH, kMangledDir, std::strlen(kMangledDir));
    append(path, adhNAME_BUFFER_LENGTH, "/", 1);
    append(path, adhNAME_BUFFER_LENGTH, digits, 8);
  }
  if (subName != nullptr) {
    append(path, adhNAME_BUFFER_LENGTH, "/", 1);
    append(path, adhNAME_BUFFER_LENGTH, subName, std::strlen(subName));
  }
  xtrFNC_EXIT(KJFN_adhTranslateName, 0);
  return 0;
}

extern "C" ReturnCode adhDumpFileCtl(DapContext *context) noexcept {
  xtr_text("Entering adhDumpFileCtl");
  xtr_text("Entering aduDumpFileCtl");
  if (FileLayerArea *area = area_of(context))
    xtr_data(1, xtrFID_INDEX(KJFN_adhQueryOpen), area->Controls, sizeof area->Controls);
  xtr_text("Exiting aduDumpFileCtl");
  xtr_text("Exiting adhDumpFileCtl");
  return 0;
}

extern "C" ReturnCode aduParsePath(const char *path, uint32_t topDown, uint32_t k, uint32_t *last,
                                   char *prefix) noexcept {
  xtrFNC_ENTRY(KJFN_aduParsePath);
  uint32_t n = 0;
  for (const char *p = path; *p != '\0'; ++p) n += *p == '/' ? 1 : 0;
  const uint32_t m = topDown != 0 ? k + 1 : n - k + 1;
  size_t end = std::strlen(path);
  uint32_t seen = 0;
  for (size_t i = 0; path[i] != '\0'; ++i)
    if (path[i] == '/' && ++seen == m) {
      end = i;
      break;
    }
  std::memcpy(prefix, path, end);
  prefix[end] = '\0';
  *last = n - 1 <= k ? 1 : 0;
  xtrFNC_EXIT(KJFN_aduParsePath, 0);
  return 0;
}

extern "C" ReturnCode aduEnsurePath(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_aduEnsurePath);
  ReturnCode rc = 0;
  char prefix[adiOS_NAME_LENGTH * 2];
  uint32_t last = 0;
  if (std::strlen(path) >= sizeof prefix) rc = arcE_LOCATION_INVALID;
  for (uint32_t k = 1; rc == 0 && last == 0; ++k) {
    aduParsePath(path, 1, k, &last, prefix);
    if (prefix[0] == '\0') continue;
    rc = adiCheckLocation(prefix);
    if (rc == arcE_LOCATION_INVALID) {
      rc = adiCreateDir(prefix);
      if (rc == 0) rc = adiSyncParentDir(prefix);
    }
  }
  xtrFNC_EXIT(KJFN_aduEnsurePath, rc);
  return rc;
}

extern "C" ReturnCode aduDeletePath(const char *path) noexcept {
  xtrFNC_ENTRY(KJFN_aduDeletePath);
  ReturnCode rc = 0;
  char prefix[adiOS_NAME_LENGTH * 2];
  uint32_t last = 0;
  if (std::strlen(path) >= sizeof prefix) rc = arcE_LOCATION_INVALID;
  for (uint32_t k = 1; rc == 0 && last == 0; ++k) {
    aduParsePath(path, 0, k, &last, prefix);
    if (prefix[0] == '\0' || adiCheckLocation(prefix) != 0) continue;
    rc = adiDeleteDir(prefix);
    if (rc == 0) {
      rc = adiSyncParentDir(prefix);
    } else if (rc == arcE_OBJECT_EXISTS) {
      // A directory that still holds other objects' files ends the pruning.
      rc = 0;
      break;
    }
  }
  xtrFNC_EXIT(KJFN_aduDeletePath, rc);
  return rc;
}
