/*
 * The logger's error conversion (os_primitives.h): errno to return codes by
 * the two fixed tables, and the report of an errno neither table lists.
 * No state, no locks.
 */
#include <cerrno>

#include "ffst.h"
#include "logger/os_primitives.h"
#include "os_internal.h"
#include "trace.h"

// Maps errno values to logger codes through two switches and reports those that the second does
// not list. This one, table A, is a pure lookup whose default is a plain code without a report.
// sqloderr is table B: its default goes through sqlouerr, which writes the report and supplies the
// code. The tables differ, so they cannot be swapped: EBADF is hrcE_SQLO_INVH here and
// hrcE_SQLO_FNEX there.
extern "C" ReturnCode sqlocvterr(int error) noexcept {
  switch (error) {
    case ENOENT: return hrcE_SQLO_FNEX;
    case EIO: return hrcE_SQLO_DERR;
    case EBADF: return hrcE_SQLO_INVH;
    case ENOMEM: return hrcE_SQLO_MEM;
    case EACCES: return hrcE_SQLO_ACCD;
    case EEXIST: return hrcE_SQLO_FEXS;
    case ENOTDIR: return hrcE_SQLO_PATH;
    case EINVAL: return hrcE_SQLO_BPSE;
    case ENFILE: return hrcE_SQLO_FHSL;
    case EMFILE: return hrcE_SQLO_FHNL;
    case ENOSPC: return hrcE_SQLO_DISK;
    default: return hrcE_SQLO_UNEXPECTED_OS_ERROR;
  }
}

// Call it straight after the failed call, before anything else can change errno.
extern "C" ReturnCode sqloerr(void) noexcept { return sqlocvterr(errno); }

extern "C" ReturnCode sqloderr(uint16_t functionIndex, int error) noexcept {
  ReturnCode rc;
  switch (error) {
    case EPERM:
    case ENXIO:
    case EPIPE: rc = hrcE_SQLO_DGFL; break;
    case ENOENT:
    case EBADF: rc = hrcE_SQLO_FNEX; break;
    case EINTR: rc = hrcE_SQLO_INTRP; break;
    case EIO: rc = hrcE_SQLO_DERR; break;
    case ENOMEM: rc = hrcE_SQLO_MEM; break;
    case EACCES: rc = hrcE_SQLO_ACCD; break;
    case EEXIST: rc = hrcE_SQLO_FEXS; break;
    case ENOTDIR: rc = hrcE_SQLO_PATH; break;
    case EISDIR: rc = hrcE_SQLO_DDIR; break;
    case EINVAL: rc = hrcE_SQLO_BPSE; break;
    case ENFILE: rc = hrcE_SQLO_FHSL; break;
    case EMFILE: rc = hrcE_SQLO_FHNL; break;
    case ENOSPC: rc = hrcE_SQLO_DISK; break;
    case ERANGE:
    case ENAMETOOLONG: rc = hrcE_SQLO_RANGE_ERROR; break;
    default: {
      const int saved = errno;
      // sqlouerr reports the current errno, which need not be error: sqlomove passes the code that
      // posix_spawn returned. The caller's value is put back afterwards.
      errno = error;
      rc = sqlouerr(functionIndex, 37, static_cast<uint32_t>(error));
      errno = saved;
    }
  }
  xtr_data(hlgCOMPONENT, functionIndex, &rc, sizeof rc);
  return rc;
}

extern "C" ReturnCode sqlouerr(uint16_t functionIndex, uint32_t probe, uint32_t data) noexcept {
  // Taken before the report is written, as that work may change errno; restored below for the
  // caller.
  const int lastErrno = errno;
  xcsFFST(hlgCOMPONENT, functionIndex, probe, xecF_E_UNEXPECTED_RC, xcsInserts(xecSTOP_ALL),
          xcsDumpList({{"sqlt_errlog_data", &data, sizeof data},
                       {"Last (unguaranteed) errno:", &lastErrno, sizeof lastErrno}}),
          0, 0);
  errno = lastErrno;
  return hrcE_UNEXPECTED_ERROR;
}
