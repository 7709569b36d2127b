#!/usr/bin/env bash
# Builds the Debian packages from the build folder and checks them: control
# fields and dependencies, contents with owners and modes, the conffile, the
# systemd unit (systemd-analyze verify), stripped programs whose debug
# information is in the -dbgsym package under their build ids, the installed
# size, lintian without errors, dependencies apt can resolve, an install into
# a scratch root that runs, and a removal that keeps the configuration.
set -u
build="$1"
fail() { echo "FAIL: $*"; exit 1; }
for t in cpack dpkg-deb dpkg dpkg-shlibdeps lintian systemd-analyze readelf file; do
  command -v "$t" >/dev/null || fail "$t not installed (scripts/test installs it)"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb="$work/out/qm-docdb-query_1.9.124_amd64.deb"
[ -f "$deb" ] || { ls "$work/out"; fail "no $deb"; }
dbg="$work/out/qm-docdb-query-dbgsym_1.9.124_amd64.ddeb"
[ -f "$dbg" ] || { ls "$work/out"; fail "no debug package $dbg"; }

info=$(dpkg-deb --info "$deb")
echo "$info" | grep -q '^ Package: qm-docdb-query$' || fail "package name"
echo "$info" | grep -q '^ Version: 1.9.124$' || fail "version"
echo "$info" | grep -q '^ Architecture: amd64$' || fail "architecture"
deps=$(echo "$info" | sed -n 's/^ Depends: //p')
for lib in libc6 libpcap0.8 libstdc++6; do
  echo "$deps" | grep -q "$lib" || fail "Depends lacks $lib: $deps"
done
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" = "/etc/quillmarrow/qm-docdb-query.conf" ] \
  || fail "the configuration is not a conffile"

# A package like Debian's own: at most 10 MB installed, no lintian error.
size=$(dpkg-deb --field "$deb" Installed-Size)
[ "$size" -le 10240 ] || fail "installed size ${size} KiB is over 10 MB"
lintian --fail-on error "$deb" "$dbg" >"$work/lintian.log" 2>&1 \
  || { cat "$work/lintian.log"; fail "lintian reports errors"; }
# apt resolves the dependencies (a simulation: nothing is installed).
if command -v apt-get >/dev/null; then
  apt-get install -s -q "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt cannot install the package"; }
fi

# The debug package: Depends on this exact version, one .debug file per
# program, named by the program's build id.
dinfo=$(dpkg-deb --info "$dbg")
echo "$dinfo" | grep -q '^ Package: qm-docdb-query-dbgsym$' || fail "debug package name: $dinfo"
echo "$dinfo" | grep -q '^ Depends: qm-docdb-query (= 1.9.124)$' || fail "debug package Depends: $dinfo"
mkdir "$work/dbg" "$work/bin"
dpkg-deb -x "$dbg" "$work/dbg"
dpkg-deb -x "$deb" "$work/bin"
for p in qm-docdb-query qm-replay qm-top; do
  bin="$work/bin/usr/bin/$p"
  file -b "$bin" | grep -q ', stripped' || fail "$p is not stripped: $(file -b "$bin")"
  readelf -S "$bin" | grep -q '\.debug_info' && fail "$p still carries debug information"
  id=$(readelf -n "$bin" | sed -n 's/^ *Build ID: //p')
  [ -n "$id" ] || fail "$p has no build id"
  d="$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  [ -f "$d" ] || fail "no debug file for $p ($d)"
  readelf -S "$d" 2>/dev/null | grep -q '\.debug_info' || fail "the debug file of $p holds no debug information"
done

contents=$(dpkg-deb --contents "$deb")
want=(
  "-rwxr-xr-x root/root .* ./usr/bin/qm-docdb-query$"
  "-rwxr-xr-x root/root .* ./usr/bin/qm-replay$"
  "-rwxr-xr-x root/root .* ./usr/bin/qm-top$"
  "-rw-r----- root/root .* ./etc/quillmarrow/qm-docdb-query.conf$"
  "-rw-r--r-- root/root .* ./lib/systemd/system/qm-docdb-query.service$"
  " ./usr/share/man/man8/qm-docdb-query.8.gz$"
  " ./usr/share/doc/qm-docdb-query/usage.md$"
  " ./usr/share/doc/qm-docdb-query/copyright$"
  " ./usr/share/doc/qm-docdb-query/changelog.gz$"
)
for w in "${want[@]}"; do
  echo "$contents" | grep -Eq -- "$w" || { echo "$contents"; fail "contents lack /$w/"; }
done

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpk=(dpkg --instdir="$root" --admindir="$root/var/lib/dpkg" --force-script-chrootless --force-depends --log=/dev/null)
"${dpk[@]}" -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install into a scratch root"; }
out=$("$root/usr/bin/qm-docdb-query" --version 2>&1) || fail "installed binary does not run: $out"
echo "$out" | grep -q '1.9.124' || fail "installed --version: $out"
"$root/usr/bin/qm-top" --help | grep -q -- '--run-dir' || fail "installed qm-top does not run"
zcat "$root/usr/share/man/man8/qm-docdb-query.8.gz" | grep -q -- 'binding' || fail "man page lacks the options"

# verify looks the binary up on the real root: point the unit at the scratch one
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$root/lib/systemd/system/qm-docdb-query.service" \
  >"$work/qm-docdb-query.service"
# only complaints about our own unit count (a container may lack other units)
systemd-analyze verify --man=no "$work/qm-docdb-query.service" >"$work/verify.log" 2>&1
grep -q 'qm-docdb-query.service' "$work/verify.log" && { cat "$work/verify.log"; fail "systemd-analyze verify"; }

"${dpk[@]}" -r qm-docdb-query >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "remove"; }
[ ! -e "$root/usr/bin/qm-docdb-query" ] || fail "removal left the binary"
[ -f "$root/etc/quillmarrow/qm-docdb-query.conf" ] || fail "removal deleted the configuration"
"${dpk[@]}" --purge qm-docdb-query >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge"; }
[ ! -e "$root/etc/quillmarrow/qm-docdb-query.conf" ] || fail "purge left the configuration"
echo "package OK: $(basename "$deb")"
