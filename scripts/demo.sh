#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints the sample document once through the built filter, as the spooler would for a network
# printer with the colour PPD, and shows what the printer would receive.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/${1:-build}"
out="$build/demo"
mkdir -p "$out"
rm -f "$out"/page-*.png

sample="$root/tests/fixtures/letter-3pages.pdf"
PPD="$root/ppd/kavro-contone-color.ppd" DEVICE_URI="socket://127.0.0.1:9100" \
  "$build/bin/quillpress" 1 "${USER:-demo}" "demo" 1 "ColorModel=RGB Resolution=600dpi" "$sample" \
  >"$out/job.prn" 2>"$out/filter.log"

"$build/bin/quillpress-inspect" --png "$out" "$out/job.prn" >"$out/inspect.txt"

echo "Printed $sample"
echo "  job stream:    $out/job.prn ($(stat -c %s "$out/job.prn") bytes)"
echo "  filter log:    $out/filter.log"
echo "  listing:       $out/inspect.txt"
echo "  page previews: $(ls "$out"/page-*.png | tr '\n' ' ')"
echo
grep -v '^wrote ' "$out/inspect.txt"
