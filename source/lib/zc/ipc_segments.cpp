/*
 * Sending a body in pieces and reassembling it (ipc_segments.h).
 *
 * Records: the piece packets, which go back and forth between the two sides
 * (a piece, then the same packet as the request for the next piece); the
 * reassembly area in the receiver's private storage.
 *
 * Locks: none of its own; each send and receive takes what ipc_packets.cpp
 * takes.
 *
 * Trust: the receiver treats every byte of a piece as the other process's
 * claim. The packet's own block bounds its body, the set's packet size bounds
 * a piece, the first piece's total bounds the rest and the receiver's limit
 * bounds the total; all of it is checked before a byte is copied. A sender
 * that gets anything but a request for the next piece stops.
 *
 * Crash: a side that dies mid-body leaves the other waiting until its timeout;
 * the packet in flight stays in the set until the link or set is removed.
 */
#include "block_allocation.h"
#include "ipc_codes.h"
#include "ipc_internal.h"
#include "ipc_segments.h"
#include "private_storage.h"

namespace {

constexpr uint32_t kSegmentHeader = sizeof(IpcSegmentHeader);

// The body bytes that a packet's own block can hold; 0 when the block is not one.
uint32_t packet_room(const IpcPacket *p) {
  const auto *block = reinterpret_cast<const BlockHeader *>(reinterpret_cast<const char *>(p) - sizeof(BlockHeader));
  if (!zcqIsEye(block->StrucId, xstBLOCK_EYE) || block->Length < xstBLOCK_OVERHEAD + sizeof(IpcPacket)) return 0;
  return block->Length - xstBLOCK_OVERHEAD - static_cast<uint32_t>(sizeof(IpcPacket));
}

IpcSegmentHeader *segment_of(IpcPacket *p) { return static_cast<IpcSegmentHeader *>(zcpPacketBody(p)); }

// What the packet's header and its first bytes show, at most the segment header.
DumpTripletList *bad_message(const IpcPacket *p, uint32_t room) {
  const uint32_t body = p->BodyLength < room ? p->BodyLength : room;
  const uint32_t shown = body < kSegmentHeader ? body : kSegmentHeader;
  return xcsDumpList({{"Bad Message", p, static_cast<uint32_t>(sizeof(IpcPacket)) + shown}});
}

// The largest piece a side of the set sends: its packet size less the packet and
// segment headers.
uint32_t piece_limit(uint32_t packetSize) {
  return packetSize > zcpPACKET_OVERHEAD + kSegmentHeader ? zcpSEGMENT_DATA(packetSize) : 0;
}

struct Reassembly {
  char *Area = nullptr;
  uint32_t Total = 0;
  uint32_t Received = 0;
  bool First = true;
};

// Why a piece cannot be taken (its report's probe and comment), or 0.
uint32_t check_piece(const IpcPacket *p, uint32_t room, uint32_t maxLength, uint32_t limit,
                     const Reassembly &r, const char **why) {
  const IpcSegmentHeader *s = static_cast<const IpcSegmentHeader *>(zcpPacketBody(p));
  if (p->BodyLength > room) return *why = "packet body beyond its block", 11;
  if (p->BodyLength < kSegmentHeader) return *why = "piece shorter than its header", 12;
  if (!zcqIsEye(s->Identifier, "ZMSX") || s->Code != ipcZMSX) return *why = "not a piece of data", 13;
  if ((s->Flags & ~(zcpSEGMENT_FIRST | zcpSEGMENT_LAST)) != 0 ||
      ((s->Flags & zcpSEGMENT_FIRST) != 0) != r.First)
    return *why = "piece out of order", 14;
  if (r.First && (s->Total == 0 || s->Total > maxLength)) return *why = "total beyond the receiver's limit", 15;
  if (!r.First && s->Total != r.Total) return *why = "total differs from the first piece's", 16;
  if (s->Length == 0 || s->Length > p->BodyLength - kSegmentHeader) return *why = "piece beyond its packet", 17;
  if (s->Length > limit) return *why = "piece longer than the set's packets carry", 18;
  const uint32_t total = r.First ? s->Total : r.Total;
  if (s->Length > total - r.Received) return *why = "pieces beyond the announced total", 19;
  if (((s->Flags & zcpSEGMENT_LAST) != 0) != (r.Received + s->Length == total))
    return *why = "last flag disagrees with the total", 20;
  return 0;
}

}  // namespace

