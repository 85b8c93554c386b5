/*
 * The channel definition inquiries: Inquire Channel (one attribute reply per
 * matching definition, from the queue manager's definitions and then, for
 * every type, the client channel table) and Inquire Channel Names (one list),
 * and the two routines that add a definition's cluster, date, user and exit
 * attributes to a reply.
 *
 * A definition's password never leaves this file: every copy that is replied,
 * dumped or traced has it masked first.
 *
 * The reply layout below walks the first 43 positions of the definition
 * record back to back (the record's offsets 0 to 1491); positions 44 to 48
 * and the exits come from the rest of the record.
 *
 * Process-private, no locks of its own; the channel library takes its
 * definition locks around each read.
 */
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "channel_attributes.h"
#include "channel_conventions.h"
#include "ffst.h"
#include "trace.h"

namespace {

constexpr int32_t kInquireChannel = KJCMD_INQUIRE_CHANNEL;
constexpr int32_t kAllTypes = 5;
constexpr int32_t kAttrList = 1015;
constexpr int32_t kChannelNames = 3512;
constexpr int32_t kLayoutSize = 48;
constexpr int32_t kRecordPositions = 43;
constexpr uint32_t kExitsFunction = 57;

// Which types return a position: one character per type in the order
// SDR SVR RCVR RQSTR CLNTCONN SVRCONN CLUSSDR CLUSRCVR.
struct Position {
  int32_t Id;
  int32_t Width;
  const char *Types;
};

constexpr Position kLayout[kLayoutSize] = {
    {3501, 20, "xxxxxxxx"}, {0, 4, "........"},    {1511, 4, "xxxxxxxx"},   {1501, 4, "xxxxxxxx"},
    {3502, 64, "xxxxxxxx"}, {2015, 48, "....x..."},  {3505, 48, "xx......"},  {0, 20, "........"},
    {3507, 20, "xx.x..xx"}, {3503, 8, "xx.xx.xx"},   {3504, 64, "xx.xx.xx"},  {1502, 4, "xxxx..xx"},
    {1503, 4, "xx....xx"},  {1505, 4, "xx....xx"},   {1504, 4, "xx....xx"},   {1507, 4, "xx....xx"},
    {1506, 4, "xx....xx"},  {3508, 128, "xxxxxxxx"}, {3509, 128, "xxxx..xx"}, {3510, 128, "xxxxxxxx"},
    {3511, 128, "xxxxxxxx"}, {1509, 4, "xxxx..xx"},  {1510, 4, "xxxxxxxx"},  {1508, 4, "..xx...x"},
    {1515, 4, "xx....xx"},  {3513, 32, "xxxxxxxx"},  {3514, 32, "xxxx..xx"},  {3515, 32, "xxxxxxxx"},
    {3516, 32, "xxxxxxxx"}, {3517, 12, "xx.xx.x."},  {3518, 12, "xx.xx.x."},  {3527, 12, "xxxx.xxx"},
    {1517, 4, "xx.x..xx"},  {3506, 264, "xx.xx.xx"}, {0, 12, "........"},    {0, 12, "........"},
    {3534, 128, "..xx...x"}, {3535, 32, "..xx...x"}, {1544, 4, "..xx...x"},   {1545, 4, "..xx...x"},
    {1563, 4, "xxxxxxxx"},  {1564, 4, "xx....xx"},   {1562, 4, "xxxx..xx"},   {2029, 48, "......xx"},
    {2030, 48, "......xx"}, {1565, 4, ".......x"},   {2027, 12, "xxxxxxxx"},  {2028, 8, "xxxxxxxx"},
};

constexpr int32_t RecordBytes() {
  int32_t n = 0;
  for (int32_t i = 0; i < kRecordPositions; ++i) n += kLayout[i].Width;
  return n;
}
static_assert(RecordBytes() == offsetof(ChannelDefinitionRecord, StrucLength),
              "the record positions of the layout are the definition's first fields, back to back");

constexpr int32_t Column(int32_t type) { return pcm::ChannelTypeColumn(type); }

// The 44 identifiers a request may ask for, in layout order (the selectors of the attribute list).
struct Selectors {
  int32_t ids[kLayoutSize];
  int32_t count = 0;
  Selectors() {
    for (const Position &p : kLayout)
      if (p.Id != 0) ids[count++] = p.Id;
  }
};

void PutWord(char *to, int32_t v) { std::memcpy(to, &v, 4); }

int32_t Round4(int32_t n) { return (n + 3) & ~3; }

// A KJCFST of the first bytes of a field, up to its first zero byte.
int32_t PutString(char *to, int32_t id, const char *field, int32_t width) {
  const int32_t n = static_cast<int32_t>(strnlen(field, static_cast<size_t>(width)));
  const int32_t size = KJCFST_STRUC_LENGTH_FIXED + Round4(n);
  std::memset(to, 0, static_cast<size_t>(size));
  PutWord(to, KJCFT_STRING);
  PutWord(to + 4, size);
  PutWord(to + 8, id);
  PutWord(to + 12, 0);
  PutWord(to + 16, n);
  std::memcpy(to + KJCFST_STRUC_LENGTH_FIXED, field, static_cast<size_t>(n));
  return size;
}

int32_t PutInteger(char *to, int32_t id, int32_t value) {
  PutWord(to, KJCFT_INTEGER);
  PutWord(to + 4, KJCFIN_STRUC_LENGTH);
  PutWord(to + 8, id);
  PutWord(to + 12, value);
  return KJCFIN_STRUC_LENGTH;
}

// The password as the requester sees it: masked unless it is blank or was never set.
void MaskPassword(ChannelDefinitionRecord *d) {
  if (d->Password[0] != '\0' && std::memcmp(d->Password, "            ", 12) != 0) std::memset(d->Password, '*', 12);
}

}  // namespace

