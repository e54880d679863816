#!/usr/bin/env bash
# KavroVPN.exe beside a bare Qt window (bare_window.exe) under the same Wine and display: time
# from spawn to the first painted frame, and the process's Pss and private memory after 5 s
# idle (read from Linux, where the Windows process is a Wine process). Medians of ROUNDS.
#   xvfb-run -a -s "-screen 0 1400x900x24" bench/win/startup_under_wine.sh [BUILD_DIR] [ROUNDS]
# No tunnel service runs: the app shows its "service not running" home, as on a fresh install.
set -euo pipefail
build=$(cd "${1:-build-win}" && pwd)
rounds=${2:-5}
export WINEPREFIX="${WINEPREFIX:-$build/wineprefix}"
export WINEDEBUG=-all
app="$build/dist/KavroVPN/KavroVPN.exe"
bare="$build/bin/bare_window.exe"
[ -f "$app" ] && [ -f "$bare" ] || { echo "build the targets dist and bare_window first" >&2; exit 1; }

now_ns() { python3 -c 'import time; print(time.clock_gettime_ns(time.CLOCK_MONOTONIC))'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
kb_of() { awk -v k="$2" '$1 == k { print $2 }' "/proc/$1/smaps_rollup"; }

wineserver -p
wine wineboot
declare -A frame pss private
for exe in "$bare" "$app"; do
    name=$(basename "$exe")
    frames=() psses=() privates=()
    for _ in $(seq 1 "$rounds"); do
        log=$(mktemp)
        start=$(now_ns)
        KAVRO_REPORT_FIRST_FRAME=1 wine "$exe" 2>"$log" >/dev/null &
        for _ in $(seq 1 200); do grep -q '^first-frame ' "$log" && break; sleep 0.05; done
        painted=$(tr -d '\r' <"$log" | awk '/^first-frame / { print $2; exit }')
        [ -n "$painted" ] || { echo "$name painted no frame" >&2; exit 1; }
        frames+=("$(( (painted - start) / 1000 ))")
        sleep 5
        pid=$(pgrep -f "$name" | head -1)
        psses+=("$(kb_of "$pid" Pss:)")
        privates+=("$(( $(kb_of "$pid" Private_Clean:) + $(kb_of "$pid" Private_Dirty:) ))")
        wine taskkill /f /im "$name" >/dev/null 2>&1 || true
        wait 2>/dev/null || true
        rm -f "$log"
    done
    frame[$name]=$(printf '%s\n' "${frames[@]}" | median)
    pss[$name]=$(printf '%s\n' "${psses[@]}" | median)
    private[$name]=$(printf '%s\n' "${privates[@]}" | median)
    printf '%-16s first frame %8.1f ms   Pss %7.1f MB   private %7.1f MB\n' "$name" \
        "$(bc -l <<<"${frame[$name]} / 1000")" "$(bc -l <<<"${pss[$name]} / 1024")" \
        "$(bc -l <<<"${private[$name]} / 1024")"
done
wineserver -k || true
a=KavroVPN.exe b=bare_window.exe
printf 'ratios (app / bare): first frame %.2f   Pss %.2f   private %.2f\n' \
    "$(bc -l <<<"${frame[$a]} / ${frame[$b]}")" "$(bc -l <<<"${pss[$a]} / ${pss[$b]}")" \
    "$(bc -l <<<"${private[$a]} / ${private[$b]}")"
