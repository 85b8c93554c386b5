/*
 * Brings the cluster cache back into line with the queue manager's own definitions, using the
 * rfxNOT_RECONCILED mark on cached objects and their cluster records. rfxReconcile runs the parts
 * selected by an option mask in a fixed order, logs a part's failure and goes on to the next. The
 * cluster queue manager and cluster queue parts read definitions, take the mark off what those
 * account for, apply them through the change handling, and then hand what is still marked to the
 * Delete callbacks. The last two parts delete nothing: one copies channel states into the cache,
 * the other uses those states to decide which channels with waiting messages to start. The parts
 * share the work area, whose Error record must be empty when a part begins, because log_part reads
 * it afterwards.
 */
#include "cache_reconcile.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "cache/cache_internal.h"
#include "cluster_queue_changes.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "../zmain/commands/object_names.h"
#include "private_storage.h"
#include "queue_manager_changes.h"
#include "control/channel_services.h"
#include "definitions/channel_definitions.h"
#include "definitions/definition_fields.h"
#include "kjm_rc.h"
#include "status/channel_status_table.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr int32_t kName = 48;
constexpr uint32_t kErrorLog = 0;
// The queue-type word of the internal inquiry and the kinds it answers.
constexpr uint32_t kAnyQueue = 1;
constexpr int32_t kLocal = 1, kAlias = 3, kRemote = 6;
constexpr int32_t kChannelStarting = 2;
constexpr size_t kExitLists = 6;
// Fill byte for the tail of a built cluster queue manager object; it stays in place only where the
// definition brought no exit lists of its own.
constexpr uint8_t kListEnd = 0x01;
constexpr int32_t kNoMessage = 2033, kTruncatedAccepted = 2079;
constexpr int32_t kClusterLocal = 1, kClusterAlias = 2, kClusterRemote = 3, kClusterQMgrAlias = 4;

bool debug(const RepositoryContext *ctx) { return (ctx->Flags & rrmDEBUG) != 0; }

