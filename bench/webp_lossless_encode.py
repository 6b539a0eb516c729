"""Times our lossless WebP encoder against `cwebp -lossless -q 80` (the
encode time cwebp -v reports; best of 3 at 1024x1024, one run at
4096x4096) on photo-like and screenshot-like RGB and RGBA images at both
sizes and a 1024x1024 image of 200 colours, and prints the file sizes
beside the times. The goal is at most twice cwebp's time."""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "fixtures", "webp")]
from _photo import photo_image, screenshot_image  # noqa: E402
from make import pam as write_pam  # noqa: E402
from webp_decode import palette  # noqa: E402

GOAL = 2.0


def cwebp_seconds(src, out, runs):
    best = 1e30
    for _ in range(runs):
        res = subprocess.run(["cwebp", "-v", "-lossless", "-q", "80", src, "-o", out], check=True,
                             capture_output=True, text=True)
        m = re.search(r"Time to encode picture:\s*([0-9.]+)s", res.stderr + res.stdout)
        best = min(best, float(m.group(1)))
    return best


def images():
    for side, runs in ((1024, 3), (4096, 1)):
        rgba = photo_image(side, side, 4)
        rgba[..., 3] = 255 - (rgba[..., 3] // 4)
        yield side, runs, "photo RGB", lambda: photo_image(side, side, 3)
        yield side, runs, "photo RGBA", lambda: rgba
        yield side, runs, "screenshot RGB", lambda: screenshot_image(side, side, 3)
        yield side, runs, "screenshot RGBA", lambda: screenshot_image(side, side, 4)
        if side == 1024:
            yield side, runs, "200 colours", lambda: palette(side)


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(HERE, "..", "build"))
    driver = os.path.join(build, "bench", "bench_webp_lossless_encode")
    with tempfile.TemporaryDirectory() as tmp:
        for side, runs, name, make in images():
            src = os.path.join(tmp, "src.pam")
            webp = os.path.join(tmp, "img.webp")
            write_pam(src, np.ascontiguousarray(make()))
            out = subprocess.run([driver, src, str(runs)], check=True, capture_output=True, text=True)
            ours, size = out.stdout.split()
            theirs = cwebp_seconds(src, webp, runs)
            ratio = float(ours) / theirs
            note = "" if ratio <= GOAL else f"  (above the {GOAL:g} goal)"
            print(f"webp lossless encode {side}x{side} {name}: ours {float(ours):.3f} s ({int(size) / 1e6:.2f} MB), "
                  f"cwebp -lossless -q 80 {theirs:.3f} s ({os.path.getsize(webp) / 1e6:.2f} MB), "
                  f"ratio {ratio:.2f}{note}")


if __name__ == "__main__":
    main()
