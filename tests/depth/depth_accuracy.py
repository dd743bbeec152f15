#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# How exactly nimbrel-cli recovers depth: stereograms made by pamstereogram from depth maps drawn
# here, the separation map nimbrel-cli finds in each with no hint of the range, and bad-1.0 (the
# share of checkable pixels more than a pixel off or unknown) against the truth.
"""Usage: /usr/bin/python3 tests/depth/depth_accuracy.py NIMBREL_CLI [--check] [--only TEXT]

Without --check: the full table (scenes, colour/grey/black-and-white dots and a smooth texture,
PNG and JPEG at quality 90 and 75, widths 400 to 3000, pictures for crossed eyes) with a summary.
With --check: a few pictures, and exit status 1 when one misses its bound (CTest runs this):
random dots at most 1 % bad each and 0.5 % over all, smooth texture at most 2 %, and the range found
within a pixel of the separations the picture holds (but for a cone's tip). --only keeps the rows
whose label contains TEXT.
Columns: bad-1.0; checkable pixels; the separations they hold and those nimbrel-cli reports; the
share of the map unknown; the share of pixels whose link a nearer surface took over (which cannot
be matched) that the map marks unknown; nimbrel-cli's wall time.
Prints "SKIP:" and exits 0 when netpbm's pamstereogram is not installed.
"""
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stereograms  # noqa: E402

RANDOM_DOT_BOUND = 0.01      # each random-dot picture
RANDOM_DOT_TOTAL = 0.005     # all random-dot pictures' checkable pixels together
TEXTURE_BOUND = 0.02         # each smooth-texture picture


