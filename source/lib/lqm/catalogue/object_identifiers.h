/*
 * Object identifiers (QID) and the hash of an object's name.
 *
 * QID (8 bytes, in QHandles, table cells, file handles, catalogue entries and
 * every log record of an object):
 *   offset size
 *        0    4  Hash: aouHash of the object's 48-character blank-padded name
 *                (0 for the queue-manager object)
 *        4    4  Counter: unique within the catalogue bucket (Hash >> 16) mod 47
 * NULL_QID is {0xFFFFFFFF, 0xFFFFFFFF}.
 */
#ifndef LQM_CATALOGUE_OBJECT_IDENTIFIERS_H
#define LQM_CATALOGUE_OBJECT_IDENTIFIERS_H

#include "xcs_types.h"

KJM_BEGIN_C

struct DapContext;

typedef struct QID {
  uint32_t Hash;
  uint32_t Counter;
} QID;

#define aocQID_NULL_WORD 0xFFFFFFFFu
#define aotBUCKETS 47u

KJM_EXPORT extern const QID NULL_QID;

/* The catalogue bucket of a hash. */
static inline uint32_t aotBucketOf(uint32_t hash) { return (hash >> 16) % aotBUCKETS; }

/*
 * The hash of a byte string: its length / 4 little-endian words XORed
 * together, the remaining bytes in the low-order bytes of one more word, the
 * result multiplied by 0x7FFFFFC3 modulo 2^32. The context is the caller's
 * connection, as for every catalogue routine; the hash does not use it (null
 * will do for a caller without one). Always 0.
 */
KJM_EXPORT ReturnCode aouHash(struct DapContext *context, const void *name, uint32_t length, uint32_t *hash) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
static_assert(sizeof(QID) == 8, "QID is two words");
inline bool aocEqualQID(const QID &a, const QID &b) noexcept { return a.Hash == b.Hash && a.Counter == b.Counter; }
#endif

#endif
