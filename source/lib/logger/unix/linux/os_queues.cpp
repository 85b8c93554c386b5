/*
 * The logger's System V message queues (os_primitives.h) on Linux.
 *
 * The caller's message buffer is a u32 length word and the text; the
 * system's is a long type and the text, so every send and receive goes
 * through a buffer of the system's shape and the caller's length word is
 * put back on every path. A queue this layer creates gets as much room as
 * the system grants (Linux gives 16 KiB unless raised), so that a sender
 * seldom meets a full queue; a sender that must never wait sets
 * sqloQUE_SEND_NO_WAIT in the priority word and gets 0x20806833 instead.
 */
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "os_internal.h"
#include "platform_wrappers.h"

namespace {

constexpr size_t kQueueBytes = 1u << 20;  // asked for at creation; granted as far as the system allows
constexpr long kLowestType = 16;

struct SystemMessage {
  long Type;
  char Text[1];
};

std::once_flag seeded;

SystemMessage *system_buffer(size_t text) {
  return static_cast<SystemMessage *>(std::malloc(offsetof(SystemMessage, Text) + (text != 0 ? text : 1)));
}

bool is_numeric_name(const char *name, long *value) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(name, &end, 10);
  *value = v;
  return v != 0 || (end != nullptr && *end == '\0');
}

}  // namespace

extern "C" uint32_t sqlogkey(const char *name) noexcept {
  xtrFNC_ENTRY(KJFN_sqlogkey);
  uint32_t key = 0;
  for (uint32_t i = 0; name != nullptr && i < 16 && name[i] != '\0'; ++i)
    key += static_cast<uint32_t>(static_cast<unsigned char>(name[i])) << (8u * (i % 4u));
  if (key == 0) key = 0xFFFFFFFFu;  // never the private key
  xtrFNC_EXIT(KJFN_sqlogkey, key);
  return key;
}

extern "C" ReturnCode sqlogname(const char *prefix, uint32_t length, char *out) noexcept {
  xtrFNC_ENTRY(KJFN_sqloqgnm);
  std::call_once(seeded, [] { std::srand(static_cast<unsigned>(time(nullptr))); });
  size_t n = 0;
  for (; prefix != nullptr && prefix[n] != '\0' && n < length; ++n) out[n] = prefix[n];
  for (unsigned long sum = static_cast<unsigned long>(std::rand()) + static_cast<unsigned long>(getpid());
       sum != 0 && n < length; sum /= 10)
    out[n++] = static_cast<char>('0' + sum % 10);
  out[n] = '\0';
  xtrFNC_EXIT(KJFN_sqloqgnm, 0);
  return 0;
}

extern "C" ReturnCode sqloique(SqloQueueHandle *handle, char name[sqloQUEUE_NAME_LENGTH]) noexcept {
  xtrFNC_ENTRY(KJFN_sqloique);
  ReturnCode rc = 0;
  long ignored = 0;
  if (handle == nullptr || name == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if (name[0] != '\0') {
    if (is_numeric_name(name, &ignored)) sqlogname("/QUE/", sqloQUEUE_NAME_LENGTH - 1, name);
    rc = hrcE_SQLO_NO_INSTANCE;
  } else {
    const int id = msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) {
      rc = errno == ENOSPC ? hrcE_SQLO_QUE_EXCEED : sqlouerr(sqloINDEX(KJFN_sqloique), 3, static_cast<uint32_t>(errno));
      name[0] = '\0';
    } else {
      struct msqid_ds ds;
      if (msgctl(id, IPC_STAT, &ds) == 0 && ds.msg_qbytes < kQueueBytes) {
        ds.msg_qbytes = kQueueBytes;
        msgctl(id, IPC_SET, &ds);  // refused without the privilege: the default room stays
      }
      *handle = SqloQueueHandle{0, id};
      std::snprintf(name, sqloQUEUE_NAME_LENGTH, "%d", id);
    }
  }
  xtrFNC_EXIT(KJFN_sqloique, rc);
  return rc;
}

