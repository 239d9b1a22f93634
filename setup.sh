#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the plug-in, tests and tools, and
# renders a test signal through the built bundle with the headless host.
#   ./setup.sh            install, build, run the headless host
#   ./setup.sh --no-run   install and build only
set -euo pipefail
cd "$(dirname "$0")"

packages=(
    build-essential cmake pkg-config git
    juce-modules-source libtorch-dev
    libwebkit2gtk-4.0-dev libgtk-3-dev
    libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev
    libxinerama-dev libxcursor-dev libxcomposite-dev libxext-dev
    libgtest-dev libbenchmark-dev libboost-dev libboost1.74-dev
    xvfb xauth x11-utils xdotool imagemagick
    clang libclang-rt-14-dev
)
# The page's tests need Node; the machine's own is fine.
command -v node >/dev/null 2>&1 || packages+=(nodejs)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"

if [ "${1:-}" != "--no-run" ]; then
    bash tools/demo.sh build
fi
