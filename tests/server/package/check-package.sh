#!/usr/bin/env bash
# Checks the support server's Debian package: what it installs where, the scripts
# that make its user and data folder, the libraries it depends on, and that the
# program it carries runs.
#   check-package.sh PACKAGE.deb
set -euo pipefail
deb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # description, command...
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

contents=$(dpkg-deb -c "$deb")
check "the program in /usr/bin" grep -q '\./usr/bin/velkor-server$' <<<"$contents"
check "the unit in /usr/lib/systemd/system" grep -q '\./usr/lib/systemd/system/velkor-server\.service$' <<<"$contents"
check "the documentation" grep -q '\./usr/share/doc/velkor-server/README\.md$' <<<"$contents"
check "the fail2ban filter" grep -q '\./etc/fail2ban/filter\.d/velkor-server\.conf$' <<<"$contents"

dpkg-deb -e "$deb" "$work/control"
check "postinst makes the user and the data folder" grep -q 'adduser --system --group --home /var/lib/velkor-server' "$work/control/postinst"
check "postinst makes the data folder private" grep -q 'install -d -m 0700 -o velkor-server' "$work/control/postinst"
check "postrm removes the data folder on purge only" grep -q 'purge' "$work/control/postrm"
check "the fail2ban filter is a conffile" grep -qx '/etc/fail2ban/filter.d/velkor-server.conf' "$work/control/conffiles"
depends=$(dpkg-deb -f "$deb" Depends)
for library in adduser libsqlite3 libpq5 libssl3; do
  check "depends on $library" grep -q "$library" <<<"$depends"
done

dpkg-deb -x "$deb" "$work/root"
unit="$work/root/usr/lib/systemd/system/velkor-server.service"
check "the unit runs the program as its user on its data folder" \
  grep -q '^ExecStart=/usr/bin/velkor-server serve --data /var/lib/velkor-server' "$unit"
check "the unit runs as velkor-server" grep -q '^User=velkor-server$' "$unit"
check "the unit reloads with SIGHUP" grep -q '^ExecReload=/bin/kill -HUP \$MAINPID$' "$unit"
check "the program runs" "$work/root/usr/bin/velkor-server" tenant add acme --data "$work/data"
check "and keeps what it was told" bash -c "[ \"\$('$work/root/usr/bin/velkor-server' tenant list --data '$work/data')\" = acme ]"

if ((failures)); then echo "$failures package check(s) failed"; exit 1; fi
echo "the package is whole"
