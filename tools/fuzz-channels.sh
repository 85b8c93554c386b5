#!/bin/sh
# Builds the channel readers' fuzz targets (tests/fuzz/targets) under libFuzzer
# with clang and runs each for a while.
#   tools/fuzz-channels.sh BUILD_DIR [SECONDS_PER_TARGET]
# BUILD_DIR is a built tree (build-test): its stage holds the libraries and the
# TCP module, its generated headers the return codes. The status, initial-data,
# conversion and session targets are built with the segment and work-area code
# (and their own) compiled in, so that libFuzzer sees their coverage; the segment
# reader goes through the staged libkjmr and akjcctca. Each run gets a data root of its own, removed
# at the end; a crash leaves its input in BUILD_DIR/fuzz.
set -eu
build=$(cd "$1" && pwd)
seconds=${2:-60}
src=$(cd "$(dirname "$0")/.." && pwd)
out="$build/fuzz"
mkdir -p "$out"
includes="-I$src/source/lib/remote -I$src/source/lib/cs -I$src/source/lib/zu -I$src/source/lib/zc -I$src/source/lib/zst -I$src/source/lib/zs -I$src/source/lib -I$src/include -I$build/generated"
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -DKJM_CRASH_POINTS=1"
libs="-L$build/stage/lib -lkjmr -lkjm -lkjmcs -Wl,-rpath,$build/stage/lib"
remote="$src/source/lib/remote/segments/transmission_segments.cpp $src/source/lib/remote/work_area/channel_work_area.cpp \
  $src/source/lib/remote/configuration/comms_configuration.cpp"

clang++ $flags $includes -o "$out/status_analysis" "$src/tests/fuzz/targets/status_analysis.cpp" $remote $libs
clang++ $flags $includes -o "$out/initial_data_reader" "$src/tests/fuzz/targets/initial_data_reader.cpp" $remote $libs
clang++ $flags $includes -o "$out/segment_reader" "$src/tests/fuzz/targets/segment_reader.cpp" $libs
receiver="$src/source/lib/remote/receiver/message_reassembly.cpp"
clang++ $flags $includes -o "$out/message_reassembly" "$src/tests/fuzz/targets/message_reassembly.cpp" $receiver $libs
conversion="$src/source/lib/remote/conversion/segment_conversion.cpp $src/source/lib/remote/conversion/structure_conversion.cpp \
  $src/source/lib/remote/conversion/ccsid_checks.cpp"
clang++ $flags $includes -o "$out/segment_conversion" "$src/tests/fuzz/targets/segment_conversion.cpp" $remote $conversion $libs
lists="$src/source/lib/remote/sender/distribution_lists.cpp"
clang++ $flags $includes -o "$out/distribution_header" "$src/tests/fuzz/targets/distribution_header.cpp" $lists $libs
session="$src/source/lib/remote/session/session_negotiation.cpp $src/source/lib/remote/session/batch_confirmation.cpp"
clang++ $flags $includes -o "$out/session_answers" "$src/tests/fuzz/targets/session_answers.cpp" $remote $session $libs
# The cluster cache's record check and the repository manager's request checks, compiled in.
clang++ $flags $includes -o "$out/cache_record_reader" "$src/tests/fuzz/targets/cache_record_reader.cpp" \
  "$src/source/lib/remote/cache/cache_hardening.cpp" $libs
clang++ $flags $includes -I"$src/source/cmd/remote" -o "$out/repository_request_checks" \
  "$src/tests/fuzz/targets/repository_request_checks.cpp" "$src/source/cmd/remote/repository_requests.cpp" $libs
# The publication decoder and exit-list reader, and the readers of queue changes and subscription
# requests, compiled in with the handlers they belong to.
handlers="$src/source/cmd/remote/publication_format.cpp $src/source/cmd/remote/repository_requests.cpp \
  $src/source/cmd/remote/pending_handlers.cpp $src/source/cmd/remote/cluster_queue_changes.cpp \
  $src/source/cmd/remote/pending_publishing.cpp"
clang++ $flags $includes -I"$src/source/cmd/remote" -o "$out/publication_reader" \
  "$src/tests/fuzz/targets/publication_reader.cpp" $handlers $libs
clang++ $flags $includes -I"$src/source/cmd/remote" -o "$out/repository_request_readers" \
  "$src/tests/fuzz/targets/repository_request_readers.cpp" $handlers $libs

root=$(mktemp -d /tmp/kjmfuzz.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/errors" "$root/trace" "$root/qmgrs" "$root/conv/table"
printf 'AllQueueManagers:\n   DefaultPrefix=%s\n' "$root" > "$root/kjs.ini"
cp "$build/stage/lib/iconv/ccsid.tbl" "$root/conv/table/ccsid.tbl"
export AKJ_DATA_ROOT="$root" AKJ_INSTALL_ROOT="$build/stage"
export ASAN_OPTIONS="handle_segv=0:allow_user_segv_handler=1:detect_leaks=0"
for t in status_analysis initial_data_reader segment_reader segment_conversion session_answers \
         message_reassembly distribution_header cache_record_reader repository_request_checks publication_reader \
         repository_request_readers; do
  mkdir -p "$out/corpus_$t"
  (cd "$out" && "./$t" -max_total_time="$seconds" -max_len=70000 "corpus_$t")
done
