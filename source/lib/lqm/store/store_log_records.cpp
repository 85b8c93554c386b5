/*
 * The store's log records and their redo (store_log_records.h).
 *
 * Records: the connection's StoreThreadArea (logged, lastLSN, spaceHdl,
 * tranBlock, inUnitOfWork), the queue's section flags 0x80 and 0x2000 and
 * recoveryBits 0x40000, the QControl's owed-link bits (words 96 and 98).
 *
 * Locks: none of its own. The log manager serialises the log; the caller
 * holds the queue's object lock.
 *
 * Crash: a record is written before the file change it describes; a record
 * whose change never reached the file is harmless because redo writes it.
 * Redo writes nothing of a record that does not check out whole.
 */
#include <cstddef>
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/store/operation_guard.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/queue_file_layouts.h"
#include "lqm/store/store_helpers.h"
#include "lqm/store/store_log_records.h"
#include "lqm/transactions/transaction_table.h"
#include "shared_memory_sets.h"
#include "trace.h"

// The transaction block is the transaction manager's: the offsets read here must be its fields'.
static_assert(aqlTCB_XTRANID_OFFSET == offsetof(TCB, Tranid) && aqlTCB_SPACE_HDL_OFFSET == offsetof(TCB, SpaceHandle),
              "the store reads the transaction block where the transaction manager keeps it");

