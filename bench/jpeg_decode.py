"""Times our JPEG decoder on a 4000 x 3000 4:2:0 q90 photo-like file against
cv2.imdecode (one thread) and `djpeg -dct int`, best of 5 each."""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _photo import best_time, photo_image  # noqa: E402

RUNS = 5
WIDTH, HEIGHT = 4000, 3000


def main():
    import cv2

    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_jpeg_decode")
    pixels = photo_image(WIDTH, HEIGHT, 3).tobytes()
    ppm = b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT) + pixels
    jpg = subprocess.run(["cjpeg", "-quality", "90", "-sample", "2x2"], input=ppm,
                         capture_output=True, check=True).stdout
    with tempfile.NamedTemporaryFile(suffix=".jpg", delete=False) as f:
        f.write(jpg)
        path = f.name
    try:
        out = subprocess.run([driver, path, str(RUNS)], check=True, capture_output=True, text=True)
        ours, size = out.stdout.split()
        ours = float(ours)
        assert int(size) == WIDTH * HEIGHT * 3
        cv2.setNumThreads(1)
        buf = np.frombuffer(jpg, np.uint8)
        opencv = best_time(lambda: cv2.imdecode(buf, cv2.IMREAD_COLOR), RUNS)
        djpeg = best_time(lambda: subprocess.run(["djpeg", "-dct", "int", "-outfile", os.devnull, path],
                                               check=True), RUNS)
    finally:
        os.unlink(path)
    print(f"jpeg decode {WIDTH}x{HEIGHT} 4:2:0 q90 ({len(jpg) / 1e6:.1f} MB): ours {ours:.3f} s, "
          f"cv2.imdecode {opencv:.3f} s, djpeg {djpeg:.3f} s")
    print(f"ratio vs cv2.imdecode {ours / opencv:.2f} (target <= 1.5), "
          f"vs djpeg -dct int {ours / djpeg:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
