#!/bin/sh
# Stands in for a server process that holds the data folder, for the purge check:
# it runs under the server's program name and, when told to stop, notes whether
# the folder was still there.
#   velkor-server DATA_FOLDER NOTE_FILE
folder=$1
note=$2
trap 'if [ -d "$folder" ]; then echo "stopped, the folder there" >"$note"; else echo "stopped, the folder gone" >"$note"; fi; exit 0' TERM
echo running >"$note"
while :; do sleep 1; done
