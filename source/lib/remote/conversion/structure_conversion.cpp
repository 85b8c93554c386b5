/*
 * The structure converters (object descriptor, descriptor, get and put
 * options, and the message headers) and the walk of a header chain by format
 * name.
 *
 * Layouts are those of the wire, read at byte offsets: a structure in a
 * segment is neither aligned nor in this machine's byte order. Each converter
 * first reads what it must check (version, length, counts, offsets) in the
 * structure's own order, refuses it with its reason unless every one lies
 * between its minimum and what remains, and only then swaps and converts; so a
 * refusal leaves the structure untouched and nothing is read or written beyond
 * the remaining length. Stateless apart from the context it is handed.
 */
#include <algorithm>

#include "conversion/conversion_primitives.h"
#include "segments/transmission_segments.h"

using rrv::big_endian;
using rrv::Direction;
using rrv::get32;
using rrv::put32;
using rrv::swap32;
using rrv::swap_words;

namespace {

// Object records are character data from end to end, so the converters hand all count * 96 bytes
// to text() in one run and swap nothing in them.
constexpr int32_t kObjectRecord = 96;
// Two words per response record, which is why the swaps below cover 2 * count words.
constexpr int32_t kResponseRecord = 8;
// The shortest descriptor rriXmitContext accepts behind a transmission-queue header: 104 + 324 =
// 428 bytes.
constexpr int32_t kMdLength1 = 324;
constexpr int32_t kXqhLength = 104;
constexpr int32_t kMdeLength = 72;
constexpr int32_t kDhLength = 48;
constexpr int32_t kWihLength = 120;
constexpr int32_t kDlhLength = 172;
constexpr int32_t kHeaderMinimum = 28;  // up to the end of the format every header carries

// Fields flags of a put-message record, in record order, with their sizes.
constexpr struct {
  uint32_t flag;
  int32_t size;
} kPutRecordFields[] = {{0x1, 24}, {0x2, 24}, {0x4, 24}, {0x8, 4}, {0x10, 32}};
// The one record field the converters swap; the others are passed through as they are.
constexpr uint32_t kFeedbackField = 0x8;

// Adds up the fields present, in table order, so a field's offset is the sum of the present fields
// before it. For fields 0xB the two 24-byte fields come first, feedbackAt becomes 48 and the size
// 52. Without flag 0x8 feedbackAt stays -1, which turns off the swap loops of the callers. Flags
// outside the table add nothing.
int32_t put_record_size(uint32_t fields, int32_t *feedbackAt) {
  int32_t size = 0;
  *feedbackAt = -1;
  for (const auto &f : kPutRecordFields) {
    if ((fields & f.flag) == 0) continue;
    if (f.flag == kFeedbackField) *feedbackAt = size;
    size += f.size;
  }
  return size;
}

// Records at offset from the structure, count of them of size bytes, lying
// between minimum and limit. A count of zero needs no offset.
bool records_fit(int64_t count, int64_t offset, int64_t size, int64_t minimum, int64_t limit) {
  if (count < 0) return false;
  // Also keeps a size of zero away from the division below.
  if (count == 0 || size == 0) return true;
  // Dividing the room by the size avoids a product of partner values. With offset 200, limit 400
  // and size 96 the room is 200 / 96 = 2 records, so a count of 3 is refused. The minimum keeps
  // records from overlying the fixed part of their structure.
  return offset >= minimum && offset <= limit && count <= (limit - offset) / size;
}

// The size of a call-interface structure for its version, as the session allows.
int32_t version_size(const ConversionContext *ctx, int32_t version,
                     int32_t (*sizeof_fn)(const ChannelSession *, const void *, int32_t *, int32_t *)) {
  // The sizing functions take a structure in this machine's order, while the one in the segment
  // may be in the other. So they get a small copy with nothing but the version set, at offset 4
  // where the structures hold it. Their completion code and reason are dropped: callers treat a
  // size of 0 as refusal and return their own reason.
  uint8_t copy[8] = {};
  put32(copy + 4, static_cast<uint32_t>(version), false);
  int32_t cc = 0;
  int32_t reason = 0;
  return sizeof_fn(ctx->State != nullptr ? ctx->State->Session : nullptr, copy, &cc, &reason);
}
// These wrappers give the four sizing functions one signature, so that version_size can take any
// of them as a pointer.
int32_t md_size(const ChannelSession *s, const void *p, int32_t *cc, int32_t *r) {
  return rriSizeofKJMD(s, static_cast<const KJMD *>(p), cc, r);
}
int32_t gmo_size(const ChannelSession *s, const void *p, int32_t *cc, int32_t *r) {
  return rriSizeofKJGMO(s, static_cast<const KJGMO *>(p), cc, r);
}
// The object descriptor and put options are sized without their records (count 0 in the copy);
// their records are checked against the segment here.
int32_t od_size(const ChannelSession *s, const void *p, int32_t *cc, int32_t *r) {
  KJOD od{};
  std::memcpy(&od.Version, static_cast<const uint8_t *>(p) + 4, 4);
  const void *a = nullptr;
  const void *b = nullptr;
  return rriSizeofKJOD(s, &od, &a, &b, cc, r);
}
int32_t pmo_size(const ChannelSession *s, const void *p, int32_t *cc, int32_t *r) {
  KJPMO pmo{};
  std::memcpy(&pmo.Version, static_cast<const uint8_t *>(p) + 4, 4);
  const void *a = nullptr;
  const void *b = nullptr;
  return rriSizeofKJPMO(s, &pmo, &a, &b, cc, r);
}

// The format of a structure as the context keeps it: always in the local code page.
void take_format(ConversionContext *ctx, const uint8_t before[8], const uint8_t *now, const Direction &d,
                 bool converted) {
  // The code page the field is in now, which is the target's once the structure has been
  // converted.
  uint32_t held = converted ? d.to : d.from;
  if (d.from == ctx->LocalCcsid) {
    // The source was local already, so the bytes saved ahead of the in-place conversion are the
    // wanted ones. Callers must therefore copy the format before they convert.
    std::memcpy(ctx->Format, before, 8);
  } else if (held == ctx->LocalCcsid) {
    std::memcpy(ctx->Format, now, 8);
  } else {
    // Neither side is local: with LocalCcsid 850 and a conversion from 500 to 819, the field now
    // holds 819 and a copy is taken on to 850. The field in the structure is not changed by this.
    char format[8];
    std::memcpy(format, now, 8);
    uint32_t produced = 8;
    ReturnCode rc = rrv::service(ctx->State).Convert(held, ctx->LocalCcsid, format, 8, format, &produced, 1);
    // A failed conversion, or one that does not give 8 bytes, is not an error here: the context
    // takes the bytes as they stand and the walk decides by them.
    std::memcpy(ctx->Format, rc == 0 && produced == 8 ? reinterpret_cast<const uint8_t *>(format) : now, 8);
  }
}

// Steps 2 and 3 of chaining: tell the previous structure what this one now is,
// then let this one describe the next.
void chain(ConversionContext *ctx, uint8_t *s, int32_t encAt, int32_t ccsidAt, bool converted, int32_t fromEncoding,
           bool updatesPrevious) {
  // A structure's encoding and CCSID fields describe what follows it, so converting this one makes
  // the previous one's fields out of date. They are rewritten in the order the previous structure
  // is held in. For a TargetEncoding of 273 (0x111) that is 00 00 01 11 if the previous structure
  // is big-endian, 11 01 00 00 if not. The pointers are null when there is no previous structure.
  if (converted && updatesPrevious && ctx->PrevCcsid != nullptr && ctx->PrevEncoding != nullptr) {
    bool big = big_endian(ctx->PrevHeldEncoding);
    put32(ctx->PrevCcsid, ctx->TargetCcsid, big);
    put32(ctx->PrevEncoding, static_cast<uint32_t>(ctx->TargetEncoding), big);
  }
  // The two fields are read below in the order they have now, so a converter must finish its swaps
  // before it calls chain.
  int32_t held = converted ? ctx->TargetEncoding : fromEncoding;
  bool big = big_endian(held);
  // The next call of chain writes through these pointers into this structure, so the buffer must
  // stay in place for as long as the context is used.
  ctx->PrevCcsid = s + ccsidAt;
  ctx->PrevEncoding = s + encAt;
  ctx->PrevHeldEncoding = held;
  // From here on the context describes the next structure. That is why converters in a chain save
  // SourceEncoding in fromEncoding at their start.
  ctx->SourceEncoding = static_cast<int32_t>(get32(s + encAt, big));
  ctx->SourceCcsid = get32(s + ccsidAt, big);
}

// Callers have checked that size lies within *remaining, so the narrowing loses nothing and the
// remainder does not go negative.
void step(int32_t *remaining, uint8_t *s, int64_t size, uint8_t **after) {
  *remaining -= static_cast<int32_t>(size);
  if (after != nullptr) *after = s + size;
}

// Identifier fields gathered into one string, converted, and put back.
ReturnCode gathered(ChannelWorkArea *wa, const ConversionContext *ctx, const Direction &d, uint8_t *s,
                    const std::initializer_list<std::pair<int32_t, int32_t>> &fields, uint32_t options) {
  // The lengths of a list must add up to no more than 256. The largest at present is the object
  // descriptor's, 4 + 156 = 160; check the sum when a field is added.
  uint8_t buffer[256];
  int32_t n = 0;
  for (auto [at, len] : fields) {
    std::memcpy(buffer + n, s + at, static_cast<size_t>(len));
    n += len;
  }
  // One call of the code-page service serves all the fields. A returned failure leaves the
  // structure as it was, because nothing is copied back before this point. Each field gets back
  // exactly its own length, so the offsets hold.
  ReturnCode rc = rrv::text(wa, ctx, d.from, d.to, buffer, n, options);
  if (rc != 0) return rc;
  n = 0;
  for (auto [at, len] : fields) {
    std::memcpy(s + at, buffer + n, static_cast<size_t>(len));
    n += len;
  }
  return 0;
}

}  // namespace

