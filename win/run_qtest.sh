#!/usr/bin/env bash
# Runs one QtTest suite under Wine and prints its results. A Windows console program's standard
# output does not reach a pipe under Wine, so the suite writes its results to a file.
#   run_qtest.sh SUITE.exe [ARGS...]
set -uo pipefail
exe=$1
shift
results=$(mktemp --suffix=.txt)
trap 'rm -f "$results"' EXIT
wine "$exe" -o "$results,txt" "$@"
status=$?
cat "$results"
exit $status
