#!/usr/bin/env bash
# run_fuzzer.sh <fuzzer> <seed corpus> <seconds>: a bounded, repeatable fuzzing run on a
# scratch copy of the seeds; any crash, leak, hang or timeout fails it.
set -eu
fuzzer=$1 seeds=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
cp -r "$seeds"/. "$work/corpus/"
cd "$work"
"$fuzzer" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus"
