/*
 * Transaction identifiers and numbers (transaction_identifiers.h). No state,
 * no locks.
 */
#include "lqm/transactions/transaction_identifiers.h"

#include <cstring>

#include "lqm/catalogue/object_identifiers.h"
#include "lqm/catalogue/object_locks.h"

// Builds, reads, compares, counts up and hashes transaction identifiers. Both builders clear the
// whole identifier first, so bytes they don't set stay zero. A local number then occupies the
// first 8 bytes of Data, the same bytes that atmLocalTranNum, atmSameTransaction and atmTranidHash
// read.
extern "C" void atmBuildLocalXTranid(TranNum number, XTranid *id) noexcept {
  std::memset(id, 0, sizeof *id);
  id->Version = atmXTRANID_VERSION;
  id->TranType = atmTRAN_LOCAL;
  // Two words, high first, whatever the machine keeps in a 64-bit integer.
  std::memcpy(id->Data, &number.High, 4);
  std::memcpy(id->Data + 4, &number.Low, 4);
}

extern "C" void atmBuildNullXTranid(XTranid *id) noexcept {
  std::memset(id, 0, sizeof *id);
  id->Version = atmXTRANID_VERSION;
  id->TranType = atmTRAN_NULL;
}

extern "C" TranNum atmLocalTranNum(const XTranid *id) noexcept {
  TranNum n{0, 0};
  if (id->TranType == atmTRAN_LOCAL) {
    std::memcpy(&n.High, id->Data, 4);
    std::memcpy(&n.Low, id->Data + 4, 4);
  }
  return n;
}

extern "C" int atmSameTransaction(const XTranid *a, const XTranid *b) noexcept {
  if (a->TranType != b->TranType) return 0;
  switch (a->TranType) {
    case atmTRAN_LOCAL: return std::memcmp(a->Data, b->Data, atmLOCAL_ID_BYTES) == 0;
    case atmTRAN_XA: return std::memcmp(a->Data, b->Data, atmXA_ID_BYTES) == 0;
    // Equal types other than local and XA match without a look at Data.
    default: return 1;
  }
}

// The high word decides first: {1, 0} is above {0, 0xFFFFFFFF}.
extern "C" int atmCompareTranNums(TranNum a, TranNum b) noexcept {
  if (a.High != b.High) return a.High < b.High ? -1 : 1;
  if (a.Low != b.Low) return a.Low < b.Low ? -1 : 1;
  return 0;
}

extern "C" int atmAdvanceTranNum(TranNum n, TranNum *next) noexcept {
  if (n.High == UINT32_MAX && n.Low == UINT32_MAX) return 0;
  // Carry: {0, 0xFFFFFFFF} becomes {1, 0}. High cannot overflow here, as all ones has already
  // returned.
  if (n.Low == UINT32_MAX) {
    next->High = n.High + 1;
    next->Low = 0;
  } else {
    next->High = n.High;
    next->Low = n.Low + 1;
  }
  return 1;
}

// Must cover the same bytes atmSameTransaction compares, or equal identifiers could land in
// different chains.
extern "C" uint32_t atmTranidHash(const XTranid *id) noexcept {
  uint32_t hash = 0;
  // The hash needs no connection: it is a function of the bytes alone.
  aocHash(nullptr, id->Data, id->TranType == atmTRAN_XA ? atmXA_ID_BYTES : atmLOCAL_ID_BYTES, &hash);
  return hash;
}

// Gives 0 to 16; a hash of 40 falls in chain 6.
extern "C" uint32_t atmTranidBucket(uint32_t hash) noexcept { return hash % atmHASH_CHAINS; }
