#!/usr/bin/env bash
# Throwaway S3 server (moto, strict Signature V4) on a free loopback port for the cloud tests.
#   s3_server.sh start DIR  -> prints "endpoint=URL access_key=K secret_key=S region=R pid=N"
#   s3_server.sh stop DIR
# A test run's pool of such servers, one per test running at a time (moto answers one request
# at a time, so a server shared by tests side by side makes each wait for the others). Loading
# moto takes seconds, so the pool loads it once and forks each server from that process:
#   s3_server.sh open DIR COUNT    starts the pool's spawner and COUNT servers in DIR/slot-N,
#                                  and marks the pool open
#   s3_server.sh slot DIR SLOTDIR  a new server of the open pool in SLOTDIR (prints as start);
#                                  a test takes a free slot (support/s3_server.cpp) and starts
#                                  its server when it has none
#   s3_server.sh close DIR         stops the spawner and every server of the pool
# moto comes with the machine's own Python (the first python3 on PATH, or S3_TEST_PYTHON); it
# cannot be installed from a package registry here. State lives in memory only.
set -euo pipefail
cmd=${1:?start|stop|open|slot|close}
dir=${2:?DIR}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/support/await_start.sh
source "$here/await_start.sh"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
py=${S3_TEST_PYTHON:-python3}
# Parts from 1 MiB: tests make the store's part size small to go the multipart way with small
# files (PELLI_TEST_S3_PART_SIZE).
export S3_UPLOAD_PART_MIN_SIZE=1048576

stop_pid_in() {
  if [[ -s $1 ]]; then kill "$(cat "$1")" 2>/dev/null || true; fi
  rm -f "$1"
}

# await_credentials PID FOLDER: prints what start prints once the server in FOLDER serves.
await_credentials() {
  await_start "$1" 600 test -s "$2/credentials" || {
    echo "s3_server.sh: the server did not start; its log:" >&2
    tail -20 "$2/s3.log" >&2
    exit 1
  }
  echo "$(cat "$2/credentials") pid=$1"
}

case $cmd in
stop)
  stop_pid_in "$dir/s3.pid"
  rm -f "$dir/credentials"
  ;;
start)
  # Found, not loaded: loading them takes seconds, and the server loads them again.
  "$py" -c 'import importlib.util as u, sys
sys.exit(any(u.find_spec(m) is None for m in ("moto", "boto3", "werkzeug")))' 2>/dev/null || {
    echo "s3_server.sh: $(command -v "$py" || echo "$py") lacks moto or boto3 (scripts/setup.sh says more)" >&2
    exit 1
  }
  # A server that an interrupted run left behind in the same folder goes first.
  stop_pid_in "$dir/s3.pid"
  rm -f "$dir/credentials"
  "$py" "$here/s3_test_server.py" "$dir" >"$dir/s3.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/s3.pid"
  await_credentials "$pid" "$dir"
  ;;
slot)
  slot=${3:?SLOTDIR}
  mkdir -p "$slot"
  slot=$(cd "$slot" && pwd)
  stop_pid_in "$slot/s3.pid"
  rm -f "$slot/credentials"
  # The interpreter itself: a version manager's wrapper on PATH can take seconds to start.
  pid=$("$(cat "$dir/python")" -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode())
s.shutdown(socket.SHUT_WR)
print(s.recv(64).decode())' "$dir/spawn.sock" "$slot")
  echo "$pid" >"$slot/s3.pid"
  await_credentials "$pid" "$slot"
  ;;
open | close)
  # What an interrupted run left behind goes too.
  rm -f "$dir/open"
  stop_pid_in "$dir/spawner.pid"
  for slot in "$dir"/slot-*; do
    if [[ -d $slot ]]; then stop_pid_in "$slot/s3.pid"; fi
  done
  if [[ $cmd == close ]]; then exit 0; fi
  count=${3:?COUNT}
  rm -f "$dir/spawn.sock"
  "$py" -c 'import sys; print(sys.executable)' >"$dir/python"
  "$py" "$here/s3_test_server.py" --spawner "$dir" >"$dir/spawner.log" 2>&1 &
  spawner=$!
  echo "$spawner" >"$dir/spawner.pid"
  await_start "$spawner" 1200 test -S "$dir/spawn.sock" || {
    echo "s3_server.sh: the spawner did not start; its log:" >&2
    tail -20 "$dir/spawner.log" >&2
    exit 1
  }
  for ((i = 0; i < count; i++)); do "$0" slot "$dir" "$dir/slot-$i" >/dev/null; done
  touch "$dir/open"
  ;;
*)
  echo "s3_server.sh: unknown command $cmd" >&2
  exit 1
  ;;
esac
