// What a control command shows on standard error, as the tests of the control
// commands read it: each message's number and inserts, from an install tree
// whose lib has no catalogue (the catalogue's own text for a missing
// catalogue, or the line "AKJnnnn"). The tests compare those, never wording.
// (QueueManagerFixture::RemoveCatalogue makes such a tree.)
#ifndef KJM_TESTS_CONTROL_COMMAND_OUTPUT_H
#define KJM_TESTS_CONTROL_COMMAND_OUTPUT_H

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kjmtest {

// One message a command showed: its number and inserts (only the number for an "AKJnnnn" line).
struct Message {
  uint32_t id = 0;
  long arith1 = 0, arith2 = 0;
  std::string text1, text2, text3;
  bool numberOnly = false;
};

inline std::string Describe(const std::vector<Message> &messages) {
  std::ostringstream out;
  for (const Message &m : messages) {
    out << std::hex << m.id << std::dec;
    if (!m.numberOnly) out << "(" << m.arith1 << "," << m.arith2 << ",'" << m.text1 << "','" << m.text2 << "')";
    out << " ";
  }
  return out.str();
}

// The messages of a command's standard error, in order, as a catalogue-less run shows them.
inline std::vector<Message> Messages(const std::string &said) {
  std::string text;
  std::istringstream in(said);
  for (std::string line; std::getline(in, line);) {
    static const std::regex numberLine("AKJ([0-9A-F]{4})");
    std::smatch m;
    // An "AKJnnnn" line stands alone; the catalogue's own text is cut into lines at its blanks.
    text += std::regex_match(line, m, numberLine) ? "\x01" + m[1].str() + "\x01 " : line + " ";
  }
  static const std::regex message(
      "\x01([0-9A-F]{4})\x01|message id hexadecimal ([0-9A-F]+), with inserts (-?[0-9]+), (-?[0-9]+), "
      "(.*?), (.*?),? and (.*?)\\.(?= |$)");
  std::vector<Message> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), message); it != std::sregex_iterator(); ++it) {
    const std::smatch &m = *it;
    Message msg;
    if (m[1].matched) {
      msg.id = static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16));
      msg.numberOnly = true;
    } else {
      msg.id = static_cast<uint32_t>(std::stoul(m[2].str(), nullptr, 16));
      msg.arith1 = std::stol(m[3].str());
      msg.arith2 = std::stol(m[4].str());
      msg.text1 = m[5].str();
      msg.text2 = m[6].str();
      msg.text3 = m[7].str();
    }
    out.push_back(msg);
  }
  return out;
}

// The numbers of the messages, in order.
inline std::vector<uint32_t> Ids(const std::vector<Message> &messages) {
  std::vector<uint32_t> ids;
  for (const Message &m : messages) ids.push_back(m.id);
  return ids;
}

}  // namespace kjmtest

#endif
