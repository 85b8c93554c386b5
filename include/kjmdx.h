/*
 * Data-conversion exits. A get with the convert option whose data has a
 * format the library does not convert itself loads the exit module named by
 * the format (cut at its first blank) from the queue manager's exit path and
 * calls its KJStart export with the block below, the message descriptor, the
 * input and the output. An exit may hand nested data back to the library with
 * KJXDX and convert characters with KJXCNVC.
 *
 * KJDXP, the exit parameter block (44 bytes):
 *   offset size  field
 *        0    4  StrucId "DXP "
 *        4    4  Version 1
 *        8    4  ExitOptions 0
 *       12    4  AppOptions     the application's get options
 *       16    4  Encoding       requested
 *       20    4  CodedCharSetId requested
 *       24    4  DataLength     in: data to convert; out: converted data
 *       28    4  CompCode       in: 1
 *       32    4  Reason         in: the current reason or 2119
 *       36    4  ExitResponse   in: 1; out: 0 converted, 1 not converted
 *       40    4  Hconn
 */
#ifndef KJMDX_H
#define KJMDX_H

#include "kjmc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KJDXP {
  char StrucId[4];
  int32_t Version;
  int32_t ExitOptions;
  int32_t AppOptions;
  int32_t Encoding;
  int32_t CodedCharSetId;
  int32_t DataLength;
  int32_t CompCode;
  int32_t Reason;
  int32_t ExitResponse;
  KJHCONN Hconn;
} KJDXP;

#define KJDXP_STRUC_ID "DXP "
#define KJDXP_VERSION_1 1
#define KJXDR_OK 0
#define KJXDR_CONVERSION_FAILED 1

/* What the exit module exports as KJStart. */
typedef void (*KJDataConvExit)(KJDXP *DataConvExitParms, KJMD *MsgDesc, int32_t InBufferLength, void *InBuffer,
                               int32_t OutBufferLength, void *OutBuffer);

/* Options of KJXCNVC: bits 4-7 the source integer encoding, bits 8-11 the target's. */
#define KJDCC_DEFAULT_CONVERSION 0x00000001
#define KJDCC_FILL_TARGET_BUFFER 0x00000002
#define KJDCC_SOURCE_ENC_NORMAL 0x00000010
#define KJDCC_SOURCE_ENC_REVERSED 0x00000020
#define KJDCC_TARGET_ENC_NORMAL 0x00000100
#define KJDCC_TARGET_ENC_REVERSED 0x00000200

KJMC_ENTRY void KJXDX(KJDXP *DataConvExitParms, KJMD *MsgDesc, int32_t InBufferLength, void *InBuffer,
                      int32_t OutBufferLength, void *OutBuffer);
KJMC_ENTRY void KJXCNVC(KJHCONN Hconn, int32_t Options, int32_t SourceCCSID, int32_t SourceLength,
                        const char *SourceBuffer, int32_t TargetCCSID, int32_t TargetLength, char *TargetBuffer,
                        int32_t *DataLength, int32_t *CompCode, int32_t *Reason);

KJMC_ASSERT(sizeof(KJDXP) == 44 && offsetof(KJDXP, DataLength) == 24 && offsetof(KJDXP, ExitResponse) == 36 &&
                offsetof(KJDXP, Hconn) == 40,
            "KJDXP layout");

#ifdef __cplusplus
}
#endif

#endif
