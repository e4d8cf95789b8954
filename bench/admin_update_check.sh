#!/usr/bin/env bash
# A cheap admin page (GET /about) under 20 concurrent pollers, 10 each from two client
# namespaces behind the box's LAN, while an update check runs against a signed repository
# that answers each request after 10 s: p50 and p99 of the pollers, then the same without a
# check for comparison, and the check's own answer (see bench/README.md). Real apt, gpgv and
# dpkg --compare-versions; the repository is made here as the update tests make it
# (tests/support/apt-repo) and served on 127.0.0.1 by a Python HTTP server that waits before
# each answer. dpkg is the tests' stand-in: nothing is installed. Runs the optimised programs
# of the bench build inside the test sandbox:
#   cmake --preset bench && cmake --build --preset bench --target taluvex_admin taluvex_coin_fake
#   tests/support/sandbox bench/admin_update_check.sh [seconds per run, default 10]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
secs=${1:-10}
work=/run/admin-update-bench
. "$root/bench/admin_box.sh"

# This sandbox as an apt host of its own, dpkg stood in for.
mount -t tmpfs -o mode=0755 tmpfs /var/cache
mount -t tmpfs -o mode=0755 tmpfs /var/log
mkdir -p /var/cache/apt/archives/partial /var/log/apt /var/lib/apt/lists/partial \
  /var/lib/dpkg/updates /var/lib/dpkg/info /var/lib/dpkg/triggers /run/taluvex-dpkg
: > /var/lib/dpkg/status
: > /var/lib/dpkg/available
: > /run/taluvex-dpkg/real
mount --bind /usr/bin/dpkg /run/taluvex-dpkg/real
mount --bind "$root/tests/support/dpkg-stand-in" /usr/bin/dpkg
[ "$(dpkg --taluvex-stand-in)" = "taluvex dpkg stand-in" ] || { echo "dpkg is not the stand-in" >&2; exit 1; }
rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*
mkdir -p /etc/apt/keyrings

repo=$work/repo
"$root/tests/support/apt-repo" key "$work/gnupg" /etc/apt/keyrings/taluvex.gpg
for version in 1.6.16 99.0.0; do "$root/tests/support/apt-repo" package "$repo" "$version"; done
"$root/tests/support/apt-repo" index "$repo" "$work/gnupg"
/usr/bin/python3 - "$repo" > "$work/repo.out" 2>&1 <<'EOF' &
import functools, http.server, sys, time
class Slow(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        time.sleep(10)
        super().do_GET()
server = http.server.ThreadingHTTPServer(
    ("127.0.0.1", 8765), functools.partial(Slow, directory=sys.argv[1]))
server.serve_forever()
EOF
repo_pid=$!
cat > /etc/apt/sources.list.d/taluvex.sources <<EOF
Types: deb
URIs: http://127.0.0.1:8765/
Suites: stable
Components: main
Signed-By: /etc/apt/keyrings/taluvex.gpg
EOF


export TALUVEX_FAKE_LOG=$work/commands.log
trap 'kill $admin_pid $repo_pid 2>/dev/null || true' EXIT
start_admin
cookie=$(cookie_of lan 10.0.10.50)
cookie2=$(cookie_of lan2 10.0.10.52)
cookie_checker=$(cookie_of lan $signer)

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "GET /about, 20 connections (10 each from .50 and .52), no check:"
echo "  $(pollers)"

start=$(date +%s.%N)
ip netns exec lan curl -sS -o /dev/null -D "$work/check.head" --max-time 120 --interface $signer \
  -H "Origin: $url" -H "Cookie: $cookie_checker" -X POST "$url/system/check-updates" &
check_pid=$!
until grep -q "admin requested ota check" "$work/admin.out"; do sleep 0.1; done
echo "GET /about, the same, while the check waits on the repository:"
echo "  $(pollers)"
if kill -0 $check_pid 2>/dev/null; then still="still running"; else still="already over"; fi
wait $check_pid || true
echo "the check was $still when the pollers stopped; it answered $(grep -i '^location' "$work/check.head" | tr -d '\r') after $(echo "$(date +%s.%N) - $start" | bc | cut -c1-5) s"
