// The repository requests waiting on a queue of the queue manager a test runs, decoded: by default
// the cluster transmission queue, where each message sits behind its transmission header (which
// names the queue manager it goes to), or a queue holding requests themselves (the command queue).
// The queue is browsed, so what a running repository manager sent stays where it was put.
#ifndef KJM_TEST_CLUSTER_MESSAGES_H
#define KJM_TEST_CLUSTER_MESSAGES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kjmc.h"
#include "kjmcf.h"

namespace kjmtest::cluster {

struct ClusterMessage {
  int32_t Code = 0;         // the request's command code
  std::string Name;         // the queue, subscription or queue manager it is about (2016, 5513, 2015)
  std::string Identifier;   // the queue manager identifier in it (2032)
  std::string Cluster;      // the first cluster it names (5500, else the channel's cluster)
  std::string Destination;  // the destination identifier in the request (5502)
  std::string TargetQMgr;   // the transmission header's remote queue manager; empty off a transmission queue
  std::string TargetQueue;  // the transmission header's remote queue; empty off a transmission queue
  uint32_t Sequence = 0;    // 5001, 0 when absent
  int32_t Kind = 0;         // 1084, the kind of definition: 2 published, 3 own receiver; 0 when absent
  int32_t Persistence = -1; // of the request's own descriptor
  int32_t Expiry = 0;       // of the request's own descriptor, tenths of a second or -1
  std::string Format;       // of the request's own descriptor
  std::vector<uint8_t> Body;  // the request, from its header on
};

inline std::string MessageText(const uint8_t *field, size_t length) {
  std::string s(reinterpret_cast<const char *>(field), length);
  const size_t end = s.find_last_not_of(std::string(" \0", 2));
  return end == std::string::npos ? "" : s.substr(0, end + 1);
}

// Decodes a request (from its structured-command header on) into m; false when it is none.
inline bool DecodeClusterRequest(const uint8_t *data, size_t length, ClusterMessage *m) {
  if (length < sizeof(KJCFH)) return false;
  KJCFH h;
  std::memcpy(&h, data, sizeof h);
  if (h.StrucLength != static_cast<int32_t>(sizeof h)) return false;
  m->Code = h.Command;
  m->Body.assign(data, data + length);
  std::string channelCluster;
  bool haveSequence = false;
  size_t at = sizeof h;
  for (int32_t i = 0; i < h.ParameterCount && at + 16 <= length; ++i) {
    int32_t word[4];
    std::memcpy(word, data + at, sizeof word);
    const int32_t type = word[0], strucLength = word[1], id = word[2];
    if (strucLength < 16 || at + static_cast<size_t>(strucLength) > length) return false;
    const uint8_t *p = data + at;
    if (type == KJCFT_INTEGER) {
      if (id == 5001 && !haveSequence) {
        m->Sequence = static_cast<uint32_t>(word[3]);
        haveSequence = true;
      }
      if (id == 1084 && m->Kind == 0) m->Kind = word[3];
    } else if (type == KJCFT_STRING && strucLength >= 20) {
      int32_t stringLength = 0;
      std::memcpy(&stringLength, p + 16, 4);
      if (stringLength < 0 || 20 + stringLength > strucLength) return false;
      const std::string text = MessageText(p + 20, static_cast<size_t>(stringLength));
      auto first = [&](std::string &field) {
        if (field.empty()) field = text;
      };
      switch (id) {
        case 2016: case 5513: m->Name = text; break;
        case 2015: first(m->Name); break;
        case 2032: first(m->Identifier); break;
        case 5502: first(m->Destination); break;
        case 5511: case 2029: if (channelCluster.empty()) channelCluster = text; break;
        default: break;
      }
    } else if (type == KJCFT_STRING_LIST && strucLength >= 24 && id == 5500) {
      int32_t count = 0, stringLength = 0;
      std::memcpy(&count, p + 16, 4);
      std::memcpy(&stringLength, p + 20, 4);
      if (count > 0 && stringLength > 0 && 24 + static_cast<int64_t>(count) * stringLength <= strucLength)
        m->Cluster = MessageText(p + 24, static_cast<size_t>(stringLength));
    }
    at += static_cast<size_t>(strucLength);
  }
  if (m->Cluster.empty()) m->Cluster = channelCluster;
  return true;
}

// Every repository request on the queue of the connected queue manager, in queue order; a
// message that is not one (another format, a damaged header) is left out.
inline std::vector<ClusterMessage> BrowseClusterMessages(KJHCONN hconn,
                                                         const char *queue = "SYSTEM.CLUSTER.TRANSMIT.QUEUE") {
  std::vector<ClusterMessage> out;
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, (std::string(queue) + std::string(48, ' ')).substr(0, 48).data(), 48);
  KJHOBJ hobj = 0;
  int32_t cc = 0, reason = 0;
  KJOPEN(hconn, &od, KJOO_BROWSE | KJOO_FAIL_IF_QUIESCING, &hobj, &cc, &reason);
  if (cc == KJCC_FAILED) return out;
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    KJMD md = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    gmo.Options = KJGMO_BROWSE_NEXT | KJGMO_NO_SYNCPOINT | KJGMO_ACCEPT_TRUNCATED_MSG;
    int32_t length = 0;
    KJGET(hconn, hobj, &md, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &reason);
    if (cc == KJCC_FAILED) break;
    size_t size = std::min(static_cast<size_t>(length), buffer.size());
    const uint8_t *data = buffer.data();
    ClusterMessage m;
    KJMD inner = md;
    if (std::memcmp(md.Format, "KJXMIT  ", 8) == 0) {
      // The transmission header: "XQH ", version, remote queue (48), remote queue manager (48),
      // then the request's own descriptor (version-1 part, 324 bytes); a KJMDE may follow it.
      constexpr size_t kHeader = 428, kDescriptor = 104;
      if (size < kHeader || std::memcmp(data, "XQH ", 4) != 0) continue;
      m.TargetQueue = MessageText(data + 8, 48);
      m.TargetQMgr = MessageText(data + 56, 48);
      std::memcpy(&inner, data + kDescriptor, 324);
      data += kHeader;
      size -= kHeader;
      if (std::memcmp(inner.Format, "KJHMDE  ", 8) == 0) {
        KJMDE mde;
        if (size < sizeof mde) continue;
        std::memcpy(&mde, data, sizeof mde);
        if (mde.StrucLength < static_cast<int32_t>(sizeof mde) || static_cast<size_t>(mde.StrucLength) > size) continue;
        std::memcpy(inner.Format, mde.Format, 8);
        data += mde.StrucLength;
        size -= static_cast<size_t>(mde.StrucLength);
      }
    }
    m.Persistence = inner.Persistence;
    m.Expiry = inner.Expiry;
    m.Format = std::string(inner.Format, 8);
    if (m.Format != "KJADMIN ") continue;
    if (DecodeClusterRequest(data, size, &m)) out.push_back(std::move(m));
  }
  KJCLOSE(hconn, &hobj, KJCO_NONE, &cc, &reason);
  return out;
}

}  // namespace kjmtest::cluster

#endif
