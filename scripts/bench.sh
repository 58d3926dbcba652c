#!/usr/bin/env bash
# Builds the benchmarks for x86_64 and for i386 (the shipped architecture),
# both with the shipped module's flags (RelWithDebInfo), runs them and prints
# every figure beside its floor (the same work done by TinyXML, plain
# containers or the C library alone, measured in the same run) with the ratio
# and the goal, one column group per architecture.
#   scripts/bench.sh          full run: every size, 5 interleaved repetitions, medians
#   scripts/bench.sh --smoke  smallest sizes, a moment each
# Times are reported, never judged: the exit status says only whether it ran.
# Everything is built and run under build/. Where i386 programs run only under
# qemu-i386 (scripts/i386-mode.sh), the i386 columns say so and compare
# nothing: emulated times are no figures of the shipped build.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; fi
jobs=$(nproc)
mkdir -p build

if [ "$smoke" -eq 1 ]; then
    flags=(--smoke --benchmark_min_time=0.01)
else
    flags=(--benchmark_min_time=0.5 --benchmark_min_warmup_time=0.1 --benchmark_repetitions=5
        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
fi

{ read -r i386_mode; read -r i386_note; } < <(bash scripts/i386-mode.sh)
emulator=()
if [ "$i386_mode" = emulator ]; then emulator=("$(command -v qemu-i386)"); fi
if [ "$i386_mode" = native ]; then export BRACKENFOLD_I386_EMULATED=0; else
    export BRACKENFOLD_I386_EMULATED=1; echo "$i386_note"; fi

results=()
for preset in bench bench-i386; do
    run=()
    if [ "$preset" = bench-i386 ]; then run=("${emulator[@]}"); fi
    cmake --preset "$preset" >"build/${preset}.configure.log" 2>&1 ||
        { cat "build/${preset}.configure.log"; exit 1; }
    cmake --build --preset "$preset" -j "$jobs" --target brackenfold_bench brackenfold brackenfold-tap \
        >"build/${preset}.build.log" 2>&1 || { tail -50 "build/${preset}.build.log"; exit 1; }
    out="$PWD/build/${preset}/results.json"
    # The configuration file lands on the same file system as the build tree.
    echo "=== ${preset}"
    BRACKENFOLD_BENCH_DIR="$PWD/build/${preset}" "${run[@]}" "build/${preset}/bench/brackenfold_bench" \
        "${flags[@]}" --benchmark_out="$out" --benchmark_out_format=json >"build/${preset}.run.log"
    results+=("$out")
done

python3 - "${results[@]}" build/bench/plugin/libbrackenfold.so build/bench-i386/plugin/libbrackenfold.so <<'PY'
import json, os, re, subprocess, sys, tempfile

scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
def load(path):
    data = json.load(open(path))
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        b["ns"] = b["real_time"] * scale[b["time_unit"]]
        runs[b["run_name"]] = b
    return data, runs

archs = [("x86_64",) + load(sys.argv[1]), ("i386",) + load(sys.argv[2])]
libraries = {"x86_64": sys.argv[3], "i386": sys.argv[4]}
# Under qemu-i386 the i386 times are the emulator's: shown, compared with nothing.
emulated = os.environ.get("BRACKENFOLD_I386_EMULATED") == "1"
def compared(arch): return not (emulated and arch == "i386")
def arch_label(arch): return "i386 (emulated, not compared)" if not compared(arch) else arch

def fmt_time(v):
    if v is None: return "-"
    if v < 1e3: return f"{v:.2f} ns"
    if v < 1e6: return f"{v / 1e3:.2f} µs"
    return f"{v / 1e6:.2f} ms"

rows = []
# cells: per architecture (module, floor, ratio); met: "yes"/"no"/"-"
def row(number, figure, cells, goal, met):
    rows.append((number, figure, cells, goal, met))

def ns(runs, name):
    return runs[name]["ns"] if name in runs else None

def verdict(values, ok):
    values = [v for v in values if v is not None]
    if not values: return "-"
    return "yes" if all(ok(v) for v in values) else "no"

def ratio_row(number, figure, module, floor, limit, per=1):
    cells, ratios = [], []
    for arch, data, runs in archs:
        m, f = ns(runs, module), ns(runs, floor)
        if m is None or f is None:
            cells.append(("-", "-", "-")); ratios.append(None); continue
        if not compared(arch):
            cells.append((fmt_time(m / per), fmt_time(f / per), "-")); ratios.append(None); continue
        ratios.append(m / f)
        cells.append((fmt_time(m / per), fmt_time(f / per), f"{m / f:.2f}×"))
    if all(r is None for r in ratios): return
    row(number, figure, cells, f"≤ {limit}×", verdict(ratios, lambda r: r <= limit))

def value_row(number, figure, values, goal, ok):
    cells = [(v, "", "") for v in values]
    row(number, figure, cells, goal, ok)

ratio_row("1", "Write: refresh of a trigger that is on", "write_refresh_module", "write_refresh_floor", 1.2)
ratio_row("2", "Write: on then off (two events)", "write_on_off_module", "write_on_off_floor", 1.3)

sizes = sorted({int(n.split("/")[2]) for _, _, runs in archs for n in runs if n.startswith("pass_module/")})
for order in ("keys", "shuffled"):
    for n in sizes:
        ratio_row("3", f"Pass over {n:,} soft + {n:,} time, {order}, per trigger",
                  f"pass_module/{order}/{n}", f"pass_floor/{order}/{n}", 1.5, per=2 * n)
    if 1000 in sizes and 100000 in sizes:
        values, growths = [], []
        for arch, data, runs in archs:
            a, b = ns(runs, f"pass_module/{order}/1000"), ns(runs, f"pass_module/{order}/100000")
            if a is None or b is None:
                values.append("-"); growths.append(None); continue
            g = (b / 200000) / (a / 2000)
            values.append(f"{g:.2f}×"); growths.append(g if compared(arch) else None)
        value_row("3", f"Linearity, {order}: per-trigger time at 100,000 ÷ at 1,000", values,
                  "≤ 1.3×", verdict(growths, lambda g: g <= 1.3))
n = 100000 if 100000 in sizes else (sizes[-1] if sizes else None)
if n is not None:
    held = [ns(runs, f"pass_module/shuffled/{n}") for _, _, runs in archs]
    judged = [v for v, (arch, _, _) in zip(held, archs) if compared(arch)]
    value_row("3", f"InstanceLock held per pass, {n:,} + {n:,} shuffled",
              [fmt_time(v) for v in held], "< 1.00 ms", verdict(judged, lambda v: v < 1e6))

config_sizes = sorted({int(x.split("/")[1]) for _, _, runs in archs for x in runs if x.startswith("config_update_module/")})
for n in config_sizes:
    ratio_row("4", f"Config update adding 1 to {n:,} configured", f"config_update_module/{n}",
              f"config_update_floor/{n}", 1.3)
    value_row("4", f"InstanceLock held for it (apply + publish), {n:,}",
              [fmt_time(ns(runs, f"config_update_lockhold/{n}")) for _, _, runs in archs], "report", "-")

def rate(runs, name):
    return runs[name]["items_per_second"] if name in runs else None
# Rows 5 and 5L: Write on many threads, each cycling its own triggers, the
# loop running; with 1,000 + 1,000 triggers the goal is the floor's
# throughput, with 100,000 + 100,000 the scaling from one thread.
def thread_rows(number, module, floor, label, goal_of):
    counts = sorted({int(re.search(r"threads:(\d+)", x).group(1)) for _, _, runs in archs
                     for x in runs if x.startswith(module + "/")})
    for t in counts:
        cells, judged = [], []
        for arch, data, runs in archs:
            m = rate(runs, f"{module}/real_time/threads:{t}")
            f = rate(runs, f"{floor}/real_time/threads:{t}")
            m1 = rate(runs, f"{module}/real_time/threads:1")
            f1 = rate(runs, f"{floor}/real_time/threads:1")
            if None in (m, f, m1, f1):
                cells.append(("-", "-", "-")); judged.append(None); continue
            judged.append({"ratio": m / f, "scaling": m / m1, "rate": m,
                           "previous": rate(runs, f"{module}/real_time/threads:{t // 2}")}
                          if compared(arch) else None)
            cells.append((f"{m / 1e6:.2f} M/s, {m / m1:.2f}×", f"{f / 1e6:.2f} M/s, {f / f1:.2f}×",
                          f"{m / f:.2f}×" if compared(arch) else "-"))
        goal, ok = goal_of(t)
        row(number, f"Write, {t} thread(s) each cycling its own 125 triggers, {label}, loop running",
            cells, goal, "-" if ok is None else verdict(judged, ok))
thread_rows("5", "write_threads_module", "write_threads_floor", "1,000 + 1,000 configured",
            lambda t: ("≥ 0.90× of the floor", lambda j: j["ratio"] >= 0.9) if t == 8 else ("report", None))
thread_rows("5L", "write_large_module", "write_large_floor", "100,000 + 100,000 configured",
            lambda t: ("≥ 6× of 1 thread", lambda j: j["scaling"] >= 6) if t == 8 else
                      ("≥ the rate at 8", lambda j: j["previous"] is not None and j["rate"] >= j["previous"])
                      if t == 16 else ("report", None))

# Row 11: how long an update takes, and waits, beside 8 threads that refresh.
for writers in sorted({int(x.split("/")[1]) for _, _, runs in archs for x in runs
                       if x.startswith("update_beside_writers/")}):
    cells = []
    for arch, data, runs in archs:
        b = runs.get(f"update_beside_writers/{writers}")
        cells.append((f"max {b['max_us']:.0f} µs, median {b['median_us']:.0f} µs" if b else "-",
                      "", ""))
    row("11", f"IOCTL 2 update (a rename, saved) beside {writers} refreshing thread(s)", cells,
        "report", "-")

# Row 10: the tap's cost; its "floor" is the same Write straight into the module.
for t in (1, 8):
    ratio_row("10", f"Write through the tap, tracing to a file: refresh, {t} thread(s) (floor: straight into the module)",
              f"write_tap_module/real_time/threads:{t}", f"write_tap_floor/real_time/threads:{t}", 1.3)
ratio_row("10", "Write through the tap, tracing to a file: on then off, two messages (floor: straight into the module)",
          "write_tap_on_off_module", "write_tap_on_off_floor", 1.3)

open_names = sorted({x for _, _, runs in archs for x in runs if x.startswith("open_module/")})
for name in open_names:
    n = int(name.split("/")[1])
    ratio_row("7", f"Open: load, apply, save and report a file of {n:,} triggers", name,
              name.replace("open_module", "open_floor"), 2.0)

shapes = [("flat", "flat alarm document"), ("leaves_at_depth_256", "leaves at depth 256"),
          ("nested_256_levels_over_again", "256 levels, over and over"),
          ("256_attributes_per_element", "256 attributes on every element"),
          ("references", "character references"),
          ("refused_hidden_nesting", "hidden nesting, refused at 257"),
          ("refused_plain_nesting", "plain nesting, refused at 257")]
def per_kb(runs, shape, kb):
    b = runs.get(f"parse_shape/{shape}/{kb}")
    return b["ns"] / (b["bytes"] / 1024) if b else None
kbs = sorted({int(n.split("/")[2]) for _, _, runs in archs for n in runs if n.startswith("parse_shape/")})
if kbs:
    big, small = kbs[-1], kbs[0]
    size = f"{big // 1024} MiB" if big >= 1024 else f"{big} KiB"
    for shape, label in shapes:
        cells = []
        for arch, data, runs in archs:
            m, floor = per_kb(runs, shape, big), per_kb(runs, "flat", big)
            if m is None or floor is None:
                cells.append(("-", "-", "-")); continue
            growth = ""
            if big != small and per_kb(runs, shape, small):
                growth = f", {m / per_kb(runs, shape, small):.2f}× of {small} KiB"
            cells.append((fmt_time(m) + growth, fmt_time(floor),
                          f"{m / floor:.2f}×" if compared(arch) else "-"))
        row("8", f"Parse per KB: {label} ({size}; floor: a flat alarm document)", cells, "report", "-")

values_soft, values_time = [], []
for arch, data, runs in archs:
    mem = runs.get("memory/10000/iterations:1")
    values_soft.append(f"{mem['soft_bytes_per_trigger']:.1f} B" if mem else "-")
    values_time.append(f"{mem['time_bytes_per_trigger']:.1f} B" if mem else "-")
value_row("6", "Heap per soft trigger (mallinfo2, name of 11 chars)", values_soft, "report", "-")
value_row("6", "Heap per time trigger (same)", values_time, "report", "-")
sizes_cells = []
for arch, _, _ in archs:
    path = libraries[arch]
    if not os.path.exists(path):
        sizes_cells.append("not built"); continue
    with tempfile.NamedTemporaryFile() as stripped:
        subprocess.run(["strip", "-o", stripped.name, path], check=True)
        sizes_cells.append(f"{os.path.getsize(path):,} B; stripped {os.path.getsize(stripped.name):,} B")
value_row("6", "libbrackenfold.so (RelWithDebInfo)", sizes_cells, "report", "-")

head = ["#", "Figure"]
for arch, _, _ in archs:
    head += [f"{arch_label(arch)} module", "floor", "ratio"]
head += ["Goal", "Met"]
print()
print("| " + " | ".join(head) + " |")
print("|" + "|".join("---" for _ in head) + "|")
for number, figure, cells, goal, met in rows:
    flat = [c for cell in cells for c in cell]
    print("| " + " | ".join([number, figure] + flat + [goal, met]) + " |")

# Row 9: the peak memory of one document through each door. The goal is the
# i386 host's: at most 256 MB for any document, and at most 40 times its size
# from 64 KiB on; x86_64 is measured for the record.
peak_shapes = [
    ("dense_elements", "`<a/>` repeated, 2 bytes a node"),
    ("dense_text_and_elements", "`x<a/>` repeated, 5 bytes for 3 nodes"),
    ("elements", "`<abcde/>` repeated, 4 bytes a node"),
    ("text_and_elements", "`xxxxxxxx<a/>` repeated, 12 bytes for 3 nodes"),
    ("markup", "`<!x>` repeated, 4 bytes a node"),
    ("one_text", "one text"),
    ("soft_triggers", "soft triggers named \"Soft trigger N\""),
    ("quoted_names", "soft triggers named with 1,000 `\"`, printed 6 times as long"),
]
variants = [("accepted", "largest accepted"), ("refused", "smallest refused"), ("64KiB", "64 KiB")]
doors = [("write", "Write"), ("update", "IOCTL 2"), ("file", "file")]
order = [a for a in archs if a[0] == "i386"] + [a for a in archs if a[0] != "i386"]
def peak(runs, name):
    for key, b in runs.items():
        if key == name or key.startswith(name + "/"):
            return b if "peak_bytes" in b else None
    return None
peak_rows = []
for shape, label in peak_shapes + [("200000_triggers", "100,000 soft + 100,000 time triggers")]:
    for variant, variant_label in (variants if shape != "200000_triggers" else [("", "")]):
        cells, verdicts, sizes = [], [], []
        for arch, data, runs in order:
            for door, _ in doors:
                name = f"peak/{shape}/{door}" + (f"/{variant}" if variant else "")
                b = peak(runs, name)
                if b is None:
                    cells.append("-"); continue
                if not compared(arch):
                    # The resident set of an emulated program is the emulator's.
                    cells.append("not measured"); continue
                if f"{b['input_bytes']:,.0f}" not in sizes: sizes.append(f"{b['input_bytes']:,.0f}")
                megabytes = b["peak_bytes"] / 1e6
                cells.append(f"{megabytes:.{1 if megabytes >= 10 else 2}f} MB, {b['ratio']:.1f}×")
                if arch == "i386" and compared(arch):
                    verdicts.append(b["peak_bytes"] <= 256e6 and
                                    (b["input_bytes"] < 65536 or b["ratio"] <= 40))
        if not sizes: continue
        what = f"{label}, {variant_label}" if variant else label
        met = "-" if not verdicts else ("yes" if all(verdicts) else "no")
        peak_rows.append((what, " / ".join(sizes), cells, met))
if peak_rows:
    head = ["9", "Document", "bytes"]
    for arch, _, _ in order:
        head += [f"{door_label} {arch_label(arch)}" for _, door_label in doors]
    head += ["Goal (i386)", "Met"]
    print()
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for what, size, cells, met in peak_rows:
        print("| " + " | ".join(["9", what, size] + cells + ["≤ 256 MB, ≤ 40× from 64 KiB", met]) + " |")
ctx = archs[0][1]["context"]
print(f"\n{ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz, {ctx.get('date')}; "
      "both architectures built RelWithDebInfo (-O2 -g), as the module ships")
PY
if [ "$i386_mode" = native ]; then echo "bench: every benchmark ran, x86_64 and i386"
else echo "bench: every benchmark ran, x86_64 and i386 (emulated: its times and peaks not compared)"; fi
