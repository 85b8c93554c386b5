/*
 * The recovery log's files on disk and the records that describe them.
 *
 * All multi-byte integers are in the machine's order (little-endian on
 * x86-64), except LSNs, which are big-endian (log_sequence_numbers.h). The
 * log writer, log creation, the readers and the log dump all read and write
 * exactly these layouts.
 *
 * The log directory (the path the log manager gives, ending in '/') holds
 *   "akjhlctl.lfh"  the control file: two copies of the LFH, copy 0 at file
 *                   offset 0, copy 1 at 4096 (file length 4096 + 3484)
 *   "active/"       the extent directory (mode 0770) with the extent files
 *                   "S<7 digits>.LOG" (extent number mod 10,000,000) and,
 *                   only while a log is being created, the one-byte marker
 *                   "akjhlcrt.sem": a log whose marker exists was never
 *                   completed.
 * Files are created with mode 0660.
 *
 * Extent file: 8192 + ExtSize * 4096 bytes: XHDR copy 0 in the 4096-byte
 * block at 0, copy 1 in the block at 4096 (each block zero after its 68
 * header bytes), then ExtSize LogPages; once its last page was rewritten
 * partial, one LogPage more: that page's newer copy.
 *
 * Log space: extents of E = logsize * 4096 bytes. The extent of an LSN is
 * LSN / E; its slot in the control file's extent table is
 * (LSN - baselsn) / E; page (LSN - baselsn) mod E / 4096; offset in the page
 * (LSN - baselsn) mod 4096. Record bytes take offsets 14..4091 of a page
 * (4078 a page); a record running past 4091 goes on at 14 of the next page,
 * so its next byte's LSN is 19 more than the last byte placed (4 checksum,
 * 14 header, plus one). The first record of a new log has LSN baselsn + 14.
 *
 * Two header copies (control file and extents): a copy is valid when its
 * counter at both ends agrees. A write increments the counter (16 bits,
 * wrapping) and writes the copy not written last. A reader takes the only
 * valid copy, or of two valid ones copy 1 when its counter is the 16-bit
 * successor of copy 0's, else copy 0; none valid is a damaged file.
 */
#ifndef LOG_FORMATS_H
#define LOG_FORMATS_H

#include "log_sequence_numbers.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

#define hlgPAGE_SIZE 4096u
#define hlgPAGE_HEADER 14u
#define hlgPAGE_DATA 4078u      /* record bytes in a page */
#define hlgPAGE_DATA_END 4092u  /* offset of the checksum */
#define hlgPAGE_STEP 19u        /* LSN step from the last byte of a full page to the next byte */
#define hlgEXTENT_HEADER_BYTES 8192u
#define hlgMAX_EXTENTS 64u
#define hlgEXTENT_NUMBER_MODULUS 10000000u
#define hlgFREE_SLOT 0xFFFFFFFFu

#define hlgCONTROL_FILE_NAME "akjhlctl.lfh"
#define hlgEXTENT_DIR_NAME "active"
#define hlgCREATION_MARKER_NAME "akjhlcrt.sem"
#define hlgEXTENT_NAME_TEMPLATE "S0000000.LOG"
#define hlgEXTENT_NAME_LENGTH 13u /* with its terminator */
#define hlgFILE_MODE 0660u
#define hlgDIRECTORY_MODE 0770u

/*
 * HLRH, the logger's record header, in front of every record (20 bytes):
 *   offset size
 *        0    4  lrecsize: record length with these 20 bytes
 *        4    4  "HLRH"
 *        8    2  version 1
 *       10    2  rmid 0
 *       12    8  reserved, zero
 */
typedef struct HLRH {
  uint32_t lrecsize;
  char Eyecatcher[4];
  uint16_t Version;
  uint16_t RmId;
  uint8_t Reserved[8];
} HLRH;

#define hlgHLRH_EYE "HLRH"
#define hlgHLRH_VERSION 1u

/* One entry of the control file's extent table (48 bytes): the extent's
   number (hlgFREE_SLOT for a free slot), the handle of its ExtentControl
   while the queue manager runs (meaningless on disk), 8 reserved bytes. */
typedef struct LogExtentEntry {
  uint32_t ExtNum;
  HSHMEMB Control;
  uint8_t Reserved[8];
} LogExtentEntry;

