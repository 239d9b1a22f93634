#!/usr/bin/env bash
# Runs a test program with HOME (and WebKit's XDG folders) in a fresh temporary
# folder, optionally under a private X server. Removes the folder afterwards.
set -u
use_xvfb=0
if [ "${1:-}" = "--xvfb" ]; then use_xvfb=1; shift; fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/halvora-test.XXXXXX")
export HOME="$tmp/home" XDG_CACHE_HOME="$tmp/cache" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export HALVORA_TEST_TMP="$tmp"
if [ "$use_xvfb" = 1 ] && [ -z "${HALVORA_HAVE_DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
    rc=$?
else
    "$@"
    rc=$?
fi
rm -rf "$tmp"
exit $rc
