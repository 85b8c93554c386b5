/*
 * Code-page set-up: reads ccsid.tbl (the data root's conv/table) once per
 * process, decides the process CCSID from the locale's codeset, and builds the
 * CCSID tree, the P table (lead-byte ranges), the E table (EUC code-set widths),
 * the defaults, the EBCDIC new-line setting and the conversion lock; plus the
 * CCSID queries that rest on them.
 *
 * Records: the XihCodePages group of the ProcessControlBlock and the arrays it
 * points to, all private storage of component 23.
 *
 * Locks: none of its own. Set-up and termination run single-threaded (from the
 * start and end of the private services); afterwards everything here is read
 * without a lock. The conversion lock built here guards only the table cache of
 * the conversion module.
 *
 * The description file comes from outside the system, so every field is range
 * checked before it sizes or indexes anything: the two passes over the file may
 * see different contents (it can be edited in between), and the second pass
 * therefore never writes beyond what the first allocated. Numbers are read with
 * strtol, so an oversized number is out of range rather than undefined.
 *
 * A crash leaves nothing behind: all of it is process memory.
 */
#include <strings.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "code_pages.h"
#include "control_blocks.h"
#include "ffst.h"
#include "messages.h"
#include "paths.h"
#include "private_storage.h"
#include "stanza_files.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 23;
constexpr long kMissing = 99999;  // a number the line does not give
constexpr uint32_t kMaxBadLinesReported = 3;
constexpr const char kDefaultCodeset[] = "ISO8859-1";
constexpr const char kDefaultNewline[] = "NL_TO_LF";

struct CodesetRow {
  const char *locale;
  const char *codeset;
};

// Searched in this order: exact names first, then the first two letters.
constexpr CodesetRow xxxCodesetInfo[] = {
    {"C", "ISO8859-1"},          {"ar", "ISO8859-6"},      {"bu", "ISO8859-5"},
    {"co", "ISO8859-1"},         {"ca", "ISO8859-1"},      {"cs", "ISO8859-2"},
    {"cy", "ISO8859-1"},         {"da", "ISO8859-1"},      {"de", "ISO8859-1"},
    {"el", "ISO8859-7"},         {"en", "ISO8859-1"},      {"eo", "ISO8859-1"},
    {"es", "ISO8859-1"},         {"eu", "ISO8859-1"},      {"fi", "ISO8859-1"},
    {"fr", "ISO8859-1"},         {"fy", "ISO8859-1"},      {"ga", "ISO8859-1"},
    {"gd", "ISO8859-1"},         {"hr", "ISO8859-2"},      {"hu", "ISO8859-2"},
    {"is", "ISO8859-1"},         {"it", "ISO8859-1"},      {"iw", "ISO8859-8"},
    {"ja_JP.PCK", "ZEL-943"},    {"ja", "eucJP"},          {"ji", "ISO8859-8"},
    {"kl", "ISO8859-1"},         {"ko", "eucKR"},          {"lv", "ISO8859-2"},
    {"mk", "ISO8859-5"},         {"nl", "ISO8859-1"},      {"no", "ISO8859-1"},
    {"pl", "ISO8859-2"},         {"POSIX", "ISO8859-1"},   {"pt", "ISO8859-1"},
    {"ro", "ISO8859-2"},         {"ru", "ISO8859-5"},      {"sh", "ISO8859-2"},
    {"sl", "ISO8859-2"},         {"sk", "ISO8859-2"},      {"sr", "ISO8859-5"},
    {"sv", "ISO8859-1"},         {"tr", "ISO8859-9"},      {"zh", "eucCN"},
    {"zh_CN", "eucCN"},          {"big5", "ZEL-950"},      {"zh_TW.big5", "ZEL-950"},
    {"BIG5", "ZEL-950"},         {"zh_TW.BIG5", "ZEL-950"}, {"tchinese", "eucTW"},
    {"zh_TW", "eucTW"},
};
static_assert(sizeof xxxCodesetInfo / sizeof xxxCodesetInfo[0] == 52, "52 locale rows");

bool contains_no_case(const char *text, const char *part) {
  size_t n = std::strlen(part);
  for (; *text != '\0'; ++text)
    if (strncasecmp(text, part, n) == 0) return true;
  return false;
}

