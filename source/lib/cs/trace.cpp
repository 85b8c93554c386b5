/*
 * Function trace. Every entry and exit goes onto the calling thread's function
 * stack and history ring (always: first-failure reports print both). While
 * trace is switched on for the process, the same events and the text, data,
 * parameter, channel and report records go to the process's trace file as
 * fixed-layout TraceRecords (trace.h), and, when a service module has asked
 * for them, to its "ServiceTrace" entry point.
 *
 * The trace state of the process (options, size limit, file) is set only by
 * xtrEstablishTraceStatus from the "XTTS" control segment, at fixed points; a
 * thread's trace-on flag is what it last established. With trace off, an entry
 * or exit costs two array stores and one flag test: no lock, no system call.
 *
 * Locks: establishMutex serialises changes of the process's trace state
 * (attachment, file open and close); readers never take it. The file itself
 * belongs to the Linux layer (trace_control.cpp).
 */
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common_services.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "ffst.h"
#include "name_tables.h"
#include "processes.h"
#include "thread_blocks.h"
#include "threads.h"
#include "trace.h"
#include "trace_files.h"

namespace {

constexpr char kBuildDate[] = __DATE__;  // "May  8 2002"
constexpr uint32_t kInlineData = 1024;    // larger records need an allocation

uint32_t recordPid = 0;
pthread_mutex_t establishMutex = PTHREAD_MUTEX_INITIALIZER;
// A child forked while another thread changed the trace state must not find the
// lock held: its trace state is its own from xcsClearCS on.
[[maybe_unused]] const int forkHandlerInstalled =
    pthread_atfork(nullptr, nullptr, [] { pthread_mutex_init(&establishMutex, nullptr); });
// Establishing calls traced functions, whose service hook may ask to establish.
thread_local bool establishing __attribute__((tls_model("initial-exec"))) = false;
// What this thread last established from: the control segment's options, limits
// and queue manager names, and the process's state that decides the thread's
// trace-on flag. An establishment that finds the same has nothing to do. The
// words are compared as they are (independent loads); only the names in use
// are read past their first eight bytes.
struct EstablishedFrom {
  uint64_t Process;  // the process's own words (below); 0 while nothing is established
  uint64_t Subpools;
  uint64_t Entries[xtrCTL_ENTRIES];
  uint64_t Names[xtrCTL_ENTRIES];
};
thread_local EstablishedFrom establishedFrom __attribute__((tls_model("initial-exec"))) = {};

uint64_t name_words(const TraceControlEntry &e) {
  if (e.QMName[0] == '\0') return 0;
  uint64_t w[xtrCTL_QM_NAME_LENGTH / 8];
  std::memcpy(w, e.QMName, sizeof w);
  uint64_t h = w[0];
  for (size_t i = 1; i < xtrCTL_QM_NAME_LENGTH / 8; ++i) h = ((h << 9) | (h >> 55)) ^ w[i];
  return h | 1u;
}

EstablishedFrom establishing_state(const ProcessControlBlock *p, const TraceControlMemory *ctl, bool entries = true) {
  const XihTraceProcess &tp = p->Trace;
  EstablishedFrom f{};
  f.Process = (uint64_t{ctl->GlobalOptions} << 32) | (uint64_t{tp.CtlTrusted} << 3) |
              (uint64_t{tp.ServiceActive != 0} << 2) | (uint64_t{p->Service.HasTrace != 0} << 1) | 1u |
              (tp.Fd >= 0 ? 16u : 0u);
  f.Subpools = 0;
  if (const ConnSubpoolList *l = p->ConnectedSubpools; l != nullptr) {
    f.Subpools = l->Count;
    for (uint32_t i = 0; i < l->Count; ++i) f.Subpools = f.Subpools * 31 + reinterpret_cast<uintptr_t>(l->Entries[i].Block);
  }
  for (int i = 0; entries && i < xtrCTL_ENTRIES; ++i) {
    const TraceControlEntry &e = ctl->Entries[i];
    f.Entries[i] = (uint64_t{e.Options} << 32) | e.MaxFileSize;
    f.Names[i] = name_words(e);
  }
  return f;
}

// Trace off with every option in the segment 0: whatever the names, nothing would switch
// it on, and nothing is open to switch off (the usual case, and the cheapest test).
bool trace_stays_off(const ProcessControlBlock *p, const TraceControlMemory *ctl) {
  const XihTraceProcess &tp = p->Trace;
  const ThreadControlBlock *t = xihCurrentThreadBlock;
  if (tp.Fd >= 0 || tp.ServiceActive != 0 || tp.Options != 0 || t == nullptr || t->Trace.TraceOn != 0) return false;
  uint32_t any = ctl->GlobalOptions;
  for (const TraceControlEntry &e : ctl->Entries) any |= e.Options;
  return any == 0;
}

// The same comparison read straight from the segment: the options and names, then the
// process's own words, without building a new record.
bool unchanged_since(const ProcessControlBlock *p, const TraceControlMemory *ctl, const EstablishedFrom &was) {
  uint64_t diff = 0;
  for (int i = 0; i < xtrCTL_ENTRIES; ++i) {
    const TraceControlEntry &e = ctl->Entries[i];
    diff |= ((uint64_t{e.Options} << 32) | e.MaxFileSize) ^ was.Entries[i];
    diff |= e.QMName[0] != '\0' ? name_words(e) ^ was.Names[i] : was.Names[i];
  }
  if (diff != 0) return false;
  const EstablishedFrom now = establishing_state(p, ctl, false);
  return now.Process == was.Process && now.Subpools == was.Subpools;
}

struct Masks {
  uint32_t Entry, Exit, Data;
};

constexpr Masks component_masks(uint32_t component) {
  switch (component) {
    case 23: case 24:
      return {0x14, 0x18, 0x200};
    case 1: case 2: case 3: case 4: case 5: case 11: case 13: case 14: case 21: case 22:
    case 25: case 26: case 27: case 28: case 29: case 30: case 32: case 34: case 35:
      return {0x24, 0x28, 0x400};
    case 8: case 17: case 20:
      return {0x44, 0x48, 0x800};
    case 15: case 18: case 19:
      return {0x84, 0x88, 0x1000};
    case 36:
      return {0x100004, 0x100008, 0x200000};
    default:
      return {0x104, 0x108, 0x2000};
  }
}

constexpr uint32_t record_mask(uint32_t type, uint32_t component, uint32_t options) {
  switch (type) {
    case xtrREC_API_ENTRY: case xtrREC_API_EXIT: case xtrREC_TEXT_API: case xtrREC_DATA_API:
      return xtrOPT_API;
    case xtrREC_CEI_ENTRY: case xtrREC_FNC_ENTRY: case xtrREC_PARMS_API:
      return component_masks(component).Entry;
    case xtrREC_CEI_EXIT: case xtrREC_FNC_EXIT:
      return component_masks(component).Exit;
    case xtrREC_DATA:
      return component_masks(component).Data;
    case xtrREC_TEXT:
      return xtrOPT_COMMENTARY;
    case 14: case 15: case 16: case 17: case 18:
      return xtrOPT_ALL;
    case xtrREC_COMM_RECEIVED: case xtrREC_COMM_SENT: case xtrREC_COMM_HEADER:
      return xtrOPT_COMMS;
    case xtrREC_START:
      return xtrOPT_VERSIONDATA;
    case 24:
      return 0x10000;
    case 25:
      return 0x20000;
    case xtrREC_PARMS:
      return (options & (xtrOPT_PARMS | xtrOPT_DETAIL)) ? component_masks(component).Entry : 0;
    case xtrREC_PARMS_DETAIL:
      return (options & xtrOPT_DETAIL) ? component_masks(component).Entry : 0;
    default:
      return 0;
  }
}

static_assert(record_mask(xtrREC_FNC_ENTRY, 13, 0) == 0x24 && record_mask(xtrREC_DATA, 13, 0) == 0x400,
              "component 13 is one of the queue manager's");

constexpr uint32_t parm_type(uint32_t level) {
  return level == 1 ? xtrREC_PARMS_API : level == 2 ? xtrREC_PARMS_DETAIL : xtrREC_PARMS;
}

constexpr uint32_t type_word(uint32_t type, uint32_t component, uint32_t index) {
  return (type << 24) | ((component & 0xFFu) << 16) | (index & 0xFFFFu);
}

bool passes(uint32_t type, uint32_t component) {
  const uint32_t options = CSCtrl->Trace.Options;
  return (options & record_mask(type, component, options)) != 0;
}

bool file_open() { return CSCtrl != nullptr && CSCtrl->Trace.Fd >= 0; }

void write_fixed(uint32_t hook, uint32_t typeWord, uint32_t v0, uint32_t v1, uint32_t v2,
                 uint32_t v3) {
  TraceFixedRecord r;
  r.Header.Hook = hook;
  r.Header.Type = typeWord;
  xpaGetTime(&r.Header.Seconds, &r.Header.Microseconds);
  r.Values[0] = v0;
  r.Values[1] = v1;
  r.Values[2] = v2;
  r.Values[3] = v3;
  xtrWriteRecord(&r, sizeof r);
}

void write_variable(uint32_t hookBase, uint32_t typeWord, const void *data, size_t n) {
  if (!file_open()) return;
  if (CSCtrl->Trace.MaxSize != 0) xtrCheckWrap();
  if (n > 0xFFFFu - 8) n = 0xFFFFu - 8;  // the hook's length field is 16 bits
  alignas(4) unsigned char local[sizeof(TraceRecordHeader) + kInlineData];
  unsigned char *buffer = local;
  if (n > kInlineData) {
    buffer = static_cast<unsigned char *>(std::malloc(sizeof(TraceRecordHeader) + n + 3));
    if (buffer == nullptr) {
      buffer = local;
      n = kInlineData;
    }
  }
  const size_t padded = (n + 3) & ~static_cast<size_t>(3);
  TraceRecordHeader h;
  h.Hook = hookBase | static_cast<uint32_t>(n + 8);
  h.Type = typeWord;
  xpaGetTime(&h.Seconds, &h.Microseconds);
  std::memcpy(buffer, &h, sizeof h);
  if (n > 0) std::memcpy(buffer + sizeof h, data, n);
  std::memset(buffer + sizeof h + n, 0, padded - n);
  xtrWriteRecord(buffer, sizeof h + padded);
  if (buffer != local) std::free(buffer);
}

void write_pieces(uint32_t typeWord, const void *address, uint32_t length) {
  const auto *p = static_cast<const unsigned char *>(address);
  while (length > 0) {
    uint32_t piece = length < xtrMAX_DATA_PIECE ? length : xtrMAX_DATA_PIECE;
    write_variable(xtrHOOK_VARIABLE, typeWord, p, piece);
    p += piece;
    length -= piece;
  }
}

bool service_tracing(const ThreadControlBlock *t) {
  const ProcessControlBlock *p = CSCtrl;
  return p->Trace.ServiceActive && p->Service.HasTrace && p->Service.Trace != nullptr &&
         !t->InService;
}

// The service module's trace callback for one event; acts on its result bits.
uint32_t xtrCallServiceTrace(ThreadControlBlock *t, uint32_t component, uint32_t index,
                             uint32_t what, const char *format, va_list *args) {
  XihServiceModule &svc = CSCtrl->Service;
  t->InService = 1;
  if (!t->ServiceAnnounced) {
    if (svc.HasInitTerm && svc.InitTerm != nullptr)
      svc.InitTerm(nullptr, t, xcsSVC_FIRST_THREAD_CALL);
    t->ServiceAnnounced = 1;
  }
  uint32_t result = svc.Trace(component, index, 0, what, 0, format, args, t);
  t->InService = 0;
  if (result & 2) CSCtrl->Trace.ServiceActive = 0;
  if (result & 4) xtrEstablishTraceStatus();
  if (result & 8) {
    char name[XTR_NAME_BUFFER], c1[128], c2[64];
    std::snprintf(c1, sizeof c1, "function = (%u.%u) = %.40s", component, index,
                  xtr_fname(component, index, name));
    std::snprintf(c2, sizeof c2, "what = %u, flags = 0x%lx", what,
                  static_cast<unsigned long>(result));
    // The report's own trace events must not reach the hook that asked for it.
    t->InService = 1;
    xcsFFST(23, xtrFID_INDEX(KJFN_xtrCallServiceTrace), 0, xecF_E_UNEXPECTED_RC,
            xcsInserts(result, 0, c1, c2), nullptr, 0, 0);
    t->InService = 0;
  }
  return result;
}

// Entries and exits carry no format: the callback gets an empty argument list.
uint32_t xtrBlankVarArgs(ThreadControlBlock *t, uint32_t component, uint32_t index,
                         uint32_t what, ...) {
  va_list args;
  va_start(args, what);
  uint32_t result = xtrCallServiceTrace(t, component, index, what, nullptr, &args);
  va_end(args);
  return result;
}

__attribute__((noinline)) void entry_record(ThreadControlBlock *t, uint32_t type,
                                            uint32_t entryWord, uint32_t value, uint32_t depth) {
  const uint32_t fid = entryWord & ~xtrENTRY_FLAG;
  const uint32_t component = fid >> 10, index = fid & 0x3FFu;
  if (service_tracing(t) && (xtrBlankVarArgs(t, component, index, 0) & 1)) return;
  if (file_open() && passes(type, component))
    write_fixed(xtrHOOK_FIXED, type_word(type, component, index), value, recordPid, t->Tid, depth);
}

__attribute__((noinline)) void exit_record(ThreadControlBlock *t, uint32_t type, uint32_t fid,
                                           uint32_t rc, uint32_t depth) {
  const uint32_t component = (fid >> 10) & 0x3Fu, index = fid & 0x3FFu;
  if (service_tracing(t) && (xtrBlankVarArgs(t, component, index, 0) & 1)) return;
  if (file_open() && passes(type, component))
    write_fixed(xtrHOOK_FIXED, type_word(type, component, index), rc, recordPid, t->Tid, depth);
}

inline void trace_entry(uint32_t type, uint32_t entryWord, uint32_t value) { xtrEntryHere(type, entryWord, value); }
inline void trace_exit(uint32_t type, uint32_t fid, uint32_t rc) { xtrExitHere(type, fid, rc); }

void write_text(uint32_t type, const char *text) {
  if (text == nullptr || !file_open() || !passes(type, 0)) return;
  write_variable(xtrHOOK_VARIABLE, type_word(type, 0, 0), text, std::strlen(text));
}

void write_data(uint32_t type, uint32_t component, uint32_t index, const void *address,
                uint32_t length) {
  if (address == nullptr || !file_open() || !passes(type, component)) return;
  write_pieces(type_word(type, component, index), address, static_cast<uint16_t>(length));
}

// The first queue manager entry in segment order whose subpool (plain or its
// IPC subpool) this process is connected to.
int matching_entry(const TraceControlMemory *ctl) {
  for (int i = 0; i < xtrCTL_ENTRIES; ++i) {
    char name[xtrCTL_QM_NAME_LENGTH + 8];
    std::memcpy(name, ctl->Entries[i].QMName, xtrCTL_QM_NAME_LENGTH);
    name[xtrCTL_QM_NAME_LENGTH] = '\0';
    if (name[0] == '\0') continue;
    if (xihIsSubpoolConn(name) == 0) return i;
    std::strcat(name, "/@ipcc");
    if (xihIsSubpoolConn(name) == 0) return i;
  }
  return -1;
}

}  // namespace

