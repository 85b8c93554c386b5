/*
 * runkjsc: the command-script front end. Reads a script of administration
 * commands on standard input and runs it against a queue manager (or only
 * parses it), printing the echo, the replies and a summary on standard
 * output; the exit status is the run's severity: 0 every command did what it
 * should, 10 a command failed or had a syntax error, 20 the run could not
 * start (no queue manager, a bad command line).
 *
 *   runkjsc [-e] [-v] [-m QueueManagerName] [-w WaitSeconds [-x]]
 *     -e  no echo of the input lines
 *     -v  verify only: parse every command, connect to nothing
 *     -m  the queue manager (default: the default queue manager)
 *     -w  indirect mode: send the commands to the queue manager -m names
 *         through the default one and wait this long for each reply
 *     -x  with -w: the target takes plain-text commands
 *
 * A bad command line gets AKJ7027 or AKJ7965 and the usage AKJ8499 on
 * standard error. The program keeps no state; it starts and ends the common
 * services around the run.
 */
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "common_services.h"
#include "ffst.h"
#include "messages.h"
#include "script_run.h"
#include "stanza_files.h"
#include "trace.h"

namespace {

constexpr const char *kOptions = "evm:w:x";
constexpr ReturnCode kBadArgument = 0x20007027;   // AKJ7027
constexpr ReturnCode kArgumentCount = 0x20007965; // AKJ7965
constexpr ReturnCode kUsage = 0x8499;             // AKJ8499
constexpr long kMaxWaitSeconds = 999999;          // in milliseconds it still fits a word

void display(ReturnCode message, const char *argument = nullptr, const char *program = nullptr) {
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, message, xcsInserts(0, 0, argument, program), xcsDEST_STDERR);
}

// The usage, after the message about what was wrong; the severity of a run that could not start.
int refused(ReturnCode message, const char *argument, const char *program) {
  display(message, argument, program);
  display(kUsage);
  return uscSEVERITY_FAILURE;
}

}  // namespace

int main(int argc, char **argv) {
  // The parser counts characters of the user's locale.
  std::setlocale(LC_CTYPE, "");
  // Messages name the program, not the path it was started by.
  const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "runkjsc";
  if (const char *slash = std::strrchr(program, '/'); slash != nullptr && slash[1] != '\0') program = slash + 1;
  SubpoolHandle services{};
  const bool started = xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &services) == 0;
  xtrFNC_ENTRY(KJFN_kjscMAIN);

  ScriptRunBlock run{};
  run.OutputFile = stdout;
  run.InputFile = stdin;
  run.hRemoteCommandQ = KJHO_UNUSABLE_HOBJ;
  run.hScriptReplyQ = KJHO_UNUSABLE_HOBJ;
  bool verify = false, plainText = false;
  long waitSeconds = 0;
  int status = uscSEVERITY_OK;
  bool runIt = true;
  for (int c; runIt && (c = xugGetOpt(argc, argv, kOptions)) != -1;) {
    char option[3] = {'-', static_cast<char>(c), '\0'};
    switch (c) {
      case 'e': run.Flags |= uscRUN_NO_ECHO; break;
      case 'v': verify = true; break;
      case 'x': plainText = true; break;
      case 'm':
        if (std::strlen(xugoptarg) > sizeof run.QMgrName) {
          status = refused(kBadArgument, xugoptarg, program);
          runIt = false;
        } else {
          std::strncpy(run.QMgrName, xugoptarg, sizeof run.QMgrName);
        }
        break;
      case 'w': {
        char *end = nullptr;
        waitSeconds = std::strtol(xugoptarg, &end, 10);
        if (end == xugoptarg || *end != '\0' || waitSeconds <= 0 || waitSeconds > kMaxWaitSeconds) {
          status = refused(kBadArgument, xugoptarg, program);
          runIt = false;
        }
        break;
      }
      default:
        option[1] = static_cast<char>(xugoptopt);
        status = refused(kBadArgument, option, program);
        runIt = false;
    }
  }
  if (runIt && xugoptind < argc) {
    // A lone "?" asks for the usage.
    if (xugoptind + 1 == argc && std::strcmp(argv[xugoptind], "?") == 0) {
      display(kUsage);
    } else {
      status = refused(kArgumentCount, nullptr, program);
    }
    runIt = false;
  }
  // Verifying sends nothing, so it cannot go with indirect mode; a plain-text target only with it.
  if (runIt && verify && waitSeconds != 0) {
    status = refused(kBadArgument, "-v", program);
    runIt = false;
  }
  if (runIt && plainText && waitSeconds == 0) {
    status = refused(kBadArgument, "-x", program);
    runIt = false;
  }
  if (runIt) {
    if (verify) run.Flags |= uscRUN_VERIFY_ONLY;
    if (plainText) run.Flags |= uscRUN_PLAIN_TEXT_TARGET;
    run.ReplyWaitInterval = static_cast<int32_t>(waitSeconds * 1000);
    uscRunScript(&run);
    uscFlushStdoutFile(stdout);
    status = run.Severity;
  }
  xtrFNC_EXIT(KJFN_kjscMAIN, static_cast<uint32_t>(status));
  if (started) xcsTerminate(services, xcsTERM_NO_SUBPOOL);
  return status;
}
