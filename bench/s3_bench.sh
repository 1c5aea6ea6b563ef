#!/usr/bin/env bash
# s3_bench.sh [BUILD_DIR] [FILES] [LARGE_MB] [ROUNDS] [LARGE_FILES]: on the tests' loopback S3
# server (moto), started here for the run and stopped after it, the S3 store's upload and download
# of one file of LARGE_MB MiB (64) against `aws s3 cp` and rclone; then a tree of FILES small files
# (2,000) up and down by the running service against rclone (--transfers 8 --checkers 16) and
# `aws s3 cp --recursive`. Then what the client itself costs (s3_client_bench): requests per file
# by kind and CPU per file on moto, and times on s3rver (installed from npm into a scratch folder
# here), for 1,000 small files and LARGE_FILES (20) files of LARGE_MB MiB, up, down and again with
# nothing changed, the service against rclone. Best of ROUNDS (3), every run checked byte for byte.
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
bench_require s3_bench "$build" bench_s3_bench bench_remote_tree_bench bench_s3_client_bench \
  tessvald -- aws rclone curl node npm
program="$build/bin/bench_s3_bench"
trees="$build/bin/bench_remote_tree_bench"
client="$build/bin/bench_s3_client_bench"
dir=$(mktemp -d)
s3rver_pid=
cleanup() {
  if [[ -n $s3rver_pid ]]; then kill "$s3rver_pid" 2>/dev/null || true; fi
  "$root/tests/support/s3_server.sh" stop "$dir"
  rm -rf "$dir"
}
trap cleanup EXIT
echo "load average at start: $(cat /proc/loadavg)"
declare -A cred
for word in $("$root/tests/support/s3_server.sh" start "$dir"); do cred[${word%%=*}]=${word#*=}; done
"$program" "${cred[endpoint]}" "${cred[access_key]}" "${cred[secret_key]}" "${cred[region]}" \
  "${3:-64}" "${4:-3}"
mkdir -p "$dir/trees"
"$trees" s3 "$dir/trees" "${2:-2000}" "${4:-3}" "${cred[endpoint]}" "${cred[access_key]}" \
  "${cred[secret_key]}" "${cred[region]}"
rm -rf "$dir/trees"

# s3rver keeps connections and answers side by side, so its times are the clients'.
mkdir -p "$dir/npm" "$dir/s3rver"
(cd "$dir/npm" && npm install --silent --no-audit --no-fund --no-save s3rver >npm.log 2>&1) || {
  echo "s3_bench: npm could not install s3rver:" >&2
  tail -20 "$dir/npm/npm.log" >&2
  exit 1
}
# Its listings' continuation tokens use DES, which OpenSSL 3 keeps in its legacy provider.
NODE_OPTIONS=--openssl-legacy-provider "$dir/npm/node_modules/.bin/s3rver" -d "$dir/s3rver" -a 127.0.0.1 -p 0 \
  --configure-bucket bench >"$dir/s3rver.log" 2>&1 &
s3rver_pid=$!
for _ in $(seq 300); do
  grep -q 'listening on' "$dir/s3rver.log" && break
  kill -0 "$s3rver_pid" 2>/dev/null || break
  sleep 0.1
done
address=$(sed -n 's/.*listening on \([0-9.]*:[0-9]*\).*/\1/p' "$dir/s3rver.log" | head -1)
[[ -n $address ]] || { echo "s3_bench: s3rver did not start:" >&2; cat "$dir/s3rver.log" >&2; exit 1; }
mkdir -p "$dir/client"
"$client" "$dir/client" 1000 "${5:-20}" "${3:-64}" "${4:-3}" "${cred[endpoint]}" \
  "${cred[access_key]}" "${cred[secret_key]}" "${cred[region]}" "http://$address" bench
