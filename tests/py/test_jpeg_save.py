"""Saving JPEG files: accepted and refused modes, and peer decoders agree."""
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


@pytest.mark.parametrize("mode, name", [("RGBA", "Rgba8"), ("P", "P8"), ("LA", "La8"), ("I;16", "L16")])
def test_refused_modes(tmp_path, mode, name):
    with pytest.raises(OSError) as e:
        Image.new(mode, (4, 4)).save(str(tmp_path / "x.jpeg"), None)
    assert str(e.value).endswith("JPEG cannot encode mode " + name)


@pytest.mark.skipif(not shutil.which("djpeg"), reason="libjpeg-turbo-progs is not installed")
@pytest.mark.parametrize("mode", ["L", "RGB"])
def test_peer_decoder_matches_ours(tmp_path, mode):
    size = (641, 479)
    im = Image.frombytes(mode, size, smooth(mode, size))
    path = tmp_path / "p.jpg"
    im.save(str(path), None)
    peer = subprocess.run(["djpeg", "-dct", "int", "-pnm", str(path)], check=True, capture_output=True).stdout
    ours = Image.open(str(path)).tobytes_unpacked()
    assert peer.endswith(ours)
    cv2 = pytest.importorskip("cv2")
    assert cv2.imdecode(np.frombuffer(path.read_bytes(), np.uint8), cv2.IMREAD_UNCHANGED) is not None
