#!/bin/sh
# Stands in for systemctl where systemd cannot run, for the operator's guide's
# walk: runs velkor-server.service as systemd would run it in the ways the guide
# relies on (its ExecStart as its User and Group with its UMask, the ambient
# capabilities of a drop-in, SIGHUP for reload, SIGTERM for stop), keeps its
# output in /var/log/velkor-server.log and records every call in
# /var/log/systemctl.log. Other units are only recorded.
log=/var/log/velkor-server.log
pidfile=/run/velkor-server.pid
echo "$*" >>/var/log/systemctl.log

verb=
units=
for arg in "$@"; do
  case $arg in
    -*) ;;
    *) if [ -z "$verb" ]; then verb=$arg; else units="$units ${arg%.service}"; fi ;;
  esac
done
case " $units " in
  *" velkor-server "*) ;;
  *) exit 0 ;;
esac

unit=/usr/lib/systemd/system/velkor-server.service
wants=/etc/systemd/system/multi-user.target.wants
setting() { # the last value of a [Service] key in the unit and its drop-ins
  cat "$unit" /etc/systemd/system/velkor-server.service.d/*.conf 2>/dev/null | sed -n "s/^$1=//p" | tail -n 1
}
running() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }

start() {
  running && return 0
  caps=
  case $(setting AmbientCapabilities) in
    *CAP_NET_BIND_SERVICE*) caps="--inh-caps=+net_bind_service --ambient-caps=+net_bind_service" ;;
  esac
  # shellcheck disable=SC2086 # caps is a list of options
  setpriv --reuid="$(setting User)" --regid="$(setting Group)" --init-groups $caps \
    sh -c "umask $(setting UMask); exec $(setting ExecStart)" >>"$log" 2>&1 </dev/null &
  echo $! >"$pidfile"
  # As Type=simple: started once the process runs; whether it serves is the
  # caller's to check.
  sleep 0.2
  running
}
stop() {
  running || { rm -f "$pidfile"; return 0; }
  pid=$(cat "$pidfile")
  kill -TERM "$pid"
  tries=0
  while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 300 ]; do sleep 0.1; tries=$((tries + 1)); done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  rm -f "$pidfile"
}

case $verb in
  start) start ;;
  stop) stop ;;
  restart) stop && start ;;
  try-restart) ! running || { stop && start; } ;;
  reload) running && kill -HUP "$(cat "$pidfile")" ;;
  is-active) running ;;
  # As the unit's [Install] section asks (Debian's presets enable every unit).
  enable | preset | reenable) mkdir -p "$wants" && ln -sf "$unit" "$wants/velkor-server.service" ;;
  disable) rm -f "$wants/velkor-server.service" ;;
  is-enabled)
    if [ -e "$wants/velkor-server.service" ]; then echo enabled; else
      echo disabled
      exit 1
    fi
    ;;
  status)
    if running; then
      echo "● velkor-server.service - $(sed -n 's/^Description=//p' "$unit")"
      echo "     Active: active (running); Main PID: $(cat "$pidfile")"
    else
      echo "● velkor-server.service"
      echo "     Active: inactive (dead)"
      exit 3
    fi
    ;;
  *) exit 0 ;;
esac
