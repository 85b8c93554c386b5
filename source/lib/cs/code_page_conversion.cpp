/*
 * Code-page conversion: xcsConvertString, the opening of a conversion (which
 * tables, which engine), the process-wide cache of conversion tables, and the
 * two engines:
 *   - the table engine, for EBCDIC, ASCII-based and directly converted EUC pages,
 *     byte by byte through a single-byte and a double-byte table, with shift codes;
 *   - the character engine, for conversions with UCS-2, UTF-8 or a
 *     character-table EUC page on one side: each source character is brought to a
 *     normalised form (two bytes, or four for EUC), looked up, and written out.
 *
 * Records: the table cache (xxxTableCache), a growing array of pointers to
 * entries "ICNV"; a table is named by its position from 1, and 3998 and 3999
 * stand for "substitute double-byte characters" and "identity". Entries never
 * move and are never freed before the process ends, so an engine that has looked
 * its tables up may keep using them.
 *
 * Locks: the ConversionLock of the code-page set-up. Lookups in the cache hold
 * it shared, additions exclusively; a thread never asks for it exclusively while
 * it holds it shared (a table is looked up shared, the lock released, and only
 * then taken exclusively to add it). The table engine holds it shared for the
 * whole conversion.
 *
 * Every table comes from a file outside the system, so it is checked against the
 * layout of the lookup that will use it when it is loaded; after that no lookup
 * can reach beyond it. A crash leaves nothing behind: all state is process memory.
 */
#include <cstring>

#include "code_page_conversion.h"
#include "code_pages.h"
#include "control_blocks.h"
#include "ffst.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 23;
constexpr uint32_t kIdentity = 3999;
constexpr uint32_t kSubstitute = 3998;
// load_table refuses to add once 3997 entries exist, so the highest position it can hand out is
// 3997 and no real table is mistaken for a marker.
constexpr uint32_t kMaxCacheEntries = kSubstitute - 1;  // positions stay below the markers
constexpr uint32_t kUcs2 = 13488;
constexpr uint32_t kUcs2Alternative = 17584;
// In EBCDIC mixed text, shift-out opens a run of double-byte characters and shift-in closes it.
constexpr unsigned char SO = 0x0E;
constexpr unsigned char SI = 0x0F;
// An overlapping conversion whose target is at most 200 bytes works in a buffer on the stack; a
// larger one allocates.
constexpr uint32_t kStackBuffer = 200;
// Lies in the gap between the bits of source_bit (1, 2, 4) and target_bit (16, 32, 64), so all
// three can be combined in one flags word.
constexpr uint32_t kTableFlagNewline = 0x8;

/* ---- the table cache ---------------------------------------------------- */

enum class Layout : uint32_t {
  SingleByte = 1,   // t[b]
  TwoToTwo,         // row(b0) * 512 + b1 * 2
  OneToTwo,         // b * 2
  TwoToOne,         // row(b0) * 256 + b1
  // The row numbers fill only the first 256 bytes of the 1024-byte prefix; the lookup reads
  // nothing from the rest of it.
  TwoToFourUnicode, // 1024 + row(b0) * 1024 + b1 * 4
  TwoToFourPage,    // 256 + row(b0) * 1024 + b1 * 4
  FourToTwo         // the 512-byte block trie
};

// from, to and layout together are the key. An entry is filled in completely before it is put in
// the array, and from then on it owns bytes.
struct TableEntry {
  char StrucId[4]; /* "ICNV" */
  uint32_t from;   /* CCSIDs as requested, also when the file was found under 17584 */
  uint32_t to;
  uint32_t size;
  Layout layout;
  unsigned char *bytes;
};

// Only the first count pointers are set. When count reaches capacity, load_table moves the
// pointers to an array of twice the size; the entries stay where they are.
struct TableCache {
  TableEntry **entries;
  uint32_t count;
  uint32_t capacity;
};

TableCache xxxTableCache;  // process-wide, under the conversion lock

// A table as the lookups see it; bytes null means identity.
struct TableView {
  const unsigned char *bytes;
  uint32_t size;
};

ConversionLock *conv_lock() { return CSCtrl->CodePages.ConvLock; }

// Returns the position plus one, so that 0 can mean "not cached". The layout has to match too: a
// table is checked only for the layout it was loaded under, and another lookup could read beyond
// its end.
uint32_t find_entry(uint32_t from, uint32_t to, Layout layout) {
  for (uint32_t i = 0; i < xxxTableCache.count; ++i) {
    const TableEntry *e = xxxTableCache.entries[i];
    if (e->from == from && e->to == to && e->layout == layout) return i + 1;
  }
  return 0;
}

// Under the shared lock.
TableView view_of(uint32_t handle) {
  // No table at all (0) gives the same null view as the two markers, so an engine that must tell
  // them apart has to look at the handle itself.
  if (handle == 0 || handle == kIdentity || handle == kSubstitute || handle > xxxTableCache.count)
    return TableView{nullptr, 0};
  const TableEntry *e = xxxTableCache.entries[handle - 1];
  return TableView{e->bytes, e->size};
}

// Reads 256 bytes unconditionally; callers first make sure that the table is at least that long.
uint32_t row_max(const unsigned char *t) {
  uint32_t m = 0;
  for (uint32_t i = 0; i < 256; ++i)
    if (t[i] > m) m = t[i];
  return m;
}

// A block starts with four bytes that act as digits of a base block number: 0, 0, 1, 2 gives 1 *
// 16 + 2 = 18. The entry for a character byte is added to it. The digits are not limited to 15, so
// the largest base is 255 * 4369 = 1114095.
uint64_t block_base(const unsigned char *block) {
  return uint64_t{block[0]} * 4096 + uint64_t{block[1]} * 256 + uint64_t{block[2]} * 16 + block[3];
}

// Every path through the trie ends inside the table.
bool trie_valid(const unsigned char *t, uint32_t size) {
  // Block 0 holds the 256 first-level row numbers, so even the smallest trie has one whole block.
  if (size < 512 || size % 512 != 0) return false;
  const uint64_t blocks = size / 512;
  bool ok = true;
  void *p = nullptr;
  if (xcsGetMem(kComponent, xtrFID_INDEX(KJFN_xcsConvertString), static_cast<uint32_t>(blocks), 0, &p) != 0)
    return false;
  auto *seen = static_cast<unsigned char *>(p);  // 1: first level checked, 2: second level to check
  std::memset(seen, 0, blocks);
  for (uint32_t b0 = 0; ok && b0 < 256; ++b0) {
    // Row numbers count from the block after the first level: row 0 is block 1. This must agree
    // with the same + 1 in lookup.
    uint64_t j = uint64_t{t[b0]} + 1;
    if (j >= blocks) {
      ok = false;
    } else if ((seen[j] & 1) == 0) {
      // Many lead bytes usually share a row; the mark makes sure that a block's 256 entries are
      // walked once and not up to 256 times.
      seen[j] |= 1;
      const unsigned char *block = t + j * 512;
      for (uint32_t b1 = 0; ok && b1 < 256; ++b1) {
        uint64_t k1 = block_base(block) + block[4 + b1];
        if (k1 >= blocks)
          ok = false;
        else
          seen[k1] |= 2;
      }
    }
  }
  // The second level is checked in a separate pass because several first-level blocks may lead to
  // the same second-level block. A block may carry both marks, as it can be reached at both
  // levels.
  for (uint64_t k1 = 0; ok && k1 < blocks; ++k1) {
    if ((seen[k1] & 2) == 0) continue;
    const unsigned char *block = t + k1 * 512;
    // A final block holds 256 two-byte results, exactly 512 bytes, so it is enough that its number
    // is below blocks; the last byte then needs no check of its own.
    for (uint32_t b2 = 0; ok && b2 < 256; ++b2)
      if (block_base(block) + block[4 + b2] >= blocks) ok = false;
  }
  xcsFreeMem(kComponent, p);
  return ok;
}

