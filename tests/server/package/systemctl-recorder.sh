#!/bin/sh
# Stands in for systemctl where systemd cannot run, for the package's lifecycle
# check: records each call's arguments as a line and answers that the unit is
# enabled and active.
echo "$*" >>/tmp/systemctl.log
case " $* " in
  *" is-enabled "*) echo enabled ;;
esac
exit 0
