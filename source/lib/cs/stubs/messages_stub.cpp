// Stand-in for the message catalogue and error logs: a message shows as its
// number and inserts, on standard error or appended to the machine's error log.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "messages.h"
#include "paths.h"

namespace {

// Turns a message number and its inserts into one text line, which xcsGetMessage leaves in the
// caller's buffer and xcsDisplayMessageForSubpool writes to a descriptor. The low 16 bits give the
// AKJ number: 0x20006109 starts with "AKJ6109". Null comments print as empty strings, because %s
// needs a valid pointer.
int format_message(ReturnCode message, const MessageInserts &in, char *buffer, size_t length) {
  return std::snprintf(buffer, length, "AKJ%04X: message %08X inserts %u %u '%s' '%s' '%s'\n",
                       message & 0xFFFFu, message, in.Arith1, in.Arith2,
                       in.Comment1 ? in.Comment1 : "", in.Comment2 ? in.Comment2 : "",
                       in.Comment3 ? in.Comment3 : "");
}

}  // namespace

extern "C" ReturnCode xcsGetMessage(ReturnCode message, uint32_t, MessageInserts inserts,
                                    char *buffer, uint32_t length, char **explanation,
                                    char **action) noexcept {
  if (buffer == nullptr || length == 0) return xecE_E_INVALID_BUFFLEN;
  format_message(message, inserts, buffer, length);
  // Static, so the pointers handed out outlive the call; both outputs share this byte, and it must
  // not be freed.
  static char empty[1] = "";
  if (explanation != nullptr) *explanation = empty;
  if (action != nullptr) *action = empty;
  return 0;
}

extern "C" ReturnCode xcsDisplayMessageForSubpool(SubpoolHandle, ReturnCode message,
                                                  MessageInserts inserts,
                                                  uint32_t destination) noexcept {
  char text[1024];
  int n = format_message(message, inserts, text, sizeof text);
  if (n < 0) return 0;
  // Measured in the buffer, because n is the untruncated length and can exceed the 1023 characters
  // kept.
  size_t len = std::strlen(text);
  if (destination == xcsDEST_STDERR || destination == xcsDEST_STDERR_DATED) {
    ssize_t w = write(STDERR_FILENO, text, len);
    (void)w;
    return 0;
  }
  if (destination >= xcsDEST_ERRLOG_1 && destination <= xcsDEST_ERRLOG_10) {
    char path[XCS_MAX_PATH];
    if (xcsBuildPath(xcsPATH_ERRORS, "AKJERR01.LOG", path, sizeof path) == 0) {
      // O_APPEND puts each write at the current end of the file, even when several processes log.
      int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
      if (fd >= 0) {
        ssize_t w = write(fd, text, len);
        (void)w;
        close(fd);
      }
    }
    return 0;
  }
  return xecE_S_INVALID_MTYPE;
}
