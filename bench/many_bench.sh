#!/usr/bin/env bash
# Many clients at once, ours against the peers of bench/sftp_bench.sh and bench/ftp_bench.sh
# (OpenSSH's sshd with Debian's sftp-server, and vsftpd), for each protocol of PROTOS:
#   - CLIENTS (50) downloads of one SIZE_MB (64) MiB file at the same time, ROUNDS (3) times:
#     the aggregate throughput (all bytes over the time from the first start to the last end)
#     and the server's CPU seconds, medians; clients: OpenSSH sftp (default cipher), curl;
#   - IDLE (200) logged-in sessions left idle: the server's memory per session. Ours is one
#     process: the growth of its private memory (USS: pages no other process maps) and of its
#     RSS. The peers run processes per session: their summed private memory, and their summed
#     proportional set size (PSS: shared pages counted by share; the listener left out). Ours is
#     not given as PSS: the clients map the same libraries, which lowers every server's PSS.
# Ours and the peer take turns. The load average is printed with the results, since both
# sides share the machine's CPUs with the clients (and anything else running).
#
# Needs root (sshd, vsftpd, the temporary account), openssh-server, openssh-client, sshpass,
# vsftpd, curl, openssl, python3, cmake.
# Usage: bench/many_bench.sh     (builds the bench servers in $BUILD, default build-bench)
#   PROTOS="sftp ftp ftps" and WHAT="download idle" choose what is measured.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
CLIENTS=${CLIENTS:-50}
SIZE_MB=${SIZE_MB:-64}
ROUNDS=${ROUNDS:-3}
IDLE=${IDLE:-200}
PROTOS=${PROTOS:-sftp ftp ftps}
WHAT=${WHAT:-download idle}
WORK_BASE=${WORK_BASE:-/dev/shm}
BENCH_USER=${BENCH_USER:-tarnwickbench}
BCRYPT_COST=${BCRYPT_COST:-10}
SSHD_SFTP=${SSHD_SFTP:-/usr/lib/openssh/sftp-server}
PASSWORD=bench-password

if [ "$(id -u)" != 0 ]; then
  echo "many_bench: run as root (sshd, vsftpd and a temporary account are needed)" >&2
  exit 1
fi
for tool in /usr/sbin/sshd /usr/sbin/vsftpd sftp sshpass curl openssl python3 cmake; do
  command -v "$tool" >/dev/null || { echo "many_bench: $tool is missing (make deps)" >&2; exit 1; }
done
# Each client and session holds a few descriptors on each side.
ulimit -n 65536 2>/dev/null || ulimit -n 8192

echo "== building the bench servers in $BUILD"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTARNWICK_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --target sftpd_bench_server ftpd_bench_server -j2 >/dev/null

