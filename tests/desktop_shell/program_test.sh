#!/bin/bash
# The real program on a private display and session bus (run through with_display.sh):
#   program_test.sh TARNWICK X_CLOSE ARTEFACT-FOLDER
# The window shows the page; closing hides it while the servers keep serving; a second launch
# ends with 0 and shows the window again; the status-bar menu is exported in order and its items
# work; "Quit", Ctrl+Q, SIGTERM and the end of the desktop session end with 0 after "stopping";
# without a session bus the lock of our own keeps one copy; a broken configuration shows the
# error dialog and ends with one "tarnwick:" line and status 1. The menu says whether the servers
# run (and how many connections there are), offers start or stop as they apply, and opens the
# shared folder in the default file manager (a stand-in here). Pictures of the window, of the
# dialog and of the menu (drawn as a panel would) are left in ARTEFACT-FOLDER. With -hidden the
# window waits for the menu. A failed start, a sign-in (when turned on) and a ban reach a stand-in
# notification server, and clicking one shows the window.
set -u
bin=$1 x_close=$2 art=$3
mkdir -p "$art"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

# Polls a condition ten times a second, at most $1 tries.
wait_for() {
  local n=$1; shift
  for _ in $(seq "$n"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
export XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$HOME" "$work/share/alice" && mkdir -m 700 "$XDG_RUNTIME_DIR"
# A stand-in file manager, the default handler for folders: it writes down what it was given.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\n' "$work/opened" >"$work/files.sh"
chmod +x "$work/files.sh"
cat >"$XDG_DATA_HOME/applications/stand-in-files.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Stand-in files
Exec=$work/files.sh %U
MimeType=inode/directory;
ENTRY
printf '[Default Applications]\ninode/directory=stand-in-files.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"
echo "hello from the share" >"$work/share/alice/hello.txt"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cfg=$work/tarnwick.json
cat >"$cfg" <<JSON
{"root": "$work/share",
 "servers": [{"protocol": "ftp", "bind": "127.0.0.1", "port": $port}],
 "users": [{"username": "alice", "password": "secret words", "permissions": ["read", "list"]}]}
JSON

# The id of the visible window with this exact title. xdotool's search walks the window tree and
# stops with BadWindow when a window it met went away meanwhile (another copy's window closing):
# that walk is tried again rather than taken for "no such window".
visible_window() {
  local ids
  for _ in 1 2 3 4 5; do
    if ids=$(xdotool search --onlyvisible --name "^$1\$" 2>"$work/xdo.err"); then
      printf '%s\n' "$ids" | head -1 | grep .
      return
    fi
    grep -q BadWindow "$work/xdo.err" || return 1
  done
  return 1
}
# A picture of a window. Never with an empty id: import would then wait for a click.
snap() { [ -n "$1" ] && timeout 30 import -window "$1" "$2" 2>/dev/null; }
# Keys to a window, bounded: with a window that went away --sync would wait for ever.
keys_to() { local wid=$1; shift; [ -n "$wid" ] && timeout 30 xdotool windowfocus --sync "$wid" key "$@"; }
page_drawn() {
  local wid
  wid=$(visible_window Quillmere) || return 1
  snap "$wid" "$work/shot.png" || return 1
  # Below the menu bar a blank view is one colour; the drawn page has text on it.
  [ "$(convert "$work/shot.png" -crop 1120x680+0+40 +repage -format %k info:)" -gt 2 ] || return 1
  cp "$work/shot.png" "$art/window.png"
}
download() {
  curl -sS --max-time 20 "ftp://alice:secret%20words@127.0.0.1:$port/hello.txt" 2>/dev/null |
    grep -qx "hello from the share"
}
logged() { grep -q "\"msg\":\"$2\"" "$1"; }
count_logged() { grep -c "\"msg\":\"$2\"" "$1"; }
alive() { kill -0 "$1" 2>/dev/null; }
# Waits for the program to end and sets $st to its status (124 when it did not end in time).
status_of() {
  local pid=$1
  st=124
  wait_for 300 eval "! alive $pid" || return 0
  wait "$pid"
  st=$?
}

start() {  # start OUT ERR [options]: the program in the background; sets $pid
  local out=$1 err=$2; shift 2
  "$bin" -config "$cfg" "$@" >"$out" 2>"$err" &
  pid=$!
  pids+=("$pid")
}

# The session bus name of a process.
bus_name_of() {
  local names n p
  names=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames) || return 1
  for n in $(grep -o "':[0-9.]*'" <<<"$names" | tr -d "'"); do
    p=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null | grep -o '[0-9]\+' | tail -1)
    [ "$p" = "$1" ] && { echo "$n"; return 0; }
  done
  return 1
}
menu_path=/org/ayatana/NotificationItem/tarnwick/Menu
menu_layout() {
  gdbus call --session --dest "$1" --object-path $menu_path \
    --method com.canonical.dbusmenu.GetLayout 0 -- -1 '@as []'
}
# Clicks the item with that label in the exported menu, as a panel does.
click() {
  local name=$1 label=$2 id
  id=$(menu_layout "$name" | grep -o "<([0-9]*, {'label': <'$label'>" | grep -o '[0-9]\+' | head -1)
  [ -n "$id" ] || return 1
  gdbus call --session --dest "$name" --object-path $menu_path \
    --method com.canonical.dbusmenu.Event "$id" clicked '<int32 0>' 0 >/dev/null
}

