#!/usr/bin/env bash
# Installs, with apt-get, whatever of the project's tool chain is missing.
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libgl-dev libxcb1-dev
  libcurl4-openssl-dev curl
  libmicrohttpd-dev libsqlite3-dev sqlite3 libsystemd-dev prometheus
  libpq-dev postgresql nginx patroni python3-etcd etcd-server
  clang libclang-rt-14-dev
  xvfb xauth openbox xdotool xclip x11-utils imagemagick optipng xdg-utils
  dbus-daemon at-spi2-core gir1.2-atspi-2.0 python3-gi
  icewm weston qt6-wayland wl-clipboard
  fonts-arphic-gbsn00lp fonts-noto-cjk
  python3 procps
  lintian desktop-file-utils appstream systemd
)
[ "${QYX_BENCH_DEPS:-0}" = 1 ] && packages+=(wrk hyperfine time apache2-utils linux-perf)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}" >&2
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
