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
exit "$status"
