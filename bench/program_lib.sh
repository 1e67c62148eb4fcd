# Shared by the benches that run the real program headless with an SFTP, an FTP and an FTPS
# server on loopback (sourced, not run). Expects ROOT, BUILD and PYTHON.

# bench_setup NAME: builds the program when missing (BIN), makes the temporary folder WORK
# (removed on exit unless KEEP=1, the program stopped first: PID) and picks SFTP_PORT, FTP_PORT
# and FTPS_PORT.
bench_setup() {
  BIN="$BUILD/desktop/tarnwick"
  if [ ! -x "$BIN" ]; then
    echo "== building the program in $BUILD"
    [ -f "$BUILD/build.ninja" ] || cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
    cmake --build "$BUILD" --target tarnwick -j2 >/dev/null
  fi
  WORK=$(mktemp -d "/tmp/tarnwick-$1-XXXXXX")
  PID=
  trap bench_cleanup EXIT
  SFTP_PORT=$(bench_free_port)
  FTP_PORT=$(bench_free_port)
  FTPS_PORT=$(bench_free_port)
  while [ "$FTP_PORT" = "$SFTP_PORT" ]; do FTP_PORT=$(bench_free_port); done
  while [ "$FTPS_PORT" = "$SFTP_PORT" ] || [ "$FTPS_PORT" = "$FTP_PORT" ]; do FTPS_PORT=$(bench_free_port); done
}

bench_cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then kill "$PID"; wait "$PID" 2>/dev/null || true; fi
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}

bench_free_port() {
  "$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# bench_start CONFIG EVENTS STDERR: starts the program (PID) and waits until its three servers
# listen; exits the script when they do not.
bench_start() {
  "$BIN" -headless -config "$1" >"$2" 2>"$3" &
  PID=$!
  for _ in $(seq 300); do
    [ "$(grep -c '"listening"' "$2" 2>/dev/null)" -ge 3 ] && break
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$(grep -c '"listening"' "$2" 2>/dev/null)" -lt 3 ]; then
    echo "$(basename "$0"): the program did not start its three servers" >&2
    cat "$3" "$2" >&2
    exit 1
  fi
}
