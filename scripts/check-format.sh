#!/usr/bin/env bash
# Fails when a C++ file differs from what clang-format makes of it (.clang-format at the root).
# Tables laid out by hand are fenced with "// clang-format off" and "// clang-format on".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
find platform utilities core daemon frontend tests bench \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run --Werror
