/*
 * Catalogue messages: the text of a message with its inserts, laid out in lines,
 * and its delivery to the standard error stream or to an error log; the yes/no
 * prompt of the control commands and the copyright statement.
 *
 * Locks: the process's error-log mutex (a thread mutex created on first use and
 * kept) serialises the entries of its threads; the error-log module's file locks
 * serialise processes. The mutex is taken only when the common services are
 * initialised, and is the innermost lock of whoever calls here: a first-failure
 * report raised while it is held writes its own entries on the same thread,
 * which the recursive mutex lets through.
 *
 * Texts are converted from the catalogue's code page (its message 1) to the
 * process's; the inserts, given in the process's code page, go in afterwards.
 *
 * Nothing is kept between calls but the mutex: the catalogue and the log files
 * are opened and closed for every message.
 */
#include <pthread.h>
#include <unistd.h>
#include <wchar.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "code_page_conversion.h"
#include "code_pages.h"
#include "common_services.h"
#include "control_blocks.h"
#include "dates.h"
#include "ffst.h"
#include "messages.h"
#include "private_storage.h"
#include "thread_mutexes.h"
#include "trace.h"
#include "unix/linux/error_logs.h"
#include "unix/linux/message_catalogue.h"

namespace {

constexpr char kSectionSeparator = 0x14;
constexpr size_t kLineWidth = 80;
constexpr uint32_t kDisplayBuffer = 6001;
constexpr uint32_t kDefaultProcessCcsid = 850;
constexpr uint32_t kControlBits = 0x1Fu;

constexpr const char kNoCatalogueText[] =
    "Veltrane was unable to open a message catalog to display an error message for message id "
    "hexadecimal %6, with inserts %1, %2, %3, %4, and %5.\n";
constexpr const char kNoMessageText[] =
    "Veltrane was unable to display an error message for message id hexadecimal %6, with "
    "inserts %1, %2, %3, %4 and %5.\n";

constexpr uint32_t kDoubleByteCcsids[] = {932, 938, 942, 943, 948, 950, 954, 964, 1381, 1383, 1386, 5050, 33722};

// Set while this thread is inside a temporary start of the common services, so
// that a message raised by that start does not start them again.
thread_local bool startingServices = false;

std::mutex errorLogMutexCreation;
// Held by another thread at a fork, it would block the child's first message.
[[maybe_unused]] const int forkHandlerInstalled =
    pthread_atfork(nullptr, nullptr, [] { new (&errorLogMutexCreation) std::mutex; });
ThreadMutex errorLogMutex = nullptr;

bool is_double_byte_ccsid(uint32_t ccsid) {
  for (uint32_t c : kDoubleByteCcsids)
    if (c == ccsid) return true;
  return false;
}

uint32_t process_ccsid() {
  return (CSCtrl != nullptr && CSCtrl->ProcessCcsid != 0) ? CSCtrl->ProcessCcsid : kDefaultProcessCcsid;
}

// The catalogue key: the four hexadecimal digits read as a decimal number.
int catalogue_key(uint32_t message) {
  uint32_t n = message & 0xFFFFu;
  return static_cast<int>((n >> 12) * 1000 + ((n >> 8) & 0xF) * 100 + ((n >> 4) & 0xF) * 10 + (n & 0xF));
}

// What the catalogue's CCSID (message 1) is worth.
enum class CatalogueCcsid {
  Valid,    // a code page of the CCSID table: the texts are converted from it
  Invalid,  // not a number, or no code page: the texts are used as they stand
  Unjudged  // the code pages are not set up yet (a message of their own set-up)
};

CatalogueCcsid judge_catalogue_ccsid(const char *text, uint32_t *ccsid) {
  if (text == nullptr) return CatalogueCcsid::Invalid;
  char *end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || value <= 0 || value > 0xFFFF) return CatalogueCcsid::Invalid;
  while (*end == ' ' || *end == '\n') ++end;
  if (*end != '\0') return CatalogueCcsid::Invalid;
  *ccsid = static_cast<uint32_t>(value);
  uint32_t type[2];
  // Expected: 0; xecX_E_INVALID_CCSID, not in the table; xecC_E_NOT_INIT, no table yet.
  ReturnCode rc = xcsQueryCCSIDType(*ccsid, type);
  if (rc == 0) return CatalogueCcsid::Valid;
  return rc == xecC_E_NOT_INIT ? CatalogueCcsid::Unjudged : CatalogueCcsid::Invalid;
}