// The cluster, date, network priority and MCA user attributes of a definition, in the requested order.
extern "C" void pcmInquireChannelFastnet(int32_t, const int32_t *typeLayout, int32_t requestedCount,
                                         const int32_t *requested, const ChannelDefinitionRecord *d, char *output,
                                         int32_t *bytesAdded, int32_t *paramsAdded) noexcept {
  int32_t bytes = 0, params = 0;
  auto returned = [&](int32_t id) {
    for (int32_t i = 0; i < kLayoutSize; ++i)
      if (typeLayout[i] == id) return true;
    return false;
  };
  char time[8], date[12];
  const int64_t stamp = d->LastWriteTime;
  if (stamp != 0) {
    FormatTimeAndDate(&stamp, time, date);
  } else {
    std::memset(time, ' ', sizeof time);
    std::memset(date, ' ', sizeof date);
  }
  const bool clusterName = (d->ClusterNameKind & 1) != 0;
  for (int32_t i = 0; i < requestedCount; ++i) {
    const int32_t id = requested[i];
    if (!returned(id)) continue;
    char *to = output + bytes;
    switch (id) {
      case KJCA_ALTERATION_TIME: bytes += PutString(to, id, time, 8); break;
      case KJCA_ALTERATION_DATE: bytes += PutString(to, id, date, 12); break;
      case 1565: bytes += PutInteger(to, id, d->NetworkPriority); break;
      case KJCA_CLUSTER_NAME: bytes += PutString(to, id, clusterName ? d->ClusterName : " ", clusterName ? 48 : 1); break;
      case KJCA_CLUSTER_NAMELIST:
        bytes += PutString(to, id, clusterName ? " " : d->ClusterName, clusterName ? 1 : 48);
        break;
      case 3527: bytes += PutString(to, id, d->LongMCAUserIdentifier, 12); break;
      default: continue;
    }
    ++params;
  }
  *bytesAdded = bytes;
  *paramsAdded = params;
}

