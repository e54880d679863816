#!/usr/bin/env bash
# The installer as an administrator runs it, silently: KavroVPN-Setup-<version>.exe /S into a
# Wine prefix of its own, made fresh; then the program files, the Start Menu shortcut and the
# Uninstall entry are checked, the installed app is started (its window must show), and the
# silent uninstaller runs: program files, shortcut and entry are gone, the user's data folder
# stays. Needs the display of win/test.sh.
#   installer_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
fail() { echo "installer: $*" >&2; exit 1; }
pass() { echo "installer: ok: $*"; }

setup=$(ls "$build"/KavroVPN-Setup-*.exe 2>/dev/null | head -1)
[ -n "$setup" ] || fail "no KavroVPN-Setup-*.exe in $build: build the target installer first"
[ -n "${DISPLAY:-}" ] || fail "no display: run it from win/test.sh"

export WINEPREFIX="$build/installer-prefix"
export WINEDEBUG=-all
app=
cleanup() {
    [ -n "$app" ] && kill "$app" 2>/dev/null
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -w

key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KavroVPN'
value() { # name: the Uninstall entry's value, or nothing
    wine reg query "$key" /v "$1" /reg:64 2>/dev/null | tr -d '\r' |
        awk -v n="$1" '$1 == n { sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+/, ""); print }'
}
program_files=$(winepath -u 'C:\Program Files\KavroVPN' 2>/dev/null)
shortcut=$(winepath -u 'C:\ProgramData\Microsoft\Windows\Start Menu\Programs\KavroVPN.lnk' 2>/dev/null)
local_app_data=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
data=$(winepath -u "$local_app_data" 2>/dev/null)/KavroVPN

echo "== silent install"
wine "$setup" /S
wineserver -w
for f in KavroVPN.exe kavro.exe kavro_qr.dll libZXing.dll Qt6Widgets.dll platforms/qwindows.dll \
    Uninstall.exe; do
    [ -f "$program_files/$f" ] && pass "installed $f" || fail "no $f in $program_files"
done
# The test service is for tests and demos only: the product's Windows service is another program.
[ ! -e "$program_files/kavrovpn-service.exe" ] && pass "no test service installed" ||
    fail "the test service kavrovpn-service.exe was installed"
[ -f "$shortcut" ] && pass "Start Menu shortcut" || fail "no $shortcut"
strings -el "$shortcut" | grep -qi 'Program Files\\KavroVPN\\KavroVPN.exe' &&
    pass "shortcut points at the installed app" || fail "the shortcut does not point at KavroVPN.exe"
[ "$(value DisplayName)" = KavroVPN ] && pass "Uninstall entry" || fail "no Uninstall entry"
[ "$(value Publisher)" = KavroVPN ] || fail "Publisher is '$(value Publisher)'"
[[ "$(value DisplayIcon)" == *'KavroVPN\KavroVPN.exe,0' ]] || fail "DisplayIcon is '$(value DisplayIcon)'"
[[ "$(value UninstallString)" == *'Uninstall.exe"' ]] || fail "UninstallString is '$(value UninstallString)'"
size=$(value EstimatedSize)
installed_kb=$(du -sk "$program_files" | cut -f1)
# REG_DWORD shows as 0x…; the folder's size within 10 % (file system blocks differ).
[ -n "$size" ] && (( size > installed_kb * 9 / 10 && size < installed_kb * 11 / 10 )) &&
    pass "EstimatedSize $((size)) KB" || fail "EstimatedSize '$size' for a folder of $installed_kb KB"
[ "$(value DisplayVersion)" = "$(basename "$setup" .exe | sed 's/^KavroVPN-Setup-//')" ] ||
    fail "DisplayVersion is '$(value DisplayVersion)'"

echo "== the installed app starts"
wine 'C:\Program Files\KavroVPN\KavroVPN.exe' >/dev/null 2>&1 &
app=$!
window=
for _ in $(seq 1 120); do
    window=$(xdotool search --onlyvisible --name '^KavroVPN$' 2>/dev/null | head -1 || true)
    [ -n "$window" ] && break
    sleep 0.5
done
[ -n "$window" ] && pass "its window shows" || fail "no KavroVPN window within 60 s"
for _ in $(seq 1 20); do [ -f "$data/settings.json" ] && break; sleep 0.5; done
wine taskkill /f /im KavroVPN.exe >/dev/null 2>&1 || true
wait "$app" 2>/dev/null || true
app=
wineserver -w
[ -d "$data" ] && pass "the app made its data folder" || fail "no data folder $data"

echo "== silent uninstall"
wine 'C:\Program Files\KavroVPN\Uninstall.exe' /S
wineserver -w # the uninstaller runs on from a copy of itself
[ ! -e "$program_files" ] && pass "program files removed" || fail "$program_files is still there"
[ ! -e "$shortcut" ] && pass "shortcut removed" || fail "$shortcut is still there"
[ -z "$(value DisplayName)" ] && pass "Uninstall entry removed" || fail "the Uninstall entry is still there"
[ -d "$data" ] && pass "the user's data folder stays" || fail "the data folder $data was removed"