// Turns one section of catalogue text from the code page from (0: none, the
// text is used as it stands) into the process's. The result: 0;
// xecE_W_TEXT_TRUNCATED when not all of it fitted; any other code is the
// conversion's own, and out is then the text unconverted.
ReturnCode convert_catalogue_text(uint32_t from, uint32_t to, std::string_view in, std::string &out) {
  if (from == 0 || in.empty()) {
    out.assign(in);
    return 0;
  }
  // Room for the widest growth: one byte of a single-byte page becomes at most
  // three of UTF-8, one of UTF-8 two of UCS-2.
  out.assign(in.size() * 4 + 4, '\0');
  uint32_t produced = static_cast<uint32_t>(out.size());
  // Expected: 0; xecX_W_INVALID_LEN, the target was too short.
  ReturnCode rc = xcsConvertString(from, to, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                                   &produced, 0);
  if (rc == 0 || rc == xecX_W_INVALID_LEN) {
    out.resize(produced < out.size() ? produced : out.size());
    return rc == 0 ? 0u : static_cast<ReturnCode>(xecE_W_TEXT_TRUNCATED);
  }
  out.assign(in);
  return rc;
}

std::string number_text(const char *format, long value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string replace_inserts(std::string_view text, ReturnCode message, const MessageInserts &in) {
  std::string out;
  out.reserve(text.size() + 64);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '%' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char d = text[i + 1];
    const char *comment = nullptr;
    switch (d) {
      case '1':
        out += number_text("%ld", static_cast<long>(static_cast<int32_t>(in.Arith1)));
        break;
      case '2':
        out += number_text("%ld", static_cast<long>(static_cast<int32_t>(in.Arith2)));
        break;
      case '3':
        comment = in.Comment1;
        break;
      case '4':
        comment = in.Comment2;
        break;
      case '5':
        comment = in.Comment3;
        break;
      case '6':
        out += number_text("%lX", static_cast<long>(message));
        break;
      case '7':
        out += number_text("%lX", static_cast<long>(in.Arith1));
        break;
      case '8':
        out += number_text("%lX", static_cast<long>(in.Arith2));
        break;
      default:
        out += c;  // any other character after '%' stays as it is
        continue;
    }
    if (comment != nullptr) out += comment;
    ++i;
  }
  return out;
}

size_t char_length(std::string_view text, size_t at, bool doubleByte) {
  if (!doubleByte) return 1;
  mbstate_t state{};
  size_t n = mbrlen(text.data() + at, text.size() - at, &state);
  return (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) ? 1 : n;
}

// Lays one section out in lines: the layout codes are replaced, and a line that
// reaches 80 columns is broken at its latest break point.
std::string lay_out(std::string_view text, uint32_t control, bool doubleByte) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t column = 0;
  size_t breakAt = std::string::npos;
  bool breakIsBlank = false, bullet = false, previousDouble = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&' && i + 2 < text.size() && text[i + 2] == ' ' &&
        (text[i + 1] == 'P' || text[i + 1] == 'N' || text[i + 1] == 'B')) {
      out += text[i + 1] == 'P' ? "\n\n" : "\n";
      if (text[i + 1] == 'B') bullet = true;
      column = 0;
      breakAt = std::string::npos;
      previousDouble = false;
      i += 3;
      continue;
    }
    if (text[i] == '\n') {
      out += '\n';
      column = 0;
      breakAt = std::string::npos;
      previousDouble = false;
      ++i;
      continue;
    }
    const size_t n = char_length(text, i, doubleByte);
    const bool isDouble = doubleByte && n >= 2;
    if (text[i] == ' ' && doubleByte && previousDouble && i + 1 < text.size() &&
        char_length(text, i + 1, true) >= 2) {
      ++i;  // a blank between two double-byte characters is dropped
      continue;
    }
    if (text[i] == ' ') {
      breakAt = out.size();
      breakIsBlank = true;
    } else if (isDouble && (control & xcsMSG_DBCS_BREAK)) {
      breakAt = out.size();
      breakIsBlank = false;
    }
    out.append(text.substr(i, n));
    column += n;
    i += n;
    previousDouble = isDouble;
    if (column >= kLineWidth && breakAt != std::string::npos) {
      size_t lineStart;
      if (breakIsBlank) {
        out[breakAt] = '\n';
        lineStart = breakAt + 1;
      } else {
        out.insert(breakAt, 1, '\n');
        lineStart = breakAt + 1;
      }
      if (bullet) out.insert(lineStart, "  ");
      column = out.size() - lineStart;
      breakAt = std::string::npos;
    }
  }
  return out;
}

