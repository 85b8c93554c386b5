/*
 * Traced wrappers over reentrant library calls, the two process-wide locks (the
 * global lock over the connected-subpool list and the module-load lock), and the
 * small services: the pointer probe, the effective-rights check and the sleep.
 *
 * Both locks are private to the process; nothing here survives it. The pointer
 * probe uses the calling thread's own probe context (RecoveryStack), so it must
 * not be nested within another probe of the same thread.
 */
#include <dirent.h>
#include <grp.h>
#include <locale.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <vector>

#include "control_blocks.h"
#include "platform_wrappers.h"
#include "threads.h"
#include "trace.h"

namespace {
// Static initialisation makes both locks usable before any constructor runs. They are default
// mutexes, so they are not recursive: a thread that locks one it already holds waits on itself.
pthread_mutex_t globalLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t loadLock = PTHREAD_MUTEX_INITIALIZER;
// Held by another thread at a fork, either would block the child for ever.
[[maybe_unused]] const int forkHandlerInstalled = pthread_atfork(nullptr, nullptr, [] {
  // This runs in the child, where only the forking thread exists, so no other owner is left to
  // unlock. Each lock is therefore made anew instead of released. Code that forks while holding
  // one finds it free in the child and must not unlock it there.
  pthread_mutex_init(&globalLock, nullptr);
  pthread_mutex_init(&loadLock, nullptr);
});

const void *shown(const void *p) { return p != nullptr ? p : reinterpret_cast<const void *>(0xdeadbeef); }

// The ..._r lookups answer 0 with no entry when there is none; callers want -1.
template <typename T>
int lookup_result(int rc, T **result) {
  // There are three outcomes: an entry found gives 0, no entry gives -1, and a failed lookup gives
  // its positive error number unchanged. ERANGE, for example, passes through, so a caller can tell
  // a buffer that is too small from a missing name and retry with a larger one.
  return (rc == 0 && (result == nullptr || *result == nullptr)) ? -1 : rc;
}
}  // namespace

// Null comes back at the end of the stream, on a read error and for a null stream or entry alike,
// and *result, when given, matches the return value. Threads that share one stream must serialise
// their calls themselves, since readdir's storage belongs to the stream.
extern "C" struct dirent *xcsReaddir(DIR *dirp, struct dirent *entry,
                                     struct dirent **result) noexcept {
  xtrCEI_ENTRY(KJFN_xcsReaddir);
  xtrPARMS(KJFN_xcsReaddir, 0, "dirp(%p) entry(%p) result(%p)", shown(dirp), shown(entry),
           shown(result));
  struct dirent *out = nullptr;
  if (dirp != nullptr && entry != nullptr) {
    // readdir is safe on distinct streams; readdir_r's fixed-size entry is the
    // reason it is deprecated, so the entry is copied by its own length.
    errno = 0;
    struct dirent *e = readdir(dirp);
    if (e != nullptr) {
      // Only the header, the name and its terminator are copied. With d_name at offset 19, as on
      // 64-bit Linux, the name "a.txt" makes 19 + 5 + 1 = 25 bytes. The cap in the next line keeps
      // the copy inside the caller's structure.
      size_t n = offsetof(struct dirent, d_name) + std::strlen(e->d_name) + 1;
      std::memcpy(entry, e, n < sizeof *entry ? n : sizeof *entry);
      out = entry;
    }
  }
  if (result != nullptr) *result = out;
  xtrCEI_EXIT(KJFN_xcsReaddir, out != nullptr ? 0u : 1u);
  return out;
}

// The group database has one read position for the whole process, so grfp is traced and otherwise
// unused. Threads that walk the list at the same time take entries from each other.
extern "C" int xcsSetgrent(FILE *grfp) noexcept {
  xtrCEI_ENTRY(KJFN_xcsSetgrent);
  xtrPARMS(KJFN_xcsSetgrent, 0, "grfp(%p)", static_cast<void *>(grfp));
  // setgrent returns nothing, so errno is the only sign of failure and has to be cleared first.
  errno = 0;
  setgrent();
  int rc = errno != 0 ? -1 : 0;
  xtrCEI_EXIT(KJFN_xcsSetgrent, static_cast<uint32_t>(rc));
  return rc;
}

