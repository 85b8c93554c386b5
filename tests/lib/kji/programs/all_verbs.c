/*
 * An application as a user writes one: it includes only kjmc.h, links only
 * libkjm and calls every verb. With no queue manager named QMX in kjs.ini the
 * connect fails with 2058, and every later verb is refused the unusable handle
 * with 2018. Exit status 0 when every verb answered as expected, else the
 * number of the verb that did not.
 */
#include <string.h>

#include "kjmc.h"

/* Prepares one valid block of each kind, calls the thirteen verbs in a row and checks the codes of
   each with this helper. The first mismatch ends the run with that verb's number. The order
   matters: the first connect has to store the unusable handle that the later verbs pass on. */
static int expect(int32_t compCode, int32_t reason, int32_t wantCompCode, int32_t wantReason) {
  return compCode == wantCompCode && reason == wantReason;
}

int main(void) {
  char name[KJ_Q_MGR_NAME_LENGTH];
  KJHCONN hconn = 0;
  KJHOBJ hobj = 0;
  KJOD od;
  KJMD md;
  KJPMO pmo;
  KJGMO gmo;
  KJCNO cno;
  KJBO bo;
  /* No check expects -1, so a first connect that stored no codes would be noticed. */
  int32_t compCode = -1, reason = -1, dataLength = 0;
  int32_t selectors[1] = {1}, ints[1] = {0};
  char chars[4] = {0};
  char buffer[8] = "message";

  /* The name is a fixed-width field padded with blanks, without a terminator. */
  memset(name, ' ', sizeof name);
  memcpy(name, "QMX", 3);
  /* Each block is cleared before its identifier and version go in, so that fields not set here are
     zero instead of stack contents. */
  memset(&od, 0, sizeof od);
  memcpy(od.StrucId, KJOD_STRUC_ID, 4);
  od.Version = KJOD_VERSION_1;
  memset(&md, 0, sizeof md);
  memcpy(md.StrucId, KJMD_STRUC_ID, 4);
  md.Version = KJMD_VERSION_2;
  memset(&pmo, 0, sizeof pmo);
  memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
  pmo.Version = KJPMO_VERSION_2;
  memset(&gmo, 0, sizeof gmo);
  memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
  gmo.Version = KJGMO_VERSION_3;
  memset(&cno, 0, sizeof cno);
  memcpy(cno.StrucId, KJCNO_STRUC_ID, 4);
  cno.Version = KJCNO_VERSION_1;
  cno.Options = KJCNO_STANDARD_BINDING;
  memset(&bo, 0, sizeof bo);
  memcpy(bo.StrucId, KJBO_STRUC_ID, 4);
  bo.Version = KJBO_VERSION_1;

  KJCONN(name, &hconn, &compCode, &reason);
  /* hconn started at 0, so this also proves that the failed connect replaced the handle. */
  if (!expect(compCode, reason, KJCC_FAILED, KJRC_Q_MGR_NAME_ERROR) || hconn != KJHC_UNUSABLE_HCONN) return 1;
  KJCONNX(name, &cno, &hconn, &compCode, &reason);
  if (!expect(compCode, reason, KJCC_FAILED, KJRC_Q_MGR_NAME_ERROR)) return 2;
  /* hobj stays 0 after this refused open. The verbs below that pass it are expected to report the
     connection handle, not the object. */
  KJOPEN(hconn, &od, KJOO_OUTPUT, &hobj, &compCode, &reason);
  if (!expect(compCode, reason, KJCC_FAILED, KJRC_HCONN_ERROR)) return 3;
  /* The size is 8: seven letters and the terminator. */
  KJPUT(hconn, hobj, &md, &pmo, (int32_t)sizeof buffer, buffer, &compCode, &reason);
  if (!expect(compCode, reason, KJCC_FAILED, KJRC_HCONN_ERROR)) return 4;
  KJPUT1(hconn, &od, &md, &pmo, (int32_t)sizeof buffer, buffer, &compCode, &reason);
  if (!expect(compCode, reason, KJCC_FAILED, KJRC_HCONN_ERROR)) return 5;
  KJGET(hconn, hobj, &md, &gmo, (int32_t)sizeof buffer, buffer, &dataLength, &compCode, &reason);
  if (!expect(compCode, reason, KJCC_FAILED, KJRC_HCONN_ERROR)) return 6;
  KJINQ(hconn, hobj, 1, selectors, 1, ints, 0, chars, &compCode, &reason);
  if (!expect(compCode, reason, KJCC_FAILED, KJRC_HCONN_ERROR)) return 7;
  KJSET(hconn, hobj, 1, selectors, 1, ints, 0, chars, &compCode, &reason);
  if (!expect(compCode, reason, KJCC_FAILED, KJRC_HCONN_ERROR)) return 8;
  KJBEGIN(hconn, &bo, &compCode, &reason);
  if (!expect(compCode, reason, KJCC_FAILED, KJRC_HCONN_ERROR)) return 9;
  KJCMIT(hconn, &compCode, &reason);
  if (!expect(compCode, reason, KJCC_FAILED, KJRC_HCONN_ERROR)) return 10;
  KJBACK(hconn, &compCode, &reason);
  if (!expect(compCode, reason, KJCC_FAILED, KJRC_HCONN_ERROR)) return 11;
  KJCLOSE(hconn, &hobj, KJCO_NONE, &compCode, &reason);
  if (!expect(compCode, reason, KJCC_FAILED, KJRC_HCONN_ERROR)) return 12;
  /* Takes the handle's address and is the last verb, so no other call depends on what it leaves
     there. */
  KJDISC(&hconn, &compCode, &reason);
  if (!expect(compCode, reason, KJCC_FAILED, KJRC_HCONN_ERROR)) return 13;
  return 0;
}