/*
 * LFH, the log control file header (3484 bytes; field names as the log
 * dump prints them):
 *   offset size
 *        0    2  counter1: write counter of this copy
 *        2    2  FormatVersion 2
 *        4    2  logtype 10 (written at creation, not interpreted)
 *        6    2  logactive: primary extents
 *        8    2  loginactive: secondary extents allowed
 *       10    2  logsize: pages per extent
 *       12    8  baselsn: first byte of extent-table slot 0
 *       20    8  nextlsn: LSN of the next record
 *       28    8  lowtranlsn: restart point of the oldest transaction (null: none)
 *       36    8  minbufflsn: restart point of the last checkpoint
 *       44    8  headlsn: no record below it is kept
 *       52    8  taillsn: last byte written (nextlsn - 1 after a record)
 *       60  260  logfilepath: empty, kept for the log dump
 *      320    2  hflag1 (hlgLFH_*)
 *      322    2  reserved
 *      324    4  HeadExtentID
 *      328    4  LastEID: CId of the newest extent formatted
 *      332    4  LogId: creation time in seconds (GMT), carried by every extent
 *      336    4  LastCommit 0
 *      340   28  FirstArchNum, LastArchNum, nextArcFile, firstRecFile,
 *                firstDlteFile, lastDeleteFile, RecHeadFile (linear-log
 *                archive bookkeeping; 0xFFFFFFFF at creation)
 *      368    2  FileCount: extents in the table
 *      370    2  reserved
 *      372 3072  64 LogExtentEntry; slot i covers baselsn + i*E .. + (i+1)*E - 1
 *     3444    8  frec_trunclsn 0    3452 4 frec_extnum 0    3456 4 reserved
 *     3460    4  LastCId: PId of the extent last checked by the space release
 *     3464    8  frec_readlsn 0     3472 4 onlineBkupEnd 0
 *     3476    4  softmax: log space in bytes
 *     3480    2  counter2: equals counter1 in a valid copy
 *     3482    2  reserved
 */
typedef struct LFH {
  uint16_t counter1;
  uint16_t FormatVersion;
  uint16_t logtype;
  uint16_t logactive;
  uint16_t loginactive;
  uint16_t logsize;
  LSN baselsn;
  LSN nextlsn;
  LSN lowtranlsn;
  LSN minbufflsn;
  LSN headlsn;
  LSN taillsn;
  char logfilepath[260];
  uint16_t hflag1;
  uint16_t Reserved1;
  uint32_t HeadExtentID;
  uint32_t LastEID;
  uint32_t LogId;
  uint32_t LastCommit;
  uint32_t FirstArchNum;
  uint32_t LastArchNum;
  uint32_t nextArcFile;
  uint32_t firstRecFile;
  uint32_t firstDlteFile;
  uint32_t lastDeleteFile;
  uint32_t RecHeadFile;
  uint16_t FileCount;
  uint16_t Reserved2;
  LogExtentEntry Extents[hlgMAX_EXTENTS];
  LSN frec_trunclsn;
  uint32_t frec_extnum;
  uint32_t Reserved3;
  uint32_t LastCId;
  LSN frec_readlsn;
  uint32_t onlineBkupEnd;
  uint32_t softmax;
  uint16_t counter2;
  uint16_t Reserved4;
} LFH;

#define hlgFORMAT_VERSION 2u
#define hlgLOGTYPE_WRITTEN 10u
#define hlgLFH_BYTES 3484u
#define hlgLFH_CHECK_OFFSET 3480u
/* hflag1 */
#define hlgLFH_CONSISTENT 0x0001u
#define hlgLFH_LOG_RETAIN 0x0010u
#define hlgLFH_USER_EXIT 0x0020u
#define hlgLFH_FWD_REC 0x0080u
#define hlgLFH_NO_RETRY 0x1000u
#define hlgLFH_NOT_BUILT 0x8000u

/*
 * XHDR, the extent header (68 bytes; names as the log dump prints them):
 *   offset size
 *        0    2  Chk1: write counter of this copy
 *        2    2  FormatVersion 2 (any other value: the extent is unusable)
 *        4    2  state: 0x1 completely formatted; 0x4 reclaim gives the
 *                extent up; 0x10 a copy brought back by the archive exit,
 *                deleted when closed
 *        6    6  Signature "AKJLOG" (no terminator)
 *       12    4  ExtNum
 *       16    4  ExtSize: pages in the extent
 *       20    4  PageCount: pages in the file (ExtSize once formatted)
 *       24    4  PId: CId of the extent formatted before (0 for the first)
 *       28    4  LogID: LogId of the log it belongs to
 *       32    4  CId: chain identity, the formatting time in seconds (GMT)
 *       36    8  firstlsn: LSN of the extent's first byte
 *       44   20  reserved
 *       64    2  Chk2: equals Chk1 in a valid copy
 *       66    2  reserved
 */
