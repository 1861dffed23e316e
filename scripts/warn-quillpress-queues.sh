#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Warns about spooler queues that stop printing when a quillpress package is removed.
#   warn-quillpress-queues          queues that still use a quillpress PPD: once the filter is
#                                   removed, their jobs fail with "Unable to start filter"
#   warn-quillpress-queues --ipp    IPP queues that print to quillpress-app on this machine (an
#                                   IPP Everywhere queue, or one without a PPD, whose device is
#                                   ipp://localhost:8631/ipp/print/NAME or the like)
# Reads the spooler's server root (CUPS_SERVERROOT, else what cups-config says); it never changes
# anything and always exits 0.
set -uo pipefail

server_root="${CUPS_SERVERROOT:-$(cups-config --serverroot 2>/dev/null || echo /etc/cups)}"
ppd_dir="$server_root/ppd"

unreadable() {
  echo "WARNING: cannot read $1 to check for queues that use quillpress (run as root)" >&2
}

ppd_queues() {
  local unreadable=0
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
  [ "$unreadable" -eq 0 ] || unreadable "the queues' PPDs in $ppd_dir"
}

# True when the URI is a printer of a printer application on this machine, on the application's
# own port or with a PPD that names one of its models.
prints_to_app() {
  local queue=$1 uri=$2 hosts='localhost|127\.[0-9.]+|\[::1\]' name
  for name in $(hostname -s 2>/dev/null) $(hostname -f 2>/dev/null); do hosts+="|${name//./\\.}"; done
  [[ "$uri" =~ ^ipps?://($hosts):([0-9]+)/ipp/print(/|$) ]] || return 1
  [ "${BASH_REMATCH[2]}" = 8631 ] && return 0
  grep -q '^\*\(NickName\|ModelName\): *"KAVRO Contone' "$ppd_dir/$queue.ppd" 2>/dev/null
}

ipp_queues() {
  local conf="$server_root/printers.conf" queue="" line
  [ -e "$conf" ] || return 0
  if [ ! -r "$conf" ]; then
    unreadable "$conf"
    return 0
  fi
  while IFS= read -r line; do
    case "$line" in
      "<Printer "* | "<DefaultPrinter "*)
        queue=${line#* }
        queue=${queue%>}
        ;;
      "DeviceURI "*)
        if [ -n "$queue" ] && prints_to_app "$queue" "${line#DeviceURI }"; then
          echo "WARNING: queue $queue prints to quillpress-app (${line#DeviceURI }) and cannot" \
            "print once it is removed; remove it first: sudo lpadmin -x $queue" >&2
        fi
        ;;
    esac
  done <"$conf"
}

if [ "${1:-}" = --ipp ]; then
  ipp_queues
else
  ppd_queues
fi
exit 0
