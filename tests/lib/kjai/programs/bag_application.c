/*
 * An administration program of the kind users write: kjmbag.h and kjmcf.h
 * from the staged include tree, libkjm alone. Each mode prints what it saw as
 * "name=value" lines for the test to compare, and exits 0 unless a step it
 * relies on could not be taken at all.
 *
 *   sample QM             create two queues and inquire them by a generic name
 *   noserver QM           execute without a command server, and its argument errors
 *   respond QM SCENARIO   execute answered by a responder thread of this program
 *   messages QM           bags put to and got from a queue
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kjmbag.h"
#include "kjmcf.h"

/* Runs one of four modes against the queue manager named on the command line and prints what each
   call answered. main makes and drops a bag first, then connects and leaves the handle here, where
   the modes and their helpers use it; the responder thread opens a connection of its own. A mode
   fills bags, hands them to an execute, put or get call, prints the codes and contents, and drops
   the bags. Wrong answers from those calls show in the printed lines, while a nonzero exit is left
   for setup that failed. */
static KJHCONN hconn;
/* Points into argv. main sets it before the first connect, and the responder thread reads the same
   pointer for its own. */
static const char *qmName;
/* Every successful call leaves 0/0 whatever the two held before: each call starts with these. */
#define GARBAGE (-99)

/* Fills a fixed-width field that has no terminator: "BAGS.OWN.*" in 48 bytes becomes 10 characters
   and 38 blanks. A source longer than n is cut at n. */
static void blank(char *to, size_t n, const char *from) {
  memset(to, ' ', n);
  memcpy(to, from, strlen(from) < n ? strlen(from) : n);
}

/* Turns a fixed-width field into a C string. out needs n + 1 bytes, because a field with nothing
   to trim puts the terminator at out[n]; callers pass 49-byte arrays for 48-byte names. A field of
   blanks gives "". */
static void trimmed(char *out, const char *from, size_t n) {
  memcpy(out, from, n);
  out[n] = '\0';
  while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\0')) out[--n] = '\0';
}

/* Returns 1 for a warning as well as for success: only a failed completion means there is no
   connection. */
static int connect_to(KJHCONN *h) {
  int32_t cc = GARBAGE, rc = GARBAGE;
  KJCONN(qmName, h, &cc, &rc);
  if (cc == KJCC_FAILED) {
    fprintf(stderr, "connect: %d\n", rc);
    return 0;
  }
  return 1;
}

/* Prints only when the create did not answer 0/0, so a good run adds no line to the output. The
   caller owns the bag and hands it to drop. */
static KJHBAG bag_of(int32_t options) {
  KJHBAG bag = KJHB_UNUSABLE_HBAG;
  int32_t cc = GARBAGE, rc = GARBAGE;
  kjCreateBag(options, &bag, &cc, &rc);
  if (cc != 0 || rc != 0) printf("create bag %d: %d/%d\n", options, cc, rc);
  return bag;
}

/* The delete's codes are not printed, so cleanup does not change what the test compares. */
static void drop(KJHBAG *bag) {
  int32_t cc = GARBAGE, rc = GARBAGE;
  kjDeleteBag(bag, &cc, &rc);
}

/* The queue names in the nested bags of a response, comma-separated. */
static void nested_names(KJHBAG response, char *out, size_t room) {
  /* n starts at 0, so a count that stores nothing gives an empty list. */
  int32_t n = 0, cc = GARBAGE, rc = GARBAGE, i;
  out[0] = '\0';
  kjCountItems(response, KJHA_BAG_HANDLE, &n, &cc, &rc);
  for (i = 0; i < n; ++i) {
    KJHBAG nested = KJHB_NONE;
    char name[49], text[49];
    int32_t length = 0;
    kjInquireBag(response, KJHA_BAG_HANDLE, i, &nested, &cc, &rc);
    kjInquireString(nested, KJCA_Q_NAME, 0, 48, name, &length, NULL, &cc, &rc);
    /* cc is now the string inquiry's, which has overwritten the bag inquiry's. A nested bag that
       yields no name still takes its place in the list, as "?". */
    if (cc != 0) {
      strcpy(text, "?");
    } else {
      /* Only 48 bytes were offered for the name, so a longer reported length must not widen the
         copy. */
      trimmed(text, name, length < 48 ? (size_t)length : 48);
    }
    /* The 2 stands for a comma and the terminator. With room 512 a name is appended while both
       lengths add up to at most 509; one that does not fit is left out and the loop goes on. */
    if (strlen(out) + strlen(text) + 2 < room) {
      if (i > 0) strcat(out, ",");
      strcat(out, text);
    }
  }
}