// Each test mirrors the index formula in lookup, XltSBCS or XltDBCS, and has to change with it.
// The minimum size is tested first, since row_max reads the first 256 bytes.
bool table_valid(Layout layout, const unsigned char *t, uint32_t size) {
  const uint64_t s = size;
  switch (layout) {
    case Layout::SingleByte: return s >= 256;
    case Layout::OneToTwo: return s >= 512;
    // Rows count from the start of the table, row numbers included. With a highest row of 3, the
    // table needs 4 * 512 = 2048 bytes, and the last byte a lookup can reach is 3 * 512 + 255 * 2
    // + 1 = 2047.
    case Layout::TwoToTwo: return s >= 512 && (uint64_t{row_max(t)} + 1) * 512 <= s;
    case Layout::TwoToOne: return s >= 256 && (uint64_t{row_max(t)} + 1) * 256 <= s;
    case Layout::TwoToFourUnicode: return s >= 256 && 1024 + (uint64_t{row_max(t)} + 1) * 1024 <= s;
    case Layout::TwoToFourPage: return s >= 256 && 256 + (uint64_t{row_max(t)} + 1) * 1024 <= s;
    case Layout::FourToTwo: return trie_valid(t, size);
  }
  return false;
}

// A four-to-two table in compact form (row numbers and inner blocks not padded)
// becomes the 512-byte block form; false when its parts do not add up.
bool xxxModifyTable(unsigned char **table, uint32_t *size) {
  const unsigned char *c = *table;
  const uint64_t s = *size;
  if (s < 256) return false;
  // Blocks count from 1 and take 260 bytes each, four base digits and 256 entries: block 1 starts
  // at 256, block 2 at 516.
  auto compact_block = [&](uint64_t j) { return c + 256 + (j - 1) * 260; };
  uint64_t firstLevel = uint64_t{row_max(c)} + 1;
  // Must come before the loop below, which reads every first-level block that a row number can
  // name.
  if (256 + firstLevel * 260 > s) return false;
  // Becomes the highest block number named by the first level, that is, the last of the 260-byte
  // blocks. What follows them are final blocks, which are 512 bytes in both forms.
  uint64_t inner = 0;
  for (uint32_t b0 = 0; b0 < 256; ++b0) {
    const unsigned char *block = compact_block(uint64_t{c[b0]} + 1);
    for (uint32_t b1 = 0; b1 < 256; ++b1) {
      uint64_t k1 = block_base(block) + block[4 + b1];
      if (k1 > inner) inner = k1;
    }
  }
  // The second level must not end before the first, all inner blocks must be present, and the
  // remainder must be whole final blocks.
  if (inner < firstLevel || 256 + inner * 260 > s || (s - 256 - inner * 260) % 512 != 0) return false;
  // The row numbers grow by 256 bytes and each inner block by 252. Three inner and two final
  // blocks take 256 + 780 + 1024 = 2060 bytes in compact form and 2060 + 256 + 756 = 3072
  // expanded, which is six blocks of 512.
  const uint64_t expanded = s + 256 + 252 * inner;
  if (expanded > UINT32_MAX) return false;
  void *p = nullptr;
  if (xcsGetMem(kComponent, xtrFID_INDEX(KJFN_xcsConvertString), static_cast<uint32_t>(expanded), 0, &p) != 0)
    return false;
  auto *e = static_cast<unsigned char *>(p);
  std::memset(e, 0, expanded);
  std::memcpy(e, c, 256);
  // Block numbers stay the same in both forms, so the base digits and entries are copied without
  // change; only the distance between blocks grows.
  for (uint64_t j = 1; j <= inner; ++j) std::memcpy(e + j * 512, compact_block(j), 260);
  std::memcpy(e + (inner + 1) * 512, c + 256 + inner * 260, s - 256 - inner * 260);
  // The caller's buffer is replaced only here, after everything has succeeded. On every false
  // return it is untouched and still the caller's to free.
  xcsFreeMem(kComponent, *table);
  *table = e;
  *size = static_cast<uint32_t>(expanded);
  return true;
}

// Loads the table under the exclusive lock; 0 with *handle, or the failure.
ReturnCode load_table(uint32_t from, uint32_t to, Layout layout, uint32_t *handle) {
  ReturnCode rc = 0;
  unsigned char *bytes = nullptr;
  uint32_t size = 0, opened = 0;
  if (xxxTableCache.count >= kMaxCacheEntries) return xecS_E_NONE;
  if (xxxTableCache.count == xxxTableCache.capacity) {
    // The capacity goes 16, 32, 64 and so on. Growing comes before reading the file, so that once
    // a table is loaded there is certain to be a slot for it.
    uint32_t capacity = xxxTableCache.capacity == 0 ? 16 : xxxTableCache.capacity * 2;
    void *p = nullptr;
    rc = xcsGetMem(kComponent, xtrFID_INDEX(KJFN_xcsConvertString), capacity * sizeof(TableEntry *), 0, &p);
    if (rc != 0) return xecS_E_NONE;
    if (xxxTableCache.count > 0)
      std::memcpy(p, xxxTableCache.entries, xxxTableCache.count * sizeof(TableEntry *));
    // Readers hold no pointer into the array itself, only to the entries.
    if (xxxTableCache.entries != nullptr) xcsFreeMem(kComponent, xxxTableCache.entries);
    // If the load fails later on, the larger array is kept; count is unchanged, so it remains
    // consistent.
    xxxTableCache.entries = static_cast<TableEntry **>(p);
    xxxTableCache.capacity = capacity;
  }
  rc = xxxReadTableFile(from, to, &bytes, &size, &opened);
  // A UCS-2 table may be filed under 17584 instead of 13488. The second name is tried only while
  // opened is still 0. The entry keeps the requested CCSIDs, so the next find_entry hits without
  // going through the names again.
  if (rc == xecX_E_CONV_NOT_SUP && opened == 0 && (from == kUcs2 || to == kUcs2)) {
    if (from == kUcs2)
      rc = xxxReadTableFile(kUcs2Alternative, to, &bytes, &size, &opened);
    else
      rc = xxxReadTableFile(from, kUcs2Alternative, &bytes, &size, &opened);
  }
  // A four-to-two table whose size is not a multiple of 512 is taken to be in compact form and
  // expanded first. The expanded table then goes through table_valid like any other, because
  // xxxModifyTable does not check the second level.
  if (rc == 0 && ((layout == Layout::FourToTwo && size % 512 != 0 && !xxxModifyTable(&bytes, &size)) ||
                  !table_valid(layout, bytes, size))) {
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_xcsConvertString), 5, xecX_E_CONV_NOT_SUP,
            xcsInserts(from, to, "conversion table does not fit its layout"), nullptr, 0, 0);
    rc = xecX_E_CONV_NOT_SUP;
  }
  void *p = nullptr;
  // Allocated last, so that the table is the only thing to release when this fails.
  if (rc == 0 && xcsGetMem(kComponent, xtrFID_INDEX(KJFN_xcsConvertString), sizeof(TableEntry), 0, &p) != 0)
    rc = xecS_E_NONE;
  if (rc == 0) {
    auto *e = static_cast<TableEntry *>(p);
    std::memcpy(e->StrucId, "ICNV", 4);
    e->from = from;
    e->to = to;
    e->size = size;
    e->layout = layout;
    e->bytes = bytes;
    // Storing at the old count and then returning the new one gives the position from 1: the first
    // table goes into slot 0 and gets handle 1.
    xxxTableCache.entries[xxxTableCache.count++] = e;
    *handle = xxxTableCache.count;
  } else if (bytes != nullptr) {
    // The bytes belong to this function until an entry has taken them over, so each failure after
    // the read ends here.
    xcsFreeMem(kComponent, bytes);
  }
  return rc;
}

