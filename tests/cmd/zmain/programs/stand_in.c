/*
 * Stands in for the programs the execution controller's tests need before
 * they exist (the checkpoint process, the workload-manager server, the
 * repository manager, the channel initiator): under the name it was started
 * by, it writes its command line to $AKJ_DATA_ROOT/<name>.args and its
 * process id to <name>.pid, then runs until <name>.stop exists there (at
 * most two minutes).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void publish(const char *root, const char *name, const char *suffix, const char *text) {
  char path[4096], temporary[4200];
  snprintf(path, sizeof path, "%s/%s.%s", root, name, suffix);
  snprintf(temporary, sizeof temporary, "%s.new", path);
  FILE *f = fopen(temporary, "w");
  if (f == NULL) return;
  fputs(text, f);
  fclose(f);
  rename(temporary, path);
}

int main(int argc, char **argv) {
  const char *root = getenv("AKJ_DATA_ROOT");
  if (root == NULL || argc < 1) return 2;
  const char *name = strrchr(argv[0], '/') != NULL ? strrchr(argv[0], '/') + 1 : argv[0];
  char text[4096] = "";
  for (int i = 0; i < argc; ++i) {
    if (i > 0) strncat(text, " ", sizeof text - strlen(text) - 1);
    strncat(text, argv[i], sizeof text - strlen(text) - 1);
  }
  strncat(text, "\n", sizeof text - strlen(text) - 1);
  publish(root, name, "args", text);
  snprintf(text, sizeof text, "%d\n", (int)getpid());
  publish(root, name, "pid", text);
  char stop[4096];
  snprintf(stop, sizeof stop, "%s/%s.stop", root, name);
  const struct timespec pause = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 12000 && access(stop, F_OK) != 0; ++i) nanosleep(&pause, NULL);
  return 0;
}
