#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages end to end: built from this source tree, checked by lintian, installed on
# this machine with dpkg, used by a private spooler of the tests (the models listed, a page
# printed through a queue made with each installed PPD), then removed and purged, leaving no
# file of theirs. The system's own spooler is not asked anything and its queues are not touched.
#   package-test.sh WORKDIR INSTALLED_TEST
# Exit status 77 (skipped) without the packaging tools, or without root for the installing part.
set -euo pipefail

work=$1
installed_test=$2
root="$(cd "$(dirname "$0")/../.." && pwd)"
packages=(printer-driver-quillpress quillpress-app quillpress-inspect)
# The package names are machine-wide: one run at a time installs them, and a run that was killed
# before it could purge leaves this marker, so the next run knows the packages are its own.
lock=/tmp/quillpress-package-test.lock
marker=/tmp/quillpress-package-test.installed

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*"
  exit 1
}

for tool in dpkg-buildpackage dpkg-checkbuilddeps dh lintian scdoc; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

rm -rf "$work/deb" "$work/cupsd"
mkdir -p "$work"
jobs=$(nproc)
((jobs > 8)) && jobs=8

echo "== building the packages (log: $work/build.log)"
# nocheck: the unit tests run in the same test run already.
if ! DEB_BUILD_OPTIONS="nocheck parallel=$jobs" timeout 600 \
  bash "$root/scripts/build-deb.sh" "$work/deb" >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log"
  fail "the package build failed"
fi

echo "== lintian"
timeout 300 lintian --display-info --fail-on error,warning "$work"/deb/quillpress_*.changes ||
  fail "lintian reports errors or warnings"

[ "$(id -u)" -eq 0 ] || skip "installing the packages needs root (the build and lintian passed)"

debs=()
for package in "${packages[@]}"; do
  debs+=("$(ls "$work"/deb/"${package}"_*.deb)")
done

installed() {
  [ "$(dpkg-query -W -f '${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}
known() {
  dpkg-query -W -f '${db:Status-Status}' "$1" 2>/dev/null | grep -qv '^not-installed$'
}

# dpkg refuses while another dpkg or apt holds its lock: wait for it, bounded.
dpkg_waiting() {
  local out
  for _ in $(seq 60); do
    if out=$(dpkg "$@" 2>&1); then
      echo "$out"
      return 0
    fi
    grep -q "lock" <<<"$out" || break
    sleep 2
  done
  echo "$out"
  return 1
}

purge() {
  local present=()
  for package in "${packages[@]}"; do known "$package" && present+=("$package"); done
  [ ${#present[@]} -eq 0 ] || dpkg_waiting --purge "${present[@]}"
}

exec 9>"$lock"
flock -w 120 9 || fail "another run of this test holds $lock"

for package in "${packages[@]}"; do
  if known "$package"; then
    [ -e "$marker" ] || skip "$package is installed on this machine already; not touching it"
    echo "== purging what a killed run of this test left installed"
    purge >/dev/null || fail "cannot purge the packages a killed run left"
    break
  fi
done

# Every path in the packages that does not exist yet must be gone again after the purge, and so
# must what the programs or maintainer scripts make at run time.
app_data=(/var/lib/quillpress-app.state /var/spool/quillpress-app)
runtime_paths=("${app_data[@]}"
  /var/lib/systemd/deb-systemd-helper-enabled/quillpress-app.service.dsh-also
  /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/quillpress-app.service
  /etc/systemd/system/multi-user.target.wants/quillpress-app.service)
new_paths=()
for path in $(for deb in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar -t; done |
  sed 's|^\./|/|; s|/$||' | sort -u) "${runtime_paths[@]}"; do
  [ -n "$path" ] && [ ! -e "$path" ] && [ ! -L "$path" ] && new_paths+=("$path")
done

# The purge removes the printer application's data; a copy that a server not of these packages
# made before (a developer's run as root) is put back afterwards.
kept="$work/kept"
rm -rf "$kept"
mkdir -p "$kept"
for path in "${app_data[@]}"; do
  [ -e "$path" ] && cp -a "$path" "$kept/"
done
restore_kept() {
  for path in "${app_data[@]}"; do
    [ -e "$kept/$(basename "$path")" ] && [ ! -e "$path" ] && cp -a "$kept/$(basename "$path")" "$path"
  done
  return 0
}

touch "$marker"
trap 'purge >/dev/null 2>&1 || true; restore_kept; rm -f "$marker"' EXIT

echo "== installing ${packages[*]}"
dpkg_waiting -i "${debs[@]}" || fail "dpkg -i failed"
for package in "${packages[@]}"; do installed "$package" || fail "$package is not installed"; done

echo "== the installed programs"
# As an ordinary user with a scratch home: run as root, PAPPL makes its spool directory in /var.
scratch="$work/home"
rm -rf "$scratch"
mkdir -p "$scratch"
chmod 0777 "$scratch"
drivers=$(runuser -u nobody -- env HOME="$scratch" TMPDIR="$scratch" quillpress-app drivers) ||
  fail "quillpress-app drivers failed"
for driver in kavro-contone-color kavro-contone-mono; do
  grep -q "^$driver " <<<"$drivers" || fail "quillpress-app does not list $driver: $drivers"
done
[ ! -e /etc/systemd/system/multi-user.target.wants/quillpress-app.service ] ||
  fail "the printer application's unit was enabled"
quillpress-inspect --help >/dev/null || fail "quillpress-inspect --help failed"
for page in quillpress.8 quillpress-inspect.1 quillpress-app.8; do
  man -w "${page##*.}" "${page%.*}" >/dev/null 2>&1 || fail "no manual page ${page}"
done

[ -f /usr/share/ppd/quillpress/kavro-contone-color.ppd ] &&
  [ -f /usr/share/ppd/quillpress/kavro-contone-mono.ppd ] ||
  fail "the PPDs are not in /usr/share/ppd/quillpress/"
[ ! -e /usr/share/cups/model/quillpress ] || fail "PPDs left in /usr/share/cups/model/quillpress"
grep -qx "DRIVER_REGEXP='lsb/usr/quillpress/'" /usr/share/cups/ppd-updaters/printer-driver-quillpress ||
  fail "no updater for existing queues' PPDs"

echo "== the installed driver under a private spooler"
timeout 300 "$installed_test" --gtest_brief=1 || fail "printing with the installed driver failed"

echo "== removing and purging, with a queue left that uses the driver"
# The removal reads the queues' PPDs where CUPS_SERVERROOT says: a scratch server root with one
# queue's PPD, so that the system's spooler is not looked at.
left_root="$work/left-queue"
rm -rf "$left_root"
mkdir -p "$left_root/ppd"
cp /usr/share/ppd/quillpress/kavro-contone-color.ppd "$left_root/ppd/kavro-left.ppd"
removal=$(CUPS_SERVERROOT="$left_root" purge 2>&1) || fail "dpkg --purge failed: $removal"
grep -q "WARNING: queue kavro-left still uses a quillpress PPD" <<<"$removal" ||
  fail "the removal does not name the queue left in place: $removal"
for package in "${packages[@]}"; do ! known "$package" || fail "$package is not purged"; done
left=()
for path in "${new_paths[@]}"; do
  if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done
[ ${#left[@]} -eq 0 ] || fail "left behind after the purge: ${left[*]}"
restore_kept
echo "The packages built, passed lintian, printed, and were purged without a trace."
