#!/usr/bin/env bash
# Builds the two Debian packages, checks them with lintian, desktop-file-validate,
# appstreamcli and systemd-analyze, installs them, runs the installed site the
# way its unit does and the installed program the way its desktop entry does,
# then removes and purges both and checks that nothing they installed is left.
#
#   package_test.sh --source DIR --site-host HOST:PORT --work DIR
#
# Installing, running and purging happen in a throwaway root: an overlay of /
# whose writes go to a tmpfs, in a private mount namespace, chrooted into. The
# machine's own packages are never touched, even when the test fails halfway
# or is killed; at the end the test checks that dpkg's state on the machine is
# what it was. Needs root, dpkg, unshare and overlayfs; exits 77 (skipped)
# where it cannot make such a root, or when either package is installed already.
set -euo pipefail

source_dir= site_host= work= stage=host
while [ $# -gt 0 ]; do
  case "$1" in
    --source) source_dir=$2; shift 2 ;;
    --site-host) site_host=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    # Internal: the same script again, in the mount namespace and then in the throwaway root.
    --stage) stage=$2; shift 2 ;;
    *) echo "package_test.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
[ -n "$source_dir" ] && [ -n "$site_host" ] && [ -n "$work" ] || { echo "package_test.sh: --source, --site-host and --work are needed" >&2; exit 2; }
self=$(readlink -f "$0")
args=(--source "$source_dir" --site-host "$site_host" --work "$work")

say() { printf '[package %s] %s\n' "$(date +%H:%M:%S)" "$*"; }
fail() { say "FAIL: $*"; exit 1; }
skip() { say "skipped: $*"; exit 77; }

packages=(qianyuxia qianyuxia-site)
state_paths=(/var/lib/private/qianyuxia-site /var/lib/qianyuxia-site /etc/default/qianyuxia-site
             /etc/systemd/system/multi-user.target.wants/qianyuxia-site.service)
unit_rel=lib/systemd/system/qianyuxia-site.service

# -- the throwaway root ------------------------------------------------------------
# In the private mount namespace: / overlaid with a tmpfs that takes every
# write, the kernel's file systems and the work folder (packages in, logs out)
# bound in, then the rest of the test chrooted there. The namespace, and with
# it everything written, goes when its last process ends.
if [ "$stage" = namespace ]; then
  base=${QYX_PACKAGE_ROOT:?}
  mount -t tmpfs -o mode=755 qyx-package "$base"
  mkdir "$base/upper" "$base/scratch" "$base/root"
  mount -t overlay qyx-package -o "lowerdir=/,upperdir=$base/upper,workdir=$base/scratch" "$base/root"
  for d in /proc /sys /dev; do mount --rbind "$d" "$base/root$d"; done
  mount --bind "$work" "$base/root$work"
  exec chroot "$base/root" "$self" --stage root "${args[@]}"
fi

# Stage "host" (the one CTest starts): checks, build and static checks here, then the
# rest in the throwaway root, then the check that this machine's packages are as they were.
if [ "$stage" = host ]; then
# -- may this run here? ---------------------------------------------------------
[ "$(id -u)" -eq 0 ] || skip "installs packages, so it runs only as root"
for tool in dpkg dpkg-deb apt-get; do
  command -v "$tool" >/dev/null || skip "$tool is not on this machine"
done
[[ "$site_host" =~ ^127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+$ ]] ||
  skip "SITE_HOST $site_host is not a loopback address with a port; the installed program could not reach a site here"
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed'; then
    skip "$p is installed on this machine already; the test wants a machine without it"
  fi
done
for path in "${state_paths[@]}"; do
  [ -e "$path" ] || [ -L "$path" ] && skip "$path exists already; the test wants a machine without it"
done
for tool in unshare chroot mount; do
  command -v "$tool" >/dev/null || skip "$tool is not on this machine; the test installs only into a throwaway root"
done
unshare --mount --propagation private sh -c '
  d=$(mktemp -d) && mount -t tmpfs probe "$d" && mkdir "$d/u" "$d/w" "$d/r" &&
  mount -t overlay probe -o "lowerdir=/,upperdir=$d/u,workdir=$d/w" "$d/r"; rc=$?; umount -R "$d"; rmdir "$d"; exit $rc' \
  >/dev/null 2>&1 || skip "no overlay of / in a private mount namespace here; the test installs only into a throwaway root"
