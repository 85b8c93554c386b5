/*
 * The publication format of cluster objects (publication_format.h).
 *
 * Messages are read and written through memcpy: a received request's
 * parameters need not be aligned in the buffer, and nothing here keeps a
 * pointer into a message beyond the call, except the 5500 names handed back
 * to the caller of rrmExtrObj.
 */
#include "publication_format.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "definitions/channel_definitions.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "trace.h"

namespace {

// Builds and reads the parameter messages that carry cluster objects, driven by tables that tie
// each parameter id to a type, a field offset and a selection bit. To send, rrmMakePCF picks a
// layout, and rrmGenPCF sizes the message, then writes the header, the plain fields, the exit
// lists and the cluster name in that order; unlisted request codes are forwarded as a copy. To
// read, the lookups and rrmExtrObj go through walk, which checks lengths before a parameter is
// used. Exit lists need two calls on the reading side: rrmExitListsLength measures them, then
// rrmExtrExitLists writes them behind the queue-manager object.
constexpr uint16_t kComponent = 20;
// Parameters start this many bytes into a message. rrmGenPCF copies the header with sizeof(KJCFH)
// and then continues at kHeader, so the two must agree.
constexpr int32_t kHeader = 36;
constexpr int32_t kInt = KJCFT_INTEGER, kStr = KJCFT_STRING, kList = KJCFT_STRING_LIST;
constexpr int32_t kName = 48;
constexpr int32_t kClusterNames = 5500, kSender = 5515;
// The exit-list parameters in the order of the lists behind a queue-manager object.
constexpr int32_t kExitIds[rrmEXIT_LISTS] = {3509, 3514, 3510, 3515, 3511, 3516};
// Credentials: sent as blanks, never stored from a message.
constexpr int32_t kCredentialIds[] = {3517, 3518, 5509, 5510};
// In the tail behind a queue-manager object each string ends with 0x02 and each of the six lists
// with 0x01. A first list of "A" and "B" followed by an empty second list is 41 02 42 02 01 01.
// Neither byte can occur inside a string.
constexpr uint8_t kItemEnd = 0x02, kListEnd = 0x01;
// Cache flags the encoding translates.
constexpr uint32_t kRepos = rfxQMF_REPOS, kJoined = 0x20, kClusRcvrDef = rfxQMF_CLUSRCVR_DEF,
                   kClusSdrDef = rfxQMF_CLUSSDR_DEF, kClusSdrAuto = rfxQMF_CLUSSDR_AUTO;
// Subscription kinds as bits in the cache; in a message 5000 carries them as the numbers 1, 2 and
// 3 in this order.
constexpr uint32_t kSubClusQ = 0x4, kSubQMgrUuid = 0x8, kSubQMgrName = 0x10;
constexpr uint32_t kClusterNameKind = 0x1;
// Reported when a forwarded request has no 5515 string that can be overwritten.
constexpr int32_t kMissingSegment = 19;

// Builds one table entry. The word counts from 1, so word 3 with mask 0x100 sets Sel[2]. A mask of
// 0 makes an entry that no selection can match.
constexpr rrmPARM P(int32_t id, int32_t type, size_t offset, size_t length, int word, uint32_t mask) {
  rrmPARM p{id, type, static_cast<int32_t>(offset), static_cast<int32_t>(length), {0, 0, 0}};
  p.Sel[word - 1] = mask;
  return p;
}
// Offsets are taken from the start of the queue-manager object, through the channel definition
// embedded in it, so one base pointer serves the whole table. CDS takes the length from the field
// itself; CDI is for 4-byte fields.
#define CD(f) (offsetof(rfxCLUSTER_Q_MGR, ChannelDef) + offsetof(ChannelDefinitionRecord, f))
#define CDS(id, f, w, m) P(id, kStr, CD(f), sizeof(ChannelDefinitionRecord::f), w, m)
#define CDI(id, f, w, m) P(id, kInt, CD(f), 4, w, m)
// The exit-list code relies on this: it addresses the tail as object + sizeof(rfxCLUSTER_Q_MGR)
// and takes its length from TailLength.
static_assert(CD(ExitLists) == sizeof(rfxCLUSTER_Q_MGR) && CD(ExitListsLength) == offsetof(rfxCLUSTER_Q_MGR, TailLength),
              "the channel definition's tail follows the queue-manager object");

bool is_exit(int32_t id) { return std::find(std::begin(kExitIds), std::end(kExitIds), id) != std::end(kExitIds); }
bool is_credential(int32_t id) {
  return std::find(std::begin(kCredentialIds), std::end(kCredentialIds), id) != std::end(kCredentialIds);
}

// Numbers are taken in the machine's own byte order; nothing is swapped here or in wr.
int32_t rd(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void wr(uint8_t *p, int32_t v) { std::memcpy(p, &v, 4); }
uint32_t rdu(const uint8_t *p) { return static_cast<uint32_t>(rd(p)); }
void wru(uint8_t *p, uint32_t v) { wr(p, static_cast<int32_t>(v)); }
// Parameter lengths are multiples of 4, and walk refuses others: 20 stays 20, 21 becomes 24.
constexpr int32_t round4(int32_t n) { return (n + 3) & ~3; }
int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Strips blanks and zero bytes from the end in any mix, so "AB" followed by a blank and a zero
// gives 2. Text of nothing else gives 0, which is how all_blank decides.
int32_t trimmed(const uint8_t *text, int32_t length) {
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == 0)) --length;
  return length;
}
bool all_blank(const uint8_t *text, int32_t length) { return trimmed(text, length) == 0; }

// An entry is chosen if it shares a bit with the selection in any of the three words. One
// selection is applied to all tables of a message, so tables used together must not share bits by
// accident.
bool selected(const rrmPARM &e, const uint32_t sel[3]) {
  return (e.Sel[0] & sel[0]) != 0 || (e.Sel[1] & sel[1]) != 0 || (e.Sel[2] & sel[2]) != 0;
}
// Must give exactly what put_int, put_str and put_list write, because the buffer is checked
// against these sums before writing. A 48-byte string takes 68 bytes, a 20-byte one 40, and a list
// of one 48-byte name 72.
int32_t encoded_size(const rrmPARM &e) {
  if (e.Type == kInt) return 16;
  if (e.Type == kList) return round4(e.Length + 24);
  return round4(e.Length + 20);
}

// A parameter of a received message, its lengths checked against the message.
struct Param {
  // Points into the message that was walked, so it is valid only as long as that buffer is.
  const uint8_t *at;
  int32_t type, strucLength, id;
};