extern "C" struct group *xcsGetgrent(struct group *result, char *buffer, int buflen,
                                     FILE *grfp) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGetgrent);
  xtrPARMS(KJFN_xcsGetgrent, 0, "result(%p) buffer(%p) buflen(%d) grfp(%p)",
           static_cast<void *>(result), static_cast<void *>(buffer), buflen,
           static_cast<void *>(grfp));
  struct group *out = nullptr;
  errno = 0;
  // The sign is tested before the cast, because a negative buflen would turn into a huge size_t.
  // The strings of a returned entry lie in buffer, which must live as long as the entry is used.
  // End of list, an error and a short buffer all answer null.
  if (buflen <= 0 || getgrent_r(result, buffer, static_cast<size_t>(buflen), &out) != 0)
    out = nullptr;
  xtrCEI_EXIT(KJFN_xcsGetgrent, out != nullptr ? 0u : 1u);
  return out;
}

extern "C" int xcsEndgrent(FILE *grfp) noexcept {
  xtrCEI_ENTRY(KJFN_xcsEndgrent);
  xtrPARMS(KJFN_xcsEndgrent, 0, "grfp(%p)", static_cast<void *>(grfp));
  endgrent();
  xtrCEI_EXIT(KJFN_xcsEndgrent, 0);
  return 0;
}

// The name and member pointers in *grp point into buffer, so the two must be kept together.
extern "C" int xcsGetgrgid(gid_t gid, struct group *grp, char *buffer, size_t size,
                           struct group **result) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGetgrgid);
  xtrPARMS(KJFN_xcsGetgrgid, 0, "gid(%d) grp(%p) buffer(%p) bufsize(%d) result(%p)",
           static_cast<int>(gid), static_cast<void *>(grp), static_cast<void *>(buffer),
           static_cast<int>(size), static_cast<void *>(result));
  errno = 0;
  int rc = lookup_result(getgrgid_r(gid, grp, buffer, size, result), result);
  xtrCEI_EXIT(KJFN_xcsGetgrgid, static_cast<uint32_t>(rc));
  return rc;
}

extern "C" int xcsGetgrnam(const char *name, struct group *grp, char *buffer, size_t size,
                           struct group **result) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGetgrnam);
  xtrPARMS(KJFN_xcsGetgrnam, 0, "name(%s) grp(%p) buffer(%p) bufsize(%d) result(%p)",
           name != nullptr ? name : "(nil)", static_cast<void *>(grp),
           static_cast<void *>(buffer), static_cast<int>(size), static_cast<void *>(result));
  errno = 0;
  int rc = lookup_result(getgrnam_r(name, grp, buffer, size, result), result);
  xtrCEI_EXIT(KJFN_xcsGetgrnam, static_cast<uint32_t>(rc));
  return rc;
}

// As with the group list, the rewind acts on a position shared by the process, and pwfp is only
// traced.
extern "C" int xcsSetpwent(FILE *pwfp) noexcept {
  xtrCEI_ENTRY(KJFN_xcsSetpwent);
  xtrPARMS(KJFN_xcsSetpwent, 0, "pwfp(%p)", static_cast<void *>(pwfp));
  errno = 0;
  setpwent();
  int rc = errno != 0 ? -1 : 0;
  xtrCEI_EXIT(KJFN_xcsSetpwent, static_cast<uint32_t>(rc));
  return rc;
}

extern "C" int xcsEndpwent(FILE *pwfp) noexcept {
  xtrCEI_ENTRY(KJFN_xcsEndpwent);
  xtrPARMS(KJFN_xcsEndpwent, 0, "pwfp(%p)", static_cast<void *>(pwfp));
  endpwent();
  xtrCEI_EXIT(KJFN_xcsEndpwent, 0);
  return 0;
}

