/*
 * The cluster cache on SYSTEM.CLUSTER.REPOSITORY.QUEUE (cache_hardening.cpp):
 * the owner's object records and checkpoints, the restore from them, and the
 * repository manager's named records.
 *
 * A cache record, a stored format (integers in the machine's order):
 *   offset size
 *        0    2  record length, including this header
 *        2    1  action: 'A' queue manager written, 'B' removed; 'C' queue
 *                written, 'D' removed; 'E' subscription written, 'F' removed
 *        3    1  0
 *        4    b  the body (a queue manager's with its tail, TailLength at body
 *                offset 1820)
 *    4 + b    4  'A' and 'C' only: the number n of cluster records
 *    8 + b  232n the cluster records whose state is neither Changed nor Removed
 * In a checkpoint message the records follow one another on 4-byte
 * boundaries; an object record message holds one record, not rounded.
 */
#ifndef REMOTE_CACHE_CACHE_RECORDS_H
#define REMOTE_CACHE_CACHE_RECORDS_H

#include "cache/cluster_cache.h"

/* The repository request that retries the delete of a channel marked TBD. */
#define rfxRETRY_CHANNEL_DELETE 1027

KJM_BEGIN_C

typedef struct CacheRecordHeader {
  uint16_t Length;
  char Action;
  uint8_t Zero;
} CacheRecordHeader;

/* A checkpoint of the whole cache; the owner's, committing or backing out its own unit of work.
   0, 0x20009510 (a get failed) or 0x20009511 (a put failed). */
KJM_EXPORT ReturnCode rfiHardenCache(ChannelWorkArea *wa, CacheHandle *h) KJM_NOEXCEPT;
/* The object record of one change under the caller's unit of work; 0, 0x20009510 or 0x20009511. */
KJM_EXPORT ReturnCode rfiHardenObject(ChannelWorkArea *wa, CacheHandle *h, char action, void *body) KJM_NOEXCEPT;
/*
 * How the restore reads the repository queue: one browse (get options as given,
 * matching the message identifier, zeros, and the correlation identifier) into
 * buffer; returns the reason, with the data length, the message identifier and
 * the completion code. The owner browses on its connection; the controller,
 * before any application connects, through the kernel.
 */
typedef int32_t (*rfxBrowseFn)(void *user, const char *correl, int32_t options, uint8_t *buffer, uint32_t size,
                               int32_t *length, uint8_t *msgId, int32_t *compCode);
typedef struct rfxBrowser {
  rfxBrowseFn Browse;
  void *User;
} rfxBrowser;

/* Rebuilds the cache from the repository queue (browser null: the owner's handle of it); sets
   header flag 0x1 while it runs and 0x20 after. 0 or the first failure. */
KJM_EXPORT ReturnCode rfiRestoreCache(ChannelWorkArea *wa, CacheHandle *h, const rfxBrowser *browser) KJM_NOEXCEPT;
/* Applies one record of at most available bytes with add flags 1 (checkpoint) or 2 (object
   record). 0, the add's failure, or 0x20009421 (with a report) for an unknown action or a
   length, tail or count that does not fit. */
KJM_EXPORT ReturnCode rfiRestoreObject(ChannelWorkArea *wa, CacheHandle *h, int32_t addFlags, uint8_t *record,
                                       uint32_t available) KJM_NOEXCEPT;
/* Replaces the named record (8 characters) under the caller's unit of work. 0, 0x20009510, 0x20009511. */
KJM_EXPORT ReturnCode rfxWriteRecord(ChannelWorkArea *wa, CacheHandle *h, const char name[8], uint32_t length,
                                     const void *data) KJM_NOEXCEPT;
/* Reads the named record into buffer (*length bytes) without taking it; *length becomes its length.
   0; 0x20809901 none; 0x10809902 the buffer is too small (*length the record's); 0x20009510. */
KJM_EXPORT ReturnCode rfxReadRecord(ChannelWorkArea *wa, CacheHandle *h, const char name[8], uint32_t *length,
                                    void *buffer) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
static_assert(sizeof(CacheRecordHeader) == 4, "cache record header");
namespace rfi {
/* What the check of one record found: its length and action, the body's length, the record count. */
struct RecordShape {
  uint32_t Length = 0;
  char Action = 0;
  uint32_t Body = 0;
  uint32_t Records = 0;
};
/* Null when the record fits available bytes (its length, the body with its tail, the count of
   cluster records behind it); else what is wrong with it. Reads nothing beyond available. */
KJM_EXPORT const char *check_record(const uint8_t *record, uint32_t available, RecordShape *shape);
/* rfiRestoreObject, with the record's length in *used once it is known. */
ReturnCode restore_record(ChannelWorkArea *wa, CacheHandle *h, int32_t addFlags, uint8_t *record, uint32_t available,
                          uint32_t *used);
}  // namespace rfi
#endif

#endif
