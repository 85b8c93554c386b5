/*
 * The limits the execution controller applies to the tuning parameters of
 * qm.ini: a word not given (-1) takes its default; a word with a step is
 * rounded toward zero to a multiple of it; then it is raised to its minimum
 * and lowered to its maximum. The agent-class words are limited per class.
 */
#ifndef TUNING_LIMITS_H
#define TUNING_LIMITS_H

#include "configuration_files.h"
#include "xcs_types.h"

extern "C" {

/*
 * Limits every word the controller knows except ECPlugMemSetSize, which only
 * the start of the installable services limits, and writes the results back.
 * Returns 0.
 */
ReturnCode zxcApplyTuningLimits(TuningParameters *tuning) noexcept;

/*
 * The limited value of one word, the words left as they are: what
 * zxcApplyTuningLimits writes for it (ECPlugMemSetSize included). Asked of
 * words already limited it gives them back, except an IPCCExtensionSize
 * lowered to its maximum, which need not be a multiple of its step. A word
 * the controller does not limit comes back as it is. Not traced: loops ask
 * it on every turn.
 */
int32_t zxcTuningValue(const TuningParameters *tuning, uint32_t word) noexcept;

}  // extern "C"

#endif