void xtrEntryRecordHere(ThreadControlBlock *t, uint32_t type, uint32_t entryWord, uint32_t value,
                        uint32_t depth) noexcept {
  entry_record(t, type, entryWord, value, depth);
}
void xtrExitRecordHere(ThreadControlBlock *t, uint32_t type, uint32_t fid, uint32_t rc, uint32_t depth) noexcept {
  exit_record(t, type, fid, rc, depth);
}

__thread XihTraceThread *xtrCurrentTrace = nullptr;

// An entry or exit traced inline elsewhere, with trace on: its records, unless the block
// has ended or been orphaned since (it then bears no "X" and records nothing, as here).
extern "C" void xtrEntryRecord(uint32_t type, uint32_t entryWord, uint32_t value, uint32_t depth) noexcept {
  ThreadControlBlock *t = xihCurrentThreadBlock;
  if (t != nullptr && t->StrucId[0] == 'X' && t->Trace.TraceOn) entry_record(t, type, entryWord, value, depth);
}
extern "C" void xtrExitRecord(uint32_t type, uint32_t fid, uint32_t rc, uint32_t depth) noexcept {
  ThreadControlBlock *t = xihCurrentThreadBlock;
  if (t != nullptr && t->StrucId[0] == 'X' && t->Trace.TraceOn) exit_record(t, type, fid, rc, depth);
}

