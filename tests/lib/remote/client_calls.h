// Client call segments as a client writes them (byte order 2, one segment per
// call), for the tests and fuzz seeds of the server-connection agent: the
// connect, open, put, get, inquire, set and the calls without data, and the
// "UID " segment. Offsets are those of the call header: size field at 28
// (big-endian), completion code 32, reason 36, object handle 40.
#ifndef TESTS_REMOTE_CLIENT_CALLS_H
#define TESTS_REMOTE_CLIENT_CALLS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "initial_data.h"
#include "kjmc.h"
#include "scripted_peer.h"
#include "segments/transmission_segments.h"

namespace clienttest {

constexpr uint16_t kClientCcsid = 819;
constexpr size_t kMd1 = 324, kGmo1 = 72, kPmo1 = 128, kOd1 = 168;

inline std::string Blank(const std::string &s, size_t n) {
  std::string out(n, ' ');
  std::memcpy(&out[0], s.data(), s.size() < n ? s.size() : n);
  return out;
}

// The call's header and the fixed fields; body from offset 40. The size field is the larger of the
// call's length and reply.
inline std::string Call(uint8_t type, const std::string &body, uint32_t reply = 0, uint8_t flags = 0x30) {
  std::string s(40, '\0');
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&s[0]), type, flags, nullptr, kClientCcsid);
  s += body;
  if (s.size() < 44) s.resize(44, '\0');
  const uint32_t size = static_cast<uint32_t>(s.size()) > reply ? static_cast<uint32_t>(s.size()) : reply;
  for (int i = 0; i < 4; ++i) s[28 + i] = static_cast<char>(size >> (24 - 8 * i));
  return channeltest::WithLength(s);
}
inline std::string I32(int32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
template <typename T>
std::string Bytes(const T &t, size_t n) {
  return std::string(reinterpret_cast<const char *>(&t), n);
}

inline std::string Connect(const std::string &qm = "*", int32_t flags = 1, int32_t options = -1) {
  std::string b = I32(0) + Blank(qm, 48) + Blank("server_connection_test", 28) + I32(6) + std::string(32, '\0');
  b += I32(options >= 0 ? flags | 2 : flags);
  if (options >= 0) b += I32(options);
  return Call(0x81, b, 164);
}
inline std::string Od(const std::string &queue) {
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, Blank(queue, 48).data(), 48);
  return Bytes(od, kOd1);
}
inline std::string Open(const std::string &queue, int32_t options) { return Call(0x83, I32(0) + Od(queue) + I32(options)); }
inline std::string Close(int32_t hobj) { return Call(0x84, I32(hobj) + I32(0)); }
inline std::string Md() {
  KJMD md = KJMD_DEFAULT;
  md.Version = 1;
  md.CodedCharSetId = 0;
  return Bytes(md, kMd1);
}
inline std::string Pmo(int32_t options = KJPMO_NO_SYNCPOINT) {
  KJPMO pmo = KJPMO_DEFAULT;
  pmo.Options = options;
  return Bytes(pmo, kPmo1);
}
inline std::string Gmo(int32_t options, int32_t wait = 0) {
  KJGMO gmo = KJGMO_DEFAULT;
  gmo.Options = options;
  gmo.WaitInterval = wait;
  return Bytes(gmo, kGmo1);
}
inline std::string Put(int32_t hobj, const std::string &data) {
  return Call(0x86, I32(hobj) + Md() + Pmo() + I32(static_cast<int32_t>(data.size())) + data);
}
inline std::string Put1(const std::string &queue, const std::string &data) {
  return Call(0x87, I32(0) + Od(queue) + Md() + Pmo() + I32(static_cast<int32_t>(data.size())) + data);
}
inline std::string Get(int32_t hobj, int32_t bufferLength, int32_t options = KJGMO_NO_SYNCPOINT, int32_t wait = 0) {
  const std::string b = I32(hobj) + Md() + Gmo(options, wait) + I32(bufferLength);
  return Call(0x85, b, static_cast<uint32_t>(40 + b.size() + (bufferLength > 0 ? bufferLength : 0)));
}
inline std::string Inquire(int32_t hobj, const std::vector<int32_t> &selectors, int32_t ints, int32_t chars) {
  std::string b = I32(hobj) + I32(static_cast<int32_t>(selectors.size())) + I32(ints) + I32(chars);
  for (int32_t s : selectors) b += I32(s);
  return Call(0x89, b, static_cast<uint32_t>(57 + 4 * selectors.size() + 4 * ints + chars));
}
inline std::string Set(int32_t hobj, const std::vector<int32_t> &selectors, const std::vector<int32_t> &ints) {
  std::string b = I32(hobj) + I32(static_cast<int32_t>(selectors.size())) + I32(static_cast<int32_t>(ints.size())) + I32(0);
  for (int32_t s : selectors) b += I32(s);
  for (int32_t v : ints) b += I32(v);
  return Call(0x88, b);
}
inline std::string Bare(uint8_t type) { return Call(type, ""); }

// The client's user-id segment: user id, password and long user id, at version 5 or more 160 bytes.
inline std::string UserId(const std::string &user, const std::string &password = "") {
  std::string s(28, '\0');
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&s[0]), rrtSEG_USERID, 1, nullptr, kClientCcsid);
  std::string upper = Blank(user, 12);
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  s += "UID " + upper + Blank(password, 12) + Blank(user, 64) + std::string(40, '\0');
  return channeltest::WithLength(s);
}

// Completion code and reason of a reply.
inline int32_t Cc(const std::string &r) { return static_cast<int32_t>(channeltest::Le32(r, 32)); }
inline int32_t Reason(const std::string &r) { return static_cast<int32_t>(channeltest::Le32(r, 36)); }
inline uint32_t SizeField(const std::string &r) {
  uint32_t n = 0;
  for (int i = 0; i < 4 && 28u + i < r.size(); ++i) n = (n << 8) | static_cast<uint8_t>(r[28 + i]);
  return n;
}

// A client connection's initial data for the channel.
inline channeltest::Id ClientOffer(const std::string &channel, int32_t heartbeat = 300, int32_t maxMsgLength = 1000) {
  channeltest::Id o;
  o.control = rrtCF_ANSWER;
  o.flags |= rrtID_CLIENT;
  o.channel = channel;
  o.heartbeat = heartbeat;
  o.mml = maxMsgLength;
  return o;
}

// A reply of the type with the completion code and reason, its size field its length.
inline channeltest::SegmentCheck Replied(uint8_t type, int32_t cc, int32_t reason) {
  return [=](const std::string &s, std::string *why) {
    *why = "type " + std::to_string(channeltest::Byte(s, 9)) + " cc " + std::to_string(Cc(s)) + " reason " +
           std::to_string(Reason(s)) + " length " + std::to_string(s.size());
    return channeltest::Byte(s, 9) == type && Cc(s) == cc && Reason(s) == reason && SizeField(s) == s.size();
  };
}

}  // namespace clienttest

#endif