typedef struct XHDR {
  uint16_t Chk1;
  uint16_t FormatVersion;
  uint16_t state;
  char Signature[6];
  uint32_t ExtNum;
  uint32_t ExtSize;
  uint32_t PageCount;
  uint32_t PId;
  uint32_t LogID;
  uint32_t CId;
  LSN firstlsn;
  uint8_t Reserved1[20];
  uint16_t Chk2;
  uint16_t Reserved2;
} XHDR;

#define hlgXHDR_BYTES 68u
#define hlgXHDR_CHECK_OFFSET 64u
#define hlgXHDR_SIGNATURE "AKJLOG"
#define hlgXHDR_FORMATTED 0x0001u
#define hlgXHDR_GIVE_UP 0x0004u
#define hlgXHDR_RETRIEVED 0x0010u

/*
 * LogPage (4096 bytes):
 *   offset size
 *        0    2  used: data bytes, 0..4078
 *        2    2  first record: page offset of the first record that begins
 *                here (14 or more), 0 when only a continuation lies here
 *        4    2  page flags: 0x1 full, 0x2 free (in the buffer ring)
 *        6    8  page LSN: LSN of the last data byte in the page
 *       14 4078  data, bytes 14 .. 14 + used - 1; the rest zero
 *     4092    4  checksum: XOR of the first 1023 words (bytes 0..4091)
 */
typedef struct LogPage {
  uint16_t used;
  uint16_t firstRecord;
  uint16_t flags;
  LSN pageLSN;
  uint8_t data[hlgPAGE_DATA];
  uint32_t checksum;
} LogPage;

#define hlgPAGE_FULL 0x0001u
#define hlgPAGE_FREE 0x0002u

/*
 * LogFileDesc, the descriptor of a file with two header copies (28 bytes;
 * kept in shared memory, used only by the process that opened the file):
 *   offset size
 *        0    2  copy stride 4096
 *        2    2  open flags: 0x1 read-only; 0x2 quiet: a file with no valid
 *                copy is what the caller looks for (an extent whose
 *                formatting never ended), not worth a report
 *        4    4  file descriptor, -1 closed
 *        8    8  mapping address: -1 none, -2 not mapped
 *       16    4  mapping length
 *       20    2  copy written or read last (0 or 1)
 *       22    2  base copy 0
 *       24    2  header length: 3484 control file, 68 extent
 *       26    2  offset of the trailing check word: 3480, 64
 */
typedef struct LogFileDesc {
  uint16_t Stride;
  uint16_t OpenFlags;
  int32_t Fd;
  uint32_t MapLow;
  uint32_t MapHigh;
  uint32_t MapLength;
  uint16_t LastCopy;
  uint16_t BaseCopy;
  uint16_t HeaderLength;
  uint16_t CheckOffset;
} LogFileDesc;

#define hlgDESC_READ_ONLY 0x0001u
#define hlgDESC_QUIET 0x0002u
#define hlgMAP_NONE 0xFFFFFFFFFFFFFFFFull
#define hlgMAP_NOT_MAPPED 0xFFFFFFFFFFFFFFFEull

/* ExtentControl: one block of "HMEMSET" per open extent, its descriptor and
   its current header image; the extent-table entry holds its handle. */
typedef struct ExtentControl {
  LogFileDesc Desc;
  XHDR Header;
} ExtentControl;

/* Initialise a descriptor for the control file or for an extent (closed). */
KJM_EXPORT void sqlpgihb(LogFileDesc *desc) KJM_NOEXCEPT;
KJM_EXPORT void sqlpgixb(LogFileDesc *desc) KJM_NOEXCEPT;
/* The page checksum; zeroes the free data bytes first when 20 or more are free. */
KJM_EXPORT uint32_t sqlpgsum(LogPage *page) KJM_NOEXCEPT;

/*
 * Which header copy a reader takes: 0 or 1, or -1 when neither is valid.
 * valid0 and valid1 tell whether each copy's counters agree.
 */
KJM_EXPORT int hlgChooseHeaderCopy(int valid0, uint16_t counter0, int valid1,
                                   uint16_t counter1) KJM_NOEXCEPT;

/* The file name of an extent number: "S" + number mod 10,000,000 in 7 digits + ".LOG". */
KJM_EXPORT void hlgExtentFileName(uint32_t number, char name[hlgEXTENT_NAME_LENGTH]) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>

