/*
 * Fakes of the neighbouring layers (neighbour_fakes.h). The reclaim of a
 * left-over object is counted in front of the catalogue's own.
 */
#include "neighbour_fakes.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "lqm/catalogue/catalogue_table.h"
#include "lqm/log/log_manager.h"
#include "lqm/store/queue_headers.h"
#include "lqm/store/store_log_records.h"
#include "lqm/store/store_memory.h"
#include "quick_cells.h"

namespace kjmtest {
// The record is a function-local static, so it is built on first use and there is one per process.
// The extern "C" fakes below and the tests reach the same object through this reference, so
// assigning to it resets the counts for both.
NeighbourFakes &Fakes() {
  static NeighbourFakes fakes;
  return fakes;
}
LogFake &Log() {
  static LogFake log;
  return log;
}
// Reads the four type bytes at offset 16 of the header. They are copied out because a string's
// buffer need not be aligned for a uint32_t.
uint32_t LoggedRecord::type() const {
  uint32_t t = 0;
  std::memcpy(&t, bytes.data() + 16, 4);
  return t;
}
// Reads the whole file first, then walks its frames: a 200-byte record takes 204 bytes, so the
// next frame starts 204 further on. A file that cannot be opened gives an empty list.
std::vector<std::string> ReadLogFile(const std::string &path) {
  std::vector<std::string> records;
  std::string all;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) all.append(chunk, n);
    std::fclose(f);
  }
  for (size_t at = 0; at + 4 <= all.size();) {
    uint32_t length = 0;
    std::memcpy(&length, all.data() + at, 4);
    // A process killed while appending can leave a last frame shorter than its length says. That
    // tail is dropped and the whole records before it are kept.
    if (at + 4 + length > all.size()) break;
    records.push_back(all.substr(at + 4, length));
    at += 4 + length;
  }
  return records;
}
// The pointers lead into records itself, so they hold only until the next logged record, which may
// move the vector's storage.
std::vector<const LoggedRecord *> LogFake::OfType(uint32_t type) const {
  std::vector<const LoggedRecord *> out;
  for (const LoggedRecord &r : records)
    if (r.type() == type) out.push_back(&r);
  return out;
}
}  // namespace kjmtest

using kjmtest::Fakes;
using kjmtest::Log;

// The catalogue's own reclaim, behind the count.
extern "C" ReturnCode aocDeleteZombie(DapContext *context, QHandle *qh, HQC *head, HQC *cursor) noexcept {
  // RTLD_NEXT finds the definition in a library loaded after this one. Calling the routine by name
  // would come straight back here.
  ++Fakes().deleteZombieCalls;
  using Fn = ReturnCode (*)(DapContext *, QHandle *, HQC *, HQC *);
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "aocDeleteZombie"))(context, qh, head, cursor);
}

extern "C" ReturnCode kpiTickleOnDamage(DapContext *, HSHMEMB) noexcept {
  ++Fakes().tickleOnDamageCalls;
  return 0;
}

// Counted in both cases; unless realReaper is set the catalogue is left untouched and the answer
// is 0.
extern "C" ReturnCode aocReaper(DapContext *context) noexcept {
  ++Fakes().reaperCalls;
  if (Fakes().realReaper)
    return reinterpret_cast<ReturnCode (*)(DapContext *)>(dlsym(RTLD_NEXT, "aocReaper"))(context);
  return 0;
}

extern "C" ReturnCode aomRecordMediaImage(DapContext *, QHandle *, uint32_t, uint32_t size) noexcept {
  ++Fakes().mediaImageCalls;
  Fakes().mediaImageSizes.push_back(size);
  Fakes().mediaImageLength = size;
  return 0;
}

// ---- the log manager ----