extern "C" ReturnCode zcpSendSegments(HSHMEMB link, HSHMEMB target, const void *body, uint32_t length,
                                      int32_t timeout) noexcept {
  xtrFNC_ENTRY(KJFN_zcpSendSegments);
  IpcLink *l = nullptr;
  IpcSetHeader *h = nullptr;
  ReturnCode rc = zcqResolveLink(link, &l, &h, KJFN_zcpSendSegments, 1);
  const uint32_t size = rc == 0 ? (l->Kind == zcpLINK_SERVER ? h->ReceiveSize : h->SendSize) : 0;
  const uint32_t limit = piece_limit(size);
  if (rc == 0 && (body == nullptr || length == 0 || limit == 0))
    rc = zcqReport(KJFN_zcpSendSegments, 2, zrcC_E_INVALID_PACKET_HANDLE, length, size);
  HSHMEMB hp = NULL_HSHMEMB;
  IpcPacket *p = nullptr;
  const char *from = static_cast<const char *>(body);
  for (uint32_t sent = 0; rc == 0;) {
    const uint32_t n = length - sent < limit ? length - sent : limit;
    const uint32_t flags = (sent == 0 ? zcpSEGMENT_FIRST : 0u) | (sent + n == length ? zcpSEGMENT_LAST : 0u);
    // A full piece asks for the whole packet size, so it never lands in a cached packet.
    if (zcqIsNull(hp)) {
      rc = zcpCreatePacket(link, size - zcpPACKET_OVERHEAD, &hp);
      if (rc == 0) rc = zcqAddress(hp, &p, KJFN_zcpSendSegments, 3);
      if (rc != 0) break;
    }
    IpcSegmentHeader *s = segment_of(p);
    std::memcpy(s->Identifier, "ZMSX", 4);
    s->Code = ipcZMSX;
    s->Reserved1 = s->Reserved2 = s->Reserved3 = 0;
    s->Flags = flags;
    s->Length = n;
    s->Total = length;
    std::memcpy(s + 1, from + sent, n);
    p->BodyLength = kSegmentHeader + n;
    rc = zcpSendOnLink(link, sent == 0 ? target : NULL_HSHMEMB, hp);
    if (rc != 0) break; // still ours: deleted below
    hp = NULL_HSHMEMB;
    sent += n;
    if ((flags & zcpSEGMENT_LAST) != 0) break;

    rc = zcpReceiveOnLink(link, &hp, nullptr, timeout);
    if (rc != 0) break;
    rc = zcqAddress(hp, &p, KJFN_zcpSendSegments, 4);
    if (rc != 0) break;
    const uint32_t room = packet_room(p);
    s = segment_of(p);
    if (p->BodyLength > room || p->BodyLength < kSegmentHeader || !zcqIsEye(s->Identifier, "ZRSX") ||
        s->Code != ipcZRSX) {
      rc = zcqReport(KJFN_zcpSendSegments, 5, zrcC_E_INVALID_PACKET_HANDLE, p->BodyLength, sent, "Bad Message",
                     bad_message(p, room));
      break;
    }
    // The request comes back in our own piece as a rule; one that cannot carry the
    // next piece (or a cached packet, which may not be sent on) is given up.
    if (room < size - zcpPACKET_OVERHEAD || zcqIsCachedPacket(h, hp)) {
      zcpDeletePacket(link, hp);
      hp = NULL_HSHMEMB;
    }
  }
  if (!zcqIsNull(hp)) zcpDeletePacket(link, hp);
  xtrFNC_EXIT(KJFN_zcpSendSegments, rc);
  return rc;
}

