#!/usr/bin/env bash
# The main job: installs the dependencies, builds the shipping i386 module and
# its stand-in host, and runs the host through the demo scenario in a fresh
# working directory, printing each step before the messages it causes. Then
# it shows the configuration file that the module saved at Close and ends
# with one line that says what was shown. The directory is removed at the
# end. Extra arguments go to the host (for example --json).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset i386 >/dev/null
cmake --build --preset i386 -j "$(nproc)" >/dev/null
echo "module: $(pwd)/build/i386/plugin/libbrackenfold.so"
workdir=$(mktemp -d -t brackenfold-demo-XXXXXX)
trap 'rm -rf "$workdir"' EXIT
echo "working directory: ${workdir} (removed at the end)"
build/i386/host/brackenfold-host --module build/i386/plugin/libbrackenfold.so \
    --dir "$workdir" --echo "$@" examples/demo.scenario
echo
echo "The configuration file as the module saved it at Close, ${workdir}/Brackenfold.xml:"
sed 's/^/    /' "$workdir/Brackenfold.xml"
echo
echo "Demo done: every kind of message was shown; the module worked in ${workdir}, now removed."
