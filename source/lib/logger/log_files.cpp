/*
 * Files with two header copies (the control file and the extents) and the
 * opening and closing of extents (log_engine.h).
 *
 * A header write goes over the copy not written last, with a synchronous
 * write, so a crash in the middle of it tears at most the copy being
 * written: the other still holds the previous header, and a reader takes
 * the valid, newer one (log_formats.h). Records: LogFileDesc and
 * ExtentControl; the caller serialises the use of one descriptor (the
 * writer process is the only one that writes the log's files).
 *
 * An extent may also have a plain descriptor (no O_DSYNC) in the process
 * that asked for one, kept in a table of that process alone (descriptors do
 * not cross processes): the writer's page writes that share one sync go
 * through it. It is closed with the extent.
 */
#include <cstdio>
#include <cstring>

#include "ffst.h"
#include "log_engine.h"
#include "trace.h"

namespace {

constexpr uint32_t kMaxHeader = hlgLFH_BYTES;

// The plain descriptors of this process: the extent (null: a free entry),
// its number and the synchronous descriptor it had when its plain one was
// opened, the plain one.
struct PlainDescriptor {
  const ExtentControl *extent;
  uint32_t number;
  int32_t like;
  int32_t fd;
};
// One per extent slot, the reader's extent and one being replaced.
PlainDescriptor plainDescriptors[hlgMAX_EXTENTS + 2];

void close_plain(const ExtentControl *extent) {
  for (PlainDescriptor &p : plainDescriptors)
    if (p.extent == extent) {
      // Whatever went through it was synced before it counted as written.
      (void)sqloclose(p.fd);
      p = PlainDescriptor{nullptr, 0, -1, -1};
    }
}

uint16_t word_at(const void *header, uint32_t offset) {
  uint16_t w;
  std::memcpy(&w, static_cast<const char *>(header) + offset, sizeof w);
  return w;
}

// Reads one copy; *valid when it was read whole and its counters agree.
ReturnCode Good_LFH(int32_t fd, uint32_t copy, void *buffer, const LogFileDesc *desc, bool *valid) {
  *valid = false;
  ReturnCode rc = sqloseek(fd, static_cast<int32_t>(copy * desc->Stride), sqloSEEK_SET, nullptr);
  if (rc == 0) rc = sqloread(fd, buffer, desc->HeaderLength, nullptr);
  if (rc == hrcE_SQLO_EOF) return 0;  // a short file: this copy was never written
  if (rc == 0) *valid = word_at(buffer, 0) == word_at(buffer, desc->CheckOffset);
  return rc;
}

}  // namespace

extern "C" ReturnCode sqlpgolf(const char *path, void *header, LogFileDesc *desc) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgolf);
  ReturnCode rc = 0;
  int32_t fd = -1;
  if (path == nullptr || header == nullptr || desc == nullptr || desc->HeaderLength < 4 ||
      desc->HeaderLength > kMaxHeader) {
    rc = hrcE_BAD_PARAMETER;
  } else {
    const uint32_t flags = (desc->OpenFlags & hlgDESC_READ_ONLY) != 0
                               ? sqloOPEN_EXISTING | sqloREAD_ONLY
                               : sqloOPEN_EXISTING | sqloREAD_WRITE | sqloSYNC;
    rc = sqloopenp(path, flags, 0, &fd);
    if (rc == hrcE_SQLO_PATH) {
      rc = hrcE_SQLP_BADLOG;
    } else if (rc != 0 && rc != hrcE_SQLO_FNEX) {
      sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgolf), 'N', 0, sizeof rc, &rc);
    }
  }
  if (rc == 0) {
    unsigned char copies[2][kMaxHeader];
    bool valid[2] = {false, false};
    rc = Good_LFH(fd, 0, copies[0], desc, &valid[0]);
    if (rc == 0) rc = Good_LFH(fd, 1, copies[1], desc, &valid[1]);
    if (rc != 0) {
      sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgolf), 'O', 0, sizeof rc, &rc);
    } else {
      const int chosen = hlgChooseHeaderCopy(valid[0], word_at(copies[0], 0), valid[1], word_at(copies[1], 0));
      if (chosen < 0) {
        if ((desc->OpenFlags & hlgDESC_QUIET) == 0)
          sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgolf), 'S', 0, desc->HeaderLength, copies[0]);
        rc = hrcE_SQLP_BADLOG;
      } else {
        std::memcpy(header, copies[chosen], desc->HeaderLength);
        desc->Fd = fd;
        hlgSetMapAddress(*desc, hlgMAP_NONE);
        desc->BaseCopy = 0;
        desc->LastCopy = static_cast<uint16_t>(chosen);
      }
    }
    if (rc != 0) sqloclose(fd);
  }
  xtrFNC_EXIT(KJFN_sqlpgolf, rc);
  return rc;
}

