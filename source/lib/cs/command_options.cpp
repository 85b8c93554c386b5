/*
 * The command-line option scanner of the control commands: the platform's getopt
 * with its own error printing switched off (the commands print their usage
 * message instead), and its state copied into variables the commands read.
 * The variables are process-wide, like getopt's own.
 *
 * The scan is the POSIX one: the first word that is not an option ends the
 * options, so "dltkjm QM -z" has the operands "QM" and "-z" (GNU getopt would
 * move "-z" in front and take it as the option). A scan of another argument
 * vector, or one after the last scan ended, starts from the first word: the
 * platform's scanner is told to forget whatever it kept of an earlier scan.
 */
#include <unistd.h>

#include <cstring>
#include <string>

#include "stanza_files.h"
#include "trace.h"

extern "C" {
int xugoptind = 1;
int xugoptopt = 0;
char *xugoptarg = nullptr;
}

namespace {

char *const *scanned = nullptr;
bool scanEnded = true;

int xugGetOpt2(int argc, char *const argv[], const char *options) {
  // A leading "+" asks the GNU scanner for the POSIX order; a caller's own "+" or ":" stays behind it.
  std::string posix = "+";
  if (options != nullptr) posix += options[0] == '+' ? options + 1 : options;
  if (scanEnded || argv != scanned) optind = 0;  // 0: a full restart of the platform's scanner
  scanned = argv;
  opterr = 0;
  int c = getopt(argc, argv, posix.c_str());
  scanEnded = c == -1;
  xugoptind = optind;
  xugoptopt = optopt;
  xugoptarg = optarg;
  return c;
}

}  // namespace

extern "C" int xugGetOpt(int argc, char *const argv[], const char *options) noexcept {
  xtrCEI_ENTRY(KJFN_xugGetOpt);
  int c = '?';
  try {
    c = xugGetOpt2(argc, argv, options);
  } catch (...) {
    // No storage for the option string: the scan cannot go on.
    scanEnded = true;
    c = -1;
  }
  xtrCEI_EXIT(KJFN_xugGetOpt, static_cast<uint32_t>(c));
  return c;
}