// Looks up under the shared lock and loads under the exclusive one only on a miss, so conversions
// with cached tables do not hold each other up. The handle stays good after the lock is released
// because positions never change.
ReturnCode xxxGetTable(uint32_t from, uint32_t to, Layout layout, uint32_t *handle) {
  ConversionLock *lock = conv_lock();
  ReturnCode rc = xxxGetConvLockShr(lock);
  if (rc != 0) return rc;
  *handle = find_entry(from, to, layout);
  rc = xxxReleaseConvLockShr(lock);
  // Also returns when the release failed; asking for the exclusive lock then could mean waiting
  // for a shared hold of this same thread.
  if (rc != 0 || *handle != 0) return rc;

  rc = xxxGetConvLockEx(lock);
  if (rc != 0) return rc;
  // Another thread may have loaded it between the two locks.
  *handle = find_entry(from, to, layout);
  if (*handle == 0) rc = load_table(from, to, layout, handle);
  ReturnCode rel = xxxReleaseConvLockEx(lock);
  // A load failure takes precedence over a failed release.
  return rc != 0 ? rc : rel;
}

// Equal parts need no table, two missing parts have none.
ReturnCode xxxOpenConv(uint32_t from, uint32_t to, Layout layout, uint32_t *handle) {
  *handle = 0;
  // Must precede the test for equality: 0 and 0 has to give handle 0, "no table", and not the
  // identity marker. xxxCodeConv chooses the single-byte-only path by a double-byte handle of 0.
  if (from == 0 && to == 0) return 0;
  if (from == to) {
    *handle = kIdentity;
    // An identity handle loads nothing; view_of turns it into a null view, and the lookups then
    // return their input.
    return 0;
  }
  return xxxGetTable(from, to, layout, handle);
}

/* ---- opening a conversion --------------------------------------------------- */

enum class In { Sbcs, Host, Pc, Ucs2, Utf8, Euc };
enum class Out { Sbcs, Host, Pc, Ucs2, Utf8, Euc };
// The digits are the bytes taken in and given out. Xlt2to4a and Xlt2to4b differ only in the size
// of the prefix before the rows, 1024 against 256 bytes.
enum class Lookup { None, Xlt2to2, Xlt1to2, Xlt2to1, Xlt2to4a, Xlt2to4b, Xlt4to2 };

// xxxNewCodeConv runs every routine through the same loop: in selects the case in normalise,
// lookup the table formula, out the case in denormalise. The name is used for tracing only.
struct Routine {
  const char *name;
  In in;
  Lookup lookup;
  Out out;
};

constexpr Routine HostUCSMM{"HostUCSMM", In::Host, Lookup::Xlt2to2, Out::Ucs2};
constexpr Routine UCSHostMM{"UCSHostMM", In::Ucs2, Lookup::Xlt2to2, Out::Host};
constexpr Routine PCUCSMM{"PCUCSMM", In::Pc, Lookup::Xlt2to2, Out::Ucs2};
constexpr Routine UCSPCMM{"UCSPCMM", In::Ucs2, Lookup::Xlt2to2, Out::Pc};
constexpr Routine SBCStoUCS{"SBCStoUCS", In::Sbcs, Lookup::Xlt1to2, Out::Ucs2};
constexpr Routine UCStoSBCS{"UCStoSBCS", In::Ucs2, Lookup::Xlt2to1, Out::Sbcs};
constexpr Routine HostUTFMM{"HostUTFMM", In::Host, Lookup::Xlt2to2, Out::Utf8};
constexpr Routine UTFHostMM{"UTFHostMM", In::Utf8, Lookup::Xlt2to2, Out::Host};
constexpr Routine PCUTFMM{"PCUTFMM", In::Pc, Lookup::Xlt2to2, Out::Utf8};
constexpr Routine UTFPCMM{"UTFPCMM", In::Utf8, Lookup::Xlt2to2, Out::Pc};
constexpr Routine SBCStoUTF{"SBCStoUTF", In::Sbcs, Lookup::Xlt1to2, Out::Utf8};
constexpr Routine UTFtoSBCS{"UTFtoSBCS", In::Utf8, Lookup::Xlt2to1, Out::Sbcs};
// No table is needed between these two: the normalised value is the same 16-bit character on both
// sides and only its byte form changes.
constexpr Routine UCSUTFMM{"UCSUTFMM", In::Ucs2, Lookup::None, Out::Utf8};
constexpr Routine UTFUCSMM{"UTFUCSMM", In::Utf8, Lookup::None, Out::Ucs2};
constexpr Routine EucHostMM{"EucHostMM", In::Euc, Lookup::Xlt4to2, Out::Host};
constexpr Routine EucPCMM{"EucPCMM", In::Euc, Lookup::Xlt4to2, Out::Pc};
constexpr Routine EucUCSMM{"EucUCSMM", In::Euc, Lookup::Xlt4to2, Out::Ucs2};
constexpr Routine EucUTFMM{"EucUTFMM", In::Euc, Lookup::Xlt4to2, Out::Utf8};
constexpr Routine HostEucMM{"HostEucMM", In::Host, Lookup::Xlt2to4b, Out::Euc};
constexpr Routine PCEucMM{"PCEucMM", In::Pc, Lookup::Xlt2to4b, Out::Euc};
constexpr Routine UCSEucMM{"UCSEucMM", In::Ucs2, Lookup::Xlt2to4a, Out::Euc};
constexpr Routine UTFEucMM{"UTFEucMM", In::Utf8, Lookup::Xlt2to4a, Out::Euc};

bool unicode(uint32_t e) { return e == xxxENC_UCS2 || e == xxxENC_UTF8; }
// Directly converted EUC (xxxENC_EUC) is left out, so it has no routine in the character engine.
bool host_or_pc(uint32_t e) { return e == xxxENC_HOST || e == xxxENC_PC; }

// The character engine's routine for a pair, or null when there is none.
const Routine *choose_routine(const CcsidRecord *f, const CcsidRecord *t) {
  const uint32_t s = f->encoding, d = t->encoding;
  const bool toUcs = d == xxxENC_UCS2, fromUcs = s == xxxENC_UCS2;
  if (host_or_pc(s) && unicode(d)) {
    // A single-byte page uses the one-byte table whether it is EBCDIC or ASCII-based; the
    // distinction matters only where double-byte characters have to be recognised.
    if (f->charClass == xxxCLASS_SBCS) return toUcs ? &SBCStoUCS : &SBCStoUTF;
    if (s == xxxENC_HOST) return toUcs ? &HostUCSMM : &HostUTFMM;
    return toUcs ? &PCUCSMM : &PCUTFMM;
  }
  if (unicode(s) && host_or_pc(d)) {
    if (t->charClass == xxxCLASS_SBCS) return fromUcs ? &UCStoSBCS : &UTFtoSBCS;
    if (d == xxxENC_HOST) return fromUcs ? &UCSHostMM : &UTFHostMM;
    return fromUcs ? &UCSPCMM : &UTFPCMM;
  }
  if (s == xxxENC_UCS2 && d == xxxENC_UTF8) return &UCSUTFMM;
  if (s == xxxENC_UTF8 && d == xxxENC_UCS2) return &UTFUCSMM;
  if (s == xxxENC_EUC_CT) {
    switch (d) {
      case xxxENC_HOST: return &EucHostMM;
      case xxxENC_PC: return &EucPCMM;
      case xxxENC_UCS2: return &EucUCSMM;
      case xxxENC_UTF8: return &EucUTFMM;
      // Also reached for two character-table EUC pages: there is no routine that goes from one to
      // the other.
      default: return nullptr;
    }
  }
  if (d == xxxENC_EUC_CT) {
    switch (s) {
      case xxxENC_HOST: return &HostEucMM;
      case xxxENC_PC: return &PCEucMM;
      case xxxENC_UCS2: return &UCSEucMM;
      case xxxENC_UTF8: return &UTFEucMM;
      default: return nullptr;
    }
  }
  return nullptr;
}

Layout layout_of(Lookup l) {
  switch (l) {
    case Lookup::Xlt1to2: return Layout::OneToTwo;
    case Lookup::Xlt2to1: return Layout::TwoToOne;
    case Lookup::Xlt2to4a: return Layout::TwoToFourUnicode;
    case Lookup::Xlt2to4b: return Layout::TwoToFourPage;
    case Lookup::Xlt4to2: return Layout::FourToTwo;
    default: return Layout::TwoToTwo;
  }
}

