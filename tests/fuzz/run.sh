#!/bin/bash
# Replays the committed corpus through the map reader fuzzer (libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer) as a regression run, then
# fuzzes for SECONDS (default 25). The fuzzer is the fuzz preset's
# build/fuzz/tests/fuzz/map_fuzzer, which `./dev fuzz` builds before it runs
# this (by hand: cmake --preset fuzz && cmake --build --preset fuzz).
#
# usage: tests/fuzz/run.sh [SECONDS]
#
# Any crash, sanitizer report, leak or hang (10 s per input) fails the run.
# A failing input is copied into tests/fuzz/corpus/ so that every later run
# replays it; commit it together with the fix.
set -euo pipefail

seconds=${1:-25}
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$root/build/fuzz
corpus=$root/tests/fuzz/corpus
mkdir -p "$out/work" "$out/artifacts"
# Runs sharing a checkout take turns on build/fuzz.
exec 8>"$out/lock"
flock 8

binary=$out/tests/fuzz/map_fuzzer
if [[ ! -x $binary ]]; then
    echo "fuzz: $binary is not built; ./dev fuzz builds it" >&2
    exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
common=(-timeout=10 -rss_limit_mb=2048 -max_len=4096 -dict="$root/tests/fuzz/map.dict"
        -artifact_prefix="$out/artifacts/")

keep_failures() {
    local kept=0
    for artifact in "$out"/artifacts/*; do
        [[ -f $artifact ]] || continue
        local name=regression-$(sha1sum "$artifact" | cut -c1-16)
        cp "$artifact" "$corpus/$name"
        echo "fuzz: failing input kept as tests/fuzz/corpus/$name"
        rm -f "$artifact"
        kept=$((kept + 1))
    done
    return 0
}

rm -f "$out"/artifacts/*
replayed=$(find "$corpus" -type f | wc -l)
echo "fuzz: replaying $replayed corpus inputs"
if ! "$binary" "${common[@]}" "$corpus"/* >"$out/replay.log" 2>&1; then
    tail -40 "$out/replay.log"
    keep_failures
    echo "fuzz: corpus replay: 1 failure"
    exit 1
fi

echo "fuzz: fuzzing for ${seconds}s"
status=0
"$binary" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    "$out/work" "$corpus" >"$out/fuzz.log" 2>&1 || status=$?
executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz.log" | tail -1)
if [[ -z $executed ]]; then
    executed=$(sed -n 's/^#\([0-9]*\)[[:space:]]*DONE.*/\1/p' "$out/fuzz.log" | tail -1)
fi
coverage=$(grep -o 'cov: [0-9]*' "$out/fuzz.log" | tail -1 || true)
if [[ $status -ne 0 ]]; then
    grep -E 'ERROR|runtime error|invariant broken|Test unit written|timeout' "$out/fuzz.log" |
        head -20 || true
    tail -40 "$out/fuzz.log"
    keep_failures
    echo "fuzz: ${executed:-?} inputs tried, 1 failure (log: build/fuzz/fuzz.log)"
    exit 1
fi
echo "fuzz: ${executed:-?} inputs tried (${coverage:-cov: ?}), 0 failures"