// A call structure is described by the segment itself, so this uses the segment's source CCSID and
// encoding and neither reads nor changes the chain fields of the context. The object and response
// records behind the fixed part count as part of the structure.
extern "C" ReturnCode ConvertKJOD(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx, int32_t *remaining,
                                  uint8_t *s, uint8_t **after) noexcept {
  const int64_t have = *remaining;
  Direction d = rrv::structure_direction(ctx, ctx->SegmentSourceCcsid, ctx->SegmentSourceEncoding);
  bool big = big_endian(ctx->SegmentSourceEncoding);
  // The version at offset 4 can be read only if 8 bytes are there.
  if (have < 8) return rrvRC_OD_ERROR;
  int32_t version = static_cast<int32_t>(get32(s + 4, big));
  int64_t size = version_size(ctx, version, od_size);
  if (size == 0 || size > have) return rrvRC_OD_ERROR;
  int64_t count = 0, objectAt = 0, responseAt = 0, end = size;
  // Version 1 has no records: count stays 0 and end stays at the fixed size.
  if (version >= 2) {
    count = static_cast<int32_t>(get32(s + 168, big));
    objectAt = static_cast<int32_t>(get32(s + 184, big));
    responseAt = static_cast<int32_t>(get32(s + 188, big));
    if (count < 0) return rrvRC_OD_ERROR;
    if (count > 0) {
      // Two destinations with response records add 2 * 96 + 2 * 8 = 208 bytes. The sum is in 64
      // bits because a partner's count times 96 can exceed 32. A response offset of 0 means there
      // are no response records.
      end = size + count * kObjectRecord + (responseAt != 0 ? count * kResponseRecord : 0);
      // The offsets are held against end, not against what remains, so records cannot reach into
      // the structure that follows.
      if (end > have || !records_fit(count, objectAt, kObjectRecord, size, end) ||
          (responseAt != 0 && !records_fit(count, responseAt, kResponseRecord, size, end)))
        return rrvRC_OD_ERROR;
    }
  }
  if (convert != 0) {
    if (d.ids) {
      // The second range runs from 12 up to the record count at 168; the two words at 4 and 8 lie
      // between the ranges and are swapped below.
      if (ReturnCode rc = gathered(wa, ctx, d, s, {{0, 4}, {12, 156}}, 1); rc != 0) return rc;
      if (ReturnCode rc = rrv::text(wa, ctx, d.from, d.to, s + objectAt, count * kObjectRecord, 1); rc != 0)
        return rc;
    }
    if (d.swap) {
      // The counts and offsets were read into locals before this, since the swap turns them into
      // the target's order.
      swap_words(s, 4, 2, size);
      if (version >= 2) swap_words(s, 168, 8, size);
      if (count > 0 && responseAt != 0) swap_words(s, responseAt, 2 * count, end);
    }
  }
  step(remaining, s, end, after);
  return 0;
}

