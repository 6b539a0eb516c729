"""quantize(256) on a 1920 x 1080 photograph against ImageMagick's quantiser.

The photo is Garden.jpg of Debian's mate-backgrounds package, its centre
cropped to 1920 x 1080 with OpenCV. ImageMagick's quantiser time is the wall
time of `convert -size 1920x1080 -depth 8 rgb:photo.rgb +dither -colors 256
rgb:out.rgb` minus the same command without `-colors`, so raw I/O cancels out;
ours is in-process quantize(256) then load() on a loaded image, for methods 0,
1 and 2. Ratio: our time / ImageMagick's (2 or less: within 2x). Also
printed: each result's mean squared error, and whole-process times (open PNG,
quantise, save PNG) on both sides, without a bound.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _photo import median_time  # noqa: E402

from _core_parallel import Image  # noqa: E402

PHOTO = "/usr/share/backgrounds/mate/nature/Garden.jpg"
W, H = 1920, 1080
RUNS = 5


def crop_photo():
    import cv2
    im = cv2.imread(PHOTO)
    h, w = im.shape[:2]
    y, x = (h - H) // 2, (w - W) // 2
    return cv2.cvtColor(im[y:y + H, x:x + W], cv2.COLOR_BGR2RGB)


def mse(src, indices, palette):
    pal = np.asarray(palette, np.int64).reshape(-1, 3)
    return float(((pal[np.frombuffer(indices, np.uint8)] - src.reshape(-1, 3).astype(np.int64)) ** 2).mean())


def main():
    rgb = crop_photo()
    with tempfile.TemporaryDirectory() as tmp:
        raw, out = os.path.join(tmp, "photo.rgb"), os.path.join(tmp, "out.rgb")
        png, out_png = os.path.join(tmp, "photo.png"), os.path.join(tmp, "out.png")
        with open(raw, "wb") as f:
            f.write(rgb.tobytes())
        base = ["convert", "-size", f"{W}x{H}", "-depth", "8", f"rgb:{raw}"]
        run = lambda args: subprocess.run(args, check=True)  # noqa: E731
        t_quant = median_time(lambda: run(base + ["+dither", "-colors", "256", f"rgb:{out}"]), RUNS)
        t_io = median_time(lambda: run(base + [f"rgb:{out}"]), RUNS)
        run(base + ["+dither", "-colors", "256", f"rgb:{out}"])
        im_out = np.fromfile(out, np.uint8).reshape(-1, 3).astype(np.int64)
        im_mse = float(((im_out - rgb.reshape(-1, 3).astype(np.int64)) ** 2).mean())
        t_magick = t_quant - t_io
        print(f"ImageMagick quantiser {t_magick * 1000:8.1f} ms  mse {im_mse:7.2f}")

        image = Image.frombytes("RGB", (W, H), rgb.tobytes())
        image.load()
        missed = False
        for method in (0, 1, 2):
            def ours():
                q = image.quantize(256, method=method)
                q.load()
            t = median_time(ours, RUNS)
            q = image.quantize(256, method=method)
            err = mse(rgb, q.tobytes_unpacked(), q.getpalette_with_input("RGB"))
            print(f"method {method}  ours {t * 1000:8.1f} ms  mse {err:7.2f}  "
                  f"ratio {t / t_magick:5.2f}")
            missed |= t / t_magick > 2

        Image.frombytes("RGB", (W, H), rgb.tobytes()).save(png, "PNG")
        t_magick_png = median_time(lambda: run(["convert", png, "+dither", "-colors", "256", out_png]), RUNS)

        def ours_png():
            Image.open(png).quantize(256).save(out_png, "PNG")
        t_ours_png = median_time(ours_png, RUNS)
        print(f"whole process (open PNG, quantise, save PNG): ours {t_ours_png * 1000:8.1f} ms  "
              f"ImageMagick {t_magick_png * 1000:8.1f} ms")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