extern "C" ReturnCode sqlpgulf(void *header, LogFileDesc *desc) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgulf);
  ReturnCode rc = 0;
  if (header == nullptr || desc == nullptr || desc->Fd < 0 || (desc->OpenFlags & hlgDESC_READ_ONLY) != 0) {
    rc = xecSTOP_ALL;
  } else {
    auto *bytes = static_cast<unsigned char *>(header);
    const uint16_t counter = static_cast<uint16_t>(word_at(header, 0) + 1u);
    std::memcpy(bytes, &counter, sizeof counter);
    std::memcpy(bytes + desc->CheckOffset, &counter, sizeof counter);
    const uint32_t copy = desc->LastCopy == 0 ? 1u : 0u;
    rc = sqloseek(desc->Fd, static_cast<int32_t>(copy * desc->Stride), sqloSEEK_SET, nullptr);
    if (rc != 0) {
      sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgulf), 'W', 0, sizeof rc, &rc);
    } else if ((rc = sqlowrite(desc->Fd, header, desc->HeaderLength, nullptr)) != 0) {
      sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgulf), 'X', 0, sizeof rc, &rc);
    } else {
      desc->LastCopy = static_cast<uint16_t>(copy);
    }
    if (rc != 0) {
      // A header that may not have reached the disk: the file is of no further use.
      sqloclose(desc->Fd);
      desc->Fd = -1;
    }
  }
  xtrFNC_EXIT(KJFN_sqlpgulf, rc);
  return rc;
}

extern "C" ReturnCode sqlpgclf(LogFileDesc *desc) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgclf);
  ReturnCode rc = 0;
  if (desc != nullptr && desc->Fd >= 0) {
    rc = sqloclose(desc->Fd);
    desc->Fd = -1;
    hlgSetMapAddress(*desc, hlgMAP_NONE);
    if (rc != 0) sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgclf), 49, 0, sizeof rc, &rc);
  }
  xtrFNC_EXIT(KJFN_sqlpgclf, rc);
  return rc;
}

extern "C" ReturnCode sqlpgile(SQLPDBCB *, ExtentControl **extent) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgile);
  ExtentControl *e = nullptr;
  ReturnCode rc = hosAllocateSharedMem(kjlz_krcbp, sizeof(ExtentControl), 0, reinterpret_cast<void **>(&e));
  if (rc == 0) {
    std::memset(e, 0, sizeof *e);
    sqlpgixb(&e->Desc);
    *extent = e;
  }
  xtrFNC_EXIT(KJFN_sqlpgile, rc);
  return rc;
}

/*
 * Extents are read and written through the descriptor alone and never
 * mapped: every byte of the log then passes the file primitives, and a
 * mapping would serve no reader here (the address stays "not mapped").
 */
