#!/usr/bin/env bash
# Builds what is missing and runs the whole test suite.
#   ./run_tests.sh [build-folder] [extra ctest arguments]
set -euo pipefail
cd "$(dirname "$0")"
build=${1:-build}
shift || true
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" "$@"
