/*
 * A resource manager for the coordinator's tests, reached through its XA
 * switch like any other (KJStart hands out the switch). It keeps the
 * branches it was asked to prepare and, on request, a small side store, so
 * that a test can drive every XA path without a database.
 *
 * Configured through the open string, "key=value" pairs separated by
 * commas:
 *   state=PATH    prepared branches, one per line "formatID gtrid_length
 *                 bqual_length hex-data", kept across restarts; xa_recover
 *                 hands them back as they stand in the file (a test may
 *                 write lengths no resource manager should give)
 *   journal=PATH  one line per call: "name rmid=R flags=0xF rc=C [xid]"
 *   script=PATH   lines "call WHICH action [argument]", read at each call.
 *                 WHICH is N (the Nth call of that name in the process), *
 *                 (every one) or @HEX (every one whose XID's data starts
 *                 with those hexadecimal digits). Actions: "return C"
 *                 returns C, "fault" faults, "exit C" ends the process,
 *                 "sleep MS" sleeps MS milliseconds and goes on, "callback"
 *                 calls the function a test set with kjmTestRMSetCallback
 *   unavailable=N the next N xa_open calls of the process answer XAER_RMERR
 *                 (taken once per process, not again at later opens)
 *   binding=process  the queue manager must never be inside two calls of
 *                 this resource manager at once in one process: a call that
 *                 overlaps another writes "violation CALL" to the journal
 *   store=PATH    the side store: kjmTestRMWrite, between xa_start and
 *                 xa_end, writes a line for the thread's branch into
 *                 PATH.pending; xa_commit moves the branch's lines into
 *                 PATH (synced), xa_rollback drops them, so PATH shows only
 *                 what was committed
 * With KJM_TEST_RM_PIDS set, every journal line ends with " pid=N", the
 * process that made the call (a queue manager and its applications share one
 * journal).
 * The switch itself is shaped by KJM_TEST_RM_START at KJStart, items
 * separated by commas: "fault" faults inside KJStart, "null" hands out no
 * switch, "register" sets TMREGISTER, "name=TEXT" names the switch; an item
 * "FILE:ITEM" applies only to the copy whose file's base name is FILE; calls
 * before any xa_open go to the journal named by KJM_TEST_RM_JOURNAL.
 *
 * Built only with the tests; one copy per process (a test copies the file to
 * have a second, independent one).
 */
#define KJM_XA_RESOURCE_MANAGER 1
#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "lqm/coordinator/xa_interface.h"

#define MAX_PREPARED 64
#define PATH_ROOM 1024

static char statePath[PATH_ROOM], journalPath[PATH_ROOM], scriptPath[PATH_ROOM], storePath[PATH_ROOM];
static int unavailableLeft = -1; /* -1: not yet taken from an open string */
static int processBinding;
static pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;
static __thread XID threadBranch;
static __thread int threadInBranch;
static void (*testCallback)(void);

/* A function the script's "callback" action calls, as a resource manager calling back. */
__attribute__((visibility("default"))) void kjmTestRMSetCallback(void (*callback)(void)) { testCallback = callback; }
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
  if (getenv("KJM_TEST_RM_PIDS") != NULL) fprintf(f, " pid=%d", (int)getpid());
  fputc('\n', f);
  fclose(f);
}

/* A real fault at an address nothing maps (not the null pointer, which the sanitizers of the
   test builds would catch first). */
static atomic_int inside;
static void fault(int entered) {
  static volatile uintptr_t nowhere = 16;
  if (entered) atomic_fetch_sub(&inside, 1); /* the call is over once the fault is taken */
  *(volatile int *)nowhere = 1;
}

static void hex_of(const XID *xid, char *out) {
  out[0] = '\0';
  if (xid == NULL || xid->gtrid_length < 0 || xid->bqual_length < 0 || xid->gtrid_length + xid->bqual_length > XIDDATASIZE)
    return;
  for (long i = 0; i < xid->gtrid_length + xid->bqual_length; ++i) sprintf(out + 2 * i, "%02X", (unsigned char)xid->data[i]);
}

/* The scripted action for this call, applied: 1 with *rc set when the call is to return it. */
static int scripted_for(int call, const XID *xid, int *rc) {
  int n = ++callCounts[call];
  if (scriptPath[0] == '\0') return 0;
  FILE *f = fopen(scriptPath, "r");
  if (f == NULL) return 0;
  char line[512];
  int result = 0;
  while (result == 0 && fgets(line, sizeof line, f) != NULL) {
    /* WHICH holds a whole XID's digits after its '@'. */
    char name[32], count[2 * XIDDATASIZE + 2], action[16];
    long argument = 0;
    int items = sscanf(line, "%31s %257s %15s %ld", name, count, action, &argument);
    if (items < 3 || strcmp(name, kNames[call]) != 0) continue;
    if (count[0] == '@') {
      char have[2 * XIDDATASIZE + 1];
      hex_of(xid, have);
      if (strncmp(have, count + 1, strlen(count + 1)) != 0) continue;
    } else if (strcmp(count, "*") != 0 && atoi(count) != n) {
      continue;
    }
    if (strcmp(action, "return") == 0) {
      *rc = (int)argument;
      result = 1;
    } else if (strcmp(action, "fault") == 0) {
      fclose(f);
      fault(1);
      return 0;
    } else if (strcmp(action, "exit") == 0) {
      _exit((int)argument);
    } else if (strcmp(action, "callback") == 0) {
      if (testCallback != NULL) testCallback();
    } else if (strcmp(action, "sleep") == 0) {
      usleep((useconds_t)argument * 1000u);
    }
  }
  fclose(f);
  return result;
}