echo "== window, close, second launch, menu"
start "$work/out1" "$work/err1"
first=$pid
check "the window appears" wait_for 600 visible_window Quillmere
check "the page is drawn (screenshot in $art/window.png)" wait_for 600 page_drawn
check "the servers listen" wait_for 300 logged "$work/out1" listening
check "a download works" download
wid=$(visible_window Quillmere)
check "the window is 1120 x 760" eval "xdotool getwindowgeometry $wid | grep -q 'Geometry: 1120x760'"
icon_sizes() { xprop -len 100000000 -id "$1" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | grep -o '^Icon ([0-9]*' | grep -o '[0-9]*' | sort -n | paste -sd ' '; }
check "the window has its icon in the sizes window lists read (got: $(icon_sizes "$wid"))" \
  test "$(icon_sizes "$wid")" = "16 22 24 32 48 64 128 256"
"$x_close" Quillmere
check "closing hides the window" wait_for 300 eval "! visible_window Quillmere"
check "the program runs on" alive "$first"
check "a download works with the window hidden" download
timeout 60 "$bin" -config "$cfg" >"$work/out2" 2>"$work/err2"
second=$?
check "a second launch ends with 0 (got $second)" test "$second" = 0
check "the second launch logs nothing" test ! -s "$work/out2"
check "the second launch shows the window again" wait_for 300 visible_window Quillmere

name=$(bus_name_of "$first")
check "the program is on the session bus" test -n "$name"
# The menu's items in order, each label followed by "(off)" when it cannot be chosen.
menu_items() {
  menu_layout "$1" | grep -o "([0-9]*, {[^{}]*}" | while read -r item; do
    case $item in
    *"'separator'"*) echo "-" ;;
    *"'label'"*) label=$(sed -n "s/.*'label': <'\([^']*\)'>.*/\1/p" <<<"$item")
       if grep -q "'enabled': <false>" <<<"$item"; then echo "$label (off)"; else echo "$label"; fi ;;
    esac
  done | paste -sd '|'
}
menu_is() { [ "$(menu_items "$1")" = "$2" ]; }
running_menu="Running · 0 connections (off)|-|Open Quillmere|Open shared folder|-|Start servers (off)|Stop servers|-|Quit"
check "the menu's items in order, with the state first" \
  wait_for 100 menu_is "$name" "$running_menu"
python3 -c 'import socket, sys, time; s = socket.create_connection(("127.0.0.1", int(sys.argv[1]))); s.recv(100); print("connected", flush=True); time.sleep(120)' "$port" >"$work/holder" &
holder=$!
pids+=("$holder")
wait_for 100 grep -qx connected "$work/holder"
check "a connection is counted" \
  wait_for 100 eval 'menu_items "$name" | grep -q "^Running · 1 connection (off)|"'
/usr/bin/python3 "$(dirname "$0")/show_menu.py" "$name" $menu_path "$art/menu.png" 2>/dev/null ||
  echo "note: no picture of the menu"
kill "$holder"
wait "$holder" 2>/dev/null
click "$name" "Open shared folder"
check "\"Open shared folder\" hands the shared folder to the file manager" \
  wait_for 100 grep -qxE "(file://)?$work/share" "$work/opened"

click "$name" "Stop servers"
check "\"Stop servers\" stops them" wait_for 300 logged "$work/out1" stopped
check "the menu says stopped, and only start can be chosen" \
  wait_for 100 menu_is "$name" "Stopped (off)|-|Open Quillmere|Open shared folder|-|Start servers|Stop servers (off)|-|Quit"
