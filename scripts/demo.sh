#!/usr/bin/env bash
# Builds the Windows executables and says where they are.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
cmake --preset windows >/dev/null
cmake --build --preset windows >/dev/null
echo "Windows executables in $(pwd)/build/windows/bin:"
ls -l build/windows/bin/*.exe
