#!/usr/bin/env bash
# Memory of folder handles: one client opens CHANNELS SFTP channels on one connection and, on
# each, HANDLES folder handles on a folder of ENTRIES files without reading them, then holds them.
# With KIND=file it opens one of the files instead (descriptors rather than memory).
# Prints the server's resident memory (VmRSS) and open descriptors before the login and while the
# handles are held, and how many opens were granted and refused.
#
# Needs python3 with paramiko. Usage: bench/sftp_listing_rss.sh
#   SERVER_BIN=path/to/sftpd_bench_server (default: built in $BUILD, default build-bench)
#   ENTRIES=20000 CHANNELS=4 HANDLES=256 KIND=dir
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
ENTRIES=${ENTRIES:-20000}
CHANNELS=${CHANNELS:-4}
HANDLES=${HANDLES:-256}
KIND=${KIND:-dir}
PASSWORD=bench-password
# Debian's python, which has paramiko (python3-paramiko).
PYTHON=${PYTHON:-/usr/bin/python3}

if [ -z "${SERVER_BIN:-}" ]; then
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTARNWICK_TESTS=OFF >/dev/null
  fi
  cmake --build "$BUILD" --target sftpd_bench_server -j2 >/dev/null
  SERVER_BIN="$BUILD/bench/sftpd_bench_server"
fi

WORK=$(mktemp -d /tmp/tarnwick-listing-rss-XXXXXX)
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$("$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# shellcheck source=bench/peers.sh
. "$ROOT/bench/peers.sh"
BENCH_USER=bench
BCRYPT_COST=4
HASH=$(bench_hash)
mkdir -p "$WORK/root/big"
"$PYTHON" - "$WORK/root/big" "$ENTRIES" <<'EOF'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    open(os.path.join(folder, f"file-{i:08d}.dat"), "w").close()
EOF
ours_config "$WORK" "[{\"protocol\": \"sftp\", \"bind\": \"127.0.0.1\", \"port\": $PORT}]" \
  '["read", "write", "delete", "list"]'
"$SERVER_BIN" "$WORK/tarnwick.json" >"$WORK/stdout" 2>"$WORK/events.jsonl" &
SERVER_PID=$!
wait_listening "$WORK/stdout" 1 "the server" "$WORK/events.jsonl" || exit 1

usage() {
  local rss fds
  rss=$(awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$SERVER_PID/status")
  fds=$(ls "/proc/$SERVER_PID/fd" | wc -l)
  echo "$1: rss ${rss} MiB, descriptors $fds"
}

usage "before login"
"$PYTHON" - "$PORT" "$PASSWORD" "$CHANNELS" "$HANDLES" "$WORK/held" "$WORK/done" "$KIND" <<'EOF' &
import os, sys, time, paramiko
from paramiko.sftp import CMD_OPEN, CMD_OPENDIR, SFTP_FLAG_READ
from paramiko.sftp_attr import SFTPAttributes
port, password, channels, handles, held, done, kind = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6], sys.argv[7]
t = paramiko.Transport(("127.0.0.1", int(port)))
t.connect(username="bench", password=password)
granted, refused, reasons = 0, 0, {}
clients = [paramiko.SFTPClient.from_transport(t) for _ in range(channels)]
for s in clients:
    for _ in range(handles):
        try:
            if kind == "file":
                s._request(CMD_OPEN, "/big/file-00000000.dat", SFTP_FLAG_READ, SFTPAttributes())
            else:
                s._request(CMD_OPENDIR, "/big")
            granted += 1
        except IOError as e:
            refused += 1
            reasons[str(e)] = reasons.get(str(e), 0) + 1
print(f"{kind} handles: {granted} granted, {refused} refused {reasons}", flush=True)
open(held, "w").close()
while not os.path.exists(done):
    time.sleep(0.1)
t.close()
EOF
CLIENT_PID=$!
for _ in $(seq 1200); do
  [ -e "$WORK/held" ] && break
  kill -0 "$CLIENT_PID" 2>/dev/null || { echo "client failed" >&2; exit 1; }
  sleep 0.1
done
usage "handles held"
touch "$WORK/done"
wait "$CLIENT_PID"
sleep 0.5
usage "after logout"