extern "C" void xtr_FNC_entry(uint32_t entryWord, uint32_t value) noexcept {
  trace_entry(xtrREC_FNC_ENTRY, entryWord, value);
}
extern "C" void xtr_CEI_entry(uint32_t entryWord, uint32_t value) noexcept {
  trace_entry(xtrREC_CEI_ENTRY, entryWord, value);
}
extern "C" void xtr_API_entry(uint32_t entryWord, uint32_t value) noexcept {
  trace_entry(xtrREC_API_ENTRY, entryWord, value);
}
extern "C" void xtr_FNC_retcode(uint32_t fid, uint32_t rc) noexcept {
  trace_exit(xtrREC_FNC_EXIT, fid, rc);
}
extern "C" void xtr_CEI_retcode(uint32_t fid, uint32_t rc) noexcept {
  trace_exit(xtrREC_CEI_EXIT, fid, rc);
}
extern "C" void xtr_API_retcode(uint32_t fid, uint32_t rc) noexcept {
  trace_exit(xtrREC_API_EXIT, fid, rc);
}

extern "C" int xtrTestAKJTrace(uint32_t type, uint32_t component) noexcept {
  return CSCtrl != nullptr && passes(type, component) ? 1 : 0;
}

extern "C" void xtr_text(const char *text) noexcept { write_text(xtrREC_TEXT, text); }
extern "C" void xtr_text_api(const char *text) noexcept { write_text(xtrREC_TEXT_API, text); }

