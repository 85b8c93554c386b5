/*
 * The checks of the verb front ends that the fast path and the XA entry
 * points share with them, and the data-conversion entry the get front end
 * calls.
 *
 * No records, no locks; everything here runs on the connection's own thread.
 */
#ifndef ZST_VERB_FRONT_ENDS_H
#define ZST_VERB_FRONT_ENDS_H

#include "connection_blocks.h"
#include "kjmc.h"
#include "xcs_types.h"

KJM_BEGIN_C

/*
 * The object descriptor's addressability and record counts as open and
 * put-one check them: 2044, 2154, 2155, 2156. Nonzero when a check failed
 * (CompCode 2 and the reason are then set).
 */
KJM_EXPORT int32_t zstCheckODAddressability(const KJOD *objDesc, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
/*
 * The put options as put (isPutOne 0) and put-one check them: 2173, 2154,
 * 2159, 2156 (a put-one's options may carry no response records). Nonzero when
 * a check failed.
 */
KJM_EXPORT int32_t zstCheckPMOAddressability(const KJPMO *putOpts, int32_t isPutOne, int32_t *compCode,
                                             int32_t *reason) KJM_NOEXCEPT;
/*
 * A get with the unlock option: the BrowseUnlock slot, with the stop codes
 * mapped to 2195 and a lost connection broken on the application side.
 */
KJM_EXPORT void zstBrowseUnlock(PCD *pcd, KJHOBJ hobj, KJGMO *getOpts, int32_t *compCode,
                                int32_t *reason) KJM_NOEXCEPT;

/*
 * Converts a message got with the convert option in place to the encoding and
 * CCSID asked for, adjusting the descriptor, the data length, the returned
 * length (the bytes in the buffer) and the codes. Always 0; the outcome is in
 * the codes. Until the conversion services exist, a message whose encoding and
 * CCSID differ from those asked for comes back as it is, with CompCode 1 and
 * Reason 2119 unless the get already gave a warning.
 */
KJM_EXPORT int32_t vpiConvertData(KJHCONN hconn, int32_t encoding, int32_t ccsid, int32_t getOptions, KJMD *msgDesc,
                                  void *buffer, int32_t *dataLength, int32_t bufferLength, int32_t *compCode,
                                  int32_t *reason, int32_t *returnedLength) KJM_NOEXCEPT;

KJM_END_C

#endif
