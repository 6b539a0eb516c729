"""Times our inflater against Python's zlib.decompress on a 50 MB stream."""
import os
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _photo import photo_pixels  # noqa: E402

RUNS = 5


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_inflate")
    raw = photo_pixels(50 * 1024 * 1024)
    z = zlib.compress(raw, 6)
    with tempfile.NamedTemporaryFile(suffix=".z", delete=False) as f:
        f.write(z)
        path = f.name
    try:
        out = subprocess.run([driver, path, str(RUNS)], check=True, capture_output=True, text=True)
        ours, size = out.stdout.split()
        ours = float(ours)
        assert int(size) == len(raw)
        theirs = 1e30
        for _ in range(RUNS):
            t0 = time.perf_counter()
            zlib.decompress(z)
            theirs = min(theirs, time.perf_counter() - t0)
    finally:
        os.unlink(path)
    ratio = ours / theirs
    print(f"inflate {len(raw) / 1e6:.1f} MB from {len(z) / 1e6:.1f} MB: ours {ours:.3f} s, "
          f"zlib.decompress {theirs:.3f} s, ratio {ratio:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
