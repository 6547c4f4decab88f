#!/usr/bin/env bash
# Starts the real program on a database under a virtual X server, checks that it is still running
# after a few seconds, and saves a screenshot of the screen (XWD) next to the other screenshots.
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
xvfb-run -a -s "-screen 0 1440x900x24" bash -c '
  "$0" "$1" & program=$!
  sleep 4
  if ! kill -0 "$program" 2>/dev/null; then echo "orvik exited early"; exit 1; fi
  xwd -root -silent > "$2/orvik-xvfb.xwd"
  kill "$program"
  wait "$program" || true
' "$orvik" "$database" "$shots"
test -s "$shots/orvik-xvfb.xwd"
echo "screenshot: $shots/orvik-xvfb.xwd"
