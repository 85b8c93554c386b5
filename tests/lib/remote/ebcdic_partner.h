// A big-endian EBCDIC partner's representation, made here byte by byte from
// tables of its own so that what a test sends or expects does not come from
// the conversion under test: byte order 1, encoding 273, CCSID 500 or 37.
#ifndef TESTS_REMOTE_EBCDIC_PARTNER_H
#define TESTS_REMOTE_EBCDIC_PARTNER_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace ebcdictest {

constexpr uint8_t kByteOrder = 1;
constexpr uint32_t kEncoding = 273;

// One character in CCSID 500 or 37: letters, digits and the marks our names and eye-catchers use
// are the same in both; the brackets and the exclamation mark are where they differ.
inline uint8_t Ebcdic(char c, uint32_t ccsid = 500) {
  if (c >= 'A' && c <= 'I') return static_cast<uint8_t>(0xC1 + (c - 'A'));
  if (c >= 'J' && c <= 'R') return static_cast<uint8_t>(0xD1 + (c - 'J'));
  if (c >= 'S' && c <= 'Z') return static_cast<uint8_t>(0xE2 + (c - 'S'));
  if (c >= 'a' && c <= 'i') return static_cast<uint8_t>(0x81 + (c - 'a'));
  if (c >= 'j' && c <= 'r') return static_cast<uint8_t>(0x91 + (c - 'j'));
  if (c >= 's' && c <= 'z') return static_cast<uint8_t>(0xA2 + (c - 's'));
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(0xF0 + (c - '0'));
  switch (c) {
    case '.': return 0x4B;
    case '_': return 0x6D;
    case '-': return 0x60;
    case '+': return 0x4E;
    case '(': return 0x4D;
    case ')': return 0x5D;
    case '[': return ccsid == 37 ? 0xBA : 0x4A;
    case ']': return ccsid == 37 ? 0xBB : 0x5A;
    case '!': return ccsid == 37 ? 0x5A : 0x4F;
    default: return 0x40;
  }
}
inline std::string Text(const std::string &s, uint32_t ccsid = 500) {
  std::string out;
  for (char c : s) out += static_cast<char>(Ebcdic(c, ccsid));
  return out;
}
// s blank-padded (or cut) to n characters, in EBCDIC.
inline std::string Field(const std::string &s, size_t n, uint32_t ccsid = 500) {
  std::string padded = s.substr(0, n);
  padded.resize(n, ' ');
  return Text(padded, ccsid);
}

inline void PutBe32(std::string &s, size_t at, uint32_t v) {
  if (s.size() < at + 4) s.resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
inline void PutBe16(std::string &s, size_t at, uint16_t v) {
  if (s.size() < at + 2) s.resize(at + 2, '\0');
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v);
}
inline void PutText(std::string &s, size_t at, const std::string &text, size_t n, uint32_t ccsid = 500) {
  if (s.size() < at + n) s.resize(at + n, '\0');
  s.replace(at, n, Field(text, n, ccsid));
}
inline uint32_t Be32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && at + i < s.size(); ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return at + 4 <= s.size() ? v : 0;
}
inline uint16_t Be16(const std::string &s, size_t at) {
  return at + 2 <= s.size() ? static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]))
                            : 0;
}

}  // namespace ebcdictest

#endif
