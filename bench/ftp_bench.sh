#!/usr/bin/env bash
# Compares our FTP and explicit FTPS servers with vsftpd, in one run on this machine:
#   - upload and download of one large file (SIZE_MB, 256 by default) with `curl`, ROUNDS
#     times, over plain FTP and over explicit FTPS (AUTH TLS, protected data);
#   - FILES small files (4 KiB each) uploaded in one session with `lftp` (`mirror -R`), ROUNDS
#     times, over FTP and FTPS;
#   - the same FILES uploaded in one session with Python's ftplib (bench/ftplib_upload.py, "ftplib"),
#     a client whose own cost per file is far below lftp's;
#   - a login, a listing of the top folder and quit, with `curl --list-only`, ROUNDS times.
# Ours and vsftpd take turns in every round, so a changing load on this shared machine weighs
# on both alike.
# Prints the best and the median times and their ratio vsftpd's time / ours (above 1.0: ours is
# faster), each twice: for the whole client run, and without the login. For curl the time
# without login is its total minus its "pretransfer" time (connecting, logging in and the
# commands before the data flows); for lftp it is the mirror minus a session that only logs in
# (NOOP), measured right after it; for ftplib the run minus the login time it reports. Then the
# median CPU seconds of each run, the server's and the client's: vsftpd's are those of its whole
# process tree (bench/subreaper.py).
# The machine's load average is printed before and after.
#
# vsftpd is started here on 127.0.0.1 twice (plain, and TLS required), each with a config of its
# own. It checks passwords against the system's accounts (PAM), so the script creates a temporary
# account (BENCH_USER, removed at the end) whose password hash is bcrypt at the same cost as ours
# (BCRYPT_COST, 10 by default): both sides pay the same for a login. Both sides get a self-signed
# ECDSA P-256 certificate (ours from the data folder, vsftpd's from `openssl req`) and vsftpd's
# ciphers are opened up to "HIGH", so both negotiate the same TLS version and cipher (printed).
# Passive ports are left to the kernel on both sides.
#
# Files live under WORK_BASE (/dev/shm by default: tmpfs, so disk speed is not measured).
# Needs root (vsftpd, the temporary account), vsftpd, curl, lftp, openssl, python3, cmake.
# Usage: bench/ftp_bench.sh            (builds ftpd_bench_server in $BUILD, default build-bench)
#   PROTOS="ftp ftps" and WHAT="upload download mirror ftplib login" choose what is measured;
#   PIN=1 runs the servers on CPU 1 and the clients on CPU 0; KEEP_TIMES=FILE keeps every run's
#   times.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
SIZE_MB=${SIZE_MB:-256}
ROUNDS=${ROUNDS:-3}
FILES=${FILES:-200}
PROTOS=${PROTOS:-ftp ftps}
WHAT=${WHAT:-upload download mirror ftplib login}
WORK_BASE=${WORK_BASE:-/dev/shm}
BENCH_USER=${BENCH_USER:-tarnwickbench}
BCRYPT_COST=${BCRYPT_COST:-10}
PASSWORD=bench-password

if [ "$(id -u)" != 0 ]; then
  echo "ftp_bench: run as root (vsftpd needs it)" >&2
  exit 1
fi
for tool in /usr/sbin/vsftpd curl lftp openssl python3 cmake; do
  command -v "$tool" >/dev/null || { echo "ftp_bench: $tool is missing (make deps)" >&2; exit 1; }
done

echo "== building ftpd_bench_server in $BUILD"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTARNWICK_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --target ftpd_bench_server -j2 >/dev/null
SERVER_BIN="$BUILD/bench/ftpd_bench_server"

# With PIN=1 (and two or more CPUs), servers run on CPU 1 and clients on CPU 0, which makes the
# runs steadier on a machine where the scheduler moves them around.
ON_SERVER_CPU=
ON_CLIENT_CPU=
if [ "${PIN:-0}" = 1 ] && [ "$(nproc)" -ge 2 ]; then
  ON_SERVER_CPU="taskset -c 1"
  ON_CLIENT_CPU="taskset -c 0"
fi

WORK=$(mktemp -d "$WORK_BASE/tarnwick-ftp-bench-XXXXXX")
chmod 755 "$WORK"
PIDS=()
CREATED_USER=
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "$CREATED_USER" ] && userdel "$BENCH_USER" 2>/dev/null || true
  [ -n "${KEEP_TIMES:-}" ] && cp "$WORK/times" "$KEEP_TIMES"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/peers.sh
