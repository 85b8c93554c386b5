#!/bin/sh
# Checks a staged product tree (its lib/ and bin/) for what only the test builds
# may hold: the named crash and fail points and the durable journal of the simulated
# power cut. Exits 1, naming the file, when any library or program exports their
# routines or carries the names of the variables that arm them.
set -eu
stage=$1
found=0
for file in "$stage"/lib/*.so "$stage"/bin/*; do
  [ -f "$file" ] || continue
  if nm -D --defined-only "$file" 2>/dev/null | grep -Eq ' (xcsCrashPoint|xcsFailPoint|xcsIo[A-Z][A-Za-z]*)$'; then
    echo "check-product: $file exports a crash point or durable-journal routine" >&2
    found=1
  fi
  if grep -aqE 'KJM_CRASH_POINT|KJM_FAIL_POINT|KJM_DURABLE_JOURNAL|KJM_REPOSITORY_FAULTS' "$file"; then
    echo "check-product: $file carries a crash point or durable-journal variable" >&2
    found=1
  fi
done
exit $found
