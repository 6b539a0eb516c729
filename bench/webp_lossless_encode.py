"""Times our lossless WebP encoder against `cwebp -lossless -q 80` (the
encode time cwebp -v reports, best of 3) on a 1024x1024 photo-like RGB
image, a 1024x1024 photo-like RGBA image and a 1024x1024 image of 200
colours, and prints the file sizes beside the times."""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "fixtures", "webp")]
from _photo import photo_image  # noqa: E402
from make import pam as write_pam  # noqa: E402
from webp_decode import palette  # noqa: E402

RUNS = 3
SIDE = 1024


def cwebp_seconds(src, out):
    best = 1e30
    for _ in range(RUNS):
        res = subprocess.run(["cwebp", "-v", "-lossless", "-q", "80", src, "-o", out], check=True,
                             capture_output=True, text=True)
        m = re.search(r"Time to encode picture:\s*([0-9.]+)s", res.stderr + res.stdout)
        best = min(best, float(m.group(1)))
    return best


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(HERE, "..", "build"))
    driver = os.path.join(build, "bench", "bench_webp_lossless_encode")
    rgba = photo_image(SIDE, SIDE, 4)
    rgba[..., 3] = 255 - (rgba[..., 3] // 4)
    with tempfile.TemporaryDirectory() as tmp:
        for name, px in (("photo RGB", photo_image(SIDE, SIDE, 3)), ("photo RGBA", rgba),
                         ("200 colours", palette(SIDE))):
            src = os.path.join(tmp, "src.pam")
            webp = os.path.join(tmp, "img.webp")
            write_pam(src, np.ascontiguousarray(px))
            out = subprocess.run([driver, src, str(RUNS)], check=True, capture_output=True, text=True)
            ours, size = out.stdout.split()
            theirs = cwebp_seconds(src, webp)
            ratio = float(ours) / theirs
            print(f"webp lossless encode {SIDE}x{SIDE} {name}: ours {float(ours):.3f} s ({int(size) / 1e6:.2f} MB), "
                  f"cwebp -lossless -q 80 {theirs:.3f} s ({os.path.getsize(webp) / 1e6:.2f} MB), ratio {ratio:.2f}")


if __name__ == "__main__":
    main()
