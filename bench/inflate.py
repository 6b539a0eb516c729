"""Times our inflater against Python's zlib.decompress on a 50 MB level-6
stream of photo-like bytes and on the IDAT stream of a 4096 x 4096 RGBA PNG
that we wrote (medians of repeated runs)."""
import io
import os
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _photo import idat_stream, median_time, photo_image, photo_pixels  # noqa: E402

RUNS = 5


def compare(driver, name, z):
    with tempfile.NamedTemporaryFile(suffix=".z", delete=False) as f:
        f.write(z)
        path = f.name
    try:
        out = subprocess.run([driver, path, str(RUNS)], check=True, capture_output=True, text=True)
        ours, size = out.stdout.split()
        ours = float(ours)
        raw = zlib.decompress(z)
        assert int(size) == len(raw)
        theirs = median_time(lambda: zlib.decompress(z), RUNS)
    finally:
        os.unlink(path)
    print(f"inflate {name}: {len(raw) / 1e6:.1f} MB from {len(z) / 1e6:.1f} MB: ours {ours:.3f} s, "
          f"zlib.decompress {theirs:.3f} s, ratio {ours / theirs:.2f} (target <= 1.0)")


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_inflate")
    compare(driver, "level-6 photo data", zlib.compress(photo_pixels(50 * 1024 * 1024), 6))
    import _core_parallel as m
    a = photo_image(4096, 4096, 4)
    im = m.Image.frombytes("RGBA", (4096, 4096), a.tobytes())
    buf = io.BytesIO()
    im.save(buf, "png")
    compare(driver, "IDAT of a 4096x4096 RGBA PNG", idat_stream(buf.getvalue()))


if __name__ == "__main__":
    main()
