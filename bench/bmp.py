"""BMP decoding and encoding of a photo-like 4000 x 3000 24-bit image
against OpenCV's imdecode and imencode on one thread: the codec alone
(bench_bmp, best of its runs) and through the module (open + load from
memory, save to io.BytesIO; medians). Each line ends with the ratio
ours / OpenCV."""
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

RUNS = 7
WIDTH, HEIGHT = 4000, 3000


def main():
    cv2.setNumThreads(1)
    rgb = photo_image(WIDTH, HEIGHT, 3)
    im = m.Image.frombytes("RGB", (WIDTH, HEIGHT), rgb.tobytes())
    bgr = np.ascontiguousarray(rgb[..., ::-1])
    buf = io.BytesIO()
    im.save(buf, "bmp")
    data = buf.getvalue()
    cv_decode = median_time(lambda: cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED), RUNS)
    cv_encode = median_time(lambda: cv2.imencode(".bmp", bgr), RUNS)

    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    with tempfile.NamedTemporaryFile(suffix=".rgb", delete=False) as f:
        f.write(rgb.tobytes())
        path = f.name
    try:
        out = subprocess.run([os.path.join(build, "bench", "bench_bmp"), path, str(WIDTH), str(HEIGHT),
                              str(RUNS)], check=True, capture_output=True, text=True)
    finally:
        os.unlink(path)
    enc, dec = map(float, out.stdout.split())
    print(f"bmp codec {WIDTH}x{HEIGHT} RGB: decode {dec:.4f} s, ratio {dec / cv_decode:.2f}; "
          f"encode {enc:.4f} s, ratio {enc / cv_encode:.2f} (target <= 1.5)")

    def ours_decode():
        m.Image.open(io.BytesIO(data)).load()

    ours = median_time(ours_decode, RUNS)
    print(f"bmp open + load {WIDTH}x{HEIGHT} RGB: ours {ours:.4f} s, cv2.imdecode {cv_decode:.4f} s, "
          f"ratio {ours / cv_decode:.2f}")
    ours = median_time(lambda: im.save(io.BytesIO(), "bmp"), RUNS)
    print(f"bmp save {WIDTH}x{HEIGHT} RGB: ours {ours:.4f} s, cv2.imencode {cv_encode:.4f} s, "
          f"ratio {ours / cv_encode:.2f}")


if __name__ == "__main__":
    main()