// The stronger of two results of xcsGetMessage: no catalogue, then a bad CCSID,
// then a cut text, then a replacement text.
int strength(ReturnCode rc) {
  switch (rc) {
    case xecE_E_MSG_FILE_NOT_LOADED:
      return 4;
    case xecE_E_MSG_FILE_CORRUPTED:
      return 3;
    case xecE_W_TEXT_TRUNCATED:
      return 2;
    case xecE_W_DEFAULT_TEXT_SUBSTITUTED:
      return 1;
    default:
      return 0;
  }
}

void note(ReturnCode *rc, ReturnCode code) {
  if (strength(code) > strength(*rc)) *rc = code;
}

// The message text of the catalogue (all sections), the number it is shown as,
// the catalogue's CCSID and the code page to convert the text from: 0 for the
// built-in texts, which are in the process's own already, and for a catalogue
// whose code page is unknown or not yet known, which is used as it stands (its
// failure is the result already; converting from it would fail again and
// raise a report for every message).
void catalogue_text(std::string &text, uint32_t *shownAs, uint32_t *ccsid, uint32_t *convertFrom,
                    ReturnCode *rc) {
  nl_catd catalogue;
  *convertFrom = 0;
  if (!xee::OpenCatalogue(&catalogue)) {
    text = kNoCatalogueText;
    note(rc, xecE_E_MSG_FILE_NOT_LOADED);
    return;
  }
  const CatalogueCcsid judged =
      judge_catalogue_ccsid(xee::CatalogueText(catalogue, xee::kCatalogueCcsidKey), ccsid);
  if (judged == CatalogueCcsid::Invalid) note(rc, xecE_E_MSG_FILE_CORRUPTED);
  const char *found = xee::CatalogueText(catalogue, catalogue_key(*shownAs));
  if (found == nullptr) {
    note(rc, xecE_W_DEFAULT_TEXT_SUBSTITUTED);
    *shownAs = xcsMSG_MISSING_MESSAGE;
    found = xee::CatalogueText(catalogue, catalogue_key(*shownAs));
  }
  if (found != nullptr) {
    text = found;
    if (judged == CatalogueCcsid::Valid) *convertFrom = *ccsid;
  } else {
    text = kNoMessageText;
  }
  xee::CloseCatalogue(catalogue);
}

ReturnCode get_message(ReturnCode message, uint32_t control, const MessageInserts &inserts, char *buffer,
                       uint32_t length, char **explanation, char **action) {
  ReturnCode rc = 0;
  uint32_t shownAs = message;
  if (message & xecRC_NO_MESSAGE_BIT) {
    shownAs = xcsMSG_MISSING_MESSAGE;
    note(&rc, xecE_W_DEFAULT_TEXT_SUBSTITUTED);
  }
  std::string raw;
  uint32_t ccsid = 0, convertFrom = 0;
  catalogue_text(raw, &shownAs, &ccsid, &convertFrom, &rc);

  const size_t wanted = action != nullptr ? 3 : explanation != nullptr ? 2 : 1;
  std::string_view rest(raw);
  std::string sections[3];
  size_t present = 0;
  const uint32_t target = process_ccsid();
  const bool doubleByte = is_double_byte_ccsid(target);
  for (; present < wanted; ++present) {
    size_t end = rest.find(kSectionSeparator);
    std::string_view piece = rest.substr(0, end);
    std::string converted;
    ReturnCode crc = convert_catalogue_text(convertFrom, target, piece, converted);
    if (crc == xecE_W_TEXT_TRUNCATED) {
      note(&rc, xecE_W_TEXT_TRUNCATED);
    } else if (crc != 0) {
      // One report for the message: the sections after it stay unconverted.
      convertFrom = 0;
      char info[96];
      std::snprintf(info, sizeof info, "Cat CCSID %d, user CCSID %d, message ID '%08X'X",
                    static_cast<int>(ccsid), static_cast<int>(target), message);
      xcsFFST(23, xtrFID_INDEX(KJFN_xcsGetMessage), 1, xecF_E_UNEXPECTED_RC, xcsInserts(crc),
              xcsDumpList({{"message information", info, static_cast<uint32_t>(std::strlen(info))}}), 0, 0);
    }
    std::string text = replace_inserts(converted, message, inserts);
    if (present == 0 && (control & 3u) == xcsMSG_PREFIX) {
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "AKJ%04X: ", shownAs & 0xFFFFu);
      text.insert(0, prefix);
    }
    text = lay_out(text, control, doubleByte);
    if (control & xcsMSG_NO_NEWLINE) {
      if (!text.empty() && text.back() == '\n') text.pop_back();
    } else if (text.empty() || text.back() != '\n') {
      text += '\n';
    }
    sections[present] = std::move(text);
    if (end == std::string_view::npos) {
      ++present;
      break;
    }
    rest.remove_prefix(end + 1);
  }

  // Sections one after the other, each with its NUL; what does not fit is cut.
  char *starts[3] = {nullptr, nullptr, nullptr};
  size_t at = 0;
  for (size_t i = 0; i < present; ++i) {
    if (at >= length) {
      note(&rc, xecE_W_TEXT_TRUNCATED);
      break;
    }
    starts[i] = buffer + at;
    size_t room = length - at - 1;
    size_t n = sections[i].size();
    if (n > room) {
      n = room;
      note(&rc, xecE_W_TEXT_TRUNCATED);
    }
    std::memcpy(buffer + at, sections[i].data(), n);
    buffer[at + n] = '\0';
    at += n + 1;
  }
  // An absent (or cut) section is the empty text at the end of what was written.
  char *empty = at > 0 ? buffer + at - 1 : buffer;
  if (explanation != nullptr) *explanation = (present > 1 && starts[1] != nullptr) ? starts[1] : empty;
  if (action != nullptr) *action = (present > 2 && starts[2] != nullptr) ? starts[2] : empty;
  return rc;
}

