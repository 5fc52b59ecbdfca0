#!/usr/bin/env bash
# One command: installs what is missing, builds in Release, starts the maker's
# site in the background and the desktop program in front of it, and stops the
# site when the program ends. Without a display both run on a private Xvfb; a
# screenshot of the main window is saved and the program is closed again.
#
#   ./run.sh              on a desktop: use the program, close it to finish
#   ./run.sh --headless   always on Xvfb, even when a display is there
#
# Everything of one run lives in out/run/: the site's log, its database (kept
# between runs; read it with build-release/site/qianyuxia-site feedback --db
# out/run/feedback.db) and, headless, the screenshot and the program's log.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
. scripts/lib.sh

headless=0
case "${1:-}" in
  "") ;;
  --headless) headless=1 ;;
  -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "run.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
esac
[ -z "${DISPLAY:-}" ] && headless=1

say() { printf 'run.sh: %s\n' "$*" >&2; }

# -- install and build -------------------------------------------------------
scripts/deps.sh
build=build-release  # the run preset's folder
site_host=${SITE_HOST:-127.0.0.1:8613}
say "building (Release) in $build"
cmake --preset run -DSITE_HOST="$site_host" >/dev/null
cmake --build --preset run -j "$(nproc)"
site_bin=$build/site/qianyuxia-site
program=$build/ui/qianyuxia

# -- the site ----------------------------------------------------------------
run=$root/out/run
mkdir -p "$run"
pids=()
cleanup() { stop_processes "${pids[@]}"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

: >"$run/site.out"
"$site_bin" --listen "$site_host" --db "$run/feedback.db" >"$run/site.out" 2>>"$run/site.log" &
site_pid=$!
pids+=("$site_pid")
for _ in $(seq 100); do
  grep -q '^listening on ' "$run/site.out" && break
  if ! kill -0 "$site_pid" 2>/dev/null; then
    wait "$site_pid" 2>/dev/null || true
    # The site's last line says why.
    say "the site could not start: $(tail -n 1 "$run/site.log")"
    if tail -n 1 "$run/site.log" | grep -q 'already in use'; then
      say "something else listens on $site_host, which the program is built to use."
      say "stop it (another run.sh or qianyuxia-site?), or build for another port: SITE_HOST=127.0.0.1:PORT ./run.sh"
    fi
    exit 1
  fi
  sleep 0.1
done
grep -q '^listening on ' "$run/site.out" || { say "the site did not start listening within 10s (see $run/site.log)"; exit 1; }
say "site $(head -n 1 "$run/site.out"), log $run/site.log, database $run/feedback.db"

# -- the program -------------------------------------------------------------
if [ "$headless" = 0 ]; then
  say "starting the program; close its window to finish"
  set +e
  "$program"
  rc=$?
  set -e
  say "the program ended (exit code $rc); stopping the site"
  exit "$rc"
fi

# Headless: a private X session (Xvfb on a free display and openbox, so the
# window can be closed the way a user closes it), then a screenshot.
for tool in xdotool import; do
  command -v "$tool" >/dev/null || { say "$tool is missing (scripts/deps.sh installs it)"; exit 1; }
done
exec 3< <(exec scripts/xsession.sh --wm openbox --logs "$run/xsession")
pids+=("$!")
read -r -t 20 session <&3 || { say "the X session did not start (see $run/xsession)"; exit 1; }
export "$session"
say "no display in use: running on Xvfb $DISPLAY"

"$program" >"$run/program.log" 2>&1 &
program_pid=$!
pids=("$program_pid" "${pids[@]}")
title='^签语匣 桌面版 1\.0$'
wid=
for _ in $(seq 300); do
  wid=$(xdotool search --onlyvisible --name "$title" 2>/dev/null | head -n 1 || true)
  [ -n "$wid" ] && break
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$wid" ]; then
  say "the program's main window did not appear within 30s (see $run/program.log)"
  exit 1
fi
sleep 1  # let it paint
shot=$run/screenshot.png
import -window "$wid" "$shot"
say "screenshot of the main window: $shot"

xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
xdotool key --clearmodifiers alt+F4
rc=
for _ in $(seq 150); do
  if ! kill -0 "$program_pid" 2>/dev/null; then
    set +e; wait "$program_pid"; rc=$?; set -e
    break
  fi
  sleep 0.1
done
if [ -z "$rc" ]; then
  say "the program did not close within 15s; stopping it"
  exit 1
fi
say "the program ended (exit code $rc); stopping the site"
exit "$rc"
