"""Lossy and animated WebP files from Image.open(...).load(), against dwebp
and a model of frame compositing built from dwebp's output of the first
frame; all tools run as black boxes."""
import io
import shutil
import subprocess

import numpy as np
import pytest

import _core_parallel as m

Image = m.Image
TOOLS = all(shutil.which(t) for t in ("cwebp", "dwebp", "webpmux", "img2webp"))
pytestmark = pytest.mark.skipif(not TOOLS, reason="the webp tools are not installed")


def run(*args):
    subprocess.run([str(a) for a in args], check=True, capture_output=True)


def write_pam(path, px):
    h, w, d = px.shape
    kind = b"RGB_ALPHA" if d == 4 else b"RGB"
    path.write_bytes(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n" % (w, h, d, kind)
                     + px.tobytes())


def read_pam(path):
    head, body = path.read_bytes().split(b"ENDHDR\n", 1)
    fields = dict(line.split(b" ", 1) for line in head.splitlines()[1:])
    w, h, d = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), int(fields[b"DEPTH"])
    return np.frombuffer(body, np.uint8).reshape(h, w, d)


def source(w, h, alpha, seed):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    px = np.stack([(x * (3 + c) + y * (5 - c) + rng.integers(0, 20, (h, w))) % 256
                   for c in range(4 if alpha else 3)], -1).astype(np.uint8)
    if alpha:
        px[..., 3] = np.where((x + y) % 7 == 0, 0, np.where(x % 3 == 0, 128, 255))
    return px


def load(path):
    im = Image.open(io.BytesIO(path.read_bytes()))
    return im, np.frombuffer(im.tobytes_unpacked(), np.uint8).reshape(im.size[1], im.size[0], -1)


def test_lossy_file_equals_dwebp(tmp_path):
    write_pam(tmp_path / "s.pam", source(37, 29, False, 1))
    run("cwebp", "-quiet", "-q", "70", tmp_path / "s.pam", "-o", tmp_path / "a.webp")
    run("dwebp", "-quiet", tmp_path / "a.webp", "-pam", "-o", tmp_path / "a.pam")
    im, px = load(tmp_path / "a.webp")
    assert (im.format, im.mode, im.size) == ("WEBP", "RGB", (37, 29))
    assert np.array_equal(px, read_pam(tmp_path / "a.pam")[..., :3])


def blend(src, dst):
    """The integer source-over of straight-alpha pixels, per pixel."""
    s, d = src.astype(np.int64), dst.astype(np.int64)
    sa, da = s[..., 3:], d[..., 3:]
    u = ((256 - sa) * da) >> 8
    a = sa + u
    k = (1 << 24) // np.maximum(a, 1)
    rgb = ((s[..., :3] * sa + d[..., :3] * u) * k) >> 24
    out = np.concatenate([rgb, a], -1)
    out = np.where(sa == 255, s, out)
    out = np.where(da == 0, s, out)
    out = np.where(sa == 0, d, out)
    return out.astype(np.uint8)


def le24(b):
    return int.from_bytes(b[:3], "little")


def model(tmp_path, anim, has_alpha):
    """The canvas after the first frame: background from ANIM, placement and
    blending from the first ANMF, pixels from dwebp on the extracted frame."""
    data = anim.read_bytes()
    at = data.index(b"ANIM") + 8
    bg = np.array([data[at + 2], data[at + 1], data[at], data[at + 3]], np.uint8)
    vp8x = data.index(b"VP8X") + 12
    w, h = le24(data[vp8x:]) + 1, le24(data[vp8x + 3:]) + 1
    f = data.index(b"ANMF") + 8
    x, y, blending = 2 * le24(data[f:]), 2 * le24(data[f + 3:]), not data[f + 15] & 2
    run("webpmux", "-get", "frame", "1", anim, "-o", tmp_path / "f1.webp")
    run("dwebp", "-quiet", tmp_path / "f1.webp", "-pam", "-o", tmp_path / "f1.pam")
    frame = read_pam(tmp_path / "f1.pam").copy()
    if not has_alpha:
        frame[..., 3] = 255
    canvas = np.empty((h, w, 4), np.uint8)
    canvas[...] = bg
    fh, fw = frame.shape[:2]
    full = (x, y, fw, fh) == (0, 0, w, h)
    region = canvas[y:y + fh, x:x + fw]
    canvas[y:y + fh, x:x + fw] = blend(frame, region) if blending else frame
    if full and not blending:
        canvas[...] = frame
    return (x, y, blending), canvas if has_alpha else canvas[..., :3]


# (frame encoding, x, y, blend, dispose)
FRAMES = [
    (["-q", "60"], 0, 0, True, 0),
    (["-q", "60"], 10, 6, True, 1),
    (["-lossless"], 4, 2, True, 0),
    (["-lossless"], 4, 2, False, 1),
    (["-q", "80", "-alpha_filter", "best"], 8, 4, True, 0),
    (["-q", "80", "-alpha_method", "0"], 2, 10, False, 0),
]


@pytest.mark.parametrize("enc,x,y,blending,dispose", FRAMES)
def test_first_frame_of_webpmux_animation_on_the_canvas(tmp_path, enc, x, y, blending, dispose):
    alpha = "-q" not in enc or "-alpha_filter" in enc or "-alpha_method" in enc
    write_pam(tmp_path / "a.pam", source(21, 13, alpha, 2))
    write_pam(tmp_path / "b.pam", source(40, 30, False, 3))
    run("cwebp", "-quiet", *enc, tmp_path / "a.pam", "-o", tmp_path / "a.webp")
    run("cwebp", "-quiet", "-q", "50", tmp_path / "b.pam", "-o", tmp_path / "b.webp")
    # A later full-size frame sets the canvas to 40 x 30.
    opts = f"+100+{x}+{y}+{dispose}{'+b' if blending else '-b'}"
    run("webpmux", "-frame", tmp_path / "a.webp", opts, "-frame", tmp_path / "b.webp", "+100+0+0",
        "-bgcolor", "40,10,20,30", "-o", tmp_path / "anim.webp")
    im, px = load(tmp_path / "anim.webp")
    assert im.size == (40, 30)
    placed, expect = model(tmp_path, tmp_path / "anim.webp", im.mode == "RGBA")
    assert placed == (x, y, blending)
    assert np.array_equal(px, expect)


@pytest.mark.parametrize("opts", [["-lossy"], ["-lossless"], ["-mixed"]])
def test_first_frame_of_img2webp_animation(tmp_path, opts):
    if not shutil.which("convert"):
        pytest.skip("convert is not installed")
    for i in range(3):
        write_pam(tmp_path / f"{i}.pam", source(24, 16, i != 1, 10 + i))
        run("convert", tmp_path / f"{i}.pam", tmp_path / f"{i}.png")
    run("img2webp", *opts, *(tmp_path / f"{i}.png" for i in range(3)), "-o", tmp_path / "anim.webp")
    im, px = load(tmp_path / "anim.webp")
    _, expect = model(tmp_path, tmp_path / "anim.webp", im.mode == "RGBA")
    assert np.array_equal(px, expect)
