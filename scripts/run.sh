#!/usr/bin/env bash
# Builds KavroVPN, starts the tunnel service (as root) with a demo configuration, and shows it
# working. The desktop window is not built yet; until it is, this drives the service through
# the kavro command-line client: import, connect, a few seconds of live events, disconnect.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DKAVRO_WERROR=ON >/dev/null
cmake --build build --target kavrovpn-service kavro

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
state="$PWD/build/run-state"
mkdir -p "$state"

if ! build/bin/kavro status >/dev/null 2>&1; then
    echo "== starting kavrovpn-service (sim driver, state in $state)"
    $sudo build/bin/kavrovpn-service --state-dir "$state" --driver sim >"$state/service.log" 2>&1 &
    for _ in $(seq 50); do build/bin/kavro status >/dev/null 2>&1 && break; sleep 0.1; done
fi

if [ "$(build/bin/kavro list)" = "[]" ]; then
    echo "== importing the demo configuration"
    build/bin/kavro import scripts/demo.conf --name "Demo (loopback)"
fi

echo "== configurations"; build/bin/kavro list
echo "== connecting"; build/bin/kavro connect
echo "== live events for 5 seconds"; timeout 5 build/bin/kavro watch || true
echo "== disconnecting"; build/bin/kavro disconnect
echo "The service keeps running (log: $state/service.log); try: build/bin/kavro --help"