// Unlike the call structures, the descriptor takes its representation from the chain, since it may
// stand behind a transmission-queue header deep in the message data. Afterwards the context
// describes what follows the descriptor: its format, CCSID and encoding.
extern "C" ReturnCode ConvertKJMD(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx, int32_t *remaining,
                                  uint8_t *s, uint8_t **after) noexcept {
  const int64_t have = *remaining;
  const int32_t fromEncoding = ctx->SourceEncoding;
  Direction d = rrv::structure_direction(ctx, ctx->SourceCcsid, fromEncoding);
  if (have < 8) return rrvRC_MD_ERROR;
  int32_t version = static_cast<int32_t>(get32(s + 4, big_endian(fromEncoding)));
  int64_t size = version_size(ctx, version, md_size);
  if (size == 0 || size > have) return rrvRC_MD_ERROR;
  // Saved for take_format, because the conversion below overwrites the field.
  uint8_t before[8];
  std::memcpy(before, s + 32, 8);
  if (convert != 0) {
    if (d.ids) {
      // Bytes 48 to 95, 208 to 239 and, in version 2, 324 to 347 appear in no list here or below:
      // they are neither converted nor swapped.
      if (ReturnCode rc = gathered(wa, ctx, d, s, {{0, 4}, {32, 8}, {100, 96}, {304, 16}}, 1); rc != 0) return rc;
    }
    // Tested apart from d.ids: free text is converted even between compatible code pages, where
    // the identifiers are left alone.
    if (d.text) {
      static constexpr std::pair<int32_t, int32_t> kFree[] = {{196, 12}, {240, 32}, {276, 28}, {320, 4}};
      if (d.fieldwise) {
        // Field by field, a failure midway leaves the earlier fields converted; the gathered form
        // below puts back all four or none.
        for (auto [at, len] : kFree)
          if (ReturnCode rc = rrv::text(wa, ctx, d.from, d.to, s + at, len, 3); rc != 0) return rc;
      } else if (ReturnCode rc = gathered(wa, ctx, d, s, {kFree[0], kFree[1], kFree[2], kFree[3]}, 1); rc != 0) {
        return rc;
      }
    }
    if (d.swap) {
      swap_words(s, 4, 1, size);
      swap_words(s, 8, 6, size);
      swap_words(s, 40, 2, size);
      swap_words(s, 96, 1, size);
      swap_words(s, 272, 1, size);
      // The limit of swap_words is the size for this version, so a word beyond it is skipped
      // rather than swapped in the next structure.
      if (version >= 2) swap_words(s, 348, 4, size);
    }
  }
  take_format(ctx, before, s + 32, d, convert != 0);
  // Must come after the swaps, as it reads offsets 24 and 28 in the order they now have.
  chain(ctx, s, 24, 28, convert != 0, fromEncoding, true);
  step(remaining, s, size, after);
  return 0;
}

