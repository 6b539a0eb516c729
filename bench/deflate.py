"""Times our level-6 compressor against Python's zlib.compress(level=6) on
50 MB of photo-like pixels and compares the output sizes."""
import os
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _photo import photo_pixels  # noqa: E402

RUNS = 3
LEVEL = 6


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_deflate")
    raw = photo_pixels(50 * 1024 * 1024)
    with tempfile.NamedTemporaryFile(suffix=".raw", delete=False) as f:
        f.write(raw)
        path = f.name
    try:
        out = subprocess.run([driver, path, str(LEVEL), str(RUNS)], check=True, capture_output=True, text=True)
        ours, ours_size = out.stdout.split()
        ours, ours_size = float(ours), int(ours_size)
        theirs = 1e30
        for _ in range(RUNS):
            t0 = time.perf_counter()
            z = zlib.compress(raw, LEVEL)
            theirs = min(theirs, time.perf_counter() - t0)
    finally:
        os.unlink(path)
    print(f"deflate level {LEVEL}, {len(raw) / 1e6:.1f} MB: ours {ours:.3f} s -> {ours_size} bytes, "
          f"zlib.compress {theirs:.3f} s -> {len(z)} bytes; time ratio {ours / theirs:.2f} "
          f"(target <= 2), size ratio {ours_size / len(z):.4f} (target within 1.02)")


if __name__ == "__main__":
    main()