extern "C" ReturnCode sqlpgole(SQLPDBCB *dbcb, ExtentControl **extent, uint32_t number, uint32_t readOnly) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgole);
  ExtentControl *e = nullptr;
  ReturnCode rc = sqlpgile(dbcb, &e);
  if (rc == 0) {
    char name[hlgEXTENT_NAME_LENGTH];
    hlgExtentFileName(number, name);
    char path[sqloMAX_PATH];
    std::snprintf(path, sizeof path, "%s%s", dbcb->ExtentDir, name);
    if (readOnly) e->Desc.OpenFlags |= hlgDESC_READ_ONLY;
    e->Header.ExtNum = number;
    rc = sqlpgolf(path, &e->Header, &e->Desc);
    if (rc == 0) {
      hlgSetMapAddress(e->Desc, hlgMAP_NOT_MAPPED);
      int32_t size = 0;
      const XHDR &h = e->Header;
      rc = sqloseek(e->Desc.Fd, 0, sqloSEEK_END, &size);
      if (rc == 0 && (size < static_cast<int32_t>(hlgEXTENT_HEADER_BYTES + 1) ||
                      static_cast<uint64_t>(size) < hlgEXTENT_HEADER_BYTES + uint64_t{h.PageCount} * hlgPAGE_SIZE)) {
        rc = hrcE_SQLP_BADLOG;
      } else if (rc == 0 && (h.ExtNum != number || std::memcmp(h.Signature, hlgXHDR_SIGNATURE, 6) != 0 ||
                             h.FormatVersion != hlgFORMAT_VERSION)) {
        rc = hrcE_SQLP_EXT_BAD_FORMAT;
      } else if (rc == 0 && (dbcb->StateFlags & hlgSTATE_ACCEPT_OTHER_LOG) != 0) {
        if ((h.state & hlgXHDR_FORMATTED) == 0) rc = hrcE_SQLP_EXT_NOT_INIT;
      } else if (rc == 0 && h.LogID != dbcb->Live.LogId) {
        rc = hrcE_SQLP_EXT_DBID_INCORR;
      }
      if (rc != 0) {
        sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgole), 'M', 0, sizeof(XHDR), &e->Header);
        sqlpgclf(&e->Desc);
      }
    }
    if (rc != 0) {
      hosFreeSharedMem(kjlz_krcbp, e);
    } else {
      *extent = e;
    }
  }
  xtrFNC_EXIT(KJFN_sqlpgole, rc);
  return rc;
}

extern "C" int32_t hliPlainExtentDescriptor(SQLPDBCB *dbcb, ExtentControl *extent) noexcept {
  if (extent == nullptr || extent->Desc.Fd < 0 || (extent->Desc.OpenFlags & hlgDESC_READ_ONLY) != 0) return -1;
  for (const PlainDescriptor &p : plainDescriptors)
    if (p.extent == extent && p.number == extent->Header.ExtNum && p.like == extent->Desc.Fd) return p.fd;
  // One kept for a block since freed and reused, or for a descriptor since
  // closed and reopened, is of no use now.
  close_plain(extent);
  PlainDescriptor *free = nullptr;
  for (PlainDescriptor &p : plainDescriptors)
    if (p.extent == nullptr) {
      free = &p;
      break;
    }
  if (free == nullptr) return -1;
  char name[hlgEXTENT_NAME_LENGTH];
  hlgExtentFileName(extent->Header.ExtNum, name);
  char path[sqloMAX_PATH];
  std::snprintf(path, sizeof path, "%s%s", dbcb->ExtentDir, name);
  int32_t fd = -1;
  if (sqloopensame(path, extent->Desc.Fd, &fd) != 0) return -1;
  *free = PlainDescriptor{extent, extent->Header.ExtNum, extent->Desc.Fd, fd};
  return fd;
}

extern "C" ReturnCode sqlpgcle(SQLPDBCB *, ExtentControl *extent) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgcle);
  ReturnCode rc = 0;
  if (extent != nullptr) {
    close_plain(extent);
    rc = sqlpgclf(&extent->Desc);
    ReturnCode r = hosFreeSharedMem(kjlz_krcbp, extent);
    if (rc == 0) rc = r;
  }
  xtrFNC_EXIT(KJFN_sqlpgcle, rc);
  return rc;
}
