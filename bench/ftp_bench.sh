#!/usr/bin/env bash
# Compares our FTP and explicit FTPS servers with vsftpd, in one run on this machine:
#   - upload and download of one large file (SIZE_MB, 512 by default) with `curl`, best of
#     ROUNDS, over plain FTP and over explicit FTPS (AUTH TLS, protected data);
#   - FILES small files (4 KiB each) uploaded in one session with `lftp` (`mirror -R`), best of
#     ROUNDS, over FTP and FTPS.
# Ours and vsftpd take turns in every round, so a changing load on this shared machine weighs
# on both alike.
# Prints the times and the ratios: throughput ours/theirs for the large file (>= 1.0 is as fast
# or faster) and time ours/theirs for the small files (<= 1.0 is as fast or faster).
#
# vsftpd is started here on 127.0.0.1 twice (plain, and TLS required), each with a config of its
# own and a writable anonymous folder ("up", below a root that vsftpd insists is not writable),
# so no system account is needed. Both sides get a self-signed ECDSA P-256 certificate (ours
# from the data folder, vsftpd's from `openssl req`) and vsftpd's ciphers are opened up to
# "HIGH", so both negotiate the same TLS version and cipher (printed). Passive ports are left to
# the kernel on both sides.
#
# Files live under WORK_BASE (/dev/shm by default: tmpfs, so disk speed is not measured).
# Needs root (vsftpd), vsftpd, curl, lftp, openssl, python3, cmake.
# Usage: bench/ftp_bench.sh            (builds ftpd_bench_server in $BUILD, default build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
SIZE_MB=${SIZE_MB:-512}
ROUNDS=${ROUNDS:-3}
FILES=${FILES:-200}
WORK_BASE=${WORK_BASE:-/dev/shm}
BENCH_USER=bench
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

WORK=$(mktemp -d "$WORK_BASE/tarnwick-ftp-bench-XXXXXX")
chmod 755 "$WORK"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }
# wait_port PORT NAME LOG: until something accepts on PORT (at most 10 s)
wait_port() {
  for _ in $(seq 100); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2).close()" \
      2>/dev/null && return 0
    sleep 0.1
  done
  echo "ftp_bench: $2 did not start" >&2
  cat "$3" >&2
  exit 1
}

# ---- our server: one process, an "ftp" and an explicit "ftps" listener ----
mkdir -p "$WORK/ours/root" "$WORK/ours/data"
OURS_FTP_PORT=$(free_port)
OURS_FTPS_PORT=$(free_port)
HASH=$(python3 -W ignore -c "import crypt; print(crypt.crypt('$PASSWORD', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2**10)))")
cat >"$WORK/ours/tarnwick.json" <<EOF
{
  "root": "$WORK/ours/root",
  "data_dir": "$WORK/ours/data",
  "servers": [{"protocol": "ftp", "bind": "127.0.0.1", "port": $OURS_FTP_PORT},
              {"protocol": "ftps", "bind": "127.0.0.1", "port": $OURS_FTPS_PORT, "tls_mode": "explicit"}],
  "users": [{"username": "$BENCH_USER", "password_hash": "$HASH", "home": ".",
             "permissions": ["read", "write", "delete", "list"]}]
}
EOF
"$SERVER_BIN" "$WORK/ours/tarnwick.json" >"$WORK/ours/stdout" 2>"$WORK/ours/events.jsonl" &
PIDS+=($!)
for _ in $(seq 100); do [ "$(grep -c listening "$WORK/ours/stdout" 2>/dev/null)" = 2 ] && break; sleep 0.1; done
[ "$(grep -c listening "$WORK/ours/stdout")" = 2 ] ||
  { echo "ftp_bench: our server did not start" >&2; cat "$WORK/ours/events.jsonl" >&2; exit 1; }

# ---- vsftpd: plain and TLS-required instances on one anonymous root ----
mkdir -p "$WORK/theirs/root/up"
chmod 755 "$WORK/theirs" "$WORK/theirs/root"
chown ftp "$WORK/theirs/root/up"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$WORK/theirs/key.pem" -out "$WORK/theirs/cert.pem" 2>/dev/null
mkdir -p /var/run/vsftpd/empty
# vsftpd_conf PORT SSL(YES|NO)
vsftpd_conf() {
  cat <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$1
background=NO
anonymous_enable=YES
local_enable=NO
no_anon_password=YES
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
anon_root=$WORK/theirs/root
pasv_enable=YES
xferlog_enable=NO
dirmessage_enable=NO
seccomp_sandbox=NO
secure_chroot_dir=/var/run/vsftpd/empty
ssl_enable=$2
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
ssl_ciphers=HIGH
rsa_cert_file=$WORK/theirs/cert.pem
rsa_private_key_file=$WORK/theirs/key.pem
EOF
}
VS_FTP_PORT=$(free_port)
VS_FTPS_PORT=$(free_port)
vsftpd_conf "$VS_FTP_PORT" NO >"$WORK/theirs/ftp.conf"
vsftpd_conf "$VS_FTPS_PORT" YES >"$WORK/theirs/ftps.conf"
/usr/sbin/vsftpd "$WORK/theirs/ftp.conf" >"$WORK/theirs/ftp.log" 2>&1 &
PIDS+=($!)
/usr/sbin/vsftpd "$WORK/theirs/ftps.conf" >"$WORK/theirs/ftps.log" 2>&1 &
PIDS+=($!)
wait_port "$VS_FTP_PORT" vsftpd "$WORK/theirs/ftp.log"
wait_port "$VS_FTPS_PORT" "vsftpd (ftps)" "$WORK/theirs/ftps.log"