// Writes one error with its inserts straight to the log. The record is emptied before and after,
// so a caller that returns the same code leaves Error.Code at zero, which is how log_part
// recognises an error already written. A null insert is passed with length 0, otherwise the insert
// is taken as 48 characters.
void log(ChannelWorkArea *wa, ReturnCode code, int32_t n1, const char *t1, const char *t2) {
  rrxInitErrorRecord(&wa->Error);
  (void)rrxError(&wa->Error, code, n1, 0, t1 != nullptr ? kName : 0, t1, t2 != nullptr ? kName : 0, t2, 0, nullptr);
  (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
  rrxInitErrorRecord(&wa->Error);
}

// Writes a part's failure: what the part left in the work area, else its code unless this file
// logged that already with its inserts.
void log_part(ChannelWorkArea *wa, ReturnCode rc) {
  if (rc == 0) return;
  if (wa->Error.Code == 0) {
    // These four codes are passed to log() where they are raised here, so an empty record together
    // with one of them means the message is out. Another code with an empty record, such as one
    // from a memory request, still gets a bare entry below. A new code that is logged at its
    // source has to be added to this test or it appears twice.
    if (rc == rfxRC_OPEN_FAILED || rc == rfxRC_INQUIRE_FAILED || rc == rfxRC_STATUS_DAMAGED ||
        rc == rfxRC_BROWSE_FAILED)
      return;
    (void)rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  }
  (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLog);
  rrxInitErrorRecord(&wa->Error);
}

// The clusters of a definition: its cluster name, or the names of its namelist when one is named.
// False when the namelist cannot be read (the definition is skipped).
bool clusters_of(ChannelWorkArea *wa, const char cluster[kName], const char namelist[kName],
                 std::vector<char> *names, int32_t *count) {
  names->clear();
  *count = 0;
  // The namelist wins: the cluster name is looked at only when the namelist is blank. With both
  // blank the result is true with a count of 0, which the callers treat as a definition that is
  // not in a cluster.
  if (rriBlank(namelist, kName)) {
    if (rriBlank(cluster, kName)) return true;
    names->assign(cluster, cluster + kName);
    *count = 1;
    return true;
  }
  uint32_t size = 0;
  char *buffer = nullptr;
  const ReturnCode rc = GetClusterNameListNames(wa, namelist, &size, count, &buffer);
  // Names are packed without separators, 48 characters each: three names give 144 characters, and
  // name 2 (counting from 0) starts at 96. The vector takes its own copy, so the buffer is
  // released straight afterwards, also when the read failed after it was obtained.
  if (rc == 0 && buffer != nullptr) names->assign(buffer, buffer + static_cast<size_t>(*count) * kName);
  if (buffer != nullptr) (void)xcsFreeMem(kComponent, buffer);
  // Empties the record so that a definition skipped for its namelist does not later appear as the
  // failure of the whole part.
  rrxInitErrorRecord(&wa->Error);
  if (rc != 0) *count = 0;
  return rc == 0;
}

// Compares all 48 characters, so both sides must be padded the same way; a null-terminated shorter
// name would not match.
bool includes(const std::vector<char> &names, int32_t count, const char cluster[kName]) {
  for (int32_t i = 0; i < count; ++i)
    if (std::memcmp(names.data() + static_cast<size_t>(i) * kName, cluster, kName) == 0) return true;
  return false;
}

// Context for the Delete callbacks, which receive it as a plain pointer. It lives on the stack of
// the reconcile function and is valid only while the enumeration runs.
struct DeleteScope {
  RepositoryContext *Context;
  const char *Cluster;  // the one cluster of a refresh, else null
};

// The cluster queue of the definition named, as this queue manager publishes it; false to skip it.
bool queue_of(ChannelWorkArea *wa, RepositoryContext *ctx, const char name[kName], rfxCLUSTER_Q *q,
              char cluster[kName], char namelist[kName]) {
  // Two inquiries are needed because the kind of queue decides which attributes may be asked for.
  // Both failure exits come before the first write to q, cluster or namelist, so on false those
  // areas hold whatever the caller had in them.
  ObjectSelector s = zsl::selector_of(kAnyQueue, name);
  int32_t typeSelector = KJIA_Q_TYPE, type = 0, cc = 0, reason = 0;
  lpiSPIInq1(wa->Hconn, &s, 1, &typeSelector, 1, &type, 0, nullptr, &cc, &reason);
  if (cc == KJCC_FAILED) return false;
  int32_t clusterType = 0;
  switch (type) {
    case kLocal: clusterType = kClusterLocal; break;
    case kAlias: clusterType = kClusterAlias; break;
    case kRemote: clusterType = kClusterRemote; break;
    default: return false;  // models and anything else are never published
  }
  // The remote queue name belongs to remote definitions only.
  int32_t selectors[9] = {KJCA_Q_DESC,  KJCA_CLUSTER_NAME,    KJCA_CLUSTER_NAMELIST, KJIA_DEF_BIND,
                          KJIA_DEF_PERSISTENCE, KJIA_DEF_PRIORITY, KJIA_INHIBIT_PUT,  KJCA_REMOTE_Q_NAME};
  // KJCA_REMOTE_Q_NAME is last in the selector list so that it can be dropped by count alone: 8
  // selectors and 208 characters for a remote definition, 7 and 160 for the others.
  const int32_t selectorCount = type == kRemote ? 8 : 7;
  int32_t ints[4] = {};
  // Character attributes arrive back to back in selector order: description at 0, cluster name at
  // 64, namelist at 112 and, for a remote definition, remote queue name at 160. The integers
  // follow selector order too, so moving a selector means changing the copies below.
  char chars[64 + 3 * kName];
  lpiSPIInq1(wa->Hconn, &s, selectorCount, selectors, 4, ints, type == kRemote ? 64 + 3 * kName : 64 + 2 * kName,
             chars, &cc, &reason);
  if (cc == KJCC_FAILED) return false;
  std::memcpy(cluster, chars + 64, kName);
  std::memcpy(namelist, chars + 64 + kName, kName);
  // A remote definition that names no remote queue is published as a queue manager alias, so its
  // type goes from 3 to 4. The test is limited to remote definitions because the last 48
  // characters are not filled for the others.
  if (type == kRemote && rriBlank(chars + 64 + 2 * kName, kName)) clusterType = kClusterQMgrAlias;
  // Zeroing comes before the field copies, so fields not set here, among them the cluster record
  // offset, are 0 rather than stack contents.
  std::memset(q, 0, sizeof *q);
  std::memcpy(q->Wqr.StrucId, "WQR ", 4);
  q->Wqr.Version = 1;
  q->Wqr.StrucLength = static_cast<int32_t>(sizeof(KJWQR));
  q->Wqr.QFlags = rfxQF_LOCAL;
  q->Wqr.QType = clusterType;
  q->Wqr.DefBind = ints[0];
  q->Wqr.DefPersistence = ints[1];
  q->Wqr.DefPriority = ints[2];
  q->Wqr.InhibitPut = ints[3];
  std::memcpy(q->Wqr.QName, name, kName);
  std::memcpy(q->Wqr.QMgrIdentifier, ctx->QMgrId, kName);
  std::memcpy(q->QMgrName, wa->QMgrName, kName);
  std::memcpy(q->Wqr.QDesc, chars, sizeof q->Wqr.QDesc);
  return true;
}

// A definition that matches the cached copy is not stored again by the change handling, so the
// mark a restore left would stay and the queue be deleted as gone: the copy the definition
// re-establishes loses the mark here (on the object too unless a single cluster is reconciled).
void keep_marked_out(ChannelWorkArea *wa, RepositoryContext *ctx, const rfxCLUSTER_Q *q, const char *clusters,
                     int32_t count, bool object) {
  rfxCLUSTER_Q *current = nullptr;
  int32_t found = 0;
  if (rrmGetCurClq(wa, ctx, q, &found, &current) != 0 || found == 0 || current == nullptr) return;
  // With a single cluster, only that cluster's record loses its mark. The object's own mark stays,
  // since its records in other clusters have not been looked at.
  if (object) current->Wqr.QFlags &= ~rfxNOT_RECONCILED;
  for (int32_t i = 0; i < count; ++i)
    if (ClusterRecord *r = rrmClqInClus(current, clusters + static_cast<size_t>(i) * kName); r != nullptr)
      r->Flags &= ~rfxNOT_RECONCILED;
}

// The alteration stamp of an object made from a definition: its last write, local time.
void alteration_of(int32_t seconds, char date[12], char time[8]) {
  // Produces blank-padded text with no terminator. A write on 5 March 2024 at 09:07:02 local time
  // gives "2024-03-05" plus two blanks in the 12-character date, and "09.07.02", which fills the
  // 8-character time exactly. Formatting goes through a larger work area because snprintf adds a
  // terminator that has no room in the time field.
  const std::time_t t = seconds;
  std::tm local{};
  (void)localtime_r(&t, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  std::memset(date, ' ', 12);
  std::memcpy(date, text, std::min<size_t>(std::strlen(text), 12));
  std::snprintf(text, sizeof text, "%02d.%02d.%02d", local.tm_hour, local.tm_min, local.tm_sec);
  std::memset(time, ' ', 8);
  std::memcpy(time, text, std::min<size_t>(std::strlen(text), 8));
}

// As for queues: the object a definition re-establishes loses the mark a restore left on it.
void keep_qmgr_marked_out(ChannelWorkArea *wa, RepositoryContext *ctx, rfxCLUSTER_Q_MGR *q, const char *clusters,
                          int32_t count, int32_t kind, bool object) {
  rfxCLUSTER_Q_MGR *current = nullptr;
  int32_t found = 0;
  uint32_t changeFlags = 0;
  // An object that is not cached yet has no mark to remove. The record is emptied so that this
  // lookup does not get reported as an error of the reconcile; the change call that follows
  // returns its own code.
  if (rrmGetCurClqMgr(wa, ctx, q, kind, &found, &current, &changeFlags) != 0 || found == 0 || current == nullptr) {
    rrxInitErrorRecord(&wa->Error);
    return;
  }
  if (object) current->Wdr.QMgrFlags &= ~rfxNOT_RECONCILED;
  for (int32_t i = 0; i < count; ++i)
    if (ClusterRecord *r = rrmClqMgrInClus(current, clusters + static_cast<size_t>(i) * kName); r != nullptr)
      r->Flags &= ~rfxNOT_RECONCILED;
}

}  // namespace

// Copies the fixed structure and the TailLength bytes that follow it, which a plain structure
// assignment would cut off. The record offset is set to 0 so the copy claims no cluster records;
// callers pass the records they mean separately. The copy stays valid whatever happens to the
// cached object, but only as long as the returned vector lives.
std::vector<uint8_t> rrmCopyCLQMGR(const rfxCLUSTER_Q_MGR *cached) {
  const size_t size = sizeof(rfxCLUSTER_Q_MGR) + cached->TailLength;
  std::vector<uint8_t> area(reinterpret_cast<const uint8_t *>(cached), reinterpret_cast<const uint8_t *>(cached) + size);
  reinterpret_cast<rfxCLUSTER_Q_MGR *>(area.data())->Wdr.ClusterRecOffset = 0;
  return area;
}

// Gives other code the same view of a queue that the reconcile uses. The cluster and namelist
// areas must hold 48 characters and come back without a terminator.
bool rfxClusterQueueOf(ChannelWorkArea *wa, RepositoryContext *ctx, const char name[48], rfxCLUSTER_Q *q,
                       char cluster[48], char namelist[48]) noexcept {
  return queue_of(wa, ctx, name, q, cluster, namelist);
}

// Works as a generator. A nonzero first opens the definition file and starts at the beginning; 0
// continues with the handle left in file. A return of 0 means one object was built and the file is
// still open, so the caller must either call again or close it. Any failed read, including
// rrcE_NOT_FOUND at the end, closes the file and sets the handle to null.
ReturnCode rfxGenCLQMGRFromChanDefns(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t first,
                                               const char *filter, ChannelDefFile **file,
                                               std::vector<uint8_t> *object) noexcept {
  // A definition's length is a 16-bit count, so one buffer of that size holds any of them.
  std::vector<uint8_t> buffer(UINT16_MAX);
  ReturnCode rc = 0;
  if (first != 0) {
    rc = rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, file, wa);
    if (rc != 0) return rc;
  }
  // Only the very first pass of a first call reads the first definition. The loop step sets next
  // to true, so a definition skipped by one of the tests below leads on to the following one
  // instead of reading the first again.
  for (bool next = first == 0;; next = true) {
    // Set again on each pass because the read uses it both ways: the buffer's capacity going in,
    // the definition's length coming out.
    uint16_t length = UINT16_MAX;
    rc = next ? rrxGetNextChannelDef(*file, &length, buffer.data(), wa)
              : rrxGetFirstChannelDef(*file, nullptr, &length, buffer.data(), wa);
    if (rc != 0) {
      if (rc == rrcE_NOT_FOUND) rrxInitErrorRecord(&wa->Error);
      (void)rrxCloseChannelDef(*file, wa);
      *file = nullptr;
      return rc;
    }
    const auto *d = reinterpret_cast<const ChannelDefinitionRecord *>(buffer.data());
    if (d->ChannelType != rrxCT_CLUSSDR && d->ChannelType != rrxCT_CLUSRCVR) continue;
    if (rriBlank(d->ClusterName, kName)) continue;
    if (filter != nullptr && !rriBlank(filter, kName) && std::memcmp(d->ClusterName, filter, kName) != 0) continue;
    const size_t fixed = sizeof(rfxCLUSTER_Q_MGR) - offsetof(rfxCLUSTER_Q_MGR, ChannelDef);
    // A negative exit list length counts as 0. The length check then needs the fixed part plus
    // these bytes to be present, which keeps the copy below within what was read.
    const size_t held = static_cast<size_t>(std::max(d->ExitListsLength, 0));
    if (length < fixed + held) continue;  // shorter than it says: not a definition to publish
    // A definition without its exit lists stands for six empty ones, as the published object needs them.
    const size_t tail = held > 0 ? held : kExitLists;
    // The order of the next steps matters. The whole area is filled with the list end byte, the
    // fixed part is zeroed, then the definition is laid over ChannelDef and runs on into the tail.
    // With no exit lists the tail is 6 bytes and keeps the fill; with 10 bytes of lists the tail
    // is 10 and is overwritten completely.
    object->assign(sizeof(rfxCLUSTER_Q_MGR) + tail, kListEnd);
    auto *q = reinterpret_cast<rfxCLUSTER_Q_MGR *>(object->data());
    std::memset(q, 0, sizeof *q);
    std::memcpy(q->ChannelDef, d, fixed + held);
    q->TailLength = static_cast<uint32_t>(tail);
    std::memcpy(q->Wdr.StrucId, "WDR ", 4);
    q->Wdr.Version = 1;
    q->Wdr.StrucLength = static_cast<int32_t>(sizeof(KJWDR));
    q->Wdr.QMgrFlags = rfxQMF_LOCAL;
    alteration_of(d->LastWriteTime, q->AlterationDate, q->AlterationTime);
    // A cluster-sender describes another queue manager by its connection only, so the identifier
    // and name are made from the connection name. A cluster-receiver describes this queue manager
    // and carries its own name and identifier.
    if (d->ChannelType == rrxCT_CLUSSDR) {
      q->Wdr.QMgrFlags |= rfxQMF_CLUSSDR_DEF | rfxQMF_REPOS;
      rrmTempIdentity(d->ConnectionName, q->Wdr.QMgrIdentifier, q->Wdr.QMgrName);
    } else {
      q->Wdr.QMgrFlags |= rfxQMF_CLUSRCVR_DEF;
      std::memcpy(q->Wdr.QMgrName, wa->QMgrName, kName);
      std::memcpy(q->Wdr.QMgrIdentifier, ctx->QMgrId, kName);
    }
    return 0;
  }
}

