#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over the project's own code: src, service and cli, for this OS.
# Needs a compile database without precompiled headers (gcc's cannot be read by clang), so it
# configures build-tidy/ for itself; nothing there is built. Any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tidy -G Ninja -DKAVRO_PCH=OFF -DKAVRO_BENCH=OFF -DCMAKE_BUILD_TYPE=Release \
    >/dev/null
# Sources that include their own moc output need it generated first.
cmake --build build-tidy --target kavro_tunnel_autogen kavro_desktop_autogen >/dev/null
files=$(git ls-files 'src/*.cpp' 'service/*.cpp' 'cli/*.cpp' | grep -v '_win\.cpp$')
run-clang-tidy-14 -quiet -p build-tidy -j "$(nproc)" $files
