#!/bin/sh
# The kiosk's session as docs/install/ gives it (xinit with the session
# script, Xvfb in place of the X server), stopped as systemd stops the
# unit: its ExecStop= lines, then SIGTERM as its KillMode= says (by default
# to every process of the unit at once), then SIGKILL to what is left after
# TimeoutStopSec=. The kiosk must have closed in order before its display
# went, and the next start must follow an orderly close; twice over.
#
#   session_stop.sh <folder of the built vekta> <source folder>
#
# Exits 77 (skipped) without xinit or Xvfb.
set -eu
bin=$1
src=$2
for tool in xinit Xvfb pgrep; do
  command -v "$tool" >/dev/null || {
    echo "skipped: no $tool"
    exit 77
  }
done
unit=$src/docs/install/vekta-kiosk.service
work=$(mktemp -d)
main=
cleanup() {
  for pid in $(unit_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The processes of the unit, as its control group would hold them: all that
# inherited the unit's mark, whatever they did to their process group or
# session.
unit_pids() {
  grep -lzx "VEKTA_TEST_UNIT=$work" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
}

# The program under a name of its own: the session closes every copy of its
# user by name, and the user runs other tests' kiosks beside this one.
ln -s "$bin/vekta" "$work/vkstop"
cp "$src/docs/install/vekta-session" "$work/vekta-session"
chmod +x "$work/vekta-session"
mkdir "$work/data" "$work/runtime" "$work/ports"
chmod 700 "$work/runtime"
# A back office that does not answer: the kiosk tries it instead of asking
# for the service password.
printf '[Global]\r\nhost=127.0.0.1\r\nport=1\r\nlogin=kiosk\r\n' >"$work/data/vekta.ini"
log=$work/data/vekta.log
out=$work/session.out

setting() {
  sed -n "s/^$1=//p" "$unit" | tail -n 1
}
kill_mode=$(setting KillMode)
stop_timeout=$(setting TimeoutStopSec)
kill_mode=${kill_mode:-control-group}
stop_timeout=${stop_timeout:-90}
unit_env() {
  env VEKTA_TEST_UNIT="$work" RUNTIME_DIRECTORY="$work/runtime" XDG_RUNTIME_DIR="$work/runtime" \
    VEKTA_PROGRAM="$work/vkstop" VEKTA_DATA_DIR="$work/data" VEKTA_PORTS_DIR="$work/ports" \
    QT_QPA_PLATFORM=xcb "$@"
}

# Waits (bounded generously, not timed) until vekta.log holds the line
# pattern at least count times.
wait_for_line() {
  tries=0
  touch "$log"
  while [ "$(grep -c -- "$1" "$log")" -lt "$2" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 1500 ]; then
      echo "FAIL: no \"$1\" (${2}x) in vekta.log" >&2
      cat "$log" "$out" >&2 || true
      exit 1
    fi
    sleep 0.2
  done
}

start_unit() {
  display=$((200 + $$ % 500))
  while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do
    display=$((display + 1))
  done
  unit_env xinit "$work/vekta-session" -- "$(command -v Xvfb)" ":$display" -nolisten tcp \
    -screen 0 1280x800x24 >>"$out" 2>&1 &
  main=$!
}

stop_unit() {
  stop_lines=$(sed -n 's/^ExecStop=//p' "$unit" | sed "s#/opt/vekta/#$work/#g")
  if [ -n "$stop_lines" ]; then
    echo "$stop_lines" | while read -r command; do
      # shellcheck disable=SC2086 # the unit's command line is words
      unit_env MAINPID="$main" timeout "$stop_timeout" $command || true
    done
  fi
  case $kill_mode in
    mixed | process) kill -TERM "$main" 2>/dev/null || true ;;
    *) for pid in $(unit_pids); do kill -TERM "$pid" 2>/dev/null || true; done ;;
  esac
  tries=0
  while [ -n "$(unit_pids)" ] && [ "$tries" -lt $((stop_timeout * 5)) ]; do
    tries=$((tries + 1))
    sleep 0.2
  done
  left=$(unit_pids)
  if [ -n "$left" ]; then
    echo "FAIL: still running after TimeoutStopSec=$stop_timeout:" >&2
    # shellcheck disable=SC2086 # a list of ids
    ps -o pid,args -p "$(echo $left | tr ' ' ,)" >&2 || true
    exit 1
  fi
  wait "$main" 2>/dev/null || true
}

# The kiosk is up once its first configuration tick has tried the back
# office: its shutdown signals are in place by then.
for round in 1 2; do
  start_unit
  wait_for_line "Ошибка загрузки конфигурации" "$round"
  stop_unit
done

fail=
starts=$(grep -c "Запуск программы, версия" "$log" || true)
ends=$(grep -c "	Завершение программы$" "$log" || true)
if [ "$starts" -ne 2 ] || [ "$ends" -ne 2 ]; then
  echo "FAIL: $starts starts and $ends orderly ends in vekta.log" >&2
  fail=1
fi
# Every start but the first comes after an orderly end.
if ! awk -F '\t' '
  /\tЗапуск программы, версия/ { if (n++ && last != "Завершение программы") bad = 1 }
  { last = $2 }
  END { exit bad }' "$log"; then
  echo "FAIL: a start without an orderly end before it" >&2
  fail=1
fi
if grep -q -e "XIO" -e "X11 connection broke" "$out"; then
  echo "FAIL: a program lost its display" >&2
  fail=1
fi
if [ -n "$fail" ]; then
  cat "$log" "$out" >&2
  exit 1
fi
echo "two stops, each closed the kiosk in order"
