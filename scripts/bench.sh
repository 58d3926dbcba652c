#!/usr/bin/env bash
# Builds the bench preset, runs the benchmarks and prints every figure beside
# its floor (the same work done by TinyXML, std::map or the C library alone,
# measured in the same run) with the ratio and the goal.
#   scripts/bench.sh          full run: every size, 5 interleaved repetitions, medians
#   scripts/bench.sh --smoke  smallest sizes, a moment each (well under 30 s)
# Times are reported, never judged: the exit status says only whether it ran.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; fi
jobs=$(nproc)
mkdir -p build

cmake --preset bench >build/bench.configure.log 2>&1 || { cat build/bench.configure.log; exit 1; }
cmake --build --preset bench -j "$jobs" --target brackenfold_bench brackenfold \
    >build/bench.build.log 2>&1 || { tail -50 build/bench.build.log; exit 1; }

# The shipped module on both architectures, as the x86_64 and i386 presets
# build it. The full run builds it in private directories, so that the size
# is that of this source tree; the smoke run reads what the presets left.
libraries=()
for arch in x86_64 i386; do
    if [ "$smoke" -eq 1 ]; then
        lib="build/${arch}/plugin/libbrackenfold.so"
    else
        dir="/tmp/bench-lib-${arch}"
        toolchain=()
        if [ "$arch" = i386 ]; then toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i386.cmake"); fi
        if cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRACKENFOLD_BUILD_TESTS=OFF \
                "${toolchain[@]}" >"build/bench-lib-${arch}.log" 2>&1 &&
            cmake --build "$dir" -j "$jobs" --target brackenfold >>"build/bench-lib-${arch}.log" 2>&1; then
            lib="${dir}/plugin/libbrackenfold.so"
        else
            echo "note: the ${arch} module did not build (see build/bench-lib-${arch}.log)"
            lib=""
        fi
    fi
    libraries+=("${arch}=${lib}")
done

if [ "$smoke" -eq 1 ]; then
    flags=(--smoke --benchmark_min_time=0.01)
