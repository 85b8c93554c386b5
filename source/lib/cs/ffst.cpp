/*
 * First-failure reports: the text report (a framed header, the thread's
 * function stack and trace history, and hex dumps of the areas the caller
 * chose), its trace record, its two error-log messages, the service module's
 * hook, and the dump lists that callers build.
 *
 * Reports are not reentrant per process: the in-progress flag (in the process
 * control block, or process-wide before there is one) is claimed by one atomic
 * exchange, so of two reports raised at once, or one raised inside another,
 * only the first is written; the others only free their dump lists.
 *
 * The report file is locked while it is written (ffst_files.cpp). A report
 * never fails and never changes its caller's flow: every failure inside it is
 * swallowed.
 */
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_blocks.h"
#include "ffst.h"
#include "ffst_files.h"
#include "messages.h"
#include "name_tables.h"
#include "paths.h"
#include "private_storage.h"
#include "processes.h"
#include "threads.h"
#include "trace.h"

namespace {

constexpr char kBuildDate[] = __DATE__;
constexpr uint16_t kComponent = 23;
constexpr size_t kDescriptionLength = 256;
constexpr char kRule[] =
    "+-----------------------------------------------------------------------------+";
static_assert(sizeof kRule - 1 == 79, "a rule is 79 characters");

std::atomic<uint32_t> processReportInProgress{0};

// Where the lines of one report go.
struct ReportOut {
  int File = -1;
  bool ToStderr = false;
};

void emit(ReportOut &out, const char *line) {
  const size_t n = std::strlen(line);
  if (out.File >= 0 && !xcsWriteReportLine(out.File, line, n)) {
    xcsCloseReportFile(out.File);
    out.File = -1;
  }
  // Standard error belongs to the process: a failure stops output to it but
  // never closes it.
  if (out.ToStderr && !xcsWriteReportLine(STDERR_FILENO, line, n)) out.ToStderr = false;
}

void emitf(ReportOut &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void emitf(ReportOut &out, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  emit(out, line);
}

// Length of the next piece of at most width characters: broken at the last
// blank within width + 1 characters, or after width characters without one.
size_t piece_length(const char *text, size_t n, size_t width, size_t *skip) {
  *skip = 0;
  if (n <= width) return n;
  for (size_t i = width + 1; i-- > 0;) {
    if (text[i] == ' ') {
      *skip = 1;
      return i;
    }
  }
  return width;
}

// A line of text in the 80-character frame: "| " text " | ", continued on
// lines "|   " ... " |" when the text is longer than 75 characters. Blanks
// that only pad a field never make a line of their own.
void box(ReportOut &out, const char *text) {
  char buffer[2048];
  size_t used = 0;
  size_t skip = 0;
  size_t left = std::strlen(text);
  while (left > 0 && text[left - 1] == ' ') --left;
  size_t n = piece_length(text, left, 75, &skip);
  used += static_cast<size_t>(std::snprintf(buffer + used, sizeof buffer - used, "| %-75.*s |",
                                            static_cast<int>(n), text));
  text += n + skip;
  left -= n + skip;
  while (left > 0 && used + 82 < sizeof buffer) {
    n = piece_length(text, left, 73, &skip);
    used += static_cast<size_t>(std::snprintf(buffer + used, sizeof buffer - used,
                                              "\n|   %-73.*s |", static_cast<int>(n), text));
    text += n + skip;
    left -= n + skip;
  }
  if (used + 1 < sizeof buffer) {
    buffer[used++] = ' ';
    buffer[used] = '\0';
  }
  emit(out, buffer);
}

void boxf(ReportOut &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void boxf(ReportOut &out, const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  box(out, text);
}

const char *function_name(uint32_t component, uint32_t index, char *buffer) {
  const char *name = nullptr;
  if (xtrGetFunction(component, index, &name) == 0 && name != nullptr && name[0] != '\0') {
    std::snprintf(buffer, XTR_NAME_BUFFER, "%.40s", name);
  } else {
    std::snprintf(buffer, XTR_NAME_BUFFER, "Unknown Function - %3.3d %3.3d",
                  static_cast<int>(component), static_cast<int>(index));
  }
  return buffer;
}

const char *listed_name(uint32_t code) {
  for (unsigned i = 0; i < xtrRetListCount && xtrRetList[i].Code != 0xFFFFFFFFu; ++i)
    if (xtrRetList[i].Code == code) return xtrRetList[i].Name;
  return nullptr;
}

// The ring keeps only the low 16 bits of a return code: the name shown is that
// of the first full code with those bits, trying the class bytes innermost,
// then bit 22, then bit 23 (so 0x0893 names the kernel's 0x20800893 before the
// public 0x00000893).
void history_rc_name(uint32_t low, char *buffer) {
  if (low == 0) {
    std::snprintf(buffer, XTR_NAME_BUFFER, "OK");
    return;
  }
  static constexpr uint32_t kClasses[] = {0x80, 0x40, 0x20, 0x10, 0x00};
  for (uint32_t bit23 : {0x00800000u, 0u})
    for (uint32_t bit22 : {0x00400000u, 0u})
      for (uint32_t cls : kClasses)
        if (const char *name = listed_name((cls << 24) | bit23 | bit22 | low)) {
          std::snprintf(buffer, XTR_NAME_BUFFER, "%s", name);
          return;
        }
  xtrFormatRC(buffer, low);
}

void probe_type(uint32_t rc, char out[16]) {
  if (xcsIsStopCode(rc))
    std::snprintf(out, 16, "HALT%-4.4X    ", rc & 0xFFFFu);
  else if (rc > 1 && (rc & xecRC_NO_MESSAGE_BIT) == 0)
    std::snprintf(out, 16, "MSGAKJ%-4.4X  ", rc & 0xFFFFu);
  else
    std::snprintf(out, 16, "INCORROUT   ");
}

int probe_severity(uint32_t rc) {
  switch (xecRC_CLASS(rc)) {
    case 0x40: case 0x80: return 1;
    case 0x10: return 3;
    case 0x00: return 4;
    default: return 2;
  }
}

void dump_line_text(const unsigned char *lineStart, uintptr_t from, uintptr_t to, char *text) {
  char *p = text;
  const uintptr_t base = reinterpret_cast<uintptr_t>(lineStart);
  for (int group = 0; group < 4; ++group) {
    *p++ = ' ';
    *p++ = ' ';
    for (int i = 0; i < 4; ++i) {
      uintptr_t a = base + static_cast<uintptr_t>(group * 4 + i);
      if (a >= from && a < to)
        p += std::snprintf(p, 3, "%.2X", lineStart[group * 4 + i]);
      else
        *p++ = ' ', *p++ = ' ';
    }
  }
  std::memcpy(p, "    ", 4);
  p += 4;
  for (int i = 0; i < 16; ++i) {
    uintptr_t a = base + static_cast<uintptr_t>(i);
    unsigned char c = (a >= from && a < to) ? lineStart[i] : ' ';
    bool shown = (a < from || a >= to) || std::isalnum(c) || std::ispunct(c) || c == ' ';
    *p++ = shown ? static_cast<char>(c) : '.';
  }
  *p = '\0';
}

// Lines of 16 bytes on 16-byte boundaries; a run of lines equal to the one
// before is replaced by one line naming the run.
void hex_dump(ReportOut &out, const void *address, uint32_t length) {
  const uintptr_t from = reinterpret_cast<uintptr_t>(address);
  const uintptr_t to = from + length;
  char previous[96] = "", current[96];
  uintptr_t firstSame = 0, lastSame = 0;
  int same = 0;
  auto flush = [&]() {
    if (same == 1)
      emitf(out, "%p %s", reinterpret_cast<void *>(firstSame), previous);
    else if (same > 1)
      emitf(out, "%p to %p suppressed, lines same as above", reinterpret_cast<void *>(firstSame),
            reinterpret_cast<void *>(lastSame));
    same = 0;
  };
  bool first = true;
  for (uintptr_t line = from & ~static_cast<uintptr_t>(15); line < to; line += 16) {
    dump_line_text(reinterpret_cast<const unsigned char *>(line), from, to, current);
    if (!first && std::strcmp(current, previous) == 0) {
      if (same++ == 0) firstSame = line;
      lastSame = line;
      continue;
    }
    flush();
    emitf(out, "%p %s", reinterpret_cast<void *>(line), current);
    std::memcpy(previous, current, sizeof current);
    first = false;
  }
  flush();
  emit(out, "");
}

// The flag that serialises reports: the control block's, or the process's own
// before there is a block.
uint32_t *report_flag() {
  return CSCtrl != nullptr ? &CSCtrl->FFSTInProgress : nullptr;
}

bool claim(uint32_t *flag) {
  uint32_t expected = 0;
  if (flag != nullptr) return std::atomic_ref<uint32_t>(*flag).compare_exchange_strong(expected, 1);
  return processReportInProgress.compare_exchange_strong(expected, 1);
}

void release(uint32_t *flag) {
  if (flag != nullptr)
    std::atomic_ref<uint32_t>(*flag).store(0);
  else
    processReportInProgress.store(0);
}

void write_header(ReportOut &out, ThreadControlBlock *t, uint16_t component, uint16_t index,
                  uint32_t probe, uint32_t rc, const MessageInserts &inserts,
                  const char *description, const char *qmName) {
  char text[512];
  emit(out, kRule);
  box(out, "");
  box(out, "Veltrane First Failure Symptom Report");
  box(out, "=====================================");
  box(out, "");

  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  if (strftime(text, sizeof text, "%A %B %d %H:%M:%S %Z %Y", &tm) == 0) text[0] = '\0';
  boxf(out, "Date/Time         :- %-53.53s", text);
  xcsHostDescription(text, sizeof text);
  boxf(out, "Host Name         :- %s", text);
  boxf(out, "PIDS              :- %s", "3861VKB     ");
  boxf(out, "LVLS              :- %s", "510 ");
  boxf(out, "Product Long Name :- %s", "Veltrane for Sun Solaris 2 (Intel)");
  boxf(out, "Vendor            :- %s", "ZEL");
  char probeId[9];
  xcsFormatProbeId(component, index, probe, probeId);
  boxf(out, "Probe Id          :- %s", probeId);
  boxf(out, "Application Name  :- %s", "KJM  ");
  const char *fname = "Unknown";
  xtrGetFunction(component, index, &fname);
  boxf(out, "Component         :- %-.40s", fname);
  boxf(out, "Build Date        :- %s", kBuildDate);
  char user[XIH_USER_NAME_LENGTH + 1] = "UNKNOWN";
  if (CSCtrl != nullptr) {
    std::memcpy(user, CSCtrl->UserName, XIH_USER_NAME_LENGTH);
    user[XIH_USER_NAME_LENGTH] = '\0';
  }
  boxf(out, "UserID            :- %-8.8d (%-.8s)", static_cast<int>(geteuid()), user);
  if (xihQueryProgramName(text, sizeof text, 0) == 0) boxf(out, "Program Name      :- %-16.16s", text);
  boxf(out, "Process           :- %-8.8d", static_cast<int>(getpid()));
  if (CSCtrl != nullptr && CSCtrl->ThreadsSupported)
    boxf(out, "Thread            :- %-8.8d", t != nullptr ? static_cast<int>(t->Tid) : 0);
  if (qmName != nullptr) boxf(out, "QueueManager      :- %-48.48s", qmName);
  char major[XTR_NAME_BUFFER], minor[XTR_NAME_BUFFER];
  xtrFormatRC(major, rc);
  if (rc == xecF_E_UNEXPECTED_RC)
    xtrFormatRC(minor, inserts.Arith1);
  else
    std::snprintf(minor, sizeof minor, "OK");
  boxf(out, "Major Errorcode   :- %s", major);
  boxf(out, "Minor Errorcode   :- %s", minor);
  char type[16];
  probe_type(rc, type);
  boxf(out, "Probe Type        :- %s", type);
  boxf(out, "Probe Severity    :- %d", probe_severity(rc));
  boxf(out, "Probe Description :- %s", description);
  if (inserts.Arith1 != 0)
    boxf(out, "Arith1            :- %lu %lx", static_cast<unsigned long>(inserts.Arith1),
         static_cast<unsigned long>(inserts.Arith1));
  if (inserts.Arith2 != 0)
    boxf(out, "Arith2            :- %lu %lx", static_cast<unsigned long>(inserts.Arith2),
         static_cast<unsigned long>(inserts.Arith2));
  if (inserts.Comment1 != nullptr) boxf(out, "Comment1          :- %-63.63s", inserts.Comment1);
  if (inserts.Comment2 != nullptr) boxf(out, "Comment2          :- %-63.63s", inserts.Comment2);
  if (inserts.Comment3 != nullptr) boxf(out, "Comment3          :- %-63.63s", inserts.Comment3);
  box(out, "");
  emit(out, kRule);
}

void write_stacks(ReportOut &out, ThreadControlBlock *t, const uint32_t *history,
                  uint32_t historyCount) {
  char name[XTR_NAME_BUFFER];
  emit(out, "");
  if (t == nullptr) {
    emit(out, "No KJM Function Stack Available");
  } else {
    emit(out, "KJM Function Stack");
    uint32_t depth = t->Trace.StackDepth < XIH_STACK_SLOTS ? t->Trace.StackDepth : XIH_STACK_SLOTS;
    for (uint32_t i = 0; i < depth; ++i) {
      uint32_t fid = t->Trace.Stack[i] & ~xtrENTRY_FLAG;
      emit(out, function_name((fid >> 10) & 0x3Fu, fid & 0x3FFu, name));
    }
  }
  emit(out, "");
  emit(out, "KJM Trace History");
  int indent = 20;
  for (uint32_t i = 0; i < historyCount; ++i) {
    const uint32_t w = history[i];
    function_name((w >> 10) & 0x3Fu, w & 0x3FFu, name);
    if ((w >> 16) == 0xF000u) {
      emitf(out, "%*s --> %s", indent, " ", name);
      ++indent;
    } else {
      if (indent > 0) --indent;
      char rcName[XTR_NAME_BUFFER];
      history_rc_name(w >> 16, rcName);
      emitf(out, "%*s <-- %s rc=%s", indent, " ", name, rcName);
    }
  }
}

void write_dumps(ReportOut &out, const DumpTripletList *list) {
  if (list == nullptr) return;
  const uint32_t count = list->Count < xcsMAX_DUMP_TRIPLETS ? list->Count : xcsMAX_DUMP_TRIPLETS;
  for (uint32_t i = 0; i < count; ++i) {
    const DumpTriplet &d = list->Entries[i];
    const uint32_t length = d.Length & 0xFFFFu;
    if (length == 0 || d.Address == nullptr) continue;
    emit(out, "");
    if (d.Label != nullptr) emit(out, d.Label);
    hex_dump(out, d.Address, length);
    xtr_data(kComponent, xtrFID_INDEX(KJFN_xcsFFST), d.Address, length < 1024 ? length : 1024);
  }
}

}  // namespace

extern "C" int xcsInForkedChild(void) noexcept {
  return CSCtrl != nullptr && CSCtrl->Pid != getpid() ? 1 : 0;
}

extern "C" void xcsFormatProbeId(uint32_t component, uint32_t index, uint32_t probe,
                                 char out[9]) noexcept {
  const char *letters = xtrProbeLetters(component);
  out[0] = letters[0];
  out[1] = letters[1];
  // Each digit is '0' plus the hundreds, tens and units in turn, so 1000 or more
  // gives a character after '9' in the first place.
  out[2] = static_cast<char>('0' + index / 100);
  out[3] = static_cast<char>('0' + (index / 10) % 10);
  out[4] = static_cast<char>('0' + index % 10);
  out[5] = static_cast<char>('0' + probe / 100);
  out[6] = static_cast<char>('0' + (probe / 10) % 10);
  out[7] = static_cast<char>('0' + probe % 10);
  out[8] = '\0';
}

extern "C" ReturnCode xcsFFST(uint16_t component, uint16_t index, uint32_t probe, uint32_t rc,
                              MessageInserts inserts, DumpTripletList *dumps, uint16_t options,
                              uint32_t) noexcept {
  xtrCEI_ENTRY(KJFN_xcsFFST);
  ThreadControlBlock *t = xihPeekThreadEntry();
  DumpTripletList *list = dumps;
  DumpTripletList *ignored = nullptr;
  uint32_t *flag = report_flag();
  // A forked child that has not exec'd yet leaves the report to its parent.
  const bool writing = !xcsInForkedChild() && claim(flag);

  if (writing) {
    // A list the thread did not start (stale or never built) is not read.
    if (t != nullptr && !t->DumpListStarted && list != nullptr) {
      ignored = list;
      list = nullptr;
    }
    uint32_t history[XIH_HISTORY_SLOTS];
    uint32_t historyCount = 0;
    if (CSCtrl != nullptr) {
      if (t != nullptr) {
        // Oldest first: from the next slot when the ring has wrapped, else from 0.
        uint32_t next = t->Trace.HistoryIndex % XIH_HISTORY_SLOTS;
        uint32_t start = t->Trace.History[next] != 0 ? next : 0;
        for (uint32_t i = 0; i < XIH_HISTORY_SLOTS; ++i) {
          uint32_t w = t->Trace.History[(start + i) % XIH_HISTORY_SLOTS];
          if (w == 0) break;
          history[historyCount++] = w;
        }
      }
      xtr_message(component, index, probe, rc, inserts);
    }

    if (CSCtrl != nullptr && CSCtrl->Initialised && CSCtrl->Service.HasFFST &&
        CSCtrl->Service.FFST != nullptr && (t == nullptr || !t->InService)) {
      if (t != nullptr) t->InService = 1;
      CSCtrl->Service.FFST(component, index, probe, rc, &inserts, reinterpret_cast<void **>(&list),
                           options, t);
      if (t != nullptr) t->InService = 0;
    }

    const ReturnCode message =
        ((rc & xecRC_NO_MESSAGE_BIT) != 0 || rc == 0 || rc == 1) ? xecF_I_FFST_TAG_NOT_MSG : rc;
    xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, message, inserts, xcsDEST_ERRLOG_4);
    const char *qmName = nullptr;
    char qm[XIH_SUBPOOL_NAME_LENGTH + 1];
    if (t != nullptr) {
      const char *source = t->QMName[0] != '\0' ? t->QMName : t->SubpoolName;
      if (source[0] != '\0') {
        std::snprintf(qm, sizeof qm, "%s", source);
        qmName = qm;
      }
    }
    const uint32_t pid = static_cast<uint32_t>(getpid());
    if (qmName != nullptr)
      xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecF_W_FFST_OCCURRED_ON_QM,
                                  xcsInserts(pid, 0, qmName), xcsDEST_ERRLOG_4);
    else
      xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecF_W_FFST_OCCURRED, xcsInserts(pid),
                                  xcsDEST_ERRLOG_4);

