#!/usr/bin/env bash
# Builds the i386 Debian package from build/i386 (or the build folder given),
# checks its fields, contents, hardening and lintian's verdict, installs it
# with apt-get, runs the installed check on the installed example and the
# installed stand-in host on the installed module, and removes it again. A
# Brackenfold package that was installed before is set aside first and put
# back at the end, so the machine is left as it was found. Needs root or sudo.
#
# Installing is machine-wide, so the whole run holds the lock
# /tmp/brackenfold-package.lock: taken here, or inherited from a caller that
# runs the script under `flock /tmp/brackenfold-package.lock`.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/i386}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

fail() { echo "package-test: $*" >&2; exit 1; }

lock=/tmp/brackenfold-package.lock
held=0
for fd in /proc/$$/fd/*; do
    # An inherited descriptor of the lock file shares the caller's lock.
    if [ "$(readlink "$fd" 2>/dev/null)" = "$lock" ] && flock -n "${fd##*/}"; then held=1; fi
done
if [ "$held" = 0 ]; then
    exec {lockfd}>>"$lock"
    flock "$lockfd"
fi

# The name apt marks brackenfold by ("brackenfold:i386" on a foreign
# architecture) when it is marked as installed automatically, else nothing.
auto_name() { apt-mark showauto 2>/dev/null | grep -xE 'brackenfold(:[a-z0-9]+)?' || true; }
# "installed 6.8.6.77374-1", with " auto" when so marked, or "absent".
state() {
    local status
    status=$(dpkg-query -W -f='${db:Status-Status} ${Version}' brackenfold 2>/dev/null || true)
    case "$status" in "" | not-installed*) echo absent ;; *) echo "$status${auto:+ auto}" ;; esac
}
auto=$(auto_name)
before=$(state)
was_auto=$auto

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset i386 >/dev/null
fi
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -f "$build"/brackenfold_*.deb
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack failed"
debs=("$build"/brackenfold_*_i386.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single i386 package in $build"
deb=$(realpath "${debs[0]}")
upstream=$(sed -nE 's/^project\(Brackenfold VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
release=$(sed -nE 's/^set\(CPACK_DEBIAN_PACKAGE_RELEASE ([0-9]+)\)/\1/p' CMakeLists.txt)
version="$upstream-$release"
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

# Exactly these files, nothing of the tests.
libdir=usr/lib/i386-linux-gnu/brackenfold
docdir=usr/share/doc/brackenfold
binaries=(usr/bin/brackenfold-check usr/bin/brackenfold-host "$libdir/libbrackenfold.so")
expected=(
    "${binaries[@]}"
    usr/include/brackenfold/host_interface.h
    usr/share/man/man1/brackenfold-check.1.gz
    usr/share/man/man1/brackenfold-host.1.gz
    usr/share/lintian/overrides/brackenfold
    "$docdir/README.md"
    "$docdir/reference.md"
    "$docdir/copyright"
    "$docdir/changelog.gz"
    "$docdir/changelog.Debian.gz"
    "$docdir/examples/Brackenfold.xml"
)
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {sub("^\\./", "", $6); print $6}' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
[ "$actual" = "$wanted" ] || fail "contents differ:"$'\n'"$(diff <(echo "$wanted") <(echo "$actual"))"

unpacked=$(mktemp -d)
work=$(mktemp -d)
installed=0
saved=""
cleanup() {
    local status=$?
    if [ "$installed" = 1 ]; then $SUDO apt-get remove -y -q brackenfold >/dev/null 2>&1 || true; fi
    if [ -n "$saved" ]; then
        $SUDO dpkg -i "$saved" >"$work/restore.log" 2>&1 || { cat "$work/restore.log" >&2; status=1; }
        if [ -n "$was_auto" ]; then $SUDO apt-mark auto "$was_auto" >/dev/null; fi
    fi
    auto=$(auto_name)
    if [ "$(state)" != "$before" ]; then
        echo "package-test: brackenfold was '$before' before the test and is '$(state)' now" >&2
        status=1
    fi
    rm -rf "$unpacked" "$work"
    exit $status
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$unpacked"

# The declared glibc is the newest symbol version that the binaries need, and
# never below 2.17, the oldest glibc that the project supports.
needed=$(for binary in "${binaries[@]}"; do objdump -T "$unpacked/$binary"; done \
    | grep -oE 'GLIBC_[0-9.]+' | sed 's/GLIBC_//' | sort -uV | tail -1)
glibc=$(printf '%s\n' 2.17 "$needed" | sort -V | tail -1)
[ "$glibc" = "$declared" ] || fail "binaries need glibc $needed, the package declares $declared"

# Full RELRO on every shipped binary: a read-only relocation segment, bound at load.
for binary in "${binaries[@]}"; do
    headers=$(readelf -W -l -d "$unpacked/$binary")
    grep -q GNU_RELRO <<<"$headers" || fail "$binary has no RELRO segment"
    grep -qE 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$headers" || fail "$binary is not linked with -z now"
done

# The Debian changelog names this version; the manual pages name the upstream one.
zcat "$unpacked/$docdir/changelog.Debian.gz" | head -1 | grep -qF "brackenfold ($version) " \
    || fail "changelog.Debian.gz does not start with version $version"
for page in brackenfold-check brackenfold-host; do
    zcat "$unpacked/usr/share/man/man1/$page.1.gz" | head -1 | grep -qF "\"Brackenfold $upstream\"" \
        || fail "manual page $page does not name version $upstream"
done

# Installed documents: every relative link resolves where the document is
# installed, and none sends the reader to the source tree's scripts.
for doc in "$unpacked/$docdir"/*.md; do
    if grep -nE '(^|[^a-z])scripts/' "$doc"; then fail "$(basename "$doc") refers to scripts that are not installed"; fi
    while IFS= read -r target; do
        case "$target" in http*|\#*) continue ;; esac
        [ -e "$(dirname "$doc")/${target%%#*}" ] || fail "$(basename "$doc") links to $target, which is not installed"
    done < <(grep -oE '\]\([^)]+\)' "$doc" | sed -E 's/^\]\((.*)\)$/\1/')
done

if command -v lintian >/dev/null; then
    # Default level: no errors and no warnings; overrides are in the package with their reasons.
    lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 \
        || { cat "$work/lintian.log"; fail "lintian reports errors or warnings"; }
    if grep -E '^[EW]: ' "$work/lintian.log"; then fail "lintian reports errors or warnings"; fi
    lintian_note="lintian clean"
else
    lintian_note="lintian not installed, not run"
fi

# Set aside a Brackenfold package that is installed already; cleanup puts it back.
if [ "${before%% *}" = installed ]; then
    command -v dpkg-repack >/dev/null || fail "brackenfold is installed and dpkg-repack is missing to set it aside"
    (cd "$work" && $SUDO dpkg-repack brackenfold >"$work/repack.log" 2>&1) \
        || { cat "$work/repack.log"; fail "dpkg-repack failed"; }
    saved=$(ls "$work"/brackenfold_*.deb)
    $SUDO apt-get remove -y -q brackenfold >"$work/remove-old.log" 2>&1 \
        || { cat "$work/remove-old.log"; fail "removing the installed brackenfold failed"; }
fi

# Install nothing but the package itself.
pulled=$(apt-get install -s -q "$deb" 2>/dev/null | sed -nE 's/^Inst ([^ ]+).*/\1/p' | grep -vx 'brackenfold\(:i386\)\?' || true)
[ -z "$pulled" ] || fail "installing would also install: $pulled"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log"; fail "apt-get install failed"; }
installed=1
for path in "${expected[@]}"; do [ -f "/$path" ] || fail "/$path not installed"; done
for binary in usr/bin/brackenfold-check usr/bin/brackenfold-host; do
    [ -x "/$binary" ] || fail "/$binary is not executable"
done
cmp -s "/$docdir/examples/Brackenfold.xml" examples/Brackenfold.xml || fail "example differs"

out=$(TZ=Europe/Berlin /usr/bin/brackenfold-check --strict --now "2024-03-29 23:00:00" \
    "/$docdir/examples/Brackenfold.xml") || fail "brackenfold-check failed on the example"
for line in '  1 "Door"' '  2 "Yard"' 'Skipped or ignored (0):' \
    '  5 "Night": due; not due from 2024-03-30 00:00:00 CET (+0100)' \
    '  6 "Weekend": not due; due from 2024-03-30 00:00:00 CET (+0100)'; do
    grep -qxF -- "$line" <<<"$out" || fail "check output lacks '$line':"$'\n'"$out"
done
[ "$(/usr/bin/brackenfold-check --version)" = "brackenfold-check $upstream" ] || fail "check --version"

# The installed host finds the installed module by itself and drives it.
[ "$(/usr/bin/brackenfold-host --version)" = "brackenfold-host $upstream" ] || fail "host --version"
/usr/bin/brackenfold-host --help | grep -qF "(default: /$libdir/libbrackenfold.so)" \
    || fail "the installed host does not default to the installed module"
hostout=$(printf 'update-inline <Kelm Delta="1"><SoftTriggers ID="2097152"><Input Number="3" Name="Gate" /></SoftTriggers></Kelm>\nalarm 3 1\n' \
    | /usr/bin/brackenfold-host --dir "$work/host") || fail "the installed host failed:"$'\n'"$hostout"
grep -qF '<Module Name="Brackenfold" ID="2097152" Version="'"$upstream"'" />' <<<"$hostout" \
    || fail "the installed module did not announce itself:"$'\n'"$hostout"
grep -qF ' event <?xml ?><Kelm><SoftTriggers ID="2097152"><Input Number="3" Alarm="1" ' <<<"$hostout" \
    || fail "the installed module sent no event:"$'\n'"$hostout"

$SUDO apt-get remove -y -q brackenfold >"$work/remove.log" 2>&1 \
    || { cat "$work/remove.log"; fail "apt-get remove failed"; }
installed=0
for path in "${expected[@]}"; do [ ! -e "/$path" ] || fail "/$path left after removal"; done
if dpkg-query -W -f='${db:Status-Status}' brackenfold 2>/dev/null | grep -qx installed; then
    fail "brackenfold still installed after removal"
fi
echo "package-test: $(basename "$deb") ($(stat -c %s "$deb") bytes) built, $lintian_note, installed, checked and removed${saved:+; the brackenfold installed before is back}"
