#!/usr/bin/env bash
# Compares our SFTP server with OpenSSH's, in one run on this machine, using OpenSSH's `sftp`
# client against both:
#   - upload and download of one large file (SIZE_MB, 512 by default), median of ROUNDS;
#   - a login: connect, authenticate with a password, `ls`, quit (median of LOGINS runs).
# The two servers take turns, run by run, so that both see the same moments of a shared machine.
# Prints the times and the ratios: throughput ours/theirs (>= 1.0 is as fast or faster) and login
# time ours/theirs (<= 1.1 is the target).
#
# OpenSSH's side is /usr/sbin/sshd started here on 127.0.0.1 with a configuration and host key of
# its own, serving Debian's default sftp subsystem (/usr/lib/openssh/sftp-server; set
# SSHD_SFTP=internal-sftp to compare with the in-process one). sshd checks passwords against the
# system's accounts, so the script creates a temporary account (BENCH_USER, removed at the end)
# whose password hash is bcrypt at the same cost as ours (BCRYPT_COST, 10 by default).
#
# Needs root (sshd, the temporary account), openssh-server, openssh-client, sshpass, python3.
# Usage: bench/sftp_bench.sh            (builds sftpd_bench_server in $BUILD, default build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
SIZE_MB=${SIZE_MB:-512}
ROUNDS=${ROUNDS:-5}
LOGINS=${LOGINS:-10}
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

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }

HASH=$(python3 -W ignore -c "import crypt; print(crypt.crypt('$PASSWORD', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2**$BCRYPT_COST)))")

# ---- our server ----
mkdir -p "$WORK/ours/root" "$WORK/ours/data"
OURS_PORT=$(free_port)
cat >"$WORK/ours/tarnwick.json" <<EOF
{
  "root": "$WORK/ours/root",
  "data_dir": "$WORK/ours/data",
  "servers": [{"protocol": "sftp", "bind": "127.0.0.1", "port": $OURS_PORT}],
  "users": [{"username": "$BENCH_USER", "password_hash": "$HASH", "home": ".",
             "permissions": ["read", "write", "delete", "list"]}]
}
EOF
"$SERVER_BIN" "$WORK/ours/tarnwick.json" >"$WORK/ours/stdout" 2>"$WORK/ours/events.jsonl" &
OURS_PID=$!
for _ in $(seq 100); do grep -q listening "$WORK/ours/stdout" 2>/dev/null && break; sleep 0.1; done
grep -q listening "$WORK/ours/stdout" || { echo "our server did not start" >&2; cat "$WORK/ours/events.jsonl" >&2; exit 1; }

# ---- OpenSSH's server ----
if ! id "$BENCH_USER" >/dev/null 2>&1; then
  useradd -M -d "$WORK/theirs/home" -s /bin/sh "$BENCH_USER"
  CREATED_USER=1
fi
usermod -p "$HASH" -d "$WORK/theirs/home" "$BENCH_USER"
mkdir -p "$WORK/theirs/home" /run/sshd
chown "$BENCH_USER" "$WORK/theirs/home"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/theirs/host_key"
SSHD_PORT=$(free_port)
cat >"$WORK/theirs/sshd_config" <<EOF
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $WORK/theirs/host_key
PidFile $WORK/theirs/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
AllowUsers $BENCH_USER
StrictModes no
LogLevel ERROR
Subsystem sftp $SSHD_SFTP
EOF
/usr/sbin/sshd -D -e -f "$WORK/theirs/sshd_config" 2>"$WORK/theirs/sshd.log" &
SSHD_PID=$!
sleep 0.5

SSH_OPTS=(-oStrictHostKeyChecking=no -oUserKnownHostsFile=/dev/null -oPubkeyAuthentication=no
          -oPreferredAuthentications=password -oBatchMode=no -oLogLevel=ERROR)
# run_sftp PORT BATCHFILE
run_sftp() {
  sshpass -p "$PASSWORD" sftp "${SSH_OPTS[@]}" -P "$1" -b "$2" "$BENCH_USER@127.0.0.1" >/dev/null
}

