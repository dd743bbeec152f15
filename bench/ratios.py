#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Runs the stage benchmarks once and prints the ratios they are judged by, all from that one run.
#
#   bench/ratios.py [path/to/nimbrel_bench] [extra benchmark options...]
#
# Medians of the repetitions; wall-clock time throughout (the threaded cases measure it, the
# single-threaded ones match their CPU time on an idle machine). The load average is printed
# with the figures: on a busy machine the threaded ratios say little.
import json
import os
import subprocess
import sys


def medians(binary, extra):
    out = subprocess.run([binary, "--benchmark_format=json", *extra], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    times, counters = {}, {}
    for run in json.loads(out)["benchmarks"]:
        name = run["run_name"]
        for option in ("/iterations", "/repeats", "/process_time", "/real_time"):
            name = name.split(option)[0]
        if run.get("aggregate_name", "median") != "median":
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run["time_unit"]]
        times[name] = (run["real_time"] * scale, run["cpu_time"] * scale)
        counters[name] = run
    return times, counters


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/nimbrel_bench"
    before = os.getloadavg()[0]
    t, counters = medians(binary, sys.argv[2:])
    after = os.getloadavg()[0]
    print(f"load average {before:.2f} before, {after:.2f} after; times in ms (wall, cpu)")
    for name, (wall, cpu) in sorted(t.items()):
        print(f"  {name:45s} {wall:10.3f} {cpu:10.3f}")

    def ratio(label, slow, fast, target, higher_is_better=True):
        if slow not in t or fast not in t:
            return
        value = t[slow][0] / t[fast][0]
        met = value >= target if higher_is_better else value <= target
        sign = ">=" if higher_is_better else "<="
        print(f"{label:52s} {value:7.2f}x  (target {sign} {target}x: {'met' if met else 'NOT met'})")

    print()
    for size in ("1000/800", "4000/3000"):
        ratio(f"search {size}: scalar / shipped, one thread", f"BM_SearchScalar/{size}",
              f"BM_SearchShipped/{size}", 50)
        ratio(f"search {size}: one thread / all threads", f"BM_SearchShipped/{size}",
              f"BM_SearchShippedThreaded/{size}", 1.7)
    ratio("difference / memcpy of the same bytes", "BM_Difference", "BM_Memcpy", 3, False)
    ratio("stretch / memcpy of the same bytes", "BM_Stretch", "BM_Memcpy", 3, False)
    # Every view of a 2000 x 2000 map (fill, smoothing, nearness, mesh and its STL, relief, eyes'
    # views, anaglyph) against the depth engine on a 2000 x 2000 picture, both on all threads.
    ratio("depth views / depth engine, 2000 x 2000", "BM_DepthExports",
          "BM_Depth/2000/2000/63/0", 0.5, False)

    # The depth engine: BM_Depth/width/height/separations/threads (0: all), range finding
    # included; Mde/s = width x height x separations matched, per microsecond of wall time.
    print()
    targets = {("1024/768/31", 1): 50, ("1024/768/31", 0): 30}
    for name in sorted(n for n in t if n.startswith("BM_Depth/")):
        width, height, held, threads = name.split("/")[1:5]
        wall = t[name][0]
        searched = counters[name].get("searched", float(held))
        mdes = int(width) * int(height) * searched / (wall * 1000.0)
        line = (f"depth {width}x{height}, {held} separations held ({searched:.0f} matched), "
                f"{'all' if threads == '0' else threads} thread(s): {wall:8.1f} ms  {mdes:7.0f} Mde/s")
        target = targets.get((f"{width}/{height}/{held}", int(threads)))
        if target is not None:
            line += f"  (target <= {target} ms: {'met' if wall <= target else 'NOT met'})"
        print(line)
    for size in ("1024/768/31", "2000/2000/63"):
        ratio(f"depth {size}: one thread / all threads", f"BM_Depth/{size}/1", f"BM_Depth/{size}/0", 1.0)


if __name__ == "__main__":
    main()