bool write_all(int fd, const char *text, size_t length) {
  while (length > 0) {
    errno = 0;
    ssize_t w = write(fd, text, length);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    text += w;
    length -= static_cast<size_t>(w);
  }
  return true;
}

bool is_log_destination(uint32_t destination) {
  return destination == xcsDEST_ERRLOG_1 || destination == xcsDEST_ERRLOG_2 ||
         destination == xcsDEST_ERRLOG_4 || destination == xcsDEST_ERRLOG_8 ||
         destination == xcsDEST_ERRLOG_10;
}

bool is_stderr_destination(uint32_t destination) {
  return destination == xcsDEST_STDERR || destination == xcsDEST_STDERR_DATED;
}

// A catalogue text used as a word or a heading: without prefix and inserts.
std::string plain_text(uint32_t message, uint32_t control) {
  char text[256];
  text[0] = '\0';
  xcsGetMessage(message, control, xcsInserts(), text, sizeof text, nullptr, nullptr);
  return text;
}

ThreadMutex error_log_mutex() {
  std::lock_guard<std::mutex> guard(errorLogMutexCreation);
  if (errorLogMutex == nullptr) {
    ReturnCode rc = xcsCreateThreadMutexSem(&errorLogMutex, 0);
    if (rc != 0) {
      xcsFFSTUnexpectedRC(KJFN_xcsDisplayMessageForSubpool, 4, rc);
      errorLogMutex = nullptr;
    }
  }
  return errorLogMutex;
}

ReturnCode write_error_log(SubpoolHandle subpool, const char *date, const char *time, const char *text,
                           const char *explanation, const char *action) {
  std::string entry;
  entry.reserve(std::strlen(text) + std::strlen(explanation) + std::strlen(action) + 256);
  entry.append(date).append(" ").append(time).append("\n");
  entry.append(text);
  if (entry.back() != '\n') entry += '\n';
  if (explanation[0] != '\0' || action[0] != '\0') {
    entry += '\n';
    entry += plain_text(xcsMSG_EXPLANATION_HEADING, xcsMSG_NO_PREFIX);
    entry += explanation;
    entry += plain_text(xcsMSG_ACTION_HEADING, xcsMSG_NO_PREFIX);
    entry += action;
  }
  entry.append(79, '-').append("\n");

  ThreadMutex mutex = nullptr;
  if (CSCtrl != nullptr && CSCtrl->Initialised) {
    mutex = error_log_mutex();
    if (mutex != nullptr && xcsRequestThreadMutexSem(mutex, 1) != 0) mutex = nullptr;
  }
  char dir[XCS_MAX_PATH], machine[XCS_MAX_PATH];
  bool wide = true;
  xee::ErrorLogDirectory(subpool, dir, sizeof dir, &wide);
  xee::ErrorLogs logs;
  ReturnCode rc = xee::OpenFiles(dir, wide, true, &logs);
  xee::MachineErrorLogDirectory(machine, sizeof machine);
  if (rc != 0 && std::strcmp(dir, machine) != 0) {
    // The queue manager's logs refused the entry (reported once, above): the
    // machine's logs take it, which are open to every user.
    rc = xee::OpenFiles(machine, true, false, &logs);
  }
  if (rc == 0) {
    xee::xeiWrite(&logs, entry.data(), entry.size());
    rc = xee::CloseFiles(&logs);
  } else {
    // The machine's logs refused it too (a FIFO, link or second name planted there):
    // the last destination is standard error, so that nothing is lost.
    write_all(STDERR_FILENO, entry.data(), entry.size());
    rc = 0;
  }
  if (mutex != nullptr) xcsReleaseThreadMutexSem(mutex);
  return rc;
}

