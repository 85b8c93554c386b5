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

// The name, identifier and sequence number of the message in the publication buffer.
void from_publication(RepositoryContext *ctx, rrmRecordedCall &call, bool named) {
  if (ctx == nullptr || ctx->PubBuffer == nullptr || ctx->PubLength <= 0) return;
  int32_t sequence = 0;
  if (rrmLOCPCFIN(ctx->PubBuffer, ctx->PubLength, 5001, &sequence) == 0)
    call.Sequence = static_cast<uint32_t>(sequence);
  if (named) return;
  for (int32_t id : {2016, 2015, 5513}) {
    if (const char *text = rrmLOCPCFST(ctx->PubBuffer, ctx->PubLength, id); text != nullptr) {
      field(call.Name, text);
      break;
    }
  }
  if (const char *text = rrmLOCPCFST(ctx->PubBuffer, ctx->PubLength, 2032); text != nullptr)
    field(call.Identifier, text);
}

void append_line(const rrmRecordedCall &c) {
  if (recordFile.empty()) return;
  const std::string line = trimmed(c.Function, sizeof c.Function) + " code=" + std::to_string(c.Code) +
                           " name=" + trimmed(c.Name, 48) + " id=" + trimmed(c.Identifier, 48) +
                           " cluster=" + trimmed(c.Cluster, 48) + " target=" + trimmed(c.Target, 48) +
                           " seq=" + std::to_string(c.Sequence) + "\n";
  // One write of the whole line with O_APPEND, so that lines never interleave.
  const int fd = ::open(recordFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void keep(RepositoryContext *ctx, const char *function, int32_t code, const char *name, const char *identifier,
          const char *cluster, const char *target, bool published);

// Keeps a sending call: the code and object of the message built for it.
void keep_sent(RepositoryContext *ctx, const char *function, const char *cluster, const char *target) {
  keep(ctx, function, ctx != nullptr ? ctx->PubCode : 0, nullptr, nullptr, cluster, target, true);
}

const char *identifier_of(const rfxCLUSTER_Q_MGR *q) { return q != nullptr ? q->Wdr.QMgrIdentifier : nullptr; }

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

extern "C" const rrmRecordedCall *rrmRecordedCallAt(int32_t index) noexcept {
  std::lock_guard<std::mutex> guard(listMutex);
  return index >= 0 && static_cast<size_t>(index) < kept.size() ? &kept[static_cast<size_t>(index)] : nullptr;
}

extern "C" void rrmClearRecorded(void) noexcept {
  std::lock_guard<std::mutex> guard(listMutex);
  kept.clear();
}

namespace {
void keep(RepositoryContext *ctx, const char *function, int32_t code, const char *name, const char *identifier,
          const char *cluster, const char *target, bool published) {
  rrmRecordedCall c{};
  std::memset(c.Function, 0, sizeof c.Function);
  std::memcpy(c.Function, function, std::min(std::strlen(function), sizeof c.Function - 1));
  c.Code = code;
  field(c.Name, name);
  field(c.Identifier, identifier);
  field(c.Cluster, cluster);
  field(c.Target, target);
  if (published) from_publication(ctx, c, name != nullptr);
  try {
    std::lock_guard<std::mutex> guard(listMutex);
    kept.push_back(c);
    append_line(c);
  } catch (...) {
    // A test aid: a call that cannot be kept is not a failure of the repository manager.
  }
}
}  // namespace

extern "C" void rrmRecordCall(RepositoryContext *ctx, const char *function, int32_t code, const char *name,
                              const char *identifier, const char *cluster, const char *target) noexcept {
  keep(ctx, function, code, name, identifier, cluster, target, false);
}

// ---- publishing to repositories ----

extern "C" ReturnCode rrmPubRepos1(ChannelWorkArea *, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *object) noexcept {
  keep_sent(ctx, "rrmPubRepos1", nullptr, identifier_of(object));
  return 0;
}

extern "C" ReturnCode rrmPutToAKnownUuid(ChannelWorkArea *, RepositoryContext *ctx,
                                         const char identifier[48]) noexcept {
  keep_sent(ctx, "rrmPutToAKnownUuid", nullptr, identifier);
  return 0;
}

extern "C" ReturnCode rrmPubRepos2(ChannelWorkArea *, RepositoryContext *ctx, const char cluster[48],
                                   RepositoryPair *, int32_t, int32_t, DestinationPair *destinations) noexcept {
  keep_sent(ctx, "rrmPubRepos2", cluster, nullptr);
  if (destinations != nullptr) destinations->Chosen = 0;
  return 0;
}

extern "C" ReturnCode rrmPubReposCon(ChannelWorkArea *, RepositoryContext *ctx, const char cluster[48], int32_t,
                                     DestinationPair *) noexcept {
  keep_sent(ctx, "rrmPubReposCon", cluster, nullptr);
  return 0;
}

// ---- sending definitions to one queue manager ----

extern "C" ReturnCode rrmSendCRD(ChannelWorkArea *, RepositoryContext *ctx, ClusterRecord *record,
                                 rfxCLUSTER_Q_MGR *target, int32_t *sent) noexcept {
  rrmRecordCall(ctx, "rrmSendCRD", 1001, nullptr, nullptr, record != nullptr ? record->ClusterName : nullptr,
                identifier_of(target));
  if (sent != nullptr) *sent = 0;
  return 0;
}

extern "C" ReturnCode rrmSendCSA(ChannelWorkArea *, RepositoryContext *ctx, const char cluster[48],
                                 rfxCLUSTER_Q_MGR *target, int32_t *count, const char *) noexcept {
  rrmRecordCall(ctx, "rrmSendCSA", 1001, nullptr, nullptr, cluster, identifier_of(target));
  if (count != nullptr) *count = 0;
  return 0;
}

extern "C" ReturnCode rrmSendQ(ChannelWorkArea *, RepositoryContext *ctx, const char cluster[48],
                               rfxCLUSTER_Q_MGR *target, int32_t *count, const char *) noexcept {
  rrmRecordCall(ctx, "rrmSendQ", 1000, nullptr, nullptr, cluster, identifier_of(target));
  if (count != nullptr) *count = 0;
  return 0;
}

// ---- the cluster queue managers' placing of subscriptions ----

extern "C" int32_t rrmInClusList(const char name[48], const char (*list)[48], int32_t count,
                                 int32_t *index) noexcept {
  for (int32_t i = 0; i < count; ++i) {
    if (std::memcmp(list[i], name, 48) == 0) {
      if (index != nullptr) *index = i;
      return 1;
    }
  }
  return 0;
}

extern "C" int32_t rrmClusRepos(const RepositoryContext *ctx, const char cluster[48]) noexcept {
  const int32_t count = std::clamp(ctx->Record.FullRepositoryCount, 0, 256);
  return rrmInClusList(cluster, ctx->Record.FullRepositoryClusters, count, nullptr);
}

// ---- repository requests ----

extern "C" ReturnCode rrmCheckRecipient(ChannelWorkArea *wa, RepositoryContext *ctx,
                                        const rrmCOMMON *common) noexcept {
  rrmRecordCall(ctx, "rrmCheckRecipient", ctx->CurrentRequest, nullptr, common->OriginQMgrId, common->ClusterName,
                common->DestQMgrId);
  const bool temporary = std::memcmp(common->DestQMgrId, kTempIdentifier, sizeof kTempIdentifier - 1) == 0;
  if (!temporary && std::memcmp(common->DestQMgrId, ctx->QMgrId, 48) != 0) {
    rrxInitErrorRecord(&wa->Error);
    (void)rrxError(&wa->Error, rrmRC_NOT_FOR_US, 0, 0, 48, common->DestQMgrId, 48, common->OriginQMgrId, 0, nullptr);
    (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
    return rrmRC_NOT_FOR_US;
  }
  std::memcpy(ctx->OriginQMgr, common->OriginQMgrId, 48);
  std::memcpy(ctx->SenderQMgr, common->SenderQMgrId, 48);
  std::memcpy(ctx->Channel, common->ChannelName, 20);
  return 0;
}


