#!/usr/bin/env bash
# Renders a generated test signal through the built bundle with the headless
# host and prints what a host sees of the plug-in.
#   tools/demo.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bundle=$(find "$build/Halvora_artefacts" -maxdepth 3 -name halvora.vst3 -type d | head -n 1)
host="$build/bin/halvora-host"
if [ -z "$bundle" ] || [ ! -x "$host" ]; then
    echo "demo: build the plug-in and the host first (./setup.sh)" >&2
    exit 1
fi
echo "Built bundle: $bundle"
"$host" --plugin "$bundle" --signal sine --seconds 2 --rate 48000 --block 512 \
    --out "$build/demo-out.wav" --info
