/*
 * First-failure reports. This build writes the short form of a report: the
 * probe identifier, the function and the codes, appended to the process's FDC
 * file under the data root's errors directory.
 *
 * A report never fails its caller and never changes its flow. Reports are not
 * reentrant per process: one raised while another is being written is skipped.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_blocks.h"
#include "ffst.h"
#include "name_tables.h"
#include "paths.h"
#include "private_storage.h"
#include "threads.h"
#include "trace.h"

namespace {

std::atomic<int> reportInProgress{0};

void put_line(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void put_line(int fd, const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) > sizeof line - 2) n = sizeof line - 2;
  line[n++] = '\n';
  for (ssize_t off = 0; off < n;) {
    ssize_t w = write(fd, line + off, static_cast<size_t>(n - off));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += w;
  }
}

int open_report_file() {
  char name[64], path[XCS_MAX_PATH];
  long pid = static_cast<long>(getpid()) % 100000;
  for (int n = 0; n < 20; ++n) {
    std::snprintf(name, sizeof name, "AKJ%05ld.%d.FDC", pid, n);
    if (xcsBuildPath(xcsPATH_ERRORS, name, path, sizeof path) != 0) return -1;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd >= 0) return fd;
  }
  return -1;
}

}  // namespace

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
                              MessageInserts inserts, DumpTripletList *dumps, uint16_t,
                              uint32_t) noexcept {
  xtrCEI_ENTRY(KJFN_xcsFFST);
  int expected = 0;
  if (reportInProgress.compare_exchange_strong(expected, 1)) {
    int fd = open_report_file();
    if (fd >= 0) {
      char probeId[9], major[XTR_NAME_BUFFER], minor[XTR_NAME_BUFFER];
      xcsFormatProbeId(component, index, probe, probeId);
      const char *fname = "Unknown";
      xtrGetFunction(component, index, &fname);
      xtrFormatRC(major, rc);
      if (rc == xecF_E_UNEXPECTED_RC)
        xtrFormatRC(minor, inserts.Arith1);
      else
        std::snprintf(minor, sizeof minor, "OK");
      put_line(fd, "+-----------------------------------------------------------------------------+");
      put_line(fd, "| Probe Id          :- %s", probeId);
      put_line(fd, "| Component         :- %-.40s", fname);
      put_line(fd, "| Process           :- %-8.8d", static_cast<int>(getpid()));
      put_line(fd, "| Major Errorcode   :- %s", major);
      put_line(fd, "| Minor Errorcode   :- %s", minor);
      if (inserts.Arith1 != 0)
        put_line(fd, "| Arith1            :- %lu %lx", (unsigned long)inserts.Arith1,
                 (unsigned long)inserts.Arith1);
      if (inserts.Arith2 != 0)
        put_line(fd, "| Arith2            :- %lu %lx", (unsigned long)inserts.Arith2,
                 (unsigned long)inserts.Arith2);
      const char *comments[3] = {inserts.Comment1, inserts.Comment2, inserts.Comment3};
      for (int i = 0; i < 3; ++i)
        if (comments[i] != nullptr) put_line(fd, "| Comment%d          :- %-63.63s", i + 1, comments[i]);
      put_line(fd, "+-----------------------------------------------------------------------------+");
      close(fd);
    }
    reportInProgress.store(0);
  }
  if (dumps != nullptr) xcsBuildDumpPtr(&dumps, xcsDUMP_FREE, nullptr, nullptr, 0);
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
      ReturnCode mrc = xcsGetMem(23, KJFN_xcsBuildDumpPtr, sizeof(DumpTripletList), 0, &p);
      if (mrc != 0) {
        xcsFFST(23, xtrFID_INDEX(KJFN_xcsBuildDumpPtr), 2, mrc, xcsInserts(mrc), nullptr, 0, 0);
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
      if (*list == nullptr) {
        rc = xecF_E_INVALID_PARAMETER;
      } else if ((*list)->Count >= xcsMAX_DUMP_TRIPLETS) {
        rc = xecF_W_TOO_MANY_TRIPLETS;
      } else {
        (*list)->Entries[(*list)->Count++] = DumpTriplet{label, address, length};
      }
      break;
    case xcsDUMP_FREE:
      if (*list != nullptr) xcsFreeMem(23, *list);
      *list = nullptr;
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
  uint32_t word = 0;
  ThreadControlBlock *t = xihPeekThreadEntry();
  if (t != nullptr) {
    uint32_t i = t->Trace.HistoryIndex == 0 ? XIH_HISTORY_SLOTS - 1 : t->Trace.HistoryIndex - 1;
    word = t->Trace.History[i];
  }
  DumpTripletList *dumps = nullptr;
  va_list ap;
  va_start(ap, inserts);
  for (int n = 0; n < xcsMAX_DUMP_TRIPLETS; ++n) {
    const void *address = va_arg(ap, const void *);
    if (address == nullptr) break;
    unsigned length = va_arg(ap, unsigned);
    xcsBuildDumpPtr(&dumps, n == 0 ? xcsDUMP_NEW : xcsDUMP_ADD, "", address,
                    static_cast<uint16_t>(length));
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
