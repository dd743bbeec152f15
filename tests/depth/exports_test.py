# SPDX-License-Identifier: MIT
# nimbrel-cli's views of the hidden surface on stereograms of known depth (pamstereogram renderings
# of the depth harness's scenes): the relief is lit from the upper left, the anaglyph and the pair
# show near things further apart than far ones, the right way round for each eye, the mesh is a
# closed solid of the asked size that admesh reads cleanly; bad input ends in status 1 with no file.
# Usage: exports_test.py path/to/nimbrel-cli
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stereograms  # noqa: E402

NEAR, FAR = 60, 96
WIDTH, HEIGHT = 640, 360
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message)
    return condition


def run(cli, *arguments):
    return subprocess.run([cli, *arguments], capture_output=True, text=True)


def stereogram(work, scene, crosseyed=False):
    levels = stereograms.DepthLevels(stereograms.SCENES[scene](WIDTH, HEIGHT))
    path = os.path.join(work, f"{scene}{'-crossed' if crosseyed else ''}.png")
    stereograms.Save(stereograms.Render(levels, NEAR, FAR, mode="color", seed=3, crosseyed=crosseyed),
                     path)
    return path, levels


def picture(path):
    return np.asarray(Image.open(path).convert("RGB")).astype(np.float64)


def luma(rgb):
    return rgb @ np.array([0.299, 0.587, 0.114])


def best_shift(left, right, rows, columns, largest=60):
    """The shift d (pixels) for which left[x] best matches right[x - d] over the window."""
    window = left[rows, columns]
    scores = []
    for d in range(-largest, largest + 1):
        if columns.start - d < 0 or columns.stop - d > right.shape[1]:
            continue
        moved = right[rows, columns.start - d:columns.stop - d]
        scores.append((np.mean(np.abs(window - moved)), d))
    return min(scores)[1]


# ---- The views ---------------------------------------------------------------------------------

def relief_test(cli, work):
    path, levels = stereogram(work, "sphere")
    relief = os.path.join(work, "sphere-relief.png")
    result = run(cli, path, "--relief", relief)
    if not check(result.returncode == 0, f"--relief: status {result.returncode}: {result.stderr}"):
        return
    image = luma(picture(relief))
    check(image.shape == levels.shape, f"relief is {image.shape}, the picture {levels.shape}")
    # The sphere's flank, upper left against lower right (away from the edge strips).
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH]
    flank = (levels > 60) & (levels < 220)
    upper_left = flank & (xx < WIDTH / 2 - 10) & (yy < HEIGHT / 2 - 10)
    lower_right = flank & (xx > WIDTH / 2 + 10) & (yy > HEIGHT / 2 + 10)
    lit, unlit = image[upper_left].mean(), image[lower_right].mean()
    check(lit > unlit + 30, f"relief: the flank facing the light ({lit:.0f}) is not brighter than "
                            f"the one facing away ({unlit:.0f})")


# The boxes scene: (rows, columns) inside each box, and its depth level.
BOXES = [(slice(int(0.40 * HEIGHT), int(0.75 * HEIGHT)), (0.30, 0.60), 1.0),
         (slice(int(0.22 * HEIGHT), int(0.32 * HEIGHT)), (0.12, 0.45), 0.5),
         (slice(int(0.25 * HEIGHT), int(0.70 * HEIGHT)), (0.68, 0.88), 0.25)]


def separation(level, crosseyed):
    return stereograms.TrueSeparation(np.array([[round(level * 255)]], np.uint8), NEAR, FAR,
                                      crosseyed)[0, 0]


def views_test(cli, work, crosseyed):
    path, _ = stereogram(work, "boxes", crosseyed)
    what = "crossed" if crosseyed else "parallel"
    anaglyph = os.path.join(work, f"anaglyph-{what}.png")
    pair = os.path.join(work, f"pair-{what}.png")
    arguments = [path, "--anaglyph", anaglyph, "--stereo-pair", pair]
    result = run(cli, *arguments, *(["--cross-eyed"] if crosseyed else []))
    if not check(result.returncode == 0, f"{what} views: status {result.returncode}: {result.stderr}"):
        return
    colours = picture(anaglyph)
    halves = picture(pair)
    check(colours.shape == (HEIGHT, WIDTH, 3), f"{what} anaglyph is {colours.shape}")
    check(halves.shape == (HEIGHT, 2 * WIDTH, 3), f"{what} pair is {halves.shape}")
    if colours.shape != (HEIGHT, WIDTH, 3) or halves.shape != (HEIGHT, 2 * WIDTH, 3):
        return
    # Left eye red: the anaglyph's red is the left view, its green the right one; a near box lies
    # further right in the left view. The pair holds the left view on its left for parallel
    # viewing; for crossed eyes the halves swap, and the near box lies further left in the left half.
    views = {"anaglyph": (colours[..., 0], colours[..., 1], 1),
             "pair": (luma(halves[:, :WIDTH]), luma(halves[:, WIDTH:]), -1 if crosseyed else 1)}
    far = separation(0.0, crosseyed)
    for name, (first, second, direction) in views.items():
        shifts = []
        for rows, (low, high), level in BOXES:
            columns = slice(int(low * WIDTH) - 20, int(high * WIDTH) + 20)
            shift = best_shift(first, second, rows, columns)
            expected = direction * abs(far - separation(level, crosseyed))
            check(abs(shift - expected) <= 2,
                  f"{what} {name}: the box at depth {level} is {shift} px apart between the views, "
                  f"not {expected}")
            shifts.append(direction * shift)
        check(shifts[0] > shifts[1] > shifts[2] > 0,
              f"{what} {name}: nearer boxes are not further apart between the views: {shifts}")


