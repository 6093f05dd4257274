#!/bin/bash
# Builds the map reader fuzzer with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, replays the committed corpus as a regression run,
# then fuzzes for SECONDS (default 25).
#
# usage: tests/fuzz/run.sh [SECONDS]        (from the repository root)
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

CXX=${FUZZ_CXX:-clang++}
flags=(-std=c++17 -g -O1 -ffp-contract=off -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -isystem /usr/include/eigen3 -I "$root/src"
       # The map file is read in pieces of 7 bytes, whose ends most lines cross.
       -DBRINELARK_MAP_READ_PIECE=7)
sources=("$root/tests/fuzz/map_fuzzer.cpp" "$root/src/map.cpp" "$root/src/basic_simulator.cpp"
         "$root/src/random_stream.cpp" "$root/src/shared_matrix.cpp" "$root/src/platform.cpp")
binary=$out/map_fuzzer
stale=$(find "${sources[@]}" "$root/src" -newer "$binary" -name '*.[ch]*' 2>/dev/null || true)
if [[ ! -x $binary ]] || [[ -n $stale ]]; then
    echo "fuzz: building $binary"
    "$CXX" "${flags[@]}" "${sources[@]}" -o "$binary"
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