else
    flags=(--benchmark_min_time=0.5 --benchmark_min_warmup_time=0.1 --benchmark_repetitions=5
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
fi
results="$PWD/build/bench/results.json"
# The configuration file lands on the same file system as the build tree.
BRACKENFOLD_BENCH_DIR="$PWD/build/bench" build/bench/bench/brackenfold_bench "${flags[@]}" \
    --benchmark_out="$results" --benchmark_out_format=json

python3 - "$results" "${libraries[@]}" <<'PY'
import json, os, re, subprocess, sys, tempfile

data = json.load(open(sys.argv[1]))
scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
runs = {}
for b in data["benchmarks"]:
    if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
        continue
    b["ns"] = b["real_time"] * scale[b["time_unit"]]
    runs[b["run_name"]] = b

def ns(name):
    return runs[name]["ns"] if name in runs else None

def fmt_time(v):
    if v is None: return "-"
    if v < 1e3: return f"{v:.1f} ns"
    if v < 1e6: return f"{v / 1e3:.2f} µs"
    return f"{v / 1e6:.2f} ms"

rows = []
def row(number, figure, module, floor, ratio, goal, met):
    rows.append((number, figure, module, floor, ratio, goal, met))

def ratio_row(number, figure, m, f, limit, per=1):
    if m is None or f is None: return
    r = m / f
    row(number, figure, fmt_time(m / per), fmt_time(f / per), f"{r:.2f}×", f"≤ {limit}×",
        "yes" if r <= limit else "no")

ratio_row("1", "Write: refresh of a trigger that is on", ns("write_refresh_module"), ns("write_refresh_floor"), 1.2)
ratio_row("2", "Write: on then off (two events)", ns("write_on_off_module"), ns("write_on_off_floor"), 1.3)

sizes = sorted(int(n.split("/")[1]) for n in runs if n.startswith("pass_module/"))
for n in sizes:
    ratio_row("3", f"Worker pass over {n:,} soft + {n:,} time, per trigger",
              ns(f"pass_module/{n}"), ns(f"pass_floor/{n}"), 1.5, per=2 * n)
if 1000 in sizes and 100000 in sizes:
    g = (ns("pass_module/100000") / 200000) / (ns("pass_module/1000") / 2000)
    row("3", "Linearity: per-trigger time at 100,000 ÷ at 1,000", "", "", f"{g:.2f}×", "≈ 1× (≤ 1.5×)",
        "yes" if g <= 1.5 else "no")
for n, limit in ((10, None), (1000, 1e6), (100000, 1e7)):
    if n in sizes and limit:
        m = ns(f"pass_module/{n}")
        row("3", f"InstanceLock held per pass, {n:,} + {n:,}", fmt_time(m), "", "", f"< {fmt_time(limit)}",
            "yes" if m < limit else "no")

for n in sorted(int(x.split("/")[1]) for x in runs if x.startswith("config_update_module/")):
    ratio_row("4", f"Config update adding 1 to {n:,} configured", ns(f"config_update_module/{n}"),
              ns(f"config_update_floor/{n}"), 1.3)
    m = ns(f"config_update_lockhold/{n}")
    if m is not None:
        row("4", f"InstanceLock held for it (apply + publish), {n:,}", fmt_time(m), "", "", "report", "-")

def rate(name):
    return runs[name]["items_per_second"] if name in runs else None
threads = sorted(int(re.search(r"threads:(\d+)", x).group(1)) for x in runs if x.startswith("write_threads_module/"))
base_m = rate("write_threads_module/real_time/threads:1")
base_f = rate("write_threads_floor/real_time/threads:1")
for t in threads:
    m = rate(f"write_threads_module/real_time/threads:{t}")
    f = rate(f"write_threads_floor/real_time/threads:{t}")
    fs = f"{f / 1e6:.2f} M/s ({f / base_f:.2f}×)" if f and base_f else "-"
    row("5", f"Write throughput, {t} thread(s), worker loop running", f"{m / 1e6:.2f} M/s", fs,
        f"{m / base_m:.2f}× of 1 thread", f"{t}× ideal", "-")

mem = runs.get("memory/10000/iterations:1")
if mem:
    row("6", f"Heap per soft trigger (mallinfo2, name of {int(mem['name_length'])} chars)",
        f"{mem['soft_bytes_per_trigger']:.1f} B", "", "", "report", "-")
    row("6", "Heap per time trigger (same)", f"{mem['time_bytes_per_trigger']:.1f} B", "", "", "report", "-")
for library in sys.argv[2:]:
    arch, path = library.split("=", 1)
    if not path or not os.path.exists(path):
        row("6", f"libbrackenfold.so, {arch}", "not built", "", "", "report", "-")
        continue
    with tempfile.NamedTemporaryFile() as stripped:
        subprocess.run(["strip", "-o", stripped.name, path], check=True)
        row("6", f"libbrackenfold.so, {arch} (RelWithDebInfo; stripped)",
            f"{os.path.getsize(path):,} B; {os.path.getsize(stripped.name):,} B", "", "", "report", "-")

shapes = [("flat", "flat alarm document"), ("leaves_at_depth_256", "leaves at depth 256"),
          ("nested_256_levels_over_again", "256 levels, over and over"),
          ("256_attributes_per_element", "256 attributes on every element"),
          ("references", "character references"),
          ("refused_hidden_nesting", "hidden nesting, refused at 257"),
          ("refused_plain_nesting", "plain nesting, refused at 257")]
def per_kb(shape, kb):
    b = runs.get(f"parse_shape/{shape}/{kb}")
    return b["ns"] / (b["bytes"] / 1024) if b else None
kbs = sorted({int(n.split("/")[2]) for n in runs if n.startswith("parse_shape/")})
if kbs:
    big, small = kbs[-1], kbs[0]
    floor = per_kb("flat", big)
    size = f"{big // 1024} MiB" if big >= 1024 else f"{big} KiB"
    for shape, label in shapes:
        m = per_kb(shape, big)
        if m is None or floor is None: continue
        growth = ""
        if big != small and per_kb(shape, small):
            growth = f"; per KB {m / per_kb(shape, small):.2f}× of {small} KiB"
        row("7", f"Parse per KB: {label} ({size}{growth})", fmt_time(m), fmt_time(floor),
            f"{m / floor:.2f}×", "report", "-")

head = ("#", "Figure", "Module", "Floor", "Ratio", "Goal", "Met")
print()
print("| " + " | ".join(head) + " |")
print("|" + "|".join("---" for _ in head) + "|")
for r in rows:
    print("| " + " | ".join(r) + " |")
ctx = data["context"]
print(f"\n{ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz, {ctx.get('date')}")
PY
