// Fuzz target: a partner's status segment read by rriAnalyseErrorSegment, and
// the status this side makes from an arbitrary recorded failure read back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kjm_rc.h"
#include "segments/transmission_segments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ChannelSession session{};
  std::memcpy(session.ChannelName, "FUZZ.CHANNEL        ", 20);
  session.SequenceNumber = 7;
  session.SequenceWrap = 999999999;
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, "QM1");
  wa.Session = &session;
  // An exact copy, so that a read past the received length is seen by the sanitizers.
  std::vector<uint8_t> segment(data, data + size);
  ReturnCode rc = rriAnalyseErrorSegment(&wa, static_cast<uint32_t>(size), segment.data());
  if (rc != wa.Error.Code) std::abort();
  if (rc != 0 && (size < 36 || (segment[10] & rrtCF_ERROR_DATA) == 0)) std::abort();

  if (size >= 12) {
    uint32_t code;
    int32_t n1, n2;
    std::memcpy(&code, data, 4);
    std::memcpy(&n1, data + 4, 4);
    std::memcpy(&n2, data + 8, 4);
    // Mostly codes of the channel range, so that the table is reached.
    if ((data[0] & 3) != 0) code = 0x20009500u + (code & 0xFF);
    ChannelWorkArea sender;
    rrxInitWorkArea(&sender, "QM2");
    rrxError(&sender.Error, code, n1, n2, 0, nullptr, 0, nullptr, 0, nullptr);
    uint8_t status[40] = {};
    TransmissionSegmentHeader h;
    rriBuildHeader(&h, (data[1] & 1) != 0 ? rrtSEG_STATUS : rrtSEG_HEARTBEAT, rrtCF_ERROR_DATA, nullptr, 819);
    std::memcpy(status, &h, sizeof h);
    uint32_t length = 28;
    int32_t made = rriMakeErrorSegment(&sender, &length, status);
    if (made != 0 && length != 36 && length != 40) std::abort();
    if (made == 0 && length != 28) std::abort();
    ChannelWorkArea receiver;
    rrxInitWorkArea(&receiver, "QM1");
    receiver.Session = &session;
    ReturnCode back = rriAnalyseErrorSegment(&receiver, length, status);
    if ((made != 0) != (back != 0)) std::abort();
  }
  return 0;
}
