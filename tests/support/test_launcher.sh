#!/usr/bin/env bash
# Runs a test program's command. A test whose ctest properties set PELLI_OWN_NETWORK=1 listens on
# fixed ports; it runs in a network namespace of its own, with only a loopback interface, so
# that no socket of a test beside it can hold one of those ports (outgoing connections take
# theirs from the same range). Everything such a test reaches it starts itself, inside.
set -euo pipefail
if [[ ${PELLI_OWN_NETWORK:-} != 1 ]]; then exec "$@"; fi
if ! unshare -n true 2>/dev/null; then
  echo "test_launcher.sh: no network namespace of its own (unshare -n needs root);" \
    "the test's fixed ports may be taken by others" >&2
  exec "$@"
fi
exec unshare -n bash -c 'ip link set lo up && exec "$@"' bash "$@"
