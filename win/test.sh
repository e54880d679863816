#!/usr/bin/env bash
# Cross-builds the Windows files and their tests with mingw-w64 and runs them under Wine.
# Fails when any Windows test fails. Everything lives in build-win/, the Wine prefix too.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-win
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all

mkdir -p "$build"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i
    wineserver -w
fi
# A wineserver left from a run without a display cannot serve one with a display.
wineserver -k 2>/dev/null || true

cmake -S win -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Debug
cmake --build "$build" -j2

# One persistent wineserver with its services started, so each test process starts at once;
# the tests list themselves (gtest discovery) under the same server.
# A true-colour screen, so captured pixels keep the colours drawn.
xvfb-run -a -s '-screen 0 1600x1000x24' bash -c '
    wineserver -p
    wine wineboot
    status=0
    ctest --test-dir "$1" --output-on-failure -j2 || status=$?
    wineserver -k || true
    exit $status
' bash "$build"