// Enumeration callback for a full reconcile: deletes the object from all its clusters, so it
// passes no record and a cluster count of 0. The marks are cleared before the copy is made, so
// neither the cached object nor the copy passed on has the object mark.
extern "C" int32_t DeleteCLQMGR(ChannelWorkArea *wa, void *object, void *context) noexcept {
  auto *scope = static_cast<DeleteScope *>(context);
  auto *cached = static_cast<rfxCLUSTER_Q_MGR *>(object);
  cached->Wdr.QMgrFlags &= ~rfxNOT_RECONCILED;
  for (ClusterRecord *r = rfi::first_record(&cached->Wdr, cached->Wdr.ClusterRecOffset); r != nullptr;
       r = rfi::next_record(r))
    r->Flags &= ~rfxNOT_RECONCILED;
  std::vector<uint8_t> copy = rrmCopyCLQMGR(cached);
  auto *q = reinterpret_cast<rfxCLUSTER_Q_MGR *>(copy.data());
  if (debug(scope->Context)) std::printf("    Deleting CLQMGR %48.48s\n", q->Wdr.QMgrName);
  return static_cast<int32_t>(
      rrmRecoClqMgr(wa, scope->Context, q, nullptr, nullptr, 0, rrmKIND_DELETE, rrmORIGIN_LOCAL));
}

