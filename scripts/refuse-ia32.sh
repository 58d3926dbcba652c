#!/usr/bin/env bash
# Makes this machine's kernel refuse i386 programs as a kernel without IA-32
# emulation does (execve fails with ENOEXEC, "Exec format error"), to try the
# emulated i386 paths on a machine that runs them natively. Needs root; lasts
# until `off` or the next boot.
#   bash scripts/refuse-ia32.sh on|off
#
# A binfmt_misc entry takes every i386 ELF executable and shared object,
# whatever its padding bytes, for an interpreter that no loader accepts: the
# exec then fails with ENOEXEC, as with IA-32 emulation off. An entry for
# qemu-i386 registered after it (binfmt_misc tries the newest first) runs them
# again, as it would on such a kernel.
set -euo pipefail
binfmt=/proc/sys/fs/binfmt_misc
[ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
case "${1:-}" in
on)
    [ ! -e "$binfmt/refuse-ia32" ] || exit 0
    printf 'not a program\0' >/run/brackenfold-refuse-ia32
    chmod 0755 /run/brackenfold-refuse-ia32
    printf '%s' ':refuse-ia32:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\x00\x00\x00\x00\x00\x00\x00\x00\xfe\xff\xff\xff:/run/brackenfold-refuse-ia32:' \
        >"$binfmt/register" ;;
off)
    if [ -e "$binfmt/refuse-ia32" ]; then echo -1 >"$binfmt/refuse-ia32"; fi
    rm -f /run/brackenfold-refuse-ia32 ;;
*)
    echo "usage: bash scripts/refuse-ia32.sh on|off" >&2; exit 2 ;;
esac
