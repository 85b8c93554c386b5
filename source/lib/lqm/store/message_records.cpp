/*
 * Message records (message_records.h): writing, reading, loading with the
 * conversion of old layouts, copying, re-chaining, unlinking and re-linking.
 *
 * Records: the records and part headers of the queue file and QueueBuffer;
 * the QControl's rewrite words (pendingOffset, pendingValue, opPrevLSN,
 * opTran, opLSN) and the section's recoveryBits 0x200 and 0x1000.
 *
 * Locks: none of its own; the caller holds the queue's object lock.
 *
 * Crash: a record is written before anything points at it, so a record cut
 * short is unreachable and its space is found free when the queue is loaded
 * again. A link rewrite is announced before it is logged or written and the
 * operation guard undoes it when the operation does not reach its end. A
 * conversion of an old header is logged before the new one is written over
 * the old; redo repeats it.
 */
#include <climits>
#include <cstring>

#include "crash_points.h"
#include "dates.h"
#include "ffst.h"
#include "lqm/store/deferred_links.h"
#include "lqm/store/message_records.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/store_clock.h"
#include "lqm/store/store_helpers.h"
#include "lqm/store/store_log_records.h"
#include "private_storage.h"
#include "trace.h"

namespace {

using aqs::Logged;
using aqs::Spans;
using aqs::TakeData;
using aqs::WordAt;

constexpr uint32_t kNoStorage = 0; /* aqqUnitOffset's answer without a QControl */
constexpr uint32_t kReportExpiry = 0x600000u;
constexpr uint32_t kReportDelivery = 0x1800u;
// Cap on the report length that aqqMigrateMessage derives for a layout 2 record.
constexpr uint32_t kMaxV2ReportLength = 528u;
const char kXmitFormat[8] = {'K', 'J', 'X', 'M', 'I', 'T', ' ', ' '};
constexpr uint32_t kXmitDescriptorAt = 104; /* the KJXQH's descriptor inside a transmission message */
// A first piece of this size leaves 428 - 104 = 324 bytes from the inner descriptor on, so a
// shorter piece is not examined at all.
constexpr uint32_t kXmitMinimum = 428;

using aqs::Granularity;
using aqs::SpcOf;

// Size of the whole extent, header included; callers take off the record header or the part header
// to get the room for data.
uint32_t extent_bytes(const StoreOpContext *op, const Spc *s) { return uint32_t{s->Units} * Granularity(op); }

uint8_t *md_bytes(MessageHeader *mh) { return reinterpret_cast<uint8_t *>(&mh->MsgDesc); }
// Views the start of a MessageHeader as its prefix. StorePart in it carries the leading part of
// the record header, which lets aqqReadMsg and aqqCopyMsg get at the put time, report length and
// link after rebuild_header has run.
MessageHeaderPrefix *prefix_of(MessageHeader *mh) { return reinterpret_cast<MessageHeaderPrefix *>(mh); }

// Shared answer to an extent index that leads to no entry or to one not marked initialised. Either
// pointer may be null and is then dumped with length 0. The stop code comes back so that callers
// can return it directly.
ReturnCode uninitialised_extent(FunctionId fid, uint32_t probe, const QHandle *qh, const Spc *s, const void *msg) {
  xcsFFST(4, xtrFID_INDEX(fid), probe, xecSTOP_ALL, xcsInserts(),
          xcsDumpList({{"QHandle", qh, sizeof *qh},
                       {"Spc", s, s != nullptr ? uint32_t{sizeof *s} : 0u},
                       {"Msg", msg, msg != nullptr ? aqsDETAIL_ENTRY_SIZE : 0u}}),
          0, 0);
  return xecSTOP_ALL;
}

// Builds the header that starts each extent after the first. FirstUnit names the message's first
// extent; aqqLoadPartMsg compares it to detect a part that belongs to another message. The value
// initialisation keeps unset bytes zero in the file.
PartHdr make_part(uint16_t units, uint32_t next, uint32_t first) {
  PartHdr part{};
  std::memcpy(part.StrucId, aqqPART_EYE, 4);
  part.Version = 1;
  part.Units = units;
  part.NextExtent = next;
  part.FirstUnit = first;
  return part;
}

// Overwrites one link in the file. The target is fixed to the file because the chain that is
// loaded again lives there and not in the buffer. Callers pass force when no log record covers the
// rewrite.
ReturnCode write_link(StoreOpContext *op, QHandle *qh, uint32_t position, int32_t value, bool force) {
  const FileLink link = aqqMakeLink(value);
  return aqpWriteData(op, qh, aqpFILE | (force ? aqpFORCE : 0), &link, position, sizeof link);
}

// Releases what a put reserved on the connection's handle: the put did not reach its 257 record.
void release_put_space(StoreOpContext *op) {
  if (op->Thread != nullptr && !xstIsNullHQC(op->Thread->SpaceHdl))
    almReleaseSpace(op->Dap, op->Thread->SpaceHdl, 0xFFFFFFFFu);
}

/*
 * Writes an extent's header (record image or part header) and its data: one
 * gathered write of the header and the first span, then the other spans.
 */
ReturnCode write_extent(StoreOpContext *op, QHandle *qh, uint32_t flags, uint32_t offset, const void *head,
                        uint32_t headLength, const Spans &spans) {
  // Without data the gathered write holds the header alone. With a 20-byte header and spans of 50,
  // 30 and 10 bytes at offset 1000, it writes 70 bytes at 1000, then 30 at 1070 and 10 at 1100.
  const void *first[2] = {head, spans.count > 0 ? spans.address[0] : nullptr};
  const uint32_t firstLength[2] = {headLength, spans.count > 0 ? spans.length[0] : 0};
  ReturnCode rc = aqpWriteDataBuffers(op, qh, flags, offset, spans.count > 0 ? 2 : 1, first, firstLength);
  uint32_t at = offset + headLength + firstLength[1];
  for (uint32_t i = 1; rc == 0 && i < spans.count; at += spans.length[i], ++i)
    rc = aqpWriteData(op, qh, flags, spans.address[i], at, spans.length[i]);
  return rc;
}

// Reads up to amount data bytes of the message whose first extent is s into to.
ReturnCode read_data(StoreOpContext *op, QHandle *qh, const Spc *s, uint32_t headerLength, uint8_t *to,
                     uint32_t amount, const adtQMSGD *detail) {
  uint32_t done = 0;
  // The comparison keeps the unsigned subtraction from wrapping when the header is as long as the
  // extent or longer; the first extent then supplies no data and reading starts in the next one.
  const uint32_t capacity = extent_bytes(op, s) > headerLength ? extent_bytes(op, s) - headerLength : 0;
  uint32_t n = amount < capacity ? amount : capacity;
  ReturnCode rc = n > 0 ? aqpReadData(op, qh, aqqTargetOf(s), to, aqqUnitOffset(op, s->FirstUnit) + headerLength, n) : 0;
  done += n;
  // Each later extent gives up only its part header, whatever the layout of the first. With amount
  // 1000 and 112 bytes of room in the first extent, the loop has 888 bytes left to collect.
  for (uint32_t next = s->NextExtent; rc == 0 && done < amount && next != 0;) {
    // The entry must be known to be initialised before its unit, size and next index are used,
    // since they decide where the next read goes.
    const Spc *e = SpcOf(op, next);
    if (e == nullptr || (e->Flags & aqsSPC_INITIALISED) == 0)
      return uninitialised_extent(KJFN_aqqReadMsg, 0, qh, e, detail);
    const uint32_t room = extent_bytes(op, e) - aqqPART_HEADER_LENGTH;
    n = amount - done < room ? amount - done : room;
    rc = aqpReadData(op, qh, aqqTargetOf(e), to + done, aqqUnitOffset(op, e->FirstUnit) + aqqPART_HEADER_LENGTH, n);
    done += n;
    next = e->NextExtent;
  }
  return rc;
}

// The details of a layout 3 record beyond its 64-byte block.
void complete_v3_details(MessageDetails *d) {
  // Layout 3 stores no group fields, so the record is described as a message of its own: no group,
  // sequence number 1, offset 0, no flags. Both rebuild_header and aqqLoadMsgDtl use this, so
  // reading and loading agree on the values.
  std::memset(d->GroupId, 0, sizeof d->GroupId);
  d->MsgSeqNumber = 1;
  d->Offset = 0;
  d->OriginalLength = -1;
  d->MsgFlags = 0;
  d->State = 3;
  d->ReportKind = 0;
  d->Zero = 0;
}

// The descriptor fields a record keeps in its details.
void descriptor_from_details(KJMD *md, const MessageDetails &d) {
  // Has to run after the stored descriptor bytes were copied in, because the details hold the
  // values that count for these fields.
  std::memcpy(md->MsgId, d.MsgId, sizeof md->MsgId);
  std::memcpy(md->CorrelId, d.CorrelId, sizeof md->CorrelId);
  std::memcpy(md->GroupId, d.GroupId, sizeof md->GroupId);
  md->MsgSeqNumber = d.MsgSeqNumber;
  md->Offset = d.Offset;
  md->MsgFlags = d.MsgFlags;
  md->OriginalLength = d.OriginalLength;
}

// Rebuilds the MessageHeader from a record header (layout 3 or 4); the header length of the data.
ReturnCode rebuild_header(const uint8_t *raw, MessageHeader *mh, uint32_t *headerLength) {
  // Brings both layouts into one RecHdr first, so the code after the branches and the callers see
  // only the current form. Any other layout or eye-catcher is answered as damage, and the caller
  // reports it.
  MessageHeaderPrefix *p = prefix_of(mh);
  uint8_t *md = md_bytes(mh);
  // The record stores the descriptor in separate ranges; zeroing first gives the bytes between
  // them a defined value.
  std::memset(mh, 0, sizeof *mh);
  const uint32_t layout = static_cast<uint32_t>(WordAt(raw, 4));
  if (std::memcmp(raw, aqqRECORD_EYE, 4) != 0 || (layout != 3 && layout != aqqRECORD_LAYOUT))
    return lrcE_OBJECT_DAMAGED;
  RecHdr r{};
  if (layout == aqqRECORD_LAYOUT) {
    std::memcpy(&r, raw, sizeof r);
  } else {
    // The first 32 bytes have the same meaning in layouts 3 and 4 and are copied as they are,
    // header length included. The version copied with them is then replaced, since the image is
    // now a layout 4 one.
    RecHdrV3 v3;
    std::memcpy(&v3, raw, sizeof v3);
    std::memcpy(&r, raw, 32);
    r.Version = aqqRECORD_LAYOUT;
    r.BackoutCount = v3.BackoutCount;
    std::memcpy(&r.Details, v3.DetailBlock, aqqDETAIL_BLOCK_LENGTH);
    complete_v3_details(&r.Details);
    r.ReportLength = v3.ReportLength;
    r.PutTime[0] = v3.PutTime[0];
    r.PutTime[1] = v3.PutTime[1];
    // Layout 4 has a field of its own for the expiry; layout 3 has it only inside the stored
    // descriptor, so it is picked out here for the common path below.
    r.Expiry = WordAt(v3.Descriptor0, aqqMD_EXPIRY);
    std::memcpy(md, v3.Descriptor0, sizeof v3.Descriptor0);
    std::memcpy(md + 100, v3.Descriptor100, sizeof v3.Descriptor100);
  }
  if (layout == aqqRECORD_LAYOUT) {
    std::memcpy(md, r.Descriptor0, sizeof r.Descriptor0);
    std::memcpy(md + 20, r.Descriptor20, sizeof r.Descriptor20);
    std::memcpy(md + 100, r.Descriptor100, sizeof r.Descriptor100);
  }
  *headerLength = r.HeaderLength;
  // Keeps the expiry, put time, link and report length as they were stored. aqqReadMsg later
  // lowers the descriptor's expiry, but this copy remains untouched.
  std::memcpy(p->StorePart, &r, aqqSTORE_PART_LENGTH);
  std::memcpy(p->StrucId, aqqMESSAGE_HEADER_EYE, 4);
  p->Version = 1;
  p->PutTime[0] = r.PutTime[0];
  p->PutTime[1] = r.PutTime[1];
  KJMD *d = &mh->MsgDesc;
  // These assignments come after the descriptor ranges were copied, so the record's own fields win
  // over older values inside those ranges.
  d->Expiry = r.Expiry;
  d->BackoutCount = r.BackoutCount;
  descriptor_from_details(d, r.Details);
  // The group fields were just filled with defaults, so the descriptor must have the version that
  // contains them.
  if (layout != aqqRECORD_LAYOUT) d->Version = KJMD_VERSION_2;
  return 0;
}

/*
 * Elapsed tenths of a second since the put, exact in 64 bits: the old
 * arithmetic took the high word's share as (high mod 100) x 42949673, which
 * is 2^32/100 rounded, and dropped whole multiples of 100 high words.
 */
int64_t elapsed_tenths(const uint32_t now[2], const uint32_t put[2]) {
  // Joins the high and low words before subtracting, so a carry between them is handled. For now
  // {1, 200} and put {0, 4294967196} the difference is 300, which gives 3 tenths. A clock that
  // stands before the put time gives 0, so the message does not age backwards.
  const uint64_t n = (uint64_t{now[0]} << 32) | now[1];
  const uint64_t p = (uint64_t{put[0]} << 32) | put[1];
  const uint64_t elapsed = n > p ? n - p : 0;
  return static_cast<int64_t>(elapsed / 100);
}

// Reads r report bytes into a buffer of the store's own, keeping what the caller held.
ReturnCode read_into_replacement(StoreOpContext *op, QHandle *qh, const Spc *s, uint32_t headerLength,
                                 ReadRequest *req, uint32_t r, const adtQMSGD *detail) {
  // A replacement from an earlier call already contains all bytes so far, so its length counts;
  // otherwise the Held bytes in the caller's buffer are what must be kept.
  const bool holding = *req->Replacement != nullptr;
  const uint32_t kept = holding ? *req->ReplacementLength : req->Held;
  void *grown = nullptr;
  // With 100 bytes kept and a report of 400, the new buffer has 500 bytes: the old ones first, the
  // report behind them.
  ReturnCode rc = xcsGetMem(4, xtrFID_INDEX(KJFN_aqqReadMsg), kept + r, 0, &grown);
  if (rc != 0) return aocStorageResult(KJFN_aqqReadMsg, 2, rc);
  auto *to = static_cast<uint8_t *>(grown);
  std::memcpy(to, holding ? *req->Replacement : req->Buffer, kept);
  rc = read_data(op, qh, s, headerLength, to + kept, r, detail);
  // Nothing of the caller's has changed yet, so a failed read only has to free the new buffer; an
  // earlier replacement stays valid.
  if (rc != 0) {
    xcsFreeMem(4, grown);
    return rc;
  }
  // The earlier replacement is freed only now that its bytes have been copied and the read has
  // succeeded. Ownership of the new buffer passes to the caller through Replacement.
  if (holding) {
    xcsFreeMem(4, *req->Replacement);
  } else {
    // The caller's buffer also gets as much as it can take: of 500 bytes, a buffer of 300 receives
    // the first 300.
    const uint32_t back = req->BufferLength < kept + r ? req->BufferLength : kept + r;
    std::memcpy(req->Buffer, to, back);
  }
  *req->Replacement = grown;
  *req->ReplacementLength = kept + r;
  // Counts only this message's bytes, whereas ReplacementLength includes those kept from before.
  req->ReadLength = r;
  return 0;
}

// The fields layouts 1 and 2 share, into the layout 3 image.
template <typename Old>
Old take_old(const uint8_t *bytes, RecHdrV3 *n) {
  // Works on a copy because the bytes need not be aligned for the structure. The copy is returned
  // so that the caller can take the fields that only its layout has.
  Old v;
  std::memcpy(&v, bytes, sizeof v);
  n->Next = aqqMakeLink(v.Next);
  n->SecondExtent = v.SecondExtent;
  n->FirstUnit = v.FirstUnit;
  n->Units = v.Units;
  std::memcpy(n->DetailBlock, v.DetailBlock, sizeof n->DetailBlock);
  return v;
}

// Layouts 1 and 2 keep the QSEQN's two words the other way round.
void swap_seqn_words(uint8_t *block) {
  // Exchanges bytes 8 to 11 with bytes 12 to 15 of the detail block. A second call would restore
  // the old order, so it must run exactly once per converted record.
  uint8_t t[4];
  std::memcpy(t, block + 8, 4);
  std::memmove(block + 8, block + 12, 4);
  std::memcpy(block + 12, t, 4);
}

// The code is both the probe and the insert, so it tells which check in aqqLoadMsgHdr failed. The
// result is the same for all of them.
ReturnCode load_fault(const QHandle *qh, const uint8_t *raw, uint32_t position, uint32_t previous, uint32_t priority,
                      uint32_t code) {
  xcsFFST(4, xtrFID_INDEX(KJFN_aqqLoadMsgHdr), code, lrcE_OBJECT_DAMAGED, xcsInserts(code),
          xcsDumpList({{"QHandle", qh, sizeof *qh},
                       {"RecHdr", raw, aqqSTORE_PART_LENGTH},
                       {"FilePosn", &position, 4},
                       {"PrevPosn", &previous, 4},
                       {"Priority", &priority, 4}}),
          0, 0);
  return lrcE_OBJECT_DAMAGED;
}

// Counterpart of load_fault for part headers; index is the first unit the part was expected to
// name.
ReturnCode part_fault(const QHandle *qh, const void *part, uint32_t position, uint32_t index, uint32_t code) {
  xcsFFST(4, xtrFID_INDEX(KJFN_aqqLoadPartMsg), code, lrcE_OBJECT_DAMAGED, xcsInserts(code),
          xcsDumpList({{"QHandle", qh, sizeof *qh},
                       {"PartHdr", part, aqqPART_HEADER_LENGTH},
                       {"PartPosn", &position, 4},
                       {"MajorIndex", &index, 4}}),
          0, 0);
  return lrcE_OBJECT_DAMAGED;
}

bool persistent(const adtQMSGD *detail) { return detail->Details.Persistence == 1; }

}  // namespace