namespace {

// The exit names and data of a definition, in the requested order: one string, or a list of two or more; at
// most room bytes.
int32_t AddExits(int32_t layoutSize, const int32_t *typeLayout, int32_t requestedCount, const int32_t *requested,
                 const ChannelDefinitionRecord *d, char *output, int32_t room, int32_t *bytesAdded,
                 int32_t *paramsAdded) {
  constexpr int32_t kSegmentIds[6] = {3509, 3514, 3510, 3515, 3511, 3516};
  *bytesAdded = 0;
  *paramsAdded = 0;
  int32_t rc = 0;
  // The six segments: where each begins in the lists and how long it is (its byte 1 excluded).
  const auto *lists = reinterpret_cast<const unsigned char *>(d->ExitLists);
  const int32_t total = d->ExitListsLength;
  int32_t begin[6] = {}, end[6] = {};
  int32_t at = 0;
  for (int32_t s = 0; s < 6 && rc == 0; ++s) {
    begin[s] = at;
    while (at < total && lists[at] != 1) ++at;
    if (at >= total) rc = KJRC_UNEXPECTED_ERROR;
    end[s] = at++;
  }
  if (rc != 0)
    pcm::ReportDefinition(kExitsFunction, 0, static_cast<uint32_t>(total), d, "Invalid Exit List", d->ExitLists,
                     static_cast<uint16_t>(total > 0 && total < 65536 ? total : 0));
  for (int32_t i = 0; i < requestedCount && rc == 0; ++i) {
    int32_t s = -1;
    for (int32_t k = 0; k < 6; ++k)
      if (kSegmentIds[k] == requested[i]) s = k;
    bool returned = false;
    for (int32_t k = 0; k < layoutSize && s >= 0; ++k) returned = returned || typeLayout[k] == requested[i];
    if (!returned) continue;
    // The items of the segment, each ended by byte 2.
    const unsigned char *items[64];
    int32_t lengths[64], count = 0, longest = 0;
    for (int32_t p = begin[s]; p < end[s] && count < 64;) {
      int32_t q = p;
      while (q < end[s] && lists[q] != 2) ++q;
      items[count] = lists + p;
      lengths[count] = q - p;
      if (lengths[count] > longest) longest = lengths[count];
      ++count;
      p = q + 1;
    }
    char *to = output + *bytesAdded;
    const int32_t need = count < 2 ? KJCFST_STRUC_LENGTH_FIXED + Round4(longest > 0 ? longest : 1)
                                   : Round4(KJCFSL_STRUC_LENGTH_FIXED + count * longest);
    if (*bytesAdded + need > room) {
      // More exits than a reply holds: the reply goes without the rest of them.
      xcsFFST(pcmCOMPONENT, kExitsFunction, 1, xecF_E_UNEXPECTED_RC, xcsInserts(static_cast<uint32_t>(need)),
              nullptr, 0, 0);
      rc = KJRC_UNEXPECTED_ERROR;
      break;
    }
    if (count == 0 || (count == 1 && lengths[0] == 0)) {
      *bytesAdded += PutString(to, requested[i], " ", 1);
    } else if (count == 1) {
      *bytesAdded += PutString(to, requested[i], reinterpret_cast<const char *>(items[0]), lengths[0]);
    } else {
      const int32_t size = Round4(KJCFSL_STRUC_LENGTH_FIXED + count * longest);
      std::memset(to, 0, static_cast<size_t>(size));
      PutWord(to, KJCFT_STRING_LIST);
      PutWord(to + 4, size);
      PutWord(to + 8, requested[i]);
      PutWord(to + 12, 0);
      PutWord(to + 16, count);
      PutWord(to + 20, longest);
      char *item = to + KJCFSL_STRUC_LENGTH_FIXED;
      for (int32_t k = 0; k < count; ++k, item += longest) {
        std::memset(item, ' ', static_cast<size_t>(longest));
        std::memcpy(item, items[k], static_cast<size_t>(lengths[k]));
      }
      *bytesAdded += size;
    }
    ++*paramsAdded;
  }
  return rc;
}

}  // namespace

extern "C" int32_t pcmInquireChannelExits(int32_t layoutSize, const int32_t *typeLayout, int32_t requestedCount,
                                          const int32_t *requested, const ChannelDefinitionRecord *d, char *output,
                                          int32_t *bytesAdded, int32_t *paramsAdded) noexcept {
  return pcm::InquireChannelExits(layoutSize, typeLayout, requestedCount, requested, d, output, pcmREPLY_BUFFER_SIZE,
                                  bytesAdded, paramsAdded);
}

