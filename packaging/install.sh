#!/bin/sh
# Installs Brackenfold from the unpacked archive that holds this script, in the
# layout of the RPM packages under PREFIX (default /usr/local):
#   PREFIX/bin/brackenfold-check, PREFIX/bin/brackenfold-host
#   PREFIX/LIB/brackenfold/libbrackenfold.so      LIB: lib (i686) or lib64 (x86_64)
#   PREFIX/LIB/pkgconfig/brackenfold.pc           naming PREFIX
#   PREFIX/include/brackenfold/host_interface.h
#   PREFIX/share/man/man1/, PREFIX/share/doc/brackenfold/
#
#   sh install.sh [--prefix PREFIX] [--destdir DESTDIR]
#
# PREFIX and DESTDIR may also come from the environment; the options win.
# DESTDIR stages the files under DESTDIR/PREFIX (a scratch root, a package
# build); the installed files still name PREFIX alone. Each file is written
# beside its place and renamed over it, so a host that has the old module
# loaded keeps running on it. Exit status: 0 installed, 1 failed, 2 usage.
set -eu

usage() {
    echo "usage: sh install.sh [--prefix PREFIX] [--destdir DESTDIR]" >&2
    exit 2
}
fail() {
    echo "install.sh: $*" >&2
    exit 1
}

prefix=${PREFIX:-/usr/local}
destdir=${DESTDIR:-}
while [ $# -gt 0 ]; do
    case $1 in
        --prefix) [ $# -ge 2 ] || usage; prefix=$2; shift 2 ;;
        --prefix=*) prefix=${1#--prefix=}; shift ;;
        --destdir) [ $# -ge 2 ] || usage; destdir=$2; shift 2 ;;
        --destdir=*) destdir=${1#--destdir=}; shift ;;
        -h | --help)
            echo "usage: sh install.sh [--prefix PREFIX] [--destdir DESTDIR]"
            echo "Installs Brackenfold under DESTDIR/PREFIX (default PREFIX /usr/local)."
            exit 0 ;;
        *) usage ;;
    esac
done
case $prefix in
    /*) ;;
    *) fail "the prefix must be an absolute path, not '$prefix'" ;;
esac
# Trailing slashes go: "/usr/local/" is /usr/local, "/" the root itself ("").
while [ "${prefix%/}" != "$prefix" ]; do prefix=${prefix%/}; done
while [ "${destdir%/}" != "$destdir" ]; do destdir=${destdir%/}; done

archive=$(cd "$(dirname "$0")" && pwd)
cd "$archive"
if [ ! -f bin/brackenfold-check ] || [ ! -f bin/brackenfold-host ]; then
    fail "no Brackenfold archive around $archive/install.sh"
fi

# The archive's own names have no blanks: word splitting of the list is safe.
files=$(for top in bin include lib lib64 share; do
    if [ -d "$top" ]; then find "$top" -type f; fi
done | LC_ALL=C sort)
count=0
module=
for file in $files; do
    target=$destdir$prefix/$file
    mkdir -p "$(dirname "$target")" || fail "cannot create the folder of $target"
    partial=$target.install-$$
    case $file in
        */pkgconfig/*.pc)
            BRACKENFOLD_PREFIX=$prefix awk \
                '/^prefix=/ { print "prefix=" ENVIRON["BRACKENFOLD_PREFIX"]; next } { print }' \
                "$file" >"$partial" || fail "cannot write $partial"
            ;;
        *) cp "$file" "$partial" || fail "cannot write $partial" ;;
    esac
    # The archive's modes: the programs executable, everything else not.
    if [ -x "$file" ]; then mode=755; else mode=644; fi
    case $file in */brackenfold/libbrackenfold.so) module=$prefix/$file ;; esac
    if ! { chmod "$mode" "$partial" && mv -f "$partial" "$target"; }; then
        rm -f "$partial"
        fail "cannot install $target"
    fi
    count=$((count + 1))
done

[ -n "$module" ] || fail "the archive holds no module"
echo "install.sh: $count files installed under ${destdir}${prefix:-/}; the module is $module"
