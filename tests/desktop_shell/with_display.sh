#!/bin/sh
# Runs a command with a display and a session bus of its own: a private Xvfb server (a free
# display number chosen by the server itself) and dbus-run-session, so that tests never touch
# the desktop of whoever runs them and leave no daemons behind.
set -eu
fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb=$!
n=0
while [ ! -s "$fifo_dir/display" ]; do
  n=$((n + 1))
  if [ $n -gt 300 ] || ! kill -0 $xvfb 2>/dev/null; then
    echo "with_display: Xvfb did not start" >&2
    cat "$fifo_dir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
DISPLAY=":$(head -n1 "$fifo_dir/display")"
export DISPLAY
# No accessibility bus, no desktop portals: neither exists on this private display.
export NO_AT_BRIDGE=1 GTK_USE_PORTAL=0
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
status=0
dbus-run-session -- "$@" || status=$?
kill $xvfb 2>/dev/null || true
wait $xvfb 2>/dev/null || true
exit $status