extern "C" int xcsGetpwuid(uid_t uid, struct passwd *pwd, char *buffer, size_t size,
                           struct passwd **result) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGetpwuid);
  xtrPARMS(KJFN_xcsGetpwuid, 0, "uid(%d) pwd(%p) buffer(%p) bufsize(%d) result(%p)",
           static_cast<int>(uid), static_cast<void *>(pwd), static_cast<void *>(buffer),
           static_cast<int>(size), static_cast<void *>(result));
  errno = 0;
  int rc = lookup_result(getpwuid_r(uid, pwd, buffer, size, result), result);
  xtrCEI_EXIT(KJFN_xcsGetpwuid, static_cast<uint32_t>(rc));
  return rc;
}

extern "C" int xcsGetpwnam(const char *name, struct passwd *pwd, char *buffer, size_t size,
                           struct passwd **result) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGetpwnam);
  xtrPARMS(KJFN_xcsGetpwnam, 0, "name(%s) pwd(%p) buffer(%p) bufsize(%d) result(%p)",
           name != nullptr ? name : "(nil)", static_cast<void *>(pwd),
           static_cast<void *>(buffer), static_cast<int>(size), static_cast<void *>(result));
  errno = 0;
  int rc = lookup_result(getpwnam_r(name, pwd, buffer, size, result), result);
  xtrCEI_EXIT(KJFN_xcsGetpwnam, static_cast<uint32_t>(rc));
  return rc;
}

extern "C" int xcsStrerror(int errnum, char *buffer, size_t buflen) noexcept {
  xtrCEI_ENTRY(KJFN_xcsStrerror);
  xtrPARMS(KJFN_xcsStrerror, 0, "errnum(%d) buffer(%p) buflen(%d)", errnum,
           static_cast<void *>(buffer), static_cast<int>(buflen));
  // strerrordesc_np is reentrant and, unlike strerror, answers null for a number
  // the system has no text for.
  const char *text = strerrordesc_np(errnum);
  // An unknown number is still a success: the caller gets this fixed text and a return of 0.
  if (text == nullptr) text = "unknown value of errno";
  if (buffer != nullptr && buflen > 0) std::strncpy(buffer, text, buflen);
  xtrCEI_EXIT(KJFN_xcsStrerror, 0);
  return 0;
}

// ctime_r has no length argument: buffer must hold at least 26 bytes, and the text it writes ends
// in a newline.
extern "C" char *xcsCtime(const time_t *clock, char *buffer) noexcept {
  xtrCEI_ENTRY(KJFN_xcsCtime);
  xtrPARMS(KJFN_xcsCtime, 0, "clock(%p) buf(%p)", static_cast<const void *>(clock),
           static_cast<void *>(buffer));
  char *out = ctime_r(clock, buffer);
  xtrCEI_EXIT(KJFN_xcsCtime, out != nullptr ? 0u : 1u);
  return out;
}

extern "C" struct tm *xcsGmtime(const time_t *clock, struct tm *result) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGmtime);
  xtrPARMS(KJFN_xcsGmtime, 0, "clock(%p) res(%p)", static_cast<const void *>(clock),
           static_cast<void *>(result));
  struct tm *out = gmtime_r(clock, result);
  xtrCEI_EXIT(KJFN_xcsGmtime, out != nullptr ? 0u : 1u);
  return out;
}

// Unlike localtime, localtime_r need not look at TZ again, so a changed time zone may call for
// tzset first.
extern "C" struct tm *xcsLocaltime(const time_t *clock, struct tm *result) noexcept {
  xtrCEI_ENTRY(KJFN_xcsLocaltime);
  xtrPARMS(KJFN_xcsLocaltime, 0, "clock(%p) res(%p)", static_cast<const void *>(clock),
           static_cast<void *>(result));
  struct tm *out = localtime_r(clock, result);
  xtrCEI_EXIT(KJFN_xcsLocaltime, out != nullptr ? 0u : 1u);
  return out;
}

