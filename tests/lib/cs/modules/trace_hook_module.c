/* A service module for the tests that takes trace events and first-failure
   reports: it records each call, one line each, in the file KJM_SERVICE_LOG
   names, and answers trace events with the bits KJM_SERVICE_TRACE_RESULT gives. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

static void log_line(const char *format, ...) {
  const char *log = getenv("KJM_SERVICE_LOG");
  if (log == NULL) return;
  FILE *f = fopen(log, "a");
  if (f == NULL) return;
  va_list args;
  va_start(args, format);
  vfprintf(f, format, args);
  va_end(args);
  fclose(f);
}

/* The entry point every module loaded by name must have. */
__attribute__((visibility("default"))) void *KJStart(void) { return NULL; }

__attribute__((visibility("default"))) int ServiceInitTerm(void *subpool, void *thread,
                                                            unsigned reason) {
  (void)subpool;
  (void)thread;
  log_line("I %02x\n", reason);
  return 0;
}

__attribute__((visibility("default"))) unsigned ServiceTrace(unsigned component, unsigned index,
                                                              unsigned zero1, unsigned what,
                                                              unsigned zero2, const char *format,
                                                              va_list *args, void *thread) {
  (void)zero1;
  (void)zero2;
  (void)thread;
  if (format != NULL) {
    char text[200];
    va_list copy;
    va_copy(copy, *args);
    vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    log_line("T %u.%u %u %s\n", component, index, what, text);
  } else {
    log_line("T %u.%u %u\n", component, index, what);
  }
  const char *result = getenv("KJM_SERVICE_TRACE_RESULT");
  return result != NULL ? (unsigned)strtoul(result, NULL, 0) : 0;
}

__attribute__((visibility("default"))) int ServiceFFST(unsigned component, unsigned index,
                                                        unsigned probe, unsigned rc,
                                                        const void *inserts, void **dumps,
                                                        unsigned options, void *thread) {
  (void)inserts;
  (void)thread;
  log_line("F %u.%u %u %x %x %s\n", component, index, probe, rc, options,
           dumps != NULL && *dumps != NULL ? "dumps" : "none");
  return 0;
}
