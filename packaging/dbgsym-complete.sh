#!/bin/sh
# Completes a debug package that CPack wrote as Debian's own are made: md5sums
# naming the files by their paths in the package, .debug files that are not
# executable, and its documentation folder a link to the main package's (the
# copyright and changelog).
#   dbgsym-complete.sh PACKAGE.ddeb
set -eu
deb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -R "$deb" "$work/p"
find "$work/p/usr/lib/debug" -type f -name '*.debug' -exec chmod 0644 {} +
pkg=$(sed -n 's/^Package: //p' "$work/p/DEBIAN/control")
mkdir -p "$work/p/usr/share/doc"
ln -s "${pkg%-dbgsym}" "$work/p/usr/share/doc/$pkg"
(cd "$work/p" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$work/p/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zgzip --build "$work/p" "$deb" >/dev/null
