"""Lossy WebP writing against cwebp -q 75 -m 4 as a peer: both files
decoded by dwebp, our RGB PSNR against the source no more than 0.5 dB
below cwebp's and our size within 10 % of its. ImageMagick only makes the
built-in pictures."""
import math
import shutil
import subprocess

import numpy as np
import pytest

import _core_parallel as m

Image = m.Image
pytestmark = pytest.mark.skipif(not all(shutil.which(t) for t in ("cwebp", "dwebp", "convert")),
                                reason="the webp tools or ImageMagick are not installed")


def photo(w, h, seed):
    """Smooth fields, flat patches with hard edges and sensor-like noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    img = np.empty((h, w, 3))
    for c in range(3):
        fx, fy, ph = rng.uniform(0.002, 0.01), rng.uniform(0.002, 0.01), rng.uniform(0, 6.3)
        img[..., c] = 128 + 80 * np.sin(x * fx + ph) * np.cos(y * fy + c)
    for _ in range(60):
        x0, y0 = rng.integers(0, w), rng.integers(0, h)
        img[y0:y0 + rng.integers(20, max(21, h // 8)), x0:x0 + rng.integers(20, max(21, w // 8))] = rng.uniform(0, 255, 3)
    img += rng.normal(0, 2.0, img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def magick(*picture):
    w, h = map(int, subprocess.run(["convert", *picture, "-format", "%w %h", "info:"], check=True,
                                   capture_output=True, text=True).stdout.split())
    raw = subprocess.run(["convert", *picture, "-alpha", "off", "-depth", "8", "rgb:-"], check=True,
                         capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(h, w, 3)


def dwebp_rgb(path):
    out = path.with_suffix(".pam")
    subprocess.run(["dwebp", "-quiet", "-pam", str(path), "-o", str(out)], check=True)
    head, body = out.read_bytes().split(b"ENDHDR\n", 1)
    fields = dict(line.split(b" ", 1) for line in head.splitlines()[1:])
    w, h, d = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), int(fields[b"DEPTH"])
    return np.frombuffer(body, np.uint8).reshape(h, w, d)[..., :3]


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


PICTURES = {
    "photo": lambda: photo(1024, 768, 11),
    "logo": lambda: magick("logo:"),
    "rose": lambda: magick("rose:"),
    "wizard": lambda: magick("wizard:"),
    "plasma": lambda: magick("-seed", "5", "-size", "512x512", "plasma:"),
}


@pytest.mark.parametrize("name", PICTURES)
def test_quality_per_byte_matches_cwebp(tmp_path, name):
    rgb = np.ascontiguousarray(PICTURES[name]())
    h, w, _ = rgb.shape
    ours = tmp_path / "ours.webp"
    ours.write_bytes(m._webp_encode(Image.frombytes("RGB", (w, h), rgb.tobytes()), quality=75, method=4))
    src = tmp_path / "src.ppm"
    src.write_bytes(b"P6\n%d %d\n255\n" % (w, h) + rgb.tobytes())
    theirs = tmp_path / "theirs.webp"
    subprocess.run(["cwebp", "-quiet", "-q", "75", "-m", "4", str(src), "-o", str(theirs)], check=True)
    ours_db, theirs_db = psnr(dwebp_rgb(ours), rgb), psnr(dwebp_rgb(theirs), rgb)
    ratio = ours.stat().st_size / theirs.stat().st_size
    assert ours_db >= theirs_db - 0.5, (ours_db, theirs_db)
    assert abs(ratio - 1) <= 0.10, (ours.stat().st_size, theirs.stat().st_size)


def test_every_method_and_quality_writes_files_dwebp_reads(tmp_path):
    rgb = np.ascontiguousarray(photo(100, 75, 3))
    im = Image.frombytes("RGB", (100, 75), rgb.tobytes())
    path = tmp_path / "a.webp"
    for quality in (0, 50, 80, 100):
        for method in range(7):
            path.write_bytes(m._webp_encode(im, quality=quality, method=method))
            assert dwebp_rgb(path).shape == rgb.shape, (quality, method)
