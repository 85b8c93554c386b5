#!/bin/sh
# Installs the Debian packages that the build and the tests need, and creates the
# product's group and user "kjm" when they are missing (the tests check what a
# queue manager hands to that group). Runs as root (or through sudo); does
# nothing when everything is present.
set -eu
PACKAGES="build-essential cmake ninja-build python3 googletest libgtest-dev libgmock-dev libbenchmark-dev libc-bin postgresql libpq-dev clang libclang-rt-14-dev"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
getent group kjm >/dev/null || $SUDO groupadd --system kjm
getent passwd kjm >/dev/null || $SUDO useradd --system -g kjm -d /var/kjm -s /usr/sbin/nologin kjm
[ -z "$missing" ] && exit 0
echo "install-deps: installing$missing"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