// Maps a unit index to its byte position in the file or the buffer. File units count from 1,
// buffer units from BufferRegion.FirstUnit. With 512-byte units and the buffer starting at unit
// 1001, unit 3 lies at aqsFILE_BASE + 1024 and unit 1003 at aqsBUFFER_BASE + 1024. Index 0 stands
// for no extent and must not be passed in.
extern "C" uint32_t aqqUnitOffset(const StoreOpContext *op, uint32_t index) noexcept {
  const QControl *c = op->Control;
  if (c == nullptr) return kNoStorage;
  const uint32_t g = c->Storage.Granularity != 0 ? c->Storage.Granularity : 512;
  const uint32_t buffer = c->BufferRegion.FirstUnit;
  // A buffer region that starts at 0 means there is none, so every index belongs to the file.
  if (buffer == 0 || index < buffer) return (index - 1) * g + aqsFILE_BASE;
  return aqsBUFFER_BASE + (index - buffer) * g;
}

// Goes by the entry's flag, while aqqUnitOffset goes by the index; the two must agree, or an
// offset would be applied to the wrong store.
extern "C" uint32_t aqqTargetOf(const Spc *spc) noexcept {
  return (spc->Flags & aqsSPC_IN_FILE) != 0 ? aqpFILE : aqpBUFFER;
}

