#!/bin/bash
# Configures and builds one flavour of the tree into build/<flavour>; targets
# named after the flavour are built alone (default: everything).
#   asan    - AddressSanitizer + UndefinedBehaviorSanitizer, tests and fuzz targets
#   tsan    - ThreadSanitizer, tests
#   release - optimised programs, benchmarks (and the tests they share helpers with)
set -euo pipefail
flavour=${1:-release}
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/$flavour"
common=(-G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZLV_WERROR=ON)
# ccache, when present, lets several work trees of one machine share their objects.
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  common+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
case "$flavour" in
  asan) opts=(-DCMAKE_BUILD_TYPE=Debug -DZLV_SANITIZE=asan -DZLV_FUZZ=ON) ;;
  tsan) opts=(-DCMAKE_BUILD_TYPE=Debug -DZLV_SANITIZE=tsan) ;;
  release) opts=(-DCMAKE_BUILD_TYPE=Release -DZLV_BENCH=ON) ;;  # benchmarks reuse the test peer lab
  *) echo "usage: $0 asan|tsan|release [target...]" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" "${common[@]}" "${opts[@]}" >/dev/null
ninja -C "$dir" -j "${ZLV_JOBS:-$(nproc)}" "${@:2}"
