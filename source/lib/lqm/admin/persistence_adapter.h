/*
 * What object administration asks of the persistence layer in a form its
 * entry points do not give yet: the file names of any object, scratch pads
 * included, cut to the caller's room; and the check that the log still
 * holds an object's media image and everything after it. Each is one small routine
 * over the entry points that exist, so that when the catalogue offers the
 * same directly only this file changes.
 *
 * No state; the locks are those of the entry points called.
 */
#ifndef LQM_ADMIN_PERSISTENCE_ADAPTER_H
#define LQM_ADMIN_PERSISTENCE_ADAPTER_H

#include "lqm/admin/admin_neighbours.h"

KJM_BEGIN_C

/*
 * The object's two file names (its directory, then its file below it; each
 * NUL-ended) and its 7-character kind. *room1 and *room2 hold the bytes each
 * buffer has with its NUL; a name longer than that is cut to fit and the
 * result is 0x10807473 (arcW_OUT_OF_SPACE). A name never becomes a path
 * here: every path is the one the catalogue made when it created the object
 * (its own transformation of the name), or a fixed one. 0, 0x10807473,
 * 0x10007472 (damaged, the names given), 0x20800825, the common codes.
 */
KJM_EXPORT ReturnCode kqaEnquireRealName(DapContext *context, const char name[48], uint32_t objectType, char *first,
                                         uint32_t *room1, char *second, uint32_t *room2, char kind[8],
                                         uint32_t *kindRoom) KJM_NOEXCEPT;

/*
 * Before a rebuild (qh the object's, null for the catalogue and the
 * authority admin object): 0 when the log holds the object's media image and
 * every record after it, or the log is not linear (the rebuild then refuses
 * by itself); otherwise 0x20007042 after message AKJ7042 in the error log,
 * which names the object and the first log extent that cannot be read.
 */
KJM_EXPORT ReturnCode kqaCheckLogFromImage(DapContext *context, QHandle *qh, uint32_t objectType) KJM_NOEXCEPT;

KJM_END_C

#endif