void copy_text(char *out, uint32_t length, const char *text) {
  if (length == 0) return;
  std::snprintf(out, length, "%s", text);
}

/* ---- the description file ------------------------------------------------ */

enum class Section { Ccsid, P, Euc, Tcp, Msc };
enum class LineKind { Skip, Default, Ccsid, P, Euc, Msc };

// What a line (leading blanks already skipped) is; a marker switches the section.
LineKind classify(const char *line, Section &section) {
  if (*line == '\0') return LineKind::Skip;
  if (line[0] == '#') {
    if (std::strncmp(line, "##P", 3) == 0)
      section = Section::P;
    else if (std::strncmp(line, "##EUC", 5) == 0)
      section = Section::Euc;
    else if (std::strncmp(line, "##TCP", 5) == 0)
      section = Section::Tcp;
    else if (std::strncmp(line, "##MSC", 5) == 0)
      section = Section::Msc;
    return LineKind::Skip;
  }
  if (std::strncmp(line, "default", 7) == 0) return LineKind::Default;
  switch (section) {
    case Section::Ccsid: return LineKind::Ccsid;
    case Section::P: return LineKind::P;
    case Section::Euc: return LineKind::Euc;
    case Section::Msc: return LineKind::Msc;
    case Section::Tcp: break;
  }
  return LineKind::Skip;
}

// Reads up to count numbers as sscanf reads "%ld" (base 10) or "%x" (base 16):
// blanks, an optional sign, digits; it stops at the first field that is not a
// number. Numbers not read are kMissing. Returns how many were read.
int scan_numbers(const char *&p, long *out, int count, int base) {
  int read = 0;
  for (int i = 0; i < count; ++i) out[i] = kMissing;
  while (read < count) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(p, &end, base);
    if (end == p) break;
    out[read++] = v;  // LONG_MAX or LONG_MIN after an overflow: out of every range
    p = end;
  }
  return read;
}

bool in_range(long v, long low, long high) { return v >= low && v <= high; }

// One line of the file, with its state: it keeps lines of up to 1023
// characters; a longer line is read to its end and marked, never split.
struct LineReader {
  FILE *file;
  char buffer[xxxMAX_LINE + 2];
  uint32_t number = 0;
  bool tooLong = false;

  bool next() {
    if (std::fgets(buffer, sizeof buffer, file) == nullptr) return false;
    ++number;
    size_t n = std::strlen(buffer);
    tooLong = false;
    if (n > 0 && buffer[n - 1] == '\n') {
      buffer[--n] = '\0';
    } else if (!std::feof(file)) {
      tooLong = true;
      int c;
      while ((c = std::fgetc(file)) != EOF && c != '\n') {
      }
    }
    while (n > 0 && buffer[n - 1] == '\r') buffer[--n] = '\0';
    return true;
  }
  const char *text() const {
    const char *p = buffer;
    while (*p == ' ' || *p == '\t') ++p;
    return p;
  }
};

struct SetupState {
  XihCodePages *cp;
  std::string_view codeset;
  uint32_t used = 0;      // records taken from the array
  uint32_t processCcsid = 0;
  uint32_t badLines = 0;
};

void report_bad_line(SetupState &s, const LineReader &r) {
  if (s.badLines++ >= kMaxBadLinesReported) return;
  MessageInserts in = xcsInserts(r.number, 0, r.buffer);
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecX_E_BAD_CCSID_TBL_LINE, in, xcsDEST_ERRLOG_10);
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecX_E_BAD_CCSID_TBL_LINE, in, xcsDEST_STDERR);
}

void xxxCreateNode(CcsidRecord *node, const long n[7]) {
  node->ccsid = static_cast<uint32_t>(n[0]);
  node->baseCcsid = static_cast<uint32_t>(n[1]);
  node->dbcsCcsid = static_cast<uint32_t>(n[2]);
  node->sbcsCcsid = static_cast<uint32_t>(n[3]);
  node->charClass = static_cast<uint32_t>(n[4]);
  node->encoding = static_cast<uint32_t>(n[5]);
  node->rangeIndex = static_cast<uint32_t>(n[6]);
  node->left = node->right = nullptr;
}

