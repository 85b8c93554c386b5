/*
 * The command server's own queue: SYSTEM.ADMIN.COMMAND.QUEUE defined as a
 * local queue with the server's attributes when it is missing. One that
 * exists keeps its attributes (the define's 4001 counts as success).
 */
#include <cstring>
#include <iterator>

#include "command_server.h"
#include "command_server_block.h"
#include "trace.h"

namespace {

constexpr uint32_t kLocalQueue = 0x10001u;

// The 27 integer attributes, in the order they are handed over.
constexpr int32_t kIntegers[][2] = {
    {9, 0},          {10, 0},  {6, 0},  {5, 0},  {15, 5000}, {13, 4194304}, {22, 0}, {23, 1},  {4, 2},
    {8, 1},          {16, 0},  {21, 999999999}, {12, 0}, {24, 0}, {28, 1}, {29, 1}, {26, 0}, {40, 80},
    {41, 40},        {42, 1},  {43, 0}, {44, 0}, {54, 999999999}, {46, 0}, {34, 0}, {45, 1}, {61, 0}};
// The 7 character attributes and their lengths: 368 bytes in all.
constexpr int32_t kStrings[][2] = {{2013, 64}, {2012, 48}, {2019, 48}, {2008, 48}, {2023, 64}, {2029, 48}, {2030, 48}};

constexpr int32_t string_bytes() {
  int32_t n = 0;
  for (const auto &s : kStrings) n += s[1];
  return n;
}
static_assert(std::size(kIntegers) == 27 && std::size(kStrings) == 7 && string_bytes() == 368,
              "the command queue's 34 attributes");

}  // namespace

extern "C" void pcmCreateCommandQueue(KJHCONN hconn, int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_pcmCreateCommandQueue;
  xtrFNC_ENTRY(fid);
  int32_t selectors[std::size(kIntegers) + std::size(kStrings)];
  int32_t values[std::size(kIntegers)];
  char text[string_bytes()];
  size_t n = 0;
  for (const auto &i : kIntegers) {
    selectors[n] = i[0];
    values[n++] = i[1];
  }
  int32_t at = 0;
  for (const auto &s : kStrings) {
    selectors[n++] = s[0];
    // A blank name is one blank and NULs; the descriptions are blanks throughout.
    if (s[1] == 64) {
      std::memset(text + at, ' ', 64);
    } else {
      std::memset(text + at, '\0', 48);
      text[at] = ' ';
    }
    at += s[1];
  }
  ObjectSelector selector{};
  std::memcpy(selector.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  selector.Version = zsqOBJECT_SELECTOR_VERSION;
  selector.ObjectType = kLocalQueue;
  std::memset(selector.ObjectName, ' ', sizeof selector.ObjectName);
  std::memcpy(selector.ObjectName, pcmCSV_COMMAND_QUEUE, std::strlen(pcmCSV_COMMAND_QUEUE));
  std::memset(selector.AlternateUser.UserIdentifier, ' ', sizeof selector.AlternateUser.UserIdentifier);
  char like[48];
  std::memset(like, ' ', sizeof like);
  int32_t errors[std::size(selectors)] = {};
  lpiSPIDefine(hconn, 0, &selector, like, static_cast<int32_t>(std::size(selectors)), selectors,
               static_cast<int32_t>(std::size(values)), values, static_cast<int32_t>(sizeof text), text, errors,
               compCode, reason);
  if (*compCode == KJCC_FAILED && *reason == KJRCCF_OBJECT_ALREADY_EXISTS) {
    *compCode = KJCC_OK;
    *reason = 0;
  }
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
}