check "no download while stopped" eval "! download"
python3 -c 'import socket, sys, time; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("taken", flush=True); time.sleep(120)' "$port" >"$work/taken" &
taker=$!
pids+=("$taker")
wait_for 100 grep -qx taken "$work/taken"
click "$name" "Start servers"
check "a start that fails says so in the menu" \
  wait_for 300 eval 'menu_items "$name" | grep -q "^Could not start (off)|.*|Start servers|Stop servers (off)|"'
kill "$taker"
wait "$taker" 2>/dev/null
click "$name" "Start servers"
check "\"Start servers\" starts them" wait_for 300 eval "[ \$(count_logged $work/out1 listening) = 2 ]"
check "the menu says running again" wait_for 100 menu_is "$name" "$running_menu"
check "a download works again" download
"$x_close" Quillmere
wait_for 300 eval "! visible_window Quillmere"
click "$name" "Open Quillmere"
check "\"Open Quillmere\" shows the window" wait_for 300 visible_window Quillmere
click "$name" "Quit"
status_of "$first"
check "\"Quit\" ends with 0 (got $st)" test "$st" = 0
check "\"Quit\" logs stopping, then stopped" eval "grep -o '\"msg\":\"stopp[a-z]*\"' $work/out1 | tail -2 | paste -sd, | grep -qx '\"msg\":\"stopping\",\"msg\":\"stopped\"'"

echo "== -hidden, as the autostart entry starts it"
start "$work/out9" "$work/err9" -hidden
check "the servers listen" wait_for 300 logged "$work/out9" listening
hidden_pid=$pid
check "the menu is exported" wait_for 300 eval 'name=$(bus_name_of $hidden_pid) && menu_layout "$name" | grep -q "Open Quillmere"'
check "no window is shown" eval "! visible_window Quillmere"
click "$name" "Open Quillmere"
check "\"Open Quillmere\" shows it" wait_for 300 visible_window Quillmere
click "$name" "Quit"
status_of "$hidden_pid"
check "\"Quit\" ends it with 0 (got $st)" test "$st" = 0

echo "== desktop notifications"
/usr/bin/python3 "$(dirname "$0")/fake_notifications.py" >"$work/notes" 2>"$work/notes.err" &
notes=$!
pids+=("$notes")
check "a stand-in notification server is on the bus" wait_for 100 grep -qx ready "$work/notes"
nport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ncfg=$work/notify.json
cat >"$ncfg" <<JSON
{"root": "$work/share",
 "servers": [{"protocol": "ftp", "bind": "127.0.0.1", "port": $nport}],
 "users": [{"username": "alice", "password": "secret words", "permissions": ["read", "list"]}],
 "security": {"max_login_failures": 2, "ban_minutes": 5}}
JSON
mkdir -p "$XDG_CONFIG_HOME/tarnwick"
echo '{"notify_logins":true}' >"$XDG_CONFIG_HOME/tarnwick/desktop.json"
python3 -c 'import socket, sys, time; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("taken", flush=True); time.sleep(120)' "$nport" >"$work/ntaken" &
taker=$!
pids+=("$taker")
wait_for 100 grep -qx taken "$work/ntaken"
"$bin" -config "$ncfg" -hidden >"$work/out10" 2>"$work/err10" &
npid=$!
pids+=("$npid")
check "a failed start is notified" \
  wait_for 300 grep -q "^notify Quillmere could not start the servers|ftp server on 127.0.0.1:$nport: .*|default" "$work/notes"
kill "$taker"
wait "$taker" 2>/dev/null
check "the menu is exported" wait_for 300 eval 'nname=$(bus_name_of $npid) && menu_layout "$nname" | grep -q "Start servers"'
click "$nname" "Start servers"
check "the servers start" wait_for 300 logged "$work/out10" listening
nget() { curl -sS --max-time 20 "ftp://$1@127.0.0.1:$nport/hello.txt" -o /dev/null 2>/dev/null; }
nget "alice:secret%20words"
nget "alice:secret%20words"
check "a sign-in is notified" wait_for 100 grep -q "^notify alice signed in|over FTP from 127.0.0.1:" "$work/notes"
nget "alice:wrong" ; nget "alice:wrong"
check "a ban is notified" wait_for 300 grep -q "^notify Address blocked|127.0.0.1 may not connect for 5 minutes|default" "$work/notes"
check "two sign-ins within a minute make one notification" test "$(grep -c '^notify alice signed in' "$work/notes")" = 1
check "no window before the click" eval "! visible_window Quillmere"
kill -USR1 "$notes"
check "clicking the notification shows the window" wait_for 300 visible_window Quillmere
click "$nname" "Quit"
status_of "$npid"
check "it ends with 0 (got $st)" test "$st" = 0
check "nothing was notified while quitting" test "$(grep -c '^notify' "$work/notes")" = 3
kill "$notes" 2>/dev/null
rm -f "$XDG_CONFIG_HOME/tarnwick/desktop.json"

