#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds km305 and its benchmarks in a Release tree, runs the suite and prints one
# Markdown table of headline figures, also written to bench/results.md.
#   bench/run.sh [--quick] [--build DIR]
#     --quick      10 s idle measures and fewer samples, to try it out
#     --build DIR  the Release build tree (default: build-release, or $KM305_BENCH_BUILD)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KM305_BENCH_BUILD:-$root/build-release}
command="bench/run.sh"
sizes=(--idle 60 --samples 200 --runs 11 --rows 200000 --stall-rounds 40 --stall-seeds 3 --file-rows 1000000 --fleet-seconds 20 --history-readings 10000000 --history-inserts 2000)
while [ $# -gt 0 ]; do
    case $1 in
    --quick)
        sizes=(--idle 10 --samples 40 --runs 5 --rows 50000 --stall-rounds 15 --stall-seeds 2 --file-rows 1000000 --fleet-seconds 8 --history-readings 1000000 --history-inserts 500)
        command="bench/run.sh --quick"
        ;;
    --build)
        build=$(realpath -m "${2:?--build needs a directory}")
        shift
        ;;
    -h | --help)
        sed -n '2,7s/^# \{0,1\}//p' "$0"
        exit 0
        ;;
    *)
        echo "bench/run.sh: unknown argument $1 (try --help)" >&2
        exit 2
        ;;
    esac
    shift
done

targets=(km305 bench_window bench_bare_widget bench_bare_core bench_protocol bench_device bench_sim bench_log_model
    bench_log_files bench_analysis bench_publish bench_fleet bench_history)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "building in $build ..." >&2
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKM305_BUILD_TESTS=OFF \
    -DKM305_BUILD_BENCH=ON -DKM305_SANITIZE= -DKM305_CORE_ONLY=OFF &&
    cmake --build "$build" -j"${JOBS:-2}" --target "${targets[@]}"; } >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "bench/run.sh: the build failed (its last lines above)" >&2
    exit 1
fi

exec python3 "$root/bench/suite/collect.py" --build "$build" --out "$root/bench/results.md" \
    --command "$command" "${sizes[@]}"
