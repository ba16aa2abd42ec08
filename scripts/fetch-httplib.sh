#!/usr/bin/env bash
# Puts cpp-httplib's single header in third_party/cpp-httplib/httplib.h. Debian's
# libcpp-httplib-dev ships a split, compiled library for Linux only; the whole
# header, which both builds use, comes from Debian's source package. The system's
# own apt lists are never touched: a private source list and state folder are used.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=third_party/cpp-httplib
[ -f "$dest/httplib.h" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work" # apt downloads as its own user
mkdir -p "$work/sources" "$work/lists/partial"
for f in /etc/apt/sources.list.d/*.sources; do
  sed 's/^Types: deb$/Types: deb-src/' "$f" > "$work/sources/$(basename "$f")"
done
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/sources" -o Dir::State::Lists="$work/lists")
apt-get "${apt_opts[@]}" update -q >/dev/null
(cd "$work" && apt-get "${apt_opts[@]}" source --download-only -q cpp-httplib >/dev/null)
(cd "$work" && dpkg-source -x --no-check ./cpp-httplib_*.dsc src >/dev/null)
mkdir -p "$dest"
cp "$work/src/httplib.h" "$dest/httplib.h"
cp "$work/src/LICENSE" "$dest/LICENSE" 2>/dev/null || true
echo "fetch-httplib: $(grep -m1 -o 'CPPHTTPLIB_VERSION "[^"]*"' "$dest/httplib.h")"
