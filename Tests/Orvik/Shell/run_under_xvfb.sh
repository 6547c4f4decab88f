#!/usr/bin/env bash
# Starts the real program on a database (two tabs: the database and a copy) under a virtual X
# server, checks that it is still running after a few seconds, saves a screenshot of the screen
# (XWD) next to the other screenshots, then asks it to quit (SIGTERM quits as the Quit command
# does) and prints how long quitting took.
set -euo pipefail
orvik=$1
database=$2
shots=$3
mkdir -p "$shots"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_RUNTIME_DIR="$home/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM
second="$home/second.sqlite"
cp "$database" "$second"
xvfb-run -a -s "-screen 0 1440x900x24" bash -c '
  "$0" "$1" "$3" & program=$!
  sleep 4
  if ! kill -0 "$program" 2>/dev/null; then echo "orvik exited early"; exit 1; fi
  xwd -root -silent > "$2/orvik-xvfb.xwd"
  started=$(date +%s%N)
  kill -TERM "$program"
  for _ in $(seq 1 200); do kill -0 "$program" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$program" 2>/dev/null; then
    echo "quitting with two tabs: still running after 10 s"
    kill -KILL "$program"
  fi
  wait "$program" || true
  echo "quitting with two tabs took $(( ($(date +%s%N) - started) / 1000000 )) ms"
' "$orvik" "$database" "$shots" "$second"
test -s "$shots/orvik-xvfb.xwd"
echo "screenshot: $shots/orvik-xvfb.xwd"