// Walks the message's parameters, calling visit(param) until it answers true.
// Every step is checked first, so a damaged message ends the walk with
// rrmRC_MALFORMED_REQUEST instead of a read beyond it or a loop.
template <class Visit>
ReturnCode walk(const void *message, int32_t length, Visit &&visit) {
  const auto *m = static_cast<const uint8_t *>(message);
  if (m == nullptr || length < kHeader) return rrmRC_MALFORMED_REQUEST;
  const int32_t count = rd(m + offsetof(KJCFH, ParameterCount));
  if (count < 0) return rrmRC_MALFORMED_REQUEST;
  int32_t at = kHeader;
  for (int32_t i = 0; i < count; ++i) {
    // Type, length and id take 12 bytes, so that much must remain before any of them is read.
    const int32_t left = length - at;
    if (left < 12) return rrmRC_MALFORMED_REQUEST;
    Param p{m + at, rd(m + at), rd(m + at + 4), rd(m + at + 8)};
    // The fixed part that each known type must have before its own fields are read. Unknown types
    // need only the 12 common bytes and are passed on to the visitor, which has to look at the
    // type itself.
    const int32_t minimum = p.type == kInt || p.type == KJCFT_INTEGER_LIST ? 16
                            : p.type == kStr                                ? 20
                            : p.type == kList                               ? 24
                                                                            : 12;
    // The minimum of at least 12 also guarantees that the walk moves forward; a length of 0 would
    // otherwise visit the same parameter again.
    if (p.strucLength < minimum || p.strucLength % 4 != 0 || p.strucLength > left) return rrmRC_MALFORMED_REQUEST;
    const int64_t room = p.strucLength - minimum;
    if (p.type == kStr) {
      const int32_t n = rd(p.at + offsetof(KJCFST, StringLength));
      if (n < 0 || n > room) return rrmRC_MALFORMED_REQUEST;
    } else if (p.type == kList) {
      // Multiplied in 64 bits: a count of 65536 with strings of 65536 bytes is 2^32, which would
      // wrap to 0 in 32 bits and pass the test.
      const int64_t n = rd(p.at + offsetof(KJCFSL, Count)), each = rd(p.at + offsetof(KJCFSL, StringLength));
      if (n < 0 || each < 0 || n * each > room) return rrmRC_MALFORMED_REQUEST;
    } else if (p.type == KJCFT_INTEGER_LIST) {
      const int64_t n = rd(p.at + offsetof(KJCFIL, Count));
      if (n < 0 || n * 4 > room) return rrmRC_MALFORMED_REQUEST;
    }
    // A visitor that stops the walk gets 0 back, and the parameters after that point are not
    // checked. A visitor that stops because of an error has to record it on its own, as rrmExtrObj
    // does with badNames.
    if (visit(p)) return 0;
    at += p.strucLength;
  }
  return 0;
}

// Gives the first parameter that matches both id and type; the same id with another type is passed
// over. The result is copied to out because walk's own Param ends with each step. Damage before
// the match gives null just as a missing parameter does, while damage after it goes unnoticed.
const Param *find(const void *message, int32_t length, int32_t id, int32_t type, Param *out) {
  bool found = false;
  if (walk(message, length, [&](const Param &p) {
        if (p.id != id || p.type != type) return false;
        *out = p;
        found = true;
        return true;
      }) != 0)
    return nullptr;
  return found ? out : nullptr;
}

// Writers of one parameter at out; each answers its StrucLength.
int32_t put_int(uint8_t *out, int32_t id, int32_t value) {
  wr(out, kInt);
  wr(out + 4, 16);
  wr(out + 8, id);
  wr(out + 12, value);
  return 16;
}
// A null text writes blanks, which is how credentials are sent. The whole parameter is zeroed
// first so that the padding is defined: 5 characters need 25 bytes, take 28, and the last 3 stay
// zero.
int32_t put_str(uint8_t *out, int32_t id, const void *text, int32_t length) {
  const int32_t size = round4(length + 20);
  std::memset(out, 0, static_cast<size_t>(size));
  wr(out, kStr);
  wr(out + 4, size);
  wr(out + 8, id);
  wr(out + 12, 0);
  wr(out + 16, length);
  if (text != nullptr)
    std::memcpy(out + 20, text, static_cast<size_t>(length));
  else
    std::memset(out + 20, ' ', static_cast<size_t>(length));
  return size;
}
// A string list of count strings of each bytes; fill(i, dest) writes string i.
template <class Fill>
int32_t put_list(uint8_t *out, int32_t id, int32_t count, int32_t each, Fill &&fill) {
  // All strings of a list have the same length, so fill has to pad shorter ones itself. Space left
  // unfilled stays zero, not blank.
  const int32_t size = round4(24 + count * each);
  std::memset(out, 0, static_cast<size_t>(size));
  wr(out, kList);
  wr(out + 4, size);
  wr(out + 8, id);
  wr(out + 12, 0);
  wr(out + 16, count);
  wr(out + 20, each);
  for (int32_t i = 0; i < count; ++i) fill(i, out + 24 + i * each);
  return size;
}

// The value an integer entry is sent with.
int32_t encoded_int(const RepositoryContext *ctx, const rrmPARM &e, const uint8_t *object) {
  // Entry 5024 has no field behind it; its offset of 0 is a placeholder, so the object is not
  // read.
  const uint32_t field = e.Id == 5024 ? 0 : rdu(object + e.Offset);
  switch (e.Id) {
    case 1511:
      // A cluster-receiver definition goes out as a cluster-sender; other channel types are sent
      // unchanged.
      return field == rrxCT_CLUSRCVR ? rrxCT_CLUSSDR : static_cast<int32_t>(field);
    case 1084: {
      int32_t v = 0;  // none of the three: nothing to say, sent as 0
      // Later tests override earlier ones, so an object with both kClusSdrDef and kClusSdrAuto set
      // is sent as 2.
      if ((field & kClusSdrDef) != 0) v = 1;
      if ((field & kClusRcvrDef) != 0) v = 2;
      if ((field & kClusSdrAuto) != 0) v = 2;
      return v;
    }
    case 1085:
      return (field & kRepos) != 0 ? 1 : 0;
    case 1087:
      // The sense is inverted: joined is sent as 0 and not joined as 1. rrmExtrObj turns it back.
      return (field & kJoined) != 0 ? 0 : 1;
    case 5000: {
      int32_t v = 0;
      // If several bits are set the last test wins, so kSubClusQ takes precedence over both
      // queue-manager kinds.
      if ((field & kSubQMgrUuid) != 0) v = 2;
      if ((field & kSubQMgrName) != 0) v = 3;
      if ((field & kSubClusQ) != 0) v = 1;
      return v;
    }
    case 5007:
      // The stored update time is ignored; the message carries the time of sending.
      return static_cast<int32_t>(now());
    case 5024:
      return (ctx->Flags & rrmREFRESH) != 0 ? 1 : 0;
    case 5025:
      // Expiry travels as the seconds left, not as a clock time. A record that expires 3600
      // seconds from now is sent as 3600, and the reader adds its own clock, so the two clocks
      // need not agree. A time already past is sent as a negative number.
      return static_cast<int32_t>(static_cast<int64_t>(field) - now());
    default:
      return static_cast<int32_t>(field);
  }
}

