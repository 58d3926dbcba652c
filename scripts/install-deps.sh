#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages, and fetches
# the source package of the installed libtinyxml-dev, which the build compiles
# with the project's own patch (third_party/tinyxml/). Idempotent: packages
# already present are skipped, apt-get update runs only when needed, and a
# source tree already extracted from verified files is kept.
#
# Where the kernel refuses 32-bit code (IA-32 emulation off), i386 programs
# run under Debian's qemu-user: it is installed, and with root (or sudo)
# registered for i386 ELF files with binfmt_misc, so that every i386 program
# runs unchanged (the registration lasts until the next boot). Where it
# cannot be registered, or with BRACKENFOLD_QEMU_BINFMT=no (a machine-wide
# registration is not wanted), the i386 builds name qemu-i386 as the emulator
# of their tests (scripts/i386-mode.sh says which).
set -euo pipefail
here=$(dirname "$0")

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  g++ g++-multilib cmake make file binutils
  libtinyxml-dev libtinyxml-dev:i386
  libgtest-dev libgtest-dev:i386 libgmock-dev libgmock-dev:i386
  libbenchmark-dev libbenchmark-dev:i386
  libc6-dev:i386 libstdc++-12-dev:i386
  clang libclang-rt-14-dev
  faketime libfaketime
  tzdata
  lintian dpkg-repack
  rpm rpmlint pkgconf
  dpkg-dev patch
)

if ! dpkg --print-foreign-architectures | grep -x i386 >/dev/null; then
  $SUDO dpkg --add-architecture i386
  NEED_UPDATE=1
fi

# install_packages NAME...: those of them that are not installed yet.
install_packages() {
    local missing=() p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    # Package lists are stale after adding an architecture, or absent on a fresh machine.
    if [ "${NEED_UPDATE:-0}" = 1 ] || [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ] \
       || ! apt-cache show libtinyxml-dev:i386 >/dev/null 2>&1; then
        $SUDO apt-get update -q
        NEED_UPDATE=0
    fi
    echo "install-deps: installing ${missing[*]}"
    installed_any=1
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The pattern of i386 ELF executables and shared objects, as Debian's
# qemu-user-binfmt registers it.
I386_MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
I386_MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# Registers qemu-i386 for i386 programs, mounting binfmt_misc when absent.
# Fails, with the reason in $unregistered, where that takes root that this
# user has not got or where the machine (a container, say) does not allow it.
register_qemu() {
    local binfmt=/proc/sys/fs/binfmt_misc qemu
    qemu=$(command -v qemu-i386) || { unregistered="qemu-i386 is missing"; return 1; }
    if [ "${BRACKENFOLD_QEMU_BINFMT:-}" = no ]; then unregistered="BRACKENFOLD_QEMU_BINFMT=no"; return 1; fi
    if [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then
        unregistered="that takes root"; return 1
    fi
    if [ ! -e "$binfmt/register" ] && ! $SUDO mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null; then
        unregistered="binfmt_misc cannot be mounted here"; return 1
    fi
    # An entry of that name that did not run the probe (disabled, or an
    # interpreter that is gone) is replaced.
    if [ -e "$binfmt/qemu-i386" ] && ! echo -1 | $SUDO tee "$binfmt/qemu-i386" >/dev/null 2>&1; then
        unregistered="the entry qemu-i386 of binfmt_misc cannot be replaced"; return 1
    fi
    if ! printf '%s' ":qemu-i386:M::${I386_MAGIC}:${I386_MASK}:${qemu}:" | $SUDO tee "$binfmt/register" >/dev/null 2>&1; then
        unregistered="binfmt_misc refused the entry"; return 1
    fi
}

installed_any=0
install_packages "${PACKAGES[@]}"
[ "$installed_any" = 1 ] || echo "install-deps: all dependencies present"

# Read whole, not through head: a reader that left early would end the
# script's second line with SIGPIPE, and this script with it.
{ read -r mode; read -r note; } < <(bash "$here/i386-mode.sh")
if [ "$mode" = emulator ] || [ "$mode" = none ]; then
    install_packages qemu-user
    if register_qemu; then
        echo "install-deps: registered qemu-i386 for i386 programs with binfmt_misc"
    else
        echo "install-deps: qemu-i386 is not registered with binfmt_misc (${unregistered}): the i386 builds name it as their tests' emulator"
    fi
fi
# The demo and the test command say how i386 programs run; here only when
# they cannot.
{ read -r mode; read -r note; } < <(bash "$here/i386-mode.sh")
if [ "$mode" = none ]; then
    echo "install-deps: i386 programs cannot run here: $note" >&2
    exit 1
fi

bash "$here/fetch-tinyxml-source.sh"
