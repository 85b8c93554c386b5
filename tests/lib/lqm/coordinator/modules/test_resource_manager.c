/*
 * A resource manager for the coordinator's tests, reached through its XA
 * switch like any other (KJStart hands out the switch). It keeps no data,
 * only the branches it was asked to prepare, so that a test can drive
 * every XA path without a database.
 *
 * Configured through the open string, "key=value" pairs separated by
 * commas:
 *   state=PATH    prepared branches, one per line "formatID gtrid_length
 *                 bqual_length hex-data", kept across restarts; xa_recover
 *                 hands them back as they stand in the file (a test may
 *                 write lengths no resource manager should give)
 *   journal=PATH  one line per call: "name rmid=R flags=0xF rc=C [xid]"
 *   script=PATH   lines "call N action [argument]", read at each call: at the
 *                 Nth call of that name (or every one with "*"), "return C"
 *                 returns C, "fault" raises a segmentation fault, "exit C"
 *                 ends the process, "sleep S" sleeps S seconds and goes on
 * The switch itself is shaped by KJM_TEST_RM_START at KJStart, items
 * separated by commas: "fault" faults inside KJStart, "null" hands out no
 * switch, "register" sets TMREGISTER, "name=TEXT" names the switch; calls
 * before any xa_open go to the journal named by KJM_TEST_RM_JOURNAL.
 *
 * Built only with the tests; one copy per process (a test copies the file to
 * have a second, independent one).
 */
#define KJM_XA_RESOURCE_MANAGER 1
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lqm/coordinator/xa_interface.h"

#define MAX_PREPARED 64
#define PATH_ROOM 1024

static char statePath[PATH_ROOM], journalPath[PATH_ROOM], scriptPath[PATH_ROOM];
static XID prepared[MAX_PREPARED];
static int preparedCount;
static int recoverCursor;
static int callCounts[11];

static const char *const kNames[11] = {"KJStart",    "xa_open",    "xa_close",  "xa_start",
                                       "xa_end",     "xa_rollback", "xa_prepare", "xa_commit",
                                       "xa_recover", "xa_forget",   "xa_complete"};
enum { START, OPEN, CLOSE, XSTART, END, ROLLBACK, PREPARE, COMMIT, RECOVER, FORGET, COMPLETE };

static void journal(int call, int rmid, long flags, int rc, const XID *xid) {
  const char *path = journalPath[0] != '\0' ? journalPath : getenv("KJM_TEST_RM_JOURNAL");
  if (path == NULL || path[0] == '\0') return;
  FILE *f = fopen(path, "a");
  if (f == NULL) return;
  fprintf(f, "%s rmid=%d flags=0x%lX rc=%d", kNames[call], rmid, (unsigned long)flags, rc);
  if (xid != NULL && xid->gtrid_length >= 0 && xid->bqual_length >= 0 &&
      xid->gtrid_length + xid->bqual_length <= XIDDATASIZE) {
    fprintf(f, " %ld:", xid->formatID);
    for (long i = 0; i < xid->gtrid_length + xid->bqual_length; ++i) fprintf(f, "%02X", (unsigned char)xid->data[i]);
  }
  fputc('\n', f);
  fclose(f);
}

/* The scripted action for this call, applied: 1 with *rc set when the call is to return it. */
static int scripted(int call, int *rc) {
  int n = ++callCounts[call];
  if (scriptPath[0] == '\0') return 0;
  FILE *f = fopen(scriptPath, "r");
  if (f == NULL) return 0;
  char line[256];
  int result = 0;
  while (result == 0 && fgets(line, sizeof line, f) != NULL) {
    char name[32], count[16], action[16];
    long argument = 0;
    int items = sscanf(line, "%31s %15s %15s %ld", name, count, action, &argument);
    if (items < 3 || strcmp(name, kNames[call]) != 0) continue;
    if (strcmp(count, "*") != 0 && atoi(count) != n) continue;
    if (strcmp(action, "return") == 0) {
      *rc = (int)argument;
      result = 1;
    } else if (strcmp(action, "fault") == 0) {
      fclose(f);
      raise(SIGSEGV);
      return 0;
    } else if (strcmp(action, "exit") == 0) {
      _exit((int)argument);
    } else if (strcmp(action, "sleep") == 0) {
      sleep((unsigned)argument);
    }
  }
  fclose(f);
  return result;
}