// Writes the record and its parts but no link to them, so the message stays unreachable until the
// caller chains it. Leaves RecordImage and RecordOffset in the request; aqqWriteMsg and aqqCopyMsg
// need the offset for the link that follows.
extern "C" ReturnCode aqqWriteMsgData(StoreOpContext *op, QHandle *qh, adtQMSGD *detail, PutRequest *req,
                                      FileLink next) noexcept {
  xtrFNC_ENTRY(KJFN_aqqWriteMsgData);
  ReturnCode rc = 0;
  // Remembers whether this call obtained log space, so that the exit path gives back only what was
  // really reserved.
  bool reserved = false;
  Spc *first = SpcOf(op, detail->SpaceIndex);
  if (first == nullptr || (first->Flags & aqsSPC_INITIALISED) == 0) {
    rc = uninitialised_extent(KJFN_aqqWriteMsgData, 1, qh, first, detail);
  } else {
    MessageHeader *mh = req->Header;
    const KJMD &md = mh->MsgDesc;
    RecHdr r{};
    std::memcpy(r.StrucId, aqqRECORD_EYE, 4);
    r.Version = aqqRECORD_LAYOUT;
    // The link is part of the record from its first write: the end mark for a new message, the
    // original's successor for a copy.
    r.Next = next;
    r.SecondExtent = first->NextExtent;
    r.FirstUnit = first->FirstUnit;
    r.Units = first->Units;
    r.HeaderLength = aqqRECORD_HEADER_LENGTH;
    r.BackoutCount = md.BackoutCount;
    r.Details = detail->Details;
    r.ReportLength = req->ReportLength;
    r.PutTime[0] = prefix_of(mh)->PutTime[0];
    r.PutTime[1] = prefix_of(mh)->PutTime[1];
    r.Expiry = md.Expiry;
    const uint8_t *d = md_bytes(mh);
    std::memcpy(r.Descriptor0, d, sizeof r.Descriptor0);
    std::memcpy(r.Descriptor20, d + 20, sizeof r.Descriptor20);
    std::memcpy(r.Descriptor100, d + 100, sizeof r.Descriptor100);
    // The header in memory gets the same leading bytes as the record, so the caller's
    // MessageHeader matches what was stored.
    std::memcpy(prefix_of(mh)->StorePart, &r, aqqSTORE_PART_LENGTH);
    std::memcpy(req->RecordImage, &r, sizeof r);
    const uint32_t target = aqqTargetOf(first);
    const uint32_t offset = aqqUnitOffset(op, first->FirstUnit);
    req->RecordOffset = offset;
    const bool logged = Logged(qh) && persistent(detail);
    if (logged) {
      // Reserving comes before the first write, so a refusal ends the put with no extent touched.
      rc = aqlReservePutSpace(op, qh, req, first);
      reserved = rc == 0;
    }
    const uint32_t capacity = extent_bytes(op, first) - aqqRECORD_HEADER_LENGTH;
    // The first extent takes what fits behind the record header. With 1000 bytes of data and 600
    // of capacity, placed is 600 and the loop below starts at data byte 600.
    uint32_t placed = req->DataLength < capacity ? req->DataLength : capacity;
    if (rc == 0) {
      Spans spans;
      TakeData(req->PieceCount, req->PieceAddress, req->PieceLength, 0, placed, &spans);
      rc = write_extent(op, qh, target, offset, req->RecordImage, sizeof r, spans);
    }
    for (uint32_t index = first->NextExtent; rc == 0 && index != 0 && placed < req->DataLength;) {
      Spc *e = SpcOf(op, index);
      if (e == nullptr || (e->Flags & aqsSPC_INITIALISED) == 0) {
        rc = uninitialised_extent(KJFN_aqqWriteMsgData, 1, qh, e, detail);
        break;
      }
      const PartHdr part = make_part(e->Units, e->NextExtent, first->FirstUnit);
      const uint32_t room = extent_bytes(op, e) - aqqPART_HEADER_LENGTH;
      const uint32_t n = req->DataLength - placed < room ? req->DataLength - placed : room;
      const uint32_t at = aqqUnitOffset(op, index);
      LSN lsn;
      // The log record of a part goes ahead of its write. Stop codes are passed on unchanged; any
      // other failure becomes the one logging error.
      if (logged && (rc = aqlLogPutPart(op, qh, req, placed, at, &part, n, &lsn)) != 0) {
        if (!xcsIsStopCode(rc)) rc = arcE_LOGGING_ERROR;
        break;
      }
      Spans spans;
      TakeData(req->PieceCount, req->PieceAddress, req->PieceLength, placed, n, &spans);
      rc = write_extent(op, qh, aqqTargetOf(e), at, &part, sizeof part, spans);
      placed += n;
      index = e->NextExtent;
    }
    // Without a log the file itself must hold a persistent message before the put returns.
    if (rc == 0 && persistent(detail) && !Logged(qh) && target == aqpFILE) rc = aqpCheckPointQ(op, qh, 0);
  }
  // Covers failures inside this routine only. Once it has returned 0 the reservation is still
  // held, and the caller must release it if a later step fails.
  if (rc != 0 && reserved) release_put_space(op);
  xtrFNC_EXIT(KJFN_aqqWriteMsgData, rc);
  return rc;
}

