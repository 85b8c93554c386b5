/*
 * An application as a user writes one (kjmc.h and libkjm only), for the test
 * of the verbs through the library against an agent that runs the kernel:
 * each step prints one line, "<step> <CompCode> <Reason>" and what the step
 * shows. argv[1] names the queue manager, argv[2] the queue.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kjmc.h"

static void name48(char *to, const char *from) {
  size_t n = strlen(from);
  memset(to, ' ', 48);
  memcpy(to, from, n < 48 ? n : 48);
}

static KJMD descriptor(int32_t version, const char *format) {
  KJMD md;
  memset(&md, 0, sizeof md);
  memcpy(md.StrucId, KJMD_STRUC_ID, 4);
  md.Version = version;
  md.MsgType = 8;
  md.Expiry = KJEI_UNLIMITED;
  md.Encoding = KJENC_NATIVE;
  md.CodedCharSetId = 0;
  memcpy(md.Format, format, 8);
  md.Priority = KJPRI_PRIORITY_AS_Q_DEF;
  md.Persistence = KJPER_NOT_PERSISTENT;
  memset(md.ReplyToQ, ' ', sizeof md.ReplyToQ);
  memset(md.ReplyToQMgr, ' ', sizeof md.ReplyToQMgr);
  memset(md.UserIdentifier, ' ', sizeof md.UserIdentifier);
  memset(md.ApplIdentityData, ' ', sizeof md.ApplIdentityData);
  memset(md.PutApplName, ' ', sizeof md.PutApplName);
  memset(md.PutDate, ' ', sizeof md.PutDate);
  memset(md.PutTime, ' ', sizeof md.PutTime);
  memset(md.ApplOriginData, ' ', sizeof md.ApplOriginData);
  md.MsgSeqNumber = 1;
  md.OriginalLength = KJOL_UNDEFINED;
  return md;
}

static KJPMO put_options(int32_t options) {
  KJPMO pmo;
  memset(&pmo, 0, sizeof pmo);
  memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
  pmo.Version = KJPMO_VERSION_1;
  pmo.Options = options;
  return pmo;
}

static KJGMO get_options(int32_t options) {
  KJGMO gmo;
  memset(&gmo, 0, sizeof gmo);
  memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
  gmo.Version = KJGMO_VERSION_3;
  gmo.Options = options | KJGMO_NO_SYNCPOINT;
  gmo.MatchOptions = 0;
  return gmo;
}

/* An extension that puts the message third in a group, its data in KJSTR. */
static KJMDE extension(void) {
  KJMDE e;
  memset(&e, 0, sizeof e);
  memcpy(e.StrucId, KJMDE_STRUC_ID, 4);
  e.Version = KJMDE_VERSION_2;
  e.StrucLength = KJMDE_LENGTH_2;
  e.Encoding = KJENC_NATIVE;
  e.CodedCharSetId = 819;
  memcpy(e.Format, "KJSTR   ", 8);
  memset(e.GroupId, 'g', sizeof e.GroupId);
  e.MsgSeqNumber = 3;
  e.MsgFlags = KJMF_MSG_IN_GROUP;
  e.OriginalLength = KJOL_UNDEFINED;
  return e;
}

static int32_t put(KJHCONN h, KJHOBJ o, KJMD *md, int32_t options, int32_t length, void *data, int32_t *cc) {
  KJPMO pmo = put_options(options);
  int32_t rs = -1;
  KJPUT(h, o, md, &pmo, length, data, cc, &rs);
  return rs;
}

static int32_t put_folded(KJHCONN h, KJHOBJ o, int32_t *cc, char *format) {
  char data[KJMDE_LENGTH_2 + 7];
  KJMDE e = extension();
  KJMD md = descriptor(KJMD_VERSION_1, KJFMT_MD_EXTENSION);
  int32_t rs;
  memcpy(data, &e, sizeof e);
  memcpy(data + sizeof e, "payload", 7);
  rs = put(h, o, &md, KJPMO_NO_SYNCPOINT, (int32_t)sizeof data, data, cc);
  memcpy(format, md.Format, 8);
  format[8] = '\0';
  return rs;
}