# Base URLs (the folder files go to) and credentials of the four servers.
declare -A URL=(
  [ours_ftp]="ftp://127.0.0.1:$OURS_FTP_PORT/"
  [ours_ftps]="ftp://127.0.0.1:$OURS_FTPS_PORT/"
  [vsftpd_ftp]="ftp://127.0.0.1:$VS_FTP_PORT/up/"
  [vsftpd_ftps]="ftp://127.0.0.1:$VS_FTPS_PORT/up/"
)
declare -A LOCAL=(
  [ours_ftp]="$WORK/ours/root" [ours_ftps]="$WORK/ours/root"
  [vsftpd_ftp]="$WORK/theirs/root/up" [vsftpd_ftps]="$WORK/theirs/root/up"
)
user_of() { case "$1" in ours_*) echo "$BENCH_USER:$PASSWORD" ;; *) echo "anonymous:x" ;; esac; }
# curl_to NAME ARGS...: curl against server NAME (TLS required for the *_ftps ones)
curl_to() {
  local name=$1
  shift
  local tls=()
  [[ $name == *_ftps ]] && tls=(--ssl-reqd --insecure)
  curl -sS --fail "${tls[@]}" --user "$(user_of "$name")" "$@"
}

echo "== test files: $SIZE_MB MiB, and $FILES x 4 KiB"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/big.bin"
mkdir -p "$WORK/small"
for i in $(seq -w "$FILES"); do head -c 4096 /dev/urandom >"$WORK/small/f$i.bin"; done

# timed CMD...: the seconds CMD takes. CMD sees the round in $ROUND.
timed() {
  local t0 t1
  t0=$(now); "$@"; t1=$(now)
  elapsed "$t0" "$t1"
}
# keep_best KEY SECONDS: T[KEY] becomes the shorter of itself and SECONDS
keep_best() {
  if [ -z "${T[$1]:-}" ] || python3 -c "import sys; sys.exit(0 if $2 < ${T[$1]} else 1)"; then T[$1]=$2; fi
}
upload() { curl_to "$1" -T "$WORK/big.bin" "${URL[$1]}big.bin"; }
download() { curl_to "$1" -o "$WORK/back.bin" "${URL[$1]}big.bin"; }
mirror() {
  local settings="set ftp:ssl-allow no"
  [[ $1 == *_ftps ]] &&
    settings="set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set ssl:verify-certificate no"
  lftp -c "set cmd:fail-exit yes; set net:max-retries 1; $settings;
           open -u '$(user_of "$1")' '${URL[$1]}'; mirror -R --no-perms '$WORK/small' small-$ROUND" \
    >/dev/null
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

# Best of ROUNDS; ours and vsftpd take turns in every round, so that the load of this shared
# machine changing during the run weighs on both alike.
declare -A T
for proto in ftp ftps; do
  for what in upload download mirror; do
    echo "== $proto: $what"
    for ROUND in $(seq "$ROUNDS"); do
      for side in ours vsftpd; do
        s=${side}_$proto
        keep_best "${what}_$s" "$(timed "$what" "$s")"
        case $what in
          upload) check_same "$s upload" "$WORK/big.bin" "${LOCAL[$s]}/big.bin" ;;
          download) check_same "$s download" "$WORK/big.bin" "$WORK/back.bin"; rm -f "$WORK/back.bin" ;;
          mirror)
            diff -r "$WORK/small" "${LOCAL[$s]}/small-$ROUND" >/dev/null ||
              { echo "ftp_bench: $s mirror round $ROUND: the trees differ" >&2; exit 1; }
            rm -rf "${LOCAL[$s]}/small-$ROUND" ;;
        esac
      done
    done
  done
  rm -f "$WORK/ours/root/big.bin" "$WORK/theirs/root/up/big.bin"
done

python3 - "$SIZE_MB" "$FILES" "$CIPHER_OURS" "$CIPHER_THEIRS" \
  "${T[upload_ours_ftp]}" "${T[upload_vsftpd_ftp]}" "${T[download_ours_ftp]}" "${T[download_vsftpd_ftp]}" \
  "${T[upload_ours_ftps]}" "${T[upload_vsftpd_ftps]}" "${T[download_ours_ftps]}" "${T[download_vsftpd_ftps]}" \
  "${T[mirror_ours_ftp]}" "${T[mirror_vsftpd_ftp]}" "${T[mirror_ours_ftps]}" "${T[mirror_vsftpd_ftps]}" <<'EOF'
import sys
mb, files = float(sys.argv[1]), int(sys.argv[2])
c_ours, c_theirs = sys.argv[3], sys.argv[4]
t = list(map(float, sys.argv[5:]))
print()
print(f"FTPS: ours {c_ours}; vsftpd {c_theirs}; client curl (large file), lftp (small files)")
print(f"{'':16} {'ours':>14} {'vsftpd':>14} {'ratio':>8}")
rows = [("FTP upload", 0), ("FTP download", 2), ("FTPS upload", 4), ("FTPS download", 6)]
for name, i in rows:
    o, v = t[i], t[i + 1]
    print(f"{name:16} {mb/o:10.0f} MiB/s {mb/v:10.0f} MiB/s {v/o:8.2f}   (throughput ours/theirs, >= 1.0 wanted)")
for name, i in [(f"FTP {files} files", 8), (f"FTPS {files} files", 10)]:
    o, v = t[i], t[i + 1]
    print(f"{name:16} {o:12.3f} s {v:12.3f} s {o/v:8.2f}   (time ours/theirs, <= 1.0 wanted)")
EOF
