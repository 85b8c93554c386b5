// A fake of the queue manager's transaction services for the tests of dspkjtrn: a module a test
// preloads into the command (LD_PRELOAD), whose connect, disconnect, resource-manager inquiry and
// internal in-doubt listing take the place of the application library's, so that the command
// prints global units of work in every state without a queue manager that holds them.
//
// Five resource managers, rmid 0 to 4, named RM.0 to RM.4 (more than the command's first buffer
// holds). Six units of work, i = 0..5: number 0,100+i; XID format 7, gtrid {0x9C, i}, bqual {0xAB};
// the error flag on unit 2; resource manager j in state (i + j) % 5 + 1. Every call is appended as a
// line to the file KJM_FAKE_TRANSACTIONS names: "rms <buffer length>", "xa <options> <records>".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The build hides symbols by default; these must take the library's place.
#define FAKE_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

constexpr int32_t kRms = 5, kUnits = 6, kRecordFixed = 156;
int32_t listed = 0;  // the units the listing has given so far

void record(const char *format, int32_t a, int32_t b) {
  const char *file = std::getenv("KJM_FAKE_TRANSACTIONS");
  if (file == nullptr) return;
  if (FILE *f = std::fopen(file, "a")) {
    std::fprintf(f, format, a, b);
    std::fclose(f);
  }
}

}  // namespace

FAKE_ENTRY void zrtKJCONN(const char *, int32_t *hconn, int32_t *compCode, int32_t *reason) {
  *hconn = 1;
  *compCode = 0;
  *reason = 0;
}

FAKE_ENTRY void KJDISC(int32_t *hconn, int32_t *compCode, int32_t *reason) {
  *hconn = -1;
  *compCode = 0;
  *reason = 0;
}

FAKE_ENTRY void lpiSPIInquireResourceMgrs(int32_t, int32_t bufferLength, void *buffer, int32_t *count,
                                          int32_t *required, int32_t *compCode, int32_t *reason) {
  record("rms %d\n", bufferLength, 0);
  *required = kRms * 36;
  *count = 0;
  if (bufferLength < *required) {
    *compCode = 2;
    *reason = 0x7036;
    return;
  }
  for (int32_t j = 0; j < kRms; ++j) {
    char entry[36];
    std::memset(entry, ' ', 32);
    entry[0] = 'R', entry[1] = 'M', entry[2] = '.', entry[3] = static_cast<char>('0' + j);
    std::memcpy(entry + 32, &j, 4);
    std::memcpy(static_cast<char *>(buffer) + 36 * j, entry, sizeof entry);
  }
  *count = kRms;
  *compCode = 0;
  *reason = 0;
}

FAKE_ENTRY void lpiSPIInquireXATransactions(int32_t, int32_t bufferLength, void *buffer, int32_t options,
                                            int32_t *rmCount, int32_t *records, int32_t *compCode,
                                            int32_t *reason) {
  if ((options & 1) != 0) listed = 0;
  const int32_t length = kRecordFixed + 8 * kRms;
  int32_t n = 0;
  for (; listed < kUnits && (n + 1) * length <= bufferLength; ++n, ++listed) {
    uint8_t *at = static_cast<uint8_t *>(buffer) + n * length;
    std::memset(at, 0, static_cast<size_t>(length));
    std::memcpy(at, "LXTR", 4);
    const uint32_t number[2] = {0, 100u + static_cast<uint32_t>(listed)};
    std::memcpy(at + 4, number, sizeof number);
    const int32_t xid[3] = {7, 2, 1};
    std::memcpy(at + 12, xid, sizeof xid);
    at[24] = 0x9C, at[25] = static_cast<uint8_t>(listed), at[26] = 0xAB;
    const uint32_t flag = listed == 2 ? 8u : 0u;
    std::memcpy(at + 152, &flag, 4);
    for (int32_t j = 0; j < kRms; ++j) {
      const int32_t pair[2] = {j, (listed + j) % 5 + 1};
      std::memcpy(at + kRecordFixed + 8 * j, pair, sizeof pair);
    }
  }
  record("xa %d %d\n", options, n);
  *rmCount = kRms;
  *records = n;
  const bool end = listed == kUnits;
  *compCode = end ? 1 : 0;
  *reason = end ? 0x7058 : 0;
}