// One list of the tail: its bytes up to (not including) its end, and its items.
struct ExitList {
  const uint8_t *at;
  int32_t length, items, longest;
};
// Counts the strings and finds the longest, which sets the string length if the list is sent as a
// string list. "EX1" 02 "LONG" 02 is 9 bytes and gives 2 items with a longest of 4. The loop runs
// one step past the end so that an unterminated last item is seen; an empty list gives 0 items.
ExitList scan_list(const uint8_t *at, int32_t length) {
  ExitList l{at, length, 0, 0};
  int32_t start = 0;
  for (int32_t i = 0; i <= length; ++i) {
    if (i < length && at[i] != kItemEnd) continue;
    if (i < length || i > start) {  // a last item without its 0x02 still counts
      ++l.items;
      l.longest = std::max(l.longest, i - start);
    }
    start = i + 1;
  }
  return l;
}
// Up to one item is sent as a plain string, more as a list with every item as wide as the longest.
// Two items of at most 4 bytes take 24 + 8 = 32, and an empty list still takes 20.
// rrmPCFFromExitLists must make the same choice at the same limit.
int32_t list_param_size(const ExitList &l) {
  return l.items <= 1 ? round4(20 + l.longest) : round4(24 + l.items * l.longest);
}

// Dumps the object and its tail, then records the error with the channel name in the work area.
// The tail length is itself suspect here, so it is clamped for the dump: -1 becomes 0 and 70000
// becomes 4096, which also fits the 16-bit length.
void exit_list_failure(ChannelWorkArea *wa, const uint8_t *qmgr, int32_t tail) {
  const auto *channel = reinterpret_cast<const char *>(qmgr + CD(ChannelName));
  DumpTripletList *dumps = nullptr;
  xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "CLQMGR object", qmgr, sizeof(rfxCLUSTER_Q_MGR));
  xcsBuildDumpPtr(&dumps, xcsDUMP_ADD, "Invalid Exit List", qmgr + sizeof(rfxCLUSTER_Q_MGR),
                  static_cast<uint16_t>(std::clamp(tail, 0, 4096)));
  xcsFFST(kComponent, xtrFID_INDEX(KJFN_rrmLengthPCFFromExitLists), 1, rrmRC_BAD_EXIT_LIST,
          xcsInserts(0, 0, nullptr), dumps, 0, 0);
  rrxError(&wa->Error, rrmRC_BAD_EXIT_LIST, 0, 0, 20, channel, 0, nullptr, 0, nullptr);
}

// The request codes that build a message, with their tables and selection; any
// other code forwards the request in hand.
enum class Origin { Queue, QMgr, Self };
// One row per request code: which tables describe the message, which of their entries are sent,
// and whose identifier is given as the origin.
struct Layout {
  int32_t code;
  int32_t tables;  // 1: COMMON, CLQ, CLQ_CLUS; 2: COMMON, CLQMGR, CLQMGR_CLUS; 3: COMMON, QRY_OBJ;
                   // 4: COMMON; 5: COMMON, QRY_ALLDB
  uint32_t sel[3];
  Origin origin;
};
// The low five bits of the third word select all of COMMON, so each layout carries the cluster
// name. Where the object and cluster-record tables list the same id, the selection takes only one:
// 1000 leaves out 0x800 in word 3 and sends 5001 from the cluster record through 0x80000000 in
// word 1. Setting both bits would put the parameter in the message twice.
constexpr Layout kLayouts[] = {
    {1000, 1, {0xF4000000u, 0, 0x000FF71Fu}, Origin::Queue},
    {1004, 1, {0xF4000000u, 0, 0x0000131Fu}, Origin::Queue},
    {1001, 2, {0xF70073FFu, 0xFFFFFFFFu, 0xFFFF031Fu}, Origin::QMgr},
    {1026, 2, {0xF70073FFu, 0xFFFFFFFFu, 0xFFFF031Fu}, Origin::QMgr},
    {1005, 2, {0xF5004200u, 0, 0x0005031Fu}, Origin::QMgr},
    {1016, 2, {0xF4004200u, 0, 0x0005031Fu}, Origin::Self},
    {1002, 3, {0, 0, 0x00007F1Fu}, Origin::Self},
    {1003, 3, {0, 0, 0x00007F1Fu}, Origin::Self},
    {1023, 3, {0, 0, 0x00007F1Fu}, Origin::Self},
    {1017, 4, {0, 0, 0x0000001Fu}, Origin::Self},
    {1021, 5, {0, 0, 0x0000011Fu}, Origin::Self},
};

ReturnCode grow(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t needed) {
  // Rounds up to the next whole granule above needed. An exact multiple also gains a full granule,
  // so the new size is always larger than needed. The old contents are lost, so callers write the
  // message again.
  const uint32_t size = (static_cast<uint32_t>(needed) / rrmPUB_GRANULE) * rrmPUB_GRANULE + rrmPUB_GRANULE;
  return rrmResizeBuf(wa, &ctx->PubBuffer, &ctx->PubSize, size);
}

// Copies the request in hand to the publication buffer and changes only the sender in it to this
// queue manager; the origin stays as received. A request without a usable 5515 string is reported
// but still forwarded, with 0 returned.
ReturnCode forward(ChannelWorkArea *wa, RepositoryContext *ctx) {
  const int32_t length = ctx->DataLength;
  if (length < 0 || ctx->Buffer == nullptr) return rrmRC_MALFORMED_REQUEST;
  // A buffer that is already large enough is reused, so it can be longer than the message;
  // PubLength tells how much of it counts.
  if (static_cast<uint32_t>(length) > ctx->PubSize || ctx->PubBuffer == nullptr) {
    const ReturnCode rc = grow(wa, ctx, length);
    if (rc != 0) return rc;
  }
  std::memcpy(ctx->PubBuffer, ctx->Buffer, static_cast<size_t>(length));
  ctx->PubLength = length;
  if (rrmSETPCFST(ctx->PubBuffer, length, kSender, ctx->QMgrId, kName) != 0) {
    DumpTripletList *dumps = nullptr;
    xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "Missing PCF segment", ctx->PubBuffer,
                    static_cast<uint16_t>(std::min(length, 4096)));
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_rrmMakePCF), 1, kMissingSegment, xcsInserts(kSender), dumps, 0, 0);
  }
  // A request in hand that never expires is forwarded as one that never expires: now + (-1 / 10)
  // would be an expiry of now, and the forwarding would be dropped as expired.
  ctx->PubExpiry = ctx->Descriptor.Expiry < 0 ? 0 : now() + ctx->Descriptor.Expiry / 10;
  return 0;
}

}  // namespace

