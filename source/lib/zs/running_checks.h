/*
 * What a control command asks before it acts on a queue manager: whether the
 * queue manager runs, and whether any process is still attached to its IPC
 * subpool.
 */
#ifndef RUNNING_CHECKS_H
#define RUNNING_CHECKS_H

#include "xcs_types.h"

KJM_BEGIN_C

/* The main subpool's attributes and the IPC subpool's, as the commands create them. */
#define zslMAIN_SUBPOOL_ATTRIBUTES 0x2203u
#define zslIPCC_SUBPOOL_ATTRIBUTES 0x4108u

/*
 * The state of the queue manager whose main subpool is named name under the
 * prefix, as the message number the command shows: 0x7005 running; 0x7031
 * ending (status 4, 8 or 64); 0x7007 being deleted; 0x7003 being created;
 * 2059 not available (no subpool, no session anchor, starting); 0x40406109
 * for a damaged anchor.
 */
KJM_EXPORT ReturnCode zslCheckIfRunning(const char *name, const char *prefix) KJM_NOEXCEPT;

/*
 * The message that tells a user why a command left a queue manager alone,
 * for a state zslCheckIfRunning gave: AKJ8107 running (0x7005), AKJ8108
 * ending (0x7031), AKJ8109 being deleted (0x7007), AKJ8106 being created
 * (0x7003); 0 for any other state.
 */
KJM_EXPORT ReturnCode zslStateMessage(ReturnCode state) KJM_NOEXCEPT;

/*
 * Up to ten tries, one second apart, until no process other than this one is
 * attached to the IPC subpool name under the prefix. 0 when none is (or there
 * is no such subpool); after the tenth try AKJ8041 and an AKJ8042 per process
 * on standard error, and 0x20007018.
 */
KJM_EXPORT ReturnCode zslCheckIPCCSubpool(const char *name, const char *prefix,
                                          SubpoolHandle subpool) KJM_NOEXCEPT;

KJM_END_C

#endif
