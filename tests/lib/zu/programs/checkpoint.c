/*
 * Stands in for the checkpoint program in the tests of the process slots:
 * writes its command line to $AKJ_DATA_ROOT/checkpoint.args and runs until
 * $AKJ_DATA_ROOT/checkpoint.stop exists (at most two minutes).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv) {
  const char *root = getenv("AKJ_DATA_ROOT");
  if (root == NULL) return 2;
  char path[4096], temporary[4096];
  snprintf(path, sizeof path, "%s/checkpoint.args", root);
  snprintf(temporary, sizeof temporary, "%s/checkpoint.args.new", root);
  FILE *f = fopen(temporary, "w");
  if (f == NULL) return 3;
  for (int i = 0; i < argc; ++i) fprintf(f, "%s%s", i > 0 ? " " : "", argv[i]);
  fputc('\n', f);
  fclose(f);
  rename(temporary, path);
  snprintf(path, sizeof path, "%s/checkpoint.stop", root);
  const struct timespec pause = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 12000 && access(path, F_OK) != 0; ++i) nanosleep(&pause, NULL);
  return 0;
}