/* Reads the totals from the response bag itself, not from the nested ones. The inquiries put their
   codes in c2 and r2, so that cc and rc still hold the execute's when they are printed. */
static void print_response(const char *what, int32_t cc, int32_t rc, KJHBAG response) {
  /* -1 shows that no call stored a value, where a 0 would look like a good completion code. */
  int32_t n = -1, respCc = -1, respRc = -1, c2, r2;
  kjCountItems(response, KJHA_BAG_HANDLE, &n, &c2, &r2);
  kjInquireInteger(response, KJIASY_COMP_CODE, KJIND_NONE, &respCc, &c2, &r2);
  kjInquireInteger(response, KJIASY_REASON, KJIND_NONE, &respRc, &c2, &r2);
  printf("%s=%d/%d nested=%d response=%d/%d\n", what, cc, rc, n, respCc, respRc);
}

/* ---- sample --------------------------------------------------------------------- */

static void create_queue(const char *name) {
  KJHBAG admin = bag_of(KJCBO_ADMIN_BAG), response = bag_of(KJCBO_ADMIN_BAG);
  int32_t cc = GARBAGE, rc = GARBAGE;
  /* A length of -1 goes with a C string. The fixed-size text in messages has no terminator and
     passes its size. */
  kjAddString(admin, KJCA_Q_NAME, -1, name, &cc, &rc);
  cc = rc = GARBAGE;
  kjAddInteger(admin, KJIA_Q_TYPE, KJQT_LOCAL, &cc, &rc);
  cc = rc = GARBAGE;
  /* The last 0 is where respond passes its own reply queue; with 0 the call works through a
     temporary one. */
  kjExecute(hconn, KJCMD_CREATE_Q, KJHB_NONE, admin, response, 0, 0, &cc, &rc);
  printf("create %s=%d/%d\n", name, cc, rc);
  drop(&admin);
  drop(&response);
}

static void inquire_queues(const char *what, const char *generic) {
  KJHBAG admin = bag_of(KJCBO_ADMIN_BAG), response = bag_of(KJCBO_ADMIN_BAG);
  int32_t cc = GARBAGE, rc = GARBAGE;
  /* Limits the printed list: nested_names never writes past this size. */
  char names[512];
  kjAddString(admin, KJCA_Q_NAME, -1, generic, &cc, &rc);
  /* Asks for two attributes by selector; nested_names then reads the first of them from each
     nested bag. */
  kjAddInquiry(admin, KJCA_Q_NAME, &cc, &rc);
  kjAddInquiry(admin, KJIA_Q_TYPE, &cc, &rc);
  cc = rc = GARBAGE;
  kjExecute(hconn, KJCMD_INQUIRE_Q, KJHB_NONE, admin, response, 0, 0, &cc, &rc);
  print_response(what, cc, rc, response);
  nested_names(response, names, sizeof names);
  printf("%s names=%s\n", what, names);
  drop(&admin);
  drop(&response);
}

static int sample(void) {
  /* Both queues must exist before the first inquiry, whose generic name is meant to find the two
     of them. */
  create_queue("BAGS.SAMPLE.A");
  create_queue("BAGS.SAMPLE.B");
  inquire_queues("inquire", "BAGS.SAMPLE.*");
  /* Every temporary reply queue of the calls before is gone: only this inquiry's own is there. */
  inquire_queues("replyqueues", "KJAI.REPLY.*");
  return 0;
}

/* ---- noserver ------------------------------------------------------------------- */

