#!/usr/bin/env bash
# service_bench.sh [BUILD_DIR] [IDLE_SECONDS] [FILES] [OPTION...]: runs the real service with HOME
# in a temporary folder and reports the latency from a change to the synchronised target, the CPU
# of an idle service, and passes over a tree of FILES files (the first copy, the settling pass, no
# change, 1% changed and, with libfaketime, a day later; one-way at the defaults, one-way at log
# Warning compared by size and time, two-way) with the peak memory of each row, beside rsync -a
# --delete and unison -batch on the same trees in the same run; and first two-way passes over files
# all of one size beside files of sizes spread. `--help` alone prints this; after the three
# positional arguments it lists the program's options.
# Takes about eleven to fourteen minutes with the defaults (60 s, 10,000 files), seven of them for
# the latency and idle parts. Further options go to the program, e.g. `--only pass` for the passes
# alone, `--only sizes` for the passes over one size, `--settings defaults` for the passes of the
# item at the defaults alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Help needs no build: the comment above is the usage.
if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
  exit 0
fi
build=${1:-$root/build/release}
program="$build/bin/bench_service_bench"
[[ -x $program ]] || { echo "service_bench: $program missing (build with -DPELLI_BENCH=ON)" >&2; exit 1; }
[[ -x $build/bin/tessvald ]] || { echo "service_bench: $build/bin/tessvald missing" >&2; exit 1; }
for peer in rsync unison; do
  command -v $peer >/dev/null || { echo "service_bench: $peer is missing (scripts/setup.sh)" >&2; exit 1; }
done
"$program" --idle-seconds "${2:-60}" --files "${3:-10000}" "${@:4}"
