#!/usr/bin/env bash
# Installs every Debian package that the two builds and their tests need,
# fetches the one header that no binary package ships (cpp-httplib) and the npm
# packages of the script parser and page tests. Safe to run again: it asks apt only for what
# is missing, and npm only when the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  googletest nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  ca-certificates curl dpkg-dev
  xvfb xauth x11-utils xdotool imagemagick fonts-dejavu-core
  chromium
  clang-16 libclang-rt-16-dev
)
# Node.js may come with the machine (a newer one than Debian's); only without it
# are Debian's packages installed.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

scripts/fetch-httplib.sh

# The PowerShell parser (tree-sitter, prebuilt for Linux x64) for tests/ps, and
# Playwright (which drives Debian's Chromium, downloading no browser) for tests/web.
for dir in tests/ps tests/web; do
  if [ ! -f $dir/node_modules/.package-lock.json ] || [ $dir/package-lock.json -nt $dir/node_modules/.package-lock.json ]; then
    npm ci --prefix $dir --no-audit --no-fund --loglevel=error
  fi
done
