#!/bin/sh
# Downloads the activity log as CSV from the real program through -admin-listen, with a saved log
# of SIZE_MIB (default 200) on disk, and reports the server's resident memory (VmRSS) before,
# at its highest during, and after the download, with the download's rate.
#
#   bench/admin_csv_rss.sh [build folder]        SIZE_MIB=200 by default
set -eu
BUILD=${1:-build}
BIN=$(cd "$(dirname "$0")/.." && pwd)/$BUILD/desktop/tarnwick
SIZE_MIB=${SIZE_MIB:-200}
[ -x "$BIN" ] || { echo "no program at $BIN (build the tarnwick target first)" >&2; exit 1; }

DIR=$(mktemp -d /tmp/tarnwick-csv-rss-XXXXXX)
PID=
cleanup() {
  [ -n "$PID" ] && kill -INT "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT INT TERM

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$DIR/root" "$DIR/data/logs"
cat >"$DIR/c.json" <<EOF
{"root": "$DIR/root", "data_dir": "$DIR/data",
 "servers": [{"protocol": "ftp", "bind": "127.0.0.1", "port": 1}], "users": [],
 "log": {"save": true, "retention_days": 0, "max_mb": 0}}
EOF
printf 'bench password\n' | HOME=$DIR "$BIN" -config "$DIR/c.json" -set-admin-password

# The saved log, written the way the program writes it: 8 MiB segments of JSON lines.
python3 - "$DIR/data/logs" "$SIZE_MIB" <<'EOF'
import sys
folder, mib = sys.argv[1], int(sys.argv[2])
want, written, seq, ident = mib << 20, 0, 1, 1
while written < want:
    with open(f"{folder}/events-{seq:08d}.jsonl", "w") as f:
        seg = 0
        while seg < (8 << 20) and written < want:
            line = ('{"id":%d,"time":"2024-05-01T10:00:00.123Z","level":"INFO","event":"upload",'
                    '"attrs":{"bytes":123456,"path":"/projects/2024/report-%d.pdf","proto":"sftp",'
                    '"remote":"192.0.2.17:51234","user":"alice","duration_ms":42}}\n') % (ident, ident)
            f.write(line)
            seg += len(line); written += len(line); ident += 1
    seq += 1
EOF

: >"$DIR/out.log"
HOME=$DIR "$BIN" -headless -config "$DIR/c.json" -admin-listen "127.0.0.1:$PORT" >"$DIR/out.log" 2>&1 &
PID=$!
i=0
until grep -q admin_listening "$DIR/out.log"; do
  i=$((i + 1)); [ $i -lt 300 ] || { echo "the program did not start" >&2; cat "$DIR/out.log" >&2; exit 1; }
  sleep 0.1
done
rss() { awk '/^VmRSS:/ {print $2}' /proc/"$PID"/status; }

BASE="http://127.0.0.1:$PORT"
curl -sS -c "$DIR/jar" -H 'Content-Type: application/json' -d '{"password":"bench password"}' \
  -o /dev/null "$BASE/api/login"
BEFORE=$(rss)
START=$(date +%s.%N)
curl -sS -b "$DIR/jar" -o "$DIR/log.csv" "$BASE/api/logs.csv" &
CURL=$!
MAX=$BEFORE
while kill -0 "$CURL" 2>/dev/null; do
  NOW=$(rss); [ "$NOW" -gt "$MAX" ] && MAX=$NOW
  sleep 0.2
done
wait "$CURL"
END=$(date +%s.%N)
AFTER=$(rss)
BYTES=$(stat -c %s "$DIR/log.csv")
LINES=$(wc -l <"$DIR/log.csv")
awk -v b="$BYTES" -v l="$LINES" -v s="$START" -v e="$END" -v r0="$BEFORE" -v rm="$MAX" -v r1="$AFTER" \
  -v mib="$SIZE_MIB" 'BEGIN {
    printf "saved log %d MiB -> CSV %.1f MiB, %d lines, %.2f s, %.1f MB/s\n", mib, b/1048576, l, e-s, b/1e6/(e-s)
    printf "server VmRSS: before %d KiB, highest during %d KiB (+%d KiB), after %d KiB\n", r0, rm, rm-r0, r1
  }'
