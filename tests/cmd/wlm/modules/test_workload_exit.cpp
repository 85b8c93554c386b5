/*
 * A cluster-workload exit for the tests, run by the workload-manager server:
 * before each call it reads $AKJ_DATA_ROOT/wlmexit.script, one line of
 * "<nominal delay ms> <DestinationChosen or -1> <ExitResponse> <crash 0/1>",
 * and appends to wlmexit.log one line of what it saw: the reason, the count,
 * the first byte of the user area (which each call but the first adds one to), the queue manager names through the
 * destination array, the queue names through the queue array and the first
 * message bytes. A delay is scaled by KJM_CHANNEL_TIME_SCALE as every wait
 * of the tests is; "crash" kills the server in the middle of the call.
 */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "cache/workload_exit.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void *KJStart(void) { return NULL; }

static void trimmed(char *out, const char *field, size_t n) {
  memcpy(out, field, n);
  out[n] = '\0';
  for (size_t i = n; i > 0 && out[i - 1] == ' '; --i) out[i - 1] = '\0';
}

EXPORT void WorkloadExit(KJWXP *p) {
  const char *root = getenv("AKJ_DATA_ROOT");
  char path[4096];
  long delay = 0, chosen = -1, response = 0, crash = 0;
  snprintf(path, sizeof path, "%s/wlmexit.script", root != NULL ? root : ".");
  FILE *f = fopen(path, "r");
  if (f != NULL) {
    if (fscanf(f, "%ld %ld %ld %ld", &delay, &chosen, &response, &crash) != 4) delay = 0;
    fclose(f);
  }
  char line[8192];
  int n = snprintf(line, sizeof line, "reason=%d count=%d user=%d", (int)p->ExitReason, (int)p->DestinationCount,
                   (int)p->ExitUserArea[0]);
  for (int32_t i = 0; p->DestinationArrayPtr != NULL && i < p->DestinationCount && n < 7000; ++i) {
    char name[49];
    trimmed(name, p->DestinationArrayPtr[i]->QMgrName, 48);
    n += snprintf(line + n, sizeof line - (size_t)n, " qm=%s", name);
  }
  for (int32_t i = 0; p->QArrayPtr != NULL && i < p->DestinationCount && n < 7000; ++i) {
    char name[49];
    trimmed(name, p->QArrayPtr[i]->QName, 48);
    n += snprintf(line + n, sizeof line - (size_t)n, " q=%s", name);
  }
  if (p->MsgPtr != NULL && p->MsgBufferLength > 0)
    n += snprintf(line + n, sizeof line - (size_t)n, " data=%.4s", static_cast<const char *>(p->MsgPtr));
  snprintf(path, sizeof path, "%s/wlmexit.log", root != NULL ? root : ".");
  if ((f = fopen(path, "a")) != NULL) {
    fprintf(f, "%s\n", line);
    fclose(f);
  }
  if (p->ExitReason != 11) ++p->ExitUserArea[0];
  if (crash != 0) kill(getpid(), SIGKILL);
  const char *scale = getenv("KJM_CHANNEL_TIME_SCALE");
  const double factor = scale != NULL && atof(scale) > 0 ? atof(scale) : 1.0;
  const long ms = (long)((double)delay * factor);
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  if (ms > 0) nanosleep(&t, NULL);
  if (chosen >= 0) p->DestinationChosen = (int32_t)chosen;
  p->ExitResponse = (int32_t)response;
}
