#!/usr/bin/env bash
# Slow clients against the real program (not part of `make check`): CLIENTS clients (20 by
# default), in turn over SFTP, FTP and explicit FTPS, each downloading a SIZE_MB file (16 by
# default) while uploading one of the same size, both held by curl's --limit-rate to a rate
# between 50 and 200 KB/s (spread evenly over the clients). Every transfer must complete, and
# every file must arrive with the SHA-256 it left with.
#
# A client that reads slowly leaves the server with a full send queue for most of the transfer:
# the server must measure progress (bytes leaving the queue), not whether the socket is writable,
# or it cuts such a client off. The servers keep their product time limits, with
# idle_timeout_minutes 1 so that SFTP's idle watcher takes part too.
#
# Usage: bench/slow_clients.sh
# Environment: BUILD (build folder with desktop/tarnwick, default build), CLIENTS, SIZE_MB,
# PROTOS (the protocols taken in turn, default "sftp ftp ftps"), KEEP=1 to keep the temporary
# folder. Takes about SIZE_MB * 1024 / 50 seconds (5.5 minutes).
# Exit status 0 when every transfer completed whole and the program stopped cleanly.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
CLIENTS=${CLIENTS:-20}
SIZE_MB=${SIZE_MB:-16}
PYTHON=/usr/bin/python3
USER_NAME=slow
PASSWORD=slow-password

# shellcheck source=bench/program_lib.sh
. "$ROOT/bench/program_lib.sh"
bench_setup slow

mkdir -p "$WORK/share/up" "$WORK/data" "$WORK/got" "$WORK/logs"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$WORK/share/big.bin"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom >"$WORK/upload.bin"
BIG_SUM=$(sha256sum "$WORK/share/big.bin" | cut -d' ' -f1)
UP_SUM=$(sha256sum "$WORK/upload.bin" | cut -d' ' -f1)
HASH=$("$PYTHON" -W ignore -c "import crypt; print(crypt.crypt('$PASSWORD', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))")
LIMIT=$((CLIENTS * 4))
cat >"$WORK/tarnwick.json" <<EOF
{
  "root": "$WORK/share",
  "data_dir": "$WORK/data",
  "servers": [
    {"protocol": "sftp", "bind": "127.0.0.1", "port": $SFTP_PORT, "idle_timeout_minutes": 1},
    {"protocol": "ftp", "bind": "127.0.0.1", "port": $FTP_PORT, "idle_timeout_minutes": 1},
    {"protocol": "ftps", "bind": "127.0.0.1", "port": $FTPS_PORT, "tls_mode": "explicit",
     "idle_timeout_minutes": 1}
  ],
  "users": [{"username": "$USER_NAME", "password_hash": "$HASH", "home": ".",
             "permissions": ["read", "write", "delete", "list"]}],
  "security": {"max_connections": $LIMIT, "max_connections_per_ip": $LIMIT, "max_login_failures": 5,
               "ban_minutes": 15, "max_upload_mb": 0},
  "log": {"save": false, "retention_days": 0, "max_mb": 0}
}
EOF

EVENTS="$WORK/events.jsonl"
bench_start "$WORK/tarnwick.json" "$EVENTS" "$WORK/stderr"

# url PROTO PATH and the options curl needs for PROTO.
url() {
  case $1 in
    sftp) echo "sftp://127.0.0.1:$SFTP_PORT/$2" ;;
    ftp) echo "ftp://127.0.0.1:$FTP_PORT/$2" ;;
    ftps) echo "ftp://127.0.0.1:$FTPS_PORT/$2" ;;
  esac
}
options() {
  case $1 in
    sftp) echo "-k" ;;
    ftp) echo "" ;;
    ftps) echo "--ssl-reqd -k" ;;
  esac
}

read -r -a PROTOS <<<"${PROTOS:-sftp ftp ftps}"
echo "== $CLIENTS clients, $SIZE_MB MiB down and up each at 50-200 KB/s (pid $PID)"
START=$(date +%s)
PIDS=()
for i in $(seq 0 $((CLIENTS - 1))); do
  proto=${PROTOS[$((i % ${#PROTOS[@]}))]}
  rate=$((CLIENTS > 1 ? 50 + 150 * i / (CLIENTS - 1) : 50))
  echo "$i $proto ${rate}k" >>"$WORK/clients"
  # shellcheck disable=SC2046
  curl -sS --limit-rate "${rate}k" -u "$USER_NAME:$PASSWORD" $(options "$proto") \
    -o "$WORK/got/$i.bin" "$(url "$proto" big.bin)" >"$WORK/logs/down-$i" 2>&1 &
  PIDS+=("$!:down:$i")
  # shellcheck disable=SC2046
  curl -sS --limit-rate "${rate}k" -u "$USER_NAME:$PASSWORD" $(options "$proto") \
    -T "$WORK/upload.bin" "$(url "$proto" "up/$i.bin")" >"$WORK/logs/up-$i" 2>&1 &
  PIDS+=("$!:up:$i")
done

status=0
failed=0
for entry in "${PIDS[@]}"; do
  pid=${entry%%:*}
  rest=${entry#*:}
  if ! wait "$pid"; then
    echo "client ${rest#*:} ($(sed -n "$((${rest#*:} + 1))p" "$WORK/clients")): ${rest%%:*} failed:" \
      "$(head -c 300 "$WORK/logs/${rest%%:*}-${rest#*:}")"
    failed=$((failed + 1))
  fi
done
ELAPSED=$(($(date +%s) - START))

bad=0
for i in $(seq 0 $((CLIENTS - 1))); do
  got=$(sha256sum "$WORK/got/$i.bin" 2>/dev/null | cut -d' ' -f1 || true)
  up=$(sha256sum "$WORK/share/up/$i.bin" 2>/dev/null | cut -d' ' -f1 || true)
  if [ "$got" != "$BIG_SUM" ]; then echo "client $i: download differs"; bad=$((bad + 1)); fi
  if [ "$up" != "$UP_SUM" ]; then echo "client $i: upload differs"; bad=$((bad + 1)); fi
done

echo "-- $((CLIENTS * 2)) transfers in ${ELAPSED} s: $failed failed (curl), $bad arrived different"
echo "-- the program's events (by name and level):"
"$PYTHON" "$ROOT/bench/soak_clients.py" --count-events "$EVENTS"
[ "$failed" = 0 ] && [ "$bad" = 0 ] || status=1

kill "$PID"
if ! wait "$PID"; then
  echo "slow_clients: the program did not exit cleanly on SIGTERM" >&2
  status=1
fi
PID=
[ -s "$WORK/stderr" ] && { echo "-- standard error:"; head -20 "$WORK/stderr"; }
exit $status
