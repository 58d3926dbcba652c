#!/usr/bin/env bash
# The main job: installs the dependencies, builds the shipping i386 module and
# its stand-in host, and runs the host through the demo scenario in a fresh
# working directory, printing each step before the messages it causes. The
# directory is removed at the end. Extra arguments go to the host (for
# example --json).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset i386 >/dev/null
cmake --build --preset i386 -j "$(nproc)" >/dev/null
echo "module: $(pwd)/build/i386/plugin/libbrackenfold.so"
workdir=$(mktemp -d /tmp/brackenfold-demo-XXXXXX)
trap 'rm -rf "$workdir"' EXIT
echo "working directory: ${workdir} (removed at the end)"
build/i386/host/brackenfold-host --module build/i386/plugin/libbrackenfold.so \
    --dir "$workdir" --echo "$@" examples/demo.scenario
