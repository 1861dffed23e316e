#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages end to end: built from this source tree and from the commit before it
# (the later build has the higher version), checked by lintian, the earlier installed on this
# machine with dpkg and the later over it (the spooler's PPD updater moves a queue of the
# earlier to the later's PPD), used by a private spooler of the tests (the models listed, a
# page printed through a queue made with each installed PPD), then removed and purged with a
# printer application server running (it is stopped first and leaves nothing), leaving no
# file of theirs.
# From the installing on, the test runs in a mount and network namespace of its own: /run and
# the spooler's /etc/cups and /var/cache/cups are private there, a cupsd of the test listens on
# /run/cups/cups.sock, and the removal reaches only the application's servers of the test. The
# system's own spooler, its queues and other servers of the application are not touched.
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

if [ "$(id -u)" -eq 0 ] && [ -z "${QP_PACKAGE_NAMESPACE:-}" ]; then
  command -v unshare >/dev/null && command -v ip >/dev/null ||
    skip "unshare and ip are needed for a namespace of the test's own"
  exec unshare -m -n --propagation private env QP_PACKAGE_NAMESPACE=1 bash "$0" "$@"
fi

rm -rf "$work/deb" "$work/deb-earlier" "$work/earlier" "$work/cupsd" "$work/spooler"
mkdir -p "$work"
jobs=$(nproc)
((jobs > 8)) && jobs=8

# nocheck: the unit tests run in the same test run already.
build() {
  DEB_BUILD_OPTIONS="nocheck parallel=$jobs" timeout 600 bash "$1/scripts/build-deb.sh" "$2"
}
version_of() {
  dpkg-deb -f "$(ls "$1"/printer-driver-quillpress_*.deb)" Version
}

echo "== building the packages (log: $work/build.log)"
if ! build "$root" "$work/deb" >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log"
  fail "the package build failed"
fi

# The commit before this tree's, built as its own scripts build it: the earlier package.
earlier=""
if git -C "$root" rev-parse -q --verify HEAD~1 >/dev/null 2>&1; then
  echo "== building the packages of the commit before (log: $work/build-earlier.log)"
  git clone -q --no-checkout "$root" "$work/earlier"
  git -C "$work/earlier" checkout -q "$(git -C "$root" rev-parse HEAD~1)"
  if ! build "$work/earlier" "$work/deb-earlier" >"$work/build-earlier.log" 2>&1; then
    tail -40 "$work/build-earlier.log"
    fail "the package build of the commit before failed"
  fi
  rm -rf "$work/earlier"
  earlier=$(version_of "$work/deb-earlier")
  later=$(version_of "$work/deb")
  dpkg --compare-versions "$later" gt "$earlier" ||
    fail "this tree's version $later is not higher than the commit before's, $earlier"
  echo "versions: $earlier, then $later"
else
  echo "== not a git checkout with an earlier commit: no upgrade is tried"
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
stop_spooler() { :; }
trap 'purge >/dev/null 2>&1 || true; stop_spooler; restore_kept; rm -f "$marker"' EXIT

echo "== a private /run and spooler configuration, with a cupsd of the test's own"
command -v cupsd >/dev/null && [ -d /etc/cups ] && [ -d /var/cache/cups ] ||
  skip "the spooler is not installed"
[ -n "${QP_PACKAGE_NAMESPACE:-}" ] || fail "not in a namespace of the test's own"
ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /run
spooler="$work/spooler"  # not cupsd/: the private spooler of installed_test has that
mkdir -p "$spooler"/{etc/ppd,cache,spool/tmp,state,log} /run/cups
mount --bind "$spooler/etc" /etc/cups
mount --bind "$spooler/cache" /var/cache/cups
printf '%s\n' "LogLevel warn" "Listen /run/cups/cups.sock" "Browsing No" \
  "BrowseLocalProtocols none" "WebInterface No" "DefaultAuthType None" "DirtyCleanInterval 0" \
  "<Policy default>" "<Limit All>" "Order deny,allow" "</Limit>" "</Policy>" >/etc/cups/cupsd.conf
printf '%s\n' "ServerRoot /etc/cups" "RequestRoot $spooler/spool" "TempDir $spooler/spool/tmp" \
  "CacheDir /var/cache/cups" "StateDir $spooler/state" "ErrorLog $spooler/log/error_log" \
  "AccessLog $spooler/log/access_log" "PageLog $spooler/log/page_log" \
  "Printcap $spooler/state/printcap" >/etc/cups/cups-files.conf