class Case:
    def __init__(self, scene, mode, width, quality=None, crosseyed=False, seed=1, band=False):
        self.scene, self.mode, self.width = scene, mode, width
        self.height = width * 3 // 4
        self.quality, self.crosseyed, self.seed = quality, crosseyed, seed
        # A plain white band below the picture with a black bar in it, as some stereograms have
        # for their viewing guides: it matches at every separation and must not widen the range.
        self.band = band
        # A far separation an eighth of the width, the nearest a quarter of it nearer (at least 8).
        self.far = max(40, width // 8)
        self.near = self.far - max(8, self.far // 4)

    def Label(self):
        return "%-7s %-13s %4dx%-4d %-4s %s" % (
            self.scene, self.mode, self.width, self.height,
            "png" if self.quality is None else "q%d" % self.quality,
            ("crossed" if self.crosseyed else "parallel") + (" band" if self.band else ""))


def CheckCases():
    return [
        Case("sphere", "color", 400),
        Case("boxes", "grayscale", 400, seed=2),
        Case("ramp", "blackandwhite", 400, seed=3),
        Case("steps", "color", 400, quality=75, seed=4),
        Case("sphere", "grayscale", 400, quality=90, crosseyed=True, seed=5),
        Case("boxes", "texture", 400, seed=6),
        Case("cone", "color", 2000, seed=7),
        Case("boxes", "blackandwhite", 640, seed=8, band=True),
    ]


def FullCases():
    cases = []
    seed = 10
    for scene in ("sphere", "steps", "ramp", "boxes"):
        for mode in ("color", "grayscale", "blackandwhite", "texture"):
            for quality in (None, 90, 75):
                seed += 1
                cases.append(Case(scene, mode, 640, quality, seed=seed))
        seed += 1
        cases.append(Case(scene, "color", 640, crosseyed=True, seed=seed))
        seed += 1
        cases.append(Case(scene, "blackandwhite", 640, quality=75, crosseyed=True, seed=seed))
    for width in (400, 1024, 2000, 3000):
        seed += 1
        cases.append(Case("sphere", "color", width, seed=seed))
        seed += 1
        cases.append(Case("boxes", "blackandwhite", width, quality=90, seed=seed))
    # A cone's nearest separations lie in rings too small for the range's block matches to see:
    # the searched range has to be widened far beyond what they found.
    seed = 100
    for mode in ("color", "grayscale", "blackandwhite", "texture"):
        for quality in (None, 75):
            seed += 1
            cases.append(Case("cone", mode, 640, quality, seed=seed))
    for width in (1024, 2000, 3000):
        seed += 1
        cases.append(Case("cone", "color", width, seed=seed))
    for scene in ("sphere", "boxes", "cone"):
        seed += 1
        cases.append(Case(scene, "blackandwhite", 640, seed=seed, band=True))
    return cases


def Measure(cli, case, work):
    levels = stereograms.DepthLevels(stereograms.SCENES[case.scene](case.width, case.height))
    truth = stereograms.TrueSeparation(levels, case.near, case.far, case.crosseyed)
    checkable = stereograms.Checkable(levels, case.near, case.far, case.crosseyed)
    tile = None
    mode = case.mode
    if mode == "texture":
        tile = stereograms.BlurredTile(case.far, case.height, case.seed)
        mode = "color"
    pixels = stereograms.Render(levels, case.near, case.far, mode=mode, seed=case.seed,
                                crosseyed=case.crosseyed, tile=tile)
    if case.band:
        rows = case.height // 8
        band = np.full((rows, case.width, 3), 255, dtype=np.uint8)
        band[rows // 3:2 * rows // 3, case.width // 3:2 * case.width // 3] = 0
        pixels = np.concatenate([pixels, band])
        truth = np.concatenate([truth, np.zeros((rows, case.width), dtype=truth.dtype)])
        checkable = np.concatenate([checkable, np.zeros((rows, case.width), dtype=bool)])
    picture = os.path.join(work, "stereogram." + ("png" if case.quality is None else "jpg"))
    stereograms.Save(pixels, picture, case.quality)
    disparity = os.path.join(work, "disparity.png")
    command = [cli, "--json", "--disparity", disparity, picture]
    if case.crosseyed:
        command.insert(1, "--cross-eyed")
    started = time.monotonic()
    run = subprocess.run(command, capture_output=True, text=True)
    seconds = time.monotonic() - started
    if run.returncode != 0:
        return {"error": run.stderr.strip() or "exit status %d" % run.returncode}
    answer = json.loads(run.stdout)
    estimate = stereograms.ReadDisparity(disparity)
    held = truth[checkable]
    _, _, inside = stereograms.LinkEnds(truth)
    hidden = inside & ~checkable  # links lost to a nearer surface
    # Parallel viewing puts the nearest surface at the smallest separation, crossed eyes at the
    # largest; the range compares smallest with smallest.
    found = sorted((answer["separation_near"], answer["separation_far"]))
    return {
        "bad": stereograms.BadShare(estimate, truth, checkable),
        "checkable": int(checkable.sum()),
        "bad_pixels": int(round(stereograms.BadShare(estimate, truth, checkable) * checkable.sum())),
        "truth": (int(held.min()), int(held.max())),
        "found": tuple(found),
        "unknown": answer["unknown"],
        "hidden_marked": float((hidden & (estimate == 0)).sum() / max(hidden.sum(), 1)),
        "seconds": seconds,
    }


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        print(__doc__)
        return 2
    cli = args[0]
    check = "--check" in args
    only = args[args.index("--only") + 1] if "--only" in args else ""
    if shutil.which("pamstereogram") is None or shutil.which("pamtopnm") is None:
        print("SKIP: netpbm's pamstereogram is not installed")
        return 0
    cases = [c for c in (CheckCases() if check else FullCases()) if only in c.Label()]
    failures = []
    dots_bad = dots_checkable = 0
    worst = {}
    print("%-53s %8s %9s %11s %11s %8s %7s %7s" % ("picture", "bad-1.0", "checkable", "truth",
                                                    "found", "unknown", "hidden", "time"))
    with tempfile.TemporaryDirectory() as work:
        for case in cases:
            r = Measure(cli, case, work)
            label = case.Label()
            if "error" in r:
                print("%-53s  ERROR %s" % (label, r["error"]))
                failures.append(label + ": " + r["error"])
                continue
            print("%-53s %7.3f%% %9d %5d..%-5d %5d..%-5d %7.2f%% %6.1f%% %6.2fs" % (
                label, 100 * r["bad"], r["checkable"], r["truth"][0], r["truth"][1], r["found"][0],
                r["found"][1], 100 * r["unknown"], 100 * r["hidden_marked"], r["seconds"]), flush=True)
            texture = case.mode == "texture"
            kind = "texture" if texture else "dots"
            worst[kind] = max(worst.get(kind, 0.0), r["bad"])
            if texture:
                if r["bad"] > TEXTURE_BOUND:
                    failures.append("%s: bad-1.0 %.3f%% above %.1f%%" % (label, 100 * r["bad"], 100 * TEXTURE_BOUND))
                continue
            dots_bad += r["bad_pixels"]
            dots_checkable += r["checkable"]
            if r["bad"] > RANDOM_DOT_BOUND:
                failures.append("%s: bad-1.0 %.3f%% above %.1f%%" % (label, 100 * r["bad"], 100 * RANDOM_DOT_BOUND))
            # A cone's tip holds its nearest separations in a few hundred pixels, which the engine
            # cannot tell from stray matches: it counts for bad-1.0 only.
            pointed = case.scene == "cone"
            if not pointed and any(abs(f - t) > 1 for f, t in zip(r["found"], r["truth"])):
                failures.append("%s: range %s, the picture holds %s" % (label, r["found"], r["truth"]))
    if dots_checkable:
        total = dots_bad / dots_checkable
        print("random dots: bad-1.0 %.3f%% over all checkable pixels, %.3f%% on the worst picture" %
              (100 * total, 100 * worst["dots"]))
        if total > RANDOM_DOT_TOTAL:
            failures.append("random dots: bad-1.0 %.3f%% over all, above %.1f%%" % (100 * total, 100 * RANDOM_DOT_TOTAL))
    if "texture" in worst:
        print("smooth texture: bad-1.0 %.3f%% on the worst picture" % (100 * worst["texture"]))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
