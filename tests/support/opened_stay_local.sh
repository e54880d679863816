#!/usr/bin/env bash
# After the suites: every address handed to the desktop's opener was a loopback one.
set -euo pipefail
log=$1
[ -f "$log" ] || { echo "no address was opened"; exit 0; }
outside=$(grep -Ev '^https?://(127\.[0-9.]+|\[::1\]|localhost)(:[0-9]+)?(/|$)' "$log" || true)
if [ -n "$outside" ]; then
    echo "addresses outside loopback reached the system's opener:"
    echo "$outside"
    exit 1
fi
echo "$(wc -l <"$log") address(es) opened, all on loopback"
