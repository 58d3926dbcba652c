#!/usr/bin/env bash
# Builds the i386 Debian package from build/i386 (or the build folder given),
# checks its fields and contents, installs it with apt-get, runs the installed
# check program on the installed example and the stand-in host on the
# installed module, and removes the package again. Needs root or sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/i386}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

fail() { echo "package-test: $*" >&2; exit 1; }

if dpkg-query -W -f='${db:Status-Status}' brackenfold 2>/dev/null | grep -q installed; then
    fail "brackenfold is already installed on this machine; not touching it"
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset i386 >/dev/null
fi
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -f "$build"/brackenfold_*.deb
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack failed"
debs=("$build"/brackenfold_*_i386.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single i386 package in $build"
deb=$(realpath "${debs[0]}")
version=$(sed -nE 's/^project\(Brackenfold VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
[ "$(basename "$deb")" = "brackenfold_${version}_i386.deb" ] || fail "unexpected name $(basename "$deb")"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = brackenfold ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version)"
[ "$(field Architecture)" = i386 ] || fail "Architecture is $(field Architecture)"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "Maintainer or Description missing"
depends=$(field Depends)
declared=$(sed -nE 's/.*libc6 \(>= ([0-9.]+)\).*/\1/p' <<<"$depends")
[ -n "$declared" ] || fail "no libc6 dependency in '$depends'"

# Exactly these files, nothing of the stand-in host or the tests.
libdir=usr/lib/i386-linux-gnu/brackenfold
docdir=usr/share/doc/brackenfold
expected=(
    usr/bin/brackenfold-check
    usr/include/brackenfold/host_interface.h
    "$libdir/libbrackenfold.so"
    "$docdir/README.md"
    "$docdir/examples/Brackenfold.xml"
)
for doc in docs/*.md; do expected+=("$docdir/$(basename "$doc")"); done
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub("^\\./", "", $6); print $6}' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
[ "$actual" = "$wanted" ] || fail "contents differ:"$'\n'"$(diff <(echo "$wanted") <(echo "$actual"))"

# The declared glibc is the newest symbol version that the binaries need, and
# never below 2.17, the oldest glibc that the project supports.
unpacked=$(mktemp -d)
work=$(mktemp -d)
installed=0
cleanup() {
    if [ "$installed" = 1 ]; then $SUDO apt-get remove -y -q brackenfold >/dev/null 2>&1 || true; fi
    rm -rf "$unpacked" "$work"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$unpacked"
needed=$(objdump -T "$unpacked/usr/bin/brackenfold-check" "$unpacked/$libdir/libbrackenfold.so" \
    | grep -oE 'GLIBC_[0-9.]+' | sed 's/GLIBC_//' | sort -uV | tail -1)
glibc=$(printf '%s\n' 2.17 "$needed" | sort -V | tail -1)
[ "$glibc" = "$declared" ] || fail "binaries need glibc $needed, the package declares $declared"

# Install, use, remove.
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log"; fail "apt-get install failed"; }
installed=1
for path in "${expected[@]}"; do [ -f "/$path" ] || fail "/$path not installed"; done
[ -x /usr/bin/brackenfold-check ] || fail "brackenfold-check is not executable"
cmp -s "/$docdir/examples/Brackenfold.xml" examples/Brackenfold.xml || fail "example differs"

out=$(TZ=Europe/Berlin /usr/bin/brackenfold-check --now "2024-03-29 23:00:00" \
    "/$docdir/examples/Brackenfold.xml") || fail "brackenfold-check failed on the example"
for line in '  1 "Door"' '  2 "Yard"' 'Skipped or ignored (0):' \
    '  5 "Night": due; not due from 2024-03-30 00:00:00 CET (+0100)' \
    '  6 "Weekend": not due; due from 2024-03-30 00:00:00 CET (+0100)'; do
    grep -qxF -- "$line" <<<"$out" || fail "check output lacks '$line':"$'\n'"$out"
done

# The installed module loads in the stand-in host and announces itself.
host="$build/host/brackenfold-host"
if [ -x "$host" ]; then
    hostout=$(echo quit | "$host" --module "/$libdir/libbrackenfold.so" --dir "$work/host")
    grep -qF '<Module Name="Brackenfold" ID="2097152" Version="'"$version"'" />' <<<"$hostout" \
        || fail "the installed module did not announce itself:"$'\n'"$hostout"
fi

$SUDO apt-get remove -y -q brackenfold >"$work/remove.log" 2>&1 \
    || { cat "$work/remove.log"; fail "apt-get remove failed"; }
installed=0
for path in "${expected[@]}"; do [ ! -e "/$path" ] || fail "/$path left after removal"; done
if dpkg-query -W -f='${db:Status-Status}' brackenfold 2>/dev/null | grep -qx installed; then
    fail "brackenfold still installed after removal"
fi
echo "package-test: $(basename "$deb") ($(stat -c %s "$deb") bytes) built, installed, checked and removed"
