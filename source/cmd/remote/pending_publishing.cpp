/*
 * Keeps a list of calls in process memory under one mutex, optionally mirrors it to a text file,
 * and answers cluster membership and recipient questions for request handlers. A recorded call is
 * turned into fixed 48-character fields, added to the list and then written as one line, all in
 * that order. The file is written only after rrmOpenRecorder has set its path; until then calls
 * stay in memory. The recipient check records itself through the same route before it decides
 * whether the request is accepted.
 */
#include "pending_publishing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cache/cache_internal.h"
#include "paths.h"

namespace {

std::mutex listMutex;
std::vector<rrmRecordedCall> kept;
std::string recordFile;

constexpr char kTempIdentifier[] = "SYSTEM.TEMPUUID.";
constexpr uint32_t kErrorLog = 0;

// Fills all 48 characters with no terminating NUL: "QM1" becomes three letters and 45 blanks, and
// null becomes all blanks, which trimmed later turns into an empty string.
void field(char (&out)[48], const char *text) {
  std::memset(out, ' ', sizeof out);
  if (text == nullptr) return;
  const size_t n = strnlen(text, sizeof out);
  std::memcpy(out, text, n);
}

std::string trimmed(const char *text, size_t length) {
  size_t n = strnlen(text, length);
  while (n > 0 && text[n - 1] == ' ') --n;
  return std::string(text, n);
}

// The caller holds listMutex, since recordFile is read here. A file that cannot be opened loses
// the line but not the call in the list.
void append_line(const rrmRecordedCall &c) {
  if (recordFile.empty()) return;
  const std::string line = trimmed(c.Function, sizeof c.Function) + " code=" + std::to_string(c.Code) +
                           " name=" + trimmed(c.Name, 48) + " id=" + trimmed(c.Identifier, 48) +
                           " cluster=" + trimmed(c.Cluster, 48) + " target=" + trimmed(c.Target, 48) +
                           "\n";
  // One write of the whole line with O_APPEND, so that lines never interleave.
  const int fd = ::open(recordFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

extern "C" void rrmOpenRecorder(const char *qmgrDirectory) noexcept {
  const char *on = std::getenv("AKJ_RECORD_PUBLISHING");
  if (on == nullptr || *on == '\0' || qmgrDirectory == nullptr) return;
  char path[XCS_MAX_PATH];
  const std::string tail = std::string(qmgrDirectory) + "/publishing.rec";
  if (xcsBuildPath(xcsPATH_QMGRS, tail.c_str(), path, sizeof path) != 0) return;
  std::lock_guard<std::mutex> guard(listMutex);
  recordFile = path;
}

extern "C" int32_t rrmRecordedCount(void) noexcept {
  std::lock_guard<std::mutex> guard(listMutex);
  return static_cast<int32_t>(kept.size());
}

// The pointer leads into the vector itself, so it holds only until the next call is kept or the
// list is cleared. An index out of range gives null.
extern "C" const rrmRecordedCall *rrmRecordedCallAt(int32_t index) noexcept {
  std::lock_guard<std::mutex> guard(listMutex);
  return index >= 0 && static_cast<size_t>(index) < kept.size() ? &kept[static_cast<size_t>(index)] : nullptr;
}

extern "C" void rrmClearRecorded(void) noexcept {
  std::lock_guard<std::mutex> guard(listMutex);
  kept.clear();
}

namespace {
void keep(const char *function, int32_t code, const char *name, const char *identifier, const char *cluster,
          const char *target) {
  rrmRecordedCall c{};
  std::memset(c.Function, 0, sizeof c.Function);
  // At most 31 characters are copied, so the last zeroed byte still ends the name.
  std::memcpy(c.Function, function, std::min(std::strlen(function), sizeof c.Function - 1));
  c.Code = code;
  field(c.Name, name);
  field(c.Identifier, identifier);
  field(c.Cluster, cluster);
  field(c.Target, target);
  try {
    // Held over both steps, so that the file's lines follow the order of the list.
    std::lock_guard<std::mutex> guard(listMutex);
    kept.push_back(c);
    append_line(c);
  } catch (...) {
    // A test aid: a call that cannot be kept is not a failure of the repository manager.
  }
}
}  // namespace

extern "C" void rrmRecordCall(RepositoryContext *, const char *function, int32_t code, const char *name,
                              const char *identifier, const char *cluster, const char *target) noexcept {
  keep(function, code, name, identifier, cluster, target);
}

// ---- the cluster queue managers' placing of subscriptions ----

extern "C" int32_t rrmInClusList(const char name[48], const char (*list)[48], int32_t count,
                                 int32_t *index) noexcept {
  for (int32_t i = 0; i < count; ++i) {
    // All 48 characters count, padding included: a blank-padded name does not match the same name
    // padded with NULs. The index is left untouched when nothing matches.
    if (std::memcmp(list[i], name, 48) == 0) {
      if (index != nullptr) *index = i;
      return 1;
    }
  }
  return 0;
}

extern "C" int32_t rrmClusRepos(const RepositoryContext *ctx, const char cluster[48]) noexcept {
  // Bounds the scan whatever the record holds: -1 searches no names, 300 searches 256.
  const int32_t count = std::clamp(ctx->Record.FullRepositoryCount, 0, 256);
  return rrmInClusList(cluster, ctx->Record.FullRepositoryClusters, count, nullptr);
}

// ---- repository requests ----

extern "C" ReturnCode rrmCheckRecipient(ChannelWorkArea *wa, RepositoryContext *ctx,
                                        const rrmCOMMON *common) noexcept {
  rrmRecordCall(ctx, "rrmCheckRecipient", ctx->CurrentRequest, nullptr, common->OriginQMgrId, common->ClusterName,
                common->DestQMgrId);
  // The length leaves out the terminating NUL, so only the 16 prefix characters are compared and
  // whatever follows is accepted.
  const bool temporary = std::memcmp(common->DestQMgrId, kTempIdentifier, sizeof kTempIdentifier - 1) == 0;
  if (!temporary && std::memcmp(common->DestQMgrId, ctx->QMgrId, 48) != 0) {
    rrxInitErrorRecord(&wa->Error);
    (void)rrxError(&wa->Error, rrmRC_NOT_FOR_US, 0, 0, 48, common->DestQMgrId, 48, common->OriginQMgrId, 0, nullptr);
    (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
    return rrmRC_NOT_FOR_US;
  }
  // Reached only by an accepted request; a refused one leaves the context's origin, sender and
  // channel as they were.
  std::memcpy(ctx->OriginQMgr, common->OriginQMgrId, 48);
  std::memcpy(ctx->SenderQMgr, common->SenderQMgrId, 48);
  std::memcpy(ctx->Channel, common->ChannelName, 20);
  return 0;
}


