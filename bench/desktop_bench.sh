#!/bin/bash
# The window's start-up and memory, on a private display and session bus:
#   bench/desktop_bench.sh [BUILD-FOLDER] [RUNS]
# For each run: the time from launching the program to its page drawn in the window (the page
# region no longer blank, read through Xlib every 5 ms by first_paint.py), then the resident memory of the program and of
# the web engine's processes with the window open. Target: page drawn under 1 s. The CPU seconds
# the program and its web processes used until the page was drawn are printed too: on a loaded
# machine the wall time mostly measures waiting for a core.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
runs=${2:-5}
bin=$build/desktop/tarnwick

if [ -z "${TARNWICK_BENCH_INNER:-}" ]; then
  TARNWICK_BENCH_INNER=1 exec "$here/../tests/desktop_shell/with_display.sh" "$0" "$build" "$runs"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$work/share/alice" && mkdir -m 700 "$XDG_RUNTIME_DIR"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/tarnwick.json" <<JSON
{"root": "$work/share",
 "servers": [{"protocol": "ftp", "bind": "127.0.0.1", "port": $port}],
 "users": [{"username": "alice", "password": "bench words", "permissions": ["read", "list"]}]}
JSON

# CPU seconds a process has used (user + system): unlike wall time, hardly changed by the load of
# other programs on the machine.
cpu_s() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat" 2>/dev/null || echo 0
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# On a shared machine the figures follow its load; it is printed with them.
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
times=()
for run in $(seq "$runs"); do
  start=$(date +%s.%N)
  "$bin" -config "$work/tarnwick.json" >"$work/out" 2>"$work/err" &
  pid=$!
  wid=""
  for _ in $(seq 3000); do
    wid=$(xdotool search --onlyvisible --name '^Quillmere$' 2>/dev/null | head -1) && [ -n "$wid" ] && break
    sleep 0.01
  done
  shown=$(date +%s.%N)
  if [ -z "$wid" ] || ! end=$(python3 "$here/first_paint.py" "$wid" 30); then
    echo "run $run: the page was not drawn" >&2
    kill -KILL $pid
    exit 1
  fi
  cpu=0
  for p in $pid $(pgrep -P $pid); do cpu=$(awk "BEGIN { print $cpu + $(cpu_s "$p") }"); done
  t=$(awk "BEGIN { print $end - $start }")
  times+=("$t")
  printf 'run %d: window shown after %.3f s, page drawn after %.3f s, %.2f CPU seconds used by then\n' \
    "$run" "$(awk "BEGIN { print $shown - $start }")" "$t" "$cpu"
  if [ "$run" = "$runs" ]; then
    sleep 2  # let the page settle before measuring memory
    total=0
    echo "resident memory with the window open:"
    for p in $pid $(pgrep -P $pid); do
      kb=$(rss_kb "$p")
      total=$((total + kb))
      printf '  %-24s %8d KiB\n' "$(cat /proc/$p/comm)" "$kb"
    done
    printf '  %-24s %8d KiB\n' total "$total"
  fi
  kill -TERM $pid
  wait $pid || true
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
printf 'page drawn: median %.3f s over %d runs (target < 1 s)\n' "$median" "$runs"
