#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The built manual pages render without a warning from man or groff.
#   check-man-pages.sh PAGE...      (exit status 77, skipped, without man)
set -uo pipefail
command -v man >/dev/null || { echo "SKIPPED: man is not installed"; exit 77; }
status=0
for page in "$@"; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ] || [ ! -s "$page" ]; then
    echo "$page:${warnings:- missing or empty}"
    status=1
  fi
done
exit $status
