#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages, and fetches
# the source package of the installed libtinyxml-dev, which the build compiles
# with the project's own patch (third_party/tinyxml/). Idempotent: packages
# already present are skipped, apt-get update runs only when needed, and a
# source tree already extracted from verified files is kept.
set -euo pipefail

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

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "install ok installed" >/dev/null; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all dependencies present"
else
  # Package lists are stale after adding an architecture, or absent on a fresh machine.
  if [ "${NEED_UPDATE:-0}" = 1 ] || [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ] \
     || ! apt-cache show libtinyxml-dev:i386 >/dev/null 2>&1; then
    $SUDO apt-get update -q
  fi

  echo "install-deps: installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

bash "$(dirname "$0")/fetch-tinyxml-source.sh"