extern "C" ReturnCode sqlooque(SqloQueueHandle *handle, const char *name, uint32_t access) noexcept {
  xtrFNC_ENTRY(KJFN_sqlooque);
  ReturnCode rc = 0;
  long id = 0;
  if (handle == nullptr || name == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if (name[0] == '\0') {
    rc = hrcE_SQLO_QUE_INVALID;
  } else if (is_numeric_name(name, &id)) {
    if (id < 0 || id > INT32_MAX) rc = hrcE_SQLO_QUE_INVALID;
    else *handle = SqloQueueHandle{0, static_cast<int32_t>(id)};
  } else {
    const uint32_t key = sqlogkey(name);
    const int q = msgget(static_cast<key_t>(key), access != 0 ? 0200 : 0400);
    if (q >= 0) {
      *handle = SqloQueueHandle{key, q};
    } else {
      switch (errno) {
        case EEXIST: rc = hrcE_SQLO_QUE_DUP; break;
        case ENOSPC: rc = hrcE_SQLO_QUE_EXCEED; break;
        case ENOENT: rc = hrcE_SQLO_QUE_NOT_EXIST; break;
        case EACCES: rc = hrcE_SQLO_QUE_NO_ACCESS; break;
        default: rc = sqlouerr(sqloINDEX(KJFN_sqlooque), 2, static_cast<uint32_t>(errno));
      }
    }
  }
  xtrFNC_EXIT(KJFN_sqlooque, rc);
  return rc;
}

extern "C" ReturnCode sqlocque(SqloQueueHandle *) noexcept {
  xtrFNC_ENTRY(KJFN_sqlocque);
  xtrFNC_EXIT(KJFN_sqlocque, 0);
  return 0;
}

extern "C" ReturnCode sqlodque(SqloQueueHandle *handle) noexcept {
  xtrFNC_ENTRY(KJFN_sqlodque);
  ReturnCode rc = 0;
  if (handle == nullptr) rc = hrcE_BAD_PARAMETER;
  else if (msgctl(handle->Id, IPC_RMID, nullptr) != 0)
    rc = errno == EINVAL ? hrcE_SQLO_QUE_BAD_HANDLE : sqlouerr(sqloINDEX(KJFN_sqlodque), 2, static_cast<uint32_t>(errno));
  xtrFNC_EXIT(KJFN_sqlodque, rc);
  return rc;
}

extern "C" ReturnCode sqlowque(SqloQueueHandle *handle, void *buffer, uint32_t priority) noexcept {
  xtrFNC_ENTRY(KJFN_sqlowque);
  ReturnCode rc = 0;
  if (handle == nullptr || buffer == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else {
    uint32_t length;
    std::memcpy(&length, buffer, sizeof length);
    SystemMessage *m = system_buffer(length);
    if (m == nullptr) {
      rc = hrcE_SQLO_MEM;
    } else {
      m->Type = kLowestType - static_cast<long>(priority & 0xFu);
      std::memcpy(m->Text, static_cast<char *>(buffer) + sizeof length, length);
      xtr_data_detail(hlgCOMPONENT, sqloINDEX(KJFN_sqlowque), 2, handle, sizeof *handle);
      xtr_data_detail(hlgCOMPONENT, sqloINDEX(KJFN_sqlowque), 2, m->Text, length);
      const int flags = (priority & sqloQUE_SEND_NO_WAIT) != 0 ? IPC_NOWAIT : 0;
      int r;
      do {
        r = msgsnd(handle->Id, m, length, flags);
      } while (r != 0 && errno == EINTR);
      if (r != 0) {
        switch (errno) {
          case EAGAIN: rc = hrcE_SQLO_QUE_NOT_SENT; break;
          case EIDRM: rc = hrcE_SQLO_QUE_NOT_EXIST; break;
          case EINVAL: rc = hrcE_SQLO_QUE_BAD_HANDLE; break;
          default: rc = sqlouerr(sqloINDEX(KJFN_sqlowque), 4, static_cast<uint32_t>(errno));
        }
      }
      std::free(m);
    }
    // The caller's buffer is left as it was handed in.
    std::memcpy(buffer, &length, sizeof length);
  }
  xtrFNC_EXIT(KJFN_sqlowque, rc);
  return rc;
}

extern "C" ReturnCode sqlorque2(SqloQueueHandle *handle, void *buffer, uint32_t options, int32_t timeout) noexcept {
  xtrFNC_ENTRY(KJFN_sqlorque);
  ReturnCode rc = 0;
  if (handle == nullptr || buffer == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else {
    if (options & sqloQUE_NO_WAIT) timeout = -1;
    uint32_t capacity;
    std::memcpy(&capacity, buffer, sizeof capacity);
    SystemMessage *m = nullptr;
    if (timeout < -1 || timeout == 0) {
      rc = hrcE_BAD_PARAMETER;
    } else if ((m = system_buffer(capacity)) == nullptr) {
      rc = hrcE_SQLO_MEM;
    } else {
      const long type = (options & sqloQUE_FIFO) != 0 && (options & sqloQUE_PRIORITY) == 0 ? 0 : -kLowestType;
      int flags = (options & sqloQUE_TRUNCATE) != 0 ? MSG_NOERROR : 0;
      if (options & sqloQUE_NO_WAIT) flags |= IPC_NOWAIT;
      struct timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += timeout > 0 ? timeout : 0;
      ssize_t n;
      for (;;) {
        n = msgrcv(handle->Id, m, capacity, type, timeout > 0 ? flags | IPC_NOWAIT : flags);
        if (n >= 0) break;
        if (errno == EINTR && (options & sqloQUE_SIGNALED) == 0) continue;
        if (timeout > 0 && errno == ENOMSG) {
          struct timespec now;
          clock_gettime(CLOCK_MONOTONIC, &now);
          if (now.tv_sec < deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec < deadline.tv_nsec)) {
            struct timespec pause = {0, 10000000};
            nanosleep(&pause, nullptr);
            continue;
          }
          errno = EAGAIN;  // the wait ran out
        }
        break;
      }
      if (n >= 0) {
        std::memcpy(static_cast<char *>(buffer) + sizeof capacity, m->Text, static_cast<size_t>(n));
        const uint32_t got = static_cast<uint32_t>(n);
        std::memcpy(buffer, &got, sizeof got);
        xtr_data_detail(hlgCOMPONENT, sqloINDEX(KJFN_sqlorque), 2, m->Text, got);
      } else {
        switch (errno) {
          case EAGAIN: {
            const uint32_t none = 0;
            std::memcpy(buffer, &none, sizeof none);
            rc = hrcE_SQLO_QUE_TIMEOUT;
            break;
          }
          case E2BIG: rc = hrcE_SQLO_QUE_TOO_BIG; break;
          case ENOMSG: rc = hrcE_SQLO_QUE_NO_MSG; break;
          case EINVAL:
          case EIDRM: rc = hrcE_SQLO_QUE_BAD_HANDLE; break;
          case EINTR: rc = hrcE_SQLO_QUE_SIGNALED; break;
          case EACCES: rc = hrcE_SQLO_QUE_NO_ACCESS; break;
          default: rc = sqlouerr(sqloINDEX(KJFN_sqlorque), 4, static_cast<uint32_t>(errno));
        }
      }
      std::free(m);
    }
  }
  xtrFNC_EXIT(KJFN_sqlorque, rc);
  return rc;
}

extern "C" ReturnCode sqloqque(SqloQueueHandle *handle, uint32_t *count) noexcept {
  xtrFNC_ENTRY(KJFN_sqloqque);
  ReturnCode rc = 0;
  struct msqid_ds ds;
  if (handle == nullptr || count == nullptr) rc = hrcE_BAD_PARAMETER;
  else if (msgctl(handle->Id, IPC_STAT, &ds) != 0)
    rc = errno == EINVAL ? hrcE_SQLO_QUE_BAD_HANDLE : sqlouerr(sqloINDEX(KJFN_sqloqque), 2, static_cast<uint32_t>(errno));
  else *count = static_cast<uint32_t>(ds.msg_qnum);
  xtrFNC_EXIT(KJFN_sqloqque, rc);
  return rc;
}

extern "C" ReturnCode sqloaque(SqloQueueHandle *handle, uint32_t uid, uint32_t mode) noexcept {
  xtrFNC_ENTRY(KJFN_sqloaque);
  ReturnCode rc = 0;
  struct msqid_ds ds;
  struct passwd pw, *found = nullptr;
  char text[1024];
  if (handle == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if (msgctl(handle->Id, IPC_STAT, &ds) != 0) {
    rc = errno == EINVAL ? hrcE_SQLO_QUE_BAD_HANDLE : sqlouerr(sqloINDEX(KJFN_sqloaque), 3, static_cast<uint32_t>(errno));
  } else if (xcsGetpwuid(static_cast<uid_t>(uid), &pw, text, sizeof text, &found) != 0 || found == nullptr) {
    rc = sqlouerr(sqloINDEX(KJFN_sqloaque), 4, uid);
  } else {
    ds.msg_perm.uid = static_cast<uid_t>(uid);
    ds.msg_perm.gid = found->pw_gid;
    ds.msg_perm.mode = static_cast<unsigned short>(mode & 0777u);
    if (msgctl(handle->Id, IPC_SET, &ds) != 0)
      rc = errno == EINVAL ? hrcE_SQLO_QUE_BAD_HANDLE : sqlouerr(sqloINDEX(KJFN_sqloaque), 5, static_cast<uint32_t>(errno));
  }
  xtrFNC_EXIT(KJFN_sqloaque, rc);
  return rc;
}