// The get options have no records and do not describe what follows, so a size check and two steps
// of conversion are enough and the chain is left alone.
extern "C" ReturnCode ConvertGMO(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx, int32_t *remaining,
                                 uint8_t *s, uint8_t **after) noexcept {
  const int64_t have = *remaining;
  Direction d = rrv::structure_direction(ctx, ctx->SegmentSourceCcsid, ctx->SegmentSourceEncoding);
  if (have < 8) return rrvRC_GMO_ERROR;
  int32_t version = static_cast<int32_t>(get32(s + 4, big_endian(ctx->SegmentSourceEncoding)));
  int64_t size = version_size(ctx, version, gmo_size);
  if (size == 0 || size > have) return rrvRC_GMO_ERROR;
  if (convert != 0) {
    if (d.ids) {
      if (ReturnCode rc = gathered(wa, ctx, d, s, {{0, 4}, {24, 48}}, 1); rc != 0) return rc;
      if (version >= 2)
        if (ReturnCode rc = rrv::text(wa, ctx, d.from, d.to, s + 76, 4, 1); rc != 0) return rc;
    }
    if (d.swap) {
      // Five words from 4 end at 24, where the 48 characters converted above begin; those end at
      // 72, the word version 2 adds.
      swap_words(s, 4, 5, size);
      if (version >= 2) swap_words(s, 72, 1, size);
    }
  }
  step(remaining, s, size, after);
  return 0;
}