// Links node below root; root must exist and not hold node's CCSID.
void xxxInsertNode(CcsidRecord *root, CcsidRecord *node) {
  CcsidRecord *at = root;
  for (;;) {
    CcsidRecord *&link = node->ccsid < at->ccsid ? at->left : at->right;
    if (link == nullptr) {
      link = node;
      return;
    }
    at = link;
  }
}

// The records are one array; nothing is freed node by node.
void xxxFreeNode(CcsidRecord *) {}

CcsidRecord *find_in(CcsidRecord *root, uint32_t ccsid) {
  while (root != nullptr && root->ccsid != ccsid) root = ccsid < root->ccsid ? root->left : root->right;
  return root;
}

bool ccsid_line_valid(const long n[7]) {
  const long ccsid = n[0], base = n[1], dbcs = n[2], sbcs = n[3], cls = n[4], enc = n[5],
             range = n[6];
  if (!in_range(ccsid, 1, xxxMAX_CCSID) || !in_range(base, 0, xxxMAX_CCSID) ||
      !in_range(dbcs, 0, xxxMAX_CCSID) || !in_range(sbcs, 0, xxxMAX_CCSID) ||
      !in_range(cls, 1, 3) || !in_range(enc, 1, 6) || !in_range(range, 0, UINT32_MAX))
    return false;
  if (cls == 1 && (dbcs != 0 || sbcs == 0)) return false;
  if (cls == 2 && (enc == 1 || enc == 2) && (dbcs == 0 || sbcs != 0)) return false;
  if (cls == 3 && enc <= 3 && (dbcs == 0 || sbcs == 0)) return false;
  if (cls == 3 && enc == 2 && !in_range(range, 1, xxxMAX_P_INDEX)) return false;
  if (cls == 3 && enc == 3 && !in_range(range, 1, xxxMAX_E_INDEX)) return false;
  return true;
}

// A CCSID line; false when it is rejected.
bool ccsid_line(SetupState &s, const char *p) {
  long n[7];
  int read = scan_numbers(p, n, 7, 10);
  if (!ccsid_line_valid(n)) return false;
  std::string_view name;
  if (read == 7) {
    while (*p == ' ' || *p == '\t') ++p;
    const char *end = p;
    while (*end != '\0' && *end != ' ' && *end != '\t') ++end;
    name = std::string_view(p, static_cast<size_t>(end - p));
  }
  XihCodePages *cp = s.cp;
  CcsidRecord *root = s.used > 0 ? &cp->Records[0] : nullptr;
  CcsidRecord *node = find_in(root, static_cast<uint32_t>(n[0]));
  if (node != nullptr) {
    CcsidRecord *left = node->left, *right = node->right;
    xxxCreateNode(node, n);
    node->left = left;
    node->right = right;
  } else {
    // The file grew since it was counted: there is no record left for the line.
    if (s.used >= cp->RecordCount) return false;
    node = &cp->Records[s.used++];
    xxxCreateNode(node, n);
    if (node != &cp->Records[0]) xxxInsertNode(&cp->Records[0], node);
  }
  if (s.processCcsid == 0 && !name.empty() && name == s.codeset) s.processCcsid = node->ccsid;
  return true;
}

bool p_line(SetupState &s, const char *p) {
  long n[8];
  scan_numbers(p, n, 2, 10);
  const char *q = p;
  scan_numbers(q, n + 2, 6, 16);
  if (!in_range(n[0], 1, xxxMAX_P_INDEX) || n[0] >= static_cast<long>(s.cp->PCount) ||
      !in_range(n[1], 1, 3))
    return false;
  for (long i = 0; i < n[1]; ++i) {
    long low = n[2 + 2 * i], high = n[3 + 2 * i];
    if (!in_range(low, 0, 0xFF) || !in_range(high, 0, 0xFF) || low > high) return false;
  }
  LeadByteRanges &e = s.cp->PTable[n[0]];
  std::memset(&e, 0, sizeof e);
  e.count = static_cast<uint32_t>(n[1]);
  for (uint32_t i = 0; i < e.count; ++i) {
    e.range[i].low = static_cast<uint32_t>(n[2 + 2 * i]);
    e.range[i].high = static_cast<uint32_t>(n[3 + 2 * i]);
  }
  return true;
}

