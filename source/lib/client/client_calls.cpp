/*
 * The client's call exchange: each verb is one request and one reply on the
 * connection's channel. The request is written from the application's own
 * structures into one comms buffer of at most the transmission size, segment
 * by segment; the reply is copied slot by slot straight into the application's
 * storage, so a call never holds more than one segment of a message.
 *
 * Runs on the thread that owns the connection and takes no lock.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "client_connections.h"
#include "conversations/conversations.h"
#include "processes.h"
#include "segments/transmission_segments.h"
#include "session/channel_session.h"
#include "xcs_types.h"

namespace {

constexpr uint32_t kPartLength = 28;     // a heartbeat answer is the bare header
constexpr int32_t kObjectRecord = 96;    // one KJOR
constexpr int32_t kResponseRecord = 8;   // one KJRR
constexpr int32_t kConnectLength = 164;  // the size field of every connect request
constexpr uint8_t kFirst = 0x10, kLast = 0x20;

// The slots of a call, always in this order; KJOD and KJPMO never straddle two segments.
enum Slot { kOd, kObjRecs, kOdResp, kOpenOpts, kMd, kGmo, kPmo, kPutRecs, kPmoResp, kSelectors, kIntAttrs,
            kCharAttrs, kBufferLength, kData, kSlots };

struct Part {
  uint8_t *to = nullptr;       // where a reply's bytes go; null: passed over
  const uint8_t *from = nullptr;
  uint32_t length = 0;         // bytes of the slot in the call
  uint32_t keep = 0;           // of them copied into the application's storage (replies)
};

bool is_structure_reason(int32_t reason) {
  return reason == KJRC_MD_ERROR || reason == KJRC_OD_ERROR || reason == KJRC_PMO_ERROR || reason == KJRC_GMO_ERROR;
}

int32_t put_record_length(const KJPMO *pmo) {
  int32_t n = 0;
  if (pmo->PutMsgRecFields & KJPMRF_MSG_ID) n += 24;
  if (pmo->PutMsgRecFields & KJPMRF_CORREL_ID) n += 24;
  if (pmo->PutMsgRecFields & KJPMRF_GROUP_ID) n += 24;
  if (pmo->PutMsgRecFields & KJPMRF_FEEDBACK) n += 4;
  if (pmo->PutMsgRecFields & KJPMRF_ACCOUNTING_TOKEN) n += 32;
  return n;
}

void put_be32(uint8_t *at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t get_be32(const uint8_t *at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}
int32_t get_i32(const uint8_t *at) {
  int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// Everything one call needs between building the request and reading the reply.
struct Call {
  ClientConnection *conn;
  ChannelSession *session;
  int32_t type;
  int32_t *compCode;
  int32_t *reason;
  KJHOBJ *hobj;
  void *arg1, *arg2, *arg3, *arg4;
  int32_t *arg5, *arg6, *arg7;
  // Fixed fields behind the call header (connect data; the counts of set and inquire).
  std::array<uint8_t, kConnectLength - zstCALL_HEADER> fixed{};
  uint32_t fixedLength = 0;
  std::array<Part, kSlots> parts{};
  uint32_t requestLength = zstCALL_HEADER;
  uint32_t replyLength = zstCALL_HEADER;
  // The application's copies, for the pointer and offset fields the request rewrites.
  KJOD odCopy{};
  KJPMO pmoCopy{};
  int32_t sentIntCount = 0;
  int32_t dataLength = 0;
};

// The request's slots and lengths; false when a structure is refused (its reason set).
bool describe_request(Call &c) {
  auto &p = c.parts;
  auto set = [&](Slot s, const void *from, int64_t length) {
    p[s].from = static_cast<const uint8_t *>(from);
    p[s].length = static_cast<uint32_t>(length);
  };
  auto od = [&](KJOD *o) {
    const void *recs = nullptr, *resp = nullptr;
    int32_t n = rriSizeofKJOD(c.session, o, &recs, &resp, c.compCode, c.reason);
    if (n == 0) return false;
    std::memcpy(&c.odCopy, o, static_cast<size_t>(n));
    set(kOd, &c.odCopy, n);
    if (o->Version >= 2 && o->RecsPresent > 0) {
      const int64_t count = o->RecsPresent;
      if (recs != nullptr) set(kObjRecs, recs, count * kObjectRecord);
      if (resp != nullptr) set(kOdResp, resp, count * kResponseRecord);
      c.odCopy.ObjectRecPtr = nullptr;
      c.odCopy.ResponseRecPtr = nullptr;
      c.odCopy.ObjectRecOffset = recs != nullptr ? n : 0;
      c.odCopy.ResponseRecOffset = resp != nullptr ? static_cast<int32_t>(n + p[kObjRecs].length) : 0;
    }
    return true;
  };
  auto pmo = [&](KJPMO *o) {
    const void *recs = nullptr, *resp = nullptr;
    int32_t n = rriSizeofKJPMO(c.session, o, &recs, &resp, c.compCode, c.reason);
    if (n == 0) return false;
    std::memcpy(&c.pmoCopy, o, static_cast<size_t>(n));
    set(kPmo, &c.pmoCopy, n);
    if (o->Version >= 2 && o->RecsPresent > 0) {
      const int64_t count = o->RecsPresent;
      if (recs != nullptr) set(kPutRecs, recs, count * put_record_length(o));
      if (resp != nullptr) set(kPmoResp, resp, count * kResponseRecord);
      c.pmoCopy.PutMsgRecPtr = nullptr;
      c.pmoCopy.ResponseRecPtr = nullptr;
      c.pmoCopy.PutMsgRecOffset = recs != nullptr ? n : 0;
      c.pmoCopy.ResponseRecOffset = resp != nullptr ? static_cast<int32_t>(n + p[kPutRecs].length) : 0;
    }
    return true;
  };
  auto md = [&](KJMD *m) {
    int32_t n = rriSizeofKJMD(c.session, m, c.compCode, c.reason);
    if (n == 0) return false;
    set(kMd, m, n);
    return true;
  };

  switch (c.type) {
    case zstCALL_CONNECT: {
      uint8_t *f = c.fixed.data();
      std::memcpy(f, c.arg1, 48);
      std::memset(f + 48, ' ', 28);
      char text[256];
      uint16_t n = sizeof text;
      if (xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, xcsQV_PROGRAM_NAME, text, &n) == 0)
        std::memcpy(f + 48, text, std::min<size_t>(strnlen(text, std::min<size_t>(n, sizeof text)), 28));
      int32_t appType = 6;
      std::memcpy(f + 76, &appType, 4);
      // The accounting token: the length and text of the process's user, then its type byte. The
      // server takes it as a claim only, never as who the client is.
      n = sizeof text;
      if (xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, xcsQV_REAL_UID, text, &n) == 0) {
        const size_t used = std::min<size_t>(strnlen(text, std::min<size_t>(n, sizeof text)), 30);
        f[80] = static_cast<uint8_t>(used);
        std::memcpy(f + 81, text, used);
      }
      f[80 + 31] = 6;
      c.fixedLength = 112;
      if (c.session->Version >= 3) {
        int32_t flags = 1 | (c.arg5 != nullptr ? 2 : 0);
        std::memcpy(f + 112, &flags, 4);
        // Flag 1 tells the server this client takes later structure versions: from now on both
        // ends' sessions allow them, or a version-2 descriptor would be refused here with 2026.
        c.session->Options |= rrsOPT_LATER_STRUCTURES;
        if (c.arg5 != nullptr) std::memcpy(f + 116, c.arg5, 4);
        c.fixedLength = 120;
      }
      c.requestLength = zstCALL_HEADER + c.fixedLength;
      c.replyLength = kConnectLength;
      return true;
    }
    case zstCALL_OPEN:
      if (!od(static_cast<KJOD *>(c.arg1))) return false;
      set(kOpenOpts, c.arg5, 4);
      break;
    case zstCALL_CLOSE:
      set(kOpenOpts, c.arg5, 4);  // the close options take the same place
      break;
    case zstCALL_GET: {
      if (!md(static_cast<KJMD *>(c.arg2))) return false;
      int32_t n = rriSizeofKJGMO(c.session, static_cast<KJGMO *>(c.arg3), c.compCode, c.reason);
      if (n == 0) return false;
      set(kGmo, c.arg3, n);
      set(kBufferLength, c.arg5, 4);
      break;
    }
    case zstCALL_PUT1:
      if (!od(static_cast<KJOD *>(c.arg1))) return false;
      [[fallthrough]];
    case zstCALL_PUT:
      if (!md(static_cast<KJMD *>(c.arg2)) || !pmo(static_cast<KJPMO *>(c.arg3))) return false;
      set(kBufferLength, c.arg5, 4);
      set(kData, c.arg4, *c.arg5);
      break;
    case zstCALL_SET:
    case zstCALL_INQ: {
      const int32_t counts[3] = {*c.arg5, c.type == zstCALL_INQ ? c.sentIntCount : *c.arg6, *c.arg7};
      std::memcpy(c.fixed.data(), counts, sizeof counts);
      c.fixedLength = sizeof counts;
      set(kSelectors, c.arg1, int64_t{counts[0]} * 4);
      if (c.type == zstCALL_SET) {
        set(kIntAttrs, c.arg2, int64_t{counts[1]} * 4);
        set(kCharAttrs, c.arg3, counts[2]);
      }
      break;
    }
    default:
      break;
  }
  uint64_t total = zstCALL_HEADER + c.fixedLength;
  for (const Part &part : c.parts) total += part.length;
  c.requestLength = static_cast<uint32_t>(total);
  // What the reply may need beyond the request: the message of a get, the attributes of an inquiry.
  if (c.type == zstCALL_GET)
    c.replyLength = static_cast<uint32_t>(total + static_cast<uint32_t>(*c.arg5));
  else if (c.type == zstCALL_INQ)
    c.replyLength = static_cast<uint32_t>(57 + 4 * int64_t{*c.arg5} + 4 * int64_t{c.sentIntCount} + *c.arg7);
  return true;
}

ReturnCode comms_failure(Call &c, int32_t failed) {
  c.session->ConversationFailed = failed;
  rriCommsError(&c.conn->WorkArea, 0);
  ReturnCode rc = c.conn->WorkArea.Error.Code;
  return rc != 0 ? rc : static_cast<ReturnCode>(rrcE_CONNECTION_CLOSED);
}

ReturnCode send_request(Call &c, uint8_t *buffer, uint32_t size) {
  auto *h = reinterpret_cast<TransmissionSegmentHeader *>(buffer);
  rriBuildHeader(h, static_cast<uint8_t>(c.type), kFirst, nullptr, c.session->OwnCcsid);
  put_be32(buffer + 28, std::max(c.requestLength, c.replyLength));
  std::memset(buffer + 32, 0, 12);
  if (c.hobj != nullptr && c.type != zstCALL_OPEN) std::memcpy(buffer + 40, c.hobj, 4);
  uint32_t used = zstCALL_HEADER;
  std::memcpy(buffer + used, c.fixed.data(), c.fixedLength);
  used += c.fixedLength;
  int32_t failed = 0;
  auto flush = [&](bool last) -> ReturnCode {
    h->ControlFlags = static_cast<uint8_t>(h->ControlFlags | (last ? kLast : 0));
    if (ccxSend(c.session->Conv, used, buffer, &failed) != 0) return comms_failure(c, failed);
    rriCountSent(c.session->StatusEntry, used, 0);
    rriBuildHeader(h, static_cast<uint8_t>(c.type), 0, nullptr, c.session->OwnCcsid);
    used = zstSEGMENT_HEADER;
    return 0;
  };
  for (int s = 0; s < kSlots; ++s) {
    const Part &part = c.parts[s];
    uint32_t done = 0;
    // Structures whose offsets the server resolves within themselves go whole into one segment.
    if ((s == kOd || s == kPmo) && part.length > size - used) {
      if (ReturnCode rc = flush(false); rc != 0) return rc;
    }
    while (done < part.length) {
      if (used == size) {
        if (ReturnCode rc = flush(false); rc != 0) return rc;
      }
      const uint32_t n = std::min(part.length - done, size - used);
      std::memcpy(buffer + used, part.from + done, n);
      used += n;
      done += n;
    }
  }
  return flush(true);
}

// The reply's slots, from its own type, once its first segment told the outcome.
void describe_reply(Call &c, int32_t replyType) {
  auto &p = c.parts;
  for (Part &part : p) part = Part{};
  if (is_structure_reason(*c.reason)) return;
  const bool ok = *c.compCode != KJCC_FAILED;
  auto into = [&](Slot s, void *to, uint32_t length) {
    p[s].to = ok ? static_cast<uint8_t *>(to) : nullptr;
    p[s].length = length;
    p[s].keep = ok && to != nullptr ? length : 0;
  };
  // The lengths the request used are those the server answers with.
  auto od = [&] {
    auto *o = static_cast<KJOD *>(c.arg1);
    int32_t cc = 0, rs = 0;
    const void *recs = nullptr, *resp = nullptr;
    int32_t n = rriSizeofKJOD(c.session, o, &recs, &resp, &cc, &rs);
    into(kOd, o, static_cast<uint32_t>(n));
    if (n != 0 && o->Version >= 2 && o->RecsPresent > 0) {
      if (recs != nullptr) into(kObjRecs, const_cast<void *>(recs), static_cast<uint32_t>(o->RecsPresent * kObjectRecord));
      if (resp != nullptr) into(kOdResp, const_cast<void *>(resp), static_cast<uint32_t>(o->RecsPresent * kResponseRecord));
    }
  };
  auto pmo = [&] {
    auto *o = static_cast<KJPMO *>(c.arg3);
    int32_t cc = 0, rs = 0;
    const void *recs = nullptr, *resp = nullptr;
    int32_t n = rriSizeofKJPMO(c.session, o, &recs, &resp, &cc, &rs);
    into(kPmo, o, static_cast<uint32_t>(n));
    if (n != 0 && o->Version >= 2 && o->RecsPresent > 0) {
      if (recs != nullptr)
        into(kPutRecs, const_cast<void *>(recs), static_cast<uint32_t>(o->RecsPresent * put_record_length(o)));
      if (resp != nullptr) into(kPmoResp, const_cast<void *>(resp), static_cast<uint32_t>(o->RecsPresent * kResponseRecord));
    }
  };
  auto md = [&] {
    int32_t cc = 0, rs = 0;
    into(kMd, c.arg2, static_cast<uint32_t>(rriSizeofKJMD(c.session, static_cast<KJMD *>(c.arg2), &cc, &rs)));
  };
  switch (replyType) {
    case zstCALL_OPEN + rrtSEG_API_REPLY:
      if (c.type != zstCALL_OPEN) break;
      od();
      into(kOpenOpts, nullptr, 4);
      break;
    case zstCALL_GET + rrtSEG_API_REPLY: {
      if (c.type != zstCALL_GET) break;
      const bool copyBack = (static_cast<KJGMO *>(c.arg3)->Options & KJGMO_UNLOCK) == 0;
      md();
      int32_t cc = 0, rs = 0;
      into(kGmo, c.arg3, static_cast<uint32_t>(rriSizeofKJGMO(c.session, static_cast<KJGMO *>(c.arg3), &cc, &rs)));
      if (!copyBack) {
        p[kMd].to = p[kGmo].to = nullptr;
        p[kMd].keep = p[kGmo].keep = 0;
      }
      into(kBufferLength, &c.dataLength, 4);
      p[kBufferLength].to = reinterpret_cast<uint8_t *>(&c.dataLength);
      p[kBufferLength].keep = 4;
      break;  // the data slot is set once DataLength has arrived
    }
    case zstCALL_PUT + rrtSEG_API_REPLY:
    case zstCALL_PUT1 + rrtSEG_API_REPLY:
      if (c.type + rrtSEG_API_REPLY != replyType) break;
      if (c.type == zstCALL_PUT1) od();
      md();
      pmo();
      into(kBufferLength, nullptr, 4);
      break;
    default:
      break;  // inquire: the slots come from the reply's counts; the rest carry no data
  }
}

// Copies one received piece into the slots in order; at slot boundaries the get and inquire lengths are set.
struct ReplyCursor {
  int slot = 0;
  uint32_t done = 0;
  bool countsRead = false;
  std::array<uint8_t, 12> counts{};
  uint32_t countsDone = 0;
};

void settle_slots(Call &c, ReplyCursor &r) {
  auto &p = c.parts;
  while (r.slot < kSlots && r.done >= p[r.slot].length) {
    if (r.slot == kBufferLength && c.type == zstCALL_GET && p[kBufferLength].keep == 4 && *c.compCode != KJCC_FAILED) {
      // The message goes straight into the buffer, never more than the application gave.
      const int32_t length = std::max<int32_t>(0, c.dataLength);
      *c.arg6 = c.dataLength;
      const uint32_t room = static_cast<uint32_t>(std::max<int32_t>(0, *c.arg5));
      p[kData].to = static_cast<uint8_t *>(c.arg4);
      p[kData].length = std::min<uint32_t>(static_cast<uint32_t>(length), room);
      p[kData].keep = p[kData].length;
    }
    ++r.slot;
    r.done = 0;
  }
}

void take(Call &c, ReplyCursor &r, const uint8_t *data, uint32_t length, int32_t replyType) {
  if (replyType == zstCALL_INQ + rrtSEG_API_REPLY && c.type == zstCALL_INQ && !r.countsRead) {
    const uint32_t n = std::min<uint32_t>(length, 12 - r.countsDone);
    std::memcpy(r.counts.data() + r.countsDone, data, n);
    r.countsDone += n;
    data += n;
    length -= n;
    if (r.countsDone < 12) return;
    r.countsRead = true;
    if (*c.compCode != KJCC_FAILED && !is_structure_reason(*c.reason)) {
      // The reply's counts say where its arrays lie; no more than the application's arrays hold is kept.
      const int64_t sel = std::max(0, get_i32(r.counts.data())), ints = std::max(0, get_i32(r.counts.data() + 4)),
                    chars = std::max(0, get_i32(r.counts.data() + 8));
      auto &p = c.parts;
      p[kSelectors] = {static_cast<uint8_t *>(c.arg1), nullptr, static_cast<uint32_t>(std::min<int64_t>(sel * 4, UINT32_MAX)),
                       static_cast<uint32_t>(std::min<int64_t>(sel, *c.arg5) * 4)};
      p[kIntAttrs] = {static_cast<uint8_t *>(c.arg2), nullptr, static_cast<uint32_t>(std::min<int64_t>(ints * 4, UINT32_MAX)),
                      static_cast<uint32_t>(std::min<int64_t>(ints, c.sentIntCount) * 4)};
      p[kCharAttrs] = {reinterpret_cast<uint8_t *>(c.arg3), nullptr, static_cast<uint32_t>(chars),
                       static_cast<uint32_t>(std::min<int64_t>(chars, *c.arg7))};
      r.slot = kSelectors;
    } else {
      r.slot = kSlots;
    }
  }
  settle_slots(c, r);
  while (length > 0 && r.slot < kSlots) {
    Part &part = c.parts[r.slot];
    const uint32_t n = std::min(length, part.length - r.done);
    if (part.to != nullptr && r.done < part.keep) {
      const uint32_t k = std::min(n, part.keep - r.done);
      std::memcpy(part.to + r.done, data, k);
    }
    r.done += n;
    data += n;
    length -= n;
    settle_slots(c, r);
  }
}

// The pointer and offset fields of the application's structures as they were before the reply.
void restore_pointers(Call &c) {
  if (*c.compCode == KJCC_FAILED) return;
  if (c.type == zstCALL_OPEN || c.type == zstCALL_PUT1) {
    auto *o = static_cast<KJOD *>(c.arg1);
    if (o->Version >= 2) {
      o->ObjectRecOffset = c.odCopy.ObjectRecOffset, o->ResponseRecOffset = c.odCopy.ResponseRecOffset;
      o->ObjectRecPtr = c.odCopy.ObjectRecPtr, o->ResponseRecPtr = c.odCopy.ResponseRecPtr;
    }
  }
  if (c.type == zstCALL_PUT || c.type == zstCALL_PUT1) {
    auto *o = static_cast<KJPMO *>(c.arg3);
    if (o->Version >= 2) {
      o->PutMsgRecOffset = c.pmoCopy.PutMsgRecOffset, o->ResponseRecOffset = c.pmoCopy.ResponseRecOffset;
      o->PutMsgRecPtr = c.pmoCopy.PutMsgRecPtr, o->ResponseRecPtr = c.pmoCopy.ResponseRecPtr;
    }
  }
}

ReturnCode protocol_error(Call &c, uint8_t type) {
  ChannelWorkArea *wa = &c.conn->WorkArea;
  rrxError(&wa->Error, rrcE_PROTOCOL_ERROR, 10, type, 20, c.session->ChannelName, 0, nullptr, 0, nullptr);
  return wa->Error.Code != 0 ? wa->Error.Code : static_cast<ReturnCode>(rrcE_PROTOCOL_ERROR);
}

ReturnCode receive_reply(Call &c) {
  ReplyCursor r;
  bool started = false;
  int32_t replyType = 0;
  uint32_t replyTotal = 0, replyGot = 0;
  for (;;) {
    uint8_t *seg = nullptr;
    uint32_t length = 0;
    int32_t failed = 0;
    if (ccxReceive(c.session->Conv, &length, &seg, &failed) != 0) return comms_failure(c, failed);
    rriCountReceived(c.session->StatusEntry, length);
    struct Freer {
      Conversation *conv;
      uint8_t *seg;
      ~Freer() { ccxFreeMem(conv, seg); }
    } freer{c.session->Conv, seg};
    if (length < zstSEGMENT_HEADER) return protocol_error(c, 0);
    const uint8_t type = seg[9], flags = seg[10];
    if (type == rrtSEG_STATUS) {
      *c.compCode = KJCC_FAILED;
      *c.reason = KJRC_CONNECTION_BROKEN;
      return 0;
    }
    if (type == rrtSEG_HEARTBEAT) {
      // Answered at once with the bare header, flags cleared; the call goes on waiting.
      std::array<uint8_t, kPartLength> answer;
      std::memcpy(answer.data(), seg, kPartLength);
      answer[10] = 0;
      c.session->SendingTurn = 1;
      if (ccxSend(c.session->Conv, kPartLength, answer.data(), &failed) != 0) return comms_failure(c, failed);
      c.session->SendingTurn = 0;
      continue;
    }
    if (type < zstCALL_CONNECT + rrtSEG_API_REPLY || type > zstCALL_BACK + rrtSEG_API_REPLY)
      return protocol_error(c, type);
    uint32_t at = zstSEGMENT_HEADER;
    if (flags & kFirst) {
      if (started || length < zstCALL_HEADER) return protocol_error(c, type);
      started = true;
      replyType = type;
      replyTotal = get_be32(seg + 28);
      *c.compCode = get_i32(seg + 32);
      *c.reason = get_i32(seg + 36);
      if (c.type == zstCALL_OPEN && c.hobj != nullptr) std::memcpy(c.hobj, seg + 40, 4);
      describe_reply(c, replyType);
      at = zstCALL_HEADER;
      replyGot = zstCALL_HEADER;
    } else if (!started || type != replyType) {
      return protocol_error(c, type);
    }
    // A reply never runs past the length it announced.
    const uint32_t n = length - at;
    if (replyTotal < replyGot || n > replyTotal - replyGot) return protocol_error(c, type);
    replyGot += n;
    take(c, r, seg + at, n, replyType);
    if (flags & kLast) {
      c.session->SendingTurn = 1;
      restore_pointers(c);
      return 0;
    }
  }
}

}  // namespace

extern "C" ReturnCode zstMakeCall(ClientConnection *conn, int32_t type, KJHOBJ *hobj, int32_t *compCode,
                                  int32_t *reason, void *arg1, void *arg2, void *arg3, void *arg4, int32_t *arg5,
                                  int32_t *arg6, int32_t *arg7) noexcept {
  conn->State |= zstCONN_IN_PROGRESS;
  *compCode = KJCC_OK;
  *reason = KJRC_NONE;
  ChannelWorkArea *wa = &conn->WorkArea;
  ChannelSession *s = wa->Session;
  ReturnCode rc = 0;
  uint8_t *buffer = nullptr;
  Call c{conn, s, type, compCode, reason, hobj, arg1, arg2, arg3, arg4, arg5, arg6, arg7};
  do {
    if (s == nullptr || s->Conv == nullptr) {
      rc = rrcE_CONNECTION_CLOSED;
      break;
    }
    if (s->MaxTransmissionSize < zstMIN_TRANSMISSION_SIZE) {
      *compCode = KJCC_FAILED, *reason = KJRC_BUFFER_LENGTH_ERROR;
      break;
    }
    if ((type == zstCALL_GET || type == zstCALL_PUT || type == zstCALL_PUT1) && *arg5 > s->MaxMessageLength) {
      *compCode = KJCC_FAILED, *reason = KJRC_DATA_LENGTH_ERROR;
      break;
    }
    if (type == zstCALL_INQ) {
      // Only the integer selectors need integer attributes; the application's own count is left alone.
      int32_t integers = 0;
      for (int32_t i = 0; i < *arg5; ++i)
        if (static_cast<const int32_t *>(arg1)[i] <= KJIA_LAST) ++integers;
      c.sentIntCount = std::min(integers, *arg6);
    }
    if (!describe_request(c)) break;
    if (type == zstCALL_DISCONNECT && s->Version < 4) break;
    const uint32_t size = std::min<uint32_t>(c.requestLength, static_cast<uint32_t>(s->MaxTransmissionSize));
    if (ccxAllocMem(s->Conv, 0, size, &buffer) != 0 || buffer == nullptr) {
      *compCode = KJCC_FAILED, *reason = KJRC_STORAGE_NOT_AVAILABLE;
      buffer = nullptr;
      break;
    }
    rc = send_request(c, buffer, size);
    ccxFreeMem(s->Conv, buffer);
    buffer = nullptr;
    if (rc != 0) break;
    s->SendingTurn = 0;
    rc = receive_reply(c);
  } while (false);
  if (wa->Error.Code != 0) (void)rrxReportError(xcsIC_MINI_SUBPOOL, &wa->Error, 0);
  if (rc != 0 && *compCode != KJCC_FAILED) *compCode = KJCC_FAILED, *reason = KJRC_CONNECTION_BROKEN;
  conn->State &= ~zstCONN_IN_PROGRESS;
  if (*reason == KJRC_CONNECTION_BROKEN) conn->State |= zstCONN_BROKEN;
  if (rc != 0) zstEndClientSession(wa);
  return rc;
}
