/*
 * uscParse: one command text into one command-format request. The request
 * is built in tracked storage and laid out into the caller's buffer only
 * once the whole text has parsed, so a failure hands back nothing half made;
 * the tracked storage goes before returning, whatever the outcome.
 *
 * The text is never traced: it may hold a channel password.
 * No state between calls; no locks.
 */
#include "script_parser.h"

#include "kjm_rc.h"
#include "request_builders.h"
#include "script_grammar.h"
#include "script_scanner.h"
#include "trace.h"

extern "C" ReturnCode uscParse(const char *command, char *request, int32_t *requestLength,
                               uscSyntaxError *error) noexcept {
  constexpr FunctionId fid = KJFN_uscParse;
  xtrFNC_ENTRY(fid);
  *error = uscSyntaxError{};
  *requestLength = 0;
  usc::ParseRequest r;
  bool parsed = false;
  if (usc::uscBeginRequest(r) == 0) {
    usc::Scanner scanner(command, r);
    parsed = usc::yyparse(scanner, r, *error);
    error->Position = scanner.Position();
    if (parsed) *requestLength = usc::uscLayOutRequest(r, request);
  }
  // Damaged tracked storage means the request cannot be trusted either.
  if (usc::uscEndRequest(r) != 0) parsed = false;
  const ReturnCode result = parsed ? 0 : r.syntaxReason;
  if (result != 0) *requestLength = 0;
  xtrFNC_EXIT(fid, result);
  return result;
}