namespace {

using aqs::Spans;
using aqs::TakeData;

constexpr uint32_t kLargestFile = 2147483647u;

// The transaction block of the connection's unit of work, null outside one.
const uint8_t *transaction_block(const StoreOpContext *op) {
  void *address = nullptr;
  if (op->Thread == nullptr || op->Thread->TranBlock.Set.Valid == 0 ||
      xcsHSHMEMBtoPTRFn(&op->Thread->TranBlock, &address) != 0)
    return nullptr;
  return static_cast<const uint8_t *>(address);
}

// The transaction's log-space handle, from which its compensation records draw.
HQC transaction_space(const StoreOpContext *op) {
  HQC h = NULL_HQC;
  if (const uint8_t *t = transaction_block(op)) std::memcpy(&h, t + aqlTCB_SPACE_HDL_OFFSET, sizeof h);
  return h;
}

HQC connection_space(const StoreOpContext *op) { return op->Thread != nullptr ? op->Thread->SpaceHdl : NULL_HQC; }

struct Record {
  uint32_t type;
  bool transactional; /* carries the unit of work's identifier */
  bool nullPrev;      /* PrevLSN is the null LSN */
  uint32_t flags;
  HQC space = NULL_HQC;
};

/*
 * Writes one record: the ALRH and the pieces. Marks the connection and the
 * queue as logged before the write and takes the new LSN as the connection's
 * last after it.
 */
ReturnCode write_record(StoreOpContext *op, QHandle *qh, const Record &r, const Spans &pieces, LSN *lsn) {
  ALRH h{};
  std::memcpy(h.Eyecatcher, almALRH_EYE, 4);
  h.Version = almALRH_VERSION;
  h.LogRecdOwnr = almOWNER_STORE;
  h.LogRecdType = r.type;
  const DapSessionData *session = aocSessionData();
  const uint8_t *tran = r.transactional ? transaction_block(op) : nullptr;
  if (tran != nullptr)
    std::memcpy(&h.Tranid, tran + aqlTCB_XTRANID_OFFSET, sizeof h.Tranid);
  else if (session != nullptr)
    std::memcpy(&h.Tranid, session->NullXTranid, sizeof h.Tranid);
  h.Qid = qh != nullptr ? qh->Qid : (session != nullptr ? session->NullQid : NULL_QID);
  h.PrevLSN = r.nullPrev || op->Thread == nullptr ? LSN{} : op->Thread->LastLSN;
  if (op->Thread != nullptr) op->Thread->Logged = 1;
  if (qh != nullptr) {
    qh->Store.Flags |= aqsF_UNFORCED;
    // A forced record with links owed: an interruption must flush them, for the forced
    // record's redo may rely on links that so far only memory knows.
    if ((r.flags & almLOG_FORCE) != 0 && (qh->Store.Flags & aqsF_DEFERRED_LINKS) != 0)
      qh->Store.RecoveryBits |= aqsR_DEFERRED;
  }
  LSN out{};
  const ReturnCode rc = almLogIt(op->Dap, &h, r.flags, pieces.count, pieces.address, pieces.length, 0, r.space, &out);
  if (rc == 0) {
    if (op->Thread != nullptr) op->Thread->LastLSN = out;
    if (lsn != nullptr) *lsn = out;
  }
  return rc;
}

// Put, get and pad records inside a unit of work: unforced, their link or selector owed.
uint32_t uow_flags(const StoreOpContext *op, uint32_t flags) {
  return aqlOutsideUnitOfWork(op) != 0 ? flags | almLOG_FORCE : flags;
}

// The compensation space a record inside a unit of work must leave for its undo.
ReturnCode reserve_compensation(StoreOpContext *op, uint32_t bytes) {
  const HQC h = transaction_space(op);
  return xstIsNullHQC(h) ? 0 : almReserveSpace(op->Dap, h, bytes, 0);
}

uint32_t runs_space(uint32_t bytes) {
  const uint32_t perRun = aqlRUN_LIMIT + sizeof(ALRH) + sizeof(aqlPieceBody) + aqlLOG_OVERHEAD;
  const uint32_t rest = bytes % aqlRUN_LIMIT;
  return bytes / aqlRUN_LIMIT * perRun + (rest != 0 ? rest + sizeof(ALRH) + sizeof(aqlPieceBody) + aqlLOG_OVERHEAD : 0);
}

uint32_t granularity(const StoreOpContext *op) {
  return op->Control != nullptr && op->Control->Storage.Granularity != 0 ? op->Control->Storage.Granularity : 512;
}

ReturnCode one_piece(StoreOpContext *op, QHandle *qh, const Record &r, uint32_t locn, const void *bytes,
                     uint32_t length, LSN *lsn) {
  const aqlPieceBody body{1, {locn, length}};
  Spans pieces;
  pieces.add(&body, sizeof body);
  pieces.add(bytes, length);
  return write_record(op, qh, r, pieces, lsn);
}

// A record of a version word, a count and that many 16-byte entries.
ReturnCode counted_entries(StoreOpContext *op, QHandle *qh, const Record &r, uint32_t count, const void *entries,
                           uint32_t size, LSN *lsn) {
  if (count > aqlMAX_ENTRIES) return arcE_BAD_PARAMETER;
  const aqlCountHead head{1, count};
  Spans pieces;
  pieces.add(&head, sizeof head);
  pieces.add(entries, count * size);
  return write_record(op, qh, r, pieces, lsn);
}

// ---- redo ----

struct Replay {
  uint32_t first;   /* body offset of the first piece */
  uint32_t count;   /* pieces, or entries of 16 bytes */
  bool entries;     /* 16-byte entries (260, 265) rather than pieces */
};

/*
 * The maximum file size a queue's header on disk gives, for a queue not
 * accessed yet (the restart's redo comes before any access): its storage
 * block, wherever the header's version keeps it. A header that cannot be read
 * or is not whole yet (a creation that redo is about to finish) gives the
 * largest file there is.
 */
// Reads from a queue file that may be shorter than asked (or missing): whether all of it was there.
bool read_if_there(StoreOpContext *op, QHandle *qh, void *buffer, uint32_t offset, uint32_t length) {
  uint32_t got = 0;
  if (aqpDoOpen(op, qh) != 0) return false;
  const ReturnCode rc = adhRead(op->Dap, &qh->Store.FileHandle, adhSHORT_READ, buffer, offset, length, &got);
  return (rc == 0 || rc == arcW_EOF_REACHED) && got == length;
}

uint32_t header_file_limit(StoreOpContext *op, QHandle *qh) {
  uint8_t prefix[12];
  if (!read_if_there(op, qh, prefix, 0, sizeof prefix) || std::memcmp(prefix, aqqHEADER_EYE, 4) != 0)
    return kLargestFile;
  uint32_t version = 0;
  int32_t length = 0;
  std::memcpy(&version, prefix + 4, 4);
  std::memcpy(&length, prefix + 8, 4);
  uint32_t at = 0;
  if (version == 3 || version == 2)
    at = offsetof(QHeader, Storage);
  else if (version == 1 && length == -1)
    at = offsetof(QHeaderV1, Storage);
  else
    return kLargestFile;  // the short first version has no storage block: its queues have the largest
  StorageBlock storage{};
  if (!read_if_there(op, qh, &storage, at, sizeof storage)) return kLargestFile;
  return storage.MaxFileSize != 0 && storage.MaxFileSize <= kLargestFile ? storage.MaxFileSize : kLargestFile;
}

// The limit no piece of a queue's file may pass: the queue's own maximum file size.
uint32_t file_limit(StoreOpContext *op, QHandle *qh) {
  if (qh->ObjectType == apiOT_SCRATCH_PAD) {
    // A pad not accessed since the start has no record read from its file yet (the redo replays before any
    // access): its pieces are bounded by the largest pad file, as a queue's are by the largest queue file.
    const int32_t pads = (qh->Store.Flags & aqsF_ACCESSED) != 0 ? qh->Attributes.ScratchPad.NumRecords : 65535;
    return pads > 0 && pads <= 65535 ? aqsPAD_FILE_OFFSET + aqsPAD_FILE_BYTES * static_cast<uint32_t>(pads) : 0;
  }
  const QControl *c = op->Control;
  if (c != nullptr && c->Storage.MaxFileSize != 0 && (qh->Store.Flags & aqsF_ACCESSED) != 0)
    return c->Storage.MaxFileSize;
  return header_file_limit(op, qh);
}

ReturnCode damaged_record(StoreOpContext *op, QHandle *qh, const ALRH *record, uint32_t length) {
  xcsFFST(4, xtrFID_INDEX(KJFN_aqlDoReplayLog), 1, lrcE_OBJECT_DAMAGED, xcsInserts(record->LogRecdType),
          xcsDumpList({{"LogRcd", record, length}, {"QHandle", qh, sizeof *qh}}), 0, 0);
  aocMarkDamagedObject(op->Dap, qh);
  return lrcE_OBJECT_DAMAGED;
}

}  // namespace

