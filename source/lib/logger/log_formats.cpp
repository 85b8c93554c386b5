/*
 * Small routines of the log's file formats (log_formats.h): descriptors,
 * the page checksum, the header-copy choice and extent names. Pure: no
 * locks, no files.
 */
#include "log_formats.h"

#include <cstring>

#include "trace.h"

namespace {

void init_desc(LogFileDesc *desc, uint16_t headerLength, uint16_t checkOffset) {
  std::memset(desc, 0, sizeof *desc);
  desc->Stride = hlgPAGE_SIZE;
  desc->Fd = -1;
  hlgSetMapAddress(*desc, hlgMAP_NONE);
  desc->HeaderLength = headerLength;
  desc->CheckOffset = checkOffset;
}

}  // namespace

extern "C" void sqlpgihb(LogFileDesc *desc) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgihb);
  init_desc(desc, hlgLFH_BYTES, hlgLFH_CHECK_OFFSET);
  xtrFNC_EXIT(KJFN_sqlpgihb, 0);
}

extern "C" void sqlpgixb(LogFileDesc *desc) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgixb);
  init_desc(desc, hlgXHDR_BYTES, hlgXHDR_CHECK_OFFSET);
  xtrFNC_EXIT(KJFN_sqlpgixb, 0);
}

/*
 * A page with 20 or more free bytes has them zeroed first, so that the words
 * behind the data add nothing and only the words that hold data are read:
 * both ways give the XOR of all 1023 words over the same content.
 */
extern "C" uint32_t sqlpgsum(LogPage *page) noexcept {
  auto *bytes = reinterpret_cast<unsigned char *>(page);
  uint32_t words = hlgPAGE_DATA_END / 4u;
  const uint32_t used = page->used <= hlgPAGE_DATA ? page->used : hlgPAGE_DATA;
  if (hlgPAGE_DATA - used >= 20u) {
    std::memset(bytes + hlgPAGE_HEADER + used, 0, hlgPAGE_DATA - used);
    words = (used + 17u) / 4u;
  }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, bytes + 4u * i, 4);
    sum ^= w;
  }
  return sum;
}

extern "C" int hlgChooseHeaderCopy(int valid0, uint16_t counter0, int valid1, uint16_t counter1) noexcept {
  if (valid0 && valid1) return counter1 == static_cast<uint16_t>(counter0 + 1u) ? 1 : 0;
  if (valid0) return 0;
  if (valid1) return 1;
  return -1;
}

extern "C" void hlgExtentFileName(uint32_t number, char name[hlgEXTENT_NAME_LENGTH]) noexcept {
  std::memcpy(name, hlgEXTENT_NAME_TEMPLATE, hlgEXTENT_NAME_LENGTH);
  sqlpgufn(name, number);
}