bool e_line(SetupState &s, const char *p) {
  long n[6];
  scan_numbers(p, n, 6, 10);
  if (!in_range(n[0], 1, xxxMAX_E_INDEX) || n[0] > static_cast<long>(s.cp->ECount) ||
      !in_range(n[1], 1, 4))
    return false;
  for (long i = 0; i < n[1]; ++i)
    if (!in_range(n[2 + i], 1, 3)) return false;
  CodeSetWidths &e = s.cp->ETable[n[0] - 1];
  std::memset(&e, 0, sizeof e);
  e.count = static_cast<uint32_t>(n[1]);
  for (uint32_t i = 0; i < e.count; ++i) e.width[i] = static_cast<uint32_t>(n[2 + i]);
  return true;
}

bool msc_line(SetupState &s, const char *p) {
  long n[2];
  scan_numbers(p, n, 2, 10);
  if (!in_range(n[0], 1, xxxMAX_CCSID) || !in_range(n[1], 1, xxxMAX_CCSID)) return false;
  if (static_cast<uint32_t>(n[0]) == s.processCcsid) s.processCcsid = static_cast<uint32_t>(n[1]);
  return true;
}

void default_line(SetupState &s, const char *line) {
  const char *p = line;
  while (*p != '\0' && *p != ' ' && *p != '\t') ++p;  // the word itself
  long n[5];
  scan_numbers(p, n, 5, 10);
  if (n[3] == 1 && in_range(n[1], 1, xxxMAX_CCSID)) {
    s.cp->DefaultEbcdicCcsid = static_cast<uint32_t>(n[1]);
  } else if (n[3] == 2 && in_range(n[1], 1, xxxMAX_CCSID)) {
    s.cp->DefaultAsciiCcsid = static_cast<uint32_t>(n[1]);
  } else {
    xtrPARMS(KJFN_xxxInitialize, 0, "In ccsid.tbl, default line '%s', has an invalid encode.", line);
  }
}

// First pass: how many CCSID lines, and the highest P and E indexes in range.
void count_lines(FILE *f, uint32_t &ccsidLines, uint32_t &highestP, uint32_t &highestE) {
  LineReader r{f};
  Section section = Section::Ccsid;
  ccsidLines = 0;
  highestP = highestE = 1;
  while (r.next()) {
    const char *text = r.text();
    LineKind kind = classify(text, section);
    if (r.tooLong) continue;
    long n[1];
    const char *p = text;
    switch (kind) {
      case LineKind::Ccsid: ++ccsidLines; break;
      case LineKind::P:
        scan_numbers(p, n, 1, 10);
        if (in_range(n[0], 1, xxxMAX_P_INDEX) && static_cast<uint32_t>(n[0]) > highestP)
          highestP = static_cast<uint32_t>(n[0]);
        break;
      case LineKind::Euc:
        scan_numbers(p, n, 1, 10);
        if (in_range(n[0], 1, xxxMAX_E_INDEX) && static_cast<uint32_t>(n[0]) > highestE)
          highestE = static_cast<uint32_t>(n[0]);
        break;
      default: break;
    }
  }
}

void read_lines(FILE *f, SetupState &s) {
  LineReader r{f};
  Section section = Section::Ccsid;
  while (r.next()) {
    const char *text = r.text();
    LineKind kind = classify(text, section);
    bool ok = true;
    if (r.tooLong && kind != LineKind::Skip) {
      ok = false;
    } else {
      switch (kind) {
        case LineKind::Default: default_line(s, text); break;
        case LineKind::Ccsid: ok = ccsid_line(s, text); break;
        case LineKind::P: ok = p_line(s, text); break;
        case LineKind::Euc: ok = e_line(s, text); break;
        case LineKind::Msc: ok = msc_line(s, text); break;
        case LineKind::Skip: break;
      }
    }
    if (!ok) report_bad_line(s, r);
  }
}

void free_tables(XihCodePages &cp) {
  if (cp.PTable != nullptr) xcsFreeMem(kComponent, cp.PTable);
  if (cp.ETable != nullptr) xcsFreeMem(kComponent, cp.ETable);
  if (cp.Records != nullptr) xcsFreeMem(kComponent, cp.Records);
  cp.PTable = nullptr;
  cp.ETable = nullptr;
  cp.Records = nullptr;
  cp.Root = nullptr;
  cp.PCount = cp.ECount = cp.RecordCount = 0;
}