    char description[kDescriptionLength];
    description[0] = '\0';
    xcsGetMessage(message, 6, inserts, description, sizeof description, nullptr, nullptr);
    description[sizeof description - 1] = '\0';
    size_t n = std::strlen(description);
    while (n > 0 && description[n - 1] == '\n') description[--n] = '\0';
    // The catalogue lays its text out in lines of its own; the report's frame
    // breaks the description itself, so the catalogue's breaks become blanks.
    for (size_t i = 0; i < n; ++i)
      if (description[i] == '\n') description[i] = ' ';

    char path[XCS_MAX_PATH];
    ReportOut out;
    out.File = xcsOpenReportFile(path, sizeof path);
    const bool opened = out.File >= 0;
    // A set-user-id program keeps its reports in its files: whoever started it
    // must not have them, and their memory dumps, copied to a stream of theirs.
    out.ToStderr = secure_getenv("KJSFFST") != nullptr;

    write_header(out, t, component, index, probe, rc, inserts, description, qmName);
    if (CSCtrl != nullptr) {
      write_stacks(out, t, history, historyCount);
      write_dumps(out, list);
    }
    xcsCloseReportFile(out.File);
    if (opened) xcsReportError(component, index, probe, path, options);
  }

  if (list != nullptr) xcsBuildDumpPtr(&list, xcsDUMP_FREE, nullptr, nullptr, 0);
  if (ignored != nullptr) xcsFreeMem(kComponent, ignored);
  if (writing) release(flag);
  xtrCEI_EXIT(KJFN_xcsFFST, 0);
  return 0;
}

