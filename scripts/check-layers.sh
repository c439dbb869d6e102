#!/bin/bash
# Checks that folders are layers: a source file includes only headers of its
# own folder or of folders below it, and a folder's libraries link only
# libraries of its own folder or of folders below it (so no link cycle runs
# between folders). Lists every offence; exits non-zero when there is one.
#   platform < foundation < dns < ruleset < proxy < ssh < control < netproxy < admin, setup
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

declare -A rank=([platform]=0 [foundation]=1 [dns]=2 [ruleset]=3 [proxy]=4 [ssh]=5 [control]=6 [netproxy]=7
  [admin]=8 [setup]=8)
bad=0

# Includes.
while IFS=: read -r file line text; do
  own=${file%%/*}
  inc=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^/"]*\)\/.*/\1/p' <<<"$text")
  [ -n "$inc" ] && [ -n "${rank[$inc]+x}" ] || continue
  if [ "$own" != "$inc" ] && [ "${rank[$inc]}" -ge "${rank[$own]}" ]; then
    echo "layer violation: $file:$line: $own/ includes $inc/: ${text#"${text%%[![:space:]]*}"}"
    bad=1
  fi
done < <(grep -rn --include='*.h' --include='*.cpp' --include='*.mm' --include='*.c' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
  "${!rank[@]}" 2>/dev/null)

# Libraries: which folder defines each zlv_ library, then whom each links.
declare -A home
while IFS=: read -r file _ text; do
  lib=$(sed -n 's/.*add_library(\(zlv_[A-Za-z0-9_]*\).*/\1/p' <<<"$text")
  [ -n "$lib" ] && home[$lib]=${file%%/*}
done < <(grep -rn 'add_library(zlv_' --include=CMakeLists.txt "${!rank[@]}" 2>/dev/null)

while IFS=: read -r file line text; do
  own=${file%%/*}
  target=$(sed -n 's/.*target_link_libraries(\([A-Za-z0-9_]*\).*/\1/p' <<<"$text")
  for dep in $(grep -o 'zlv_[A-Za-z0-9_]*' <<<"${text#*"$target"}"); do
    where=${home[$dep]:-}
    [ -n "$where" ] || continue
    if [ "$where" != "$own" ] && [ "${rank[$where]}" -ge "${rank[$own]}" ]; then
      echo "layer violation: $file:$line: $target ($own/) links $dep ($where/)"
      bad=1
    fi
  done
done < <(grep -rn 'target_link_libraries(' --include=CMakeLists.txt "${!rank[@]}" 2>/dev/null)

[ $bad -eq 0 ] && echo "layers: every include and link runs downwards"
exit $bad
