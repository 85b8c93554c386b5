#!/bin/sh
# Installs the Debian packages that the build and the tests need. Runs as root
# (or through sudo); does nothing when everything is present.
set -eu
PACKAGES="build-essential cmake ninja-build python3 googletest libgtest-dev libgmock-dev libbenchmark-dev libc-bin"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing$missing"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
