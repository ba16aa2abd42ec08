#!/usr/bin/env bash
# Walks the operator's guide (docs/server.md) on the installed package, in the
# order an operator works: each command block the guide marks `walked:` is taken
# from the guide itself and run as written, as root in a throw-away copy of this
# machine (throwaway_root.sh), and what it should have done is checked. The tools
# the guide names are the real ones: apt, runuser, sudo, qrencode, certbot against
# a local ACME server (Debian's pebble), nginx, PostgreSQL's createuser, createdb
# and a passfile, promtool. systemd cannot run here: a stand-in runs the unit as
# the guide relies on (systemd-standin.sh). Needs root.
#   guide.sh OLD.deb NEW.deb     (NEW a higher version of the same package)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
guide=$here/../../../docs/server.md
. "$here/throwaway_root.sh"
throwaway_enter 600 "${1:-}=old.deb" "${2:-}=new.deb" "$guide=guide.md" "$here/systemd-standin.sh=systemctl"

# The block the guide marks `<!-- walked: NAME -->`, without its fences.
block() {
  awk -v mark="<!-- walked: $1 -->" '
    { line = $0; sub(/^[ \t]+/, "", line) }
    line == mark { found = 1; next }
    found == 1 && line ~ /^```/ { found = 2; next }
    found == 2 && line ~ /^```/ { exit }
    found == 2 { print }' "$root/guide.md" | grep . || { echo "the guide has no block walked: $1" >&2; exit 1; }
}
walk=/root/walk # the operator's folder
# The guide's block NAME, run there as root; with more arguments, only its lines
# that match the pattern $2, each with the test's own options $3 added (a local
# ACME server's address, say).
run() {
  local text
  text=$(block "$1")
  [ $# -lt 2 ] || text=$(grep -E "$2" <<<"$text" | sed "s|\$| ${3:-}|")
  in_root bash -e -o pipefail -c "cd $walk && $text"
}
run_blocks() { # name...: the blocks one after another in one shell, sharing its variables
  local text= name
  for name in "$@"; do text+="$(block "$name")"$'\n'; done
  in_root bash -e -o pipefail -c "cd $walk && $text"
}
conf=/etc/velkor-server/velkor-server.conf
set_key() { # key, TOML value: as an operator edits the configuration
  if grep -q "^$1 = " "$root$conf"; then sed -i "s|^$1 = .*|$1 = $2|" "$root$conf"; else echo "$1 = $2" >>"$root$conf"; fi
}
drop_key() { sed -i "/^$1 = /d" "$root$conf"; }
as_user() { in_root runuser -u velkor-server -- velkor-server "$@"; }
server_log() { cat "$root/var/log/velkor-server.log" 2>/dev/null || true; }
logged() { grep -qF -- "$1" <(server_log); }
healthy() { # [base URL [curl options...]]
  local url=${1:-http://127.0.0.1:8080}
  shift || true
  [ "$(curl -fsS --max-time 5 "$@" "$url/healthz" 2>/dev/null)" = $'database: ok\npackage store: ok' ]
}
restart() { in_root systemctl restart velkor-server && wait_until healthy "$@"; }
password='correct horse battery'
pg_password='a walk through the guide'
# The code of the authenticator whose otpauth:// URI is in the file $1, for the
# 30-second step $2.
totp() {
  python3 - "$1" "$2" <<'EOF'
import base64, hashlib, hmac, struct, sys, urllib.parse
uri = open(sys.argv[1]).read().strip()
secret = urllib.parse.parse_qs(urllib.parse.urlparse(uri).query)["secret"][0]
key = base64.b32decode(secret + "=" * (-len(secret) % 8))
digest = hmac.new(key, struct.pack(">Q", int(sys.argv[2])), hashlib.sha1).digest()
offset = digest[-1] & 15
print("%06d" % ((struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF) % 1000000))
EOF
}
# Alice's sign-in with her password and her authenticator's code (once a step
# not used before has come: each is taken once): the answer's headers and body
# in $work/signin.txt.
last_step=0
sign_in() { # base URL, curl options...
  local url=$1 code
  shift
  while (($(date +%s) / 30 <= last_step)); do sleep 1; done
  last_step=$(($(date +%s) / 30))
  code=$(totp "$root$walk/otpauth" "$last_step")
  curl -sS -i --max-time 30 "$@" -H 'Content-Type: application/json' \
    --data "{\"name\":\"alice\",\"password\":\"$password\",\"code\":\"$code\"}" "$url/panel/api/signin" \
    >"$work/signin.txt" || true
}

# What went wrong, whenever the walk ends with failures or stops part way.
report() {
  echo "$failures check(s) of the guide failed; the server's output:"
  server_log
  echo "systemctl was asked:"
  cat "$root/var/log/systemctl.log" 2>/dev/null || true
}
trap report EXIT

in_root dpkg --purge velkor-server >/dev/null 2>&1 || true
echo "127.0.0.1 support.example support-box" >>"$root/etc/hosts"
mkdir -p "$root$walk" "$root/run/systemd/system"
install -m 0755 "$root/systemctl" "$root/usr/bin/systemctl"
rm -f "$root/usr/sbin/policy-rc.d" # a container's "start nothing"

echo "-- a first try from the native build"
repo=$(cd "$here/../../.." && pwd)
# SQLite's databases on tmpfs, here and for the package below: on the root's
# overlay (over an overlay, in a container) two processes that open a new
# database at once can die of SIGBUS in SQLite's shared WAL index.
first_try=/tmp/first-try
# The native build as the guide names it from the source folder, which need not
# be inside the root (a clone in /tmp is not: the root's /tmp is its own).
mkdir -p "$root$first_try/build/native/bin"
mount --bind "$repo/build/native/bin" "$root$first_try/build/native/bin"
printf 'MZ a setup\n' >"$root$first_try/Setup.exe"
check "its commands run" in_root bash -e -o pipefail -c "cd $first_try && $(block first-try)"
check "its server serves" wait_until healthy
check "its setup has a trailer" grep -q 'https://support.example' "$root$first_try/Setup.exe"
pkill -f 'build/native/bin/velkor-server serve' || true
wait_until fails healthy

echo "-- install"
mkdir -p "$root/var/lib/velkor-server"
mount -t tmpfs tmpfs "$root/var/lib/velkor-server"
deb=$(block install | grep -oE '\./[^ ]+\.deb')
install -D "$root/old.deb" "$root$walk/$deb"
check "apt installs the package" run install '^sudo apt install'
check "the service starts" wait_until healthy
run check >"$work/status.txt" || true
check "status and health say it runs" grep -q 'active (running)' "$work/status.txt"
check "a command as the service's user writes" run tenant
check "and the service sees it" test "$(as_user tenant list)" = acme

echo "-- the first admin and its second factor"
check "user add takes the password from standard input" run first-admin <<<"$password"
# What the guide pipes into qrencode, kept for the sign-in below.
printf '#!/bin/sh\ntee %s/otpauth | /usr/bin/qrencode "$@"\n' "$walk" >"$root/usr/local/bin/qrencode"
chmod 0755 "$root/usr/local/bin/qrencode"
run totp >"$work/qr.txt"
check "user totp shows a QR code" grep -q '█' "$work/qr.txt"
check "of an otpauth URI" grep -q '^otpauth://totp/' "$root$walk/otpauth"
rm "$root/usr/local/bin/qrencode"
sign_in http://127.0.0.1:8080
check "its authenticator's code signs alice in" grep -q '^HTTP/1.1 200' "$work/signin.txt"

echo "-- TLS: a certificate from an ACME server, and its renewal"
# A local ACME server: pebble on https://localhost:14000, validating over HTTP
# on port 80, where certbot's standalone server answers; its own TLS certificate
# from a CA made here.
acme=$root/root/acme
mkdir -p "$acme"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=walk-ca \
  -keyout "$acme/ca.key" -out "$acme/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$acme/key.pem" -out "$acme/req.pem" 2>/dev/null
openssl x509 -req -in "$acme/req.pem" -CA "$acme/ca.pem" -CAkey "$acme/ca.key" -days 2 -copy_extensions copy \
  -out "$acme/cert.pem" 2>/dev/null
cat >"$acme/pebble.json" <<'EOF'
{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
 "certificate": "/root/acme/cert.pem", "privateKey": "/root/acme/key.pem",
 "httpPort": 80, "tlsPort": 5001, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
EOF
PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 in_root pebble -config /root/acme/pebble.json >"$work/pebble.log" 2>&1 &
check "the ACME server runs" wait_until curl -fs --cacert "$acme/ca.pem" -o /dev/null https://localhost:14000/dir
# sudo, as the guide runs certbot, keeps no variable that would name the CA made
# here, so certbot is told not to check the ACME server's own certificate.
acme_options="--server https://localhost:14000/dir --no-verify-ssl --non-interactive --agree-tos --register-unsafely-without-email"
hook=$(grep -oE '/usr/local/sbin/[a-z-]+' <<<"$(block certbot)")
block hook >"$root$hook"
chmod 0755 "$root$hook"
check "certbot gets a certificate and runs the hook" run certbot certbot "$acme_options"
modes() { in_root stat -c '%U:%G %a' "$@" | paste -sd' '; } # names as the root knows them
check "the hook put the certificate where the service's group reads it" \
  test "$(modes /etc/velkor-server/cert.pem /etc/velkor-server/key.pem)" = \
  "root:root 644 root:velkor-server 640"
check "and reloaded the service" grep -qE '^reload velkor-server' "$root/var/log/systemctl.log"
# Served by the server itself on 443, as the guide says: the files in the
# configuration and, through systemctl edit, the capability a low port needs.
set_key listen '"0.0.0.0:443"'
set_key tls_cert '"/etc/velkor-server/cert.pem"'
set_key tls_key '"/etc/velkor-server/key.pem"'
mkdir -p "$root/etc/systemd/system/velkor-server.service.d"
printf '[Service]\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n' >"$root/etc/systemd/system/velkor-server.service.d/override.conf"
curl -fsS --cacert "$acme/ca.pem" -o "$work/acme-root.pem" https://localhost:15000/roots/0
served_serial() {
  set +o pipefail
  openssl s_client -connect 127.0.0.1:443 -servername support.example </dev/null 2>/dev/null | openssl x509 -noout -serial
}
# This script's own requests, made from outside the root, find the name as its
# /etc/hosts does.
as_public=(--resolve support.example:443:127.0.0.1 --cacert "$work/acme-root.pem")
check "the server serves TLS on 443 with the certificate" restart https://support.example "${as_public[@]}"
first=$(served_serial || true)
renewed() { [ -n "$first" ] && [ "$(served_serial)" != "$first" ]; }
check "certbot renews the certificate and runs the hook" in_root certbot renew --force-renewal --no-random-sleep-on-renew $acme_options
check "the server serves the renewed certificate" wait_until renewed
check "and says so" wait_until logged "tls: certificate and key read again"

echo "-- behind nginx"
set_key listen '"127.0.0.1:8080"'
drop_key tls_cert
drop_key tls_key
set_key public_url '"https://support.example"'
set_key trusted_proxies '["127.0.0.1"]'
set_key max_connections_per_address 1024
rm "$root/etc/systemd/system/velkor-server.service.d/override.conf"
check "the server listens on the loopback again" restart
rm -f "$root/etc/nginx/sites-enabled/default"
block nginx >"$root/etc/nginx/sites-enabled/velkor-server"
check "nginx takes the guide's server block" in_root nginx -t
in_root nginx
check "the server answers through nginx" wait_until healthy https://support.example "${as_public[@]}"
curl -s "${as_public[@]}" --interface 127.0.0.7 -o /dev/null -H 'Content-Type: application/json' \
  --data '{"name":"alice","password":"a wrong one","code":""}' https://support.example/panel/api/signin || true
check "a client behind nginx is logged with its own address" wait_until logged 'sign-in failed: user="alice" address=127.0.0.7'
sign_in https://support.example "${as_public[@]}"
check "a sign-in through nginx gets a Secure cookie" grep -qiE '^Set-Cookie: .*; Secure' "$work/signin.txt"
cookie=$(sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' "$work/signin.txt" | head -n 1)
csrf=$(grep -oE '"csrf":"[0-9a-f]+"' "$work/signin.txt" | cut -d'"' -f4 || true)
head -c 9M /dev/urandom >"$work/big.exe"
meta='{"name":"Big","class":"Net","version":"1.0","type":"exe","args":"","importance":"","hwids":["PCI\\VEN_8086"],"tenants":["acme"],"everyone":false}'
upload() { # path: the answer's status
  curl -s "${as_public[@]}" -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" -H "X-CSRF-Token: $csrf" \
    --data-binary @"$work/big.exe" "https://support.example$1?meta=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$meta")"
}
check "a 9 MiB upload streams through nginx" test "$(upload /panel/api/packages/upload)" = 200
check "nginx keeps its 8 MiB bound elsewhere" test "$(upload /panel/api/packages)" = 413

echo "-- customers: tenants, keys, setups, packages"
printf 'MZ a setup\n' >"$root$walk/VelkorDrivers-Setup.exe"
check "the setup goes into the data folder" run setup-install
check "owned by the service's user" test "$(modes /var/lib/velkor-server/VelkorDrivers-Setup.exe)" = \
  "velkor-server:velkor-server 600"
check "a key is made and a setup gets its trailer" run_blocks key trailer
check "the trailer is on the setup" grep -q 'https://support.example' "$root$walk/VelkorDrivers-Setup.exe"
printf 'MZ a driver\n' >"$root$walk/driver.exe"
check "a package is added" run package
check "and listed" grep -q 'Intel LAN' <(as_user packages)
# The maker's part, on a machine of its own: a key pair and a signed build.
release=/usr/lib/velkor-server/velkor-release
printf 'MZ an agent\n' >"$root$walk/VelkorDrivers.exe"
in_root sh -c "cd $walk && $release keygen --out release-key.pem && $release sign VelkorDrivers.exe --key release-key.pem >VelkorDrivers.exe.sig"
set_key release_key '"/etc/velkor-server/release-key.pem"'
check "an agent version is published" run agent-publish
check "and listed" grep -q '1\.0\.2' <(run agent-publish 'agent versions')

echo "-- backup and restore on SQLite"
check "a backup is written into the backups folder" run backup
backup=$(ls "$root/var/backups/velkor-server/"*.tar.zst)
check "owned by the service's user, 0600" test "$(modes "${backup#"$root"}")" = "velkor-server:velkor-server 600"
in_root systemctl stop velkor-server
rm "$root/var/lib/velkor-server/velkor.db"* # as a lost disk would
named=$(grep -oE '/var/backups/[^ ]+\.tar\.zst' <<<"$(block restore-sqlite)")
[ "$root$named" = "$backup" ] || cp -p "$backup" "$root$named"
check "the restore puts the database back" run restore-sqlite
check "the server starts on it" restart
check "its tenants and packages are back" test "$(as_user tenant list) $(as_user packages | grep -c 'Intel LAN')" = "acme 1"
check "the audit chain verifies" as_user audit verify

echo "-- PostgreSQL, and the move to it"
# A cluster of the root's own, on the port a fresh installation's has (any the
# machine has stays down here); /run is the root's own and empty.
in_root install -d -o postgres -g postgres -m 2775 /run/postgresql
for cluster in $(in_root pg_lsclusters -h | awk '{print $1 "/" $2}'); do in_root pg_dropcluster "${cluster%/*}" "${cluster#*/}"; done
pg_version=$(basename "$(ls -d /usr/lib/postgresql/* | sort -V | tail -n 1)")
in_root pg_createcluster "$pg_version" walk --port 5432 >/dev/null
# Started by PostgreSQL's own tool, not through the stand-in for systemctl.
in_root pg_ctlcluster --skip-systemctl-redirect "$pg_version" walk start
check "the role is made, its password typed twice" run pg-role <<<"$pg_password"$'\n'"$pg_password"
# The line the guide has the operator type, its password the one just given.
check "the passfile is made by the service's user" run pgpass '^sudo' <<<"$(block pgpass | sed -n 2p | sed "s/PASSWORD/$pg_password/")"
check "only it reads it" test "$(modes /var/lib/velkor-server/pgpass)" = "velkor-server:velkor-server 600"
in_root systemctl stop velkor-server
check "migrate copies the installation" run migrate
pg_url=$(block passfile-url | grep -oE 'postgresql://[^"]+')
set_key db "\"$pg_url\""
check "the server starts on PostgreSQL" restart
check "it names the engine" wait_until logged "engine=postgresql"
check "the unit is ordered after PostgreSQL" run pg-unit
check "and serves again" wait_until healthy
check "the copy holds the tenants, packages and accounts" test \
  "$(as_user tenant list) $(as_user packages | grep -c 'Intel LAN') $(as_user user list | grep -c alice)" = "acme 1 1"

echo "-- backup and restore on PostgreSQL"
rm "$backup" "$root$named"
check "a backup is written" run backup
cp -p "$(ls "$root/var/backups/velkor-server/"*.tar.zst)" "$root$named" 2>/dev/null || true
in_root systemctl stop velkor-server
in_root sudo -u postgres dropdb velkor
check "the restore loads into a new, empty database" run restore-pg
check "the server starts on it" restart
check "its tenants are back" test "$(as_user tenant list)" = acme
check "the audit chain verifies" as_user audit verify
sign_in http://127.0.0.1:8080
check "alice's second factor is back" grep -q '^HTTP/1.1 200' "$work/signin.txt"

echo "-- upgrade"
deb=$(block upgrade | grep -oE '\./[^ ]+\.deb')
install -D "$root/new.deb" "$root$walk/$deb"
check "apt installs the newer package" run upgrade
check "the service serves again" wait_until healthy
check "as the new version" test "$(in_root velkor-server --version | awk '{print $NF}')" = \
  "$(dpkg-deb -f "$work/files/new.deb" Version | sed 's/-[^-]*$//')"

echo "-- monitoring"
check "the health check answers" test "$(run healthz)" = "$(block health)"
{
  echo "global: {scrape_interval: 30s}"
  block scrape
} >"$work/prometheus.yml"
check "the scrape configuration is one Prometheus takes" promtool check config "$work/prometheus.yml"
check "the metrics are there for it" curl -fsS -o /dev/null http://127.0.0.1:8080/metrics
jail=$(grep -oE '/etc/fail2ban/jail.d/[a-z.-]+' "$root/guide.md" | head -n 1)
block jail >"$root$jail"
# The root has no log for the sshd jail that Debian's fail2ban enables.
printf '[sshd]\nenabled = false\n' >"$root/etc/fail2ban/jail.d/zz-walk.local"
check "fail2ban takes the guide's jail with the package's filter" in_root fail2ban-client -t
check "the filter's trial on the journal runs" run fail2ban-regex

trap - EXIT
if ((failures)); then exit 1; fi
echo "the operator's guide works as written"
