/*
 * Command exit codes (exit_codes.h): two fixed tables that scripts rely on,
 * and the message shown for an exit code. No shared state, no locks.
 */
#include <cstdio>

#include "exit_codes.h"
#include "ffst.h"
#include "messages.h"
#include "trace.h"

namespace {

struct CodeRow {
  uint32_t code;
  uint32_t mapped;
};

// Internal codes and reasons with an exit code of their own (the codes
// 0x7001 to 0x70FE and 0x20007091 to 0x20007097 are ranges, handled apart).
constexpr CodeRow kToExit[] = {
    {0, 0},
    {2035, 119},       {0x208007F3, 119},
    {2056, 70},        {0x20800808, 70},
    {2058, 72},        {0x2080080A, 72},
    {2059, 40},        {0x2080080B, 40},
    {2071, 69},        {0x20800817, 69},
    {2085, 133},       {0x20800825, 133},
    {2162, 49},        {0x20800872, 49},
    {0x10007020, 32},  {0x20007018, 24},
    {0x20007022, 34},  {0x20007023, 35},
    {0x20007055, 85},  {0x20007069, 105},
    {0x20007087, 135}, {0x20007207, 519},
    {0x20807070, 112}, {0x40007072, 114},
};

// Exit codes (plus 0x7000) and the messages that tell of them.
constexpr CodeRow kToMessage[] = {
    {0x7003, 0x8106},     {0x7005, 0x10008107}, {0x7007, 0x8109},     {0x7008, 0x20008110},
    {0x7010, 0x20008118}, {0x7018, 0x20007018}, {0x7020, 0x10007020}, {0x7022, 0x20007022},
    {0x7023, 0x20007023}, {0x7028, 0x20008146}, {0x7030, 0x7030},     {0x7031, 0x10008108},
    {0x7045, 0x20008103}, {0x7046, 0x20008153}, {0x7047, 0x20008101}, {0x7048, 0x20007048},
    {0x7049, 0x8001},     {0x7050, 0x8002},     {0x7051, 0x8003},     {0x7052, 0x8004},
    {0x7055, 0x20007055}, {0x7069, 0x20007069}, {0x7070, 0x20807070}, {0x7072, 0x40007072},
    {0x709B, 0x20008070}, {0x709C, 0x20008071}, {0x709D, 0x20008069}, {0x7207, 0x20007207},
};

constexpr uint32_t kMessageBufferLength = 1024;

}  // namespace

extern "C" void zutMapRCTo8bit(uint32_t *code) noexcept {
  xtrFNC_ENTRY(KJFN_zutMapRCTo8bit);
  const uint32_t in = *code;
  uint32_t out = zutEXIT_UNEXPECTED;
  if (in >= 0x7001 && in <= 0x70FE) {
    out = in - 0x7000;
  } else if (in >= 0x20007091 && in <= 0x20007097) {
    out = 145 + (in - 0x20007091);
  } else {
    for (const CodeRow &row : kToExit)
      if (row.code == in) out = row.mapped;
  }
  *code = out;
  xtrFNC_EXIT(KJFN_zutMapRCTo8bit, out);
}

extern "C" void zutMapRCFrom8bit(uint32_t *code) noexcept {
  xtrFNC_ENTRY(KJFN_zutMapRCFrom8bit);
  uint32_t out = *code;
  if (out != 0) {
    out += 0x7000;
    uint32_t message = out + 0x20000000u;
    for (const CodeRow &row : kToMessage)
      if (row.code == out) message = row.mapped;
    out = message;
  }
  *code = out;
  xtrFNC_EXIT(KJFN_zutMapRCFrom8bit, out);
}

extern "C" void zutDisplayCSPError(SubpoolHandle subpool, uint32_t exitCode, ReturnCode reported,
                                   MessageInserts inserts) noexcept {
  xtrFNC_ENTRY(KJFN_zutDisplayCSPError);
  ReturnCode rc = 0;
  if (exitCode != 0) {
    ReturnCode message = reported;
    // A reported code that is a message of its own is shown as it is.
    if (exitCode != zutEXIT_UNEXPECTED || (reported & xecRC_NO_MESSAGE_BIT) != 0 || reported < 0x5001) {
      message = exitCode;
      zutMapRCFrom8bit(&message);
      inserts.Arith1 = reported;
    }
    rc = xcsDisplayMessageForSubpool(subpool, message, inserts, xcsDEST_STDERR);
    if (rc != 0 && rc != xecE_E_NO_DISP_MSG) {
      char text[kMessageBufferLength];
      ReturnCode grc = xcsGetMessage(message, xcsMSG_PREFIX, inserts, text, sizeof text, nullptr, nullptr);
      if (grc == 0 || xecRC_CLASS(grc) == xecCLASS_WARNING || grc == 0x20806130u) {
        std::fprintf(stderr, "%s", text);
        std::fflush(stderr);
      } else {
        xcsFFSTUnexpectedRC(KJFN_zutDisplayCSPError, 1, grc);
      }
    }
  }
  xtrFNC_EXIT(KJFN_zutDisplayCSPError, rc);
}
