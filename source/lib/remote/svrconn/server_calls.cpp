/*
 * One client call, made on the work area's connection and answered in its own
 * buffer. A call is read only through Call, which knows how many bytes were
 * received and how many the buffer holds: a structure, record array, count or
 * data length that reaches beyond what the client sent is refused before any
 * verb runs, so a verb never writes past the buffer nor reads what was not
 * sent. The structures travel in their 32-bit wire form (pointer fields of 4
 * bytes, always 0; records found by offset); they are copied into the local
 * form for the verb and back for the reply.
 */
#include <cstring>
#include <initializer_list>

#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "kjmc.h"
#include "segments/transmission_segments.h"
#include "session/channel_session.h"
#include "svrconn/server_connection.h"

namespace {

// Wire forms of the object descriptor and put options (offsets from the structure's start).
constexpr uint32_t kOdRecsPresent = 168, kOdObjectRecOffset = 184, kOdResponseRecOffset = 188, kOdObjectRecPtr = 192,
                   kOdResponseRecPtr = 196, kOdAltSecurityId = 200;
constexpr uint32_t kPmoRecsPresent = 128, kPmoRecFields = 132, kPmoRecOffset = 136, kPmoResponseRecOffset = 140,
                   kPmoRecPtr = 144, kPmoResponseRecPtr = 148;
constexpr uint32_t kObjectRecord = 96, kResponseRecord = 8;
static_assert(sizeof(KJOR) == kObjectRecord && sizeof(KJRR) == kResponseRecord, "record sizes on the wire");
static_assert(offsetof(KJOD, RecsPresent) == kOdRecsPresent && offsetof(KJOD, ObjectRecPtr) == kOdObjectRecPtr,
              "the descriptor's wire form shares its front with the local one");
static_assert(offsetof(KJPMO, PutMsgRecPtr) == kPmoRecPtr, "the put options share their front");
constexpr uint32_t kHeader = 44;  // segment header and call header

uint32_t get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
int32_t geti(const uint8_t *p) { return static_cast<int32_t>(get32(p)); }
void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
void puti(uint8_t *p, int32_t v) { put32(p, static_cast<uint32_t>(v)); }

struct Call {
  ChannelWorkArea *wa;
  ChannelSession *s;
  ChannelDefinitionRecord *d;
  uint8_t *b;
  uint32_t received;
  uint32_t capacity;
  uint32_t sizeField;
  uint32_t reply = kHeader;

