/*
 * The channel work area, its error record and the reporting of that record.
 *
 * Records owned: none beyond the caller's blocks; nothing is locked. A crash
 * leaves nothing behind: both blocks live in the memory of one thread.
 */
#include "channel_work_area.h"

#include <cctype>
#include <cstring>

#include "configuration/comms_configuration.h"
#include "conversations/conversations.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "messages.h"
#include "session/channel_session.h"
#include "trace.h"

namespace {

// Codes that only ever reach standard error: usage texts, start-up notices and
// answers a user asked for at a terminal.
constexpr uint32_t kStandardErrorOnly[] = {
    0x9499,     0x9597,     0x9598,     0x10009226, 0x10009501,
    0x10009537, 0x10009595, 0x20009214, 0x20009223, 0x20009596,
};

constexpr uint32_t kDestinationStderr = 32;
constexpr uint32_t kDestinationStderrDated = 0xF0000040u;
constexpr uint32_t kDestinationErrorLog = 0xF0000002u;
constexpr uint32_t kInternalCodeBit = 0x00800000u;

// Fills one text insert and its length byte; out must hold 256 bytes. "ABC  " with length 5 is
// copied whole, then trimmed to n = 3 with the NUL at out[3]. A null text still writes the NUL and
// a zero length, so an older text does not survive.
void store_text(const char *text, int32_t length, uint8_t *outLength, char *out) {
  size_t n = 0;
  if (text != nullptr && length != 0) {
    // Any negative length means NUL-terminated; a positive one is taken as given, so that many
    // bytes, up to 255, must be readable.
    n = length < 0 ? strnlen(text, rrxERROR_TEXT_MAX) : static_cast<size_t>(length);
    // The cut keeps the NUL inside the 256-byte array and the count inside a uint8_t.
    if (n > rrxERROR_TEXT_MAX) n = rrxERROR_TEXT_MAX;
    std::memcpy(out, text, n);
  }
  while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\0')) --n;
  out[n] = '\0';
  *outLength = static_cast<uint8_t>(n);
}

bool standard_error_only(uint32_t code) {
  for (uint32_t c : kStandardErrorOnly)
    if (c == code) return true;
  return false;
}

}  // namespace

extern "C" void rrxInitErrorRecord(ChannelErrorRecord *record) noexcept {
  std::memset(record, 0, sizeof *record);
  std::memcpy(record->StrucId, "RERR", 4);
}

extern "C" void rrxInitWorkArea(ChannelWorkArea *wa, const char *qmName) noexcept {
  // The zero fill must come first, since everything below sets values that it would wipe.
  std::memset(wa, 0, sizeof *wa);
  std::memcpy(wa->StrucId, "RWRK", 4);
  rrxInitErrorRecord(&wa->Error);
  std::memset(wa->QMgrName, ' ', sizeof wa->QMgrName);
  if (qmName != nullptr) {
    // The name needs no NUL when it fills all 48 bytes. "QM1" copies 3 bytes and leaves 45 blanks.
    size_t n = strnlen(qmName, sizeof wa->QMgrName);
    std::memcpy(wa->QMgrName, qmName, n);
  }
  // Zero does not mean "not connected" here, so the handle needs its own value.
  wa->Hconn = -1;
  wa->Subpool = xcsIC_SYSTEM_SUBPOOL;
  wa->StatusSet = NULL_HSHMEMS;
  wa->StatusMutex = NULL_HMTX;
  wa->DefinitionMutex = NULL_HMTX;
  cccPresetConfig(&wa->Config);
}

extern "C" ReturnCode rrxError(ChannelErrorRecord *record, uint32_t code, int32_t number1,
                               int32_t number2, int32_t length1, const char *text1,
                               int32_t length2, const char *text2, int32_t length3,
                               const char *text3) noexcept {
  xtrFNC_ENTRY(KJFN_rrxError);
  // Traced before the record is tested, so a failure the record does not take still shows in the
  // trace. Null texts become "" because %.*s must not be given a null pointer.
  xtrPARMS(KJFN_rrxError, 0, "rc(%08X) values(%d,%d) texts(%.*s)(%.*s)(%.*s)", code, number1,
           number2, length1 < 0 ? rrxERROR_TEXT_MAX : length1, text1 != nullptr ? text1 : "",
           length2 < 0 ? rrxERROR_TEXT_MAX : length2, text2 != nullptr ? text2 : "",
           length3 < 0 ? rrxERROR_TEXT_MAX : length3, text3 != nullptr ? text3 : "");
  // The first real failure of an operation is the one worth reporting; a
  // warning only stands until something worse happens.
  if (record != nullptr && (record->Code == 0 || rrxCLASS(record->Code) == 0x10)) {
    // Example: 0x10009226 has class 0x10, so a later 0x20009214 replaces it; a 0x20009223 after
    // that is dropped. A code of class 0, such as 0x9499, is not a warning and also stays.
    record->Code = code;
    record->Number1 = number1;
    record->Number2 = number2;
    store_text(text1, length1, &record->Text1Length, record->Text1);
    store_text(text2, length2, &record->Text2Length, record->Text2);
    store_text(text3, length3, &record->Text3Length, record->Text3);
  }
  xtrFNC_EXIT(KJFN_rrxError, 0);
  return 0;
}

