#!/usr/bin/env bash
# The admin's memory while 256 clients without a session, 16 from each of 16 addresses, each
# try to upload a 3 MiB customization profile (a 1 KiB text part, then the file part), all at
# once: RSS idle, RSS while they are under way, and the peak. See bench/README.md. Runs the
# optimised programs of the bench build inside the test sandbox:
#   cmake --preset bench && cmake --build --preset bench --target taluvex_admin taluvex_coin_fake
#   tests/support/sandbox bench/admin_upload_rss.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=/run/admin-upload-bench
. "$root/bench/admin_box.sh"

admin_pid=""
trap 'kill $admin_pid 2>/dev/null || true' EXIT
for i in $(seq 100 115); do ip -n lan addr add "10.0.10.$i/24" dev lan0; done

env TALUVEX_ADMIN_HOST=$box TALUVEX_ADMIN_PORT=8080 "$admin_bin" > "$work/admin.out" 2>&1 &
admin_pid=$!
until ip netns exec lan curl -s -o /dev/null "$url/static/admin.css"; do sleep 0.1; done

status_kb() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$admin_pid/status"; }
mb() { awk -v kb="$1" 'BEGIN {printf "%.1f MB", kb / 1024}'; }

sleep 5
idle=$(status_kb VmRSS)
echo "idle: RSS $(mb "$idle")"

# Each client sends its head and body as fast as the admin takes them, and reads what comes
# back; the figures are taken while they are all open.
ip netns exec lan python3 - "$box" > "$work/clients.out" 2>&1 <<'PY' &
import socket, sys, threading, time
box = sys.argv[1]
size = 3 * 1024 * 1024
head_part = (b'--B0und\r\nContent-Disposition: form-data; name="note"\r\n\r\n' + b't' * 1024 +
             b'\r\n--B0und\r\nContent-Disposition: form-data; name="profile"; filename="p.json"'
             b'\r\nContent-Type: application/json\r\n\r\n')
body_len = len(head_part) + size + len(b'\r\n--B0und--\r\n')
head = (b'POST /customization/import HTTP/1.1\r\nHost: ' + box.encode() + b':8080\r\n'
        b'Origin: http://' + box.encode() + b':8080\r\n'
        b'Content-Type: multipart/form-data; boundary=B0und\r\n'
        b'Content-Length: ' + str(body_len).encode() + b'\r\n\r\n')
answers = {}
def client(source):
    s = socket.socket()
    s.bind((source, 0))
    s.connect((box, 8080))
    s.settimeout(30)
    try:
        s.sendall(head + head_part)
        chunk = b'x' * 65536
        for _ in range(size // len(chunk)):
            s.sendall(chunk)
        s.sendall(b'\r\n--B0und--\r\n')
    except OSError:
        pass
    try:
        answers[source, id(s)] = s.recv(64).split(b'\r\n')[0].decode()
    except OSError as e:
        answers[source, id(s)] = type(e).__name__
    time.sleep(20)
threads = [threading.Thread(target=client, args=('10.0.10.%d' % (100 + i // 16),))
           for i in range(256)]
for t in threads: t.start()
for t in threads: t.join()
seen = {}
for a in answers.values(): seen[a] = seen.get(a, 0) + 1
print('answers:', seen)
PY
clients=$!
sleep 5
held=$(status_kb VmRSS)
echo "256 uploads under way: RSS $(mb "$held"), $(mb $((held - idle))) above idle"
wait "$clients"
echo "after: RSS $(mb "$(status_kb VmRSS)"), peak $(mb "$(status_kb VmHWM)"), $(mb $(($(status_kb VmHWM) - idle))) above idle"
cat "$work/clients.out"