  bool has(uint64_t at, uint64_t bytes) const { return at + bytes <= received; }
  bool room(uint64_t at, uint64_t bytes) const { return at + bytes <= capacity; }
  int32_t *cc() { return reinterpret_cast<int32_t *>(b + 32); }
  int32_t *rs() { return reinterpret_cast<int32_t *>(b + 36); }
  void fail(int32_t reason) {
    puti(b + 32, KJCC_FAILED);
    puti(b + 36, reason);
  }
  bool shortReplies() const { return s != nullptr && (s->Options & rrsOPT_LATER_STRUCTURES) != 0; }
  // A refused structure: 44 bytes for a client that takes short error replies, else the fixed length.
  void refused(int32_t reason, uint32_t fixed) {
    fail(reason);
    reply = shortReplies() ? kHeader : fixed;
    if (reply > capacity) reply = kHeader;
  }
  int32_t clientCcsid() const { return s != nullptr ? s->PartnerCcsid : 0; }
  KJHCONN hconn() const { return static_cast<KJHCONN>(wa->Hconn); }
};

// The wire length of a structure whose version field is at p+4, or 0 with the reason.
template <typename T, typename F>
int32_t wire_size(const Call &c, uint32_t at, F sizeof_fn, int32_t refusal, int32_t *reason) {
  *reason = refusal;
  if (!c.has(at, 8)) return 0;
  T copy{};
  std::memcpy(&copy.Version, c.b + at + 4, 4);
  int32_t cc = 0;
  const int32_t size = sizeof_fn(&copy, &cc, reason);
  if (size <= 0 || !c.has(at, static_cast<uint32_t>(size))) {
    if (*reason == 0) *reason = refusal;
    return 0;
  }
  return size;
}

int32_t md_size(const Call &c, uint32_t at, int32_t *reason) {
  return wire_size<KJMD>(c, at, [&](const KJMD *m, int32_t *cc, int32_t *r) { return rriSizeofKJMD(c.s, m, cc, r); },
                         KJRC_MD_ERROR, reason);
}
int32_t gmo_size(const Call &c, uint32_t at, int32_t *reason) {
  return wire_size<KJGMO>(
      c, at, [&](const KJGMO *g, int32_t *cc, int32_t *r) { return rriSizeofKJGMO(c.s, g, cc, r); }, KJRC_GMO_ERROR,
      reason);
}

// A descriptor or put options with its record arrays: where the structure and each array lie.
struct Records {
  uint32_t size = 0;       // the structure's own wire length
  int32_t count = 0;       // RecsPresent
  uint32_t first = 0;      // the first array, 0 when absent
  uint32_t firstSize = 0;  // bytes of one record of it
  uint32_t responses = 0;  // the response records, 0 when absent
  uint32_t end = 0;        // behind the structure and its arrays
};

// The arrays must follow the structure in order, inside the call; pointer fields must be 0.
bool place_records(const Call &c, uint32_t at, uint32_t countAt, uint32_t firstOffAt, uint32_t respOffAt,
                   uint32_t firstPtrAt, uint32_t respPtrAt, uint32_t recordSize, Records *r) {
  r->end = at + r->size;
  if (r->size <= countAt) return true;  // version 1: no records
  if (get32(c.b + at + firstPtrAt) != 0 || get32(c.b + at + respPtrAt) != 0) return false;
  r->count = geti(c.b + at + countAt);
  if (r->count < 0) return false;
  if (r->count == 0) return true;
  const uint32_t firstOff = get32(c.b + at + firstOffAt), respOff = get32(c.b + at + respOffAt);
  uint64_t next = r->size;
  if (firstOff != 0) {
    if (firstOff != next || recordSize == 0) return false;
    r->first = at + firstOff;
    r->firstSize = recordSize;
    next += static_cast<uint64_t>(r->count) * recordSize;
  }
  if (respOff != 0) {
    if (respOff != next) return false;
    r->responses = static_cast<uint32_t>(at + next);
    next += static_cast<uint64_t>(r->count) * kResponseRecord;
  }
  if (r->first == 0) return false;  // records announced but none sent
  if (!c.has(at, next)) return false;
  r->end = static_cast<uint32_t>(at + next);
  return true;
}

bool od_records(const Call &c, uint32_t at, Records *r, int32_t *reason) {
  const int32_t size = wire_size<KJOD>(
      c, at,
      [&](const KJOD *o, int32_t *cc, int32_t *rs) {
        const void *a = nullptr, *b = nullptr;
        return rriSizeofKJOD(c.s, o, &a, &b, cc, rs);
      },
      KJRC_OD_ERROR, reason);
  if (size == 0) return false;
  r->size = static_cast<uint32_t>(size);
  if (!place_records(c, at, kOdRecsPresent, kOdObjectRecOffset, kOdResponseRecOffset, kOdObjectRecPtr,
                     kOdResponseRecPtr, kObjectRecord, r)) {
    *reason = KJRC_OD_ERROR;
    return false;
  }
  return true;
}

uint32_t put_record_size(uint32_t fields) {
  uint32_t n = 0;
  if (fields & 1) n += 24;
  if (fields & 2) n += 24;
  if (fields & 4) n += 24;
  if (fields & 8) n += 4;
  if (fields & 0x10) n += 32;
  return n;
}

bool pmo_records(const Call &c, uint32_t at, Records *r, int32_t *reason) {
  const int32_t size = wire_size<KJPMO>(
      c, at,
      [&](const KJPMO *p, int32_t *cc, int32_t *rs) {
        const void *a = nullptr, *b = nullptr;
        return rriSizeofKJPMO(c.s, p, &a, &b, cc, rs);
      },
      KJRC_PMO_ERROR, reason);
  if (size == 0) return false;
  r->size = static_cast<uint32_t>(size);
  uint32_t recordSize = 0;
  if (r->size > kPmoRecFields) {
    const uint32_t fields = get32(c.b + at + kPmoRecFields);
    if ((fields & ~0x1Fu) != 0) {
      *reason = KJRC_PMO_ERROR;
      return false;
    }
    recordSize = put_record_size(fields);
  }
  if (!place_records(c, at, kPmoRecsPresent, kPmoRecOffset, kPmoResponseRecOffset, kPmoRecPtr, kPmoResponseRecPtr,
                     recordSize, r)) {
    *reason = KJRC_PMO_ERROR;
    return false;
  }
  return true;
}

// The local descriptor for a wire one: its records reached through pointers into the call.
void od_in(const Call &c, uint32_t at, const Records &r, KJOD *od) {
  std::memset(od, 0, sizeof *od);
  std::memcpy(od, c.b + at, r.size < kOdObjectRecPtr ? r.size : kOdObjectRecPtr);
  if (r.size > kOdAltSecurityId) std::memcpy(od->AlternateSecurityId, c.b + at + kOdAltSecurityId, 40);
  if (r.size > kOdRecsPresent) {
    od->ObjectRecOffset = 0;
    od->ResponseRecOffset = 0;
    od->ObjectRecPtr = r.first != 0 ? reinterpret_cast<KJOR *>(c.b + r.first) : nullptr;
    od->ResponseRecPtr = r.responses != 0 ? reinterpret_cast<KJRR *>(c.b + r.responses) : nullptr;
  }
}
// And back, with the client's offsets and zero pointers as it sent them.
void od_out(const Call &c, uint32_t at, const Records &r, const KJOD *od) {
  const int32_t firstOff = r.size > kOdRecsPresent ? geti(c.b + at + kOdObjectRecOffset) : 0;
  const int32_t respOff = r.size > kOdRecsPresent ? geti(c.b + at + kOdResponseRecOffset) : 0;
  std::memcpy(c.b + at, od, r.size < kOdObjectRecPtr ? r.size : kOdObjectRecPtr);
  if (r.size > kOdRecsPresent) {
    puti(c.b + at + kOdObjectRecOffset, firstOff);
    puti(c.b + at + kOdResponseRecOffset, respOff);
  }
}

void pmo_in(const Call &c, uint32_t at, const Records &r, KJPMO *pmo) {
  std::memset(pmo, 0, sizeof *pmo);
  std::memcpy(pmo, c.b + at, r.size < kPmoRecPtr ? r.size : kPmoRecPtr);
  if (r.size > kPmoRecsPresent) {
    pmo->PutMsgRecOffset = 0;
    pmo->ResponseRecOffset = 0;
    pmo->PutMsgRecPtr = r.first != 0 ? c.b + r.first : nullptr;
    pmo->ResponseRecPtr = r.responses != 0 ? reinterpret_cast<KJRR *>(c.b + r.responses) : nullptr;
  }
}
void pmo_out(const Call &c, uint32_t at, const Records &r, const KJPMO *pmo) {
  const int32_t firstOff = r.size > kPmoRecsPresent ? geti(c.b + at + kPmoRecOffset) : 0;
  const int32_t respOff = r.size > kPmoRecsPresent ? geti(c.b + at + kPmoResponseRecOffset) : 0;
  std::memcpy(c.b + at, pmo, r.size < kPmoRecPtr ? r.size : kPmoRecPtr);
  if (r.size > kPmoRecsPresent) {
    puti(c.b + at + kPmoRecOffset, firstOff);
    puti(c.b + at + kPmoResponseRecOffset, respOff);
  }
}

void client_ccsid(const Call &c, KJMD *md) {
  if ((md->CodedCharSetId == 0 || md->CodedCharSetId == -2) && c.clientCcsid() != 0) md->CodedCharSetId = c.clientCcsid();
}

void open_call(Call &c) {
  Records r;
  int32_t reason = 0;
  if (!od_records(c, kHeader, &r, &reason) || !c.has(r.end, 4)) return c.refused(reason ? reason : KJRC_OD_ERROR, rrkOPEN_ERROR_REPLY);
  KJOD od;
  od_in(c, kHeader, r, &od);
  KJHOBJ hobj = -1;
  KJOPEN(c.hconn(), &od, geti(c.b + r.end), &hobj, c.cc(), c.rs());
  od_out(c, kHeader, r, &od);
  puti(c.b + 40, hobj);
  c.reply = r.end + 4;
}

void close_call(Call &c) {
  if (!c.has(40, 8)) return c.fail(KJRC_OPTIONS_ERROR);
  KJHOBJ hobj = geti(c.b + 40);
  KJCLOSE(c.hconn(), &hobj, geti(c.b + 44), c.cc(), c.rs());
  puti(c.b + 40, hobj);
}

// The message descriptor, put options and data of a put at at; false when refused (the reply set).
bool put_parts(Call &c, uint32_t at, uint32_t fixed, KJMD *md, uint32_t *mdAt, int32_t *mdSize, KJPMO *pmo,
               Records *pr, uint32_t *lengthAt, int32_t *length) {
  int32_t reason = 0;
  *mdAt = at;
  *mdSize = md_size(c, at, &reason);
  if (*mdSize == 0) return c.refused(reason, fixed), false;
  if (!pmo_records(c, at + static_cast<uint32_t>(*mdSize), pr, &reason)) return c.refused(reason, fixed), false;
  *lengthAt = pr->end;
  if (!c.has(*lengthAt, 4)) return c.refused(KJRC_PMO_ERROR, fixed), false;
  *length = geti(c.b + *lengthAt);
  if (*length < 0) return c.fail(KJRC_BUFFER_LENGTH_ERROR), false;
  if (!c.has(*lengthAt + 4, static_cast<uint32_t>(*length))) return c.fail(KJRC_DATA_LENGTH_ERROR), false;
  std::memset(md, 0, sizeof *md);
  std::memcpy(md, c.b + at, static_cast<size_t>(*mdSize));
  client_ccsid(c, md);
  pmo_in(c, at + static_cast<uint32_t>(*mdSize), *pr, pmo);
  return true;
}

void put_call(Call &c, bool one) {
  uint32_t at = kHeader;
  Records odr;
  KJOD od;
  const uint32_t fixed = one ? rrkPUT1_ERROR_REPLY : rrkPUT_ERROR_REPLY;
  if (one) {
    int32_t reason = 0;
    if (!od_records(c, kHeader, &odr, &reason)) return c.refused(reason ? reason : KJRC_OD_ERROR, fixed);
    od_in(c, kHeader, odr, &od);
    at = odr.end;
  }
  KJMD md;
  KJPMO pmo;
  Records pr;
  uint32_t mdAt = 0, lengthAt = 0;
  int32_t mdSize = 0, length = 0;
  if (!put_parts(c, at, fixed, &md, &mdAt, &mdSize, &pmo, &pr, &lengthAt, &length)) return;
  void *data = c.b + lengthAt + 4;
  if (one)
    KJPUT1(c.hconn(), &od, &md, &pmo, length, data, c.cc(), c.rs());
  else
    KJPUT(c.hconn(), geti(c.b + 40), &md, &pmo, length, data, c.cc(), c.rs());
  if (one) od_out(c, kHeader, odr, &od);
  std::memcpy(c.b + mdAt, &md, static_cast<size_t>(mdSize));
  pmo_out(c, mdAt + static_cast<uint32_t>(mdSize), pr, &pmo);
  c.reply = lengthAt + 4;
}

}  // namespace

