#!/usr/bin/env bash
# Installs, upgrades, removes and purges the support server's package as dpkg does
# on a machine without a running systemd (a CI machine or container), and checks
# each step's processes and files; then the same steps with a stand-in for
# systemctl, for what the scripts ask of systemd. The steps run in a throw-away
# copy of this machine (throwaway_root.sh). Needs root.
#   lifecycle.sh OLD.deb NEW.deb     (NEW a higher version of the same package)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/throwaway_root.sh"
throwaway_enter 300 "${1:-}=old.deb" "${2:-}=new.deb"
# The machine's own installation of the package, if any, is not the one under test.
in_root dpkg --purge velkor-server >/dev/null 2>&1 || true

unit=/usr/lib/systemd/system/velkor-server.service
data=/var/lib/velkor-server
# The processes of the server's user (by number: purge removes the name), as
# "PID EXE" lines.
uid=
server_processes() {
  local pid
  for pid in $(pgrep -u "$uid" 2>/dev/null || true); do echo "$pid $(readlink "/proc/$pid/exe" || true)"; done
}
# Starts the service as its unit does: its ExecStart, as its user and group (by
# number: a user of the same name on this machine is another one), with its umask;
# systemd would do this after install and upgrade.
start_as_unit() {
  local command user
  command=$(sed -n 's/^ExecStart=//p' "$root$unit")
  user=$(sed -n 's/^User=//p' "$root$unit")
  chroot --userspec="$(in_root id -u "$user"):$(in_root id -g "$user")" "$root" sh -c "umask 0077; exec $command" \
    >>"$work/server.log" 2>&1 &
}
serving() { curl -s -o /dev/null --max-time 2 http://127.0.0.1:8080/; }
as_user() { in_root runuser -u velkor-server -- "$@"; }
dpkg_step() { in_root dpkg "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }; }

echo "-- install"
dpkg_step -i /old.deb
check "the user exists" in_root getent passwd velkor-server
uid=$(in_root id -u velkor-server)
check "the data folder is the user's own" test "$(in_root stat -c '%U %a' $data)" = "velkor-server 700"
wants=$root/etc/systemd/system/multi-user.target.wants/velkor-server.service
check "the unit is enabled" test -L "$wants"
check "nothing is started without systemd" test -z "$(server_processes)"
check "a command as the user keeps its data" as_user velkor-server tenant add acme --data $data
start_as_unit
check "the service serves" wait_until serving
old_pid=$(server_processes | awk 'NR == 1 {print $1}')

echo "-- upgrade"
rm -f "$wants" # as systemctl disable does
dpkg_step -i /new.deb
check "a unit the operator disabled stays disabled" test ! -e "$wants"
check "the package is the new version" test "$(in_root dpkg-query -W -f='${Version}' velkor-server)" = \
  "$(dpkg-deb -f "$work/files/new.deb" Version)"
check "the old process was stopped" test ! -e "/proc/$old_pid"
check "no process of a replaced program is left" fails grep -q deleted <<<"$(server_processes)"
start_as_unit
check "the service serves again" wait_until serving
new_pid=$(server_processes | awk 'NR == 1 {print $1}')
check "the running program is the installed one" test "$(stat -L -c %i "/proc/$new_pid/exe")" = \
  "$(stat -c %i "$root/usr/bin/velkor-server")"
check "the data was kept" test "$(as_user velkor-server tenant list --data $data)" = acme

echo "-- remove"
dpkg_step -r velkor-server
check "nothing runs as the user" test -z "$(server_processes)"
check "nothing serves" fails serving
check "the program is gone" test ! -e "$root/usr/bin/velkor-server"
check "the data folder stays until purge" test -d "$root$data/"
check "the unit is masked" test "$(readlink "$root/etc/systemd/system/velkor-server.service")" = /dev/null

echo "-- purge"
# A process of the user's that still holds the data folder, and notes on being
# stopped whether the folder was still there: purge must stop it before deleting.
install -m 0755 "$here/holder.sh" "$root/tmp/velkor-server"
chroot --userspec="$uid:$(in_root id -g velkor-server)" "$root" /tmp/velkor-server $data /tmp/holder.note &
check "the holder runs" wait_until test -e "$root/tmp/holder.note"
dpkg_step --purge velkor-server
check "the holder was stopped while the data folder was there" grep -qx 'stopped, the folder there' "$root/tmp/holder.note"
check "nothing runs as the user" test -z "$(server_processes)"
check "the data folder is gone" test ! -e "$root$data"
check "the user is gone" fails in_root getent passwd velkor-server
check "the unit's state is gone" test ! -e "$root/etc/systemd/system/velkor-server.service"

echo "-- the same steps under systemd"
# systemd itself cannot run here: a stand-in records what the scripts ask of it.
mkdir -p "$root/run/systemd/system"
install -m 0755 "$here/systemctl-recorder.sh" "$root/usr/bin/systemctl"
rm -f "$root/usr/sbin/policy-rc.d" # a container's "start nothing"
asked() { # the unit's actions asked of systemctl since the last call
  grep -oE '(start|restart|stop) velkor-server\.service' "$root/tmp/systemctl.log" | awk '{print $1}' | paste -sd' '
  : >"$root/tmp/systemctl.log"
}
touch "$root/tmp/systemctl.log"
dpkg_step -i /old.deb
check "install starts the unit" test "$(asked)" = start
dpkg_step -i /new.deb
check "upgrade restarts the unit, without stopping it first" test "$(asked)" = restart
dpkg_step -r velkor-server
check "remove stops the unit" test "$(asked)" = stop
dpkg_step --purge velkor-server
check "purge reloads systemd's units" grep -qE '(^|--system )daemon-reload$' "$root/tmp/systemctl.log"
check "purge asks nothing more of the unit" test -z "$(asked)"

if ((failures)); then
  echo "$failures lifecycle check(s) failed; the server's output:"
  cat "$work/server.log"
  exit 1
fi
echo "the package installs, upgrades, removes and purges as a service should"