int32_t pcm::InquireChannelExits(int32_t layoutSize, const int32_t *typeLayout, int32_t requestedCount,
                                 const int32_t *requested, const ChannelDefinitionRecord *d, char *output,
                                 int32_t room, int32_t *bytesAdded, int32_t *paramsAdded) noexcept {
  xtrFNC_ENTRY(KJFN_pcmInquireChannelExits);
  const int32_t rc =
      AddExits(layoutSize, typeLayout, requestedCount, requested, d, output, room, bytesAdded, paramsAdded);
  xtrFNC_EXIT(KJFN_pcmInquireChannelExits, static_cast<uint32_t>(rc));
  return rc;
}

namespace {

// The request of either inquiry: the name and how it matches, the type, the attributes asked for.
struct ChannelQuery {
  char name[pcm::kChannelNameLength];
  int32_t matchLength = pcm::kChannelNameLength;  // the prefix before a "*", else the whole name
  bool generic = false;
  int32_t type = kAllTypes;
  int32_t wantedCount = 0;
  int32_t wanted[kLayoutSize + 1];

  bool Matches(const ChannelDefinitionRecord &d) const {
    if (type != kAllTypes && d.ChannelType != type) return false;
    return std::memcmp(d.ChannelName, name, static_cast<size_t>(matchLength)) == 0 &&
           (generic || matchLength == pcm::kChannelNameLength);
  }
};

// The name first (generic allowed), then for Inquire Channel the type and the attribute list in any order,
// for the names only the type. Probes from 1: the name's four, then 5 to 9.
void UnpackQuery(pcm::Request &r, ChannelQuery *q, bool withList, const Selectors &selectors) {
  PcfCommandContext *context = r.context();
  pcm::UnpackChannelName(r, q->name, 1);
  int32_t position = 0;
  if (r.ok() && pcmCheckValidNameKJM(q->name, pcm::kChannelNameLength, 0, 1, &position) == 0)
    r.Error(KJRCCF_CHANNEL_NAME_ERROR, KJIACF_PARAMETER_ID, KJCACH_CHANNEL_NAME);
  if (r.ok()) {
    // The name is cut at its first blank; a "*" makes what is before it a prefix.
    int32_t n = 0;
    while (n < pcm::kChannelNameLength && q->name[n] != ' ' && q->name[n] != '*') ++n;
    q->generic = n < pcm::kChannelNameLength && q->name[n] == '*';
    q->matchLength = q->generic ? n : pcm::kChannelNameLength;
  }
  bool listGiven = false, typeGiven = false;
  for (int32_t i = 1; r.ok() && i < r.parameterCount() && r.remaining >= 8; ++i) {
    int32_t kind = 0;
    std::memcpy(&kind, r.cursor, 4);
    if (withList && kind == KJCFT_INTEGER_LIST && !listGiven) {
      int32_t cc = 0, rs = 0, count = 0;
      const int32_t *list = nullptr;
      pcmUnpackIntList(context, &r.remaining, &r.cursor, KJIACF_ALL, kAttrList, selectors.count, selectors.ids,
                       &count, &list, &cc, &rs);
      if (cc != KJCC_OK) {
        r.Failed();
      } else if (count > kLayoutSize) {
        r.Internal(5, static_cast<uint32_t>(count));
      } else {
        std::memcpy(q->wanted, list, sizeof(int32_t) * static_cast<size_t>(count));
        q->wantedCount = count;
        // A list other than "all" always brings the name.
        if (list != selectors.ids) q->wanted[q->wantedCount++] = KJCACH_CHANNEL_NAME;
        listGiven = true;
      }
    } else if (kind == KJCFT_INTEGER && !typeGiven) {
      const int32_t ids[] = {KJIACH_CHANNEL_TYPE};
      const int32_t lengths[] = {0};
      int32_t seen[1] = {0}, ints[1] = {0}, seenCount = 0, intCount = 0, bytes = 0;
      r.Unpack(1, 1, ids, lengths, nullptr, nullptr, &seenCount, seen, &intCount, ints, &bytes, nullptr);
      if (r.ok() && seenCount != 1) r.Internal(6, static_cast<uint32_t>(seenCount));
      if (r.ok() && intCount != 1) r.Internal(7, static_cast<uint32_t>(intCount));
      if (r.ok() && seen[0] != KJIACH_CHANNEL_TYPE) r.Internal(8, static_cast<uint32_t>(seen[0]));
      if (r.ok()) q->type = ints[0];
      typeGiven = true;
    } else {
      break;  // left over: the check of what remains answers it
    }
  }
  if (r.ok() && (q->type < 1 || q->type > 9))
    r.Error(KJRCCF_CHANNEL_TYPE_ERROR, KJIACF_PARAMETER_ID, KJIACH_CHANNEL_TYPE);
  if (r.ok() && !listGiven) {
    std::memcpy(q->wanted, selectors.ids, sizeof(int32_t) * static_cast<size_t>(selectors.count));
    q->wantedCount = selectors.count;
  }
}

// One open definition table, closed when it goes.
class DefinitionTable {
 public:
  DefinitionTable(pcm::ChannelCall &call, const char *table) noexcept : call_(call), table_(table) {}
  ~DefinitionTable() { Close(nullptr); }
  ReturnCode Open() noexcept { return rrxOpenChannelDef(rrxOPEN_READ, 0, table_, &file_, call_.wa()); }
  // The first definition (by name for an exact one, else the first from the prefix on), then the next ones.
  ReturnCode Read(const ChannelQuery &q, bool first, ChannelDefinitionRecord *into, uint16_t *length) noexcept {
    if (!first) return rrxGetNextChannelDef(file_, length, into, call_.wa());
    char start[pcm::kChannelNameLength];
    std::memset(start, ' ', sizeof start);
    std::memcpy(start, q.name, static_cast<size_t>(q.matchLength));
    if (!q.generic) return rrxReadChannelDef(file_, start, 0, length, into, call_.wa());
    return rrxGetFirstChannelDef(file_, start, length, into, call_.wa());
  }
  void Close(pcm::Request *r) noexcept {
    if (file_ == nullptr) return;
    const ReturnCode rc = rrxCloseChannelDef(file_, call_.wa());
    file_ = nullptr;
    if (rc != 0 && r != nullptr) r->Error(KJRC_UNEXPECTED_ERROR, KJIACF_ERROR_ID, static_cast<int32_t>(rc));
  }