// Enumeration callback for a single cluster. An object is left alone with a return of 0 when it
// has no record for that cluster or when that record is not marked, because then a definition has
// accounted for it. Otherwise only that membership is removed.
extern "C" int32_t DeleteCLQMGRCluster(ChannelWorkArea *wa, void *object, void *context) noexcept {
  auto *scope = static_cast<DeleteScope *>(context);
  auto *cached = static_cast<rfxCLUSTER_Q_MGR *>(object);
  ClusterRecord *r = rrmClqMgrInClus(cached, scope->Cluster);
  if (r == nullptr || (r->Flags & rfxNOT_RECONCILED) == 0) return 0;
  cached->Wdr.QMgrFlags &= ~rfxNOT_RECONCILED;
  // A private copy with the chain cut, so the removal names exactly one cluster and the name
  // pointer passed below does not lead into cache storage.
  ClusterRecord record = *r;
  record.Next = 0;
  std::vector<uint8_t> copy = rrmCopyCLQMGR(cached);
  auto *q = reinterpret_cast<rfxCLUSTER_Q_MGR *>(copy.data());
  if (debug(scope->Context)) std::printf("    Deleting CLQMGR %48.48s\n", q->Wdr.QMgrName);
  return static_cast<int32_t>(
      rrmRecoClqMgr(wa, scope->Context, q, &record, record.ClusterName, 1, rrmKIND_REMOVE, rrmORIGIN_LOCAL));
}

