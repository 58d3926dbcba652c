#!/usr/bin/env bash
# The whole test suite: installs the dependencies, then builds and tests the
# x86_64, i386, AddressSanitizer+UBSan, ThreadSanitizer and clang (lock
# annotations checked) configurations, runs the package test, each fuzz
# target briefly and the benchmarks once as a smoke run, and ends with one
# summary line: "N passed, N failed, N skipped". Warnings are errors here.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1
# Where the kernel refuses 32-bit code the i386 configuration runs emulated,
# and says so here and in the summary.
{ read -r i386_mode; read -r i386_note; } < <(bash scripts/i386-mode.sh)
[ -z "$i386_note" ] || echo "$i386_note"

# The run's own temporary folder, handed to everything below as $TMPDIR (each
# test program gets a folder of its own inside, see tests/private_tmp.sh).
# The run must end with it empty and with none of its processes left; the
# mark in the environment finds them wherever they were reparented.
suite_tmp=$(mktemp -d "${TMPDIR:-/tmp}/brackenfold-suite-XXXXXX") || exit 1
chmod 0711 "$suite_tmp"
export TMPDIR=$suite_tmp BRACKENFOLD_SUITE=$suite_tmp
export BRACKENFOLD_WERROR=ON
jobs=$(nproc)

passed=0
failed=0
skipped=0
summary=()
status=0

