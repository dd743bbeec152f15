# SPDX-License-Identifier: MIT
# Writes the separation map a perfect depth engine would give for one of the harness's scenes: the
# true separation x 16 on every checkable pixel and 0 (unknown) elsewhere, as a 16-bit PGM, and
# beside it the scene's 8-bit depth levels (0 far, 255 near) as an 8-bit PGM.
# Usage: write_truth_map.py SCENE WIDTH HEIGHT NEAR FAR [crosseyed] OUT_PREFIX
#        -> OUT_PREFIX.separation.pgm, OUT_PREFIX.levels.pgm
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stereograms  # noqa: E402


def WritePgm(path, values, maxval):
    height, width = values.shape
    dtype = ">u2" if maxval > 255 else "u1"
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n%d\n" % (width, height, maxval))
        f.write(values.astype(dtype).tobytes())


def main():
    arguments = sys.argv[1:]
    crosseyed = "crosseyed" in arguments
    arguments = [a for a in arguments if a != "crosseyed"]
    scene, width, height, near, far, prefix = arguments
    width, height, near, far = int(width), int(height), int(near), int(far)
    levels = stereograms.DepthLevels(stereograms.SCENES[scene](width, height))
    truth = stereograms.TrueSeparation(levels, near, far, crosseyed)
    checkable = stereograms.Checkable(levels, near, far, crosseyed)
    WritePgm(prefix + ".separation.pgm", np.where(checkable, truth * 16, 0), 65535)
    WritePgm(prefix + ".levels.pgm", levels, 255)


if __name__ == "__main__":
    main()