extern "C" {

// Uses the low five bits of word 3. The object tables start at 0x100 in that word and so can share
// a selection with this one.
const rrmPARM rrmTable_COMMON[] = {
    P(5514, kStr, offsetof(rrmCOMMON, OriginQMgrId), 48, 3, 0x1),
    P(5502, kStr, offsetof(rrmCOMMON, DestQMgrId), 48, 3, 0x2),
    P(5500, kList, offsetof(rrmCOMMON, ClusterName), 48, 3, 0x4),
    P(5515, kStr, offsetof(rrmCOMMON, SenderQMgrId), 48, 3, 0x8),
    P(5517, kStr, offsetof(rrmCOMMON, ChannelName), 20, 3, 0x10),
};
const rrmPARM rrmTable_CLQ[] = {
    P(2016, kStr, offsetof(rfxCLUSTER_Q, Wqr.QName), 48, 3, 0x100),
    P(2032, kStr, offsetof(rfxCLUSTER_Q, Wqr.QMgrIdentifier), 48, 3, 0x200),
    P(59, kInt, offsetof(rfxCLUSTER_Q, Wqr.QType), 4, 3, 0x400),
    P(5001, kInt, offsetof(rfxCLUSTER_Q, Sequence), 4, 3, 0x800),
    P(2015, kStr, offsetof(rfxCLUSTER_Q, QMgrName), 48, 3, 0x1000),
    P(2013, kStr, offsetof(rfxCLUSTER_Q, Wqr.QDesc), 64, 3, 0x2000),
    P(61, kInt, offsetof(rfxCLUSTER_Q, Wqr.DefBind), 4, 3, 0x4000),
    P(5, kInt, offsetof(rfxCLUSTER_Q, Wqr.DefPersistence), 4, 3, 0x8000),
    P(6, kInt, offsetof(rfxCLUSTER_Q, Wqr.DefPriority), 4, 3, 0x10000),
    P(10, kInt, offsetof(rfxCLUSTER_Q, Wqr.InhibitPut), 4, 3, 0x20000),
    P(2027, kStr, offsetof(rfxCLUSTER_Q, AlterationDate), 12, 3, 0x40000),
    P(2028, kStr, offsetof(rfxCLUSTER_Q, AlterationTime), 8, 3, 0x80000),
};
#define CLUS(id, type, f, len, mask) P(id, type, offsetof(ClusterRecord, f), len, 1, mask)
// The cluster record's entries sit in the top byte of word 1, clear of the object tables. Entry
// 5502 has the same id as the destination in COMMON, and the layouts in kLayouts select only the
// COMMON one.
const rrmPARM rrmTable_CLQ_CLUS[] = {
    CLUS(5001, kInt, Sequence, 4, 0x80000000u),  CLUS(5007, kInt, UpdateTime, 4, 0x40000000u),
    CLUS(5002, kInt, SubId[0], 4, 0x20000000u),  CLUS(5003, kInt, SubId[1], 4, 0x10000000u),
    CLUS(5502, kStr, AddressedTo, 48, 0x08000000u), CLUS(5025, kInt, ExpiryTime, 4, 0x04000000u),
};
// Entries 1085 and 1087 both come from the one Flags field, each for a different bit, and are
// translated in encoded_int and rrmExtrObj.
const rrmPARM rrmTable_CLQMGR_CLUS[] = {
    CLUS(5001, kInt, Sequence, 4, 0x80000000u),  CLUS(5007, kInt, UpdateTime, 4, 0x40000000u),
    CLUS(5002, kInt, SubId[0], 4, 0x20000000u),  CLUS(5003, kInt, SubId[1], 4, 0x10000000u),
    CLUS(5502, kStr, AddressedTo, 48, 0x08000000u), CLUS(1085, kInt, Flags, 4, 0x04000000u),
    CLUS(1087, kInt, Flags, 4, 0x02000000u),     CLUS(5025, kInt, ExpiryTime, 4, 0x01000000u),
};
#undef CLUS
// Too many entries for one word: they run from 0x100 in word 3 through word 2 and end in the lower
// part of word 1, below the bits of rrmTable_CLQMGR_CLUS. The six exit ids are listed for their
// selection bits; their values travel from the tail, not from the fields named here.
const rrmPARM rrmTable_CLQMGR[] = {
    P(2032, kStr, offsetof(rfxCLUSTER_Q_MGR, Wdr.QMgrIdentifier), 48, 3, 0x100),
    P(2015, kStr, offsetof(rfxCLUSTER_Q_MGR, Wdr.QMgrName), 48, 3, 0x200),
    P(5004, kInt, offsetof(rfxCLUSTER_Q_MGR, Wdr.ChannelState), 4, 3, 0x400),
    P(5005, kInt, offsetof(rfxCLUSTER_Q_MGR, ChlSeq), 4, 3, 0x800),
    P(5001, kInt, offsetof(rfxCLUSTER_Q_MGR, Sequence), 4, 3, 0x1000),
    CDS(3501, ChannelName, 3, 0x10000),
    CDI(5011, Version, 3, 0x20000),
    CDI(1511, ChannelType, 3, 0x40000),
    CDI(1501, TransportType, 3, 0x80000),
    CDS(3502, Description, 3, 0x100000),
    CDS(5507, QMgrName, 3, 0x200000),
    CDS(3505, XmitQName, 3, 0x400000),
    CDS(5508, ShortConnectionName, 3, 0x800000),
    CDS(3507, MCAName, 3, 0x1000000),
    CDS(3503, ModeName, 3, 0x2000000),
    CDS(3504, TpName, 3, 0x4000000),
    CDI(1502, BatchSize, 3, 0x8000000),
    CDI(1503, DiscInterval, 3, 0x10000000),
    CDI(1505, ShortRetryCount, 3, 0x20000000),
    CDI(1504, ShortRetryInterval, 3, 0x40000000),
    CDI(1507, LongRetryCount, 3, 0x80000000u),
    CDI(1506, LongRetryInterval, 2, 0x1),
    CDS(3508, SecurityExit, 2, 0x2),
    CDS(3509, MsgExit, 2, 0x4),
    CDS(3510, SendExit, 2, 0x8),
    CDS(3511, ReceiveExit, 2, 0x10),
    CDI(1509, SeqNumberWrap, 2, 0x20),
    CDI(1510, MaxMsgLength, 2, 0x40),
    CDI(1508, PutAuthority, 2, 0x80),
    CDI(1515, DataConversion, 2, 0x100),
    CDS(3513, SecurityUserData, 2, 0x200),
    CDS(3514, MsgUserData, 2, 0x400),
    CDS(3515, SendUserData, 2, 0x800),
    CDS(3516, ReceiveUserData, 2, 0x1000),
    CDS(3517, UserIdentifier, 2, 0x2000),
    CDS(3518, Password, 2, 0x4000),
    CDS(3527, LongMCAUserIdentifier, 2, 0x8000),
    CDI(1517, MCAType, 2, 0x10000),
    CDS(3506, ConnectionName, 2, 0x20000),
    CDS(5509, RemoteUserIdentifier, 2, 0x40000),
    CDS(5510, RemotePassword, 2, 0x80000),
    CDS(3534, MsgRetryExit, 2, 0x100000),
    CDS(3535, MsgRetryUserData, 2, 0x200000),
    CDI(1544, MsgRetryCount, 2, 0x400000),
    CDI(1545, MsgRetryInterval, 2, 0x800000),
    CDI(1563, HeartbeatInterval, 2, 0x1000000),
    CDI(1564, BatchInterval, 2, 0x2000000),
    CDI(1562, NonPersistentMsgSpeed, 2, 0x4000000),
    CDI(5012, StrucLength, 2, 0x8000000),
    CDI(1565, NetworkPriority, 1, 0x2),
    CDI(5018, ResetSequenceNumber, 1, 0x4),
    CDI(5019, CredentialsEnciphered, 1, 0x8),
    CDI(5021, ClusterNameKind, 1, 0x20),
    CDS(5511, ClusterName, 1, 0x40),
    CDS(2029, ClusterName, 1, 0x40),
    CDS(2030, ClusterName, 1, 0x40),
    CDI(5022, LastWriteTime, 1, 0x80),
    P(1084, kInt, offsetof(rfxCLUSTER_Q_MGR, Wdr.QMgrFlags), 4, 1, 0x200),
    P(1085, kInt, offsetof(rfxCLUSTER_Q_MGR, Wdr.QMgrFlags), 4, 1, 0x400),
    P(1087, kInt, offsetof(rfxCLUSTER_Q_MGR, Wdr.QMgrFlags), 4, 1, 0x800),
    P(2027, kStr, offsetof(rfxCLUSTER_Q_MGR, AlterationDate), 12, 1, 0x1000),
    P(2028, kStr, offsetof(rfxCLUSTER_Q_MGR, AlterationTime), 8, 1, 0x2000),
    P(5024, kInt, 0, 4, 1, 0x4000), /* the context's refresh flag, not a field */
};
const rrmPARM rrmTable_QRY_OBJ[] = {
    P(5000, kInt, offsetof(CLSUB, SubFlags), 4, 3, 0x100),
    P(5513, kStr, offsetof(CLSUB, SubName), 48, 3, 0x200),
    P(5007, kInt, offsetof(CLSUB, UpdateTime), 4, 3, 0x400),
    P(5002, kInt, offsetof(CLSUB, SubId[0]), 4, 3, 0x800),
    P(5003, kInt, offsetof(CLSUB, SubId[1]), 4, 3, 0x1000),
    P(5006, kInt, offsetof(CLSUB, StrucId), 4, 3, 0x2000),
    P(5001, kInt, offsetof(CLSUB, Sequence), 4, 3, 0x4000),
};
const rrmPARM rrmTable_QRY_ALLDB[] = {P(3501, kStr, 0, 20, 3, 0x100)};
const rrmPARM rrmTable_SUSRES[] = {P(1008, kInt, 0, 4, 3, 0x100)};
// Offsets in these short tables refer to a plain buffer laid out by the table itself: here two
// 48-byte names, 96 bytes in all. In rrmTable_SET_REFRESH a 4-byte number comes before the name.
const rrmPARM rrmTable_NAMELIST[] = {P(2010, kStr, 0, 48, 3, 0x100), P(2015, kStr, 48, 48, 3, 0x200)};
const rrmPARM rrmTable_SET_REFRESH[] = {P(5023, kInt, 0, 4, 3, 0x100), P(5516, kStr, 4, 48, 3, 0x200)};
const rrmPARM rrmTable_FORCEREMOVE[] = {P(5501, kStr, 0, 48, 3, 0x100)};
// An array needs at least one element, so this holds a dummy entry while its published size is 0
// and loops skip it.
const rrmPARM rrmTable_NULL[] = {P(0, 0, 0, 0, 3, 0)};

const int32_t rrmTable_COMMON_Size = std::size(rrmTable_COMMON), rrmTable_CLQ_Size = std::size(rrmTable_CLQ),
              rrmTable_CLQ_CLUS_Size = std::size(rrmTable_CLQ_CLUS), rrmTable_CLQMGR_Size = std::size(rrmTable_CLQMGR),
              rrmTable_CLQMGR_CLUS_Size = std::size(rrmTable_CLQMGR_CLUS),
              rrmTable_QRY_OBJ_Size = std::size(rrmTable_QRY_OBJ), rrmTable_QRY_ALLDB_Size = std::size(rrmTable_QRY_ALLDB),
              rrmTable_SUSRES_Size = std::size(rrmTable_SUSRES), rrmTable_NAMELIST_Size = std::size(rrmTable_NAMELIST),
              rrmTable_SET_REFRESH_Size = std::size(rrmTable_SET_REFRESH),
              rrmTable_FORCEREMOVE_Size = std::size(rrmTable_FORCEREMOVE), rrmTable_NULL_Size = 0;

}  // extern "C"

