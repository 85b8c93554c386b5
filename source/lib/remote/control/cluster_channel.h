/*
 * The definition of a cluster sender known only to the cluster cache: the
 * record of the cluster queue manager whose cluster-sender channel has the
 * name, looked up by channel name. The start, ping, the caller agent and the
 * restore of saved status use it where the definition file lacks the channel.
 */
#ifndef REMOTE_CONTROL_CLUSTER_CHANNEL_H
#define REMOTE_CONTROL_CLUSTER_CHANNEL_H

#include <stdint.h>

#include "definitions/channel_definitions.h"
#include "kjm_rc.h"
#include "work_area/channel_work_area.h"

KJM_BEGIN_C

/*
 * The channel's definition from the cluster cache (cache: a handle the caller
 * holds, or null to connect for this call only). 0: *whole is the record's
 * definition with its exit lists (at least rrxDEFINITION_LENGTH bytes, from
 * xcsGetMem with component 20; the caller frees it). rrcE_CHANNEL_NOT_FOUND
 * when no live record of another queue manager has the name, with nothing
 * recorded; another code when the cache cannot be reached or read, as the
 * cache recorded it.
 */
KJM_EXPORT ReturnCode rriQueryClusterChannel(ChannelWorkArea *wa, void *cache, const char name[20],
                                             ChannelDefinitionRecord **whole) KJM_NOEXCEPT;

/*
 * The definition a cluster-sender agent or ping runs from. In: *whole the
 * definition file's record (from xcsGetMem, component 20) or null when the
 * file lacks the channel. With none, or a cluster sender, the cache is asked:
 * its record replaces *whole (fromCache, when given, set to 1). Without a
 * file definition, no record or a cache that cannot be asked records
 * 0x20009519. With one, that definition stays; a cache that cannot be asked
 * is then reported to the error log. Returns 0 or 0x20009519.
 */
KJM_EXPORT ReturnCode rriResolveClusterChannel(ChannelWorkArea *wa, const char name[20],
                                               ChannelDefinitionRecord **whole, int32_t *fromCache) KJM_NOEXCEPT;

/*
 * Copies a cluster sender's state (a public channel state, rriCacheStatus)
 * into the cluster cache's records of the queue managers that the channel
 * leads to (a hand-defined sender's repository too), so that the choice among destinations sees a channel
 * that retries or has stopped. A cache that cannot be reached is no failure
 * of the channel: nothing is recorded. Returns 0.
 */
KJM_EXPORT ReturnCode rriUpdateCacheChannel(ChannelWorkArea *wa, const char name[20], int32_t state) KJM_NOEXCEPT;

KJM_END_C

#endif
