# SPDX-License-Identifier: MIT
# Stereograms of known depth for the depth tests: depth maps drawn here, stereograms made from them
# by netpbm's pamstereogram, and the true separation of every pixel with the pixels it can be
# checked on.
"""Ground truth for the depth engine.

pamstereogram (netpbm 11) reads a depth map with z = value / maxval (0 far, 1 near; -crosseyed
inverts z). With -planes=N,F it gives every column c the separation
    s(z) = round((1 - mu z) 2F / (2 - mu z)),   mu = 2 (F - N) / (2F - N),
and links the pixels l = c - floor(s/2) and l + s of the row: they get the same colour unless a
later link took one of them over (hidden-surface removal). A map value at column c is therefore the
s of that pair; a pixel can be checked when both ends lie inside the picture and the link survived.
Which links survive depends on the depth map alone; they are found on a colour random-dot rendering
of it, where two pixels share a colour only when they are linked.
"""
import io
import os
import subprocess
import tempfile

import numpy as np
from PIL import Image, ImageFilter


# ---- Depth maps (floats, 0 far .. 1 near) --------------------------------------------------------

def Sphere(width, height):
    """A half sphere in the middle of a flat wall."""
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float64)
    radius = 0.38 * min(width, height)
    r2 = ((xx - width / 2) ** 2 + (yy - height / 2) ** 2) / radius ** 2
    return np.sqrt(np.clip(1.0 - r2, 0.0, 1.0))


def Steps(width, height):
    """The far wall, then four flat steps across the picture, each nearer than the one to its left."""
    xx = np.mgrid[0:height, 0:width][1].astype(np.float64)
    return np.clip(np.floor((xx - 0.2 * width) / (0.16 * width)) + 1, 0, 4) / 4.0


def Ramp(width, height):
    """A wall that comes nearer from the top to the bottom, with a rising ridge across it."""
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float64)
    ramp = yy / max(height - 1, 1)
    ridge = np.clip(1.0 - np.abs(xx - width / 2) / (0.15 * width), 0.0, 1.0)
    return np.clip(0.6 * ramp + 0.4 * ridge, 0.0, 1.0)


def Boxes(width, height):
    """Three boxes at different depths, one overlapping another, on a far wall."""
    depth = np.zeros((height, width))
    depth[int(0.15 * height):int(0.55 * height), int(0.12 * width):int(0.45 * width)] = 0.5
    depth[int(0.35 * height):int(0.80 * height), int(0.30 * width):int(0.60 * width)] = 1.0
    depth[int(0.20 * height):int(0.75 * height), int(0.68 * width):int(0.88 * width)] = 0.25
    return depth


def Cone(width, height):
    """A cone pointing at the viewer: a surface that slopes alike everywhere up to one nearest
    point, so its nearest separations lie in rings too small for block matches to see."""
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float64)
    radius = 0.33 * min(width, height)
    return np.clip(1.0 - np.hypot(xx - width / 2, yy - height / 2) / radius, 0.0, 1.0)


SCENES = {"sphere": Sphere, "steps": Steps, "ramp": Ramp, "boxes": Boxes, "cone": Cone}


def DepthLevels(depth):
    """The 8-bit depth map pamstereogram reads."""
    return np.clip(np.round(depth * 255.0), 0, 255).astype(np.uint8)


# ---- Truth ---------------------------------------------------------------------------------------

def TrueSeparation(levels, near, far, crosseyed=False):
    """The separation pamstereogram gives every pixel of an 8-bit depth map (integers)."""
    z = levels.astype(np.float64) / 255.0
    if crosseyed:
        z = 1.0 - z
    mu = 2.0 * (far - near) / (2.0 * far - near)
    s = (1.0 - mu * z) * 2.0 * far / (2.0 - mu * z)
    # C's round(): halves away from zero (numpy rounds them to even).
    return np.floor(s + 0.5).astype(np.int64)


def LinkEnds(separation):
    """For every pixel, the columns l and r of its link and whether both lie inside the picture."""
    height, width = separation.shape
    column = np.broadcast_to(np.arange(width), (height, width))
    left = column - separation // 2
    right = left + separation
    inside = (left >= 0) & (right < width)
    return np.clip(left, 0, width - 1), np.clip(right, 0, width - 1), inside


def Checkable(levels, near, far, crosseyed=False):
    """Pixels whose link both lies inside the picture and survives hidden-surface removal."""
    separation = TrueSeparation(levels, near, far, crosseyed)
    left, right, inside = LinkEnds(separation)
    dots = Render(levels, near, far, mode="color", seed=7, crosseyed=crosseyed)
    rows = np.arange(levels.shape[0])[:, None]
    return inside & np.all(dots[rows, left] == dots[rows, right], axis=-1)


def BadShare(estimate16, truth, checkable):
    """bad-1.0: the share of checkable pixels more than one pixel off or unknown (estimate in 1/16)."""
    known = estimate16 > 0
    off = np.abs(estimate16.astype(np.float64) / 16.0 - truth) > 1.0
    bad = checkable & (~known | off)
    return bad.sum() / max(checkable.sum(), 1)


# ---- Stereograms ---------------------------------------------------------------------------------

def BlurredTile(width, height, seed, radius=1.5):
    """A smooth colour texture: random dots blurred, its levels stretched again."""
    rng = np.random.default_rng(seed)
    dots = Image.fromarray(rng.integers(0, 256, (height, width, 3), dtype=np.uint8))
    blurred = np.asarray(dots.filter(ImageFilter.GaussianBlur(radius)), np.float64)
    low, high = np.percentile(blurred, 1), np.percentile(blurred, 99)
    return np.clip((blurred - low) * 255.0 / max(high - low, 1.0), 0, 255).astype(np.uint8)


def Render(levels, near, far, mode="color", seed=1, crosseyed=False, tile=None):
    """The stereogram pamstereogram makes of an 8-bit depth map, as an H x W x 3 uint8 array.
    mode: color, grayscale or blackandwhite; tile: an H' x W' x 3 pattern (-patfile) or None."""
    with tempfile.TemporaryDirectory() as work:
        depth_path = os.path.join(work, "depth.pgm")
        Image.fromarray(levels).save(depth_path)
        command = ["pamstereogram", "-quiet", f"-planes={near},{far}", f"-randomseed={seed}"]
        if crosseyed:
            command.append("-crosseyed")
        if tile is not None:
            tile_path = os.path.join(work, "tile.ppm")
            Image.fromarray(tile).save(tile_path)
            command.append(f"-patfile={tile_path}")
        else:
            command.append(f"-{mode}")
        command.append(depth_path)
        pam = subprocess.run(command, check=True, capture_output=True).stdout
        ppm = subprocess.run(["pamtopnm", "-quiet"], input=pam, check=True,
                             capture_output=True).stdout
    return np.asarray(Image.open(io.BytesIO(ppm)).convert("RGB"))


def Save(pixels, path, quality=None):
    """Writes a stereogram as PNG, or as JPEG of the given quality."""
    image = Image.fromarray(pixels)
    if quality is None:
        image.save(path, format="PNG")
    else:
        image.save(path, format="JPEG", quality=quality)


def ReadDisparity(path):
    """A 16-bit grey disparity PNG as an array of separations in 1/16 pixel."""
    image = Image.open(path)
    return np.asarray(image, dtype=np.uint16).astype(np.int64)
