/*
 * Trace of command-format structures for the frame functions: one parameter
 * line per structure, in the texts the frame has always written, and never
 * the value of a channel password (parameter 3518), which is shown as
 * asterisks wherever a structure is traced.
 *
 * Internal to the command processors; no state, no locks.
 */
#ifndef KJSC_COMMANDS_COMMAND_TRACE_H
#define KJSC_COMMANDS_COMMAND_TRACE_H

#include "xcs_types.h"

/* The parameters whose values no trace shows. */
bool pcmSecretParameter(int32_t parameter) noexcept;

/*
 * Traces one structure for the function: at most available bytes of it are
 * read (a structure claiming more is traced as far as it can be).
 */
void pcmTraceParameter(FunctionId fid, const char *structure, int32_t available) noexcept;

/* Traces the header and every structure of a message of length bytes. */
void pcmTraceMessage(FunctionId fid, const char *message, int32_t length) noexcept;

#endif
