#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz/, RAVLYN_FUZZ=ON: ASan +
# UBSan + coverage) and runs each one for the given number of seconds
# (default 20), up to half the processors' worth at once. The seeds of
# tests/fuzz/corpus/<target>/ are copied into a work corpus under
# build-fuzz/corpus/<target>/, so the tree is never changed; what a run finds
# (crash, leak, time-out, out of memory) lands in build-fuzz/artifacts/<target>/.
# Prints one line per target and exits non-zero on any finding.
#
#   bash scripts/fuzz.sh              # the bounded run of the test command
#   bash scripts/fuzz.sh 600          # the long run: ten minutes per target
#   bash scripts/fuzz.sh 600 resample # only the named targets
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
case $seconds in '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [seconds-per-target [target...]]" >&2; exit 2 ;; esac
[ $# -gt 0 ] && shift

dir=build-fuzz
cpus=$(nproc 2>/dev/null || echo 2)
parallel=$((cpus / 2))
[ "$parallel" -lt 1 ] && parallel=1

# Longest input per target: a little beyond every bound the code has (a
# 1024-byte title, a 1022-byte line piece, a 1024-byte reply; for the status
# document four texts past their 1023-byte cut; for an archive name a
# 254-byte template and a 1023-byte description).
declare -A maxLen=([config]=8192 [urlize]=1024 [base64]=4096 [password_reply]=2048 [titles]=2100 [resample]=512
    [status_json]=6000 [archive_name]=1400)

configureLog=$(mktemp)
if ! CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DRAVLYN_FUZZ=ON -DRAVLYN_TESTS=OFF -DRAVLYN_WERROR=ON >"$configureLog" 2>&1; then
    cat "$configureLog"
    rm -f "$configureLog"
    exit 1
fi
rm -f "$configureLog"
cmake --build "$dir" -j"$parallel" --target fuzz_targets || exit 1

# LeakSanitizer needs ptrace, which some containers forbid; leaks are then
# not looked for (and said so) rather than failing every run.
leaks=1
probe=$dir/lsan-probe
if ! { printf 'int main(){return 0;}\n' | clang++ -x c++ -fsanitize=address -o "$probe" - 2>/dev/null &&
    ASAN_OPTIONS=detect_leaks=1 "$probe" >/dev/null 2>&1; }; then
    leaks=0
    echo "fuzz.sh: LeakSanitizer cannot run here; leak checking is off"
fi

mkdir -p "$dir/logs"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for src in tests/fuzz/fuzz_*.cpp; do
        name=$(basename "$src" .cpp)
        targets+=("${name#fuzz_}")
    done
fi
for name in "${targets[@]}"; do
    [ -x "$dir/tests/fuzz/fuzz_$name" ] || { echo "fuzz.sh: no target fuzz_$name" >&2; exit 2; }
done

run_target() {
    local name=$1
    local work=$dir/corpus/$name artifacts=$dir/artifacts/$name
    rm -rf "$artifacts"
    mkdir -p "$work" "$artifacts"
    [ -d "tests/fuzz/corpus/$name" ] && cp -n tests/fuzz/corpus/"$name"/* "$work"/ 2>/dev/null
    # The outer time-out is a backstop only; libFuzzer stops itself.
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        timeout -k 10 $((seconds + 120)) "$dir/tests/fuzz/fuzz_$name" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${maxLen[$name]:-4096}" \
        -detect_leaks="$leaks" -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" \
        >"$dir/logs/$name.log" 2>&1
    echo $? >"$dir/logs/$name.rc"
}

running=()
for name in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
    run_target "$name" &
    running+=($!)
done
for pid in "${running[@]}"; do wait "$pid"; done

stat() { sed -n "s/^stat::$2: *//p" "$1" | tail -1; }

failed=0
echo
echo "==== fuzz targets, $seconds s each"
for name in "${targets[@]}"; do
    log=$dir/logs/$name.log
    rc=$(cat "$dir/logs/$name.rc" 2>/dev/null || echo 1)
    runs=$(stat "$log" number_of_executed_units)
    rate=$(stat "$log" average_exec_per_sec)
    last=$(grep -E '^#[0-9]+' "$log" | tail -1)
    coverage=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' <<<"$last")
    corpus=$(grep -oE 'corp: [0-9]+' <<<"$last")
    findings=$(find "$dir/artifacts/$name" -type f | wc -l)
    printf '%-16s runs %-10s exec/s %-7s %-22s %-11s exit %s\n' "$name" "${runs:-?}" "${rate:-?}" \
        "${coverage:-cov: ? ft: ?}" "${corpus:-corp: ?}" "$rc"
    if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
        failed=1
        echo "  FINDING in $name: see $log"
        find "$dir/artifacts/$name" -type f -printf '    %p\n'
        grep -m 3 -E 'ERROR|check failed|runtime error' "$log" | sed 's/^/    /'
    fi
done
if [ "$failed" -ne 0 ]; then
    echo "fuzz.sh: FINDINGS"
    exit 1
fi
echo "fuzz.sh: no findings"
