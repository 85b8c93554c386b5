// A repository queue of the test's own for an executable without a queue manager: it takes every
// put and holds nothing to get. Included by exactly one source file of a test executable (the
// executable's definitions come before libkjm's for the cache's calls).
#ifndef KJM_FAKE_REPOSITORY_QUEUE_H
#define KJM_FAKE_REPOSITORY_QUEUE_H

#include <cstdint>
#include <cstring>

#include "kjmc.h"

extern "C" void KJPUT(KJHCONN, KJHOBJ, KJMD *md, KJPMO *, int32_t, void *, int32_t *compCode, int32_t *reason) {
  static uint32_t puts = 0;
  ++puts;
  std::memcpy(md->MsgId, &puts, sizeof puts);
  *compCode = KJCC_OK;
  *reason = 0;
}
extern "C" void KJGET(KJHCONN, KJHOBJ, KJMD *, KJGMO *, int32_t, void *, int32_t *length, int32_t *compCode,
                      int32_t *reason) {
  *length = 0;
  *compCode = KJCC_FAILED;
  *reason = KJRC_NO_MSG_AVAILABLE;
}
extern "C" void KJCMIT(KJHCONN, int32_t *compCode, int32_t *reason) {
  *compCode = KJCC_OK;
  *reason = 0;
}
extern "C" void KJBACK(KJHCONN, int32_t *compCode, int32_t *reason) {
  *compCode = KJCC_OK;
  *reason = 0;
}

#endif