// These counts must be changed together with the tables.
static_assert(std::size(rrmTable_CLQMGR) == 63 && std::size(rrmTable_CLQ) == 12 && std::size(rrmTable_QRY_OBJ) == 7,
              "description tables");

// Replaces the buffer rather than extending it: the old one is freed first and its contents are
// not carried over. On failure the pointer is null and the size 0, so a later call can start again
// from there. A size of 0 still allocates one byte.
extern "C" ReturnCode rrmResizeBuf(ChannelWorkArea *, uint8_t **buffer, uint32_t *size, uint32_t newSize) noexcept {
  std::free(*buffer);
  *buffer = static_cast<uint8_t *>(std::malloc(std::max<uint32_t>(newSize, 1)));
  if (*buffer == nullptr) {
    *size = 0;
    return rrmRC_NO_STORAGE;
  }
  *size = newSize;
  return 0;
}

// Sums the bytes and parameters of the selected entries. Exit entries are left out because their
// size depends on the object's tail; rrmRC_EXIT_LISTS_SELECTED tells the caller to add them, and
// the length and count are still valid with it.
extern "C" ReturnCode rrmCalcPCFSize(const rrmPARM *table, int32_t size, const uint32_t selection[3],
                                     int32_t *length, int32_t *count) noexcept {
  ReturnCode rc = 0;
  *length = 0;
  *count = 0;
  for (int32_t i = 0; i < size; ++i) {
    const rrmPARM &e = table[i];
    if (!selected(e, selection)) continue;
    if (is_exit(e.Id)) {
      rc = rrmRC_EXIT_LISTS_SELECTED;
      continue;
    }
    *length += encoded_size(e);
    ++*count;
  }
  return rc;
}

// Splits the tail into its six lists, which are returned as pointers into the object, so the
// object must stay unchanged until rrmPCFFromExitLists has used them. A tail of six 0x01 bytes is
// six empty lists and gives 6 parameters of 20 bytes, 120 in all.
extern "C" ReturnCode rrmLengthPCFFromExitLists(ChannelWorkArea *wa, const void *qmgr, int32_t *length,
                                                int32_t *count, const uint8_t *lists[rrmEXIT_LISTS],
                                                int32_t listLengths[rrmEXIT_LISTS]) noexcept {
  const auto *object = static_cast<const uint8_t *>(qmgr);
  const int32_t tail = rd(object + offsetof(rfxCLUSTER_Q_MGR, TailLength));
  const uint8_t *at = object + sizeof(rfxCLUSTER_Q_MGR);
  int32_t found = 0, start = 0;
  // Stops at the sixth list end, so bytes after it are ignored. A zero or negative tail finds no
  // list and is reported as an error like any tail with too few ends.
  for (int32_t i = 0; i < tail && found < rrmEXIT_LISTS; ++i) {
    if (at[i] != kListEnd) continue;
    lists[found] = at + start;
    listLengths[found] = i - start;
    ++found;
    start = i + 1;
  }
  if (found < rrmEXIT_LISTS) {
    exit_list_failure(wa, object, tail);
    return rrmRC_BAD_EXIT_LIST;
  }
  *length = 0;
  for (int32_t i = 0; i < rrmEXIT_LISTS; ++i) *length += list_param_size(scan_list(lists[i], listLengths[i]));
  *count = rrmEXIT_LISTS;
  return 0;
}

