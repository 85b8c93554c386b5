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

  int32_t inLeft() const { return static_cast<int32_t>(inEnd - in); }
  int32_t outLeft() const { return static_cast<int32_t>(outEnd - out); }
  int32_t truncation() const { return (appOptions & kDcAcceptTruncated) != 0 ? 2079 : 2120; }
};

/* ---- primitives -------------------------------------------------------- */

KJM_EXPORT int32_t vwb_admin_extract(const uint8_t *stored, int32_t *value, int32_t encoding) noexcept;
KJM_EXPORT int32_t vwb_admin_insert(int32_t value, uint8_t *position, int32_t encoding) noexcept;
KJM_EXPORT int32_t vwb_admin_extract_short(const uint8_t *stored, int32_t *value, int32_t encoding) noexcept;
KJM_EXPORT int32_t vwb_admin_insert_short(int32_t value, uint8_t *position, int32_t encoding) noexcept;
KJM_EXPORT bool vxtIsUCS2(int32_t ccsid) noexcept;
KJM_EXPORT void vxtByteSwap(uint8_t *buffer, int32_t length) noexcept;
/* Converts a run of count integers of width bytes (4 or 2) at the positions; 0 or a reason. */
KJM_EXPORT int32_t dcIntegerRun(DcWork &w, int32_t count, int32_t width = 4) noexcept;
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
