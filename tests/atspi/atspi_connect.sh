#!/usr/bin/env bash
# The app as a screen reader sees it: on a virtual display with the accessibility bus running,
# the round button is found in the app's AT-SPI tree by its name and pressed through its
# accessible action; the tunnel then comes up, the button's name says so, and the app's
# notification announces it.
#
#   atspi_connect.sh <bin dir> <source dir>
# Exit 77 (skipped) only when this machine cannot provide root, a mount namespace, Xvfb or the
# accessibility bus.
set -euo pipefail
bin=$1
src=$2
skip() { echo "SKIP: $*"; exit 77; }

if [ "${1:-}" != "--inside" ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root to run the tunnel service"
    for tool in unshare Xvfb dbus-run-session; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    [ -x /usr/libexec/at-spi-bus-launcher ] || skip "at-spi2-core is not installed"
    # A private /run/kavrovpn, so the app's fixed socket path reaches our service only.
    unshare --mount --propagation private true 2>/dev/null || skip "no mount namespaces here"
    exec unshare --mount --propagation private -- bash "$0" --inside "$bin" "$src"
fi
bin=$2
src=$3

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    umount /run/kavrovpn 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p /run/kavrovpn
mount -t tmpfs -o mode=0755 tmpfs /run/kavrovpn

"$bin/kavrovpn-service" --state-dir "$work/state" --driver sim --sim-step-ms 100 \
    >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do "$bin/kavro" status >/dev/null 2>&1 && break; sleep 0.1; done
"$bin/kavro" import "$src/scripts/demo.conf" --name "Demo" >/dev/null

display=":$((200 + RANDOM % 200))"
Xvfb "$display" -screen 0 1400x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

export DISPLAY=$display XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 NO_AT_BRIDGE=0
status=0
dbus-run-session -- bash -c '
    /usr/libexec/at-spi-bus-launcher --launch-immediately >"$0/bus.log" 2>&1 &
    bus=$!
    sleep 1
    "$1/KavroVPN" >"$0/app.log" 2>&1 &
    app=$!
    "$1/atspi_press" KavroVPN \
        "Protection is off. Press to turn it on" \
        "Protection is on. Press to turn it off" 40 "Protection is on: Demo"
    result=$?
    kill $app $bus 2>/dev/null
    wait $app 2>/dev/null
    exit $result
' "$work" "$bin" || status=$?

if [ "$status" -ne 0 ]; then
    echo "--- app log"; cat "$work/app.log" || true
    echo "--- service log"; tail -20 "$work/service.log" || true
    exit "$status"
fi
# The service agrees: the tunnel is up.
"$bin/kavro" status | tee "$work/status.json"
grep -q '"state":"on"' "$work/status.json"
