#!/usr/bin/env bash
# shellcheck disable=SC2015,SC2016 # "check && pass || fail" (pass only prints); the namespace script is quoted on purpose
# Builds the .deb from the existing build/ tree and checks what a user would install: the
# layout, the links on PATH, the validators of the unit, menu entry and AppStream metadata, and
# the extracted programs themselves (the CLI trusting only the service beside it).
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
build=${KAVRO_BUILD_DIR:-build}

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DKAVRO_WERROR=ON >/dev/null
cmake --build "$build" -j2 --target KavroVPN kavrovpn-service kavro kavro_icons

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== cpack"
rm -f "$build"/package/kavrovpn_*.deb
cpack --config "$build/CPackConfig.cmake" -B "$build/package" -G DEB >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$build"/package/kavrovpn_*.deb)
echo "$deb"
pkg="$work/pkg"
dpkg-deb -x "$deb" "$pkg"
dpkg-deb -e "$deb" "$work/control"

echo "== control"
control=$(cat "$work/control/control")
# Dependencies computed from the binaries: Qt Widgets for the app, libmnl for the service,
# ZXing for the QR module the app loads at its first screen scan.
for dep in libqt6widgets6 libqt6network6 libmnl0 libc6 libzxing2; do
    grep -q "^Depends:.*\b$dep\b" <<<"$control" && pass "Depends on $dep" || fail "no $dep in Depends"
done
for rec in wireguard-go wireguard-tools qt6-translations-l10n polkitd; do
    grep -q "^Recommends:.*\b$rec\b" <<<"$control" && pass "Recommends $rec" || fail "no $rec in Recommends"
done
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] && sh -n "$work/control/$script" && pass "$script" ||
        fail "$script missing, not executable or not valid sh"
done

echo "== layout"
app_id=com.kavrovpn.KavroVPN
private=usr/lib/kavrovpn
expected=(
    "$private/KavroVPN" "$private/kavrovpn-service" "$private/kavro" "$private/libkavro_qr.so"
    "$private/libkavro_net.so"
    usr/lib/systemd/system/kavrovpn-service.service
    "usr/share/applications/$app_id.desktop"
    "usr/share/metainfo/$app_id.metainfo.xml"
    "usr/share/icons/hicolor/scalable/apps/$app_id.svg"
)
sizes=(16 22 24 32 48 64 128 256 512)
for s in "${sizes[@]}"; do
    expected+=("usr/share/icons/hicolor/${s}x${s}/apps/$app_id.png")
done
for f in "${expected[@]}"; do
    [ -f "$pkg/$f" ] && pass "$f" || fail "missing $f"
done
for p in KavroVPN kavrovpn-service kavro; do
    [ -x "$pkg/$private/$p" ] || fail "$private/$p is not executable"
done
# Only the three programs are shipped: no tests, benchmarks, fuzzers or build tools.
shipped=$(cd "$pkg" && find . \( -type f -o -type l \) -perm -u+x ! -name '*.so*' | sort | tr '\n' ' ')
[ "$shipped" = "./usr/bin/KavroVPN ./usr/bin/kavro ./usr/lib/kavrovpn/KavroVPN ./usr/lib/kavrovpn/kavro ./usr/lib/kavrovpn/kavrovpn-service " ] &&
    pass "only the three programs and their links" || fail "unexpected executables: $shipped"
for p in KavroVPN kavro; do
    target=$(readlink "$pkg/usr/bin/$p" || true)
    [ "$target" = "../lib/kavrovpn/$p" ] && [ -x "$pkg/usr/bin/$p" ] &&
        pass "usr/bin/$p -> $target" || fail "usr/bin/$p is not a link to ../lib/kavrovpn/$p ($target)"
done
[ ! -e "$pkg/usr/bin/kavrovpn-service" ] && pass "the service is not on PATH" ||
    fail "usr/bin/kavrovpn-service should not exist"
# PNG width and height sit big-endian in the IHDR chunk at bytes 16..23.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $3*256+$4 "x" $7*256+$8}'; }
for s in "${sizes[@]}"; do
    f="$pkg/usr/share/icons/hicolor/${s}x${s}/apps/$app_id.png"
    [ -f "$f" ] || continue
    got=$(png_size "$f")
    [ "$got" = "${s}x${s}" ] && pass "icon ${s}x${s}" || fail "icon ${s}x${s} is $got"
done
policy="$pkg/usr/share/polkit-1/actions/com.kavrovpn.tunnel.policy"
[ -f "$policy" ] && grep -q '<action id="com.kavrovpn.tunnel.control">' "$policy" &&
    pass "polkit policy for tunnel control" || fail "no polkit policy at $policy"
