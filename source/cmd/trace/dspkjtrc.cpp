/*
 * dspkjtrc: formats a trace file by the templates of a format description
 * file (ours is lib/akjtrc.fmt under the install root).
 *
 *   dspkjtrc [-t FormatFile] [-h] [-z] [-c] [-o OutputFile] [-d Ids] TraceFile
 *
 * It knows only the framing of records: a hook word (identifier, type,
 * length L), L + 4 body bytes, filler to a multiple of 4. Words between records
 * that are not a hook of 0x30D or 0x30E are skipped and counted. Syntax errors
 * of the format file, and a run that ended early, are shown on standard error;
 * the exit status is that of ending the common services (0), whatever the
 * formatter's own result, which reaches the user as a message.
 */
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "command_messages.h"
#include "common_services.h"
#include "ffst.h"
#include "paths.h"
#include "trace_format.h"

namespace {

struct Options {
  const char *FormatFile = nullptr;
  const char *OutputFile = nullptr;
  std::string Select;
  bool HaveSelect = false;
  bool NoHeader = false;
  bool RawTimes = false;
  bool CheckOnly = false;
  const char *TraceFile = nullptr;
};

ReturnCode bad_argument(const char *word, const char *program) {
  (void)oooDisplayMessage(lrcE_CSPRC_BAD_ARGUMENT, xcsInserts(0, 0, word, program));
  return lrcE_CSPRC_INVALID_ARGUMENTS;
}

bool read_whole(int fd, std::string *out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

// Reads exactly n bytes unless the file ends: the number read.
size_t read_full(int fd, void *to, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, static_cast<char *>(to) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

void show_syntax_errors(const suptr::Formats &f, const char *file) {
  for (const suptr::SyntaxError &e : f.Errors)
    std::fprintf(stderr, "%s: line %u: %s near \"%s\"\n", file, e.Line, e.Message.c_str(), e.Near.c_str());
}

/* Formats the records of the open trace file onto out; what ended the run early goes to stderr. */
void format_records(int fd, const Options &o, const suptr::Formats &formats, std::FILE *out) {
  suptr::Interpreter in;
  suptr::SupTR_Start(&formats, out, o.RawTimes, &in);
  if (!o.NoHeader)
    std::fputs(o.RawTimes ? "ID     TIME_IN_SECS     MICROSEC        APPL    SYSCALL KERNEL  INTERRUPT\n"
                          : "ID     ELAPSED_MICROSEC DELTA_MICROSEC  APPL    SYSCALL KERNEL  INTERRUPT\n",
               out);
  off_t logIdx0 = lseek(fd, 0, SEEK_CUR);
  if (logIdx0 < 0) logIdx0 = 0;
  uint32_t skipped = 0;
  std::vector<uint8_t> body;
  for (;;) {
    uint32_t hook = 0;
    if (read_full(fd, &hook, 4) != 4) {
      std::fputc('\n', out);
      return;
    }
    const uint32_t id = hook >> 20;
    if (id != 0x30D && id != 0x30E) {
      ++skipped;
      continue;
    }
    if (skipped != 0) {
      std::fprintf(out, "\n!!! %d bytes skipped in trace formatter round about offset %08X\n",
                   static_cast<int>(skipped * 4), static_cast<unsigned>(logIdx0));
      std::fflush(out);
    }
    const off_t at = lseek(fd, 0, SEEK_CUR) - 4;
    const uint32_t length = hook & 0xFFFFu;
    body.resize(length + 4);
    if (read_full(fd, body.data(), body.size()) != body.size()) {
      std::fprintf(stderr, "dspkjtrc: the record at offset %08X is cut short; formatting ended there\n",
                   static_cast<unsigned>(at));
      return;
    }
    if (length % 4 != 0 && lseek(fd, 4 - length % 4, SEEK_CUR) < 0) {
      std::fprintf(stderr, "dspkjtrc: the filler after the record at offset %08X cannot be skipped\n",
                   static_cast<unsigned>(at));
      return;
    }
    logIdx0 = lseek(fd, 0, SEEK_CUR);
    suptr::SupTR_SetRecord(hook, body.data(), body.size(), static_cast<int32_t>(logIdx0), &in.R);
    if (!o.HaveSelect || o.Select.find(in.R.HIdStr) != std::string::npos) {
      const int32_t rc = suptr::SupTR_Rfmt(&in);
      if (rc != 0) {
        std::fflush(out);
        std::fprintf(stderr, "dspkjtrc: formatting ended at the record at offset %08X: %s\n",
                     static_cast<unsigned>(at),
                     rc == suptr::kNoTemplate ? "the format file has no template for it"
                                              : "its template calls a macro that is not declared");
        return;
      }
    }
    std::fflush(out);
    skipped = 0;
  }
}

ReturnCode process_args(int argc, char **argv) {
  const char *program = argc > 0 ? argv[0] : "dspkjtrc";
  Options o;
  optind = 1;
  bool usage = false;
  for (int c; (c = getopt(argc, argv, "zt:hco:d:?")) != -1;) {
    switch (c) {
      case 'z':
        o.RawTimes = true;
        break;
      case 't':
        o.FormatFile = optarg;
        break;
      case 'h':
        o.NoHeader = true;
        break;
      case 'c':
        o.CheckOnly = true;
        break;
      case 'o':
        o.OutputFile = optarg;
        break;
      case 'd':
        o.HaveSelect = true;
        o.Select = optarg;
        for (char &ch : o.Select) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        break;
      default:
        usage = true;
        break;
    }
  }
  // A lone "?" is the usage request of every control command.
  if (usage || (argc == 2 && std::strcmp(argv[1], "?") == 0)) return zrcCSP_DSPKJTRC_USAGE;
  if (argc - optind != 1) {
    (void)oooDisplayMessage(vrcE_WRONG_NUM_ARGS, xcsInserts());
    return lrcE_CSPRC_INVALID_ARGUMENTS;
  }
  o.TraceFile = argv[optind];
  char defaultFormat[XCS_MAX_PATH];
  if (o.FormatFile == nullptr) {
    if (xcsBuildPath(xcsPATH_LIB, "akjtrc.fmt", defaultFormat, sizeof defaultFormat) != 0) defaultFormat[0] = '\0';
    o.FormatFile = defaultFormat;
  }
  const int formatFd = open(o.FormatFile, O_RDONLY | O_CLOEXEC);
  std::string text;
  if (formatFd < 0 || !read_whole(formatFd, &text)) {
    if (formatFd >= 0) close(formatFd);
    return bad_argument("-t", program);
  }
  close(formatFd);
  suptr::Formats formats;
  if (o.CheckOnly) {
    (void)suptr::SupTR_Parse(text, &formats);
    show_syntax_errors(formats, o.FormatFile);
    return 0;
  }
  const int traceFd = open(o.TraceFile, O_RDONLY | O_CLOEXEC);
  if (traceFd < 0) return bad_argument(o.TraceFile, program);
  const int parsed = suptr::SupTR_Parse(text, &formats);
  if (parsed != 0 || !formats.Errors.empty()) {
    show_syntax_errors(formats, o.FormatFile);
    close(traceFd);
    return 0;
  }
  std::FILE *out = stdout;
  if (o.OutputFile != nullptr) {
    out = std::fopen(o.OutputFile, "we");
    if (out == nullptr) {
      close(traceFd);
      return bad_argument("-o", program);
    }
  }
  format_records(traceFd, o, formats, out);
  close(traceFd);
  if (out != stdout) {
    if (std::fclose(out) != 0) std::fprintf(stderr, "dspkjtrc: the output file %s could not be written\n", o.OutputFile);
  } else if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "dspkjtrc: the output could not be written\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  SubpoolHandle mini = xcsIC_NULL_SUBPOOL;
  ReturnCode rc = xcsInitialize(xcsINIT_CONNECT_OR_CREATE, 0, nullptr, nullptr, &mini);
  const bool started = rc == 0;
  if (rc != 0)
    rc = rc == xecS_E_NONE ? static_cast<ReturnCode>(lrcE_STORAGE_NOT_AVAILABLE)
                           : static_cast<ReturnCode>(lrcE_UNEXPECTED_ERROR);
  else
    rc = process_args(argc, argv);
  if (rc != 0) (void)oooDisplayMessage(rc, xcsInserts());
  if (rc == lrcE_CSPRC_INVALID_ARGUMENTS) (void)oooDisplayMessage(zrcCSP_DSPKJTRC_USAGE, xcsInserts());
  ReturnCode ended = 0;
  if (started) ended = xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_NO_SUBPOOL);
  return ended == 0 ? 0 : 1;
}