cupsd -f -c /etc/cups/cupsd.conf -s /etc/cups/cups-files.conf >"$spooler/log/cupsd.out" 2>&1 &
cupsd_pid=$!
stop_spooler() {
  kill "$cupsd_pid" 2>/dev/null && wait "$cupsd_pid" 2>/dev/null
  return 0
}
spooler_runs() { LC_ALL=C lpstat -h /run/cups/cups.sock -r 2>/dev/null | grep -qv not; }
for _ in $(seq 300); do
  spooler_runs && break
  kill -0 "$cupsd_pid" 2>/dev/null || break
  sleep 0.1
done
spooler_runs ||
  fail "the test's cupsd does not run: $(cat "$spooler/log/cupsd.out" "$spooler/log/error_log")"
lpadmin_here() { lpadmin -h /run/cups/cups.sock "$@"; }
old_queue() {
  lpadmin_here -p kavro-old -E -v 'socket://[::1]:9' -m lsb/usr/quillpress/kavro-contone-color.ppd
}

if [ -n "$earlier" ]; then
  echo "== installing the earlier packages ($earlier), a queue with their PPD, the later over them"
  dpkg_waiting -i "$work"/deb-earlier/{printer-driver-quillpress,quillpress-app,quillpress-inspect}_*.deb ||
    fail "dpkg -i of the earlier packages failed"
  old_queue || fail "no queue made with the earlier PPD"
  upgrade=$(dpkg_waiting -i "${debs[@]}") || fail "dpkg -i over the earlier packages failed: $upgrade"
  grep -q "Updating PPD files for quillpress" <<<"$upgrade" ||
    fail "the spooler's PPD updater did not run for the later packages: $upgrade"
  grep -q "PPD for printer kavro-old updated" <<<"$upgrade" ||
    fail "the queue of the earlier package was not updated: $upgrade"
else
  echo "== installing ${packages[*]}"
  dpkg_waiting -i "${debs[@]}" || fail "dpkg -i failed"
  old_queue || fail "no queue made with the installed PPD"
fi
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

echo "== removing and purging with a server running and queues left on the driver and on it"
# Started as the README starts it without systemd; in this namespace port 8631 and /run are the
# test's own.
setsid -f quillpress-app server -o log-file="$work/app.log" -o log-level=info </dev/null
for _ in $(seq 300); do
  quillpress-app status >/dev/null 2>&1 && break
  sleep 0.1
done
quillpress-app status >/dev/null 2>&1 || fail "the server does not answer: $(cat "$work/app.log")"
server_pid=""
for process in /proc/[0-9]*; do
  [ "$(readlink "$process/exe" 2>/dev/null)" = /usr/sbin/quillpress-app ] && server_pid=${process#/proc/}
done
[ -n "$server_pid" ] || fail "no process of the server"
quillpress-app add -d kavro -m kavro-contone-color -v 'socket://[::1]:9' ||
  fail "quillpress-app add failed"
lpadmin_here -p kavro-ipp -E -v ipp://localhost:8631/ipp/print/kavro -m everywhere ||
  fail "no IPP Everywhere queue made on the application"
removal=$(purge 2>&1) || fail "dpkg --purge failed: $removal"
grep -q "WARNING: queue kavro-old still uses a quillpress PPD" <<<"$removal" ||
  fail "the removal does not name the queue left on the driver: $removal"
grep -q "WARNING: queue kavro-ipp prints to quillpress-app" <<<"$removal" ||
  fail "the removal does not name the IPP Everywhere queue on the application: $removal"
! kill -0 "$server_pid" 2>/dev/null || fail "the server still runs after the removal: $removal"
[ ! -e /run/quillpress-app.sock ] || fail "the server's socket /run/quillpress-app.sock is left"
[ ! -e /var/lib/quillpress-app.state ] || fail "the server's state file is left"
for package in "${packages[@]}"; do ! known "$package" || fail "$package is not purged"; done
stop_spooler
left=()
for path in "${new_paths[@]}"; do
  if [ -e "$path" ] || [ -L "$path" ]; then left+=("$path"); fi
done
[ ${#left[@]} -eq 0 ] || fail "left behind after the purge: ${left[*]}"
restore_kept
echo "The packages built, upgraded, passed lintian, printed, and were purged without a trace."
