#!/usr/bin/env bash
# Builds the two Debian packages, qianyuxia and qianyuxia-site, for one site
# host: a Release build made for installing (the deb preset: prefix /usr, the
# site reading its installed impressions; plus Debian's hardening flags), then CPack.
#
#   packaging/build-debs.sh SITE_HOST [BUILD_DIR]     (BUILD_DIR: build-deb)
#
# The packages land in BUILD_DIR/packages/. Extra CMake settings may follow in
# QYX_DEB_CMAKE_ARGS, e.g. QYX_DEB_CMAKE_ARGS="-DQYX_HOMEPAGE=https://example.cn/".
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || [ $# -gt 2 ] || [ "${1:0:1}" = - ]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
site_host=$1
# The deb preset's folder, unless another one is given.
if [ $# -eq 2 ]; then
  build=$2
  configure=(--preset deb -B "$build")
  make=("$build")
else
  build=build-deb
  configure=(--preset deb)
  make=(--preset deb)
fi

for tool in cmake ninja cpack dpkg-buildflags dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "build-debs.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

# CMake takes the flags from the environment on the first configure of a build folder.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
cmake "${configure[@]}" -DSITE_HOST="$site_host" ${QYX_DEB_CMAKE_ARGS:-} >/dev/null
cmake --build "${make[@]}" -j "$(nproc)"
rm -f "$build"/packages/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/packages/*.deb
