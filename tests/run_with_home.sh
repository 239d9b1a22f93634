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
    # Each run takes the first display from :99 whose lock the server itself
    # gets (xvfb-run -a only looks for a lock file first, so two runs started
    # at once could share one server). Not :0, which JUCE falls back to when
    # DISPLAY is unset, so that tests without a window stay headless.
    xvfb=
    for n in $(seq 99 199); do
        : > "$tmp/display"
        Xvfb ":$n" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
        xvfb=$!
        for _ in $(seq 200); do
            [ -s "$tmp/display" ] && break
            kill -0 "$xvfb" 2>/dev/null || break
            sleep 0.05
        done
        [ -s "$tmp/display" ] && break
        kill "$xvfb" 2>/dev/null
        wait "$xvfb" 2>/dev/null
        xvfb=
    done
    if [ -z "$xvfb" ]; then
        echo "Xvfb did not start:" >&2
        cat "$tmp/xvfb.log" >&2
        rm -rf "$tmp"
        exit 1
    fi
    export DISPLAY=":$(tr -d '[:space:]' < "$tmp/display")"
    "$@"
    rc=$?
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
else
    "$@"
    rc=$?
fi
rm -rf "$tmp"
exit $rc
