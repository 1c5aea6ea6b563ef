#!/usr/bin/env bash
# webdav_bench.sh [BUILD_DIR [SIZE [ROUNDS [FILES]]]]: starts the tests' loopback Apache WebDAV
# server and runs the WebDAV benchmarks against it: one file of SIZE (1G) up and down with this
# program's store, curl and rclone; then a tree of FILES small files (2,000) up and down by the
# running service against rclone (--transfers 8 --checkers 16) and curl (4 connections). Best of
# ROUNDS (3), every run checked byte for byte, with the speed ratios.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Help needs no build: the comment above is the usage.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
  exit 0
fi
build=${1:-$root/build/release}
# shellcheck source=bench/require.sh
source "$root/bench/require.sh"
bench_require webdav_bench "$build" bench_webdav_bench bench_remote_tree_bench tessvald -- curl rclone
program="$build/bin/bench_webdav_bench"
trees="$build/bin/bench_remote_tree_bench"
dir=$(mktemp -d)
server=$dir/server
trap '"$root/tests/support/webdav_server.sh" stop "$server"; rm -rf "$dir"' EXIT
started=$("$root/tests/support/webdav_server.sh" start "$server")
port=$(sed -n 's/^port=\([0-9]*\).*/\1/p' <<<"$started")
data=$(sed -n 's/.* root=\([^ ]*\).*/\1/p' <<<"$started")
"$program" "http://127.0.0.1:$port/dav/" davuser davpass "${2:-1G}" "${3:-3}" "$dir"
mkdir -p "$dir/trees"
"$trees" webdav "$dir/trees" "${4:-2000}" "${3:-3}" "http://127.0.0.1:$port/dav/" davuser davpass "$data"
