"""Times our WebP decoder against the decode time dwebp -v reports: lossless
on a 4096x4096 photo-like RGBA file and a 2048x2048 palette file, lossy on a
4096x4096 photo-like file made with cwebp -q 80. Then open + load through
the module against cv2.imdecode on 2048x2048 (4 MP) files, lossy and
lossless, with and without alpha: interleaved medians on all cores and on
one pinned core; goal at most 1.2x."""
import io
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "fixtures", "webp")]
from _photo import photo_pixels  # noqa: E402
from make import pam as write_pam  # noqa: E402
from _codec_peer import header, interleaved_medians, one_thread, rerun_on_one_core  # noqa: E402

RUNS = 5


def photo_rgba(side):
    rgb = np.frombuffer(photo_pixels(side * side * 3), np.uint8)
    rgb = np.resize(rgb, side * side * 3).reshape(side, side, 3)
    y, x = np.mgrid[0:side, 0:side]
    alpha = (128 + 127 * np.sin(x / 97.0) * np.cos(y / 131.0)).astype(np.uint8)
    return np.dstack([rgb, alpha])


def palette(side, colours=200, seed=3):
    rng = np.random.default_rng(seed)
    table = rng.integers(0, 256, (colours, 3), dtype=np.uint8)
    y, x = np.mgrid[0:side, 0:side]
    idx = ((x // 7 + y // 11) * 5 + rng.integers(0, 3, (side, side))) % colours
    return table[idx]


def dwebp_seconds(path):
    best = 1e30
    for _ in range(RUNS):
        out = subprocess.run(["dwebp", "-v", path, "-o", "/dev/null"], check=True,
                             capture_output=True, text=True)
        m = re.search(r"Time to decode picture:\s*([0-9.]+)s", out.stderr + out.stdout)
        best = min(best, float(m.group(1)))
    return best


def peer_rows():
    import cv2
    import _core_parallel as m

    print(header())
    side = 2048
    with tempfile.TemporaryDirectory() as tmp:
        for kind, name, px, opts in (("lossy", "photo RGB", photo_rgba(side)[..., :3], ["-q", "80"]),
                                     ("lossy", "photo RGBA", photo_rgba(side), ["-q", "80"]),
                                     ("lossless", "photo RGBA", photo_rgba(side), ["-lossless"]),
                                     ("lossless", "palette RGB", palette(side), ["-lossless"])):
            src, webp = os.path.join(tmp, "src.pam"), os.path.join(tmp, "img.webp")
            write_pam(src, np.ascontiguousarray(px))
            subprocess.run(["cwebp", "-quiet", *opts, src, "-o", webp], check=True)
            data = open(webp, "rb").read()
            arr = np.frombuffer(data, np.uint8)
            ours, theirs = interleaved_medians(
                [lambda: m.Image.open(io.BytesIO(data)).load(), lambda: cv2.imdecode(arr, cv2.IMREAD_UNCHANGED)],
                9)
            ratio = ours / theirs
            print(f"webp {kind} decode {side}x{side} {name}: ours {ours * 1000:.1f} ms, cv2.imdecode "
                  f"{theirs * 1000:.1f} ms, ratio {ratio:.2f} (goal <= 1.2){'' if ratio <= 1.2 else '  MISSED'}")


def main():
    if one_thread():
        peer_rows()
        return
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_webp_decode")
    with tempfile.TemporaryDirectory() as tmp:
        for kind, name, px, opts in (("lossless", "4096x4096 photo RGBA", photo_rgba(4096), ["-lossless"]),
                                     ("lossless", "2048x2048 palette", palette(2048), ["-lossless"]),
                                     ("lossy", "4096x4096 photo", photo_rgba(4096)[..., :3], ["-q", "80"])):
            src = os.path.join(tmp, "src.pam")
            webp = os.path.join(tmp, "img.webp")
            write_pam(src, np.ascontiguousarray(px))
            subprocess.run(["cwebp", "-quiet", *opts, src, "-o", webp], check=True)
            out = subprocess.run([driver, webp, str(RUNS)], check=True, capture_output=True, text=True)
            ours, size = out.stdout.split()
            assert int(size) == px.size
            theirs = dwebp_seconds(webp)
            ratio = float(ours) / theirs
            print(f"webp {kind} {name} ({os.path.getsize(webp) / 1e6:.1f} MB): ours {float(ours):.3f} s, "
                  f"dwebp {theirs:.3f} s, ratio {ratio:.2f} (target <= 1.5)")
    peer_rows()
    sys.exit(rerun_on_one_core(__file__))


if __name__ == "__main__":
    main()