extern "C" int xcsSetlocale(int category, const char *locale, char *buffer,
                            size_t buflen) noexcept {
  xtrCEI_ENTRY(KJFN_xcsSetlocale);
  xtrPARMS(KJFN_xcsSetlocale, 0, "category(%d) locale(%s) buffer(%p) buflen(%d)", category,
           locale != nullptr ? locale : "(nil)", static_cast<void *>(buffer),
           static_cast<int>(buflen));
  int rc = -1;
  errno = 0;
  // A null locale only asks for the current name; any other value changes the locale of the whole
  // process. The change is made before the copy is tried, so -1 can also mean that the name did
  // not fit or that there was no buffer.
  const char *name = setlocale(category, locale);
  if (name != nullptr && buffer != nullptr) {
    size_t n = std::strlen(name);
    // Strictly less leaves room for the terminator: the name "C" has n = 1 and needs buflen 2. A
    // name that does not fit is not cut; the buffer stays untouched.
    if (n < buflen) {
      std::memcpy(buffer, name, n + 1);
      rc = 0;
    }
  }
  xtrCEI_EXIT(KJFN_xcsSetlocale, static_cast<uint32_t>(rc));
  return rc;
}

extern "C" int xcsOpenlog(const char *ident, int logopt, int facility, void *syslogdata) noexcept {
  xtrCEI_ENTRY(KJFN_xcsOpenlog);
  xtrPARMS(KJFN_xcsOpenlog, 0, "ident(%s) logopt(%d) facility(%d) syslogdata(%p)",
           ident != nullptr ? ident : "(nil)", logopt, facility, syslogdata);
  // The C library keeps the ident pointer and not a copy of the string, so the string must stay
  // valid and unchanged for as long as messages are logged.
  openlog(ident, logopt, facility);
  xtrCEI_EXIT(KJFN_xcsOpenlog, 0);
  return 0;
}

extern "C" int xcsSyslog(int priority, void *syslogdata, const char *format, ...) noexcept {
  xtrCEI_ENTRY(KJFN_xcsSyslog);
  xtrPARMS(KJFN_xcsSyslog, 0, "priority(%d) syslogdata(%p) format(%s)", priority, syslogdata,
           format != nullptr ? format : "(nil)");
  // A null format logs nothing and still returns 0. Otherwise it is a printf-style format, so
  // message text that may contain percent signs belongs in an argument for %s.
  if (format != nullptr) {
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
  }
  xtrCEI_EXIT(KJFN_xcsSyslog, 0);
  return 0;
}

// ---- pointer probe --------------------------------------------------------------

namespace {

constexpr size_t kProbeStride = 0x20000; // one byte every 128 KB, not every page

// The bytes touched are whatever the caller named; the sanitizer must not
// treat a deliberate probe as a program error.
__attribute__((no_sanitize("address"))) void touch(const volatile char *p, bool write) {
  // Both accesses are volatile, so the compiler cannot drop them as useless. Storing back the byte
  // just read tests write access without bringing in a new value.
  char c = *p;
  if (write) *const_cast<volatile char *>(p) = c;
}

// Both ends are touched first, then one byte per stride between them. A length of 0x50000 touches
// offsets 0, 0x4FFFF, 0x20000 and 0x40000; a length of 0x20000 or less touches only the ends. The
// outcome speaks for those bytes alone.
void touch_range(const char *first, const char *last, bool write) {
  touch(first, write);
  touch(last, write);
  if (static_cast<size_t>(last - first) + 1 > kProbeStride) {
    for (const char *p = first + kProbeStride; p < last; p += kProbeStride) touch(p, write);
  }
}

// Without the exception handler in force a fault would end the process; the
// kernel then tests the bytes for us instead.
bool kernel_probe(const char *p, bool write) {
  char c;
  struct iovec local = {&c, 1};
  struct iovec remote = {const_cast<char *>(p), 1};
  errno = 0;
  // Copying from the process to itself makes the kernel do the access: a bad address comes back as
  // an error instead of raising a signal. The write test then sends the same byte back to where it
  // came from.
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1) return false;
  if (!write) return true;
  errno = 0;
  return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == 1;
}

// Samples the same offsets as touch_range, so both ways of probing judge a range alike; keep the
// two loops in step.
bool kernel_probe_range(const char *first, const char *last, bool write) {
  if (!kernel_probe(first, write) || !kernel_probe(last, write)) return false;
  if (static_cast<size_t>(last - first) + 1 > kProbeStride) {
    for (const char *p = first + kProbeStride; p < last; p += kProbeStride)
      if (!kernel_probe(p, write)) return false;
  }
  return true;
}