ReturnCode allocate_zeroed(uint32_t length, void **out) {
  ReturnCode rc = xcsGetMem(kComponent, xtrFID_INDEX(KJFN_xxxInitialize), length, 0, out);
  if (rc == 0) std::memset(*out, 0, length);
  return rc;
}

// Builds the tables from the open file; on failure nothing stays allocated.
ReturnCode load_file(FILE *f, XihCodePages &cp, SetupState &s) {
  ReturnCode rc = 0;
  uint32_t ccsidLines, highestP, highestE;
  count_lines(f, ccsidLines, highestP, highestE);

  void *p = nullptr;
  if (allocate_zeroed((highestP + 1) * sizeof(LeadByteRanges), &p) != 0) {
    xcsFFSTSystemCall(KJFN_xxxInitialize, 5, "malloc:- make P table", ENOMEM);
    rc = xecS_E_NONE;
  } else {
    cp.PTable = static_cast<LeadByteRanges *>(p);
    cp.PCount = highestP + 1;
    cp.PTable[0].count = 1;  // entry 0: every byte is a lead byte
    cp.PTable[0].range[0].low = 0x00;
    cp.PTable[0].range[0].high = 0xFF;
  }
  if (rc == 0) {
    if (allocate_zeroed(highestE * sizeof(CodeSetWidths), &p) != 0) {
      xcsFFSTSystemCall(KJFN_xxxInitialize, 6, "malloc:- make E table", ENOMEM);
      rc = xecS_E_NONE;
    } else {
      cp.ETable = static_cast<CodeSetWidths *>(p);
      cp.ECount = highestE;
    }
  }
  if (rc == 0) {
    if (allocate_zeroed(ccsidLines * sizeof(CcsidRecord), &p) != 0) {
      xcsFFSTSystemCall(KJFN_xxxInitialize, 7, "malloc:- make CCSID table", ENOMEM);
      rc = xecS_E_NONE;
    } else {
      cp.Records = static_cast<CcsidRecord *>(p);
      cp.RecordCount = ccsidLines;
    }
  }
  if (rc == 0) {
    std::rewind(f);
    read_lines(f, s);
    cp.Root = s.used > 0 ? &cp.Records[0] : nullptr;
  }
  if (rc != 0) free_tables(cp);
  return rc;
}

}  // namespace

/* ---- codeset -------------------------------------------------------------- */

extern "C" void xxxGetCodeset(char *codeset, uint32_t length) noexcept {
  const char *result = kDefaultCodeset;
  const char *name = std::setlocale(LC_ALL, nullptr);
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, "C") == 0) {
    name = std::getenv("LANG");
    if (name == nullptr || name[0] == '\0') name = "C";
  }
  if (std::strstr(name, "ISO8859-15") != nullptr) {
    result = "ISO8859-15";
  } else if (contains_no_case(name, "UTF-8") || contains_no_case(name, "UTF8")) {
    // The locale table predates UTF-8 locales; their data is code page 1208.
    result = "UTF-8";
  } else {
    const CodesetRow *match = nullptr;
    for (const auto &row : xxxCodesetInfo)
      if (std::strcmp(row.locale, name) == 0) {
        match = &row;
        break;
      }
    if (match == nullptr)
      for (const auto &row : xxxCodesetInfo)
        if (std::strncmp(row.locale, name, 2) == 0) {
          match = &row;
          break;
        }
    if (match != nullptr) result = match->codeset;
  }
  copy_text(codeset, length, result);
}

/* ---- conversion lock -------------------------------------------------------- */