extern "C" aqlEntry aqlLinkEntry(uint32_t locn, int32_t link) noexcept {
  aqlEntry e{locn, sizeof(FileLink), {}};
  const FileLink l = aqqMakeLink(link);
  std::memcpy(e.Value, &l, sizeof l);
  return e;
}

extern "C" aqlEntry aqlWordEntry(uint32_t locn, int32_t value) noexcept {
  aqlEntry e{locn, sizeof value, {}};
  std::memcpy(e.Value, &value, sizeof value);
  return e;
}

extern "C" uint32_t aqlOutsideUnitOfWork(const StoreOpContext *op) noexcept {
  return op->Thread == nullptr || op->Thread->InUnitOfWork == 0 ||
                 (op->Dap != nullptr && (op->Dap->Options & aqlCONTEXT_NO_UOW) != 0)
             ? 1
             : 0;
}

extern "C" uint32_t aqlPutSpaceNeeded(StoreOpContext *op, uint32_t dataLength, const Spc *first) noexcept {
  const uint32_t g = granularity(op);
  const uint32_t header = aqqRECORD_HEADER_LENGTH;
  const uint64_t whole = uint64_t{first->Units} * g;
  const uint32_t b = static_cast<uint32_t>(whole < uint64_t{dataLength} + header ? whole : dataLength + header);
  const uint32_t c = b < aqlPUT_DATA_LIMIT + header ? b : aqlPUT_DATA_LIMIT + header;
  uint32_t total = c + sizeof(ALRH) + sizeof(aqlPutBody) + aqlLOG_OVERHEAD + runs_space(b - c);
  uint32_t placed = b - header;
  for (uint32_t index = first->NextExtent; index != 0 && placed < dataLength;) {
    Spc *e = nullptr;
    aqtIdxToSpcFn(op, index, &e);
    if (e == nullptr) break;
    const uint32_t room = uint32_t{e->Units} * g - aqqPART_HEADER_LENGTH;
    const uint32_t h = dataLength - placed < room ? dataLength - placed : room;
    const uint32_t m = h < aqlPART_DATA_LIMIT ? h : aqlPART_DATA_LIMIT;
    total += m + aqqPART_HEADER_LENGTH + sizeof(ALRH) + sizeof(aqlPieceBody) + aqlLOG_OVERHEAD + runs_space(h - m);
    placed += h;
    index = e->NextExtent;
  }
  return total;
}

