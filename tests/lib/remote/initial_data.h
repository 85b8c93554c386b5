// Initial data and status segments as a channel partner writes them, for the
// scripts of the scripted peer: a version-5 offer of this system's byte order
// unless a test changes a field.
#ifndef TESTS_REMOTE_INITIAL_DATA_H
#define TESTS_REMOTE_INITIAL_DATA_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "scripted_peer.h"
#include "segments/transmission_segments.h"

namespace channeltest {

constexpr uint16_t kOwnCcsid = 819;

struct Id {
  uint8_t type = 1, control = 0, byteOrder = 2;
  uint16_t headerCcsid = kOwnCcsid;
  uint8_t version = 5, flags = 0x05, errorFlags = 0, indicators = 0;
  uint16_t batch = 50;
  uint32_t mts = 32766, mml = 4194304, wrap = 999999999;
  std::string channel = "TO.QM1";
  uint8_t flags2 = 0x04, errorFlags2 = 0;
  uint16_t ccsid = kOwnCcsid;
  std::string qm = "PARTNER";
  int32_t heartbeat = 300;
  std::string Bytes() const {
    InitialDataSegment s;
    std::memset(&s, 0, sizeof s);
    rriBuildHeader(&s.Header, type, control, nullptr, headerCcsid);
    s.Header.ByteOrder = byteOrder;
    std::memcpy(s.StrucId, "ID  ", 4);
    s.Version = version, s.Flags = flags, s.ErrorFlags = errorFlags, s.ErrorIndicators = indicators;
    s.BatchSize = batch, s.MaxTransmissionSize = mts, s.MaxMessageLength = mml, s.SequenceWrap = wrap;
    std::memset(s.ChannelName, ' ', 20);
    std::memcpy(s.ChannelName, channel.data(), std::min<size_t>(20, channel.size()));
    s.Flags2 = flags2, s.ErrorFlags2 = errorFlags2, s.Ccsid = ccsid;
    std::memset(s.QMgrName, ' ', 48);
    std::memcpy(s.QMgrName, qm.data(), std::min<size_t>(48, qm.size()));
    s.HeartbeatInterval = heartbeat;
    std::string out(reinterpret_cast<const char *>(&s), rriInitialDataLength(version));
    return WithLength(out);
  }
};

// A 28-byte status segment, with status data naming the code when one is given.
inline std::string Status(uint8_t flags = 0, uint32_t code = 0, uint8_t type = rrtSEG_STATUS) {
  std::string s(28, '\0');
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&s[0]), type, flags, nullptr, kOwnCcsid);
  if (code != 0) {
    PutLe32(s, 28, 8);
    PutLe32(s, 32, code);
  }
  return WithLength(s);
}

// A responder's answer of initial data: its control flags, error indicators and version, in this side's
// form (ccsid 0: whatever its queue manager's is).
inline SegmentCheck AnsweredWith(uint8_t control, uint8_t indicators, uint8_t version = 5, uint16_t ccsid = kOwnCcsid) {
  return [=](const std::string &s, std::string *why) {
    *why = "type " + std::to_string(Byte(s, 9)) + " control " + std::to_string(Byte(s, 10)) + " indicators " +
           std::to_string(Byte(s, 35)) + " version " + std::to_string(Byte(s, 32)) + " length " +
           std::to_string(s.size()) + " ccsid " + std::to_string(Le16(s, 24));
    return Byte(s, 9) == 1 && Byte(s, 10) == control && Byte(s, 35) == indicators && Byte(s, 32) == version &&
           s.size() == rriInitialDataLength(version) && Byte(s, 8) == 2 && (ccsid == 0 || Le16(s, 24) == ccsid);
  };
}

}  // namespace channeltest

#endif