// Writes the six parameters one after another without a capacity check; the caller must have room
// for the length that rrmLengthPCFFromExitLists gave.
extern "C" ReturnCode rrmPCFFromExitLists(ChannelWorkArea *, const uint8_t *const lists[rrmEXIT_LISTS],
                                          const int32_t listLengths[rrmEXIT_LISTS], uint8_t *out,
                                          int32_t *written) noexcept {
  int32_t at = 0;
  for (int32_t i = 0; i < rrmEXIT_LISTS; ++i) {
    const ExitList l = scan_list(lists[i], listLengths[i]);
    // The items in order: each ends at its 0x02 or at the list's end.
    auto item = [&](int32_t n, int32_t *itemLength) {
      // Each call searches from the start of the list again and returns the n-th string with its
      // length. It has to cut the list just as scan_list counted it.
      int32_t start = 0, k = 0;
      for (int32_t j = 0; j <= l.length; ++j) {
        if (j < l.length && l.at[j] != kItemEnd) continue;
        if (k == n) {
          *itemLength = j - start;
          return l.at + start;
        }
        ++k;
        start = j + 1;
      }
      *itemLength = 0;
      return l.at;
    };
    if (l.items <= 1) {
      int32_t n = 0;
      const uint8_t *text = l.items == 1 ? item(0, &n) : l.at;
      at += put_str(out + at, kExitIds[i], text, n);
    } else {
      at += put_list(out + at, kExitIds[i], l.items, l.longest, [&](int32_t k, uint8_t *dest) {
        int32_t n = 0;
        const uint8_t *text = item(k, &n);
        // Shorter items are padded with blanks to the common width; the reading side trims them
        // off again.
        std::memset(dest, ' ', static_cast<size_t>(l.longest));
        std::memcpy(dest, text, static_cast<size_t>(n));
      });
    }
  }
  *written = at;
  return 0;
}

// Works in two passes, sizing and then writing. The length is set even when the buffer is null or
// too small, so the caller can grow it and call again. For request 1002 the sum is 36 for the
// header, 316 for COMMON and 164 for the query object, 516 bytes with 12 parameters.
extern "C" ReturnCode rrmGenPCF(ChannelWorkArea *wa, RepositoryContext *ctx, uint8_t *buffer, int32_t capacity,
                                int32_t *length, int32_t code, int32_t tableCount, void *const objects[],
                                const rrmPARM *const tables[], const int32_t sizes[], const uint32_t selection[3],
                                const char *clusterName) noexcept {
  int32_t total = kHeader, count = 0;
  bool names = false;  // 5500, the one string list, goes last
  const uint8_t *lists[rrmEXIT_LISTS] = {};
  int32_t listLengths[rrmEXIT_LISTS] = {};
  bool exits = false;
  for (int32_t t = 0; t < tableCount; ++t) {
    int32_t n = 0, c = 0;
    const ReturnCode rc = rrmCalcPCFSize(tables[t], sizes[t], selection, &n, &c);
    for (int32_t i = 0; i < sizes[t]; ++i)
      names = names || (tables[t][i].Type == kList && selected(tables[t][i], selection));
    total += n;
    count += c;
    // The object whose table selected the exits is the queue-manager object with the tail. Only
    // the first such table counts, so the six lists are sent once.
    if (rc == rrmRC_EXIT_LISTS_SELECTED && !exits) {
      const ReturnCode lrc = rrmLengthPCFFromExitLists(wa, objects[t], &n, &c, lists, listLengths);
      if (lrc != 0) return lrc;
      total += n;
      count += c;
      exits = true;
    }
  }
  *length = total;
  if (buffer == nullptr || total > capacity) return rrmRC_BUFFER_TOO_SMALL;

  // The count must match the parameters written below, since readers step through the message by
  // it.
  const KJCFH h = {KJCFT_COMMAND, kHeader, 1, code, 1, 1, 0, 0, count};
  std::memcpy(buffer, &h, sizeof h);
  int32_t at = kHeader;
  for (int32_t t = 0; t < tableCount; ++t) {
    const auto *object = static_cast<const uint8_t *>(objects[t]);
    for (int32_t i = 0; i < sizes[t]; ++i) {
      const rrmPARM &e = tables[t][i];
      // Exit lists and the name list were counted above but are written after the loop, so they
      // are skipped here.
      if (!selected(e, selection) || is_exit(e.Id) || e.Type == kList) continue;
      if (e.Type == kInt)
        at += put_int(buffer + at, e.Id, encoded_int(ctx, e, object));
      else
        at += put_str(buffer + at, e.Id, is_credential(e.Id) ? nullptr : object + e.Offset, e.Length);
    }
  }
  if (exits) {
    int32_t n = 0;
    (void)rrmPCFFromExitLists(wa, lists, listLengths, buffer + at, &n);
    at += n;
  }
  // One list with one name is written however many list entries were selected, so a selection must
  // include no more than one. A null clusterName sends blanks; otherwise 48 bytes are read from
  // it.
  if (names)
    at += put_list(buffer + at, kClusterNames, 1, kName, [&](int32_t, uint8_t *dest) {
      std::memset(dest, ' ', kName);
      if (clusterName != nullptr) std::memcpy(dest, clusterName, kName);
    });
  // Guards the agreement between the size functions and the writers. It is tested only after
  // writing, so a new parameter form must be added to both sides together.
  return at == total ? 0 : rrcE_REPOSITORY_ERROR;
}

