"""Lossy WebP writing against cwebp -q 75 -m 4: encode time (as cwebp -v
reports its own), RGB PSNR of both files decoded by dwebp against the
source, and file sizes, on photo-like pictures and ImageMagick's built-in
images. Goals: time at most 2x cwebp's on the photo-like pictures; PSNR
no more than 0.5 dB below cwebp's and size within 10 % of its on every
picture. Then Image.save of a 2048x2048 (4 MP) photo-like RGB image (the
default lossy save: quality 80, method 4) against cv2.imencode at quality
80, with both file sizes: interleaved medians on all cores and on one
pinned core; goal at most 1.5x."""
import io
import math
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from _codec_peer import header, interleaved_medians, one_thread, rerun_on_one_core  # noqa: E402
from _photo import photo_image  # noqa: E402

RUNS = 3
QUALITY, METHOD = 75, 4


def write_ppm(path, rgb):
    h, w, _ = rgb.shape
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(np.ascontiguousarray(rgb).tobytes())


def magick(picture, *args):
    """A built-in ImageMagick picture as an RGB array."""
    size = subprocess.run(["convert", *args, picture, "-format", "%w %h", "info:"], check=True,
                          capture_output=True, text=True).stdout.split()
    w, h = int(size[0]), int(size[1])
    raw = subprocess.run(["convert", *args, picture, "-alpha", "off", "-depth", "8", "rgb:-"], check=True,
                         capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(h, w, 3)


def decode_rgb(path, tmp):
    out = os.path.join(tmp, "decoded.pam")
    subprocess.run(["dwebp", "-quiet", "-pam", path, "-o", out], check=True)
    data = open(out, "rb").read()
    header_end = data.index(b"ENDHDR\n") + 7
    fields = dict(line.split(b" ", 1) for line in data[:header_end].split(b"\n")[1:-2])
    w, h, depth = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), int(fields[b"DEPTH"])
    px = np.frombuffer(data[header_end:], np.uint8).reshape(h, w, depth)
    return px[..., :3]


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


def cwebp_seconds(src, out):
    best = 1e30
    for _ in range(RUNS):
        r = subprocess.run(["cwebp", "-v", "-q", str(QUALITY), "-m", str(METHOD), src, "-o", out],
                           check=True, capture_output=True, text=True)
        m = re.search(r"Time to encode picture:\s*([0-9.]+)s", r.stderr + r.stdout)
        best = min(best, float(m.group(1)))
    return best


def peer_rows():
    import cv2
    import _core_parallel as m

    print(header())
    side = 2048
    rgb = photo_image(side, side, 3, seed=13)
    im = m.Image.frombytes("RGB", (side, side), rgb.tobytes())
    bgr = np.ascontiguousarray(rgb[..., ::-1])
    sizes = {}

    def ours():
        buf = io.BytesIO()
        im.save(buf, format="WEBP")
        sizes["ours"] = buf.tell()

    def theirs():
        sizes["cv2"] = len(cv2.imencode(".webp", bgr, [cv2.IMWRITE_WEBP_QUALITY, 80])[1])

    t_ours, t_theirs = interleaved_medians([ours, theirs], 5)
    ratio = t_ours / t_theirs
    print(f"webp lossy save q80 m4 {side}x{side} photo RGB: ours {t_ours * 1000:.0f} ms ({sizes['ours']} bytes), "
          f"cv2.imencode {t_theirs * 1000:.0f} ms ({sizes['cv2']} bytes), ratio {ratio:.2f} (goal <= 1.5)"
          + ("" if ratio <= 1.5 else "  MISSED"))


def main():
    if one_thread():
        peer_rows()
        return 0
    build = os.environ.get("QUARNE_BUILD", os.path.join(HERE, "..", "build"))
    driver = os.path.join(build, "bench", "bench_webp_encode")
    pictures = [
        ("1024x768 photo", photo_image(1024, 768, 3, seed=11), True),
        ("4096x3072 photo", photo_image(4096, 3072, 3, seed=12), True),
        ("logo:", magick("logo:"), False),
        ("rose:", magick("rose:"), False),
        ("wizard:", magick("wizard:"), False),
        ("512x512 plasma:", magick("plasma:", "-seed", "5", "-size", "512x512"), False),
    ]
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        for name, rgb, timed in pictures:
            h, w, _ = rgb.shape
            src_ppm, src_raw = os.path.join(tmp, "src.ppm"), os.path.join(tmp, "src.rgb")
            ours_path, theirs_path = os.path.join(tmp, "ours.webp"), os.path.join(tmp, "theirs.webp")
            write_ppm(src_ppm, rgb)
            with open(src_raw, "wb") as f:
                f.write(np.ascontiguousarray(rgb).tobytes())
            out = subprocess.run([driver, src_raw, str(w), str(h), str(QUALITY), str(METHOD),
                                  str(RUNS if timed else 1), ours_path],
                                 check=True, capture_output=True, text=True)
            ours_s, ours_size = float(out.stdout.split()[0]), int(out.stdout.split()[1])
            theirs_s = cwebp_seconds(src_ppm, theirs_path)
            theirs_size = os.path.getsize(theirs_path)
            ours_db = psnr(decode_rgb(ours_path, tmp), rgb)
            theirs_db = psnr(decode_rgb(theirs_path, tmp), rgb)
            size_ratio = ours_size / theirs_size
            line = (f"webp lossy {name}: PSNR ours {ours_db:.2f} dB, cwebp {theirs_db:.2f} dB; "
                    f"size ours {ours_size}, cwebp {theirs_size} (ratio {size_ratio:.3f})")
            good = ours_db >= theirs_db - 0.5 and abs(size_ratio - 1) <= 0.10
            if timed:
                ratio = ours_s / max(theirs_s, 1e-3)
                line += f"; time ours {ours_s:.3f} s, cwebp {theirs_s:.3f} s, ratio {ratio:.2f} (target <= 2)"
                good = good and ratio <= 2
            print(line + ("" if good else "  MISSED"))
            ok = ok and good
    peer_rows()
    return rerun_on_one_core(__file__) or (0 if ok else 1)


if __name__ == "__main__":
    sys.exit(main())
