#!/usr/bin/env bash
# build.sh DIR [cmake options...] [-- targets...]: configures (once) and builds the project into
# DIR: every target, or those named after "--".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?build folder}; shift
options=()
while (($#)) && [[ $1 != -- ]]; do options+=("$1"); shift; done
targets=()
if (($#)); then shift; targets=(--target "$@"); fi
cmake -S "$root" -B "$dir" -G Ninja "${options[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