# ---- The mesh ----------------------------------------------------------------------------------

def read_stl(path):
    data = open(path, "rb").read()
    count = struct.unpack_from("<I", data, 80)[0]
    check(len(data) == 84 + 50 * count, f"{path}: {len(data)} bytes for {count} triangles")
    records = np.frombuffer(data, np.dtype([("normal", "<f4", 3), ("corners", "<f4", (3, 3)),
                                            ("attribute", "<u2")]), count, 84)
    corners = records["corners"].reshape(-1, 3)
    vertices, index = np.unique(corners, axis=0, return_inverse=True)
    return vertices.astype(np.float64), index.reshape(-1, 3)


def read_ply(path):
    data = open(path, "rb").read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii").splitlines()
    check(header[:2] == ["ply", "format binary_little_endian 1.0"], f"{path}: header {header[:2]}")
    counts = {line.split()[1]: int(line.split()[2]) for line in header if line.startswith("element")}
    vertices = np.frombuffer(data, "<f4", 3 * counts["vertex"], end).reshape(-1, 3)
    faces = np.frombuffer(data, np.dtype([("n", "u1"), ("v", "<i4", 3)]), counts["face"],
                          end + 12 * counts["vertex"])
    check(len(data) == end + 12 * counts["vertex"] + 13 * counts["face"],
          f"{path}: {len(data)} bytes for its declared {counts}")
    check(np.all(faces["n"] == 3), f"{path}: a face without three corners")
    return vertices.astype(np.float64), faces["v"].astype(np.int64)


def check_solid(what, vertices, triangles, width, relief):
    """Closed and consistently wound (every directed edge once, its reverse once), positive volume,
    width and top relief as asked within 1 %."""
    edges = np.concatenate([triangles[:, [0, 1]], triangles[:, [1, 2]], triangles[:, [2, 0]]])
    directed = {tuple(e) for e in edges.tolist()}
    check(len(directed) == len(edges), f"{what}: an edge is run the same way by two triangles")
    check(all((b, a) in directed for a, b in directed), f"{what}: an edge has one triangle only")
    a, b, c = (vertices[triangles[:, k]] for k in range(3))
    volume = np.einsum("ij,ij->i", a, np.cross(b, c)).sum() / 6.0
    check(volume > 0, f"{what}: volume {volume}")
    span = vertices[:, 0].max() - vertices[:, 0].min()
    check(abs(span - width) <= 0.01 * width, f"{what}: {span:.3f} mm wide, not {width}")
    top = vertices[vertices[:, 2] > 0, 2]
    check(abs(np.ptp(top) - relief) <= 0.01 * relief,
          f"{what}: top's heights span {np.ptp(top):.3f} mm, not {relief}")
    check(vertices[:, 2].min() == 0.0, f"{what}: the base is not at 0")


def mesh_test(cli, work):
    path, _ = stereogram(work, "sphere")
    for name, arguments, width, relief in [("default", [], 100.0, 10.0),
                                           ("asked", ["--mesh-width", "150", "--mesh-relief", "4.5"],
                                            150.0, 4.5)]:
        stl = os.path.join(work, f"sphere-{name}.stl")
        ply = os.path.join(work, f"sphere-{name}.PLY")
        for mesh, reader in [(stl, read_stl), (ply, read_ply)]:
            result = run(cli, path, "--mesh", mesh, *arguments)
            if check(result.returncode == 0, f"--mesh {mesh}: status {result.returncode}: {result.stderr}"):
                vertices, triangles = reader(mesh)
                check(len(triangles) <= 500000, f"{mesh}: {len(triangles)} triangles")
                check_solid(mesh, vertices, triangles, width, relief)
        if shutil.which("admesh") and os.path.exists(stl):
            report = subprocess.run(["admesh", stl], capture_output=True, text=True)
            check(report.returncode == 0, f"admesh {stl}: status {report.returncode}")
            for line in report.stdout.splitlines():
                for item in ("Degenerate facets", "Edges fixed", "Facets removed", "Facets added",
                             "Facets reversed", "Backwards edges", "Normals fixed"):
                    if line.strip().startswith(item):
                        check(line.split(":")[1].split()[0] == "0", f"admesh {stl}: {line.strip()}")
                if line.strip().startswith("Number of parts"):
                    check(line.split(":")[1].split()[0] == "1", f"admesh {stl}: {line.strip()}")


