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
# of what the package holds and does.
echo "== server: release build and Debian package"
cmake --preset server >/dev/null
cmake --build --preset server
rm -f build/server/velkor-server_*.deb
(cd build/server && cpack >/dev/null)
tests/server/package/check-package.sh build/server/velkor-server_*.deb || status=1
exit "$status"
