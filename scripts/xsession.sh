#!/usr/bin/env bash
# A private X session: Xvfb on a free display and a window manager on top of it.
#
#   scripts/xsession.sh [OPTIONS] -- COMMAND [ARGS...]
#       Runs COMMAND with DISPLAY set to the session, then ends the session.
#       Exits with COMMAND's exit status (or 1 when the session cannot start).
#   scripts/xsession.sh [OPTIONS]
#       Starts the session, prints one line "DISPLAY=:N" on standard output once
#       the server and the window manager are both up, and keeps the session
#       until it gets SIGTERM or SIGINT. Meant for a runner that reads the line
#       and later stops the script (tests/e2e/desktop_e2e.py does so).
#
# Options:
#   --wm NAME        window manager to start: openbox (default), icewm, or none
#                    for a bare server
#   --screen WxHxD   size and depth of the screen (default 1024x768x24)
#   --logs DIR       keep the server's and the window manager's output in
#                    DIR/xvfb.log and DIR/wm.log (default: thrown away)
#
# The display number comes from Xvfb itself (-displayfd), so parallel sessions
# never pick the same one. The session is ready when the window manager has
# claimed the root window (_NET_SUPPORTING_WM_CHECK names a live window). On
# the way out the window manager and the server are stopped, whatever ended
# the script. Needs Xvfb, xprop and the named window manager (scripts/deps.sh).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

wm=openbox
screen=1024x768x24
logs=
while [ $# -gt 0 ]; do
  case "$1" in
    --wm) wm=${2:?--wm needs a name}; shift 2 ;;
    --screen) screen=${2:?--screen needs WxHxD}; shift 2 ;;
    --logs) logs=${2:?--logs needs a folder}; shift 2 ;;
    --) shift; break ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "xsession.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
done

say() { printf 'xsession.sh: %s\n' "$*" >&2; }

case "$wm" in
  openbox) wm_cmd=(openbox --sm-disable) ;;
  icewm) wm_cmd=(icewm) ;;
  none) wm_cmd=() ;;
  *) say "unknown window manager '$wm'"; exit 2 ;;
esac
for tool in Xvfb xprop ${wm_cmd[0]:+"${wm_cmd[0]}"}; do
  command -v "$tool" >/dev/null || { say "$tool is missing (scripts/deps.sh installs it)"; exit 1; }
done

if [ -n "$logs" ]; then
  mkdir -p "$logs"
  xvfb_log=$logs/xvfb.log
  wm_log=$logs/wm.log
else
  xvfb_log=/dev/null
  wm_log=/dev/null
fi

pids=()
# Newest first: the command, then the window manager, then the server they draw on.
cleanup() {
  local order=() i
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do order+=("${pids[i]}"); done
  stop_processes "${order[@]}"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# -noreset: the server outlives the moments when no client is connected.
exec 3< <(exec Xvfb -displayfd 1 -screen 0 "$screen" -nolisten tcp -noreset 2>"$xvfb_log")
pids+=("$!")
read -r -t 10 display_no <&3 || { say "Xvfb did not start"; exit 1; }
exec 3<&-
export DISPLAY=":$display_no"

if [ ${#wm_cmd[@]} -gt 0 ]; then
  # The window manager gets a home of its own so no user settings leak in.
  wm_home=$(mktemp -d)
  trap 'cleanup; rm -rf "$wm_home"' EXIT
  HOME=$wm_home "${wm_cmd[@]}" >"$wm_log" 2>&1 &
  pids+=("$!")
  up=0
  for _ in $(seq 100); do
    kill -0 "${pids[-1]}" 2>/dev/null || { say "$wm ended while starting"; exit 1; }
    check=$(xprop -root -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null | sed -n 's/.*window id # \(0x[0-9a-f]*\).*/\1/p')
    if [ -n "$check" ] && xprop -id "$check" -notype _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1; then
      up=1
      break
    fi
    sleep 0.1
  done
  [ "$up" = 1 ] || { say "$wm did not come up within 10s"; exit 1; }
fi

if [ $# -gt 0 ]; then
  # In the background, so that a signal to this script is handled at once
  # (and passed on by cleanup) instead of after the command has ended.
  "$@" &
  pids+=("$!")
  set +e
  wait "$!"
  rc=$?
  set -e
  exit "$rc"
fi

echo "DISPLAY=$DISPLAY"
# Until stopped; ends early only if the server dies.
while kill -0 "${pids[0]}" 2>/dev/null; do
  sleep 1 &
  wait "$!" || true
done
say "Xvfb ended"
exit 1