int main(int argc, char **argv) {
  char qm[48], format[9];
  KJHCONN h = KJHC_UNUSABLE_HCONN;
  KJHOBJ o = KJHO_NONE;
  KJOD od;
  KJMD md;
  KJGMO gmo;
  int32_t cc = -1, rs = -1, length = 0, i;
  char buffer[200];
  const int32_t big = 100000;
  char *bigData, *bigBack;
  if (argc < 3) return 2;
  setvbuf(stdout, NULL, _IOLBF, 0);

  name48(qm, argv[1]);
  KJCONN(qm, &h, &cc, &rs);
  printf("connect %d %d\n", (int)cc, (int)rs);

  memset(&od, 0, sizeof od);
  memcpy(od.StrucId, KJOD_STRUC_ID, 4);
  od.Version = KJOD_VERSION_1;
  od.ObjectType = KJOT_Q;
  name48(od.ObjectName, argv[2]);
  memset(od.ObjectQMgrName, ' ', sizeof od.ObjectQMgrName);
  memset(od.DynamicQName, ' ', sizeof od.DynamicQName);
  memset(od.AlternateUserId, ' ', sizeof od.AlternateUserId);
  KJOPEN(h, &od, KJOO_OUTPUT | KJOO_INPUT_SHARED, &o, &cc, &rs);
  printf("open %d %d\n", (int)cc, (int)rs);

  /* The extension in front of the data becomes the message's group fields. */
  rs = put_folded(h, o, &cc, format);
  printf("put-folded %d %d format=%s\n", (int)cc, (int)rs, format);
  md = descriptor(KJMD_VERSION_2, "        ");
  gmo = get_options(0);
  KJGET(h, o, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rs);
  printf("get-v2 %d %d length=%d data=%.*s seq=%d flags=%d group=%c format=%.8s\n", (int)cc, (int)rs, (int)length,
         (int)(length > 0 && length < 100 ? length : 0), buffer, (int)md.MsgSeqNumber, (int)md.MsgFlags,
         md.GroupId[0], md.Format);

  /* A version-1 descriptor gets those fields back in an extension in front of the data. */
  rs = put_folded(h, o, &cc, format);
  md = descriptor(KJMD_VERSION_1, "        ");
  gmo = get_options(0);
  KJGET(h, o, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rs);
  {
    KJMDE e;
    memcpy(&e, buffer, sizeof e);
    printf("get-v1 %d %d length=%d format=%.8s extension=%.4s seq=%d flags=%d inner=%.8s data=%.7s version=%d\n",
           (int)cc, (int)rs, (int)length, md.Format, e.StrucId, (int)e.MsgSeqNumber, (int)e.MsgFlags, e.Format,
           buffer + sizeof e, (int)md.Version);
  }

  /* Longer than the queue manager takes. */
  bigData = malloc((size_t)(4 << 20) + 1);
  bigBack = malloc((size_t)big);
  if (bigData == NULL || bigBack == NULL) return 3;
  for (i = 0; i < big; ++i) bigData[i] = (char)('a' + (i * 7) % 26);
  md = descriptor(KJMD_VERSION_2, "KJSTR   ");
  rs = put(h, o, &md, KJPMO_NO_SYNCPOINT, (4 << 20) + 1, bigData, &cc);
  printf("put-too-long %d %d\n", (int)cc, (int)rs);

  /* Longer than a packet both ways: in segments. */
  md = descriptor(KJMD_VERSION_2, "KJSTR   ");
  rs = put(h, o, &md, KJPMO_NO_SYNCPOINT, big, bigData, &cc);
  printf("put-big %d %d\n", (int)cc, (int)rs);
  md = descriptor(KJMD_VERSION_2, "        ");
  gmo = get_options(0);
  KJGET(h, o, &md, &gmo, big, bigBack, &length, &cc, &rs);
  printf("get-big %d %d length=%d same=%d\n", (int)cc, (int)rs, (int)length, memcmp(bigData, bigBack, big) == 0);

  /* Units of work: backed out, then committed. */
  md = descriptor(KJMD_VERSION_2, "KJSTR   ");
  rs = put(h, o, &md, KJPMO_SYNCPOINT, 10, "backed out", &cc);
  KJBACK(h, &cc, &rs);
  printf("backout %d %d\n", (int)cc, (int)rs);
  md = descriptor(KJMD_VERSION_2, "        ");
  gmo = get_options(0);
  KJGET(h, o, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rs);
  printf("get-after-backout %d %d\n", (int)cc, (int)rs);
  md = descriptor(KJMD_VERSION_2, "KJSTR   ");
  rs = put(h, o, &md, KJPMO_SYNCPOINT, 9, "committed", &cc);
  KJCMIT(h, &cc, &rs);
  printf("commit %d %d\n", (int)cc, (int)rs);
  md = descriptor(KJMD_VERSION_2, "        ");
  gmo = get_options(0);
  KJGET(h, o, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rs);
  printf("get-after-commit %d %d data=%.*s\n", (int)cc, (int)rs, (int)(cc == 0 ? length : 0), buffer);

  KJCLOSE(h, &o, KJCO_NONE, &cc, &rs);
  printf("close %d %d\n", (int)cc, (int)rs);
  KJDISC(&h, &cc, &rs);
  printf("disconnect %d %d\n", (int)cc, (int)rs);
  free(bigData);
  free(bigBack);
  return 0;
}
