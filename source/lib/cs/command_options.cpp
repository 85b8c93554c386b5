/*
 * The command-line option scanner of the control commands: the platform's getopt
 * with its own error printing switched off (the commands print their usage
 * message instead), and its state copied into variables the commands read.
 * The variables are process-wide, like getopt's own.
 */
#include <unistd.h>

#include "stanza_files.h"
#include "trace.h"

extern "C" {
int xugoptind = 1;
int xugoptopt = 0;
char *xugoptarg = nullptr;
}

namespace {

int xugGetOpt2(int argc, char *const argv[], const char *options) {
  opterr = 0;
  int c = getopt(argc, argv, options);
  xugoptind = optind;
  xugoptopt = optopt;
  xugoptarg = optarg;
  return c;
}

}  // namespace

extern "C" int xugGetOpt(int argc, char *const argv[], const char *options) noexcept {
  xtrCEI_ENTRY(KJFN_xugGetOpt);
  int c = xugGetOpt2(argc, argv, options);
  xtrCEI_EXIT(KJFN_xugGetOpt, static_cast<uint32_t>(c));
  return c;
}
