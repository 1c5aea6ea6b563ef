#!/usr/bin/env bash
# s3_bench.sh [BUILD_DIR] [FILES] [LARGE_MB] [ROUNDS]: on the tests' loopback S3 server, started
# here for the run and stopped after it, the S3 store's upload and download of one file of
# LARGE_MB MiB (64) against `aws s3 cp` and rclone; then a tree of FILES small files (2,000) up
# and down by the running service against rclone (--transfers 8 --checkers 16) and
# `aws s3 cp --recursive`. Best of ROUNDS (3), every run checked byte for byte, with the ratios.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
# shellcheck source=bench/require.sh
source "$root/bench/require.sh"
bench_require s3_bench "$build" bench_s3_bench bench_remote_tree_bench tessvald -- aws rclone
program="$build/bin/bench_s3_bench"
trees="$build/bin/bench_remote_tree_bench"
dir=$(mktemp -d)
trap '"$root/tests/support/s3_server.sh" stop "$dir"; rm -rf "$dir"' EXIT
declare -A cred
for word in $("$root/tests/support/s3_server.sh" start "$dir"); do cred[${word%%=*}]=${word#*=}; done
"$program" "${cred[endpoint]}" "${cred[access_key]}" "${cred[secret_key]}" "${cred[region]}" \
  "${3:-64}" "${4:-3}"
mkdir -p "$dir/trees"
"$trees" s3 "$dir/trees" "${2:-2000}" "${4:-3}" "${cred[endpoint]}" "${cred[access_key]}" \
  "${cred[secret_key]}" "${cred[region]}"