extern "C" ReturnCode aqlReservePutSpace(StoreOpContext *op, QHandle *qh, const PutRequest *req,
                                         const Spc *first) noexcept {
  xtrFNC_ENTRY(KJFN_aqlReservePutSpace);
  (void)qh;
  ReturnCode rc = almReserveSpace(op->Dap, connection_space(op), aqlPutSpaceNeeded(op, req->DataLength, first), 0);
  xtrFNC_EXIT(KJFN_aqlReservePutSpace, rc);
  return rc;
}

extern "C" ReturnCode aqlLogPutData(StoreOpContext *op, QHandle *qh, const PutRequest *req, uint32_t dataOffset,
                                    uint32_t fileOffset, uint32_t length, LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_aqlLogPutData);
  const aqlPieceBody body{1, {fileOffset, length}};
  Spans pieces;
  pieces.add(&body, sizeof body);
  TakeData(req->PieceCount, req->PieceAddress, req->PieceLength, dataOffset, length, &pieces);
  const Record r{aqlT_PUT_PART, true, false, almLOG_USE_RESERVED, connection_space(op)};
  ReturnCode rc = write_record(op, qh, r, pieces, lsn);
  xtrFNC_EXIT(KJFN_aqlLogPutData, rc);
  return rc;
}

extern "C" ReturnCode aqlLogPutPart(StoreOpContext *op, QHandle *qh, const PutRequest *req, uint32_t dataOffset,
                                    uint32_t extentOffset, const PartHdr *part, uint32_t extentData,
                                    LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_aqlLogPutPart);
  const uint32_t m = extentData < aqlPART_DATA_LIMIT ? extentData : aqlPART_DATA_LIMIT;
  const aqlPieceBody body{1, {extentOffset, aqqPART_HEADER_LENGTH + m}};
  Spans pieces;
  pieces.add(&body, sizeof body);
  pieces.add(part, sizeof *part);
  TakeData(req->PieceCount, req->PieceAddress, req->PieceLength, dataOffset, m, &pieces);
  const Record r{aqlT_PUT_PART, true, false, almLOG_USE_RESERVED, connection_space(op)};
  ReturnCode rc = write_record(op, qh, r, pieces, lsn);
  for (uint32_t done = m; rc == 0 && done < extentData;) {
    const uint32_t n = extentData - done < aqlRUN_LIMIT ? extentData - done : aqlRUN_LIMIT;
    rc = aqlLogPutData(op, qh, req, dataOffset + done, extentOffset + aqqPART_HEADER_LENGTH + done, n, lsn);
    done += n;
  }
  xtrFNC_EXIT(KJFN_aqlLogPutPart, rc);
  return rc;
}

extern "C" ReturnCode aqlLogPut(StoreOpContext *op, QHandle *qh, const PutRequest *req, const Spc *first,
                                uint32_t linkPosition, LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_aqlLogPut);
  const uint32_t capacity = uint32_t{first->Units} * granularity(op) - aqqRECORD_HEADER_LENGTH;
  const uint32_t firstData = req->DataLength < capacity ? req->DataLength : capacity;
  const uint32_t n = firstData < aqlPUT_DATA_LIMIT ? firstData : aqlPUT_DATA_LIMIT;
  const uint32_t offset = req->RecordOffset;
  ReturnCode rc = 0;
  // The first extent's data beyond what the 257 carries goes first, in runs: the 257
  // releases the put's reservation and must be the last of its records.
  for (uint32_t done = n; rc == 0 && done < firstData;) {
    const uint32_t length = firstData - done < aqlRUN_LIMIT ? firstData - done : aqlRUN_LIMIT;
    rc = aqlLogPutData(op, qh, req, done, offset + aqqRECORD_HEADER_LENGTH + done, length, lsn);
    done += length;
  }
  const bool inside = aqlOutsideUnitOfWork(op) == 0;
  if (rc == 0 && inside) rc = reserve_compensation(op, aqlCLR_RESERVE_PUT);
  if (rc == 0) {
    aqlPutBody body{3, first->FirstUnit, {linkPosition, sizeof(FileLink)}, aqqMakeLink(offset),
                    {offset, aqqRECORD_HEADER_LENGTH + n}};
    Spans pieces;
    pieces.add(&body, sizeof body);
    pieces.add(req->RecordImage, aqqRECORD_HEADER_LENGTH);
    TakeData(req->PieceCount, req->PieceAddress, req->PieceLength, 0, n, &pieces);
    if (inside) qh->Store.Flags |= aqsF_DEFERRED_LINKS;
    const Record r{aqlT_PUT, true, false, uow_flags(op, almLOG_COUNT | almLOG_USE_RESERVED | almLOG_RELEASE_AFTER),
                   connection_space(op)};
    rc = write_record(op, qh, r, pieces, lsn);
    if (rc == 0 && inside && op->Control != nullptr) op->Control->SpcFlags |= aqsOWED_PUT_LINK;
  }
  xtrFNC_EXIT(KJFN_aqlLogPut, rc);
  return rc;
}

