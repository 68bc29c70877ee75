#!/usr/bin/env bash
# Real fuzzing of one harness of tests/fuzz with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer (clang):
#   scripts/fuzz.sh HARNESS SECONDS   fuzz for SECONDS, starting from the
#                                     committed corpus and the inputs of
#                                     earlier runs
#   scripts/fuzz.sh --minimise HARNESS
#                                     merge the committed corpus and the run's
#                                     inputs into a minimal set and write it
#                                     back to tests/fuzz/corpus/HARNESS
# HARNESS is a file name of tests/fuzz without "_fuzz.cc" (item, dav_xml, ...).
# The build lives in build-fuzz; the run's inputs in build-fuzz/corpus/HARNESS
# and the inputs that crashed, hung or leaked in build-fuzz/artifacts/HARNESS
# (each one belongs in the committed corpus once its fault is mended).
# Environment: FUZZ_JOBS (default 1), FUZZ_MAX_LEN (default 4096),
# FUZZ_TIMEOUT (seconds one input may take, default 10; raise it on a busy
# machine, where a starved run reports slow inputs that are not),
# FUZZ_BUILD (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

minimise=0
if [[ ${1:-} == --minimise ]]; then
  minimise=1
  shift
fi
harness=${1:?usage: scripts/fuzz.sh HARNESS SECONDS | --minimise HARNESS}
seconds=${2:-60}
[[ -f tests/fuzz/${harness}_fuzz.cc ]] || { echo "No harness tests/fuzz/${harness}_fuzz.cc" >&2; exit 2; }

build=${FUZZ_BUILD:-build-fuzz}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKITHSAIL_FUZZ=ON -DKITHSAIL_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j 2 --target "fuzz_${harness}"

program=$build/tests/fuzz_${harness}
seeds=tests/fuzz/corpus/${harness}
work=$build/corpus/${harness}
artifacts=$build/artifacts/${harness}
mkdir -p "$work" "$artifacts" "$seeds"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if ((minimise)); then
  fresh=$(mktemp -d)
  trap 'rm -rf "$fresh"' EXIT
  "$program" -merge=1 "$fresh" "$seeds" "$work"
  rm -f "$seeds"/*
  cp "$fresh"/* "$seeds"/
  echo "$(ls "$seeds" | wc -l) inputs in $seeds"
  exit 0
fi

parallel=()
jobs=${FUZZ_JOBS:-1}
((jobs > 1)) && parallel=(-jobs="$jobs" -workers="$jobs")
"$program" "$work" "$seeds" -max_total_time="$seconds" -max_len="${FUZZ_MAX_LEN:-4096}" \
  -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "${parallel[@]}"
