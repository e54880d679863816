#!/usr/bin/env bash
# The Windows app under Wine: builds it with mingw-w64 if needed (the kit in ../shared/win-sdk),
# starts the test tunnel service (sim driver) on \\.\pipe\kavrovpn beside it with a demo
# configuration, and starts KavroVPN.exe against it. Without a display everything runs on a
# virtual one: the round button is pressed and screenshots of the window are saved.
#   scripts/run-windows.sh      (or scripts/run.sh --windows)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
kit=$(bash scripts/win-sdk.sh)
build="$root/build-win"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$kit/toolchain-mingw64.cmake" >/dev/null
cmake --build "$build" --target kavro_win_runtime # the programs with their DLLs beside them

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
bin="$build/bin"
state="$build/run-state"
shots="$build/screenshots"
mkdir -p "$state" "$shots"

xvfb=
cleanup() {
    if [ -n "$xvfb" ]; then # headless: nothing stays behind
        wine taskkill /f /im KavroVPN.exe >/dev/null 2>&1 || true
        wine taskkill /f /im kavrovpn-service.exe >/dev/null 2>&1 || true
        wineserver -k 2>/dev/null || true
        kill $xvfb 2>/dev/null || true
    fi
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
    export DISPLAY=":$((90 + RANDOM % 100))"
    Xvfb "$DISPLAY" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
fi
# shellcheck source=win/screen_lib.sh
source win/screen_lib.sh
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== preparing the Wine prefix (a minute the first time)"
    wineboot -i
    wineserver -w
fi

cli_out="$state/cli.out"
if ! cli status | grep -q '"state"'; then
    echo "== starting kavrovpn-service.exe (sim driver, state in $state)"
    wine "$bin/kavrovpn-service.exe" --driver sim --state-dir "$(winepath -w "$state/service")" \
        >"$state/service.log" 2>&1 </dev/null &
    disown
    eventually bash -c "grep -qs 'listening on' '$state/service.log'" ||
        fail "the service did not start: $(cat "$state/service.log")"
fi
if [ "$(cli list)" = "[]" ]; then
    echo "== importing the demo configurations"
    cli import "$(winepath -w scripts/demo.conf)" --name "Demo (loopback)" >/dev/null
    cli import "$(winepath -w scripts/demo-wireguard.conf)" --name "Demo WireGuard" >/dev/null
fi

if [ -z "$xvfb" ]; then
    echo "== starting KavroVPN.exe (press the round button to connect; Exit is in the tray menu)"
    wine "$bin/KavroVPN.exe" "$@"
    exit 0
fi

echo "== starting KavroVPN.exe on the virtual display $DISPLAY"
wine "$bin/KavroVPN.exe" "$@" >"$state/app.log" 2>&1 </dev/null &
disown
window=$(window_id) || fail "no window titled KavroVPN within 60 s"
language=$(grep -qs '"locale":"ru' "$(local_app_data)/KavroVPN/settings.json" && echo ru || echo en)
echo "== connecting: a click on the round button"
connect_by_round_button "$language" "$shots/windows-off.png" ||
    fail "the tunnel did not come up: $(ocr_words "$shots/windows-off.png" eng+rus)"
sleep 3
import -window "$window" "$shots/windows-connected.png"
cli disconnect >/dev/null
echo "Screenshots of the Windows app:"
echo "  $shots/windows-off.png"
echo "  $shots/windows-connected.png"
