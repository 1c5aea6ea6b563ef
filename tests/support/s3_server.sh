#!/usr/bin/env bash
# Throwaway S3 server (moto, strict Signature V4) on a free loopback port for the cloud tests.
#   s3_server.sh start DIR  -> prints "endpoint=URL access_key=K secret_key=S region=R pid=N"
#   s3_server.sh stop DIR
# A test run's pool of such servers, one per test running at a time (moto answers one request
# at a time, so a server shared by tests side by side makes each wait for the others):
#   s3_server.sh open DIR COUNT   starts COUNT servers in DIR/slot-N and marks the pool open;
#                                 a test takes a free slot (support/s3_server.cpp), starting
#                                 the slot's server when it has none
#   s3_server.sh close DIR        stops every server of the pool
# moto comes with the machine's own Python (the first python3 on PATH, or S3_TEST_PYTHON); it
# cannot be installed from a package registry here. State lives in memory only.
set -euo pipefail
cmd=${1:?start|stop}
dir=${2:?DIR}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/support/await_start.sh
source "$here/await_start.sh"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
stop_server() {
  if [[ -s $1/s3.pid ]]; then kill "$(cat "$1/s3.pid")" 2>/dev/null || true; fi
  rm -f "$1/s3.pid" "$1/credentials"
}
if [[ $cmd == stop ]]; then
  stop_server "$dir"
  exit 0
fi
if [[ $cmd == close || $cmd == open ]]; then
  # Servers that an interrupted run left behind go too.
  rm -f "$dir/open"
  for slot in "$dir"/slot-*; do
    if [[ -d $slot ]]; then stop_server "$slot"; fi
  done
  if [[ $cmd == close ]]; then exit 0; fi
  count=${3:?COUNT}
  pids=()
  for ((i = 0; i < count; i++)); do
    "$0" start "$dir/slot-$i" >/dev/null &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  touch "$dir/open"
  exit 0
fi
py=${S3_TEST_PYTHON:-python3}
# Found, not loaded: loading them takes seconds, and the server loads them again.
"$py" -c 'import importlib.util as u, sys
sys.exit(any(u.find_spec(m) is None for m in ("moto", "boto3", "werkzeug")))' 2>/dev/null || {
  echo "s3_server.sh: $(command -v "$py" || echo "$py") lacks moto or boto3 (scripts/setup.sh says more)" >&2
  exit 1
}
# A server that an interrupted run left behind in the same folder goes first.
if [[ -s $dir/s3.pid ]]; then kill "$(cat "$dir/s3.pid")" 2>/dev/null || true; fi
rm -f "$dir/credentials"
# Parts from 1 MiB: tests make the store's part size small to go the multipart way with small
# files (PELLI_TEST_S3_PART_SIZE).
S3_UPLOAD_PART_MIN_SIZE=1048576 "$py" "$here/s3_test_server.py" "$dir" >"$dir/s3.log" 2>&1 &
pid=$!
echo "$pid" >"$dir/s3.pid"
await_start "$pid" 600 test -s "$dir/credentials" || {
  echo "s3_server.sh: the server did not start; its log:" >&2
  tail -20 "$dir/s3.log" >&2
  exit 1
}
echo "$(cat "$dir/credentials") pid=$pid"
