#!/usr/bin/env bash
# sftp_bench.sh [BUILD_DIR] [MB] [ROUNDS] [FILES]: through a throwaway loopback sshd
# (tests/support/sftp_server.sh, as root), the service's SFTP upload and download of one file of
# MB MiB (1024) against OpenSSH's sftp client and rclone, with the service's peak memory and the
# rate kept under a limit; then a tree of FILES small files (2,000) up and down by the running
# service against rclone (--transfers 8 --checkers 16 --sftp-disable-hashcheck) and `sftp -b`.
# Best of ROUNDS (3), every run checked byte for byte, with the speed ratios.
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
bench_require sftp_bench "$build" bench_sftp_bench bench_remote_tree_bench tessvald -- sftp rclone
program="$build/bin/bench_sftp_bench"
trees="$build/bin/bench_remote_tree_bench"
scratch=$(mktemp -d)
trap '"$root/tests/support/sftp_server.sh" stop "$scratch/server"; rm -rf "$scratch"' EXIT
"$root/tests/support/sftp_test_user.sh" >/dev/null
started=$("$root/tests/support/sftp_server.sh" start "$scratch/server")
port=${started#port=}
port=${port%% *}
mkdir -p "$scratch/home" "$scratch/data" "$scratch/trees"
HOME="$scratch/home" "$program" "$port" "$scratch/server/client_ed25519" "$scratch/data" "${2:-1024}" "${3:-3}"
rm -rf "$scratch/data"
"$trees" sftp "$scratch/trees" "${4:-2000}" "${3:-3}" "$port" "$scratch/server/client_ed25519"