extern "C" ReturnCode xxxCreateConvLock(ConversionLock **lock) noexcept {
  ReturnCode rc = 0;
  void *p = nullptr;
  ConversionLock *l = nullptr;
  rc = xcsGetMem(kComponent, xtrFID_INDEX(KJFN_xxxInitialize), sizeof(ConversionLock), 0, &p);
  if (rc == 0) {
    l = static_cast<ConversionLock *>(p);
    std::memset(l, 0, sizeof *l);
    rc = xcsCreateThreadMutexSem(&l->mutex, 0);
  }
  if (rc == 0) {
    int err = pthread_cond_init(&l->writersCond, nullptr);
    if (err == 0) {
      err = pthread_cond_init(&l->readersCond, nullptr);
      if (err != 0) pthread_cond_destroy(&l->writersCond);
    }
    if (err != 0) {
      xcsDestroyThreadMutexSem(&l->mutex);
      rc = xecS_E_NONE;
    }
  }
  if (rc == 0) {
    l->valid = 1;
    *lock = l;
  } else if (l != nullptr) {
    xcsFreeMem(kComponent, l);
  }
  return rc;
}

extern "C" ReturnCode xxxDestroyConvLock(ConversionLock **lock) noexcept {
  ConversionLock *l = *lock;
  if (l == nullptr) return 0;
  ReturnCode rc = xxxGetConvLockEx(l);
  if (rc == 0) {
    l->valid = 0;
    pthread_cond_destroy(&l->writersCond);
    pthread_cond_destroy(&l->readersCond);
    xcsReleaseThreadMutexSem(l->mutex);
    xcsDestroyThreadMutexSem(&l->mutex);
    xcsFreeMem(kComponent, l);
    *lock = nullptr;
  }
  return rc;
}

// Waiting writers keep new readers out, so a table can be added while
// conversions keep arriving.
extern "C" ReturnCode xxxGetConvLockShr(ConversionLock *l) noexcept {
  ReturnCode rc = xcsRequestThreadMutexSem(l->mutex, 1);
  if (rc == 0) {
    while (rc == 0 && l->writersWaiting > 0) {
      ++l->readersWaiting;
      rc = xcsWaitThreadMutexCondition(l->mutex, &l->readersCond);
      --l->readersWaiting;
    }
    if (rc == 0) ++l->readers;
    xcsReleaseThreadMutexSem(l->mutex);
  }
  return rc;
}

extern "C" ReturnCode xxxReleaseConvLockShr(ConversionLock *l) noexcept {
  ReturnCode rc = xcsRequestThreadMutexSem(l->mutex, 1);
  if (rc == 0) {
    if (l->readers > 0) --l->readers;
    if (l->readers == 0 && l->writersWaiting > 0) pthread_cond_signal(&l->writersCond);
    rc = xcsReleaseThreadMutexSem(l->mutex);
  }
  return rc;
}

extern "C" ReturnCode xxxGetConvLockEx(ConversionLock *l) noexcept {
  ReturnCode rc = xcsRequestThreadMutexSem(l->mutex, 1);
  if (rc == 0) {
    while (rc == 0 && l->readers > 0) {
      ++l->writersWaiting;
      rc = xcsWaitThreadMutexCondition(l->mutex, &l->writersCond);
      --l->writersWaiting;
    }
    if (rc != 0) xcsReleaseThreadMutexSem(l->mutex);
  }
  return rc;
}

extern "C" ReturnCode xxxReleaseConvLockEx(ConversionLock *l) noexcept {
  if (l->readersWaiting > 0) pthread_cond_broadcast(&l->readersCond);
  if (l->readers == 0 && l->writersWaiting > 0) pthread_cond_signal(&l->writersCond);
  return xcsReleaseThreadMutexSem(l->mutex);
}

/* ---- set-up and termination --------------------------------------------- */

