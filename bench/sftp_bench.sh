#!/usr/bin/env bash
# Compares our SFTP server with OpenSSH's, in one run on this machine, using OpenSSH's `sftp`
# client against both:
#   - upload of one large file (SIZE_MB, 256 by default) with the client's default cipher, and
#     its download once with each cipher of CIPHERS (chacha20-poly1305 and aes128-gcm by default);
#   - FILES small files (4 KiB each) uploaded in one session (`put -r`);
#   - a login: connect, authenticate with a password, `ls`, quit.
# Every row is the median of ROUNDS runs (LOGINS for the login). The two servers take turns, run by
# run, so that both see the same moments of a shared machine.
# Prints the times and the ratio OpenSSH's time / ours (above 1.0: ours is faster) for the whole
# client run, login included; for the large file also the throughput and ratio without the login
# (the median login of the same server taken off); and the server CPU time of each side per row
# (for the downloads also per MiB, without the login's CPU). The machine's load average is
# printed before and after.
#
# OpenSSH's side is /usr/sbin/sshd started here on 127.0.0.1 with a configuration and host key of
# its own, serving Debian's default sftp subsystem (/usr/lib/openssh/sftp-server; set
# SSHD_SFTP=internal-sftp to compare with the in-process one). sshd checks passwords against the
# system's accounts, so the script creates a temporary account (BENCH_USER, removed at the end)
# whose password hash is bcrypt at the same cost as ours (BCRYPT_COST, 10 by default). Its server
# CPU is that of sshd's whole process tree (bench/subreaper.py), measured after each session ended.
#
# Needs root (sshd, the temporary account), openssh-server, openssh-client, sshpass, python3.
# Usage: bench/sftp_bench.sh            (builds sftpd_bench_server in $BUILD, default build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
SIZE_MB=${SIZE_MB:-256}
ROUNDS=${ROUNDS:-3}
LOGINS=${LOGINS:-5}
FILES=${FILES:-200}
CIPHERS=${CIPHERS:-chacha20-poly1305@openssh.com aes128-gcm@openssh.com}
BCRYPT_COST=${BCRYPT_COST:-10}
BENCH_USER=${BENCH_USER:-tarnwickbench}
SSHD_SFTP=${SSHD_SFTP:-/usr/lib/openssh/sftp-server}
PASSWORD=bench-password

if [ "$(id -u)" != 0 ]; then
  echo "sftp_bench: run as root (sshd and a temporary account are needed)" >&2
  exit 1
fi
for tool in /usr/sbin/sshd sftp sshpass python3 cmake; do
  command -v "$tool" >/dev/null || { echo "sftp_bench: $tool is missing (make deps)" >&2; exit 1; }
done

echo "== building sftpd_bench_server in $BUILD"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTARNWICK_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --target sftpd_bench_server -j2 >/dev/null
SERVER_BIN="$BUILD/bench/sftpd_bench_server"