extern "C" ReturnCode rrxReportError(SubpoolHandle subpool, ChannelErrorRecord *record,
                                     uint32_t destination) noexcept {
  xtrFNC_ENTRY(KJFN_rrxReportError);
  ReturnCode rc = 0;
  if (record != nullptr && record->Code != 0) {
    if ((record->Code & kInternalCodeBit) != 0) {
      // The code is saved in Number1 before it is replaced, and both happen before the inserts are
      // built. With 0x20800001 the message carries that value as its first number, and the earlier
      // Number1 is lost. Number2 and the texts are kept.
      record->Number1 = static_cast<int32_t>(record->Code);
      record->Code = rrcE_UNEXPECTED_RETURN_CODE;
    }
    MessageInserts inserts = xcsInserts(static_cast<uint32_t>(record->Number1),
                                        static_cast<uint32_t>(record->Number2), record->Text1,
                                        record->Text2, record->Text3);
    if (destination == 0) {
      rc = xcsDisplayMessageForSubpool(subpool, record->Code, inserts, kDestinationErrorLog);
    } else if (standard_error_only(record->Code)) {
      rc = xcsDisplayMessageForSubpool(subpool, record->Code, inserts, kDestinationStderr);
    } else {
      // The result of this standard error copy is dropped; the caller gets the result for the
      // requested destination.
      xcsDisplayMessageForSubpool(subpool, record->Code, inserts, kDestinationStderrDated);
      rc = xcsDisplayMessageForSubpool(subpool, record->Code, inserts, destination);
    }
    // Cleared whatever the display calls returned, so a second report does nothing and the next
    // failure can be recorded.
    record->Code = 0;
  }
  xtrFNC_EXIT(KJFN_rrxReportError, rc);
  return rc;
}

extern "C" ReturnCode rriCommsError(ChannelWorkArea *wa, ReturnCode) noexcept {
  xtrFNC_ENTRY(KJFN_rriCommsError);
  // Work area, session, conversation and record may each be null; the chain then ends in a null
  // source and nothing moves.
  ChannelSession *s = wa != nullptr ? wa->Session : nullptr;
  Conversation *conv = s != nullptr ? s->Conv : nullptr;
  ChannelErrorRecord *from = conv != nullptr ? conv->Error : nullptr;
  // A conversation may point at the work area's own record. Without this test the copy would
  // overlap itself and the clearing below would erase the failure. The class test is the rule of
  // rrxError: a recorded non-warning stays, and the source then keeps its code too.
  if (from != nullptr && from != &wa->Error &&
      (wa->Error.Code == 0 || rrxCLASS(wa->Error.Code) == 0x10)) {
    std::memcpy(&wa->Error, from, sizeof wa->Error);
    // Only after the copy may the source lose its code; its numbers and texts stay. Forwarded is
    // set in the source, while the work area's copy holds the value from before.
    from->Code = 0;
    from->Forwarded = 1;
  }
  xtrFNC_EXIT(KJFN_rriCommsError, 0);
  return 0;
}

// Does not stop at a NUL, so length must not exceed the buffer; zero or a negative length changes
// nothing. The cast matters because toupper is undefined for negative char values other than EOF.
extern "C" ReturnCode cccUpper(char *buffer, int32_t length) noexcept {
  for (int32_t i = 0; i < length; ++i)
    buffer[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buffer[i])));
  return 0;
}

extern "C" ReturnCode cccLower(char *buffer, int32_t length) noexcept {
  for (int32_t i = 0; i < length; ++i)
    buffer[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(buffer[i])));
  return 0;
}
