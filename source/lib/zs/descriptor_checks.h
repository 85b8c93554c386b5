/*
 * The server side's checks of the call interface's public structures and
 * options: object descriptor, open and close options, message descriptor, get
 * options and put options.
 *
 * Each check sets CompCode and Reason to 0, then tests its rules in a fixed
 * order; the first failing rule sets CompCode 2 and its Reason (later rules run
 * only while CompCode is 0, except where a check says otherwise), so a call with
 * several faults always gets the same reason. Each returns the final Reason.
 *
 * The caller passes full-size copies (KJOD of version 3, KJMD of version 2, the
 * option structures in their latest version): the checks read the later-version
 * fields whatever the version field says. They change nothing but CompCode and
 * Reason, and only the put options check reads the connection's object table.
 */
#ifndef DESCRIPTOR_CHECKS_H
#define DESCRIPTOR_CHECKS_H

#include "connection_tables.h"
#include "kjmc.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* put1: 0 for an open, non-zero for a put-one. */
KJM_EXPORT int32_t zsqVerObjDescForOpen(const KJOD *pObjDesc, uint32_t put1, int32_t *pCompCode,
                                        int32_t *pReason) KJM_NOEXCEPT;

KJM_EXPORT int32_t zsqVerOptForOpen(int32_t options, const KJOD *pObjDesc, int32_t *pCompCode,
                                    int32_t *pReason) KJM_NOEXCEPT;

KJM_EXPORT int32_t zsqXChkOptAndDescForOpen(int32_t options, const KJOD *pObjDesc,
                                            int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;

KJM_EXPORT int32_t zsqVerOptForClose(int32_t options, int32_t *pCompCode,
                                     int32_t *pReason) KJM_NOEXCEPT;

KJM_EXPORT int32_t zsqVerMsgDescForPut(const KJMD *pMsgDesc, int32_t *pCompCode,
                                       int32_t *pReason) KJM_NOEXCEPT;

KJM_EXPORT int32_t zsqVerOptForGet(const KJGMO *pGetOpts, int32_t msgDescVersion,
                                   int32_t *pCompCode, int32_t *pReason) KJM_NOEXCEPT;

/*
 * The put options rules common to put and put-one. The context object handle
 * of options 0x100 and 0x200 must name a queue entry of the connection.
 */
KJM_EXPORT int32_t zsqVerOptForPutPut1(PerConnData *pPCD, const KJPMO *pPutOpts,
                                       int32_t msgDescVersion, int32_t *pCompCode,
                                       int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqVerOptForPut(PerConnData *pPCD, const KJPMO *pPutOpts,
                                   int32_t msgDescVersion, int32_t *pCompCode,
                                   int32_t *pReason) KJM_NOEXCEPT;
KJM_EXPORT int32_t zsqVerOptForPut1(PerConnData *pPCD, const KJPMO *pPutOpts,
                                    int32_t msgDescVersion, int32_t *pCompCode,
                                    int32_t *pReason) KJM_NOEXCEPT;

KJM_END_C

#endif