extern "C" ReturnCode xxxInitialize(void) noexcept {
  xtrCEI_ENTRY(KJFN_xxxInitialize);
  ReturnCode rc = 0;
  char codeset[64] = "";
  FILE *file = nullptr;
  XihCodePages *cp = CSCtrl != nullptr ? &CSCtrl->CodePages : nullptr;

  if (cp == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else {
    CSCtrl->ProcessCcsid = 819;
    xtr_text("Doing the first-thread-only locale check . . . .");
    const char *current = std::setlocale(LC_ALL, nullptr);
    if (current != nullptr && std::strcmp(current, "C") == 0) {
      const char *now = std::setlocale(LC_ALL, "");
      if (now == nullptr) now = "C";
      int n = static_cast<int>(std::strlen(now));
      xtrPARMS(KJFN_xxxInitialize, 0, "Original locale was C - replacing it with user locale %*.*s",
               n, n, now);
    } else {
      const char *shown = current != nullptr ? current : "";
      int n = static_cast<int>(std::strlen(shown));
      xtrPARMS(KJFN_xxxInitialize, 0, "Original locale was %*.*s (not C) - leaving it alone", n, n,
               shown);
    }
    xxxGetCodeset(codeset, sizeof codeset);
    if (codeset[0] == '\0') {
      xcsFFST(kComponent, xtrFID_INDEX(KJFN_xxxInitialize), 1, xecX_E_NO_CODESET, xcsInserts(),
              nullptr, 0, 0);
      rc = xecX_S_REQUEST_FAILED;
    }
  }

  if (rc == 0) {
    rc = xxxCreateConvLock(&cp->ConvLock);
    if (rc != 0) xcsFFSTSystemCall(KJFN_xxxInitialize, 10, "create_conv_lock", ENOMEM);
  }

  if (rc == 0) {
    char value[xxxNEWLINE_LENGTH];
    if (xcsReadKJSini("ALLQUEUEMANAGERS:", "CONVEBCDICNEWLINE", value, sizeof value) == 0 &&
        value[0] != '\0')
      copy_text(cp->NewlineSetting, sizeof cp->NewlineSetting, value);
    else
      copy_text(cp->NewlineSetting, sizeof cp->NewlineSetting, kDefaultNewline);
    cp->DefaultEbcdicCcsid = 0;
    cp->DefaultAsciiCcsid = 0;

    char path[XCS_MAX_PATH];
    errno = 0;
    if (xcsBuildPath(xcsPATH_CONV_TABLE, "ccsid.tbl", path, sizeof path) != 0) errno = ENAMETOOLONG;
    else file = std::fopen(path, "re");
    if (file == nullptr) {
      xcsFFSTSystemCall(KJFN_xxxInitialize, 3, "Open CCSID.TBL", errno);
      rc = xecX_S_REQUEST_FAILED;
    }
  }

  SetupState state{cp, std::string_view(codeset)};
  if (rc == 0) {
    rc = load_file(file, *cp, state);
    std::fclose(file);
  }

  if (rc == 0 && state.processCcsid == 0) {
    MessageInserts in = xcsInserts(0, 0, codeset);
    xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecX_E_NO_CCSID, in, xcsDEST_ERRLOG_10);
    xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, xecX_E_NO_CCSID, in, xcsDEST_STDERR);
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_xxxInitialize), 3, xecX_E_NO_CCSID, in, nullptr, 0, 0);
    free_tables(*cp);
    rc = xecX_S_REQUEST_FAILED;
  }

  if (rc == 0) {
    CSCtrl->ProcessCcsid = state.processCcsid;
    if (cp->DefaultEbcdicCcsid != 0)
      xtrPARMS(KJFN_xxxInitialize, 0, "Information: Default EBCDIC data conversion CCSID set to %d.",
               static_cast<int>(cp->DefaultEbcdicCcsid));
    else
      xtr_text("Information: No default set for EBCDIC data conversion in ccsid.tbl.");
    if (cp->DefaultAsciiCcsid != 0)
      xtrPARMS(KJFN_xxxInitialize, 0, "Information: Default ASCII data conversion CCSID set to %d.",
               static_cast<int>(cp->DefaultAsciiCcsid));
    else
      xtr_text("Information: No default set for ASCII data conversion in ccsid.tbl.");
  } else if (cp != nullptr && cp->ConvLock != nullptr) {
    xxxDestroyConvLock(&cp->ConvLock);
  }
  xtrCEI_EXIT(KJFN_xxxInitialize, rc);
  return rc;
}

extern "C" ReturnCode xxxTerminate(void) noexcept {
  xtrCEI_ENTRY(KJFN_xxxTerminate);
  if (CSCtrl != nullptr) {
    XihCodePages &cp = CSCtrl->CodePages;
    if (cp.ConvLock != nullptr) xxxDestroyConvLock(&cp.ConvLock);
    xxxFreeNode(cp.Root);
    free_tables(cp);
    cp.DefaultEbcdicCcsid = cp.DefaultAsciiCcsid = 0;
  }
  xtrCEI_EXIT(KJFN_xxxTerminate, 0);
  return 0;
}

/* ---- queries ------------------------------------------------------------------ */

