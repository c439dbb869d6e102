#!/bin/bash
# Installs what the project needs, builds the optimised tree and runs the main
# job. Until the extension program exists this builds everything and lists
# what was built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh release
echo
echo "Built in build/release:"
find build/release -maxdepth 3 \( -name '*.a' -o -type f -perm -u+x \) ! -path '*/CMakeFiles/*' -printf '  %P\n' | sort
