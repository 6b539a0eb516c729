"""PNG decode (open + load from memory) and encode (save to io.BytesIO)
against OpenCV's imdecode and imencode, on photo-like 4096 x 4096 RGBA and
1920 x 1080 RGB images; files written by OpenCV and by us. Medians of
repeated runs; each line ends with the ratio ours / OpenCV."""
import io
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _photo import median_time, photo_image  # noqa: E402

import cv2  # noqa: E402
import numpy as np  # noqa: E402

import _core_parallel as m  # noqa: E402

DECODE_RUNS = 7
ENCODE_RUNS = 3
SHAPES = [(4096, 4096, "RGBA"), (1920, 1080, "RGB")]


def ours_decode(data):
    im = m.Image.open(io.BytesIO(data))
    im.load()


def cv_decode(data):
    cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED)


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_png_encode")
    for w, h, mode in SHAPES:
        ch = len(mode)
        a = photo_image(w, h, ch)
        im = m.Image.frombytes(mode, (w, h), a.tobytes())
        buf = io.BytesIO()
        im.save(buf, "png")
        files = {"OpenCV": cv2.imencode(".png", a)[1].tobytes(), "ours": buf.getvalue()}
        for who, data in files.items():
            ours = median_time(lambda: ours_decode(data), DECODE_RUNS)
            theirs = median_time(lambda: cv_decode(data), DECODE_RUNS)
            print(f"png decode {w}x{h} {mode}, file by {who}: ours {ours:.3f} s, "
                  f"cv2.imdecode {theirs:.3f} s, ratio {ours / theirs:.2f} (target <= 1.0)")

        ours = median_time(lambda: im.save(io.BytesIO(), "png"), ENCODE_RUNS)
        params = [cv2.IMWRITE_PNG_COMPRESSION, 6]
        theirs = median_time(lambda: cv2.imencode(".png", a, params), ENCODE_RUNS)
        size_cv = len(cv2.imencode(".png", a, params)[1])
        print(f"png encode {w}x{h} {mode}, level 6 (save): ours {ours:.3f} s -> {len(buf.getvalue())} "
              f"bytes, cv2.imencode {theirs:.3f} s -> {size_cv} bytes, ratio {ours / theirs:.2f} "
              f"(target <= 0.5)")
        with tempfile.NamedTemporaryFile(suffix=".raw", delete=False) as f:
            f.write(a.tobytes())
            path = f.name
        try:
            for level in (1, 9):
                out = subprocess.run([driver, path, str(w), str(h), str(ch), str(level), str(ENCODE_RUNS)],
                                     check=True, capture_output=True, text=True)
                t, size = out.stdout.split()
                params = [cv2.IMWRITE_PNG_COMPRESSION, level]
                theirs = median_time(lambda: cv2.imencode(".png", a, params), ENCODE_RUNS)
                size_cv = len(cv2.imencode(".png", a, params)[1])
                print(f"png encode {w}x{h} {mode}, level {level}: ours {float(t):.3f} s -> {size} bytes, "
                      f"cv2.imencode {theirs:.3f} s -> {size_cv} bytes, ratio {float(t) / theirs:.2f}")
        finally:
            os.unlink(path)


if __name__ == "__main__":
    main()
