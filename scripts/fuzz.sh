#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target, all at once, each on
# a working copy of its seed corpus in build/fuzz/corpus-work/<target>.
# Inputs are up to 64 KiB long, enough for
# nesting that escaped the parser's limit to overflow the targets' 256 KiB
# stack.
#   --smoke      20 s per target on a fresh copy of the seeds (used by test.sh)
#   --seconds N  N s per target (default 300); the working corpus is kept
#                between runs and grows
#   --workers N  N processes per target (default 1) on the one working
#                corpus, which each reloads to take up what the others found;
#                --workers TARGET=N sets it for one target (repeatable)
# Prints executions (summed over the workers) and corpus size per target;
# exits non-zero when a target finds a crash, a leak or a broken invariant,
# or when one of the inputs in fuzz/regressions/<target>/ fails. Crash inputs
# land in build/fuzz/artifacts/<target>/.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=300
smoke=0
workers=1
while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) smoke=1; seconds=20 ;;
        --seconds) seconds=${2:?--seconds needs a number}; shift ;;
        --workers)
            case "${2:?--workers needs a number}" in
                *=*) declare "workers_${2%%=*}=${2#*=}" ;;
                *) workers=$2 ;;
            esac
            shift ;;
        *) echo "usage: $0 [--smoke] [--seconds N] [--workers [TARGET=]N]..." >&2; exit 2 ;;
    esac
    shift
done

# Worker count of target $1.
workers_of() { local name="workers_$1"; echo "${!name:-$workers}"; }
build="$root/build/fuzz"

mkdir -p build
if ! cmake --preset fuzz >build/fuzz.configure.log 2>&1; then
    cat build/fuzz.configure.log; exit 1
fi
if ! cmake --build --preset fuzz >build/fuzz.build.log 2>&1; then
    grep -E "error|warning" build/fuzz.build.log | head -50; exit 1
fi
# The targets are listed once, in fuzz/CMakeLists.txt, which writes their names here.
mapfile -t targets <"$build/fuzz/targets.txt"
[ "${#targets[@]}" -gt 0 ] || { echo "fuzz.sh: no targets in $build/fuzz/targets.txt"; exit 1; }

# Undefined behaviour must end the run like a crash does.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
# The targets' working directories; a crashing target cannot remove its own.
if [ -w /dev/shm ]; then scratch=$(mktemp -d /dev/shm/brackenfold-fuzz-run-XXXXXX)
else scratch=$(mktemp -d "$build/scratch-XXXXXX"); fi
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
status=0

# Inputs that once broke a target run first, each once: they must pass.
for t in "${targets[@]}"; do
    regressions=("$root/fuzz/regressions/$t/"*)
    [ -e "${regressions[0]}" ] || continue
    if ! "$build/fuzz/$t" "${regressions[@]}" >"$build/$t.regressions.log" 2>&1; then
        status=1
        echo "$t: a regression input fails; log $build/$t.regressions.log"
        grep -a -E "^Running: |INVARIANT BROKEN|ERROR: |SUMMARY: |runtime error" \
            "$build/$t.regressions.log" | head -20
    fi
done

pids=()
for t in "${targets[@]}"; do
    corpus="$build/corpus-work/$t"
    artifacts="$build/artifacts/$t"
    [ "$smoke" -eq 1 ] && rm -rf "$corpus"
    mkdir -p "$corpus" "$artifacts"
    cp -n "$root/fuzz/corpus/$t/"* "$corpus/"
    for ((w = 1; w <= $(workers_of "$t"); ++w)); do
        "$build/fuzz/$t" "$corpus" -dict="$root/fuzz/xml.dict" -max_total_time="$seconds" \
            -max_len=65536 -timeout=25 -print_final_stats=1 -artifact_prefix="$artifacts/" \
            >"$build/$t.$w.log" 2>&1 &
        pids+=($!)
    done
done

i=0
for t in "${targets[@]}"; do
    runs=0
    failed=()
    for ((w = 1; w <= $(workers_of "$t"); ++w)); do
        log="$build/$t.$w.log"
        wait "${pids[$i]}"
        rc=$?
        i=$((i + 1))
        n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        runs=$((runs + ${n:-0}))
        if [ "$rc" -ne 0 ]; then
            failed+=("$log")
            echo "$t: worker $w FAILED (exit $rc) after ${n:-?} executions; log $log"
            grep -a -E "INVARIANT BROKEN|ERROR: |SUMMARY: |runtime error|Test unit written" "$log" | head -20
        fi
    done
    files=$(find "$build/corpus-work/$t" -type f | wc -l)
    bytes=$(du -sb "$build/corpus-work/$t" | cut -f1)
    if [ ${#failed[@]} -eq 0 ]; then
        echo "$t: ${runs} executions in ${seconds} s on $(workers_of "$t") worker(s), corpus ${files} files (${bytes} bytes)"
    else
        status=1
    fi
done
exit $status
