#!/usr/bin/env bash
# Builds KavroVPN, starts the tunnel service (as root) with a demo configuration, and starts
# the app against it. Without a display the app runs on a virtual one (Xvfb): the tunnel is
# connected through the service's own client and a screenshot of the window is saved.
# `--windows` does the same with the Windows app under Wine (scripts/run-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --windows ]; then # the Windows app under Wine instead
    shift
    exec bash scripts/run-windows.sh "$@"
fi
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DKAVRO_WERROR=ON >/dev/null
cmake --build build --target KavroVPN kavrovpn-service kavro

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
state="$PWD/build/run-state"
mkdir -p "$state"

if ! build/bin/kavro status >/dev/null 2>&1; then
    echo "== starting kavrovpn-service (sim driver, state in $state)"
    $sudo build/bin/kavrovpn-service --state-dir "$state" --driver sim --tunnel-control any-account >"$state/service.log" 2>&1 &
    for _ in $(seq 50); do build/bin/kavro status >/dev/null 2>&1 && break; sleep 0.1; done
fi

if [ "$(build/bin/kavro list)" = "[]" ]; then
    echo "== importing the demo configurations"
    build/bin/kavro import scripts/demo.conf --name "Demo (loopback)"
    build/bin/kavro import scripts/demo-wireguard.conf --name "Demo WireGuard"
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "== starting KavroVPN (press the round button to connect; Exit is in the tray menu)"
    exec build/bin/KavroVPN "$@"
fi

# No display: a virtual one, the app on it, one connection, and pictures to look at.
shots="$PWD/build/screenshots"
mkdir -p "$shots"
display=":$(( 90 + RANDOM % 100 ))"
Xvfb "$display" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $app $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do DISPLAY="$display" xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
echo "== starting KavroVPN on the virtual display $display"
DISPLAY="$display" build/bin/KavroVPN "$@" >"$state/app.log" 2>&1 &
app=$!
sleep 3
# The main window alone when it can be found, else the whole virtual screen.
window=$(DISPLAY="$display" xdotool search --name '^KavroVPN$' 2>/dev/null | head -1 || true)
DISPLAY="$display" import -window "${window:-root}" "$shots/kavrovpn-off.png"
echo "== connecting the demo configuration: one click on the round button"
# Where the button sits in the 1280 x 800 window; the service's own client stands in if the
# click misses (a different font or scale moves it).
if [ -n "$window" ]; then
    DISPLAY="$display" xdotool mousemove --window "$window" 578 234 click 1 || true
fi
sleep 3
build/bin/kavro status | grep -q '"state":"on"' || build/bin/kavro connect >/dev/null
sleep 8
DISPLAY="$display" import -window "${window:-root}" "$shots/kavrovpn-connected.png"
echo "== opening the Tunnel section: one click on its sidebar entry"
if [ -n "$window" ]; then
    DISPLAY="$display" xdotool mousemove --window "$window" 110 150 click 1 || true
fi
sleep 3
DISPLAY="$display" import -window "${window:-root}" "$shots/kavrovpn-tunnel.png"
if [ -n "$window" ]; then
    echo "== opening the Configs section from the sidebar"
    DISPLAY="$display" xdotool mousemove --window "$window" 110 206 click 1 || true
    sleep 2
    DISPLAY="$display" import -window "$window" "$shots/kavrovpn-configs.png"
fi
build/bin/kavro disconnect >/dev/null
echo "Screenshots of the main window:"
echo "  $shots/kavrovpn-off.png"
echo "  $shots/kavrovpn-connected.png"
[ -n "$window" ] && echo "  $shots/kavrovpn-configs.png"
echo "  $shots/kavrovpn-tunnel.png"
echo "The service keeps running (log: $state/service.log); with a display, run this again."