// flags alone decides the engine. It is always non-zero for the table engine, as target_bit
// contributes at least 16, and stays 0 for the character engine. After a fallback, from and to are
// the records of the default pages, not of those requested.
struct Conversion {
  const CcsidRecord *from; /* the records whose encodings and classes govern */
  const CcsidRecord *to;
  uint32_t flags;          /* table engine when non-zero */
  uint32_t sbcs;           /* table engine: single-byte table */
  uint32_t dbcs;           /* table engine: double-byte table or kSubstitute */
  const Routine *routine;  /* character engine, null: no routine */
  uint32_t table;          /* character engine: its table */
};

// Source and target bits never collide: encoding 1 to encoding 2 gives 1 + 32 = 33, and 41 with
// the newline flag.
uint32_t source_bit(uint32_t e) { return e == 1 ? 1u : e == 2 ? 2u : 4u; }
uint32_t target_bit(uint32_t e) { return e == 1 ? 16u : e == 2 ? 32u : 64u; }

// Declared ahead because the two open functions call each other. The recursion stops after one
// level, since the default pair is opened with options 0 and so cannot fall back again.
ReturnCode OpenConversion(uint32_t fromCcsid, uint32_t toCcsid, uint32_t options, Conversion &c);

enum class Family { Host, Ascii, Ucs2 };
// Everything that is neither EBCDIC nor UCS-2 counts as ASCII here, UTF-8 and both kinds of EUC
// included.
Family family_of(uint32_t e) {
  return e == xxxENC_HOST ? Family::Host : e == xxxENC_UCS2 ? Family::Ucs2 : Family::Ascii;
}

ReturnCode OpenDefaultConversion(const CcsidRecord *f, const CcsidRecord *t, Conversion &c) {
  const XihCodePages &cp = CSCtrl->CodePages;
  Family ff = family_of(f->encoding), tf = family_of(t->encoding);
  // Two pages of one family count as identical for the fallback, and xcsConvertString then copies
  // the bytes unchanged.
  if (ff == tf) return xecX_I_CODESETS_IDENTICAL;
  auto default_of = [&](Family fam) {
    // UCS-2 has no default page; its 0 makes the fallback fail below.
    return fam == Family::Host ? cp.DefaultEbcdicCcsid : fam == Family::Ascii ? cp.DefaultAsciiCcsid : 0u;
  };
  uint32_t df = default_of(ff), dt = default_of(tf);
  ReturnCode rc = xecX_E_DEFAULT_CONV_NOT_SUP;
  if (df != 0 && dt != 0) {
    rc = OpenConversion(df, dt, 0, c);
    // Whatever went wrong with the default pair is reported as one code; only "identical" passes
    // through.
    if (rc != 0 && rc != xecX_I_CODESETS_IDENTICAL) rc = xecX_E_DEFAULT_CONV_NOT_SUP;
  }
  if (rc == xecX_E_DEFAULT_CONV_NOT_SUP)
    xtrPARMS(KJFN_xcsConvertString, 0, "No default for conversion from ccsid %d to %d.",
             static_cast<int>(f->ccsid), static_cast<int>(t->ccsid));
  return rc;
}

// Resolves both CCSIDs to records, chooses the engine and gets its tables. Codes for success and
// for "identical" both let the caller go on; with "identical" the contents of c must not be used
// to convert.
ReturnCode OpenConversion(uint32_t fromCcsid, uint32_t toCcsid, uint32_t options, Conversion &c) {
  if (fromCcsid == toCcsid) return xecX_I_CODESETS_IDENTICAL;
  const CcsidRecord *f = xxxFindNode(fromCcsid);
  const CcsidRecord *t = xxxFindNode(toCcsid);
  if (f == nullptr) return xecX_E_FROM_CCSID;
  if (t == nullptr) return xecX_E_TO_CCSID;
  // Resets everything, so that a fallback, which comes through here again with the same c,
  // inherits no flags or handles from the first attempt.
  c = Conversion{f, t, 0, 0, 0, nullptr, 0};
  uint32_t fs = f->sbcsCcsid, fd = f->dbcsCcsid, ts = t->sbcsCcsid, td = t->dbcsCcsid;
  if (fs == ts && fd == td && f->encoding == t->encoding) return xecX_I_CODESETS_IDENTICAL;
  if (host_or_pc(f->encoding) && host_or_pc(t->encoding)) {
    if (f->charClass == xxxCLASS_SBCS && t->charClass == xxxCLASS_MIXED) {
      // A single-byte source holds no double-byte characters, so that part of the mixed target is
      // ignored and no table is asked for.
      td = 0;
      if (fs == ts) return xecX_I_CODESETS_IDENTICAL;
    } else if (f->charClass == xxxCLASS_MIXED && t->charClass == xxxCLASS_SBCS) {
      // With no double-byte part on either side, xxxOpenConv returns handle 0, which the mixed
      // source class then turns into kSubstitute below: the double-byte characters are replaced
      // one by one.
      fd = 0;
    }
  }

  ReturnCode rc = 0;
  const bool tableEngine = f->encoding >= 1 && f->encoding <= 3 && t->encoding >= 1 && t->encoding <= 3;
  if (tableEngine) {
    c.flags = target_bit(t->encoding) + source_bit(f->encoding);
    if (f->encoding == xxxENC_HOST && t->encoding != xxxENC_HOST) {
      const char *nl = CSCtrl->CodePages.NewlineSetting;
      // With TABLE, the newline byte is left to the conversion table; with ISO, only for a
      // directly converted EUC target. Any other setting makes XltSBCS map it before the lookup.
      bool asTable = std::strcmp(nl, "TABLE") == 0 ||
                     (std::strcmp(nl, "ISO") == 0 && t->encoding == xxxENC_EUC);
      if (!asTable) c.flags |= kTableFlagNewline;
    }
    rc = xxxOpenConv(fs, ts, Layout::SingleByte, &c.sbcs);
    if (rc == 0) rc = xxxOpenConv(fd, td, Layout::TwoToTwo, &c.dbcs);
    if (rc == 0 && c.dbcs == 0 && f->charClass == xxxCLASS_MIXED) c.dbcs = kSubstitute;
  } else {
    c.routine = choose_routine(f, t);
    // Without a routine there is nothing to load; the engine refuses the pair.
    if (c.routine != nullptr && c.routine->lookup != Lookup::None)
      rc = xxxOpenConv(f->baseCcsid, t->baseCcsid, layout_of(c.routine->lookup), &c.table);
  }

  if (rc == xecX_E_CONV_NOT_SUP && (options & xcsCONV_USE_DEFAULTS) != 0 &&
      CSCtrl->CodePages.DefaultEbcdicCcsid != 0 && CSCtrl->CodePages.DefaultAsciiCcsid != 0)
    rc = OpenDefaultConversion(f, t, c);
  if (rc != 0 && rc != xecX_I_CODESETS_IDENTICAL) {
    // CCSIDs that differ only above their low 12 bits are treated as the same page when no
    // conversion is found: 500 (0x01F4) and 4596 (0x11F4) both give 0x1F4. The text is then copied
    // as it stands.
    if ((fromCcsid & 0xFFFu) == (toCcsid & 0xFFFu)) {
      rc = xecX_I_CODESETS_IDENTICAL;
    } else {
      xtrPARMS(KJFN_xcsConvertString, 0,
               "No  conversion from ccsid %d to %d, (codepages %d,:%d and %d,:%d)",
               static_cast<int>(fromCcsid), static_cast<int>(toCcsid), static_cast<int>(fs),
               static_cast<int>(fd), static_cast<int>(ts), static_cast<int>(td));
    }
  }
  return rc;
}

/* ---- the table engine ------------------------------------------------------- */

struct Buffers {
  const unsigned char *s;
  uint32_t n;    /* source length */
  // Marks how far the source was really converted. check_target traces it and fill_target examines
  // the rest from here, so the engines must not move it past a character they have not written.
  uint32_t i;    /* source bytes consumed */
  unsigned char *t;
  uint32_t size; /* target size */
  uint32_t o;    /* target bytes produced */
};

