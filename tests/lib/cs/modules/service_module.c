/* A service module for the tests: records every ServiceInitTerm call in the file
   that KJM_SERVICE_LOG names, one reason word in hex per line. With
   KJM_SERVICE_HOLD set, a start's call stays inside (the caller holding the
   initialisation lock) while the file that variable names exists. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

__attribute__((visibility("default"))) int ServiceInitTerm(void *subpool, void *thread,
                                                            unsigned reason) {
  (void)subpool;
  (void)thread;
  const char *log = getenv("KJM_SERVICE_LOG");
  if (log == NULL) return 0;
  FILE *f = fopen(log, "a");
  if (f == NULL) return 0;
  fprintf(f, "%02x\n", reason);
  fclose(f);
  const char *hold = getenv("KJM_SERVICE_HOLD");
  if (hold != NULL && (reason & 0x02) != 0) {
    struct timespec pause = {0, 2000000};
    while (access(hold, F_OK) == 0) nanosleep(&pause, NULL);
  }
  return 0;
}

/* Every module loaded by name offers an entry point; this one has no use for it. */
__attribute__((visibility("default"))) void *KJStart(void) { return NULL; }