// Fills in the origin and sender in common, picks the tables for the request code and leaves the
// message in the publication buffer. For codes without a layout it forwards the request in hand,
// and common, object and expiry are not used.
extern "C" ReturnCode rrmMakePCF(ChannelWorkArea *wa, RepositoryContext *ctx, int32_t code, rrmCOMMON *common,
                                 void *object, void *clusterRecord, const char *clusterName,
                                 int64_t expiry) noexcept {
  xtrFNC_ENTRY(KJFN_rrmMakePCF);
  ctx->PubCode = code;
  const Layout *layout = nullptr;
  for (const Layout &l : kLayouts)
    if (l.code == code) layout = &l;
  if (layout == nullptr) {
    const ReturnCode rc = forward(wa, ctx);
    xtrFNC_EXIT(KJFN_rrmMakePCF, rc);
    return rc;
  }
  const char *origin = ctx->QMgrId;
  // An object's message names the queue manager that owns the object as its origin, even if this
  // one only passes it on.
  if (layout->origin == Origin::Queue) origin = static_cast<const rfxCLUSTER_Q *>(object)->Wqr.QMgrIdentifier;
  if (layout->origin == Origin::QMgr) origin = static_cast<const rfxCLUSTER_Q_MGR *>(object)->Wdr.QMgrIdentifier;
  std::memmove(common->OriginQMgrId, origin, kName);
  std::memcpy(common->SenderQMgrId, ctx->QMgrId, kName);
  ctx->PubExpiry = expiry;

  const rrmPARM *tables[3] = {rrmTable_COMMON, nullptr, nullptr};
  int32_t sizes[3] = {rrmTable_COMMON_Size, 0, 0};
  // The order matches the tables. Entries beyond tableCount are not touched, so clusterRecord may
  // be null for the query layouts.
  void *objects[3] = {common, object, clusterRecord};
  int32_t tableCount = 3;
  switch (layout->tables) {
    case 1:
      tables[1] = rrmTable_CLQ, sizes[1] = rrmTable_CLQ_Size;
      tables[2] = rrmTable_CLQ_CLUS, sizes[2] = rrmTable_CLQ_CLUS_Size;
      break;
    case 2:
      tables[1] = rrmTable_CLQMGR, sizes[1] = rrmTable_CLQMGR_Size;
      tables[2] = rrmTable_CLQMGR_CLUS, sizes[2] = rrmTable_CLQMGR_CLUS_Size;
      break;
    case 3:
      tables[1] = rrmTable_QRY_OBJ, sizes[1] = rrmTable_QRY_OBJ_Size, tableCount = 2;
      break;
    case 5:
      tables[1] = rrmTable_QRY_ALLDB, sizes[1] = rrmTable_QRY_ALLDB_Size, tableCount = 2;
      break;
    default:
      tableCount = 1;
  }
  ReturnCode rc = 0;
  // The first round may only find the length, as with a null buffer at the start. After growing,
  // the same message fits, because its size depends on the tables and the exit lists and not on
  // the buffer.
  for (;;) {
    int32_t length = 0;
    rc = rrmGenPCF(wa, ctx, ctx->PubBuffer, static_cast<int32_t>(ctx->PubSize), &length, code, tableCount, objects,
                   tables, sizes, layout->sel, clusterName);
    // On failure PubLength keeps its earlier value, so the return code must be checked before the
    // buffer is used.
    if (rc == 0) ctx->PubLength = length;
    if (rc != rrmRC_BUFFER_TOO_SMALL) break;
    rc = grow(wa, ctx, length);
    if (rc != 0) break;
  }
  xtrFNC_EXIT(KJFN_rrmMakePCF, rc);
  return rc;
}

// Stores the known parameters of a message in up to two objects and reports in mask which table
// entries were met. Unknown ids are ignored. If the message turns out to be damaged, whatever was
// stored before that point remains, so neither the objects nor mask should be used after an error.
extern "C" ReturnCode rrmExtrObj(ChannelWorkArea *, RepositoryContext *ctx, const void *message, int32_t length,
                                 void *object1, const rrmPARM *table1, int32_t size1, void *object2,
                                 const rrmPARM *table2, int32_t size2, const char **clusterNames,
                                 int32_t *clusterCount, uint32_t mask[3]) noexcept {
  mask[0] = mask[1] = mask[2] = 0;
  if (clusterNames != nullptr) *clusterNames = nullptr;
  if (clusterCount != nullptr) *clusterCount = 0;
  // Read once, so all expiry times in one message are based on the same moment.
  const int64_t readTime = now();

  auto store = [&](const Param &p, const rrmPARM &e, uint8_t *object) {
    if (is_exit(e.Id)) {
      // Exit parameters may come as a string or a list whatever the table says, since the sender
      // chooses by the number of items.
      if (p.type != kStr && p.type != kList) return;
      for (int w = 0; w < 3; ++w) mask[w] |= e.Sel[w];
      return;  // the exit lists are read separately
    }
    if (p.type != e.Type) return;
    // Set before the value is looked at, so mask also shows credentials, lists and parameters for
    // a null object, although nothing is stored for them.
    for (int w = 0; w < 3; ++w) mask[w] |= e.Sel[w];
    if (e.Type == kList || is_credential(e.Id) || object == nullptr) return;
    uint8_t *field = object + e.Offset;
    if (e.Type == kInt) {
      const int32_t v = rd(p.at + offsetof(KJCFIN, Value));
      const uint32_t flags = e.Id == 5024 ? 0 : rdu(field);
      switch (e.Id) {
        case 1084:
          // Only adds bits and clears none, so the flags have to start clean for the result to
          // mean just this message. Entry 5000 works the same way, while 1085 and 1087 can also
          // clear their bit.
          wru(field, flags | (v == 1 ? kClusSdrDef : v == 2 ? kClusSdrAuto : v == 3 ? kClusRcvrDef : 0u));
          break;
        case 1085:
          if (v == 1) wru(field, flags | kRepos);
          if (v == 0) wru(field, flags & ~kRepos);
          break;
        case 1087:
          if (v == 0) wru(field, flags | kJoined);
          if (v == 1) wru(field, flags & ~kJoined);
          break;
        case 5000:
          wru(field, flags | (v == 1 ? kSubClusQ : v == 2 ? kSubQMgrUuid : v == 3 ? kSubQMgrName : 0u));
          break;
        case 5024:
          // Goes to the context and not to the object. A value of 0 leaves a flag that is already
          // set as it is.
          if (v == 1) ctx->Flags |= rrmREFRESH;
          break;
        case 5025:
          // Turns the seconds left back into a time on this machine's clock, the reverse of
          // encoded_int.
          wru(field, static_cast<uint32_t>(readTime + v));
          break;
        default:
          wr(field, v);
      }
      return;
    }
    // Longer text is cut to the field and shorter text padded with blanks: 5 characters in a
    // 48-byte field are followed by 43 blanks.
    const int32_t n = std::min(rd(p.at + offsetof(KJCFST, StringLength)), e.Length);
    const uint8_t *text = p.at + 20;
    if (e.Id == 2029 || e.Id == 2030) {
      // These two ids share the ClusterName field with 5511. They count only in request 1001 and
      // only if not blank, so an empty one cannot wipe a name that is already there.
      if (all_blank(text, n) || ctx->CurrentRequest != 1001) return;
      uint8_t *kind = object + CD(ClusterNameKind);
      const uint32_t k = rdu(kind);
      wru(kind, e.Id == 2029 ? (k | kClusterNameKind) : (k & ~kClusterNameKind));
    }
    std::memset(field, ' ', static_cast<size_t>(e.Length));
    std::memcpy(field, text, static_cast<size_t>(n));
    if (e.Id == 3527) {
      // The long agent user identifier gives the short one: the part before an
      // "@" within its first 12 characters, else its first 12.
      auto *cd = reinterpret_cast<ChannelDefinitionRecord *>(object + CD(ChannelName));
      // Blanks replace trailing zero bytes here too, so the field holds only the text and blanks.
      // The cd pointer is formed from the address of ChannelName, which therefore has to be the
      // first member of the definition.
      cd->LongMCAUserIdLength = trimmed(field, e.Length);
      std::memset(field + cd->LongMCAUserIdLength, ' ', static_cast<size_t>(e.Length - cd->LongMCAUserIdLength));
      const int32_t shortLength = static_cast<int32_t>(sizeof cd->MCAUserIdentifier);
      // Without an "@" the search ends at the field width, so the copy never exceeds the short
      // identifier. "appuser@host" gives "appuser" and 5 blanks.
      const auto *end = std::find(field, field + shortLength, static_cast<uint8_t>('@'));
      std::memset(cd->MCAUserIdentifier, ' ', sizeof cd->MCAUserIdentifier);
      std::memcpy(cd->MCAUserIdentifier, field, static_cast<size_t>(end - field));
    }
  };

  bool badNames = false;
  const ReturnCode rc = walk(message, length, [&](const Param &p) {
    if (p.type != kInt && p.type != kStr && p.type != kList) return false;
    if (p.id == kClusterNames && p.type == kList) {
      // Callers read 48 characters a name: any other length cannot be read safely.
      const int32_t count = rd(p.at + offsetof(KJCFSL, Count));
      if (count != 0 && rd(p.at + offsetof(KJCFSL, StringLength)) != kName) {
        // Stopping the walk makes it return 0, so the failure is kept here and turned into the
        // return code below.
        badNames = true;
        return true;
      }
      if (clusterNames != nullptr) *clusterNames = reinterpret_cast<const char *>(p.at + 24);
      if (clusterCount != nullptr) *clusterCount = count;
    }
    // An id found in both tables is stored in both objects, for example 5001 in the queue-manager
    // object and in its cluster record.
    for (int32_t i = 0; i < size1; ++i)
      if (table1[i].Id == p.id) store(p, table1[i], static_cast<uint8_t *>(object1));
    for (int32_t i = 0; i < size2; ++i)
      if (table2[i].Id == p.id) store(p, table2[i], static_cast<uint8_t *>(object2));
    return false;
  });
  return badNames ? rrmRC_MALFORMED_REQUEST : rc;
}

