#!/bin/bash
# Installs what Zelvane needs, builds its four programs and shows its main job
# on a small lab of its own, without touching this machine's network or files:
#
#   this machine                     private namespaces of this script
#   ------------                     ---------------------------------
#   untouched                        client side: /run is private, /usr and
#                                    /var/lib take new files privately;
#                                    Zelvane is installed there, postsetup
#                                    runs, netproxy intercepts the programs
#                                      |  veth 10.77.0.1 <-> 10.77.0.2
#                                    lab side: dante (SOCKS5, port 1080) and a
#                                    small web server "web.lab.test" (port 80)
#
# One program (carried-curl, a copy of curl) is carried through the SOCKS5
# proxy, which also resolves its host names; plain curl goes direct. Needs
# root for the namespaces (sudo is used when run by another user).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
lab_addr=10.77.0.2
host_addr=10.77.0.1

say() { printf '\n== %s\n' "$*"; }

# ---------------------------------------------------------------- outside
if [ "${1:-}" != --inside ]; then
  cd "$root"
  say "Installing the Debian packages Zelvane needs (nothing to do when present)"
  bash scripts/install-deps.sh
  say "Building the programs (build/release; the compiler's output goes to build/run-build.log)"
  mkdir -p build
  log="$root/build/run-build.log"
  build() {
    if ! "$@" >>"$log" 2>&1; then tail -30 "$log"; echo "The build failed; see $log."; exit 1; fi
  }
  : >"$log"
  build bash scripts/build.sh release postsetup Zelvane
  for t in netproxy zlvadmin; do
    if ! ninja -C "$build" -t query "$t" >/dev/null 2>&1; then
      echo
      echo "The demonstration needs netproxy and zlvadmin, and this tree does not build $t yet."
      echo "What exists was built in build/release; 'bash scripts/test.sh' tests it."
      exit 1
    fi
  done
  build ninja -C "$build" -j "${ZLV_JOBS:-$(nproc)}" netproxy zlvadmin
  echo "   built netproxy, zlvadmin, Zelvane and postsetup"
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  # A private PID namespace too: whatever the lab started ends with this script.
  exec "${sudo[@]}" unshare --mount --net --pid --fork --mount-proc -- bash "$root/scripts/run.sh" --inside
fi

# ---------------------------------------------------------------- inside
# The installation's paths, as the build decided them.
path_of() { sed -n "s/.*$1\[\] = \"\(.*\)\";/\1/p" "$build/generated/platform/paths.h"; }
netproxy=$(path_of kNetproxy) postsetup=$(path_of kPostsetup) zlvadmin=$(path_of kAdmin)
key_file=$(path_of kKeyFile) socket=$(path_of kControlSocket)
carried_curl=$(dirname "$zlvadmin")/carried-curl
work=/run/zlv-demo   # /run is private from here on
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

mount --make-rprivate /
mount -t tmpfs -o mode=0755 tmpfs /run
[ -L /var/run ] || mount -t tmpfs -o mode=0755 tmpfs /var/run
# What the installation writes under /usr and /var/lib lands in layers of the
# private /run; the machine's own files stay as they are, and stay visible.
for d in /usr /var/lib; do
  layer="/run/zlv-layers$d"
  mkdir -p "$layer/upper" "$layer/work"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=$layer/upper,workdir=$layer/work" "$d"
done
mkdir -p "$work"
ip link set lo up

say "Installing Zelvane with cmake --install (inside the private namespace)"
cmake --install "$build" | sed -n 's/^-- Installing: /   /p'

say "Running postsetup: state folder, key file, empty rule set, setup marked complete"
for mode in 0 1; do
  answer=$("$postsetup" "1.0.2_$mode")
  if [ -n "$answer" ]; then echo "postsetup failed: error reference $answer"; exit 1; fi
done
ls -ld "$(dirname "$key_file")" "$key_file" | awk '{print "   " $1 " " $NF}'

