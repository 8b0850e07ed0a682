#!/usr/bin/env bash
# The test command: installs the dependencies, then builds and runs every test
# (build/), and the whole suite again under AddressSanitizer + UndefinedBehavior-
# Sanitizer (build-asan/) and under ThreadSanitizer (build-tsan/), then runs the
# fuzz targets for 20 s each (build-fuzz/). The tests start their own Icecast2 and JACK servers on
# loopback; nothing needs to be running beforehand. Exits non-zero when any
# step fails, after running the others.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
# The end-to-end tests spend their time waiting on audio that plays in real
# time, not on the processor (a whole run of this command keeps about one
# core busy on average), so one test a processor, up to 16, run at once.
test_jobs=$jobs
[ "$test_jobs" -gt 16 ] && test_jobs=16

declare -a summary=()
failed=0

step() {
  local name=$1
  shift
  local started=$SECONDS
  echo
  echo "==== $name"
  if "$@"; then
    summary+=("PASS  $name ($((SECONDS - started)) s)")
    return 0
  fi
  summary+=("FAIL  $name ($((SECONDS - started)) s)")
  failed=1
  return 1
}

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DRAVLYN_WERROR=ON "$@" && cmake --build "$dir" -j"$jobs"
}

# Some kernels map memory where ThreadSanitizer cannot work; it then aborts at
# start-up. Running without address randomisation avoids that.
tsan_prefix=()
tsan_works() {
  local probe=build-tsan/tsan-probe
  printf 'int main(){return 0;}\n' | g++ -x c++ -fsanitize=thread -o "$probe" - 2>/dev/null || return 1
  "$probe" >/dev/null 2>&1
}

step "set-up (scripts/setup.sh)" bash scripts/setup.sh || { printf '%s\n' "${summary[@]}"; exit 1; }

if step "build (build/)" configure_and_build build -DRAVLYN_SANITIZE= -DRAVLYN_E2E=ON; then
  step "all tests (build/)" ctest --test-dir build --output-on-failure -j"$test_jobs"
fi

# LeakSanitizer needs ptrace, which some containers forbid; it then fails
# every program, so leak checking is left out there (and said so).
lsan_works() {
  local probe=build-asan/lsan-probe
  printf 'int main(){return 0;}\n' | g++ -x c++ -fsanitize=address -o "$probe" - 2>/dev/null || return 1
  ASAN_OPTIONS=detect_leaks=1 "$probe" >/dev/null 2>&1
}

if step "build with ASan+UBSan (build-asan/)" configure_and_build build-asan -DRAVLYN_SANITIZE=address -DRAVLYN_E2E=ON; then
  leaks=1
  if ! lsan_works; then
    leaks=0
    echo "test.sh: LeakSanitizer cannot run here; leak checking is off"
  fi
  ASAN_OPTIONS=detect_leaks=$leaks:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    step "all tests under ASan+UBSan" ctest --test-dir build-asan --output-on-failure -j"$test_jobs"
fi

if step "build with TSan (build-tsan/)" configure_and_build build-tsan -DRAVLYN_SANITIZE=thread -DRAVLYN_E2E=ON; then
  if ! tsan_works; then
    tsan_prefix=(setarch "$(uname -m)" -R)
  fi
  # TSAN_OPTIONS (with the suppressions) come from the tests' CTest environment.
  step "all tests under TSan" "${tsan_prefix[@]}" ctest --test-dir build-tsan --output-on-failure -j"$test_jobs"
fi

step "fuzz targets (build-fuzz/)" bash scripts/fuzz.sh 20

echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "FAILED"
  exit 1
fi
echo "all steps passed"