extern "C" void xtr_data(uint32_t component, uint32_t index, const void *address,
                         uint32_t length) noexcept {
  write_data(xtrREC_DATA, component, index, address, length);
}

extern "C" void xtr_data_api(uint32_t component, uint32_t index, const void *address,
                             uint32_t length) noexcept {
  write_data(xtrREC_DATA_API, component, index, address, length);
}

extern "C" void xtr_data_detail(uint32_t component, uint32_t index, uint32_t level,
                                const void *address, uint32_t length) noexcept {
  if (file_open() && passes(parm_type(level), component))
    write_data(xtrREC_DATA, component, index, address, length);
}

extern "C" int xtrParmsWanted(uint32_t functionId, uint32_t level) noexcept {
  ThreadControlBlock *t = xihPeekThreadBlock();
  if (t == nullptr || !t->Trace.TraceOn) return 0;
  XihTraceThread &tr = t->Trace;
  tr.ParmComponent = static_cast<uint16_t>(functionId >> 10);
  tr.ParmFunction = static_cast<uint16_t>(functionId & 0x3FFu);
  tr.ParmLevel = level;
  if (service_tracing(t)) return 1;
  return file_open() && passes(parm_type(level), tr.ParmComponent) ? 1 : 0;
}

extern "C" void xtr_parms(const char *format, ...) noexcept {
  ThreadControlBlock *t = xihPeekThreadBlock();
  if (t == nullptr || !t->Trace.TraceOn || format == nullptr) return;
  XihTraceThread &tr = t->Trace;
  const uint32_t type = parm_type(tr.ParmLevel);
  if (service_tracing(t)) {
    va_list args;
    va_start(args, format);
    uint32_t result = xtrCallServiceTrace(t, tr.ParmComponent, tr.ParmFunction, type, format, &args);
    va_end(args);
    if (result & 1) return;
  }
  if (!file_open() || !passes(type, tr.ParmComponent)) return;
  if (tr.ParmBuffer == nullptr) {
    tr.ParmBuffer = static_cast<char *>(std::malloc(xtrMAX_DATA_PIECE));
    if (tr.ParmBuffer == nullptr) return;
  }
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(tr.ParmBuffer, xtrMAX_DATA_PIECE, format, args);
  va_end(args);
  if (n < 0) return;
  write_variable(xtrHOOK_VARIABLE, type_word(type, tr.ParmComponent, tr.ParmFunction),
                 tr.ParmBuffer, std::strlen(tr.ParmBuffer) + 1);
}