// A null cluster reconciles every cluster of the definitions and then deletes whole objects. A
// named cluster restates definitions for that one alone and then removes only memberships in it.
extern "C" ReturnCode rfxReconcileCLQMGR(ChannelWorkArea *wa, RepositoryContext *ctx, CacheHandle *cache,
                                         const char *cluster) noexcept {
  if (debug(ctx)) std::printf("  Reconcile CLQMGR\n");
  ChannelDefFile *file = nullptr;
  std::vector<uint8_t> object;
  std::vector<char> clusters;
  ReturnCode rc = 0;
  for (int32_t first = 1;; first = 0) {
    rc = rfxGenCLQMGRFromChanDefns(wa, ctx, first, nullptr, &file, &object);
    if (rc == rrcE_NOT_FOUND) break;
    // Returning here skips the deletion at the end on purpose: objects whose definitions have not
    // been reached still carry the mark and would be deleted as gone. No close is needed, as the
    // generator has closed a file it failed to read.
    if (rc != 0) return rc;
    auto *q = reinterpret_cast<rfxCLUSTER_Q_MGR *>(object.data());
    const auto *d = reinterpret_cast<const ChannelDefinitionRecord *>(q->ChannelDef);
    // With the low bit of ClusterNameKind off, the ClusterName field holds the name of a namelist.
    // The unused one of the two arguments is passed as blanks, which clusters_of reads as not set.
    const bool namelist = (d->ClusterNameKind & 0x1) == 0;
    char none[kName];
    std::memset(none, ' ', sizeof none);
    int32_t count = 0;
    if (!clusters_of(wa, namelist ? none : d->ClusterName, namelist ? d->ClusterName : none, &clusters, &count) ||
        count == 0)
      continue;
    if (cluster != nullptr && !includes(clusters, count, cluster)) continue;
    const int32_t kind = cluster == nullptr ? rrmKIND_CHANGE : rrmKIND_RESTATE;
    const char *names = cluster == nullptr ? clusters.data() : cluster;
    const int32_t n = cluster == nullptr ? count : 1;
    keep_qmgr_marked_out(wa, ctx, q, names, n, kind, cluster == nullptr);
    rc = rrmRecoClqMgr(wa, ctx, q, nullptr, names, n, kind, rrmORIGIN_LOCAL);
    // The generator succeeded on this pass, so the file is still open and has to be closed here.
    if (rc != 0) {
      if (file != nullptr) (void)rrxCloseChannelDef(file, wa);
      return rc;
    }
  }
  // Runs only after all definitions have been applied, so a mark still present means that no
  // definition accounted for the object.
  DeleteScope scope{ctx, cluster};
  return rfxEnumCLQMGR(wa, cache, rfxNOT_RECONCILED, cluster == nullptr ? DeleteCLQMGR : DeleteCLQMGRCluster, &scope,
                       0);
}

// Reads the names of a namelist into a buffer the caller owns and must release with xcsFreeMem.
// The buffer may be passed in for reuse, so buffer must be null or hold storage from xcsGetMem,
// with size giving its length. It can be set even when the call fails, which is why callers test
// the pointer and not the return code before releasing it; count is 0 on failure.
extern "C" ReturnCode GetClusterNameListNames(ChannelWorkArea *wa, const char name[48], uint32_t *size,
                                              int32_t *count, char **buffer) noexcept {
  KJOD od = KJOD_DEFAULT;
  od.ObjectType = KJOT_NAMELIST;
  std::memcpy(od.ObjectName, name, kName);
  KJHOBJ h = 0;
  int32_t cc = 0, reason = 0;
  KJOPEN(wa->Hconn, &od, KJOO_INQUIRE, &h, &cc, &reason);
  if (cc == KJCC_FAILED) {
    log(wa, rfxRC_OPEN_FAILED, reason, name, wa->QMgrName);
    return rfxRC_OPEN_FAILED;
  }
  ReturnCode rc = 0;
  int32_t selector = KJIA_NAME_COUNT, n = 0;
  KJINQ(wa->Hconn, h, 1, &selector, 1, &n, 0, nullptr, &cc, &reason);
  if (cc == KJCC_FAILED) rc = rfxRC_INQUIRE_FAILED;
  // Three names need 144 bytes, so a 48-byte buffer is replaced and a 192-byte one reused. An
  // empty namelist needs 0, but 48 bytes are still obtained when there is no buffer, so success
  // always gives a non-null pointer.
  const uint32_t needed = static_cast<uint32_t>(n > 0 ? n : 0) * kName;
  if (rc == 0 && (*buffer == nullptr || *size < needed)) {
    if (*buffer != nullptr) (void)xcsFreeMem(kComponent, *buffer);
    *buffer = nullptr;
    *size = 0;
    void *area = nullptr;
    rc = xcsGetMem(kComponent, 0, needed > 0 ? needed : kName, 0, &area);
    if (rc == 0) {
      *buffer = static_cast<char *>(area);
      *size = needed > 0 ? needed : kName;
    }
  }
  if (rc == 0 && n > 0) {
    selector = KJCA_NAMES;
    KJINQ(wa->Hconn, h, 1, &selector, 0, nullptr, static_cast<int32_t>(needed), *buffer, &cc, &reason);
    if (cc == KJCC_FAILED) rc = rfxRC_INQUIRE_FAILED;
  }
  // Open and inquire failures are logged here with the namelist's name; a failed memory request is
  // only returned. This comes before the close and uses the reason of the inquiry that failed.
  if (rc == rfxRC_INQUIRE_FAILED) log(wa, rc, reason, name, wa->QMgrName);
  int32_t c2 = 0, r2 = 0;
  KJCLOSE(wa->Hconn, &h, KJCO_NONE, &c2, &r2);
  *count = rc == 0 ? n : 0;
  return rc;
}

