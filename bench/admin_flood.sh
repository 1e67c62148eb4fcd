#!/usr/bin/env bash
# The administration page under a slow-connection flood, against the real program (not part of
# `make check`): FLOOD connections (100) from six loopback addresses each send a request head one
# line a second and come back when cut off, for SECONDS (40); meanwhile, from another address, the
# administrator signs in once and then asks for the status every second, and a fresh sign-in is
# tried every five seconds. Prints each probe's time and the slowest; the target is an answer
# within 2 s for every probe.
#
# Usage: bench/admin_flood.sh   Environment: BUILD (default build), FLOOD, SECONDS, KEEP=1.
# Exit status 0 when every probe was answered 200 within 2 s.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
FLOOD=${FLOOD:-100}
SECONDS_=${SECONDS:-40}
PYTHON=/usr/bin/python3
PASSWORD=flood-admin-password

# shellcheck source=bench/program_lib.sh
. "$ROOT/bench/program_lib.sh"
bench_setup admin-flood

ADMIN_PORT=$(bench_free_port)
mkdir -p "$WORK/share" "$WORK/data"
HASH=$("$PYTHON" -W ignore -c "import crypt; print(crypt.crypt('$PASSWORD', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=4096)))")
cat >"$WORK/tarnwick.json" <<EOF
{
  "root": "$WORK/share",
  "data_dir": "$WORK/data",
  "servers": [
    {"protocol": "sftp", "bind": "127.0.0.1", "port": $SFTP_PORT},
    {"protocol": "ftp", "bind": "127.0.0.1", "port": $FTP_PORT},
    {"protocol": "ftps", "bind": "127.0.0.1", "port": $FTPS_PORT, "tls_mode": "explicit"}
  ],
  "users": [{"username": "someone", "password_hash": "$HASH", "home": ".",
             "permissions": ["read", "list"]}],
  "admin": {"bind": "127.0.0.1", "port": $ADMIN_PORT, "password_hash": "$HASH"},
  "log": {"save": false, "retention_days": 0, "max_mb": 0}
}
EOF
bench_start "$WORK/tarnwick.json" "$WORK/events.jsonl" "$WORK/stderr"

"$PYTHON" - "$ADMIN_PORT" "$FLOOD" "$SECONDS_" "$PASSWORD" <<'PYEOF'
import http.client, json, socket, sys, threading, time
port, flood, seconds, password = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
stop = threading.Event()

def slow(i):
    src = "127.0.0.%d" % (11 + i % 6)
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(src, 0))
            s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n")
            while not stop.is_set():
                time.sleep(1)
                s.sendall(b"X-Slow: 1\r\n")
        except OSError:
            time.sleep(0.05)

threads = [threading.Thread(target=slow, args=(i,), daemon=True) for i in range(flood)]
for t in threads: t.start()
time.sleep(3)

def ask(method, path, body=None, cookie=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=("127.0.0.1", 0))
    headers = {"Content-Type": "application/json"}
    if cookie: headers["Cookie"] = cookie
    t0 = time.monotonic()
    try:
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse(); r.read()
        return r.status, time.monotonic() - t0, r.getheader("Set-Cookie")
    except OSError as e:
        return str(e), time.monotonic() - t0, None

login = json.dumps({"password": password})
status, took, cookie = ask("POST", "/api/login", login)
print("sign-in: %s in %.3f s" % (status, took))
cookie = cookie.split(";")[0] if cookie else None
worst, bad, n = took, 0 if status == 200 else 1, 1
end = time.monotonic() + seconds
i = 0
while time.monotonic() < end:
    i += 1
    if i % 5 == 0:
        status, took, _ = ask("POST", "/api/login", login)
        what = "sign-in"
    else:
        status, took, _ = ask("GET", "/api/status", cookie=cookie)
        what = "status"
    n += 1
    worst = max(worst, took)
    if status != 200 or took > 2: bad += 1
    print("%-7s %s in %.3f s" % (what, status, took))
    time.sleep(max(0, 1 - took))
stop.set()
print("probes: %d, slowest: %.3f s, over 2 s or failed: %d" % (n, worst, bad))
sys.exit(1 if bad else 0)
PYEOF
