#!/usr/bin/env bash
# Prints the folder of the Windows kit (Qt and the other libraries cross-built for mingw-w64),
# unpacking ../shared/win-sdk/kavro-win-sdk.tar.zst first into a cache folder named after the
# tarball's hash, so a new kit never mixes with an old one. KAVRO_WIN_SDK names another kit
# (any Qt 6.4+ for Windows with a toolchain file) and is printed as it is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ -n "${KAVRO_WIN_SDK:-}" ]; then
    echo "$KAVRO_WIN_SDK"
    exit 0
fi

tarball="${KAVRO_WIN_SDK_TARBALL:-$root/../shared/win-sdk/kavro-win-sdk.tar.zst}"
if [ ! -f "$tarball" ]; then
    echo "win-sdk.sh: no kit at $tarball (set KAVRO_WIN_SDK to a kit's folder)" >&2
    exit 1
fi
hash=$(sha256sum "$tarball" | cut -c1-16)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/kavro-win-sdk/$hash"
if [ ! -f "$cache/kavro-win-sdk/toolchain-mingw64.cmake" ]; then
    mkdir -p "$cache"
    partial=$(mktemp -d "$cache/.unpack.XXXXXX")
    tar -C "$partial" -I zstd -xf "$tarball"
    # The rename is atomic: a run stopped halfway leaves no half-unpacked kit behind.
    mv "$partial/kavro-win-sdk" "$cache/kavro-win-sdk"
    rmdir "$partial"
fi
echo "$cache/kavro-win-sdk"
