#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Depth from the real stereograms in the shared folder: nimbrel-cli's range and unknown share for
# each, its depth views written for looking at, and for those that come with the depth map they
# were made from, the correlation of the found depth with it.
"""Usage: /usr/bin/python3 tests/depth/real_stereograms.py NIMBREL_CLI SHARED_DIR OUT_DIR

Writes OUT_DIR/<name>-depth.png for every stereogram listed in SHARED_DIR/stereograms/expected.csv
(and -disparity.png). For a stereogram with a <name>_DEPTH image beside it, prints the Pearson
correlation between the found nearness and that depth map (resized to the stereogram), at the best
horizontal alignment within a quarter of the width (a depth map can be drawn under either end of
the pattern's links, and the engine puts each value midway between them), over the pixels the
engine knows.
"""
import csv
import glob
import json
import os
import subprocess
import sys

import numpy as np
from PIL import Image


def Correlation(a, b):
    a = a - a.mean()
    b = b - b.mean()
    denominator = np.sqrt((a * a).sum() * (b * b).sum())
    return float((a * b).sum() / denominator) if denominator > 0 else 0.0


def BestAlignment(nearness, known, truth, reach):
    """The best correlation of nearness (known pixels) with truth shifted by dx, |dx| <= reach."""
    height, width = nearness.shape
    best = (-2.0, 0)
    for dx in range(-reach, reach + 1):
        # nearness column x against truth column x + dx
        x0, x1 = max(0, -dx), min(width, width - dx)
        if x1 - x0 < width // 2:
            continue
        mask = known[:, x0:x1]
        n = nearness[:, x0:x1][mask]
        t = truth[:, x0 + dx:x1 + dx][mask]
        if n.size < 1000:
            continue
        r = Correlation(n, t)
        if r > best[0]:
            best = (r, dx)
    return best


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    cli, shared, out = sys.argv[1:]
    folder = os.path.join(shared, "stereograms")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(folder, "expected.csv")) as f:
        rows = list(csv.DictReader(f))
    print("%-52s %9s %6s %11s %8s  %s" % ("stereogram", "size", "period", "found", "unknown",
                                          "correlation with its depth map (shift)"))
    for row in rows:
        path = os.path.join(folder, row["file"])
        stem = os.path.splitext(os.path.basename(row["file"]))[0]
        disparity = os.path.join(out, stem + "-disparity.png")
        view = os.path.join(out, stem + "-depth.png")
        run = subprocess.run([cli, "--json", "--disparity", disparity, "--depth", view, path],
                             capture_output=True, text=True)
        size = "%sx%s" % (row["width"], row["height"])
        if run.returncode != 0:
            print("%-52s %9s %6s  %s" % (row["file"], size, row["period"], run.stderr.strip()))
            continue
        answer = json.loads(run.stdout.strip().splitlines()[-1])
        found = "%d..%d" % (answer["separation_near"], answer["separation_far"])
        line = "%-52s %9s %6s %11s %7.1f%%" % (row["file"], size, row["period"], found,
                                               100 * answer["unknown"])
        depth_maps = glob.glob(os.path.join(folder, stem + "_DEPTH.*"))
        if depth_maps:
            values = np.asarray(Image.open(disparity), dtype=np.float64)
            known = values > 0
            # Parallel viewing: a smaller separation is nearer.
            nearness = -values / 16.0
            truth = Image.open(depth_maps[0]).convert("L").resize(
                (values.shape[1], values.shape[0]), Image.BILINEAR)
            r, dx = BestAlignment(nearness, known, np.asarray(truth, dtype=np.float64),
                                  values.shape[1] // 4)
            line += "  %.3f (%+d px)" % (r, dx)
        print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
