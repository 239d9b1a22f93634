#!/usr/bin/env bash
# Renders a generated test signal through the built bundle with the headless
# host and prints what a host sees of the plug-in. The plug-in runs a small demo
# model written into the "models" folder of a temporary data folder (HOME), so
# the user's own data folder is left alone.
#   tools/demo.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bundle=$(find "$build/Halvora_artefacts" -maxdepth 3 -name halvora.vst3 -type d | head -n 1)
host="$build/bin/halvora-host"
make_model="$build/bin/halvora-make-model"
if [ -z "$bundle" ] || [ ! -x "$host" ] || [ ! -x "$make_model" ]; then
    echo "demo: build the plug-in and the tools first (./setup.sh)" >&2
    exit 1
fi
build=$(cd "$build" && pwd)
bundle=$(cd "$bundle" && pwd)

home=$(mktemp -d "${TMPDIR:-/tmp}/halvora-demo.XXXXXX")
trap 'rm -rf "$home"' EXIT
models="$home/.config/Ferix/Halvora/models"
mkdir -p "$models"

echo "Built bundle: $bundle"
echo "Data folder:  $home/.config/Ferix/Halvora (temporary)"
"$make_model" --gain 0.5 --delay 64 "$models/demo.pt"

# The plug-in reports on stderr that the empty model cannot be prepared before
# a model is loaded; those lines go to a file.
errors="$build/demo-host.log"
HOME="$home" "$host" --plugin "$bundle" --model demo.pt \
    --signal sine --seconds 2 --rate 48000 --block 512 \
    --out "$build/demo-out.wav" --info 2>"$errors" || {
    cat "$errors" >&2
    exit 1
}

# An impulse through the same model, in blocks a host's export start hands
# over, offline: the delay seen in the output against the latency reported.
HOME="$home" "$host" --plugin "$bundle" --model demo.pt \
    --signal impulse --seconds 1 --rate 48000 --block 512 --pattern export-start --offline \
    --out "$build/demo-impulse.wav" 2>>"$errors" | grep -E '^(rendered|latency)' || {
    cat "$errors" >&2
    exit 1
}
echo "Plug-in messages on stderr: $errors"
