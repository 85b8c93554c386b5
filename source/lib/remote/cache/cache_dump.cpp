/*
 * The cache dump tool (cache_dump.h): connect and disconnect, the filtered
 * listings of queues, subscriptions and queue managers, one object at an
 * address, the free chains, the registrations, an area in hexadecimal, the
 * filter and detail menus, the consistency check of the areas, the summary
 * of the hash tables and the count of messages per channel waiting on the
 * cluster transmission queue.
 *
 * It only reads the cache. The listings run as the cache's enumerations (each
 * object registered while it is shown); the free-chain, registration,
 * consistency and summary walks read the set as it stands, without the cache
 * mutex, so that a wedged cache can still be looked at: a figure may be off by
 * what changed during the walk. Nothing is left behind by a crash.
 */
#include "cache/cache_dump.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <unordered_set>
#include <vector>

#include "cache/cache_internal.h"
#include "kjmc.h"
#include "private_storage.h"
#include "trace.h"
#include "zst/connection_blocks.h"
#include "zst/internal_services.h"
#include "zst/queue_manager_services.h"

namespace {

using rfi::at;
using rfi::load;
using rfi::offset_of;

// The code this tool returns when an allocation fails: connect gives it when there is no work
// area, consistency when its table of areas can't grow, and rfdRepository when a bad_alloc reaches
// it.
constexpr ReturnCode kNoStorage = 2071;
constexpr int32_t kVersion = 1;
constexpr const char *kTransmitQueue = "SYSTEM.CLUSTER.TRANSMIT.QUEUE";

// Carries the request through the formatters, so that each line goes out by the caller's Output
// callback. A null callback is allowed: lines are dropped and each question is answered with an
// empty string.
struct Out {
  CacheDumpRequest *r;
  // The format attribute counts the hidden this pointer as argument 1, hence 2 and 3. Text beyond
  // 1023 characters is cut by vsnprintf. The null third argument tells the callback that no input
  // is wanted.
  void line(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (r->Output != nullptr) r->Output(r, text, nullptr);
  }
  // Shows the prompt and reads one line, without its end of line.
  std::string ask(const char *prompt) {
    // The buffer starts empty, so a missing callback, or one that writes nothing, yields an empty
    // answer. The filter and detail menus take that as the end of the dialogue, which keeps them
    // from looping without input.
    char buffer[rfdINPUT_LENGTH] = "";
    if (r->Output != nullptr) r->Output(r, prompt, buffer);
    // The callback may fill the whole buffer without a terminator; this bounds the string built on
    // the next line.
    buffer[sizeof buffer - 1] = '\0';
    std::string s(buffer);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
};

// Both words are three characters wide, so the columns after them line up in the filter menu. The
// detail menu has nothing after the word and uses the unpadded form below.
const char *on_off(bool on) { return on ? "On " : "Off"; }
const char *on_off_detail(bool on) { return on ? "On" : "Off"; }

// ---- filters ----

bool match(const char *field, const char *value, int32_t length) {
  return length <= 0 || std::memcmp(field, value, static_cast<size_t>(length)) == 0;
}

// One matching record is enough. An object without cluster records fails here even when the filter
// length is 0, because match is then not called at all.
bool has_cluster(void *wr, const uint32_t &link, const CacheDumpRequest *r) {
  for (ClusterRecord *c = rfi::first_record(wr, link); c != nullptr; c = rfi::next_record(c))
    if (match(c->ClusterName, r->Cluster.Value, r->Cluster.Length)) return true;
  return false;
}

// The filters that are switched on must all match; those that are off, and those that don't apply
// to queues such as channel and active, are ignored. The cluster test comes last since it has to
// walk a chain, while the others compare one field.
bool passes_queue(const rfxCLUSTER_Q *q, const CacheDumpRequest *r) {
  const uint32_t f = r->Filter;
  if ((f & rfdFILTER_QMNAME) != 0 && !match(q->QMgrName, r->QMgrName.Value, r->QMgrName.Length)) return false;
  if ((f & rfdFILTER_QUEUE) != 0 && !match(q->Wqr.QName, r->Queue.Value, r->Queue.Length)) return false;
  if ((f & rfdFILTER_UUID) != 0 && !match(q->Wqr.QMgrIdentifier, r->Uuid.Value, r->Uuid.Length)) return false;
  // The const is cast away because has_cluster takes a plain pointer.
  auto *w = const_cast<KJWQR *>(&q->Wqr);
  return (f & rfdFILTER_CLUSTER) == 0 || has_cluster(w, w->ClusterRecOffset, r);
}

// Works as passes_queue does, with two more tests that apply to queue managers alone. The channel
// name is compared with the start of ChannelDef, where format_qmgr also prints it from.
bool passes_qmgr(const rfxCLUSTER_Q_MGR *m, const CacheDumpRequest *r) {
  const uint32_t f = r->Filter;
  if ((f & rfdFILTER_QMNAME) != 0 && !match(m->Wdr.QMgrName, r->QMgrName.Value, r->QMgrName.Length)) return false;
  if ((f & rfdFILTER_UUID) != 0 && !match(m->Wdr.QMgrIdentifier, r->Uuid.Value, r->Uuid.Length)) return false;
  if ((f & rfdFILTER_CHANNEL) != 0 &&
      !match(reinterpret_cast<const char *>(m->ChannelDef), r->Channel, r->ChannelLength))
    return false;
  // State 0 is the one channel_state calls Inactive. Any other value counts as active here,
  // including Stopped, Retrying and numbers without a name.
  if ((f & rfdFILTER_ACTIVE) != 0 && m->Wdr.ChannelState == 0) return false;
  auto *w = const_cast<KJWDR *>(&m->Wdr);
  return (f & rfdFILTER_CLUSTER) == 0 || has_cluster(w, w->ClusterRecOffset, r);
}

// The queue filter is compared with SubName whatever kind of subscription it is, so it also
// selects by name among subscriptions to queue managers. The cluster is a single field here, not a
// chain of records, so match is called directly.
bool passes_sub(const CLSUB *s, const CacheDumpRequest *r) {
  const uint32_t f = r->Filter;
  if ((f & rfdFILTER_QUEUE) != 0 && !match(s->SubName, r->Queue.Value, r->Queue.Length)) return false;
  if ((f & rfdFILTER_UUID) != 0 && !match(s->QMgrIdentifier, r->Uuid.Value, r->Uuid.Length)) return false;
  return (f & rfdFILTER_CLUSTER) == 0 || match(s->ClusterName, r->Cluster.Value, r->Cluster.Length);
}

// ---- formatting ----

std::string states(uint32_t s) {
  std::string t;
  t += (s & rfxSTATE_LIVE) != 0 ? "Live    " : "        ";
  t += (s & rfxSTATE_REMOVED) != 0 ? "Removed " : "        ";
  t += (s & rfxSTATE_CHANGED) != 0 ? "Changed " : "        ";
  t += (s & rfxSTATE_DELETED) != 0 ? "Deleted " : "        ";
  return t;
}

// Gives the time in the form the current locale uses for %c, in UTC whatever the time zone of the
// process. gmtime_r fills a local structure, so threads don't share a result; if it fails the text
// is empty.
std::string utc(uint32_t seconds) {
  char text[64] = "";
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (gmtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%c", &tm);
  return text;
}

// Names for the flag bits of a queue manager, also used for the flags of a cluster record. Bits
// missing from this table print nothing, so a new flag has to be added here to become visible.
constexpr struct {
  uint32_t flag;
  const char *name;
} kQMgrFlags[] = {{0x1, "Local"},
                  {0x2, "Repos"},
                  {0x4, "CLUSRCVR Def"},
                  {0x8, "CLUSSDR Def"},
                  {0x10, "CLUSSDR Auto"},
                  {0x20, "Joined"},
                  {0x40, "InUse"},
                  {0x80, "Duplicate"},
                  {0x100, "Unmerged"},
                  {0x200, "Refresh"},
                  {0x400, "AwaitsRepos"},
                  {0x800, "TBD"},
                  {0x80000000u, "Not Reconciled"}};

// Joins the names in table order, each followed by a blank: 0x14 holds 0x4 and 0x10 and gives
// "CLUSRCVR Def CLUSSDR Auto ".
std::string qmgr_flag_names(uint32_t f) {
  std::string t;
  for (const auto &n : kQMgrFlags)
    if ((f & n.flag) != 0) t += std::string(n.name) + " ";
  return t;
}

// Two digits a byte, leading zero kept, so the 24 bytes of an identity become 48 digits.
std::string hex(const uint8_t *p, size_t n) {
  std::string t;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    t += b;
  }
  return t;
}

// Lists the cluster records of one object beneath it. The qmgr argument changes nothing but the
// indentation of the offset and time lines.
void records(Out &o, ClusterCacheHeader *c, void *wr, const uint32_t &link, bool qmgr) {
  const uint32_t d = o.r->Detail;
  if ((d & rfdDETAIL_CLUSTER) == 0) return;
  for (ClusterRecord *rec = rfi::first_record(wr, link); rec != nullptr; rec = rfi::next_record(rec)) {
    // The object got through the filter because at least one record matched; the others are left
    // out here, so that a listing for one cluster doesn't show the object's membership of the
    // rest.
    if ((o.r->Filter & rfdFILTER_CLUSTER) != 0 && !match(rec->ClusterName, o.r->Cluster.Value, o.r->Cluster.Length))
      continue;
    // The state is read once, so the four words below describe the same moment even if another
    // process changes the record meanwhile.
    const uint32_t s = load(rec->State);
    o.line(" Cluster(%.48s) %s%s%s%sSeq(%d)\n", rec->ClusterName, (s & rfxSTATE_LIVE) ? "Live    " : "",
           (s & rfxSTATE_REMOVED) ? "Removed " : "", (s & rfxSTATE_CHANGED) ? "Changed " : "",
           (s & rfxSTATE_DELETED) ? "Deleted " : "", static_cast<int>(rec->Sequence));
    if ((d & rfdDETAIL_OFFSETS) != 0)
      o.line(qmgr ? "   @%-8X Next(%-8X)\n" : "  @%-8X Next(%-8X)\n", offset_of(c, rec), load(rec->Next));
    if ((d & rfdDETAIL_TIMES) != 0)
      o.line("%sExp(%s) Upd(%s)\n", qmgr ? "   " : "  ", utc(rec->ExpiryTime).c_str(), utc(rec->UpdateTime).c_str());
    if ((d & rfdDETAIL_FLAGS) != 0) o.line("  Flags(%s)\n", qmgr_flag_names(rec->Flags).c_str());
  }
}

// The argument is the body of the object, and it must lie inside the cache: offsets are worked out
// from its address, and the state detail steps back to the header in front of it. A copy of the
// body in private storage won't do.
void format_queue(Out &o, ClusterCacheHeader *c, rfxCLUSTER_Q *q) {
  const uint32_t d = o.r->Detail;
  static constexpr const char *kTypes[] = {"QLOCAL", "QALIAS", "QREMOTE", "QMGR_ALIAS"};
  char type[16];
  // Types count from 1 while the table counts from 0: type 3 picks entry 2, QREMOTE. Anything
  // outside 1 to 4 is shown as a number, for example Q?[7], instead of indexing past the table.
  if (q->Wqr.QType >= 1 && q->Wqr.QType <= 4)
    std::snprintf(type, sizeof type, "%s", kTypes[q->Wqr.QType - 1]);
  else
    std::snprintf(type, sizeof type, "Q?[%d]", static_cast<int>(q->Wqr.QType));
  const std::string st = states(load(q->State));
  o.line("%s(%.48s) %s%sSeq(%d)\n", type, q->Wqr.QName, st.c_str(), "", static_cast<int>(q->Sequence));
  if ((d & rfdDETAIL_OFFSETS) != 0)
    o.line(" @%-8X Clusters @%-8X\n", offset_of(c, q),
           offset_of(c, rfi::first_record(&q->Wqr, q->Wqr.ClusterRecOffset)));
  if ((d & rfdDETAIL_DESCRIPTION) != 0) o.line(" QDesc(%.64s)\n", q->Wqr.QDesc);
  if ((d & rfdDETAIL_UUID) != 0) o.line(" UUID(%.48s)\n", q->Wqr.QMgrIdentifier);
  if ((d & rfdDETAIL_ATTRIBUTES) != 0)
    o.line(" DefBind(%d) DefPersistence(%d) DefPriority(%d) InhibitPut(%d)\n", static_cast<int>(q->Wqr.DefBind),
           static_cast<int>(q->Wqr.DefPersistence), static_cast<int>(q->Wqr.DefPriority),
           static_cast<int>(q->Wqr.InhibitPut));
  if ((d & rfdDETAIL_FLAGS) != 0) {
    const uint32_t f = q->Wqr.QFlags;
    o.line("  Flags(%s%s%s%s)\n", (f & rfxQF_LOCAL) ? "Local " : "", (f & rfxNOT_RECONCILED) ? "Not Reconciled " : "",
           (f & rfxQF_QMGR_ALIAS) ? "QMGR_ALIAS " : "", (f & rfxQF_REFRESH) ? "Refresh " : "");
  }
  if ((d & rfdDETAIL_STATE) != 0) {
    // The hash and order links are kept in the header, not in the body, and are printed as raw
    // offsets so they can be followed by hand with the area command.
    CacheQueueHeader *h = rfi::object(q);
    o.line(" Flags(%hX) MsgId(%s)\n", static_cast<unsigned short>(h->Flags), hex(h->Identity, 24).c_str());
    o.line(" Prev(%-8X) Next(%-8X) Ascii(%-8X) Qmgr(%-8X)\n", h->Previous, load(h->NextHash), load(h->NextOrder),
           load(h->Owner));
  }
  records(o, c, &q->Wqr, q->Wqr.ClusterRecOffset, false);
}

// Known states return a constant padded to twelve characters. Any other value is written to the
// caller's buffer, so the result must not be used once that buffer has gone.
const char *channel_state(int32_t s, char *buffer, size_t n) {
  // The cache keeps the public channel states (rriCacheStatus), not the status table's own.
  static constexpr const char *kNames[] = {"Inactive    ", "Binding     ", "Starting    ", "Running     ",
                                           "Stopping    ", "Retrying    ", "Stopped     ", "Requesting  ",
                                           "Paused      ", "Initializing"};
  if (s >= 0 && s <= 9) return kNames[s];
  std::snprintf(buffer, n, "Unknown(%ld)", static_cast<long>(s));
  return buffer;
}

// Like format_queue, needs a body that lies inside the cache. A queue manager is on three hash
// chains at once, by name, identifier and channel, so its state detail shows three next offsets as
// well as the order link.
void format_qmgr(Out &o, ClusterCacheHeader *c, rfxCLUSTER_Q_MGR *m) {
  const uint32_t d = o.r->Detail;
  const std::string st = states(load(m->State));
  if ((d & rfdDETAIL_QMNAME) != 0)
    o.line("Qm(%.48s) %sSeq(%d)\n", m->Wdr.QMgrName, st.c_str(), static_cast<int>(m->Sequence));
  if ((d & rfdDETAIL_CHANNEL) != 0) {
    char unknown[32];
    // The state words appear once for each object: on the Qm line when that detail is on,
    // otherwise here, so that a listing by channel alone still shows them.
    o.line(" Channel(%.20s) %s ChlSeq(%ld) %s\n", reinterpret_cast<const char *>(m->ChannelDef),
           channel_state(m->Wdr.ChannelState, unknown, sizeof unknown), static_cast<long>(load(m->ChlSeq)),
           (d & rfdDETAIL_QMNAME) != 0 ? "" : st.c_str());
  }
  if ((d & rfdDETAIL_DESCRIPTION) != 0) o.line(" Desc(%.64s)\n", reinterpret_cast<const char *>(m->ChannelDef + 32));
  if ((d & rfdDETAIL_UUID) != 0) o.line(" UUID(%.48s)\n", m->Wdr.QMgrIdentifier);
  if ((d & rfdDETAIL_FLAGS) != 0) o.line("  Flags(%s)\n", qmgr_flag_names(m->Wdr.QMgrFlags).c_str());
  if ((d & rfdDETAIL_STATE) != 0) {
    CacheQMgrHeader *h = rfi::object(m);
    o.line(" Flags(%hX) MsgId(%s)\n", static_cast<unsigned short>(h->Flags), hex(h->Identity, 24).c_str());
    o.line(" Prev(%-8X) nQmgr(%-8X) nUUID(%-8X) nCh(%-8X) Ascii(%-8X)\n", h->Previous, load(h->NextName),
           load(h->NextIdentifier), load(h->NextChannel), load(h->NextOrder));
  }
  if ((d & rfdDETAIL_OFFSETS) != 0)
    o.line(" @%-8X Clusters @%-8X\n", offset_of(c, m),
           offset_of(c, rfi::first_record(&m->Wdr, m->Wdr.ClusterRecOffset)));
  records(o, c, &m->Wdr, m->Wdr.ClusterRecOffset, true);
}

// Needs no cache header, since it prints no offsets of its own. The cluster line appears with any
// choice of details, as a subscription holds its single cluster in the body.
void format_sub(Out &o, CLSUB *s) {
  const uint32_t d = o.r->Detail, f = s->SubFlags, st = load(s->State);
  char type[32];
  // The first test that succeeds names the type, so the order decides when several bits are set:
  // 0x204 is shown as Q, not Ref, and 0x18 as Qmgr, not Uuid. The flags detail further down lists
  // the bits one by one.
  if ((f & 0x4) != 0)
    std::snprintf(type, sizeof type, "  Q");
  else if ((f & 0x10) != 0)
    std::snprintf(type, sizeof type, "  Qmgr");
  else if ((f & 0x8) != 0)
    std::snprintf(type, sizeof type, "  Uuid");
  else if ((f & 0x20) != 0)
    std::snprintf(type, sizeof type, "  No Ack");
  else if ((f & 0x200) != 0)
    std::snprintf(type, sizeof type, "  Ref");
  else
    std::snprintf(type, sizeof type, "  Unknown(0x%X)", f);
  o.line("%s(%.48s) %s%s%sSeq(%d)\n", type, s->SubName, (st & rfxSTATE_LIVE) ? "Live    " : "",
         (st & rfxSTATE_REMOVED) ? "Removed " : "", (st & rfxSTATE_DELETED) ? "Deleted " : "",
         static_cast<int>(s->Sequence));
  o.line(" Cluster(%.48s)\n", s->ClusterName);
  if ((d & rfdDETAIL_UUID) != 0) o.line(" UUID(%.48s)\n", s->QMgrIdentifier);
  if ((d & rfdDETAIL_TIMES) != 0)
    o.line(" SubID(%-8X %-8X)\n  Exp(%s) Upd(%s)\n", s->SubId[0], s->SubId[1], utc(s->ExpiryTime).c_str(),
           utc(s->UpdateTime).c_str());
  if ((d & rfdDETAIL_FLAGS) != 0) {
    static constexpr struct {
      uint32_t flag;
      const char *name;
    } kNames[] = {{0x1, "Local "},
                  {0x2, "Repos "},
                  {0x4, "ClusQ "},
                  {0x8, "ClusQMgrUuid "},
                  {0x10, "ClusQMgrName "},
                  {0x20, "No Ack NoAckQMgrSub "},
                  {0x40, "Ack/No Pubs "},
                  {0x80, "Ack/Pubs "},
                  {0x100, "Ack/Not Rep "},
                  {0x200, "Refresh "},
                  {0x400, "Q all DB "},
                  {0x800, "Qmgr all DB "},
                  {0x1000, "Ack Ack/No Pubs  Ack/Pubs Ack/Not Rep "},
                  {0x2000, "NoAckQMgrSub "},
                  {0x4000, "NoClussdrAutos "}};
    std::string t;
    for (const auto &n : kNames)
      if ((f & n.flag) != 0) t += n.name;
    o.line("  Flags(%s)\n", t.c_str());
  }
}

// ---- enumerations ----

struct Walk {
  Out *o;
  ClusterCacheHeader *c;
};

// Called for each object enumerated, with its body. An object the filters reject is passed over
// silently and gives the same return value as one that is shown.
int32_t show_queue(ChannelWorkArea *, void *body, void *data) {
  auto *w = static_cast<Walk *>(data);
  auto *q = static_cast<rfxCLUSTER_Q *>(body);
  if (passes_queue(q, w->o->r)) format_queue(*w->o, w->c, q);
  return 0;
}
int32_t show_qmgr(ChannelWorkArea *, void *body, void *data) {
  auto *w = static_cast<Walk *>(data);
  auto *m = static_cast<rfxCLUSTER_Q_MGR *>(body);
  if (passes_qmgr(m, w->o->r)) format_qmgr(*w->o, w->c, m);
  return 0;
}
int32_t show_sub(ChannelWorkArea *, void *body, void *data) {
  auto *w = static_cast<Walk *>(data);
  auto *s = static_cast<CLSUB *>(body);
  if (passes_sub(s, w->o->r)) format_sub(*w->o, s);
  return 0;
}

// ---- areas ----

struct Area {
  uint32_t usable;  // offset of the usable bytes
  uint32_t size;
  int mark;  // 0 unused, 1 free, 2 registration, 3 object or record
};

// Prints both free chains side by side, by address on the left and by size on the right. A free
// area holds its own links in its usable bytes: word 0 leads to the next by address, word 1 to the
// next by size.
void free_chains(Out &o, ClusterCacheHeader *c) {
  uint32_t a = c->FreeByAddress, s = c->FreeBySize;
  // Goes on until both chains have ended. If one is shorter its columns show 0 @ 00000000, which
  // makes a difference in length between the two chains easy to spot.
  while (a != 0 || s != 0) {
    const long as = a != 0 ? static_cast<long>(rfi::size_word(at<void>(c, a))) : 0;
    const long ss = s != 0 ? static_cast<long>(rfi::size_word(at<void>(c, s))) : 0;
    o.line("  %8ld @ %.8lX     %8ld @ %.8lX", as, static_cast<unsigned long>(a), ss, static_cast<unsigned long>(s));
    a = a != 0 ? static_cast<uint32_t *>(at<void>(c, a))[0] : 0;
    s = s != 0 ? static_cast<uint32_t *>(at<void>(c, s))[1] : 0;
  }
}

// Shows each registration area with the offsets its slots hold, that is, the objects registered as
// in use by that process.
void registrations(Out &o, ClusterCacheHeader *c) {
  for (auto *r = at<RegistrationArea>(c, c->Registrations); r != nullptr; r = at<RegistrationArea>(c, r->Next)) {
    o.line("@%.8lX PID=%-8ld Max=%-4ld No.=%-4ld Queries=%-4ld\n", static_cast<unsigned long>(offset_of(c, r)),
           static_cast<long>(r->Pid), static_cast<long>(r->MaxRegs), static_cast<long>(r->NoRegs),
           static_cast<long>(load(r->Queries)));
    std::string row;
    int n = 0;
    // All slots are scanned, since used ones may have empty ones between them. Used slots are
    // counted for the line breaks: eight of them print as a line of six and a line of two,
    // wherever they stand in the array.
    for (uint32_t i = 0; i < r->Size; ++i) {
      if (r->Slots[i] == 0) continue;
      char b[16];
      std::snprintf(b, sizeof b, "%.8lX ", static_cast<unsigned long>(r->Slots[i]));
      row += b;
      if (++n == 6) {
        o.line("%s", row.c_str());
        row.clear();
        n = 0;
      }
    }
    if (!row.empty()) o.line("%s", row.c_str());
  }
}

// The offsets of every object and record reached through the three tables of
// names; a record that a newer version shares with the one it replaced is
// visited once.
template <typename F>
void each_object(ClusterCacheHeader *c, F f) {
  // Offsets of the records already reported. The chains of two versions of an object can lead to
  // the same record; reporting it twice would make consistency complain of a shared area and
  // summary count its bytes twice.
  std::unordered_set<uint32_t> records;
  // The tables by identifier and by channel are left out because they link the same queue manager
  // objects as the table by name; walking them too would report an object up to three times.
  const int tables[] = {rfxTABLE_QUEUE, rfxTABLE_QMGR_NAME, rfxTABLE_SUBSCRIPTION};
  for (int t : tables) {
    for (uint32_t b = c->FirstBucket[t]; b < c->FirstBucket[t] + c->BucketCount[t]; ++b) {
      for (uint32_t link = load(rfi::buckets(c)[b]); link != 0;) {
        // Each branch below picks the state, the link for its table and, where the type has them,
        // the cluster records. A subscription leaves wr null, which skips the record loop.
        uint32_t state = 0, next = 0;
        void *wr = nullptr;
        const uint32_t *recs = nullptr;
        if (t == rfxTABLE_QUEUE) {
          auto *o = at<CacheQueueHeader>(c, link);
          state = load(rfi::body(o)->State);
          next = load(o->NextHash);
          wr = &rfi::body(o)->Wqr;
          recs = &rfi::body(o)->Wqr.ClusterRecOffset;
        } else if (t == rfxTABLE_QMGR_NAME) {
          auto *o = at<CacheQMgrHeader>(c, link);
          state = load(rfi::body(o)->State);
          next = load(o->NextName);
          wr = &rfi::body(o)->Wdr;
          recs = &rfi::body(o)->Wdr.ClusterRecOffset;
        } else {
          auto *o = at<CacheSubHeader>(c, link);
          state = load(rfi::body(o)->State);
          next = load(o->NextHash);
        }
        // The callback gets the table, the offset, the state and whether it is a record. A record
        // is reported with the table of the object it was reached from, so the last argument must
        // be tested before the offset is treated as an object.
        f(t, link, state, false);
        if (wr != nullptr)
          for (ClusterRecord *r = rfi::first_record(wr, *recs); r != nullptr; r = rfi::next_record(r))
            if (records.insert(offset_of(c, r)).second) f(t, offset_of(c, r), load(r->State), true);
        // The link was read before the callback ran, so what the callback does with this object
        // doesn't alter where the walk goes next.
        link = next;
      }
    }
  }
}

// Works in three steps: lists the areas by stepping over their length words, marks each with what
// the chains and tables say it is used for, and reports those left unmarked. Findings are printed
// and don't change the return value, which is nonzero only when storage runs out.
ReturnCode consistency(Out &o, ClusterCacheHeader *c) {
  std::vector<Area> areas;
  uint32_t w = rfi::first_area(c);
  const uint32_t end = c->HighWater;
  try {
    while (w + 4 <= end) {
      const uint32_t size = *reinterpret_cast<uint32_t *>(rfi::base(c) + w);
      // A zero length would be taken for an empty area and the walk would drift on through data
      // that holds no length words, so it stops. The areas found so far are still checked.
      if (size == 0) {
        o.line("Zero length area @%-8X", w);
        break;
      }
      areas.push_back({w + 4, size, 0});
      // An area at 100 with a length of 28 has its usable bytes from 104 to 131, and the next
      // length word is at 132.
      w += 4 + size;
    }
  } catch (const std::bad_alloc &) {
    o.line("Sorry, can't allocate %d bytes", static_cast<int>((areas.size() + 1) * sizeof(Area)));
    return kNoStorage;
  }
  // The areas must fill the space up to the high water mark without a gap, so a sound walk ends
  // exactly there. This also reports a walk cut short by a zero length.
  if (w != end) o.line("Areas do not match cache size");
  o.line("%d Areas in cache", static_cast<int>(areas.size()));
  // Binary search for the first area that ends after the offset; it relies on the areas being in
  // ascending order, as the walk above adds them. With areas whose usable bytes are 104 to 131 and
  // from 136, offset 132 passes over the first and lands in the second, whose length word it
  // points at. The null result covers offsets before the first area or past the last.
  auto find = [&](uint32_t offset) -> Area * {
    size_t lo = 0, hi = areas.size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (areas[mid].usable + areas[mid].size <= offset)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < areas.size() && offset + 4 >= areas[lo].usable ? &areas[lo] : nullptr;
  };
  // An area may have one use. The tests go from the more specific to the more general, so each
  // offset gives at most one message, and an area keeps the mark it got first.
  auto mark = [&](uint32_t offset, int kind) {
    Area *a = find(offset);
    if (a == nullptr) {
      o.line("Object at %X not found in areas", offset);
    } else if (kind == 1 && a->usable != offset) {
      o.line("Free area %X not at start of area at %X", offset, a->usable - 4);
    } else if (a->mark == 1 && kind != 1) {
      o.line("Object at %X in a free'd area at %X", offset, a->usable - 4);
    } else if (a->mark != 0) {
      o.line("Object at %X shares area at %X", offset, a->usable - 4);
    } else {
      a->mark = kind;
    }
  };
  // Free areas are marked first, so that an object or registration found inside one later can be
  // reported as such and not merely as sharing an area.
  for (uint32_t f = c->FreeByAddress; f != 0; f = static_cast<uint32_t *>(at<void>(c, f))[0]) mark(f, 1);
  for (uint32_t r = c->Registrations; r != 0; r = at<RegistrationArea>(c, r)->Next) mark(r, 2);
  each_object(c, [&](int, uint32_t offset, uint32_t state, bool) {
    // Compared for equality, not bit by bit: an object must be in exactly one of the four states,
    // so zero or a combination is reported.
    if (state != rfxSTATE_LIVE && state != rfxSTATE_CHANGED && state != rfxSTATE_DELETED && state != rfxSTATE_REMOVED)
      o.line("** Object @%-8X with incorrect CacheFlags %lX ** \n", offset, static_cast<unsigned long>(state));
    mark(offset, 3);
  });
  // Unmarked areas belong neither to a free chain nor to anything reachable: storage that has been
  // lost to the cache, or was taken or given back while the walk ran.
  for (const Area &a : areas)
    if (a.mark == 0) o.line("Area at %X size %d not used", a.usable - 4, static_cast<int>(a.size));
  return 0;
}

// Prints chain lengths and states for each table and then accounts for the used bytes in two
// independent ways, by what can be reached and by stepping over the areas.
void summary(Out &o, ClusterCacheHeader *c) {
  o.line("Cache Size          = %ld\n", static_cast<long>(c->Size));
  o.line("Largest Sequence    = %ld\n", static_cast<long>(c->OwnSequence));
  o.line("Channel Sequence    = %ld\n", static_cast<long>(load(c->ChoiceCounter)));
  static constexpr const char *kLabels[rfxTABLES] = {"CLQ   ", "CLQM:m", "CLQM:u", "CLQM:c", "CLSUB "};
  o.line("|Table |First|Count|Long |Short| Live|Chngd| Dltd| Rmvd|Total|\n");
  for (int t = 0; t < rfxTABLES; ++t) {
    uint32_t longest = 0, shortest = UINT32_MAX, counts[4] = {};
    for (uint32_t b = c->FirstBucket[t]; b < c->FirstBucket[t] + c->BucketCount[t]; ++b) {
      uint32_t n = 0;
      // The link is moved on inside the body because each table chains its objects through a
      // different field. The three queue manager tables share one header type and differ only in
      // the link followed.
      for (uint32_t link = load(rfi::buckets(c)[b]); link != 0; ++n) {
        uint32_t state = 0;
        if (t == rfxTABLE_QUEUE) {
          auto *x = at<CacheQueueHeader>(c, link);
          state = load(rfi::body(x)->State);
          link = load(x->NextHash);
        } else if (t == rfxTABLE_SUBSCRIPTION) {
          auto *x = at<CacheSubHeader>(c, link);
          state = load(rfi::body(x)->State);
          link = load(x->NextHash);
        } else {
          auto *x = at<CacheQMgrHeader>(c, link);
          state = load(rfi::body(x)->State);
          link = load(t == rfxTABLE_QMGR_NAME ? x->NextName
                      : t == rfxTABLE_QMGR_ID ? x->NextIdentifier
                                              : x->NextChannel);
        }
        // The bits are counted separately, and the Total column is the sum of the four counts, not
        // the number of objects met.
        if ((state & rfxSTATE_LIVE) != 0) ++counts[0];
        if ((state & rfxSTATE_CHANGED) != 0) ++counts[1];
        if ((state & rfxSTATE_DELETED) != 0) ++counts[2];
        if ((state & rfxSTATE_REMOVED) != 0) ++counts[3];
      }
      longest = n > longest ? n : longest;
      shortest = n < shortest ? n : shortest;
    }
    // A table without buckets never lowers the starting value; 0 is shown instead of the largest
    // integer.
    if (shortest == UINT32_MAX) shortest = 0;
    o.line("|%s|%5u|%5u|%5u|%5u|%5u|%5u|%5u|%5u|%5u|\n", kLabels[t], c->FirstBucket[t], c->BucketCount[t], longest,
           shortest, counts[0], counts[1], counts[2], counts[3], counts[0] + counts[1] + counts[2] + counts[3]);
  }
  // Where the used bytes went: header and buckets, registrations, free areas and objects.
  const double header = rfi::first_area(c);
  // Whole byte counts well within what a double holds exactly, so the comparison for equality at
  // the end is reliable despite the type.
  double regs = 0, freed = 0, objects = 0, walked = 0;
  // The size word leaves out its own 4 bytes, so 4 is added for each area: a size of 60 accounts
  // for 64 bytes.
  for (uint32_t r = c->Registrations; r != 0; r = at<RegistrationArea>(c, r)->Next)
    regs += 4 + rfi::size_word(at<void>(c, r));
  for (uint32_t f = c->FreeByAddress; f != 0; f = static_cast<uint32_t *>(at<void>(c, f))[0])
    freed += 4 + rfi::size_word(at<void>(c, f));
  each_object(c, [&](int, uint32_t offset, uint32_t, bool) { objects += 4 + rfi::size_word(at<void>(c, offset)); });
  for (uint32_t w = rfi::first_area(c); w + 4 <= c->HighWater;) {
    const uint32_t size = *reinterpret_cast<uint32_t *>(rfi::base(c) + w);
    // A zero length ends the walk as in consistency. The bytes beyond it are then missing from
    // walked, and the warning below is printed.
    if (size == 0) break;
    walked += 4 + size;
    w += 4 + size;
  }
  const double used = c->HighWater, total = c->Size;
  // Percentages are of the used bytes, not of the whole cache: 1024 bytes out of 4096 used show as
  // 1.0k and 25.0%.
  auto row = [&](const char *label, double bytes) {
    o.line("|%-40s|%5.1fk|%6.0f|%5.1f%%|\n", label, bytes / 1024, bytes, used > 0 ? 100 * bytes / used : 0.0);
  };
  row("Cache Header", header);
  row("Registrations", regs);
  row("Free Areas", freed);
  row("Objects", objects);
  o.line("|Cache Used                                Actual |%5.1fM|%5.1f%%|\n", used / (1024 * 1024),
         total > 0 ? 100 * used / total : 0.0);
  // Both sums must equal the high water mark. The first fails when an area is neither free nor
  // reachable, the second when the length words don't lead exactly to the mark. A change during
  // the walk can cause either.
  if (header + regs + freed + objects != used || header + walked != used)
    o.line("**** WARNING **** Some data has gone missing **** WARNING ****\n");
}

// ---- interactive commands ----

void change_text_filter(Out &o, CacheDumpFilter48 &f, size_t width, char *value, int32_t *length, const char *name) {
  char prompt[128];
  std::snprintf(prompt, sizeof prompt, "Enter new %s filter [%.48s]\n", name, value);
  const std::string in = o.ask(prompt);
  // Filled with blanks first, since without an asterisk the full width is compared: SALES then
  // matches a field holding SALES and blanks, but not SALES.EU. Input longer than the width is
  // cut.
  std::memset(value, ' ', width);
  std::memcpy(value, in.data(), in.size() < width ? in.size() : width);
  // An asterisk ends the comparison where it stands: SALES* gives a length of 5 and accepts any
  // name beginning with SALES, and * alone gives 0, which accepts everything. Text after the
  // asterisk is stored but not compared.
  const size_t star = in.find('*');
  *length = static_cast<int32_t>(star != std::string::npos ? (star < width ? star : width) : width);
  (void)f;
}

// Shows the settings and applies each character of the answer in turn, until an empty line is
// entered. With mA one line switches the name filter off and the active filter on.
void filters(Out &o) {
  CacheDumpRequest *r = o.r;
  for (;;) {
    o.line("m/M) %s QMName  [%.48s]\n", on_off(r->Filter & rfdFILTER_QMNAME), r->QMgrName.Value);
    o.line("q/Q) %s Queue   [%.48s]\n", on_off(r->Filter & rfdFILTER_QUEUE), r->Queue.Value);
    o.line("c/C) %s Channel [%.20s]\n", on_off(r->Filter & rfdFILTER_CHANNEL), r->Channel);
    o.line("u/U) %s UUID    [%.48s]\n", on_off(r->Filter & rfdFILTER_UUID), r->Uuid.Value);
    o.line("l/L) %s Cluster [%.48s]\n", on_off(r->Filter & rfdFILTER_CLUSTER), r->Cluster.Value);
    o.line("a/A) %s Active Channels\n", on_off(r->Filter & rfdFILTER_ACTIVE));
    const std::string in = o.ask("Enter option character  (lowercase = off,uppercase = on)");
    if (in.empty()) return;
    for (char k : in) {
      switch (k) {
        // Clears the switches but keeps the texts, which are still shown in the menu. An uppercase
        // letter for a text filter asks for its text again.
        case '<':
          r->Filter = 0;
          break;
        case 'm':
          r->Filter &= ~rfdFILTER_QMNAME;
          break;
        case 'q':
          r->Filter &= ~rfdFILTER_QUEUE;
          break;
        case 'c':
          r->Filter &= ~rfdFILTER_CHANNEL;
          break;
        case 'u':
          r->Filter &= ~rfdFILTER_UUID;
          break;
        case 'l':
          r->Filter &= ~rfdFILTER_CLUSTER;
          break;
        case 'a':
          r->Filter &= ~rfdFILTER_ACTIVE;
          break;
        case 'A':
          r->Filter |= rfdFILTER_ACTIVE;
          break;
        case 'M':
          r->Filter |= rfdFILTER_QMNAME;
          change_text_filter(o, r->QMgrName, 48, r->QMgrName.Value, &r->QMgrName.Length, "QMName");
          break;
        case 'Q':
          r->Filter |= rfdFILTER_QUEUE;
          change_text_filter(o, r->Queue, 48, r->Queue.Value, &r->Queue.Length, "Queue");
          break;
        case 'C':
          r->Filter |= rfdFILTER_CHANNEL;
          change_text_filter(o, r->Queue, 20, r->Channel, &r->ChannelLength, "Channel");
          break;
        case 'U':
          r->Filter |= rfdFILTER_UUID;
          change_text_filter(o, r->Uuid, 48, r->Uuid.Value, &r->Uuid.Length, "UUID");
          break;
        case 'L':
          r->Filter |= rfdFILTER_CLUSTER;
          change_text_filter(o, r->Cluster, 48, r->Cluster.Value, &r->Cluster.Length, "Cluster");
          break;
        default:
          break;
      }
    }
  }
}

// Same dialogue as the filters, but the letters come from a table, so a new detail needs one more
// row here and no further code in the menu.
void details(Out &o) {
  CacheDumpRequest *r = o.r;
  static constexpr struct {
    char key;
    uint32_t flag;
    const char *line;
  } kDetails[] = {
      {'m', rfdDETAIL_QMNAME, "m/M) QMName         %s\n"},     {'q', rfdDETAIL_QUEUE, "q/Q) Queue          %s\n"},
      {'c', rfdDETAIL_CHANNEL, "c/C) Channel        %s\n"},    {'s', rfdDETAIL_STATE, "s/S) State          %s\n"},
      {'l', rfdDETAIL_CLUSTER, "l/L) Cluster Info   %s\n"},    {'f', rfdDETAIL_FLAGS, "f/F) Flags          %s\n"},
      {'u', rfdDETAIL_UUID, "u/U) UUID           %s\n"},       {'o', rfdDETAIL_OFFSETS, "o/O) Offsets        %s\n"},
      {'a', rfdDETAIL_ATTRIBUTES, "a/A) Attributes     %s\n"}, {'d', rfdDETAIL_DESCRIPTION, "d/D) Description    %s\n"},
      {'t', rfdDETAIL_TIMES, "t/T) Times          %s\n"}};
  for (;;) {
    for (const auto &d : kDetails) o.line(d.line, on_off_detail((r->Detail & d.flag) != 0));
    const std::string in = o.ask("Enter option character  (lowercase = off,uppercase = on)");
    if (in.empty()) return;
    for (char k : in) {
      // Characters take effect from left to right, so <M clears everything and leaves the name
      // detail alone on, while M< ends with nothing on.
      if (k == '<') r->Detail = 0;
      if (k == '>') r->Detail = rfdDETAIL_ALL;
      for (const auto &d : kDetails) {
        if (k == d.key) r->Detail &= ~d.flag;
        // Turns the lowercase key into its uppercase letter: 'q' is 113, less 97 plus 65 is 81,
        // 'Q'.
        if (k == d.key - 'a' + 'A') r->Detail |= d.flag;
      }
    }
  }
}

// Shows what lies at an offset: as an object if it looks like one and the user agrees, otherwise
// as hexadecimal words on the screen or in a file. The offset is that of the usable bytes, as the
// other listings print links.
void area(Out &o, ClusterCacheHeader *c) {
  const std::string in = o.ask("Enter hex offset ");
  // Read as hexadecimal, with or without 0x. Input that isn't a number, and an empty line, give 0,
  // the start of the cache.
  long long offset = std::strtoll(in.c_str(), nullptr, 16);
  if (offset < 0) return o.line("Offset can not be negative");
  if (offset >= c->Size) return o.line("Offset is beyond the end of cache");
  uint8_t *p = rfi::base(c) + offset;
  const uint32_t usable = static_cast<uint32_t>(offset);
  // An object is recognised by the eye-catcher at the start of its body. The body follows a header
  // whose size depends on the type, so each type is tried at its own distance.
  struct {
    const char *eye, *question;
    size_t lead;
  } const kinds[] = {{"WDR ", "Cluster Queue Manager. Formatted output ? (y/n)", sizeof(CacheQMgrHeader)},
                     {"WQR ", "Cluster Queue. Formatted output ? (y/n)", sizeof(CacheQueueHeader)},
                     {"RFSB", "Subscription. Formatted output ? (y/n)", sizeof(CacheSubHeader)}};
  for (const auto &k : kinds) {
    uint8_t *body = p + k.lead;
    // The bound is checked before the comparison, so that an offset close to the end of the cache
    // doesn't read beyond it.
    if (offset + k.lead + 4 <= c->Size && std::memcmp(body, k.eye, 4) == 0) {
      if (o.ask(k.question) == "y") {
        // The second letter tells the three eye-catchers apart: D in WDR, Q in WQR and F in RFSB.
        if (k.eye[1] == 'D')
          format_qmgr(o, c, reinterpret_cast<rfxCLUSTER_Q_MGR *>(body));
        else if (k.eye[1] == 'Q')
          format_queue(o, c, reinterpret_cast<rfxCLUSTER_Q *>(body));
        else
          format_sub(o, reinterpret_cast<CLSUB *>(body));
        return;
      }
      // Only a plain y formats the object; any other answer leaves the search and goes on to the
      // hexadecimal dump.
      break;
    }
  }
  // The length word is the 4 bytes in front of the offset; below 4 there is no room for one inside
  // the cache. The value is offered as the default length, taken when the answer is empty.
  const uint32_t sizeWord = usable >= 4 ? rfi::size_word(p) : 0;
  char prompt[64];
  std::snprintf(prompt, sizeof prompt, "Enter Length [%d]", static_cast<int>(sizeWord));
  const std::string l = o.ask(prompt);
  // Unlike the offset, the length is entered in decimal.
  const long long length = l.empty() ? sizeWord : std::strtoll(l.c_str(), nullptr, 10);
  if (length < 0) return o.line("Length can not be negative");
  if (offset + length > c->Size) return o.line("Area extends beyond the end of cache");
  const std::string file = o.ask("Enter filename (or screen for output to screen)");
  FILE *f = nullptr;
  // Any answer but the exact word screen is taken as a file name, and an existing file of that
  // name is overwritten. An empty answer fails to open and ends the command with the message.
  if (file != "screen") {
    if ((f = std::fopen(file.c_str(), "w")) == nullptr) return o.line("Can't open file rc(%d)", errno);
  }
  // Sixteen bytes a row, as four words. A length of 24 gives one row of four words and one of two.
  for (long long i = 0; i < length; i += 16) {
    char row[128];
    int n = std::snprintf(row, sizeof row, "%.8X ", static_cast<unsigned>(offset + i));
    for (long long j = i; j < i + 16 && j + 4 <= length; j += 4) {
      uint32_t word;
      // Copied rather than read through a pointer, because the offset entered need not be a
      // multiple of 4. The word is printed as a number in the machine's byte order, so on a
      // little-endian machine its bytes appear reversed.
      std::memcpy(&word, p + j, 4);
      n += std::snprintf(row + n, sizeof row - static_cast<size_t>(n), "%.8X ", word);
    }
    if (f != nullptr)
      std::fprintf(f, "%s\n", row);
    else
      o.line("%s", row);
  }
  if (f != nullptr) std::fclose(f);
}

// Browses the queue and adds up messages and bytes by channel. It works on the connection alone
// and doesn't look at the cache. A failed open or get is reported as text, and the return code is
// 0 in those cases too.
ReturnCode transmission_queue(Out &o) {
  CacheDumpRequest *r = o.r;
  KJOD od = KJOD_DEFAULT;
  // The name field has a fixed width, is padded with blanks and carries no terminator, which is
  // why the messages print it with a precision of 48.
  std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
  std::memcpy(od.ObjectName, kTransmitQueue, std::strlen(kTransmitQueue));
  KJHOBJ hobj = 0;
  int32_t cc = 0, rs = 0;
  KJOPEN(r->Hconn, &od, KJOO_BROWSE | KJOO_FAIL_IF_QUIESCING, &hobj, &cc, &rs);
  if (cc == KJCC_FAILED) {
    o.line("KJOPEN of '%.48s' failed. Reason=%d\n", od.ObjectName, static_cast<int>(rs));
    return 0;
  }
  struct Channel {
    char name[20];
    int32_t msgs, bytes;
  };
  std::vector<Channel> channels;
  for (;;) {
    // Descriptor and options start from their defaults on every pass, so nothing returned with one
    // message, such as its CorrelId, is carried into the next get.
    KJMD md = KJMD_DEFAULT;
    KJGMO gmo = KJGMO_DEFAULT;
    // Browsing leaves the messages on the queue. With a buffer length of 0 no message data is
    // wanted, so truncation has to be accepted; the resulting warning isn't KJCC_FAILED, and the
    // message is counted. Without waiting, the loop ends when the queue has been read once.
    gmo.Options = KJGMO_BROWSE_NEXT | KJGMO_ACCEPT_TRUNCATED_MSG | KJGMO_NO_WAIT;
    char buffer[1];
    int32_t length = 0;
    KJGET(r->Hconn, hobj, &md, &gmo, 0, buffer, &length, &cc, &rs);
    if (cc == KJCC_FAILED) {
      if (rs != KJRC_NO_MSG_AVAILABLE)
        o.line("KJGET of '%.48s' failed. Reason=%d\n", od.ObjectName, static_cast<int>(rs));
      break;
    }
    // Channels are told apart by the first 20 bytes of the correlation identifier and listed in
    // the order they are first met.
    Channel *ch = nullptr;
    for (Channel &c : channels)
      if (std::memcmp(c.name, md.CorrelId, sizeof c.name) == 0) ch = &c;
    if (ch == nullptr) {
      // The empty braces start the counts at zero. Growing the vector may move its elements, so
      // the pointer is taken afterwards and used for this message alone.
      channels.push_back({});
      ch = &channels.back();
      std::memcpy(ch->name, md.CorrelId, sizeof ch->name);
    }
    ++ch->msgs;
    ch->bytes += length;
  }
  if (channels.empty()) {
    o.line("No messages found.");
  } else {
    o.line("Channel              Msgs  Bytes ");
    o.line("-------------------- ----- --------");
    for (const Channel &c : channels)
      o.line("%.20s %5d %8d", c.name, static_cast<int>(c.msgs), static_cast<int>(c.bytes));
  }
  KJCLOSE(r->Hconn, &hobj, 0, &cc, &rs);
  return 0;
}

// Makes the connection in three steps: queue manager, work area, cache. A step is skipped if its
// field is already set, so a caller can bring its own connection, and Hconn must be -1 to have one
// made here.
ReturnCode connect(Out &o) {
  CacheDumpRequest *r = o.r;
  ReturnCode rc = 0;
  if (r->Hconn == -1) {
    char name[48];
    // Object is read as a queue manager name for this command. It is copied into a blank-padded
    // field of 48; strnlen stops there, so a name that fills the field needs no terminator.
    // Without a name the field stays blank.
    std::memset(name, ' ', sizeof name);
    if (r->Object != nullptr) {
      const char *given = static_cast<const char *>(r->Object);
      std::memcpy(name, given, strnlen(given, sizeof name));
    }
    InternalConnectOptions options = {{'L', 'C', 'N', 'O'}, zstLCNO_VERSION_1, zstOPT_INTERNAL, 0, -1, {}, {}, 0, 0, 0};
    KJHCONN hconn = 0;
    int32_t cc = 0, rs = 0;
    lpiSPIKJConnect(name, &options, nullptr, &hconn, &cc, &rs);
    if (cc == KJCC_FAILED) {
      o.line("KJCONN to Queue Manager '%.48s' failed. Reason=%d\n", name, static_cast<int>(rs));
      return static_cast<ReturnCode>(rs);
    }
    r->Hconn = hconn;
  }
  if (r->WorkArea == nullptr) {
    if (xcsGetMemT(rfi::kComponent, xtrFID_INDEX(KJFN_rfdRepository), sizeof(ChannelWorkArea), &r->WorkArea) != 0) {
      o.line("Storage not available.");
      return kNoStorage;
    }
    rrxInitWorkArea(r->WorkArea, nullptr);
    r->WorkArea->Hconn = r->Hconn;
    // The subpool is asked for over the connection just stored, so this must follow the connect,
    // and it must come before connect_cache, which is given the work area.
    SubpoolHandle pool = xcsIC_NULL_SUBPOOL;
    int32_t cc = 0, rs = 0;
    lpiQueryHpool(r->Hconn, &pool, &cc, &rs);
    if (cc == KJCC_FAILED) {
      o.line("Failed to access subppool. Reason=%d\n", static_cast<int>(rs));
      return static_cast<ReturnCode>(rs);
    }
    r->WorkArea->Subpool = pool;
  }
  if (r->Cache == nullptr && (rc = rfi::connect_cache(r->WorkArea, &r->Cache, 0, nullptr)) != 0) {
    o.line("Failed to access repository. Reason=%d\n", static_cast<int>(rc));
    // A null Cache is how rfdRepository knows there is no cache to read, so it mustn't hold
    // anything after a failure.
    r->Cache = nullptr;
  }
  return rc;
}

// Undoes connect in an order that matters: the cache is released while the connection and the work
// area it is called with still exist, and the work area is freed last. Each field is reset, so a
// second disconnect, or one after a partial connect, skips what isn't there.
void disconnect(CacheDumpRequest *r) {
  if (r->Cache != nullptr) (void)rfi::disconnect_cache(r->WorkArea, r->Cache);
  r->Cache = nullptr;
  if (r->Hconn != -1) {
    KJHCONN h = r->Hconn;
    int32_t cc = 0, rs = 0;
    KJDISC(&h, &cc, &rs);
    r->Hconn = -1;
  }
  if (r->WorkArea != nullptr) xcsFreeMem(rfi::kComponent, r->WorkArea);
  r->WorkArea = nullptr;
}

}  // namespace

// The single entry point: checks the version and the connection, then runs one command. Both
// checks, and an unknown command, answer with a message and a return code of 0, so callers can't
// rely on the code alone to see that nothing was done.
extern "C" ReturnCode rfdRepository(CacheDumpRequest *r) noexcept {
  xtrFNC_ENTRY(KJFN_rfdRepository);
  Out o{r};
  ReturnCode rc = 0;
  CacheHandle *h = r->Cache;
  ClusterCacheHeader *c = h != nullptr ? h->Header : nullptr;
  Walk w{&o, c};
  // The filter and detail menus fall in the range of commands but change nothing except the
  // request, so they can be used before connecting.
  const bool needsCache = r->Command >= rfdCMD_SUMMARY && r->Command <= rfdCMD_ALL && r->Command != rfdCMD_FILTERS &&
                          r->Command != rfdCMD_DETAILS;
  if (r->Version != kVersion) {
    o.line("Command Version not supported.");
  } else if (needsCache && c == nullptr) {
    o.line("Not connected to the cache.");
  } else {
    // The formatters build strings and vectors, which may throw. The function is noexcept, so an
    // exception leaving it would end the process; running out of storage becomes a message and a
    // return code instead.
    try {
      switch (r->Command) {
        case rfdCMD_CONNECT:
          rc = connect(o);
          break;
        case rfdCMD_DISCONNECT:
          disconnect(r);
          break;
        case rfdCMD_SUMMARY:
          summary(o, c);
          break;
        // The number after the handle picks the kind of object to enumerate: 0 for queues, 1 for
        // queue managers, 2 for subscriptions. It must agree with the callback, which casts the
        // body to its own type unchecked.
        case rfdCMD_QUEUES:
          (void)rfi::enum_objects(r->WorkArea, h, 0, r->FlagsMask, show_queue, &w, 0);
          break;
        case rfdCMD_SUBSCRIPTIONS:
          (void)rfi::enum_objects(r->WorkArea, h, 2, r->FlagsMask, show_sub, &w, 0);
          break;
        case rfdCMD_QMGRS:
          (void)rfi::enum_objects(r->WorkArea, h, 1, r->FlagsMask, show_qmgr, &w, 0);
          break;
        // For the three commands on one object, Object is the address of a body in the attached
        // cache. It is used as it stands, and neither the filters nor an eye-catcher check is
        // applied.
        case rfdCMD_ONE_QUEUE:
          format_queue(o, c, static_cast<rfxCLUSTER_Q *>(r->Object));
          break;
        case rfdCMD_ONE_SUBSCRIPTION:
          format_sub(o, static_cast<CLSUB *>(r->Object));
          break;
        case rfdCMD_ONE_QMGR:
          format_qmgr(o, c, static_cast<rfxCLUSTER_Q_MGR *>(r->Object));
          break;
        case rfdCMD_FREE_CHAINS:
          free_chains(o, c);
          break;
        case rfdCMD_REGISTRATIONS:
          registrations(o, c);
          break;
        case rfdCMD_AREA:
          area(o, c);
          break;
        case rfdCMD_FILTERS:
          filters(o);
          break;
        case rfdCMD_DETAILS:
          details(o);
          break;
        case rfdCMD_CONSISTENCY:
          rc = consistency(o, c);
          break;
        // Shows what the tables hold in the order of the chains, with the chosen details but
        // without passing the objects through the filters. It doesn't go through the enumeration,
        // so objects aren't registered while they are shown.
        case rfdCMD_ALL:
          each_object(c, [&](int t, uint32_t offset, uint32_t, bool record) {
            // Records are passed over here because the formatters list them beneath their object;
            // their offsets would otherwise be taken for object headers.
            if (record) return;
            if (t == rfxTABLE_QUEUE)
              format_queue(o, c, rfi::body(at<CacheQueueHeader>(c, offset)));
            else if (t == rfxTABLE_QMGR_NAME)
              format_qmgr(o, c, rfi::body(at<CacheQMgrHeader>(c, offset)));
            else
              format_sub(o, rfi::body(at<CacheSubHeader>(c, offset)));
          });
          break;
        case rfdCMD_TRANSMISSION_QUEUE:
          rc = transmission_queue(o);
          break;
        default:
          o.line("Command not supported.");
          break;
      }
    } catch (const std::bad_alloc &) {
      o.line("Storage not available.");
      rc = kNoStorage;
    }
  }
  xtrFNC_EXIT(KJFN_rfdRepository, rc);
  return rc;
}
