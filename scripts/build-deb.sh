#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages from a copy of the source tree (the files git knows, as they are
# now, or the whole tree outside a checkout) and leaves the .deb, .buildinfo and .changes files
# in OUTDIR. dpkg-buildpackage writes beside the tree it builds, so the copy keeps its output
# out of the source's parent directory.
# In a checkout, the copy's changelog gets an entry for this build, so that every build of a
# changed tree has a higher version than the one before: the changelog's version followed by
# +gitN.gHASH (N commits up to HASH), and .dirtyS when files differ from the commit (S seconds
# after it). Its date, the packaged files' time stamps, is the commit's (the build's for a
# changed tree).
# Outside a checkout the changelog is taken as it stands.
#   scripts/build-deb.sh OUTDIR      (DEB_BUILD_OPTIONS is passed on, e.g. "nocheck parallel=8")
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "${1:?usage: build-deb.sh OUTDIR}" && cd "$1" && pwd)"
src="$out/quillpress"

rm -rf "$src" "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes
mkdir -p "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    (cd "$root" && xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
else
  tar -C "$root" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$src" -xf -
fi

# The version of this build, from the commits up to HEAD.
if git -C "$root" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  base=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
  maintainer=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Maintainer)
  commit=$(git -C "$root" rev-parse --short=7 HEAD)
  count=$(git -C "$root" rev-list --count HEAD)
  version="$base+git$count.g$commit"
  date=$(git -C "$root" log -1 --format=%cD HEAD)
  what="Built from commit $commit ($count commits)."
  if [ -n "$(git -C "$root" status --porcelain --untracked-files=normal)" ]; then
    # Seconds since the commit: short enough for lintian's file name limit, and higher for
    # every later build of the same commit.
    version="$version.dirty$(($(date +%s) - $(git -C "$root" log -1 --format=%ct HEAD)))"
    date=$(date -u -R)
    what="Built from commit $commit ($count commits) with changes not committed."
  fi
  {
    printf 'quillpress (%s) unstable; urgency=medium\n\n  * %s\n\n -- %s  %s\n\n' \
      "$version" "$what" "$maintainer" "$date"
    cat "$src/debian/changelog"
  } >"$src/debian/changelog.new"
  mv "$src/debian/changelog.new" "$src/debian/changelog"
  echo "Version $version"
else
  echo "Not a git checkout: version $(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)" \
    "as the changelog says"
fi

export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$(nproc)}"
(cd "$src" && dpkg-buildpackage -us -uc -b)
rm -rf "$src"
echo "Packages in $out:"
ls -1 "$out"/*.deb