extern "C" ReturnCode aqqWriteMsg(StoreOpContext *op, QHandle *qh, PriorityChain *chain, adtQMSGD *detail,
                                  PutRequest *req) noexcept {
  xtrFNC_ENTRY(KJFN_aqqWriteMsg);
  ReturnCode rc = 0;
  KJMD &md = req->Header->MsgDesc;
  // The length test comes before the format test's use of the piece, so the inner expiry is read
  // only when the piece is long enough.
  if (req->PieceCount > 0 && req->PieceLength[0] >= kXmitMinimum &&
      std::memcmp(md.Format, kXmitFormat, sizeof kXmitFormat) == 0) {
    // A transmission message carries its own descriptor: both must expire alike.
    const uint8_t *inner = static_cast<const uint8_t *>(req->PieceAddress[0]) + kXmitDescriptorAt;
    const int32_t innerExpiry = WordAt(inner, aqqMD_EXPIRY);
    if (innerExpiry != md.Expiry) {
      // Limits the dump to bytes the piece really has: a first piece of 428 bytes gives at most
      // 324 for the inner descriptor.
      const uint32_t innerLength = req->PieceLength[0] - kXmitDescriptorAt < aqqMD_LENGTH
                                       ? req->PieceLength[0] - kXmitDescriptorAt
                                       : aqqMD_LENGTH;
      xcsFFST(4, xtrFID_INDEX(KJFN_aqqWriteMsg), 0, xecF_E_UNEXPECTED_RC, xcsInserts(2013),
              xcsDumpList({{"Message Descriptor", &md, sizeof md},
                           {"xmitQ Message Descriptor", inner, innerLength},
                           {"MD expiry ", &md.Expiry, 4},
                           {"xmitQ MD expiry ", &innerExpiry, 4}}),
              0, 0);
      rc = lrcE_UNEXPECTED_ERROR;
    }
  }
  if (rc == 0) rc = aqqWriteMsgData(op, qh, detail, req, FileLink{-1, -1});
  // Only persistent messages are chained in the file. For others the put ends here, with the
  // record written and no link rewritten.
  if (rc == 0 && persistent(detail)) {
    KJM_CRASH_POINT("store-put-record-written");
    Spc *first = SpcOf(op, detail->SpaceIndex);
    uint32_t position = 0;
    // Behind the last member as memory sees it: redo replays this record after
    // those of the gets before it, and a message got in an open unit of work is
    // out of the chain by then (its get's record took it out), so a link behind
    // it would lose this message. Where the link is owed, commit writes it in
    // the file's view; where it is written now, the record is forced first.
    rc = aqqGetPreviousLink(op, chain->Newest, static_cast<uint32_t>(detail->Details.Priority), 0, &position);
    if (rc == 0) {
      // The new message goes behind the newest one, so the value being replaced is the end mark
      // -1. It is announced before logging so that the guard knows what to put back.
      aqs::AnnounceRewrite(op, position, -1);
      const bool logged = Logged(qh);
      if (logged) {
        LSN lsn;
        rc = aqlLogPut(op, qh, req, first, position, &lsn);
        if (rc == 0) {
          op->Control->OpLSN = lsn;
          op->Section->RecoveryBits |= aqsR_LINK_LOGGED;
        }
      }
      KJM_CRASH_POINT("store-put-logged");
      // Inside a unit of work the link is owed: the log holds it until commit writes it.
      if (rc == 0 && (op->Control->SpcFlags & aqsOWED_PUT_LINK) == 0)
        rc = write_link(op, qh, position, static_cast<int32_t>(req->RecordOffset), !logged);
      KJM_CRASH_POINT("store-put-linked");
    }
    // aqqWriteMsgData succeeded before this block was entered, so the reservation has not been
    // released yet and this does not repeat its release.
    if (rc != 0) release_put_space(op);
  }
  xtrFNC_EXIT(KJFN_aqqWriteMsg, rc);
  return rc;
}

