"""Times GIF decoding against gif2rgb and GIF saving against ImageMagick
(+dither -colors 256, one thread) on 4000 x 3000 images."""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _photo import photo_pixels  # noqa: E402

W, H = 4000, 3000
RUNS = 3


def best(cmd, runs=RUNS, env=None):
    t = 1e30
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, capture_output=True, env=env)
        t = min(t, time.perf_counter() - t0)
    return t


def ours(driver, *args):
    out = subprocess.run([driver, *args], check=True, capture_output=True, text=True)
    return float(out.stdout)


def main():
    build = os.environ.get("QUARNE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    driver = os.path.join(build, "bench", "bench_gif")
    photo = photo_pixels(W * H * 3 + 2048 * 3)[:W * H * 3]
    # 256 colours: the photo with each channel cut to a few levels.
    levels = np.frombuffer(photo, dtype=np.uint8).reshape(-1, 3) // np.array([32, 32, 64], dtype=np.uint8)
    few = (levels * np.array([32, 32, 64], dtype=np.uint8)).astype(np.uint8).tobytes()
    env = dict(os.environ, MAGICK_THREAD_LIMIT="1")
    with tempfile.TemporaryDirectory() as tmp:
        results = []
        for name, raw in (("photo", photo), ("256-colour", few)):
            src = os.path.join(tmp, name + ".rgb")
            with open(src, "wb") as f:
                f.write(raw)
            out = os.path.join(tmp, name + ".gif")
            t_ours = ours(driver, "encode", src, str(W), str(H), out, str(RUNS))
            t_peer = best(["convert", "-size", f"{W}x{H}", "-depth", "8", "rgb:" + src, "+dither",
                           "-colors", "256", os.path.join(tmp, "peer.gif")], env=env)
            results.append((f"save {name}", t_ours, "convert +dither -colors 256", t_peer, 1.0))
            if name == "256-colour":
                t_dec = ours(driver, "decode", out, str(RUNS))
                t_g2r = best(["gif2rgb", "-1", "-o", "/dev/null", out])
                results.append(("decode 256-colour", t_dec, "gif2rgb -1", t_g2r, 1.5))
    for what, t_ours, peer, t_peer, target in results:
        print(f"gif {what} {W}x{H}: ours {t_ours:.3f} s, {peer} {t_peer:.3f} s, "
              f"ratio {t_ours / t_peer:.2f} (target <= {target})")


if __name__ == "__main__":
    main()