// Decides the repository role from two attributes: a repository name means full for that one
// cluster, a namelist means full for the clusters it lists, and neither means partial with no
// names.
extern "C" ReturnCode rfxReconcileQMGR(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept {
  KJOD od = KJOD_DEFAULT;
  od.ObjectType = KJOT_Q_MGR;
  KJHOBJ h = 0;
  int32_t cc = 0, reason = 0;
  KJOPEN(wa->Hconn, &od, KJOO_INQUIRE, &h, &cc, &reason);
  if (cc == KJCC_FAILED) {
    log(wa, rfxRC_OPEN_FAILED, reason, wa->QMgrName, nullptr);
    return rfxRC_OPEN_FAILED;
  }
  int32_t selectors[2] = {KJCA_REPOSITORY_NAME, KJCA_REPOSITORY_NAMELIST};
  char names[2 * kName];
  KJINQ(wa->Hconn, h, 2, selectors, 0, nullptr, sizeof names, names, &cc, &reason);
  // The close has its own codes because the result of the inquiry is tested only afterwards;
  // sharing them would let a good close hide a failed inquiry.
  int32_t c2 = 0, r2 = 0;
  KJCLOSE(wa->Hconn, &h, KJCO_NONE, &c2, &r2);
  if (cc == KJCC_FAILED) {
    log(wa, rfxRC_INQUIRE_FAILED, reason, wa->QMgrName, nullptr);
    return rfxRC_INQUIRE_FAILED;
  }
  const char *name = names, *namelist = names + kName;
  // A repository name wins over a namelist: the namelist is not even read.
  if (!rriBlank(name, kName)) return rrmRecoBecomeEnd(wa, ctx, rfxBECOME_FULL, name, 1);
  if (rriBlank(namelist, kName)) return rrmRecoBecomeEnd(wa, ctx, rfxBECOME_PARTIAL, nullptr, 0);
  uint32_t size = 0;
  int32_t count = 0;
  char *buffer = nullptr;
  ReturnCode rc = GetClusterNameListNames(wa, namelist, &size, &count, &buffer);
  if (rc == 0) rc = rrmRecoBecomeEnd(wa, ctx, rfxBECOME_FULL, buffer, count);
  if (buffer != nullptr) (void)xcsFreeMem(kComponent, buffer);
  return rc;
}

extern "C" int32_t DeleteCLQ(ChannelWorkArea *wa, void *object, void *context) noexcept {
  auto *scope = static_cast<DeleteScope *>(context);
  auto *cached = static_cast<rfxCLUSTER_Q *>(object);
  // Once deleted it is no longer waiting to be re-established: a later reconcile leaves it alone.
  cached->Wqr.QFlags &= ~rfxNOT_RECONCILED;
  for (ClusterRecord *r = rfi::first_record(&cached->Wqr, cached->Wqr.ClusterRecOffset); r != nullptr;
       r = rfi::next_record(r))
    r->Flags &= ~rfxNOT_RECONCILED;
  // A plain structure copy is enough here, as this structure has no tail to carry. The offset is
  // zeroed so the copy claims no records, and the empty record with a count of 0 asks for the
  // whole queue to be deleted.
  rfxCLUSTER_Q q = *cached;
  q.Wqr.ClusterRecOffset = 0;
  if (debug(scope->Context)) std::printf("    Deleting CLQ %48.48s\n", q.Wqr.QName);
  ClusterRecord none{};
  const ReturnCode rc =
      rrmRecoClq(wa, scope->Context, &q, &none, nullptr, 0, rrmCHANGE_DELETE, rrmORIGIN_HERE);
  return static_cast<int32_t>(rc);
}

// Counterpart of DeleteCLQ for one cluster: acts only when the queue's record for that cluster is
// still marked, and removes that membership while leaving the others.
extern "C" int32_t DeleteCLQCluster(ChannelWorkArea *wa, void *object, void *context) noexcept {
  auto *scope = static_cast<DeleteScope *>(context);
  auto *cached = static_cast<rfxCLUSTER_Q *>(object);
  ClusterRecord *r = rrmClqInClus(cached, scope->Cluster);
  if (r == nullptr || (r->Flags & rfxNOT_RECONCILED) == 0) return 0;
  cached->Wqr.QFlags &= ~rfxNOT_RECONCILED;
  rfxCLUSTER_Q q = *cached;
  q.Wqr.ClusterRecOffset = 0;
  ClusterRecord record = *r;
  record.Next = 0;
  if (debug(scope->Context)) std::printf("    Deleting CLQ %48.48s\n", q.Wqr.QName);
  const ReturnCode rc =
      rrmRecoClq(wa, scope->Context, &q, &record, record.ClusterName, 1, rrmCHANGE_REMOVE_ONE, rrmORIGIN_HERE);
  return static_cast<int32_t>(rc);
}

extern "C" ReturnCode rfxReconcileCLQ(ChannelWorkArea *wa, RepositoryContext *ctx, CacheHandle *cache,
                                      const char *cluster) noexcept {
  if (debug(ctx)) std::printf("  Reconcile CLQ\n");
  char all[kName];
  rriPad(all, kName, "*", kName);
  std::vector<zsl::ObjectName> names;
  zsl::ListStage stage = zsl::kListDefine;
  if (const int32_t reason = zsl::list_object_names(wa->Hconn, "rfxReconcileCLQ", static_cast<int32_t>(kAnyQueue),
                                                   all, &names, &stage);
      reason != 0) {
    // The stage tells whether the listing failed while it was being set up or later, and selects
    // the code. Either one is logged here and is among those log_part does not write again.
    const ReturnCode rc = stage == zsl::kListDefine ? rfxRC_OPEN_FAILED : rfxRC_INQUIRE_FAILED;
    log(wa, rc, reason, all, wa->QMgrName);
    return rc;
  }
  std::vector<char> clusters;
  for (const zsl::ObjectName &name : names) {
    rfxCLUSTER_Q q;
    char clusterName[kName], namelist[kName];
    // Skips model queues and also a queue that can no longer be inquired on, for instance one
    // deleted since the names were listed.
    if (!queue_of(wa, ctx, name.data(), &q, clusterName, namelist)) continue;
    int32_t count = 0;
    if (!clusters_of(wa, clusterName, namelist, &clusters, &count) || count == 0) continue;
    if (cluster != nullptr && !includes(clusters, count, cluster)) continue;
    keep_marked_out(wa, ctx, &q, cluster != nullptr ? cluster : clusters.data(), cluster != nullptr ? 1 : count,
                    cluster == nullptr);
    ClusterRecord none{};
    ReturnCode rc = 0;
    if (cluster == nullptr) {
      rc = rrmRecoClq(wa, ctx, &q, &none, clusters.data(), count, rrmCHANGE_ADD, rrmORIGIN_HERE);
    } else {
      rc = rrmRecoClq(wa, ctx, &q, &none, cluster, 1, rrmCHANGE_RESTATE, rrmORIGIN_HERE);
    }
    // As with queue managers, a failure leaves before the deletion pass, because queues not
    // reached yet are still marked.
    if (rc != 0) return rc;
  }
  DeleteScope scope{ctx, cluster};
  return rfxEnumCLQ(wa, cache, rfxNOT_RECONCILED, cluster == nullptr ? DeleteCLQ : DeleteCLQCluster, &scope, 0);
}

// Copies the state of each channel in the status table to the live cached queue managers that use
// it. The table is attached only if the work area has none, and is released on the way out once
// attached. The lock is held for the whole walk.
extern "C" ReturnCode rfxReconcileChannelStatus(ChannelWorkArea *wa, RepositoryContext *ctx,
                                                CacheHandle *cache) noexcept {
  (void)cache;
  if (debug(ctx)) std::printf("  Reconcile Channel Status\n");
  if (wa->StatusTable == nullptr)
    if (ReturnCode rc = rrxAccessStatusTable(0, wa); rc != 0) return rc;
  ChannelStatusHeader *t = wa->StatusTable;
  ReturnCode rc = rriLockStatusTable(wa);
  if (rc != 0) {
    (void)rrxReleaseStatusTable(wa);
    return rc;
  }
  auto *base = reinterpret_cast<uint8_t *>(t);
  // The bound requires a complete entry below the high-water mark. With a header of 100, entries
  // of 200 and a mark of 500, entries at 100 and 300 are read and the walk stops at 500.
  for (uint32_t at = t->HeaderLength; rc == 0 && at + sizeof(ChannelStatusEntry) <= static_cast<uint32_t>(t->HighWater);
       at += sizeof(ChannelStatusEntry)) {
    auto *e = reinterpret_cast<ChannelStatusEntry *>(base + at);
    // Tested before InUse, so a free slot must carry the identifier too. A mismatch ends the walk
    // after a log entry and a dump; the break still passes through the unlock and release below.
    if (std::memcmp(e->StrucId, "RSTE", 4) != 0) {
      rc = rfxRC_STATUS_DAMAGED;
      log(wa, rc, static_cast<int32_t>(at), nullptr, nullptr);
      DumpTripletList *dumps = nullptr;
      xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "Status Table corruption", e, sizeof *e);
      xcsFFST(kComponent, xtrFID_INDEX(KJFN_rfxReconcileChannelStatus), 1, rc, xcsInserts(), dumps, 0, 0);
      break;
    }
    if (e->InUse == 0) continue;
    char key[kName];
    std::memset(key, ' ', sizeof key);
    std::memcpy(key, e->Status.Definition.ChannelName, rrxCHANNEL_NAME_LENGTH);
    int32_t count = 0;
    rfxCLUSTER_Q_MGR **found = nullptr;
    rc = rrmMatchCLQMGRs(wa, ctx, rfxSTATE_LIVE, 3, key, &count, &found);
    // Only objects flagged in use are updated. If several entries name the same channel, the last
    // one in the table decides the state.
    for (int32_t i = 0; rc == 0 && i < count; ++i)
      if ((found[i]->Wdr.QMgrFlags & rfxQMF_INUSE) != 0) found[i]->Wdr.ChannelState = rriCacheStatus(e->Status.State);
    // The array belongs to this function, but its elements point at the cached objects themselves,
    // so only the array is freed. A null pointer after a failed match is harmless to free.
    std::free(found);
  }
  rriUnlockStatusTable(wa);
  (void)rrxReleaseStatusTable(wa);
  return rc;
}

