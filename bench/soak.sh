#!/usr/bin/env bash
# A soak test of the real program (not part of `make check`): CLIENTS concurrent clients (200 by
# default) over SFTP (paramiko), FTP and FTPS (Python's ftplib) for a chosen time, with uploads,
# downloads (checked against the file's digest), listings, renames, deletes, wrong passwords and
# abrupt disconnects (the TCP connection dropped between commands and in the middle of a download).
#
# It reports the errors the clients met, the program's resident memory, descriptors and threads
# before the clients come, in the middle of the run, at the peak and after they have left (which
# should be back at the start values), and, on a fresh start of the program before that, the memory
# and descriptors of IDLE logged-in idle sessions per protocol (200 by default; the target is at
# most 256 KiB each).
#
# The program runs headless (`tarnwick -headless -config FILE`) on a configuration in a temporary
# folder. Its connection guard stays on, with these changes from the defaults:
#   - max_connections and max_connections_per_ip are raised above the client count, since every
#     client connects from 127.0.0.1 (the defaults, 200 and 20, would refuse most of them);
#   - the clients that send wrong passwords connect from loopback addresses of their own
#     (127.16.0.0 to 127.25.255.255, one address per attempt), so that the guard counts every
#     wrong password as it would in use but never bans 127.0.0.1 and ends the soak for everybody.
# The account's password hash has bcrypt cost 4, so that logins measure the server rather than
# bcrypt (at the usual cost 10 a login costs about 60 ms of CPU).
#
# Usage: bench/soak.sh [SECONDS]        (default 600; e.g. bench/soak.sh 150 for a short run)
# Environment: BUILD (build folder with desktop/tarnwick, default build), CLIENTS, IDLE, WORKERS
# (client processes, default 8), ROUNDS (load rounds against the same program, default 1: memory
# that is still in use after malloc_trim and grows from round to round is a leak), KEEP=1 to keep
# the temporary folder.
# Needs Debian's python3 with python3-paramiko (make deps). Exit status 0 when no client met an
# error and the program stopped cleanly.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_TO_RUN=${1:-600}
BUILD=${BUILD:-$ROOT/build}
CLIENTS=${CLIENTS:-200}
IDLE=${IDLE:-200}
WORKERS=${WORKERS:-8}
ROUNDS=${ROUNDS:-1}
PYTHON=/usr/bin/python3  # Debian's, where python3-paramiko lives
USER_NAME=soak
PASSWORD=soak-password

"$PYTHON" -c 'import paramiko' 2>/dev/null || { echo "soak: $PYTHON has no paramiko (make deps)" >&2; exit 1; }
# shellcheck source=bench/program_lib.sh
. "$ROOT/bench/program_lib.sh"
bench_setup soak

mkdir -p "$WORK/share/shared" "$WORK/data"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$WORK/share/shared/big.bin"
head -c 10000 /dev/urandom >"$WORK/share/shared/small.bin"
DIGESTS=$("$PYTHON" -c '
import hashlib, json, sys
d = sys.argv[1]
print(json.dumps({n: hashlib.sha256(open(f"{d}/{n}", "rb").read()).hexdigest()
                  for n in ("shared/big.bin", "shared/small.bin")}))' "$WORK/share")
HASH=$("$PYTHON" -W ignore -c "import crypt; print(crypt.crypt('$PASSWORD', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))")
LIMIT=$((CLIENTS > IDLE ? CLIENTS * 4 : IDLE * 4))
cat >"$WORK/tarnwick.json" <<EOF
{
  "root": "$WORK/share",
  "data_dir": "$WORK/data",
  "servers": [
    {"protocol": "sftp", "bind": "127.0.0.1", "port": $SFTP_PORT},
    {"protocol": "ftp", "bind": "127.0.0.1", "port": $FTP_PORT},
    {"protocol": "ftps", "bind": "127.0.0.1", "port": $FTPS_PORT, "tls_mode": "explicit"}
  ],
  "users": [{"username": "$USER_NAME", "password_hash": "$HASH", "home": ".",
             "permissions": ["read", "write", "delete", "list"]}],
  "security": {"max_connections": $LIMIT, "max_connections_per_ip": $LIMIT, "max_login_failures": 5,
               "ban_minutes": 15, "max_upload_mb": 0,
               "ban_escalation": {"ban_multiplier": 1, "ban_max_minutes": 0, "ban_memory_hours": 0}},
  "log": {"save": true, "retention_days": 0, "max_mb": 20}
}
EOF

# start_program NAME: the program on the configuration above, its events in $WORK/events-NAME.jsonl.
start_program() {
  EVENTS="$WORK/events-$1.jsonl"
  bench_start "$WORK/tarnwick.json" "$EVENTS" "$WORK/stderr-$1"
  sleep 2  # the first moments' allocations (host key, certificate, log) are part of the start
}

# stop_program NAME: prints the events by name and level, then SIGTERM and a clean exit expected.
stop_program() {
  echo "-- the program's events (by name and level)"
  "$PYTHON" "$ROOT/bench/soak_clients.py" --count-events "$EVENTS"
  if grep -q '"level":"ERROR"' "$EVENTS"; then
    echo "soak: the program logged errors:"; grep '"level":"ERROR"' "$EVENTS" | head -20
    status=1
  fi
  kill "$PID"
  if ! wait "$PID"; then
    echo "soak: the program did not exit cleanly on SIGTERM" >&2
    status=1
  fi
  PID=
  if [ -s "$WORK/stderr-$1" ]; then
    echo "-- the program's standard error:"; head -50 "$WORK/stderr-$1"
  fi
}

CLIENT_ARGS=(--sftp "$SFTP_PORT" --ftp "$FTP_PORT" --ftps "$FTPS_PORT" --user "$USER_NAME"
             --password "$PASSWORD" --duration "$SECONDS_TO_RUN" --digests "$DIGESTS")
status=0

# Idle sessions first, on a program of their own that has served nobody yet: after a load the
# heap holds freed memory that new sessions would reuse and so look free.
start_program idle
echo "== idle sessions: $IDLE per protocol against pid $PID"
"$PYTHON" "$ROOT/bench/soak_clients.py" --phase idle --pid "$PID" "${CLIENT_ARGS[@]}" --idle "$IDLE" || status=1
stop_program idle

start_program load
echo
echo "== soak: $CLIENTS clients for $SECONDS_TO_RUN s against pid $PID (sftp $SFTP_PORT, ftp $FTP_PORT, ftps $FTPS_PORT)"
for round in $(seq "$ROUNDS"); do
  [ "$ROUNDS" = 1 ] || echo "-- round $round of $ROUNDS"
  "$PYTHON" "$ROOT/bench/soak_clients.py" --phase load --pid "$PID" "${CLIENT_ARGS[@]}" \
    --clients "$CLIENTS" --workers "$WORKERS" --report "$WORK/report-$round.json" || status=1
done
stop_program load
exit $status