WORK=$(mktemp -d /tmp/tarnwick-sftp-bench-XXXXXX)
chmod 755 "$WORK"
OURS_PID=
SSHD_PID=
CREATED_USER=
cleanup() {
  [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null && wait "$OURS_PID" 2>/dev/null || true
  [ -n "$SSHD_PID" ] && kill "$SSHD_PID" 2>/dev/null && wait "$SSHD_PID" 2>/dev/null || true
  [ -n "$CREATED_USER" ] && userdel "$BENCH_USER" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# shellcheck source=bench/peers.sh
. "$ROOT/bench/peers.sh"
HASH=$(bench_hash)

# ---- our server ----
OURS_PORT=$(free_port)
ours_config "$WORK/ours" "[{\"protocol\": \"sftp\", \"bind\": \"127.0.0.1\", \"port\": $OURS_PORT}]" \
  '["read", "write", "delete", "list"]'
"$SERVER_BIN" "$WORK/ours/tarnwick.json" >"$WORK/ours/stdout" 2>"$WORK/ours/events.jsonl" &
OURS_PID=$!
wait_listening "$WORK/ours/stdout" 1 "our server" "$WORK/ours/events.jsonl" || exit 1

# ---- OpenSSH's server ----
bench_account "$WORK/theirs/home"
SSHD_PORT=$(free_port)
sshd_conf "$SSHD_PORT" "$WORK/theirs" >"$WORK/theirs/sshd_config"
# Under subreaper.py, so that the CPU of sessions whose processes end as orphans is counted too.
python3 "$ROOT/bench/subreaper.py" /usr/sbin/sshd -D -e -f "$WORK/theirs/sshd_config" 2>"$WORK/theirs/sshd.log" &
SSHD_PID=$!
for _ in $(seq 100); do port_open "$SSHD_PORT" && break; sleep 0.1; done

SSH_OPTS=(-oStrictHostKeyChecking=no -oUserKnownHostsFile=/dev/null -oPubkeyAuthentication=no
          -oPreferredAuthentications=password -oBatchMode=no -oLogLevel=ERROR)
CIPHER_OPT=()
# run_sftp PORT BATCHFILE (with the cipher of CIPHER_OPT, if any)
run_sftp() {
  sshpass -p "$PASSWORD" sftp "${SSH_OPTS[@]}" "${CIPHER_OPT[@]}" -P "$1" -b "$2" \
    "$BENCH_USER@127.0.0.1" >/dev/null
}

echo "== test files: $SIZE_MB MiB, and $FILES x 4 KiB"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/big.bin"
WANT=$(sha256sum <"$WORK/big.bin" | cut -d' ' -f1)
mkdir -p "$WORK/small"
for i in $(seq -w "$FILES"); do head -c 4096 /dev/urandom >"$WORK/small/f$i.bin"; done
echo "put $WORK/big.bin big.bin" >"$WORK/put.batch"
echo "get big.bin $WORK/back.bin" >"$WORK/get.batch"
echo "ls" >"$WORK/ls.batch"
printf 'mkdir small\nput %s/small/* small/\n' "$WORK" >"$WORK/small.batch"

# check_back NAME: the downloaded copy matches
check_back() {
  local got
  got=$(sha256sum <"$WORK/back.bin" | cut -d' ' -f1)
  [ "$got" = "$WANT" ] || { echo "sftp_bench: $1 returned a different file" >&2; exit 1; }
  rm -f "$WORK/back.bin"
}
# check_small NAME: the small files arrived; removed for the next round
check_small() {
  local dir="$WORK/ours/root/small"
  [ "$1" = ours ] || dir="$WORK/theirs/home/small"
  diff -r "$WORK/small" "$dir" >/dev/null || { echo "sftp_bench: $1: the small files differ" >&2; exit 1; }
  rm -rf "$dir"
}
# cpu_of SIDE: CPU seconds (user + system) of our server, or of sshd with its finished sessions
cpu_of() {
  if [ "$1" = ours ]; then
    awk '{printf "%.2f\n", ($14 + $15) / 100}' "/proc/$OURS_PID/stat"
  else
    python3 "$ROOT/bench/subreaper.py" --cpu "$SSHD_PID"
  fi
}
# timed SIDE PORT BATCH: "<seconds> <server CPU seconds>" of one sftp run
timed() {
  local t0 t1 c0 c1
  c0=$(cpu_of "$1")
  t0=$(now)
  run_sftp "$2" "$3"
  t1=$(now)
  # sshd's share arrives once it has reaped the session's processes.
  [ "$1" = ours ] || sleep 0.2
  c1=$(cpu_of "$1")
  python3 -c "print(f'{$t1 - $t0:.3f} {$c1 - $c0:.2f}')"
}
# measure ROW BATCH ROUNDS [CHECK]: runs the batch against ours, then theirs, ROUNDS times over,
# so that both see the same moments of a shared machine; records every run under ROW.
measure() {
  local side port
  for _ in $(seq "$3"); do
    for side in ours openssh; do
      port=$OURS_PORT
      [ "$side" = ours ] || port=$SSHD_PORT
      echo "$1 $side $(timed "$side" "$port" "$2")" >>"$WORK/times"
      [ -z "${4:-}" ] || "$4" "$side"
    done
  done
}

# Warm up both (page cache, first-use costs).
run_sftp "$OURS_PORT" "$WORK/ls.batch"
run_sftp "$SSHD_PORT" "$WORK/ls.batch"

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== login"
measure login "$WORK/ls.batch" "$LOGINS"
echo "== upload"
measure upload "$WORK/put.batch" "$ROUNDS"
cmp -s "$WORK/big.bin" "$WORK/ours/root/big.bin" || { echo "sftp_bench: our upload differs" >&2; exit 1; }
for cipher in $CIPHERS; do
  echo "== download ($cipher)"
  CIPHER_OPT=("-oCiphers=$cipher")
  measure "download:$cipher" "$WORK/get.batch" "$ROUNDS" check_back
done
CIPHER_OPT=()
echo "== $FILES small files"
measure small "$WORK/small.batch" "$ROUNDS" check_small
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$WORK/times" "$SIZE_MB" "$FILES" "$SSHD_SFTP" "$LOAD_BEFORE" "$LOAD_AFTER" <<'EOF'
import statistics
import sys
mb, files = float(sys.argv[2]), int(sys.argv[3])
runs = {}  # (row, side) -> ([seconds], [server CPU seconds])
for line in open(sys.argv[1]):
    row, side, secs, cpu = line.split()
    r = runs.setdefault((row, side), ([], []))
    r[0].append(float(secs))
    r[1].append(float(cpu))
def med(row, side, i):
    return statistics.median(runs[(row, side)][i])
login = {side: med("login", side, 0) for side in ("ours", "openssh")}
login_cpu = {side: med("login", side, 1) for side in ("ours", "openssh")}
print()
print(f"OpenSSH side: sshd + {sys.argv[4]}; client: OpenSSH sftp")
print(f"load average before {sys.argv[5]}, after {sys.argv[6]}; "
      f"median of {len(runs[('upload', 'ours')][0])} rounds ({len(runs[('login', 'ours')][0])} for the login)")
print("ratio = OpenSSH's time / ours (above 1.0: ours is faster), for the whole client run;")
print("without the login: throughput and ratio with each side's median login time taken off;")
print("server CPU: whole runs, login included (per MiB: without the login's CPU)")
print(f"{'':38} {'ours':>9} {'openssh':>9} {'ratio':>6}   {'without the login':>34}   "
      f"{'server CPU: ours':>16} {'openssh':>8}")
rows = [("upload", "upload (default cipher)")]
rows += [(r, "download " + r.split(":", 1)[1]) for r, side in runs if r.startswith("download:") and side == "ours"]
rows += [("small", f"{files} x 4 KiB in one session"), ("login", "login + ls + quit")]
for row, name in rows:
    o, t = med(row, "ours", 0), med(row, "openssh", 0)
    co, ct = med(row, "ours", 1), med(row, "openssh", 1)
    cells = f"{o:7.3f} s {t:7.3f} s {t / o:6.2f}   "
    if row in ("small", "login"):
        cells += " " * 34
    else:
        o, t = o - login["ours"], t - login["openssh"]
        cells += f"{mb / o:9.0f} MiB/s {mb / t:9.0f} MiB/s {t / o:6.2f}"
    cpu = f"{co:14.2f} s {ct:6.2f} s"
    if row.startswith("download"):
        # per MiB without the login's share (bcrypt and key exchange)
        po, pt = co - login_cpu["ours"], ct - login_cpu["openssh"]
        cpu += f"   ({po / mb * 1000:.2f} / {pt / mb * 1000:.2f} ms per MiB)"
    print(f"{name:38} {cells}   {cpu}")
EOF
