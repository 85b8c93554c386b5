/*
 * Stand-in for the client interface library, until it is built: the call
 * verbs a client program links, none of which reaches a queue manager. A
 * connect answers completion 2 and reason 2059 (the queue manager is not
 * available), which a client program reports as it would an unreachable
 * server; every other verb, having no connection to act on, answers 2018
 * (the connection handle is not valid). No verb writes a first-failure
 * report: each is a request an application can make.
 *
 * It keeps no state and takes no lock.
 */
#include "kjmc.h"

extern "C" {

KJMC_ENTRY void zrtKJCONN(const char *, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) noexcept {
  *Hconn = KJHC_UNUSABLE_HCONN;
  *CompCode = KJCC_FAILED;
  *Reason = KJRC_Q_MGR_NOT_AVAILABLE;
}

void KJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) {
  zrtKJCONN(QMgrName, Hconn, CompCode, Reason);
}

void KJCONNX(const char *QMgrName, KJCNO *, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason) {
  zrtKJCONN(QMgrName, Hconn, CompCode, Reason);
}

}  // extern "C"

namespace {
void no_connection(int32_t *CompCode, int32_t *Reason) {
  *CompCode = KJCC_FAILED;
  *Reason = KJRC_HCONN_ERROR;
}
}  // namespace

extern "C" {

void KJDISC(KJHCONN *, int32_t *CompCode, int32_t *Reason) { no_connection(CompCode, Reason); }
void KJOPEN(KJHCONN, KJOD *, int32_t, KJHOBJ *Hobj, int32_t *CompCode, int32_t *Reason) {
  *Hobj = KJHO_UNUSABLE_HOBJ;
  no_connection(CompCode, Reason);
}
void KJCLOSE(KJHCONN, KJHOBJ *, int32_t, int32_t *CompCode, int32_t *Reason) { no_connection(CompCode, Reason); }
void KJGET(KJHCONN, KJHOBJ, KJMD *, KJGMO *, int32_t, void *, int32_t *DataLength, int32_t *CompCode,
           int32_t *Reason) {
  *DataLength = 0;
  no_connection(CompCode, Reason);
}
void KJPUT(KJHCONN, KJHOBJ, KJMD *, KJPMO *, int32_t, void *, int32_t *CompCode, int32_t *Reason) {
  no_connection(CompCode, Reason);
}
void KJPUT1(KJHCONN, KJOD *, KJMD *, KJPMO *, int32_t, void *, int32_t *CompCode, int32_t *Reason) {
  no_connection(CompCode, Reason);
}
void KJINQ(KJHCONN, KJHOBJ, int32_t, int32_t *, int32_t, int32_t *, int32_t, char *, int32_t *CompCode,
           int32_t *Reason) {
  no_connection(CompCode, Reason);
}
void KJSET(KJHCONN, KJHOBJ, int32_t, int32_t *, int32_t, int32_t *, int32_t, char *, int32_t *CompCode,
           int32_t *Reason) {
  no_connection(CompCode, Reason);
}
void KJBEGIN(KJHCONN, KJBO *, int32_t *CompCode, int32_t *Reason) { no_connection(CompCode, Reason); }
void KJCMIT(KJHCONN, int32_t *CompCode, int32_t *Reason) { no_connection(CompCode, Reason); }
void KJBACK(KJHCONN, int32_t *CompCode, int32_t *Reason) { no_connection(CompCode, Reason); }

}  // extern "C"
