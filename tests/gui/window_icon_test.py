#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# The real program under Xvfb opens a picture whose search outlasts a second on this machine, so that
# the progress window shows; the file request, the progress window, the viewer and its size notice
# all carry the program's icon in every size (_NET_WM_ICON, read with xprop).
# packaging/check_deb.sh runs it on the installed program.
"""Usage: window_icon_test.py PROGRAM"""
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guilib  # noqa: E402
import long_search  # noqa: E402
from guilib import VIEWER, check  # noqa: E402

ICON_SIZES = {16, 32, 48, 64, 128, 256}
LARGE_PIXELS = 200_000_000


def IconSizes(desktop, window):
    """The sizes of the images in the window's _NET_WM_ICON, as xprop lists them."""
    out = desktop.run("xprop", "-len", "4000000", "-id", str(window), "_NET_WM_ICON",
                      check_rc=False)
    return {int(w) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", out) if w == h}


def CheckIcon(desktop, window, what):
    # Asked again for a moment: a window that has just been mapped may not have all its
    # properties yet.
    deadline = time.time() + 3
    sizes = IconSizes(desktop, window)
    while sizes != ICON_SIZES and time.time() < deadline:
        time.sleep(0.2)
        sizes = IconSizes(desktop, window)
    check(sizes == ICON_SIZES, f"{what} carries icon sizes {sorted(sizes)}, not {sorted(ICON_SIZES)}")
    print(f"{what}: _NET_WM_ICON holds {sorted(sizes)}")


def test(desktop, program):
    for tool in ("xprop", "wmctrl"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed")
            return
    cpu = long_search.one_processor()
    picture = os.path.join(desktop.tmp, "large.bmp")
    _, _, lasts = long_search.write_long_search_picture(picture, [guilib.cli_beside(program)], cpu,
                                                        LARGE_PIXELS)
    if lasts < long_search.MINIMUM_SECONDS:
        print(f"SKIP: the largest picture keeps this processor busy for only {lasts:.1f} s")
        return
    proc = desktop.start(program, cpu)
    chooser = desktop.wait_window("Select stereogram image")
    CheckIcon(desktop, chooser, "file request")
    desktop.choose_file(picture)
    CheckIcon(desktop, desktop.wait_progress_window(), "progress window")

    viewer = desktop.wait_window(VIEWER, timeout=600)
    CheckIcon(desktop, viewer, "viewer")
    notice = desktop.wait_window("Nimbrel")  # the picture is wider than the desktop
    CheckIcon(desktop, notice, "size notice")
    desktop.key(notice, "Return")
    desktop.wait_window("Nimbrel", gone=True)
    desktop.run("wmctrl", "-i", "-c", hex(viewer))
    desktop.wait_window(VIEWER, gone=True)
    desktop.cancel_request()
    try:
        rc = proc.wait(15)
    except subprocess.TimeoutExpired:
        raise guilib.Failure("the program did not end after the request was cancelled")
    check(rc == 0, f"exit code {rc} after cancel")


guilib.main(test)