. "$ROOT/bench/peers.sh"
# wait_port PORT NAME LOG: until something accepts on PORT (at most 10 s)
wait_port() {
  for _ in $(seq 100); do
    port_open "$1" && return 0
    sleep 0.1
  done
  echo "ftp_bench: $2 did not start" >&2
  cat "$3" >&2
  exit 1
}

# ---- our server: one process, an "ftp" and an explicit "ftps" listener ----
OURS_FTP_PORT=$(free_port)
OURS_FTPS_PORT=$(free_port)
HASH=$(bench_hash)
ours_config "$WORK/ours" "[{\"protocol\": \"ftp\", \"bind\": \"127.0.0.1\", \"port\": $OURS_FTP_PORT},
              {\"protocol\": \"ftps\", \"bind\": \"127.0.0.1\", \"port\": $OURS_FTPS_PORT, \"tls_mode\": \"explicit\"}]" \
  '["read", "write", "delete", "list"]'
$ON_SERVER_CPU "$SERVER_BIN" "$WORK/ours/tarnwick.json" >"$WORK/ours/stdout" 2>"$WORK/ours/events.jsonl" &
PIDS+=($!)
OURS_PID=$!
wait_listening "$WORK/ours/stdout" 2 "ftp_bench: our server" "$WORK/ours/events.jsonl" || exit 1

# ---- vsftpd: plain and TLS-required instances, the temporary account's home as its root ----
bench_account "$WORK/theirs/home"
chmod 755 "$WORK/theirs"
VS_FTP_PORT=$(free_port)
VS_FTPS_PORT=$(free_port)
vsftpd_conf "$VS_FTP_PORT" NO "$WORK/theirs" >"$WORK/theirs/ftp.conf"
vsftpd_conf "$VS_FTPS_PORT" YES "$WORK/theirs" >"$WORK/theirs/ftps.conf"
$ON_SERVER_CPU python3 "$ROOT/bench/subreaper.py" /usr/sbin/vsftpd "$WORK/theirs/ftp.conf" >"$WORK/theirs/ftp.log" 2>&1 &
PIDS+=($!)
declare -A SERVER_PID=([ours_ftp]=$OURS_PID [ours_ftps]=$OURS_PID [vsftpd_ftp]=$!)
$ON_SERVER_CPU python3 "$ROOT/bench/subreaper.py" /usr/sbin/vsftpd "$WORK/theirs/ftps.conf" >"$WORK/theirs/ftps.log" 2>&1 &
PIDS+=($!)
SERVER_PID[vsftpd_ftps]=$!
wait_port "$VS_FTP_PORT" vsftpd "$WORK/theirs/ftp.log"
wait_port "$VS_FTPS_PORT" "vsftpd (ftps)" "$WORK/theirs/ftps.log"

# Base URLs (the folder files go to) and credentials of the four servers.
declare -A URL=(
  [ours_ftp]="ftp://127.0.0.1:$OURS_FTP_PORT/"
  [ours_ftps]="ftp://127.0.0.1:$OURS_FTPS_PORT/"
  [vsftpd_ftp]="ftp://127.0.0.1:$VS_FTP_PORT/"
  [vsftpd_ftps]="ftp://127.0.0.1:$VS_FTPS_PORT/"
)
declare -A LOCAL=(
  [ours_ftp]="$WORK/ours/root" [ours_ftps]="$WORK/ours/root"
  [vsftpd_ftp]="$WORK/theirs/home" [vsftpd_ftps]="$WORK/theirs/home"
)
user_of() { echo "$BENCH_USER:$PASSWORD"; }
# curl_to NAME ARGS...: curl against server NAME (TLS required for the *_ftps ones)
curl_to() {
  local name=$1
  shift
  local tls=()
  [[ $name == *_ftps ]] && tls=(--ssl-reqd --insecure)
  client $ON_CLIENT_CPU curl -sS --fail "${tls[@]}" --user "$(user_of "$name")" "$@"
}
# client CMD...: runs CMD; with CLIENT_TIME set, its CPU seconds (user + system) go there
client() {
  if [ -n "${CLIENT_TIME:-}" ]; then
    /usr/bin/time -f "%U %S" -o "$CLIENT_TIME.raw" "$@"
    awk '{printf "%.2f\n", $1 + $2}' "$CLIENT_TIME.raw" >"$CLIENT_TIME"
  else
    "$@"
  fi
}

echo "== test files: $SIZE_MB MiB, and $FILES x 4 KiB"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/big.bin"
mkdir -p "$WORK/small"
for i in $(seq -w "$FILES"); do head -c 4096 /dev/urandom >"$WORK/small/f$i.bin"; done

# server_cpu NAME: CPU seconds used so far by server NAME (vsftpd: its whole process tree, run
# under subreaper.py, so that sessions whose processes end as orphans count too)
server_cpu() {
  if [[ $1 == ours_* ]]; then
    awk '{printf "%.2f\n", ($14 + $15) / 100}' "/proc/${SERVER_PID[$1]}/stat"
  else
    python3 "$ROOT/bench/subreaper.py" --cpu "${SERVER_PID[$1]}"
  fi
}
# timed CMD NAME: "<seconds> <seconds without login> <server CPU s> <client CPU s>" for CMD
# against server NAME. CMD sees the round in $ROUND. The client's CPU is taken by time(1).
timed() {
  local t0 t1 c0 c1 times
  c0=$(server_cpu "$2")
  case $1 in
    upload | download | login) times=$(CLIENT_TIME="$WORK/client_cpu" "$@") ;;  # curl times itself
    ftplib)
      local out
      t0=$(now); out=$(CLIENT_TIME="$WORK/client_cpu" "$@"); t1=$(now)
      times=$(python3 -c "a = $(elapsed "$t0" "$t1"); print(f'{a:.3f} {max(a - $out, 0.001):.3f}')") ;;
    mirror)
      t0=$(now); CLIENT_TIME="$WORK/client_cpu" "$@"; t1=$(now)
      local all login
      all=$(elapsed "$t0" "$t1")
      t0=$(now); login_only "$2"; t1=$(now)
      login=$(elapsed "$t0" "$t1")
      times=$(python3 -c "print(f'{$all:.3f} {max($all - $login, 0.001):.3f}')") ;;
  esac
  # vsftpd's share arrives once it has reaped the session's processes.
  [[ $2 == ours_* ]] || sleep 0.2
  c1=$(server_cpu "$2")
  echo "$times $(python3 -c "print(f'{$c1 - $c0:.2f}')") $(cat "$WORK/client_cpu")"
}
# record KEY "SECONDS NET": keeps one measurement for the report
record() { echo "$1 $2" >>"$WORK/times"; }
curl_times() {  # curl_times NAME ARGS...: "<total> <total - pretransfer>"
  local out
  out=$(curl_to "$@" -w '%{time_total} %{time_pretransfer}')
  python3 -c "t, p = map(float, '$out'.split()); print(f'{t:.3f} {t - p:.3f}')"
}
upload() { curl_times "$1" -T "$WORK/big.bin" -o /dev/null "${URL[$1]}big.bin"; }
download() { curl_times "$1" -o "$WORK/back.bin" "${URL[$1]}big.bin"; }
login() { curl_times "$1" --list-only -o /dev/null "${URL[$1]}"; }
lftp_settings() {
  if [[ $1 == *_ftps ]]; then
    echo "set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set ssl:verify-certificate no"
  else
    echo "set ftp:ssl-allow no"
  fi
}
mirror() {
  client $ON_CLIENT_CPU lftp -c "set cmd:fail-exit yes; set net:max-retries 1; $(lftp_settings "$1");
           open -u '$(user_of "$1")' '${URL[$1]}'; mirror -R --no-perms '$WORK/small' small-$ROUND" \
    >/dev/null
}
ftplib() {
  local tls= port=${URL[$1]##*:}
  [[ $1 == *_ftps ]] && tls=tls
  client $ON_CLIENT_CPU /usr/bin/python3 "$ROOT/bench/ftplib_upload.py" 127.0.0.1 "${port%/}" \
    "$BENCH_USER" "$PASSWORD" "$WORK/small" "small-$ROUND" $tls
}
login_only() {
  $ON_CLIENT_CPU lftp -c "set cmd:fail-exit yes; set net:max-retries 1; $(lftp_settings "$1");
           open -u '$(user_of "$1")' '${URL[$1]}'; quote NOOP" >/dev/null
}
check_same() {  # check_same WHAT A B
  cmp -s "$2" "$3" || { echo "ftp_bench: $1: the copy differs" >&2; exit 1; }
}

# The TLS version and cipher each FTPS side negotiates (for the record).
cipher() {
  curl_to "$1" -v "${URL[$1]}" -o /dev/null 2>&1 | sed -n 's/^\* SSL connection using //p' | head -1
}
CIPHER_OURS=$(cipher ours_ftps)
CIPHER_THEIRS=$(cipher vsftpd_ftps)

# Warm up each (first-use costs), then measure them in turn.
for s in ours_ftp vsftpd_ftp ours_ftps vsftpd_ftps; do curl_to "$s" -o /dev/null --list-only "${URL[$s]}"; done
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

# ROUNDS runs of each; ours and vsftpd take turns in every round, so that the load of this
# shared machine changing during the run weighs on both alike.
for proto in $PROTOS; do
  for what in $WHAT; do
    echo "== $proto: $what"
    if [ "$what" = download ]; then  # when not uploaded just before
      for side in ours vsftpd; do
        [ -f "${LOCAL[${side}_$proto]}/big.bin" ] || cp "$WORK/big.bin" "${LOCAL[${side}_$proto]}/"
      done
    fi
    for ROUND in $(seq "$ROUNDS"); do
      for side in ours vsftpd; do
        s=${side}_$proto
        record "${what}_$s" "$(timed "$what" "$s")"
        case $what in
          upload) check_same "$s upload" "$WORK/big.bin" "${LOCAL[$s]}/big.bin" ;;
          download) check_same "$s download" "$WORK/big.bin" "$WORK/back.bin"; rm -f "$WORK/back.bin" ;;
          mirror | ftplib)
            diff -r "$WORK/small" "${LOCAL[$s]}/small-$ROUND" >/dev/null ||
              { echo "ftp_bench: $s $what round $ROUND: the trees differ" >&2; exit 1; }
            rm -rf "${LOCAL[$s]}/small-$ROUND" ;;
        esac
      done
    done
  done
  rm -f "$WORK/ours/root/big.bin" "$WORK/theirs/home/big.bin"