namespace rrk {
// The get with its waits in heartbeat slices lives with the loop (server_connection.cpp).
ReturnCode Get(ChannelWorkArea *wa, ChannelDefinitionRecord *d, KJHOBJ hobj, KJMD *md, KJGMO *gmo, int32_t length,
               void *buffer, int32_t *dataLength, int32_t *cc, int32_t *rs);
}

namespace {

ReturnCode get_call(Call &c) {
  if (geti(c.b + 36) == KJRC_GMO_ERROR) return 0;  // refused by the conversion: answered as it is
  int32_t reason = 0;
  const int32_t mdSize = md_size(c, kHeader, &reason);
  if (mdSize == 0) return c.refused(reason, rrkGET_ERROR_REPLY), 0;
  const uint32_t gmoAt = kHeader + static_cast<uint32_t>(mdSize);
  const int32_t gmoSize = gmo_size(c, gmoAt, &reason);
  if (gmoSize == 0) return c.refused(reason, rrkGET_ERROR_REPLY), 0;
  const uint32_t lengthAt = gmoAt + static_cast<uint32_t>(gmoSize);
  if (!c.has(lengthAt, 4)) return c.refused(KJRC_GMO_ERROR, rrkGET_ERROR_REPLY), 0;
  const int32_t length = geti(c.b + lengthAt);
  if (length < 0) return c.fail(KJRC_BUFFER_LENGTH_ERROR), 0;
  // The message goes behind DataLength: the client's size field must have made room for all of it.
  if (!c.room(lengthAt + 4, static_cast<uint32_t>(length)) || lengthAt + 4ull + length > c.sizeField)
    return c.fail(KJRC_BUFFER_LENGTH_ERROR), 0;
  KJMD md{};
  KJGMO gmo{};
  std::memcpy(&md, c.b + kHeader, static_cast<size_t>(mdSize));
  std::memcpy(&gmo, c.b + gmoAt, static_cast<size_t>(gmoSize));
  if (md.CodedCharSetId == 0 && c.clientCcsid() != 0) md.CodedCharSetId = c.clientCcsid();
  int32_t dataLength = 0;
  const ReturnCode rc = rrk::Get(c.wa, c.d, geti(c.b + 40), &md, &gmo, length, c.b + lengthAt + 4, &dataLength,
                                 c.cc(), c.rs());
  if (rc != 0) return rc;
  std::memcpy(c.b + kHeader, &md, static_cast<size_t>(mdSize));
  std::memcpy(c.b + gmoAt, &gmo, static_cast<size_t>(gmoSize));
  puti(c.b + lengthAt, dataLength);
  uint64_t reply = lengthAt + 4ull;
  if (*c.cc() != KJCC_FAILED && dataLength > 0) reply += static_cast<uint32_t>(dataLength < length ? dataLength : length);
  if (reply > c.sizeField) reply = c.sizeField;
  c.reply = static_cast<uint32_t>(reply);
  return 0;
}

// The counts of a set or inquire; false when one is negative or the arrays do not fit.
bool attribute_counts(Call &c, bool inquire, int32_t *sc, int32_t *ic, int32_t *cl) {
  if (!c.has(40, 16)) {
    c.fail(KJRC_SELECTOR_COUNT_ERROR);
    return false;
  }
  *sc = geti(c.b + 44);
  *ic = geti(c.b + 48);
  *cl = geti(c.b + 52);
  if (*sc < 0 || *sc > 256) return c.fail(KJRC_SELECTOR_COUNT_ERROR), false;
  if (*ic < 0 || *ic > 256) return c.fail(KJRC_INT_ATTR_COUNT_ERROR), false;
  if (*cl < 0) return c.fail(KJRC_CHAR_ATTR_LENGTH_ERROR), false;
  const uint64_t sel = 4ull * static_cast<uint32_t>(*sc);
  const uint64_t all = sel + 4ull * static_cast<uint32_t>(*ic) + static_cast<uint32_t>(*cl);
  // A set sends everything; an inquire sends the selectors and is answered into the room its size field made.
  if (inquire ? (!c.has(56, sel) || !c.room(56, all + 1) || 56 + all + 1 > c.sizeField) : !c.has(56, all)) {
    c.fail(inquire ? KJRC_CHAR_ATTR_LENGTH_ERROR : KJRC_SELECTOR_COUNT_ERROR);
    return false;
  }
  return true;
}

void set_call(Call &c) {
  int32_t sc = 0, ic = 0, cl = 0;
  if (!attribute_counts(c, false, &sc, &ic, &cl)) return;
  auto *sel = reinterpret_cast<int32_t *>(c.b + 56);
  auto *ints = sel + sc;
  auto *chars = reinterpret_cast<char *>(ints + ic);
  KJSET(c.hconn(), geti(c.b + 40), sc, sel, ic, ints, cl, chars, c.cc(), c.rs());
}

void inquire_call(Call &c) {
  int32_t sc = 0, ic = 0, cl = 0;
  if (!attribute_counts(c, true, &sc, &ic, &cl)) {
    puti(c.b + 44, 0);
    puti(c.b + 48, 0);
    puti(c.b + 52, 0);
    c.reply = c.room(0, 56) ? 56 : kHeader;
    return;
  }
  auto *sel = reinterpret_cast<int32_t *>(c.b + 56);
  auto *ints = sel + sc;
  auto *chars = reinterpret_cast<char *>(ints + ic);
  std::memset(chars, 0, static_cast<size_t>(cl) + 1);
  KJINQ(c.hconn(), geti(c.b + 40), sc, sel, ic, ints, cl, chars, c.cc(), c.rs());
  if (*c.cc() == KJCC_FAILED) {
    puti(c.b + 44, 0);
    puti(c.b + 48, 0);
    puti(c.b + 52, 0);
    c.reply = 56;
    return;
  }
  const int32_t returned = static_cast<int32_t>(strnlen(chars, static_cast<size_t>(cl)));
  puti(c.b + 52, returned);
  int32_t n = 0;
  for (int32_t i = 0; i < sc && n < ic; ++i) {
    int32_t selector = 0;
    std::memcpy(&selector, c.b + 56 + 4u * i, 4);
    if (selector > 2000) continue;
    int32_t v = 0;
    std::memcpy(&v, &ints[n], 4);
    if (selector == KJIA_CODED_CHAR_SET_ID && c.clientCcsid() != 0) v = c.clientCcsid();
    if (selector == KJIA_MAX_MSG_LENGTH && c.d != nullptr && c.d->MaxMsgLength > 0 && v > c.d->MaxMsgLength)
      v = c.d->MaxMsgLength;
    std::memcpy(&ints[n], &v, 4);
    ++n;
  }
  c.reply = 56u + 4u * static_cast<uint32_t>(sc) + 4u * static_cast<uint32_t>(ic) + static_cast<uint32_t>(returned);
}

}  // namespace

