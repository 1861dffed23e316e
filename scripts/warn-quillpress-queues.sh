#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Warns about spooler queues that still use a quillpress PPD: once the filter is removed, their
# jobs fail with "Unable to start filter". Reads the queues' PPDs in the spooler's server root
# (CUPS_SERVERROOT, else what cups-config says); it never changes anything and always exits 0.
set -uo pipefail

server_root="${CUPS_SERVERROOT:-$(cups-config --serverroot 2>/dev/null || echo /etc/cups)}"
ppd_dir="$server_root/ppd"
unreadable=0
for ppd in "$ppd_dir"/*.ppd; do
  [ -e "$ppd" ] || continue
  if [ ! -r "$ppd" ]; then
    unreadable=1
  elif grep -q '^\*cupsFilter2:.* quillpress"' "$ppd"; then
    queue="$(basename "$ppd" .ppd)"
    echo "WARNING: queue $queue still uses a quillpress PPD and cannot print without the filter;" \
      "remove it first: sudo lpadmin -x $queue" >&2
  fi
done
if [ "$unreadable" -eq 1 ]; then
  echo "WARNING: cannot read the queues' PPDs in $ppd_dir to check for queues that use" \
    "quillpress (run as root)" >&2
fi
exit 0