done

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$WORK/times" "$SIZE_MB" "$FILES" "$CIPHER_OURS" "$CIPHER_THEIRS" "$LOAD_BEFORE" "$LOAD_AFTER" <<'EOF'
import statistics
import sys
mb, files = float(sys.argv[2]), int(sys.argv[3])
c_ours, c_theirs = sys.argv[4], sys.argv[5]
runs = {}  # key -> ([seconds], [seconds without login], [server CPU s], [client CPU s])
for line in open(sys.argv[1]):
    key, *values = line.split()
    r = runs.setdefault(key, ([], [], [], []))
    for col, v in zip(r, values):
        col.append(float(v))
rows = []
for proto in ("ftp", "ftps"):
    for what in ("upload", "download", "mirror", "ftplib", "login"):
        o, v = runs.get(f"{what}_ours_{proto}"), runs.get(f"{what}_vsftpd_{proto}")
        if o is not None and v is not None:
            rows.append((proto, what, o, v))
print()
print(f"FTPS: ours {c_ours}; vsftpd {c_theirs}")
print("clients: curl (large file; login + list + quit), lftp and Python's ftplib (small files)")
print(f"load average before {sys.argv[6]}, after {sys.argv[7]}")
print("ratio = vsftpd's time / ours (above 1.0: ours is faster)")
def name(proto, what):
    if what == "mirror":
        return f"{proto.upper()} {files} x 4 KiB"
    if what == "ftplib":
        return f"{proto.upper()} {files} x 4 KiB ftplib"
    if what == "login":
        return f"{proto.upper()} login+list+quit"
    return f"{proto.upper()} {what}"
