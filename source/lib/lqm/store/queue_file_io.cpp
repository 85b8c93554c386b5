/*
 * Queue file input and output (queue_file_io.h).
 *
 * State used: the section's file handle (built once per access, marked built
 * by version 8), its flags 0x80 (written since the last force), 0x100 (the
 * file length is tracked in QControl), 0x1000 (the file stays open between
 * calls), 0x2000 (0x80 stays after a force), and QControl's known length.
 *
 * Locks: none; the caller holds the queue's object lock. The known length is
 * raised only after a successful resize, so a crash or failure never leaves
 * it beyond the file's real end.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/log/log_manager.h"
#include "lqm/store/queue_file_io.h"
#include "trace.h"

namespace {

bool restart_mode(const StoreOpContext *op) { return op->Thread != nullptr && op->Thread->RestartMode != 0; }

/*
 * The store's code for a file-layer code: the expected ones pass, a file that
 * cannot be used makes the queue damaged, anything else is unexpected.
 */
ReturnCode map(FunctionId fid, const StoreOpContext *op, const QHandle *qh, uint32_t flags, ReturnCode rc,
               bool read) {
  switch (rc) {
    case 0:
    case lrcE_STORAGE_NOT_AVAILABLE:
    case lrcE_RESOURCE_PROBLEM:
    case lrcE_UNEXPECTED_ERROR:
    case xecSTOP:
    case xecSTOP_ALL: return rc;
    case arcE_Q_SPACE_NOT_AVAILABLE:
      if (!read) return rc;
      break;
    case arcE_LOCATION_INVALID:
    case arcE_FILE_ERROR:
    case arcE_OBJECT_MISSING:
    case arcE_PAST_EOF:
      if (rc == arcE_PAST_EOF && !read) break;
      if (!restart_mode(op))
        xcsFFST(4, xtrFID_INDEX(fid), 1, rc, xcsInserts(rc),
                xcsDumpList({{"QHandle", qh, sizeof *qh}, {read ? "Read flags" : "Write flags", &flags, 4}}), 0, 0);
      return lrcE_OBJECT_DAMAGED;
    default: break;
  }
  xcsFFST(4, xtrFID_INDEX(fid), 0, rc, xcsInserts(rc),
          xcsDumpList({{"QHandle", qh, sizeof *qh}, {read ? "Read flags" : "Write flags", &flags, 4}}), 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// The QueueBuffer's bytes [offset, offset + length), or null when they are not all inside it.
char *buffer_range(const StoreOpContext *op, uint32_t offset, uint64_t length) {
  if (op->QueueBuffer == nullptr || op->Control == nullptr) return nullptr;
  if (uint64_t{offset} + length > op->Control->Storage.BufferSize) return nullptr;
  return static_cast<char *>(op->QueueBuffer) + offset;
}

/*
 * The file name comes from the catalogue on disk: one that fills its field
 * without a terminator is refused rather than cut short, for a shortened
 * name may well name another object's file.
 */
ReturnCode build_handle(QHandle *qh) {
  ObjectFileHandle &h = qh->Store.FileHandle;
  if (h.Version == aqsFILE_HANDLE_BUILT) return 0;
  const void *nul = std::memchr(qh->FileName, '\0', sizeof h.File);
  if (nul == nullptr) return arcE_LOCATION_INVALID;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.StrucId, adhHANDLE_EYE, 4);
  h.Version = adhHANDLE_VERSION;
  const size_t n = static_cast<size_t>(static_cast<const char *>(nul) - qh->FileName);
  std::memcpy(h.File, qh->FileName, n);
  h.Qid = qh->Qid;
  h.Cell = NULL_HQC;
  lcsStoreFence();
  h.Version = aqsFILE_HANDLE_BUILT;
  return 0;
}

void close_unless_kept(StoreOpContext *op, QHandle *qh) {
  if ((qh->Store.Flags & aqsF_KEEP_OPEN) == 0) adhClose(op->Dap, &qh->Store.FileHandle);
}

ReturnCode write_file(StoreOpContext *op, QHandle *qh, uint32_t flags, uint32_t offset, uint32_t count,
                      const void *const *buffers, const uint32_t *lengths) {
  StoreQueueSection *s = &qh->Store;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += lengths[i];
  ReturnCode rc = aqpDoOpen(op, qh);
  if (rc != 0) return rc;
  s->Flags |= aqsF_UNFORCED;
  QControl *c = op->Control;
  const uint64_t end = uint64_t{offset} + total;
  if ((s->Flags & aqsF_ACCESSED) != 0 && c != nullptr && end > c->KnownFileLength) {
    const uint64_t grown = (end + aqpGROWTH_STEP - 1) / aqpGROWTH_STEP * aqpGROWTH_STEP;
    rc = grown > UINT32_MAX ? arcE_Q_SPACE_NOT_AVAILABLE
                            : adhReSize(op->Dap, &s->FileHandle, static_cast<uint32_t>(grown));
    if (rc == 0) c->KnownFileLength = static_cast<uint32_t>(grown);
  }
  if (rc == 0) rc = adhWriteBuffers(op->Dap, &s->FileHandle, 0, offset, count, buffers, lengths);
  if (rc == 0 && (flags & aqpFORCE) != 0) {
    rc = aqpForceLogFirst(op);
    if (rc == 0) rc = adhForce(op->Dap, &s->FileHandle);
    if (rc == 0 && (s->Flags & aqsF_DEFERRED_LINKS) == 0) s->Flags &= ~aqsF_UNFORCED;
  }
  close_unless_kept(op, qh);
  return rc;
}

ReturnCode write_any(FunctionId fid, StoreOpContext *op, QHandle *qh, uint32_t flags, uint32_t offset,
                     uint32_t count, const void *const *buffers, const uint32_t *lengths) {
  ReturnCode rc;
  if ((flags & aqpBUFFER) != 0) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) total += lengths[i];
    char *to = buffer_range(op, offset, total);
    rc = to == nullptr ? arcE_BAD_PARAMETER : 0;
    for (uint32_t i = 0; rc == 0 && i < count; to += lengths[i], ++i) std::memcpy(to, buffers[i], lengths[i]);
  } else if ((flags & aqpFILE) != 0) {
    rc = write_file(op, qh, flags, offset, count, buffers, lengths);
  } else {
    rc = arcE_BAD_PARAMETER;
  }
  return map(fid, op, qh, flags, rc, false);
}

}  // namespace

