/*
 * The library's data conversion: the primitives (integer runs, characters,
 * blank padding), the converters of the built-in formats and the format
 * dispatch shared by the get's conversion driver and KJXDX.
 *
 * Every converter works on one DcWork: an input and an output position with
 * their ends, both advancing as the converter goes. The output is the
 * application's buffer, so output bytes nothing writes keep what the get left
 * there. No records, no locks; each conversion is self-contained.
 */
#ifndef DC_DATA_CONVERSION_H
#define DC_DATA_CONVERSION_H

#include <cstddef>
#include <cstdint>

#include "kjmdx.h"
#include "xcs_types.h"

constexpr uint16_t kDcComponent = 22;
constexpr int32_t kDcAcceptTruncated = 0x00000040;

/* Internal codes of exit loading and calling. */
constexpr ReturnCode kDcModuleNotFound = 0x20007904;
constexpr ReturnCode kDcModuleMissing = 0x20007903;
constexpr ReturnCode kDcExitFaulted = 0x20007907;

struct DcWork {
  const uint8_t *in;
  const uint8_t *inEnd;
  uint8_t *out;
  uint8_t *outEnd;
  KJHCONN hconn;
  int32_t appOptions;
  int32_t msgEncoding, msgCcsid;
  int32_t reqEncoding, reqCcsid;
  int32_t compCode, reason; /* as the block came in */
  KJMD *md;                 /* the working descriptor */
  KJDXP *dxp;
  int8_t msgUcs2 = -1;      /* whether the message's CCSID is UCS-2, once asked (-1 not yet) */

  int32_t inLeft() const { return static_cast<int32_t>(inEnd - in); }
  int32_t outLeft() const { return static_cast<int32_t>(outEnd - out); }
  int32_t truncation() const { return (appOptions & kDcAcceptTruncated) != 0 ? 2079 : 2120; }
};

/* ---- primitives -------------------------------------------------------- */

/* A 32-bit integer stored in the encoding (2112 for an invalid one), and one written (2116). */
inline int32_t vwb_admin_extract(const uint8_t *stored, int32_t *value, int32_t encoding) noexcept {
  uint32_t v;
  __builtin_memcpy(&v, stored, 4);
  switch (encoding & 0xF) {
    case 1: *value = static_cast<int32_t>(__builtin_bswap32(v)); return 0;
    case 2: *value = static_cast<int32_t>(v); return 0;
    default: return 2112;
  }
}
inline int32_t vwb_admin_insert(int32_t value, uint8_t *position, int32_t encoding) noexcept {
  auto v = static_cast<uint32_t>(value);
  switch (encoding & 0xF) {
    case 1: v = __builtin_bswap32(v); break;
    case 2: break;
    default: return 2116;
  }
  __builtin_memcpy(position, &v, 4);
  return 0;
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "reversed integers are this machine's own");
KJM_EXPORT int32_t vwb_admin_extract_short(const uint8_t *stored, int32_t *value, int32_t encoding) noexcept;
KJM_EXPORT int32_t vwb_admin_insert_short(int32_t value, uint8_t *position, int32_t encoding) noexcept;
KJM_EXPORT bool vxtIsUCS2(int32_t ccsid) noexcept;
KJM_EXPORT void vxtByteSwap(uint8_t *buffer, int32_t length) noexcept;
/*
 * Converts a run of count integers of width bytes (4 or 2) at the positions: the
 * run covers the whole integers the input holds, cut to the output (then the
 * truncation code); equal integer encodings are a copy. 0 or a reason. Inline:
 * the walk of a command message calls it for every parameter.
 */
inline int32_t dcIntegerRun(DcWork &w, int32_t count, int32_t width = 4) noexcept {
  const int32_t available = w.inLeft(), room = w.outLeft();
  int32_t n = count < available / width ? count : available / width;
  int32_t result = 0;
  if (room < n * width) {
    n = room / width;
    result = w.truncation();
  }
  int32_t done = n * width;
  const int32_t from = w.msgEncoding & 0xF, to = w.reqEncoding & 0xF;
  if (from == to) {
    // Equal encodings are a copy, of what there is when the run is cut short.
    done = count * width;
    if (available < done) done = available;
    if (room < done) done = room;
    __builtin_memmove(w.out, w.in, static_cast<size_t>(done));
  } else if (to != 1 && to != 2) {
    return 2116;
  } else if (from != 1 && from != 2) {
    return 2112;
  } else if (width == 4) {
    // Input and output may be the same bytes: each word is read whole before it is written.
    for (int32_t i = 0; i < n; ++i) {
      uint32_t v;
      __builtin_memcpy(&v, w.in + 4 * i, 4);
      v = __builtin_bswap32(v);
      __builtin_memcpy(w.out + 4 * i, &v, 4);
    }
  } else {
    for (int32_t i = 0; i < n; ++i) {
      uint16_t v;
      __builtin_memcpy(&v, w.in + 2 * i, 2);
      v = __builtin_bswap16(v);
      __builtin_memcpy(w.out + 2 * i, &v, 2);
    }
  }
  w.in += done;
  w.out += done;
  return result;
}
KJM_EXPORT void vxtConvertCharsFn(KJHCONN hconn, uint32_t options, int32_t sourceCcsid, int32_t sourceEncoding,
                       int32_t sourceLength, const uint8_t *source, int32_t targetCcsid, int32_t targetEncoding,
                       int32_t targetLength, uint8_t *target, int32_t *dataLength, int32_t *compCode,
                       int32_t *reason) noexcept;
/* Maps a code of the character converter to completion code and reason. */
KJM_EXPORT void dcMapConverterCode(ReturnCode rc, int32_t *compCode, int32_t *reason) noexcept;
KJM_EXPORT int32_t vwb_space_pad(uint8_t **position, uint8_t *last, uint32_t ccsidType, int32_t targetEncoding) noexcept;
KJM_EXPORT int32_t vwb_string(DcWork &w) noexcept;
/* The process's CCSID, 850 when there is none. */
int32_t dcProcessCcsid() noexcept;
/* Shows a catalogue message through the connection's subpool (its error log). */
void dcIssueMessage(KJHCONN hconn, ReturnCode message, uint32_t first, uint32_t second) noexcept;

/* ---- converters -------------------------------------------------------- */

int32_t vwb_admin(DcWork &w) noexcept;
int32_t vwb_trigger(DcWork &w) noexcept;
void vwb_dead_letter(DcWork &w) noexcept;
void vwb_reference(DcWork &w) noexcept;
void vwb_ims_header(DcWork &w) noexcept;
int32_t vwb_ims_var_string(DcWork &w) noexcept;
void vwb_sap_header(DcWork &w) noexcept;
void vwb_rf_header(DcWork &w) noexcept;
void vwb_rf_header_2(DcWork &w) noexcept;

/* ---- dispatch and exits ------------------------------------------------ */

/* The built-in converters' formats, as the driver and KJXDX list them. */
bool dcIsBuiltIn(const char format[8]) noexcept;
int32_t vwaConvert(KJDXP *dxp, KJMD *md, int32_t inLength, const void *in, int32_t outLength, void *out) noexcept;
ReturnCode vqiLoadFunction(const char format[8], KJMD *md, SubpoolHandle subpool, KJDataConvExit *entry) noexcept;
ReturnCode vqiInvokeExit(KJDataConvExit entry, KJDXP *dxp, KJMD *md, int32_t inLength, void *in,
                         int32_t outLength, void *out) noexcept;
/* The connection's subpool, or the null subpool for a handle that is not the caller's. */
SubpoolHandle dcConnectionSubpool(KJHCONN hconn) noexcept;

#endif