extern "C" ReturnCode aqlLogGet(StoreOpContext *op, QHandle *qh, uint32_t spcIndex, int16_t priority,
                                uint32_t position, int32_t link, LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_aqlLogGet);
  const bool inside = aqlOutsideUnitOfWork(op) == 0;
  ReturnCode rc = inside ? reserve_compensation(op, aqlCLR_RESERVE_GET) : 0;
  if (rc == 0) {
    const aqlGetBody body{2, spcIndex, priority, 0, {position, sizeof(FileLink)}, aqqMakeLink(link)};
    Spans pieces;
    pieces.add(&body, sizeof body);
    if (inside) qh->Store.Flags |= aqsF_DEFERRED_LINKS;
    rc = write_record(op, qh, Record{aqlT_GET, true, false, uow_flags(op, almLOG_COUNT)}, pieces, lsn);
    if (rc == 0 && inside && op->Control != nullptr) op->Control->SecondFlags |= aqsOWED_GET_LINK;
  }
  xtrFNC_EXIT(KJFN_aqlLogGet, rc);
  return rc;
}

extern "C" ReturnCode aqlLogCLR(StoreOpContext *op, QHandle *qh, const LSN *undoNext, uint32_t count,
                                const aqlEntry *entries, LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_aqlLogCLR);
  ReturnCode rc = arcE_BAD_PARAMETER;
  if (count <= aqlMAX_ENTRIES) {
    aqlCLRHead head{1, *undoNext, count};
    Spans pieces;
    pieces.add(&head, sizeof head);
    pieces.add(entries, count * sizeof *entries);
    // A compensation in a unit of work draws on the space its transaction reserved for it.
    const HQC space = aqlOutsideUnitOfWork(op) == 0 ? transaction_space(op) : NULL_HQC;
    const uint32_t flags = xstIsNullHQC(space) ? almLOG_FORCE | almLOG_COUNT | almLOG_PRIVILEGED
                                               : almLOG_FORCE | almLOG_COUNT | almLOG_USE_RESERVED | almLOG_PRIVILEGED;
    rc = write_record(op, qh, Record{aqlT_CLR, true, false, flags, space}, pieces, lsn);
  }
  xtrFNC_EXIT(KJFN_aqlLogCLR, rc);
  return rc;
}

extern "C" ReturnCode aqlLogQDepth(StoreOpContext *op, QHandle *qh, int32_t depth, LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_aqlLogQDepth);
  const aqlDepthBody body{1, {aqqDEPTH_OFFSET, sizeof depth}, depth};
  Spans pieces;
  pieces.add(&body, sizeof body);
  ReturnCode rc = write_record(op, qh, Record{aqlT_QDEPTH, false, false, depth != -1 ? almLOG_FORCE : 0u}, pieces, lsn);
  xtrFNC_EXIT(KJFN_aqlLogQDepth, rc);
  return rc;
}

extern "C" ReturnCode aqlLogPurge(StoreOpContext *op, QHandle *qh, const FileLink *heads, LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_aqlLogPurge);
  ReturnCode rc = one_piece(op, qh, Record{aqlT_PURGE, false, false, almLOG_FORCE | almLOG_COUNT}, aqqCHAIN_HEADS_OFFSET,
                            heads, aqsPRIORITIES * sizeof *heads, lsn);
  xtrFNC_EXIT(KJFN_aqlLogPurge, rc);
  return rc;
}

