/* A service module for the tests: records every ServiceInitTerm call in the file
   that KJM_SERVICE_LOG names, one reason word in hex per line. */
#include <stdio.h>
#include <stdlib.h>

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
  return 0;
}

/* Every module loaded by name offers an entry point; this one has no use for it. */
__attribute__((visibility("default"))) void *KJStart(void) { return NULL; }