extern "C" ReturnCode zcpReceiveSegments(HSHMEMB link, HSHMEMB first, uint32_t maxLength, int32_t timeout,
                                         void **body, uint32_t *length) noexcept {
  xtrFNC_ENTRY(KJFN_zcpReceiveSegments);
  IpcLink *l = nullptr;
  IpcSetHeader *h = nullptr;
  Reassembly r;
  HSHMEMB hp = first;
  ReturnCode rc = zcqResolveLink(link, &l, &h, KJFN_zcpReceiveSegments, 1);
  if (rc == 0 && (body == nullptr || length == nullptr))
    rc = zcqReport(KJFN_zcpReceiveSegments, 2, zrcC_E_INVALID_PACKET_HANDLE);
  // Pieces to a server link come from the set's clients, and the other way round.
  const uint32_t limit =
      rc == 0 ? piece_limit(l->Kind == zcpLINK_SERVER ? h->SendSize : h->ReceiveSize) : 0;
  while (rc == 0) {
    IpcPacket *p = nullptr;
    rc = zcqAddress(hp, &p, KJFN_zcpReceiveSegments, 3);
    if (rc == 0 && !zcqIsEye(p->StrucId, "ZCPP"))
      rc = zcqReport(KJFN_zcpReceiveSegments, 4, zrcC_E_INVALID_PACKET_HANDLE);
    if (rc != 0) {
      hp = NULL_HSHMEMB; // not a packet: nothing to give back
      break;
    }
    const uint32_t room = packet_room(p);
    const char *why = nullptr;
    const uint32_t probe = check_piece(p, room, maxLength, limit, r, &why);
    const IpcSegmentHeader *s = segment_of(p);
    if (probe != 0) {
      rc = zcqReport(KJFN_zcpReceiveSegments, probe, zrcC_E_INVALID_PACKET_HANDLE,
                     p->BodyLength <= room && p->BodyLength >= kSegmentHeader ? s->Length : p->BodyLength,
                     p->BodyLength <= room && p->BodyLength >= kSegmentHeader ? s->Total : room, why,
                     bad_message(p, room));
      break;
    }
    if (r.First) {
      r.Total = s->Total;
      void *area = nullptr;
      ReturnCode m = xcsGetMem(zcqCOMPONENT, KJFN_zcpReceiveSegments, r.Total, 0, &area);
      if (m != 0) {
        rc = zcqSpaceRC(KJFN_zcpReceiveSegments, 5, m);
        break;
      }
      r.Area = static_cast<char *>(area);
      r.First = false;
    }
    std::memcpy(r.Area + r.Received, s + 1, s->Length);
    r.Received += s->Length;
    if (r.Received == r.Total) break;

    // The request for the next piece travels in the packet of this one, unless that
    // is a cached packet, which may not be sent on.
    if (zcqIsCachedPacket(h, hp)) {
      zcpDeletePacket(link, hp);
      hp = NULL_HSHMEMB;
      rc = zcpCreatePacket(link, kSegmentHeader, &hp);
      if (rc == 0) rc = zcqAddress(hp, &p, KJFN_zcpReceiveSegments, 6);
      if (rc != 0) break;
    }
    IpcSegmentHeader *ask = segment_of(p);
    std::memcpy(ask->Identifier, "ZRSX", 4);
    ask->Code = ipcZRSX;
    ask->Reserved1 = ask->Reserved2 = ask->Reserved3 = 0;
    ask->Flags = 0;
    ask->Length = 0;
    ask->Total = r.Total;
    p->BodyLength = kSegmentHeader;
    rc = zcpSendOnLink(link, NULL_HSHMEMB, hp);
    if (rc != 0) break;
    hp = NULL_HSHMEMB;
    rc = zcpReceiveOnLink(link, &hp, nullptr, timeout);
  }
  if (!zcqIsNull(hp)) zcpDeletePacket(link, hp);
  if (rc == 0) {
    *body = r.Area;
    *length = r.Total;
  } else {
    if (r.Area != nullptr) xcsFreeMem(zcqCOMPONENT, r.Area);
    if (body != nullptr) *body = nullptr;
    if (length != nullptr) *length = 0;
  }
  xtrFNC_EXIT(KJFN_zcpReceiveSegments, rc);
  return rc;
}