extern "C" void xtr_comm(uint32_t direction, const void *buffer, uint32_t length,
                         const char *channelName) noexcept {
  if (direction != xtrCOMM_SENT && direction != xtrCOMM_RECEIVED) return;
  if (buffer == nullptr || !file_open() || !(CSCtrl->Trace.Options & xtrOPT_COMMS)) return;
  const auto *b = static_cast<const unsigned char *>(buffer);
  const uint32_t header = type_word(xtrREC_COMM_HEADER, 0, 0);
  char text[256];
  int n;
  // A message segment of the channel protocol: its total length and, for a
  // transmission queue header, the names it carries. Short buffers are not read
  // past their end.
  if (length > 9 && b[9] == 4) {
    uint32_t total = 0;
    if (length >= 40) std::memcpy(&total, b + 36, sizeof total);
    n = std::snprintf(text, sizeof text, "MESSAGE_DATA-\nMessageTotalLength:%lu\n",
                      static_cast<unsigned long>(total));
    write_variable(xtrHOOK_VARIABLE, header, text, static_cast<size_t>(n));
    if (length >= 152 && std::memcmp(b + 48, "XQH ", 4) == 0) {
      n = std::snprintf(text, sizeof text,
                        "XMIT_Q_DATA-\nRemoteQueueName:%-.48s\nRemoteQMgrName:%-.48s\n",
                        reinterpret_cast<const char *>(b + 56),
                        reinterpret_cast<const char *>(b + 104));
      write_variable(xtrHOOK_VARIABLE, header, text, static_cast<size_t>(n));
    }
  }
  n = std::snprintf(text, sizeof text, "Channel Name:%-.20s\n",
                    channelName != nullptr ? channelName : "");
  write_variable(xtrHOOK_VARIABLE, header, text, static_cast<size_t>(n));
  const uint32_t type = direction == xtrCOMM_SENT ? xtrREC_COMM_SENT : xtrREC_COMM_RECEIVED;
  write_pieces(type_word(type, 0, 0), buffer, length);
}