// A length of 0 has no last byte; a range that wraps is no range.
bool is_range(const void *address, size_t length) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  // Comparing the last byte with the start finds a wrap: on 64 bits, start 0xFFFFFFFFFFFFFFF0 with
  // length 0x10 ends on the highest address and passes, while 0x11 ends at 0 and fails. Null with
  // a non-zero length passes here and is left to the probe.
  return length != 0 && length <= 0x7FFFFFFFu && start + (length - 1) >= start;
}

bool writes(uint16_t flags) { return (flags & (xcsCHECK_WRITE | xcsCHECK_WRITE_ALT)) != 0; }

}  // namespace

// The answer can be more than was asked of malloc, because blocks are rounded up. The address must
// be null, which gives 0, or the start of a live malloc block.
extern "C" size_t xcsHeapBlockRoom(void *address) noexcept { return malloc_usable_size(address); }

extern "C" ReturnCode xcsCheckPointer(const void *address, size_t length, uint16_t flags) noexcept {
  xtrCEI_ENTRY(KJFN_xcsCheckPointer);
  volatile ReturnCode rc = 0;
  const bool write = writes(flags);
  const char *first = static_cast<const char *>(address);
  if (!is_range(address, length)) {
    rc = xecS_I_ACCESS_DENIED;
  } else {
    const char *last = first + (length - 1);
    ThreadControlBlock *t = xihQueryThreadEntry();
    // CSCtrl is tested before its Signals are read. Any one of the three conditions sends the
    // check to the kernel, since a fault could not be brought back to this function.
    if (t == nullptr || CSCtrl == nullptr || !CSCtrl->Signals.ExceptionInstalled) {
      if (!kernel_probe_range(first, last, write)) rc = xecS_I_ACCESS_DENIED;
    } else {
      RecoveryStack *rs = &t->Recovery;
      // No mask saved: the fault handler puts back the faulting code's own (exception_handler.cpp).
      if (sigsetjmp(rs->ProbeContext, 0) != 0) {
        rc = xecS_I_ACCESS_DENIED; // a fault came back through the probe context
      } else {
        // State announces the probe only after sigsetjmp has filled ProbeContext, so a fault is
        // never directed to a context that is not ready. The touching must stay after both
        // assignments.
        rs->Quiet = 1;
        rs->State = xehSTATE_POINTER_PROBE;
        touch_range(first, last, write);
      }
      // Success and fault both arrive here. The earlier State is not saved but worked out from
      // Top: below 0 no recovery entry is active. This is also why probes cannot nest: an inner
      // one would overwrite ProbeContext and end the probe state of the outer one.
      rs->Quiet = 0;
      rs->State = rs->Top < 0 ? xehSTATE_NONE : xehSTATE_ACTIVE;
    }
  }
  xtrCEI_EXIT(KJFN_xcsCheckPointer, rc);
  return rc;
}

// Traced as the pointer check it stands for.
extern "C" ReturnCode xcsProbeRanges(xcsProbeFn fn, void *arg) noexcept {
  xtrCEI_ENTRY(KJFN_xcsCheckPointer);
  // Refusal is the starting value and turns to 0 only after fn has returned. Being volatile, it
  // keeps a defined value across the jump back from a fault.
  volatile ReturnCode rc = xecS_I_ACCESS_DENIED;
  // Without the fault handler only the kernel can test bytes, one range at a time: the
  // caller's own checks do that.
  ThreadControlBlock *t = xihQueryThreadEntry();
  if (t != nullptr && CSCtrl != nullptr && CSCtrl->Signals.ExceptionInstalled) {
    RecoveryStack *rs = &t->Recovery;
    if (sigsetjmp(rs->ProbeContext, 0) == 0) {
      rs->Quiet = 1;
      rs->State = xehSTATE_POINTER_PROBE;
      // A fault leaves fn by a jump, so locks it took stay held and destructors do not run; fn
      // should hold nothing that needs releasing. It must not call xcsCheckPointer, which would be
      // a nested probe. Whatever it learns has to go through arg, because its normal return alone
      // counts as success.
      fn(arg);
      rc = 0;
    }
    rs->Quiet = 0;
    rs->State = rs->Top < 0 ? xehSTATE_NONE : xehSTATE_ACTIVE;
  }
  xtrCEI_EXIT(KJFN_xcsCheckPointer, rc);
  return rc;
}