namespace {
// The log manager's own routine of that name, which the fake stands in front of.
template <typename F>
F real(const char *name) {
  // F must be the routine's exact function pointer type, since dlsym returns an untyped address
  // and nothing checks the cast.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// With forward set, the real routine decides the outcome and only its successes are kept.
// Otherwise the fake builds the record itself, gives it an LSN, draws down the reservation and
// keeps the result.
extern "C" ReturnCode almLogIt(const DapContext *context, ALRH *record, uint32_t flags, uint32_t pieces,
                               const void *const *addresses, const uint32_t *lengths, uint32_t extra, HQC spaceHdl,
                               LSN *lsn) noexcept {
  kjmtest::LogFake &log = Log();
  if (log.forward) {
    using Fn = ReturnCode (*)(const DapContext *, ALRH *, uint32_t, uint32_t, const void *const *, const uint32_t *,
                              uint32_t, HQC, LSN *);
    uint32_t total = sizeof *record;
    for (uint32_t i = 0; i < pieces; ++i) total += lengths[i];
    // Measured before the real call, which may itself draw on the handle. A shortfall is only
    // counted; the write still goes ahead.
    if ((flags & almLOG_USE_RESERVED) != 0 && almSpaceHdlReserved(spaceHdl) < total + aqlLOG_OVERHEAD)
      ++log.uncovered;
    const ReturnCode rc = real<Fn>("almLogIt")(context, record, flags, pieces, addresses, lengths, extra, spaceHdl, lsn);
    if (rc == 0) {
      // Copied after the call, so the kept header shows whatever the real routine wrote into it.
      kjmtest::LoggedRecord r;
      r.bytes.assign(reinterpret_cast<const char *>(record), sizeof *record);
      for (uint32_t i = 0; i < pieces; ++i) r.bytes.append(static_cast<const char *>(addresses[i]), lengths[i]);
      r.flags = flags;
      r.pieces = pieces;
      r.lsn = hlgLSNValue(*lsn);
      log.records.push_back(r);
    }
    return rc;
  }
  // With failAfter at 2, two calls go through (2 to 1, 1 to 0) and from the third on each gets
  // result. Until the count reaches 0, result has no effect.
  if (log.failAfter == 0) return log.result;
  // 0xFFFFFFFF stands for no limit and is never counted down. The count drops before the checks
  // below, so a call they reject uses up one of the writes too.
  if (log.failAfter != 0xFFFFFFFFu) --log.failAfter;
  if (pieces > almMAX_PIECES) return arcE_BAD_PARAMETER;
  std::string bytes(reinterpret_cast<const char *>(record), sizeof *record);
  // A null address means that the piece's data lies directly behind the header in the caller's
  // buffer.
  for (uint32_t i = 0; i < pieces; ++i)
    bytes.append(static_cast<const char *>(addresses[i] != nullptr ? addresses[i] : record + 1), lengths[i]);
  if (bytes.size() > almMAX_RECORD) return arcE_BAD_PARAMETER;
  const uint32_t total = static_cast<uint32_t>(bytes.size());
  // The total length goes into the kept copy at offset 8; the caller's header is not changed.
  std::memcpy(&bytes[8], &total, 4);
  // One sum covers all handles. It is signed, so a record that takes more than was reserved drives
  // it below zero instead of wrapping.
  if ((flags & almLOG_USE_RESERVED) != 0) log.reserved -= total + aqlLOG_OVERHEAD;
  if ((flags & almLOG_RELEASE_AFTER) != 0) log.reserved = 0;
  kjmtest::LoggedRecord r;
  r.bytes = bytes;
  r.flags = flags;
  r.pieces = pieces;
  r.space = xstIsNullHQC(spaceHdl) ? 0 : spaceHdl.QCNumber;
  // The LSN is the position before this record. The next one lies further on by the record's
  // length plus the log's overhead, so LSNs rise strictly.
  r.lsn = log.next;
  log.next += total + aqlLOG_OVERHEAD;
  *lsn = hlgMakeLSN(r.lsn);
  // The LSN is stored in the record before the file is written, so that a replay from the file
  // sees it too.
  std::memcpy(&r.bytes[176], lsn, 8);
  // A process that may be killed keeps its records where its parent finds them.
  if (const char *file = std::getenv(kjmtest::kLogFileVariable)) {
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return lrcE_UNEXPECTED_ERROR;
    const std::string framed = std::string(reinterpret_cast<const char *>(&total), 4) + r.bytes;
    // Length and record go out in a single write on an append-mode descriptor, which keeps a frame
    // together. What write has accepted outlives the process being killed.
    const bool written = ::write(fd, framed.data(), framed.size()) == static_cast<ssize_t>(framed.size());
    ::close(fd);
    if (!written) return lrcE_UNEXPECTED_ERROR;
  }
  // Reached only when any file write succeeded, so each record kept here is also in the file if
  // one is named.
  log.records.push_back(r);
  return 0;
}

// A null lsn asks for the whole log and is noted as 0. The journal line is written before the
// answer is known, so its rc=0 is fixed text.
extern "C" ReturnCode almForceLog(const DapContext *context, const LSN *lsn) noexcept {
  Log().forces.push_back(lsn != nullptr ? hlgLSNValue(*lsn) : 0u);
  if (!Log().journal.empty())
    if (FILE *j = std::fopen(Log().journal.c_str(), "a")) {
      std::fprintf(j, "force log=%s flags=- rc=0\n", lsn != nullptr ? "lsn" : "all");
      std::fclose(j);
    }
  if (Log().forward) return real<ReturnCode (*)(const DapContext *, const LSN *)>("almForceLog")(context, lsn);
  return Log().forceResult;
}

extern "C" ReturnCode almForceOwnRecords(const DapContext *context, const LSN *mark) noexcept {
  if (Log().forward) return real<ReturnCode (*)(const DapContext *, const LSN *)>("almForceOwnRecords")(context, mark);
  return 0;
}

// Without a real log the mark is a zeroed LSN, which almForceOwnRecords above accepts and ignores.
extern "C" LSN almRecordsMark(const DapContext *context) noexcept {
  if (Log().forward) return real<LSN (*)(const DapContext *)>("almRecordsMark")(context);
  return LSN{};
}

extern "C" ReturnCode almAdjustCheckPoint(const DapContext *context, int32_t weight) noexcept {
  Log().checkpointWeight += weight;
  if (Log().forward) return real<ReturnCode (*)(const DapContext *, int32_t)>("almAdjustCheckPoint")(context, weight);
  return 0;
}

// The call is counted either way, but reserved moves only when the fake does the accounting; with
// forward set the real log keeps its own.
extern "C" ReturnCode almReserveSpace(const DapContext *context, HQC handle, uint32_t bytes, uint32_t flags) noexcept {
  ++Log().reserveCalls;
  if (Log().forward)
    return real<ReturnCode (*)(const DapContext *, HQC, uint32_t, uint32_t)>("almReserveSpace")(context, handle, bytes,
                                                                                              flags);
  Log().reserved += bytes;
  return 0;
}

extern "C" ReturnCode almReleaseSpace(const DapContext *context, HQC handle, uint32_t bytes) noexcept {
  ++Log().releaseCalls;
  if (Log().forward) return real<ReturnCode (*)(const DapContext *, HQC, uint32_t)>("almReleaseSpace")(context, handle, bytes);
  // 0xFFFFFFFF releases everything, and a larger release than is left stops at zero: with 500
  // reserved, releasing 200 leaves 300 and releasing 600 leaves 0.
  if (bytes == 0xFFFFFFFFu || bytes >= Log().reserved)
    Log().reserved = 0;
  else
    Log().reserved -= bytes;
  return 0;
}
