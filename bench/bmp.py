"""Times our 24-bit BMP encoder and decoder on a 4000 x 3000 photo-like
image against OpenCV's cv2.imencode / cv2.imdecode on one thread."""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

RUNS = 5
WIDTH, HEIGHT = 4000, 3000


def best(fn):
    t = 1e30
    for _ in range(RUNS):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def main():
    try:
        import cv2
    except ImportError:
        print("bmp: skipped, OpenCV (opencv-python-headless) is not installed")
        return
    cv2.setNumThreads(1)
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    rng = np.random.default_rng(11)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    rgb = np.stack([(x * 255 // WIDTH), (y * 255 // HEIGHT), ((x ^ y) & 255)], axis=-1)
    rgb = np.clip(rgb + rng.integers(-3, 4, rgb.shape), 0, 255).astype(np.uint8)
    with tempfile.NamedTemporaryFile(suffix=".rgb", delete=False) as f:
        f.write(rgb.tobytes())
        path = f.name
    try:
        out = subprocess.run([os.path.join(build, "bench", "bench_bmp"), path, str(WIDTH), str(HEIGHT),
                              str(RUNS)], check=True, capture_output=True, text=True)
        ours_enc, ours_dec = map(float, out.stdout.split())
    finally:
        os.unlink(path)
    bgr = np.ascontiguousarray(rgb[..., ::-1])
    encoded = cv2.imencode(".bmp", bgr)[1]
    cv_enc = best(lambda: cv2.imencode(".bmp", bgr))
    cv_dec = best(lambda: cv2.imdecode(encoded, cv2.IMREAD_UNCHANGED))
    print(f"bmp {WIDTH}x{HEIGHT} 24-bit: encode ours {ours_enc:.4f} s, cv2 {cv_enc:.4f} s, "
          f"ratio {ours_enc / cv_enc:.2f} (target <= 1.5); decode ours {ours_dec:.4f} s, "
          f"cv2 {cv_dec:.4f} s, ratio {ours_dec / cv_dec:.2f} (target <= 1.5)")


if __name__ == "__main__":
    sys.exit(main())
