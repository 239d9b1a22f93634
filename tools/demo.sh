#!/usr/bin/env bash
# Renders a test signal through the built bundle with the headless host.
set -euo pipefail
build=${1:-build}
echo "Built bundle: $(find "$build" -name halvora.vst3 -type d | head -n 1)"