extern "C" ReturnCode aqlLogQAttrs(StoreOpContext *op, QHandle *qh, const void *attributes, uint32_t length,
                                   LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_aqlLogQAttrs);
  const uint32_t flags = (qh->Flags & aocF_CREATING) != 0 ? almLOG_COUNT : almLOG_FORCE | almLOG_COUNT;
  ReturnCode rc = one_piece(op, qh, Record{aqlT_QATTRS, false, false, flags}, aqqATTRIBUTES_OFFSET, attributes,
                            length, lsn);
  xtrFNC_EXIT(KJFN_aqlLogQAttrs, rc);
  return rc;
}

extern "C" ReturnCode aqlLogQCreate(StoreOpContext *op, QHandle *qh, const void *image, uint32_t length,
                                    LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_aqlLogQCreate);
  ReturnCode rc = one_piece(op, qh, Record{aqlT_QCREATE, false, false, 0}, 0, image, length, lsn);
  xtrFNC_EXIT(KJFN_aqlLogQCreate, rc);
  return rc;
}

extern "C" ReturnCode aqlLogQDeferred(StoreOpContext *op, QHandle *qh, uint32_t count, const aqlEntry *entries,
                                      LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_aqlLogQDeferred);
  ReturnCode rc = counted_entries(op, qh, Record{aqlT_DEFERRED, false, true, 0}, count, entries, sizeof *entries, lsn);
  xtrFNC_EXIT(KJFN_aqlLogQDeferred, rc);
  return rc;
}

extern "C" ReturnCode aqlLogSLImage(StoreOpContext *op, uint32_t count, const aqlSoftLogEntry *entries,
                                    LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_aqlLogSLImage);
  ReturnCode rc =
      counted_entries(op, nullptr, Record{aqlT_SL_IMAGE, true, false, 0}, count, entries, sizeof *entries, lsn);
  xtrFNC_EXIT(KJFN_aqlLogSLImage, rc);
  return rc;
}

extern "C" ReturnCode aqlLogMigration(StoreOpContext *op, QHandle *qh, uint32_t locn, const void *image,
                                      uint32_t length, const void *oldImage, uint32_t oldLength, LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_aqlLogMigration);
  const aqlMigrateHead head{2, oldLength, {locn, length}};
  Spans pieces;
  pieces.add(&head, sizeof head);
  pieces.add(image, length);
  pieces.add(oldImage, oldLength);
  ReturnCode rc = write_record(op, qh, Record{aqlT_MIGRATE, false, false, almLOG_FORCE}, pieces, lsn);
  xtrFNC_EXIT(KJFN_aqlLogMigration, rc);
  return rc;
}

extern "C" ReturnCode aqlLogScratchPad(StoreOpContext *op, QHandle *qh, uint32_t updateFlags, uint32_t pad,
                                       int32_t selector, const void *half, uint32_t length, LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_aqlLogScratchPad);
  const bool inside = aqlOutsideUnitOfWork(op) == 0;
  ReturnCode rc = inside ? reserve_compensation(op, aqlCLR_RESERVE_PAD) : 0;
  if (rc == 0) {
    const uint32_t base = pad * aqsPAD_FILE_BYTES + aqsPAD_FILE_OFFSET;
    const aqlScratchPadHead head{1, updateFlags, pad, {base, sizeof selector}, selector,
                                 {base + 4 + 1024 * static_cast<uint32_t>(selector), length}};
    Spans pieces;
    pieces.add(&head, sizeof head);
    pieces.add(half, length);
    if (inside) qh->Store.Flags |= aqsF_DEFERRED_LINKS;
    rc = write_record(op, qh, Record{aqlT_SCRATCH_PAD, true, false, uow_flags(op, almLOG_COUNT)}, pieces, lsn);
    if (rc == 0 && inside && op->Control != nullptr) op->Control->SpcFlags |= aqsOWED_SELECTOR;
  }
  xtrFNC_EXIT(KJFN_aqlLogScratchPad, rc);
  return rc;
}