unit="$pkg/usr/lib/systemd/system/kavrovpn-service.service"
grep -qx "ExecStart=/usr/lib/kavrovpn/kavrovpn-service .*" "$unit" &&
    pass "ExecStart names the installed service" || fail "ExecStart: $(grep ExecStart "$unit")"

# cmake --install under another prefix: the unit names the service where it really lands.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
grep -qx "ExecStart=$work/prefix/lib/kavrovpn/kavrovpn-service .*" \
    "$work/prefix/lib/systemd/system/kavrovpn-service.service" &&
    [ "$(readlink "$work/prefix/bin/kavro")" = ../lib/kavrovpn/kavro ] &&
    pass "cmake --install --prefix places the unit and links for that prefix" ||
    fail "cmake --install --prefix: $(grep ExecStart "$work/prefix/lib/systemd/system/kavrovpn-service.service")"

echo "== validators"
out=$(desktop-file-validate "$pkg/usr/share/applications/$app_id.desktop" 2>&1) && [ -z "$out" ] &&
    pass "desktop-file-validate" || fail "desktop-file-validate: $out"
out=$(appstreamcli validate --no-net "$pkg/usr/share/metainfo/$app_id.metainfo.xml" 2>&1) &&
    pass "appstreamcli validate" || fail "appstreamcli validate: $out"
# validate-tree also checks the metainfo against the desktop entry beside it.
out=$(appstreamcli validate-tree --no-net "$pkg" 2>&1) && pass "appstreamcli validate-tree" ||
    fail "appstreamcli validate-tree: $out"
# systemd-analyze reads the unit's dependencies from the same root: give it the system's units
# beside the package's, so ExecStart is checked against the extracted binary.
vroot="$work/verify-root"
cp -a "$pkg" "$vroot"
cp -rn /lib/systemd/system/. "$vroot/usr/lib/systemd/system/"
out=$(systemd-analyze verify --root="$vroot" kavrovpn-service.service 2>&1) && [ -z "$out" ] &&
    pass "systemd-analyze verify" || fail "systemd-analyze verify: $out"
rm -f "$vroot/usr/lib/kavrovpn/kavrovpn-service"
systemd-analyze verify --root="$vroot" kavrovpn-service.service >/dev/null 2>&1 &&
    fail "systemd-analyze verify passed without the service binary" ||
    pass "systemd-analyze verify needs the service binary"
# The screenshot the metainfo names is one the run command saves.
shot=$(sed -n 's|.*<image[^>]*>.*/\([^/<]*\.png\)</image>.*|\1|p' "$pkg/usr/share/metainfo/$app_id.metainfo.xml")
[ -n "$shot" ] && grep -q "\$shots/$shot" scripts/run.sh && pass "screenshot $shot is made by scripts/run.sh" ||
    fail "metainfo screenshot '$shot' is not one scripts/run.sh saves"

echo "== extracted programs"
kavro="$pkg/usr/bin/kavro"
out=$("$kavro" check scripts/demo-wireguard.conf) && grep -q '"ok":true' <<<"$out" &&
    pass "kavro check accepts the demo configuration" || fail "kavro check demo: $out"
rc=0
out=$(printf '[Interface]\nPrivateKey = x\nPostUp = true\n' | "$kavro" check -) || rc=$?
[ "$rc" = 1 ] && grep -q '"code":"scripts_forbidden"' <<<"$out" &&
    pass "kavro check refuses script hooks (exit 1)" || fail "kavro check hooks: exit $rc, $out"
out=$("$pkg/$private/kavrovpn-service" --help) && grep -q -- "--state-dir" <<<"$out" &&
    pass "kavrovpn-service --help" || fail "kavrovpn-service --help: $out"

# The service commands over the real socket path, inside a mount namespace with a /run of its
# own so no service of this machine is seen or disturbed.
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    state="$work/state"
    mkdir -p "$state"
    unshare --mount --propagation private env pkg="$pkg" state="$state" \
        build_kavro="$root_dir/$build/bin/kavro" bash -c '
        set -u
        mount -t tmpfs -o mode=0755 tmpfs /run
        rc=0; out=$("$pkg/usr/bin/kavro" status 2>&1) || rc=$?
        echo "no service: exit $rc: $out"
        "$pkg/usr/lib/kavrovpn/kavrovpn-service" --driver sim --state-dir "$state" \
            >"$state/service.log" 2>&1 &
        pid=$!
        for _ in $(seq 50); do [ -S /run/kavrovpn/kavrovpn.sock ] && break; sleep 0.1; done
        rc=0; out=$("$pkg/usr/bin/kavro" status 2>&1) || rc=$?
        echo "packaged service: exit $rc: $out"
        rc=0; out=$("$build_kavro" status 2>&1) || rc=$?
        echo "other folder: exit $rc: $out"
        kill "$pid"; wait "$pid"
    ' >"$work/ns.log" 2>&1 || true
    grep -q '^no service: exit 1: kavro: unavailable: KavroVPN service is not running$' "$work/ns.log" &&
        pass "kavro status without a service reports it not running" || fail "$(cat "$work/ns.log")"
    grep -q '^packaged service: exit 0: {"state":"off"' "$work/ns.log" &&
        pass "kavro on PATH trusts the service beside it" || fail "$(cat "$work/ns.log")"
    grep -q '^other folder: exit 1: kavro: unavailable' "$work/ns.log" &&
        pass "a kavro from another folder refuses that service" || fail "$(cat "$work/ns.log")"