extern "C" ReturnCode aqpDoOpen(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqpOpen);
  ReturnCode rc = build_handle(qh);
  if (rc == 0) rc = adhOpen(op->Dap, &qh->Store.FileHandle);
  xtrFNC_EXIT(KJFN_aqpOpen, rc);
  return rc;
}

extern "C" ReturnCode aqpClose(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqpClose);
  ReturnCode rc = 0;
  if (qh->Store.FileHandle.Version == aqsFILE_HANDLE_BUILT) rc = adhClose(op->Dap, &qh->Store.FileHandle);
  xtrFNC_EXIT(KJFN_aqpClose, rc);
  return rc;
}

extern "C" ReturnCode aqpReadData(StoreOpContext *op, QHandle *qh, uint32_t flags, void *buffer, uint32_t offset,
                                  uint32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_aqpReadData);
  ReturnCode rc = 0;
  if ((flags & aqpBUFFER) != 0) {
    const char *from = buffer_range(op, offset, length);
    if (from != nullptr)
      std::memcpy(buffer, from, length);
    else
      rc = arcE_BAD_PARAMETER;
  } else if ((flags & aqpFILE) != 0) {
    rc = aqpDoOpen(op, qh);
    if (rc == 0) {
      uint32_t got = 0;
      rc = adhRead(op->Dap, &qh->Store.FileHandle, 0, buffer, offset, length, &got);
      close_unless_kept(op, qh);
    }
    QControl *c = op->Control;
    if (rc == 0 && (qh->Store.Flags & aqsF_ACCESSED) != 0 && c != nullptr && offset + length > c->KnownFileLength)
      c->KnownFileLength = offset + length;
  } else {
    rc = arcE_BAD_PARAMETER;
  }
  rc = map(KJFN_aqpReadData, op, qh, flags, rc, true);
  xtrFNC_EXIT(KJFN_aqpReadData, rc);
  return rc;
}

extern "C" ReturnCode aqpWriteData(StoreOpContext *op, QHandle *qh, uint32_t flags, const void *buffer,
                                   uint32_t offset, uint32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_aqpWriteData);
  ReturnCode rc = write_any(KJFN_aqpWriteData, op, qh, flags, offset, 1, &buffer, &length);
  xtrFNC_EXIT(KJFN_aqpWriteData, rc);
  return rc;
}

extern "C" ReturnCode aqpWriteDataBuffers(StoreOpContext *op, QHandle *qh, uint32_t flags, uint32_t offset,
                                          uint32_t count, const void *const *buffers,
                                          const uint32_t *lengths) noexcept {
  xtrFNC_ENTRY(KJFN_aqpWriteDataBuffers);
  ReturnCode rc = write_any(KJFN_aqpWriteData, op, qh, flags, offset, count, buffers, lengths);
  xtrFNC_EXIT(KJFN_aqpWriteDataBuffers, rc);
  return rc;
}

// Write ahead: a commit forces its record only after its links reached the file (group commit),
// so the log goes to disk up to everything placed before a queue file is made durable; with
// no log attached (redo, tools) there is nothing placed to wait for.
extern "C" ReturnCode aqpForceLogFirst(StoreOpContext *op) noexcept {
  const ReturnCode rc = almForceLog(op->Dap, nullptr);
  return rc == arcE_NOT_STARTED ? 0u : rc;
}

extern "C" ReturnCode aqpCheckPointQ(StoreOpContext *op, QHandle *qh, uint32_t newLength) noexcept {
  xtrFNC_ENTRY(KJFN_aqpCheckPointQ);
  StoreQueueSection *s = &qh->Store;
  ReturnCode rc = aqpDoOpen(op, qh);
  if (rc == 0) {
    s->Flags |= aqsF_UNFORCED;
    if (newLength != 0) rc = adhReSize(op->Dap, &s->FileHandle, newLength);
    if (rc == 0) rc = aqpForceLogFirst(op);
    if (rc == 0) rc = adhForce(op->Dap, &s->FileHandle);
    if (rc == 0 && newLength != 0 && (s->Flags & aqsF_ACCESSED) != 0 && op->Control != nullptr)
      op->Control->KnownFileLength = newLength;
    close_unless_kept(op, qh);
    if (rc == 0 && (s->Flags & aqsF_DEFERRED_LINKS) == 0) s->Flags &= ~aqsF_UNFORCED;
  }
  rc = map(KJFN_aqpCheckPointQ, op, qh, 0, rc, false);
  xtrFNC_EXIT(KJFN_aqpCheckPointQ, rc);
  return rc;
}
