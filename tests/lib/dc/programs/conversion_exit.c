/*
 * A data-conversion exit of the kind users write, copied by the tests under
 * the names of the formats it serves: "KJTEXIT" converts the characters with
 * KJXCNVC, "KJTCCSID" does the same and names another CCSID than the one
 * asked for, "KJTFAULT" faults.
 */
#include <string.h>

#include "kjmdx.h"

__attribute__((visibility("default"))) void KJStart(KJDXP *dxp, KJMD *md, int32_t inLength, void *in,
                                                    int32_t outLength, void *out) {
  if (memcmp(md->Format, "KJTFAULT", 8) == 0) {
    volatile int *nowhere = (volatile int *)0;
    *nowhere = 1;
  }
  int32_t length = 0, cc = 0, rs = 0;
  KJXCNVC(dxp->Hconn, KJDCC_DEFAULT_CONVERSION, md->CodedCharSetId, inLength, (const char *)in, dxp->CodedCharSetId,
          outLength, (char *)out, &length, &cc, &rs);
  dxp->CompCode = cc;
  dxp->Reason = rs;
  dxp->DataLength = length;
  dxp->ExitResponse = cc == KJCC_OK ? KJXDR_OK : KJXDR_CONVERSION_FAILED;
  if (memcmp(md->Format, "KJTCCSID", 8) == 0) md->CodedCharSetId = 1252;
}