# ---- Several inputs ----------------------------------------------------------------------------

def folder_test(cli, work):
    """With -d DIR and {} in the names, each input gets its own views; without {}, usage."""
    inputs = [stereogram(work, scene)[0] for scene in ("ramp", "steps")]
    folder = os.path.join(work, "views")
    result = run(cli, "-d", folder, "--relief", "{}-relief.png", "--stereo-pair", "{}-pair.png",
                 "--mesh", "{}.ply", *inputs)
    check(result.returncode == 0, f"-d with several inputs: status {result.returncode}: {result.stderr}")
    made = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    expected = sorted([f"{scene}{suffix}" for scene in ("ramp", "steps")
                       for suffix in ("-relief.png", "-pair.png", ".ply", ".png")])
    check(made == expected, f"-d with several inputs made {made}, not {expected}")
    result = run(cli, "-d", folder, "--anaglyph", "anaglyph.png", *inputs)
    check(result.returncode == 2 and "{}" in result.stderr,
          f"one anaglyph name for several inputs: status {result.returncode}, {result.stderr!r}")


# ---- Bad input ---------------------------------------------------------------------------------

def bad_input_test(cli, work):
    path, _ = stereogram(work, "steps")
    flat = os.path.join(work, "flat.png")
    Image.fromarray(np.full((200, 300, 3), 128, np.uint8)).save(flat)
    folder = os.path.join(work, "out")
    os.makedirs(os.path.join(folder, "taken.stl"))
    cases = [
        ("a picture without depth", 1, [flat, "--relief", os.path.join(folder, "flat-relief.png"),
                                        "--mesh", os.path.join(folder, "flat.stl")], "depth"),
        ("a relief in a missing folder", 1, [path, "--relief", os.path.join(work, "no", "r.png")],
         "cannot write"),
        ("a mesh where a folder is", 1, [path, "--mesh", os.path.join(folder, "taken.stl")],
         "cannot write"),
        ("a mesh width of 0", 1, [path, "--mesh", os.path.join(folder, "m.stl"), "--mesh-width", "0"],
         "--mesh-width"),
        ("a negative relief", 1, [path, "--mesh", os.path.join(folder, "m.stl"), "--mesh-relief", "-2"],
         "--mesh-relief"),
        ("a mesh a kilometre wide", 1, [path, "--mesh", os.path.join(folder, "m.stl"),
                                        "--mesh-width", "1e6"], "--mesh-width"),
        ("a relief that is not a number", 1, [path, "--mesh", os.path.join(folder, "m.stl"),
                                              "--mesh-relief", "nan"], "--mesh-relief"),
        ("a size that is not a number at all", 2, [path, "--mesh", os.path.join(folder, "m.stl"),
                                                   "--mesh-width", "wide"], "--mesh-width"),
        ("a mesh in an unknown format", 2, [path, "--mesh", os.path.join(folder, "m.obj")], ".stl"),
        ("a relief option without its file", 2, [path, "--relief"], "--relief"),
    ]
    for what, status, arguments, words in cases:
        result = run(cli, *arguments)
        check(result.returncode == status, f"{what}: status {result.returncode}, not {status}")
        check(words in result.stderr, f"{what}: the message {result.stderr!r} does not name {words!r}")
        left = sorted(os.listdir(folder))
        check(left == ["taken.stl"], f"{what}: left {left} behind")
        check(not os.listdir(os.path.join(folder, "taken.stl")), f"{what}: wrote into a folder")


def main():
    cli = sys.argv[1]
    missing = [tool for tool in ("pamstereogram", "pamtopnm") if shutil.which(tool) is None]
    if missing:
        print(f"SKIP: {', '.join(missing)} not installed (netpbm)")
        return 0
    work = tempfile.mkdtemp(prefix="nimbrel-exports-")
    try:
        relief_test(cli, work)
        views_test(cli, work, crosseyed=False)
        views_test(cli, work, crosseyed=True)
        mesh_test(cli, work)
        folder_test(cli, work)
        bad_input_test(cli, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures)} failures" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