extern "C" ReturnCode xcsBuildDumpPtr(DumpTripletList **list, uint16_t action, const char *label,
                                      const void *address, uint16_t length) noexcept {
  xtrCEI_ENTRY(KJFN_xcsBuildDumpPtr);
  ReturnCode rc = 0;
  ThreadControlBlock *t = xihPeekThreadEntry();
  switch (action) {
    case xcsDUMP_NEW: {
      void *p = nullptr;
      ReturnCode mrc = xcsGetMem(kComponent, KJFN_xcsBuildDumpPtr, sizeof(DumpTripletList), 0, &p);
      if (mrc != 0) {
        xcsFFST(kComponent, xtrFID_INDEX(KJFN_xcsBuildDumpPtr), 2, mrc, xcsInserts(mrc), nullptr,
                0, 0);
        rc = xecF_E_FAIL;
        break;
      }
      auto *l = static_cast<DumpTripletList *>(p);
      std::memset(l, 0, sizeof *l);
      l->Count = 1;
      l->Entries[0] = DumpTriplet{label, address, length};
      *list = l;
      if (t != nullptr) t->DumpListStarted = 1;
      break;
    }
    case xcsDUMP_ADD:
      if (list == nullptr || *list == nullptr) {
        rc = xecF_E_INVALID_PARAMETER;
      } else if ((*list)->Count >= xcsMAX_DUMP_TRIPLETS) {
        rc = xecF_W_TOO_MANY_TRIPLETS;
      } else {
        (*list)->Entries[(*list)->Count++] = DumpTriplet{label, address, length};
      }
      break;
    case xcsDUMP_FREE:
      if (list != nullptr && *list != nullptr) {
        xcsFreeMem(kComponent, *list);
        *list = nullptr;
      }
      if (t != nullptr) t->DumpListStarted = 0;
      break;
    default:
      rc = xecF_E_INVALID_PARAMETER;
  }
  xtrCEI_EXIT(KJFN_xcsBuildDumpPtr, rc);
  return rc;
}

