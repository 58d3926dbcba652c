#!/usr/bin/env bash
# Fetches the Debian source package of the installed libtinyxml-dev (same
# version, Debian's patches and security fixes) from the source archive of the
# mirrors that this machine's apt already uses, checks every file against the
# SHA-256 sums of the .dsc and extracts it with dpkg-source into
#   build/third_party/tinyxml/source   (Debian's patches applied)
# for cmake/tinyxml.cmake. apt runs on a private source list and private state
# and cache folders under build/third_party/tinyxml/apt: the system's lists are
# neither read for this nor changed. Idempotent: nothing is fetched when the
# tree of the installed version is there and its files still verify.
set -euo pipefail
cd "$(dirname "$0")/.."

root="$PWD/build/third_party/tinyxml"
apt_dir="$root/apt"
download="$root/download"
source_dir="$root/source"
stamp="$root/source.version"

say() { echo "fetch-tinyxml-source: $*"; }
fail() { echo "fetch-tinyxml-source: $*" >&2; exit 1; }

native="libtinyxml-dev:$(dpkg --print-architecture)"
version=$(dpkg-query -W -f='${Version}' "$native" 2>/dev/null) || fail "$native is not installed"
package=$(dpkg-query -W -f='${source:Package}' "$native")
# The i386 build is compared with Debian's i386 archive: the two must agree.
if foreign=$(dpkg-query -W -f='${Version}' libtinyxml-dev:i386 2>/dev/null) &&
    [ -n "$foreign" ] && [ "$foreign" != "$version" ]; then
    fail "libtinyxml-dev:i386 is $foreign, $native is $version: install one version for both"
fi
dsc="$download/${package}_${version#*:}.dsc"

# Every file that the .dsc names, with its size, checked against its SHA-256.
verify() {
    [ -f "$dsc" ] || return 1
    grep -q "^Version: ${version}\$" "$dsc" || return 1
    local sums
    sums=$(awk '/^Checksums-Sha256:/ { on = 1; next } on && /^ / { print $1, $2, $3; next } { on = 0 }' "$dsc")
    [ -n "$sums" ] || return 1
    local sum size name
    while read -r sum size name; do
        [ -f "$download/$name" ] || return 1
        [ "$(stat -c %s "$download/$name")" = "$size" ] || return 1
        [ "$(sha256sum "$download/$name" | cut -d' ' -f1)" = "$sum" ] || return 1
    done <<<"$sums"
}

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && [ -d "$source_dir" ] && verify; then
    say "TinyXML source $version present and verified"
    exit 0
fi

# deb-src lines for every "deb" source of the machine, one-line and deb822.
source_lines() {
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$file"
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk '
            function flush(   n, uris, suites, i, j, options) {
                if (types ~ /(^| )deb( |$)/ && enabled != "no" && uri != "" && suite != "") {
                    options = keyring != "" ? "[signed-by=" keyring "] " : ""
                    n = split(uri, uris, " "); split(suite, suites, " ")
                    for (i = 1; i <= n; ++i)
                        for (j = 1; j in suites; ++j)
                            print "deb-src " options uris[i] " " suites[j] " " components
                }
                types = uri = suite = components = keyring = enabled = ""; key = ""
            }
            /^#/ { next }
            /^[[:space:]]*$/ { flush(); next }
            /^[[:space:]]/ { next }   # continuation lines (an inline key block)
            {
                key = tolower($1); sub(/:$/, "", key)
                value = $0; sub(/^[^:]*:[[:space:]]*/, "", value); sub(/[[:space:]]+$/, "", value)
                if (key == "types") types = value
                else if (key == "uris") uri = value
                else if (key == "suites") suite = value
                else if (key == "components") components = value
                else if (key == "enabled") enabled = tolower(value)
                else if (key == "signed-by" && value ~ /^\//) keyring = value
            }
            END { flush() }
        ' "$file"
    done
}

mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$download"
source_lines | sort -u >"$apt_dir/sources.list"
[ -s "$apt_dir/sources.list" ] || fail "no deb source found in /etc/apt to derive a source archive from"

apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
)
# As root apt would drop to its sandbox user, who cannot enter the build tree.
if [ "$(id -u)" -eq 0 ]; then apt_options+=(-o "APT::Sandbox::User=root"); fi

if ! verify; then
    say "fetching ${package} ${version} from the source archive"
    apt-get "${apt_options[@]}" -q update >"$apt_dir/update.log" 2>&1 ||
        { cat "$apt_dir/update.log"; fail "apt-get update of the private source list failed"; }
    rm -f "$download"/*
    (cd "$download" && apt-get "${apt_options[@]}" -q source --download-only "${package}=${version}") \
        >"$apt_dir/source.log" 2>&1 ||
        { cat "$apt_dir/source.log"; fail "apt-get source ${package}=${version} failed"; }
    verify || fail "the fetched files do not match the SHA-256 sums of $(basename "$dsc")"
fi

rm -rf "$source_dir" "$root/source.partial"
dpkg-source -x "$dsc" "$root/source.partial" >"$apt_dir/extract.log" 2>&1 ||
    { cat "$apt_dir/extract.log"; fail "dpkg-source -x failed"; }
mv "$root/source.partial" "$source_dir"
# dpkg-source leaves a copy of the upstream tarball beside the tree.
rm -f "$root"/*.orig.tar.*
echo "$version" >"$stamp"
say "TinyXML source $version extracted with Debian's patches: $(sed -nE 's/^dpkg-source: info: applying (.*)/\1/p' "$apt_dir/extract.log" | tr '\n' ' ')"
