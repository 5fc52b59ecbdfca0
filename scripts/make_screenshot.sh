#!/usr/bin/env bash
# The picture the metainfo shows: the program's own main window, with the
# first impression the site serves picked onto the card.
#
#   scripts/make_screenshot.sh [--build DIR] [--out FILE]
#
# Starts the site of DIR (default: build) on the host the program there was
# built for, with its own impressions, and the program on a private X session
# (scripts/xsession.sh); picks slot 1, takes the window's client area and
# writes it, losslessly optimised, to FILE (default: site/data/screenshot.png,
# which the site serves as /screenshots/cn.qianyuxia.Desktop.png). Needs a
# loopback SITE_HOST, xdotool, ImageMagick and optipng (scripts/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
out=site/data/screenshot.png
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    --out) out=${2:?--out needs a file}; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "make_screenshot.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
done

say() { printf 'make_screenshot.sh: %s\n' "$*" >&2; }

program=$build/ui/qianyuxia
site=$build/site/qianyuxia-site
for f in "$program" "$site"; do
  [ -x "$f" ] || { say "$f is missing: build $build first"; exit 1; }
done
for tool in xdotool import optipng; do
  command -v "$tool" >/dev/null || { say "$tool is missing (scripts/deps.sh installs it)"; exit 1; }
done
site_host=$(sed -n 's/^SITE_HOST:STRING=//p' "$build/CMakeCache.txt")
case "$site_host" in
  127.*:*) ;;
  127.*) site_host=$site_host:80 ;;
  *) say "the program in $build is built for $site_host; only a loopback host can be served here"; exit 1 ;;
esac

tmp=$(mktemp -d)
pids=()
. scripts/lib.sh
cleanup() {
  [ ${#pids[@]} -eq 0 ] || stop_processes "${pids[@]}"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The site with the impressions it ships (its built-in data path).
: >"$tmp/site.out"
"$site" --listen "$site_host" --db "$tmp/feedback.db" --no-access-log >"$tmp/site.out" 2>"$tmp/site.log" &
pids+=("$!")
for _ in $(seq 100); do
  grep -q '^listening on ' "$tmp/site.out" && break
  sleep 0.1
done
grep -q '^listening on ' "$tmp/site.out" || { say "the site did not start: $(tail -n 1 "$tmp/site.log")"; exit 1; }

exec 3< <(exec scripts/xsession.sh --wm openbox)
pids+=("$!")
read -r -t 20 session <&3 || { say "the X session did not start"; exit 1; }
export "$session"

mkdir -p "$tmp/home"
HOME=$tmp/home LANG=C.UTF-8 QT_QPA_PLATFORM=xcb "$program" >"$tmp/program.log" 2>&1 &
pids=("$!" "${pids[@]}")
wid=
for _ in $(seq 300); do
  wid=$(xdotool search --onlyvisible --name '^签语匣 桌面版 1\.0$' 2>/dev/null | head -n 1 || true)
  [ -n "$wid" ] && break
  sleep 0.1
done
[ -n "$wid" ] || { say "the main window did not appear: $(tail -n 3 "$tmp/program.log")"; exit 1; }
sleep 1  # placed and painted

# Slot 1 (panel at 8,8; slot at 341,28, 176 x 28) onto the card, then the pointer off the window.
xdotool mousemove --window "$wid" --sync $((8 + 341 + 40)) $((8 + 28 + 14)) click 1
xdotool mousemove 0 0
sleep 0.5
import -window "$wid" "$tmp/shot.png"
optipng -quiet -o5 -strip all "$tmp/shot.png"
mkdir -p "$(dirname "$out")"
cp "$tmp/shot.png" "$out"
say "wrote $out ($(stat -c %s "$out") bytes)"