extern "C" ReturnCode xcsFFSTS(uint32_t probe, uint32_t rc, const MessageInserts *inserts,
                               ...) noexcept {
  // The newest word of the ring names the function that is reporting.
  uint32_t word = 0;
  if (ThreadControlBlock *t = xihPeekThreadEntry(); t != nullptr) {
    uint32_t i = t->Trace.HistoryIndex == 0 ? XIH_HISTORY_SLOTS - 1 : t->Trace.HistoryIndex - 1;
    word = t->Trace.History[i % XIH_HISTORY_SLOTS];
  }
  DumpTripletList *dumps = nullptr;
  va_list ap;
  va_start(ap, inserts);
  for (int n = 0; n < xcsMAX_DUMP_TRIPLETS; ++n) {
    const void *address = va_arg(ap, const void *);
    if (address == nullptr) break;
    unsigned length = va_arg(ap, unsigned);
    if (xcsBuildDumpPtr(&dumps, n == 0 ? xcsDUMP_NEW : xcsDUMP_ADD, "", address,
                        static_cast<uint16_t>(length)) != 0)
      break;
  }
  va_end(ap);
  xcsFFST(static_cast<uint16_t>((word >> 10) & 0x3F), static_cast<uint16_t>(word & 0x3FF), probe,
          rc, inserts != nullptr ? *inserts : xcsInserts(), dumps, 0, 0);
  return 0;
}