ReturnCode display(SubpoolHandle subpool, ReturnCode message, const MessageInserts &inserts,
                   uint32_t destination) {
  if (!is_stderr_destination(destination) && !is_log_destination(destination))
    return xecE_S_INVALID_MTYPE;
  void *storage = nullptr;
  ReturnCode rc = xcsGetMem(23, KJFN_xcsDisplayMessageForSubpool, kDisplayBuffer, 0, &storage);
  if (rc != 0) return rc;
  char *buffer = static_cast<char *>(storage);
  const uint32_t cls = xecRC_CLASS(message);
  uint32_t control = xcsMSG_PREFIX | xcsMSG_DBCS_BREAK;
  if (is_stderr_destination(destination) && (cls == xecCLASS_INFO || cls == xecCLASS_WARNING))
    control = xcsMSG_NO_PREFIX | xcsMSG_DBCS_BREAK;
  char *explanation = nullptr, *action = nullptr;
  ReturnCode got = xcsGetMessage(message, control, inserts, buffer, kDisplayBuffer - 1, &explanation, &action);
  if (got != 0 && strength(got) == 0) {
    rc = got;
  } else {
    char date[64] = "", time[64] = "";
    if ((destination & 0xF0000000u) == 0xF0000000u &&
        xcsQueryDateTime2(xcsTIME_LOCAL, date, time, sizeof date, sizeof time) != 0) {
      date[0] = time[0] = '\0';
    }
    if (destination == xcsDEST_STDERR) {
      write_all(STDERR_FILENO, buffer, std::strlen(buffer));
    } else if (destination == xcsDEST_STDERR_DATED) {
      std::string line = std::string(date) + " " + time + " " + buffer;
      write_all(STDERR_FILENO, line.data(), line.size());
    } else {
      rc = write_error_log(subpool, date, time, buffer, explanation, action);
    }
    if (rc == 0 && got != 0) rc = xecE_E_NO_DISP_MSG;
  }
  xcsFreeMem(23, storage);
  return rc;
}

void trace_message_parameters(FunctionId fid, ReturnCode message, const MessageInserts &in) {
  xtrPARMS(fid, 0, "msgid:%8.8X a1:%8.8X a2:%8.8X c1:%.20s c2:%.20s c2:%.20s", message, in.Arith1,
           in.Arith2, in.Comment1 != nullptr ? in.Comment1 : "(null)",
           in.Comment2 != nullptr ? in.Comment2 : "(null)", in.Comment3 != nullptr ? in.Comment3 : "(null)");
}

}  // namespace

extern "C" ReturnCode xcsGetMessage(ReturnCode message, uint32_t control, MessageInserts inserts,
                                    char *buffer, uint32_t length, char **explanation,
                                    char **action) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGetMessage);
  trace_message_parameters(KJFN_xcsGetMessage, message, inserts);
  ReturnCode rc = 0;
  SubpoolHandle started = xcsIC_NULL_SUBPOOL;
  bool temporary = false;
  // While the private services are being built or ended (a code-page message
  // during start-up, say) they must not be started again underneath.
  if ((CSCtrl == nullptr || (!CSCtrl->Initialised && !CSCtrl->ServicesChanging)) &&
      !startingServices) {
    startingServices = true;
    temporary = xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &started) == 0;
    startingServices = false;
  }
  if ((control & ~kControlBits) != 0 || ((control & 3u) != xcsMSG_PREFIX && (control & 3u) != xcsMSG_NO_PREFIX)) {
    rc = xecE_E_INVALID_CONTROL;
  } else if (buffer == nullptr || length == 0) {
    rc = xecE_E_INVALID_BUFFLEN;
  } else {
    try {
      rc = get_message(message, control, inserts, buffer, length, explanation, action);
    } catch (...) {
      // Out of storage for the text: what is in the buffer is all there is.
      buffer[0] = '\0';
      if (explanation != nullptr) *explanation = buffer;
      if (action != nullptr) *action = buffer;
      rc = xecE_W_TEXT_TRUNCATED;
    }
  }
  if (temporary) xcsTerminate(started, xcsTERM_NO_SUBPOOL);
  xtrCEI_EXIT(KJFN_xcsGetMessage, rc);
  return rc;
}