// Overwrites the value in place. On failure the id itself is the return code, telling which
// parameter could not be found.
extern "C" ReturnCode rrmSETPCFIN(void *message, int32_t length, int32_t id, int32_t value) noexcept {
  Param p{};
  if (find(message, length, id, kInt, &p) == nullptr) return static_cast<ReturnCode>(id);
  wr(const_cast<uint8_t *>(p.at) + offsetof(KJCFIN, Value), value);
  return 0;
}

// The parameter keeps its length, so the message does not move: text longer than the existing
// string is cut, shorter text is padded with blanks. Giving 60 characters to a 48-byte string
// copies 48, and a negative length copies none.
extern "C" ReturnCode rrmSETPCFST(void *message, int32_t length, int32_t id, const char *text,
                                  int32_t textLength) noexcept {
  Param p{};
  if (find(message, length, id, kStr, &p) == nullptr) return static_cast<ReturnCode>(id);
  auto *dest = const_cast<uint8_t *>(p.at) + 20;
  const int32_t n = rd(p.at + offsetof(KJCFST, StringLength));
  std::memset(dest, ' ', static_cast<size_t>(n));
  std::memcpy(dest, text, static_cast<size_t>(std::clamp(textLength, 0, n)));
  return 0;
}

extern "C" ReturnCode rrmLOCPCFIN(const void *message, int32_t length, int32_t id, int32_t *value) noexcept {
  Param p{};
  if (find(message, length, id, kInt, &p) == nullptr) return static_cast<ReturnCode>(id);
  *value = rd(p.at + offsetof(KJCFIN, Value));
  return 0;
}

// The text lies inside the message and has no terminating zero; the caller has to know its length.
extern "C" char *rrmLOCPCFST(void *message, int32_t length, int32_t id) noexcept {
  Param p{};
  if (find(message, length, id, kStr, &p) == nullptr) return nullptr;
  return reinterpret_cast<char *>(const_cast<uint8_t *>(p.at) + 20);
}

// Finds the exit parameters and computes the space they need in the tail. Each string counts its
// trimmed length plus 1 for its 0x02, and the total adds one 0x01 for each of the six lists. If
// the only exit is "EXIT1" padded with blanks, its list takes 6 and the total is 12.
extern "C" ReturnCode rrmExitListsLength(const void *message, int32_t length, int32_t *total,
                                         const uint8_t *parameters[rrmEXIT_LISTS],
                                         int32_t lengths[rrmEXIT_LISTS]) noexcept {
  for (int32_t i = 0; i < rrmEXIT_LISTS; ++i) parameters[i] = nullptr, lengths[i] = 0;
  const ReturnCode rc = walk(message, length, [&](const Param &p) {
    const auto *slot = std::find(std::begin(kExitIds), std::end(kExitIds), p.id);
    if (slot == std::end(kExitIds) || (p.type != kStr && p.type != kList)) return false;
    const auto i = slot - std::begin(kExitIds);
    // The first parameter for an id is kept and repeats are ignored, so lengths and parameters
    // describe the same one.
    if (parameters[i] != nullptr) return false;
    parameters[i] = p.at;
    if (p.type == kStr) {
      lengths[i] = trimmed(p.at + 20, rd(p.at + offsetof(KJCFST, StringLength))) + 1;
    } else {
      const int32_t n = rd(p.at + offsetof(KJCFSL, Count)), each = rd(p.at + offsetof(KJCFSL, StringLength));
      for (int32_t k = 0; k < n; ++k) lengths[i] += trimmed(p.at + 24 + k * each, each) + 1;
    }
    return false;
  });
  *total = rrmEXIT_LISTS;
  for (int32_t i = 0; i < rrmEXIT_LISTS; ++i) *total += lengths[i];
  return rc;
}

// Takes the results of rrmExitListsLength while the message is still in place. The memory behind
// the object must hold the total computed there; nothing is checked here.
extern "C" ReturnCode rrmExtrExitLists(ChannelWorkArea *, const uint8_t *const parameters[rrmEXIT_LISTS],
                                       const int32_t lengths[rrmEXIT_LISTS], void *qmgr) noexcept {
  auto *object = static_cast<uint8_t *>(qmgr);
  uint8_t *out = object + sizeof(rfxCLUSTER_Q_MGR);
  int32_t at = 0;
  for (int32_t i = 0; i < rrmEXIT_LISTS; ++i) {
    const uint8_t *p = parameters[i];
    if (p != nullptr && lengths[i] > 0) {
      auto item = [&](const uint8_t *text, int32_t n) {
        // Trims exactly as the measuring step did, so the bytes written add up to that total. A
        // blank string keeps its place as a lone 0x02.
        const int32_t t = trimmed(text, n);
        std::memcpy(out + at, text, static_cast<size_t>(t));
        at += t;
        out[at++] = kItemEnd;
      };
      if (rd(p) == kStr) {
        item(p + 20, rd(p + offsetof(KJCFST, StringLength)));
      } else {
        const int32_t n = rd(p + offsetof(KJCFSL, Count)), each = rd(p + offsetof(KJCFSL, StringLength));
        for (int32_t k = 0; k < n; ++k) item(p + 24 + k * each, each);
      }
    }
    // Written for absent lists too, because a tail with fewer than six ends is rejected when the
    // object is next sent.
    out[at++] = kListEnd;
  }
  wr(object + offsetof(rfxCLUSTER_Q_MGR, TailLength), at);
  return 0;
}