inline unsigned char XltSBCS(const TableView &v, unsigned char b, uint32_t flags) {
  // Turns the EBCDIC newline 0x15 into the line feed 0x25 before the lookup, so it comes out as
  // whatever the table has for a line feed.
  if ((flags & kTableFlagNewline) != 0 && b == 0x15) b = 0x25;
  return v.bytes != nullptr ? v.bytes[b] : b;
}

// Writes two bytes without checking; the caller has made sure of the room.
inline void XltDBCS(const TableView &v, unsigned char b0, unsigned char b1, unsigned char *out) {
  if (v.bytes == nullptr) {
    out[0] = b0;
    out[1] = b1;
    return;
  }
  // Row 2 with second byte 0x41 reads at 2 * 512 + 65 * 2 = 1154 and 1155.
  uint32_t at = uint32_t{v.bytes[b0]} * 512 + uint32_t{b1} * 2;
  out[0] = v.bytes[at];
  out[1] = v.bytes[at + 1];
}

unsigned char substitution_byte(uint32_t targetEncoding) {
  return targetEncoding == xxxENC_HOST ? 0x3F : targetEncoding == xxxENC_EUC ? 0x1A : 0x7F;
}

// The P entry of a source, or null when its index names none.
const LeadByteRanges *lead_bytes(const CcsidRecord *from) {
  const XihCodePages &cp = CSCtrl->CodePages;
  // This index counts from 0, unlike the one for the EUC widths, which counts from 1.
  if (from->rangeIndex >= cp.PCount) return nullptr;
  const LeadByteRanges *r = &cp.PTable[from->rangeIndex];
  // The count limits the loop in is_lead, so a value outside 1 to 3 is refused before any range is
  // read.
  return r->count >= 1 && r->count <= 3 ? r : nullptr;
}

inline bool is_lead(const LeadByteRanges *r, unsigned char b) {
  for (uint32_t k = 0; k < r->count; ++k)
    if (b >= r->range[k].low && b <= r->range[k].high) return true;
  return false;
}

ReturnCode TranSBCS(Buffers &b, const TableView &sb, uint32_t flags) {
  while (b.i < b.n && b.o < b.size) b.t[b.o++] = XltSBCS(sb, b.s[b.i++], flags);
  // One byte in gives one byte out, so source left over means that the target is full.
  return b.i < b.n ? xecX_W_INVALID_LEN : 0;
}

// Traces the text and returns the code, so that a caller can report and give up in one statement.
ReturnCode fail_dbcs(const char *text) {
  xtr_text(text);
  return xecX_E_DBCS_ERR;
}

// Host mixed source; with substitute, every double-byte character becomes one
// substitution byte and the shift codes are dropped.
ReturnCode HostPCMM(Buffers &b, const TableView &sb, const TableView &db, uint32_t flags,
                    bool hostTarget, bool substitute, unsigned char sub) {
  ReturnCode rc = 0;
  while (rc == 0 && b.i < b.n) {
    unsigned char c = b.s[b.i];
    // The SI of such an empty pair comes round as an ordinary byte in the next pass. An SO that is
    // the last byte does not count as a pair and fails below.
    if (c != SO || (b.i + 1 < b.n && b.s[b.i + 1] == SI)) {
      // Outside a segment; an SO directly closed by SI is two single bytes.
      if (b.o >= b.size) {
        rc = xecX_W_INVALID_LEN;
      } else {
        b.t[b.o++] = XltSBCS(sb, c, flags);
        ++b.i;
      }
      continue;
    }
    if (b.i + 1 >= b.n) {
      rc = fail_dbcs("Conversion failed: source ended without SI");
      break;
    }
    const bool shifts = hostTarget && !substitute;
    if (shifts) {
      // Asks for two bytes although only SO is written now: the second is kept for the SI, which
      // is written however the run ends.
      if (b.o + 2 > b.size) {
        xtr_text("Conversion warning: no room in output for DBCS characters");
        rc = xecX_W_INVALID_LEN;
        break;
      }
      b.t[b.o++] = SO;
    }
    // The run is walked with j while b.i stays on the SO; b.i catches up once the run has ended.
    uint32_t j = b.i + 1;
    for (;;) {
      if (j >= b.n) {
        rc = fail_dbcs("Conversion failed: source ended without SI");
        break;
      }
      // An SI counts as the end only where a character would begin. One found in the second
      // position below means that half a character is missing.
      if (b.s[j] == SI) {
        ++j;
        break;
      }
      if (j + 1 >= b.n) {
        rc = fail_dbcs("Conversion failed: source ended without SI");
        break;
      }
      if (b.s[j + 1] == SI) {
        rc = fail_dbcs("Conversion failed: half DBCS character found");
        break;
      }
      if (substitute) {
        if (b.o >= b.size) {
          xtr_text("Conversion warning: no room in output for SBCS substitute characters");
          rc = xecX_W_INVALID_LEN;
          break;
        }
        b.t[b.o++] = sub;
      } else {
        // Counts the closing SI as well. In a target of 6 bytes, SO and two characters take bytes
        // 0 to 4; a third would need 5 + 2 + 1 = 8, so the run stops and SI goes into byte 5.
        if (b.o + 2 + (shifts ? 1 : 0) > b.size) {
          xtr_text("Conversion warning: no room in output for DBCS characters");
          rc = xecX_W_INVALID_LEN;
          break;
        }
        XltDBCS(db, b.s[j], b.s[j + 1], b.t + b.o);
        b.o += 2;
      }
      j += 2;
    }
    // Room for the SI was kept when the SO was written.
    if (shifts) b.t[b.o++] = SI;
    // On an early exit j stands on the character that failed or did not fit, so the consumed count
    // is exact even in the middle of a run.
    b.i = j;
  }
  return rc;
}

// ASCII-based or directly converted EUC source.
ReturnCode PCHostMM(Buffers &b, const CcsidRecord *from, const TableView &sb, const TableView &db,
                    bool hostTarget, bool substitute, unsigned char sub) {
  const LeadByteRanges *r = lead_bytes(from);
  if (r == nullptr) return fail_dbcs("Conversion failed: RANGE in table.");
  ReturnCode rc = 0;
  while (rc == 0 && b.i < b.n) {
    unsigned char c = b.s[b.i];
    if (!is_lead(r, c)) {
      if (b.o >= b.size) {
        rc = xecX_W_INVALID_LEN;
      } else {
        b.t[b.o++] = XltSBCS(sb, c, 0);
        ++b.i;
      }
      continue;
    }
    if (b.i + 1 >= b.n) {
      rc = fail_dbcs("Conversion failed: MBCS characters in source incomplete.");
    } else if (b.o + 2 > b.size) {
      xtr_text("Conversion warning: no room in output for SO & SI characters");
      rc = xecX_W_INVALID_LEN;
    } else if (substitute) {
      b.t[b.o++] = sub;
      b.i += 2;
    } else if (!hostTarget) {
      XltDBCS(db, c, b.s[b.i + 1], b.t + b.o);
      b.o += 2;
      b.i += 2;
    } else if (b.o + 4 > b.size) {
      // An SO, one character and an SI need four bytes. With only two or three left, an empty
      // shift pair is written, which keeps the target balanced, and the lead byte stays
      // unconsumed.
      b.t[b.o++] = SO;
      b.t[b.o++] = SI;
      xtr_text("Conversion warning: no room in output for DBCS & SI characters");
      rc = xecX_W_INVALID_LEN;
    } else {
      b.t[b.o++] = SO;
      // The first character has already passed the tests for a lead byte, its second byte and
      // room, so the loop can test at the end. Neighbouring double-byte characters share one SO
      // and SI.
      do {
        XltDBCS(db, b.s[b.i], b.s[b.i + 1], b.t + b.o);
        b.o += 2;
        b.i += 2;
      } while (b.i + 1 < b.n && is_lead(r, b.s[b.i]) && b.o + 3 <= b.size);
      // The loop kept a byte for this. In a target of 8 bytes, SO and three characters fill bytes
      // 0 to 6, the last one admitted because 5 + 3 <= 8, and SI takes byte 7. Any reason for
      // stopping is sorted out by the outer loop.
      b.t[b.o++] = SI;
    }
  }
  if (substitute && rc == xecX_W_INVALID_LEN) {
    std::memset(b.t + b.o, 0, b.size - b.o);
    // The zeros count as output, so the length returned to the caller is the full target size.
    b.o = b.size;
  }
  return rc;
}