 private:
  pcm::ChannelCall &call_;
  const char *table_;
  ChannelDefFile *file_ = nullptr;
};

bool EndOfDefinitions(ReturnCode rc) { return rc == rrcE_NOT_FOUND || rc == rrcE_CHANNEL_NOT_FOUND; }

// A definition buffer of the usual size, or larger for a record that did not fit.
struct DefinitionBuffer {
  alignas(8) char fixed[rrxDEFINITION_LENGTH];
  std::unique_ptr<char[]> large;
  uint16_t size = rrxDEFINITION_LENGTH;
  ChannelDefinitionRecord *get() {
    return reinterpret_cast<ChannelDefinitionRecord *>(large != nullptr ? large.get() : fixed);
  }
};

}  // namespace

extern "C" int32_t pcmInquireChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                     int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmInquireChannel;
  xtrFNC_ENTRY(fid);
  pcm::ChannelCall call(context);
  pcm::Request r(context, fid, length, request);
  // The definitions are read under the table's definition lock when there is a table; without one (no
  // channel has run yet) they are read as they are.
  rrxAccessStatusTable(0, call.wa());
  static const Selectors selectors;
  ChannelQuery q;
  r.CheckCount(1, 3);
  UnpackQuery(r, &q, true, selectors);
  const bool sends = context->Command == kInquireChannel;
  bool pending = false, matched = false;
  int32_t pendingSize = 0;
  const char *tables[2] = {nullptr, rrxCLIENT_TABLE};
  const int32_t firstTable = q.type == rrxCT_CLNTCONN ? 1 : 0;
  const int32_t lastTable = q.type == kAllTypes || q.type == rrxCT_CLNTCONN ? 1 : 0;
  for (int32_t t = firstTable; r.ok() && t <= lastTable; ++t) {
    r.CheckNothingLeft();
    if (!r.ok()) break;
    DefinitionTable table(call, tables[t]);
    if (const ReturnCode rc = table.Open(); rc != 0) {
      if (rc == rrcE_FILE_NOT_FOUND && t == 1 && q.type == kAllTypes) continue;  // no client table yet
      if (rc == rrcE_FILE_NOT_FOUND && t == 1)
        r.Error(KJRCCF_CHANNEL_NOT_FOUND);
      else
        call.Failure(r, rc);
      break;
    }
    DefinitionBuffer buffer;
    for (bool first = true; r.ok(); first = false) {
      uint16_t got = buffer.size;
      ReturnCode rc = table.Read(q, first, buffer.get(), &got);
      if (rc == rrcW_TRUNCATED) {
        // A record longer than the buffer: read it again by its name into storage of its own.
        char name[pcm::kChannelNameLength];
        std::memcpy(name, buffer.get()->ChannelName, sizeof name);
        buffer.large.reset(new (std::nothrow) char[got]);
        if (buffer.large == nullptr) {
          r.Error(KJRC_STORAGE_NOT_AVAILABLE);
          break;
        }
        buffer.size = got;
        ChannelQuery exact = q;
        std::memcpy(exact.name, name, sizeof name);
        exact.generic = false;
        exact.matchLength = pcm::kChannelNameLength;
        rc = table.Read(exact, true, buffer.get(), &got);
      }
      if (EndOfDefinitions(rc)) break;
      if (rc != 0) {
        call.Failure(r, rc);
        break;
      }
      ChannelDefinitionRecord *d = buffer.get();
      MaskPassword(d);
      if (!q.Matches(*d)) {
        if (!q.generic) break;
        continue;
      }
      const int32_t column = Column(d->ChannelType);
      if (column < 0) {
        pcm::ReportDefinition(xtrFID_INDEX(fid), 10, static_cast<uint32_t>(d->ChannelType), d);
        r.Error(KJRC_UNEXPECTED_ERROR, KJIACF_ERROR_ID, static_cast<int32_t>(xtrFID_INDEX(fid) * 65536u + 10));
        break;
      }
      if (pending && sends) {
        int32_t cc = 0, rs = 0;
        pcmSendReplyMsg(context, pendingSize, context->pReplyBuffer, &cc, &rs);
        ++context->MsgSeqNumber;
        if (cc != KJCC_OK) {
          r.Error(rs);
          break;
        }
      }
      // The reply of this definition.
      int32_t layout[kLayoutSize];
      for (int32_t i = 0; i < kLayoutSize; ++i)
        layout[i] = kLayout[i].Types[column] == 'x' ? kLayout[i].Id : 0;
      int32_t widths[kLayoutSize];
      for (int32_t i = 0; i < kLayoutSize; ++i) widths[i] = kLayout[i].Width;
      KJCFH h{KJCFT_RESPONSE, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, context->Command, context->MsgSeqNumber,
              KJCFC_NOT_LAST, 0, 0, 0};
      int32_t size = KJCFH_STRUC_LENGTH, added = 0, params = 0;
      char *out = context->pReplyBuffer;
      pcmBuildMsgParms(kRecordPositions, layout, widths, q.wantedCount, q.wanted, kInquireChannel,
                       reinterpret_cast<const char *>(d), &h.ParameterCount, &size, out + KJCFH_STRUC_LENGTH);
      pcmInquireChannelFastnet(kLayoutSize, layout, q.wantedCount, q.wanted, d, out + size, &added, &params);
      size += added;
      h.ParameterCount += params;
      AddExits(kLayoutSize, layout, q.wantedCount, q.wanted, d, out + size, context->ReplyBufferSize - size, &added,
               &params);
      size += added;
      h.ParameterCount += params;
      std::memcpy(out, &h, sizeof h);
      pendingSize = size;
      pending = true;
      matched = true;
      if (!q.generic) break;
    }
    table.Close(&r);
  }
  if (r.ok() && !matched) {
    if (sends) r.Error(KJRC_UNKNOWN_OBJECT_NAME);
    else r.Failed();
  }
  if (r.ok() && pending) {
    ++context->MsgSeqNumber;
    if (sends) {
      auto *h = reinterpret_cast<KJCFH *>(context->pReplyBuffer);
      h->Control = KJCFC_LAST;
      int32_t cc = 0, rs = 0;
      pcmSendReplyMsg(context, pendingSize, context->pReplyBuffer, &cc, &rs);
      if (cc != KJCC_OK) r.Error(rs);
      ++context->MsgSeqNumber;
    }
  }
  const int32_t rv = r.Finish(compCode, reason, 1);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}