extern "C" ReturnCode xcsAssertCFailed(const char *text1, uint32_t number,
                                       const char *text2) noexcept {
  MessageInserts in = xcsInserts(number, 0, text1, text2);
  xcsFFSTS(0, KJRC_UNEXPECTED_ERROR, &in, nullptr);
  return KJRC_UNEXPECTED_ERROR;
}

extern "C" void xcsAssertFailed(const char *text1, uint32_t number, const char *text2) noexcept {
  MessageInserts in = xcsInserts(number, 0, text1, text2);
  xcsFFSTS(0, xecSTOP_ALL, &in, nullptr);
  std::abort();
}

void xcsFFSTUnexpectedRC(FunctionId fid, uint32_t probe, ReturnCode unexpected,
                         DumpTripletList *dumps) noexcept {
  xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_RC,
          xcsInserts(unexpected), dumps, 0, 0);
}

void xcsFFSTSystemCall(FunctionId fid, uint32_t probe, const char *call, int error,
                       DumpTripletList *dumps) noexcept {
  char buffer[64], comment[128];
  const char *text = strerror_r(error, buffer, sizeof buffer);
  std::snprintf(comment, sizeof comment, "'%.50s' from %.20s.", text, call);
  xcsFFST(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsInserts(static_cast<uint32_t>(error), 0, comment), dumps, xcsFFST_OPT_SYSTEM_CALL, 0);
}

DumpTripletList *xcsDumpList(std::initializer_list<xcsDumpArea> areas) noexcept {
  DumpTripletList *list = nullptr;
  uint16_t action = xcsDUMP_NEW;
  for (const xcsDumpArea &a : areas) {
    if (xcsBuildDumpPtr(&list, action, a.label, a.address, static_cast<uint16_t>(a.length)) != 0)
      break;
    action = xcsDUMP_ADD;
  }
  return list;
}