// Works as the object descriptor does, but the size of its put records depends on the field flags
// the structure carries.
extern "C" ReturnCode ConvertPMO(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx, int32_t *remaining,
                                 uint8_t *s, uint8_t **after) noexcept {
  const int64_t have = *remaining;
  Direction d = rrv::structure_direction(ctx, ctx->SegmentSourceCcsid, ctx->SegmentSourceEncoding);
  bool big = big_endian(ctx->SegmentSourceEncoding);
  if (have < 8) return rrvRC_PMO_ERROR;
  int32_t version = static_cast<int32_t>(get32(s + 4, big));
  int64_t size = version_size(ctx, version, pmo_size);
  if (size == 0 || size > have) return rrvRC_PMO_ERROR;
  int64_t count = 0, putAt = 0, responseAt = 0, end = size, recordSize = 0;
  int32_t feedbackAt = -1;
  if (version >= 2) {
    count = static_cast<int32_t>(get32(s + 128, big));
    uint32_t fields = get32(s + 132, big);
    putAt = static_cast<int32_t>(get32(s + 136, big));
    responseAt = static_cast<int32_t>(get32(s + 140, big));
    // With no flag set the record size is 0, and the offset of the put records is then not looked
    // at.
    recordSize = put_record_size(fields, &feedbackAt);
    if (count < 0) return rrvRC_PMO_ERROR;
    if (count > 0) {
      // Three records with fields 0xB and response records add 3 * 52 + 3 * 8 = 180 bytes.
      end = size + count * recordSize + (responseAt != 0 ? count * kResponseRecord : 0);
      if (end > have || (recordSize != 0 && !records_fit(count, putAt, recordSize, size, end)) ||
          (responseAt != 0 && !records_fit(count, responseAt, kResponseRecord, size, end)))
        return rrvRC_PMO_ERROR;
    }
  }
  if (convert != 0) {
    if (d.ids)
      if (ReturnCode rc = gathered(wa, ctx, d, s, {{0, 4}, {32, 96}}, 1); rc != 0) return rc;
    if (d.swap) {
      swap_words(s, 4, 7, size);
      if (version >= 2) swap_words(s, 128, 4, size);
      // Visits the feedback word of each record. With 52-byte records and feedbackAt 48, the
      // second record's word is at putAt + 52 + 48 = putAt + 100. When the records have no such
      // field, feedbackAt is -1 and the loop does not start.
      for (int64_t i = 0; feedbackAt >= 0 && i < count; ++i) swap32(s + putAt + i * recordSize + feedbackAt);
      if (count > 0 && responseAt != 0) swap_words(s, responseAt, 2 * count, end);
    }
  }
  step(remaining, s, end, after);
  return 0;
}

// Converts the header and the descriptor behind it as a pair. The header has no encoding, CCSID or
// format field that would be chained, so both are read with the same source values and it is the
// descriptor that moves the context on.
extern "C" ReturnCode ConvertKJXQH(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx,
                                   int32_t *remaining, uint8_t *s, uint8_t **after) noexcept {
  Direction d = rrv::structure_direction(ctx, ctx->SourceCcsid, ctx->SourceEncoding);
  if (*remaining < kXqhLength || get32(s + 4, big_endian(ctx->SourceEncoding)) != 1) return rrvRC_XQH_ERROR;
  // The descriptor must fit too before any of the pair is touched.
  int32_t rest = *remaining - kXqhLength;
  if (rest < 8) return rrvRC_MD_ERROR;
  // ConvertKJMD makes this check again, but by then the header would have been converted already.
  int64_t mdSize = version_size(ctx, static_cast<int32_t>(get32(s + kXqhLength + 4, big_endian(ctx->SourceEncoding))),
                                md_size);
  if (mdSize == 0 || mdSize > rest) return rrvRC_MD_ERROR;
  if (convert != 0) {
    if (d.ids)
      if (ReturnCode rc = gathered(wa, ctx, d, s, {{0, 4}, {8, 96}}, 1); rc != 0) return rc;
    if (d.swap) swap32(s + 4);
  }
  ReturnCode rc = ConvertKJMD(wa, convert, ctx, &rest, s + kXqhLength, after);
  // On failure *remaining keeps the value it had at the start of the header.
  if (rc == 0) *remaining = rest;
  return rc;
}

