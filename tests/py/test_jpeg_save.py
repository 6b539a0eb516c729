"""Saving JPEG files: accepted and refused modes, and peer decoders agree."""
import functools
import io
import shutil
import subprocess

import numpy as np
import pytest

import _core_parallel as m

Image = m.Image


def smooth(mode, size):
    w, h = size
    bands = {"1": 1, "L": 1, "RGB": 3, "CMYK": 4}[mode]
    y, x = np.mgrid[0:h, 0:w]
    px = np.stack([np.minimum(40 + x // 4 + y // 4 + 40 * c, 255) for c in range(bands)], axis=-1).astype(np.uint8)
    if mode == "1":
        return np.packbits(px[..., 0] > 128, axis=1).tobytes()
    return px.tobytes()


def psnr(a, b):
    err = np.mean((np.frombuffer(a, np.uint8).astype(float) - np.frombuffer(b, np.uint8).astype(float)) ** 2)
    return 99.0 if err == 0 else 10 * np.log10(255 ** 2 / err)


@pytest.mark.parametrize("mode, back", [("1", "L"), ("L", "L"), ("RGB", "RGB"), ("CMYK", "CMYK")])
def test_save_reopens(tmp_path, mode, back):
    size = (37, 21)
    im = Image.frombytes(mode, size, smooth(mode, size))
    path = tmp_path / "out.jpg"
    im.save(str(path), None)
    buf = io.BytesIO()
    im.save(buf, format="JPEG")
    assert buf.getvalue() == path.read_bytes()
    again = Image.open(str(path))
    assert again.mode == back and again.size == size
    if mode != "1":
        assert psnr(again.tobytes_unpacked(), im.tobytes_unpacked()) > 30


@pytest.mark.parametrize("mode", ["RGBA", "P", "LA", "I;16", "F", "I"])
def test_refused_modes(tmp_path, mode):
    # Told in the image's mode, not in the name of its storage layout.
    with pytest.raises(OSError) as e:
        Image.new(mode, (4, 4)).save(str(tmp_path / "x.jpeg"), None)
    assert e.value.args == (f"cannot write mode {mode} as JPEG",)
    assert not (tmp_path / "x.jpeg").exists()


@functools.lru_cache(maxsize=4)
def photo(size, bands, seed=5):
    """Photo-like pixels: smooth fields, flat patches with hard edges, noise."""
    w, h = size
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    img = np.empty((h, w, bands), np.float32)
    for c in range(bands):
        fx, fy, ph = rng.uniform(0.002, 0.05, 2).tolist() + [rng.uniform(0, 6.3)]
        img[..., c] = 128 + 80 * np.sin(x * fx + ph) * np.cos(y * fy + c)
    for _ in range(30):
        x0, y0 = rng.integers(0, w), rng.integers(0, h)
        img[y0:y0 + rng.integers(2, max(3, h // 6)), x0:x0 + rng.integers(2, max(3, w // 6))] = rng.uniform(0, 255, bands)
    img += rng.normal(0, 2.0, img.shape).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


def djpeg(path):
    out = subprocess.run(["djpeg", "-dct", "int", "-pnm", str(path)], check=True, capture_output=True).stdout
    return out


@pytest.mark.skipif(not (shutil.which("djpeg") and shutil.which("cjpeg")), reason="libjpeg-turbo-progs is not installed")
@pytest.mark.parametrize("size", [(17, 13), (641, 479), (4000, 3000)])
@pytest.mark.parametrize("mode", ["L", "RGB"])
@pytest.mark.parametrize("quality", [75, 90])
def test_peers_agree_and_match_quality(tmp_path, size, mode, quality):
    cv2 = pytest.importorskip("cv2")
    w, h = size
    px = photo(size, 3 if mode == "RGB" else 1)
    raw = px.tobytes()
    ours = m._jpeg_encode(Image.frombytes(mode, size, raw), quality)
    if quality == 75:
        buf = io.BytesIO()
        Image.frombytes(mode, size, raw).save(buf, format="JPEG")
        assert buf.getvalue() == ours
    path = tmp_path / "ours.jpg"
    path.write_bytes(ours)
    decoded = Image.open(str(path)).tobytes_unpacked()
    assert djpeg(path).endswith(decoded)
    assert cv2.imdecode(np.frombuffer(ours, np.uint8), cv2.IMREAD_UNCHANGED) is not None

    pnm = tmp_path / "src.pnm"
    pnm.write_bytes(b"P%d\n%d %d\n255\n" % (6 if mode == "RGB" else 5, w, h) + raw)
    peer = tmp_path / "peer.jpg"
    flags = ["-sample", "2x2"] if mode == "RGB" else ["-grayscale"]
    subprocess.run(["cjpeg", "-quality", str(quality), *flags, "-outfile", str(peer), str(pnm)], check=True)
    peer_pixels = djpeg(peer)[-len(raw):]
    assert abs(psnr(decoded, raw) - psnr(peer_pixels, raw)) <= 0.1
    assert abs(len(ours) - peer.stat().st_size) <= 0.01 * peer.stat().st_size


@pytest.mark.skipif(not shutil.which("convert"), reason="ImageMagick is not installed")
def test_cmyk_reads_back_in_imagemagick(tmp_path):
    size = (301, 203)
    raw = photo(size, 4).tobytes()
    path = tmp_path / "cmyk.jpg"
    Image.frombytes("CMYK", size, raw).save(str(path), None)
    theirs = subprocess.run(["convert", str(path), "-depth", "8", "cmyk:-"], check=True, capture_output=True).stdout
    ours = Image.open(str(path)).tobytes_unpacked()
    assert len(theirs) == len(raw)
    assert psnr(ours, raw) > 30
    assert abs(psnr(theirs, raw) - psnr(ours, raw)) <= 0.5


LAYOUTS = [("L", None), ("RGB", 0), ("RGB", 1), ("RGB", 3), ("CMYK", None)]
KINDS = {"baseline": {}, "optimize": {"optimize": True}, "progressive": {"progressive": True},
         "restart": {"restart_rows": 1}, "exif": {"exif": b"Exif\0\0II*\0\x08\0\0\0\0\0"}}


@pytest.mark.skipif(not (shutil.which("djpeg") and shutil.which("jpegtran")), reason="libjpeg-turbo-progs is not installed")
@pytest.mark.parametrize("mode, subsampling", LAYOUTS)
@pytest.mark.parametrize("quality", [75, 90])
def test_encoder_options_agree_with_peers(tmp_path, mode, subsampling, quality):
    cv2 = pytest.importorskip("cv2")
    size = (97, 61)
    im = Image.frombytes(mode, size, photo(size, {"L": 1, "RGB": 3, "CMYK": 4}[mode]).tobytes())
    pixels = {}
    sizes = {}
    for kind, options in KINDS.items():
        if mode == "CMYK" and kind == "progressive":
            continue
        data = m._jpeg_encode(im, quality, subsampling=subsampling, **options)
        path = tmp_path / f"{kind}.jpg"
        path.write_bytes(data)
        subprocess.run(["jpegtran", "-copy", "none", "-outfile", str(tmp_path / "t.jpg"), str(path)], check=True,
                       capture_output=True)
        assert cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED) is not None
        ours = Image.open(str(path)).tobytes_unpacked()
        if mode != "CMYK":
            assert djpeg(path).endswith(ours), kind
        pixels[kind] = ours
        sizes[kind] = len(data)
    assert len(set(pixels.values())) == 1
    assert sizes["optimize"] < sizes["baseline"]