static_assert(sizeof(HLRH) == 20 && offsetof(HLRH, Eyecatcher) == 4 && offsetof(HLRH, Version) == 8 &&
                  offsetof(HLRH, RmId) == 10 && offsetof(HLRH, Reserved) == 12,
              "HLRH layout");
static_assert(sizeof(LogExtentEntry) == 48 && offsetof(LogExtentEntry, Control) == 4 &&
                  offsetof(LogExtentEntry, Reserved) == 40,
              "extent-table entry layout");
static_assert(sizeof(LFH) == hlgLFH_BYTES, "the control file header is 3484 bytes");
static_assert(offsetof(LFH, FormatVersion) == 2 && offsetof(LFH, logtype) == 4 &&
                  offsetof(LFH, logactive) == 6 && offsetof(LFH, loginactive) == 8 &&
                  offsetof(LFH, logsize) == 10 && offsetof(LFH, baselsn) == 12 &&
                  offsetof(LFH, nextlsn) == 20 && offsetof(LFH, lowtranlsn) == 28 &&
                  offsetof(LFH, minbufflsn) == 36 && offsetof(LFH, headlsn) == 44 &&
                  offsetof(LFH, taillsn) == 52 && offsetof(LFH, logfilepath) == 60 &&
                  offsetof(LFH, hflag1) == 320 && offsetof(LFH, HeadExtentID) == 324 &&
                  offsetof(LFH, LastEID) == 328 && offsetof(LFH, LogId) == 332 &&
                  offsetof(LFH, LastCommit) == 336 && offsetof(LFH, FirstArchNum) == 340 &&
                  offsetof(LFH, RecHeadFile) == 364 && offsetof(LFH, FileCount) == 368 &&
                  offsetof(LFH, Extents) == 372 && offsetof(LFH, frec_trunclsn) == 3444 &&
                  offsetof(LFH, frec_extnum) == 3452 && offsetof(LFH, LastCId) == 3460 &&
                  offsetof(LFH, frec_readlsn) == 3464 && offsetof(LFH, onlineBkupEnd) == 3472 &&
                  offsetof(LFH, softmax) == 3476 && offsetof(LFH, counter2) == hlgLFH_CHECK_OFFSET,
              "LFH layout");
static_assert(sizeof(XHDR) == hlgXHDR_BYTES && offsetof(XHDR, FormatVersion) == 2 &&
                  offsetof(XHDR, state) == 4 && offsetof(XHDR, Signature) == 6 &&
                  offsetof(XHDR, ExtNum) == 12 && offsetof(XHDR, ExtSize) == 16 &&
                  offsetof(XHDR, PageCount) == 20 && offsetof(XHDR, PId) == 24 &&
                  offsetof(XHDR, LogID) == 28 && offsetof(XHDR, CId) == 32 &&
                  offsetof(XHDR, firstlsn) == 36 && offsetof(XHDR, Chk2) == hlgXHDR_CHECK_OFFSET,
              "XHDR layout");
static_assert(sizeof(LogPage) == hlgPAGE_SIZE && offsetof(LogPage, firstRecord) == 2 &&
                  offsetof(LogPage, flags) == 4 && offsetof(LogPage, pageLSN) == 6 &&
                  offsetof(LogPage, data) == hlgPAGE_HEADER && offsetof(LogPage, checksum) == hlgPAGE_DATA_END,
              "LogPage layout");
static_assert(sizeof(LogFileDesc) == 28 && offsetof(LogFileDesc, Fd) == 4 &&
                  offsetof(LogFileDesc, MapLength) == 16 && offsetof(LogFileDesc, LastCopy) == 20 &&
                  offsetof(LogFileDesc, HeaderLength) == 24 && offsetof(LogFileDesc, CheckOffset) == 26,
              "LogFileDesc layout");
static_assert(sizeof(ExtentControl) == 96 && offsetof(ExtentControl, Header) == 28, "ExtentControl layout");
static_assert(std::is_standard_layout_v<LFH> && std::is_standard_layout_v<XHDR> &&
                  std::is_standard_layout_v<LogPage> && std::is_standard_layout_v<ExtentControl>,
              "log records are plain");

inline uint64_t hlgMapAddress(const LogFileDesc &d) noexcept {
  return (static_cast<uint64_t>(d.MapHigh) << 32) | d.MapLow;
}
inline void hlgSetMapAddress(LogFileDesc &d, uint64_t v) noexcept {
  d.MapLow = static_cast<uint32_t>(v);
  d.MapHigh = static_cast<uint32_t>(v >> 32);
}
#endif

#endif
