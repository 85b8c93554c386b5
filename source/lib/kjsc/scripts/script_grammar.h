/*
 * The grammar of the command-script language (script_grammar.cpp).
 */
#ifndef KJSC_SCRIPTS_SCRIPT_GRAMMAR_H
#define KJSC_SCRIPTS_SCRIPT_GRAMMAR_H

#include "request_builders.h"
#include "script_parser.h"
#include "script_scanner.h"

namespace usc {

/*
 * Reads one command from the scanner into the request; true when the whole
 * text is a command, false at the first token that does not fit or the
 * first builder that refuses (its code is the request's syntaxReason). The
 * verb, object and channel-type indices go into *error as far as they were
 * recognised; the caller fills the position.
 */
bool yyparse(Scanner &scanner, ParseRequest &request, uscSyntaxError &error) noexcept;

}  // namespace usc

#endif