static int noserver(void) {
  struct {
    const char *what;
    /* Options for the admin bag itself. Only the last row leaves out KJCBO_ADMIN_BAG and so hands
       the execute a bag of another kind. */
    int32_t adminOptions;
    int32_t waitItems;  /* items under 1075 in the options bag */
    int32_t otherItem;  /* another user item in the options bag */
  } rows[] = {
      {"no server", KJCBO_ADMIN_BAG, 0, 0},
      {"another options item", KJCBO_ADMIN_BAG, 1, 1},
      {"two wait intervals", KJCBO_ADMIN_BAG, 2, 0},
      {"a bag of Type 8", KJCBO_NONE, 0, 0},
  };
  size_t i;
  for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    KJHBAG admin = bag_of(rows[i].adminOptions), response = bag_of(KJCBO_ADMIN_BAG), options = KJHB_NONE;
    int32_t cc, rc, k;
    /* Rows with nothing to put in an options bag pass KJHB_NONE, as a caller without options
       would. */
    if (rows[i].waitItems > 0 || rows[i].otherItem) options = bag_of(KJCBO_NONE);
    /* Row three runs this twice and puts two items under one selector. */
    for (k = 0; k < rows[i].waitItems; ++k) kjAddInteger(options, KJIACF_WAIT_INTERVAL, 1000, &cc, &rc);
    if (rows[i].otherItem) kjAddInteger(options, 7, 1, &cc, &rc);
    kjAddString(admin, KJCA_Q_NAME, -1, "*", &cc, &rc);
    cc = rc = GARBAGE;
    /* The call is the same for every row, so a different answer comes from the bags alone. */
    kjExecute(hconn, KJCMD_INQUIRE_Q, options, admin, response, 0, 0, &cc, &rc);
    printf("%s=%d/%d\n", rows[i].what, cc, rc);
    drop(&admin);
    drop(&response);
    if (options != KJHB_NONE) drop(&options);
  }
  return 0;
}

/* ---- respond -------------------------------------------------------------------- */

typedef struct Reply {
  /* One scripted reply. A control of 1 ends a set of replies, and a stringLength above 0 adds one
     string parameter of that many bytes. */
  int32_t control, compCode, reason, stringLength;
} Reply;

typedef struct Responder {
  /* respond sets the script before the thread starts. The thread stores expiry and replyToQ, which
     respond reads only after joining it. */
  const Reply *replies;
  int replyCount;
  volatile int ready;  /* 1 once the command queue is open, -1 when it could not be */
  int32_t expiry;      /* of the request */
  char replyToQ[49];
} Responder;

/* Builds one reply by hand, a 36-byte header with at most one string behind it, and puts it on the
   queue the request names. Returns the put's reason. */
static int32_t put_reply(KJHCONN h, const KJMD *request, const Reply *r, int32_t seq) {
  KJOD od = KJOD_DEFAULT;
  KJMD md = KJMD_DEFAULT;
  KJPMO pmo = KJPMO_DEFAULT;
  int32_t cc, rc, length = 36;
  char *message;
  KJCFH header;
  header.Type = KJCFT_RESPONSE;
  header.StrucLength = 36;
  header.Version = 1;
  header.Command = KJCMD_INQUIRE_Q;
  header.MsgSeqNumber = seq;
  header.Control = r->control;
  header.CompCode = r->compCode;
  header.Reason = r->reason;
  header.ParameterCount = r->stringLength > 0 ? 1 : 0;
  /* With 6000 characters this adds 6020 bytes, 20 of them fixed, and makes a message of 6056. */
  if (r->stringLength > 0) length += KJCFST_LENGTH(r->stringLength);
  /* Zeroed memory leaves any padding behind the string as zero bytes. */
  message = calloc(1, (size_t)length);
  memcpy(message, &header, sizeof header);
  if (r->stringLength > 0) {
    /* Five words of 4 bytes fill offsets 36 to 55, which is why the text starts at 56. */
    int32_t words[5];
    words[0] = KJCFT_STRING;
    words[1] = KJCFST_LENGTH(r->stringLength);
    words[2] = KJCA_Q_DESC;
    words[3] = 0;
    words[4] = r->stringLength;
    memcpy(message + 36, words, sizeof words);
    memset(message + 56, 'D', (size_t)r->stringLength);
  }
  memcpy(od.ObjectName, request->ReplyToQ, 48);
  /* Carrying the request's MsgId as the CorrelId lets the requester tell replies to this request
     from others. */
  memcpy(md.CorrelId, request->MsgId, 24);
  md.MsgType = KJMT_REPLY;
  memcpy(md.Format, KJFMT_ADMIN, 8);
  /* This thread never commits, so the put must stand outside a unit of work for the waiting
     requester to see it. */
  pmo.Options = KJPMO_NO_SYNCPOINT;
  KJPUT1(h, &od, &md, &pmo, length, message, &cc, &rc);
  free(message);
  return rc;
}

