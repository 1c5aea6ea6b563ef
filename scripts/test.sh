#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite: an optimised build, an
# AddressSanitizer/UndefinedBehaviorSanitizer build, and a ThreadSanitizer build of the
# concurrency tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${PELLI_BUILD_ROOT:-$root/build}
jobs=$(nproc)
# Many tests wait on the service or on the clock more than they compute.
test_jobs=$((jobs * 2))

echo "== include direction"
"$root/scripts/check-includes.sh"

"$root/scripts/setup.sh"

# `python3` may be a version manager's shim that costs a second or more of processor time per
# start, and the tests start Python hundreds of times: they get the interpreter it resolves to.
if real_python=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null) && [[ -x $real_python ]]; then
  mkdir -p "$out/python-bin"
  ln -sfn "$real_python" "$out/python-bin/python3"
  export PATH="$out/python-bin:$PATH"
fi

echo "== formatting"
"$root/scripts/check-format.sh"

# Each test runs once. The programs that test the libraries run in the sanitizer build, where a
# memory or undefined-behaviour fault of the code under test stops them; the command's and the
# service's tests run the programs as a person does, built as they ship.
library_tests=(platform_tests utilities_tests config_tests run_tests crypto_tests cloud_tests
  remote_tests versions_tests sync_tests devicelink_tests control_tests)
program_tests=(frontend_tests daemon_tests)
# labels PROGRAMS...: a ctest label expression for the tests of those programs.
labels() { local IFS='|'; echo "^($*)\$"; }

echo "== build (release)"
# No test runs the benchmarks: a build with -DPELLI_BENCH=ON makes them for bench/*.sh. The
# libraries compile in batches of 16 files, a fifth less work than the default 8; any batches
# compile, as the sanitizer build shows with each library in one.
"$root/scripts/build.sh" "$out/release" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DPELLI_BENCH=OFF \
  -DPELLI_TEST_ENDPOINTS=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 -- pellimoravin tessvald "${program_tests[@]}"

# The tests wait on servers and on the service more than they compute: the two sanitizer builds
# take the processor time they leave, at low priority (the address-sanitizer build ahead of the
# other), and each stage of tests waits for its build. A build's output follows when it is done.
pids=()
trap 'for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || true; done' EXIT
# in_background NICENESS LOG COMMAND...: runs the command in a session of its own, which ends with
# this script however it ends; its pid goes to pids. The session's scheduling group takes the
# niceness too: the kernel shares the processors between such groups first.
in_background() {
  local niceness=$1 log=$2
  shift 2
  setsid bash -c 'echo "$0" >/proc/self/autogroup 2>/dev/null; exec nice -n "$0" "$@"' \
    "$niceness" "$@" >"$log" 2>&1 &
  pids+=($!)
}
# Each library in one batch: a file-local helper whose name another file of the library also
# uses fails here, whatever batches later files would fall into.
in_background 10 "$out/asan.log" "$root/scripts/build.sh" "$out/asan" -DCMAKE_BUILD_TYPE=Debug \
  -DPELLI_SANITIZE=ON -DPELLI_BENCH=OFF -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 -DPELLI_TEST_ENDPOINTS=ON \
  -- "${library_tests[@]}"
# One program of the test files that hold tests named "Concurrency"; nothing else is built.
cmake -S "$root" -B "$out/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLI_TSAN=ON -DPELLI_BENCH=OFF \
  -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 -DPELLI_TEST_ENDPOINTS=ON >/dev/null
in_background 19 "$out/tsan.log" cmake --build "$out/tsan" --parallel "$jobs" --target concurrency_tests

# finish_build TITLE PID LOG: waits for a background build, then shows its output; fails when it
# failed.
finish_build() {
  echo "== build ($1)"
  local status=0
  wait "$2" || status=$?
  cat "$3"
  if ((status != 0)); then
    echo "build ($1) failed" >&2
    exit "$status"
  fi
}

echo "== tests (release)"
ctest --test-dir "$out/release" --output-on-failure -j "$test_jobs" --timeout 300 -L "$(labels "${program_tests[@]}")"

finish_build "address and undefined-behaviour sanitizers" "${pids[0]}" "$out/asan.log"
echo "== tests (address and undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$out/asan" --output-on-failure -j "$test_jobs" --timeout 600 \
  -L "$(labels "${library_tests[@]}")"

finish_build "thread sanitizer, concurrency tests" "${pids[1]}" "$out/tsan.log"
echo "== tests (thread sanitizer, concurrency tests)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$out/tsan" --output-on-failure -j "$jobs" --timeout 600 -R 'Concurrency' \
  --no-tests=error