// Browses the cluster transmission queue without removing anything and acts once per channel that
// has messages waiting. Depending on the cache it asks for the channel to be started, reports it
// as ended to the repository, or does nothing when it already has a state.
extern "C" ReturnCode rfxReconcileXmitQ(ChannelWorkArea *wa, RepositoryContext *ctx, CacheHandle *cache) noexcept {
  (void)cache;
  if (debug(ctx)) std::printf("  Reconcile Transmission Queue\n");
  KJOD od = KJOD_DEFAULT;
  rriPad(od.ObjectName, kName, rrmTRANSMIT_QUEUE, kName);
  KJHOBJ h = 0;
  int32_t cc = 0, reason = 0;
  KJOPEN(wa->Hconn, &od, KJOO_BROWSE | KJOO_INPUT_SHARED, &h, &cc, &reason);
  if (cc == KJCC_FAILED) {
    log(wa, rfxRC_OPEN_FAILED, reason, od.ObjectName, wa->QMgrName);
    return rfxRC_OPEN_FAILED;
  }
  // The channels handled already: the first hundred are remembered, any beyond are handled again
  // for each of their messages.
  constexpr size_t kRemembered = 100;
  std::vector<std::array<char, rrxCHANNEL_NAME_LENGTH>> handled;
  ReturnCode rc = 0;
  for (int32_t options = KJGMO_BROWSE_FIRST; rc == 0; options = KJGMO_BROWSE_NEXT) {
    // The descriptor is built afresh for each message, because the get returns the found message's
    // identifiers in it and they would otherwise act as the selection for the next browse.
    KJMD md = KJMD_DEFAULT;
    std::memcpy(md.MsgId, KJMI_NONE, sizeof md.MsgId);
    std::memcpy(md.CorrelId, KJCI_NONE, sizeof md.CorrelId);
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = options | KJGMO_ACCEPT_TRUNCATED_MSG | KJGMO_NO_SYNCPOINT;
    int32_t length = 0;
    // A zero-length buffer is enough, since only the descriptor is used; accepting truncation lets
    // messages that carry data be browsed this way.
    KJGET(wa->Hconn, h, &md, &gmo, 0, nullptr, &length, &cc, &reason);
    if (cc == KJCC_FAILED && reason != kTruncatedAccepted) {
      // Running out of messages is the normal end and leaves rc at 0; any other failure is logged
      // and returned.
      if (reason != kNoMessage) {
        rc = rfxRC_BROWSE_FAILED;
        log(wa, rc, reason, od.ObjectName, wa->QMgrName);
      }
      break;
    }
    std::array<char, rrxCHANNEL_NAME_LENGTH> channel;
    // The correlation identifier of a message on this queue starts with the name of the channel
    // that is to send it.
    std::memcpy(channel.data(), md.CorrelId, channel.size());
    if (std::find(handled.begin(), handled.end(), channel) != handled.end()) continue;
    if (handled.size() < kRemembered) handled.push_back(channel);
    char key[kName];
    std::memset(key, ' ', sizeof key);
    std::memcpy(key, channel.data(), channel.size());
    int32_t count = 0;
    rfxCLUSTER_Q_MGR **found = nullptr;
    rc = rrmMatchCLQMGRs(wa, ctx, rfxSTATE_LIVE, 3, key, &count, &found);
    // Takes the first match that is in use. The pointer refers to the cached object, not to the
    // array, so it can still be used after the array is freed.
    rfxCLUSTER_Q_MGR *inUse = nullptr;
    for (int32_t i = 0; rc == 0 && i < count && inUse == nullptr; ++i)
      if ((found[i]->Wdr.QMgrFlags & rfxQMF_INUSE) != 0) inUse = found[i];
    std::free(found);
    if (rc != 0) break;
    ChannelDefinitionRecord d{};
    std::memcpy(d.ChannelName, channel.data(), channel.size());
    char queue[kName];
    if (inUse == nullptr) {
      // Nothing can send them any more: the repository puts them again for another destination.
      if (debug(ctx)) std::printf("    Re-jigging %20.20s\n", channel.data());
      rriPad(queue, kName, rrmCOMMAND_QUEUE, kName);
      rc = rriWriteChannelCommand(&d, queue, rrxCMD_REPOS_CHANNEL_ENDED, wa);
    } else if (inUse->Wdr.ChannelState == 0) {
      // Reached only with a cached state of 0. A channel whose state the status part has just
      // filled in with another value is not started again.
      if (debug(ctx)) std::printf("    Starting Channel %20.20s\n", channel.data());
      rriPad(queue, kName, "SYSTEM.CHANNEL.INITQ", kName);
      rc = rriWriteChannelCommand(&d, queue, KJCMD_START_CHANNEL, wa);
      // Recorded at once so that later messages for the same channel do not send a second start
      // command, even when the channel is beyond the hundred remembered. After a failed command
      // the state stays 0.
      if (rc == 0) inUse->Wdr.ChannelState = kChannelStarting;
    }
  }
  int32_t c2 = 0, r2 = 0;
  KJCLOSE(wa->Hconn, &h, KJCO_NONE, &c2, &r2);
  return rc;
}

