/*
 * Channel events: the command-format messages that tell monitoring
 * applications a channel started, stopped, was or was not activated, was
 * auto-defined, or met a data-conversion error. Each is put outside any unit
 * of work on SYSTEM.ADMIN.CHANNEL.EVENT of the work area's queue manager.
 *
 * The caller decides whether an event is wanted; rriEvent puts every event it
 * is given while the work area is connected. A failed put is handed back and
 * not recorded: no caller treats a lost event as a failure of its own work.
 *
 * Locks: none of its own. The status entry it is given is read without the
 * table's mutex (the caller holds it or owns the entry).
 */
#ifndef REMOTE_EVENTS_CHANNEL_EVENTS_H
#define REMOTE_EVENTS_CHANNEL_EVENTS_H

#include <stddef.h>
#include <stdint.h>

#include "status/channel_status_table.h"
#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define rrxEVENT_QUEUE "SYSTEM.ADMIN.CHANNEL.EVENT"
#define rrxCMD_CHANNEL_EVENT 46

/* Event codes (the header's reason). */
#define rrxEV_AUTO_DEFINED 2233
#define rrxEV_AUTO_DEFINE_FAILED 2234
#define rrxEV_STOPPED_BY_USER 2279
#define rrxEV_STARTED 2282
#define rrxEV_STOPPED 2283
#define rrxEV_CONVERSION_ERROR 2284
#define rrxEV_ACTIVATED 2295
#define rrxEV_NOT_ACTIVATED 2296

/* Reason qualifiers (parameter 1020). */
#define rrxRQ_STOPPED_OK 7
#define rrxRQ_STOPPED_ERROR 8
#define rrxRQ_STOPPED_RETRY 9
#define rrxRQ_STOPPED_DISABLED 10

/*
 * Puts one channel event. value is the reason qualifier of 2279 and 2283 (0:
 * from the entry's state and the recorded code), the conversion reason of
 * 2284 and the channel type of 2233 and 2234; format is the format name of
 * 2284 (8 characters). Without an entry, the transmission queue and
 * connection name are left out. With KJCHLEV50 set in the environment 2279 is
 * raised as 2283. Returns 0 (also when not connected), the put's reason,
 * 0x20009509 or 0x20009530 when the queue manager's name could not be
 * inquired, or 0x20809700 for an event code it does not know.
 */
KJM_EXPORT ReturnCode rriEvent(int32_t event, int32_t value, const char channelName[20], const char *format,
                               ChannelWorkArea *wa, const ChannelStatusEntry *entry) KJM_NOEXCEPT;
/* The length of a blank-padded field without its trailing blanks (0 when all blank). */
KJM_EXPORT int32_t GetLen(int32_t length, const char *field) KJM_NOEXCEPT;
/* The public reason of an internal channel return code; 2195 for a code it does not know. */
KJM_EXPORT int32_t MapChannelReason(uint32_t code) KJM_NOEXCEPT;

KJM_END_C

#endif