ReturnCode xxxCodeConv(const Conversion &c, Buffers &b) {
  ConversionLock *lock = conv_lock();
  ReturnCode rc = xxxGetConvLockShr(lock);
  if (rc != 0) return rc;
  // The views hold plain pointers and sizes; 0, identity and substitute all look alike in them,
  // which is why the choice of path below goes by the handle.
  TableView sb = view_of(c.sbcs);
  TableView db = view_of(c.dbcs);
  const bool hostSource = c.from->encoding == xxxENC_HOST;
  const bool hostTarget = c.to->encoding == xxxENC_HOST;
  const unsigned char sub = substitution_byte(c.to->encoding);
  if (c.dbcs == 0)
    rc = TranSBCS(b, sb, c.flags);
  else if (hostSource)
    rc = HostPCMM(b, sb, db, c.flags, hostTarget, c.dbcs == kSubstitute, sub);
  else
    rc = PCHostMM(b, c.from, sb, db, hostTarget, c.dbcs == kSubstitute, sub);
  ReturnCode rel = xxxReleaseConvLockShr(lock);
  return rc != 0 ? rc : rel;
}

/* ---- the character engine --------------------------------------------------- */

constexpr ReturnCode kEnd = 1;  // the source is used up (internal)

// xxxNewCodeConv hands a copy of this to each step and adopts it only once the character has been
// written.
struct CharState {
  const CcsidRecord *from;
  const LeadByteRanges *ranges;
  const CodeSetWidths *widths;
  bool inDbcs;   /* host source: inside SO ... SI */
  bool outDbcs;  /* host target: an SO is open */
};

// One source character from b.i: its normalised value and the bytes it takes,
// shift codes included; kEnd at the end of the source.
ReturnCode normalise(In kind, const Buffers &b, CharState &st, uint32_t &value, uint32_t &used) {
  const unsigned char *s = b.s;
  uint32_t j = b.i;
  // EBCDIC is excepted because running out of bytes is an error there while an SO is still open;
  // its own case decides.
  if (j >= b.n && kind != In::Host) return kEnd;
  switch (kind) {
    case In::Sbcs:
      value = s[j];
      used = 1;
      return 0;
    case In::Host:  // Normalise_Host
      for (;;) {
        if (j >= b.n) {
          if (st.inDbcs) return fail_dbcs("Conversion failed: source ended without SI");
          // Trailing shift codes may have been passed without a character after them; they are
          // part of what was used.
          used = j - b.i;
          return kEnd;
        }
        if (st.inDbcs) {
          if (s[j] == SI) {
            // Goes round again instead of returning, so several shift codes in a row are taken
            // together with the character that follows them.
            st.inDbcs = false;
            ++j;
            continue;
          }
          if (j + 1 >= b.n) return fail_dbcs("Conversion failed: source character incomplete");
          value = (uint32_t{s[j]} << 8) | s[j + 1];
          used = j + 2 - b.i;
          return 0;
        }
        if (s[j] == SO) {
          if (j + 1 >= b.n) return fail_dbcs("Conversion failed: unpaired SO character");
          // SO directly followed by SI is not a shift: SO is returned as a single byte here, and
          // SI in the next call.
          if (s[j + 1] != SI) {
            st.inDbcs = true;
            ++j;
            continue;
          }
        }
        value = s[j];
        used = j + 1 - b.i;
        return 0;
      }
    case In::Pc:  // Normalise_PC
      if (st.ranges == nullptr) return fail_dbcs("Conversion failed: RANGE in table.");
      if (!is_lead(st.ranges, s[j])) {
        value = s[j];
        used = 1;
        return 0;
      }
      if (j + 1 >= b.n) return fail_dbcs("Conversion failed: source character incomplete");
      value = (uint32_t{s[j]} << 8) | s[j + 1];
      used = 2;
      return 0;
    case In::Ucs2:  // Normalise_UCS2: low byte first
      if (j + 1 >= b.n) return xecX_E_DBCS_ERR;
      // The bytes 41 00 give 0x0041. Two-byte characters of the other encodings are put together
      // high byte first.
      value = (uint32_t{s[j + 1]} << 8) | s[j];
      used = 2;
      return 0;
    case In::Utf8: {  // Normalise_UTF8
      unsigned char c0 = s[j];
      uint32_t len;
      if (c0 < 0x80) {
        value = c0;
        used = 1;
        return 0;
      }
      // Two- and three-byte forms cover everything up to 0xFFFF. Longer forms are refused, because
      // the values are carried on as 16-bit characters.
      if ((c0 & 0xE0) == 0xC0)
        len = 2;
      else if ((c0 & 0xF0) == 0xE0)
        len = 3;
      else
        return fail_dbcs("Conversion failed: source character too long");
      if (j + len > b.n) return fail_dbcs("Conversion failed: source character incomplete");
      // Drops the length bits of the lead byte; each following byte then adds six bits. E2 82 AC
      // goes 0x2, 0x82, 0x20AC.
      uint32_t v = c0 & (len == 2 ? 0x1Fu : 0x0Fu);
      for (uint32_t k = 1; k < len; ++k) {
        // A byte that is not 10xxxxxx does not continue the character.
        if ((s[j + k] & 0xC0) != 0x80)
          return fail_dbcs("Conversion failed: source character invalid");
        v = (v << 6) | (s[j + k] & 0x3Fu);
      }
      // The shortest form only: an overlong form would let "/" or NUL through
      // checks made on the converted text under another guise.
      if ((len == 2 && v < 0x80) || (len == 3 && v < 0x800))
        return fail_dbcs("Conversion failed: source character invalid");
      value = v;
      used = len;
      return 0;
    }
    case In::Euc: {  // Normalise_euc
      const CodeSetWidths *w = st.widths;
      if (w == nullptr) return fail_dbcs("Conversion failed: RANGE in table.");
      unsigned char c0 = s[j];
      uint32_t len;
      if (c0 < 0x80) {
        len = 1;
      } else if (c0 == 0x8E) {
        if (w->count < 3) return xecX_E_DBCS_ERR;
        // For the two code sets introduced by 8E and 8F, the width does not include that byte:
        // with width[3] equal to 2, 8F A1 B2 is one character of three bytes, 0x8FA1B2. The width
        // of code set 1 below is the whole length.
        len = 1 + w->width[2];
      } else if (c0 == 0x8F) {
        if (w->count < 4) return xecX_E_DBCS_ERR;
        len = 1 + w->width[3];
      } else {
        if (w->count < 2) return xecX_E_DBCS_ERR;
        len = w->width[1];
      }
      // The value is packed into 32 bits, so a character may not exceed four bytes.
      if (len > 4 || j + len > b.n) return fail_dbcs("Conversion failed: source character incomplete");
      uint32_t v = 0;
      for (uint32_t k = 0; k < len; ++k) v = (v << 8) | s[j + k];
      value = v;
      used = len;
      return 0;
    }
  }
  return xecX_E_CONV_NOT_SUP;
}

