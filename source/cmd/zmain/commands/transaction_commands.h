/*
 * What the transaction commands (dspkjtrn, rsvkjtrn) share: a numbered
 * message as one line of the listing, and an XID as the listing prints it.
 * Single-threaded, as the commands are.
 */
#ifndef TRANSACTION_COMMANDS_H
#define TRANSACTION_COMMANDS_H

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "command_connection.h"
#include "ffst.h"
#include "kernel_interface.h"
#include "messages.h"

namespace zsl {

inline constexpr uint16_t kControlComponent = 32;
inline constexpr size_t kMessageBuffer = 1024;
inline constexpr size_t kXidLength = 140;
inline constexpr size_t kXidData = 128;
static_assert(sizeof(XID) == kXidLength, "an XID is 140 bytes");

// One catalogue message on a line of standard output: 0, or 0x20800893 when it cannot be had.
inline ReturnCode print_message(ReturnCode message, MessageInserts inserts, uint16_t function) {
  char text[kMessageBuffer] = {};
  const ReturnCode got = xcsGetMessage(message, xcsMSG_PREFIX, inserts, text, sizeof text, nullptr, nullptr);
  if (got == xecE_E_MSG_FILE_NOT_LOADED) {
    // Without a catalogue the number alone still tells the user which line it was.
    std::snprintf(text, sizeof text, "AKJ%-4.4x", message & 0xFFFFu);
  } else if (xecRC_CLASS(got) != xecCLASS_INFO && xecRC_CLASS(got) != xecCLASS_WARNING && got != 0) {
    xcsFFST(kControlComponent, function, 1, got, xcsInserts(message), nullptr, 0, 0);
    return lrcE_UNEXPECTED_ERROR;
  }
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
  std::printf("%s\n", text);
  return 0;
}

// The XID's three lines. A length outside the data is cut to it: a damaged record prints no further.
inline void print_xid(const XID &xid) {
  std::printf("    XID: formatID %ld, gtrid_length %ld, bqual_length %ld\n", static_cast<long>(xid.FormatId),
              static_cast<long>(xid.GtridLength), static_cast<long>(xid.BqualLength));
  const auto clamp = [](int32_t v, size_t limit) { return v < 0 ? 0u : static_cast<size_t>(v) > limit ? limit : static_cast<size_t>(v); };
  const size_t gtrid = clamp(xid.GtridLength, kXidData);
  const size_t bqual = clamp(xid.BqualLength, kXidData - gtrid);
  const auto bytes = [&](const char *title, size_t from, size_t count) {
    std::printf("%s", title);
    for (size_t i = 0; i < count; ++i) std::printf("%02X", static_cast<unsigned char>(xid.Data[from + i]));
    std::printf("]\n");
  };
  bytes("         gtrid [", 0, gtrid);
  bytes("         bqual [", gtrid, bqual);
}

}  // namespace zsl

#endif
