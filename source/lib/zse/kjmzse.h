/*
 * The environment check of the application interface (libkjmzse): called at
 * the start of every call of the interface, which goes on only when it
 * answers 0.
 */
#ifndef KJMZSE_H
#define KJMZSE_H

#include "xcs_types.h"

KJM_BEGIN_C

/* mode: 1 for the call interface. 0 when the process may go on; anything else
   makes the call fail with reason 2012 (KJRC_ENVIRONMENT_ERROR). */
KJM_EXPORT int32_t zutCheckEnvironment(int32_t mode) KJM_NOEXCEPT;

KJM_END_C

#endif
