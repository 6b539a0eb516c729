"""Writing WebP: the default lossy road through save, checked against the
webp tools; the test-only _webp_encode hook reaches the lossless road, the
options and the metadata container."""
import io
import shutil
import subprocess

import numpy as np
import pytest

import _core_parallel as m

Image = m.Image


def pixels(mode, size, seed=1):
    w, h = size
    rng = np.random.default_rng(seed)
    bands = {"1": 1, "L": 1, "LA": 2, "RGB": 3, "RGBA": 4, "CMYK": 4}[mode]
    px = (rng.integers(0, 6, (h, w, bands)) * 51).astype(np.uint8)
    if mode == "1":
        return np.packbits(px[..., 0] > 128, axis=1).tobytes(), px[..., 0] > 128
    return px.tobytes(), px


def expected_rgb(mode, px):
    """The 8-bit RGB or RGBA pixels the encoder writes for a mode."""
    if mode == "1":
        return np.repeat((px * 255).astype(np.uint8)[..., None], 3, axis=-1)
    if mode == "L":
        return np.repeat(px, 3, axis=-1)
    if mode == "LA":
        return np.concatenate([np.repeat(px[..., :1], 3, axis=-1), px[..., 1:]], axis=-1)
    if mode == "CMYK":
        k = 255 - px[..., 3:].astype(np.uint32)
        return (((255 - px[..., :3].astype(np.uint32)) * k + 127) // 255).astype(np.uint8)
    return px


peer_tools = pytest.mark.skipif(not shutil.which("webpinfo") or not shutil.which("dwebp"),
                                reason="webp tools not installed")


def photo(size, bands, seed):
    """Smooth waves, hard edges and noise; alpha with transparent streaks."""
    w, h = size
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    out = []
    for c in range(bands):
        v = 128 + 100 * np.sin(x * (0.05 + 0.03 * c) + c) * np.cos(y * 0.08) + rng.normal(0, 6, (h, w))
        v = np.where((x // 11 + y // 7) % 6 == 0, 255 - v, v)
        if c == 3:
            v = np.where((x + 2 * y) % 37 < 9, 0, np.where(x % 5 == 0, 128, 255))
        out.append(np.clip(v, 0, 255).astype(np.uint8))
    return np.stack(out, axis=-1)


def dwebp_pixels(path, bands):
    """dwebp's decode as RGB or RGBA rows."""
    pam = subprocess.run(["dwebp", "-quiet", str(path), "-pam", "-o", "-"], check=True, capture_output=True).stdout
    body = np.frombuffer(pam[pam.index(b"ENDHDR\n") + 7:], np.uint8).reshape(-1, 4)
    return body[:, :bands].tobytes()


@peer_tools
@pytest.mark.parametrize("size", [(1, 1), (16, 16), (17, 17), (100, 75), (1024, 768)])
@pytest.mark.parametrize("mode", ["RGB", "RGBA"])
def test_lossy_files_pass_the_peer_tools(tmp_path, size, mode):
    px = photo(size, len(mode), seed=size[0])
    im = Image.frombytes(mode, size, px.tobytes())
    path = tmp_path / "a.webp"
    for method in range(7):
        webp = m._webp_encode(im, method=method)
        assert webp[12:16] == (b"VP8 " if mode == "RGB" else b"VP8X")
        path.write_bytes(webp)
        subprocess.run(["webpinfo", "-quiet", str(path)], check=True, capture_output=True)
        back = Image.open(io.BytesIO(webp))
        assert (back.size, back.mode) == (size, mode)
        ours = back.tobytes_unpacked()
        assert ours == dwebp_pixels(path, len(mode)), method
        if mode == "RGBA":
            assert np.frombuffer(ours, np.uint8).reshape(-1, 4)[:, 3].tobytes() == px[..., 3].tobytes()
        # Lossy, but close: the mean error of the colour channels stays small.
        err = np.abs(np.frombuffer(ours, np.uint8).reshape(px.shape)[..., :3].astype(int) - px[..., :3]).mean()
        assert err < 12, (method, err)


@peer_tools
@pytest.mark.parametrize("mode", ["1", "P", "L", "LA", "RGB", "RGBA", "CMYK"])
def test_default_save_is_lossy(tmp_path, mode):
    size = (37, 21)
    if mode == "P":
        im = Image.frombytes("RGB", size, photo(size, 3, seed=2).tobytes()).convert("P")
    else:
        data, _ = pixels(mode, size)
        im = Image.frombytes(mode, size, data)
    buf = io.BytesIO()
    im.save(buf, format="WEBP")
    webp = buf.getvalue()
    assert webp[12:16] in (b"VP8 ", b"VP8X")
    path = tmp_path / "a.webp"
    path.write_bytes(webp)
    back = Image.open(io.BytesIO(webp))
    assert back.size == size and back.mode in ("RGB", "RGBA")
    assert back.tobytes_unpacked() == dwebp_pixels(path, len(back.mode))
    # Quality 80 and method 4 are the defaults.
    assert m._webp_encode(im, quality=80, method=4) == webp


def test_lossy_save_refuses_wide_modes_and_huge_sides():
    # 16-bit grey would be clamped to 8 bits.
    for mode in ("I", "F", "I;16"):
        with pytest.raises(OSError) as e:
            Image.new(mode, (2, 2)).save(io.BytesIO(), format="WEBP")
        assert e.value.args == ("cannot write mode %s as WEBP" % mode,)
    with pytest.raises(OSError) as e:
        Image.new("RGB", (16384, 1)).save(io.BytesIO(), format="WEBP")
    assert str(e.value).endswith("WebP lossy dimensions are invalid")


@pytest.mark.parametrize("mode", ["1", "L", "LA", "RGB", "RGBA", "CMYK"])
def test_lossless_round_trip(mode):
    size = (23, 9)
    data, px = pixels(mode, size)
    im = Image.frombytes(mode, size, data)
    webp = m._webp_encode(im, lossless=True)
    assert webp[:4] == b"RIFF" and webp[12:16] == b"VP8L"
    assert m._webp_encode(im, lossless=True, quality=3, method=0) == webp
    back = Image.open(io.BytesIO(webp))
    want = expected_rgb(mode, px)
    assert back.size == size
    assert back.mode == ("RGBA" if want.shape[-1] == 4 else "RGB")
    assert back.tobytes_unpacked() == want.tobytes()


@pytest.mark.parametrize("mode", ["I", "F"])
def test_wide_modes_are_refused(mode):
    for options in ({}, {"lossless": True}):
        with pytest.raises(OSError) as e:
            m._webp_encode(Image.new(mode, (2, 2)), **options)
        assert str(e.value).endswith("WebP encoder does not support this image mode")


@pytest.mark.parametrize("options, message", [
    ({"quality": 101}, "WebP quality must be between 0 and 100"),
    ({"method": 7}, "WebP method must be between 0 and 6"),
    ({"quality": 101, "method": 7}, "WebP quality must be between 0 and 100"),
])
def test_option_ranges(options, message):
    with pytest.raises(OSError) as e:
        m._webp_encode(Image.new("RGB", (2, 2)), lossless=True, **options)
    assert str(e.value).endswith(message)


@pytest.mark.skipif(not shutil.which("webpinfo") or not shutil.which("dwebp"), reason="webp tools not installed")
@pytest.mark.parametrize("lossless, tags", [
    (True, ("VP8X", "ICCP", "VP8L", "EXIF", "XMP ")),
    (False, ("VP8X", "ICCP", "ALPH", "VP8 ", "EXIF", "XMP ")),
])
def test_metadata_file_passes_peer_tools(tmp_path, lossless, tags):
    data, px = pixels("RGBA", (31, 17), seed=4)
    im = Image.frombytes("RGBA", (31, 17), data)
    webp = m._webp_encode(im, lossless=lossless, icc=b"\x01" * 5, exif=b"Exif\0\0MM", xmp=b"<x/>")
    path = tmp_path / "a.webp"
    path.write_bytes(webp)
    info = subprocess.run(["webpinfo", str(path)], check=True, capture_output=True, text=True).stdout
    order = [info.index("Chunk " + tag) for tag in tags]
    assert order == sorted(order)
    pam = subprocess.run(["dwebp", "-quiet", str(path), "-pam", "-o", "-"], check=True, capture_output=True).stdout
    if lossless:
        assert pam.endswith(px.tobytes())
    else:
        assert Image.open(io.BytesIO(webp)).tobytes_unpacked() == dwebp_pixels(path, 4)