static int scripted(int call, int *rc) { return scripted_for(call, NULL, rc); }

/* Marks the thread inside a call; with process binding an overlap is a violation. */
static void enter(int call) {
  if (atomic_fetch_add(&inside, 1) > 0 && processBinding) {
    const char *path = journalPath[0] != '\0' ? journalPath : getenv("KJM_TEST_RM_JOURNAL");
    FILE *f = path != NULL ? fopen(path, "a") : NULL;
    if (f != NULL) {
      fprintf(f, "violation %s\n", kNames[call]);
      fclose(f);
    }
  }
}
static void leave(void) { atomic_fetch_sub(&inside, 1); }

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

/* Removes a prepared branch: 1 when it was there. The others keep their order and a scan under
   way its place, so that branches ended while a recovery scan runs are not passed over. */
static int drop(const XID *xid) {
  for (int i = 0; i < preparedCount; ++i) {
    if (!same(&prepared[i], xid)) continue;
    memmove(&prepared[i], &prepared[i + 1], (size_t)(preparedCount - i - 1) * sizeof prepared[0]);
    --preparedCount;
    if (i < recoverCursor) --recoverCursor;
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

/* Lines of PATH.pending that belong to the branch (hex), moved into the store (keep) or dropped. */
static void settle_store(const char *hex, int keep) {
  if (storePath[0] == '\0' || hex[0] == '\0') return;
  char pendingPath[PATH_ROOM + 16], rest[PATH_ROOM + 24];
  snprintf(pendingPath, sizeof pendingPath, "%s.pending", storePath);
  snprintf(rest, sizeof rest, "%s.rest", storePath);
  FILE *in = fopen(pendingPath, "r");
  if (in == NULL) return;
  FILE *out = fopen(rest, "w");
  FILE *store = keep ? fopen(storePath, "a") : NULL;
  char line[600];
  size_t n = strlen(hex);
  while (fgets(line, sizeof line, in) != NULL) {
    if (strncmp(line, hex, n) == 0 && line[n] == ' ') {
      if (store != NULL) fputs(line + n + 1, store);
    } else if (out != NULL) {
      fputs(line, out);
    }
  }
  fclose(in);
  if (store != NULL) {
    fflush(store);
    fsync(fileno(store));
    fclose(store);
  }
  if (out != NULL) {
    fflush(out);
    fsync(fileno(out));
    fclose(out);
    rename(rest, pendingPath);
  }
}

static int rm_open(char *info, int rmid, long flags) {
  enter(OPEN);
  pthread_mutex_lock(&stateLock);
  statePath[0] = journalPath[0] = scriptPath[0] = storePath[0] = '\0';
  for (const char *p = info != NULL ? info : ""; *p != '\0';) {
    if (strncmp(p, "state=", 6) == 0) copy_value(p + 6, statePath);
    if (strncmp(p, "journal=", 8) == 0) copy_value(p + 8, journalPath);
    if (strncmp(p, "script=", 7) == 0) copy_value(p + 7, scriptPath);
    if (strncmp(p, "store=", 6) == 0) copy_value(p + 6, storePath);
    if (strncmp(p, "binding=process", 15) == 0) processBinding = 1;
    if (strncmp(p, "unavailable=", 12) == 0 && unavailableLeft < 0) unavailableLeft = atoi(p + 12);
    const char *comma = strchr(p, ',');
    p = comma != NULL ? comma + 1 : p + strlen(p);
  }
  load_state();
  int rc = XA_OK;
  if (unavailableLeft > 0) {
    --unavailableLeft;
    rc = XAER_RMERR;
  }
  pthread_mutex_unlock(&stateLock);
  scripted(OPEN, &rc);
  journal(OPEN, rmid, flags, rc, NULL);
  leave();
  return rc;
}

static int rm_close(char *info, int rmid, long flags) {
  (void)info;
  enter(CLOSE);
  int rc = XA_OK;
  scripted(CLOSE, &rc);
  journal(CLOSE, rmid, flags, rc, NULL);
  leave();
  return rc;
}

static int branch_call(int call, XID *xid, int rmid, long flags) {
  enter(call);
  int rc = XA_OK;
  char hex[2 * XIDDATASIZE + 1];
  hex_of(xid, hex);
  const int given = scripted_for(call, xid, &rc);
  pthread_mutex_lock(&stateLock);
  /* The side store settles before the branch leaves the state file: a process killed in between
     still lists the branch, and the next commit or rollback of it settles nothing twice. */
  if (rc == XA_OK && call == COMMIT) settle_store(hex, 1);
  if ((rc == XA_OK || (rc >= XA_RBBASE && rc <= XA_RBEND)) && call == ROLLBACK) settle_store(hex, 0);
  if (!given) {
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
  pthread_mutex_unlock(&stateLock);
  if (call == XSTART && rc == XA_OK) {
    threadBranch = *xid;
    threadInBranch = 1;
  } else if (call == END) {
    threadInBranch = 0;
  }
  journal(call, rmid, flags, rc, xid);
  leave();
  return rc;
}

static int rm_start(XID *xid, int rmid, long flags) { return branch_call(XSTART, xid, rmid, flags); }
static int rm_end(XID *xid, int rmid, long flags) { return branch_call(END, xid, rmid, flags); }
static int rm_rollback(XID *xid, int rmid, long flags) { return branch_call(ROLLBACK, xid, rmid, flags); }
static int rm_prepare(XID *xid, int rmid, long flags) { return branch_call(PREPARE, xid, rmid, flags); }
static int rm_commit(XID *xid, int rmid, long flags) { return branch_call(COMMIT, xid, rmid, flags); }
static int rm_forget(XID *xid, int rmid, long flags) { return branch_call(FORGET, xid, rmid, flags); }

static int rm_recover(XID *xids, long count, int rmid, long flags) {
  enter(RECOVER);
  int rc = 0;
  if (!scripted(RECOVER, &rc)) {
    pthread_mutex_lock(&stateLock);
    if ((flags & TMSTARTRSCAN) != 0) recoverCursor = 0;
    if (xids == NULL || count < 0) {
      rc = XAER_INVAL;
    } else {
      while (rc < count && recoverCursor < preparedCount) xids[rc++] = prepared[recoverCursor++];
      if ((flags & TMENDRSCAN) != 0) recoverCursor = 0;
    }
    pthread_mutex_unlock(&stateLock);
  }
  journal(RECOVER, rmid, flags, rc, NULL);
  leave();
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

/* The side store's write for the thread's current branch: 0, or -1 outside a branch. */
__attribute__((visibility("default"))) int kjmTestRMWrite(const char *text) {
  if (!threadInBranch || storePath[0] == '\0') return -1;
  char hex[2 * XIDDATASIZE + 1], pendingPath[PATH_ROOM + 16];
  hex_of(&threadBranch, hex);
  snprintf(pendingPath, sizeof pendingPath, "%s.pending", storePath);
  pthread_mutex_lock(&stateLock);
  FILE *f = fopen(pendingPath, "a");
  if (f != NULL) {
    fprintf(f, "%s %s\n", hex, text);
    fflush(f);
    fsync(fileno(f));
    fclose(f);
  }
  pthread_mutex_unlock(&stateLock);
  return f != NULL ? 0 : -1;
}

static struct xa_switch_t theSwitch = {"KJM test resource manager", TMNOFLAGS, 0, rm_open, rm_close,
                                       rm_start, rm_end, rm_rollback, rm_prepare, rm_commit, rm_recover,
                                       rm_forget, rm_complete};

/* The base name of this copy's file. */
static const char *own_file(void) {
  Dl_info info;
  if (dladdr((void *)&theSwitch, &info) == 0 || info.dli_fname == NULL) return "";
  const char *slash = strrchr(info.dli_fname, '/');
  return slash != NULL ? slash + 1 : info.dli_fname;
}

__attribute__((visibility("default"))) void *KJStart(void) {
  const char *shape = getenv("KJM_TEST_RM_START");
  const char *self = own_file();
  journal(START, 0, 0, 0, NULL);
  for (const char *p = shape != NULL ? shape : ""; *p != '\0';) {
    const char *comma = strchr(p, ',');
    const char *end = comma != NULL ? comma : p + strlen(p);
    const char *colon = memchr(p, ':', (size_t)(end - p));
    int mine = 1;
    if (colon != NULL) {
      mine = strlen(self) == (size_t)(colon - p) && strncmp(self, p, (size_t)(colon - p)) == 0;
      p = colon + 1;
    }
    if (mine && strncmp(p, "fault", 5) == 0) fault(0);
    if (mine && strncmp(p, "null", 4) == 0) return NULL;
    if (mine && strncmp(p, "register", 8) == 0) theSwitch.flags |= TMREGISTER;
    if (mine && strncmp(p, "name=", 5) == 0) {
      size_t n = (size_t)(end - (p + 5));
      if (n >= RMNAMESZ) n = RMNAMESZ - 1;
      memset(theSwitch.name, 0, RMNAMESZ);
      memcpy(theSwitch.name, p + 5, n);
    }
    p = comma != NULL ? comma + 1 : end;
  }
  return &theSwitch;
}