// Meant for use inside fn of xcsProbeRanges: it sets up no probe context, so a bad address faults
// right here. It answers 0 without touching anything when the range itself is invalid, and fn must
// pass that on.
extern "C" int xcsTouchRange(const void *address, size_t length, uint16_t flags) noexcept {
  if (!is_range(address, length)) return 0;
  const char *first = static_cast<const char *>(address);
  touch_range(first, first + (length - 1), writes(flags));
  return 1;
}

// ---- effective rights, sleep, locks -------------------------------------------

extern "C" int xufCheckEffectiveRights(const char *path, uint32_t rights) noexcept {
  if (path == nullptr) return -1;
  // With none of the read (4), write (2) or execute (1) bits asked for, only the existence of the
  // path is tested.
  if ((rights & 7u) == 0) {
    errno = 0;
    return access(path, F_OK) == 0 ? 0 : -1;
  }
  uid_t euid = geteuid();
  gid_t egid = getegid();
  struct stat st;
  errno = 0;
  if (stat(path, &st) != 0) return -1;
  if (euid == 0) return 0;
  mode_t need;
  // Just one permission class applies, with the owner first: an owner whose own bits refuse is not
  // helped by wider group or other bits.
  if (st.st_uid == euid) {
    need = ((rights & 4u) ? S_IRUSR : 0) | ((rights & 2u) ? S_IWUSR : 0) | ((rights & 1u) ? S_IXUSR : 0);
  } else {
    bool member = st.st_gid == egid;
    if (!member) {
      gid_t groups[32];
      errno = 0;
      int n = getgroups(32, groups);
      if (n < 0 && errno == EINVAL) {
        // More than 32 supplementary groups: the first 32 are looked at.
        int all = getgroups(0, nullptr);
        std::vector<gid_t> many(all > 0 ? static_cast<size_t>(all) : 0);
        n = all > 0 ? getgroups(all, many.data()) : 0;
        // The full list has to be fetched because getgroups fails rather than cutting it short;
        // the clamp then keeps the copy within the 32 slots of groups.
        if (n > 32) n = 32;
        for (int i = 0; i < n; ++i) groups[i] = many[static_cast<size_t>(i)];
      }
      for (int i = 0; i < n && !member; ++i) member = groups[i] == st.st_gid;
    }
    if (member)
      need = ((rights & 4u) ? S_IRGRP : 0) | ((rights & 2u) ? S_IWGRP : 0) | ((rights & 1u) ? S_IXGRP : 0);
    else
      need = ((rights & 4u) ? S_IROTH : 0) | ((rights & 2u) ? S_IWOTH : 0) | ((rights & 1u) ? S_IXOTH : 0);
  }
  // Every right asked for must be granted. For a group member on mode 0640, rights 4 needs 0040
  // and gives 0; rights 6 needs 0060, finds only 0040 and gives -1.
  return (st.st_mode & need) == need ? 0 : -1;
}

extern "C" ReturnCode xcsSleep(uint32_t seconds) noexcept {
  xtrCEI_ENTRY(KJFN_xcsSleep);
  // A signal handled on this thread must not cut the sleep short.
  struct timespec left = {static_cast<time_t>(seconds), 0};
  // nanosleep writes the unslept time back into left, so each round waits only for the rest: 10
  // seconds interrupted after 4 go on for about 6. Any error other than EINTR ends the loop.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  xtrEstablishTraceStatus();
  xtrCEI_EXIT(KJFN_xcsSleep, 0);
  return 0;
}

// These four return the pthread error number directly, 0 for success, and do not report through
// errno. The thread that locked must be the one that unlocks.
extern "C" int sun_lock_global_np(void) noexcept { return pthread_mutex_lock(&globalLock); }
extern "C" int sun_unlock_global_np(void) noexcept { return pthread_mutex_unlock(&globalLock); }
extern "C" int sun_lock_load_global_np(void) noexcept { return pthread_mutex_lock(&loadLock); }
extern "C" int sun_unlock_load_global_np(void) noexcept { return pthread_mutex_unlock(&loadLock); }
