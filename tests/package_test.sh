#!/usr/bin/env bash
# Builds the Debian package from the build folder and checks it: control fields
# and dependencies, contents with owners and modes, the conffile, the systemd
# unit, an install into a scratch root that runs, and a removal that keeps the
# configuration.
set -u
build="$1"
fail() { echo "FAIL: $*"; exit 1; }
for t in cpack dpkg-deb dpkg dpkg-shlibdeps; do
  command -v "$t" >/dev/null || { echo "SKIP: $t not installed (scripts/test installs it)"; exit 0; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb="$work/out/qm-docdb-query_1.9.124_amd64.deb"
[ -f "$deb" ] || { ls "$work/out"; fail "no $deb"; }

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

contents=$(dpkg-deb --contents "$deb")
want=(
  "-rwxr-xr-x root/root .* ./usr/bin/qm-docdb-query$"
  "-rwxr-xr-x root/root .* ./usr/bin/qm-replay$"
  "-rwxr-xr-x root/root .* ./usr/bin/qm-top$"
  "-rw-r----- root/root .* ./etc/quillmarrow/qm-docdb-query.conf$"
  "-rw-r--r-- root/root .* ./lib/systemd/system/qm-docdb-query.service$"
  " ./usr/share/man/man8/qm-docdb-query.8.gz$"
  " ./usr/share/doc/qm-docdb-query/usage.md$"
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

if command -v systemd-analyze >/dev/null; then
  # verify looks the binary up on the real root: point the unit at the scratch one
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$root/lib/systemd/system/qm-docdb-query.service" \
    >"$work/qm-docdb-query.service"
  # only complaints about our own unit count (a container may lack other units)
  systemd-analyze verify --man=no "$work/qm-docdb-query.service" >"$work/verify.log" 2>&1
  grep -q 'qm-docdb-query.service' "$work/verify.log" && { cat "$work/verify.log"; fail "systemd-analyze verify"; }
else
  echo "note: systemd-analyze not available, unit not verified"
fi

"${dpk[@]}" -r qm-docdb-query >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "remove"; }
[ ! -e "$root/usr/bin/qm-docdb-query" ] || fail "removal left the binary"
[ -f "$root/etc/quillmarrow/qm-docdb-query.conf" ] || fail "removal deleted the configuration"
"${dpk[@]}" --purge qm-docdb-query >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge"; }
[ ! -e "$root/etc/quillmarrow/qm-docdb-query.conf" ] || fail "purge left the configuration"
echo "package OK: $(basename "$deb")"