def cell(what, secs):
    if what in ("mirror", "ftplib", "login"):
        return f"{secs:10.3f} s"
    return f"{mb / secs:6.0f} MiB/s"
for i, title in ((0, "whole client run"), (1, "without the login")):
    print()
    print(f"{title}: best and median of {len(rows[0][2][0])} runs")
    print(f"{'':22} {'ours best':>12} {'vsftpd best':>12} {'ratio':>6} {'ours median':>12} "
          f"{'vsftpd median':>13} {'ratio':>6}")
    for proto, what, o, v in rows:
        if i == 1 and what == "login":
            continue  # nothing is left without the login
        cells = []
        for pick in (min, statistics.median):
            a, b = pick(o[i]), pick(v[i])
            cells.append(f"{cell(what, a)} {cell(what, b)} {b / a:6.2f}")
        print(f"{name(proto, what):22} {cells[0]} {cells[1]}")
print()
print("CPU seconds per run (medians): server, client")
print(f"{'':22} {'ours':>8} {'vsftpd':>8} {'client with ours':>17} {'with vsftpd':>12}")
for proto, what, o, v in rows:
    m = statistics.median
    print(f"{name(proto, what):22} {m(o[2]):8.2f} {m(v[2]):8.2f} {m(o[3]):17.2f} {m(v[3]):12.2f}")
EOF