namespace rrk {
void Connect(ChannelWorkArea *wa, ChannelDefinitionRecord *d, uint8_t *b, uint32_t received);
}

extern "C" ReturnCode rriServeCall(ChannelWorkArea *wa, ChannelDefinitionRecord *definition, uint8_t *buffer,
                                   uint32_t received, uint32_t capacity, uint32_t *replyLength) noexcept {
  *replyLength = 0;
  if (received < kHeader || capacity < rrkMIN_CALL_BUFFER || capacity < received) {
    rrxError(&wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_WRONG_LENGTH, static_cast<int32_t>(received), 0, nullptr, 0,
             nullptr, 0, nullptr);
    return wa->Error.Code;
  }
  Call c{wa, wa->Session, definition, buffer, received, capacity, 0};
  c.sizeField = (uint32_t{buffer[28]} << 24) | (uint32_t{buffer[29]} << 16) | (uint32_t{buffer[30]} << 8) | buffer[31];
  if (c.sizeField > capacity) c.sizeField = capacity;
  if (c.sizeField < received) c.sizeField = received;
  const uint8_t type = buffer[9];
  if (type < rrtSEG_API_FIRST || type > rrtSEG_API_LAST) {
    rrxError(&wa->Error, rrcE_PROTOCOL_ERROR, rrtDETAIL_UNEXPECTED_TYPE, type, 0, nullptr, 0, nullptr, 0, nullptr);
    return wa->Error.Code;
  }
  if (type != rrtSEG_API_FIRST + 4) {  // only a get keeps a reason from the conversion
    puti(buffer + 32, 0);
    puti(buffer + 36, 0);
  }
  ReturnCode rc = 0;
  // Until a connect has given the channel its client's identity, nothing runs on its connection.
  if (type != 0x81 && (wa->Flags & rrxWA_ADOPTED_USER) == 0) {
    c.fail(KJRC_NOT_AUTHORIZED);
    if (type == 0x89) {
      for (uint32_t at : {44u, 48u, 52u}) puti(buffer + at, 0);
      c.reply = 56;
    }
  } else switch (type) {
    case 0x81: rrk::Connect(wa, definition, buffer, received); break;
    case 0x82:
    case 0x8A: (void)rriKJCMIT(wa, c.cc(), c.rs()); break;
    case 0x83: open_call(c); break;
    case 0x84: close_call(c); break;
    case 0x85: rc = get_call(c); break;
    case 0x86: put_call(c, false); break;
    case 0x87: put_call(c, true); break;
    case 0x88: set_call(c); break;
    case 0x89: inquire_call(c); break;
    default: KJBACK(c.hconn(), c.cc(), c.rs()); break;  // 0x8B, back out
  }
  if (rc != 0) return rc;
  buffer[9] = static_cast<uint8_t>(type + rrtSEG_API_REPLY);
  buffer[10] = rrtCF_FIRST;
  const uint32_t n = c.reply;
  buffer[28] = static_cast<uint8_t>(n >> 24);
  buffer[29] = static_cast<uint8_t>(n >> 16);
  buffer[30] = static_cast<uint8_t>(n >> 8);
  buffer[31] = static_cast<uint8_t>(n);
  *replyLength = n;
  return 0;
}