echo "== Ctrl+Q and SIGTERM"
start "$work/out3" "$work/err3"
check "the window appears" wait_for 600 visible_window Quillmere
wait_for 600 page_drawn
keys_to "$(visible_window Quillmere)" --clearmodifiers ctrl+q
status_of "$pid"
check "Ctrl+Q ends with 0 (got $st)" test "$st" = 0
check "Ctrl+Q logs stopping" logged "$work/out3" stopping
start "$work/out4" "$work/err4"
check "the window appears" wait_for 600 visible_window Quillmere
kill -TERM "$pid"
status_of "$pid"
check "SIGTERM ends with 0 (got $st)" test "$st" = 0
check "SIGTERM logs stopping" logged "$work/out4" stopping

echo "== the session ends (logout)"
/usr/bin/python3 "$(dirname "$0")/fake_session_manager.py" >"$work/sm" 2>"$work/sm.err" &
sm=$!
pids+=("$sm")
check "a stand-in session manager is on the bus" wait_for 100 grep -qx ready "$work/sm"
start "$work/out8" "$work/err8"
check "the program registers with it" wait_for 300 grep -qx "registered tarnwick.desktop" "$work/sm"
check "the window appears" wait_for 600 visible_window Quillmere
kill -USR1 "$sm"
status_of "$pid"
check "the session's end ends the program with 0 (got $st)" test "$st" = 0
check "it agrees to the session's end" grep -qx "query-end answered ok=true" "$work/sm"
check "the session's end logs stopping" logged "$work/out8" stopping
kill "$sm" 2>/dev/null

echo "== one copy without a session bus"
(export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus; start "$work/out5" "$work/err5"; echo "$pid" >"$work/pid5"; wait "$pid"; echo $? >"$work/st5") &
wait_for 100 test -s "$work/pid5"
lone=$(cat "$work/pid5")
pids+=("$lone")
check "the window appears" wait_for 600 visible_window Quillmere
"$x_close" Quillmere
wait_for 300 eval "! visible_window Quillmere"
DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus timeout 60 "$bin" -config "$cfg" >"$work/out6" 2>"$work/err6"
st=$?
check "a second launch without a bus ends with 0 (got $st)" test "$st" = 0
check "...and shows the first one's window" wait_for 300 visible_window Quillmere
check "the first copy still serves" download
kill -TERM "$lone"
wait_for 300 test -s "$work/st5"
check "it ends with 0 on SIGTERM" test "$(cat "$work/st5" 2>/dev/null)" = 0

echo "== broken configuration"
bad=$work/broken.json
printf '{"root": "%s", "servers": [' "$work/share" >"$bad"
"$bin" -config "$bad" >"$work/out7" 2>"$work/err7" &
pid=$!
pids+=("$pid")
check "the error dialog appears" wait_for 600 visible_window "Quillmere cannot start"
dialog=$(visible_window "Quillmere cannot start")
snap "$dialog" "$art/error-dialog.png"
check "the dialog has the application's icon" test "$(icon_sizes "$dialog")" = "16 22 24 32 48 64 128 256"
check "no main window" eval "! visible_window Quillmere"
keys_to "$dialog" Return
status_of "$pid"
check "dismissing it ends with 1 (got $st)" test "$st" = 1
check "standard error is one line \"tarnwick: <path>: ...\" (got: $(cat "$work/err7"))" \
  eval "[ \$(wc -l <$work/err7) = 1 ] && grep -q '^tarnwick: $bad: ' $work/err7"
check "nothing was logged" test ! -s "$work/out7"
check "the broken file is left as it was" eval "[ \"\$(cat $bad)\" = '{\"root\": \"$work/share\", \"servers\": [' ]"

echo "== SIGTERM while the error dialog is shown"
"$bin" -config "$bad" >"$work/out8" 2>"$work/err8" &
pid=$!
pids+=("$pid")
check "the error dialog appears again" wait_for 600 visible_window "Quillmere cannot start"
kill -TERM "$pid"
status_of "$pid"
check "SIGTERM ends it as Quit does, with 1 (got $st)" test "$st" = 1
check "standard error is the one \"tarnwick: \" line (got: $(cat "$work/err8"))" \
  eval "[ \$(wc -l <$work/err8) = 1 ] && grep -q '^tarnwick: $bad: ' $work/err8"

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  for f in "$work"/err*; do echo "--- $f"; head -20 "$f"; done >&2
  exit 1
fi
echo "all checks passed"