WORK=$(mktemp -d "$WORK_BASE/tarnwick-many-bench-XXXXXX")
chmod 755 "$WORK"
declare -A PID=()
CREATED_USER=
HOLD_FD=
cleanup() {
  local p
  [ -n "$HOLD_FD" ] && exec {HOLD_FD}>&- || true
  for p in "${PID[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PID[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "$CREATED_USER" ] && userdel "$BENCH_USER" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/peers.sh
. "$ROOT/bench/peers.sh"
# wait_for SECONDS WHAT CMD...: until CMD succeeds, at most SECONDS
wait_for() {
  local limit=$(($1 * 10)) what=$2
  shift 2
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  echo "many_bench: timed out waiting for $what" >&2
  exit 1
}

HASH=$(bench_hash)

# ---- ours: the sftp server and the ftp/ftps servers, no connection limits ----
declare -A PORT=([ours_sftp]=$(free_port) [ours_ftp]=$(free_port) [ours_ftps]=$(free_port))
# An empty "security" section: no connection limits, which 50 clients from one address would meet.
ours_config "$WORK/ours" "[{\"protocol\": \"sftp\", \"bind\": \"127.0.0.1\", \"port\": ${PORT[ours_sftp]}},
              {\"protocol\": \"ftp\", \"bind\": \"127.0.0.1\", \"port\": ${PORT[ours_ftp]}},
              {\"protocol\": \"ftps\", \"bind\": \"127.0.0.1\", \"port\": ${PORT[ours_ftps]}, \"tls_mode\": \"explicit\"}]" \
  '["read", "list"]' '"security": {}'
for kind in sftpd ftpd; do
  "$BUILD/bench/${kind}_bench_server" "$WORK/ours/tarnwick.json" >"$WORK/ours/$kind.out" \
    2>"$WORK/ours/$kind.events" &
  PID[ours_$kind]=$!
done
PID[ours_sftp]=${PID[ours_sftpd]}
PID[ours_ftp]=${PID[ours_ftpd]}
PID[ours_ftps]=${PID[ours_ftpd]}

# ---- the peers: sshd and vsftpd (plain, and TLS required) for a temporary account ----
bench_account "$WORK/theirs/home"
chmod 755 "$WORK/theirs"
PORT[openssh_sftp]=$(free_port)
# MaxStartups: sshd would otherwise drop most of many connections that log in at once.
sshd_conf "${PORT[openssh_sftp]}" "$WORK/theirs" "MaxStartups 1000" >"$WORK/theirs/sshd_config"
python3 "$ROOT/bench/subreaper.py" /usr/sbin/sshd -D -e -f "$WORK/theirs/sshd_config" 2>"$WORK/theirs/sshd.log" &
PID[openssh_sftp]=$!
for proto in ftp ftps; do
  PORT[vsftpd_$proto]=$(free_port)
  ssl=NO
  [ "$proto" = ftps ] && ssl=YES
  vsftpd_conf "${PORT[vsftpd_$proto]}" "$ssl" "$WORK/theirs" write_enable=NO max_clients=0 \
    max_per_ip=0 >"$WORK/theirs/$proto.conf"
  python3 "$ROOT/bench/subreaper.py" /usr/sbin/vsftpd "$WORK/theirs/$proto.conf" >"$WORK/theirs/$proto.log" 2>&1 &
  PID[vsftpd_$proto]=$!
done
for s in ours_sftp ours_ftp ours_ftps openssh_sftp vsftpd_ftp vsftpd_ftps; do
  wait_for 10 "$s to listen" port_open "${PORT[$s]}"
done

echo "== test file: $SIZE_MB MiB"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/ours/root/big.bin"
cp "$WORK/ours/root/big.bin" "$WORK/theirs/home/big.bin"
chown "$BENCH_USER" "$WORK/theirs/home/big.bin"
echo "get big.bin /dev/null" >"$WORK/get.batch"

SSH_OPTS=(-oStrictHostKeyChecking=no -oUserKnownHostsFile=/dev/null -oPubkeyAuthentication=no
          -oPreferredAuthentications=password -oBatchMode=no -oLogLevel=ERROR)
peer_of() { case $1 in sftp) echo openssh ;; *) echo vsftpd ;; esac; }
# download SERVER PROTO: one client downloading the test file to nowhere
download() {
  case $2 in
    sftp) sshpass -p "$PASSWORD" sftp "${SSH_OPTS[@]}" -P "${PORT[$1]}" -b "$WORK/get.batch" \
            "$BENCH_USER@127.0.0.1" >/dev/null ;;
    ftp) curl -sS --fail --user "$BENCH_USER:$PASSWORD" -o /dev/null "ftp://127.0.0.1:${PORT[$1]}/big.bin" ;;
    ftps) curl -sS --fail --ssl-reqd --insecure --user "$BENCH_USER:$PASSWORD" -o /dev/null \
            "ftp://127.0.0.1:${PORT[$1]}/big.bin" ;;
  esac
}
# cpu_of SERVER: CPU seconds of a server so far (the peers: their whole process trees, run under
# subreaper.py, so that sessions whose processes end as orphans count too)
cpu_of() {
  if [[ $1 == ours_* ]]; then
    awk '{printf "%.2f\n", ($14 + $15) / 100}' "/proc/${PID[$1]}/stat"
  else
    python3 "$ROOT/bench/subreaper.py" --cpu "${PID[$1]}"
  fi
}
# many SERVER PROTO: CLIENTS downloads at once; records "<seconds> <server CPU seconds>"
many() {
  local c0 t0 t1 c1 pids=() p failed=0
  c0=$(cpu_of "$1")
  t0=$(now)
  for _ in $(seq "$CLIENTS"); do download "$1" "$2" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
  t1=$(now)
  [ "$failed" = 0 ] || { echo "many_bench: $failed of $CLIENTS downloads from $1 failed" >&2; exit 1; }
  # The peers' share arrives once their listeners have reaped the sessions' processes.
  sleep 0.5
  c1=$(cpu_of "$1")
  echo "download $2 $1 $(python3 -c "print(f'{$t1 - $t0:.3f} {$c1 - $c0:.2f}')")" >>"$WORK/results"
}