// Rebuilds the message header, works out the remaining expiry and then reads the data behind the
// Held bytes. Data that does not fit is cut to the room left, except when a report is due and a
// replacement buffer may be supplied.
extern "C" ReturnCode aqqReadMsg(StoreOpContext *op, QHandle *qh, adtQMSGD *detail, ReadRequest *req,
                                 uint32_t mode) noexcept {
  xtrFNC_ENTRY(KJFN_aqqReadMsg);
  ReturnCode rc = 0;
  Spc *s = SpcOf(op, detail->SpaceIndex);
  req->ReadLength = 0;
  uint8_t raw[aqqRECORD_HEADER_LENGTH];
  uint32_t headerLength = aqqRECORD_HEADER_LENGTH;
  if (s == nullptr || (s->Flags & aqsSPC_INITIALISED) == 0) {
    rc = uninitialised_extent(KJFN_aqqReadMsg, 0, qh, s, detail);
  } else if ((rc = aqpReadData(op, qh, aqqTargetOf(s), raw, aqqUnitOffset(op, s->FirstUnit), sizeof raw)) == 0 &&
             (rc = rebuild_header(raw, req->Header, &headerLength)) != 0) {
    xcsFFST(4, xtrFID_INDEX(KJFN_aqqReadMsg), 1, rc, xcsInserts(rc),
            xcsDumpList({{"QHandle", qh, sizeof *qh}, {"RecHdr", raw, sizeof raw}}), 0, 0);
  }
  if (rc == 0) {
    KJMD &md = req->Header->MsgDesc;
    const RecHdr *r = reinterpret_cast<const RecHdr *>(prefix_of(req->Header)->StorePart);
    // A report can never need more than the message has, so the stored report length is limited to
    // the data length.
    const uint32_t report = r->ReportLength < detail->Details.DataLength ? r->ReportLength : detail->Details.DataLength;
    // The expired mark stays once set, so later reads skip the clock. An expiry of -1 means
    // unlimited and is never reduced.
    if ((s->Flags & aqsSPC_EXPIRED) == 0 && md.Expiry != -1) {
      uint32_t now[2];
      // A clock failure is reported but does not fail the read; the descriptor then keeps the
      // stored expiry.
      if (aqsQueryTime(now) != 0) {
        xcsFFST(4, xtrFID_INDEX(KJFN_aqqReadMsg), 3, xecU_E_TIME_ERROR, xcsInserts(), nullptr, 0, 0);
      } else {
        // An expiry of 600 tenths read 45 seconds after the put leaves 600 - 450 = 150. At 0 or
        // below the message is marked expired, and the descriptor keeps its stored value.
        const int64_t remaining = static_cast<int64_t>(md.Expiry) - elapsed_tenths(now, r->PutTime);
        if (remaining > 0)
          md.Expiry = static_cast<int32_t>(remaining);
        else
          s->Flags |= aqsSPC_EXPIRED;
      }
    }
    // With a buffer of 1000 bytes and 300 held, 700 remain; a buffer already full gives 0 instead
    // of wrapping.
    const uint32_t room = req->BufferLength > req->Held ? req->BufferLength - req->Held : 0;
    const uint32_t options = static_cast<uint32_t>(md.Report);
    // Evaluated after the expiry step, because that step may have just set the expired mark.
    // Delivery reports matter only for a real get, not for a browse.
    const bool wantsReport = ((s->Flags & aqsSPC_EXPIRED) != 0 && (options & kReportExpiry) != 0) ||
                             (mode == aqqREAD_GET && (options & kReportDelivery) != 0);
    if (wantsReport && req->Replacement != nullptr && req->ReplacementLength != nullptr && room < report) {
      rc = read_into_replacement(op, qh, s, headerLength, req, report, detail);
    } else {
      // A short buffer is no error here; the caller sees it by comparing ReadLength with the
      // message's data length.
      const uint32_t amount = room < detail->Details.DataLength ? room : detail->Details.DataLength;
      rc = read_data(op, qh, s, headerLength, static_cast<uint8_t *>(req->Buffer) + req->Held, amount, detail);
      if (rc == 0) req->ReadLength = amount;
    }
  }
  xtrFNC_EXIT(KJFN_aqqReadMsg, rc);
  return rc;
}

// Checks one record header found while following a chain and hands back what is needed to go on.
// Layouts 1 and 2 are converted in place, so they are reported as layout 3. The outputs count only
// when the result is 0, and next is set only then.
extern "C" ReturnCode aqqLoadMsgHdr(StoreOpContext *op, QHandle *qh, uint32_t position, uint32_t previous,
                                    uint32_t priority, int32_t *next, uint32_t *secondExtent, uint32_t *units,
                                    uint32_t *layout) noexcept {
  xtrFNC_ENTRY(KJFN_aqqLoadMsgHdr);
  // Zeroed because the version is taken from it before the read's result is looked at. Its size
  // allows for the complete old header, which is read again before a conversion.
  uint8_t raw[aqqRECORD_V2_LENGTH] = {};
  ReturnCode rc = aqpReadData(op, qh, aqpFILE, raw, position, aqqSTORE_PART_LENGTH);
  const uint32_t version = static_cast<uint32_t>(WordAt(raw, 4));
  auto fault = [&](uint32_t code) { return load_fault(qh, raw, position, previous, priority, code); };
  auto u16 = [&raw](uint32_t at) {
    uint16_t v;
    std::memcpy(&v, raw + at, 2);
    return uint32_t{v};
  };
  if (rc != 0) {
    // The read reported itself.
  } else if (std::memcmp(raw, aqqRECORD_EYE, 4) != 0) {
    rc = fault(2);
  } else if (version < 1 || version > aqqRECORD_LAYOUT) {
    rc = fault(3);
  } else {
    // Offset of the priority for each layout: byte 20 in layout 1, 24 in 2, 32 in 3 and 36 in 4.
    // Entry 0 is never used, as version 0 has been refused above.
    static constexpr uint32_t kPriorityAt[] = {0, 20, 24, 32, 36};
    // Sign extension turns a stored 0xFFFF into 0xFFFFFFFF, so a negative priority cannot pass for
    // a small positive one.
    const uint32_t found = static_cast<uint32_t>(static_cast<int16_t>(u16(kPriorityAt[version])));
    FileLink link{};
    if (found != priority) {
      rc = fault(1);
    } else if (version >= 3) {
      // From layout 3 on the link has two words and is taken whole; the older layouts have one
      // word, and the high word is made up below to suit the common check.
      std::memcpy(&link, raw + aqqLINK_OFFSET, sizeof link);
      *secondExtent = static_cast<uint32_t>(WordAt(raw, 20));
      *units = u16(28);
      *layout = version == 3 ? aqqLAYOUT_3 : 0;
    } else {
      link.Low = WordAt(raw, aqqLINK_OFFSET);
      link.High = link.Low == -1 ? -1 : 0;
      *secondExtent = version == 1 ? u16(12) : static_cast<uint32_t>(WordAt(raw, 12));
      *units = version == 1 ? u16(16) : u16(20);
      *layout = aqqLAYOUT_3;
    }
    const QControl *c = op->Control;
    const uint32_t g = Granularity(op);
    // The checks are shared by all layouts and come before the conversion, so a header with a bad
    // link or extent is never rewritten. A second extent of 0 means there is none and passes.
    if (rc != 0) {
      // Reported.
    } else if (c == nullptr || *secondExtent >= c->FileRegion.EndUnit) {
      rc = fault(7);
    } else if (link.Low != -1 && (link.Low < static_cast<int32_t>(aqsFILE_BASE) ||
                                  (static_cast<uint32_t>(link.Low) - aqsFILE_BASE) % g != 0 ||
                                  static_cast<uint32_t>(link.Low) >= c->Storage.MaxFileSize)) {
      // A link must name the start of a unit inside the file. With 512-byte units, aqsFILE_BASE +
      // 1024 is accepted and aqsFILE_BASE + 1000 is not, because 1000 leaves a remainder of 488.
      rc = fault(4);
    } else if (link.High != (link.Low == -1 ? -1 : 0)) {
      rc = fault(5);
    } else if (version < 3) {
      // Only the store part was read so far; the conversion also needs the old descriptor, so the
      // header is read again at its full length.
      const uint32_t oldLength = version == 1 ? aqqRECORD_V1_LENGTH : aqqRECORD_V2_LENGTH;
      rc = aqpReadData(op, qh, aqpFILE, raw, position, oldLength);
      if (rc == 0 && aqqMigrateMessage(op, qh, position, raw) != 0) rc = fault(6);
    }
    if (rc == 0) *next = link.Low;
  }
  xtrFNC_EXIT(KJFN_aqqLoadMsgHdr, rc);
  return rc;
}

