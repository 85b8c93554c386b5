/*
 * The results of a put copied back into the caller's descriptor and options.
 */
#ifndef PUT_RESULTS_H
#define PUT_RESULTS_H

#include "kjmc.h"
#include "xcs_types.h"

KJM_BEGIN_C

/*
 * zapPutResults: the record a put hands back, of which three areas are read.
 *   offset size
 *      224   24  the message identifier given to the message
 *      372  168  the descriptor's fields from UserIdentifier through
 *                OriginalLength, as the put left them
 *     1040   96  the resolved queue and queue manager names
 * The rest is the put's own.
 */
#define zapRESULTS_MSG_ID 224u
#define zapRESULTS_CONTEXT 372u
#define zapRESULTS_RESOLVED 1040u
#define zapRESULTS_LENGTH 1136u
typedef struct zapPutResults {
  uint8_t Bytes[zapRESULTS_LENGTH];
} zapPutResults;

/*
 * Copies the message identifier and the context fields into md and the
 * resolved names into pmo. Fields beyond the version md declares are left
 * alone. Returns 0.
 */
KJM_EXPORT ReturnCode zapUpdateApplMsgDesc(KJMD *md, KJPMO *pmo, zapPutResults results) KJM_NOEXCEPT;

KJM_END_C

#endif