extern "C" void xtr_message(uint32_t component, uint32_t index, uint32_t probe, uint32_t rc,
                            MessageInserts inserts) noexcept {
  if (!file_open() || !passes(xtrREC_FFST, component)) return;
  write_fixed(xtrHOOK_FFST, type_word(xtrREC_FFST, component, index), probe, rc, inserts.Arith1,
              inserts.Arith2);
  const char *comments[3] = {inserts.Comment1, inserts.Comment2, inserts.Comment3};
  for (uint32_t i = 0; i < 3; ++i)
    if (comments[i] != nullptr)
      write_variable(xtrHOOK_FFST_COMMENT, type_word(xtrREC_FFST_COMMENT1 + i, component, index),
                     comments[i], std::strlen(comments[i]));
}

extern "C" void xtrEstablishTraceStatus(void) noexcept {
  ProcessControlBlock *p = CSCtrl;
  if (p == nullptr || !p->Trace.Initialised || xtrTraceFileOpenFailed ||
      __atomic_load_n(&p->FFSTInProgress, __ATOMIC_RELAXED) != 0 || establishing)
    return;
  XihTraceProcess &tp = p->Trace;
  if (tp.CtlMem != nullptr && trace_stays_off(p, static_cast<const TraceControlMemory *>(tp.CtlMem))) return;
  if (tp.CtlMem != nullptr && establishedFrom.Process != 0 &&
      unchanged_since(p, static_cast<const TraceControlMemory *>(tp.CtlMem), establishedFrom))
    return;
  establishing = true;

  if (tp.CtlMem == nullptr && !tp.CtlDenied) {
    pthread_mutex_lock(&establishMutex);
    if (!xtrMayUseControls()) {
      tp.CtlDenied = 1;
    } else if (tp.CtlMem == nullptr && !tp.CtlDenied && xtrGetTraceLock() == 0) {
      xtrAccessCtlMem();
      xtrReportCtlMem();
      xtrReleaseTraceLock();
    }
    pthread_mutex_unlock(&establishMutex);
  }

  if (tp.CtlMem != nullptr) {
    uint32_t options = 0, maxSize = 0, index = 0;
    // A segment that others than the owner and the product group can write
    // switches nothing on.
    if (tp.CtlTrusted) {
      const auto *ctl = static_cast<const TraceControlMemory *>(tp.CtlMem);
      options = ctl->GlobalOptions;
      int i = matching_entry(ctl);
      if (i >= 0) {
        options |= ctl->Entries[i].Options;
        maxSize = ctl->Entries[i].MaxFileSize;
        index = static_cast<uint32_t>(i);
      }
    }
    if (options != tp.Options) {
      pthread_mutex_lock(&establishMutex);
      tp.Options = options;
      if (options == 0 && tp.Fd >= 0)
        xtrCloseTraceFile();
      else if (options != 0 && tp.Fd < 0)
        xtrOpenTraceFile();
      pthread_mutex_unlock(&establishMutex);
    }
    tp.MaxSize = maxSize;
    tp.CtlIndex = index;
  }

  if (ThreadControlBlock *t = xihPeekThreadEntry(); t != nullptr) {
    t->Trace.TraceOn = (tp.Fd >= 0 || (tp.ServiceActive && p->Service.HasTrace)) ? 1 : 0;
    // Taken after the work: what the work changed (the file) is part of it.
    establishedFrom = tp.CtlMem != nullptr ? establishing_state(p, static_cast<const TraceControlMemory *>(tp.CtlMem))
                                           : EstablishedFrom{};
  }
  establishing = false;
}