namespace {

// The checks the versioned headers share: version, and a length between the
// header's own size and what remains.
bool header_fits(const uint8_t *s, int64_t have, int32_t version, int64_t minimum, bool big, int64_t *length) {
  // Comes first because the version and length below are read from the header's own bytes.
  if (have < minimum) return false;
  if (static_cast<int32_t>(get32(s + 4, big)) != version) return false;
  *length = static_cast<int32_t>(get32(s + 8, big));
  // The length is read as signed, so a negative one falls below the minimum and is refused.
  return *length >= minimum && *length <= have;
}

}  // namespace

namespace {

// A versioned header whose fields are fixed: its identifiers and the words to swap.
struct FixedHeader {
  // The one version accepted; the header is refused with its reason for any other.
  int32_t version;
  int64_t minimum;
  ReturnCode reason;
  // An initializer_list does not own its elements, so a FixedHeader is built within the call that
  // uses it and must not be kept.
  std::initializer_list<std::pair<int32_t, int32_t>> ids;    // offset, characters
  std::initializer_list<std::pair<int32_t, int32_t>> words;  // offset, count
};

// Serves headers that share the same front: version at 4, length at 8, encoding at 12, CCSID at 16
// and format at 20. The walk moves on by the length the header states, not by the minimum, so
// bytes a partner added behind the known fields are stepped over unconverted.
ReturnCode fixed_header(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx, int32_t *remaining,
                        uint8_t *s, uint8_t **after, const FixedHeader &h) {
  const int32_t fromEncoding = ctx->SourceEncoding;
  Direction d = rrv::structure_direction(ctx, ctx->SourceCcsid, fromEncoding);
  int64_t length = 0;
  if (!header_fits(s, *remaining, h.version, h.minimum, big_endian(fromEncoding), &length)) return h.reason;
  uint8_t before[8];
  std::memcpy(before, s + 20, 8);
  if (convert != 0) {
    if (d.ids)
      if (ReturnCode rc = gathered(wa, ctx, d, s, h.ids, 1); rc != 0) return rc;
    if (d.swap)
      for (auto [at, count] : h.words) swap_words(s, at, count, length);
  }
  take_format(ctx, before, s + 20, d, convert != 0);
  chain(ctx, s, 12, 16, convert != 0, fromEncoding, true);
  step(remaining, s, length, after);
  return 0;
}

}  // namespace

extern "C" ReturnCode ConvertKJMDE(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx,
                                   int32_t *remaining, uint8_t *s, uint8_t **after) noexcept {
  // Bytes 32 to 55 are in neither list and pass unchanged.
  return fixed_header(wa, convert, ctx, remaining, s, after,
                      {2, kMdeLength, rrvRC_MDE_ERROR, {{0, 4}, {20, 8}}, {{4, 4}, {28, 1}, {56, 4}}});
}