# ---- idle sessions ----

# The FTP and FTPS sessions: one Python process logs IDLE sessions in, prints "ready", and keeps
# them until its standard input closes.
cat >"$WORK/ftp_idle.py" <<'EOF'
import socket, ssl, sys
port, n, tls, user, password = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "ftps", sys.argv[4], sys.argv[5]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
def reply(f):
    line = f.readline()
    while len(line) > 3 and line[3:4] == b"-":  # a multi-line reply: up to its last line
        line = f.readline()
    return line
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port), 30)
    f = s.makefile("rb")
    reply(f)
    if tls:
        s.sendall(b"AUTH TLS\r\n")
        assert reply(f).startswith(b"234")
        s = ctx.wrap_socket(s)
        f = s.makefile("rb")
    for cmd, want in ((f"USER {user}", b"331"), (f"PASS {password}", b"230")):
        s.sendall(cmd.encode() + b"\r\n")
        got = reply(f)
        assert got.startswith(want), got
    held.append((s, f))
print("ready", flush=True)
sys.stdin.read()
EOF

# mem_kib PATTERN PID...: the sum of the smaps_rollup fields matching PATTERN over processes, KiB
mem_kib() {
  local pattern=$1
  shift
  [ $# -gt 0 ] || { echo 0; return; }
  local p
  for p in "$@"; do cat "/proc/$p/smaps_rollup" 2>/dev/null || true; done |
    awk -v re="$pattern" '$1 ~ re {t += $2} END {print t + 0}'
}
private_kib() { mem_kib '^Private_(Clean|Dirty):$' "$@"; }
pss_kib() { mem_kib '^Pss:$' "$@"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# sessions SERVER: a peer's session processes: all below its subreaper but the listener (its
# oldest child), from one snapshot of the process table
sessions() {
  local listener
  listener=$(pgrep -o -P "${PID[$1]}")
  ps -e -o pid=,ppid= | python3 -c '
import sys
root, listener = int(sys.argv[1]), int(sys.argv[2])
kids = {}
for line in sys.stdin:
    pid, ppid = map(int, line.split())
    kids.setdefault(ppid, []).append(pid)
todo = list(kids.get(root, []))
while todo:
    pid = todo.pop()
    todo += kids.get(pid, [])
    if pid != listener:
        print(pid)
' "${PID[$1]}" "${listener:-0}"
}
no_sessions() { [ -z "$(sessions "$1")" ]; }
sftp_servers_at_least() {
  local pid n=0
  for pid in $(sessions openssh_sftp); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sftp-server ] && n=$((n + 1))
  done
  [ "$n" -ge "$1" ]
}
# session_memory SERVER PROTO: holds IDLE logged-in sessions and records the memory they take
session_memory() {
  local server=$1 proto=$2 before_uss before_rss after_uss after_rss holder= pids
  mkfifo "$WORK/hold"
  before_uss=$(private_kib "${PID[$server]}")
  before_rss=$(rss_kib "${PID[$server]}")
  if [ "$proto" = sftp ]; then
    # Each sftp waits for commands on the shared pipe, which stays open (and empty) until the end.
    for _ in $(seq "$IDLE"); do
      sshpass -p "$PASSWORD" sftp "${SSH_OPTS[@]}" -P "${PORT[$server]}" "$BENCH_USER@127.0.0.1" \
        <"$WORK/hold" >/dev/null 2>&1 &
    done
    exec {HOLD_FD}>"$WORK/hold"
    if [[ $server == ours_* ]]; then
      wait_for 300 "$IDLE sftp logins" \
        bash -c "[ \$(grep -c '\"msg\":\"login\"' '$WORK/ours/sftpd.events') -ge $((SFTP_LOGINS + IDLE)) ]"
      SFTP_LOGINS=$((SFTP_LOGINS + IDLE))
    else
      wait_for 300 "$IDLE sftp-server processes" sftp_servers_at_least "$IDLE"
    fi
  else
    python3 "$WORK/ftp_idle.py" "${PORT[$server]}" "$IDLE" "$proto" "$BENCH_USER" "$PASSWORD" \
      <"$WORK/hold" >"$WORK/idle.out" &
    holder=$!
    exec {HOLD_FD}>"$WORK/hold"
    wait_for 300 "$IDLE $proto logins" grep -q ready "$WORK/idle.out"
  fi
  sleep 2  # the last sessions settle
  if [[ $server == ours_* ]]; then
    after_uss=$(private_kib "${PID[$server]}")
    after_rss=$(rss_kib "${PID[$server]}")
    echo "idle $proto $server $(((after_uss - before_uss) / IDLE)) $(((after_rss - before_rss) / IDLE))" >>"$WORK/results"
  else
    mapfile -t pids < <(sessions "$server")
    echo "idle $proto $server $(($(private_kib "${pids[@]}") / IDLE)) $(($(pss_kib "${pids[@]}") / IDLE))" >>"$WORK/results"
  fi
  exec {HOLD_FD}>&-
  HOLD_FD=
  rm -f "$WORK/hold"
  [ -z "$holder" ] || wait "$holder" || true
  # Until the sessions are gone, so that the next measurement starts from nothing.
  if [[ $server != ours_* ]]; then
    wait_for 120 "the $server sessions to end" no_sessions "$server"
  fi
  sleep 2
}

# Warm up each server (first-use costs) with one download.
for proto in $PROTOS; do
  download "ours_$proto" "$proto"
  download "$(peer_of "$proto")_$proto" "$proto"
done
SFTP_LOGINS=$(grep -c '"msg":"login"' "$WORK/ours/sftpd.events" || true)

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for proto in $PROTOS; do
  peer=$(peer_of "$proto")
  if [[ " $WHAT " == *" download "* ]]; then
    echo "== $proto: $CLIENTS downloads at once"
    for _ in $(seq "$ROUNDS"); do
      many "ours_$proto" "$proto"
      many "${peer}_$proto" "$proto"
    done
  fi
  if [[ " $WHAT " == *" idle "* ]]; then
    echo "== $proto: $IDLE idle sessions"
    session_memory "ours_$proto" "$proto"
    session_memory "${peer}_$proto" "$proto"
  fi
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$WORK/results" "$CLIENTS" "$SIZE_MB" "$IDLE" "$LOAD_BEFORE" "$LOAD_AFTER" <<'EOF'
import statistics
import sys
clients, mb, idle = int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
dl, mem = {}, {}
for line in open(sys.argv[1]):
    kind, proto, server, a, b = line.split()
    side = "ours" if server.startswith("ours") else "peer"
    if kind == "download":
        r = dl.setdefault((proto, side), ([], []))
        r[0].append(float(a))
        r[1].append(float(b))
    else:
        mem[(proto, side)] = (a, b)
peer = {"sftp": "sshd + sftp-server", "ftp": "vsftpd", "ftps": "vsftpd"}
print()
print(f"load average before {sys.argv[5]}, after {sys.argv[6]}")
if dl:
    print(f"{clients} downloads of {mb:.0f} MiB at once: aggregate MiB/s and server CPU seconds, "
          f"medians of {len(next(iter(dl.values()))[0])} rounds; ratio = peer / ours for the time")
    print(f"{'':6} {'ours':>10} {'peer':>10} {'ratio':>6}   {'CPU ours':>9} {'peer':>8}   peer")
    for proto in ("sftp", "ftp", "ftps"):
        if (proto, "ours") not in dl:
            continue
        o, p = dl[(proto, "ours")], dl[(proto, "peer")]
        to, tp = statistics.median(o[0]), statistics.median(p[0])
        total = clients * mb
        print(f"{proto:6} {total / to:10.0f} {total / tp:10.0f} {tp / to:6.2f}   "
              f"{statistics.median(o[1]):9.2f} {statistics.median(p[1]):8.2f}   {peer[proto]}")
if mem:
    print()
    print(f"{idle} idle logged-in sessions: KiB per session, target <= 256 "
          "(private: USS growth; ours also RSS growth, the peer's also PSS)")
    print(f"{'':6} {'ours private':>12} {'ours RSS':>9} {'peer private':>12} {'peer PSS':>9}   peer")
    for proto in ("sftp", "ftp", "ftps"):
        if (proto, "ours") in mem:
            o, p = mem[(proto, "ours")], mem[(proto, "peer")]
            print(f"{proto:6} {o[0]:>12} {o[1]:>9} {p[0]:>12} {p[1]:>9}   {peer[proto]}")
EOF
