#!/bin/sh
# Set-up of a fresh Debian machine: installs what the build needs, creates the
# product's group and user "kjm" when missing, builds and stages the product, lays
# out the data root and runs the main job. Run as root (or it uses sudo).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

"$top/tools/install-deps.sh"

cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$top/build"

# The data root, as an installed product has it.
data=${AKJ_DATA_ROOT:-/var/kjm}
$SUDO mkdir -p "$data/errors" "$data/trace" "$data/qmgrs" "$data/log" "$data/exits" "$data/conv/table"
[ -f "$data/kjs.ini" ] || printf 'AllQueueManagers:\n   DefaultPrefix=%s\n' "$data" | $SUDO tee "$data/kjs.ini" >/dev/null
# Code pages: every process reads conv/table/ccsid.tbl at start; a site's own
# edited copy is kept. The conversion tables are looked for in conv/table before
# the install root's lib/iconv; this machine runs the product from the build's
# stage tree, so they are copied here too.
conv="$top/build/stage/lib/iconv"
[ -f "$data/conv/table/ccsid.tbl" ] || $SUDO cp "$conv/ccsid.tbl" "$data/conv/table/ccsid.tbl"
$SUDO cp "$conv"/????????.tbl "$data/conv/table/"
$SUDO chown -R kjm:kjm "$data"
$SUDO chmod 0775 "$data" "$data/qmgrs" "$data/log" "$data/exits" "$data/conv" "$data/conv/table"
# Every user's processes write reports and trace here; the sticky bit keeps them
# from removing each other's files.
$SUDO chmod 1777 "$data/errors" "$data/trace"
$SUDO chmod 0664 "$data/kjs.ini" "$data/conv/table/ccsid.tbl"

# The main job: the common services, then a queue manager's first life (created,
# started, a queue defined, a persistent message put, committed and got back,
# ended, deleted), run from the staged tree. No authorization service is built
# yet, so the queue manager is created without one.
"$top/build/stage/bin/kjmcheck"
AKJ_INSTALL_ROOT="$top/build/stage" KJSNOAUT=1 "$top/build/stage/bin/kjmdemo"