extern "C" const CcsidRecord *xxxFindNode(uint32_t ccsid) noexcept {
  return CSCtrl != nullptr ? find_in(CSCtrl->CodePages.Root, ccsid) : nullptr;
}

extern "C" ReturnCode xcsQueryCCSIDType(uint32_t ccsid, uint32_t type[2]) noexcept {
  xtrCEI_ENTRY(KJFN_xcsQueryCCSIDType);
  ReturnCode rc = 0;
  if (CSCtrl == nullptr || CSCtrl->CodePages.Root == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if (const CcsidRecord *r = xxxFindNode(ccsid); r == nullptr) {
    rc = xecX_E_INVALID_CCSID;
  } else {
    type[0] = r->encoding;
    type[1] = r->charClass;
  }
  xtrCEI_EXIT(KJFN_xcsQueryCCSIDType, rc);
  return rc;
}

extern "C" ReturnCode xcsGetQMCCSID(uint32_t *ccsid) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGetQMCCSID);
  ReturnCode rc = 0;
  const CcsidRecord *r = nullptr;
  if (CSCtrl == nullptr || CSCtrl->CodePages.Root == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if ((r = xxxFindNode(CSCtrl->ProcessCcsid)) == nullptr) {
    xcsFFST(xtrFID_COMPONENT(KJFN_xcsGetQMCCSID), xtrFID_INDEX(KJFN_xcsGetQMCCSID), 1,
            xecX_E_INVALID_CCSID, xcsInserts(CSCtrl->ProcessCcsid), nullptr, 0, 0);
    rc = xecX_S_REQUEST_FAILED;
  } else if (r->charClass == xxxCLASS_SBCS || r->charClass == xxxCLASS_MIXED) {
    *ccsid = CSCtrl->ProcessCcsid;
  } else if (r->charClass == xxxCLASS_DBCS) {
    rc = xecX_E_INVALID_CCSID;
  } else {
    xcsFFST(xtrFID_COMPONENT(KJFN_xcsGetQMCCSID), xtrFID_INDEX(KJFN_xcsGetQMCCSID), 2,
            xecF_E_UNEXPECTED_SWITCH, xcsInserts(r->charClass), nullptr, 0, 0);
    rc = xecX_S_REQUEST_FAILED;
  }
  xtrCEI_EXIT(KJFN_xcsGetQMCCSID, rc);
  return rc;
}

namespace {

// Host CCSIDs whose low twelve bits name a Katakana single-byte part.
bool katakana_host(uint32_t ccsid) {
  uint32_t low = ccsid & 0xFFFu;
  return low == 290 || low == 930 || low == 1390;
}

}  // namespace

extern "C" ReturnCode xcsCCSIDCompatible(uint32_t first, uint32_t second) noexcept {
  xtrCEI_ENTRY(KJFN_xcsCCSIDCompatible);
  ReturnCode rc = 0;
  const CcsidRecord *a = nullptr, *b = nullptr;
  if (CSCtrl == nullptr || CSCtrl->CodePages.Root == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else if (first == second) {
    rc = 0;
  } else if ((a = xxxFindNode(first)) == nullptr) {
    rc = xecX_E_FROM_CCSID;
  } else if ((b = xxxFindNode(second)) == nullptr) {
    rc = xecX_E_TO_CCSID;
  } else {
    auto ascii_family = [](uint32_t e) {
      return e == xxxENC_PC || e == xxxENC_EUC || e == xxxENC_UTF8 || e == xxxENC_EUC_CT;
    };
    auto special = [](uint32_t c) { return katakana_host(c) || (c & 0xFFFu) == 1279; };
    bool compatible;
    if (a->encoding == xxxENC_HOST && b->encoding == xxxENC_HOST)
      compatible = (!special(first) && !special(second)) ||
                   (katakana_host(first) && katakana_host(second));
    else if (ascii_family(a->encoding) && ascii_family(b->encoding))
      compatible = true;
    else
      compatible = a->encoding == xxxENC_UCS2 && b->encoding == xxxENC_UCS2;
    if (!compatible) rc = xecX_W_INCOMPATIBLE_CCSIDS;
  }
  xtrCEI_EXIT(KJFN_xcsCCSIDCompatible, rc);
  return rc;
}
