/*
 * An XA switch of our own over PostgreSQL, built on libpq, so that the
 * queue manager coordinates a real database in the tests: a branch is a
 * PostgreSQL transaction of one session, begun with the branch's first
 * command (its BEGIN sent in the same request, so xa_start costs no round
 * trip) and made a prepared transaction (PREPARE TRANSACTION) as soon as its
 * work ends (xa_end with TMSUCCESS). From then on any session of any process
 * can end it: the coordinator, which may run in another process than the
 * application that did the work, prepares by finding it in pg_prepared_xacts
 * (or, in the session that ended it, by PostgreSQL's answer to its PREPARE
 * TRANSACTION, with no further request), commits with COMMIT PREPARED (in
 * one phase too) and rolls back with ROLLBACK PREPARED; xa_recover lists
 * pg_prepared_xacts. A branch PostgreSQL does not know was rolled back
 * (xa_prepare gives XA_RBROLLBACK, xa_rollback XA_OK, a one-phase xa_commit
 * XA_RBROLLBACK, a second-phase one XAER_NOTA).
 *
 * Open string: libpq's connection keywords, blank-separated (dbname, host =
 * the socket directory, port, user, password, ...), passed to libpq as they
 * are, plus one keyword of this switch, "binding=thread" or
 * "binding=process" (the default, as ThreadOfControl's): with thread
 * binding each thread that opens has a session of its own, with process
 * binding the process has one session for the rmid, shared by its threads
 * (the queue manager calls it from one thread at a time).
 *
 * The transaction identifier PostgreSQL keeps (its 200-byte GID):
 *   "kjm:" formatID ":" gtrid_length ":" base64 of the gtrid and bqual bytes
 * at most 191 characters. xa_recover hands back only GIDs of this form in
 * the session's database, with lengths of 0..64.
 *
 * An application reaches the session of its branch through kjmpgConnection
 * (its PGconn) or kjmpgExecute (one SQL command, no result rows).
 *
 * Locks: one mutex around the session table; a session itself is used by
 * the thread (or, in process binding, the one thread at a time) that calls.
 * Crash: a prepared transaction lives on in PostgreSQL; everything else of a
 * session ends with its process.
 */
#define KJM_XA_RESOURCE_MANAGER 1
#include <libpq-fe.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lqm/coordinator/xa_interface.h"

namespace {

constexpr int kSessions = 64;
constexpr const char kPrefix[] = "kjm:";
constexpr const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A branch of the session: none; started, its BEGIN not sent yet (it goes out with the branch's
// first command, saving a round trip); a PostgreSQL transaction under way; or doomed: its
// first command failed as a whole, before its BEGIN could run, and the transaction begun
// after it only keeps later commands from committing on their own until the branch rolls back.
enum class Branch { None, Pending, Active, Doomed };

struct Session {
  bool used = false;
  int rmid = 0;
  bool threaded = false;
  pthread_t owner{};
  PGconn *conn = nullptr;
  Branch branch = Branch::None;
  XID xid{};
  // The branch the session made a prepared transaction at its xa_end, while nobody has ended
  // it: this process's xa_prepare of it needs no look into pg_prepared_xacts.
  bool ended = false;
  XID endedXid{};
  std::vector<std::string> scan;  // GIDs of the open recovery scan
  size_t cursor = 0;
};

pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
Session sessions[kSessions];

// What the process's sessions cost the database, for the benchmarks: requests that waited for
// their answer (round trips), and per XA entry its calls and the time spent in them.
enum Entry { eStart, eEnd, ePrepare, eCommit, eRollback, eRecover, eExecute, eEntries };
std::atomic<uint64_t> roundTrips{0};
std::atomic<uint64_t> entryCalls[eEntries];
std::atomic<uint64_t> entryNanoseconds[eEntries];

// Counts the call of one entry and its time, from its construction to the end of its scope.
struct Timed {
  Entry entry;
  std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
  explicit Timed(Entry e) : entry(e) {}
  ~Timed() {
    entryCalls[entry].fetch_add(1, std::memory_order_relaxed);
    entryNanoseconds[entry].fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                std::chrono::steady_clock::now() - begun)
                                                                .count()),
                                      std::memory_order_relaxed);
  }
};

// Every request the switch sends goes through here, so that its round trips are counted.
PGresult *exec(PGconn *conn, const char *sql) {
  roundTrips.fetch_add(1, std::memory_order_relaxed);
  return PQexec(conn, sql);
}

// The session of the calling thread (thread binding) or of the process (process binding).
Session *find(int rmid) {
  pthread_mutex_lock(&tableLock);
  Session *found = nullptr;
  for (Session &s : sessions) {
    if (!s.used || s.rmid != rmid) continue;
    if (s.threaded && !pthread_equal(s.owner, pthread_self())) continue;
    found = &s;
    break;
  }
  pthread_mutex_unlock(&tableLock);
  return found;
}

