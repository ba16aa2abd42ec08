#!/usr/bin/env bash
# Installs every Debian package that the two builds and their tests need,
# fetches the one header that no binary package ships (cpp-httplib), the npm
# packages of the page tests and PowerShell for the tests of the carried scripts.
# Safe to run again: it asks apt only for what is missing, npm only when the lock
# file changed, and NuGet only when PowerShell is not there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  googletest nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  # The command line that makes the release keys and the tests' signatures in the builds.
  openssl
  ca-certificates curl dpkg-dev
  xvfb xauth x11-utils xdotool imagemagick fonts-dejavu-core
  chromium
  clang-16 libclang-rt-16-dev
  # The support server's storage and passwords. Installing postgresql may start
  # the system's own cluster on port 5432: harmless, the tests run their own server.
  libsqlite3-dev libpq-dev postgresql libsodium-dev
  # The panel's second factor: TOTP codes and the QR code of an authenticator's enrolment.
  liboath-dev libqrencode-dev
  # The server's configuration file (TOML).
  libtomlplusplus-dev
  # The server's backups: tar archives compressed with zstd.
  libarchive-dev
  # The load balancer in front of two server processes in the tests.
  haproxy
  # The server's Debian package: its lint, and its install, upgrade and purge in a
  # throw-away root (namespaces, the root's own loopback, its processes).
  lintian iproute2 procps
  # The server's metrics read by the format's own parser (promtool), and its log by
  # fail2ban's reading of the shipped filter (fail2ban-regex).
  prometheus fail2ban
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

# Playwright (which drives Debian's Chromium, downloading no browser) and the
# axe-core accessibility engine for tests/web.
if [ ! -f tests/web/node_modules/.package-lock.json ] || [ tests/web/package-lock.json -nt tests/web/node_modules/.package-lock.json ]; then
  npm ci --prefix tests/web --no-audit --no-fund --loglevel=error
fi

# PowerShell 7 for Linux, the engine the carried scripts' tests run on: a .NET
# global tool from NuGet, in ~/.dotnet/tools, where the build finds it.
powershell_version=7.6.9
if ! command -v dotnet >/dev/null; then
  echo "bootstrap: the .NET SDK (dotnet) is missing; install it, then run this again:" >&2
  echo "  it is needed for 'dotnet tool install --global PowerShell --version $powershell_version'" >&2
  exit 1
fi
export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
installed=$(dotnet tool list --global | awk 'tolower($1) == "powershell" { print $2 }')
if [ "$installed" != "$powershell_version" ]; then
  echo "bootstrap: installing PowerShell $powershell_version (.NET global tool)"
  [ -z "$installed" ] || dotnet tool uninstall --global PowerShell
  dotnet tool install --global PowerShell --version "$powershell_version"
fi