echo "== test file: $SIZE_MB MiB"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/big.bin"
WANT=$(sha256sum <"$WORK/big.bin" | cut -d' ' -f1)
echo "put $WORK/big.bin big.bin" >"$WORK/put.batch"
echo "get big.bin $WORK/back.bin" >"$WORK/get.batch"
echo "ls" >"$WORK/ls.batch"

# check_back NAME: the downloaded copy matches
check_back() {
  local got
  got=$(sha256sum <"$WORK/back.bin" | cut -d' ' -f1)
  [ "$got" = "$WANT" ] || { echo "sftp_bench: $1 returned a different file" >&2; exit 1; }
  rm -f "$WORK/back.bin"
}
# timed PORT BATCH: the seconds one sftp run takes
timed() {
  local t0 t1
  t0=$(now); run_sftp "$1" "$2"; t1=$(now)
  elapsed "$t0" "$t1"
}
median() { python3 -c "import statistics, sys; print(statistics.median(map(float, sys.argv[1:])))" "$@"; }
# measure BATCH ROUNDS [CHECK]: runs the batch against ours, then theirs, ROUNDS times over, so
# that both see the same moments of a shared machine; prints the two medians in seconds.
measure() {
  local ours=() theirs=()
  for _ in $(seq "$2"); do
    ours+=("$(timed "$OURS_PORT" "$1")"); [ -z "${3:-}" ] || "$3" ours
    theirs+=("$(timed "$SSHD_PORT" "$1")"); [ -z "${3:-}" ] || "$3" openssh
  done
  echo "$(median "${ours[@]}") $(median "${theirs[@]}")"
}

# Warm up both (page cache, first-use costs).
run_sftp "$OURS_PORT" "$WORK/ls.batch"
run_sftp "$SSHD_PORT" "$WORK/ls.batch"

echo "== login"
read -r LOGIN_OURS LOGIN_THEIRS < <(measure "$WORK/ls.batch" "$LOGINS")
echo "== upload"
read -r UP_OURS UP_THEIRS < <(measure "$WORK/put.batch" "$ROUNDS")
cmp -s "$WORK/big.bin" "$WORK/ours/root/big.bin" || { echo "sftp_bench: our upload differs" >&2; exit 1; }
echo "== download"
read -r DOWN_OURS DOWN_THEIRS < <(measure "$WORK/get.batch" "$ROUNDS" check_back)

python3 - "$SIZE_MB" "$UP_OURS" "$UP_THEIRS" "$DOWN_OURS" "$DOWN_THEIRS" "$LOGIN_OURS" "$LOGIN_THEIRS" "$SSHD_SFTP" <<'EOF'
import sys
mb = float(sys.argv[1])
up_o, up_t, down_o, down_t, login_o, login_t = map(float, sys.argv[2:8])
# A transfer run includes a login (and the client's start and exit); the median login of the
# same server is taken off, so that the throughput compares the transfers themselves.
up_o, down_o = up_o - login_o, down_o - login_o
up_t, down_t = up_t - login_t, down_t - login_t
print()
print(f"OpenSSH side: sshd + {sys.argv[8]}; client: OpenSSH sftp, default cipher")
print("medians; throughput without the login time; ratios of ours to OpenSSH's")
print(f"{'':10} {'ours':>14} {'openssh':>14} {'ratio':>8}")
print(f"{'upload':10} {mb/up_o:10.0f} MiB/s {mb/up_t:10.0f} MiB/s {up_t/up_o:8.2f}   (throughput ours/theirs, >= 1.0 wanted)")
print(f"{'download':10} {mb/down_o:10.0f} MiB/s {mb/down_t:10.0f} MiB/s {down_t/down_o:8.2f}   (throughput ours/theirs, >= 1.0 wanted)")
print(f"{'login':10} {login_o*1000:11.1f} ms {login_t*1000:11.1f} ms {login_o/login_t:8.2f}   (time ours/theirs, <= 1.1 wanted)")
EOF
