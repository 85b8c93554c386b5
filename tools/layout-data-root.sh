#!/bin/sh
# Lays out a data root as an installed product has it, from a staged product
# tree: layout-data-root.sh <stage> <data root> [<owner:group>, default kjm:kjm].
#
# It changes only what it makes itself: a directory or file of the data root
# that exists keeps its owner and mode (a running queue manager's files among
# them), except the conversion tables, which are product files kept equal to
# the stage's. Every user's processes write reports and trace in errors/ and
# trace/: the sticky bit keeps them from removing each other's files.
set -eu
stage=$1
data=$2
owner=${3:-kjm:kjm}

# make_dir <mode> <directory>: made, given to the owner and its mode only when it is new.
make_dir() {
  if [ ! -d "$2" ]; then
    mkdir "$2"
    chown "$owner" "$2"
    chmod "$1" "$2"
  fi
}
# place_file <mode> <source> <target>: copied, given to the owner and its mode
# when the target is missing.
place_file() {
  if [ ! -e "$3" ]; then
    cp "$2" "$3"
    chown "$owner" "$3"
    chmod "$1" "$3"
  fi
}

[ -d "$(dirname "$data")" ] || mkdir -p "$(dirname "$data")"
make_dir 0775 "$data"
make_dir 1777 "$data/errors"
make_dir 1777 "$data/trace"
for d in qmgrs log exits conv conv/table; do make_dir 0775 "$data/$d"; done
# The machine-wide command lock's directory, the owner's as crtkjm would make it:
# made by whichever command came first (a dltkjm run as root, say), it would
# keep the owner from completing the machine-wide tree in it.
make_dir 0775 "$data/qmgrs/@SYSTEM"
if [ ! -e "$data/kjs.ini" ]; then
  ini=$(mktemp)
  printf 'AllQueueManagers:\n   DefaultPrefix=%s\n' "$data" > "$ini"
  place_file 0664 "$ini" "$data/kjs.ini"
  rm -f "$ini"
fi
# The key of stored channel credentials (user identifiers and passwords in channel
# definitions and client channel tables): 8 random bytes, made once per installation
# and never replaced, since a new key makes the stored credentials unreadable. Only
# the owner writes it and only the product group reads it. A client channel table
# copied to another machine needs this file copied beside it.
if [ ! -e "$data/AKJCRED.KEY" ]; then
  key=$(mktemp)
  head -c 8 /dev/urandom > "$key"
  place_file 0640 "$key" "$data/AKJCRED.KEY"
  rm -f "$key"
fi
# Code pages: every process reads conv/table/ccsid.tbl at start; a site's own
# edited copy is kept. The conversion tables are looked for in conv/table before
# the install root's lib/iconv; a machine that runs the product from a stage
# tree finds them here too.
place_file 0664 "$stage/lib/iconv/ccsid.tbl" "$data/conv/table/ccsid.tbl"
# The tables missing or unlike the stage's, by name, placed together (there are
# a thousand of them).
set --
for t in "$stage"/lib/iconv/????????.tbl; do
  [ -f "$t" ] || continue
  name=${t##*/}
  [ -e "$data/conv/table/$name" ] && cmp -s "$t" "$data/conv/table/$name" && continue
  set -- "$@" "$name"
done
if [ $# -gt 0 ]; then
  (cd "$stage/lib/iconv" && cp "$@" "$data/conv/table/")
  (cd "$data/conv/table" && chown "$owner" "$@" && chmod 0644 "$@")
fi