// Returns 0 whatever the parts return, also when there is no cache to work on; failures show only
// in the log.
extern "C" ReturnCode rfxReconcile(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t options) noexcept {
  if (debug(ctx)) std::printf("Reconcile\n");
  CacheHandle *cache = ctx->Cache;
  if (cache == nullptr || cache->Header == nullptr) return 0;
  // Cleared before the parts run, so a request raised while they are running stays set.
  cache->Header->Flags &= ~rrmHF_RECONCILE_PENDING;
  struct Step {
    int32_t option;
    uint32_t flag;
  };
  // The order counts: cluster queue managers are brought up to date before channel states are
  // written into them, and the transmission queue part comes last because it acts on those states.
  static constexpr Step kSteps[] = {{rfxREC_QMGR, rfxHF_REC_QMGR},
                                    {rfxREC_CLQMGR, rfxHF_REC_CLQMGR},
                                    {rfxREC_CLQ, rfxHF_REC_CLQ},
                                    {rfxREC_CHANNEL_STATUS, rfxHF_REC_CHANNEL_STATUS},
                                    {rfxREC_XMITQ, rfxHF_REC_XMITQ}};
  for (const Step &s : kSteps) {
    if ((options & s.option) == 0) continue;
    ReturnCode rc = 0;
    rrxInitErrorRecord(&wa->Error);
    switch (s.option) {
      case rfxREC_QMGR: rc = rfxReconcileQMGR(wa, ctx); break;
      case rfxREC_CLQMGR: rc = rfxReconcileCLQMGR(wa, ctx, cache, nullptr); break;
      case rfxREC_CLQ: rc = rfxReconcileCLQ(wa, ctx, cache, nullptr); break;
      case rfxREC_CHANNEL_STATUS: rc = rfxReconcileChannelStatus(wa, ctx, cache); break;
      case rfxREC_XMITQ: rc = rfxReconcileXmitQ(wa, ctx, cache); break;
      default: break;
    }
    log_part(wa, rc);
    // Set whether or not the part succeeded, so the flag says that the part has been run, not that
    // it worked. Parts not selected in options leave their flags unchanged.
    cache->Header->Flags |= s.flag;
  }
  return 0;
}