// Turns a layout 1 or 2 header into a layout 3 one at the same position. The data is not moved, so
// the old header's length is kept in the new one.
extern "C" ReturnCode aqqMigrateMessage(StoreOpContext *op, QHandle *qh, uint32_t position, const void *old) noexcept {
  xtrFNC_ENTRY(KJFN_aqqMigrateMessage);
  ReturnCode rc = 0;
  const auto *o = static_cast<const uint8_t *>(old);
  const uint32_t version = static_cast<uint32_t>(WordAt(o, 4));
  RecHdrV3 n{};
  std::memcpy(n.StrucId, aqqRECORD_EYE, 4);
  n.Version = 3;
  const uint8_t *descriptor = nullptr;
  // Remains 0 for an unknown version; the dump on failure then shows just the first 8 bytes.
  uint32_t oldLength = 0;
  if (version == 1) {
    take_old<RecHdrV1>(o, &n);
    n.ReportLength = 0;
    oldLength = aqqRECORD_V1_LENGTH;
    descriptor = o + offsetof(RecHdrV1, Descriptor);
    // Layout 1 has no put time, so the time of conversion takes its place and the message's expiry
    // counts from then.
    if (xcsQueryTime(n.PutTime) != 0) rc = lrcE_UNEXPECTED_ERROR;
  } else if (version == 2) {
    const RecHdrV2 v = take_old<RecHdrV2>(o, &n);
    const uint32_t length = static_cast<uint32_t>(WordAt(v.DetailBlock, 4));
    // The length word of the detail block stands in for the missing report length: 200 stays 200,
    // while 1000 becomes 528.
    n.ReportLength = length < kMaxV2ReportLength ? length : kMaxV2ReportLength;
    n.PutTime[0] = v.PutTime[0];
    n.PutTime[1] = v.PutTime[1];
    oldLength = aqqRECORD_V2_LENGTH;
    descriptor = o + offsetof(RecHdrV2, Descriptor);
  } else {
    rc = lrcE_OBJECT_DAMAGED;
  }
  if (descriptor != nullptr) {
    // Readers find the data through this field. It must be the old header's length, not the size
    // of the new image, because the data still begins behind the old header.
    n.HeaderLength = static_cast<uint16_t>(oldLength);
    // Follows take_old, which copied the detail block in the old word order.
    swap_seqn_words(n.DetailBlock);
    n.BackoutCount = WordAt(descriptor, aqqMD_BACKOUT_COUNT);
    std::memcpy(n.Descriptor0, descriptor, sizeof n.Descriptor0);
    std::memcpy(n.Descriptor100, descriptor + 100, sizeof n.Descriptor100);
  }
  uint32_t probe = 3;
  // The log gets the new and the old image before the file is changed, and a logging failure
  // leaves the old header in place.
  if (rc == 0 && Logged(qh)) {
    LSN lsn;
    probe = 1;
    rc = aqlLogMigration(op, qh, position, &n, sizeof n, o, oldLength, &lsn);
  }
  if (rc == 0) {
    probe = 2;
    rc = aqpWriteData(op, qh, aqpFILE, &n, position, sizeof n);
  }
  if (rc != 0)
    xcsFFST(4, xtrFID_INDEX(KJFN_aqqMigrateMessage), probe, rc, xcsInserts(rc),
            xcsDumpList({{"QHandle", qh, sizeof *qh},
                         {"OldHdr", o, oldLength != 0 ? oldLength : 8},
                         {"NewHdr", &n, sizeof n},
                         {"PackedHdr", &n, sizeof n}}),
            0, 0);
  xtrFNC_EXIT(KJFN_aqqMigrateMessage, rc);
  return rc;
}

// Reads a later extent's header while a message is being loaded and checks that it belongs to the
// message starting at firstUnit. The outputs may already be set when a check fails, so the caller
// has to look at the result first.
extern "C" ReturnCode aqqLoadPartMsg(StoreOpContext *op, QHandle *qh, uint32_t position, uint32_t firstUnit,
                                     uint32_t *nextExtent, uint32_t *units) noexcept {
  xtrFNC_ENTRY(KJFN_aqqLoadPartMsg);
  uint8_t raw[aqqPART_HEADER_LENGTH];
  ReturnCode rc = aqpReadData(op, qh, aqpFILE, raw, position, sizeof raw);
  if (rc == 0) {
    // Without a QControl the end is 0, so the range check at the end refuses every part.
    const uint32_t end = op->Control != nullptr ? op->Control->FileRegion.EndUnit : 0;
    if (std::memcmp(raw, aqqPART_EYE, 4) == 0) {
      PartHdr p;
      std::memcpy(&p, raw, sizeof p);
      *nextExtent = p.NextExtent;
      *units = p.Units;
      if (p.FirstUnit != firstUnit) rc = part_fault(qh, raw, position, firstUnit, 2);
    } else if (std::memcmp(raw, aqqOLD_PART_EYE, 4) == 0) {
      OldPartHdr p;
      std::memcpy(&p, raw, sizeof p);
      *nextExtent = p.NextExtent;
      *units = p.Units;
      // Old part headers keep only the low 16 bits of the first unit. For first unit 70000 the
      // stored value is 70000 - 65536 = 4464, so only that much can be compared.
      if (p.FirstUnit != (firstUnit & 0xFFFFu)) rc = part_fault(qh, raw, position, firstUnit, 3);
    } else {
      rc = part_fault(qh, raw, position, firstUnit, 1);
    }
    // A next extent of 0 ends the message and passes; anything at or beyond the end of the file
    // region would lead the loader outside it.
    if (rc == 0 && *nextExtent >= end) rc = part_fault(qh, raw, position, firstUnit, 4);
  }
  xtrFNC_EXIT(KJFN_aqqLoadPartMsg, rc);
  return rc;
}

