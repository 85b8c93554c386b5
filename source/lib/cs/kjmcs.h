/*
 * The common services of libkjmcs, for every other component: storage, trace,
 * first-failure reports, return codes, paths, start-up and the services that
 * come after it.
 */
#ifndef KJMCS_H
#define KJMCS_H

#include "code_page_conversion.h"
#include "code_pages.h"
#include "common_services.h"
#include "dates.h"
#include "event_semaphores.h"
#include "ffst.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "name_tables.h"
#include "paths.h"
#include "private_storage.h"
#include "processes.h"
#include "recovery.h"
#include "thread_mutexes.h"
#include "threads.h"
#include "trace.h"
#include "xcs_types.h"

#endif