static void load_state(void) {
  preparedCount = 0;
  FILE *f = statePath[0] != '\0' ? fopen(statePath, "r") : NULL;
  if (f == NULL) return;
  char line[512];
  while (preparedCount < MAX_PREPARED && fgets(line, sizeof line, f) != NULL) {
    XID x;
    char hex[300] = "";
    memset(&x, 0, sizeof x);
    if (sscanf(line, "%ld %ld %ld %299s", &x.formatID, &x.gtrid_length, &x.bqual_length, hex) < 3) continue;
    for (size_t i = 0; i + 1 < strlen(hex) && i / 2 < XIDDATASIZE; i += 2) {
      unsigned v = 0;
      sscanf(hex + i, "%2x", &v);
      x.data[i / 2] = (char)v;
    }
    prepared[preparedCount++] = x;
  }
  fclose(f);
}

static void save_state(void) {
  if (statePath[0] == '\0') return;
  char temporary[PATH_ROOM + 8];
  snprintf(temporary, sizeof temporary, "%s.new", statePath);
  FILE *f = fopen(temporary, "w");
  if (f == NULL) return;
  for (int i = 0; i < preparedCount; ++i) {
    const XID *x = &prepared[i];
    fprintf(f, "%ld %ld %ld ", x->formatID, x->gtrid_length, x->bqual_length);
    for (int b = 0; b < XIDDATASIZE; ++b) fprintf(f, "%02X", (unsigned char)x->data[b]);
    fputc('\n', f);
  }
  fflush(f);
  fsync(fileno(f));
  fclose(f);
  rename(temporary, statePath);
}

static int same(const XID *a, const XID *b) {
  return a->formatID == b->formatID && a->gtrid_length == b->gtrid_length && a->bqual_length == b->bqual_length &&
         a->gtrid_length >= 0 && a->bqual_length >= 0 && a->gtrid_length + a->bqual_length <= XIDDATASIZE &&
         memcmp(a->data, b->data, (size_t)(a->gtrid_length + a->bqual_length)) == 0;
}

/* Removes a prepared branch: 1 when it was there. */
static int drop(const XID *xid) {
  for (int i = 0; i < preparedCount; ++i) {
    if (!same(&prepared[i], xid)) continue;
    prepared[i] = prepared[--preparedCount];
    save_state();
    return 1;
  }
  return 0;
}

static void copy_value(const char *from, char *to) {
  size_t n = strcspn(from, ",");
  if (n >= PATH_ROOM) n = PATH_ROOM - 1;
  memcpy(to, from, n);
  to[n] = '\0';
}

static int rm_open(char *info, int rmid, long flags) {
  statePath[0] = journalPath[0] = scriptPath[0] = '\0';
  for (const char *p = info != NULL ? info : ""; *p != '\0';) {
    if (strncmp(p, "state=", 6) == 0) copy_value(p + 6, statePath);
    if (strncmp(p, "journal=", 8) == 0) copy_value(p + 8, journalPath);
    if (strncmp(p, "script=", 7) == 0) copy_value(p + 7, scriptPath);
    const char *comma = strchr(p, ',');
    p = comma != NULL ? comma + 1 : p + strlen(p);
  }
  load_state();
  int rc = XA_OK;
  scripted(OPEN, &rc);
  journal(OPEN, rmid, flags, rc, NULL);
  return rc;
}