extern "C" ReturnCode xcsDisplayMessageForSubpool(SubpoolHandle subpool, ReturnCode message,
                                                  MessageInserts inserts,
                                                  uint32_t destination) noexcept {
  xtrCEI_ENTRY(KJFN_xcsDisplayMessageForSubpool);
  trace_message_parameters(KJFN_xcsDisplayMessageForSubpool, message, inserts);
  ReturnCode rc;
  try {
    rc = display(subpool, message, inserts, destination);
  } catch (...) {
    rc = xecE_E_NO_DISP_MSG;
  }
  xtrCEI_EXIT(KJFN_xcsDisplayMessageForSubpool, rc);
  return rc;
}

extern "C" ReturnCode xcsDisplayYesNoMessage(SubpoolHandle subpool, ReturnCode message,
                                             MessageInserts inserts) noexcept {
  xtrCEI_ENTRY(KJFN_xcsDisplayYesNoMessage);
  ReturnCode rc = 0;
  try {
    std::string yes = plain_text(xcsMSG_YES_WORD, xcsMSG_NO_PREFIX | xcsMSG_NO_NEWLINE);
    std::string no = plain_text(xcsMSG_NO_WORD, xcsMSG_NO_PREFIX | xcsMSG_NO_NEWLINE);
    for (std::string *word : {&yes, &no})
      for (char &c : *word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ReturnCode shown = xcsDisplayMessageForSubpool(subpool, message, inserts, xcsDEST_STDERR);
    if (shown != 0 && shown != xecE_E_NO_DISP_MSG) rc = xecSTOP;
    char line[258];
    while (rc == 0) {
      if (std::fgets(line, sizeof line, stdin) == nullptr) {
        rc = xecSTOP;
        break;
      }
      size_t n = std::strlen(line);
      if (n < 2) continue;  // an empty line
      for (size_t i = 0; i < n; ++i) line[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[i])));
      size_t answer = line[n - 1] == '\n' ? n - 1 : n;
      auto matches = [&](const std::string &word) {
        size_t over = answer < word.size() ? answer : word.size();
        return !word.empty() && std::strncmp(line, word.c_str(), over) == 0;
      };
      if (matches(yes)) {
        rc = xecC_I_RESPONSE_YES;
      } else if (matches(no)) {
        rc = xecC_I_RESPONSE_NO;
      } else {
        xcsDisplayMessageForSubpool(subpool, xcsMSG_ANSWER_YES_OR_NO, inserts, xcsDEST_STDERR);
      }
    }
  } catch (...) {
    rc = xecSTOP;
  }
  xtrCEI_EXIT(KJFN_xcsDisplayYesNoMessage, rc);
  return rc;
}

extern "C" ReturnCode xcsGetCopyright(char *buffer, uint32_t length) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGetCopyright);
  ReturnCode rc = xcsGetMessage(xcsMSG_COPYRIGHT, xcsMSG_NO_PREFIX, xcsInserts(), buffer, length, nullptr, nullptr);
  xtrCEI_EXIT(KJFN_xcsGetCopyright, rc);
  return rc;
}

extern "C" ReturnCode xcsDisplayCopyright(void) noexcept {
  xtrCEI_ENTRY(KJFN_xcsDisplayCopyright);
  char text[600];
  ReturnCode rc = xcsGetCopyright(text, sizeof text);
  const uint32_t cls = xecRC_CLASS(rc);
  if (cls == xecCLASS_INFO || cls == xecCLASS_WARNING) {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
  xtrCEI_EXIT(KJFN_xcsDisplayCopyright, rc);
  return rc;
}

extern "C" ReturnCode xeeInitialize(struct SubpoolControlBlock *) noexcept {
  xtrCEI_ENTRY(KJFN_xeeInitialize);
  xtrCEI_EXIT(KJFN_xeeInitialize, 0);
  return 0;
}
