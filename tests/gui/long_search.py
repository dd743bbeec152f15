# SPDX-License-Identifier: MIT
# Pictures whose repeat-width search is sure to outlast the progress window's hidden first second
# on the machine at hand, however fast it is.
#
# The program is run on one processor, so that the number of processors does not matter, and the
# search's speed on that processor is measured first with the command line: the processor time of a
# run that searches minus that of the same run with the repeat width given, for the pixel pairs the
# search compares. Processor time rather than wall time, so that a busy machine makes the estimate
# no slower; a busy machine only makes the real search last longer.
import math
import os
import resource
import subprocess

import numpy as np

WIDTH = 32767  # the widest picture: the most pixel pairs per pixel (about 2600)
SECONDS = 6.0  # hidden for one, then the checks need it up for a few more
MINIMUM_SECONDS = 3.0  # when the largest picture a check allows lasts less, it skips that part


def search_pairs(width, height):
    """Pixel pairs the search compares: every other row, each shift from width / 16 to width / 4
    against the (width - shift) pixels it can pair."""
    first, last = width >> 4, width >> 2
    shifts = last - first + 1
    return (height + 1) // 2 * (shifts * width - shifts * (first + last) // 2)


def write_noise_bmp(path, width, height, seed=9):
    """A 24-bit BMP of random colours, written a band of rows at a time."""
    stride = (3 * width + 3) // 4 * 4
    header = b"BM" + (54 + stride * height).to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little")
    info = (40).to_bytes(4, "little") + width.to_bytes(4, "little") + height.to_bytes(4, "little")
    info += (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + bytes(24)
    rng = np.random.default_rng(seed)
    with open(path, "wb") as out:
        out.write(header + info)
        for top in range(0, height, 256):
            rows = min(256, height - top)
            band = np.zeros((rows, stride), dtype=np.uint8)
            band[:, :3 * width] = rng.integers(0, 256, (rows, 3 * width), dtype=np.uint8)
            out.write(band.tobytes())


def one_processor():
    """The processor the program and the measurement run on."""
    return min(os.sched_getaffinity(0))


def on_processor(cpu):
    """For subprocess's preexec_fn: the child and everything it starts run on `cpu` alone."""
    return lambda: os.sched_setaffinity(0, {cpu})


def processor_seconds(command, cpu):
    """User and system time of the command (and the children it waited for), on `cpu` alone.
    Its output goes nowhere: services it starts (wine's) would hold a pipe open."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL, preexec_fn=on_processor(cpu))
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


def pairs_per_second(cli, folder, cpu):
    """Pixel pairs the search compares in a processor second, measured with `cli` (a command as a
    list, e.g. ["wine", "nimbrel-cli.exe"]) on pictures grown until the search takes half a
    second: long enough that the rest of the run, counted twice, is a small error."""
    path = os.path.join(folder, "measure.bmp")
    rows = 16
    while True:
        write_noise_bmp(path, WIDTH, rows)
        searched = processor_seconds(cli + ["--json", path], cpu)
        given = processor_seconds(cli + ["--json", "--repeat-width", str(WIDTH // 8), path], cpu)
        spent = searched - given
        if spent >= 0.5 or rows >= 4096:
            os.remove(path)
            return search_pairs(WIDTH, rows) / max(spent, 0.05)
        rows *= 4


def write_long_search_picture(path, cli, cpu, max_pixels, seconds=SECONDS):
    """Writes a noise BMP whose search keeps `cpu` busy for `seconds` at the measured speed, at most
    max_pixels large. Returns (width, height, the seconds it lasts at that speed)."""
    rate = pairs_per_second(cli, os.path.dirname(path), cpu)
    height = 2 * math.ceil(rate * seconds / search_pairs(WIDTH, 2))
    height = max(64, min(height, max_pixels // WIDTH))
    write_noise_bmp(path, WIDTH, height)
    lasts = search_pairs(WIDTH, height) / rate
    print(f"  the search compares {rate:.3g} pixel pairs a second on processor {cpu}: "
          f"a {WIDTH}x{height} picture keeps it busy for {lasts:.1f} s")
    return WIDTH, height, lasts