say "Starting the lab: dante (SOCKS5) and a web server at $lab_addr, reached over a veth pair"
ip netns add zlvlab
ip link add zlv-host type veth peer name zlv-lab
ip link set zlv-lab netns zlvlab
ip addr add "$host_addr/24" dev zlv-host
ip link set zlv-host up
# A default route, as any real machine has: pseudo addresses must be routable to be intercepted.
ip route add default via "$lab_addr" dev zlv-host
ip -n zlvlab addr add "$lab_addr/24" dev zlv-lab
ip -n zlvlab link set zlv-lab up
ip -n zlvlab link set lo up
# The lab knows the web server's name; the client side does not, so only a
# proxy that resolves names remotely can reach it by name.
printf '127.0.0.1 localhost\n%s web.lab.test\n' "$lab_addr" > "$work/lab-hosts"
printf 'nameserver %s\n' "$lab_addr" > "$work/resolv.conf"
resolv=$(readlink -f /etc/resolv.conf)
mkdir -p "$(dirname "$resolv")"
[ -e "$resolv" ] || : >"$resolv"  # a link into the private /run
mount --bind "$work/resolv.conf" "$resolv"
cat > "$work/danted.conf" <<EOF
logoutput: $work/danted.log
internal: $lab_addr port = 1080
external: $lab_addr
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
EOF
cat > "$work/answer.sh" <<'EOF'
#!/bin/sh
# Answers one HTTP request with the address the connection came from.
while read -r line && [ "$(printf %s "$line" | tr -d '\r')" != "" ]; do :; done
body="Hello from web.lab.test: your connection came from $SOCAT_PEERADDR."
printf 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %s\r\n\r\n%s\n' $(( ${#body} + 1 )) "$body"
EOF
chmod 755 "$work/answer.sh"
in_lab() { ip netns exec zlvlab unshare --mount -- sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$work/lab-hosts" "$@"; }
in_lab "$(command -v danted)" -f "$work/danted.conf" -p "$work/danted.pid" -N 1 >/dev/null 2>&1 &
pids+=($!)
in_lab socat "TCP-LISTEN:80,bind=$lab_addr,reuseaddr,fork" "EXEC:$work/answer.sh" 2>/dev/null &
pids+=($!)
in_lab socat "TCP-LISTEN:81,bind=$lab_addr,reuseaddr,fork" "SYSTEM:sleep 20" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do
  ip netns exec zlvlab ss -ltn | grep -q ":1080 " && ip netns exec zlvlab ss -ltn | grep -q ":80 " && break
  sleep 0.2
done

say "Starting netproxy and applying examples/lab-one-program.zpsx with zlvadmin -s"
# netproxy says when programs' flows are intercepted, as it tells systemd
# (Type=notify): through the datagram socket named in NOTIFY_SOCKET.
socat -u "UNIX-RECV:$work/notify" "OPEN:$work/ready,creat,append" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -S "$work/notify" ] && break; sleep 0.1; done
NOTIFY_SOCKET="$work/notify" "$netproxy" >"$work/netproxy.log" 2>&1 &
np=$!
pids+=($np)
for _ in $(seq 300); do grep -q READY=1 "$work/ready" 2>/dev/null && break; kill -0 "$np" 2>/dev/null || break; sleep 0.1; done
if ! grep -q READY=1 "$work/ready" 2>/dev/null; then echo "netproxy did not start:"; cat "$work/netproxy.log"; exit 1; fi
# The example names the program by its file name, wherever it is.
"$zlvadmin" -s "$root/examples/lab-one-program.zpsx"
cp "$(command -v curl)" "$carried_curl"

say "carried-curl http://web.lab.test/   (carried through the SOCKS5 proxy; the proxy resolves the name)"
carried=0
"$carried_curl" -sS --max-time 15 http://web.lab.test/ | sed 's/^/   /' && carried=1
say "curl http://$lab_addr/   (goes direct)"
direct=0
curl -sS --max-time 15 "http://$lab_addr/" | sed 's/^/   /' && direct=1

# A carried connection that stays open for a while, so that it can be listed.
"$carried_curl" -s --max-time 20 http://web.lab.test:81/ >/dev/null 2>&1 &
pids+=($!)
sleep 1
say "zlvadmin -c   (counters)"
"$zlvadmin" -c | sed 's/^/   /' || true
say "zlvadmin -a   (active connections)"
"$zlvadmin" -a | sed 's/^/   /' || true
say "zlvadmin -l   (error log)"
"$zlvadmin" -l | sed 's/^/   /' || true

say "Stopping everything"
cleanup
trap - EXIT
echo
if [ $carried -eq 1 ] && [ $direct -eq 1 ]; then
  echo "Both clients succeeded: carried-curl through the SOCKS5 proxy, curl directly."
  exit 0
fi
echo "A client failed (carried: $carried, direct: $direct); netproxy's output:"
cat "$work/netproxy.log"
exit 1
