#!/usr/bin/env bash
# The Windows build: the whole app, the CLI and the test suites cross-built with mingw-w64
# against the Windows kit, the runnable folder build-win/dist/KavroVPN and its installer, then
# every suite, the app's smoke test and the installer's round trip under Wine on a virtual
# display. Fails when anything fails. Everything lives
# in build-win/, the Wine prefix too. Extra arguments go to ctest (for example -R tst_conf).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-win
if ! kit=$(bash scripts/win-sdk.sh); then
    echo "win/test.sh: SKIPPED, no Windows kit on this machine (see scripts/win-sdk.sh)" >&2
    exit 0
fi
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$kit/toolchain-mingw64.cmake" \
    -DKAVRO_WERROR=ON -DCMAKE_BUILD_TYPE=Release
cmake --build "$build"
cmake --build "$build" --target dist
if command -v makensis >/dev/null; then
    cmake --build "$build" --target installer # KavroVPN-Setup-<version>.exe
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i
    wineserver -w
fi
# A wineserver left from a run without a display cannot serve one with a display.
wineserver -k 2>/dev/null || true

# One persistent wineserver with its services started, so each test process starts at once;
# the GoogleTest suites list themselves under the same server. A true-colour screen, so
# captured pixels keep the colours drawn, wider than any window a suite opens.
xvfb-run -a -s '-screen 0 2560x1440x24' bash -c '
    wineserver -p
    wine wineboot
    status=0
    ctest --test-dir "$1" --output-on-failure -j2 "${@:2}" || status=$?
    wineserver -k || true
    exit $status
' bash "$build" "$@"