uint32_t lookup(Lookup kind, const TableView &v, uint32_t value) {
  const unsigned char *t = v.bytes;
  // A null view passes the value through. Four-to-two keeps the low 16 bits, since its results are
  // never wider than that.
  if (t == nullptr) return kind == Lookup::Xlt4to2 ? (value & 0xFFFFu) : value;
  const unsigned char hi = static_cast<unsigned char>(value >> 8), lo = static_cast<unsigned char>(value);
  uint64_t at;
  switch (kind) {
    case Lookup::None: return value;
    case Lookup::Xlt2to2:
      at = uint64_t{t[hi]} * 512 + uint64_t{lo} * 2;
      return (uint32_t{t[at]} << 8) | t[at + 1];
    case Lookup::Xlt1to2:
      at = uint64_t{lo} * 2;
      return (uint32_t{t[at]} << 8) | t[at + 1];
    // A single-byte character has 0 as its high byte and so uses the row named by t[0], here and
    // in the other two-byte lookups.
    case Lookup::Xlt2to1: return t[uint64_t{t[hi]} * 256 + lo];
    case Lookup::Xlt2to4a:
    case Lookup::Xlt2to4b:
      at = (kind == Lookup::Xlt2to4a ? 1024u : 256u) + uint64_t{t[hi]} * 1024 + uint64_t{lo} * 4;
      return (uint32_t{t[at]} << 24) | (uint32_t{t[at + 1]} << 16) | (uint32_t{t[at + 2]} << 8) | t[at + 3];
    case Lookup::Xlt4to2: {
      const unsigned char b0 = static_cast<unsigned char>(value >> 24);
      const unsigned char b1 = static_cast<unsigned char>(value >> 16);
      // Three steps: b0 picks a first-level block, b1 in it the second-level block, hi in that the
      // final block, and lo the result. If these lead to blocks 1, 2 and 3, a lo of 0x41 is read
      // at 3 * 512 + 130 = 1666. trie_valid has followed the same path, so no bounds are tested
      // here.
      const unsigned char *inner = t + (uint64_t{t[b0]} + 1) * 512;
      uint64_t k1 = block_base(inner) + inner[4 + b1];
      inner = t + k1 * 512;
      uint64_t k2 = block_base(inner) + inner[4 + hi];
      at = k2 * 512 + uint64_t{lo} * 2;
      return (uint32_t{t[at]} << 8) | t[at + 1];
    }
  }
  return value;
}

// Subtracts instead of adding n to b.o, which cannot wrap round because b.o never exceeds b.size.
inline bool room(const Buffers &b, uint32_t n) { return b.size - b.o >= n; }

// Writes one normalised character; xecX_W_INVALID_LEN when it does not fit.
ReturnCode denormalise(Out kind, Buffers &b, CharState &st, uint32_t v) {
  switch (kind) {
    case Out::Sbcs:
      if (!room(b, 1)) return xecX_W_INVALID_LEN;
      b.t[b.o++] = static_cast<unsigned char>(v);
      return 0;
    case Out::Host:  // Denormalise_Host
      if (v <= 0xFF) {
        if (st.outDbcs) {
          // Needs room for the SI and the byte together. If that fails nothing is written, the run
          // stays open, and xxxNewCodeConv closes it with the byte that was kept.
          if (!room(b, 2)) return xecX_W_INVALID_LEN;
          b.t[b.o++] = SI;
          st.outDbcs = false;
        }
        if (!room(b, 1)) return xecX_W_INVALID_LEN;
        b.t[b.o++] = static_cast<unsigned char>(v);
        return 0;
      }
      if (!st.outDbcs) {
        if (!room(b, 2)) return xecX_W_INVALID_LEN;
        b.t[b.o++] = SO;
        st.outDbcs = true;
      }
      // The character and a closing SI, so the target always ends in shift.
      if (!room(b, 3)) {
        // There is always a byte left for this: either SO has just been written with two free, or
        // the previous character left one. In a target of 5 bytes, SO and one character leave two
        // bytes; the next character needs three, so the output ends with SI after 4.
        b.t[b.o++] = SI;
        st.outDbcs = false;
        return xecX_W_INVALID_LEN;
      }
      b.t[b.o++] = static_cast<unsigned char>(v >> 8);
      b.t[b.o++] = static_cast<unsigned char>(v);
      return 0;
    case Out::Pc:
      if (v <= 0xFF) {
        if (!room(b, 1)) return xecX_W_INVALID_LEN;
        b.t[b.o++] = static_cast<unsigned char>(v);
        return 0;
      }
      if (!room(b, 2)) return xecX_W_INVALID_LEN;
      b.t[b.o++] = static_cast<unsigned char>(v >> 8);
      b.t[b.o++] = static_cast<unsigned char>(v);
      return 0;
    case Out::Ucs2:
      if (!room(b, 2)) return xecX_W_INVALID_LEN;
      b.t[b.o++] = static_cast<unsigned char>(v);
      // Low byte first, matching what normalise reads.
      b.t[b.o++] = static_cast<unsigned char>(v >> 8);
      return 0;
    case Out::Utf8:
      v &= 0xFFFFu;
      if (v < 0x80) {
        if (!room(b, 1)) return xecX_W_INVALID_LEN;
        b.t[b.o++] = static_cast<unsigned char>(v);
      } else if (v < 0x800) {
        if (!room(b, 2)) return xecX_W_INVALID_LEN;
        // 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, that is, C3 A9.
        b.t[b.o++] = static_cast<unsigned char>(0xC0 | (v >> 6));
        b.t[b.o++] = static_cast<unsigned char>(0x80 | (v & 0x3F));
      } else {
        if (!room(b, 3)) return xecX_W_INVALID_LEN;
        b.t[b.o++] = static_cast<unsigned char>(0xE0 | (v >> 12));
        b.t[b.o++] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
        b.t[b.o++] = static_cast<unsigned char>(0x80 | (v & 0x3F));
      }
      return 0;
    case Out::Euc: {
      // The length follows from the highest byte that is not zero, so table results shorter than
      // four bytes lose their leading zeros: 0x008FA1B2 is written as 8F A1 B2.
      uint32_t len = v > 0xFFFFFF ? 4 : v > 0xFFFF ? 3 : v > 0xFF ? 2 : 1;
      if (!room(b, len)) return xecX_W_INVALID_LEN;
      for (uint32_t k = len; k-- > 0;) b.t[b.o++] = static_cast<unsigned char>(v >> (8 * k));
      return 0;
    }
  }
  return xecX_E_CONV_NOT_SUP;
}

ReturnCode check_target(ReturnCode rc, const Buffers &b) {
  if (rc == 0 && b.i < b.n) rc = xecX_W_INVALID_LEN;
  if (rc == xecX_E_DBCS_ERR)
    xtrPARMS(KJFN_xcsConvertString, 0,
             "Conversion failed due to DBCS error in input string at byte %d in string",
             static_cast<int>(b.i));
  return rc;
}

ReturnCode xxxNewCodeConv(const Conversion &c, Buffers &b) {
  const uint32_t s = c.from->encoding, d = c.to->encoding;
  // The pair without a routine that OpenConversion let through is refused here, before any lock is
  // taken or output written.
  if (s < 1 || s > 6 || d < 1 || d > 6 || c.routine == nullptr) return xecX_E_CONV_NOT_SUP;
  const Routine &r = *c.routine;
  ConversionLock *lock = conv_lock();
  ReturnCode rc = xxxGetConvLockShr(lock);
  if (rc != 0) return rc;
  TableView table = view_of(c.table);
  rc = xxxReleaseConvLockShr(lock);
  if (rc != 0) return rc;
  xtrPARMS(KJFN_xcsConvertString, 0, "Converting with %s", r.name);

  const XihCodePages &cp = CSCtrl->CodePages;
  CharState st{c.from, nullptr, nullptr, false, false};
  if (r.in == In::Pc) st.ranges = lead_bytes(c.from);
  // Here 0 means that the record has no widths, and position 1 is the first element. If none are
  // found st.widths stays null and normalise refuses the first character.
  if (r.in == In::Euc && c.from->rangeIndex >= 1 && c.from->rangeIndex <= cp.ECount &&
      cp.ETable[c.from->rangeIndex - 1].count >= 1)
    st.widths = &cp.ETable[c.from->rangeIndex - 1];

  for (;;) {
    uint32_t value = 0, used = 0;
    // Working on a copy means that a character which does not fit leaves the source side as it
    // was, shift state included.
    CharState next = st;
    rc = normalise(r.in, b, next, value, used);
    if (rc == kEnd) {
      b.i = b.n;
      rc = 0;
      break;
    }
    if (rc != 0) break;
    rc = denormalise(r.out, b, next, lookup(r.lookup, table, value));
    // Kept even when the character was not written, because denormalise may already have put an SO
    // or SI into the target. Without this the closing step below could add a second SI or leave
    // one out.
    st.outDbcs = next.outDbcs;
    if (rc != 0) break;
    st = next;
    // Only after the write has succeeded, so that on truncation b.i stands at the first character
    // not converted, before any shift codes leading to it.
    b.i += used;
  }
  // A double-byte run in a host target is always closed; its SI was allowed for.
  if (st.outDbcs && b.o < b.size) b.t[b.o++] = SI;
  return check_target(rc, b);
}