for tool in lintian desktop-file-validate appstreamcli systemd-analyze setpriv curl \
            Xvfb openbox xdotool xprop import convert; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh installs it)"
done

mkdir -p "$work"
tmp=$(mktemp -d /tmp/qyx-package-XXXXXX)
chmod 755 "$tmp"
cleanup() {
  # The namespace's mounts are gone with it; only an empty mount point is left here.
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# What dpkg knows on this machine, compared at the end.
dpkg_state() { dpkg -l; sha256sum /var/lib/dpkg/status; }
dpkg_state >"$tmp/dpkg-before"

# -- build ------------------------------------------------------------------------
say "building the packages for $site_host in $work/build-deb"
timeout 600 "$source_dir/packaging/build-debs.sh" "$site_host" "$work/build-deb" >"$work/build.log" 2>&1 ||
  { tail -n 30 "$work/build.log"; fail "building the packages failed (log: $work/build.log)"; }
debs=()
for p in "${packages[@]}"; do
  deb=$(ls "$work"/build-deb/packages/"${p}"_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || fail "no package $p was built"
  debs+=("$deb")
done

# -- static checks ------------------------------------------------------------------
say "lintian"
# No errors and no warnings; the informational tags are shown.
out=$(timeout 300 lintian --display-info --fail-on error,warning "${debs[@]}" 2>&1) ||
  { printf '  %s\n' "$out"; fail "lintian reports errors or warnings"; }
printf '%s\n' "$out" | grep -v 'running with root privileges' | sed 's/^/  /' || true

contents=$tmp/contents
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$contents"; done
desktop=$contents/usr/share/applications/cn.qianyuxia.Desktop.desktop
metainfo=$contents/usr/share/metainfo/cn.qianyuxia.Desktop.metainfo.xml
say "desktop-file-validate"
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || printf '  %s\n' "$out"
say "appstreamcli validate"
appstreamcli validate --no-net "$metainfo" 2>&1 | sed 's/^/  /' || fail "appstreamcli finds the metainfo invalid"
say "systemd-analyze security"
exposure=$(systemd-analyze security --offline=true "$contents/$unit_rel" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
say "  exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "the unit's exposure level $exposure is above 2.0: hardening was lost"

# -- install, run and purge in the throwaway root ----------------------------------------------
say "installing in a throwaway root: an overlay of / in a private mount namespace"
mkdir "$tmp/root"
set +e
QYX_PACKAGE_ROOT=$tmp/root unshare --mount --propagation private -- "$self" --stage namespace "${args[@]}"
rc=$?
set -e
dpkg_state >"$tmp/dpkg-after"
diff -u "$tmp/dpkg-before" "$tmp/dpkg-after" >"$work/dpkg-state.diff" ||
  fail "dpkg's state on this machine changed during the test (see $work/dpkg-state.diff)"
for path in "${state_paths[@]}"; do
  [ -e "$path" ] || [ -L "$path" ] && fail "$path appeared on this machine"
done
say "dpkg's state on this machine is unchanged"
exit "$rc"
fi

# -- in the throwaway root --------------------------------------------------------------
tmp=$(mktemp -d /tmp/qyx-package-XXXXXX)
chmod 755 "$tmp"
pids=()
. "$source_dir/scripts/lib.sh"
cleanup() {
  [ ${#pids[@]} -eq 0 ] || stop_processes "${pids[@]}"
  pids=()
}
trap cleanup EXIT
trap 'exit 130' INT TERM
debs=()
for p in "${packages[@]}"; do debs+=("$(ls "$work"/build-deb/packages/"${p}"_*.deb | head -n 1)"); done

# -- install ------------------------------------------------------------------------
say "installing ${debs[*]##*/}"
timeout 300 apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=120 "${debs[@]}" \
  >"$work/install.log" 2>&1 || { tail -n 20 "$work/install.log"; fail "apt-get install failed"; }
owned=$tmp/owned
dpkg -L "${packages[@]}" | sort -u >"$owned"
for f in /usr/bin/qianyuxia /usr/sbin/qianyuxia-site /usr/share/qianyuxia-site/impressions.txt \
         /usr/share/applications/cn.qianyuxia.Desktop.desktop /usr/share/metainfo/cn.qianyuxia.Desktop.metainfo.xml \
         /usr/share/icons/hicolor/48x48/apps/cn.qianyuxia.Desktop.png /usr/share/man/man1/qianyuxia.1.gz \
         /usr/share/man/man8/qianyuxia-site.8.gz /$unit_rel /etc/default/qianyuxia-site \
         /usr/share/doc/qianyuxia/copyright /usr/share/doc/qianyuxia-site/copyright; do
  grep -qxF "$f" "$owned" || fail "$f is not installed by the packages"
done
# The installed programs must not lean on the tree they were built from.
for b in /usr/bin/qianyuxia /usr/sbin/qianyuxia-site; do
  ! grep -qaF "$source_dir" "$b" || fail "$b names the source tree $source_dir"
done

say "systemd-analyze verify"
out=$(systemd-analyze verify "/$unit_rel" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || printf '  %s\n' "$out"

# -- the site, started with its unit's command line ------------------------------------
# The maker's own options, as the defaults file invites; they come after the
# unit's and must win.
printf '%s\n' 'QYX_SITE_OPTS="--sync full --db /var/lib/qianyuxia-site/maker.db"' >>/etc/default/qianyuxia-site
# What systemd would do by hand: the defaults file's QYX_SITE_OPTS split into
# words, a state folder of the service's own, an unprivileged user.
exec_start=$(sed -n 's/^ExecStart=//p' "/$unit_rel")
[ -n "$exec_start" ] || fail "no ExecStart in /$unit_rel"
opts=$(sed -n 's/^QYX_SITE_OPTS=//p' /etc/default/qianyuxia-site | tail -n 1)
opts=${opts#\"}; opts=${opts%\"}
read -r -a opt_words <<<"$opts"
state=$tmp/state
mkdir -m 700 "$state"
chown nobody:nogroup "$state"
read -r -a words <<<"$exec_start"
expanded=()
for w in "${words[@]}"; do
  if [ "$w" = '$QYX_SITE_OPTS' ]; then expanded+=("${opt_words[@]}"); else expanded+=("$w"); fi
done
cmd=()
for w in "${expanded[@]}"; do
  case "$w" in
    /var/lib/qianyuxia-site/*) cmd+=("$state/${w#/var/lib/qianyuxia-site/}") ;;
    *) cmd+=("$w") ;;
  esac
done
say "site: ${cmd[*]}"
site_out=$tmp/site.out site_log=$work/site.log
(cd / && exec setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin "${cmd[@]}") \
  >"$site_out" 2>"$site_log" &
site_pid=$!
pids+=("$site_pid")
for _ in $(seq 100); do
  grep -q '^listening on ' "$site_out" && break
  kill -0 "$site_pid" 2>/dev/null || fail "the installed site ended at once: $(tail -n 2 "$site_log")"
  sleep 0.1
done
grep -qx "listening on $site_host" "$site_out" || fail "the installed site does not listen on $site_host: $(cat "$site_out")"
grep -qF 'from /usr/share/qianyuxia-site/impressions.txt' "$site_log" ||
  fail "the installed site does not read its installed impressions: $(head -n 3 "$site_log")"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://$site_host/list/xiaohua/1.html") || true
[ "$code" = 200 ] || fail "the installed site answered the impressions page with $code"

# -- the program, started with its desktop entry's command line -----------------------------
# One X session: Xvfb on a free display and openbox on it.
start_x_session() {
  exec 3< <(exec "$source_dir/scripts/xsession.sh" --wm openbox --logs "$work/xsession")
  pids+=("$!")
  local session
  read -r -t 20 session <&3 || fail "the X session did not start (see $work/xsession)"
  export "$session"
}
start_x_session
say "X session on $DISPLAY"

exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/cn.qianyuxia.Desktop.desktop | head -n 1)
read -r -a prog <<<"$exec_line"
# Field codes stand for files and addresses; there are none to hand over.
prog_cmd=()
for w in "${prog[@]}"; do [[ "$w" == %? ]] || prog_cmd+=("$w"); done
say "program: ${prog_cmd[*]}"
home=$tmp/home
mkdir -m 700 "$home"
env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" HOME="$home" LANG=C.UTF-8 QT_QPA_PLATFORM=xcb \
  "${prog_cmd[@]}" >"$work/program.log" 2>&1 &
prog_pid=$!
pids=("$prog_pid" "${pids[@]}")
wid=
for _ in $(seq 300); do
  wid=$(xdotool search --onlyvisible --name '^签语匣 桌面版 1\.0$' 2>/dev/null | head -n 1 || true)
  [ -n "$wid" ] && break
  kill -0 "$prog_pid" 2>/dev/null || fail "the installed program ended before its window came (see $work/program.log)"
  sleep 0.1
done
[ -n "$wid" ] || fail "the installed program's main window did not appear within 30s"
sleep 1  # first paint
shot=$work/program.png
import -window "$wid" "$shot"
say "screenshot $shot"
# The seven slots (client-area x, y, width, height): each must carry text.
for y in 28 65 99 137 175 212 253; do
  min=$(convert "$shot" -crop "176x28+$((8 + 341))+$((8 + y))" +repage -colorspace Gray -format '%[fx:minima]' info:)
  awk -v m="$min" 'BEGIN { exit !(m < 0.5) }' || fail "the slot at y=$y is blank (darkest grey $min)"
done
grep -q '"GET /list/xiaohua/1.html' "$site_log" || fail "the site's log shows no GET of the impressions page"
say "main window with seven filled slots; the site logged the page GET"
xdotool windowactivate --sync "$wid" >/dev/null 2>&1 || true
xdotool key --clearmodifiers alt+F4
rc=
for _ in $(seq 150); do
  if ! kill -0 "$prog_pid" 2>/dev/null; then
    set +e; wait "$prog_pid"; rc=$?; set -e
    break
  fi
  sleep 0.1
done
[ "$rc" = 0 ] || fail "the installed program did not end with 0 after its window was closed (got '${rc:-still running}')"
kill -TERM "$site_pid"
set +e; wait "$site_pid"; rc=$?; set -e
[ "$rc" = 0 ] || fail "the installed site did not stop cleanly on SIGTERM (exit $rc)"
[ -s "$state/maker.db" ] && [ ! -e "$state/feedback.db" ] ||
  fail "the site did not take the --db of QYX_SITE_OPTS over the unit's: $(ls "$state")"

# -- remove, then purge -------------------------------------------------------------------
# The state a systemd run leaves: DynamicUser keeps it under /var/lib/private,
# and the maker's 'systemctl enable' made a link.
mkdir -p -m 700 /var/lib/private /etc/systemd/system/multi-user.target.wants
mkdir -m 700 /var/lib/private/qianyuxia-site
cp "$state/maker.db" /var/lib/private/qianyuxia-site/
ln -s private/qianyuxia-site /var/lib/qianyuxia-site
ln -s "/$unit_rel" /etc/systemd/system/multi-user.target.wants/qianyuxia-site.service

say "remove"
timeout 300 apt-get remove -y -qq -o DPkg::Lock::Timeout=120 "${packages[@]}" >>"$work/install.log" 2>&1 ||
  fail "apt-get remove failed"
[ -f /var/lib/qianyuxia-site/maker.db ] || fail "removing the site deleted its database"
grep -q '^QYX_SITE_OPTS=' /etc/default/qianyuxia-site || fail "removing the site lost the maker's defaults file"
[ ! -e /usr/sbin/qianyuxia-site ] && [ ! -e /usr/bin/qianyuxia ] || fail "the programs are still there after remove"

say "purge"
# dpkg, not apt-get: a removed package without conffiles is already gone for apt.
timeout 300 dpkg --purge "${packages[@]}" >>"$work/install.log" 2>&1 || fail "dpkg --purge failed"
left=()
for path in "${state_paths[@]}"; do
  [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  # A folder may stay when it holds others' files or another package owns it.
  if [ -d "$path" ]; then
    [ -n "$(ls -A "$path")" ] && continue
    dpkg-query -S "$path" >/dev/null 2>&1 && continue
  fi
  left+=("$path")
done <"$owned"
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
say "ok: installed, ran, removed and purged; nothing left"
