#!/usr/bin/env bash
# The main job: installs the dependencies, builds the shipping i386 module, the
# tap and the stand-in host (nothing else), and runs the host through the demo
# scenario in a fresh
# working directory, printing each step before the messages it causes. Then
# it shows the configuration file that the module saved at Close and ends
# with one line that says what was shown, after recording the demo through
# the tap and replaying it (0 differences, then one edited message: one
# difference). The directory is removed at the end. Extra arguments go to the host (for example --json).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# Where the kernel refuses 32-bit code the host runs under qemu-i386: through
# binfmt_misc, or named here when nothing is registered.
{ read -r i386_mode; read -r i386_note; } < <(bash scripts/i386-mode.sh)
[ -z "$i386_note" ] || echo "$i386_note"
host=(build/i386/host/brackenfold-host)
if [ "$i386_mode" = emulator ]; then host=("$(command -v qemu-i386)" "${host[@]}"); fi
mkdir -p build
if ! { cmake --preset i386 &&
       cmake --build --preset i386 -j "$(nproc)" --target brackenfold brackenfold-tap brackenfold-host; } \
        >build/demo.build.log 2>&1; then
    grep -E -A5 "CMake Error|(fatal )?error:|undefined reference" build/demo.build.log | head -40 >&2
    echo "demo: the build failed (log build/demo.build.log)" >&2
    exit 1
fi
echo "module: $(pwd)/build/i386/plugin/libbrackenfold.so"
workdir=$(mktemp -d -t brackenfold-demo-XXXXXX)
trap 'rm -rf "$workdir"' EXIT
echo "working directory: ${workdir} (removed at the end)"
"${host[@]}" --module build/i386/plugin/libbrackenfold.so \
    --dir "$workdir" --echo "$@" examples/demo.scenario
echo
echo "The configuration file as the module saved it at Close, ${workdir}/Brackenfold.xml:"
sed 's/^/    /' "$workdir/Brackenfold.xml"

# The loop of record and replay: the demo through the tap on the virtual clock
# (no waiting), replayed against the module, then a trace with one message
# edited, which the replay lists as a difference.
echo
echo "The demo recorded through the tap on the virtual clock and replayed against the module:"
BRACKENFOLD_TAP_TRACE="$workdir/demo.trace" "${host[@]}" \
    --module build/i386/plugin/libbrackenfold-tap.so --dir "$workdir/recorded" \
    --virtual-clock examples/demo.scenario >/dev/null
"${host[@]}" --replay "$workdir/demo.trace" --module build/i386/plugin/libbrackenfold.so \
    | sed 's/^/    /'
echo "The same trace with the log record's text edited:"
sed 's/alarm parse error/alarm parse failure/' "$workdir/demo.trace" >"$workdir/edited.trace"
status=0
replay=$("${host[@]}" --replay "$workdir/edited.trace" \
    --module build/i386/plugin/libbrackenfold.so) || status=$?
sed 's/^/    /' <<<"$replay"
[ "$status" -eq 1 ] || { echo "the edited trace replayed with exit $status, not 1" >&2; exit 1; }
echo
echo "Demo done: every kind of message was shown, and the demo replayed with no difference;" \
    "the module worked in ${workdir}, now removed."