/* ---- whole conversions ------------------------------------------------------ */

bool overlaps(const void *a, uint32_t an, const void *b, uint32_t bn) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  // Ranges that merely touch do not overlap: with 10 bytes at 100, a target at 110 fails the test
  // y < x + an. Empty ranges never overlap.
  return an > 0 && bn > 0 && x < y + bn && y < x + an;
}

bool holds_terminator(const unsigned char *t, uint32_t n, uint32_t encoding) {
  if (encoding == xxxENC_UCS2) {
    // Looks at whole characters only. In 41 00 00 42 there are two adjacent zero bytes, but they
    // belong to two different characters.
    for (uint32_t k = 0; k + 1 < n; k += 2)
      if (t[k] == 0 && t[k + 1] == 0) return true;
    return false;
  }
  return std::memchr(t, 0, n) != nullptr;
}

bool only_blanks(const unsigned char *s, uint32_t n, uint32_t encoding) {
  if (encoding == xxxENC_UCS2) {
    // An odd length leaves half a character behind, which cannot be a blank. An empty remainder
    // counts as blank.
    if (n % 2 != 0) return false;
    for (uint32_t k = 0; k < n; k += 2)
      if (s[k] != 0x20 || s[k + 1] != 0x00) return false;
    return true;
  }
  const unsigned char blank = encoding == xxxENC_HOST ? 0x40 : 0x20;
  for (uint32_t k = 0; k < n; ++k)
    if (s[k] != blank) return false;
  return true;
}

// Option 2: blank-fill what is left and accept a truncation that loses only
// blanks or comes after a terminator.
ReturnCode fill_target(const Conversion &c, Buffers &b, ReturnCode rc) {
  // The fill comes before the truncation test because output can stop with a byte free, for
  // instance when a two-byte character did not fit, and the target is to be full in either case.
  if (b.o < b.size) {
    uint32_t free = b.size - b.o;
    if (c.to->encoding == xxxENC_UCS2) {
      if (free % 2 != 0) return xecX_E_TARGET_LEN_ERR;
      for (; b.o < b.size; b.o += 2) {
        b.t[b.o] = 0x20;
        b.t[b.o + 1] = 0x00;
      }
    } else {
      std::memset(b.t + b.o, c.to->encoding == xxxENC_HOST ? 0x40 : 0x20, free);
      b.o = b.size;
    }
  }
  if (rc == xecX_W_INVALID_LEN || rc == xecX_E_DBCS_ERR) {
    // Without a terminator in the output, the lost remainder must be blank in the source's own
    // encoding. An error in a double-byte character is forgiven on the same terms as a truncation.
    if (holds_terminator(b.t, b.o, c.to->encoding) ||
        only_blanks(b.s + b.i, b.n - b.i, c.from->encoding))
      rc = 0;
    else
      rc = xecX_W_TRUNCATION_FAILED;
  }
  return rc;
}

}  // namespace

// On entry *targetLength is the capacity of the target, on return the bytes written, both in bytes
// for every encoding. Partial output is returned with its length when a conversion stops early. An
// empty source succeeds with length 0 and without looking at the CCSIDs, provided the code pages
// have been set up.
extern "C" ReturnCode xcsConvertString(uint32_t fromCcsid, uint32_t toCcsid, const char *source,
                                       uint32_t sourceLength, char *target, uint32_t *targetLength,
                                       uint32_t options) noexcept {
  xtrCEI_ENTRY(KJFN_xcsConvertString);
  ReturnCode rc = 0;
  // Read once at the start, because *targetLength is overwritten with the result.
  const uint32_t size = *targetLength;
  xtrPARMS(KJFN_xcsConvertString, 0,
           "fromCCSID:%d toCCSID:%d, in length:%d, out length:%d options: %8.8X",
           static_cast<int>(fromCcsid), static_cast<int>(toCcsid), static_cast<int>(sourceLength),
           static_cast<int>(size), options);
  Conversion c{};
  if (CSCtrl == nullptr || CSCtrl->CodePages.Root == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else {
    // Equal CCSIDs make OpenConversion answer "identical" at once, so a target of 0 means a plain
    // copy.
    if (toCcsid == 0) {
      toCcsid = fromCcsid;
      xtrPARMS(KJFN_xcsConvertString, 0, "toCCSID was NULL. Setting to %d.", static_cast<int>(toCcsid));
    }
    if (sourceLength == 0) {
      *targetLength = 0;
    } else {
      rc = OpenConversion(fromCcsid, toCcsid, options, c);
    }
  }

  if (sourceLength != 0 && rc == xecX_I_CODESETS_IDENTICAL) {
    uint32_t n = sourceLength < size ? sourceLength : size;
    // memmove, since this path is taken before the overlap test and the two buffers may share
    // storage.
    std::memmove(target, source, n);
    *targetLength = n;
    rc = n < sourceLength ? xecX_W_INVALID_LEN : 0;
  } else if (sourceLength != 0 && rc == 0) {
    unsigned char stackBuffer[kStackBuffer];
    unsigned char *work = reinterpret_cast<unsigned char *>(target);
    void *allocated = nullptr;
    // Converting in place would overwrite source bytes not yet read.
    if (overlaps(source, sourceLength, target, size)) {
      // The work buffer is as large as the target, so the engines meet the same limit and truncate
      // at the same place wherever they write.
      if (size <= kStackBuffer) {
        work = stackBuffer;
      } else {
        ReturnCode r = xcsGetMem(kComponent, xtrFID_INDEX(KJFN_xcsConvertString), size, 0, &allocated);
        // Lack of storage and stop codes go to the caller as they are; anything else is recorded
        // and reported as a failed request.
        if (r == xecS_E_NONE || xcsIsStopCode(r)) {
          rc = r;
        } else if (r != 0) {
          xcsFFSTUnexpectedRC(KJFN_xcsConvertString, 4, r);
          rc = xecX_S_REQUEST_FAILED;
        } else {
          work = static_cast<unsigned char *>(allocated);
        }
      }
    }
    if (rc == 0) {
      Buffers b{reinterpret_cast<const unsigned char *>(source), sourceLength, 0, work, size, 0};
      rc = c.flags != 0 ? xxxCodeConv(c, b) : xxxNewCodeConv(c, b);
      // Filling also applies to a truncated or broken conversion, because fill_target may turn
      // that into success. Other failures keep their code and are not filled.
      if ((options & xcsCONV_FILL_TARGET) != 0 &&
          (rc == 0 || rc == xecX_W_INVALID_LEN || rc == xecX_E_DBCS_ERR))
        rc = fill_target(c, b, rc);
      if (work != reinterpret_cast<unsigned char *>(target)) std::memcpy(target, work, b.o);
      *targetLength = b.o;
    } else {
      *targetLength = 0;
    }
    // Must follow the copy back to the target, as work may point into this storage.
    if (allocated != nullptr) xcsFreeMem(kComponent, allocated);
    xtrPARMS(KJFN_xcsConvertString, 0, "translated out length:%d ", static_cast<int>(*targetLength));
  } else if (rc != 0) {
    *targetLength = 0;
  }
  xtrCEI_EXIT(KJFN_xcsConvertString, rc);
  return rc;
}
