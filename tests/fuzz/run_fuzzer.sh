#!/usr/bin/env bash
# run_fuzzer.sh <fuzzer> <seed corpus> <seconds> [seed] [dictionary]: a bounded,
# repeatable fuzzing run on a scratch copy of the seeds; any crash, leak, hang or
# timeout fails it, and the input that did it is printed.
set -eu
fuzzer=$1 seeds=$2 seconds=$3 seed=${4:-1} dict=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
cp -r "$seeds"/. "$work/corpus/"
cd "$work"
options=(-seed="$seed" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
         -artifact_prefix="$work/artifacts/")
[ -n "$dict" ] && options+=(-dict="$dict")
status=0
"$fuzzer" "${options[@]}" "$work/corpus" || status=$?
for f in "$work"/artifacts/*; do
    [ -e "$f" ] || continue
    echo "=== artifact $(basename "$f") (base64), a seed for the corpus once mended:"
    base64 -w 0 "$f"; echo
done
exit $status
