# Sourced by the bench scripts that compare our servers with OpenSSH's sshd and with vsftpd: the
# temporary account the peers log in, and their configurations. Expects BENCH_USER, PASSWORD and
# BCRYPT_COST to be set; bench_account sets HASH and CREATED_USER.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }
# port_open PORT: whether something accepts connections on 127.0.0.1:PORT
port_open() { python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),0.2).close()" 2>/dev/null; }

# bench_hash: a bcrypt hash of PASSWORD at BCRYPT_COST, for ours and for the peers' account alike,
# so that both sides pay the same for a login.
bench_hash() {
  python3 -W ignore -c "import crypt; print(crypt.crypt('$PASSWORD', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2**$BCRYPT_COST)))"
}

# bench_account HOME: the system account the peers check passwords against (BENCH_USER, with
# HASH), its home HOME; CREATED_USER is set when it was made here (the caller removes it).
bench_account() {
  if ! id "$BENCH_USER" >/dev/null 2>&1; then
    useradd -M -d "$1" -s /bin/sh "$BENCH_USER"
    CREATED_USER=1
  fi
  usermod -p "$HASH" -d "$1" "$BENCH_USER"
  mkdir -p "$1"
  chown "$BENCH_USER" "$1"
}

# sshd_conf PORT DIR [LINE...]: the configuration of an sshd on 127.0.0.1:PORT for BENCH_USER's
# password, with a host key of its own made in DIR, serving SSHD_SFTP; extra LINEs appended.
sshd_conf() {
  local port=$1 dir=$2
  shift 2
  mkdir -p /run/sshd
  [ -f "$dir/host_key" ] || ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  cat <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_key
PidFile $dir/sshd-$port.pid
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
  local line
  for line in "$@"; do echo "$line"; done
}

# vsftpd_conf PORT SSL(YES|NO) DIR [LINE...]: the configuration of a vsftpd on 127.0.0.1:PORT
# for local accounts, TLS required when SSL is YES, with a self-signed ECDSA P-256 certificate
# made in DIR (as ours uses); extra LINEs appended (later settings win).
vsftpd_conf() {
  local port=$1 ssl=$2 dir=$3
  shift 3
  mkdir -p /var/run/vsftpd/empty
  [ -f "$dir/cert.pem" ] ||
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
      -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  cat <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
chroot_local_user=YES
allow_writeable_chroot=YES
userlist_enable=NO
pam_service_name=vsftpd
pasv_enable=YES
xferlog_enable=NO
dirmessage_enable=NO
seccomp_sandbox=NO
secure_chroot_dir=/var/run/vsftpd/empty
ssl_enable=$ssl
force_local_logins_ssl=YES
force_local_data_ssl=YES
ssl_ciphers=HIGH
rsa_cert_file=$dir/cert.pem
rsa_private_key_file=$dir/key.pem
EOF
  local line
  for line in "$@"; do echo "$line"; done
}

# ours_config DIR SERVERS PERMISSIONS [SETTING...]: DIR/tarnwick.json for our bench servers, with
# the shared folder DIR/root, the data folder DIR/data, the listeners SERVERS (a JSON list) and one
# account, BENCH_USER with HASH, home "." and PERMISSIONS (a JSON list); each SETTING is a further
# top-level `"key": value` pair.
ours_config() {
  local dir=$1 servers=$2 permissions=$3 setting
  shift 3
  mkdir -p "$dir/root" "$dir/data"
  {
    echo "{"
    echo "  \"root\": \"$dir/root\","
    echo "  \"data_dir\": \"$dir/data\","
    for setting in "$@"; do echo "  $setting,"; done
    echo "  \"servers\": $servers,"
    echo "  \"users\": [{\"username\": \"$BENCH_USER\", \"password_hash\": \"$HASH\", \"home\": \".\","
    echo "             \"permissions\": $permissions}]"
    echo "}"
  } >"$dir/tarnwick.json"
}

# wait_listening OUT COUNT WHAT EVENTS: waits (10 s at most) until our server's standard output
# OUT shows COUNT "listening" lines; otherwise says that WHAT did not start, shows its EVENTS and
# fails.
wait_listening() {
  local _
  for _ in $(seq 100); do
    [ "$(grep -c listening "$1" 2>/dev/null)" -ge "$2" ] && return 0
    sleep 0.1
  done
  echo "$3 did not start" >&2
  cat "$4" >&2
  return 1
}