// Loads the details of a message without its descriptor or data. extra may be null when the caller
// does not need the further words.
extern "C" ReturnCode aqqLoadMsgDtl(StoreOpContext *op, QHandle *qh, const Spc *spc, adtQMSGD *detail,
                                    uint32_t extra[4]) noexcept {
  xtrFNC_ENTRY(KJFN_aqqLoadMsgDtl);
  const uint32_t flags = aqqTargetOf(spc);
  const uint32_t offset = aqqUnitOffset(op, spc->FirstUnit);
  ReturnCode rc;
  // The two layouts keep the details at different offsets and in different lengths; the flag in
  // the entry saves reading the version first.
  if ((spc->Flags & aqsSPC_OLD_LAYOUT) != 0) {
    rc = aqpReadData(op, qh, flags, &detail->Details, offset + offsetof(RecHdrV3, DetailBlock), aqqDETAIL_BLOCK_LENGTH);
    if (rc == 0) complete_v3_details(&detail->Details);
    // In layout 3 the second word read is not wanted, so words 0, 2 and 3 move up to extra[0] to
    // extra[2]. The fourth output is set to all ones, which is -1 as a signed word.
    uint32_t words[4];
    if (rc == 0 && extra != nullptr &&
        (rc = aqpReadData(op, qh, flags, words, offset + offsetof(RecHdrV3, ReportLength), sizeof words)) == 0) {
      extra[0] = words[0];
      extra[1] = words[2];
      extra[2] = words[3];
      extra[3] = 0xFFFFFFFFu;
    }
  } else {
    rc = aqpReadData(op, qh, flags, &detail->Details, offset + offsetof(RecHdr, Details), aqqDETAILS_LENGTH);
    if (rc == 0 && extra != nullptr)
      rc = aqpReadData(op, qh, flags, extra, offset + offsetof(RecHdr, ReportLength), 4 * sizeof(uint32_t));
  }
  xtrFNC_EXIT(KJFN_aqqLoadMsgDtl, rc);
  return rc;
}

// Writes a second record of the message into target's extents and, for a persistent message, puts
// it in the original's place in the chain. target must already have its space and details, since
// the new record takes both from it; buffer must hold the whole data.
extern "C" ReturnCode aqqCopyMsg(StoreOpContext *op, QHandle *qh, adtQMSGD *source, adtQMSGD *target,
                                 void *buffer) noexcept {
  xtrFNC_ENTRY(KJFN_aqqCopyMsg);
  MessageHeader mh;
  // No replacement buffer is offered, so the read always goes into buffer, even for a message that
  // asks for reports.
  ReadRequest read{&mh, buffer, source->Details.DataLength, 0, nullptr, nullptr, 0};
  ReturnCode rc = aqqReadMsg(op, qh, source, &read, aqqREAD_BROWSE);
  Spc *from = SpcOf(op, source->SpaceIndex);
  if (rc == 0) {
    const RecHdr *r = reinterpret_cast<const RecHdr *>(prefix_of(&mh)->StorePart);
    // The read gave the descriptor what remains of the expiry; the copy keeps the put's own.
    mh.MsgDesc.Expiry = r->Expiry;
    // Only a persistent message has a place in the file's chain to hand over; for others the copy
    // ends with the write of the record.
    const bool chained = persistent(source);
    PutRequest put{};
    put.Priority = source->Details.Priority;
    put.Header = &mh;
    put.DataLength = source->Details.DataLength;
    put.ReportLength = r->ReportLength;
    put.PieceCount = 1;
    put.PieceAddress[0] = buffer;
    put.PieceLength[0] = source->Details.DataLength;
    // The copy already points at the original's successor. In A, B, C the copy of B links to C
    // before A is switched to it, so the chain is whole at each step.
    rc = aqqWriteMsgData(op, qh, target, &put, chained ? r->Next : FileLink{-1, -1});
    if (rc == 0 && chained) {
      uint32_t position = 0;
      // As for a put: the position redo finds pointing at the original.
      rc = aqqGetPreviousLink(op, from->Older, static_cast<uint32_t>(source->Details.Priority), 0, &position);
      if (rc == 0) {
        // The announced old value is the original's offset, so undoing the rewrite makes the chain
        // run through the original again.
        aqs::AnnounceRewrite(op, position, static_cast<int32_t>(aqqUnitOffset(op, from->FirstUnit)));
        if (Logged(qh)) {
          LSN lsn;
          rc = aqlLogPut(op, qh, &put, SpcOf(op, target->SpaceIndex), position, &lsn);
          if (rc == 0) {
            op->Control->OpLSN = lsn;
            op->Section->RecoveryBits |= aqsR_LINK_LOGGED;
          }
        }
        if (rc == 0) rc = write_link(op, qh, position, static_cast<int32_t>(put.RecordOffset), !Logged(qh));
      }
      if (rc != 0) release_put_space(op);
    }
  }
  xtrFNC_EXIT(KJFN_aqqCopyMsg, rc);
  return rc;
}

// Gives messages written from the buffer headers that are valid in the file, once the buffer's
// content has been appended to it at BufferAppendLength. Indexes and offsets in those headers
// still refer to the buffer and are converted; the data itself is not rewritten.
extern "C" ReturnCode aqqRechainMsgs(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqqRechainMsgs);
  ReturnCode rc = 0;
  QControl *c = op->Control;
  const int64_t g = Granularity(op);
  const int64_t length = c->BufferAppendLength;
  // Distance in units between an extent's buffer index and its index in the file. If 100 units
  // precede the appended part, the file starts at unit 1 and the buffer at 1001, d is 100 + 1 -
  // 1001 = -900, and unit 1001 becomes 101.
  const int64_t d = (length - aqsFILE_BASE) / g + c->FileRegion.FirstUnit - c->BufferRegion.FirstUnit;
  // 0 means no further extent and must stay 0 rather than be shifted.
  auto moved_index = [&](uint32_t index) -> uint32_t {
    return index == 0 ? 0 : static_cast<uint32_t>(static_cast<int64_t>(index) + d);
  };
  // Extents already in the file keep their offset. One at aqsBUFFER_BASE + 1024 is found at length
  // + 1024.
  auto moved_offset = [&](const Spc *s) -> uint32_t {
    const uint32_t at = aqqUnitOffset(op, s->FirstUnit);
    return (s->Flags & aqsSPC_IN_FILE) != 0 ? at : static_cast<uint32_t>(at + length - aqsBUFFER_BASE);
  };
  auto member = [](const Spc *s) { return (s->Flags & aqsSPC_PERSISTENT) != 0; };
  for (uint32_t p = 0; rc == 0 && p < aqsPRIORITIES; ++p) {
    PriorityChain &chain = c->Chains[p];
    Spc *firstMember = nullptr;
    Spc *firstOther = nullptr;
    // One walk from the oldest message finds the first persistent and the first other message, and
    // stops as soon as both are known.
    for (Spc *s = SpcOf(op, chain.Oldest); s != nullptr && (firstMember == nullptr || firstOther == nullptr);
         s = SpcOf(op, s->Newer)) {
      if (member(s) && firstMember == nullptr) firstMember = s;
      if (!member(s) && firstOther == nullptr) firstOther = s;
    }
    // The two kinds form separate chains in the file, each with its own start; -1 marks a chain
    // without messages.
    chain.FirstPersistent = firstMember != nullptr ? static_cast<int32_t>(aqqUnitOffset(op, firstMember->FirstUnit)) : -1;
    chain.FirstBufferWritten = firstOther != nullptr ? static_cast<int32_t>(moved_offset(firstOther)) : -1;
    // Only the messages that are not persistent are rewritten. The persistent ones between them
    // are stepped over, and their links are left alone.
    for (Spc *s = firstOther; rc == 0 && s != nullptr;) {
      Spc *after = SpcOf(op, s->Newer);
      while (after != nullptr && member(after)) after = SpcOf(op, after->Newer);
      // The walk uses the indexes in memory, which still have their old values; only the header
      // written to the file gets the moved ones.
      for (uint32_t index = s->NextExtent; rc == 0 && index != 0;) {
        const Spc *e = SpcOf(op, index);
        if (e == nullptr || (e->Flags & aqsSPC_INITIALISED) == 0) {
          rc = uninitialised_extent(KJFN_aqqRechainMsgs, 1, qh, e, nullptr);
          break;
        }
        const PartHdr part = make_part(e->Units, moved_index(e->NextExtent), moved_index(s->FirstUnit));
        rc = aqpWriteData(op, qh, aqpFILE, &part, moved_offset(e), sizeof part);
        index = e->NextExtent;
      }
      // The record header follows its parts, and its link skips to the next message that is not
      // persistent, or holds -1 for the last.
      if (rc == 0) {
        RecHdr head{};
        std::memcpy(head.StrucId, aqqRECORD_EYE, 4);
        head.Version = aqqRECORD_LAYOUT;
        head.Next = after != nullptr ? aqqMakeLink(moved_offset(after)) : FileLink{-1, -1};
        head.SecondExtent = moved_index(s->NextExtent);
        head.FirstUnit = moved_index(s->FirstUnit);
        head.Units = s->Units;
        head.HeaderLength = aqqRECORD_HEADER_LENGTH;
        // Only the first 32 bytes: the backout count and everything after it stay as written.
        rc = aqpWriteData(op, qh, aqpFILE, &head, moved_offset(s), offsetof(RecHdr, BackoutCount));
      }
      s = after;
    }
  }
  // Cleared only after all priorities are done, so a failure part way leaves the mark set.
  if (rc == 0) qh->Store.Flags &= ~aqsF_BUFFER_APPENDED;
  xtrFNC_EXIT(KJFN_aqqRechainMsgs, rc);
  return rc;
}