extern "C" ReturnCode aqlDoReplayLog(StoreOpContext *op, QHandle *qh, const ALRH *record) noexcept {
  xtrFNC_ENTRY(KJFN_aqlDoReplayLog);
  ReturnCode rc = 0;
  const uint32_t length = record->LogRecdLen;
  const uint32_t shown = length < sizeof *record ? sizeof *record : (length > almMAX_RECORD ? almMAX_RECORD : length);
  const auto *body = reinterpret_cast<const uint8_t *>(record) + sizeof *record;
  const uint32_t size = length > sizeof *record ? length - sizeof *record : 0;
  auto word = [&](uint32_t at, uint32_t *out) {
    if (at > size || size - at < 4) return false;
    std::memcpy(out, body + at, 4);
    return true;
  };
  Replay plan{4, 1, false};
  bool known = true;
  bool fits = length >= sizeof *record && length <= almMAX_RECORD;
  switch (record->LogRecdType) {
    case aqlT_PUT: plan = {8, 2, false}; break;
    case aqlT_GET: {
      uint32_t version = 0;
      fits = fits && word(0, &version);
      plan = {version == 1 ? 8u : 12u, 1, false};
      break;
    }
    case aqlT_CLR: plan = {16, 0, true}; fits = fits && word(12, &plan.count); break;
    case aqlT_DEFERRED: plan = {8, 0, true}; fits = fits && word(4, &plan.count); break;
    case aqlT_SL_IMAGE: plan = {0, 0, false}; break;
    case aqlT_MIGRATE: plan = {8, 1, false}; break;
    case aqlT_SCRATCH_PAD: plan = {12, 2, false}; break;
    case aqlT_PUT_PART:
    case aqlT_QDEPTH:
    case aqlT_PURGE:
    case aqlT_QATTRS:
    case aqlT_QCREATE: break;
    default: known = false; break;
  }
  if (!known) {
    xcsFFST(4, xtrFID_INDEX(KJFN_aqlDoReplayLog), 0, xecF_E_UNEXPECTED_SWITCH, xcsInserts(record->LogRecdType),
            xcsDumpList({{"LogRcd", record, shown}}), 0, 0);
  } else {
    // Every piece is checked before any is written: a record that does not hold
    // together, or would write past the queue's largest file, writes nothing.
    const uint32_t limit = file_limit(op, qh);
    struct Write {
      uint32_t locn, length;
      const uint8_t *bytes;
    } writes[aqlMAX_ENTRIES];
    uint32_t at = plan.first;
    fits = fits && plan.count <= aqlMAX_ENTRIES;
    for (uint32_t i = 0; fits && i < plan.count; ++i) {
      uint32_t locn = 0, n = 0;
      fits = word(at, &locn) && word(at + 4, &n);
      const uint32_t room = plan.entries ? 8u : size - at - 8;
      fits = fits && (plan.entries ? (n == 4 || n == 8) && size - at >= sizeof(aqlEntry) : n <= room) &&
             uint64_t{locn} + n <= limit;
      if (fits) writes[i] = {locn, n, body + at + 8};
      at += plan.entries ? sizeof(aqlEntry) : n + 8;
    }
    if (!fits) {
      rc = damaged_record(op, qh, record, shown);
    } else {
      for (uint32_t i = 0; rc == 0 && i < plan.count; ++i)
        rc = aqpWriteData(op, qh, aqpFILE, writes[i].bytes, writes[i].locn, writes[i].length);
    }
  }
  xtrFNC_EXIT(KJFN_aqlDoReplayLog, rc);
  return rc;
}

extern "C" ReturnCode aqmReplayLog(DapContext *context, QHandle *qh, const ALRH *record) noexcept {
  xtrFNC_ENTRY(KJFN_aqmReplayLog);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsCheckStarted(&op, xtrFID_INDEX(KJFN_aqmReplayLog), 0);
  if (rc == 0) {
    aqsDeriveHeapPointers(&op);
    rc = aqlDoReplayLog(&op, qh, record);
    rc = aocCombineCodes(rc, aqmCloseQueue(context, qh));
  }
  xtrFNC_EXIT(KJFN_aqmReplayLog, rc);
  return rc;
}

extern "C" ReturnCode aqmCloseQueue(DapContext *context, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqmCloseQueue);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqpClose(&op, qh);
  rc = aocCombineCodes(rc, aqsDetachQueue(&op, aqsAttachedQueue(context)));
  switch (rc) {
    case 0:
    case lrcE_STORAGE_NOT_AVAILABLE:
    case lrcE_OBJECT_DAMAGED:
    case lrcE_RESOURCE_PROBLEM:
    case lrcE_UNEXPECTED_ERROR:
    case xecSTOP:
    case xecSTOP_ALL: break;
    default:
      xcsFFST(4, xtrFID_INDEX(KJFN_aqmCloseQueue), 0, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
      rc = lrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_aqmCloseQueue, rc);
  return rc;
}