/* Plays the command server for a single request: opens the command queue, reports ready, waits for
   the request and puts the scripted replies. */
static void *respond_thread(void *arg) {
  Responder *me = arg;
  KJHCONN h;
  KJOD od = KJOD_DEFAULT;
  KJHOBJ q = KJHO_UNUSABLE_HOBJ;
  KJMD md = KJMD_DEFAULT;
  KJGMO gmo = KJGMO_DEFAULT;
  int32_t cc, rc, length = 0, i;
  char buffer[4096];
  if (!connect_to(&h)) {
    /* Each early return must set -1, or respond would poll ready without end. */
    me->ready = -1;
    return NULL;
  }
  blank(od.ObjectName, 48, "SYSTEM.ADMIN.COMMAND.QUEUE");
  KJOPEN(h, &od, KJOO_INPUT_SHARED, &q, &cc, &rc);
  if (cc == KJCC_FAILED) {
    fprintf(stderr, "responder open: %d\n", rc);
    me->ready = -1;
    return NULL;
  }
  /* Set only once the queue is open, so that respond sends no command before this thread can take
     it. */
  me->ready = 1;
  gmo.Options = KJGMO_WAIT | KJGMO_NO_SYNCPOINT;
  /* A bounded wait: if no request arrives the get fails, the thread ends and the join returns. */
  gmo.WaitInterval = 60000;
  KJGET(h, q, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  if (cc != KJCC_FAILED) {
    /* Both values come from the request's descriptor; respond prints them to show what the execute
       had sent. */
    me->expiry = md.Expiry;
    trimmed(me->replyToQ, md.ReplyToQ, 48);
    /* Sequence numbers start at 1: script "three" sends 1, 2 and 3. */
    for (i = 0; i < me->replyCount; ++i) put_reply(h, &md, &me->replies[i], i + 1);
  } else {
    fprintf(stderr, "responder get: %d\n", rc);
  }
  KJCLOSE(h, &q, KJCO_NONE, &cc, &rc);
  KJDISC(&h, &cc, &rc);
  return NULL;
}

/* Chooses script, wait interval and reply queue by scenario name, then executes against the
   responder. Scenarios that change only the wait or the reply queue keep the one-reply script, as
   does an unknown name. Returns 3, 4 or 5 when the own queue, the thread or the responder could
   not be set up. */
static int respond(const char *scenario) {
  /* Two replies that leave the set open, the second with a 6000-byte string, then the one that
     ends it. */
  static const Reply three[] = {{0, 0, 0, 0}, {0, 0, 0, 6000}, {1, 0, 0, 0}};
  static const Reply firstFails[] = {{0, 2, 2085, 0}, {1, 0, 0, 0}};
  static const Reply bothFail[] = {{0, 2, 2085, 0}, {1, 2, 3008, 0}};
  /* The single reply leaves the set open and nothing follows it, so the wait interval has to end
     the execute. */
  static const Reply silent[] = {{0, 0, 0, 0}};
  static const Reply one[] = {{1, 0, 0, 0}};
  Responder r;
  pthread_t thread;
  KJHBAG admin = bag_of(KJCBO_ADMIN_BAG), response = bag_of(KJCBO_ADMIN_BAG), options = KJHB_NONE;
  KJHOBJ replyq = 0;
  char ownName[49] = "";
  /* -2 means that no wait item is added. -1 could not say that, because "waitforever" sends it as
     a value. */
  int32_t cc = GARBAGE, rc = GARBAGE, wait = -2;
  memset(&r, 0, sizeof r);
  r.replies = one;
  r.replyCount = 1;
  if (strcmp(scenario, "three") == 0) {
    r.replies = three;
    r.replyCount = 3;
  } else if (strcmp(scenario, "firstfails") == 0) {
    r.replies = firstFails;
    r.replyCount = 2;
  } else if (strcmp(scenario, "bothfail") == 0) {
    r.replies = bothFail;
    r.replyCount = 2;
  } else if (strcmp(scenario, "silent") == 0) {
    r.replies = silent;
    wait = 1000;
  } else if (strcmp(scenario, "wait5000") == 0) {
    wait = 5000;
  } else if (strcmp(scenario, "waitforever") == 0) {
    wait = -1;
  } else if (strcmp(scenario, "ownreplyqueue") == 0) {
    KJOD od = KJOD_DEFAULT;
    blank(od.ObjectName, 48, "SYSTEM.DEFAULT.MODEL.QUEUE");
    blank(od.DynamicQName, 48, "BAGS.OWN.*");
    KJOPEN(hconn, &od, KJOO_INPUT_EXCLUSIVE | KJOO_INQUIRE, &replyq, &cc, &rc);
    if (cc == KJCC_FAILED) return 3;
    /* The open has put the name it made from "BAGS.OWN.*" into ObjectName; it is kept to compare
       with the request's ReplyToQ. */
    trimmed(ownName, od.ObjectName, 48);
  }
  if (wait != -2) {
    options = bag_of(KJCBO_NONE);
    kjAddInteger(options, KJIACF_WAIT_INTERVAL, wait, &cc, &rc);
  }
  kjAddString(admin, KJCA_Q_NAME, -1, "ANY", &cc, &rc);
  if (pthread_create(&thread, NULL, respond_thread, &r) != 0) return 4;
  while (r.ready == 0) usleep(1000);
  if (r.ready < 0) return 5;
  cc = rc = GARBAGE;
  kjExecute(hconn, KJCMD_INQUIRE_Q, options, admin, response, 0, replyq, &cc, &rc);
  /* The join comes before any print of r, since the thread fills it while the execute runs. */
  pthread_join(thread, NULL);
  print_response("result", cc, rc, response);
  {
    /* The nested replies in order: each one's MsgSeqNumber, and the length of its string if it has one. */
    int32_t n = 0, i, c2, r2;
    kjCountItems(response, KJHA_BAG_HANDLE, &n, &c2, &r2);
    printf("replies=");
    for (i = 0; i < n; ++i) {
      KJHBAG nested = KJHB_NONE;
      int32_t seq = 0, length = 0;
      kjInquireBag(response, KJHA_BAG_HANDLE, i, &nested, &c2, &r2);
      kjInquireInteger(nested, KJIASY_MSG_SEQ_NUMBER, KJIND_NONE, &seq, &c2, &r2);
      kjInquireString(nested, KJCA_Q_DESC, 0, 0, NULL, &length, NULL, &c2, &r2);
      /* Only completion 2 counts as no string, because the inquiry above offers no buffer and is
         after the length alone. Script "three", carried over whole, reads 1:0,2:6000,3:0. */
      printf("%s%d:%d", i > 0 ? "," : "", seq, c2 == 2 ? 0 : length);
    }
    printf("\n");
  }
  printf("expiry=%d\n", r.expiry);
  if (replyq != 0) {
    /* Still open, still this program's: nothing waits on it, and it answers a get. */
    KJMD md = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    char buffer[16];
    int32_t length = 0;
    KJGET(hconn, replyq, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
    /* The generated name is printed as "own" so that the test can compare a fixed text. */
    printf("own reply queue get=%d/%d replytoq=%s\n", cc, rc, strcmp(ownName, r.replyToQ) == 0 ? "own" : r.replyToQ);
    KJCLOSE(hconn, &replyq, KJCO_DELETE_PURGE, &cc, &rc);
  } else {
    /* Eleven characters cover "KJAI.REPLY."; what follows is generated and not fixed. */
    printf("replytoq=%.11s\n", r.replyToQ);
  }
  drop(&admin);
  drop(&response);
  if (options != KJHB_NONE) drop(&options);
  return 0;
}

/* ---- messages ------------------------------------------------------------------- */

static KJHOBJ inq, outq;

/* Puts bytes exactly as given; ccsid only labels them. format must supply all 8 bytes of the
   field. */
static int32_t put_raw(const char *format, int32_t ccsid, const void *data, int32_t length) {
  KJMD md = KJMD_DEFAULT;
  KJPMO pmo = KJPMO_DEFAULT;
  int32_t cc, rc;
  memcpy(md.Format, format, 8);
  md.CodedCharSetId = ccsid;
  pmo.Options = KJPMO_NO_SYNCPOINT;
  KJPUT(hconn, outq, &md, &pmo, length, (void *)data, &cc, &rc);
  return rc;
}

/* A message of one header and one string of n bytes, all of them the byte b, in the CCSID. */
static char *string_message(int32_t n, char b, int32_t ccsid, int32_t *length) {
  char *m;
  KJCFH h = {KJCFT_USER, 36, 1, 0, 1, 1, 0, 0, 1};
  int32_t words[5];
  *length = 36 + KJCFST_LENGTH(n);
  /* The caller frees it. The fixed parts take 36 + 20 bytes, so callers pass 10000 - 56 for a
     message of 10000. */
  m = calloc(1, (size_t)*length);
  memcpy(m, &h, sizeof h);
  words[0] = KJCFT_STRING;
  words[1] = KJCFST_LENGTH(n);
  words[2] = 2001;
  words[3] = ccsid;
  words[4] = n;
  memcpy(m + 36, words, sizeof words);
  memset(m + 56, b, (size_t)n);
  return m;
}

/* Gets the next message into a bag and prints the codes with what the bag then holds. Without a
   bag, string and items stay at -1. */
static void get_into(const char *what, KJHBAG bag, int32_t options, int32_t ccsid) {
  KJMD md = KJMD_DEFAULT;
  KJGMO gmo = KJGMO_DEFAULT;
  int32_t cc = GARBAGE, rc = GARBAGE, length = -1, users = -1, c2, r2;
  gmo.Options = options;
  md.CodedCharSetId = ccsid;
  kjGetBag(hconn, inq, &md, &gmo, bag, &cc, &rc);
  if (bag != KJHB_NONE) {
    kjInquireString(bag, 2001, 0, 0, NULL, &length, NULL, &c2, &r2);
    kjCountItems(bag, KJSEL_ANY_USER_SELECTOR, &users, &c2, &r2);
  }
  /* gmo.Options is printed after the call, so a change the get made to the caller's options would
     show. */
  printf("%s=%d/%d string=%d items=%d options=%d\n", what, cc, rc, length, users, gmo.Options);
}

/* The queue's name is generated, so it is first asked of inq and then opened by name to read the
   depth. The answer is -1 if no depth was stored. */
static int32_t depth(void) {
  KJOD od = KJOD_DEFAULT;
  int32_t cc, rc, selector = KJIA_CURRENT_Q_DEPTH, value = -1;
  KJHOBJ h = KJHO_UNUSABLE_HOBJ;
  char name[48];
  int32_t nameSelector = KJCA_Q_NAME;
  KJINQ(hconn, inq, 1, &nameSelector, 0, NULL, 48, name, &cc, &rc);
  memcpy(od.ObjectName, name, 48);
  KJOPEN(hconn, &od, KJOO_INQUIRE, &h, &cc, &rc);
  KJINQ(hconn, h, 1, &selector, 1, &value, 0, NULL, &cc, &rc);
  KJCLOSE(hconn, &h, KJCO_NONE, &cc, &rc);
  return value;
}

static int messages(void) {
  KJOD od = KJOD_DEFAULT;
  int32_t cc = GARBAGE, rc = GARBAGE, length = 0;
  char *m;
  KJHBAG bag = bag_of(KJCBO_NONE);
  blank(od.ObjectName, 48, "SYSTEM.DEFAULT.MODEL.QUEUE");
  blank(od.DynamicQName, 48, "BAGS.MESSAGES.*");
  KJOPEN(hconn, &od, KJOO_INPUT_EXCLUSIVE | KJOO_INQUIRE, &inq, &cc, &rc);
  if (cc == KJCC_FAILED) return 3;
  od.DynamicQName[0] = ' ';
  /* od is used again on purpose: the first open left the generated name in ObjectName, so this
     opens the same queue for output. */
  KJOPEN(hconn, &od, KJOO_OUTPUT, &outq, &cc, &rc);
  if (cc == KJCC_FAILED) return 4;

  /* A bag whose message needs 5000 bytes, put whole. */
  {
    KJMD md = KJMD_DEFAULT;
    KJPMO pmo = KJPMO_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    /* 4944 characters and the 56 fixed bytes make the message of 5000. */
    static char text[4944], expected[6000], got[6000];
    int32_t need = 0, gotLength = 0;
    memset(text, 'T', sizeof text);
    kjAddString(bag, 2001, sizeof text, text, &cc, &rc);
    /* Renders the same bag into a buffer, as the reference for the bytes the put leaves on the
       queue. */
    kjBagToBuffer(KJHB_NONE, bag, sizeof expected, expected, &need, &cc, &rc);
    memcpy(md.Format, KJFMT_PCF, 8);
    pmo.Options = KJPMO_NO_SYNCPOINT;
    cc = rc = GARBAGE;
    kjPutBag(hconn, outq, &md, &pmo, bag, &cc, &rc);
    printf("put=%d/%d need=%d\n", cc, rc, need);
    KJGET(hconn, inq, &md, &gmo, sizeof got, got, &gotLength, &cc, &rc);
    /* The lengths are compared first, so that memcmp looks only at a message that came back whole. */
    printf("put message=%d same=%d\n", gotLength, gotLength == need && memcmp(got, expected, (size_t)need) == 0);
  }
  /* 10000 bytes: read on the second get into a buffer of its length. */
  m = string_message(10000 - 56, 'x', 0, &length);
  put_raw(KJFMT_PCF, 0, m, length);
  free(m);
  get_into("get10000", bag, KJGMO_NO_SYNCPOINT, 0);
  /* Grown in conversion: 10000 bytes of Latin-1 letters are longer in UTF-8. */
  m = string_message(10000 - 56, (char)0xE9, 819, &length);
  put_raw(KJFMT_PCF, 819, m, length);
  free(m);
  /* 0xE9 takes one byte in 819 and two in UTF-8 (1208), so the 9944 characters grow to 19888
     bytes. */
  get_into("converted", bag, KJGMO_NO_SYNCPOINT | KJGMO_CONVERT, 1208);
  /* Without a bag the message goes, however long it is. */
  m = string_message(10000 - 56, 'y', 0, &length);
  put_raw(KJFMT_PCF, 0, m, length);
  free(m);
  get_into("nobag", KJHB_NONE, KJGMO_NO_SYNCPOINT, 0);
  printf("depth after nobag=%d\n", depth());
  /* A get that ends with a warning (a character set the conversion does not know) leaves the bag alone. */
  m = string_message(8, 'z', 9999, &length);
  put_raw(KJFMT_PCF, 9999, m, length);
  free(m);
  get_into("warning", bag, KJGMO_NO_SYNCPOINT | KJGMO_CONVERT, 1208);
  /* Not a command-format message. */
  put_raw(KJFMT_STRING, 0, "plain text", 10);
  get_into("text", bag, KJGMO_NO_SYNCPOINT, 0);
  /* Nothing is put in between, so this get meets the queue as the previous one left it. */
  get_into("truncation accepted", bag, KJGMO_ACCEPT_TRUNCATED_MSG, 0);
  drop(&bag);
  KJCLOSE(hconn, &outq, KJCO_NONE, &cc, &rc);
  /* outq is closed first, so that this close, which deletes the queue, finds no other handle of
     the program on it. */
  KJCLOSE(hconn, &inq, KJCO_DELETE_PURGE, &cc, &rc);
  return 0;
}

/* Exits with 2 for bad arguments, including respond without a scenario, with 1 when there is no
   connection, and otherwise with the mode's own result. */
int main(int argc, char **argv) {
  int32_t cc, rc;
  int result = 2;
  if (argc < 3) return 2;
  qmName = argv[2];
  {
    /* A bag call before the first connect starts the common services; the connect still works after it. */
    KJHBAG first = bag_of(KJCBO_NONE);
    drop(&first);
  }
  if (!connect_to(&hconn)) return 1;
  if (strcmp(argv[1], "sample") == 0)
    result = sample();
  else if (strcmp(argv[1], "noserver") == 0)
    result = noserver();
  else if (strcmp(argv[1], "respond") == 0 && argc > 3)
    result = respond(argv[3]);
  else if (strcmp(argv[1], "messages") == 0)
    result = messages();
  /* Reached whatever the mode returned, so a mode that gives up early need not disconnect. */
  KJDISC(&hconn, &cc, &rc);
  fflush(stdout);
  return result;
}
