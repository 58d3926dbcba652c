#!/usr/bin/env bash
# Says how this machine runs i386 programs, on two lines: a word, then the
# one line that the demo and the test command print (empty when native).
#   native     the kernel runs them
#   binfmt     they run under qemu-i386, registered with binfmt_misc
#   emulator   the kernel refuses them and nothing is registered: run each as
#              `qemu-i386 PROGRAM ...`
#   none       the kernel refuses them and there is no qemu-i386 (or no
#              compiler for them yet)
#
#   bash scripts/i386-mode.sh
#
# It builds two tiny static i386 programs. The second differs only in a
# padding byte of its ELF identification, which the kernel's loader ignores
# and every binfmt_misc pattern for i386 compares: it reaches the kernel
# itself, so "the kernel refuses 32-bit code" is a finding, not a guess.
set -uo pipefail

work=$(mktemp -d "${TMPDIR:-/tmp}/brackenfold-i386-mode-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

say() { printf '%s\n%s\n' "$1" "$2"; exit 0; }

cat >"$work/probe.c" <<'EOF'
void _start(void) { __asm__ volatile("movl $1, %eax\n\txorl %ebx, %ebx\n\tint $0x80"); }
EOF
if ! gcc -m32 -static -nostdlib -o "$work/probe" "$work/probe.c" 2>"$work/gcc.log"; then
    say none "i386 programs cannot be built here yet: gcc -m32 failed (scripts/install-deps.sh installs gcc-multilib)"
fi
cp "$work/probe" "$work/kernel-probe"
printf '\001' | dd of="$work/kernel-probe" bs=1 seek=15 conv=notrunc status=none

registered() {
    local entry
    [ "$(cat /proc/sys/fs/binfmt_misc/status 2>/dev/null)" = enabled ] || return 1
    for entry in /proc/sys/fs/binfmt_misc/*; do
        case "${entry##*/}" in register | status) continue ;; esac
        grep -qx enabled "$entry" 2>/dev/null && grep -q '^interpreter .*qemu-i386' "$entry" 2>/dev/null && return 0
    done
    return 1
}

if "$work/kernel-probe" 2>/dev/null; then kernel=runs; else kernel=refuses; fi
if "$work/probe" 2>/dev/null; then
    if registered; then
        if [ "$kernel" = refuses ]; then
            say binfmt "i386 programs run under qemu-i386: the kernel refuses 32-bit code"
        fi
        say binfmt "i386 programs run under qemu-i386: it is registered for them with binfmt_misc"
    fi
    say native ""
fi
if command -v qemu-i386 >/dev/null && qemu-i386 "$work/probe" 2>/dev/null; then
    say emulator "i386 programs run under qemu-i386: the kernel refuses 32-bit code"
fi
say none "the kernel refuses 32-bit code and qemu-i386 is missing (scripts/install-deps.sh installs qemu-user)"