extern "C" int32_t pcmInquireChannelNames(PcfCommandContext *context, int32_t length, KJCFH *request,
                                          int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmInquireChannelNames;
  xtrFNC_ENTRY(fid);
  pcm::ChannelCall call(context);
  pcm::Request r(context, fid, length, request);
  rrxAccessStatusTable(1, call.wa());
  static const Selectors selectors;
  ChannelQuery q;
  r.CheckCount(1, 2);
  UnpackQuery(r, &q, false, selectors);
  r.CheckNothingLeft();
  int32_t putCompCode = 0, putReason = 0;
  // Two passes: count, then copy as many names as were counted.
  int32_t count = 0;
  std::unique_ptr<char[]> own;
  char *reply = context->pReplyBuffer;
  for (int32_t pass = 0; pass < 2 && r.ok(); ++pass) {
    DefinitionTable table(call, q.type == rrxCT_CLNTCONN ? rrxCLIENT_TABLE : nullptr);
    if (const ReturnCode rc = table.Open(); rc != 0) {
      call.Failure(r, rc);
      break;
    }
    if (pass == 1) {
      const int32_t size = KJCFH_STRUC_LENGTH + KJCFSL_STRUC_LENGTH_FIXED + pcm::kChannelNameLength * count;
      if (size > context->ReplyBufferSize) {
        own.reset(new (std::nothrow) char[static_cast<size_t>(size)]);
        reply = own.get();
        if (reply == nullptr) {
          r.Error(KJRC_STORAGE_NOT_AVAILABLE);
          break;
        }
      }
    }
    DefinitionBuffer buffer;
    int32_t found = 0;
    for (bool first = true; r.ok() && (pass == 0 || found < count); first = false) {
      uint16_t got = buffer.size;
      const ReturnCode rc = table.Read(q, first, buffer.get(), &got);
      if (rc == rrcE_NOT_FOUND) break;
      if (rc != 0 && rc != rrcW_TRUNCATED) {
        call.Failure(r, rc);
        break;
      }
      const ChannelDefinitionRecord *d = buffer.get();
      if (!q.Matches(*d)) {
        if (!q.generic) break;
        continue;
      }
      if (pass == 1)
        std::memcpy(reply + KJCFH_STRUC_LENGTH + KJCFSL_STRUC_LENGTH_FIXED + pcm::kChannelNameLength * found,
                    d->ChannelName, pcm::kChannelNameLength);
      ++found;
      if (!q.generic) break;
    }
    if (pass == 0) count = found;
    table.Close(&r);
  }
  if (r.ok()) {
    const int32_t list = KJCFSL_STRUC_LENGTH_FIXED + pcm::kChannelNameLength * count;
    KJCFH h{KJCFT_RESPONSE, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, context->Command, context->MsgSeqNumber,
            KJCFC_LAST, 0, 0, 1};
    ++context->MsgSeqNumber;
    std::memcpy(reply, &h, sizeof h);
    char *sl = reply + KJCFH_STRUC_LENGTH;
    PutWord(sl, KJCFT_STRING_LIST);
    PutWord(sl + 4, list);
    PutWord(sl + 8, kChannelNames);
    PutWord(sl + 12, 0);
    PutWord(sl + 16, count);
    PutWord(sl + 20, pcm::kChannelNameLength);
    pcmSendReplyMsg(context, KJCFH_STRUC_LENGTH + list, reply, &putCompCode, &putReason);
    if (putCompCode != KJCC_OK) r.Error(putReason);
  }
  const int32_t rv = r.Finish(compCode, reason, 1);
  if (r.ok()) {
    *compCode = putCompCode;
    *reason = putReason;
  }
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return rv;
}