else
    echo "skip: the service commands need root and mount namespaces (unshare) to use a private /run"
fi

echo "== installed with dpkg"
# dpkg -i, the maintainer scripts, the unit's own command line, the app, then removal and purge,
# all in a throwaway overlay of this system (no systemd running there, as in a container), with
# a /run and a network namespace of its own.
cat >"$work/install.sh" <<'INSTALL'
set -u
unit=/usr/lib/systemd/system/kavrovpn-service.service
link=/etc/systemd/system/multi-user.target.wants/kavrovpn-service.service
rc=0; dpkg -i /root/kavrovpn.deb >/root/dpkg.log 2>&1 || rc=$?
echo "install: exit $rc"
[ -L "$link" ] && echo "enabled at boot"
read -ra exec_start <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
"${exec_start[@]}" >/root/service.log 2>&1 &
pid=$!
for _ in $(seq 50); do [ -S /run/kavrovpn/kavrovpn.sock ] && break; sleep 0.1; done
rc=0; out=$(kavro status 2>&1) || rc=$?
echo "status: exit $rc: $out"
echo "state folder: $(stat -c %a /var/lib/kavrovpn)"
home=$(mktemp -d)
HOME=$home XDG_RUNTIME_DIR=$home QT_QPA_PLATFORM=offscreen KavroVPN --tray >/root/app.log 2>&1 &
app=$!
sleep 3
kill -0 "$app" 2>/dev/null && echo "app running"
kill "$app" "$pid"
wait "$pid"
echo "service stopped: exit $?"
rc=0; dpkg -r kavrovpn >>/root/dpkg.log 2>&1 || rc=$?
echo "remove: exit $rc"
[ ! -e "$link" ] && [ ! -e /usr/lib/kavrovpn ] && [ ! -e /usr/bin/kavro ] && echo "removed"
dpkg --purge kavrovpn >>/root/dpkg.log 2>&1
[ ! -e /var/lib/kavrovpn ] && echo "purged"
echo "-- dpkg"; cat /root/dpkg.log
echo "-- service"; cat /root/service.log
echo "-- app"; cat /root/app.log
INSTALL
if [ "$(id -u)" -eq 0 ] && unshare --mount --net true 2>/dev/null; then
    unshare --mount --net --propagation private bash -c '
        set -e
        ov=$1
        mkdir -p "$ov"
        mount -t tmpfs tmpfs "$ov"
        mkdir -p "$ov/up" "$ov/work" "$ov/root"
        mount -t overlay overlay -o "lowerdir=/,upperdir=$ov/up,workdir=$ov/work" "$ov/root" ||
            { echo "no overlay"; exit 0; }
        mount --bind /proc "$ov/root/proc"
        mount --bind /dev "$ov/root/dev"
        mount -t tmpfs -o mode=0755 tmpfs "$ov/root/run"
        mount -t tmpfs tmpfs "$ov/root/tmp"
        cp "$2" "$ov/root/root/kavrovpn.deb"
        cp "$3" "$ov/root/root/install.sh"
        chroot "$ov/root" bash /root/install.sh
    ' _ "$work/overlay" "$deb" "$work/install.sh" >"$work/install.log" 2>&1 || true
    if grep -q "^no overlay" "$work/install.log"; then
        echo "skip: an overlay of / cannot be mounted here"
    else
        for line in "install: exit 0" "enabled at boot" 'status: exit 0: {"state":"off"' \
            "state folder: 700" "app running" "service stopped: exit 0" "remove: exit 0" \
            "removed" "purged"; do
            awk -v l="$line" 'index($0, l) == 1 { found = 1 } END { exit !found }' \
                "$work/install.log" && pass "installed: $line" ||
                { fail "installed: no '$line'"; cat "$work/install.log"; }
        done
    fi
else
    echo "skip: installing needs root and mount and network namespaces (unshare)"
fi

if [ "$failures" -ne 0 ]; then
    echo "package checks: $failures failed" >&2
    exit 1
fi
echo "package checks passed: $deb"