// Takes a message out of the file's chain, for a get or to undo a put. For A, B, C, removing B
// writes C's offset into A's link; B's record is not changed. A message that is not linked needs
// no work and gives 0.
extern "C" ReturnCode aqqDeQueueMsg(StoreOpContext *op, QHandle *qh, uint32_t action, Spc *spc) noexcept {
  xtrFNC_ENTRY(KJFN_aqqDeQueueMsg);
  ReturnCode rc = 0;
  if ((spc->Flags & aqsSPC_LINKED) != 0) {
    const uint32_t priority = spc->Flags & aqsSPC_PRIORITY;
    const int32_t own = static_cast<int32_t>(aqqUnitOffset(op, spc->FirstUnit));
    uint32_t position = 0;
    int32_t value = -1;
    rc = aqqGetPreviousLink(op, spc->Older, priority, 0, &position);
    if (rc == 0) rc = aqqGetForwardLink(op, spc->Newer, 0, &value);
    const bool undo = action == aqqACTION_UNDO_PUT;
    const bool logged = Logged(qh);
    // Announces the link's present value, this message's own offset, for a get only; an undo is
    // not itself to be undone.
    if (rc == 0 && !undo) aqs::AnnounceRewrite(op, position, own);
    if (rc == 0 && logged) {
      LSN lsn;
      // An undo is logged as a compensation record that carries the LSN where undoing goes on, so
      // it is not undone again. A get writes an ordinary record and notes its LSN for the
      // operation.
      if (undo) {
        const aqlEntry entry = aqlLinkEntry(position, value);
        const LSN undoNext = op->Thread != nullptr ? op->Thread->UndoNextLSN : LSN{};
        rc = aqlLogCLR(op, qh, &undoNext, 1, &entry, &lsn);
      } else if ((rc = aqlLogGet(op, qh, spc->FirstUnit, static_cast<int16_t>(priority), position, value, &lsn)) == 0) {
        op->Control->OpLSN = lsn;
        op->Section->RecoveryBits |= aqsR_LINK_LOGGED;
      }
      if (rc != 0) op->Section->RecoveryBits &= ~aqsR_LINK;
    }
    // A get in a unit of work may leave the link owed, and the file then still shows the message.
    // An undo writes it at once.
    if (rc == 0 && (undo || (op->Control->SecondFlags & aqsOWED_GET_LINK) == 0))
      rc = write_link(op, qh, position, value, !logged);
  }
  xtrFNC_EXIT(KJFN_aqqDeQueueMsg, rc);
  return rc;
}

// Puts a message back into the chain between its neighbours in memory and raises its backout
// count. For a message that is not linked, only the count changes.
extern "C" ReturnCode aqqReQueueMsg(StoreOpContext *op, QHandle *qh, uint32_t action, Spc *spc) noexcept {
  xtrFNC_ENTRY(KJFN_aqqReQueueMsg);
  (void)action;
  const uint32_t own = aqqUnitOffset(op, spc->FirstUnit);
  // The backout count lies at a different offset in an old layout record, so the flag must be
  // tested before reading or writing it.
  const uint32_t at = own + ((spc->Flags & aqsSPC_OLD_LAYOUT) != 0 ? aqqV3_BACKOUT_OFFSET : aqqBACKOUT_OFFSET);
  const uint32_t target = aqqTargetOf(spc);
  int32_t backout = 0;
  ReturnCode rc = aqpReadData(op, qh, target, &backout, at, sizeof backout);
  // The count stops at the largest value, as adding one more would overflow a signed integer.
  if (rc == 0 && backout != INT32_MAX) ++backout;
  aqlEntry pieces[3];
  uint32_t count = 0;
  if (rc == 0 && (spc->Flags & aqsSPC_LINKED) != 0) {
    int32_t forward = -1;
    uint32_t position = 0;
    rc = aqqGetForwardLink(op, spc->Newer, 0, &forward);
    if (rc == 0) rc = aqqGetPreviousLink(op, spc->Older, spc->Flags & aqsSPC_PRIORITY, 0, &position);
    // The message's own link comes first and the link that leads to it second. Written in this
    // order, the chain never reaches the record while its forward link is out of date.
    pieces[count++] = aqlLinkEntry(own + aqqLINK_OFFSET, forward);
    pieces[count++] = aqlLinkEntry(position, static_cast<int32_t>(own));
  }
  pieces[count++] = aqlWordEntry(at, backout);
  const bool logged = Logged(qh);
  // More than one piece means the chain changes, which needs the log. A changed backout count
  // alone is written without a log record.
  if (rc == 0 && logged && count > 1) {
    LSN lsn;
    const LSN undoNext = op->Thread != nullptr ? op->Thread->UndoNextLSN : LSN{};
    rc = aqlLogCLR(op, qh, &undoNext, count, pieces, &lsn);
  }
  for (uint32_t i = 0; rc == 0 && i < count; ++i) {
    // Without a log the last write to the file carries the force; the pieces before it are written
    // plainly.
    const uint32_t force = !logged && i + 1 == count && target == aqpFILE ? aqpFORCE : 0;
    rc = aqpWriteData(op, qh, target | force, pieces[i].Value, pieces[i].Locn, pieces[i].Length);
  }
  xtrFNC_EXIT(KJFN_aqqReQueueMsg, rc);
  return rc;
}