static int rm_close(char *info, int rmid, long flags) {
  (void)info;
  int rc = XA_OK;
  scripted(CLOSE, &rc);
  journal(CLOSE, rmid, flags, rc, NULL);
  return rc;
}

static int branch_call(int call, XID *xid, int rmid, long flags) {
  int rc = XA_OK;
  if (!scripted(call, &rc)) {
    if (call == PREPARE && preparedCount < MAX_PREPARED) {
      prepared[preparedCount++] = *xid;
      save_state();
    } else if (call == PREPARE) {
      rc = XAER_RMERR;
    } else if (call == COMMIT || call == ROLLBACK || call == FORGET) {
      if (!drop(xid) && call == FORGET) rc = XAER_NOTA;
    }
  } else if (rc == XA_OK && (call == COMMIT || call == ROLLBACK || call == FORGET)) {
    drop(xid);
  }
  journal(call, rmid, flags, rc, xid);
  return rc;
}

static int rm_start(XID *xid, int rmid, long flags) { return branch_call(XSTART, xid, rmid, flags); }
static int rm_end(XID *xid, int rmid, long flags) { return branch_call(END, xid, rmid, flags); }
static int rm_rollback(XID *xid, int rmid, long flags) { return branch_call(ROLLBACK, xid, rmid, flags); }
static int rm_prepare(XID *xid, int rmid, long flags) { return branch_call(PREPARE, xid, rmid, flags); }
static int rm_commit(XID *xid, int rmid, long flags) { return branch_call(COMMIT, xid, rmid, flags); }
static int rm_forget(XID *xid, int rmid, long flags) { return branch_call(FORGET, xid, rmid, flags); }

static int rm_recover(XID *xids, long count, int rmid, long flags) {
  int rc = 0;
  if (!scripted(RECOVER, &rc)) {
    if ((flags & TMSTARTRSCAN) != 0) recoverCursor = 0;
    if (xids == NULL || count < 0) {
      rc = XAER_INVAL;
    } else {
      while (rc < count && recoverCursor < preparedCount) xids[rc++] = prepared[recoverCursor++];
      if ((flags & TMENDRSCAN) != 0) recoverCursor = 0;
    }
  }
  journal(RECOVER, rmid, flags, rc, NULL);
  return rc;
}

static int rm_complete(int *handle, int *retval, int rmid, long flags) {
  (void)handle;
  (void)retval;
  int rc = XAER_PROTO;
  scripted(COMPLETE, &rc);
  journal(COMPLETE, rmid, flags, rc, NULL);
  return rc;
}

static struct xa_switch_t theSwitch = {"KJM test resource manager", TMNOFLAGS, 0, rm_open, rm_close,
                                       rm_start, rm_end, rm_rollback, rm_prepare, rm_commit, rm_recover,
                                       rm_forget, rm_complete};

__attribute__((visibility("default"))) void *KJStart(void) {
  const char *shape = getenv("KJM_TEST_RM_START");
  journal(START, 0, 0, 0, NULL);
  for (const char *p = shape != NULL ? shape : ""; *p != '\0';) {
    if (strncmp(p, "fault", 5) == 0) {
      /* A real fault at an address nothing maps (not the null pointer, which the
         sanitizers of the test builds would catch first). */
      static volatile uintptr_t nowhere = 16;
      *(volatile int *)nowhere = 1;
    }
    if (strncmp(p, "null", 4) == 0) return NULL;
    if (strncmp(p, "register", 8) == 0) theSwitch.flags |= TMREGISTER;
    if (strncmp(p, "name=", 5) == 0) {
      size_t n = strcspn(p + 5, ",");
      if (n >= RMNAMESZ) n = RMNAMESZ - 1;
      memset(theSwitch.name, 0, RMNAMESZ);
      memcpy(theSwitch.name, p + 5, n);
    }
    const char *comma = strchr(p, ',');
    p = comma != NULL ? comma + 1 : p + strlen(p);
  }
  return &theSwitch;
}
