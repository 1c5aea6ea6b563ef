# shellcheck shell=bash
# Sourced by the benchmark scripts: bench_require NAME BUILD_DIR PROGRAM... -- TOOL...
# stops the script with a line on stderr when a program in BUILD_DIR/bin (built with
# -DPELLI_BENCH=ON) or a peer tool on PATH is missing.
bench_require() {
  local name=$1 build=$2 p
  shift 2
  while [[ $# -gt 0 && $1 != -- ]]; do
    [[ -x $build/bin/$1 ]] || { echo "$name: $build/bin/$1 missing (build with -DPELLI_BENCH=ON)" >&2; exit 1; }
    shift
  done
  [[ $# -gt 0 ]] && shift
  for p in "$@"; do
    command -v "$p" >/dev/null || { echo "$name: $p is missing (scripts/setup.sh)" >&2; exit 1; }
  done
}
