/*
 * STAND-IN for the command-script engine's reply formatter uscReply, which
 * comes with the script engine: only the script program sets the flag that
 * sends replies here, and until it exists nothing formats them, so a reply
 * sent this way is dropped and answered CompCode 2, Reason 2317 (format
 * not supported): nothing can show it yet. No report is written. The file
 * goes when the formatter is built.
 */
#include "command_frame.h"
#include "trace.h"

extern "C" void uscReply(PcfCommandContext *, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_uscReply);
  *compCode = KJCC_FAILED;
  *reason = KJRC_FORMAT_NOT_SUPPORTED;
  xtrFNC_EXIT(KJFN_uscReply, static_cast<uint32_t>(*reason));
}