extern "C" void xtrForceEstablishTraceStatus(void) noexcept {
  establishedFrom.Process = 0;
  xtrEstablishTraceStatus();
}

extern "C" ReturnCode xtrInitialize(void) noexcept {
  ProcessControlBlock *p = CSCtrl;
  if (p == nullptr) return 0;
  XihTraceProcess &tp = p->Trace;
  tp.LockSemId = -1;
  tp.CtlShmId = -1;
  tp.CtlMem = nullptr;
  tp.Path[0] = '\0';
  tp.Fd = -1;
  tp.Options = 0;
  tp.MaxSize = 0;
  tp.Wrap = 0;
  tp.CtlIndex = 0;
  tp.ServiceActive = 0;
  tp.CtlTrusted = 0;
  tp.CtlDenied = 0;
  tp.OpenFailed = xtrTraceFileOpenFailed ? 1 : 0;
  recordPid = static_cast<uint32_t>(p->Pid != 0 ? p->Pid : getpid());
  tp.Initialised = 1;

  xtrEstablishTraceStatus();
  if (file_open()) {
    ThreadControlBlock *t = xihPeekThreadEntry();
    if (passes(xtrREC_START, 0))
      write_fixed(xtrHOOK_FIXED, xtrSTART_TYPE_WORD, 0, recordPid, t != nullptr ? t->Tid : 0, 0);
    char text[300];
    std::snprintf(text, sizeof text, "BuildDate %s RunDate %ld", kBuildDate,
                  static_cast<long>(time(nullptr)));
    xtr_text(text);
    char program[256];
    if (xihQueryProgramName(program, sizeof program, 0) == 0) {
      std::snprintf(text, sizeof text, "Program Name: %s", program);
      xtr_text(text);
    }
  }
  return 0;
}

extern "C" ReturnCode xtrTerminate(void) noexcept {
  ProcessControlBlock *p = CSCtrl;
  if (p == nullptr) return 0;
  if (p->Trace.CtlMem != nullptr) xtrReleaseCtlMem();
  xtrCloseTraceFile();
  p->Trace.Options = 0;
  p->Trace.Initialised = 0;
  if (ThreadControlBlock *t = xihPeekThreadEntry(); t != nullptr) t->Trace.TraceOn = 0;
  return 0;
}