extern "C" ReturnCode ConvertKJDH(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx, int32_t *remaining,
                                  uint8_t *s, uint8_t **after) noexcept {
  // Needed after chain has replaced SourceEncoding, and for reading the header's own fields.
  const int32_t fromEncoding = ctx->SourceEncoding;
  const bool big = big_endian(fromEncoding);
  Direction d = rrv::structure_direction(ctx, ctx->SourceCcsid, fromEncoding);
  int64_t length = 0;
  if (!header_fits(s, *remaining, 1, kDhLength, big, &length)) return rrvRC_DH_ERROR;
  // All counts and offsets are taken before conversion; the loop over the put records runs after
  // the header's words have been swapped and could no longer read them in the source order.
  uint32_t fields = get32(s + 32, big);
  int64_t count = static_cast<int32_t>(get32(s + 36, big));
  int64_t objectAt = static_cast<int32_t>(get32(s + 40, big));
  int64_t putAt = static_cast<int32_t>(get32(s + 44, big));
  int32_t feedbackAt = -1;
  int64_t recordSize = put_record_size(fields, &feedbackAt);
  // A distribution header without a destination describes nothing to deliver.
  if (count <= 0 || !records_fit(count, objectAt, kObjectRecord, kDhLength, length) ||
      (recordSize != 0 && !records_fit(count, putAt, recordSize, kDhLength, length)))
    return rrvRC_DH_ERROR;
  uint8_t before[8];
  std::memcpy(before, s + 20, 8);
  if (convert != 0) {
    if (d.ids)
      if (ReturnCode rc = gathered(wa, ctx, d, s, {{0, 4}, {20, 8}}, 1); rc != 0) return rc;
    // The names in the object records go by d.text, while the header's own identifiers above go by
    // d.ids.
    if (d.text)
      if (ReturnCode rc = rrv::text(wa, ctx, d.from, d.to, s + objectAt, count * kObjectRecord, 1); rc != 0)
        return rc;
    if (d.swap) {
      swap_words(s, 4, 4, length);
      // The five words at 28 to 47 include the field flags, the count and both offsets read above.
      swap_words(s, 28, 5, length);
      for (int64_t i = 0; feedbackAt >= 0 && i < count; ++i) swap32(s + putAt + i * recordSize + feedbackAt);
    }
  }
  take_format(ctx, before, s + 20, d, convert != 0);
  chain(ctx, s, 12, 16, convert != 0, fromEncoding, true);
  step(remaining, s, length, after);
  return 0;
}

extern "C" ReturnCode ConvertKJWIH(ChannelWorkArea *wa, int32_t convert, ConversionContext *ctx,
                                   int32_t *remaining, uint8_t *s, uint8_t **after) noexcept {
  // Bytes 32 to 71 are converted as characters; from 72 to the end of the header nothing is
  // touched.
  return fixed_header(wa, convert, ctx, remaining, s, after,
                      {1, kWihLength, rrvRC_WIH_ERROR, {{0, 4}, {20, 8}, {32, 40}}, {{4, 4}, {28, 1}}});
}

// The context still moves on, so headers behind this one are converted from the representation its
// fields name. Such a header then writes its new encoding and CCSID into offsets 108 and 112 here,
// in this header's own order, through the pointers chain has kept.
extern "C" ReturnCode ConvertKJDLH(ChannelWorkArea *, ConversionContext *ctx, int32_t *remaining, uint8_t *s,
                                   uint8_t **after) noexcept {
  const int32_t fromEncoding = ctx->SourceEncoding;
  if (*remaining < kDlhLength || get32(s + 4, big_endian(fromEncoding)) != 1) return rrvRC_DLH_ERROR;
  // The dead-letter header stays as its writer made it; only the walk moves on.
  Direction d = rrv::structure_direction(ctx, ctx->SourceCcsid, fromEncoding);
  take_format(ctx, s + 116, s + 116, d, false);
  // The previous structure is not updated, because this header is still in the representation that
  // structure states.
  chain(ctx, s, 108, 112, false, fromEncoding, false);
  step(remaining, s, kDlhLength, after);
  return 0;
}

// For headers known by nothing but their common front: stepped over by their stated length, with
// no field converted.
extern "C" ReturnCode ConvertHeader(ChannelWorkArea *, ConversionContext *ctx, int32_t *remaining, uint8_t *s,
                                    uint8_t **after) noexcept {
  const int32_t fromEncoding = ctx->SourceEncoding;
  if (*remaining < kHeaderMinimum) return rrvRC_HEADER_ERROR;
  int64_t length = static_cast<int32_t>(get32(s + 8, big_endian(fromEncoding)));
  // The minimum also guarantees progress: a length of 0 would leave the walk standing on the same
  // header.
  if (length < kHeaderMinimum || length > *remaining) return rrvRC_HEADER_ERROR;
  Direction d = rrv::structure_direction(ctx, ctx->SourceCcsid, fromEncoding);
  take_format(ctx, s + 20, s + 20, d, false);
  chain(ctx, s, 12, 16, false, fromEncoding, false);
  step(remaining, s, length, after);
  return 0;
}