bool lengths_valid(const XID *x) {
  return x != nullptr && x->gtrid_length >= 0 && x->gtrid_length <= MAXGTRIDSIZE && x->bqual_length >= 0 &&
         x->bqual_length <= MAXBQUALSIZE;
}

bool same(const XID *a, const XID *b) {
  return lengths_valid(a) && lengths_valid(b) && a->formatID == b->formatID && a->gtrid_length == b->gtrid_length &&
         a->bqual_length == b->bqual_length &&
         std::memcmp(a->data, b->data, static_cast<size_t>(a->gtrid_length + a->bqual_length)) == 0;
}

std::string gid_of(const XID *x) {
  std::string out = kPrefix + std::to_string(x->formatID) + ":" + std::to_string(x->gtrid_length) + ":";
  const auto *d = reinterpret_cast<const unsigned char *>(x->data);
  const size_t n = static_cast<size_t>(x->gtrid_length + x->bqual_length);
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = (uint32_t{d[i]} << 16) | (i + 1 < n ? uint32_t{d[i + 1]} << 8 : 0u) | (i + 2 < n ? d[i + 2] : 0u);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The XID of a GID of this switch's form; false for any other GID.
bool xid_of(const std::string &gid, XID *x) {
  std::memset(x, 0, sizeof *x);
  if (gid.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return false;
  const char *p = gid.c_str() + sizeof kPrefix - 1;
  char *end = nullptr;
  const long format = std::strtol(p, &end, 10);
  if (end == p || *end != ':') return false;
  p = end + 1;
  const long gtrid = std::strtol(p, &end, 10);
  if (end == p || *end != ':' || gtrid < 0 || gtrid > MAXGTRIDSIZE) return false;
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (p = end + 1; *p != '\0' && *p != '='; ++p) {
    const char *at = std::strchr(kAlphabet, *p);
    if (at == nullptr) return false;
    acc = (acc << 6) | static_cast<uint32_t>(at - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  const long bqual = static_cast<long>(bytes.size()) - gtrid;
  if (bqual < 0 || bqual > MAXBQUALSIZE) return false;
  x->formatID = format;
  x->gtrid_length = gtrid;
  x->bqual_length = bqual;
  std::memcpy(x->data, bytes.data(), bytes.size());
  return true;
}

// One command; the XA result of its outcome.
int run(Session *s, const std::string &sql, std::string *status = nullptr) {
  PGresult *r = exec(s->conn, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  int rc = XA_OK;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    const char *state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (PQstatus(s->conn) != CONNECTION_OK)
      rc = XAER_RMFAIL;
    else if (state != nullptr && std::strcmp(state, "42704") == 0)  // no such prepared transaction
      rc = XAER_NOTA;
    else
      rc = XAER_RMERR;
  }
  if (status != nullptr) *status = PQcmdStatus(r);
  PQclear(r);
  return rc;
}

std::string quoted(Session *s, const std::string &text) {
  char *q = PQescapeLiteral(s->conn, text.c_str(), text.size());
  std::string out = q != nullptr ? q : "''";
  PQfreemem(q);
  return out;
}

int pg_open(char *info, int rmid, long) {
  if (find(rmid) != nullptr) return XA_OK;
  // This switch's own keyword is taken out; libpq gets the rest as it stands.
  std::string conninfo, words = info != nullptr ? info : "";
  bool threaded = false;
  size_t at = 0;
  while (at < words.size()) {
    const size_t end = words.find(' ', at);
    const std::string word = words.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (word == "binding=thread")
      threaded = true;
    else if (word != "binding=process" && !word.empty())
      conninfo += (conninfo.empty() ? "" : " ") + word;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  PGconn *conn = PQconnectdb(conninfo.c_str());
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    PQfinish(conn);
    return XAER_RMERR;
  }
  pthread_mutex_lock(&tableLock);
  Session *free = nullptr;
  for (Session &s : sessions)
    if (!s.used) {
      free = &s;
      break;
    }
  if (free != nullptr) {
    *free = Session{};
    free->used = true;
    free->rmid = rmid;
    free->threaded = threaded;
    free->owner = pthread_self();
    free->conn = conn;
  }
  pthread_mutex_unlock(&tableLock);
  if (free == nullptr) {
    PQfinish(conn);
    return XAER_RMERR;
  }
  return XA_OK;
}

int pg_close(char *, int rmid, long) {
  Session *s = find(rmid);
  if (s == nullptr) return XA_OK;
  if (s->branch != Branch::None) return XAER_PROTO;
  PQfinish(s->conn);
  pthread_mutex_lock(&tableLock);
  *s = Session{};
  pthread_mutex_unlock(&tableLock);
  return XA_OK;
}

int pg_start(XID *xid, int rmid, long flags) {
  const Timed timed(eStart);
  Session *s = find(rmid);
  if (s == nullptr) return XAER_PROTO;
  if (!lengths_valid(xid)) return XAER_INVAL;
  if ((flags & (TMJOIN | TMRESUME)) != 0) return s->branch != Branch::None && same(&s->xid, xid) ? XA_OK : XAER_NOTA;
  if (s->branch != Branch::None) return XAER_PROTO;
  // A new branch: whatever the session ended before is the business of its coordinator now.
  s->ended = false;
  s->xid = *xid;
  s->branch = Branch::Pending;
  return XA_OK;
}

// Sends a pending branch's BEGIN ahead of sql, in one request (PostgreSQL runs a string of
// commands in order, and a transaction block begun in it goes on after it): the result of the
// last command. A request that left no transaction under way (the string failed as a whole,
// its BEGIN with it) dooms the branch.
PGresult *exec_in_branch(Session *s, const char *sql) {
  if (s->branch != Branch::Pending) return exec(s->conn, sql);
  PGresult *r = exec(s->conn, (std::string("BEGIN;") + sql).c_str());
  const PGTransactionStatusType t = PQtransactionStatus(s->conn);
  if (t == PQTRANS_INTRANS || t == PQTRANS_INERROR) {
    s->branch = Branch::Active;
  } else {
    s->branch = Branch::Doomed;
    PQclear(exec(s->conn, "BEGIN"));
  }
  return r;
}

// Forgets the branch the session prepared at its end once xid is ended another way; true when
// it was that branch.
bool take_ended(Session *s, const XID *xid) {
  if (!s->ended || !same(&s->endedXid, xid)) return false;
  s->ended = false;
  return true;
}

// Whether PostgreSQL holds the branch prepared: 1, 0, or a negative XA error.
int prepared_in_database(Session *s, const XID *xid) {
  const std::string sql = "SELECT 1 FROM pg_prepared_xacts WHERE gid = " + quoted(s, gid_of(xid));
  PGresult *r = exec(s->conn, sql.c_str());
  int rc = XAER_RMERR;
  if (PQresultStatus(r) == PGRES_TUPLES_OK)
    rc = PQntuples(r) > 0 ? 1 : 0;
  else if (PQstatus(s->conn) != CONNECTION_OK)
    rc = XAER_RMFAIL;
  PQclear(r);
  return rc;
}

// Ends the session's own branch with a ROLLBACK, when its transaction has begun.
int rollback_own(Session *s) {
  const int rc = s->branch != Branch::Pending ? run(s, "ROLLBACK") : XA_OK;
  s->branch = Branch::None;
  return rc;
}

int pg_end(XID *xid, int rmid, long flags) {
  const Timed timed(eEnd);
  Session *s = find(rmid);
  if (s == nullptr || s->branch == Branch::None) return XAER_PROTO;
  if (!same(&s->xid, xid)) return XAER_NOTA;
  if ((flags & TMSUSPEND) != 0) return XA_OK;
  // A command that failed inside the branch has already doomed the transaction.
  if ((flags & TMFAIL) != 0 || s->branch == Branch::Doomed ||
      (s->branch == Branch::Active && PQtransactionStatus(s->conn) == PQTRANS_INERROR)) {
    (void)rollback_own(s);
    return XA_RBROLLBACK;
  }
  // A branch that sent no command is prepared all the same, so that a coordinator of another
  // process finds it: its BEGIN goes in the same request.
  std::string status;
  const char *begin = s->branch == Branch::Pending ? "BEGIN;" : "";
  const int rc = run(s, begin + ("PREPARE TRANSACTION " + quoted(s, gid_of(xid))), &status);
  s->branch = Branch::None;
  // PostgreSQL rolls a transaction that cannot be prepared back.
  if (rc == XAER_RMFAIL) return XAER_RMFAIL;
  if (rc != XA_OK || status == "ROLLBACK") return XA_RBROLLBACK;
  s->ended = true;
  s->endedXid = *xid;
  return XA_OK;
}

int pg_prepare(XID *xid, int rmid, long) {
  const Timed timed(ePrepare);
  Session *s = find(rmid);
  if (s == nullptr) return XAER_PROTO;
  if (!lengths_valid(xid)) return XAER_INVAL;
  if (s->branch != Branch::None && same(&s->xid, xid)) return XAER_PROTO;  // its work has not ended
  // Prepared by this session's own xa_end, which PostgreSQL answered: it holds the branch.
  if (take_ended(s, xid)) return XA_OK;
  const int held = prepared_in_database(s, xid);
  return held == 1 ? XA_OK : held == 0 ? XA_RBROLLBACK : held;
}

int pg_commit(XID *xid, int rmid, long flags) {
  const Timed timed(eCommit);
  Session *s = find(rmid);
  if (s == nullptr) return XAER_PROTO;
  if (!lengths_valid(xid)) return XAER_INVAL;
  if (s->branch != Branch::None) return XAER_PROTO;
  (void)take_ended(s, xid);
  const int rc = run(s, "COMMIT PREPARED " + quoted(s, gid_of(xid)));
  return rc == XAER_NOTA && (flags & TMONEPHASE) != 0 ? XA_RBROLLBACK : rc;
}

int pg_rollback(XID *xid, int rmid, long) {
  const Timed timed(eRollback);
  Session *s = find(rmid);
  if (s == nullptr) return XAER_PROTO;
  if (!lengths_valid(xid)) return XAER_INVAL;
  if (s->branch != Branch::None && same(&s->xid, xid)) return rollback_own(s);
  if (s->branch != Branch::None) return XAER_PROTO;
  (void)take_ended(s, xid);
  const int rc = run(s, "ROLLBACK PREPARED " + quoted(s, gid_of(xid)));
  return rc == XAER_NOTA ? XA_OK : rc;
}

int pg_recover(XID *xids, long count, int rmid, long flags) {
  const Timed timed(eRecover);
  Session *s = find(rmid);
  if (s == nullptr) return XAER_PROTO;
  if (xids == nullptr || count < 0) return XAER_INVAL;
  if ((flags & TMSTARTRSCAN) != 0 || s->scan.empty()) {
    s->scan.clear();
    s->cursor = 0;
    PGresult *r = exec(s->conn,
                       "SELECT gid FROM pg_prepared_xacts WHERE database = current_database() "
                         "AND gid LIKE 'kjm:%' ORDER BY prepared, gid");
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      const int rc = PQstatus(s->conn) != CONNECTION_OK ? XAER_RMFAIL : XAER_RMERR;
      PQclear(r);
      return rc;
    }
    for (int i = 0; i < PQntuples(r); ++i) s->scan.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
  }
  int n = 0;
  while (n < count && s->cursor < s->scan.size()) {
    if (xid_of(s->scan[s->cursor++], &xids[n])) ++n;
  }
  if ((flags & TMENDRSCAN) != 0) {
    s->scan.clear();
    s->cursor = 0;
  }
  return n;
}

int pg_forget(XID *, int, long) { return XAER_NOTA; }  // PostgreSQL decides nothing heuristically
int pg_complete(int *, int *, int, long) { return XAER_PROTO; }

struct xa_switch_t theSwitch = {"KJM PostgreSQL", TMNOFLAGS, 0, pg_open, pg_close, pg_start, pg_end,
                                pg_rollback, pg_prepare, pg_commit, pg_recover, pg_forget, pg_complete};

}  // namespace

extern "C" __attribute__((visibility("default"))) void *KJStart(void) { return &theSwitch; }

/* The PostgreSQL session of rmid for the calling thread (or process), null when not open. */
extern "C" __attribute__((visibility("default"))) PGconn *kjmpgConnection(int rmid) {
  Session *s = find(rmid);
  if (s == nullptr) return nullptr;
  // The application's own commands must run inside the branch: its BEGIN goes out now.
  if (s->branch == Branch::Pending) PQclear(exec_in_branch(s, ""));
  return s->conn;
}

/* One SQL command in the session of rmid: 0, or -1 with the error on standard error. */
extern "C" __attribute__((visibility("default"))) int kjmpgExecute(int rmid, const char *sql) {
  const Timed timed(eExecute);
  Session *s = find(rmid);
  if (s == nullptr) return -1;
  if (s->branch == Branch::Doomed) {
    std::fprintf(stderr, "kjmpgExecute: an earlier command of the branch failed; it can only roll back\n");
    return -1;
  }
  PGresult *r = exec_in_branch(s, sql);
  const ExecStatusType st = PQresultStatus(r);
  const int rc = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? 0 : -1;
  if (rc != 0) std::fprintf(stderr, "kjmpgExecute: %s", PQerrorMessage(s->conn));
  PQclear(r);
  return rc;
}

/* The process's figures since it loaded the switch: round trips to the database, and per entry
 * (xa_start, xa_end, xa_prepare, xa_commit, xa_rollback, xa_recover, kjmpgExecute) its calls
 * and nanoseconds. Arrays of at least 7; either may be null. */
extern "C" __attribute__((visibility("default"))) uint64_t kjmpgStatistics(uint64_t *calls, uint64_t *nanoseconds) {
  for (int e = 0; e < eEntries; ++e) {
    if (calls != nullptr) calls[e] = entryCalls[e].load(std::memory_order_relaxed);
    if (nanoseconds != nullptr) nanoseconds[e] = entryNanoseconds[e].load(std::memory_order_relaxed);
  }
  return roundTrips.load(std::memory_order_relaxed);
}