# The lines of a build or configure log that say why it failed: CMake's
# errors with the lines that go with them, the compiler's and the linker's
# errors, and make's own.
why_failed() {
    awk '
        /CMake Error/ { block = 1 }
        block { print; if ($0 == "" && ++blank == 2) { block = 0; blank = 0 }; next }
        /(^|[^[:alnum:]_])(fatal )?error:|undefined reference|ld returned|\*\*\* \[|Error [0-9]+|terminated due to timeout/ { print }
    ' "$1" | head -60
}

# A configuration counts once among the failed when it does not configure,
# build, or run its tests.
config_failed() {
    summary+=("$1: $2"); failed=$((failed + 1)); status=1
}

# Where the time went, one entry per configuration and stage.
times=()
took() { local s=$((SECONDS - $1)); printf '%dm%02ds' $((s / 60)) $((s % 60)); }

run_suite() {
    local preset=$1 name=$1 start=$SECONDS built
    if [ "$preset" = i386 ] && [ "$i386_mode" != native ]; then name="i386 (emulated)"; fi
    echo "=== ${name}: configure and build"
    if ! cmake --preset "$preset" >"build/${preset}.configure.log" 2>&1; then
        why_failed "build/${preset}.configure.log"
        config_failed "$name" "configure failed (log build/${preset}.configure.log)"; return
    fi
    if ! cmake --build --preset "$preset" -j "$jobs" >"build/${preset}.build.log" 2>&1; then
        why_failed "build/${preset}.build.log"
        config_failed "$name" "build failed (log build/${preset}.build.log)"; return
    fi
    built=$SECONDS
    echo "=== ${name}: test"
    local log="build/${preset}.test.log"
    ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log" | grep -vE "^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^ +Start +[0-9]+: " || true
    local line
    line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$log" | tail -1)
    if [ -z "$line" ]; then
        config_failed "$name" "its tests did not run (log ${log})"; return
    fi
    # A test program whose tests could not be listed adds none of them.
    if grep -qE "CMake Error|_NOT_BUILT" "$log"; then
        why_failed "$log"
        config_failed "$name" "tests of a program could not be listed (log ${log})"
    fi
    local total bad skip
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
    # ctest counts a skipped test among the passed ones and lists it under
    # "The following tests did not run" as "(Skipped)" or "(Disabled)".
    skip=$(grep -cE '^[[:space:]]*[0-9]+ - .* \((Skipped|Disabled)\)$' "$log" || true)
    # Each skipped test's reason: the line after GoogleTest's "Skipped" in
    # the test's output.
    awk -v preset="$name" '
        /^[0-9]+\/[0-9]+ Testing: / { name = $3; reason = ""; take = 0; next }
        take == 1 { reason = $0; take = 2; next }
        /: Skipped$/ { if (take == 0) take = 1; next }
        $0 ~ "^\\[  SKIPPED \\] " && index($0, name " (") { print preset "\t" name "\t" reason }
    ' "build/${preset}/Testing/Temporary/LastTest.log" >>build/skipped.tsv
    passed=$((passed + total - bad - skip))
    failed=$((failed + bad))
    skipped=$((skipped + skip))
    [ "$bad" -eq 0 ] || status=1
    summary+=("${name}: $((total - bad - skip)) passed, ${bad} failed, ${skip} skipped (of ${total})")
    times+=("${name} $(took "$start") (tests $(took "$built"))")
}

mkdir -p build
: >build/skipped.tsv
for preset in x86_64 i386 asan tsan clang; do
    run_suite "$preset"
done
# A stage that cannot run (its script missing) fails; nothing is skipped silently.
run_stage() {
    local name=$1 what=$2 log=$3 script=$4 start=$SECONDS
    shift 4
    echo "=== ${name}: ${what}"
    run_stage_once "$name" "$log" "$script" "$@"
    times+=("${name} $(took "$start")")
}
run_stage_once() {
    local name=$1 log=$2 script=$3
    shift 3
    if [ ! -f "$script" ]; then
        summary+=("${name}: ${script} is missing"); failed=$((failed + 1)); status=1; return
    fi
    if [ -n "$log" ]; then
        if bash "$script" "$@" >"$log" 2>&1; then
            summary+=("${name}: $(tail -1 "$log")"); passed=$((passed + 1))
        else
            tail -20 "$log"
            summary+=("${name}: failed (log ${log})"); failed=$((failed + 1)); status=1
        fi
    elif bash "$script" "$@"; then
        summary+=("${name}: passed"); passed=$((passed + 1))
    else
        summary+=("${name}: failed"); failed=$((failed + 1)); status=1
    fi
}

run_stage layers "includes follow the layers" build/check-layers.log scripts/check-layers.sh
# The package script holds /run/lock/brackenfold-package.lock for its whole run.
run_stage package "build and check the Debian, RPM and .tar.gz packages" build/package-test.log \
    scripts/package-test.sh build/i386
run_stage fuzz "short runs" "" scripts/fuzz.sh --smoke
run_stage bench "smoke run" build/bench-smoke.log scripts/bench.sh --smoke

# Searched without the mark, and leaving out this script and the subshell
# that asks, so that the search does not find itself.
leftover_processes() {
    env -u BRACKENFOLD_SUITE bash -c '
        for f in $(grep -lzxF "BRACKENFOLD_SUITE=$1" /proc/[0-9]*/environ 2>/dev/null); do
            pid=${f#/proc/}; pid=${pid%/environ}
            [ "$pid" = "$2" ] || [ "$pid" = "$PPID" ] || echo "$pid"
        done' _ "$suite_tmp" "$$"
}
echo "=== cleanup: nothing left behind"
left_files=$(find "$suite_tmp" -mindepth 1 -maxdepth 1 | head -10)
left_pids=$(leftover_processes)
left=()
if [ -n "$left_pids" ]; then
    for pid in $left_pids; do
        echo "still running: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
        kill -KILL "$pid" 2>/dev/null
    done
    left+=("$(wc -w <<<"$left_pids") process(es) left running (killed)")
fi
if [ -n "$left_files" ]; then
    echo "left in ${suite_tmp}:"
    printf '  %s\n' $left_files
    left+=("files left in ${suite_tmp} (listed above)")
fi
if [ ${#left[@]} -gt 0 ]; then
    summary+=("cleanup: failed: $(printf '%s; ' "${left[@]}" | sed 's/; $//')"); failed=$((failed + 1)); status=1
else
    summary+=("cleanup: nothing left in ${suite_tmp}, no process left running"); passed=$((passed + 1))
fi
chmod -R u+rwX "$suite_tmp" 2>/dev/null
rm -rf "$suite_tmp"

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
if [ -s build/skipped.tsv ]; then
    echo "skipped, each once, with its reason and the configurations that skipped it:"
    awk -F '\t' '
        { key = $2 "\t" $3; if (!(key in where)) { order[++n] = key; where[key] = $1 }
          else where[key] = where[key] ", " $1 }
        END { for (i = 1; i <= n; i++) { split(order[i], f, "\t");
                  printf "  %s: %s (%s)\n", f[1], f[2] == "" ? "no reason given" : f[2], where[order[i]] } }
    ' build/skipped.tsv
fi
echo "time: $(printf '%s, ' "${times[@]}" | sed 's/, $//'); in all $(took 0)"
echo "${passed} passed, ${failed} failed, ${skipped} skipped"
exit $status