// Each converter leaves the format of the next structure in the context, and that drives the loop.
// For KJXMIT with a 324-byte descriptor naming KJDEAD, 1000 remaining bytes become 572, then 400;
// if the dead-letter header names no KJ format, the walk ends there.
extern "C" ReturnCode rriConvertMsgHdrs(ChannelWorkArea *wa, int32_t mode, ConversionContext *ctx,
                                        int32_t *remaining, uint8_t **data, uint8_t **after) noexcept {
  ReturnCode rc = 0;
  // Format is kept in the local code page, which is what allows comparing it with these literals
  // whatever the partner uses.
  while (rc == 0 && std::memcmp(ctx->Format, "KJ", 2) == 0) {
    uint8_t *s = *data;
    uint8_t *next = s;
    // Exact names are tested before the KJH prefix, since several of them begin with it and would
    // otherwise be stepped over unconverted. A KJ format that matches none ends the walk without
    // an error.
    if (std::memcmp(ctx->Format, "KJXMIT  ", 8) == 0)
      rc = ConvertKJXQH(wa, mode == rrvHDRS_ALL, ctx, remaining, s, &next);
    else if (std::memcmp(ctx->Format, "KJHDIST ", 8) == 0)
      rc = ConvertKJDH(wa, 1, ctx, remaining, s, &next);
    else if (std::memcmp(ctx->Format, "KJHMDE  ", 8) == 0)
      rc = ConvertKJMDE(wa, 1, ctx, remaining, s, &next);
    else if (std::memcmp(ctx->Format, "KJHWIH  ", 8) == 0)
      rc = ConvertKJWIH(wa, 1, ctx, remaining, s, &next);
    else if (std::memcmp(ctx->Format, "KJDEAD  ", 8) == 0)
      rc = ConvertKJDLH(wa, ctx, remaining, s, &next);
    else if (std::memcmp(ctx->Format, "KJH", 3) == 0)
      rc = ConvertHeader(wa, ctx, remaining, s, &next);
    else
      break;
    // After a failure *data, and with it *after, stays at the header that was refused.
    if (rc == 0) *data = next;
  }
  if (after != nullptr) *after = *data;
  return rc;
}

extern "C" ReturnCode rriXmitContext(ChannelConversionState *state, uint8_t *message, int32_t length,
                                     int32_t sending, uint32_t partnerCcsid, ConversionContext *ctx) noexcept {
  // Cleared before the length check, so a refused message leaves an empty context.
  std::memset(ctx, 0, sizeof *ctx);
  if (length < kXqhLength + kMdLength1) return rrvRC_XQH_ERROR;
  uint8_t *md = message + kXqhLength;
  // The transmission-queue header of a held message is in this machine's order.
  int32_t encoding = static_cast<int32_t>(get32(md + 24, false));
  uint32_t ccsid = get32(md + 28, false);
  ctx->State = state;
  ctx->LocalCcsid = state->LocalCcsid;
  // The descriptor's fields describe the data behind it, so they are the source for the first
  // header.
  ctx->SegmentSourceCcsid = ctx->SourceCcsid = ccsid;
  ctx->SegmentSourceEncoding = ctx->SourceEncoding = encoding;
  // Copied without conversion: the held descriptor must already have its format in the local code
  // page.
  std::memcpy(ctx->Format, md + 32, 8);
  ctx->TargetCcsid = sending != 0 ? partnerCcsid : state->LocalCcsid;
  ctx->TargetEncoding = sending != 0 ? state->PartnerEncoding : rrvLOCAL_ENCODING;
  // Lets the first header converted write its new CCSID and encoding back into the held
  // descriptor, so the message must outlive the context.
  ctx->PrevCcsid = md + 28;
  ctx->PrevEncoding = md + 24;
  // The held descriptor itself is in this machine's order whatever it says of the data.
  ctx->PrevHeldEncoding = rrvLOCAL_ENCODING;
  return 0;
}
