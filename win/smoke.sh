#!/usr/bin/env bash
# The Windows app as a user starts it: build-win/dist/KavroVPN/KavroVPN.exe under Wine on the
# display of the running test session (an Xvfb started by win/test.sh), with no tunnel service
# on the pipe. Checks the window and what it says (read off the screen), the one-copy guard,
# and "start with Windows" through the Settings screen; leaves screenshots in both languages.
#   smoke.sh BUILD_DIR
set -euo pipefail
# shellcheck source=win/screen_lib.sh
source "$(dirname "$0")/screen_lib.sh"
build=$(cd "$1" && pwd)
dist="$build/dist/KavroVPN"
shots="$build/screenshots"

[ -f "$dist/KavroVPN.exe" ] || fail "no $dist/KavroVPN.exe: build the target dist first"
[ -n "${DISPLAY:-}" ] || fail "no display: run it from win/test.sh"
need_tools xdotool import convert tesseract
mkdir -p "$shots"

data=$(local_app_data)/KavroVPN
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
approved_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'
# Explorer makes this key at a user's first sign-in on Windows 10 and later; a new Wine prefix
# has none, and without it the app reports the change as failed, as it should.
wine reg add "$approved_key" /f >/dev/null 2>&1 || fail "cannot prepare the StartupApproved key"

app=
cleanup() {
    [ -n "$app" ] && kill "$app" 2>/dev/null
    wine taskkill /f /im KavroVPN.exe >/dev/null 2>&1 || true
    wine reg delete "$run_key" /v KavroVPN /f >/dev/null 2>&1 || true
    wine reg delete "$approved_key" /v KavroVPN /f >/dev/null 2>&1 || true
}
trap cleanup EXIT

run_value() { wine reg query "$run_key" /v KavroVPN 2>/dev/null | grep -qi 'KavroVPN.exe" --tray'; }
approved_value() { wine reg query "$approved_key" /v KavroVPN 2>/dev/null | grep -qi '020000000000000000000000'; }
no_values() { ! wine reg query "$run_key" /v KavroVPN >/dev/null 2>&1 && ! wine reg query "$approved_key" /v KavroVPN >/dev/null 2>&1; }

# The home screen tells that no service answers (after the first attempt to reach it).
home_says_no_service() { # language
    local tess=eng expected='service is not running'
    if [ "$1" = ru ]; then
        tess=rus
        expected='не запущена'
    fi
    text=$(screen_text "$window" "$shots/home-$1.png" "$tess")
    grep -q "$expected" <<<"$text"
}

for lang in en ru; do
    start_app "$dist/KavroVPN.exe" "$lang"
    eventually home_says_no_service "$lang" ||
        fail "home ($lang) does not say the service is not running: $text"
    echo "smoke: $lang window up, the missing service shown ($shots/home-$lang.png)"
    if [ "$lang" = ru ]; then
        stop_app
        continue
    fi

    # A second copy brings the first window back and ends by itself.
    xdotool windowminimize "$window"
    sleep 1
    timeout 60 wine "$dist/KavroVPN.exe" >/dev/null 2>&1 || fail "the second copy did not end cleanly"
    again=$(window_id) || fail "the first window was not brought back"
    [ "$again" = "$window" ] || fail "a second window appeared"
    [ "$(pgrep -fc 'KavroVPN.exe')" -ge 1 ] || fail "the first copy is gone"
    echo "smoke: a second start brought the first window forward and ended"

    # Start with Windows: Settings, then the switch; the Run value appears and goes again.
    import -window "$window" "$shots/before-settings.png"
    read -r x y < <(word_at "$shots/before-settings.png" eng '^settings$') || fail "no Settings in the sidebar"
    xdotool mousemove --window "$window" "$x" "$y" click 1
    sleep 2
    import -window "$window" "$shots/settings-$lang.png"
    # The switch is level with its row's two lines, at the right; its knob is the only light
    # thing on that line right of the label.
    read -r lx ly < <(word_at "$shots/settings-$lang.png" eng '^windows$') || fail "no 'Start with Windows' row"
    ly=$((ly + 9))
    toggle_x=$(convert "$shots/settings-$lang.png" -crop "2000x1+0+$ly" -colorspace gray -depth 8 txt:- |
        awk -F'[,:() ]+' -v from=$((lx + 100)) 'NR > 1 && $1 > from && $4 > 110 { s += $1; n++ }
            END { if (n) print int(s / n) }')
    [ -n "$toggle_x" ] || fail "no switch right of 'Start with Windows'"
    xdotool mousemove --window "$window" "$toggle_x" "$ly" click 1
    eventually run_value || fail "the Run value was not written"
    eventually approved_value || fail "the StartupApproved value was not written"
    sleep 1 # the switch settles before the next press
    import -window "$window" "$shots/settings-startup-on.png"
    xdotool mousemove --window "$window" "$toggle_x" "$ly" click 1
    eventually no_values || fail "the startup values were not removed"
    echo "smoke: start with Windows wrote and removed the Run value"
    rm -f "$shots/before-settings.png"
    stop_app
done
echo "smoke: passed"
