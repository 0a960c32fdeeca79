#!/usr/bin/env bash
# Builds the Debian package from the tree SRC in WORK/velmora (a copy of the tracked files, kept
# between runs with its CMake build directory, so a rebuild compiles only what changed; the
# compiler cache covers the rest: the objects are compiled as the developers' builds compile
# them). Prints the path of the .deb on its last line.
# Usage: build_deb.sh SRC WORK
set -euo pipefail
src=$1
work=$2
copy=$work/velmora
mkdir -p "$copy"
# The tracked and new files, as they are in the tree (mtimes kept, so unchanged files are not
# rebuilt); debhelper's state of the last run goes, so every step runs again.
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z -co --exclude-standard) | tar -C "$src" --null -T - -cf - | tar -C "$copy" -xf -
else
  tar -C "$src" --exclude='./build*' --exclude='./obj-*' --exclude=./.git -cf - . | tar -C "$copy" -xf -
fi
rm -rf "$copy/debian/velmora" "$copy/debian/.debhelper" "$copy/debian/debhelper-build-stamp" \
  "$copy/debian/files" "$copy"/debian/*.substvars "$copy"/debian/*.debhelper.log
rm -f "$work"/velmora_*.deb "$work"/velmora-dbgsym_*.deb "$work"/velmora_*.buildinfo "$work"/velmora_*.changes
nc=()
[ -d "$copy/build" ] && nc=(-nc)
(cd "$copy" && VELMORA_DEB_PROJECT_FLAGS=1 dpkg-buildpackage -us -uc -b -J"$(nproc)" "${nc[@]}" >"$work/build.log" 2>&1) || {
  tail -n 40 "$work/build.log" >&2
  echo "dpkg-buildpackage failed (log: $work/build.log)" >&2
  exit 1
}
deb=$(ls "$work"/velmora_*.deb)
echo "$deb"
