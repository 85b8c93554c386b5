#!/usr/bin/env bash
# Many publishers at once, each waiting for the confirm of every persistent message, on one
# durable queue of the peer broker. The shared peer script starts the broker and measures one
# publisher; this adds the figure the many-application benchmarks stand beside.
# Usage: run-rabbitmq-publishers.sh [PUBLISHERS [N [SIZE]]]   (default 64 500 1024)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
shared=${KJM_SHARED_PEERS:-$here/../../../shared/bench/peers}
bash "$shared/run-rabbitmq.sh"
export ERL_EPMD_ADDRESS=127.0.0.1 RABBITMQ_NODENAME=rabbit@localhost
exe=$(mktemp -d)/amqp_publishers
gcc -O2 -o "$exe" "$here/amqp_publishers.c" -lrabbitmq
echo "load $(cut -d' ' -f1 /proc/loadavg)"
timeout 300 "$exe" "${1:-64}" "${2:-500}" "${3:-1024}"
