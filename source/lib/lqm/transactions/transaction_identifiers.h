/*
 * Transaction identifiers and numbers of the store's transaction manager:
 * the XTranid that names a unit of work in every log record, the local
 * transaction number TranNum, their comparison, the counter's advance and
 * the hash that places an identifier in the transaction table.
 *
 * XTranid (148 bytes, alm_records.h; a format: it is in every ALRH and in
 * checkpoint records):
 *   offset size
 *        0    4  Version: always 2
 *        4    4  TranType: 0 null, 1 local unit of work, 2 XA branch
 *        8    4  TranType 1: TranNum high word
 *       12    4  TranType 1: TranNum low word
 *        8  140  TranType 2: the XID (formatID, gtrid_length, bqual_length as
 *                signed 32-bit words, then 128 data bytes)
 * Every other byte is zero.
 *
 * TranNum (8 bytes): two unsigned 32-bit words, high first, ordered by the
 * high word and then the low word. It is never stored as one 64-bit value:
 * every record that holds one (the identifier, the TCB, the session's
 * counter, the listing records) keeps the two words in this order.
 *
 * No state, no locks.
 */
#ifndef LQM_TRANSACTIONS_TRANSACTION_IDENTIFIERS_H
#define LQM_TRANSACTIONS_TRANSACTION_IDENTIFIERS_H

#include "lqm/log/alm_records.h"

KJM_BEGIN_C

#define atmCOMPONENT 5u

#define atmXTRANID_VERSION 2u
#define atmTRAN_NULL 0u
#define atmTRAN_LOCAL 1u
#define atmTRAN_XA 2u

/* The bytes of an identifier that tell two transactions of its type apart. */
#define atmLOCAL_ID_BYTES 8u
#define atmXA_ID_BYTES 140u

/* The hash chains of the transaction table. */
#define atmHASH_CHAINS 17u

typedef struct TranNum {
  uint32_t High;
  uint32_t Low;
} TranNum;

/* The identifier {2, TranType 1, number} of a local unit of work. */
KJM_EXPORT void atmBuildLocalXTranid(TranNum number, XTranid *id) KJM_NOEXCEPT;
/* The null identifier: version 2, TranType 0, the rest zero. */
KJM_EXPORT void atmBuildNullXTranid(XTranid *id) KJM_NOEXCEPT;
/* The TranNum carried by a local identifier (zero for another type). */
KJM_EXPORT TranNum atmLocalTranNum(const XTranid *id) KJM_NOEXCEPT;

/*
 * 1 when both name the same transaction: equal TranType and, for TranType 1,
 * equal 8 bytes at offset 8, for TranType 2 equal 140 bytes; two null
 * identifiers are the same. Other bytes are not compared.
 */
KJM_EXPORT int atmSameTransaction(const XTranid *a, const XTranid *b) KJM_NOEXCEPT;

/* Negative, zero or positive as a is below, equal to or above b. */
KJM_EXPORT int atmCompareTranNums(TranNum a, TranNum b) KJM_NOEXCEPT;

/*
 * The number after n, in *next: the low word counts up and carries into the
 * high word. 0, and *next untouched, when n is all ones: that value is never
 * given out, so the counter stops there instead of wrapping to a number that
 * may still be in use.
 */
KJM_EXPORT int atmAdvanceTranNum(TranNum n, TranNum *next) KJM_NOEXCEPT;

/*
 * The identifier's hash (the catalogue's hash over its 8 TranNum bytes or its
 * 140 XID bytes) and its hash chain, the hash modulo 17. Defined for TranType
 * 1 and 2 only; the null identifier never enters the table.
 */
KJM_EXPORT uint32_t atmTranidHash(const XTranid *id) KJM_NOEXCEPT;
KJM_EXPORT uint32_t atmTranidBucket(uint32_t hash) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(TranNum) == 8 && offsetof(TranNum, High) == 0 && offsetof(TranNum, Low) == 4,
              "a TranNum is two words, high first");
static_assert(std::is_standard_layout_v<TranNum> && std::is_trivially_copyable_v<TranNum>, "TranNum is plain");
static_assert(offsetof(XTranid, Data) == 8 && sizeof(XTranid) == 8 + atmXA_ID_BYTES, "the identifier's bytes");
inline bool operator==(const TranNum &a, const TranNum &b) noexcept { return a.High == b.High && a.Low == b.Low; }
#endif

#endif
