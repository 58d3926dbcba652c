#!/usr/bin/env bash
# Builds and checks every package of the project:
#   Debian i386    brackenfold and brackenfold-dev from I386_BUILD (default
#                  build/i386): fields, exact contents, hardening, lintian at
#                  its pedantic level; installed with apt-get, used (the check,
#                  the stand-in host, the demo scenario, the minimal host built
#                  with pkg-config) and removed again
#   Debian amd64   the same pair from X86_64_BUILD (default build/x86_64),
#                  checked and used unpacked
#   RPM and .tar.gz, i686 and x86_64, from build/portable-i386 and
#                  build/portable-x86_64: rpm -qlp, the glibc versions they
#                  require, rpmlint with no error; the RPMs installed into a
#                  scratch root (rpm --root --nodeps), the archives with their
#                  install.sh into a scratch prefix and a DESTDIR, and used
#                  there
# Build folders that are missing are configured with their preset. A
# Brackenfold package installed before is set aside first and put back at the
# end, so the machine is left as it was found. Needs root or sudo. The last
# line of output names every package built and checked.
#
#   bash scripts/package-test.sh [I386_BUILD [X86_64_BUILD]]
#
# Installing is machine-wide, so the whole run holds the lock
# /run/lock/brackenfold-package.lock (the system's folder of lock files, so a
# test run leaves nothing in /tmp): taken here, or inherited from a caller that
# runs the script under `flock /run/lock/brackenfold-package.lock`.
set -euo pipefail
cd "$(dirname "$0")/.."

i386_build=${1:-build/i386}
x86_64_build=${2:-build/x86_64}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

fail() { echo "package-test: $*" >&2; exit 1; }

# run PROGRAM ARGS...: i386 programs go through qemu-i386 where the kernel
# refuses them and nothing is registered for them (scripts/i386-mode.sh).
i386_emulator=""
{ read -r i386_mode; read -r _; } < <(bash scripts/i386-mode.sh)
if [ "$i386_mode" = emulator ]; then i386_emulator=$(command -v qemu-i386); fi
run() {
    if [ -n "$i386_emulator" ] && [ "$(head -c 5 "$1" | od -An -tx1 | tr -d ' \n')" = 7f454c4601 ]; then
        "$i386_emulator" "$@"
    else
        "$@"
    fi
}

lock=/run/lock/brackenfold-package.lock
held=0
for fd in /proc/$$/fd/*; do
    # An inherited descriptor of the lock file shares the caller's lock.
    if [ "$(readlink "$fd" 2>/dev/null)" = "$lock" ] && flock -n "${fd##*/}"; then held=1; fi
done
if [ "$held" = 0 ]; then
    # The lock folder is everyone's, as /tmp is: a link or a file of another
    # user planted by that name is not opened (root would create or append to
    # wherever it leads).
    if [ -L "$lock" ]; then fail "$lock is a symbolic link: remove it"; fi
    if [ -e "$lock" ]; then
        owner=$(stat -c %u "$lock")
        if [ ! -f "$lock" ] || { [ "$owner" != "$(id -u)" ] && [ "$owner" != 0 ]; }; then
            fail "$lock is not a plain file of this user or root: remove it"
        fi
    fi
    exec {lockfd}>>"$lock"
    flock "$lockfd"
fi

for tool in lintian rpm rpmbuild rpmlint pkg-config dpkg-repack; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh"
done

upstream=$(sed -nE 's/^project\(Brackenfold VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
release=$(sed -nE 's/^set\(BRACKENFOLD_PACKAGE_RELEASE ([0-9]+)\)/\1/p' packaging/packages.cmake)
[ -n "$upstream" ] && [ -n "$release" ] || fail "no version or release found"
version="$upstream-$release"
packages=(brackenfold brackenfold-dev)

# ---------------------------------------------------------------------------
# The machine's Brackenfold packages before the test, to be put back.

# The name apt marks a package by ("brackenfold:i386" on a foreign
# architecture) when it is marked as installed automatically, else nothing.
auto_name() { apt-mark showauto 2>/dev/null | grep -xE "$1(:[a-z0-9]+)?" || true; }
# "installed 6.8.6.77374-1", with " auto" when so marked, or "absent".
state() {
    local status
    status=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$1" 2>/dev/null || true)
    case "$status" in "" | not-installed*) echo absent ;; *) echo "$status$(auto_name "$1" | sed 's/.\+/ auto/')" ;; esac
}
states() { for package in "${packages[@]}"; do echo "$package $(state "$package")"; done; }
before=$(states)
was_auto=$(for package in "${packages[@]}"; do auto_name "$package"; done)

