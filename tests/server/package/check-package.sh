#!/usr/bin/env bash
# Checks the support server's Debian package: what it installs where, the scripts
# that make its user and data folder and run it as a service, the libraries it
# depends on, that the programs it carries run, and what lintian says of it.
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
check "the packaging tool" grep -q '\./usr/lib/velkor-server/append-trailer$' <<<"$contents"
check "the release tool" grep -q '\./usr/lib/velkor-server/velkor-release$' <<<"$contents"
check "the changelog" grep -q '\./usr/share/doc/velkor-server/changelog\.Debian\.gz$' <<<"$contents"
check "the PostgreSQL drop-in example" grep -q '\./usr/share/doc/velkor-server/examples/postgresql\.conf$' <<<"$contents"
check "the configuration in /etc, closed to others" grep -qE '^-rw-r----- .* \./etc/velkor-server/velkor-server\.conf$' <<<"$contents"
check "the fail2ban filter" grep -q '\./etc/fail2ban/filter\.d/velkor-server\.conf$' <<<"$contents"

dpkg-deb -e "$deb" "$work/control"
check "postinst makes the user and the data folder" grep -q 'adduser --system --group --home /var/lib/velkor-server' "$work/control/postinst"
check "postinst makes the data folder private" grep -q 'install -d -m 0700 -o velkor-server' "$work/control/postinst"
check "postrm removes the data folder on purge only" grep -q 'purge' "$work/control/postrm"
check "postinst enables the unit" grep -q "deb-systemd-helper enable 'velkor-server.service'" "$work/control/postinst"
check "postinst starts or restarts the unit" grep -q 'deb-systemd-invoke $_dh_action' "$work/control/postinst"
check "prerm stops the unit on remove" grep -q "deb-systemd-invoke stop 'velkor-server.service'" "$work/control/prerm"
check "the configuration is a conffile" grep -qx '/etc/velkor-server/velkor-server.conf' "$work/control/conffiles"
check "the fail2ban filter is a conffile" grep -qx '/etc/fail2ban/filter.d/velkor-server.conf' "$work/control/conffiles"
depends=$(dpkg-deb -f "$deb" Depends)
for library in adduser libsqlite3 libpq5 libssl3; do
  check "depends on $library" grep -q "$library" <<<"$depends"
done

dpkg-deb -x "$deb" "$work/root"
unit="$work/root/usr/lib/systemd/system/velkor-server.service"
check "the unit runs the program on its configuration" \
  grep -qx 'ExecStart=/usr/bin/velkor-server serve --config /etc/velkor-server/velkor-server.conf' "$unit"
check "the configuration names the data folder" \
  grep -qx 'data = "/var/lib/velkor-server"' "$work/root/etc/velkor-server/velkor-server.conf"
check "the unit runs as velkor-server" grep -q '^User=velkor-server$' "$unit"
check "the unit reloads with SIGHUP" grep -q '^ExecReload=/bin/kill -HUP \$MAINPID$' "$unit"
check "the changelog's latest entry is the package's version" test \
  "$(zcat "$work/root/usr/share/doc/velkor-server/changelog.Debian.gz" | head -1 | sed 's/^velkor-server (\([^)]*\)).*/\1/')" = \
  "$(dpkg-deb -f "$deb" Version)"
check "the copyright file is machine-readable" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$work/root/usr/share/doc/velkor-server/copyright"
check "the drop-in orders the unit after PostgreSQL" \
  grep -qx 'After=postgresql.service' "$work/root/usr/share/doc/velkor-server/examples/postgresql.conf"
printf 'MZ a setup' >"$work/setup.exe"
check "the packaging tool refuses plain http to another host" \
  bash -c "'$work/root/usr/lib/velkor-server/append-trailer' '$work/setup.exe' --server-url http://support.example; [ \$? = 2 ]"
check "the packaging tool writes a checked trailer" \
  "$work/root/usr/lib/velkor-server/append-trailer" "$work/setup.exe" --server-url https://support.example
check "the release tool runs" "$work/root/usr/lib/velkor-server/velkor-release" --help
check "lintian finds no error" lintian --fail-on error "$deb"
check "the program runs" "$work/root/usr/bin/velkor-server" tenant add acme --data "$work/data"
check "and keeps what it was told" bash -c "[ \"\$('$work/root/usr/bin/velkor-server' tenant list --data '$work/data')\" = acme ]"

if ((failures)); then echo "$failures package check(s) failed"; exit 1; fi
echo "the package is whole"
