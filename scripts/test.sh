#!/usr/bin/env bash
# Installs what is missing, builds the three builds and runs every test: the Linux
# build under AddressSanitizer and UBSan, the Windows build under Wine, and a short
# run of each fuzz target from its seed corpus. Fails if any fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh

status=0
for preset in native windows fuzz; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: tests"
  ctest --preset "$preset" || status=1
done

# The support server as it ships: a release build, its Debian package, and a check
# of what the package holds and does; then the same source at a higher version,
# for the package's install, upgrade, remove and purge in a throw-away root, and
# for the walk through the operator's guide.
echo "== server: release build and Debian package"
cmake --preset server >/dev/null
cmake --build --preset server
version=$(sed -n 's/^VELKOR_SERVER_VERSION:STRING=//p' build/server/CMakeCache.txt)
rm -rf build/server/velkor-server_*.deb build/server/upgrade
(cd build/server && cpack >/dev/null)
tests/server/package/check-package.sh build/server/velkor-server_*.deb || status=1
echo "== server: the package's install, upgrade, remove and purge"
cmake --preset server -DVELKOR_SERVER_VERSION="$version.1" >/dev/null
cmake --build --preset server
(cd build/server && cpack -B upgrade >/dev/null)
cmake --preset server -DVELKOR_SERVER_VERSION="$version" >/dev/null
tests/server/package/lifecycle.sh build/server/velkor-server_*.deb build/server/upgrade/velkor-server_*.deb || status=1
echo "== server: the operator's guide, walked on the package"
tests/server/package/guide.sh build/server/velkor-server_*.deb build/server/upgrade/velkor-server_*.deb || status=1
exit "$status"
