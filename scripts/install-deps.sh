#!/bin/bash
# Installs every Debian package that building and testing Zelvane needs.
# Does nothing when all of them are present.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libssl-dev zlib1g-dev libxml2-dev libidn-dev libnftables-dev libmnl-dev libbpf-dev bpftool
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # test tools and peers
  iproute2 nftables procps psmisc curl socat iperf3 openssh-client openssh-server
  dante-server squid apache2-utils tinyproxy dnsmasq proxychains4 redsocks
  # the Debian package's checks and the service unit's exposure score
  lintian systemd
  # the tests' own SSH protocol 1.5 server
  python3 python3-cryptography
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
# Keep the peers' packaged services from starting: the tests start their own.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  created_policy=1
fi
trap '[ $created_policy -eq 1 ] && $SUDO rm -f "$policy"' EXIT
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