work=$(mktemp -d)
# The tools' own temporary files (lintian leaves some) go into the work
# folder, which goes at the end.
mkdir "$work/tmp"
export TMPDIR=$work/tmp
installed=0
saved=()
cleanup() {
    local status=$?
    if [ "$installed" = 1 ]; then $SUDO apt-get remove -y -q "${packages[@]}" >/dev/null 2>&1 || true; fi
    if [ ${#saved[@]} -gt 0 ]; then
        $SUDO dpkg -i "${saved[@]}" >"$work/restore.log" 2>&1 || { cat "$work/restore.log" >&2; status=1; }
        for name in $was_auto; do $SUDO apt-mark auto "$name" >/dev/null; done
    fi
    if [ "$(states)" != "$before" ]; then
        echo "package-test: the packages were"$'\n'"$before"$'\n'"before the test and are"$'\n'"$(states)"$'\n'"now" >&2
        status=1
    fi
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT

# ---------------------------------------------------------------------------
# Builds.

# build FOLDER PRESET: configures FOLDER with PRESET when it has no cache,
# builds what the packages hold (no test) and makes them there with cpack.
build() {
    local folder=$1 preset=$2
    if [ ! -f "$folder/CMakeCache.txt" ]; then
        [ "$folder" = "build/$preset" ] || fail "$folder is not configured"
        cmake --preset "$preset" >"$work/configure-$preset.log" 2>&1 \
            || { cat "$work/configure-$preset.log" >&2; fail "cmake --preset $preset failed"; }
    fi
    cmake --build "$folder" --target brackenfold_shipped -j "$(nproc)" >"$work/build-$preset.log" 2>&1 \
        || { tail -30 "$work/build-$preset.log" >&2; fail "the build in $folder failed"; }
    rm -f "$folder"/*.deb "$folder"/*.rpm "$folder"/*.tar.gz
    (cd "$folder" && cpack) >"$work/cpack-$preset.log" 2>&1 \
        || { cat "$work/cpack-$preset.log" >&2; fail "cpack failed in $folder"; }
}

# ---------------------------------------------------------------------------
# Checks shared by every form. ROOT goes before the paths that the installed
# files name (a scratch root, an unpacked package; empty for an install
# prefix), PREFIX is /usr or the install prefix, LIB the library folder below it.

# The newest glibc version that the shipped binaries need, checked against
# glibc 2.17, the oldest the project supports; with full RELRO, the stack
# protector and fortified calls, and no .comment or .note.
check_binaries() {
    local root=$1 prefix=$2 lib=$3 binary newest=""
    for binary in bin/brackenfold-check bin/brackenfold-host "$lib/brackenfold/libbrackenfold.so" \
        "$lib/brackenfold/libbrackenfold-tap.so"; do
        local file="$root$prefix/$binary" imports headers
        [ -f "$file" ] || fail "$file is missing"
        imports=$(objdump -T "$file")
        # Imports only: the host defines the i386 64-bit time entry points at
        # GLIBC_2.34 itself, which needs nothing of the C library.
        newest=$( (echo "$newest"; grep -F '*UND*' <<<"$imports" | grep -oE 'GLIBC_[0-9.]+' \
            | sed 's/GLIBC_//') | sort -V | tail -1)
        headers=$(readelf -W -S -l -d "$file")
        grep -q GNU_RELRO <<<"$headers" || fail "$file has no RELRO segment"
        grep -qE 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$headers" || fail "$file is not linked with -z now"
        if grep -qE ' \.(comment|note) ' <<<"$headers"; then fail "$file keeps .comment or .note"; fi
        grep -qE ' __stack_chk_fail$' <<<"$imports" || fail "$file has no stack protector"
        grep -E ' __[a-z0-9_]+_chk$' <<<"$imports" | grep -v ' __stack_chk_fail$' >/dev/null \
            || fail "$file calls no fortified function"
    done
    [ "$(printf '%s\n' 2.17 "$newest" | sort -V | tail -1)" = 2.17 ] \
        || fail "the binaries under $root$prefix need glibc $newest, newer than 2.17"
    echo "$newest"
}

# brackenfold.pc names the files of its own package: the module, the header's
# folder, no Libs.
check_pc() {
    local root=$1 pc=$2 module includedir
    [ -f "$pc" ] || fail "$pc is missing"
    module=$(pkg-config --variable=module "$pc")
    includedir=$(pkg-config --variable=includedir "$pc")
    [ -f "$root$module" ] || fail "$pc names the module $module, which is not installed"
    [ -f "$root$includedir/brackenfold/host_interface.h" ] || fail "$pc names the header folder $includedir, which has no host_interface.h"
    [ -z "$(pkg-config --libs "$pc" | tr -d ' \n')" ] || fail "$pc has Libs: $(pkg-config --libs "$pc")"
    [ "$(pkg-config --modversion "$pc")" = "$upstream" ] || fail "$pc has version $(pkg-config --modversion "$pc")"
}

# The installed check reads the installed example; the installed host finds
# the module beside it by itself and drives it.
check_tools() {
    local bindir=$1 docdir=$2 module=$3 out hostout
    out=$(TZ=Europe/Berlin run "$bindir/brackenfold-check" --strict --now "2024-03-29 23:00:00" \
        "$docdir/examples/Brackenfold.xml") || fail "$bindir/brackenfold-check failed on the example"
    for line in '  1 "Door"' '  2 "Yard"' 'Skipped or ignored (0):' \
        '  5 "Night": due; not due from 2024-03-30 00:00:00 CET (+0100)' \
        '  6 "Weekend": not due; due from 2024-03-30 00:00:00 CET (+0100)'; do
        grep -qxF -- "$line" <<<"$out" || fail "check output lacks '$line':"$'\n'"$out"
    done
    [ "$(run "$bindir/brackenfold-check" --version)" = "brackenfold-check $upstream" ] || fail "$bindir: check --version"
    [ "$(run "$bindir/brackenfold-host" --version)" = "brackenfold-host $upstream" ] || fail "$bindir: host --version"
    run "$bindir/brackenfold-host" --help | grep -F "(default: $module)" >/dev/null \
        || fail "$bindir/brackenfold-host does not default to $module"
    # The alarm is switched off by hand: an expiry would come only on a host
    # slow enough to take 5 s to its Close, and replay it at another moment.
    local commands='update-inline <Kelm Delta="1"><SoftTriggers ID="2097152"><Input Number="3" Name="Gate" /></SoftTriggers></Kelm>\nalarm 3 1\nalarm 3 0\n'
    hostout=$(printf '%b' "$commands" \
        | run "$bindir/brackenfold-host" --dir "$(mktemp -d "$work/host-XXXXXX")") \
        || fail "$bindir/brackenfold-host failed:"$'\n'"$hostout"
    grep -qF '<Module Name="Brackenfold" ID="2097152" Version="'"$upstream"'" />' <<<"$hostout" \
        || fail "the module under $bindir/.. did not announce itself:"$'\n'"$hostout"
    grep -qF ' event <?xml ?><Kelm><SoftTriggers ID="2097152"><Input Number="3" Alarm="1" ' <<<"$hostout" \
        || fail "the module under $bindir/.. sent no event:"$'\n'"$hostout"
    # The installed tap finds the module beside it and traces the same run.
    local trace tapout
    trace=$(mktemp -u "$work/trace-XXXXXX")
    tapout=$(printf '%b' "$commands" \
        | BRACKENFOLD_TAP_TRACE=$trace run "$bindir/brackenfold-host" --module "${module%/*}/libbrackenfold-tap.so" \
            --dir "$(mktemp -d "$work/host-XXXXXX")" 2>&1) \
        || fail "$bindir/brackenfold-host failed on the tap:"$'\n'"$tapout"
    [ "$(sed -E 's/^[^ ]+ //; s/Time="[0-9]+" Milliseconds="[0-9]+"//' <<<"$tapout")" = \
        "$(sed -E 's/^[^ ]+ //; s/Time="[0-9]+" Milliseconds="[0-9]+"//' <<<"$hostout")" ] \
        || fail "the host's records through the tap under $bindir/.. differ:"$'\n'"$tapout"
    head -1 "$trace" | grep -qF '"module":"'"$(readlink -f "$module")"'"' \
        || fail "the tap under $bindir/.. traced no run of $module:"$'\n'"$(head -3 "$trace")"
    [ "$(stat -c %a "$trace")" = 600 ] || fail "the tap's trace $trace has mode $(stat -c %a "$trace")"
    # The installed host replays that trace against the installed module, its default.
    local replay
    replay=$(run "$bindir/brackenfold-host" --replay "$trace" 2>&1) \
        || fail "replaying $trace against $module failed:"$'\n'"$replay"
    grep -qxE '[0-9]+ calls replayed, [0-9]+ messages, 0 differences' <<<"$replay" \
        || fail "replaying $trace against $module gave:"$'\n'"$replay"
}

# The integrators' example, built with the installed header through
# brackenfold.pc, runs on the installed module.
check_minimal_host() {
    local pc=$1 docdir=$2 bits=$3 program out dir
    program=$(mktemp "$work/minimal-host-XXXXXX")
    # shellcheck disable=SC2046 # the Cflags are words
    gcc "-m$bits" -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags "$pc") -o "$program" \
        "$docdir/examples/minimal_host.c" -ldl || fail "the minimal host does not build with $pc"
    dir=$(mktemp -d "$work/minimal-XXXXXX")
    out=$(cd "$dir" && run "$program" "$(pkg-config --variable=module "$pc")") \
        || fail "the minimal host failed on the module of $pc:"$'\n'"$out"
    for text in 'kind 256: <?xml ?><Kelm Delta="0"><Modules><Module Name="Brackenfold"' \
        '<Input Number="3" Name="Gate" />' \
        'kind 4: <?xml ?><Kelm><SoftTriggers ID="2097152"><Input Number="3" Alarm="1" ' \
        'kind 4: <?xml ?><Kelm><SoftTriggers ID="2097152"><Input Number="3" Alarm="0" '; do
        grep -qF -- "$text" <<<"$out" || fail "the minimal host's output lacks '$text':"$'\n'"$out"
    done
    grep -qF 'Name="Gate"' "$dir/Brackenfold.xml" || fail "the minimal host's module saved no configuration"
}

# exact_list EXPECTED ACTUAL WHAT: the two sorted lists are the same.
exact_list() {
    local wanted actual
    wanted=$(sort <<<"$1")
    actual=$(sort <<<"$2")
    [ "$actual" = "$wanted" ] || fail "$3 differ:"$'\n'"$(diff <(echo "$wanted") <(echo "$actual"))"
}

# The files of each form, relative to the prefix (LIB stands for the library folder).
runtime_files="bin/brackenfold-check
bin/brackenfold-host
LIB/brackenfold/libbrackenfold.so
LIB/brackenfold/libbrackenfold-tap.so
share/man/man1/brackenfold-check.1.gz
share/man/man1/brackenfold-host.1.gz
share/doc/brackenfold/README.md
share/doc/brackenfold/reference.md
share/doc/brackenfold/copyright
share/doc/brackenfold/changelog.gz
share/doc/brackenfold/examples/Brackenfold.xml"
dev_files="include/brackenfold/host_interface.h
LIB/pkgconfig/brackenfold.pc
share/doc/brackenfold/examples/minimal_host.c
share/doc/brackenfold/examples/demo.scenario
share/doc/brackenfold/examples/demo-update.xml"
runtime_folders="LIB/brackenfold
share/doc/brackenfold
share/doc/brackenfold/examples"
dev_folders="include/brackenfold
share/doc/brackenfold
share/doc/brackenfold/examples"
debian_runtime_files="share/doc/brackenfold/changelog.Debian.gz
share/lintian/overrides/brackenfold"
debian_dev_files="share/doc/brackenfold-dev"
files_with() { sed "s|^LIB/|$1/|; s|^|$2|" <<<"$3"; }

# The copyright file's Files: patterns each match a file of the source tree.
tree=$(git ls-files 2>/dev/null || find . -path ./build -prune -o -type f -print | sed 's|^\./||')
while read -r pattern; do
    matched=0
    while IFS= read -r file; do
        # shellcheck disable=SC2053 # the pattern is a glob, as in the copyright format
        if [[ $file == $pattern ]]; then matched=1; break; fi
    done <<<"$tree"
    [ "$matched" = 1 ] || fail "packaging/copyright: Files: $pattern matches nothing in the source tree"
done < <(awk '/^Files:/ { sub(/^Files:/, ""); on = 1 } /^[^ ]/ && !/^Files:/ { on = 0 } on { print }' \
    packaging/copyright | tr ' ' '\n' | sed '/^$/d')

# ---------------------------------------------------------------------------
# Debian packages: check_debs FOLDER ARCH TRIPLET sets checked_debs to the
# paths of the two packages.

field() { dpkg-deb -f "$1" "$2"; }
check_debs() {
    local folder=$1 arch=$2 triplet=$3 runtime dev unpacked
    runtime=$(realpath "$folder/brackenfold_${version}_${arch}.deb")
    dev=$(realpath "$folder/brackenfold-dev_${version}_${arch}.deb")
    [ -f "$runtime" ] && [ -f "$dev" ] || fail "no brackenfold and brackenfold-dev $version for $arch in $folder"
    [ "$(ls "$folder"/*.deb | wc -l)" = 2 ] || fail "other packages in $folder: $(ls "$folder"/*.deb)"

    for deb in "$runtime" "$dev"; do
        [ "$(field "$deb" Version)" = "$version" ] || fail "$deb: Version is $(field "$deb" Version)"
        [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$deb: Architecture is $(field "$deb" Architecture)"
        [ "$(field "$deb" Source)" = brackenfold ] || fail "$deb: Source is $(field "$deb" Source)"
        [ -n "$(field "$deb" Maintainer)" ] && [ -n "$(field "$deb" Description)" ] \
            || fail "$deb: Maintainer or Description missing"
    done
    [ "$(field "$runtime" Package)" = brackenfold ] || fail "$runtime: Package is $(field "$runtime" Package)"
    [ "$(field "$dev" Package)" = brackenfold-dev ] || fail "$dev: Package is $(field "$dev" Package)"
    [ "$(field "$dev" Depends)" = "brackenfold (= $version)" ] || fail "$dev: Depends is $(field "$dev" Depends)"

    # Exactly these files, nothing of the tests; the header only in the dev package.
    exact_list "$(files_with "lib/$triplet" usr/ "$runtime_files"$'\n'"$debian_runtime_files")" \
        "$(dpkg-deb -c "$runtime" | awk '$1 !~ /^d/ {sub("^\\./", "", $6); print $6}')" \
        "the contents of $(basename "$runtime")"
    exact_list "$(files_with "lib/$triplet" usr/ "$dev_files"$'\n'"$debian_dev_files")" \
        "$(dpkg-deb -c "$dev" | awk '$1 !~ /^d/ {sub("^\\./", "", $6); print $6}')" \
        "the contents of $(basename "$dev")"
    dpkg-deb -c "$dev" | grep -F './usr/share/doc/brackenfold-dev -> brackenfold' >/dev/null \
        || fail "$dev: usr/share/doc/brackenfold-dev is not a link to brackenfold"

    unpacked=$(mktemp -d "$work/unpacked-$arch-XXXXXX")
    dpkg-deb -x "$runtime" "$unpacked"
    dpkg-deb -x "$dev" "$unpacked"
    local docdir=$unpacked/usr/share/doc/brackenfold newest declared
    newest=$(check_binaries "$unpacked" /usr "lib/$triplet")
    declared=$(field "$runtime" Depends | sed -nE 's/^libc6 \(>= ([0-9.]+)\)$/\1/p')
    [ "$declared" = "$(printf '%s\n' 2.17 "$newest" | sort -V | tail -1)" ] \
        || fail "$runtime: the binaries need glibc $newest, the package declares '$(field "$runtime" Depends)'"

    # The Debian changelog names this version; the manual pages the upstream one.
    zcat "$docdir/changelog.Debian.gz" | sed -n 1p | grep -F "brackenfold ($version) " >/dev/null \
        || fail "changelog.Debian.gz does not start with version $version"
    for page in brackenfold-check brackenfold-host; do
        zcat "$unpacked/usr/share/man/man1/$page.1.gz" | sed -n 1p | grep -F "\"Brackenfold $upstream\"" >/dev/null \
            || fail "manual page $page does not name version $upstream"
    done
    zcat "$unpacked/usr/share/man/man1/brackenfold-host.1.gz" \
        | grep -F "/usr/lib/${triplet//-/\\-}/brackenfold/libbrackenfold.so" >/dev/null \
        || fail "the manual page of brackenfold-host does not name the packaged module"

    # Installed documents: every relative link resolves with the runtime
    # package alone, and none sends the reader to the source tree's scripts.
    local runtime_only doc target
    runtime_only=$(mktemp -d "$work/runtime-$arch-XXXXXX")
    dpkg-deb -x "$runtime" "$runtime_only"
    for doc in "$runtime_only/usr/share/doc/brackenfold"/*.md; do
        if grep -nE '(^|[^a-z])scripts/' "$doc"; then fail "$(basename "$doc") refers to scripts that are not installed"; fi
        while IFS= read -r target; do
            case "$target" in http*|\#*) continue ;; esac
            [ -e "$(dirname "$doc")/${target%%#*}" ] || fail "$(basename "$doc") links to $target, which is not installed"
        done < <(grep -oE '\]\([^)]+\)' "$doc" | sed -E 's/^\]\((.*)\)$/\1/')
    done

    # lintian at its pedantic level, informational tags included: nothing at
    # all. Both packages at once, as one source's: the dev package's link to
    # the runtime's documents is checked against its sibling.
    # One tag is judged here instead: lintian reads a binary's misspellings
    # out of everything that looks like text, machine code included ("wTH"
    # from a jump and a prefix byte). A misspelling counts when the word is
    # in the binary's read-only data, where its texts are.
    lintian --pedantic --display-info --display-experimental \
        "$runtime" "$dev" >"$work/lintian-$arch.log" 2>&1
    : >"$work/lintian-$arch.tags"
    local spelling='^I: brackenfold: spelling-error-in-binary ([^ ]+) [^ ]+ \[([^]]+)\]$' tag
    while IFS= read -r tag; do
        if [[ $tag =~ $spelling ]]; then
            objcopy -O binary --only-section=.rodata "$unpacked/${BASH_REMATCH[2]}" "$work/rodata"
            if ! grep -qaw -- "${BASH_REMATCH[1]}" "$work/rodata"; then
                echo "package-test: not a text of the binary, passed over: $tag"
                continue
            fi
        fi
        echo "$tag" >>"$work/lintian-$arch.tags"
    done < <(grep -E '^[EWIPXO]: ' "$work/lintian-$arch.log")
    if [ -s "$work/lintian-$arch.tags" ]; then
        cat "$work/lintian-$arch.log"
        fail "lintian reports on the $arch packages"
    fi

    check_pc "$unpacked" "$unpacked/usr/lib/$triplet/pkgconfig/brackenfold.pc"
    check_tools "$unpacked/usr/bin" "$docdir" "$unpacked/usr/lib/$triplet/brackenfold/libbrackenfold.so"
    checked_debs=("$runtime" "$dev")
}

build "$i386_build" i386
check_debs "$i386_build" i386 i386-linux-gnu
i386_debs=("${checked_debs[@]}")
build "$x86_64_build" x86_64
check_debs "$x86_64_build" amd64 x86_64-linux-gnu
amd64_debs=("${checked_debs[@]}")

# ---------------------------------------------------------------------------
# RPM packages and archives: check_portable ARCH LIB BITS.

rpm_warnings=0
rpm_4_11_features="CompressedFileNames FileDigests PayloadFilesHavePrefix PayloadIsBzip2 \
PayloadIsXz PayloadIsLzma VersionedDependencies ExplicitPackageProvide PartialHardlinkSets \
ScriptletInterpreterArgs HeaderLoadSortsTags FileCaps"
check_portable() {
    local arch=$1 lib=$2 bits=$3 folder=build/portable-$4 runtime dev archive root
    build "$folder" "portable-$4"
    runtime=$folder/brackenfold-$version.$arch.rpm
    dev=$folder/brackenfold-devel-$version.$arch.rpm
    archive=$folder/brackenfold-$upstream-linux-$arch.tar.gz
    for file in "$runtime" "$dev" "$archive"; do [ -f "$file" ] || fail "$file was not built"; done

    # The files and the folders that each package owns: none of the system's.
    exact_list "$(files_with "$lib" /usr/ "$runtime_files"$'\n'"$runtime_folders")" \
        "$(rpm -qlp "$runtime" 2>/dev/null)" "the files of $(basename "$runtime")"
    exact_list "$(files_with "$lib" /usr/ "$dev_files"$'\n'"$dev_folders")" \
        "$(rpm -qlp "$dev" 2>/dev/null)" "the files of $(basename "$dev")"
    [ "$(rpm -qp --qf '%{ARCH} %{VERSION}-%{RELEASE}' "$runtime" 2>/dev/null)" = "$arch $version" ] \
        || fail "$runtime: $(rpm -qp --qf '%{ARCH} %{VERSION}-%{RELEASE}' "$runtime")"
    rpm -qpR "$dev" 2>/dev/null | grep -xF "brackenfold = $version" >/dev/null || fail "$dev does not require brackenfold = $version"
    local beyond
    beyond=$(rpm -qpR "$runtime" 2>/dev/null | sed -nE 's/.*\(GLIBC_2\.([0-9]+).*/\1/p' | awk '$1 > 17')
    [ -z "$beyond" ] || fail "$runtime requires glibc versions newer than 2.17: $(rpm -qpR "$runtime")"
    # What the rpm of CentOS 7 (4.11) must support to install them.
    local feature
    for feature in $(rpm -qpR "$runtime" "$dev" 2>/dev/null | sed -nE 's/^rpmlib\(([A-Za-z]+)\).*/\1/p'); do
        case " $rpm_4_11_features " in *" $feature "*) ;; *) fail "the $arch RPMs need rpmlib($feature), which rpm 4.11 lacks" ;; esac
    done
    [ "$(rpm -qp --qf '%{PAYLOADCOMPRESSOR}' "$runtime" 2>/dev/null)" = gzip ] || fail "$runtime: the payload is not gzip"
    local changelog
    changelog=$(rpm -qp --changelog "$runtime" 2>/dev/null)
    [[ ${changelog%%$'\n'*} == "* "*" - $version" ]] || fail "$runtime: the changelog does not start with $version"

    rpmlint -c packaging/rpmlint.toml "$runtime" "$dev" >"$work/rpmlint-$arch.log" 2>&1 \
        || { cat "$work/rpmlint-$arch.log"; fail "rpmlint reports errors on the $arch packages"; }
    grep -qE ' 0 errors, [0-9]+ warnings' "$work/rpmlint-$arch.log" \
        || { cat "$work/rpmlint-$arch.log"; fail "rpmlint reports errors on the $arch packages"; }
    rpm_warnings=$((rpm_warnings + $(sed -nE 's/.* 0 errors, ([0-9]+) warnings.*/\1/p' "$work/rpmlint-$arch.log")))

    # Installed into a scratch root, used from there.
    root=$(mktemp -d "$work/rpm-root-$arch-XXXXXX")
    rpm --root "$root" --nodeps -i "$runtime" "$dev" >"$work/rpm-$arch.log" 2>&1 \
        || { cat "$work/rpm-$arch.log"; fail "rpm could not install the $arch packages into $root"; }
    exact_list "$(files_with "$lib" /usr/ "$runtime_files"$'\n'"$dev_files")" \
        "$(cd "$root" && find usr -type f | sed 's|^|/|')" "the files installed from the $arch RPMs"
    check_binaries "$root" /usr "$lib" >/dev/null
    check_pc "$root" "$root/usr/$lib/pkgconfig/brackenfold.pc"
    check_tools "$root/usr/bin" "$root/usr/share/doc/brackenfold" "$root/usr/$lib/brackenfold/libbrackenfold.so"

    # The archive: install.sh into a prefix, and into a DESTDIR for /usr/local.
    local unpacked top prefix staged
    unpacked=$(mktemp -d "$work/archive-$arch-XXXXXX")
    tar -xzf "$archive" -C "$unpacked"
    top=$unpacked/brackenfold-$upstream-linux-$arch
    exact_list "$(files_with "$lib" "" "$runtime_files"$'\n'"$dev_files")"$'\n'"install.sh" \
        "$(cd "$top" && find . -type f | sed 's|^\./||')" "the files of $(basename "$archive")"
    prefix=$(mktemp -d "$work/prefix-$arch-XXXXXX")/opt/brackenfold
    sh "$top/install.sh" --prefix "$prefix" >"$work/install-$arch.log" 2>&1 \
        || { cat "$work/install-$arch.log"; fail "install.sh --prefix $prefix failed"; }
    exact_list "$(files_with "$lib" "$prefix/" "$runtime_files"$'\n'"$dev_files")" \
        "$(find "$prefix" -type f)" "the files that install.sh installed under $prefix"
    check_binaries "" "$prefix" "$lib" >/dev/null
    check_pc "" "$prefix/$lib/pkgconfig/brackenfold.pc"
    check_tools "$prefix/bin" "$prefix/share/doc/brackenfold" "$prefix/$lib/brackenfold/libbrackenfold.so"
    check_minimal_host "$prefix/$lib/pkgconfig/brackenfold.pc" "$prefix/share/doc/brackenfold" "$bits"
    staged=$(mktemp -d "$work/destdir-$arch-XXXXXX")
    (cd "$work" && DESTDIR=$staged dash "$top/install.sh") >"$work/install-destdir-$arch.log" 2>&1 \
        || { cat "$work/install-destdir-$arch.log"; fail "DESTDIR=$staged install.sh failed"; }
    exact_list "$(files_with "$lib" "$staged/usr/local/" "$runtime_files"$'\n'"$dev_files")" \
        "$(find "$staged" -type f)" "the files that install.sh staged under $staged"
    [ "$(pkg-config --variable=prefix "$staged/usr/local/$lib/pkgconfig/brackenfold.pc")" = /usr/local ] \
        || fail "the staged brackenfold.pc does not name /usr/local"
    [ -x "$staged/usr/local/bin/brackenfold-host" ] && [ ! -x "$staged/usr/local/share/doc/brackenfold/README.md" ] \
        || fail "install.sh did not keep the modes"
    printf '%s\n' "$runtime" "$dev" "$archive" >>"$work/portable"
}
check_portable i686 lib 32 i386
check_portable x86_64 lib64 64 x86_64

# ---------------------------------------------------------------------------
# The i386 pair installed on this machine, used and removed.

# Set aside the Brackenfold packages that are installed; cleanup puts them back.
for package in "${packages[@]}"; do
    if [ "$(state "$package" | cut -d' ' -f1)" = installed ]; then
        (cd "$work" && $SUDO dpkg-repack "$package" >"$work/repack.log" 2>&1) \
            || { cat "$work/repack.log"; fail "dpkg-repack $package failed"; }
        saved+=("$(ls "$work"/"$package"_*.deb)")
    fi
done
if [ ${#saved[@]} -gt 0 ]; then
    $SUDO apt-get remove -y -q "${packages[@]}" >"$work/remove-old.log" 2>&1 \
        || { cat "$work/remove-old.log"; fail "removing the installed Brackenfold packages failed"; }
fi

# Install nothing but the packages themselves.
pulled=$(apt-get install -s -q "${i386_debs[@]}" 2>/dev/null | sed -nE 's/^Inst ([^ ]+).*/\1/p' \
    | grep -vxE 'brackenfold(-dev)?(:i386)?' || true)
[ -z "$pulled" ] || fail "installing would also install: $pulled"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${i386_debs[@]}" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log"; fail "apt-get install failed"; }
installed=1
libdir=usr/lib/i386-linux-gnu
expected=$(files_with "lib/i386-linux-gnu" /usr/ "$runtime_files"$'\n'"$debian_runtime_files"$'\n'"$dev_files")
while IFS= read -r path; do [ -f "$path" ] || fail "$path not installed"; done <<<"$expected"
cmp -s /usr/share/doc/brackenfold/examples/Brackenfold.xml examples/Brackenfold.xml || fail "example differs"
check_tools /usr/bin /usr/share/doc/brackenfold "/$libdir/brackenfold/libbrackenfold.so"
check_minimal_host "/$libdir/pkgconfig/brackenfold.pc" /usr/share/doc/brackenfold 32
# The installed demo scenario, with the update beside it, shows every kind of message.
demo=$(run /usr/bin/brackenfold-host --dir "$work/demo" /usr/share/doc/brackenfold/examples/demo.scenario) \
    || fail "the installed demo scenario failed:"$'\n'"$demo"
for text in ' event <?xml ?><Kelm><SoftTriggers ID="2097152"><Input Number="2" Alarm="0" ' \
    ' log <?xml ?><log_msg level="75">alarm parse error ' ' announcement <?xml ?><Kelm Delta="0"><Modules>' \
    ' configuration <?xml ?><Kelm Delta="0"><SoftTriggers ID="2097152">' \
    ' event <?xml ?><Kelm><TimeTriggers ID="2097152"><Input Number="5" Alarm="0" '; do
    grep -qF -- "$text" <<<"$demo" || fail "the demo's output lacks '$text':"$'\n'"$demo"
done

$SUDO apt-get remove -y -q "${packages[@]}" >"$work/remove.log" 2>&1 \
    || { cat "$work/remove.log"; fail "apt-get remove failed"; }
installed=0
while IFS= read -r path; do [ ! -e "$path" ] || fail "$path left after removal"; done \
    <<<"$expected"$'\n'"/usr/share/doc/brackenfold-dev"
for package in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -x installed >/dev/null; then
        fail "$package still installed after removal"
    fi
done

names() { local file; for file in "$@"; do basename "$file"; done | paste -sd, | sed 's/,/, /g'; }
echo "package-test: built and checked $(names "${i386_debs[@]}") (lintian --pedantic clean," \
    "installed, used and removed${saved:+, the Brackenfold packages installed before are back})," \
    "$(names "${amd64_debs[@]}") (lintian --pedantic clean, used unpacked)," \
    "$(mapfile -t portable <"$work/portable" && names "${portable[@]}") (rpmlint 0 errors, $rpm_warnings warnings;" \
    "RPMs used from a scratch root, archives installed with install.sh and used)"
