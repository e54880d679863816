#!/usr/bin/env bash
# The main job on Windows as a user does it, under Wine on the display of the running test
# session (an Xvfb started by win/test.sh): the test tunnel service on \\.\pipe\kavrovpn, a
# configuration imported with kavro.exe, KavroVPN.exe started from the build folder (beside the
# service, where the app trusts it), the round button clicked, "on" read from kavro.exe status;
# in both languages, with screenshots off and connected. Also: the tray icon sits in Wine's
# system tray, and a shortcut put in the Start Menu shows in the Tunnel section's program list.
#   e2e.sh BUILD_DIR
set -euo pipefail
# shellcheck source=win/screen_lib.sh
source "$(dirname "$0")/screen_lib.sh"
build=$(cd "$1" && pwd)
bin="$build/bin"
shots="$build/screenshots"
work="$build/e2e"

for exe in KavroVPN.exe kavro.exe kavrovpn-service.exe win_shortcut_fixture.exe; do
    [ -f "$bin/$exe" ] || fail "no $bin/$exe: build the Windows tree first"
done
[ -n "${DISPLAY:-}" ] || fail "no display: run it from win/test.sh"
need_tools xdotool import convert tesseract
mkdir -p "$shots"
rm -rf "$work"
mkdir -p "$work"

data=$(local_app_data)/KavroVPN
programs="$(winepath -u "$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')")/Microsoft/Windows/Start Menu/Programs"
shortcut="$programs/Kavro Fixture Tool.lnk"

service=
app=
cleanup() {
    wine taskkill /f /im KavroVPN.exe >/dev/null 2>&1 || true
    wine taskkill /f /im kavrovpn-service.exe >/dev/null 2>&1 || true
    for pid in $app $service; do kill "$pid" 2>/dev/null || true; done
    rm -f "$shortcut"
    rm -rf "$data"
    return 0
}
trap cleanup EXIT

cli_out="$work/cli.out"

# The service, with a state folder of its own and its default rule for who may connect.
wine "$bin/kavrovpn-service.exe" --driver sim --state-dir "$(winepath -w "$work/state")" \
    >"$work/service.log" 2>&1 &
service=$!
eventually state_is off || fail "the service does not answer: $(cat "$work/service.log")"

printf '[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nEndpoint = 127.0.0.1:51820\nAllowedIPs = 0.0.0.0/0\n' >"$work/home.conf"
imported=$(cli import "$(winepath -w "$work/home.conf")" --name Home)
grep -q '"name":"Home"' <<<"$imported" || fail "import failed: $imported"
echo "e2e: the service runs and took a configuration"

# A program in the Start Menu, as an installer leaves one: a shortcut to a program with an icon.
mkdir -p "$programs" "$work/tool"
cp "$bin/KavroVPN.exe" "$work/tool/Kavro Fixture Tool.exe"
wine "$bin/win_shortcut_fixture.exe" "$(winepath -w "$shortcut")" \
    "$(winepath -w "$work/tool/Kavro Fixture Tool.exe")" || fail "cannot make the shortcut"

# Pixels of the shield's red in a picture (or in a part of it: ImageMagick's -crop geometry).
red_pixels() { # picture [geometry]
    convert "$1" ${2:+-crop "$2"} -depth 8 txt:- |
        sed -n 's/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' |
        awk '$1 > 150 && $2 < 110 && $3 < 150 { n++ } END { print n + 0 }'
}

# Wine's system tray is a window of its own on a bare X display; our shield is its only
# picture, in the brand's red.
tray_shows_icon() {
    local tray
    tray=$(xdotool search --name '^Wine System Tray$' 2>/dev/null | head -1) || return 1
    [ -n "$tray" ] || return 1
    import -window "$tray" "$work/tray.png"
    [ "$(red_pixels "$work/tray.png")" -ge 20 ]
}

for lang in en ru; do
    start_app "$bin/KavroVPN.exe" "$lang"
    connect_by_round_button "$lang" "$shots/e2e-off-$lang.png" ||
        fail "the round button did not bring the tunnel up ($lang): $(cli status);" \
            "on the screen: $(ocr_words "$shots/e2e-off-$lang.png" eng+rus)"
    sleep 2 # the ring and the figures settle
    import -window "$window" "$shots/e2e-connected-$lang.png"
    echo "e2e: $lang: round button pressed, the service says on ($shots/e2e-connected-$lang.png)"

    if [ "$lang" = en ]; then
        eventually tray_shows_icon || fail "no KavroVPN icon in Wine's system tray"
        cp "$work/tray.png" "$shots/e2e-tray.png"
        echo "e2e: the tray icon is in Wine's system tray"
        import -window "$window" "$work/home.png"
        read -r tx ty < <(word_at "$work/home.png" eng '^tunnel$') || fail "no Tunnel in the sidebar"
        read -r hx hy < <(word_at "$work/home.png" eng '^home$') || fail "no Home in the sidebar"
        tries=0
        listed() {
            # Opened again now and then (by way of Home, so the section loads anew), in case a
            # click fell while the window was busy or the section could not load; each time is
            # said in the log with what was on the screen.
            if [ $((tries++ % 10)) = 0 ]; then
                if [ "$tries" -gt 1 ]; then
                    echo "e2e: opening Tunnel again; on the screen:" \
                        "$(ocr_words "$shots/e2e-tunnel-en.png" eng)" >&2
                    xdotool mousemove --window "$window" "$hx" "$hy" click 1
                    sleep 1
                fi
                xdotool mousemove --window "$window" "$tx" "$ty" click 1
                sleep 1
            fi
            import -window "$window" "$shots/e2e-tunnel-en.png"
            read -r fx fy < <(word_at "$shots/e2e-tunnel-en.png" eng '^fixture$')
        }
        eventually listed || fail "the Start Menu's shortcut is not in the program list;" \
            "on the screen: $(ocr_words "$shots/e2e-tunnel-en.png" eng)"
        # Its icon sits left of the name, in the shield's red.
        [ "$(red_pixels "$shots/e2e-tunnel-en.png" "60x30+$((fx - 120))+$((fy - 15))")" -ge 10 ] ||
            fail "the listed program has no icon"
        echo "e2e: the Start Menu's shortcut is listed with its icon"
    fi

    cli disconnect >/dev/null
    eventually state_is off || fail "the tunnel did not go down ($lang)"
    stop_app
done
echo "e2e: passed"
